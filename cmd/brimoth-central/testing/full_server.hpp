// Test support: the whole server as start-up builds it, on 127.0.0.1 against a fresh database,
// with one signed-in member ("u_1", a@example.com) and the workspace start-up made for them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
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
#include "src/sig/sig.hpp"

namespace brimoth::central::testing {

inline const std::string kSessionKey = "0123456789abcdef0123456789abcdef";
inline const std::string kConsole = "https://console.test";

struct Answer {
  int status = 0;
  std::string body;
  boost::json::value json() const { return boost::json::parse(body); }
};

class FullServerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = std::filesystem::temp_directory_path() /
           ("brimoth-server-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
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
    Bytes id = crypto::RandomBytes(32);
    auto hash = crypto::Sha256(id);
    ASSERT_TRUE(repo.CreateSession(
        bg_, auth::Session{Bytes(hash.begin(), hash.end()), "u_1", SystemClock().Now(),
                           SystemClock().Now() + std::chrono::hours(1)}));
    auto mac = crypto::HmacSha256(AsBytes(kSessionKey), id);
    cookie_ = std::string(auth::kSessionCookie) + "=" + sig::Encode(id) + "." +
              sig::Encode(BytesView(mac.data(), mac.size()));

    auto listener = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->Port();
    startOptions options;
    options.listener = std::move(*listener);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    server_ = std::thread([this, ctx = ctx, options = std::move(options)]() mutable {
      result_ = start(
          ctx, nullptr,
          [this](std::string_view name) -> std::string {
            if (name == "BRIMOTH_CENTRAL_DB_URL_FILE") return (dir_ / "db-url").string();
            if (name == "BRIMOTH_CENTRAL_SESSION_KEY_FILE") return (dir_ / "key").string();
            if (name == "BRIMOTH_CENTRAL_PUBLIC_CONSOLE") return kConsole;
            return "";
          },
          std::move(options));
    });
    auto client = net::NewHttpClient();
    ASSERT_TRUE(client);
    client_ = *client;
    // Up once the health check answers.
    for (int i = 0; i < 500 && Do("GET", "/healthz", "", false).status != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (source & 0xffffffu));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return 0;
    }
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // "HTTP/1.1 404 ..."
    if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(head.substr(9, 3).c_str());
  }

  std::filesystem::path dir_;
  std::string ws_, cookie_;
  std::uint16_t port_ = 0;
  CancelFunc cancel_;
  std::thread server_;
  Status result_ = Ok();
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace brimoth::central::testing
