// JSON-lines logger: one object per line with "time", "level", "msg", then the attributes in the
// order given. A default-constructed Logger discards everything, so a component given no logger
// logs nothing.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/error.hpp"

namespace brimoth {

// A type that logs as text of its own choosing (a secret logs as "[REDACTED]").
template <class T>
concept LogTextual = requires(const T& v) {
  { v.LogText() } -> std::convertible_to<std::string>;
};

struct LogAttr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  LogAttr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v) {}
  LogAttr(std::string_view k, double v) : key(k), value(v) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  LogAttr(std::string_view k, I v) : key(k), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  LogAttr(std::string_view k, U v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  LogAttr(std::string_view k, const Error& e) : key(k), value(e.LogText()) {}
  template <LogTextual T>
  LogAttr(std::string_view k, const T& v) : key(k), value(std::string(v.LogText())) {}

  std::string key;
  Value value;
};

enum class LogLevel { kInfo, kWarn, kError };

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Logger() = default;  // discards
  // Lines to standard error, stamped by `clock`.
  static Logger Stderr(Clock& clock = SystemClock());
  // Lines (each ending in "\n") to `sink`, which must be safe to call from any thread.
  static Logger ToSink(Sink sink, Clock& clock = SystemClock());

  bool Enabled() const { return core_ != nullptr; }

  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const;

  // A logger that writes `attrs` before the attributes of every line.
  Logger With(std::initializer_list<LogAttr> attrs) const;

  // Formats one line without writing it (exposed for tests).
  static std::string FormatLine(Time t, LogLevel level, std::string_view msg,
                                const std::vector<LogAttr>& prefix,
                                std::initializer_list<LogAttr> attrs);

 private:
  struct Core {
    Sink sink;
    Clock* clock;
  };
  std::shared_ptr<const Core> core_;
  std::shared_ptr<const std::vector<LogAttr>> prefix_;
};

}  // namespace brimoth
