/*
 * Converts between values and deterministic CBOR, in which a value has exactly one accepted
 * encoding. Decoding takes two passes: the scan refuses malformed or non-canonical input, then
 * Decoder builds the value without checks of its own. Encoding mirrors this: ValidateValue checks
 * and measures, then Encoder fills a buffer of exactly that size. Both directions rely on Map
 * holding its members in canonical key order, which Set maintains and the scan proves for decoded
 * input.
 */
#include "src/wire/cbor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace brimoth::wire {

// ---- value model ----

void Map::Set(std::string key, Value value) {
  // Finds either the member with this key or the place where it belongs, so a single search serves
  // both cases and a key is never held twice.
  auto it =
      std::lower_bound(members_.begin(), members_.end(), key,
                       [](const Member& m, const std::string& k) { return KeyLess(m.key, k); });
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  // Inserting can move the other members, so pointers obtained from Find must not be used after
  // it.
  members_.insert(it, Member{std::move(key), std::move(value)});
}

const Value* Map::Find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return KeyLess(m.key, k); });
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

Value* Map::Find(std::string_view key) {
  // Reuses the const search; casting the const away is valid because this overload runs on a map
  // that is not const.
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

// Negative numbers are held as CBOR writes them, by the argument n that stands for -1 - n: -1 is
// held as 0 and -500 as 499.
Value Value::Int(std::int64_t v) {
  if (v >= 0) return Unsigned(static_cast<std::uint64_t>(v));
  // -1 - n = v  =>  n = -(v + 1), which never overflows.
  return NegativeArgument(static_cast<std::uint64_t>(-(v + 1)));
}

std::optional<std::uint64_t> Value::GetNegativeArgument() const {
  // Alternatives are picked by index, 2 for unsigned and 3 for negative, so reordering the variant
  // would break this and GetInt64.
  if (const auto* n = std::get_if<3>(&v_)) return n->argument;
  return std::nullopt;
}

// Absent for values that are not integers and for integers outside the signed range. The largest
// argument accepted for a negative, 2^63 - 1, gives exactly -2^63, so the subtraction below cannot
// overflow.
std::optional<std::int64_t> Value::GetInt64() const {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (const auto* u = std::get_if<2>(&v_)) {
    if (*u > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* n = std::get_if<3>(&v_)) {
    if (n->argument > kMax) return std::nullopt;  // below -2^63
    return -1 - static_cast<std::int64_t>(n->argument);
  }
  return std::nullopt;
}

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

// ---- UTF-8 ----

bool ValidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // ASCII runs, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // The mask picks the top bit of each of the eight bytes. If one is set, the code below steps
      // through the block until it reaches that byte.
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    std::uint32_t cp;
    std::uint32_t min;
    // The lead byte fixes how many continuation bytes follow, which of its own bits belong to the
    // code point, and the smallest code point that needs this length.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;  // continuation byte, C0/C1 or F5-FF as a lead
    }
    // `need` leaves out the lead byte, so exactly `need` bytes remaining is still one too few.
    if (static_cast<std::size_t>(end - p) <= need) return false;
    for (std::size_t i = 1; i <= need; ++i) {
      unsigned char cc = p[i];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and surrogates. E0 80 AF decodes to 0x2F,
    // below the 0x800 that a three-byte form needs, and ED A0 80 decodes to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += need + 1;
  }
  return true;
}

// ---- canonical scan ----

namespace {

// No position within an input can equal this value, so it can share the return type with real
// positions.
constexpr std::size_t kBad = std::numeric_limits<std::size_t>::max();

// The argument of the head whose additional information is `info`, its bytes starting at `pos`.
// Refuses reserved and indefinite forms, heads that run past the input and arguments written
// longer than necessary. Returns the position after the head, or kBad.
std::size_t ReadCBORArgument(BytesView in, std::size_t pos, std::uint8_t info, std::uint64_t& arg) {
  if (info < 24) {
    arg = info;
    return pos;
  }
  std::size_t len;
  std::uint64_t min;
  switch (info) {
    case 24:
      len = 1, min = 24;
      break;
    case 25:
      len = 2, min = 256;
      break;
    case 26:
      len = 4, min = 65536;
      break;
    case 27:
      len = 8, min = std::uint64_t{1} << 32;
      break;
    default:
      return kBad;  // 28-30 reserved, 31 indefinite length
  }
  // The caller has already read the byte before `pos`, so `pos` is at most the input size and the
  // subtraction cannot wrap.
  if (in.size() - pos < len) return kBad;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < len; ++i) v = (v << 8) | in[pos + i];
  // Enforces the shortest form: 18 17 spells 23 in two bytes although 23 fits in the head itself,
  // so it is refused, while 18 18 for 24 passes.
  if (v < min) return kBad;
  arg = v;
  return pos + len;
}

// The position after the canonical item at `pos`, or kBad.
std::size_t ScanCBORItem(BytesView in, std::size_t pos, int depth) {
  if (pos >= in.size()) return kBad;
  const std::uint8_t b = in[pos];
  const std::uint8_t major = b >> 5;
  const std::uint8_t info = b & 0x1F;
  // Of major type 7 only false, true and null are accepted; floats, undefined and other simple
  // values are refused.
  if (major == 7) return (b >= 0xF4 && b <= 0xF6) ? pos + 1 : kBad;
  // Major type 6 is tags, which are not supported.
  if (major == 6) return kBad;
  std::uint64_t n;
  std::size_t p = ReadCBORArgument(in, pos + 1, info, n);
  if (p == kBad) return kBad;
  switch (major) {
    case 0:
    case 1:
      return p;
    case 2:
    case 3: {
      // Compared with what is left instead of adding `n` to `p`, because a length close to 2^64
      // would wrap the sum.
      if (n > in.size() - p) return kBad;
      if (major == 3 && !ValidUTF8(AsText(in.subspan(p, n)))) return kBad;
      return p + n;
    }
    case 4: {
      // Also bounds the recursion, so deeply nested input cannot exhaust the stack. The outermost
      // item has depth 0, which allows MaxCBORDepth containers inside one another.
      if (depth >= MaxCBORDepth) return kBad;
      // A huge count needs no check of its own: an element takes at least one byte, so the scan
      // fails as soon as the input runs out.
      for (std::uint64_t i = 0; i < n; ++i) {
        p = ScanCBORItem(in, p, depth + 1);
        if (p == kBad) return kBad;
      }
      return p;
    }
    default: {  // 5, map
      if (depth >= MaxCBORDepth) return kBad;
      std::size_t prev_start = 0;
      std::size_t prev_len = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        // 0x60 to 0x7F are the heads of major type 3, so only text can be a key; the scan below
        // still refuses bad lengths among them.
        if (p >= in.size() || in[p] < 0x60 || in[p] > 0x7F) return kBad;
        const std::size_t key_start = p;
        p = ScanCBORItem(in, p, depth + 1);
        if (p == kBad) return kBad;
        const std::size_t key_len = p - key_start;
        if (i > 0) {
          // Strictly increasing encoded keys: this also refuses a key given twice.
          const int c = std::memcmp(in.data() + prev_start, in.data() + key_start,
                                    std::min(prev_len, key_len));
          // The heads take part in the comparison, so a shorter key sorts first: "b" (61 62) comes
          // before "aa" (62 61 61).
          if (c > 0 || (c == 0 && prev_len >= key_len)) return kBad;
        }
        prev_start = key_start;
        prev_len = key_len;
        p = ScanCBORItem(in, p, depth + 1);
        if (p == kBad) return kBad;
      }
      return p;
    }
  }
}

}  // namespace

Status ValidateDeterministicCBOR(BytesView data) {
  // The item must end exactly where the input does, so trailing bytes are refused, and kBad never
  // equals the size.
  if (ScanCBORItem(data, 0, 0) != data.size()) return Fail(ErrInvalidCBOR);
  return Ok();
}

// ---- decoding ----

// Builds the value of input that the scan has already accepted, so it checks nothing: every
// length it reads is backed by input bytes, which bounds every allocation by the input size.
class Decoder {
 public:
  explicit Decoder(BytesView in) : in_(in) {}

  Value Item() {
    const std::uint8_t b = in_[pos_++];
    const std::uint8_t major = b >> 5;
    if (major == 7) {
      if (b == 0xF4) return Value::Bool(false);
      if (b == 0xF5) return Value::Bool(true);
      return Value::Null();
    }
    const std::uint64_t n = Argument(b & 0x1F);
    switch (major) {
      case 0:
        return Value::Unsigned(n);
      case 1:
        return Value::NegativeArgument(n);
      case 2: {
        const auto* p = in_.data() + pos_;
        pos_ += n;
        return Value::ByteString(Bytes(p, p + n));
      }
      case 3:
        return Value::Text(Text(n));
      case 4: {
        Array a;
        a.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) a.push_back(Item());
        return Value::List(std::move(a));
      }
      default: {
        Map m;
        m.members_.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
          const std::uint8_t kb = in_[pos_++];
          // Read into a local before Item is called, because both advance `pos_` and the key comes
          // first in the input.
          std::string key = Text(Argument(kb & 0x1F));
          // Appended directly instead of through Set, since the scan has shown the keys to be
          // sorted and distinct.
          m.members_.push_back(Member{std::move(key), Item()});
        }
        return Value::MapOf(std::move(m));
      }
    }
  }

 private:
  std::uint64_t Argument(std::uint8_t info) {
    if (info < 24) return info;
    // Maps 24, 25, 26 and 27 to 1, 2, 4 and 8 bytes; other values have been refused by the scan.
    const std::size_t len = std::size_t{1} << (info - 24);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < len; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += len;
    return v;
  }
  std::string Text(std::uint64_t n) {
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return s;
  }

  BytesView in_;
  std::size_t pos_ = 0;
};

Result<Value> DecodeCBOR(BytesView data, std::ptrdiff_t limit) {
  // A limit of zero or less means no limit. Checking it first spares the scan of oversized input.
  if (limit > 0 && data.size() > static_cast<std::size_t>(limit)) return Fail(ErrMessageTooLarge);
  if (data.empty()) return Fail(ErrInvalidCBOR);
  // Must come before Decoder, which reads lengths and positions without bounds checks.
  BRIMOTH_RETURN_IF_ERROR(ValidateDeterministicCBOR(data));
  return Decoder(data).Item();
}

// ---- encoding ----

namespace {

// Has to agree with Encoder::Head for each argument, because the output buffer is sized from these
// numbers: 23 takes one byte, 24 takes two and 65536 takes five.
std::size_t HeadSize(std::uint64_t arg) {
  if (arg < 24) return 1;
  if (arg <= 0xFF) return 2;
  if (arg <= 0xFFFF) return 3;
  if (arg <= 0xFFFFFFFF) return 5;
  return 9;
}

// Checks what the value model cannot rule out by its types (UTF-8 of texts and keys, nesting) and
// adds up the size of the encoding, so that the limit is known before anything is written. Values
// own their contents, so a container can never hold itself and no set of visited containers is
// needed; for the same reason there is no missing list, map or byte string to refuse.
bool ValidateValue(const Value& v, int depth, std::size_t& size) {
  return v.Visit([&](const auto& x) -> bool {
    using X = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<X, std::monostate> || std::is_same_v<X, bool>) {
      size += 1;
    } else if constexpr (std::is_same_v<X, std::uint64_t>) {
      size += HeadSize(x);
    } else if constexpr (std::is_same_v<X, Value::Negative>) {
      size += HeadSize(x.argument);
    } else if constexpr (std::is_same_v<X, Bytes>) {
      size += HeadSize(x.size()) + x.size();
    } else if constexpr (std::is_same_v<X, std::string>) {
      if (!ValidUTF8(x)) return false;
      size += HeadSize(x.size()) + x.size();
    } else if constexpr (std::is_same_v<X, Array>) {
      // The same depth rule as in the scan, so a value that nests too deeply to be decoded is not
      // encoded either.
      if (depth >= MaxCBORDepth) return false;
      size += HeadSize(x.size());
      for (const Value& e : x) {
        if (!ValidateValue(e, depth + 1, size)) return false;
      }
    } else {
      static_assert(std::is_same_v<X, Map>);
      if (depth >= MaxCBORDepth) return false;
      size += HeadSize(x.size());
      for (const Member& e : x) {
        if (!ValidUTF8(e.key)) return false;
        size += HeadSize(e.key.size()) + e.key.size();
        if (!ValidateValue(e.value, depth + 1, size)) return false;
      }
    }
    return true;
  });
}

// Writes through a bare pointer with no end to check against, so it may run only on a value that
// ValidateValue accepted and into a buffer of the size it measured.
class Encoder {
 public:
  explicit Encoder(std::uint8_t* out) : out_(out) {}

  void Item(const Value& v) {
    v.Visit([this](const auto& x) {
      using X = std::decay_t<decltype(x)>;
      if constexpr (std::is_same_v<X, std::monostate>) {
        *out_++ = 0xF6;
      } else if constexpr (std::is_same_v<X, bool>) {
        *out_++ = x ? 0xF5 : 0xF4;
      } else if constexpr (std::is_same_v<X, std::uint64_t>) {
        Head(0, x);
      } else if constexpr (std::is_same_v<X, Value::Negative>) {
        Head(1, x.argument);
      } else if constexpr (std::is_same_v<X, Bytes>) {
        Head(2, x.size());
        Raw(x.data(), x.size());
      } else if constexpr (std::is_same_v<X, std::string>) {
        TextItem(x);
      } else if constexpr (std::is_same_v<X, Array>) {
        Head(4, x.size());
        for (const Value& e : x) Item(e);
      } else {
        // The map keeps its members in canonical key order, so they are written as they stand.
        Head(5, x.size());
        for (const Member& e : x) {
          TextItem(e.key);
          Item(e.value);
        }
      }
    });
  }

 private:
  void Head(std::uint8_t major, std::uint64_t arg) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    if (arg < 24) {
      *out_++ = static_cast<std::uint8_t>(m | arg);
      return;
    }
    std::size_t len;
    if (arg <= 0xFF) {
      *out_++ = m | 24, len = 1;
    } else if (arg <= 0xFFFF) {
      *out_++ = m | 25, len = 2;
    } else if (arg <= 0xFFFFFFFF) {
      *out_++ = m | 26, len = 4;
    } else {
      *out_++ = m | 27, len = 8;
    }
    // Writes the argument with its highest byte first: 500 under major type 0 becomes 19 01 F4.
    for (std::size_t i = len; i-- > 0;) *out_++ = static_cast<std::uint8_t>(arg >> (8 * i));
  }
  void TextItem(const std::string& s) {
    Head(3, s.size());
    Raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  void Raw(const std::uint8_t* p, std::size_t n) {
    // An empty byte string may have a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (n == 0) return;
    std::memcpy(out_, p, n);
    out_ += n;
  }

  std::uint8_t* out_;
};

}  // namespace

Result<Bytes> EncodeCBOR(const Value& value, std::ptrdiff_t limit) {
  std::size_t size = 0;
  if (!ValidateValue(value, 0, size)) return Fail(Error::Wrap("encode CBOR", ErrUnsupportedValue));
  // Tested on the measured size, before the output buffer is allocated; as in DecodeCBOR, zero or
  // less means no limit.
  if (limit > 0 && size > static_cast<std::size_t>(limit)) return Fail(ErrMessageTooLarge);
  Bytes out(size);
  Encoder(out.data()).Item(value);
  return out;
}

}  // namespace brimoth::wire
