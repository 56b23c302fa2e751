// Test support: the whole server as start-up builds it, on 127.0.0.1 against a fresh database,
// with one signed-in member ("u_1", a@example.com) and the workspace start-up made for them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "cmd/brimoth-central/startup.hpp"
#include "src/base/crypto.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/net/http_client.hpp"
#include "src/net/testing/http.hpp"
#include "src/sig/sig.hpp"

namespace brimoth::central::testing {

// The key file the server loads and the HMAC over the test's cookie both use this value, so the
// hand-made cookie passes the server's check.
inline const std::string kSessionKey = "0123456789abcdef0123456789abcdef";
inline const std::string kConsole = "https://console.test";

// Status 0 stands for a request that got no response.
struct Answer {
  int status = 0;
  std::string body;
  // Parses on each call and throws if the body is not valid JSON, which fails the test that asked.
  boost::json::value json() const { return boost::json::parse(body); }
};

// SetUp writes the member and session straight into the store, then runs the server on its own
// thread and polls it until it answers. Tests talk to it through Do or RawStatus. TearDown stops
// the server before the directory and the store it works on go away.
class FullServerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp ends that function alone, so it has to be checked
    // here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("brimoth-server-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The stream is a temporary, closed at the end of its statement, so the contents are on file
    // before the server thread starts.
    std::ofstream(dir_ / "db-url") << url() << "\n";
    std::ofstream(dir_ / "key") << kSessionKey << "\n";
    ::chmod((dir_ / "db-url").c_str(), 0600);
    ::chmod((dir_ / "key").c_str(), 0600);

    store::AuthRepository repo(store());
    ASSERT_TRUE(
        repo.CreateAccount(bg_, auth::User{"u_1", "a@example.com", "", ""},
                           auth::Identity{"idn_1", "u_1", "github", "gh-1", "a@example.com"}));
    auto ws = repo.EnsureWorkspace(bg_, "u_1");
    ASSERT_TRUE(ws);
    ws_ = ws->ID;
    // The session row holds the SHA-256 of the id, while the cookie carries the id itself.
    Bytes id = crypto::RandomBytes(32);
    auto hash = crypto::Sha256(id);
    ASSERT_TRUE(repo.CreateSession(
        bg_, auth::Session{Bytes(hash.begin(), hash.end()), "u_1", SystemClock().Now(),
                           SystemClock().Now() + std::chrono::hours(1)}));
    // The MAC covers the raw 32 bytes of the id, not their encoded text. The cookie value is the
    // encoded id, a dot, then the encoded MAC.
    auto mac = crypto::HmacSha256(AsBytes(kSessionKey), id);
    cookie_ = std::string(auth::kSessionCookie) + "=" + sig::Encode(id) + "." +
              sig::Encode(BytesView(mac.data(), mac.size()));

    // Port 0 lets the system choose a free port. It is read back before the listener is moved into
    // the options.
    auto listener = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->Port();
    startOptions options;
    options.listener = std::move(*listener);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The lambda is mutable so that the options, which own the listener, can be moved on into
    // start.
    server_ = std::thread([this, ctx = ctx, options = std::move(options)]() mutable {
      result_ = start(
          ctx, nullptr,
          [this](std::string_view name) -> std::string {
            if (name == "BRIMOTH_CENTRAL_DB_URL_FILE") return (dir_ / "db-url").string();
            if (name == "BRIMOTH_CENTRAL_SESSION_KEY_FILE") return (dir_ / "key").string();
            if (name == "BRIMOTH_CENTRAL_PUBLIC_CONSOLE") return kConsole;
            // Other names read as empty, like unset variables.
            return "";
          },
          std::move(options));
    });
    auto client = net::NewHttpClient();
    ASSERT_TRUE(client);
    client_ = *client;
    // Up once the health check answers.
    for (int i = 0; i < 500 && Do("GET", "/healthz", "", false).status != 200; ++i) {
      // At most 500 pauses of 10 ms, about five seconds besides the requests themselves. A failed
      // request has status 0 and counts as not up yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // This also runs when SetUp stopped early, hence the tests for an empty cancel function and a
  // thread that was not started. The join must come before result_ is read, since the server
  // thread writes it.
  void TearDown() override {
    if (cancel_) cancel_();
    if (server_.joinable()) server_.join();
    EXPECT_TRUE(result_) << result_.error().Message();
    std::filesystem::remove_all(dir_);
    StoreTest::TearDown();
  }

  // With the session cookie unless `signed_in` is false; a POST as the console sends it.
  Answer Do(std::string method, std::string path, std::string body = "", bool signed_in = true,
            net::Headers extra = {}, bool console = true) {
    net::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (signed_in) req.headers.Add("Cookie", cookie_);
    if (method == "POST" && console) {
      req.headers.Add("Origin", kConsole);
      req.headers.Add("Content-Type", "application/json");
    }
    for (const auto& f : extra.Fields()) req.headers.Add(f.name, f.value);
    req.method = std::move(method);
    req.body = std::move(body);
    auto res = client_->Do(bg_, req);
    if (!res) return {};
    return Answer{res->status, res->body};
  }

  // Sends `request` (raw bytes) from the loopback address 127.0.0.`source` and returns the
  // answer's status, 0 when none came. Each source address is a client of its own to the
  // per-address rate limits.
  int RawStatus(const std::string& request, std::uint32_t source) const {
    const std::string from = "127." + std::to_string((source >> 16) & 0xff) + "." +
                             std::to_string((source >> 8) & 0xff) + "." +
                             std::to_string(source & 0xff);
    return net::testing::Exchange(port_, request, nullptr, {.from = from}).status;
  }

  std::filesystem::path dir_;
  std::string ws_, cookie_;
  std::uint16_t port_ = 0;
  CancelFunc cancel_;
  std::thread server_;
  // Starts as Ok so that TearDown's check passes when no server was started.
  Status result_ = Ok();
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace brimoth::central::testing
