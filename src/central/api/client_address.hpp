// The client address of a request, and the key that per-address limits count it under.
//
// Behind reverse proxies the TCP peer is a proxy. Each proxy appends the address it received the
// request from to X-Forwarded-For, so, reading that list from the right, every address up to the
// first one that is not one of our own proxies was written by a proxy we trust; that first
// untrusted address is the client, and everything to its left the client wrote itself.
//
// Per-address limits key an IPv6 client by its /64: one host is routinely given a whole /64, so a
// key per address would give it as many buckets as it cares to use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/base/ip.hpp"
#include "src/net/http.hpp"

namespace brimoth::api {

// The proxies whose X-Forwarded-For is believed.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<IPPrefix> prefixes) : prefixes_(std::move(prefixes)) {}

  bool Empty() const { return prefixes_.empty(); }
  // Whether a prefix holds `ip`; an IPv4-mapped IPv6 address (how a dual-stack listener sees an
  // IPv4 peer) also counts as the IPv4 address it stands for. An address with a zone never does.
  bool Contains(const IPAddr& ip) const;
  const std::vector<IPPrefix>& Prefixes() const { return prefixes_; }

 private:
  std::vector<IPPrefix> prefixes_;
};

// The client of a request from the TCP peer `peer`: `peer` itself unless it is trusted. For a
// trusted peer the X-Forwarded-For items (of every such field, split at commas, trimmed, blank
// ones dropped) are read from the last to the first, passing over trusted addresses; the first
// other item is the client when it is an address (with or without a port). When that item is
// not an address no one can tell who the client is, and the answer is `peer`, which keys every
// such request on the proxy: a limit too tight rather than one the client can step around. No
// items, or only trusted ones, also give `peer`.
IPAddr ForwardedClient(const IPAddr& peer, const net::Headers& headers,
                       const TrustedProxies& trusted);

// What ClientAddressMiddleware leaves on a request (net::Request::Value<ClientAddress>()).
struct ClientAddress {
  IPAddr addr;
  std::string text;  // addr in canonical text
};

// Sets the ClientAddress of every request whose peer address parses, from ForwardedClient. With
// no trusted proxies it gives `next` back unchanged, so that no request carries a value and
// every reader keeps to the TCP peer.
net::Middleware ClientAddressMiddleware(TrustedProxies trusted);

// The host part of the request's peer address (the whole text when it has no port), trimmed.
std::string_view PeerHost(const net::Request& r);

// The client address as text: the middleware's ClientAddress when set; else the peer's host, in
// canonical text when it parses and as PeerHost gives it otherwise.
std::string ClientIP(const net::Request& r);

// The key a per-address limit counts `ip` under: an IPv4 address (an IPv4-mapped one unmapped)
// in canonical text, an IPv6 address as its /64 prefix ("2001:db8:1:2::/64"), zones dropped.
std::string AddressKey(const IPAddr& ip);
// AddressKey of ClientIP; a peer that does not parse keys as PeerHost gives it.
std::string ClientKey(const net::Request& r);

}  // namespace brimoth::api
