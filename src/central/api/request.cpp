/*
 * Derives the values that the approval flows need from a request's headers, peer address, query
 * and body. RecordedAddress builds on extractRemoteIP and keeps its text only if it parses as an
 * address without a zone. PollKey may shorten the request's body, while the other functions leave
 * the request as it was.
 */
#include "src/central/api/request.hpp"

#include "src/base/ip.hpp"
#include "src/base/text.hpp"
#include "src/central/api/client_address.hpp"
#include "src/central/api/record.hpp"
#include "src/net/query.hpp"

namespace brimoth::api {

namespace {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualsFoldASCII(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string extractRemoteIP(const net::Request& r) {
  if (const auto* c = r.Value<ClientAddress>()) return c->text;
  if (std::string_view xff = r.headers.Get("X-Forwarded-For"); !xff.empty()) {
    // Without a comma, find gives npos and substr takes the whole value. A blank first item
    // returns "" here and does not fall through to X-Real-IP.
    return std::string(TrimSpace(xff.substr(0, xff.find(','))));
  }
  if (std::string_view real = TrimSpace(r.headers.Get("X-Real-IP")); !real.empty()) {
    return std::string(real);
  }
  std::string_view peer = r.remote_addr;
  if (auto split = SplitHostPort(peer)) return std::string(split->first);
  // Reached when the split fails, as for 2001:db8::3:443, which becomes 2001:db8::3.
  if (std::size_t colon = peer.rfind(':'); colon != std::string_view::npos) {
    return std::string(peer.substr(0, colon));
  }
  return std::string(peer);
}

std::optional<IPAddr> RecordedAddress(const net::Request& r) {
  auto ip = ParseIP(extractRemoteIP(r));
  if (!ip || !ip->Zone().empty()) return std::nullopt;
  return std::move(*ip);
}

std::string formatLocation(std::string_view country, std::string_view city) {
  if (!country.empty() && !city.empty()) {
    std::string out(city);
    out += ", ";
    out += country;
    return out;
  }
  return std::string(city.empty() ? country : city);
}

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

bool OriginMatchesConsole(const net::Request& r, std::string_view console) {
  std::optional<std::string_view> origin = r.headers.Find("Origin");
  return origin && EqualsFoldASCII(*origin, console);
}

std::string PollKey(net::Request& r, std::string_view name, std::size_t body_limit) {
  if (std::string q = net::QueryValue(r.raw_query, name); !q.empty()) return q;
  if (r.body.empty()) return {};
  // The cut comes before the read because the record's views point into this body. A first value
  // that ends within the limit still reads; one that is cut through fails, and the key is "".
  if (r.body.size() > body_limit) r.body.resize(body_limit);
  auto rec = ReadRecord(r.body, {name});
  if (!rec) return {};
  auto id = rec->Text(name);
  if (!id || !*id) return {};
  return std::move(**id);
}

}  // namespace brimoth::api
