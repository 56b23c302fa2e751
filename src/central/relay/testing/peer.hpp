// Test support: peers of another make run as child processes that take one command per line on
// their standard input and answer with one JSON object per line on their standard output.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/testing/peer_process.hpp"

namespace brimoth::relay::testing {

class Peer {
 public:
  using Pred = std::function<bool(const boost::json::object&)>;

  // Starts the program at the path `argv[0]`; a peer that cannot start fails the test, and then
  // every Say fails too and every read answers null.
  explicit Peer(const std::vector<std::string>& argv) {
    auto p = PeerProcess::Start(argv);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return;
    }
    process_ = std::move(*p);
  }

  void Say(const boost::json::value& command) { SayLine(boost::json::serialize(command)); }
  // One command line as it is, for a peer that takes its commands as text.
  void SayLine(std::string_view line) {
    if (!process_.WriteLine(line)) ADD_FAILURE() << "the peer no longer reads: " << line;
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
    auto line = process_.ReadLine(limit);
    if (!line) return nullptr;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(*line, ec);
    return ec ? boost::json::value(*line) : v;  // a stray line shows up as a string
  }

  PeerProcess process_;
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
