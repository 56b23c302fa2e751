/*
 * Checks the manager from the outside: how client addresses and keys are derived, what the
 * refusals look like on the wire, and how the middlewares spend their limits. The fixture gives
 * each test its own manager on a hand-moved clock, so waits come out exact and counts start empty.
 * Requests are built by hand and answers recorded in memory, with no network. In the middleware
 * tests 204 usually stands for "the handler ran" and 429 for "the limiter refused", and Peek and
 * KeyCount then show what the limiter has stored.
 */
#include "src/central/ratelimit/manager.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "src/base/testing/matchers.hpp"

namespace brimoth::ratelimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Builds a GET for "/" with no path parameters; tests that need some set `params` themselves.
net::Request Req(std::string remote, std::vector<std::pair<std::string, std::string>> headers = {},
                 std::string query = {}) {
  net::Request r;
  r.method = "GET";
  r.path = "/";
  r.remote_addr = std::move(remote);
  r.raw_query = std::move(query);
  // Add rather than Set, so that a name given twice stays as two header lines. The cases with two
  // X-Forwarded-For or two Cookie lines depend on it.
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

// The whole body is compared, the closing line end included, so any change in field order or
// spacing shows up.
constexpr std::string_view kRateLimitedBody =
    "{\"error\":{\"code\":\"RATE_LIMITED\",\"msg_key\":\"errors.rate_limited\",\"args\":{}}}\n";
constexpr std::string_view kSlowDownBody =
    "{\"error\":{\"code\":\"slow_down\",\"msg_key\":\"errors.slow_down\",\"args\":{}}}\n";

TEST(ExtractIPTest, PeersAndForwardingHeaders) {
  // `ex` trusts one IPv4 block and one IPv6 address, and the blank entry between them must be
  // skipped and not fail the list. `none` trusts nobody, so it always answers with the peer unless
  // the request carries a derived address.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto ex, NewIPExtractor({"10.0.0.0/8", " ", "2001:db8:ffff::1"}));
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto none, NewIPExtractor({}));
  struct Case {
    const IPExtractor* ex;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&none, "192.0.2.1:5000", {}, "192.0.2.1"},
      {&none, "[2001:db8::1]:443", {}, "2001:db8::1"},
      {&none, "[2001:DB8:0:0::1]:443", {}, "2001:db8::1"},
      {&none, "[::ffff:192.0.2.1]:1", {}, "::ffff:192.0.2.1"},  // mapped stays IPv6
      {&none, "[fe80::1%eth0]:1", {}, "fe80::1%eth0"},
      {&none, "192.0.2.1", {}, "192.0.2.1"},  // no port
      {&none, " not-an-ip:80", {}, "not-an-ip"},
      {&none, "garbage ", {}, "garbage"},
      {&none, "", {}, ""},
      // Nobody is trusted: forwarding headers are ignored.
      {&none, "10.1.2.3:1", {{"X-Forwarded-For", "198.51.100.7"}}, "10.1.2.3"},
      // A trusted peer: the last untrusted hop wins.
      {&ex, "10.1.2.3:1", {{"X-Forwarded-For", "198.51.100.7, 10.0.0.2"}}, "198.51.100.7"},
      {&ex, "10.1.2.3:1", {{"X-Forwarded-For", "203.0.113.9, 198.51.100.7"}}, "198.51.100.7"},
      {&ex,
       "10.1.2.3:1",
       {{"X-Forwarded-For", "203.0.113.9"}, {"x-forwarded-for", "10.9.9.9, ,"}},
       "203.0.113.9"},
      {&ex, "10.1.2.3:1", {{"X-Forwarded-For", "[2001:db8::5]:80"}}, "2001:db8::5"},
      {&ex, "10.1.2.3:1", {{"X-Forwarded-For", "198.51.100.7:8080"}}, "198.51.100.7"},
      // The nearest untrusted item is no address: nobody knows the client, so the peer; nor is
      // X-Real-IP believed, which a proxy that does not set it passes on from the client.
      {&ex,
       "10.1.2.3:1",
       {{"X-Forwarded-For", "bogus"}, {"X-Real-IP", " 198.51.100.9 "}},
       "10.1.2.3"},
      {&ex, "10.1.2.3:1", {{"X-Forwarded-For", "198.51.100.7, bogus, 10.0.0.2"}}, "10.1.2.3"},
      {&ex, "10.1.2.3:1", {{"X-Real-IP", "10.0.0.7"}}, "10.1.2.3"},  // trusted real-ip
      {&ex, "10.1.2.3:1", {{"X-Real-IP", "nope"}}, "10.1.2.3"},
      {&ex, "10.1.2.3:1", {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.1.2.3"},
      {&ex,
       "192.0.2.1:1",
       {{"X-Forwarded-For", "bogus"}, {"X-Real-IP", "198.51.100.9"}},
       "192.0.2.1"},  // untrusted peer
      {&ex, "[::ffff:10.1.2.3]:1", {{"X-Real-IP", "198.51.100.9"}}, "::ffff:10.1.2.3"},
      {&ex, "[2001:db8:ffff::1]:1", {{"X-Real-IP", "2001:db8::abcd"}}, "2001:db8:ffff::1"},
      {&ex, "[2001:db8:ffff::1]:1", {{"X-Forwarded-For", "2001:db8::abcd"}}, "2001:db8::abcd"},
  };
  for (const auto& c : cases) {
    net::Request r = Req(c.remote, c.headers);
    EXPECT_EQ(c.ex->ExtractIP(r), c.want) << "remote " << c.remote;
  }

  // The server's own derivation, when it left one on the request, comes first.
  net::Request r = Req("10.1.2.3:1", {{"X-Forwarded-For", "198.51.100.7"}});
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto derived, ParseIP("2001:db8:5:5::1"));
  // The attached address differs from both the peer and the forwarded one, so the checks below can
  // pass only if it is looked at first, with or without trusted proxies.
  r.SetValue(api::ClientAddress{derived, "2001:db8:5:5::1"});
  EXPECT_EQ(none.ExtractIP(r), "2001:db8:5:5::1");
  EXPECT_EQ(ex.ExtractIP(r), "2001:db8:5:5::1");
  // The derived address goes through the same key rule as a parsed peer: its first four groups,
  // 2001:db8:5:5, make the /64.
  EXPECT_EQ(none.ExtractKey(r), "2001:db8:5:5::/64");
}

TEST(NewManagerTest, TrustedProxyErrors) {
  struct Case {
    std::vector<std::string> proxies;
    std::string prefix;  // of the message
  };
  const Case cases[] = {
      {{"10.0.0.300"}, "ratelimit: create ip extractor: invalid trusted proxy IP \"10.0.0.300\": "},
      {{"10.0.0.0/33"},
       "ratelimit: create ip extractor: invalid trusted proxy CIDR \"10.0.0.0/33\": "},
      {{"", " 10.0.0.0/8 ", "bad\tone"},
       "ratelimit: create ip extractor: invalid trusted proxy IP \"bad\\tone\": "},
      // An address that parses but makes no prefix is named as written.
      {{" fe80::1%eth0 "},
       "ratelimit: create ip extractor: invalid trusted proxy CIDR \"fe80::1%eth0\": "},
  };
  for (const auto& c : cases) {
    auto m = NewManager(nullptr, c.proxies, 0, CapacityStrategy::EvictOldest);
    // Only the start is compared; what follows is the parser's own wording.
    ASSERT_THAT(m, ErrorMessage(::testing::StartsWith(c.prefix)));
    // The error has been wrapped twice, in NewIPExtractor and in NewManager, and the original
    // cause must still be found through both.
    EXPECT_THAT(m, ErrorIs(ErrInvalidIPText));
  }
  auto ok =
      NewManager(nullptr, {" ", "192.0.2.5", "2001:db8::/32"}, 0, CapacityStrategy::EvictOldest);
  ASSERT_TRUE(ok.has_value());
  // Three texts but two prefixes, since the blank one leaves no entry.
  ASSERT_EQ((*ok)->extractor().trustedProxies().size(), 2u);
  EXPECT_EQ((*ok)->extractor().trustedProxies()[0].String(), "192.0.2.5/32");
}

TEST(WriteErrorTest, RetryAfterRounding) {
  struct Case {
    Duration wait;
    std::string want;  // "" = no header
  };
  // Parts of a second round up, so a client that waits as told never comes back too early: 1001 ms
  // gives 2 and 2100 ms gives 3, while a full second stays 1. Zero and negative waits give no
  // header at all.
  const Case cases[] = {
      {Duration::zero(), ""},   {-seconds(1), ""},         {std::chrono::nanoseconds(1), "1"},
      {milliseconds(200), "1"}, {seconds(1), "1"},         {milliseconds(1001), "2"},
      {seconds(2), "2"},        {milliseconds(2100), "3"}, {minutes(59), "3540"},
  };
  for (const auto& c : cases) {
    net::RecordingWriter w;
    // A value set beforehand shows that the error answer replaces the Content-Type; adding a
    // second one would make the count below 2.
    w.Header().Set("Content-Type", "text/html");
    WriteRateLimited(w, c.wait);
    EXPECT_EQ(w.StatusCode(), 429);
    EXPECT_EQ(w.headers().Get("Retry-After"), c.want) << c.wait.count();
    EXPECT_EQ(w.headers().Values("Content-Type").size(), 1u);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    EXPECT_FALSE(w.headers().Has("Cache-Control"));
    EXPECT_EQ(w.body(), kRateLimitedBody);
  }

  net::RecordingWriter w;
  // Arguments keep their JSON types: the text is quoted and the number 2 is not.
  WriteError(w, 400, "BAD_REQUEST", "errors.bad_request", api::Args{{"field", "code"}, {"n", 2}},
             Duration::zero());
  EXPECT_EQ(w.StatusCode(), 400);
  EXPECT_EQ(w.body(),
            "{\"error\":{\"code\":\"BAD_REQUEST\",\"msg_key\":\"errors.bad_request\","
            "\"args\":{\"field\":\"code\",\"n\":2}}}\n");
}

// Holds one manager per test, with no trusted proxies, and a handler that counts how often it is
// reached. Time stands still unless a test advances the clock, so no window ends by surprise.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A key cap of 0 becomes the default of 10000, the table size that the rotating-address test
    // below has to overflow.
    BRIMOTH_ASSERT_OK_AND_ASSIGN(mgr_, NewManager(&clock_, {}, 0, CapacityStrategy::EvictOldest));
  }

  // Runs one request through `mw` around a handler that counts its calls.
  net::RecordingWriter Run(const net::Middleware& mw, net::Request r) {
    net::RecordingWriter w;
    // The middleware is applied afresh on every call, yet the counts carry over between calls
    // because they live in the manager's limiters and not in the handler.
    mw([this](net::ResponseWriter& rw, net::Request&) {
      ++served_;
      rw.WriteHeader(204);
    })(w, r);
    return w;
  }

  // Declared before `mgr_`, so it is destroyed after the manager that keeps a pointer to it.
  ManualClock clock_{FromUnixSeconds(1'700'000'000)};
  std::unique_ptr<Manager> mgr_;
  int served_ = 0;
};

TEST_F(ManagerTest, PollTooSoonIsSlowDown) {
  auto mw = mgr_->CLIPollMiddleware();
  EXPECT_EQ(Run(mw, Req("192.0.2.1:1", {}, "cli_req_id=cli_req_1")).StatusCode(), 204);
  clock_.Advance(seconds(1));
  auto w = Run(mw, Req("192.0.2.1:1", {}, "cli_req_id=cli_req_1"));
  EXPECT_EQ(w.StatusCode(), 429);
  // The window is 3 seconds long and 1 has passed, so 2 remain.
  EXPECT_EQ(w.headers().Get("Retry-After"), "2");
  EXPECT_EQ(w.body(), kSlowDownBody);
  // Another request id from the same address has its own count; no id means the address.
  EXPECT_EQ(Run(mw, Req("192.0.2.1:1", {}, "id=cli_req_2")).StatusCode(), 204);
  EXPECT_EQ(Run(mw, Req("192.0.2.1:1")).StatusCode(), 204);
  // Only the port differs from the request before, and the port is no part of the key.
  EXPECT_EQ(Run(mw, Req("192.0.2.1:2")).StatusCode(), 429);
  // Of the five requests above three were served: the first id, the second id and the first one
  // counted by address.
  EXPECT_EQ(served_, 3);

  // A key function from the service comes first.
  auto keyed = mgr_->EnrollPollMiddleware([](net::Request&) { return std::string("enr_x"); });
  // The two requests come from different addresses but get the same key from the function, so the
  // second is refused. The earlier polls do not matter here, since enrollment polls have their own
  // limiter.
  EXPECT_EQ(Run(keyed, Req("192.0.2.8:1")).StatusCode(), 204);
  EXPECT_EQ(Run(keyed, Req("192.0.2.9:1")).StatusCode(), 429);
}

TEST_F(ManagerTest, EleventhAuthorizeFromOneAddress) {
  auto mw = mgr_->CLIAuthorizeMiddleware();
  for (int i = 0; i < 10; ++i) {
    // A new port each time must not give a new count.
    ASSERT_EQ(Run(mw, Req("198.51.100.4:" + std::to_string(1000 + i))).StatusCode(), 204);
    // The window is anchored at the first request, so these ten steps use up 10 of its 60 minutes
    // and do not extend it.
    clock_.Advance(minutes(1));
  }
  auto w = Run(mw, Req("198.51.100.4:9"));
  EXPECT_EQ(w.StatusCode(), 429);
  EXPECT_EQ(w.headers().Get("Retry-After"), "3000");  // 50 minutes left in the hour
  EXPECT_EQ(w.body(), kRateLimitedBody);
  EXPECT_EQ(Run(mw, Req("198.51.100.5:9")).StatusCode(), 204);
  // The enrollment limiter is a separate count.
  EXPECT_EQ(Run(mgr_->EnrollMiddleware(), Req("198.51.100.4:9")).StatusCode(), 204);
}

// One host holds a whole /64: its addresses share one count, on every limit keyed by address.
TEST_F(ManagerTest, AnIPv6ClientIsCountedByItsSlash64) {
  auto mw = mgr_->CLIAuthorizeMiddleware();
  for (int i = 1; i <= 10; ++i) {
    // The ten addresses run from ::1 to ::a and together spend the 10 tokens of their common /64.
    ASSERT_EQ(Run(mw, Req(fmt::format("[2001:db8:1:2::{:x}]:1", i))).StatusCode(), 204) << i;
  }
  EXPECT_EQ(Run(mw, Req("[2001:db8:1:2:ffff:ffff:ffff:ffff]:1")).StatusCode(), 429);
  EXPECT_EQ(Run(mw, Req("[2001:db8:1:3::1]:1")).StatusCode(), 204) << "the next /64 is another";
  // Twelve requests from twelve addresses have left two keys, one for each /64.
  EXPECT_EQ(mgr_->CLIAuthorize.KeyCount(), 2u);
  // Peek takes the key exactly as the table holds it, so this also fixes the spelling of an
  // address key.
  EXPECT_EQ(mgr_->CLIAuthorize.Peek("2001:db8:1:2::/64").remaining, 0);

  // Polls without a request id, lookups without a session: the same key.
  auto poll = mgr_->CLIPollMiddleware();
  EXPECT_EQ(Run(poll, Req("[2001:db8:1:2::a]:1")).StatusCode(), 204);
  EXPECT_EQ(Run(poll, Req("[2001:db8:1:2::b]:1")).StatusCode(), 429);
  auto lookup = mgr_->CLILookupMiddleware();
  // Without a session only the address side counts, so 30 lookups pass at once and the limit of 5
  // per minute never comes in.
  for (int i = 1; i <= 30; ++i) {
    ASSERT_EQ(Run(lookup, Req(fmt::format("[2001:db8:1:2::{:x}]:1", i))).StatusCode(), 204);
  }
  EXPECT_EQ(Run(lookup, Req("[2001:db8:1:2::99]:1")).StatusCode(), 429);
}

// A client over its limit cannot have its count forgotten by sending requests from more new
// addresses than the table holds: keys that still have tokens make room first.
TEST_F(ManagerTest, RotatingAddressesCannotEvictASpentCount) {
  // The clock stands still through both loops, so no key expires and whatever leaves the table has
  // been evicted.
  auto mw = mgr_->CLIAuthorizeMiddleware();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Run(mw, Req("198.51.100.1:1")).StatusCode(), 204);
  ASSERT_EQ(Run(mw, Req("198.51.100.1:1")).StatusCode(), 429);
  // 10,100 other IPv4 addresses, one request each: the table (10,000 keys) overflows.
  for (int i = 0; i < 10100; ++i) {
    ASSERT_EQ(
        Run(mw, Req(fmt::format("10.{}.{}.{}:1", i >> 16, (i >> 8) & 255, i & 255))).StatusCode(),
        204)
        << i;
  }
  // 10,101 keys have been offered with the first address, so 101 of them had to go.
  EXPECT_EQ(mgr_->CLIAuthorize.KeyCount(), 10000u);
  // Had the spent key been evicted, this would be a first request with a fresh count and would
  // pass.
  EXPECT_EQ(Run(mw, Req("198.51.100.1:1")).StatusCode(), 429);
  // Rotating inside its own /64 does not even add keys.
  for (int i = 1; i <= 20; ++i) Run(mw, Req(fmt::format("[2001:db8:9:9::{:x}]:1", i)));
  EXPECT_EQ(mgr_->CLIAuthorize.KeyCount(), 10000u);
  // The 20 requests met a single count of 10, so the second half was refused. Its key took the
  // place of another, which is why the table size did not change.
  EXPECT_EQ(mgr_->CLIAuthorize.Peek("2001:db8:9:9::/64").remaining, 0);
  // Once the hour is over the address starts afresh.
  clock_.Advance(std::chrono::hours(1));
  // Shows that a spent key is protected only as long as its window lasts.
  EXPECT_EQ(Run(mw, Req("198.51.100.1:1")).StatusCode(), 204);
}

TEST_F(ManagerTest, LookupLimitedBySessionAndByAddress) {
  auto mw = mgr_->EnrollLookupMiddleware();
  // The session stays the same and the address changes with `n`, so only the session side can run
  // out. The other cookie in front checks that the right one is picked from the list.
  auto with_cookie = [](int n) {
    return Req("203.0.113." + std::to_string(n) + ":1",
               {{"Cookie", "theme=dark; __Host-brimoth_sess=abc"}});
  };
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(Run(mw, with_cookie(i)).StatusCode(), 204);
  auto w = Run(mw, with_cookie(6));
  EXPECT_EQ(w.StatusCode(), 429);
  // The clock has not moved, so the whole minute is left.
  EXPECT_EQ(w.headers().Get("Retry-After"), "60");
  // The refusal by the session side cost address 6 nothing.
  EXPECT_EQ(mgr_->EnrollLookup.secondary().Peek("203.0.113.6").remaining, 30);

  // Without a cookie: 30 per address and hour; the address refusal leaves the session side.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Run(mw, Req("192.0.2.50:1")).StatusCode(), 204);
  EXPECT_EQ(Run(mw, Req("192.0.2.50:1")).StatusCode(), 429);
  // The primary table is keyed by the hash, so a Peek with the bare session id would find nothing
  // and report a full count whatever had happened.
  const std::string other = hashKey("other");
  // This session has never been seen and has all 5 tokens; the refusal comes from the address,
  // which used up its 30 just above.
  EXPECT_EQ(Run(mw, Req("192.0.2.50:1", {{"Cookie", "session=other"}})).StatusCode(), 429);
  EXPECT_EQ(mgr_->EnrollLookup.primary().Peek(other).remaining, 5);
  // The one key is the cookie session from the first part. Requests without a cookie add nothing
  // to this side, and neither did the refused "other".
  EXPECT_EQ(mgr_->EnrollLookup.primary().KeyCount(), 1u);

  // No session and no peer address: refused without a wait.
  w = Run(mgr_->CLILookupMiddleware(), Req(""));
  EXPECT_EQ(w.StatusCode(), 429);
  // A wait would promise that a later try can work, but a request with neither key is refused at
  // any time.
  EXPECT_FALSE(w.headers().Has("Retry-After"));
}

TEST_F(ManagerTest, PendingDevicesInFlightCap) {
  auto mw = mgr_->DevicesPendingMiddleware([](net::Request&) { return std::string("u_1"); });
  // Each handler issues the next request before it returns, so four are in flight together.
  std::vector<int> statuses;
  // Calls itself through the std::function, which a plain lambda could not do by name. The
  // handlers at depths 1 to 3 run and each starts the next request while still holding a slot; the
  // request at depth 4 is refused, so its handler never runs.
  std::function<void(int)> nest = [&](int depth) {
    net::RecordingWriter w;
    net::Request r = Req("192.0.2.1:1");
    mw([&](net::ResponseWriter& rw, net::Request&) {
      if (depth < 4) nest(depth + 1);
      rw.WriteHeader(201);
    })(w, r);
    // Recorded after the inner request has returned, so the deepest status comes first in the
    // list.
    statuses.push_back(w.StatusCode());
  };
  nest(1);
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], 429);  // the innermost, fourth one
  EXPECT_EQ(statuses[1], 201);
  EXPECT_EQ(mgr_->DevicesPendingConcurrency.InFlight("u_1"), 0);

  // A failing handler gives its slot back too.
  auto throwing = mw([](net::ResponseWriter&, net::Request&) { throw std::runtime_error("x"); });
  net::RecordingWriter w;
  net::Request r = Req("192.0.2.1:1");
  // The exception passes through the middleware to the caller, and the slot is released while the
  // stack unwinds. The token stays spent, which is why this request is the 1 in the sum further
  // down.
  EXPECT_THROW(throwing(w, r), std::runtime_error);
  EXPECT_EQ(mgr_->DevicesPendingConcurrency.InFlight("u_1"), 0);

  // The refusal of the fourth one carried no wait; the rate refusal does.
  for (int i = 0; i < 6; ++i) Run(mw, Req("192.0.2.1:1"));  // 3 + 1 + 6 = 10 counted
  // Had the fourth nested request spent a token before its refusal, the count would have run out
  // one request sooner.
  EXPECT_EQ(mgr_->DevicesPending.Peek("u_1").remaining, 0);
  auto refused = Run(mw, Req("192.0.2.1:1"));
  EXPECT_EQ(refused.StatusCode(), 429);
  // No time has passed since the first request, so the full hour of 3600 seconds remains.
  EXPECT_EQ(refused.headers().Get("Retry-After"), "3600");
}

TEST_F(ManagerTest, UserAndNodeKeysIgnoreClientWrittenIdentityHeaders) {
  auto mw = mgr_->RelayTicketMiddleware();
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(Run(mw, Req("192.0.2.7:1", {{"X-User-ID", "u_" + std::to_string(i)}})).StatusCode(),
              204);
  }
  // The 61st request within the minute, and a header value not seen before does not help it.
  EXPECT_EQ(Run(mw, Req("192.0.2.7:1", {{"X-User-ID", "u_fresh"}})).StatusCode(), 429);

  // Nor a node id in the query of "/v1/node": a fresh one per attempt must not buy a new count.
  auto node = mgr_->RelayNodeMiddleware();
  for (int i = 0; i < 30; ++i) {
    const std::string id = "n_" + std::to_string(i);
    // Even turns put the new id in a header and odd ones in the query; both kinds must land on the
    // one count of the address, which is spent after 30.
    net::Request r = i % 2 == 0 ? Req("192.0.2.8:1", {{"X-Node-ID", id}})
                                : Req("192.0.2.8:1", {}, "node_id=" + id);
    ASSERT_EQ(Run(node, std::move(r)).StatusCode(), 204) << i;
  }
  EXPECT_EQ(Run(node, Req("192.0.2.8:1", {}, "node_id=n_fresh")).StatusCode(), 429);
  EXPECT_EQ(Run(node, Req("192.0.2.8:1", {{"X-Node-ID", "n_fresh"}})).StatusCode(), 429);
}

TEST(KeyExtractionTest, SourcesInOrder) {
  ExtractKeyFunc none;
  ExtractKeyFunc fn = [](net::Request&) { return std::string("from-fn"); };
  ExtractKeyFunc empty_fn = [](net::Request&) { return std::string(); };

  // The query is decoded on the way: "%2B" becomes a plus and a bare plus becomes a space, so the
  // key is "q+id 2".
  net::Request r = Req("1.2.3.4:5", {}, "x=1&enroll_id=q%2Bid+2&id=qid");
  EXPECT_EQ(extractPollKey(r, fn, "enroll_id"), "from-fn");
  EXPECT_EQ(extractPollKey(r, empty_fn, "enroll_id"), "q+id 2");
  // The path `id` wins although the query has the exact name `enroll_id`, because both path names
  // are tried before the query.
  r.params = {{"id", "pid"}};
  EXPECT_EQ(extractPollKey(r, none, "enroll_id"), "pid");
  r.params = {{"id", "pid"}, {"enroll_id", "penr"}};
  EXPECT_EQ(extractPollKey(r, none, "enroll_id"), "penr");
  // An empty `enroll_id` counts as missing, and of two `id` values the first is taken.
  net::Request only_id = Req("1.2.3.4:5", {}, "enroll_id=&id=qid&id=second");
  EXPECT_EQ(extractPollKey(only_id, none, "enroll_id"), "qid");
  // A value with a broken escape is passed over and the next one of the same name used.
  net::Request bad_escape = Req("1.2.3.4:5", {}, "id=%zz&id=ok");
  EXPECT_EQ(extractPollKey(bad_escape, none, "cli_req_id"), "ok");
  net::Request nothing = Req("1.2.3.4:5");
  EXPECT_EQ(extractPollKey(nothing, none, "enroll_id"), "");

  struct SessionCase {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string want;  // before hashing
  };
  // The host-prefixed cookie comes first, then the `session` cookie, then the query. Quotes around
  // a value are stripped, an empty value falls through to the next source, and so does one with a
  // backslash. Of two cookies with the same name the first decides, even when it has no value:
  // "session; session=s4" gives neither, and the query's s3 is used.
  const SessionCase sessions[] = {
      {{{"Cookie", "__Host-brimoth_sess=s1; session=s2"}}, "session=s3", "s1"},
      {{{"Cookie", "a=b"}, {"Cookie", "__Host-brimoth_sess=\"q1\""}}, "", "q1"},
      {{{"Cookie", "__Host-brimoth_sess=; session=s2"}}, "", "s2"},
      {{{"Cookie", "session=s2; session=s4"}}, "", "s2"},
      {{{"Cookie", "session; session=s4"}}, "session=s3", "s3"},  // the first has no value
      {{{"Cookie", "x=1; session =s2"}}, "", "s2"},
      {{{"Cookie", "session=bad\\value"}}, "session=s3", "s3"},
      {{}, "session=s3", "s3"},
      {{}, "", ""},
  };
  for (const auto& c : sessions) {
    net::Request sr = Req("1.2.3.4:5", c.headers, c.query);
    // The function returns only the hash, so the wanted value is hashed for the comparison. For
    // the last case both sides are "".
    EXPECT_EQ(extractSessionKey(sr, none), hashKey(c.want)) << c.want;
  }
  net::Request sr = Req("1.2.3.4:5", {{"Cookie", "session=s2"}});
  // The service's function beats the cookie, and its result is hashed like any other source.
  EXPECT_EQ(extractSessionKey(sr, fn), hashKey("from-fn"));

  EXPECT_EQ(hashKey(""), "");
  // The well-known SHA-256 test value for "abc", which also fixes the output as lower-case hex.
  EXPECT_EQ(hashKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  net::Request nr = Req("1.2.3.4:5", {{"X-Node-ID", "hdr"}}, "node_id=qn");
  // A header and a query parameter both offer a node id, and neither is taken.
  EXPECT_EQ(extractNodeKey(nr, none), "");
  nr.params = {{"id", "pid"}};
  EXPECT_EQ(extractNodeKey(nr, none), "pid");
  nr.params = {{"id", "pid"}, {"node_id", "pnode"}};
  // With both path names present the specific one wins over `id`.
  EXPECT_EQ(extractNodeKey(nr, none), "pnode");
  EXPECT_EQ(extractNodeKey(nr, fn), "from-fn");
  net::Request ur = Req("1.2.3.4:5", {{"X-User-ID", "hdr"}});
  EXPECT_EQ(extractUserKey(ur, none), "");
  EXPECT_EQ(extractUserKey(ur, fn), "from-fn");
}

TEST_F(ManagerTest, RegisteredRoutesAnswer501OnlyAfterTheirLimit) {
  net::Router router;
  int enrolled = 0;
  // Only the first of the nine handlers is given; the other eight are null and must be replaced by
  // the 501 answer.
  mgr_->RegisterRoutes(
      router, [&](net::ResponseWriter& w, net::Request&) { ++enrolled, w.WriteHeader(202); },
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Fills in the raw path and target as well as the path, so the request is consistent whichever
  // of them the router reads.
  auto call = [&](std::string method, std::string path, std::string remote) {
    net::Request r = Req(std::move(remote));
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_path = r.path;
    r.target = r.path;
    net::RecordingWriter w;
    router(w, r);
    return w;
  };
  EXPECT_EQ(call("POST", "/enroll", "192.0.2.1:1").StatusCode(), 202);
  EXPECT_EQ(enrolled, 1);

  auto w = call("POST", "/cli/poll", "192.0.2.1:1");
  EXPECT_EQ(w.StatusCode(), 501);
  EXPECT_EQ(w.body(), "");
  EXPECT_TRUE(w.headers().Empty());
  EXPECT_EQ(call("POST", "/cli/poll", "192.0.2.1:1").StatusCode(), 429);  // limit before handler

  // "/v1/node" takes every method.
  EXPECT_EQ(call("GET", "/v1/node", "192.0.2.1:1").StatusCode(), 501);
  // A second method on the same route from the same address, well within its 30 per minute, so it
  // gets through to the 501 as the GET did.
  EXPECT_EQ(call("PUT", "/v1/node", "192.0.2.1:1").StatusCode(), 501);
  EXPECT_EQ(call("GET", "/enroll/lookup", "192.0.2.1:1").StatusCode(), 501);
  EXPECT_EQ(call("POST", "/devices/pending", "192.0.2.1:1").StatusCode(), 501);
}

}  // namespace
}  // namespace brimoth::ratelimit
