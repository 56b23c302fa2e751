// Test support: peers of another make run as child processes that take one command per line on
// their standard input and answer with one JSON object per line on their standard output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brimoth::relay::testing {

class PeerProcess {
 public:
  using Pred = std::function<bool(const boost::json::object&)>;

  explicit PeerProcess(std::vector<std::string> argv) {
    // A peer that died must fail a write, not stop the test process.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The test's own sockets must not live on in the peer: a relay socket held open there would
    // never send its FIN.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << argv[0];
    }
  }
  ~PeerProcess() {
    if (to_ >= 0) ::close(to_);  // the end of its input ends the peer
    if (from_ >= 0) ::close(from_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 1500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void Say(const boost::json::value& command) {
    std::string line = boost::json::serialize(command) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(to_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "the peer no longer reads: " << line;
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next event, first of those held back by Await; null when the peer ended or said
  // nothing within `limit` (a bound against a hung peer, never a measure).
  boost::json::value Next(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!held_.empty()) {
      boost::json::value v = std::move(held_.front());
      held_.pop_front();
      return v;
    }
    return Read(limit);
  }

  // The first event, held back or new, for which `pred` holds; the others stay held in order.
  // Null as for Next.
  boost::json::value Await(const Pred& pred,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->is_object() && pred(it->as_object())) {
        boost::json::value v = std::move(*it);
        held_.erase(it);
        return v;
      }
    }
    while (true) {
      boost::json::value v = Read(limit);
      if (v.is_null()) return v;
      if (v.is_object() && pred(v.as_object())) return v;
      held_.push_back(std::move(v));
    }
  }

  // Every event held back so far, in order, and then none.
  std::deque<boost::json::value> TakeHeld() { return std::exchange(held_, {}); }

 private:
  boost::json::value Read(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const std::size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(line, ec);
        return ec ? boost::json::value(line) : v;  // a stray line shows up as a string
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_ < 0) return nullptr;
      pollfd pfd{from_, POLLIN, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffered_;
  std::deque<boost::json::value> held_;
};

// Whether `cmd` (a shell command) succeeds quietly.
inline bool Succeeds(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace brimoth::relay::testing

// In SetUp or a test body: `why` is empty when the peer can run. Otherwise fails when CI is set,
// so the peers never silently skip there, and skips elsewhere.
#define BRIMOTH_REQUIRE_PEER(why)                                                \
  do {                                                                           \
    const std::string brimoth_why_ = (why);                                      \
    if (!brimoth_why_.empty()) {                                                 \
      const char* brimoth_ci_ = std::getenv("CI");                               \
      if (brimoth_ci_ != nullptr && *brimoth_ci_ != '\0') {                      \
        FAIL() << "test peer missing: " << brimoth_why_;                         \
      }                                                                          \
      GTEST_SKIP() << "test peer missing (run scripts/setup): " << brimoth_why_; \
    }                                                                            \
  } while (false)
