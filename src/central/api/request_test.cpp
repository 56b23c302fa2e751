/*
 * Runs the request helpers over tables of made-up requests, with WithHeaders supplying the headers
 * and the peer address. The address tables follow one text through two stages, first as extracted
 * and then as parsed, since a text may be shown and still record no address. The last test covers
 * the compact JSON writer, which shares none of the request setup.
 */
#include "src/central/api/request.hpp"

#include <gtest/gtest.h>

#include "src/base/ip.hpp"
#include "src/central/api/api.hpp"

namespace brimoth::api {
namespace {

// Headers are a list of pairs, not a map, so a case can send the same name twice in a chosen
// order. The default peer has a port, so a case that gives no headers also exercises the host and
// port split.
net::Request WithHeaders(std::vector<std::pair<std::string, std::string>> headers,
                         std::string remote = "198.51.100.9:5555") {
  net::Request r;
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.remote_addr = std::move(remote);
  return r;
}

TEST(ExtractRemoteIPTest, Table) {
  struct Case {
    const char* name;
    net::Request r;
    const char* want;      // the text
    const char* recorded;  // what parses as an address, "" for none
  };
  // The rows follow the order of the sources: X-Forwarded-For, then X-Real-IP, then the peer.
  // Where both headers are given, the two rows differ in one point: a blank first item ends the
  // search with "", while an empty header lets X-Real-IP answer.
  const Case cases[] = {
      {"xff first item", WithHeaders({{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}), "203.0.113.7",
       "203.0.113.7"},
      {"xff trimmed", WithHeaders({{"X-Forwarded-For", "  2001:db8::1  ,x"}}), "2001:db8::1",
       "2001:db8::1"},
      {"xff blank first item: no fallback",
       WithHeaders({{"X-Forwarded-For", " , 10.0.0.1"}, {"X-Real-IP", "192.0.2.1"}}), "", ""},
      {"xff item with port does not parse", WithHeaders({{"X-Forwarded-For", "203.0.113.7:80"}}),
       "203.0.113.7:80", ""},
      {"only the first xff header",
       WithHeaders({{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", "192.0.2.2"}}),
       "203.0.113.7", "203.0.113.7"},
      {"empty xff falls to x-real-ip",
       WithHeaders({{"X-Forwarded-For", ""}, {"X-Real-IP", " 192.0.2.1 "}}), "192.0.2.1",
       "192.0.2.1"},
      {"peer v4", WithHeaders({}), "198.51.100.9", "198.51.100.9"},
      {"peer v6", WithHeaders({}, "[2001:db8::2]:443"), "2001:db8::2", "2001:db8::2"},
      {"peer without port", WithHeaders({}, "198.51.100.9"), "198.51.100.9", "198.51.100.9"},
      {"peer unbracketed v6 with port", WithHeaders({}, "2001:db8::3:443"), "2001:db8::3",
       "2001:db8::3"},
      {"no peer", WithHeaders({}, ""), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = extractRemoteIP(c.r);
    EXPECT_EQ(got, c.want);
    auto ip = ParseIP(got);
    EXPECT_EQ(ip ? ip->String() : std::string(), c.recorded);
  }
}

TEST(RecordedAddressTest, OnlyAddressesWithoutZone) {
  struct Case {
    const char* name;
    net::Request r;
    const char* want;  // "" for none
  };
  // The zoned row yields nothing because RecordedAddress drops an address with a zone such as
  // %eth0, even when the address itself parses.
  const Case cases[] = {
      {"plain", WithHeaders({{"X-Forwarded-For", "203.0.113.7"}}), "203.0.113.7"},
      {"zoned v6", WithHeaders({{"X-Forwarded-For", "fe80::1%eth0"}}), ""},
      {"not an address", WithHeaders({{"X-Forwarded-For", "203.0.113.7:80"}}), ""},
      {"no peer", WithHeaders({}, ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<IPAddr> ip = RecordedAddress(c.r);
    EXPECT_EQ(ip ? ip->String() : std::string(), c.want);
  }
}

TEST(FormatLocationTest, Table) {
  EXPECT_EQ(formatLocation("KR", "Seoul"), "Seoul, KR");
  EXPECT_EQ(formatLocation("", "Seoul"), "Seoul");
  EXPECT_EQ(formatLocation("KR", ""), "KR");
  EXPECT_EQ(formatLocation("", ""), "");
}

TEST(OriginMatchesConsoleTest, Table) {
  // Two slashes at the end show that the whole run is removed, not just one. The next line asserts
  // the result because each row below is compared with it.
  const std::string console(TrimTrailingSlashes("https://console.example.com//"));
  ASSERT_EQ(console, "https://console.example.com");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  // The prefix row is one byte short and fails on length alone. The Kelvin sign takes three bytes,
  // just as com does, so that row has the right length and must be refused by the byte comparison.
  const Case cases[] = {
      {"exact", {{"Origin", "https://console.example.com"}}, true},
      {"other case", {{"origin", "HTTPS://Console.Example.COM"}}, true},
      {"trailing slash in header", {{"Origin", "https://console.example.com/"}}, false},
      {"absent", {}, false},
      {"empty", {{"Origin", ""}}, false},
      {"other host", {{"Origin", "https://evil.example.com"}}, false},
      {"prefix only", {{"Origin", "https://console.example.co"}}, false},
      {"kelvin sign is not k", {{"Origin", "https://console.example.\xE2\x84\xAA"}}, false},
      {"first header counts",
       {{"Origin", "https://evil.example.com"}, {"Origin", "https://console.example.com"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OriginMatchesConsole(WithHeaders(c.headers), console), c.want);
  }
}

TEST(AppendCompactJSONTest, KeepsTextsDropsSpace) {
  std::string out;
  AppendCompactJSON(out,
                    "{\"a\": [1.10, 9007199254740993 , 1e400],\n \"b\":\"x y\\\" <&>\", "
                    "\"c\" : {\"\\\\\": null}}");
  EXPECT_EQ(out,
            "{\"a\":[1.10,9007199254740993,1e400],\"b\":\"x y\\\" \\u003c\\u0026\\u003e\","
            "\"c\":{\"\\\\\":null}}");
}

}  // namespace
}  // namespace brimoth::api
