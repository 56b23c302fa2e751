/*
 * Turns C++ values into PostgreSQL binary parameters, and binary result columns back into C++
 * values. Each Param constructor fixes a type OID and fills data_ with the encoded bytes, or marks
 * NULL. The Decode overloads report a wrong column type ahead of a NULL and check lengths before
 * they read fixed-width values. Some build on others: Time goes through Timestamp, and IPAddr goes
 * through optional<IPAddr> to IPPrefix. Refusals come from Mismatch, NullInto and Malformed, which
 * all wrap ErrScanType, so a caller can test for that one error.
 */
#include "src/db/types.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

namespace brimoth::db {
namespace {

// Seconds from the Unix epoch to the server's epoch, 2000-01-01 00:00:00 UTC.
constexpr std::int64_t kPgEpochUnixSeconds = 946684800;
// The server's two address families in inet's binary form.
constexpr std::uint8_t kPgAfInet = 2;
// The wire format has its own family numbers: this is not the platform's AF_INET6, which is 10 on
// Linux.
constexpr std::uint8_t kPgAfInet6 = 3;

// Appends the low `bytes` bytes of v, most significant first: 258 in 4 bytes becomes 00 00 01 02.
// Signed callers cast to unsigned first, which keeps the two's complement bits, so an int32 of -2
// becomes ff ff ff fe.
void PutBE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Does no bounds check: the caller must know that pos + bytes fits in `in`. The result is
// unsigned, so callers cast it to the signed type of the same width to get the sign back.
std::uint64_t GetBE(std::string_view in, std::size_t pos, int bytes) {
  std::uint64_t v = 0;
  // The cast matters where char is signed: a byte such as 0xff would otherwise widen to all ones
  // and overwrite the bytes already gathered.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[pos + i]);
  return v;
}

// The binary inet form: family, bits, is_cidr (0: inet), address length, address bytes.
void EncodeInet(std::string& out, const IPAddr& a, int bits) {
  // The prefix length must suit the family, because it travels as a single byte beside it.
  if (a.Is4() && bits >= 0 && bits <= 32) {
    const auto& b = a.As16();
    out.push_back(static_cast<char>(kPgAfInet));
    out.push_back(static_cast<char>(bits));
    out.push_back('\0');
    out.push_back('\4');
    // As16 keeps an IPv4 address in its last four bytes, hence the offset of 12.
    out.append(reinterpret_cast<const char*>(b.data()) + 12, 4);
  } else if (a.Is6() && a.Zone().empty() && bits >= 0 && bits <= 128) {
    out.push_back(static_cast<char>(kPgAfInet6));
    out.push_back(static_cast<char>(bits));
    out.push_back('\0');
    out.push_back('\x10');
    out.append(reinterpret_cast<const char*>(a.As16().data()), 16);
  } else {
    // No address family the server knows: it refuses the value (22P03) rather than storing
    // something other than what was given.
    out.append(4, '\0');
  }
}

// Serves the text of Mismatch. Timestamp without time zone is listed although no decoder takes it,
// so that its refusal still names the type; an unlisted type shows as its number, such as "oid
// 700".
std::string TypeName(Oid oid) {
  switch (oid) {
    case kOidBool:
      return "bool";
    case kOidBytea:
      return "bytea";
    case kOidName:
      return "name";
    case kOidInt8:
      return "int8";
    case kOidInt2:
      return "int2";
    case kOidInt4:
      return "int4";
    case kOidText:
      return "text";
    case kOidJson:
      return "json";
    case kOidCidr:
      return "cidr";
    case kOidInet:
      return "inet";
    case kOidBpchar:
      return "bpchar";
    case kOidVarchar:
      return "varchar";
    case kOidTextArray:
      return "text[]";
    case kOidVarcharArray:
      return "varchar[]";
    case kOidTimestamp:
      return "timestamp";
    case kOidTimestamptz:
      return "timestamptz";
    case kOidJsonb:
      return "jsonb";
    default:
      return "oid " + std::to_string(oid);
  }
}

// Also used when the type fits but the value does not, such as an infinite time or a network read
// as a host; `target` then says what was wanted.
Status Mismatch(const Field& f, std::string_view target) {
  return Fail(Error::WithCauses("db: cannot scan column \"" + std::string(f.name) + "\" of type " +
                                    TypeName(f.oid) + " into " + std::string(target),
                                {ErrScanType}));
}

Status NullInto(const Field& f, std::string_view target) {
  return Fail(Error::WithCauses(
      "db: cannot scan NULL column \"" + std::string(f.name) + "\" into " + std::string(target),
      {ErrScanType}));
}

// For a column of an accepted type whose bytes have the wrong length or layout.
Status Malformed(const Field& f) {
  return Fail(Error::WithCauses(
      "db: malformed binary value in column \"" + std::string(f.name) + "\"", {ErrScanType}));
}

// The binary form of these types is the bare characters, so their data can be copied as it stands.
bool IsTextual(Oid oid) {
  return oid == kOidText || oid == kOidVarchar || oid == kOidBpchar || oid == kOidName;
}

}  // namespace

// Floor rounds toward the past on both sides of the epoch: one nanosecond before 1970 counts as -1
// microsecond, where truncation would give 0. One second after the server's epoch gives 1000000.
std::int64_t ToPgMicros(Time t) {
  auto us = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
  return us - kPgEpochUnixSeconds * 1000000;
}

// The int64 limits stand for infinity and must be filtered out first, as Decode for Timestamp
// does; adding the epoch to the largest would overflow.
Time FromPgMicros(std::int64_t us) {
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::microseconds(us + kPgEpochUnixSeconds * 1000000)));
}

Param::Param(bool v) : oid_(kOidBool), data_(1, v ? '\1' : '\0') {}

Param::Param(std::int32_t v) : oid_(kOidInt4) { PutBE(data_, static_cast<std::uint32_t>(v), 4); }

Param::Param(std::int64_t v) : oid_(kOidInt8) { PutBE(data_, static_cast<std::uint64_t>(v), 8); }

// A NULL keeps the text OID, so the server still learns the type, unlike the untyped nullopt.
Param::Param(const NullText& v) : oid_(kOidText), null_(!v.valid) {
  if (v.valid) data_ = v.value;
}

Param::Param(const NullInt64& v) : oid_(kOidInt8), null_(!v.valid) {
  if (v.valid) PutBE(data_, static_cast<std::uint64_t>(v.value), 8);
}

Param::Param(Time v) : oid_(kOidTimestamptz) {
  PutBE(data_, static_cast<std::uint64_t>(ToPgMicros(v)), 8);
}

Param::Param(const Timestamp& v) : oid_(kOidTimestamptz), null_(!v.valid) {
  if (!v.valid) return;
  std::int64_t us = ToPgMicros(v.time);
  // The server reads the largest int64 as infinity and the smallest as -infinity, so these replace
  // whatever `time` holds.
  if (v.infinity == Infinity::kPositive) us = std::numeric_limits<std::int64_t>::max();
  if (v.infinity == Infinity::kNegative) us = std::numeric_limits<std::int64_t>::min();
  PutBE(data_, static_cast<std::uint64_t>(us), 8);
}

Param Param::Bytea(BytesView v) {
  return Param(kOidBytea, std::string(reinterpret_cast<const char*>(v.data()), v.size()));
}

// Sent as jsonb even if the text was read from a json column.
Param::Param(const Json& v) : oid_(kOidJsonb), null_(v.text.empty()) {
  if (null_) return;
  data_.reserve(v.text.size() + 1);
  data_.push_back('\1');  // jsonb binary format version
  data_ += v.text;
}

Param::Param(const IPAddr& v) : oid_(kOidInet) { EncodeInet(data_, v, v.BitLen()); }

Param::Param(const std::optional<IPAddr>& v) : oid_(kOidInet), null_(!v) {
  if (v) EncodeInet(data_, *v, v->BitLen());
}

Param::Param(const IPPrefix& v) : oid_(kOidInet) { EncodeInet(data_, v.Addr(), v.Bits()); }

// Writes a 20-byte header of five integers, then each element as a length and its bytes. {"ab"}
// takes 20 + 4 + 2 = 26 bytes; an empty vector is the header alone, with a dimension of length 0.
Param::Param(const std::vector<std::string>& v) : oid_(kOidTextArray) {
  PutBE(data_, 1, 4);         // dimensions
  PutBE(data_, 0, 4);         // no NULL elements
  PutBE(data_, kOidText, 4);  // element type
  PutBE(data_, v.size(), 4);  // length of the one dimension
  PutBE(data_, 1, 4);         // lower bound
  for (const auto& s : v) {
    PutBE(data_, s.size(), 4);
    data_ += s;
  }
}

Status Decode(const Field& f, bool& out) {
  if (f.oid != kOidBool) return Mismatch(f, "bool");
  if (f.null) return NullInto(f, "bool");
  if (f.data.size() != 1) return Malformed(f);
  out = f.data[0] != 0;
  return Ok();
}

// Accepts int2 by widening but refuses int8 by type, even for a value that would fit.
Status Decode(const Field& f, std::int32_t& out) {
  if (f.oid != kOidInt4 && f.oid != kOidInt2) return Mismatch(f, "int32");
  if (f.null) return NullInto(f, "int32");
  if (f.oid == kOidInt2) {
    if (f.data.size() != 2) return Malformed(f);
    // The step through int16 restores the sign: ff fe reads as 65534 and becomes -2.
    out = static_cast<std::int16_t>(GetBE(f.data, 0, 2));
    return Ok();
  }
  if (f.data.size() != 4) return Malformed(f);
  out = static_cast<std::int32_t>(GetBE(f.data, 0, 4));
  return Ok();
}

Status Decode(const Field& f, std::int64_t& out) {
  // Checked here so that the error names int64; the int32 overload used below would name its own
  // type.
  if (f.null && (f.oid == kOidInt8 || f.oid == kOidInt4 || f.oid == kOidInt2)) {
    return NullInto(f, "int64");
  }
  switch (f.oid) {
    case kOidInt8:
      if (f.data.size() != 8) return Malformed(f);
      out = static_cast<std::int64_t>(GetBE(f.data, 0, 8));
      return Ok();
    case kOidInt4:
    case kOidInt2: {
      std::int32_t v = 0;
      BRIMOTH_RETURN_IF_ERROR(Decode(f, v));
      out = v;
      return Ok();
    }
    default:
      return Mismatch(f, "int64");
  }
}

Status Decode(const Field& f, std::string& out) {
  if (!IsTextual(f.oid)) return Mismatch(f, "text");
  if (f.null) return NullInto(f, "text");
  out.assign(f.data);
  return Ok();
}

Status Decode(const Field& f, NullText& out) {
  if (!IsTextual(f.oid)) return Mismatch(f, "nullable text");
  out.valid = !f.null;
  out.value.assign(f.null ? std::string_view() : f.data);
  return Ok();
}

// A NULL is settled here, type check included, because the int64 overload refuses it. That
// overload writes nothing on failure, so `out` then keeps its old content.
Status Decode(const Field& f, NullInt64& out) {
  if (f.null) {
    if (f.oid != kOidInt8 && f.oid != kOidInt4 && f.oid != kOidInt2) {
      return Mismatch(f, "nullable int64");
    }
    out = {};
    return Ok();
  }
  BRIMOTH_RETURN_IF_ERROR(Decode(f, out.value));
  out.valid = true;
  return Ok();
}

Status Decode(const Field& f, Timestamp& out) {
  if (f.oid != kOidTimestamptz) return Mismatch(f, "timestamp");
  out = {};
  if (f.null) return Ok();
  if (f.data.size() != 8) return Malformed(f);
  auto us = static_cast<std::int64_t>(GetBE(f.data, 0, 8));
  out.valid = true;
  // Both limits are tested before the conversion; for them `time` stays at its default.
  if (us == std::numeric_limits<std::int64_t>::max()) {
    out.infinity = Infinity::kPositive;
  } else if (us == std::numeric_limits<std::int64_t>::min()) {
    out.infinity = Infinity::kNegative;
  } else {
    out.time = FromPgMicros(us);
  }
  return Ok();
}

Status Decode(const Field& f, Time& out) {
  Timestamp ts;
  BRIMOTH_RETURN_IF_ERROR(Decode(f, ts));
  if (!ts.valid) return NullInto(f, "time");
  if (ts.infinity != Infinity::kFinite) return Mismatch(f, "finite time");
  out = ts.time;
  return Ok();
}

Status Decode(const Field& f, Bytes& out) {
  if (f.oid != kOidBytea) return Mismatch(f, "bytes");
  // The null flag is not consulted, so this relies on a NULL field having an empty data view.
  out.assign(f.data.begin(), f.data.end());  // NULL reads as empty
  return Ok();
}

Status Decode(const Field& f, Json& out) {
  if (f.oid != kOidJsonb && f.oid != kOidJson) return Mismatch(f, "json");
  out.text.clear();
  if (f.null) return Ok();
  if (f.oid == kOidJson) {
    out.text.assign(f.data);
    return Ok();
  }
  // The version byte written by the Json parameter comes back here and is cut off; plain json has
  // none.
  if (f.data.empty() || f.data[0] != '\1') return Malformed(f);
  out.text.assign(f.data.substr(1));
  return Ok();
}

Status Decode(const Field& f, IPPrefix& out) {
  if (f.oid != kOidInet && f.oid != kOidCidr) return Mismatch(f, "IP prefix");
  if (f.null) return NullInto(f, "IP prefix");
  // family, bits, is_cidr, address length, then the address in network order
  if (f.data.size() < 4) return Malformed(f);
  auto family = static_cast<std::uint8_t>(f.data[0]);
  // Read as unsigned so that an IPv6 length of 128 does not turn negative.
  int bits = static_cast<std::uint8_t>(f.data[1]);
  auto is_cidr = static_cast<std::uint8_t>(f.data[2]);
  std::size_t len = static_cast<std::uint8_t>(f.data[3]);
  if (is_cidr > 1 || f.data.size() != 4 + len) return Malformed(f);
  const auto* b = reinterpret_cast<const std::uint8_t*>(f.data.data()) + 4;
  if (family == kPgAfInet && len == 4 && bits <= 32) {
    out = IPPrefix(IPAddr::V4(b[0], b[1], b[2], b[3]), bits);
  } else if (family == kPgAfInet6 && len == 16 && bits <= 128) {
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), b, 16);
    out = IPPrefix(IPAddr::From16(bytes), bits);
  } else {
    return Malformed(f);
  }
  return Ok();
}

Status Decode(const Field& f, std::optional<IPAddr>& out) {
  if (f.oid != kOidInet && f.oid != kOidCidr) return Mismatch(f, "IP address");
  out.reset();
  if (f.null) return Ok();
  IPPrefix p;
  BRIMOTH_RETURN_IF_ERROR(Decode(f, p));
  if (p.Bits() != p.Addr().BitLen()) return Mismatch(f, "IP address (the value is a network)");
  out = p.Addr();
  return Ok();
}

Status Decode(const Field& f, IPAddr& out) {
  std::optional<IPAddr> v;
  BRIMOTH_RETURN_IF_ERROR(Decode(f, v));
  if (!v) return NullInto(f, "IP address");
  out = *v;
  return Ok();
}

// Reads the layout that the vector parameter writes. A failure part way leaves the elements read
// so far in `out`.
Status Decode(const Field& f, std::vector<std::string>& out) {
  if (f.oid != kOidTextArray && f.oid != kOidVarcharArray) return Mismatch(f, "text list");
  out.clear();
  if (f.null) return Ok();
  std::string_view d = f.data;
  if (d.size() < 12) return Malformed(f);
  auto ndim = static_cast<std::int32_t>(GetBE(d, 0, 4));
  if (ndim == 0) return Ok();  // the empty array has no dimensions
  // One dimension needs the full 20-byte header; its length stands at offset 12, after the
  // dimension count, the flags and the element type.
  if (ndim != 1 || d.size() < 20) return Malformed(f);
  auto count = static_cast<std::int32_t>(GetBE(d, 12, 4));
  if (count < 0) return Malformed(f);
  std::size_t pos = 20;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    if (pos + 4 > d.size()) return Malformed(f);
    auto len = static_cast<std::int32_t>(GetBE(d, pos, 4));
    pos += 4;
    // A length of -1 marks a NULL element, which a plain string cannot hold.
    if (len < 0) return NullInto(f, "text list element");
    if (pos + static_cast<std::size_t>(len) > d.size()) return Malformed(f);
    out.emplace_back(d.substr(pos, static_cast<std::size_t>(len)));
    pos += static_cast<std::size_t>(len);
  }
  if (pos != d.size()) return Malformed(f);
  return Ok();
}

}  // namespace brimoth::db
