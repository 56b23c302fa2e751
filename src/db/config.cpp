/*
 * Turns a connection text into a PoolConfig. Both accepted forms take the same path: split the
 * text into parameters, apply the "pool_" ones to the config, and rebuild a cleaned text from the
 * rest, because libpq refuses keywords it does not know. libpq then parses the cleaned text into
 * keyword and value pairs, which become the connection values, with the pinned session options
 * added at the end. Each failure is built by one helper that attaches the ErrInvalidConfig
 * sentinel, and the half-filled config is dropped.
 */
#include "src/db/config.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

namespace brimoth::db {
namespace {

struct RawParam {
  std::string key;    // decoded
  std::string value;  // decoded
  std::string text;   // as written, for rebuilding a URL
};

Error Invalid(std::string_view why) {
  return Error::WithCauses("db: invalid connection configuration: " + std::string(why),
                           {ErrInvalidConfig});
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies plain bytes and turns each %XY into one byte, so "%2F" gives 2 * 16 + 15 = 47, a slash. A
// "+" stays a plus sign and is not read as a space.
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 fails here before s[i +
    // 2] is read.
    if (i + 2 >= s.size()) return Fail(Invalid("bad escape"));
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail(Invalid("bad escape"));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Splits a key=value connection string; values may be single-quoted with backslash escapes.
Result<std::vector<RawParam>> SplitKeyValue(std::string_view s) {
  std::vector<RawParam> out;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  for (;;) {
    skip_space();
    if (i >= s.size()) break;
    RawParam p;
    while (i < s.size() && s[i] != '=' && s[i] != ' ' && s[i] != '\t') p.key.push_back(s[i++]);
    // Blanks are allowed on both sides of "=", so "host = /tmp" reads like "host=/tmp".
    skip_space();
    if (i >= s.size() || s[i] != '=') return Fail(Invalid("missing \"=\""));
    ++i;
    skip_space();
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '\\' && i < s.size()) {
          p.value.push_back(s[i++]);
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          p.value.push_back(c);
        }
      }
      // Running out of text before the closing quote is an error, so a cut-off value is never
      // passed on as if it were complete.
      if (!closed) return Fail(Invalid("unterminated quoted value"));
    } else {
      while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') {
        char c = s[i++];
        if (c == '\\' && i < s.size()) c = s[i++];
        p.value.push_back(c);
      }
    }
    if (p.key.empty()) return Fail(Invalid("empty key"));
    out.push_back(std::move(p));
  }
  return out;
}

// Inverse of the quoted branch of SplitKeyValue: it's becomes 'it\'s'. Empty values need the
// quotes too, since after a bare "=" libpq would skip the blank and take the next word as the
// value.
std::string QuoteValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Decimal numbers with units h, m, s, ms, us, ns, one after another ("1h30m", "90s").
Result<std::chrono::nanoseconds> ParseDurationText(std::string_view s) {
  if (s.empty()) return Fail(Invalid("empty duration"));
  std::chrono::nanoseconds total{0};
  std::size_t i = 0;
  while (i < s.size()) {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), n);
    // from_chars accepts a leading minus sign, hence the separate check for negative numbers.
    if (ec != std::errc() || n < 0) return Fail(Invalid("bad duration"));
    i = static_cast<std::size_t>(p - s.data());
    // The unit is everything up to the next digit. "1h30m" reads 1 and "h", then 30 and "m", for
    // 90 minutes in total; a bare "5" has an empty unit and is refused below.
    std::size_t j = i;
    while (j < s.size() && (s[j] < '0' || s[j] > '9')) ++j;
    std::string_view unit = s.substr(i, j - i);
    i = j;
    using namespace std::chrono;
    if (unit == "h")
      total += hours(n);
    else if (unit == "m")
      total += minutes(n);
    else if (unit == "s")
      total += seconds(n);
    else if (unit == "ms")
      total += milliseconds(n);
    else if (unit == "us")
      total += microseconds(n);
    else if (unit == "ns")
      total += nanoseconds(n);
    else
      return Fail(Invalid("bad duration unit"));
  }
  if (total.count() <= 0) return Fail(Invalid("duration must be positive"));
  return total;
}

// Writes one decoded parameter into cfg; when a key is repeated, the last one wins. An unknown
// "pool_" key is an error, so a misspelt setting is not silently ignored.
Status ApplyPoolParam(PoolConfig& cfg, const RawParam& p) {
  if (p.key == "pool_max_conns") {
    int n = 0;
    auto [ptr, ec] = std::from_chars(p.value.data(), p.value.data() + p.value.size(), n);
    // The parse must consume the whole value: "7x" stops at the x and is refused, as are an empty
    // text, a number too large for int, and 0.
    if (ec != std::errc() || ptr != p.value.data() + p.value.size() || n < 1) {
      return Fail(Invalid("pool_max_conns must be a positive integer"));
    }
    cfg.max_conns = n;
    return Ok();
  }
  if (p.key == "pool_max_conn_lifetime") {
    BRIMOTH_ASSIGN_OR_RETURN(cfg.max_conn_lifetime, ParseDurationText(p.value));
    return Ok();
  }
  if (p.key == "pool_max_conn_idle_time") {
    BRIMOTH_ASSIGN_OR_RETURN(cfg.max_conn_idle_time, ParseDurationText(p.value));
    return Ok();
  }
  return Fail(Invalid("unknown pool parameter " + p.key));
}

bool IsPoolParam(std::string_view key) { return key.starts_with("pool_"); }

}  // namespace

Result<PoolConfig> ParseConfig(std::string_view url) {
  if (url.empty()) return Fail(Invalid("empty URL"));
  PoolConfig cfg;
  // hardware_concurrency() may return 0 when the count is unknown; the lower bound of 4 covers
  // that as well.
  cfg.max_conns = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));

  std::string cleaned;
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
    auto q = url.find('?');
    cleaned.assign(url.substr(0, q));
    if (q != std::string_view::npos) {
      std::string_view query = url.substr(q + 1);
      std::vector<std::string> kept;
      while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) return Fail(Invalid("query parameter without value"));
        // The key is decoded before the prefix test, so a pool parameter is recognised even when
        // its name is written with escapes.
        BRIMOTH_ASSIGN_OR_RETURN(std::string key, PercentDecode(item.substr(0, eq)));
        if (IsPoolParam(key)) {
          BRIMOTH_ASSIGN_OR_RETURN(std::string value, PercentDecode(item.substr(eq + 1)));
          BRIMOTH_RETURN_IF_ERROR(ApplyPoolParam(cfg, RawParam{key, value, std::string(item)}));
        } else {
          // Kept exactly as written, still percent-encoded, because libpq decodes the cleaned URL
          // itself; decoding here would turn an escaped "&" into a separator.
          kept.emplace_back(item);
        }
      }
      for (std::size_t i = 0; i < kept.size(); ++i) cleaned += (i == 0 ? "?" : "&") + kept[i];
    }
  } else {
    BRIMOTH_ASSIGN_OR_RETURN(auto params, SplitKeyValue(url));
    for (const auto& p : params) {
      if (IsPoolParam(p.key)) {
        BRIMOTH_RETURN_IF_ERROR(ApplyPoolParam(cfg, p));
      } else {
        if (!cleaned.empty()) cleaned.push_back(' ');
        cleaned += p.key + "=" + QuoteValue(p.value);
      }
    }
    // Reached when the text holds only blanks or only "pool_" parameters.
    if (cleaned.empty()) return Fail(Invalid("no connection parameters"));
  }

  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(cleaned.c_str(), &errmsg);
  if (opts == nullptr) {
    if (errmsg) PQfreemem(errmsg);  // may quote the text, which may hold a password
    return Fail(Invalid("libpq refused the connection parameters"));
  }
  std::string options;
  bool has_encoding = false;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // libpq returns an entry for every keyword it knows, with a null value where the text did not
    // set it.
    if (o->val == nullptr) continue;
    std::string key = o->keyword;
    std::string val = o->val;
    // Held back so that the pinned settings can be joined to it below and "options" is added to
    // the values just once.
    if (key == "options") {
      options = val;
      continue;
    }
    if (key == "client_encoding") has_encoding = true;
    if (key == "connect_timeout") {
      int secs = 0;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), secs);
      if (ec != std::errc() || p != val.data() + val.size()) {
        // The option array belongs to this function, so this early return has to free it, as the
        // normal path does after the loop.
        PQconninfoFree(opts);
        return Fail(Invalid("connect_timeout must be an integer"));
      }
      // libpq treats 1 as 2 seconds; the async connect honours it through the Context.
      if (secs > 0) cfg.conn.connect_timeout = std::chrono::seconds(std::max(secs, 2));
    }
    cfg.conn.values.emplace_back(std::move(key), std::move(val));
  }
  PQconninfoFree(opts);
  // Appended last so that they win over the URL's own options. Every transaction of the store
  // is written for READ COMMITTED (its lock-then-read steps see what the lock holder
  // committed), so a server whose default is stricter must not change that.
  if (!options.empty()) options.push_back(' ');
  // The escaped blank keeps "read committed" together as one value; the server would otherwise
  // split the options there. Own options of "-c search_path=app" give that text, a blank, then
  // these two settings.
  options += "-c TimeZone=UTC -c default_transaction_isolation=read\\ committed";
  cfg.conn.values.emplace_back("options", options);
  // UTF8 is only a default: an encoding named in the connection text is kept.
  if (!has_encoding) cfg.conn.values.emplace_back("client_encoding", "UTF8");
  return cfg;
}

}  // namespace brimoth::db
