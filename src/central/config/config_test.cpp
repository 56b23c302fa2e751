/*
 * Checks LoadFrom, CentralAddrsFromConsole and EnvironmentLookup from the outside. The LoadFrom
 * tests share a fixture with a temporary directory for secret files and a map that plays the
 * environment, so the real environment does not affect them. A test changes the map, then calls
 * Load for a good result or LoadError for a refusal, which also checks that the error belongs to
 * one class. Many tests compare whole messages and rely on the order in which LoadFrom judges
 * settings, so a change of wording or order in LoadFrom shows up here.
 */
#include "src/central/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "src/base/duration.hpp"
#include "src/base/testing/matchers.hpp"

namespace brimoth::config {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// GoogleTest makes a new fixture object for each test, so the map and the directory start fresh
// and tests cannot influence each other through them.
class LoadFromTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/brimoth_config_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The one setting without which nothing loads. With it in place each test starts from a
    // working configuration and adds only what it is about; the newline at the end is there to be
    // trimmed.
    env_[std::string(kEnvDatabaseURLFile)] = File("db_url", "postgres://app@db/central\n");
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full access again in case a test narrowed the directory's mode, since
    // removal needs it. Both calls report through ec, so a failed clean-up does not throw.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // The temporary stream is destroyed at the end of its statement, so the content is written and
  // the file closed before the path is returned. Using a name again replaces the earlier file.
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  Result<Config> Load() {
    // Uses find and not operator[], so asking for a variable does not add it to the map; a missing
    // one reads as empty, as a Lookup must answer.
    return LoadFrom([this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    });
  }

  // The error of a failing load, checked to wrap exactly the one expected sentinel.
  Error LoadError(const Error& sentinel) {
    auto got = Load();
    EXPECT_FALSE(got.has_value());
    // The expectation above has already failed the test; this value lets the caller go on to its
    // message comparison without reading an error that is not there.
    if (got.has_value()) return Error::New("loaded");
    const Error err = got.error();
    // Counting across the five sentinels catches an error that wraps two classes, which a test for
    // the expected one alone would let through.
    int classes = 0;
    for (const Error* s : {&ErrMissingRequired, &ErrInvalidValue, &ErrSecretFileNotFound,
                           &ErrSecretFilePermission, &ErrSecretFileRead}) {
      if (err.Is(*s)) ++classes;
    }
    EXPECT_EQ(classes, 1) << err.Message();
    EXPECT_TRUE(err.Is(sentinel)) << err.Message();
    return err;
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

// Also guards the literal values of the listen address, the intervals and the cache size, so
// changing one of those defaults must be done here too.
TEST_F(LoadFromTest, DefaultsWithOnlyTheDatabaseURL) {
  auto cfg = Load();
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->Listen, "127.0.0.1:8080");
  EXPECT_EQ(cfg->PublicConsole, kDefaultPublicConsole);
  EXPECT_EQ(cfg->PublicRelay, kDefaultPublicRelay);
  EXPECT_EQ(cfg->MailFrom, kDefaultMailFrom);
  EXPECT_EQ(cfg->DatabaseURL.Reveal(), "postgres://app@db/central");
  EXPECT_EQ(cfg->CleanupInterval, 1h);
  EXPECT_EQ(cfg->UpdateInterval, 15s);
  EXPECT_EQ(cfg->SuspendInterval, 10s);
  // 256 MiB, that is 268435456 bytes.
  EXPECT_EQ(cfg->TrustCacheBytes, 256u << 20);
  EXPECT_EQ(cfg->GitHubClientID, "");
  EXPECT_TRUE(cfg->GitHubClientSecret.Empty());
  EXPECT_EQ(cfg->GoogleClientID, "");
  EXPECT_TRUE(cfg->GoogleClientSecret.Empty());
  EXPECT_TRUE(cfg->ResendKey.Empty());
  EXPECT_TRUE(cfg->SessionKey.Empty());
  EXPECT_EQ(cfg->IPLocFile, "");
  EXPECT_EQ(cfg->GitHub.TokenURL, kDefaultGitHubTokenURL);
  EXPECT_EQ(cfg->Google.JWKSURL, kDefaultGoogleJWKSURL);
  EXPECT_EQ(cfg->ResendAPIURL, kDefaultResendAPIURL);
  EXPECT_EQ(cfg->SupportMail, kDefaultSupportMail);
  // Taken from the default console URL, which has no port, so the host stands alone.
  EXPECT_EQ(cfg->CentralAddrs(), std::vector<std::string>{"console.brimoth.io"});
}

// Mixes padded values, blank ones and secret files in a single load, to show that trimming applies
// to them alike.
TEST_F(LoadFromTest, ValuesAreTrimmedAndBlankMeansUnset) {
  env_[std::string(kEnvListen)] = "  0.0.0.0:9000\t";
  env_[std::string(kEnvPublicConsole)] = " \n ";
  // The scheme is accepted in capitals, and the expectation below shows that the stored URL keeps
  // them.
  env_[std::string(kEnvPublicRelay)] = " WSS://relay.test/ ";
  env_[std::string(kEnvCleanupInterval)] = " 1.5h ";
  // Blanks only, so the default of 15 seconds must come back and not a parse error.
  env_[std::string(kEnvUpdateInterval)] = "   ";
  env_[std::string(kEnvGitHubTokenURL)] = " http://127.0.0.1:9999/token ";
  env_[std::string(kEnvGoogleIssuer)] = "http://127.0.0.1:9998";
  env_[std::string(kEnvResendAPIURL)] = "http://127.0.0.1:9997";
  env_[std::string(kEnvGitHubClientID)] = " gh-id ";
  // Only the ends are trimmed: the line break inside the secret must survive.
  env_[std::string(kEnvGitHubSecretFile)] = File("gh", "  multi\nline secret \n\n");
  env_[std::string(kEnvSessionKeyFile)] = File("sk", std::string(32, 'k'));
  auto cfg = Load();
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->Listen, "0.0.0.0:9000");
  EXPECT_EQ(cfg->PublicConsole, kDefaultPublicConsole);
  EXPECT_EQ(cfg->PublicRelay, "WSS://relay.test/");
  EXPECT_EQ(cfg->CleanupInterval, 90min);
  EXPECT_EQ(cfg->UpdateInterval, 15s);
  EXPECT_EQ(cfg->GitHubClientID, "gh-id");
  EXPECT_EQ(cfg->GitHubClientSecret.Reveal(), "multi\nline secret");
  EXPECT_EQ(cfg->SessionKey.Reveal(), std::string(32, 'k'));
  EXPECT_EQ(cfg->GitHub.TokenURL, "http://127.0.0.1:9999/token");
  // Overriding the token URL must leave the other GitHub endpoints at their defaults.
  EXPECT_EQ(cfg->GitHub.AuthURL, kDefaultGitHubAuthURL);
  EXPECT_EQ(cfg->Google.Issuer, "http://127.0.0.1:9998");
  EXPECT_EQ(cfg->ResendAPIURL, "http://127.0.0.1:9997");
}

TEST_F(LoadFromTest, DatabaseURLFileIsRequired) {
  // Unset and blank paths must give the same message, which names the variable and has no path to
  // show.
  for (const std::string value : {"", "  "}) {
    env_[std::string(kEnvDatabaseURLFile)] = value;
    // A second mistake that LoadFrom would meet later; the expected message proves that the
    // database is judged before the GitHub pair.
    env_[std::string(kEnvGitHubClientID)] = "valid-later-but-unpaired";
    EXPECT_EQ(LoadError(ErrMissingRequired).Message(),
              "missing required configuration: BRIMOTH_CENTRAL_DB_URL_FILE");
  }
}

TEST_F(LoadFromTest, RelayURLMustBeWss) {
  env_.erase(std::string(kEnvDatabaseURLFile));  // the relay is judged first
  struct Case {
    std::string relay;
    std::string message;
  };
  const Case cases[] = {
      {"https://relay.test",
       "invalid configuration value: public relay URL must use wss: BRIMOTH_CENTRAL_PUBLIC_RELAY"},
      {"relay.test",
       "invalid configuration value: public relay URL must use wss: BRIMOTH_CENTRAL_PUBLIC_RELAY"},
      {"ws://relay.test",
       "invalid configuration value: public relay URL must use wss: BRIMOTH_CENTRAL_PUBLIC_RELAY"},
      {"wss://[::1",
       "invalid configuration value: public relay URL must be a valid URL: "
       "BRIMOTH_CENTRAL_PUBLIC_RELAY"},
      {":relay",
       "invalid configuration value: public relay URL must be a valid URL: "
       "BRIMOTH_CENTRAL_PUBLIC_RELAY"},
  };
  for (const auto& c : cases) {
    env_[std::string(kEnvPublicRelay)] = c.relay;
    EXPECT_EQ(LoadError(ErrInvalidValue).Message(), c.message) << c.relay;
  }
}

TEST_F(LoadFromTest, IntervalsMustParseAndBePositive) {
  struct Case {
    std::string_view name;
    std::string value;
    std::string message;
  };
  // The first three values parse but are not above zero and are shown in normalised form, "0" as
  // 0s. The last three fail in the parser, whose text follows the quoted value; quotes and control
  // characters appear escaped.
  const Case cases[] = {
      {kEnvCleanupInterval, "0",
       "invalid configuration value: BRIMOTH_CENTRAL_CLEANUP_INTERVAL must be positive, got 0s"},
      {kEnvUpdateInterval, "-1m30s",
       "invalid configuration value: BRIMOTH_CENTRAL_UPDATE_INTERVAL must be positive, got "
       "-1m30s"},
      {kEnvSuspendInterval, "-5s",
       "invalid configuration value: BRIMOTH_CENTRAL_SUSPEND_INTERVAL must be positive, got -5s"},
      {kEnvCleanupInterval, "10",
       "invalid configuration value: BRIMOTH_CENTRAL_CLEANUP_INTERVAL (\"10\"): missing unit in "
       "duration \"10\""},
      {kEnvSuspendInterval, "a\"b",
       "invalid configuration value: BRIMOTH_CENTRAL_SUSPEND_INTERVAL (\"a\\\"b\"): invalid "
       "duration \"a\\\"b\""},
      {kEnvUpdateInterval, "1\x01s",
       "invalid configuration value: BRIMOTH_CENTRAL_UPDATE_INTERVAL (\"1\\x01s\"): unknown "
       "unit \"\\x01s\" in duration \"1\\x01s\""},
  };
  env_.erase(std::string(kEnvDatabaseURLFile));  // intervals are judged before the database
  for (const auto& c : cases) {
    // The map is put back after each case. Otherwise a bad cleanup interval would stay and be
    // reported in place of the update or suspend interval under test.
    std::map<std::string, std::string> saved = env_;
    env_[std::string(c.name)] = c.value;
    const Error err = LoadError(ErrInvalidValue);
    EXPECT_EQ(err.Message(), c.message);
    // A value that parsed has no parser error behind it, so ErrInvalidDuration is expected only
    // for the other messages.
    if (c.message.find("must be positive") == std::string::npos) {
      EXPECT_TRUE(err.Is(ErrInvalidDuration)) << "parser error stays reachable";
    }
    env_ = saved;
  }

  // The first bad interval in the fixed order is the one reported.
  env_[std::string(kEnvSuspendInterval)] = "0";
  // Both are bad in different ways, and the update interval is read before the suspend interval.
  env_[std::string(kEnvUpdateInterval)] = "x";
  EXPECT_NE(LoadError(ErrInvalidValue).Message().find("BRIMOTH_CENTRAL_UPDATE_INTERVAL"),
            std::string::npos);
}

TEST_F(LoadFromTest, TrustCacheBytesTakeABinaryUnit) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> bytes;  // nullopt: refused
  };
  // The limits matter most: 18446744073709551615 is the largest 64-bit value, one more is refused
  // while reading digits, and 17179869184GiB is 2^34 * 2^30 = 2^64, which is refused at the shift.
  // The others cover fractions, a missing number, a sign, an inner space and an unknown unit.
  const Case cases[] = {
      {"0", 0},
      {" 1048576 ", 1048576},
      {"64KiB", 64u << 10},
      {"512MiB", 512u << 20},
      {"2GiB", std::uint64_t{2} << 30},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"17179869184GiB", std::nullopt},
      {"1.5GiB", std::nullopt},
      {"MiB", std::nullopt},
      {"-1", std::nullopt},
      {"10 MiB", std::nullopt},
      {"10mb", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same variable, so nothing has to be restored between them.
    env_[std::string(kEnvTrustCacheBytes)] = c.value;
    if (c.bytes) {
      auto cfg = Load();
      ASSERT_THAT(cfg, IsOk()) << c.value;
      EXPECT_EQ(cfg->TrustCacheBytes, *c.bytes) << c.value;
    } else {
      // Only the variable name is looked for, since the wording is the same for every refusal.
      EXPECT_NE(LoadError(ErrInvalidValue).Message().find("BRIMOTH_CENTRAL_TRUST_CACHE_BYTES"),
                std::string::npos)
          << c.value;
    }
  }
}

TEST_F(LoadFromTest, TrustedProxiesAreAddressesAndRanges) {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto defaults, Load());
  EXPECT_TRUE(defaults.TrustedProxies.empty()) << "none by default";
  struct Case {
    std::string value;
    std::vector<std::string> prefixes;  // empty with `bad` set: refused
    std::string bad = {};               // the entry the error names
  };
  const Case cases[] = {
      {"", {}},
      {" , ,\t", {}},
      {"10.0.0.0/8", {"10.0.0.0/8"}},
      {"192.0.2.7", {"192.0.2.7/32"}},
      {"2001:db8::/32", {"2001:db8::/32"}},
      {"2001:DB8::1", {"2001:db8::1/128"}},
      {"10.0.0.0/8,192.0.2.7 2001:db8::/32", {"10.0.0.0/8", "192.0.2.7/32", "2001:db8::/32"}},
      {" 10.0.0.1 ,\t 10.0.0.2\n", {"10.0.0.1/32", "10.0.0.2/32"}},
      {"::ffff:10.0.0.0/104", {"::ffff:10.0.0.0/104"}},
      {"10.0.0.300", {}, "10.0.0.300"},
      {"10.0.0.0/33", {}, "10.0.0.0/33"},
      {"10.0.0.0/8, proxy.internal", {}, "proxy.internal"},
      {"10.0.0.0/ 8", {}, "10.0.0.0/"},
      {"fe80::1%eth0", {}, "fe80::1%eth0"},
      {"10.0.0.0/8;10.1.0.0/16", {}, "10.0.0.0/8;10.1.0.0/16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env_[std::string(kEnvTrustedProxies)] = c.value;
    // Decided by bad and not by prefixes, because an empty prefix list is also the right result
    // for blank input.
    if (c.bad.empty()) {
      auto cfg = Load();
      ASSERT_THAT(cfg, IsOk());
      std::vector<std::string> got;
      for (const IPPrefix& p : cfg->TrustedProxies) got.push_back(p.String());
      EXPECT_EQ(got, c.prefixes);
    } else {
      const Error err = LoadError(ErrInvalidValue);
      // Holds for the parser's errors and for the refused zone alike, since both carry
      // ErrInvalidIPText as a cause.
      EXPECT_TRUE(err.Is(ErrInvalidIPText)) << err.Message();
      EXPECT_NE(err.Message().find(std::string(kEnvTrustedProxies) + ": \"" + c.bad + "\""),
                std::string::npos)
          << err.Message();
    }
  }
}

// Sets one half of a pair at a time for both providers, then a whole pair.
TEST_F(LoadFromTest, ProviderIDAndSecretFileComeTogether) {
  const std::string secret_file = File("provider", "s3cret");
  struct Case {
    std::string_view id_var, file_var;
    bool set_id;
    std::string message;
  };
  const Case cases[] = {
      {kEnvGitHubClientID, kEnvGitHubSecretFile, true,
       "missing required configuration: BRIMOTH_CENTRAL_GITHUB_CLIENT_ID requires "
       "BRIMOTH_CENTRAL_GITHUB_SECRET_FILE"},
      {kEnvGitHubClientID, kEnvGitHubSecretFile, false,
       "missing required configuration: BRIMOTH_CENTRAL_GITHUB_SECRET_FILE requires "
       "BRIMOTH_CENTRAL_GITHUB_CLIENT_ID"},
      {kEnvGoogleClientID, kEnvGoogleSecretFile, true,
       "missing required configuration: BRIMOTH_CENTRAL_GOOGLE_CLIENT_ID requires "
       "BRIMOTH_CENTRAL_GOOGLE_SECRET_FILE"},
      {kEnvGoogleClientID, kEnvGoogleSecretFile, false,
       "missing required configuration: BRIMOTH_CENTRAL_GOOGLE_SECRET_FILE requires "
       "BRIMOTH_CENTRAL_GOOGLE_CLIENT_ID"},
  };
  // set_id tells which half is set; the message must then name that half first and the absent one
  // after "requires".
  for (const auto& c : cases) {
    std::map<std::string, std::string> saved = env_;
    env_[std::string(c.set_id ? c.id_var : c.file_var)] = c.set_id ? "client" : secret_file;
    EXPECT_EQ(LoadError(ErrMissingRequired).Message(), c.message);
    // Without this the id from one case and the file from the next would form a complete pair, and
    // the load would succeed.
    env_ = saved;
  }

  env_[std::string(kEnvGoogleClientID)] = "gid";
  env_[std::string(kEnvGoogleSecretFile)] = secret_file;
  auto cfg = Load();
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->GoogleClientID, "gid");
  // The content arrived from the file and not the path; Equal compares it without revealing it.
  EXPECT_TRUE(cfg->GoogleClientSecret.Equal("s3cret"));
}

TEST_F(LoadFromTest, SecretFileFailures) {
  const std::string missing = (dir_ / "absent").string();
  // Three paths that fail at different steps: one cannot be opened, one is empty after trimming,
  // and one is a directory.
  const std::string empty = File("empty", "\n");
  const std::string dir = (dir_ / "adir").string();
  fs::create_directory(dir);

  env_[std::string(kEnvResendKeyFile)] = missing;
  EXPECT_EQ(LoadError(ErrSecretFileNotFound).Message(),
            "secret file not found: BRIMOTH_CENTRAL_RESEND_KEY_FILE (" + missing + ")");

  env_[std::string(kEnvResendKeyFile)] = empty;
  // The file exists and was read, so this counts as missing configuration and not as a read
  // failure.
  EXPECT_EQ(
      LoadError(ErrMissingRequired).Message(),
      "missing required configuration: BRIMOTH_CENTRAL_RESEND_KEY_FILE is empty (" + empty + ")");

  // The mail key is read before the session key, so its bad path has to go or it would be reported
  // again.
  env_.erase(std::string(kEnvResendKeyFile));
  env_[std::string(kEnvSessionKeyFile)] = dir;
  EXPECT_EQ(LoadError(ErrSecretFileRead).Message(),
            "failed to read secret file: BRIMOTH_CENTRAL_SESSION_KEY_FILE (" + dir +
                "): not a regular file");

  env_.erase(std::string(kEnvSessionKeyFile));
  // The required database file goes through the same reader as the optional secrets and gets the
  // same class and wording.
  env_[std::string(kEnvDatabaseURLFile)] = missing;
  EXPECT_EQ(LoadError(ErrSecretFileNotFound).Message(),
            "secret file not found: BRIMOTH_CENTRAL_DB_URL_FILE (" + missing + ")");
}

// Only a regular file of at most 64 KiB is a secret file. A FIFO with no writer would block a
// blocking open for ever, and /dev/zero never ends: both are refused at once.
TEST_F(LoadFromTest, SecretFileMustBeASmallRegularFile) {
  // No process opens this FIFO for writing; if the load blocked on it, the test would hang here.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Exactly at the limit and one byte past it, so a shift of the bound in either direction fails
  // the test.
  const std::string at_limit = File("at_limit", std::string(64 * 1024, 'k'));
  const std::string over_limit = File("over_limit", std::string(64 * 1024 + 1, 'k'));
  struct Case {
    std::string path;
    std::string detail;
  };
  for (const Case& c : {Case{fifo, "not a regular file"}, Case{"/dev/zero", "not a regular file"},
                        Case{over_limit, "larger than 64 KiB"}}) {
    SCOPED_TRACE(c.path);
    env_[std::string(kEnvSessionKeyFile)] = c.path;
    EXPECT_EQ(LoadError(ErrSecretFileRead).Message(),
              "failed to read secret file: BRIMOTH_CENTRAL_SESSION_KEY_FILE (" + c.path +
                  "): " + c.detail);
  }
  // This file must load, with its full 65536 bytes and nothing cut off.
  env_[std::string(kEnvSessionKeyFile)] = at_limit;
  auto cfg = Load();
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->SessionKey.Reveal().size(), 64u * 1024);
}

TEST_F(LoadFromTest, UnreadableSecretFileIsPermissionDenied) {
  const std::string locked = File("locked", "value");
  // Takes away every permission, so opening the file for reading fails for an ordinary user.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // mkdtemp makes the directory for its owner alone. The child may run as another user and must
  // get through it, or the database file would fail first.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // The database file is read before the session key, so the child needs to be able to read it.
  ASSERT_EQ(::chmod(env_[std::string(kEnvDatabaseURLFile)].c_str(), 0644), 0);
  env_[std::string(kEnvSessionKeyFile)] = locked;
  // The child exits with 0 when the error is as wanted, 1 when it is not and 2 when it cannot give
  // up its privileges. It changes the group before the user, because after setuid it would no
  // longer have the right to change the group.
  const std::string want =
      "secret file permission denied: BRIMOTH_CENTRAL_SESSION_KEY_FILE (" + locked + ")";
  // File modes do not bind the superuser, so the load runs in a child without privileges.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        auto got = Load();
        const bool ok = !got.has_value() && got.error().Is(ErrSecretFilePermission) &&
                        got.error().Message() == want;
        if (!ok)
          std::fprintf(stderr, "got: %s\n", got ? "a config" : got.error().Message().c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoadFromTest, ErrorsNeverShowSecretContent) {
  // A failure after the secrets were read must not carry them along.
  env_[std::string(kEnvDatabaseURLFile)] = File("db", "postgres://user:TOPSECRET@db/x");
  env_[std::string(kEnvGitHubClientID)] = "id";
  env_[std::string(kEnvGitHubSecretFile)] = File("gh", "TOPSECRET2");
  // The Google file has no client id, so the load fails there, after the database URL and the
  // GitHub secret were read.
  env_[std::string(kEnvGoogleSecretFile)] = File("go", "TOPSECRET3");
  const Error err = LoadError(ErrMissingRequired);
  // The common beginning of the three contents, so one search covers them all.
  EXPECT_EQ(err.Message().find("TOPSECRET"), std::string::npos);
}

TEST(CentralAddrsFromConsole, HostAndPort) {
  struct Case {
    std::string_view url;
    std::vector<std::string> want;
  };
  // The port is kept when it is digits, dropped when it is empty, and makes the URL yield nothing
  // when it is other text. User, password and path disappear, and IPv6 brackets are removed. A
  // text without "//", such as a bare host name, has no authority and yields nothing, as does a
  // URL with a port but no host.
  const Case cases[] = {
      {"https://console.example.com/", {"console.example.com"}},
      {"https://console.example.com:8443//", {"console.example.com:8443"}},
      {"  https://user:pw@console.example.com:8443/app  ", {"console.example.com:8443"}},
      {"https://[::1]:8443", {"::1:8443"}},
      {"https://[2001:db8::1]/", {"2001:db8::1"}},
      {"https://console.example.com:", {"console.example.com"}},
      {"http://10.0.0.5:80", {"10.0.0.5:80"}},
      {"console.example.com", {}},
      {"", {}},
      {"https://", {}},
      {"https://:8443", {}},
      {"https://exa mple.com", {}},
      {"https://h:abc", {}},
      {"https://h:80x/", {}},
      {"https://[::1]:x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CentralAddrsFromConsole(c.url), c.want) << c.url;
}

// Uses the real process environment, so the probe has a name of its own and is removed again
// before the end.
TEST(EnvironmentLookup, ReadsTheProcessEnvironment) {
  ::setenv("BRIMOTH_CENTRAL_CONFIG_TEST_PROBE", "v", 1);
  EXPECT_EQ(EnvironmentLookup("BRIMOTH_CENTRAL_CONFIG_TEST_PROBE"), "v");
  ::unsetenv("BRIMOTH_CENTRAL_CONFIG_TEST_PROBE");
  // An unset variable reads as an empty string, which LoadFrom treats like a blank one.
  EXPECT_EQ(EnvironmentLookup("BRIMOTH_CENTRAL_CONFIG_TEST_PROBE"), "");
}

}  // namespace
}  // namespace brimoth::config
