/*
 * Builds a Config from named settings and refuses at the first one that does not hold. LoadFrom
 * wraps the caller's Lookup in a Reader, which trims each value, and then passes the values
 * through checks and conversions in a fixed order, so the order decides which of several mistakes
 * is reported. Failures are built by Classified, which puts one sentinel first among the causes.
 * Secrets take a longer path: the variable gives a file path, ReadSecretFile reads and trims the
 * content, and the result is moved into a secret::Secret. CentralAddrsFromConsole stands apart and
 * derives the address from the console URL whenever it is asked.
 */
#include "src/central/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "src/base/duration.hpp"
#include "src/base/text.hpp"

namespace brimoth::config {
namespace {

// "<sentinel>: <detail>", with the sentinel (and any further cause) reachable through Is().
Error Classified(const Error& sentinel, std::string_view detail, std::vector<Error> more = {}) {
  // The sentinel's text also opens the message, as in "missing required configuration:
  // BRIMOTH_CENTRAL_DB_URL_FILE".
  std::vector<Error> causes{sentinel};
  for (auto& e : more) causes.push_back(std::move(e));
  std::string message = sentinel.Message();
  message += ": ";
  message += detail;
  return Error::WithCauses(std::move(message), std::move(causes));
}

// Takes the error number as an argument instead of reading errno, because a close() or an
// allocation before this call may change errno.
Error SystemError(std::string_view op, int err) {
  std::string message(op);
  message += ": ";
  message += std::error_code(err, std::generic_category()).message();
  return Error::New(std::move(message));
}

// Keeps a reference to the Lookup and no copy, so the Lookup must outlive the Reader. LoadFrom
// meets this by using a local Reader on its own parameter.
class Reader {
 public:
  explicit Reader(const Lookup& lookup) : lookup_(lookup) {}

  // Trimmed value; blank counts as unset.
  std::string Get(std::string_view name) const {
    // Calling an empty std::function would throw, so it is tested first and the process
    // environment takes its place.
    const std::string raw = lookup_ ? lookup_(name) : EnvironmentLookup(name);
    return std::string(TrimSpace(raw));
  }
  std::string GetOr(std::string_view name, std::string_view fallback) const {
    std::string v = Get(name);
    // A blank value gives the fallback too, so a setting with a default cannot be switched off by
    // setting it to blanks.
    return v.empty() ? std::string(fallback) : v;
  }

 private:
  const Lookup& lookup_;
};

// The messages name the variable and leave out the URL itself.
Status CheckRelayURL(const std::string& relay) {
  // A URI reference may be relative, so "relay.test" parses here with an empty scheme and is
  // refused by the wss test below, not as an invalid URL.
  auto parsed = boost::urls::parse_uri_reference(relay);
  if (!parsed) {
    return Fail(Classified(ErrInvalidValue, std::string("public relay URL must be a valid URL: ") +
                                                std::string(kEnvPublicRelay)));
  }
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "wss") {
    return Fail(Classified(ErrInvalidValue, std::string("public relay URL must use wss: ") +
                                                std::string(kEnvPublicRelay)));
  }
  return Ok();
}

// An unset variable gives the fallback without further checks; a set one must parse and be above
// zero.
Result<Duration> ReadInterval(const Reader& env, std::string_view name, Duration fallback) {
  const std::string text = env.Get(name);
  if (text.empty()) return fallback;
  auto parsed = ParseDuration(text);
  if (!parsed) {
    // The parser's error goes along as a second cause, so a caller can still ask for
    // ErrInvalidDuration.
    return Fail(
        Classified(ErrInvalidValue,
                   std::string(name) + " (" + QuoteText(text) + "): " + parsed.error().Message(),
                   {parsed.error()}));
  }
  // "0" parses well and stops here with "must be positive, got 0s"; this error has no parser error
  // to carry.
  if (*parsed <= Duration::zero()) {
    return Fail(Classified(
        ErrInvalidValue, std::string(name) + " must be positive, got " + FormatDuration(*parsed)));
  }
  return *parsed;
}

// A byte count: digits, then nothing or one of the units KiB, MiB, GiB.
Result<std::uint64_t> ReadBytes(const Reader& env, std::string_view name, std::uint64_t fallback) {
  const std::string text = env.Get(name);
  if (text.empty()) return fallback;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // What follows the digits must be exactly a unit: "10 MiB" leaves " MiB" with its space and
  // matches none.
  const std::string_view unit = std::string_view(text).substr(digits);
  // -1 marks an unknown unit and is tested before any shift, since shifting by a negative count is
  // undefined.
  int shift = -1;
  if (unit.empty()) shift = 0;
  if (unit == "KiB") shift = 10;
  if (unit == "MiB") shift = 20;
  if (unit == "GiB") shift = 30;
  std::uint64_t n = 0;
  // Without a leading digit there is no number, which refuses "MiB" and "-1".
  bool fits = digits > 0 && shift >= 0;
  for (std::size_t i = 0; fits && i < digits; ++i) {
    const auto d = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying whether n * 10 + d still fits. For 18446744073709551616 the last
    // step has n = 1844674407370955161 and d = 6, but the limit is (max - 6) / 10 =
    // 1844674407370955160, so it is refused; with a last digit of 5 the limit is one higher and
    // the number fits.
    fits = n <= (std::numeric_limits<std::uint64_t>::max() - d) / 10;
    n = n * 10 + d;
  }
  // The shift must not push bits out at the top. For GiB the largest n is max >> 30 = 17179869183,
  // so "17179869184GiB" is refused. The && keeps a shift of -1 from being evaluated.
  fits = fits && n <= (std::numeric_limits<std::uint64_t>::max() >> shift);
  if (!fits) {
    return Fail(Classified(ErrInvalidValue, std::string(name) + " (" + QuoteText(text) +
                                                "): want bytes, or a whole number of KiB, MiB "
                                                "or GiB"));
  }
  return n << shift;
}

// Addresses and CIDR ranges separated by commas or white space; an address stands for itself
// alone. An address with a zone is refused: no prefix holds one.
Result<std::vector<IPPrefix>> ReadTrustedProxies(const Reader& env) {
  // One pass over the text: skip separators, cut out an entry, turn it into a prefix, and stop at
  // the first bad entry. Order and duplicates are kept.
  const std::string text = env.Get(kEnvTrustedProxies);
  std::vector<IPPrefix> out;
  auto separator = [](char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of separators are skipped one by one, so " , ,\t" gives an empty list and no error.
    if (separator(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    const std::string_view entry = std::string_view(text).substr(i, end - i);
    i = end;
    // Only a starting value; each branch below replaces it.
    Result<IPPrefix> prefix = Fail(ErrInvalidIPText);
    if (entry.find('/') != std::string_view::npos) {
      prefix = ParsePrefix(entry);
    } else if (auto ip = ParseIP(entry); !ip) {
      prefix = Fail(ip.error());
    } else if (!ip->Zone().empty()) {
      prefix =
          Fail(Error::WithCauses("ip: an address with a zone is no range", {ErrInvalidIPText}));
    } else {
      prefix = IPPrefix(*ip, ip->BitLen());
    }
    if (!prefix) {
      return Fail(
          Classified(ErrInvalidValue,
                     std::string(kEnvTrustedProxies) + ": " + QuoteText(entry) +
                         " is neither an address nor a CIDR range: " + prefix.error().Message(),
                     {prefix.error()}));
    }
    out.push_back(std::move(*prefix));
  }
  return out;
}

// Secrets are short; a bound keeps a misnamed device (/dev/zero) from growing the read for ever.
constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;

// The trimmed content of the file at `path`; empty path, empty value. Only a regular file of at
// most kMaxSecretFileBytes is read: it is opened without blocking, so a FIFO or a device named
// by mistake is refused at once instead of stalling start-up.
Result<std::string> ReadSecretFile(std::string_view name, const std::string& path) {
  if (path.empty()) return std::string();
  const std::string where = std::string(name) + " (" + path + ")";
  // For failures without a sentinel of their own; the system error is kept as a further cause.
  auto failed = [&](std::string_view op, int err) {
    const Error sys = SystemError(op, err);
    return Fail(Classified(ErrSecretFileRead, where + ": " + sys.Message(), {sys}));
  };

  // With O_NONBLOCK a FIFO without a writer opens at once, O_NOCTTY keeps a terminal from becoming
  // the controlling one, and O_CLOEXEC keeps the descriptor out of executed programs.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, before building the message can overwrite errno.
    const int err = errno;
    if (err == ENOENT) return Fail(Classified(ErrSecretFileNotFound, where));
    if (err == EACCES || err == EPERM) return Fail(Classified(ErrSecretFilePermission, where));
    return failed("open", err);
  }
  struct stat st {};
  // Asks about the open descriptor and not the path, so the file that is checked is the one that
  // is read, even if the path is replaced in between.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failed("stat", err);
  }
  // A directory also opens for reading and is turned away here. Each return from here on must
  // close fd first.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Classified(ErrSecretFileRead, where + ": not a regular file"));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      const int err = errno;
      // A signal interrupted the read before any data came; try again.
      if (err == EINTR) continue;
      ::close(fd);
      if (err == EACCES || err == EPERM) return Fail(Classified(ErrSecretFilePermission, where));
      return failed("read", err);
    }
    content.append(buf, static_cast<std::size_t>(n));
    // Counts the bytes really read, before trimming, and does not rely on st_size. 65536 bytes
    // pass and 65537 are refused; content overshoots the limit by at most one buffer.
    if (content.size() > kMaxSecretFileBytes) {
      ::close(fd);
      return Fail(Classified(ErrSecretFileRead, where + ": larger than 64 KiB"));
    }
  }
  ::close(fd);

  std::string value(TrimSpace(content));
  // A file that was named but holds nothing but white space counts as a missing setting, not as a
  // failed read.
  if (value.empty()) {
    return Fail(Classified(ErrMissingRequired, std::string(name) + " is empty (" + path + ")"));
  }
  return value;
}

// A client id and its secret file come together or not at all.
Status CheckPair(const std::string& id, std::string_view id_name, const std::string& file,
                 std::string_view file_name) {
  // With both empty the provider is simply not configured, and ReadSecretFile then turns the empty
  // path into an empty secret.
  if (!id.empty() && file.empty()) {
    return Fail(Classified(ErrMissingRequired,
                           std::string(id_name) + " requires " + std::string(file_name)));
  }
  if (id.empty() && !file.empty()) {
    return Fail(Classified(ErrMissingRequired,
                           std::string(file_name) + " requires " + std::string(id_name)));
  }
  return Ok();
}

}  // namespace

std::string EnvironmentLookup(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  // The result is copied because a later setenv may invalidate the pointer. Unset and empty look
  // the same to callers.
  return v ? std::string(v) : std::string();
}

std::vector<std::string> Config::CentralAddrs() const {
  return CentralAddrsFromConsole(PublicConsole);
}

// The order of the steps is visible to users and tests: relay, intervals, byte count, proxies,
// database, GitHub, Google, mail key, session key. Moving a step changes which error is reported.
Result<Config> LoadFrom(const Lookup& lookup) {
  const Reader env(lookup);
  Config cfg;

  cfg.Listen = env.GetOr(kEnvListen, kDefaultListen);
  cfg.PublicConsole = env.GetOr(kEnvPublicConsole, kDefaultPublicConsole);
  cfg.PublicRelay = env.GetOr(kEnvPublicRelay, kDefaultPublicRelay);
  BRIMOTH_RETURN_IF_ERROR(CheckRelayURL(cfg.PublicRelay));

  cfg.MailFrom = env.GetOr(kEnvMailFrom, kDefaultMailFrom);
  // Only the path is stored; the file is not opened here.
  cfg.IPLocFile = env.Get(kEnvIPLocFile);

  BRIMOTH_ASSIGN_OR_RETURN(cfg.CleanupInterval,
                           ReadInterval(env, kEnvCleanupInterval, kDefaultCleanupInterval));
  BRIMOTH_ASSIGN_OR_RETURN(cfg.UpdateInterval,
                           ReadInterval(env, kEnvUpdateInterval, kDefaultUpdateInterval));
  BRIMOTH_ASSIGN_OR_RETURN(cfg.SuspendInterval,
                           ReadInterval(env, kEnvSuspendInterval, kDefaultSuspendInterval));
  BRIMOTH_ASSIGN_OR_RETURN(cfg.TrustCacheBytes,
                           ReadBytes(env, kEnvTrustCacheBytes, kDefaultTrustCacheBytes));
  BRIMOTH_ASSIGN_OR_RETURN(cfg.TrustedProxies, ReadTrustedProxies(env));

  const std::string db_file = env.Get(kEnvDatabaseURLFile);
  // Must come before ReadSecretFile, which takes an empty path as an optional secret left out and
  // would succeed with an empty URL.
  if (db_file.empty()) return Fail(Classified(ErrMissingRequired, kEnvDatabaseURLFile));
  BRIMOTH_ASSIGN_OR_RETURN(std::string db_url, ReadSecretFile(kEnvDatabaseURLFile, db_file));
  cfg.DatabaseURL = secret::Secret(std::move(db_url));

  cfg.GitHubClientID = env.Get(kEnvGitHubClientID);
  const std::string github_file = env.Get(kEnvGitHubSecretFile);
  // Checked before the file is read, so a secret file without its id is reported as such even when
  // the file does not exist.
  BRIMOTH_RETURN_IF_ERROR(
      CheckPair(cfg.GitHubClientID, kEnvGitHubClientID, github_file, kEnvGitHubSecretFile));
  BRIMOTH_ASSIGN_OR_RETURN(std::string github_secret,
                           ReadSecretFile(kEnvGitHubSecretFile, github_file));
  cfg.GitHubClientSecret = secret::Secret(std::move(github_secret));

  cfg.GoogleClientID = env.Get(kEnvGoogleClientID);
  const std::string google_file = env.Get(kEnvGoogleSecretFile);
  BRIMOTH_RETURN_IF_ERROR(
      CheckPair(cfg.GoogleClientID, kEnvGoogleClientID, google_file, kEnvGoogleSecretFile));
  BRIMOTH_ASSIGN_OR_RETURN(std::string google_secret,
                           ReadSecretFile(kEnvGoogleSecretFile, google_file));
  cfg.GoogleClientSecret = secret::Secret(std::move(google_secret));

  // Optional: no path gives an empty key, but a path that is given must lead to a readable file
  // with content.
  BRIMOTH_ASSIGN_OR_RETURN(std::string resend_key,
                           ReadSecretFile(kEnvResendKeyFile, env.Get(kEnvResendKeyFile)));
  cfg.ResendKey = secret::Secret(std::move(resend_key));
  BRIMOTH_ASSIGN_OR_RETURN(std::string session_key,
                           ReadSecretFile(kEnvSessionKeyFile, env.Get(kEnvSessionKeyFile)));
  cfg.SessionKey = secret::Secret(std::move(session_key));

  cfg.GitHub = GitHubEndpoints{
      .AuthURL = env.GetOr(kEnvGitHubAuthURL, kDefaultGitHubAuthURL),
      .TokenURL = env.GetOr(kEnvGitHubTokenURL, kDefaultGitHubTokenURL),
      .UserURL = env.GetOr(kEnvGitHubUserURL, kDefaultGitHubUserURL),
      .EmailsURL = env.GetOr(kEnvGitHubEmailsURL, kDefaultGitHubEmailsURL),
  };
  cfg.Google = GoogleEndpoints{
      .AuthURL = env.GetOr(kEnvGoogleAuthURL, kDefaultGoogleAuthURL),
      .TokenURL = env.GetOr(kEnvGoogleTokenURL, kDefaultGoogleTokenURL),
      .Issuer = env.GetOr(kEnvGoogleIssuer, kDefaultGoogleIssuer),
      .JWKSURL = env.GetOr(kEnvGoogleJWKSURL, kDefaultGoogleJWKSURL),
  };
  cfg.ResendAPIURL = env.GetOr(kEnvResendAPIURL, kDefaultResendAPIURL);
  // This and the support address are constants with no variable to override them.
  cfg.MailConsoleURL = std::string(kDefaultMailConsoleURL);
  cfg.SupportMail = std::string(kDefaultSupportMail);
  return cfg;
}

std::vector<std::string> CentralAddrsFromConsole(std::string_view console_url) {
  std::string_view s = TrimSpace(console_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);

  auto parsed = boost::urls::parse_uri_reference(s);
  if (!parsed || !parsed->has_authority()) return {};
  // After an authority the path is empty or begins with "/". The parser accepts "h:abc" as
  // host "h", an empty port and the path "abc"; such a text is no URL.
  const std::string_view path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') return {};
  const std::string_view host_port = parsed->encoded_host_and_port();

  std::string_view host = host_port;
  std::string_view port;
  // The last colon starts a port only if digits or nothing follow. For "[::1]" the tail is "1]",
  // so the whole text stays the host; for "console.example.com:" the empty tail drops the colon
  // and leaves no port.
  const auto colon = host_port.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view tail = host_port.substr(colon + 1);
    if (tail.find_first_not_of("0123456789") == std::string_view::npos) {
      host = host_port.substr(0, colon);
      port = tail;
    }
  }
  // Runs after the port is cut off, so "[::1]:8443" has become "[::1]" here and the result is
  // "::1:8443".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return {};
  if (port.empty()) return {std::string(host)};
  return {std::string(host) + ":" + std::string(port)};
}

}  // namespace brimoth::config
