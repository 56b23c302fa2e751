#include "src/base/ip.hpp"

#include <algorithm>
#include <cstring>

namespace brimoth {

namespace {

// The sentinel is attached as a cause, so callers can test Is(ErrInvalidIPText) whatever the
// reason in the message.
Error InvalidIP(std::string_view why) {
  std::string msg = ErrInvalidIPText.Message();
  msg += ": ";
  msg += why;
  return Error::WithCauses(std::move(msg), {ErrInvalidIPText});
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four dotted decimal fields into out[0..3].
Status ParseV4Into(std::string_view s, std::uint8_t* out) {
  // A field is stored at the dot that ends it and the last one after the loop, so a failure can
  // leave earlier fields already written to out.
  int field = 0;
  int value = 0;
  int digits = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      // "0" passes and "01" does not, which leaves no room for reading a field as octal.
      if (digits == 1 && value == 0) return Fail(InvalidIP("IPv4 field has a leading zero"));
      value = value * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so value never gets beyond 2559 and cannot overflow.
      if (value > 255) return Fail(InvalidIP("IPv4 field value above 255"));
    } else if (c == '.') {
      if (digits == 0) return Fail(InvalidIP("IPv4 field without digits"));
      if (field == 3) return Fail(InvalidIP("IPv4 address too long"));
      out[field++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return Fail(InvalidIP("unexpected character in IPv4 address"));
    }
  }
  if (digits == 0) return Fail(InvalidIP("IPv4 field without digits"));
  if (field < 3) return Fail(InvalidIP("IPv4 address too short"));
  out[3] = static_cast<std::uint8_t>(value);
  return Ok();
}

// Groups are written from the front as they are read, and only the position of "::" is noted. Once
// the text is used up, the bytes after that position move to the end and zeros fill the gap.
Result<IPAddr> ParseV6(std::string_view s) {
  std::string zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(InvalidIP("empty IPv6 zone"));
  }
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;  // byte offset of "::"
  int i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    // For "::" alone nothing is left: the loop is skipped and the gap fill below covers all 16
    // bytes.
    s.remove_prefix(2);
  }
  while (!s.empty() && i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    while (off < s.size()) {
      int d = HexValue(s[off]);
      if (d < 0) break;
      // Four digits at most keep acc within the 16 bits that are stored.
      if (off == 4) return Fail(InvalidIP("IPv6 group of more than 4 hex digits"));
      acc = acc * 16 + static_cast<unsigned>(d);
      ++off;
    }
    // The digits just read were really the first decimal field. s has not been advanced past them,
    // so ParseV4Into reads the field again from its start.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return Fail(InvalidIP("embedded IPv4 address must take the last 32 bits"));
      }
      if (i + 4 > 16) return Fail(InvalidIP("no room for an embedded IPv4 address"));
      BRIMOTH_RETURN_IF_ERROR(ParseV4Into(s, ip.data() + i));
      i += 4;
      s = {};
      break;
    }
    if (off == 0) return Fail(InvalidIP("IPv6 group without digits"));
    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(InvalidIP("unexpected character in IPv6 address"));
    // "1:" stops here, while "1::" still has two colons left and goes on.
    if (s.size() == 1) return Fail(InvalidIP("IPv6 address ends in a single colon"));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(InvalidIP("more than one \"::\" in IPv6 address"));
      ellipsis = i;
      s.remove_prefix(1);
    }
  }
  // The loop also ends when 16 bytes are full, so text left over here means a ninth group.
  if (!s.empty()) return Fail(InvalidIP("IPv6 address too long"));
  if (i < 16) {
    if (ellipsis < 0) return Fail(InvalidIP("IPv6 address too short"));
    int n = 16 - i;
    // For "1::2", i is 4 and ellipsis 2, so n is 12: bytes 2 and 3 move to 14 and 15, and bytes 2
    // to 13 become zero. Source and target can overlap when the gap is short, hence memmove.
    std::memmove(ip.data() + ellipsis + n, ip.data() + ellipsis, static_cast<size_t>(i - ellipsis));
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, std::uint8_t{0});
  } else if (ellipsis >= 0) {
    return Fail(InvalidIP("\"::\" stands for no zero group"));
  }
  return IPAddr::From16(ip, std::move(zone));
}

void AppendDecimal(std::string& out, unsigned v) {
  char buf[8];
  int n = 0;
  // Digits come out lowest first and are reversed below; testing at the end of the loop gives "0"
  // for zero.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

void AppendV4(std::string& out, const std::uint8_t* b) {
  for (int k = 0; k < 4; ++k) {
    if (k > 0) out.push_back('.');
    AppendDecimal(out, b[k]);
  }
}

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IPAddr IPAddr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IPAddr ip;
  ip.family_ = Family::kV4;
  // Keeps the four address bytes at 12 to 15, where V4Uint, String and Contains expect them.
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes_.begin());
  ip.bytes_[12] = a;
  ip.bytes_[13] = b;
  ip.bytes_[14] = c;
  ip.bytes_[15] = d;
  return ip;
}

IPAddr IPAddr::FromV4Uint(std::uint32_t v) {
  // The highest byte comes first: 0x7f000001 is 127.0.0.1.
  return V4(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
}

IPAddr IPAddr::From16(const std::array<std::uint8_t, 16>& bytes, std::string zone) {
  IPAddr ip;
  ip.family_ = Family::kV6;
  ip.bytes_ = bytes;
  ip.zone_ = std::move(zone);
  return ip;
}

bool IPAddr::Is4In6() const {
  // The family test matters, as a plain IPv4 address carries the same prefix bytes.
  return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

int IPAddr::BitLen() const {
  switch (family_) {
    case Family::kV4:
      return 32;
    case Family::kV6:
      return 128;
    case Family::kNone:
      break;
  }
  // An address without a family has length 0, which makes it sort before all others.
  return 0;
}

std::uint32_t IPAddr::V4Uint() const {
  // Reads the last four bytes whatever the family, so the result is an IPv4 value only after
  // Is4().
  return (std::uint32_t{bytes_[12]} << 24) | (std::uint32_t{bytes_[13]} << 16) |
         (std::uint32_t{bytes_[14]} << 8) | std::uint32_t{bytes_[15]};
}

std::pair<std::uint64_t, std::uint64_t> IPAddr::V6Halves() const {
  std::uint64_t hi = 0, lo = 0;
  // Big-endian, so ::1 gives {0, 1}.
  for (int k = 0; k < 8; ++k) hi = (hi << 8) | bytes_[k];
  for (int k = 8; k < 16; ++k) lo = (lo << 8) | bytes_[k];
  return {hi, lo};
}

IPAddr IPAddr::WithoutZone() const {
  IPAddr ip = *this;
  ip.zone_.clear();
  return ip;
}

std::string IPAddr::String() const {
  std::string out;
  switch (family_) {
    case Family::kNone:
      return "invalid IP";
    case Family::kV4:
      AppendV4(out, bytes_.data() + 12);
      return out;
    case Family::kV6:
      break;
  }
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, bytes_.data() + 12);
  } else {
    std::array<unsigned, 8> g;
    for (int k = 0; k < 8; ++k) g[k] = (unsigned{bytes_[2 * k]} << 8) | bytes_[2 * k + 1];
    // The longest run of at least two zero groups; the first one wins a tie.
    int best = -1, best_len = 1;
    // best_len starts at 1 and must be exceeded, so a single zero group is never shortened. For
    // 2001:db8:0:0:1:0:0:1 both runs have length 2, the first is kept, and the text is
    // 2001:db8::1:0:0:1.
    for (int k = 0; k < 8;) {
      if (g[k] != 0) {
        ++k;
        continue;
      }
      int j = k;
      while (j < 8 && g[j] == 0) ++j;
      if (j - k > best_len) {
        best = k;
        best_len = j - k;
      }
      k = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (int k = 0; k < 8; ++k) {
      if (k == best) {
        out += "::";
        // The loop's own increment supplies the last step past the run.
        k += best_len - 1;
        continue;
      }
      // "::" already brings the colon for the group after the run. With no run, best + best_len is
      // 0, which k > 0 excludes.
      if (k > 0 && k != best + best_len) out.push_back(':');
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (g[k] >> shift) & 15;
        // Leading zeros are dropped but the last digit is always written: 0x0db8 gives "db8" and 0
        // gives "0".
        if (d != 0 || started || shift == 0) {
          out.push_back(kHex[d]);
          started = true;
        }
      }
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

std::strong_ordering IPAddr::operator<=>(const IPAddr& other) const {
  // Length goes first because an IPv4 address and its mapped form hold the same 16 bytes and must
  // still differ. The bytes are in network order, so memcmp orders addresses numerically.
  if (auto c = BitLen() <=> other.BitLen(); c != 0) return c;
  if (int c = std::memcmp(bytes_.data(), other.bytes_.data(), 16); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return zone_ <=> other.zone_;
}

bool IPAddr::IsLoopback() const {
  IPAddr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 127;
  if (ip.Is6()) return ip.V6Halves() == std::pair<std::uint64_t, std::uint64_t>{0, 1};
  return false;
}

bool IPAddr::IsPrivate() const {
  IPAddr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) {
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  // Ignoring the lowest bit accepts both fc and fd: fc00::/7.
  return ip.Is6() && (b[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return b[12] == 169 && b[13] == 254;
  // Only the top two bits of the second byte are fixed, so fe80 to febf match: fe80::/10.
  return ip.Is6() && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool IPAddr::IsLinkLocalMulticast() const {
  IPAddr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return b[12] == 224 && b[13] == 0 && b[14] == 0;
  // The second byte must be exactly 0x02, so ff12:: does not match although its scope is
  // link-local too.
  return ip.Is6() && b[0] == 0xff && b[1] == 0x02;
}

bool IPAddr::IsMulticast() const {
  IPAddr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return (b[12] & 0xf0) == 0xe0;
  return ip.Is6() && b[0] == 0xff;
}

bool IPAddr::IsUnspecified() const {
  IPAddr ip = Unmap();
  if (ip.Is4()) return ip.V4Uint() == 0;
  return ip.Is6() && ip.V6Halves() == std::pair<std::uint64_t, std::uint64_t>{0, 0};
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.Is4() != addr_.Is4() || !ip.Zone().empty()) return false;
  const auto& a = addr_.As16();
  const auto& b = ip.As16();
  int first = addr_.Is4() ? 12 : 0;
  int bits = bits_;
  // For a /12 the first byte is compared whole and the second under 0xf0, as 4 bits remain. A /0
  // skips the loop and contains every zoneless address of its family. Both sides are masked, so
  // host bits set in the prefix do not matter.
  for (int k = first; bits > 0; ++k, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[k] & mask) != (b[k] & mask)) return false;
  }
  return true;
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string out = addr_.String();
  out.push_back('/');
  AppendDecimal(out, static_cast<unsigned>(bits_));
  return out;
}

Result<IPAddr> ParseIP(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      std::array<std::uint8_t, 4> b{};
      BRIMOTH_RETURN_IF_ERROR(ParseV4Into(text, b.data()));
      return IPAddr::V4(b[0], b[1], b[2], b[3]);
    }
    if (c == ':') return ParseV6(text);
    if (c == '%') return Fail(InvalidIP("zone without an IPv6 address"));
  }
  return Fail(InvalidIP(text.empty() ? "empty text" : "neither IPv4 nor IPv6"));
}

Result<IPAddrPort> ParseIPPort(std::string_view text) {
  // The last colon ends the host; an IPv6 host has colons of its own, which is why it must stand
  // in brackets.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(InvalidIP("missing port"));
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (port.empty()) return Fail(InvalidIP("missing port"));
  bool bracketed = false;
  if (host.starts_with('[')) {
    if (host.size() < 2 || !host.ends_with(']')) return Fail(InvalidIP("unclosed bracket"));
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(InvalidIP("IPv6 address with a port needs square brackets"));
  }
  // Leading zeros are allowed ("0080" is port 80), so the range is checked on the value.
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(InvalidIP("port is not a decimal number"));
    // Held at 65536 once above the range, so that long texts cannot overflow.
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 65536u);
  }
  if (value > 65535) return Fail(InvalidIP("port out of range"));
  BRIMOTH_ASSIGN_OR_RETURN(IPAddr ip, ParseIP(host));
  if (bracketed && ip.Is4()) return Fail(InvalidIP("square brackets around an IPv4 address"));
  return IPAddrPort{std::move(ip), static_cast<std::uint16_t>(value)};
}

Result<IPPrefix> ParsePrefix(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail(InvalidIP("prefix without \"/\""));
  BRIMOTH_ASSIGN_OR_RETURN(IPAddr ip, ParseIP(text.substr(0, slash)));
  if (!ip.Zone().empty()) return Fail(InvalidIP("zone in a prefix"));
  std::string_view bits_text = text.substr(slash + 1);
  // At most three digits, so the sum below cannot overflow; "0" is a valid length and "08" is not.
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return Fail(InvalidIP("bad prefix length"));
  }
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return Fail(InvalidIP("bad prefix length"));
    bits = bits * 10 + (c - '0');
  }
  if (bits > ip.BitLen()) return Fail(InvalidIP("prefix length out of range"));
  return IPPrefix(std::move(ip), bits);
}

// Both halves are views into text, so they must not outlive it. Either may be empty: ":80" gives
// an empty host and "h:" an empty port.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::New("ip: missing port in address"));
  std::string_view host;
  size_t open_from = 0, close_from = 0;
  if (text.starts_with('[')) {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return Fail(Error::New("ip: missing ']' in address"));
    if (end + 1 == text.size()) return Fail(Error::New("ip: missing port in address"));
    // The last colon must directly follow the bracket. "[::1]:80:90" has a colon there but another
    // later, so it has too many; "[::1]80" has none there, so its port is missing.
    if (end + 1 != colon) {
      return Fail(Error::New(text[end + 1] == ':' ? "ip: too many colons in address"
                                                  : "ip: missing port in address"));
    }
    host = text.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Fail(Error::New("ip: too many colons in address"));
    }
  }
  // The searches start past the brackets already accepted: for "[::1]:80" at 1 and 5. Without
  // brackets both start at 0, so a stray one anywhere, even in the port, is refused.
  if (text.find('[', open_from) != std::string_view::npos) {
    return Fail(Error::New("ip: unexpected '[' in address"));
  }
  if (text.find(']', close_from) != std::string_view::npos) {
    return Fail(Error::New("ip: unexpected ']' in address"));
  }
  return std::pair{host, text.substr(colon + 1)};
}

}  // namespace brimoth
