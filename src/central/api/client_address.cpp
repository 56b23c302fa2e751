/*
 * Works out who sent a request and under which key limits count it. ClientAddressMiddleware parses
 * the peer, lets ForwardedClient walk X-Forwarded-For, and stores the result on the request before
 * calling the next handler. ClientIP and ClientKey prefer that stored value and fall back to the
 * peer, so they must run behind the middleware to see a forwarded client.
 */
#include "src/central/api/client_address.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "src/base/text.hpp"

namespace brimoth::api {

namespace {

// An address with or without a port.
std::optional<IPAddr> ParseItem(std::string_view s) {
  if (auto ip = ParseIP(s)) return std::move(*ip);
  if (auto ap = ParseIPPort(s)) return std::move(ap->addr);
  return std::nullopt;
}

}  // namespace

bool TrustedProxies::Contains(const IPAddr& ip) const {
  const IPAddr unmapped = ip.Unmap();
  for (const IPPrefix& p : prefixes_) {
    if (p.Contains(ip) || p.Contains(unmapped)) return true;
  }
  return false;
}

IPAddr ForwardedClient(const IPAddr& peer, const net::Headers& headers,
                       const TrustedProxies& trusted) {
  if (trusted.Empty() || !trusted.Contains(peer)) return peer;
  const std::vector<std::string_view> fields = headers.Values("X-Forwarded-For");
  for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
    std::string_view rest = *field;
    while (true) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view item =
          TrimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!item.empty()) {
        std::optional<IPAddr> ip = ParseItem(item);
        if (!ip) return peer;
        if (!trusted.Contains(*ip)) return std::move(*ip);
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return peer;
}

net::Middleware ClientAddressMiddleware(TrustedProxies trusted) {
  return [trusted = std::move(trusted)](net::Handler next) -> net::Handler {
    if (trusted.Empty()) return next;
    return [trusted, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
      if (auto peer = ParseIP(PeerHost(r))) {
        IPAddr client = ForwardedClient(*peer, r.headers, trusted);
        // Made before `client` is moved from on the next line.
        std::string text = client.String();
        r.SetValue(ClientAddress{std::move(client), std::move(text)});
      }
      next(w, r);
    };
  };
}

// Without a port the result is a view of r.remote_addr itself, so it must not outlive the request.
std::string_view PeerHost(const net::Request& r) {
  std::string_view host = r.remote_addr;
  if (auto split = SplitHostPort(host)) host = split->first;
  return TrimSpace(host);
}

std::string ClientIP(const net::Request& r) {
  if (const auto* c = r.Value<ClientAddress>()) return c->text;
  const std::string_view host = PeerHost(r);
  if (auto ip = ParseIP(host)) return ip->String();
  return std::string(host);
}

std::string AddressKey(const IPAddr& ip) {
  const IPAddr plain = ip.Unmap().WithoutZone();
  if (!plain.Is6()) return plain.String();
  std::array<std::uint8_t, 16> net = plain.As16();
  // Clears bytes 8 to 15, the low 64 bits: 2001:db8:1:2:ffff:ffff:ffff:ffff becomes
  // 2001:db8:1:2::.
  std::fill(net.begin() + 8, net.end(), std::uint8_t{0});
  return IPAddr::From16(net).String() + "/64";
}

std::string ClientKey(const net::Request& r) {
  if (const auto* c = r.Value<ClientAddress>()) return AddressKey(c->addr);
  const std::string_view host = PeerHost(r);
  if (auto ip = ParseIP(host)) return AddressKey(*ip);
  return std::string(host);
}

}  // namespace brimoth::api
