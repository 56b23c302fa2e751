// The one-request client of the test helpers: it gives up on a server that never answers, and
// sends from the loopback address it is told.
#include "src/net/testing/http.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/testing/matchers.hpp"

namespace brimoth::net::testing {
namespace {

TEST(ExchangeTest, AServerThatNeverAnswersFailsTheTestAtTheDeadline) {
  // Connections complete in the kernel's backlog, and nothing ever reads or answers them.
  auto silent = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_THAT(silent, IsOk());
  const std::uint16_t port = silent->Port();
  ExchangeOptions soon;
  soon.deadline = std::chrono::milliseconds(200);
  // The second, more than the kernel holds for a connection nobody reads, meets the deadline
  // while it is still being sent.
  for (const std::string& request :
       {Request("GET", "/"), Request("POST", "/", {}, std::string(32 << 20, 'x'))}) {
    std::string why;
    Response got;
    EXPECT_NONFATAL_FAILURE(got = Exchange(port, request, &why, soon),
                            "no whole answer within 200 ms");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(why, "no whole answer by the deadline");
  }
}

TEST(ExchangeTest, SendsFromTheAddressItIsGiven) {
  TestServer server([](net::ResponseWriter& w, net::Request& r) { w.Write(r.remote_addr); });
  for (std::string_view from : {"", "127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    Response got = Exchange(server.port(), Request("GET", "/"), nullptr, {.from = from});
    EXPECT_EQ(got.status, 200) << from;
    const std::string want = from.empty() ? "127.0.0.1:" : std::string(from) + ":";
    EXPECT_TRUE(got.body.starts_with(want)) << from << ": " << got.body;
  }
  Response none;
  EXPECT_NONFATAL_FAILURE(
      none = Exchange(server.port(), Request("GET", "/"), nullptr, {.from = "192.0.2.1"}),
      "cannot bind 192.0.2.1");
  EXPECT_EQ(none.status, 0);
}

}  // namespace
}  // namespace brimoth::net::testing
