#include "src/base/duration.hpp"

#include <cstdint>
#include <optional>

#include "src/base/text.hpp"

namespace brimoth {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view text) {
  return Error::WithCauses("invalid duration " + QuoteText(text), {ErrInvalidDuration});
}

std::optional<std::uint64_t> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000ULL;
  if (unit == "h") return 3'600'000'000'000ULL;
  return std::nullopt;
}

// Appends the decimal digits of v in reverse order.
void AppendReversedInt(std::string& rev, std::uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

// Appends, in reverse, the `prec` lowest decimal digits of v as a fraction with trailing zeros
// dropped (and the dot only when a digit remains); returns v without those digits.
std::uint64_t AppendReversedFrac(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return Fail(Invalid(text));

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return Fail(Invalid(text));

    // Integer part; anything above 2^63 cannot be a duration in any unit.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > kLimit / 10) return Fail(Invalid(text));
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) return Fail(Invalid(text));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits beyond what 64 bits can hold only add precision nobody can observe.
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (overflow) continue;
        if (frac > (UINT64_MAX - 9) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return Fail(Invalid(text));

    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) {
      return Fail(
          Error::WithCauses("missing unit in duration " + QuoteText(text), {ErrInvalidDuration}));
    }
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const auto unit = UnitNanos(unit_text);
    if (!unit) {
      return Fail(Error::WithCauses(
          "unknown unit " + QuoteText(unit_text) + " in duration " + QuoteText(text),
          {ErrInvalidDuration}));
    }

    if (whole > kLimit / *unit) return Fail(Invalid(text));
    std::uint64_t v = whole * *unit;
    if (frac > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(*unit) / scale));
      if (v > kLimit) return Fail(Invalid(text));
    }
    total += v;
    if (total > kLimit) return Fail(Invalid(text));
  }

  if (neg) {
    // -2^63 is representable; negate in unsigned arithmetic to reach it without overflow.
    return Duration(static_cast<std::int64_t>(~total + 1));
  }
  if (total > kLimit - 1) return Fail(Invalid(text));
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (neg) u = ~u + 1;

  // Built back to front, then reversed.
  std::string rev;
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    rev.push_back('s');
    if (u < 1'000) {
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xb5\xc2";  // U+00B5, reversed UTF-8 bytes
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = AppendReversedFrac(rev, u, prec);
    AppendReversedInt(rev, u);
  } else {
    rev.push_back('s');
    u = AppendReversedFrac(rev, u, 9);
    AppendReversedInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendReversedInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendReversedInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace brimoth
