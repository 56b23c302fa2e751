// The command line, start-up against the test database, and the two ways a server ends.
#include "cmd/brimoth-central/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/brimoth-central/routes.hpp"
#include "cmd/brimoth-central/testing/env.hpp"
#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/relay/relay.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/net/testing/http.hpp"

namespace brimoth::central {
namespace {

using testing::Env;
using testing::LookupOf;

// A stdio stream whose whole content can be read back.
class Capture {
 public:
  // std::tmpfile gives an unnamed file that disappears when it is closed, so the destructor's
  // fclose is all the clean-up a capture needs.
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  std::string Text() {
    // Pending output has to reach the file before the position moves back to the start. Each call
    // rewinds first, so Text can be called repeatedly and gives the whole content every time, as
    // the admin test does with `err`.
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    // fread gives the number of bytes read, and only that many are appended; a count of 0, at the
    // end of the file, ends the loop.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

// One request on its own connection as a browser's navigation; status 0 when nothing answers.
net::testing::Response Send(std::uint16_t port, std::string_view method, std::string_view target) {
  // The Accept header is what marks the request as a page navigation, so a path that the console
  // also handles can be answered differently from a plain API call.
  return net::testing::Exchange(port,
                                net::testing::Request(method, target, {{"Accept", "text/html"}}));
}

// Runs one command line with `env` as its entire configuration. The server context is Background,
// which is never cancelled, so this helper suits only commands that return by themselves,
// including a server start that fails.
int Dispatch(std::vector<std::string> args, Env env, Capture& out, Capture& err) {
  return dispatch(args, LookupOf(std::move(env)), out.file(), err.file(),
                  [] { return Context::Background(); });
}

// The extra word after "version" must change neither the output nor the exit status, and the line
// stays the same under a Korean locale.
TEST(DispatchTest, VersionWordsPrintTheVersionLineAndIgnoreFurtherArguments) {
  const std::string line = "brimoth-central " + std::string(BuildVersion()) + "\n";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"version", "extra"}, {"--version"}, {"-v"}}) {
    // Fresh captures for each spelling, since the text of an earlier round would otherwise still
    // be in the stream.
    Capture out, err;
    EXPECT_EQ(Dispatch(args, {{"LANG", "ko_KR.UTF-8"}}, out, err), 0) << args[0];
    EXPECT_EQ(out.Text(), line);
    EXPECT_EQ(err.Text(), "");
  }
}

TEST(DispatchTest, VersionLineThatCannotBeWrittenExitsOne) {
  // On Linux, /dev/full opens normally and fails each write with ENOSPC. Stdio buffers a line this
  // short, so the error shows only at a flush: the command has to flush `out` before it decides on
  // its exit status.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  Capture err;
  int code = dispatch(std::vector<std::string>{"version"}, LookupOf({}), full, err.file(),
                      [] { return Context::Background(); });
  std::fclose(full);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err.Text(), "write version: No space left on device\n");
}

// Each case has no database URL file configured, so the server path fails while loading the
// configuration and dispatch returns instead of serving.
TEST(DispatchTest, StartupFailureIsPrintedOnceInTheOperatorLanguage) {
  // The cause stays in English in both languages; only the prefix before it is translated.
  const std::string cause =
      "load config: missing required configuration: BRIMOTH_CENTRAL_DB_URL_FILE\n";
  struct Case {
    std::vector<std::string> args;
    Env env;
    // The cases show the choice of language: English with nothing set, Korean from LANG, and
    // BRIMOTH_LANG=en winning over a Korean LANG.
    std::string want;
  } cases[] = {
      {{}, {}, "server execution failed: " + cause},
      // Only the exact word "admin" is the operator command; anything else runs the server.
      {{"ADMIN"}, {}, "server execution failed: " + cause},
      {{"--help"}, {{"LANG", "ko_KR.UTF-8"}}, "서버 실행 실패: " + cause},
      {{"serve"},
       {{"BRIMOTH_LANG", "en"}, {"LANG", "ko_KR.UTF-8"}},
       "server execution failed: " + cause},
  };
  for (const auto& c : cases) {
    Capture out, err;
    EXPECT_EQ(Dispatch(c.args, c.env, out, err), 1);
    // Comparing the whole text, not just a part, is what proves that the failure is printed a
    // single time.
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(out.Text(), "");
  }
}

TEST(DispatchTest, AdminAloneIsTheOperatorCommandAndPrintsItsErrorAsIs) {
  Capture out, err;
  EXPECT_EQ(Dispatch({"admin"}, {}, out, err), 1);
  // The message starts directly with the usage text, without the "server execution failed: "
  // prefix that a failed server start gets.
  EXPECT_TRUE(err.Text().starts_with("usage: brimoth-central admin ")) << err.Text();
  EXPECT_TRUE(err.Text().ends_with("\n"));
  EXPECT_EQ(out.Text(), "");
}

TEST(StartFailureTest, UnreachableDatabaseStopsStartup) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("brimoth-start-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // PostgreSQL takes a host that begins with a slash as the directory of a Unix socket. This
  // directory is never created, so the connection fails at once and without any network.
  std::ofstream(dir / "db") << "postgresql:///none?host=" << (dir / "no-such-socket-dir").string()
                            << "\n";
  LogCapture log;
  Status st = start(Context::Background(), log.Writer(),
                    LookupOf({{"BRIMOTH_CENTRAL_DB_URL_FILE", (dir / "db").string()}}));
  // Removed before the assertions, because a failing ASSERT returns from the test and would leave
  // the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_THAT(st, ErrorMessage(::testing::StartsWith("open store: ")));
  // The socket directory occurs only inside the URL, so finding it in the message would mean that
  // part of the URL was copied there.
  EXPECT_EQ(st.error().Message().find("no-such-socket-dir"), std::string::npos)
      << "the database URL must not appear in the error";
  // The failure travels only in the returned status; start logs nothing of its own, which leaves
  // the printing to its caller.
  EXPECT_EQ(log.Text(), "");
}

// The log up to the shutdown. A worker whose pass is in flight when the workers are told to stop
// logs that pass as failed; only what comes before the shutdown shows real faults.
std::string BeforeShutdown(const std::string& text) {
  // Without a shutdown line, find gives npos and substr(0, npos) is the whole text, so nothing is
  // hidden from the caller's check.
  return text.substr(0, text.find(R"("msg":"shutting down brimoth-central")"));
}

// Adds to the test database a private directory holding the database URL file, and leaves room
// there for a session key. Tests pass these paths through the lookup, the way an operator's
// environment would.
class StartTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because url() is read below to write the URL file.
    StoreTest::SetUp();
    // Process id plus test name keeps the directories apart both between processes and between
    // tests of one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("brimoth-start-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "db-url") << url() << "\n";
    ::chmod((dir_ / "db-url").c_str(), 0600);
  }
  void TearDown() override {
    // The reverse of SetUp: this fixture's own files go first, then the base class ends its part.
    std::filesystem::remove_all(dir_);
    StoreTest::TearDown();
  }
  std::filesystem::path dir_;
};

TEST_F(StartTest, ServesUntilTheContextEndsThenShutsDownInOrder) {
  // Port 0 lets the system pick a free port. The socket listens before the server thread exists,
  // so early requests wait in its backlog until the server accepts them, and the test needs no
  // readiness check.
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->Port();

  startOptions options;
  options.listener = std::move(*listener);
  bool sawServer = false;
  // A second owner of the relay, so that its state can still be asked after start has returned and
  // the server is gone.
  std::shared_ptr<relay::Relay> relaySvc;
  options.onServer = [&](Server& s) {
    // A locator is expected even though the location file is missing: a failed load leaves a
    // disabled lookup in place, not a null pointer.
    sawServer = s.locator() != nullptr;
    relaySvc = s.relay();
  };

  auto [ctx, cancel] = WithCancel(Context::Background());
  LogCapture log;
  // Begins as a failure, so the IsOk check after the join can pass only through the value that
  // start returned.
  Status result = Fail(Error::New("not returned"));
  // The context is copied into the thread by an init-capture, while the rest is captured by
  // reference; those locals stay valid because the thread is joined before the test ends.
  std::thread server([&, ctx = ctx] {
    result = start(ctx, log.Writer(),
                   LookupOf({{"BRIMOTH_CENTRAL_DB_URL_FILE", (dir_ / "db-url").string()},
                             {"BRIMOTH_CENTRAL_IPLOC_FILE", (dir_ / "missing.csv").string()}}),
                   std::move(options));
  });

  net::testing::Response health = Send(port, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");

  net::testing::Response api = Send(port, "GET", "/api/v1/no-such-thing");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, R"({"error":{"code":"not_found","msg_key":"errors.not_found"}})");

  // The enrollment service holds its paths (POST only); without a session key or provider
  // there is no identity service, so its paths fall through.
  EXPECT_EQ(Send(port, "GET", "/api/v1/enroll").status, 405);
  net::testing::Response me = Send(port, "GET", "/api/v1/me");
  EXPECT_EQ(me.status, 404);
  EXPECT_EQ(me.body, R"({"error":{"code":"not_found","msg_key":"errors.not_found"}})");
  // The CLI sign-in service answers its routes.
  net::testing::Response version = Send(port, "GET", "/api/v1/version");
  EXPECT_EQ(version.status, 200);
  const std::string v(BuildVersion());
  // With no release set up by this test, latest, minimum and warn all equal the version of the
  // running executable.
  EXPECT_EQ(version.body,
            R"({"latest":")" + v + R"(","minimum":")" + v + R"(","warn":")" + v + "\"}\n");

  net::testing::Response page = Send(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.Get("Content-Type").find("text/html"), std::string::npos)
      << page.headers.Get("Content-Type");

  // The relay is built and mounted: its ticket endpoint refuses a call that is not JSON.
  net::testing::Response ticket = Send(port, "POST", "/relay/ticket");
  EXPECT_EQ(ticket.status, 403);
  EXPECT_EQ(ticket.body, R"({"error":{"code":"forbidden","msg_key":"auth.csrf","args":{}}})");
  // onServer runs before the server does, so after the answered requests above the pointer has
  // been set.
  ASSERT_NE(relaySvc, nullptr);
  // Checked while serving, so that the true value after the join can be put down to the shutdown.
  EXPECT_FALSE(relaySvc->Closing());

  cancel();
  server.join();
  // Ending the context is the ordinary way to stop, so it gives no error.
  EXPECT_THAT(result, IsOk());
  EXPECT_TRUE(sawServer);
  EXPECT_TRUE(relaySvc->Closing()) << "the shutdown closes the relay";

  const std::string text = log.Text();
  // The offsets of the four messages in the log stand for their order in time.
  size_t warn = text.find(
      R"("level":"WARN",)"
      R"("msg":"failed to load ip location database; continuing with disabled lookup","path":")");
  size_t starting = text.find(R"("msg":"starting brimoth-central","listen":"127.0.0.1:)" +
                              std::to_string(port) + "\"");
  size_t stopping = text.find(R"("msg":"shutting down brimoth-central")");
  size_t done = text.find(R"("msg":"brimoth-central shutdown complete")");
  EXPECT_NE(warn, std::string::npos) << text;
  EXPECT_NE(starting, std::string::npos) << text;
  EXPECT_NE(text.find(R"("database_url":"[REDACTED]")"), std::string::npos) << text;
  EXPECT_EQ(text.find(url()), std::string::npos) << "the database URL leaked into the log";
  // A missing message gives npos, the largest size_t, and could pass on the right of a "less
  // than". For `stopping` the next comparison catches that, as npos is less than nothing; `done`
  // is last, so it has its own check against npos.
  EXPECT_LT(warn, starting);
  EXPECT_LT(starting, stopping);
  EXPECT_LT(stopping, done);
  EXPECT_NE(done, std::string::npos);

  // The pool is closed and nothing listens any more.
  EXPECT_EQ(Send(port, "GET", "/healthz").status, 0);
}

TEST_F(StartTest, SessionKeyBringsTheIdentityServiceAndItsCleanup) {
  // The key is 32 characters, and the newline after it is trimmed before the length is checked.
  std::ofstream(dir_ / "key") << "0123456789abcdef0123456789abcdef\n";
  ::chmod((dir_ / "key").c_str(), 0600);
  // The user comes first because the session and the pending device below both refer to u_1.
  Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@example.com', true)");
  // The session ended a day ago and the device a minute ago, so both rows are due for removal at
  // the first clean-up pass.
  Sql("INSERT INTO web_sessions (id_hash, user_id, created_at, last_seen_at, expires_at) "
      "VALUES ('\\x01', 'u_1', now() - interval '2 days', now(), now() - interval '1 day')");
  Sql("INSERT INTO pending_devices (id, user_id, pair_code, device_rec, expires_at) VALUES "
      "('pdv_1', 'u_1', 'BCDF-GHJK', '{}', now() - interval '1 minute')");
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->Port();
  startOptions options;
  options.listener = std::move(*listener);
  auto [ctx, cancel] = WithCancel(Context::Background());
  LogCapture log;
  Status result = Fail(Error::New("not returned"));
  std::thread server([&, ctx = ctx] {
    result = start(ctx, log.Writer(),
                   LookupOf({{"BRIMOTH_CENTRAL_DB_URL_FILE", (dir_ / "db-url").string()},
                             {"BRIMOTH_CENTRAL_SESSION_KEY_FILE", (dir_ / "key").string()}}),
                   std::move(options));
  });
  net::testing::Response me = Send(port, "GET", "/api/v1/me");
  // 401 and not 404: the route now exists and asks for a sign-in, whereas the test without a
  // session key gets the general 404 for the same path.
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.body,
            R"({"error":{"code":"unauthenticated","msg_key":"auth.unauthenticated","args":{}}})");
  // The pairing service comes with it, behind the console's fallback for browser navigations
  // (the stand-in console has no page of that name: its own plain-text 404).
  net::testing::Response navigation = Send(port, "GET", "/devices/pending/ABCD-EFGH");
  EXPECT_EQ(navigation.status, 404);
  EXPECT_EQ(navigation.body, "404 page not found\n");
  // The same pairing lookup under the API prefix does reach the service, which asks for a sign-in
  // in its own error format.
  net::testing::Response pairing = Send(port, "GET", "/api/v1/devices/pending/ABCD-EFGH");
  EXPECT_EQ(pairing.status, 401);
  EXPECT_EQ(pairing.body,
            "{\"error\":{\"code\":\"UNAUTHORIZED\",\"msg_key\":\"errors.unauthorized\","
            "\"args\":{}}}\n");
  // The start-time clean-up runs beside the server: stopping before it is done would cancel it.
  for (int i = 0; i < 500 && Count("SELECT count(*) FROM web_sessions") +
                                     Count("SELECT count(*) FROM pending_devices") !=
                                 0;
       ++i) {
    // At most 500 rounds of 20 ms, about 10 s; the loop ends as soon as the two counts add up to
    // 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  cancel();
  server.join();
  EXPECT_THAT(result, IsOk());
  // Counted again because the loop also ends quietly when its rounds run out.
  EXPECT_EQ(Count("SELECT count(*) FROM web_sessions"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM pending_devices"), 0);
  EXPECT_EQ(BeforeShutdown(log.Text()).find(R"("level":"ERROR")"), std::string::npos) << log.Text();
}

TEST_F(StartTest, RefusedSessionKeyClosesThePoolAndStopsStartup) {
  std::ofstream(dir_ / "key") << "0123456789abcdef0123456789abcde\n";  // 31 bytes
  ::chmod((dir_ / "key").c_str(), 0600);
  // Keeps a copy of the store that start works with, so that the test can ask about the pool after
  // start has returned.
  store::Store opened;
  startOptions options;
  options.openStore = [&](const Context& ctx, const secret::Secret& url) -> Result<store::Store> {
    // The hook opens the database in the ordinary way; all it adds is the copy for the test.
    auto s = store::Store::Open(ctx, url.Reveal());
    if (s) opened = *s;
    return s;
  };
  LogCapture log;
  Status st = start(Context::Background(), log.Writer(),
                    LookupOf({{"BRIMOTH_CENTRAL_DB_URL_FILE", (dir_ / "db-url").string()},
                              {"BRIMOTH_CENTRAL_SESSION_KEY_FILE", (dir_ / "key").string()}}),
                    std::move(options));
  // The message is matched in full: it names the setting and the length found, 31, but not the
  // content of the key.
  ASSERT_THAT(
      st,
      ErrorMessage(
          "initialize authentication: auth: session key must be exactly 32 bytes after trimming "
          "(got 31): BRIMOTH_CENTRAL_SESSION_KEY_FILE"));
  // The copy shares its pool with the store that start held, so a Ping that fails here shows that
  // start closed the pool on its error path.
  EXPECT_FALSE(opened.Ping(Context::Background())) << "the pool is still open";
}

// With the identity service built and its clean-up set, a listen failure still ends start-up
// with the error and the pool closed.
TEST_F(StartTest, ListenFailureClosesThePoolAndReturnsTheError) {
  std::ofstream(dir_ / "key") << "0123456789abcdef0123456789abcdef\n";
  ::chmod((dir_ / "key").c_str(), 0600);
  // Holds the port for the whole test, so the server's own attempt to listen on the same address
  // must fail.
  auto taken = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  store::Store opened;
  startOptions options;
  // No listener is given in these options, which makes the server open the configured address
  // itself.
  options.openStore = [&](const Context& ctx, const secret::Secret& url) -> Result<store::Store> {
    auto s = store::Store::Open(ctx, url.Reveal());
    if (s) opened = *s;
    return s;
  };
  LogCapture log;
  Status st = start(Context::Background(), log.Writer(),
                    LookupOf({{"BRIMOTH_CENTRAL_DB_URL_FILE", (dir_ / "db-url").string()},
                              {"BRIMOTH_CENTRAL_SESSION_KEY_FILE", (dir_ / "key").string()},
                              {"BRIMOTH_CENTRAL_LISTEN", taken->LocalAddress()}}),
                    std::move(options));
  ASSERT_THAT(st,
              ErrorMessage(::testing::StartsWith("server: listen on " + taken->LocalAddress())));
  EXPECT_FALSE(opened.Ping(Context::Background())) << "the pool is still open";
  // The "starting" line belongs after a successful listen, so an operator never reads it for a
  // server that could not open its address.
  EXPECT_EQ(log.Text().find("starting brimoth-central"), std::string::npos) << log.Text();
}

// The workers run from the start: their first passes are logged, and the shutdown ends them.
TEST_F(StartTest, WorkersRunTheirFirstPassesAtStart) {
  // Published an hour ago, so the release already counts as out when the first pass looks for it.
  Sql("INSERT INTO releases (version, published_at) VALUES ('1.4.0', now() - interval '1 hour')");
  Sql("INSERT INTO workspaces (id, name, suspended_at) VALUES ('ws_s', 's', now())");
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  startOptions options;
  options.listener = std::move(*listener);
  std::shared_ptr<relay::Relay> relaySvc;
  // Takes a share of the relay so the test can question it directly, without going through HTTP.
  options.onServer = [&](Server& s) { relaySvc = s.relay(); };
  auto [ctx, cancel] = WithCancel(Context::Background());
  LogCapture log;
  Status result = Fail(Error::New("not returned"));
  std::thread server([&, ctx = ctx] {
    result = start(ctx, log.Writer(),
                   LookupOf({{"BRIMOTH_CENTRAL_DB_URL_FILE", (dir_ / "db-url").string()}}),
                   std::move(options));
  });
  const std::string loaded =
      R"("msg":"staged update release loaded","version":"1.4.0","paused":false,"security":false)";
  const std::string suspended =
      R"("msg":"workspace suspended by operator; relay connections and sessions are blocked",)"
      R"("workspace_id":"ws_s")";
  // Waits up to about 10 s (1000 rounds of 10 ms) for both lines. The two workers run
  // independently, so either line may come first.
  for (int i = 0; i < 1000; ++i) {
    std::string t = log.Text();
    if (t.find(loaded) != std::string::npos && t.find(suspended) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The relay asks the watcher.
  ASSERT_NE(relaySvc, nullptr);
  // Asked only after the wait, since the answer depends on what the watcher's first pass read from
  // the database. The second workspace shows that the relay does not simply refuse everyone.
  EXPECT_TRUE(relaySvc->Suspended("ws_s"));
  EXPECT_FALSE(relaySvc->Suspended("ws_other"));
  cancel();
  server.join();
  EXPECT_THAT(result, IsOk());
  const std::string text = log.Text();
  // Repeated after the join because the wait above gives up without failing the test.
  EXPECT_NE(text.find(loaded), std::string::npos) << text;
  EXPECT_NE(text.find(suspended), std::string::npos) << text;
  // Looks for the word "failed" at any level, which is wider than a search for ERROR lines.
  EXPECT_EQ(BeforeShutdown(text).find("failed"), std::string::npos) << text;
}

// A configuration with just the listen address set, for tests that build the server through
// NewServer and so skip start and its loading of settings.
config::Config ConfigListeningOn(std::string address) {
  config::Config cfg;
  cfg.Listen = std::move(address);
  return cfg;
}

TEST(ServerRunTest, ListenAddressInUseIsNamedInTheError) {
  auto taken = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  // With no store there is no pool, and the staged-update and suspended-workspace workers are not
  // built, so Run gets straight to opening the address.
  Server s = NewServer(ConfigListeningOn(taken->LocalAddress()), nullptr, nullptr, {}, {},
                       std::nullopt, {});
  // The context never ends, so Run returns here only because listening fails.
  Status st = s.Run(Context::Background());
  ASSERT_THAT(
      st, ErrorMessage(::testing::StartsWith("server: listen on " + taken->LocalAddress() + ": ")));
}

// The HTTP server writes to the process log: a handler failure is no silent 500.
TEST(ServerRunTest, HandlerFailuresReachTheProcessLog) {
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->Port();
  // The exception leaves the handler; the HTTP server has to catch it, answer 500 and log its
  // text.
  net::Handler failing = [](net::ResponseWriter&, net::Request&) {
    throw std::runtime_error("handler blew up");
  };
  LogCapture log;
  // The handler goes third among the services, the place for enrollment, which is why the request
  // below is sent to /enroll. The configured address is not opened, because a listener is given.
  Server s = NewServer(ConfigListeningOn("127.0.0.1:0"), nullptr, nullptr, {}, log.logger(),
                       std::move(*listener), {{}, {}, failing});
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread runner([&, ctx = ctx] { result = s.Run(ctx); });
  EXPECT_EQ(Send(port, "POST", "/enroll").status, 500);
  cancel();
  runner.join();
  EXPECT_THAT(result, IsOk());
  EXPECT_NE(log.Text().find(R"("msg":"http handler failed","err":"handler blew up")"),
            std::string::npos)
      << log.Text();
}

TEST(ServerRunTest, RequestOutlastingTheDrainLimitFailsTheShutdownAfterCompletingIt) {
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->Port();
  // Counted down once, by the single request of this test; a latch must not be counted below zero.
  std::latch entered(1);
  // Holds its request until the server gives up on it.
  net::Handler slow = [&](net::ResponseWriter& w, net::Request& r) {
    entered.count_down();
    // Blocks until the request's own context ends, which keeps the handler busy beyond the 5 s
    // drain limit. The test therefore takes at least that long.
    r.ctx.Wait();
    w.Write("late");
  };
  LogCapture log;
  Server s = NewServer(ConfigListeningOn("127.0.0.1:0"), nullptr, nullptr, {}, log.logger(),
                       std::move(*listener), {{}, {}, slow});

  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread runner([&, ctx = ctx] { result = s.Run(ctx); });
  // The client only holds a request open; the server side is what the test checks.
  std::thread client([&] { (void)Send(port, "POST", "/enroll"); });
  // The stop must come after the request has entered the handler; otherwise the drain could find
  // nothing to wait for and succeed.
  entered.wait();
  cancel();
  runner.join();
  // The client can finish only when its connection is answered or dropped, so it is joined after
  // the server has ended.
  client.join();

  ASSERT_THAT(result, ErrorMessage("server: shutdown: context deadline exceeded"));
  // Besides the text, the error keeps its cause, so a caller can recognise the timeout without
  // comparing strings.
  EXPECT_THAT(result, ErrorIs(ErrDeadlineExceeded));
  // The drain error is held back until the remaining shutdown steps are done, so the closing
  // message is logged even on this path.
  EXPECT_NE(log.Text().find(R"("msg":"brimoth-central shutdown complete")"), std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace brimoth::central

namespace brimoth::central {
namespace {

// A job that, once the workers are told to stop, takes a while to finish.
TEST(ServerRunTest, ShutdownWaitsForEveryWorker) {
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::latch entered(1);
  // Atomic because the worker's thread sets it and the test's thread reads it.
  std::atomic<bool> finished{false};
  auto job = std::make_shared<cleanup::JobFunc>([&](const Context& ctx, Time) -> Status {
    entered.count_down();
    // Returns when the workers are told to stop; what follows is work done after that signal.
    ctx.Wait();
    // The pause makes a missing wait visible: if Run returned right after the signal, `finished`
    // would still be false when the test reads it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
    return Ok();
  });
  Server s = NewServer(ConfigListeningOn("127.0.0.1:0"), nullptr,
                       cleanup::NewWorker(std::chrono::hours(1), job, {}), {}, {},
                       std::move(*listener), {});
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread runner([&, ctx = ctx] { result = s.Run(ctx); });
  // Makes sure the job is in the middle of its pass before the stop, since a job that had not
  // begun would leave nothing to wait for.
  entered.wait();
  cancel();
  runner.join();
  EXPECT_THAT(result, IsOk());
  // Read right after Run has returned, so a true value means that Run waited for the pass to end.
  // The job also uses locals of this test, which a worker outliving Run would find destroyed.
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace brimoth::central
