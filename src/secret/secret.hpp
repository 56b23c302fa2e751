// A credential held so that no log line, formatted message, debug print or JSON document can
// show it by accident: every such form is "[REDACTED]", and only Reveal() gives the text.
#pragma once

#include <fmt/format.h>

#include <boost/json/fwd.hpp>
#include <iosfwd>
#include <string>
#include <string_view>

namespace brimoth::secret {

inline constexpr std::string_view kRedacted = "[REDACTED]";

class Secret {
 public:
  Secret() = default;
  // Kept exactly as given; explicit, so a plain text never becomes a secret unnoticed.
  explicit Secret(std::string value) : value_(std::move(value)) {}

  const std::string& Reveal() const { return value_; }
  bool Empty() const { return value_.empty(); }

  // Same text, compared over SHA-256 digests so the time depends neither on where the texts
  // differ nor on their lengths.
  bool Equal(const Secret& other) const { return Equal(other.value_); }
  bool Equal(std::string_view plain) const;

  std::string String() const { return std::string(kRedacted); }
  // The debug form and the error-text form; neither may show more than String().
  std::string GoString() const { return std::string(kRedacted); }
  std::string Error() const { return std::string(kRedacted); }
  // The value a structured log attribute takes; LogText is the logger's hook (src/base/log.hpp).
  std::string LogValue() const { return std::string(kRedacted); }
  std::string LogText() const { return LogValue(); }
  // The 12 bytes "\"[REDACTED]\"". There is deliberately no way back from JSON.
  std::string MarshalJSON() const;

 private:
  std::string value_;
};

// Debug and stream output (GoogleTest's printer uses this too).
std::ostream& operator<<(std::ostream& os, const Secret& s);

// boost::json::value_from(secret) gives the string "[REDACTED]".
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Secret& s);

}  // namespace brimoth::secret

// Every format option (width, fill, type) is accepted and ignored, so padding or a hex request
// cannot leak length or content.
template <>
struct fmt::formatter<brimoth::secret::Secret> {
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    // A dynamic width or precision ("{:{}}") nests a field inside the options: skip to the brace
    // that closes ours, and claim an automatically numbered argument so later fields keep
    // their numbers.
    auto it = ctx.begin();
    int depth = 0;
    while (it != ctx.end()) {
      if (*it == '{') {
        ++depth;
        ++it;
        if (it != ctx.end() && *it == '}') ctx.next_arg_id();
        continue;
      }
      if (*it == '}') {
        if (depth == 0) break;
        --depth;
      }
      ++it;
    }
    return it;
  }
  template <class FormatContext>
  auto format(const brimoth::secret::Secret&, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", brimoth::secret::kRedacted);
  }
};
