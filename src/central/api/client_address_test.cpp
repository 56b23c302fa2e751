/*
 * Checks the derivation of the client address in three steps: ForwardedClient alone against a
 * table of header chains, AddressKey alone, and then the middleware with a probe handler behind
 * it. Trust and Req build the proxy lists and requests that the cases need. The last test reads
 * the address through ClientIP, ClientKey and extractRemoteIP at once, so that the readers cannot
 * drift apart unnoticed.
 */
#include "src/central/api/client_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "src/base/testing/matchers.hpp"
#include "src/central/api/request.hpp"

namespace brimoth::api {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Stops at the first prefix that does not parse and hands back its error, so a mistyped prefix
// fails the test at its setup and not later as a puzzling address mismatch.
Result<TrustedProxies> Trust(std::vector<std::string> texts) {
  std::vector<IPPrefix> prefixes;
  for (const auto& t : texts) {
    auto prefix = ParsePrefix(t);
    if (!prefix) return Fail(prefix.error());
    prefixes.push_back(*prefix);
  }
  return TrustedProxies(std::move(prefixes));
}

net::Request Req(std::string remote, const Fields& headers = {}) {
  net::Request r;
  r.remote_addr = std::move(remote);
  // Add keeps repeated names as separate fields, which the rows with two X-Forwarded-For fields
  // depend on.
  for (const auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

TEST(ForwardedClientTest, Table) {
  const TrustedProxies none;
  // One wide IPv4 range, one IPv6 range and a single host, so that a chain can pass through
  // proxies matched by different prefixes.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const TrustedProxies proxies,
                               Trust({"10.0.0.0/8", "2001:db8:ffff::/48", "192.0.2.7/32"}));
  struct Case {
    const char* name;
    // Points at one of the two lists above, which live until the end of the test.
    const TrustedProxies* trusted;
    std::string peer;
    Fields headers;
    std::string want;
  };
  const Case cases[] = {
      {"no proxies: headers ignored",
       &none,
       "10.1.2.3",
       {{"X-Forwarded-For", "198.51.100.7"}},
       "10.1.2.3"},
      {"untrusted peer: headers ignored",
       &proxies,
       "203.0.113.1",
       {{"X-Forwarded-For", "198.51.100.7"}},
       "203.0.113.1"},
      {"trusted peer, one hop",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "198.51.100.7"}},
       "198.51.100.7"},
      {"trusted peer, no header", &proxies, "10.1.2.3", {}, "10.1.2.3"},
      {"chain of proxies: trusted hops passed over",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "198.51.100.7, 192.0.2.7,10.0.0.2"}},
       "198.51.100.7"},
      {"spoofed left entries lose to the nearest untrusted",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2, 198.51.100.7, 10.0.0.2"}},
       "198.51.100.7"},
      {"spoofed trusted entry left of the client",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "10.9.9.9, 198.51.100.7"}},
       "198.51.100.7"},
      {"all trusted: the peer",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}},
       "10.1.2.3"},
      {"every field, in order, blanks dropped",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "198.51.100.7"}, {"x-forwarded-for", " , 10.9.9.9 ,\t, "}},
       "198.51.100.7"},
      {"the last field is the nearest",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "198.51.100.7"}, {"X-Forwarded-For", "203.0.113.9"}},
       "203.0.113.9"},
      {"address with a port",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "198.51.100.7:8080"}},
       "198.51.100.7"},
      {"IPv6 client in brackets with a port",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "[2001:DB8:1::5]:80"}},
       "2001:db8:1::5"},
      {"IPv6 proxy chain",
       &proxies,
       "2001:db8:ffff::1",
       {{"X-Forwarded-For", "2001:db8:1::9, 2001:db8:ffff:2::3"}},
       "2001:db8:1::9"},
      {"IPv4-mapped peer trusted as its IPv4 address",
       &proxies,
       "::ffff:10.1.2.3",
       {{"X-Forwarded-For", "198.51.100.7"}},
       "198.51.100.7"},
      {"IPv4-mapped trusted hop passed over",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "198.51.100.7, ::ffff:10.0.0.2"}},
       "198.51.100.7"},
      // Whatever the nearest untrusted item is, when it is no address nobody knows the client.
      {"malformed nearest item: the peer",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "198.51.100.7, unknown"}},
       "10.1.2.3"},
      {"malformed behind a trusted hop: the peer",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "198.51.100.7, 999.1.1.1, 10.0.0.2"}},
       "10.1.2.3"},
      {"malformed left of the client is never read",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "garbage, 198.51.100.7"}},
       "198.51.100.7"},
      {"obfuscated identifier: the peer",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "_hidden"}},
       "10.1.2.3"},
      {"X-Real-IP is not read", &proxies, "10.1.2.3", {{"X-Real-IP", "198.51.100.9"}}, "10.1.2.3"},
      {"zoned item is untrusted",
       &proxies,
       "10.1.2.3",
       {{"X-Forwarded-For", "fe80::1%eth0"}},
       "fe80::1%eth0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The remote address stays empty because ForwardedClient gets the peer as an argument; the
    // request merely carries the headers.
    net::Request r = Req("", c.headers);
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto peer, ParseIP(c.peer));
    // Compared as text, which also checks the canonical form: "[2001:DB8:1::5]:80" must come back
    // in lower case, without brackets or port.
    EXPECT_EQ(ForwardedClient(peer, r.headers, *c.trusted).String(), c.want);
  }
}

TEST(AddressKeyTest, IPv6ByItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  };
  // The two addresses under 2001:db8:1:2 share a key although their low halves differ, and
  // 2001:db8:1:3::1 gets another, which puts the dividing line exactly at bit 64. The mapped
  // address must give the same key as its plain IPv4 form, or one client would be counted twice.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) {
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto address, ParseIP(c.address));
    EXPECT_EQ(AddressKey(address), c.key) << c.address;
  }
}

// The middleware puts the derived address on the request; every reader takes it from there.
TEST(ClientAddressMiddlewareTest, EveryReaderSeesTheDerivedAddress) {
  struct Seen {
    std::string ip, key, recorded;
    // Tells a value left by the middleware from a fallback that happens to give the same text.
    bool has_value = false;
  } seen;
  // Stands in for the real handler and overwrites `seen` on every call, so the expectations must
  // follow their own call directly.
  net::Handler probe = [&seen](net::ResponseWriter&, net::Request& r) {
    seen = {ClientIP(r), ClientKey(r), extractRemoteIP(r), r.Value<ClientAddress>() != nullptr};
  };
  // The two items differ in origin: the right one is what the nearest proxy saw, the left one is
  // whatever the client chose to send. A reader that picks the wrong end shows up at once.
  const Fields spoofed = {{"X-Forwarded-For", "203.0.113.5, 2001:db8:7:7::9"}};
  net::RecordingWriter w;

  // Trusts loopback alone, so the requests below switch between trusted and untrusted just by
  // their peer address.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto loopback, Trust({"127.0.0.0/8"}));
  net::Handler behind = ClientAddressMiddleware(loopback)(probe);
  net::Request r = Req("127.0.0.1:4000", spoofed);
  behind(w, r);
  EXPECT_TRUE(seen.has_value);
  EXPECT_EQ(seen.ip, "2001:db8:7:7::9");
  EXPECT_EQ(seen.key, "2001:db8:7:7::/64");
  EXPECT_EQ(seen.recorded, "2001:db8:7:7::9") << "the recorded address is no longer the left one";

  // An untrusted peer is its own client, whatever it writes.
  r = Req("[2001:db8:9:9::1]:4000", spoofed);
  behind(w, r);
  EXPECT_EQ(seen.ip, "2001:db8:9:9::1");
  EXPECT_EQ(seen.key, "2001:db8:9:9::/64");
  EXPECT_EQ(seen.recorded, "2001:db8:9:9::1");

  // A peer that does not parse gets no value, and readers fall back to its text.
  r = Req("not-an-ip", spoofed);
  // The request was replaced as a whole, so a value found here could not be left over from an
  // earlier call.
  behind(w, r);
  EXPECT_FALSE(seen.has_value);
  EXPECT_EQ(seen.ip, "not-an-ip");
  EXPECT_EQ(seen.key, "not-an-ip");

  // No trusted proxies: the handler itself, no value, and the recorded address as before.
  net::Handler plain = ClientAddressMiddleware(TrustedProxies())(probe);
  // The same peer and headers as in the first case, so the different results come from the empty
  // proxy list alone.
  r = Req("127.0.0.1:4000", spoofed);
  plain(w, r);
  EXPECT_FALSE(seen.has_value);
  EXPECT_EQ(seen.ip, "127.0.0.1");
  EXPECT_EQ(seen.key, "127.0.0.1");
  // Without a stored value extractRemoteIP answers with the left item of the header, while
  // ClientIP above keeps to the peer.
  EXPECT_EQ(seen.recorded, "203.0.113.5");
}

}  // namespace
}  // namespace brimoth::api
