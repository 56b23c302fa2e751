/*
 * Runs clients from NewHttpClient against servers living in the test process and checks the
 * response or error that Do hands back. Where the exchange itself matters, the handler echoes what
 * it received into its answer, so the client's result also shows what reached the server.
 * Behaviour an ordinary HTTP server would not show comes from a raw socket peer that drops
 * requests, a listener nobody reads from, and a port closed before use. Tests that depend on
 * timing order their threads with latches, and outcomes are told apart by error sentinel, not by
 * elapsed time.
 */
#include "src/net/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/base/testing/matchers.hpp"
#include "src/net/server.hpp"
#include "src/net/testing/http.hpp"

namespace brimoth::net {
namespace {

using namespace std::chrono_literals;

using testing::TestServer;

// The method stays at the ClientRequest default, GET, so these requests count as repeatable and
// may travel on a kept connection.
ClientRequest Get(std::string url, std::size_t cap = kDefaultMaxResponseBody) {
  ClientRequest r;
  r.url = std::move(url);
  r.max_body_bytes = cap;
  return r;
}

Result<std::shared_ptr<HttpClient>> NewClient(std::chrono::nanoseconds timeout = 10s) {
  HttpClientOptions o;
  o.timeout = timeout;
  return NewHttpClient(std::move(o));
}

// A plain TCP peer on 127.0.0.1 that answers the first request it reads (keeping its connection
// open) and, on any connection, closes without an answer after reading each later one: what a
// server that dropped a request it may have acted on looks like to the client.
class AnswersOnceThenCloses {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for the URL. The
  // thread starts last, once the socket listens; the members declared after acceptor_ are already
  // constructed when the constructor body runs, so Accept may use them.
  AnswersOnceThenCloses() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    EXPECT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/emails";
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters. Joining the acceptor first means no connection can be added afterwards, so
  // the shutdowns reach every open socket and connections_ can be walked without the lock. The
  // lock is released before those joins because each Serve thread needs it in Close to finish.
  ~AnswersOnceThenCloses() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
  }

  const std::string& url() const { return url_; }
  int arrivals() const { return arrivals_.load(); }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      // Held across both steps: a connection that ends at once waits in Close until its descriptor
      // is recorded. Otherwise the erase could run before the push_back and leave a closed
      // descriptor in open_.
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads requests one after another: a header block, then Content-Length bytes of body.
  void Serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return Close(fd);
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t body = 0;
      // Requiring the match to lie before `end` keeps text in the body from being taken for the
      // field; without the field the body length stays 0. The 16 is the length of "Content-Length:
      // ".
      if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end) {
        body = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      }
      // The 4 covers the blank-line marker itself. For a 19-byte body the request is whole at end
      // + 23 bytes.
      while (in.size() < end + 4 + body) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return Close(fd);
        in.append(buf, static_cast<std::size_t>(n));
      }
      // Bytes past this request stay in `in` as the start of the next one.
      in.erase(0, end + 4 + body);
      // Counted only once a request is whole, and across all connections: the first brings the
      // counter to 1 and is answered, while a later one is dropped even if it arrives on a new
      // connection.
      if (++arrivals_ > 1) return Close(fd);
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return
      // instead of a SIGPIPE that would end the test process.
      if (::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ok.size())) {
        return Close(fd);
      }
    }
  }
  // Removing the descriptor and closing it under one lock keeps the destructor from shutting down
  // a number the kernel has since given to another socket.
  void Close(int fd) {
    std::lock_guard lock(mu_);
    ::shutdown(fd, SHUT_RDWR);
    std::erase(open_, fd);
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::string url_;
  std::atomic<int> arrivals_{0};
  std::thread acceptor_;
  std::mutex mu_;
  // Guarded by mu_; holds just the descriptors not yet closed.
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

TEST(HttpClient, SendsMethodHeadersBodyAndReadsTheAnswer) {
  auto srv = TestServer::EndsAtOnce([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-Agent", std::string(r.headers.Get("User-Agent")));
    w.Header().Set("X-Token", std::string(r.headers.Get("Authorization")));
    // Tells a field sent with an empty value from one dropped on the way, which HeaderList avoids
    // by writing it as "X-Blank;".
    w.Header().Set("X-Empty", r.headers.Has("X-Blank") ? "present" : "absent");
    w.Header().Add("X-Multi", "one");
    w.Header().Add("X-Multi", "two");
    w.WriteHeader(201);
    w.Write("got:" + r.body);
  });
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto client, NewClient());
  ClientRequest req;
  req.method = "POST";
  req.url = srv.URL("/emails");
  req.headers.Set("Authorization", "Bearer k");
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("X-Blank", "");
  req.body = std::string(3000, 'b');  // past libcurl's "Expect: 100-continue" threshold
  auto res = client->Do(Context::Background(), req);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "got:" + req.body);
  EXPECT_FALSE(res->body_cut);
  EXPECT_EQ(res->headers.Get("x-method"), "POST");
  EXPECT_EQ(res->headers.Get("X-Agent"), "brimoth-central");
  EXPECT_EQ(res->headers.Get("X-Token"), "Bearer k");
  EXPECT_EQ(res->headers.Get("X-Empty"), "present");
  EXPECT_EQ(res->headers.Values("X-Multi"), (std::vector<std::string_view>{"one", "two"}));

  // The request's own User-Agent wins; other methods go out as given.
  req.method = "PUT";
  req.headers.Set("User-Agent", "probe/1");
  // With a body, PUT takes the same SetMethod branch as POST and depends on CURLOPT_CUSTOMREQUEST
  // for its name, so the echoed method checks that override.
  res = client->Do(Context::Background(), req);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->headers.Get("X-Method"), "PUT");
  EXPECT_EQ(res->headers.Get("X-Agent"), "probe/1");
}

// Each Do returns its handle pair to the pool before the next Take, which picks the newest pair
// and with it the open connection. Equal peer addresses prove reuse only as far as remote_addr
// includes the client's port.
TEST(HttpClient, ReusesItsConnectionForRequestsOneAfterAnother) {
  auto srv = TestServer::EndsAtOnce([](ResponseWriter& w, Request& r) { w.Write(r.remote_addr); });
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto client, NewClient());
  std::vector<std::string> peers;
  for (int i = 0; i < 3; ++i) {
    auto res = client->Do(Context::Background(), Get(srv.URL("/")));
    ASSERT_THAT(res, IsOk());
    peers.push_back(res->body);
  }
  EXPECT_EQ(peers[0], peers[1]);
  EXPECT_EQ(peers[1], peers[2]);
}

// A request that is not safe to repeat goes out once: when its connection closes without an
// answer the caller learns of it and decides; the client never sends it again by itself, not
// even on a connection kept from an earlier request that the server has since dropped.
TEST(HttpClient, SendsARequestThatIsNotSafeToRepeatOnce) {
  for (const char* method : {"POST", "PATCH"}) {
    SCOPED_TRACE(method);
    // A fresh peer for each method, since its arrival count decides which request gets the answer.
    AnswersOnceThenCloses peer;
    BRIMOTH_ASSERT_OK_AND_ASSIGN(auto client, NewClient());
    ClientRequest req;
    req.method = method;
    req.url = peer.url();
    req.body = R"({"to":["a@x.test"]})";
    auto first = client->Do(Context::Background(), req);
    ASSERT_THAT(first, IsOk());
    EXPECT_EQ(first->status, 200);
    auto second = client->Do(Context::Background(), req);
    ASSERT_THAT(second, ErrorIs(ErrTransport));
    // One answered request plus one dropped; a silent resend would make it 3.
    EXPECT_EQ(peer.arrivals(), 2);
  }
}

TEST(HttpClient, DoesNotFollowRedirects) {
  std::atomic<int> target_hits{0};
  auto srv = TestServer::EndsAtOnce([&](ResponseWriter& w, Request& r) {
    if (r.path == "/elsewhere") {
      ++target_hits;
      w.Write("followed");
      return;
    }
    w.Header().Set("Location", "/elsewhere");
    w.WriteHeader(302);
  });
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto client, NewClient());
  auto res = client->Do(Context::Background(), Get(srv.URL("/start")));
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.Get("Location"), "/elsewhere");
  // The status alone would not reveal a client that fetched the target and still reported the 302.
  EXPECT_EQ(target_hits.load(), 0);
}

TEST(HttpClient, CapsTheBodyAndSaysSo) {
  const std::string big(2u << 20, 'x');  // 2 MiB
  auto srv = TestServer::EndsAtOnce([&](ResponseWriter& w, Request&) { w.Write(big); });
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto client, NewClient());
  struct Case {
    std::size_t cap;
    std::size_t want_size;
    bool want_cut;
  };
  // The third case is the boundary: OnBody cuts only when a chunk exceeds the remaining room, so a
  // body of exactly the cap, 2097152 bytes, is whole. All cases share one client, so the second
  // and third also run right after a cut transfer.
  for (const Case& c : {Case{1u << 20, 1u << 20, true}, Case{4096, 4096, true},
                        Case{2u << 20, 2u << 20, false}, Case{4u << 20, 2u << 20, false}}) {
    auto res = client->Do(Context::Background(), Get(srv.URL("/big"), c.cap));
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), c.want_size) << "cap " << c.cap;
    EXPECT_EQ(res->body_cut, c.want_cut) << "cap " << c.cap;
  }
  // A cut transfer drops its connection; the next request still works.
  auto res = client->Do(Context::Background(), Get(srv.URL("/big")));
  ASSERT_THAT(res, IsOk());
}

TEST(HttpClient, ServerThatNeverAnswersTimesOut) {
  // The kernel accepts the connection into the backlog; nobody ever reads or answers.
  auto silent = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent.has_value());
  const std::string url = "http://127.0.0.1:" + std::to_string(silent->Port()) + "/";

  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto quick, NewClient(200ms));
  // The background context sets no deadline, so the 200 ms limit is the client's own and the
  // timeout is reported as ErrRequestTimeout.
  auto res = quick->Do(Context::Background(), Get(url));
  ASSERT_THAT(res, ErrorIs(ErrRequestTimeout));

  // A context deadline shorter than the client's limit reads as the context's error.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto client, NewClient());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  res = client->Do(ctx, Get(url));
  // Called after Do has returned, so cancellation cannot be what ended the transfer.
  cancel();
  ASSERT_THAT(res, ErrorIs(ErrDeadlineExceeded));
}

// `entered` delays the cancel until the handler is running, so the request is truly in flight, and
// `release` holds the answer back until Do has returned. The 60 s limit is far enough off not to
// be the cause.
TEST(HttpClient, CancellingTheContextAbortsTheTransfer) {
  std::latch entered(1);
  std::latch release(1);
  auto srv = TestServer::EndsAtOnce([&](ResponseWriter& w, Request&) {
    entered.count_down();
    release.wait();
    w.Write("late");
  });
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto client, NewClient(60s));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    entered.wait();
    c();
  });
  auto res = client->Do(ctx, Get(srv.URL("/slow")));
  canceller.join();
  // Comes before the assertion, which returns from the test on failure and would leave the handler
  // waiting.
  release.count_down();
  ASSERT_THAT(res, ErrorIs(ErrCanceled));

  // Already cancelled: nothing is sent.
  res = client->Do(ctx, Get(srv.URL("/slow")));
  ASSERT_THAT(res, ErrorIs(ErrCanceled));
}

TEST(HttpClient, RefusesWhatItMustNotSend) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto client, NewClient());
  // These fail either because libcurl cannot parse them as absolute URLs or because the scheme is
  // neither http nor https.
  for (const char* url : {"", "/relative", "ftp://127.0.0.1/x", "file:///etc/passwd",
                          "gopher://127.0.0.1/", "127.0.0.1:80/"}) {
    auto res = client->Do(Context::Background(), Get(url));
    ASSERT_FALSE(res.has_value()) << url;
    EXPECT_THAT(res, ErrorIs(ErrUnsupportedURL)) << url;
  }
  // Nothing needs to listen here: CheckRequest runs before any connection, and a request that
  // slipped through to a failed connect would give ErrTransport instead.
  ClientRequest bad = Get("http://127.0.0.1:1/");
  bad.headers.Set("X-Forged", "a\r\nInjected: yes");
  auto res = client->Do(Context::Background(), bad);
  ASSERT_THAT(res, ErrorIs(ErrInvalidRequest));
  // Built anew so that it lacks the bad header, leaving the method as the only reason to refuse.
  ClientRequest bad_method = Get(bad.url);
  bad_method.method = "GET /x HTTP/1.1\r\n";
  res = client->Do(Context::Background(), bad_method);
  ASSERT_THAT(res, ErrorIs(ErrInvalidRequest));
}

TEST(HttpClient, ConnectionRefusedIsATransportFailure) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  const std::string url = "http://127.0.0.1:" + std::to_string(l->Port()) + "/";
  // Binding first yields a port that was free, and closing it leaves nobody listening there.
  l->Close();
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto client, NewClient());
  auto res = client->Do(Context::Background(), Get(url));
  ASSERT_THAT(res, ErrorIs(ErrTransport));
}

TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
  auto srv = TestServer::EndsAtOnce([](ResponseWriter& w, Request& r) { w.Write(r.path); });
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto client, NewClient());
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::atomic<int> good{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // Unique to each request, so an answer delivered to the wrong thread shows up as a
        // mismatch.
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto res = client->Do(Context::Background(), Get(srv.URL(path)));
        if (res && res->status == 200 && res->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 20 requests, 160 in all; any failed or mixed-up exchange lowers the count.
  EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace
}  // namespace brimoth::net
