/*
 * Formats log records as single JSON lines and hands each to a sink. A Logger is a light handle on
 * a shared, constant core (sink and clock) and an optional shared list of prefix attributes, so
 * copies are cheap. Log stamps the time, FormatLine builds the whole line, and the sink gets it in
 * one call.
 */
#include "src/base/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>

#include "src/base/json_text.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/base/timefmt.hpp"

namespace brimoth {

namespace {

// Starts with a comma, so it may only follow an earlier member of the object; FormatLine always
// writes "msg" first.
void AppendAttr(std::string& out, const LogAttr& a) {
  out.push_back(',');
  AppendJSONString(out, a.key);
  out.push_back(':');
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, double>) {
          // JSON has no number for infinity or NaN, so these are written as quoted text.
          if (std::isfinite(v)) {
            out.append(fmt::format("{}", v));
          } else {
            AppendJSONString(out, fmt::format("{}", v));
          }
        } else {
          out.append(fmt::format("{}", v));
        }
      },
      a.value);
}

std::string_view LevelText(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

Logger Logger::Stderr(Clock& clock) {
  return ToSink(
      [](std::string_view line) {
        // One line at a time on the descriptor, so lines of different threads never interleave
        // (the lock guards the descriptor, which is no member to annotate).
        static Mutex mu;
        // Being static, the lock is shared by all loggers that Stderr makes.
        MutexLock lock(mu);
        size_t off = 0;
        // A write may take only part of the line, so the loop goes on from the first byte not yet
        // written.
        while (off < line.size()) {
          ssize_t n = ::write(2, line.data() + off, line.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      },
      clock);
}

Logger Logger::ToSink(Sink sink, Clock& clock) {
  Logger l;
  // Only the clock's address is kept: the clock must outlive this logger and every copy of it.
  l.core_ = std::make_shared<const Core>(Core{std::move(sink), &clock});
  return l;
}

std::string Logger::FormatLine(Time t, LogLevel level, std::string_view msg,
                               const std::vector<LogAttr>& prefix,
                               std::initializer_list<LogAttr> attrs) {
  std::string out;
  out.reserve(96 + msg.size());
  out.append("{\"time\":");
  AppendJSONString(out, FormatRFC3339Millis(t));
  out.append(",\"level\":");
  AppendJSONString(out, LevelText(level));
  out.append(",\"msg\":");
  AppendJSONString(out, msg);
  // Keys are not compared, so one given both in the prefix and in the call appears twice.
  for (const auto& a : prefix) AppendAttr(out, a);
  for (const auto& a : attrs) AppendAttr(out, a);
  out.append("}\n");
  return out;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  // A discarding logger returns before it reads the clock or formats anything.
  if (!core_) return;
  // A named empty list lets the choice below yield a reference, without copying the prefix for
  // each line.
  static const std::vector<LogAttr> kNone;
  core_->sink(FormatLine(core_->clock->Now(), level, msg, prefix_ ? *prefix_ : kNone, attrs));
}

Logger Logger::With(std::initializer_list<LogAttr> attrs) const {
  Logger l = *this;
  // The prefix is copied before it is extended, since other loggers may share the old one.
  auto prefix = std::make_shared<std::vector<LogAttr>>(prefix_ ? *prefix_ : std::vector<LogAttr>{});
  prefix->insert(prefix->end(), attrs.begin(), attrs.end());
  l.prefix_ = std::move(prefix);
  return l;
}

}  // namespace brimoth
