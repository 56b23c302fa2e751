/*
 * Turns a Time into text and RFC 3339 text back into a Time. The formatters split the instant into
 * UTC calendar fields with ToCivil; the RFC 3339 ones share Base for everything down to the second
 * and add their own fraction and zone. The local variant shifts the instant by the zone's offset
 * first and then takes the same path. The parser checks shape, then ranges, then fraction and
 * zone, and subtracts the offset to get back to UTC.
 */
#include "src/base/timefmt.hpp"

#include <fmt/format.h>

#include <ctime>

namespace brimoth {

namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

Civil ToCivil(Time t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, not toward zero, so instants before 1970 work: -1 s gives day -1 and a rest of
  // 86399 s, which reads 23:59:59. A negative rest would wrap in the unsigned fields below.
  auto days = floor<std::chrono::days>(ns);
  auto rest = ns - days;
  year_month_day ymd{sys_days{days}};
  auto secs = floor<seconds>(rest);
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(secs.count() / 3600);
  c.minute = static_cast<unsigned>(secs.count() / 60 % 60);
  c.second = static_cast<unsigned>(secs.count() % 60);
  c.nanos = (rest - secs).count();
  return c;
}

std::string Base(const Civil& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace

std::string FormatRFC3339(Time t) { return Base(ToCivil(t)) + "Z"; }

std::string FormatRFC3339Nano(Time t) {
  Civil c = ToCivil(t);
  std::string out = Base(c);
  if (c.nanos != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000 ns
    // becomes "005000000" and is trimmed to "005".
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string FormatRFC3339NanoLocal(Time t) {
  using namespace std::chrono;
  // Rounds down as ToCivil does, so a fractional time before 1970 asks for the offset of the
  // second it lies in.
  const std::time_t secs = static_cast<std::time_t>(floor<seconds>(t.time_since_epoch()).count());
  std::tm local{};
  long offset = 0;
  // If the conversion fails the offset stays 0 and the answer is the UTC text.
  if (localtime_r(&secs, &local) != nullptr) offset = local.tm_gmtoff;
  if (offset == 0) return FormatRFC3339Nano(t);
  // The shifted instant, read as if it were UTC, yields the local wall-clock fields. The offset is
  // in whole seconds, so the fraction is unchanged.
  Civil c = ToCivil(t + seconds(offset));
  std::string out = Base(c);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // The sign is taken off before dividing, so that it is written once: -12600 gives 3 hours and 30
  // minutes, hence "-03:30".
  const long abs = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

std::string FormatRFC3339Millis(Time t) {
  Civil c = ToCivil(t);
  // Integer division truncates, so 999999999 ns prints as 999 and cannot carry into the second.
  return Base(c) + fmt::format(".{:03d}Z", c.nanos / 1000000);
}

std::string FormatHTTPDate(Time t) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Civil c = ToCivil(t);
  auto days = std::chrono::floor<std::chrono::days>(t);
  // c_encoding counts from Sunday as 0, the order of kDays. The day is rounded down as in ToCivil,
  // so weekday and date agree.
  unsigned weekday = std::chrono::weekday{days}.c_encoding();
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

Result<Time> ParseRFC3339(std::string_view s) {
  // Reads exactly `n` decimal digits at `pos`, with no sign or space allowed. `out` is meaningful
  // only when it returns true.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // Nineteen characters of date and time plus at least one of zone. The length test comes first,
  // which keeps the fixed indexes after it in range.
  if (s.size() < 20 || !digits(0, 4, year) || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) ||
      s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return Fail(ErrInvalidTime);
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years, so 2023-02-30 fails here. A leap second written as 60
  // is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return Fail(ErrInvalidTime);
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return Fail(ErrInvalidTime);
    for (size_t i = start; i < pos; ++i) nanos = nanos * 10 + (s[i] - '0');
    // Scales the digits read up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, to 500000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  // The zone is mandatory, and this test also keeps s[pos] below within the text.
  if (pos >= s.size()) return Fail(ErrInvalidTime);
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return Fail(ErrInvalidTime);
    }
    // "+09:00" becomes 32400 s. The sign and "HH:MM" take six characters.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(ErrInvalidTime);
  }
  // Refuses anything after the zone.
  if (pos != s.size()) return Fail(ErrInvalidTime);
  // The fields are local to the written offset, so subtracting it gives UTC: 07:13:20+09:00 is
  // 22:13:20 on the day before.
  auto tp = sys_days{ymd} + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  return Time(duration_cast<Time::duration>(tp.time_since_epoch() + nanoseconds(nanos)));
}

}  // namespace brimoth
