// The deterministic CBOR subset every wire item uses: unsigned and negative integers with
// arguments up to 64 bits, definite-length byte and text strings, definite-length arrays, maps
// with text keys in bytewise order of their encoded form, false, true and null. Every argument
// has its shortest form, so a value has exactly one encoding; the decoder refuses every other
// byte sequence before it builds anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/error.hpp"
#include "src/wire/errors.hpp"

namespace brimoth::wire {

// Containers may stand at depths 0 to 31 (the top-level item has depth 0): at most 32 of them
// nest inside one another. Scalars are not limited.
inline constexpr int MaxCBORDepth = 32;

class Value;
struct Member;

// A CBOR map with text keys, always kept in canonical order: a shorter key before a longer one,
// keys of equal length bytewise. That is the bytewise order of the encoded keys, because the
// canonical head grows with the length.
class Map {
 public:
  // Declared here and defined once Member is complete, so that the recursive value type also
  // builds with compilers that check the member type eagerly.
  Map();
  Map(const Map& other);
  Map(Map&& other) noexcept;
  Map& operator=(const Map& other);
  Map& operator=(Map&& other) noexcept;
  ~Map();

  // Inserts or replaces the member under `key`.
  void Set(std::string key, Value value);
  // The member's value, or null when the key is absent.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;

  bool operator==(const Map& other) const;

  // The canonical order of two keys.
  static bool KeyLess(std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }

 private:
  friend class Decoder;
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

// One decoded or encodable item.
class Value {
 public:
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kUnsigned,
    kNegative,
    kBytes,
    kText,
    kArray,
    kMap
  };

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value Unsigned(std::uint64_t n) { return Value(Storage(std::in_place_index<2>, n)); }
  // The negative integer -1 - n (major type 1 with argument n), down to -2^64.
  static Value NegativeArgument(std::uint64_t n) {
    return Value(Storage(std::in_place_index<3>, Negative{n}));
  }
  // Unsigned when v >= 0, else negative.
  static Value Int(std::int64_t v);
  static Value ByteString(Bytes b) { return Value(Storage(std::in_place_index<4>, std::move(b))); }
  static Value Text(std::string s) { return Value(Storage(std::in_place_index<5>, std::move(s))); }
  static Value List(Array a) { return Value(Storage(std::in_place_index<6>, std::move(a))); }
  static Value MapOf(Map m);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // Each getter answers null (or nullopt) when the value is of another kind.
  const bool* GetBool() const { return std::get_if<1>(&v_); }
  const std::uint64_t* GetUnsigned() const { return std::get_if<2>(&v_); }
  // The argument n of a negative integer -1 - n.
  std::optional<std::uint64_t> GetNegativeArgument() const;
  // An unsigned or negative integer that fits a signed 64-bit integer.
  std::optional<std::int64_t> GetInt64() const;
  const Bytes* GetBytes() const { return std::get_if<4>(&v_); }
  const std::string* GetText() const { return std::get_if<5>(&v_); }
  const Array* GetArray() const { return std::get_if<6>(&v_); }
  const Map* GetMap() const;

  // For taking the contents of a decoded value without a copy.
  Bytes* GetMutableBytes() { return std::get_if<4>(&v_); }
  std::string* GetMutableText() { return std::get_if<5>(&v_); }
  Array* GetMutableArray() { return std::get_if<6>(&v_); }
  Map* GetMutableMap() { return std::get_if<7>(&v_); }

  bool operator==(const Value& other) const;

  // A negative integer -1 - argument, as held by the value.
  struct Negative {
    std::uint64_t argument;
    bool operator==(const Negative&) const = default;
  };
  // Calls `f` with the held alternative: std::monostate (null), bool, std::uint64_t, Negative,
  // Bytes, std::string, Array or Map.
  template <class F>
  decltype(auto) Visit(F&& f) const {
    return std::visit(std::forward<F>(f), v_);
  }

 private:
  using Storage =
      std::variant<std::monostate, bool, std::uint64_t, Negative, Bytes, std::string, Array, Map>;
  explicit Value(Storage v) : v_(std::move(v)) {}

  Storage v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member& other) const = default;
};

inline Map::Map() = default;
inline Map::Map(const Map& other) = default;
inline Map::Map(Map&& other) noexcept = default;
inline Map& Map::operator=(const Map& other) = default;
inline Map& Map::operator=(Map&& other) noexcept = default;
inline Map::~Map() = default;
inline std::size_t Map::size() const { return members_.size(); }
inline bool Map::empty() const { return members_.empty(); }
inline std::vector<Member>::const_iterator Map::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Map::end() const { return members_.end(); }
inline bool Map::operator==(const Map& other) const { return members_ == other.members_; }
inline Value Value::MapOf(Map m) { return Value(Storage(std::in_place_index<7>, std::move(m))); }
inline const Map* Value::GetMap() const { return std::get_if<7>(&v_); }

// The canonical encoding of `value`. Texts and keys must be valid UTF-8 and containers may nest
// at most MaxCBORDepth deep ("encode CBOR: " around ErrUnsupportedValue otherwise); an encoding
// longer than `limit` bytes gives ErrMessageTooLarge. A limit of zero or less means none.
Result<Bytes> EncodeCBOR(const Value& value, std::ptrdiff_t limit);

// The value of `data`, which must be exactly one canonical item of the subset: ErrMessageTooLarge
// when longer than `limit` (zero or less: no limit), else ErrInvalidCBOR for any other input.
Result<Value> DecodeCBOR(BytesView data, std::ptrdiff_t limit);

// Ok when `data` is exactly one canonical item of the subset, else ErrInvalidCBOR. A single pass
// that allocates nothing.
Status ValidateDeterministicCBOR(BytesView data);

// Strict UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
bool ValidUTF8(std::string_view text);

}  // namespace brimoth::wire
