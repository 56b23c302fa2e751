#include "src/central/api/record.hpp"

#include <cstdint>

#include "src/base/json_depth.hpp"
#include "src/base/text.hpp"

namespace brimoth::api {

namespace {

// Member values are scanned on their own; the record's object around them is one level more.
constexpr size_t kMaxDepth = kMaxJSONDepth - 1;
constexpr size_t kFail = std::string_view::npos;

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipWS(std::string_view s, size_t i) {
  while (i < s.size() && IsWS(s[i])) ++i;
  return i;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i..i+4), or -1.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = Hex(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The character a one-letter escape stands for (`e`, after the backslash), or 0 for none.
char PlainEscape(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// Scans the escape whose backslash is at s[i]; returns the index after it, or kFail. Decodes
// into `out` when given: a \u escape of a surrogate pair as one code point, an unpaired
// surrogate as U+FFFD.
size_t ScanEscape(std::string_view s, size_t i, std::string* out) {
  if (i + 1 >= s.size()) return kFail;
  const char e = s[i + 1];
  if (e != 'u') {
    const char plain = PlainEscape(e);
    if (plain == 0) return kFail;
    if (out) *out += plain;
    return i + 2;
  }
  int32_t cp = Hex4(s, i + 2);
  if (cp < 0) return kFail;
  i += 6;
  if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
    int32_t low = Hex4(s, i + 2);
    if (low < 0) return kFail;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  if (out) AppendUTF8(*out, static_cast<char32_t>(cp));
  return i;
}

// Scans the string whose opening quote is at s[i]; returns the index after its closing quote,
// or kFail. Decodes into `out` when given.
size_t ScanString(std::string_view s, size_t i, std::string* out) {
  ++i;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kFail;
    if (c == '\\') {
      i = ScanEscape(s, i, out);
      if (i == kFail) return kFail;
      continue;
    }
    if (c < 0x80) {
      if (out) *out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = UTF8SequenceAt(s, i);
    if (n == 0) return kFail;
    if (out) out->append(s.substr(i, n));
    i += n;
  }
  return kFail;
}

size_t ScanDigits(std::string_view s, size_t i) {
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i == start ? kFail : i;
}

size_t ScanNumber(std::string_view s, size_t i) {
  if (s[i] == '-') ++i;
  if (i >= s.size()) return kFail;
  if (s[i] == '0') {
    ++i;
  } else {
    i = ScanDigits(s, i);
    if (i == kFail) return kFail;
  }
  if (i < s.size() && s[i] == '.') {
    i = ScanDigits(s, i + 1);
    if (i == kFail) return kFail;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    i = ScanDigits(s, i);
  }
  return i;
}

size_t ScanLiteral(std::string_view s, size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word ? i + word.size() : kFail;
}

// A member's name and its colon, at s[i]: the index of the value after them, or kFail.
size_t ScanMemberName(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '"') return kFail;
  i = ScanString(s, i, nullptr);
  if (i == kFail) return kFail;
  i = SkipWS(s, i);
  if (i >= s.size() || s[i] != ':') return kFail;
  return SkipWS(s, i + 1);
}

// The bracket that closes a container opened with `open` ('{' or '[').
char CloserOf(char open) { return open == '{' ? '}' : ']'; }

// Scans a string, literal or number starting at s[i]; returns the index after it, or kFail.
size_t ScanScalar(std::string_view s, size_t i) {
  switch (s[i]) {
    case '"':
      return ScanString(s, i, nullptr);
    case 't':
      return ScanLiteral(s, i, "true");
    case 'f':
      return ScanLiteral(s, i, "false");
    case 'n':
      return ScanLiteral(s, i, "null");
    default:
      if (s[i] != '-' && (s[i] < '0' || s[i] > '9')) return kFail;
      return ScanNumber(s, i);
  }
}

// After a complete value that ends before s[i], inside the containers `open` (innermost last):
// scans the containers it closes and the comma (and member name) after it. Returns the index of
// the next value, or once `open` is empty the index after the outermost value, or kFail.
size_t ScanAfterValue(std::string_view s, size_t i, std::vector<char>& open) {
  for (;;) {
    if (open.empty()) return i;
    i = SkipWS(s, i);
    if (i >= s.size()) return kFail;
    const char kind = open.back();
    if (s[i] == CloserOf(kind)) {
      open.pop_back();
      ++i;
      continue;
    }
    if (s[i] != ',') return kFail;
    i = SkipWS(s, i + 1);
    return kind == '{' ? ScanMemberName(s, i) : i;
  }
}

// Scans one value of any kind starting at s[i] (no white space before it); returns the index
// after it, or kFail. Iterative, so a deep body cannot exhaust the stack.
size_t ScanValue(std::string_view s, size_t i) {
  std::vector<char> open;  // '{' or '[' of each enclosing container
  for (;;) {
    // A value is expected at s[i].
    if (i >= s.size()) return kFail;
    if (s[i] == '{' || s[i] == '[') {
      if (open.size() >= kMaxDepth) return kFail;
      const char kind = s[i];
      i = SkipWS(s, i + 1);
      if (i >= s.size() || s[i] != CloserOf(kind)) {  // its first value comes next
        open.push_back(kind);
        if (kind == '{') i = ScanMemberName(s, i);
        if (i == kFail) return kFail;
        continue;
      }
      ++i;  // an empty container: a complete value
    } else {
      i = ScanScalar(s, i);
      if (i == kFail) return kFail;
    }
    i = ScanAfterValue(s, i, open);
    if (i == kFail || open.empty()) return i;
  }
}

}  // namespace

std::optional<std::string_view> BodyRecord::Raw(std::string_view name) const {
  for (const auto& [n, raw] : members_) {
    if (n == name) return raw;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> BodyRecord::Text(std::string_view name) const {
  std::optional<std::string_view> raw = Raw(name);
  if (!raw || *raw == "null") return std::optional<std::string>();
  if (raw->front() != '"') return Fail(ErrBodyMemberType);
  std::string out;
  if (ScanString(*raw, 0, &out) == kFail) return Fail(ErrBodyInvalid);  // cannot happen once read
  return std::optional<std::string>(std::move(out));
}

Result<std::vector<RawMember>> ReadMembers(std::string_view body) {
  std::vector<RawMember> out;
  size_t i = SkipWS(body, 0);
  if (i >= body.size()) return Fail(ErrBodyEmpty);
  if (body[i] == 'n') {
    if (ScanLiteral(body, i, "null") == kFail) return Fail(ErrBodyInvalid);
    return out;
  }
  if (body[i] != '{') return Fail(ErrBodyInvalid);
  i = SkipWS(body, i + 1);
  if (i < body.size() && body[i] == '}') return out;
  for (;;) {
    if (i >= body.size() || body[i] != '"') return Fail(ErrBodyInvalid);
    RawMember m;
    i = ScanString(body, i, &m.name);
    if (i == kFail) return Fail(ErrBodyInvalid);
    i = SkipWS(body, i);
    if (i >= body.size() || body[i] != ':') return Fail(ErrBodyInvalid);
    size_t start = SkipWS(body, i + 1);
    size_t end = ScanValue(body, start);
    if (end == kFail) return Fail(ErrBodyInvalid);
    m.raw = body.substr(start, end - start);
    out.push_back(std::move(m));
    i = SkipWS(body, end);
    if (i >= body.size()) return Fail(ErrBodyInvalid);
    if (body[i] == '}') return out;
    if (body[i] != ',') return Fail(ErrBodyInvalid);
    i = SkipWS(body, i + 1);
  }
}

Result<BodyRecord> ReadRecord(std::string_view body, std::initializer_list<std::string_view> names,
                              const RecordOptions& options) {
  BRIMOTH_ASSIGN_OR_RETURN(std::vector<RawMember> members, ReadMembers(body));
  BodyRecord rec;
  rec.members_.reserve(names.size());
  for (std::string_view n : names) rec.members_.emplace_back(std::string(n), std::nullopt);
  for (const RawMember& m : members) {
    bool known = false;
    for (auto& [n, raw] : rec.members_) {
      if (EqualFold(n, m.name)) {
        raw = m.raw;
        known = true;
        break;
      }
    }
    if (!known && options.refuse_unknown) return Fail(ErrBodyUnknownMember);
  }
  return rec;
}

}  // namespace brimoth::api
