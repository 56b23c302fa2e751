#include "src/db/types.hpp"

#include <arpa/inet.h>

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
constexpr std::uint8_t kPgAfInet6 = 3;

void PutBE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t GetBE(std::string_view in, std::size_t pos, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[pos + i]);
  return v;
}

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

Status Malformed(const Field& f) {
  return Fail(Error::WithCauses(
      "db: malformed binary value in column \"" + std::string(f.name) + "\"", {ErrScanType}));
}

bool IsTextual(Oid oid) {
  return oid == kOidText || oid == kOidVarchar || oid == kOidBpchar || oid == kOidName;
}

}  // namespace

std::int64_t ToPgMicros(Time t) {
  auto us = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
  return us - kPgEpochUnixSeconds * 1000000;
}

Time FromPgMicros(std::int64_t us) {
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::microseconds(us + kPgEpochUnixSeconds * 1000000)));
}

Result<Inet> Inet::Parse(std::string_view text) {
  Inet out;
  std::string addr(text);
  std::optional<int> bits;
  if (auto slash = addr.find('/'); slash != std::string::npos) {
    std::string_view b = std::string_view(addr).substr(slash + 1);
    int v = -1;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
    if (ec != std::errc() || p != b.data() + b.size() || b.empty()) return Fail(ErrInvalidInet);
    bits = v;
    addr.resize(slash);
  }
  if (inet_pton(AF_INET, addr.c_str(), out.bytes.data()) == 1) {
    out.family = Family::kV4;
    out.bits = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), out.bytes.data()) == 1) {
    out.family = Family::kV6;
    out.bits = 128;
  } else {
    return Fail(ErrInvalidInet);
  }
  if (bits) {
    if (*bits < 0 || *bits > out.bits) return Fail(ErrInvalidInet);
    out.bits = static_cast<std::uint8_t>(*bits);
  }
  return out;
}

std::string Inet::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  bool v4 = family == Family::kV4;
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof(buf));
  std::string s(buf);
  if (bits != (v4 ? 32 : 128)) {
    s.push_back('/');
    s.append(std::to_string(bits));
  }
  return s;
}

Param::Param(bool v) : oid_(kOidBool), data_(1, v ? '\1' : '\0') {}

Param::Param(std::int32_t v) : oid_(kOidInt4) { PutBE(data_, static_cast<std::uint32_t>(v), 4); }

Param::Param(std::int64_t v) : oid_(kOidInt8) { PutBE(data_, static_cast<std::uint64_t>(v), 8); }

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
  if (v.infinity == Infinity::kPositive) us = std::numeric_limits<std::int64_t>::max();
  if (v.infinity == Infinity::kNegative) us = std::numeric_limits<std::int64_t>::min();
  PutBE(data_, static_cast<std::uint64_t>(us), 8);
}

Param Param::Bytea(BytesView v) {
  return Param(kOidBytea, std::string(reinterpret_cast<const char*>(v.data()), v.size()));
}

Param::Param(const Json& v) : oid_(kOidJsonb), null_(v.text.empty()) {
  if (null_) return;
  data_.reserve(v.text.size() + 1);
  data_.push_back('\1');  // jsonb binary format version
  data_ += v.text;
}

Param::Param(const Inet& v) : oid_(kOidInet) {
  bool v4 = v.family == Inet::Family::kV4;
  data_.push_back(static_cast<char>(v4 ? kPgAfInet : kPgAfInet6));
  data_.push_back(static_cast<char>(v.bits));
  data_.push_back('\0');  // not cidr
  data_.push_back(static_cast<char>(v4 ? 4 : 16));
  data_.append(reinterpret_cast<const char*>(v.bytes.data()), v4 ? 4 : 16);
}

Param::Param(const std::optional<Inet>& v) : Param(v ? Param(*v) : Param(std::nullopt)) {
  if (!v) oid_ = kOidInet;
}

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

Status Decode(const Field& f, std::int32_t& out) {
  if (f.oid != kOidInt4 && f.oid != kOidInt2) return Mismatch(f, "int32");
  if (f.null) return NullInto(f, "int32");
  if (f.oid == kOidInt2) {
    if (f.data.size() != 2) return Malformed(f);
    out = static_cast<std::int16_t>(GetBE(f.data, 0, 2));
    return Ok();
  }
  if (f.data.size() != 4) return Malformed(f);
  out = static_cast<std::int32_t>(GetBE(f.data, 0, 4));
  return Ok();
}

Status Decode(const Field& f, std::int64_t& out) {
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
  if (f.data.empty() || f.data[0] != '\1') return Malformed(f);
  out.text.assign(f.data.substr(1));
  return Ok();
}

Status Decode(const Field& f, std::optional<Inet>& out) {
  if (f.oid != kOidInet && f.oid != kOidCidr) return Mismatch(f, "inet");
  out.reset();
  if (f.null) return Ok();
  if (f.data.size() < 4) return Malformed(f);
  auto family = static_cast<std::uint8_t>(f.data[0]);
  auto bits = static_cast<std::uint8_t>(f.data[1]);
  auto len = static_cast<std::uint8_t>(f.data[3]);
  Inet v;
  if (family == kPgAfInet && len == 4 && bits <= 32) {
    v.family = Inet::Family::kV4;
  } else if (family == kPgAfInet6 && len == 16 && bits <= 128) {
    v.family = Inet::Family::kV6;
  } else {
    return Malformed(f);
  }
  if (f.data.size() != 4u + len) return Malformed(f);
  std::memcpy(v.bytes.data(), f.data.data() + 4, len);
  v.bits = bits;
  out = v;
  return Ok();
}

Status Decode(const Field& f, Inet& out) {
  std::optional<Inet> v;
  BRIMOTH_RETURN_IF_ERROR(Decode(f, v));
  if (!v) return NullInto(f, "inet");
  out = *v;
  return Ok();
}

Status Decode(const Field& f, std::vector<std::string>& out) {
  if (f.oid != kOidTextArray && f.oid != kOidVarcharArray) return Mismatch(f, "text list");
  out.clear();
  if (f.null) return Ok();
  std::string_view d = f.data;
  if (d.size() < 12) return Malformed(f);
  auto ndim = static_cast<std::int32_t>(GetBE(d, 0, 4));
  if (ndim == 0) return Ok();  // the empty array has no dimensions
  if (ndim != 1 || d.size() < 20) return Malformed(f);
  auto count = static_cast<std::int32_t>(GetBE(d, 12, 4));
  if (count < 0) return Malformed(f);
  std::size_t pos = 20;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    if (pos + 4 > d.size()) return Malformed(f);
    auto len = static_cast<std::int32_t>(GetBE(d, pos, 4));
    pos += 4;
    if (len < 0) return NullInto(f, "text list element");
    if (pos + static_cast<std::size_t>(len) > d.size()) return Malformed(f);
    out.emplace_back(d.substr(pos, static_cast<std::size_t>(len)));
    pos += static_cast<std::size_t>(len);
  }
  if (pos != d.size()) return Malformed(f);
  return Ok();
}

}  // namespace brimoth::db
