/*
 * Checks the parsers and classifiers of IP addresses, ports and prefixes against tables of texts
 * and expected results. Good texts are parsed and compared with their canonical text or parts; bad
 * ones must fail, addresses and prefixes with the one sentinel error. The IP helper builds its
 * addresses through the same parser, so the ordering, prefix and class tests rest on parsing being
 * right. The tests share no state and may run in any order.
 */
#include "src/base/ip.hpp"

#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"

namespace brimoth {
namespace {

// An address literal the test knows to parse. When it does not, the test fails here and goes on
// with the invalid address, which contains nothing and equals nothing parsed.
IPAddr IP(std::string_view text) {
  auto ip = ParseIP(text);
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
  // in a function returning an IPAddr.
  EXPECT_THAT(ip, IsOk()) << text;
  return ip.value_or(IPAddr());
}

TEST(IPTest, CanonicalText) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},                 // the longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // tie: the first run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible: plain hex
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80:0:0:0:0:0:0:0", "fe80::"},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    // Fatal, because the next line dereferences the result, which holds no address after a
    // failure.
    ASSERT_THAT(ip, IsOk()) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
  }
}

TEST(IPTest, RejectsMalformed) {
  // The group counts sit just beside the limit of eight. A dotted tail takes the place of two
  // groups, so seven groups before it make nine and five make seven. In "1:2:3:4:5:6:7::8" all
  // eight groups are written out, which leaves the "::" nothing to stand for.
  for (std::string_view in : {"",
                              "abc",
                              "1.2.3",
                              "1.2.3.4.5",
                              "1.2.3.256",
                              "01.2.3.4",
                              "1..2.3",
                              "1.2.3.4.",
                              ".1.2.3",
                              "1.2.3.-4",
                              " 1.2.3.4",
                              "1.2.3.4 ",
                              "10.0.0.300",
                              ":",
                              ":1",
                              "1:",
                              "1:::2",
                              "1::2::3",
                              "1:2:3:4:5:6:7:8:9",
                              "1:2:3:4:5:6:7",
                              "1:2:3:4:5:6:7::8",
                              "12345::",
                              "g::1",
                              "::1%",
                              "%eth0",
                              "1:2:3:4:5:6:7:1.2.3.4",
                              "1:2:3:4:5:1.2.3.4",
                              "::1.2.3",
                              "[::1]",
                              "1.2.3.4/8"}) {
    auto ip = ParseIP(in);
    // The streamed text is evaluated only when the assertion fails, that is when there is an
    // address to print.
    ASSERT_FALSE(ip.has_value()) << "accepted " << in << " as " << ip->String();
    EXPECT_THAT(ip, ErrorIs(ErrInvalidIPText));
  }
}

TEST(IPTest, MappedAddressesUnmapAndOrder) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto mapped, ParseIP("::ffff:10.1.2.3"));
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  // Both forms hold the same 16 bytes, since IPv4 is stored mapped; equality also compares the
  // family, so this holds only if Unmap changes it.
  EXPECT_EQ(mapped.Unmap(), IP("10.1.2.3"));
  EXPECT_EQ(mapped.Unmap().V4Uint(), 0x0a010203u);
  EXPECT_FALSE(IP("::1.2.3.4").Is4In6());

  // Every IPv4 address sorts before every IPv6 one; within a family by value.
  EXPECT_LT(IP("255.255.255.255"), IP("::"));
  EXPECT_LT(IP("1.0.0.9"), IP("1.0.0.10"));
  EXPECT_LT(IP("2001:db8::ff"), IP("2001:db8::100"));
}

TEST(IPTest, AddressWithPort) {
  auto v4 = ParseIPPort("1.2.3.4:80");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->addr.String(), "1.2.3.4");
  EXPECT_EQ(v4->port, 80);
  auto v6 = ParseIPPort("[2001:db8::1%en0]:65535");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->addr.String(), "2001:db8::1%en0");
  EXPECT_EQ(v6->port, 65535);
  // Leading zeros are allowed in a port, unlike in an address field.
  auto padded = ParseIPPort("1.2.3.4:0000080");
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->port, 80);
  // 65536 is the first value beyond 16 bits, and 99999999999 does not fit 32 bits either. Brackets
  // belong to IPv6 alone, and IPv6 needs them: in "::1:80" the port could as well be the last
  // group.
  for (std::string_view in :
       {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:99999999999", "1.2.3.4:+80", "1.2.3.4:x",
        "::1:80", "[1.2.3.4]:80", "[::1:80", "[::1]"}) {
    EXPECT_FALSE(ParseIPPort(in).has_value()) << in;
  }
}

TEST(IPTest, SplitHostPort) {
  struct Case {
    std::string_view in, host, port;
    bool ok;
  };
  // Only the split is tested here: the host need not be an address, and an empty port passes,
  // though ParseIPPort refuses one.
  const Case cases[] = {
      {"1.2.3.4:5", "1.2.3.4", "5", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", true},
      {"host:", "host", "", true},
      {"1.2.3.4", "", "", false},
      {"::1", "", "", false},
      {"[::1]", "", "", false},
      {"[::1]x:1", "", "", false},
      {"[::1]:1:2", "", "", false},
      {"a]:1", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // Fatal on a mismatch, so that the parts below are read only from a result that has them.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
}

TEST(IPTest, PrefixParsingAndContains) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto p, ParsePrefix("10.0.0.0/8"));
  EXPECT_TRUE(p.Contains(IP("10.255.0.1")));
  EXPECT_FALSE(p.Contains(IP("11.0.0.0")));
  EXPECT_FALSE(p.Contains(IP("::ffff:10.0.0.1")));  // other family
  EXPECT_EQ(p.String(), "10.0.0.0/8");

  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto q, ParsePrefix("2001:db8::/33"));
  // Bit 33 is the top bit of the third group: clear in 7fff, as in the prefix, and set in 8000. A
  // comparison of whole bytes only would get one of the two wrong.
  EXPECT_TRUE(q.Contains(IP("2001:db8:7fff::1")));
  EXPECT_FALSE(q.Contains(IP("2001:db8:8000::")));
  EXPECT_FALSE(q.Contains(IP("2001:db8::1%eth0")));  // zoned
  EXPECT_FALSE(q.Contains(IP("32.1.13.184")));

  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto host, ParsePrefix("192.0.2.7/32"));
  EXPECT_TRUE(host.Contains(IP("192.0.2.7")));
  EXPECT_FALSE(host.Contains(IP("192.0.2.6")));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto all, ParsePrefix("0.0.0.0/0"));
  EXPECT_TRUE(all.Contains(IP("8.8.8.8")));
  // A default prefix has -1 bits and no address, so it must match nothing, unlike the /0 above,
  // which matches every IPv4 address.
  EXPECT_FALSE(IPPrefix().Contains(IP("8.8.8.8")));

  // The bit count is bounded by the family, 32 or 128, so 33 and 129 are the first values refused.
  // A bad address before the slash must give the same sentinel as a bad count.
  for (std::string_view in : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/08",
                              "10.0.0.0/+8", "10.0.0.0/a", "fe80::%eth0/64", "10.0.0.300/8"}) {
    auto r = ParsePrefix(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_THAT(r, ErrorIs(ErrInvalidIPText)) << in;
  }
}

TEST(IPTest, AddressClasses) {
  EXPECT_TRUE(IP("127.3.4.5").IsLoopback());
  EXPECT_TRUE(IP("::1").IsLoopback());
  // A mapped address is classed by the IPv4 address inside it.
  EXPECT_TRUE(IP("::ffff:127.0.0.1").IsLoopback());
  EXPECT_TRUE(IP("172.31.255.255").IsPrivate());
  EXPECT_FALSE(IP("172.32.0.0").IsPrivate());
  EXPECT_TRUE(IP("fd00::1").IsPrivate());
  EXPECT_TRUE(IP("169.254.1.1").IsLinkLocalUnicast());
  EXPECT_TRUE(IP("febf::1").IsLinkLocalUnicast());
  // fe80::/10 fixes ten bits, so it runs up to febf; fec0 is the first group outside.
  EXPECT_FALSE(IP("fec0::1").IsLinkLocalUnicast());
  EXPECT_TRUE(IP("224.0.0.251").IsLinkLocalMulticast());
  EXPECT_FALSE(IP("224.0.1.1").IsLinkLocalMulticast());
  EXPECT_TRUE(IP("239.1.1.1").IsMulticast());
  EXPECT_TRUE(IP("ff05::2").IsMulticast());
  EXPECT_TRUE(IP("0.0.0.0").IsUnspecified());
  EXPECT_TRUE(IP("::").IsUnspecified());
  EXPECT_FALSE(IPAddr().IsValid());
  EXPECT_EQ(IPAddr().BitLen(), 0);
}

}  // namespace
}  // namespace brimoth
