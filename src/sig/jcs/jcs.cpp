#include "src/sig/jcs/jcs.hpp"

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/base/json_depth.hpp"
#include "src/base/text.hpp"

namespace brimoth::jcs {

namespace {

// Deepest accepted nesting of arrays and objects.
constexpr std::size_t kMaxDepth = kMaxJSONDepth;

// Bytes that may be copied verbatim from inside a string: printable ASCII without '"' and '\'.
// Non-ASCII bytes are handled separately because they need UTF-8 validation.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

constexpr std::array<std::int8_t, 256> MakeHexTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}
constexpr std::array<std::int8_t, 256> kHex = MakeHexTable();

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0. Refuses overlong
// forms, encoded surrogates, code points above U+10FFFF and truncated sequences.
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    return (avail >= 2 && cont(p[1])) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // U+D800..U+DFFF
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Decodes the (already validated) UTF-8 character at p.
inline std::uint32_t DecodeUtf8(const unsigned char* p) {
  const unsigned char c = p[0];
  if (c < 0x80) return c;
  if (c < 0xE0) return (std::uint32_t{c & 0x1Fu} << 6) | (p[1] & 0x3Fu);
  if (c < 0xF0) {
    return (std::uint32_t{c & 0x0Fu} << 12) | (std::uint32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
  }
  return (std::uint32_t{c & 0x07u} << 18) | (std::uint32_t{p[1] & 0x3Fu} << 12) |
         (std::uint32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
}

inline bool Hex4(const char* p, const char* end, std::uint32_t& v) {
  if (end - p < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = kHex[static_cast<unsigned char>(p[i])];
    if (d < 0) return false;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return true;
}

// Reads the escape whose backslash is at p[-1]: p moves past it and `cp` gets its character.
// False for an unknown escape, bad hex digits or a surrogate without its partner.
inline bool ReadEscape(const char*& p, const char* end, std::uint32_t& cp) {
  if (p == end) return false;
  switch (*p++) {
    case '"':
      cp = '"';
      return true;
    case '\\':
      cp = '\\';
      return true;
    case '/':
      cp = '/';
      return true;
    case 'b':
      cp = '\b';
      return true;
    case 'f':
      cp = '\f';
      return true;
    case 'n':
      cp = '\n';
      return true;
    case 'r':
      cp = '\r';
      return true;
    case 't':
      cp = '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  if (!Hex4(p, end, cp)) return false;
  p += 4;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate with no high one
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    std::uint32_t lo;
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !Hex4(p + 2, end, lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) return false;
    p += 6;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  return true;
}

// Orders two decoded member names by their UTF-16 code units. UTF-8 byte order equals code
// point order, which differs from UTF-16 order only where a character above U+FFFF (a surrogate
// pair, D800..DBFF first) meets one in U+E000..U+FFFF; so bytes are compared until the first
// difference, and only the two characters there are compared as UTF-16.
int CompareUTF16(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  // Equal bytes up to i, so both characters there start at the same place.
  std::size_t s = i;
  while (s > 0 && (static_cast<unsigned char>(a[s]) & 0xC0) == 0x80) --s;
  const std::uint32_t ca = DecodeUtf8(reinterpret_cast<const unsigned char*>(a.data()) + s);
  const std::uint32_t cb = DecodeUtf8(reinterpret_cast<const unsigned char*>(b.data()) + s);
  auto first_unit = [](std::uint32_t cp) {
    return cp < 0x10000 ? cp : 0xD800 + ((cp - 0x10000) >> 10);
  };
  const std::uint32_t ua = first_unit(ca);
  const std::uint32_t ub = first_unit(cb);
  if (ua != ub) return ua < ub ? -1 : 1;
  // Same high surrogate: the low surrogates follow code point order.
  return ca < cb ? -1 : 1;
}

bool LessUTF16(std::string_view a, std::string_view b) { return CompareUTF16(a, b) < 0; }

// The C locale for strtod, whose result does not depend on the process's locale.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Writes a finite double by the ECMAScript number-to-text rule.
void WriteDouble(std::string& out, double x) {
  if (x == 0) {  // also negative zero
    out.push_back('0');
    return;
  }
  // Shortest round-trip digits, as d.ddde[+-]xx.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int k = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  const int n = exp + 1;  // position of the decimal point relative to the digits
  if (k <= n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, n - 1 >= 0 ? n - 1 : 1 - n);
    out.append(ebuf, er.ptr);
  }
}

struct Member {
  std::size_t name_off;  // decoded name in the names arena
  std::size_t name_len;
  std::size_t text_off;  // `"name":value` in the output, without a separating comma
  std::size_t text_len;
  bool omitted;  // the top-level "sig" of the signing mode
};

// A member's `"name":value` text in the output.
struct Span {
  std::size_t off;
  std::size_t len;
};

// An object whose members did not arrive in order: its text in the output runs from `start` (the
// '{') to `end` (after the '}'), and its members belong in the order of spans_begin..spans_end.
struct Layout {
  std::size_t start;
  std::size_t end;
  std::size_t spans_begin;
  std::size_t spans_end;
};

struct Frame {
  bool is_object;
  bool sorted;            // members so far arrived in canonical order
  std::size_t out_start;  // position of '{' or '['
  std::size_t members_start;
  std::size_t names_start;
  std::size_t count;  // elements or emitted members so far
};

// One pass over the input: validates, decodes and writes the canonical text at once. Nesting is
// kept on an explicit stack, so depth costs heap, not call stack. Objects are written in input
// order; those whose names did not already arrive sorted are put in order by one final copy.
class Canonicalizer {
 public:
  Canonicalizer(std::string_view in, bool integers_only, bool signing, std::string& out)
      : p_(in.data()),
        end_(in.data() + in.size()),
        integers_only_(integers_only),
        signing_(signing),
        out_(out),
        from_(out.size()) {}

  bool Run() {
    SkipWs();
    if (signing_ && (p_ == end_ || *p_ != '{')) return false;
    for (;;) {
      // A value starts at p_ (white space already skipped).
      if (p_ == end_) return false;
      bool value_done = true;
      switch (*p_) {
        case '{':
          if (!OpenContainer(true)) return false;
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            CloseEmpty('}');
          } else {
            int r = BeginMember();
            if (r < 0) return false;
            value_done = r > 0;
          }
          break;
        case '[':
          if (!OpenContainer(false)) return false;
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            CloseEmpty(']');
          } else {
            value_done = false;
          }
          break;
        case '"':
          if (!Quote(false)) return false;
          break;
        case 't':
          if (!Literal("true")) return false;
          break;
        case 'f':
          if (!Literal("false")) return false;
          break;
        case 'n':
          if (!Literal("null")) return false;
          break;
        default:
          if (!Number()) return false;
          break;
      }
      if (!value_done) continue;
      // A value is complete: close the containers it completes, up to the next value.
      for (;;) {
        if (frames_.empty()) {
          SkipWs();
          if (p_ != end_) return false;
          ApplyLayouts(from_);
          return true;
        }
        Frame& f = frames_.back();
        if (f.is_object) {
          Member& m = members_.back();
          m.text_len = out_.size() - m.text_off;
          if (!m.omitted) ++f.count;
        } else {
          ++f.count;
        }
        SkipWs();
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == ',') {
          SkipWs();
          if (f.is_object) {
            int r = BeginMember();
            if (r < 0) return false;
            if (r > 0) continue;  // member done (an omitted "sig")
          } else {
            out_.push_back(',');
          }
          break;
        }
        if (f.is_object && c == '}') {
          if (!CloseObject(f)) return false;
          continue;
        }
        if (!f.is_object && c == ']') {
          out_.push_back(']');
          frames_.pop_back();
          continue;
        }
        return false;
      }
    }
  }

 private:
  void SkipWs() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool OpenContainer(bool is_object) {
    if (frames_.size() >= kMaxDepth) return false;
    frames_.push_back(Frame{is_object, true, out_.size(), members_.size(), names_.size(), 0});
    out_.push_back(is_object ? '{' : '[');
    ++p_;
    SkipWs();
    return true;
  }

  void CloseEmpty(char close) {
    out_.push_back(close);
    frames_.pop_back();
  }

  // Reads a member name and its ':' in the innermost object (p_ at the opening quote). Returns
  // -1 on refusal, 0 when the member's value follows at p_, 1 when the whole member was consumed
  // (the signing mode's top-level "sig", whose string value is checked and left out).
  int BeginMember() {
    Frame& f = frames_.back();
    if (p_ == end_ || *p_ != '"') return -1;
    const std::size_t before = out_.size();
    if (f.count > 0) out_.push_back(',');
    const std::size_t text_off = out_.size();
    const std::size_t name_off = names_.size();
    if (!Quote(true)) return -1;
    const std::size_t name_len = names_.size() - name_off;
    const std::string_view name(names_.data() + name_off, name_len);
    if (members_.size() > f.members_start) {
      const Member& prev = members_.back();
      const int cmp =
          CompareUTF16(std::string_view(names_.data() + prev.name_off, prev.name_len), name);
      if (cmp == 0) return -1;
      if (cmp > 0) f.sorted = false;
    }
    const bool omit = signing_ && frames_.size() == 1 && name == "sig";
    members_.push_back(Member{name_off, name_len, text_off, 0, omit});
    SkipWs();
    if (p_ == end_ || *p_ != ':') return -1;
    ++p_;
    SkipWs();
    if (!omit) {
      out_.push_back(':');
      return 0;
    }
    if (p_ == end_ || *p_ != '"') return -1;
    if (!Quote(false)) return -1;
    out_.resize(before);
    members_.back().text_off = before;
    return 1;
  }

  bool CloseObject(Frame& f) {
    if (!f.sorted && !SortMembers(f)) return false;
    out_.push_back('}');
    if (!f.sorted) layouts_.back().end = out_.size();
    members_.resize(f.members_start);
    names_.resize(f.names_start);
    frames_.pop_back();
    return true;
  }

  // Sorts the object's members, refuses duplicates among them, and records the order in which
  // the final pass writes them. Moving the text here instead would copy every nested value once
  // per enclosing unsorted object: quadratic in the depth.
  bool SortMembers(const Frame& f) {
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(f.members_start);
    auto last = members_.end();
    const char* names = names_.data();
    auto name_of = [names](const Member& m) {
      return std::string_view(names + m.name_off, m.name_len);
    };
    std::sort(first, last,
              [&](const Member& a, const Member& b) { return LessUTF16(name_of(a), name_of(b)); });
    for (auto it = first; it + 1 < last; ++it) {
      if (name_of(*it) == name_of(*(it + 1))) return false;
    }
    Layout layout{f.out_start, 0, spans_.size(), 0};
    for (auto it = first; it != last; ++it) {
      if (!it->omitted) spans_.push_back(Span{it->text_off, it->text_len});
    }
    layout.spans_end = spans_.size();
    layouts_.push_back(layout);
    return true;
  }

  // Rewrites out_ from `from` on with every recorded object's members in sorted order. Each
  // byte is copied once; the nesting is walked on an explicit stack.
  void ApplyLayouts(std::size_t from) {
    if (layouts_.empty()) return;
    // Objects close innermost first; the walk needs them by position.
    std::sort(layouts_.begin(), layouts_.end(),
              [](const Layout& a, const Layout& b) { return a.start < b.start; });
    std::string final_text;
    final_text.reserve(out_.size());
    final_text.append(out_, 0, from);
    struct Item {
      bool region;      // copying [pos, end) of out_, else writing the members of `layout`
      std::size_t pos;  // region: next byte; object: index of the next span
      std::size_t end;  // region: end; object: end of its spans
      std::size_t first_span;
    };
    std::vector<Item> stack;
    stack.reserve(32);
    stack.push_back(Item{true, from, out_.size(), 0});
    while (!stack.empty()) {
      Item& top = stack.back();
      if (top.region) {
        auto it = std::lower_bound(layouts_.begin(), layouts_.end(), top.pos,
                                   [](const Layout& l, std::size_t pos) { return l.start < pos; });
        if (it == layouts_.end() || it->start >= top.end) {
          final_text.append(out_, top.pos, top.end - top.pos);
          stack.pop_back();
          continue;
        }
        final_text.append(out_, top.pos, it->start - top.pos);
        top.pos = it->end;
        final_text.push_back('{');
        stack.push_back(Item{false, it->spans_begin, it->spans_end, it->spans_begin});
        continue;
      }
      if (top.pos == top.end) {
        final_text.push_back('}');
        stack.pop_back();
        continue;
      }
      if (top.pos != top.first_span) final_text.push_back(',');
      const Span span = spans_[top.pos++];
      stack.push_back(Item{true, span.off, span.off + span.len, 0});
    }
    out_.swap(final_text);
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    out_.append(word);
    p_ += word.size();
    return true;
  }

  // Writes a decoded character in the canonical form (and to the names arena for a name).
  void EmitCodePoint(std::uint32_t cp, bool name) {
    if (name) AppendUTF8(names_, cp);
    if (cp >= 0x20 && cp != '"' && cp != '\\') {
      AppendUTF8(out_, cp);
      return;
    }
    switch (cp) {
      case '\b':
        out_.append("\\b");
        return;
      case '\t':
        out_.append("\\t");
        return;
      case '\n':
        out_.append("\\n");
        return;
      case '\f':
        out_.append("\\f");
        return;
      case '\r':
        out_.append("\\r");
        return;
      case '"':
        out_.append("\\\"");
        return;
      case '\\':
        out_.append("\\\\");
        return;
      default: {
        static constexpr char kDigits[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kDigits[cp >> 4], kDigits[cp & 15]};
        out_.append(esc, sizeof esc);
        return;
      }
    }
  }

  // A string at p_ (the opening quote): written quoted and canonical; for a member name its
  // decoded text also goes to the names arena.
  bool Quote(bool name) {
    ++p_;
    out_.push_back('"');
    const auto* end = reinterpret_cast<const unsigned char*>(end_);
    for (;;) {
      const auto* run = reinterpret_cast<const unsigned char*>(p_);
      const auto* q = run;
      while (q != end) {
        if (kPlain[*q]) {
          ++q;
        } else if (*q >= 0x80) {
          const std::size_t len = Utf8SequenceLength(q, end);
          if (len == 0) return false;
          q += len;
        } else {
          break;
        }
      }
      const auto run_len = static_cast<std::size_t>(q - run);
      out_.append(reinterpret_cast<const char*>(run), run_len);
      if (name) names_.append(reinterpret_cast<const char*>(run), run_len);
      p_ = reinterpret_cast<const char*>(q);
      if (q == end) return false;
      const unsigned char c = *q;
      if (c == '"') {
        ++p_;
        out_.push_back('"');
        return true;
      }
      if (c != '\\') return false;  // a raw control character
      const char* after = p_ + 1;
      std::uint32_t cp;
      if (!ReadEscape(after, end_, cp)) return false;
      p_ = after;
      EmitCodePoint(cp, name);
    }
  }

  // A number token at p_, checked against the JSON grammar and written canonically.
  bool Number() {
    const char* start = p_;
    const bool neg = *p_ == '-';
    if (neg) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    const char* int_start = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    const char* int_end = p_;
    const char* frac_start = nullptr;
    const char* frac_end = nullptr;
    bool is_int = true;
    long long exp = 0;
    if (p_ != end_ && *p_ == '.') {
      is_int = false;
      ++p_;
      frac_start = p_;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
      frac_end = p_;
      if (frac_start == frac_end) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_int = false;
      ++p_;
      bool eneg = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) eneg = *p_++ == '-';
      if (p_ == end_ || !IsDigit(*p_)) return false;
      for (; p_ != end_ && IsDigit(*p_); ++p_) {
        if (exp < 1000000000) exp = exp * 10 + (*p_ - '0');
      }
      if (eneg) exp = -exp;
    }
    const auto ndigits = static_cast<std::size_t>(int_end - int_start);
    if (is_int) {
      if (*int_start == '0') {  // 0 and -0
        out_.push_back('0');
        return true;
      }
      // Up to 15 digits the value is exact as a double and the token is already canonical.
      if (ndigits <= 15) {
        out_.append(start, static_cast<std::size_t>(p_ - start));
        return true;
      }
      if (integers_only_) {
        static constexpr std::string_view kMaxSafe = "9007199254740991";
        if (ndigits > kMaxSafe.size() ||
            (ndigits == kMaxSafe.size() && std::string_view(int_start, ndigits) > kMaxSafe)) {
          return false;
        }
        out_.append(start, static_cast<std::size_t>(p_ - start));
        return true;
      }
    } else if (integers_only_) {
      return false;
    }
    double x = 0;
    const auto r = std::from_chars(start, p_, x);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow refuses; underflow rounds (to a subnormal or to zero), which strtod does
      // correctly where from_chars only reports the range.
      if (Magnitude(int_start, int_end, frac_start, frac_end, exp) >= 0) return false;
      const std::string token(start, p_);
      x = strtod_l(token.c_str(), nullptr, CLocale());
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return false;
    }
    WriteDouble(out_, x);
    return true;
  }

  // Decimal exponent of the first significant digit (0 for 1..9.99).
  static long long Magnitude(const char* int_start, const char* int_end, const char* frac_start,
                             const char* frac_end, long long exp) {
    for (const char* q = int_start; q != int_end; ++q) {
      if (*q != '0') return (int_end - q - 1) + exp;
    }
    for (const char* q = frac_start; q != frac_end; ++q) {
      if (*q != '0') return -(q - frac_start + 1) + exp;
    }
    return -1;  // zero never overflows
  }

  const char* p_;
  const char* end_;
  const bool integers_only_;  // every number must be an integer within +-(2^53 - 1)
  const bool signing_;        // top level an object, its "sig" string left out
  std::string& out_;
  const std::size_t from_;  // where this text starts in out_, after the caller's prefix
  std::vector<Frame> frames_;
  std::vector<Member> members_;
  std::string names_;
  std::vector<Span> spans_;
  std::vector<Layout> layouts_;
};

// The one operation behind both modes, appending to `out`; the two switches are either both off
// (general) or both on (signing).
Status Canonicalize(std::string& out, std::string_view data, bool integers_only, bool signing) {
  const std::size_t start = out.size();
  out.reserve(start + data.size() + 16);
  Canonicalizer c(data, integers_only, signing, out);
  if (!c.Run()) {
    out.resize(start);
    return Fail(ErrInvalidInput);
  }
  return Ok();
}

}  // namespace

Result<std::string> Canonicalize(std::string_view data) {
  std::string out;
  BRIMOTH_RETURN_IF_ERROR(Canonicalize(out, data, false, false));
  return out;
}

Result<std::string> SigningObject(std::string_view data) {
  std::string out;
  BRIMOTH_RETURN_IF_ERROR(Canonicalize(out, data, true, true));
  return out;
}

Status AppendSigningObject(std::string& out, std::string_view data) {
  return Canonicalize(out, data, true, true);
}

bool DecodeStringLiteral(std::string_view literal, std::string& out) {
  out.clear();
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
  const char* p = literal.data() + 1;
  const char* const end = literal.data() + literal.size() - 1;
  auto next_escape = [&] {
    return static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
  };
  const char* slash = next_escape();
  if (slash == nullptr) {
    out.assign(p, end);
    return true;
  }
  out.reserve(static_cast<std::size_t>(end - p));
  while (slash != nullptr) {
    out.append(p, slash);
    p = slash + 1;
    std::uint32_t cp;
    if (!ReadEscape(p, end, cp)) return false;
    AppendUTF8(out, cp);
    slash = next_escape();
  }
  out.append(p, end);
  return true;
}

}  // namespace brimoth::jcs
