/*
 * Checks a Content-Type value and returns its type in lower case. The text before the first
 * semicolon must be a token, optionally followed by "/" and a second token; the parameters after
 * it are then read one by one. ConsumeToken and ConsumeValue take their view by reference and move
 * its front past what they accept, so the view itself is the parse position. Parameters can only
 * cause a refusal; their values are not returned.
 */
#include "src/net/mediatype.hpp"

#include <map>

namespace brimoth::net {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Splits a leading token off `s`.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A token or a quoted string; false when neither stands at the front of `s`.
bool ConsumeValue(std::string_view& s, std::string& value) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view token = ConsumeToken(s);
    value = std::string(token);
    return !token.empty();
  }
  value.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\r' || c == '\n') return false;
    // A backslash takes the next character literally, so \" adds a quote to the value instead of
    // ending it.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    value.push_back(c);
  }
  return false;
}

}  // namespace

std::optional<std::string> ParseMediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string_view base = value.substr(0, semi);
  std::string type = Lower(Trim(base));

  std::string_view rest = type;
  if (ConsumeToken(rest).empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    if (ConsumeToken(rest).empty() || !rest.empty()) return std::nullopt;
  }

  std::map<std::string, std::string, std::less<>> params;
  std::string_view v = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  for (;;) {
    v = TrimLeft(v);
    if (v.empty()) break;
    // "; name = value"
    std::string_view p = v;
    // The work is done on the copy `p`, so on failure `v` still holds the whole remainder for the
    // trailing-semicolon check.
    bool ok = !p.empty() && p.front() == ';';
    std::string name, val;
    if (ok) {
      p = TrimLeft(p.substr(1));
      name = Lower(ConsumeToken(p));
      p = TrimLeft(p);
      ok = !name.empty() && !p.empty() && p.front() == '=';
    }
    if (ok) {
      p = TrimLeft(p.substr(1));
      ok = ConsumeValue(p, val);
    }
    if (!ok) {
      if (Trim(v) == ";") break;  // a trailing semicolon
      return std::nullopt;
    }
    auto [it, inserted] = params.emplace(name, val);
    // Names were lower-cased but values are compared as written, so "a=x; A=x" passes while "a=x;
    // a=X" is refused.
    if (!inserted && it->second != val) return std::nullopt;
    v = p;
  }
  return type;
}

}  // namespace brimoth::net
