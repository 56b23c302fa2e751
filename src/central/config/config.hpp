// The server's settings, read once at start from the environment and from the secret files
// that the environment names. LoadFrom either gives a complete Config or refuses with an error
// that wraps exactly one of the five sentinels below, so callers can tell the class of problem
// without reading text. A secret's content never appears in an error; only names and paths do.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/error.hpp"
#include "src/base/ip.hpp"
#include "src/secret/secret.hpp"

namespace brimoth::config {

inline const Error ErrMissingRequired = Error::New("missing required configuration");
inline const Error ErrInvalidValue = Error::New("invalid configuration value");
inline const Error ErrSecretFileNotFound = Error::New("secret file not found");
inline const Error ErrSecretFilePermission = Error::New("secret file permission denied");
inline const Error ErrSecretFileRead = Error::New("failed to read secret file");

// Variable names.
inline constexpr std::string_view kEnvListen = "BRIMOTH_CENTRAL_LISTEN";
inline constexpr std::string_view kEnvPublicConsole = "BRIMOTH_CENTRAL_PUBLIC_CONSOLE";
inline constexpr std::string_view kEnvPublicRelay = "BRIMOTH_CENTRAL_PUBLIC_RELAY";
inline constexpr std::string_view kEnvDatabaseURLFile = "BRIMOTH_CENTRAL_DB_URL_FILE";
inline constexpr std::string_view kEnvSessionKeyFile = "BRIMOTH_CENTRAL_SESSION_KEY_FILE";
inline constexpr std::string_view kEnvGitHubClientID = "BRIMOTH_CENTRAL_GITHUB_CLIENT_ID";
inline constexpr std::string_view kEnvGitHubSecretFile = "BRIMOTH_CENTRAL_GITHUB_SECRET_FILE";
inline constexpr std::string_view kEnvGoogleClientID = "BRIMOTH_CENTRAL_GOOGLE_CLIENT_ID";
inline constexpr std::string_view kEnvGoogleSecretFile = "BRIMOTH_CENTRAL_GOOGLE_SECRET_FILE";
inline constexpr std::string_view kEnvResendKeyFile = "BRIMOTH_CENTRAL_RESEND_KEY_FILE";
inline constexpr std::string_view kEnvMailFrom = "BRIMOTH_CENTRAL_MAIL_FROM";
inline constexpr std::string_view kEnvIPLocFile = "BRIMOTH_CENTRAL_IPLOC_FILE";
inline constexpr std::string_view kEnvCleanupInterval = "BRIMOTH_CENTRAL_CLEANUP_INTERVAL";
inline constexpr std::string_view kEnvUpdateInterval = "BRIMOTH_CENTRAL_UPDATE_INTERVAL";
inline constexpr std::string_view kEnvSuspendInterval = "BRIMOTH_CENTRAL_SUSPEND_INTERVAL";
// Memory for replayed trust chains kept between decisions: bytes, or a whole number of KiB, MiB
// or GiB; 0 keeps none.
inline constexpr std::string_view kEnvTrustCacheBytes = "BRIMOTH_CENTRAL_TRUST_CACHE_BYTES";
// Reverse proxies whose X-Forwarded-For gives the client address: addresses and CIDR ranges,
// IPv4 or IPv6, separated by commas or white space. Empty: the client is always the TCP peer.
inline constexpr std::string_view kEnvTrustedProxies = "BRIMOTH_CENTRAL_TRUSTED_PROXIES";
// Endpoint overrides, so that a test or staging server can talk to local stand-ins of the
// sign-in providers and the mail API.
inline constexpr std::string_view kEnvGitHubAuthURL = "BRIMOTH_CENTRAL_GITHUB_AUTH_URL";
inline constexpr std::string_view kEnvGitHubTokenURL = "BRIMOTH_CENTRAL_GITHUB_TOKEN_URL";
inline constexpr std::string_view kEnvGitHubUserURL = "BRIMOTH_CENTRAL_GITHUB_USER_URL";
inline constexpr std::string_view kEnvGitHubEmailsURL = "BRIMOTH_CENTRAL_GITHUB_EMAILS_URL";
inline constexpr std::string_view kEnvGoogleAuthURL = "BRIMOTH_CENTRAL_GOOGLE_AUTH_URL";
inline constexpr std::string_view kEnvGoogleTokenURL = "BRIMOTH_CENTRAL_GOOGLE_TOKEN_URL";
inline constexpr std::string_view kEnvGoogleIssuer = "BRIMOTH_CENTRAL_GOOGLE_ISSUER";
inline constexpr std::string_view kEnvGoogleJWKSURL = "BRIMOTH_CENTRAL_GOOGLE_JWKS_URL";
inline constexpr std::string_view kEnvResendAPIURL = "BRIMOTH_CENTRAL_RESEND_API_URL";

// Built-in values.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:8080";
inline constexpr std::string_view kDefaultPublicConsole = "https://console.brimoth.io";
inline constexpr std::string_view kDefaultPublicRelay = "wss://relay.brimoth.io";
inline constexpr std::string_view kDefaultMailFrom = "brimoth <no-reply@brimoth.io>";
inline constexpr Duration kDefaultCleanupInterval = std::chrono::hours(1);
inline constexpr Duration kDefaultUpdateInterval = std::chrono::seconds(15);
inline constexpr Duration kDefaultSuspendInterval = std::chrono::seconds(10);
inline constexpr std::uint64_t kDefaultTrustCacheBytes = std::uint64_t{256} << 20;
// What mails link to and name as the contact; texts of the mails, not the server's own URL.
inline constexpr std::string_view kDefaultMailConsoleURL = "https://console.brimoth.io";
inline constexpr std::string_view kDefaultSupportMail = "support@brimoth.io";

inline constexpr std::string_view kDefaultGitHubAuthURL =
    "https://github.com/login/oauth/authorize";
inline constexpr std::string_view kDefaultGitHubTokenURL =
    "https://github.com/login/oauth/access_token";
inline constexpr std::string_view kDefaultGitHubUserURL = "https://api.github.com/user";
inline constexpr std::string_view kDefaultGitHubEmailsURL = "https://api.github.com/user/emails";
inline constexpr std::string_view kDefaultGoogleAuthURL =
    "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kDefaultGoogleTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kDefaultGoogleIssuer = "https://accounts.google.com";
inline constexpr std::string_view kDefaultGoogleJWKSURL =
    "https://www.googleapis.com/oauth2/v3/certs";
inline constexpr std::string_view kDefaultResendAPIURL = "https://api.resend.com";

struct GitHubEndpoints {
  std::string AuthURL;
  std::string TokenURL;
  std::string UserURL;
  std::string EmailsURL;
};

struct GoogleEndpoints {
  std::string AuthURL;
  std::string TokenURL;
  std::string Issuer;
  std::string JWKSURL;
};

struct Config {
  std::string Listen;
  std::string PublicConsole;
  std::string PublicRelay;
  secret::Secret DatabaseURL;
  std::string GitHubClientID;
  secret::Secret GitHubClientSecret;
  std::string GoogleClientID;
  secret::Secret GoogleClientSecret;
  secret::Secret ResendKey;  // empty: mails are only logged
  std::string MailFrom;
  secret::Secret SessionKey;  // empty, or the web-session key (its length is checked by its user)
  Duration CleanupInterval{};
  std::string IPLocFile;  // empty: no location lookups
  Duration UpdateInterval{};
  Duration SuspendInterval{};
  std::uint64_t TrustCacheBytes = 0;
  // Each address of the setting as a prefix of its full length; empty: none trusted.
  std::vector<IPPrefix> TrustedProxies;

  GitHubEndpoints GitHub;
  GoogleEndpoints Google;
  std::string ResendAPIURL;    // base URL of the mail API
  std::string MailConsoleURL;  // console base URL that mails link to
  std::string SupportMail;     // support address shown in mails

  // CentralAddrsFromConsole of PublicConsole.
  std::vector<std::string> CentralAddrs() const;
};

// Value of a variable, empty when unset.
using Lookup = std::function<std::string(std::string_view name)>;

// The process environment as a Lookup.
std::string EnvironmentLookup(std::string_view name);

// Reads every setting through `lookup` (the process environment when empty) and checks it.
// The first failure is returned and no Config is made.
Result<Config> LoadFrom(const Lookup& lookup = {});

// The central address list handed to nodes: one element, host or host:port, from the console
// URL (an IPv6 literal without brackets), or nothing when the URL has no host.
std::vector<std::string> CentralAddrsFromConsole(std::string_view console_url);

}  // namespace brimoth::config
