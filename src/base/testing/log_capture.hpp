// Test-only: a logger whose lines are kept for the test to read, written from any thread.
//   LogCapture log;
//   Service svc(..., log.logger());
//   EXPECT_EQ(log.Count(R"("level":"WARN")"), 1);
// The capture must outlive every copy of a logger it hands out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/log.hpp"

namespace brimoth {

class LogCapture {
 public:
  LogCapture() = default;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A logger writing into this capture, stamping records with `clock`.
  Logger logger(Clock& clock = SystemClock()) { return Logger::ToSink(Writer(), clock); }

  // The sink itself, for code that takes one rather than a Logger.
  Logger::Sink Writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      added_.notify_all();
    };
  }

  // Every line so far, in the order written (each ends with its newline).
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines so far, one after the other.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return Joined();
  }
  // The last line written, or "" when none was.
  std::string Last() const {
    std::lock_guard lock(mu_);
    return lines_.empty() ? std::string() : lines_.back();
  }
  // The lines that contain `text`.
  std::vector<std::string> With(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // How often `text` occurs in the lines so far.
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return CountIn(Joined(), text);
  }
  // Text(), then forgets it.
  std::string Take() {
    std::lock_guard lock(mu_);
    std::string out = Joined();
    lines_.clear();
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Whether `text` occurs at least `n` times within `timeout` of real time.
  bool WaitCount(std::string_view text, int n,
                 std::chrono::milliseconds timeout = std::chrono::minutes(1)) {
    std::unique_lock lock(mu_);
    return added_.wait_for(lock, timeout, [&] { return CountIn(Joined(), text) >= n; });
  }

 private:
  static int CountIn(std::string_view t, std::string_view what) {
    int n = 0;
    for (auto p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) ++n;
    return n;
  }
  std::string Joined() const {
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace brimoth
