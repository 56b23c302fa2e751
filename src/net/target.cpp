/*
 * Splits a request target at its first question mark and percent-decodes only the path, leaving
 * the query as sent. An absolute form first gives up its authority to the host, and what remains
 * goes through the same path handling. Outputs are written along the way, so after a false return
 * they may hold partial results.
 */
#include "src/net/target.hpp"

#include "src/net/internal/text.hpp"

namespace brimoth::net {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

using detail::StartsWithFold;

bool DecodePath(std::string_view in, std::string& out) {
  // Cleared before reading, so the input must not view this same string.
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must exist: "%4" fails, "%41" gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ParseTarget(std::string_view target, std::string& path, std::string& raw_path,
                 std::string& raw_query, std::string& host) {
  host.clear();
  raw_query.clear();
  if (target == "*") {
    path = raw_path = "*";
    return true;
  }
  std::string_view rest = target;
  if (StartsWithFold(rest, "http://") || StartsWithFold(rest, "https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    host.assign(authority);
    // Never empty, so front() below is valid.
    rest = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    if (rest.front() == '?') {
      raw_query.assign(rest.substr(1));
      raw_path = "/";
      path = "/";
      return true;
    }
  }
  if (rest.empty() || rest.front() != '/') return false;
  size_t q = rest.find('?');
  std::string_view p = rest.substr(0, q);
  if (q != std::string_view::npos) raw_query.assign(rest.substr(q + 1));
  raw_path.assign(p);
  // Decoding after the split keeps "%3F" in the path: "/a%3Fb?x" gives "/a?b".
  return DecodePath(p, path);
}

}  // namespace brimoth::net
