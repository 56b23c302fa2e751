// IP addresses and prefixes: strict parsing and the one canonical text of an address.
//
// Texts accepted: IPv4 as four dotted decimal fields without leading zeros; IPv6 as groups of
// up to four hex digits with at most one "::", optionally ending in a dotted IPv4 part and
// followed by a non-empty zone after "%". The canonical text is dotted decimal for IPv4 and the
// RFC 5952 form for IPv6 (lower case, no leading zeros, the longest run of two or more zero
// groups written "::", the first such run on a tie). Only IPv4-mapped addresses (::ffff:0:0/96)
// keep a dotted tail; the deprecated IPv4-compatible form is written in plain hex ("::102:304"),
// unlike some C libraries.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/error.hpp"

namespace brimoth {

// Every parse failure of this file wraps this sentinel; the message adds what was wrong.
inline const Error ErrInvalidIPText = Error::New("ip: invalid address");

class IPAddr {
 public:
  // The zero value is no address at all: neither IPv4 nor IPv6.
  IPAddr() = default;

  static IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IPAddr FromV4Uint(std::uint32_t v);
  static IPAddr From16(const std::array<std::uint8_t, 16>& bytes, std::string zone = {});

  bool IsValid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address in ::ffff:0:0/96.
  bool Is4In6() const;
  // The IPv4 address an IPv4-mapped IPv6 address stands for (its zone dropped); any other
  // address unchanged.
  IPAddr Unmap() const;
  // 32, 128, or 0 for the zero value.
  int BitLen() const;

  // IPv4 as one big-endian number; only meaningful for Is4().
  std::uint32_t V4Uint() const;
  // Network-order bytes; IPv4 in its mapped IPv6 form.
  const std::array<std::uint8_t, 16>& As16() const { return bytes_; }
  // The 16 bytes as two big-endian halves, so that IPv6 addresses compare as plain numbers.
  std::pair<std::uint64_t, std::uint64_t> V6Halves() const;

  const std::string& Zone() const { return zone_; }
  IPAddr WithoutZone() const;

  std::string String() const;

  // Family first (IPv4 before IPv6), then the numeric value, then the zone.
  std::strong_ordering operator<=>(const IPAddr& other) const;
  bool operator==(const IPAddr& other) const = default;

  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsMulticast() const;
  bool IsUnspecified() const;

 private:
  enum class Family : std::uint8_t { kNone, kV4, kV6 };
  Family family_ = Family::kNone;
  std::array<std::uint8_t, 16> bytes_{};
  std::string zone_;
};

// An address with a port: "1.2.3.4:80" or "[2001:db8::1]:443".
struct IPAddrPort {
  IPAddr addr;
  std::uint16_t port = 0;
};

class IPPrefix {
 public:
  IPPrefix() = default;
  // `bits` must lie within 0..addr.BitLen(); ParsePrefix checks that for texts.
  IPPrefix(IPAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }

  // Only addresses of the prefix's own family match: an IPv4-mapped address never matches an
  // IPv4 prefix, nor an IPv4 address an IPv6 one. An address with a zone never matches.
  bool Contains(const IPAddr& ip) const;

  // "addr/bits", the address as given (not masked).
  std::string String() const;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

Result<IPAddr> ParseIP(std::string_view text);
Result<IPAddrPort> ParseIPPort(std::string_view text);
// "addr/bits"; a zone is refused, and so are bit counts with a sign or a leading zero.
Result<IPPrefix> ParsePrefix(std::string_view text);

// Splits "host:port" or "[host]:port" (the brackets removed) into its two parts; the port may
// be empty. A text without a port, or with unbracketed colons in the host, is refused.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text);

}  // namespace brimoth
