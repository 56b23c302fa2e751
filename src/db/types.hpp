// Values that travel to and from PostgreSQL in the binary format. Parameters are always bound
// values with an explicit type; results are always requested in binary, so nothing read here
// depends on the server's DateStyle, TimeZone, bytea_output or extra_float_digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/clock.hpp"
#include "src/base/error.hpp"
#include "src/base/ip.hpp"

namespace brimoth::db {

using Oid = unsigned int;

// Type OIDs of the built-in types this layer reads or writes.
inline constexpr Oid kOidBool = 16;
inline constexpr Oid kOidBytea = 17;
inline constexpr Oid kOidName = 19;
inline constexpr Oid kOidInt8 = 20;
inline constexpr Oid kOidInt2 = 21;
inline constexpr Oid kOidInt4 = 23;
inline constexpr Oid kOidText = 25;
inline constexpr Oid kOidJson = 114;
inline constexpr Oid kOidCidr = 650;
inline constexpr Oid kOidInet = 869;
inline constexpr Oid kOidBpchar = 1042;
inline constexpr Oid kOidVarchar = 1043;
inline constexpr Oid kOidTextArray = 1009;
inline constexpr Oid kOidVarcharArray = 1015;
inline constexpr Oid kOidTimestamp = 1114;
inline constexpr Oid kOidTimestamptz = 1184;
inline constexpr Oid kOidJsonb = 3802;

// A text column that may be NULL: NULL reads as an empty text with `valid` cleared.
struct NullText {
  std::string value;
  bool valid = false;

  static NullText Of(std::string v) { return {std::move(v), true}; }
  // An empty text becomes NULL.
  static NullText OrNull(std::string v) {
    bool ok = !v.empty();
    return {std::move(v), ok};
  }
  bool operator==(const NullText&) const = default;
};

// A bigint column that may be NULL.
struct NullInt64 {
  std::int64_t value = 0;
  bool valid = false;

  static NullInt64 Of(std::int64_t v) { return {v, true}; }
  bool operator==(const NullInt64&) const = default;
};

enum class Infinity : std::int8_t { kNegative = -1, kFinite = 0, kPositive = 1 };

// A timestamptz that may be NULL or infinite. `time` is meaningful only when valid and finite.
struct Timestamp {
  Time time{};
  Infinity infinity = Infinity::kFinite;
  bool valid = false;

  static Timestamp At(Time t) { return {t, Infinity::kFinite, true}; }
  static Timestamp Null() { return {}; }
  bool operator==(const Timestamp&) const = default;
};

// A JSON document as raw text. For jsonb the server renders the text itself (member order and
// white space are not kept). An empty text stands for NULL in both directions.
struct Json {
  std::string text;

  bool empty() const { return text.empty(); }
  bool operator==(const Json&) const = default;
};

// inet and cidr values are the system's own IPAddr (a single host) and IPPrefix (an address
// with a prefix length, such as a cidr value). An address with an IPv6 zone, or the zero
// IPAddr, has no inet form: it is sent in a form the server refuses, so the statement fails
// instead of storing another address.

// One bound parameter: its type OID and its binary encoding, or NULL.
class Param {
 public:
  // An untyped NULL: the server infers the type from the statement.
  Param(std::nullopt_t) : oid_(0), null_(true) {}            // NOLINT(google-explicit-constructor)
  Param(bool v);                                             // NOLINT
  Param(std::int32_t v);                                     // NOLINT
  Param(std::int64_t v);                                     // NOLINT
  Param(std::string_view v) : oid_(kOidText), data_(v) {}    // NOLINT
  Param(const std::string& v) : oid_(kOidText), data_(v) {}  // NOLINT
  Param(const char* v) : oid_(kOidText), data_(v) {}         // NOLINT
  Param(const NullText& v);                                  // NOLINT
  Param(const NullInt64& v);                                 // NOLINT
  Param(Time v);                                             // NOLINT
  Param(const Timestamp& v);                                 // NOLINT
  Param(const Bytes& v) : Param(Bytea(v)) {}                 // NOLINT
  Param(const Json& v);                                      // NOLINT
  Param(const IPAddr& v);                                    // NOLINT
  Param(const std::optional<IPAddr>& v);                     // NOLINT
  Param(const IPPrefix& v);                                  // NOLINT
  Param(const std::vector<std::string>& v);                  // NOLINT
  template <class T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(std::nullopt)) {}  // NOLINT

  static Param Bytea(BytesView v);

  Oid oid() const { return oid_; }
  bool null() const { return null_; }
  const std::string& data() const { return data_; }

 private:
  Param(Oid oid, std::string data) : oid_(oid), data_(std::move(data)) {}
  Oid oid_;
  bool null_ = false;
  std::string data_;
};

// One column value of a result row, in the binary format.
struct Field {
  std::string_view name;
  Oid oid = 0;
  bool null = false;
  std::string_view data;
};

inline const Error ErrScanType = Error::New("db: cannot scan column");

// Decoders for every destination type a row may be scanned into. A type mismatch or a NULL
// into a destination that cannot hold one fails with an error that wraps ErrScanType.
Status Decode(const Field& f, bool& out);
Status Decode(const Field& f, std::int32_t& out);
Status Decode(const Field& f, std::int64_t& out);
Status Decode(const Field& f, std::string& out);
Status Decode(const Field& f, NullText& out);
Status Decode(const Field& f, NullInt64& out);
Status Decode(const Field& f, Timestamp& out);
Status Decode(const Field& f, Time& out);
Status Decode(const Field& f, Bytes& out);
Status Decode(const Field& f, Json& out);
// A host address only; a value with a shorter prefix (a network) is a scan error.
Status Decode(const Field& f, IPAddr& out);
Status Decode(const Field& f, std::optional<IPAddr>& out);
// Any inet or cidr value with its prefix length.
Status Decode(const Field& f, IPPrefix& out);
Status Decode(const Field& f, std::vector<std::string>& out);

// Microseconds since 2000-01-01 00:00:00 UTC, the server's binary time representation.
std::int64_t ToPgMicros(Time t);
Time FromPgMicros(std::int64_t us);

}  // namespace brimoth::db
