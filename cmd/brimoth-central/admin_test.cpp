/*
 * Drives the operator commands through RunAdmin with a made-up environment, a string stream and a
 * clock that stands still, then checks the printed text, the error and the rows left behind. The
 * argument and time-parsing tables need no database. The fixture adds one: it writes the test
 * database's URL to a file and names that file in `env_`, so each command opens its own store from
 * the configuration, while the fixture's helpers read the result back through the fixture's store.
 * Tests change the language or the operator flag by editing `env_` between calls.
 */
#include "cmd/brimoth-central/admin.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cmd/brimoth-central/testing/env.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/auth/errors.hpp"
#include "src/central/store/release_repository.hpp"
#include "src/central/store/testing/store.hpp"

namespace brimoth::central {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2026-03-01T08:30:00.5Z: a fraction, so the printed time shows that it is dropped.
const Time kNow = FromUnixSeconds(1772353800) + 500ms;

// A directory that lives as long as the object, for the files that settings point to.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal. On success it returns that same array, which then holds the real name.
    char tmpl[] = "/tmp/brimoth_admin_test_XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through `ec`; the other one could throw,
    // and an exception leaving a destructor ends the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Writes `content` byte for byte and returns the path. An existing file of the same name is
  // truncated, so a test may write it again in a loop.
  std::string File(const std::string& name, const std::string& content) const {
    const std::string p = (fs::path(path_) / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller hands the path to a command.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

using testing::Env;
using ::testing::Field;
using testing::LookupOf;
using ::testing::Optional;

// What one command left behind. The output is kept on failure too, so tests can check that a
// refused command printed nothing.
struct Outcome {
  Status status;
  std::string out;

  // The placeholder lets a test compare against an expected message without asking first: a
  // command that wrongly succeeds shows up as a readable mismatch, and error() is not called on a
  // success.
  std::string Error() const { return status ? "<ok>" : status.error().Message(); }
};

Outcome RunCommand(std::vector<std::string> args, const Env& env, Clock& clock) {
  std::ostringstream out;
  Status st = RunAdmin(Context::Background(), args, LookupOf(env), out, clock);
  return {std::move(st), out.str()};
}

// Argument mistakes are refused before the configuration is read: the environment here has no
// database at all, which would otherwise fail with "load config: ...".
TEST(RunAdminArguments, UsageAndFlagErrors) {
  ManualClock clock(kNow);
  const std::string suspend_usage =
      "usage: brimoth-central admin suspend-workspace <ws> [--resume]";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{},
       "usage: brimoth-central admin release-register <version> [--published-at RFC3339] "
       "[--security] | brimoth-central admin update-pause on|off | brimoth-central admin "
       "suspend-workspace <ws> [--resume]"},
      {{"Release-register", "v1"}, R"(unknown admin command "Release-register")"},
      {{"help"}, R"(unknown admin command "help")"},
      // What cannot be seen is shown escaped: a zero-width space, a byte that is no UTF-8.
      {{"nope\u200b"}, R"(unknown admin command "nope\u200b")"},
      {{"bad\xff"}, R"(unknown admin command "bad\xff")"},
      {{"release-register"},
       "usage: brimoth-central admin release-register <version> [--published-at RFC3339] "
       "[--security]"},
      {{"release-register", "   "}, "release version is required"},
      {{"release-register", ""}, "release version is required"},
      {{"release-register", "v1.2.3", "--published-at"},
       "--published-at requires an RFC 3339 timestamp"},
      {{"release-register", "v1.2.3", "--security", "--published-at"},
       "--published-at requires an RFC 3339 timestamp"},
      {{"release-register", "v1.2.3", "--published-at", "2026-10-13"},
       "--published-at must be RFC 3339 (e.g. 2026-10-13T12:00:00Z): invalid RFC 3339 time"},
      // The value after --published-at is never read as a flag.
      {{"release-register", "v1.2.3", "--published-at", "--security"},
       "--published-at must be RFC 3339 (e.g. 2026-10-13T12:00:00Z): invalid RFC 3339 time"},
      {{"release-register", "v1.2.3", "--Security"}, R"(unknown flag "--Security")"},
      {{"release-register", "v1.2.3", "tab\there"}, R"(unknown flag "tab\there")"},
      {{"update-pause"}, "usage: brimoth-central admin update-pause on|off"},
      {{"update-pause", "ON"}, R"(update-pause takes on or off, got "ON")"},
      {{"update-pause", ""}, R"(update-pause takes on or off, got "")"},
      {{"suspend-workspace"}, suspend_usage},
      {{"suspend-workspace", "--resume"}, suspend_usage},
      {{"suspend-workspace", "--", "w_1"}, suspend_usage},
      {{"suspend-workspace", "w_1", "--resume", "--force"},
       R"(unknown flag "--force" )"
       R"((usage: brimoth-central admin suspend-workspace <ws> [--resume]))"},
  };
  for (const Case& c : cases) {
    std::string name;
    // Brackets keep an empty argument visible: {"release-register", ""} is traced as
    // [release-register][], and the command alone as [release-register].
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    // The operator flag is set so that its absence cannot be what refuses the suspend-workspace
    // cases.
    Outcome got = RunCommand(c.args, {{"BRIMOTH_CENTRAL_ADMIN", "1"}}, clock);
    EXPECT_EQ(got.Error(), c.error);
    EXPECT_EQ(got.out, "");
  }
}

TEST(ParsePublishedAt, AcceptsZonesAndFractionsOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> utc;  // nullopt: refused
  };
  // A numeric offset is subtracted to reach UTC: 12:00 at +09:00 is 03:00Z, and 12:00 at -05:30 is
  // 17:30Z. Refused are a date alone, a time without a zone, a blank in place of the T, a leading
  // blank and empty text.
  for (const Case& c : std::vector<Case>{
           {"2026-10-13T12:00:00Z", "2026-10-13T12:00:00Z"},
           {"2026-10-13T12:00:00+09:00", "2026-10-13T03:00:00Z"},
           {"2026-10-13T12:00:00-05:30", "2026-10-13T17:30:00Z"},
           {"2026-10-13T12:00:00.123456789Z", "2026-10-13T12:00:00Z"},
           {"2026-10-13", std::nullopt},
           {"2026-10-13T12:00:00", std::nullopt},
           {"2026-10-13 12:00:00Z", std::nullopt},
           {" 2026-10-13T12:00:00Z", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    auto t = parsePublishedAt(c.text);
    if (c.utc) {
      // ASSERT and not EXPECT, since the next line dereferences the result.
      ASSERT_THAT(t, IsOk());
      EXPECT_EQ(FormatRFC3339(*t), *c.utc);
    } else {
      ASSERT_THAT(
          t, ErrorMessage(
                 "--published-at must be RFC 3339 (e.g. 2026-10-13T12:00:00Z): invalid RFC 3339 "
                 "time"));
      // The longer message still wraps the parser's own error, so callers can test for it by
      // identity.
      EXPECT_THAT(t, ErrorIs(ErrInvalidTime));
    }
  }
}

class AdminCommandTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Returning from the base SetUp does not stop this one. When the base skipped or failed, the
    // statements below would run without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("INSERT INTO workspaces (id, name) VALUES ('w_1', 'one')");
    // The file ends in a newline, as one written by hand would; the commands must connect in spite
    // of it.
    env_["BRIMOTH_CENTRAL_DB_URL_FILE"] = dir_.File("db_url", url() + "\n");
  }

  Outcome Admin(std::vector<std::string> args) { return RunCommand(std::move(args), env_, clock_); }

  // The row of `version`, or nullopt when there is none. A failed query also gives nullopt, so the
  // EXPECT is what tells the two apart.
  std::optional<store::Release> Release(std::string_view version) {
    auto r = store::NewReleaseRepository(&store()).Get(bg_, version);
    EXPECT_THAT(r, IsOk());
    return r.value_or(std::nullopt);
  }
  // A failed query reads as "not suspended"; the EXPECT keeps it from passing unnoticed where a
  // test expects false.
  bool Suspended(std::string_view ws) {
    auto r = store::NewWorkspaceAdminRepository(&store()).IsSuspended(bg_, ws);
    EXPECT_THAT(r, IsOk());
    return r.value_or(false);
  }

  TempDir dir_;
  Env env_;
  ManualClock clock_{kNow};
};

TEST_F(AdminCommandTest, ReleaseRegisterCreatesThenMovesOnlyThePublicationTime) {
  Outcome first = Admin({"release-register", "v1.2.3"});
  ASSERT_TRUE(first.status) << first.Error();
  EXPECT_EQ(first.out, "Release v1.2.3 (re)registered. Published at: 2026-03-01T08:30:00Z\n");
  // The last two fields are Paused and Security. The row keeps the half second of kNow that the
  // printed time drops.
  EXPECT_EQ(Release("v1.2.3"), (store::Release{"v1.2.3", kNow, false, false}));

  // Pausing first gives the row a flag that differs from a new release's, so the second
  // registration can show that it leaves it alone.
  ASSERT_TRUE(Admin({"update-pause", "on"}).status);
  // When --published-at is repeated the last one counts: 12:00 at +09:00 is stored as 03:00Z, and
  // the 2020 value is dropped.
  Outcome again = Admin({"release-register", "v1.2.3", "--published-at", "2020-01-01T00:00:00Z",
                         "--security", "--published-at", "2026-10-13T12:00:00+09:00"});
  ASSERT_TRUE(again.status) << again.Error();
  EXPECT_EQ(again.out, "Release v1.2.3 (re)registered. Published at: 2026-10-13T03:00:00Z\n");
  // A known version keeps its pause and security flags.
  auto row = Release("v1.2.3");
  ASSERT_TRUE(row);
  EXPECT_EQ(FormatRFC3339(row->PublishedAt), "2026-10-13T03:00:00Z");
  EXPECT_TRUE(row->Paused);
  EXPECT_FALSE(row->Security);

  // The version is taken as it stands, even when it looks like a flag or has blanks around it.
  Outcome odd = Admin({"release-register", "--security", "--security"});
  // The first "--security" is the version and only the second is the flag, hence Security is true
  // in the row.
  ASSERT_TRUE(odd.status) << odd.Error();
  EXPECT_EQ(Release("--security"), (store::Release{"--security", kNow, false, true}));
  ASSERT_TRUE(Admin({"release-register", " v2 "}).status);
  EXPECT_TRUE(Release(" v2 "));
}

TEST_F(AdminCommandTest, UpdatePausePausesAndResumesEveryRelease) {
  ASSERT_TRUE(Admin({"release-register", "v1"}).status);
  ASSERT_TRUE(Admin({"release-register", "v2"}).status);

  // An argument after on or off is ignored.
  Outcome on = Admin({"update-pause", "on", "extra"});
  ASSERT_TRUE(on.status) << on.Error();
  EXPECT_EQ(on.out, "Staged update notifications are paused.\n");
  // Optional also fails when the row is missing. Two releases are checked because a change to just
  // one of them would otherwise go unseen.
  EXPECT_THAT(Release("v1"), Optional(Field(&store::Release::Paused, true)));
  EXPECT_THAT(Release("v2"), Optional(Field(&store::Release::Paused, true)));

  Outcome off = Admin({"update-pause", "off"});
  ASSERT_TRUE(off.status) << off.Error();
  EXPECT_EQ(off.out, "Staged update notifications are resumed.\n");
  EXPECT_THAT(Release("v1"), Optional(Field(&store::Release::Paused, false)));
  EXPECT_THAT(Release("v2"), Optional(Field(&store::Release::Paused, false)));
}

TEST_F(AdminCommandTest, SuspendAndResumeAWorkspace) {
  // Blanks around the 1 are accepted.
  env_["BRIMOTH_CENTRAL_ADMIN"] = " 1 ";
  Outcome suspended = Admin({"suspend-workspace", "w_1"});
  ASSERT_TRUE(suspended.status) << suspended.Error();
  EXPECT_EQ(suspended.out,
            "Workspace w_1 suspended. Relay connections and sessions are blocked while data is "
            "preserved; the server disconnects existing connections on its next watcher cycle.\n");
  EXPECT_TRUE(Suspended("w_1"));

  // Giving --resume twice is the same as giving it once.
  Outcome resumed = Admin({"suspend-workspace", "w_1", "--resume", "--resume"});
  ASSERT_TRUE(resumed.status) << resumed.Error();
  EXPECT_EQ(resumed.out,
            "Workspace w_1 suspension lifted. Relay connections and sessions are allowed "
            "again.\n");
  EXPECT_FALSE(Suspended("w_1"));
}

TEST_F(AdminCommandTest, SuspendOfAnUnknownWorkspaceNamesItAndPrintsNothing) {
  env_["BRIMOTH_CENTRAL_ADMIN"] = "1";
  // The %s shows that the id goes into the message as plain text and is not taken for a
  // placeholder.
  Outcome got = Admin({"suspend-workspace", "w_%s_none"});
  EXPECT_EQ(got.Error(), "Workspace w_%s_none could not be found.");
  // The translated message replaces the text only; the cause can still be recognised as
  // ErrNotFound.
  ASSERT_THAT(got.status, ErrorIs(auth::ErrNotFound));
  EXPECT_EQ(got.out, "");
}

TEST_F(AdminCommandTest, SuspendNeedsTheOperatorFlagBeforeAnythingElse) {
  // "11" would pass a check that looked at the first character only, and "true" or "yes" one that
  // took any affirmative word.
  for (const char* flag : {"", "true", "11", "yes"}) {
    SCOPED_TRACE(flag);
    // Without a database setting: the flag is checked before the configuration is read.
    Outcome got =
        RunCommand({"suspend-workspace", "w_1"}, {{"BRIMOTH_CENTRAL_ADMIN", flag}}, clock_);
    EXPECT_EQ(got.Error(),
              "suspend-workspace can only be run on the central host with the operator flag "
              "BRIMOTH_CENTRAL_ADMIN=1 set.");
    EXPECT_EQ(got.out, "");
  }
  EXPECT_FALSE(Suspended("w_1"));
}

TEST_F(AdminCommandTest, KoreanCatalogFromLANG) {
  env_["LANG"] = "ko_KR.UTF-8";
  env_["BRIMOTH_CENTRAL_ADMIN"] = "1";
  Outcome registered = Admin({"release-register", "v9", "--published-at", "2026-10-13T12:00:00Z"});
  ASSERT_TRUE(registered.status) << registered.Error();
  EXPECT_EQ(registered.out, "릴리스 v9 를 (재)등록했습니다. 공개 시각: 2026-10-13T12:00:00Z\n");

  Outcome paused = Admin({"update-pause", "on"});
  EXPECT_EQ(paused.out, "단계적 업데이트 알림을 중단했습니다.\n");

  // Errors are translated as well as output.
  EXPECT_EQ(Admin({"suspend-workspace", "w_nope"}).Error(),
            "작업 공간 w_nope 를 찾을 수 없습니다.");

  env_["BRIMOTH_CENTRAL_ADMIN"] = "0";
  EXPECT_EQ(
      Admin({"suspend-workspace", "w_1"}).Error(),
      "suspend-workspace 는 운영자 플래그 BRIMOTH_CENTRAL_ADMIN=1 이 설정된 중앙 호스트에서만 "
      "실행할 수 있습니다.");

  // BRIMOTH_LANG decides before LANG.
  env_["BRIMOTH_LANG"] = "en";
  // LANG still asks for Korean here, so the English text can only come from BRIMOTH_LANG.
  EXPECT_EQ(Admin({"update-pause", "off"}).out, "Staged update notifications are resumed.\n");
}

TEST_F(AdminCommandTest, ConfigurationAndDatabaseFailures) {
  const std::vector<std::vector<std::string>> commands = {
      {"release-register", "v1"}, {"update-pause", "on"}, {"suspend-workspace", "w_1"}};

  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    // Only the operator flag is set, so suspend-workspace gets past its own check and fails on the
    // missing database setting like the other two.
    Outcome no_config = RunCommand(args, {{"BRIMOTH_CENTRAL_ADMIN", "1"}}, clock_);
    ASSERT_FALSE(no_config.status);
    EXPECT_TRUE(no_config.Error().starts_with("load config: ")) << no_config.Error();
    EXPECT_THAT(no_config.status, ErrorIs(config::ErrMissingRequired));
    EXPECT_EQ(no_config.out, "");

    // A host that starts with a slash is a socket directory to libpq. This one does not exist, so
    // the connection fails without any network or running server.
    Env unreachable = {
        {"BRIMOTH_CENTRAL_ADMIN", "1"},
        {"BRIMOTH_CENTRAL_DB_URL_FILE",
         dir_.File("bad_url", "postgresql:///nodb?host=/nonexistent/brimoth&connect_timeout=2")}};
    Outcome no_db = RunCommand(args, unreachable, clock_);
    EXPECT_TRUE(no_db.Error().starts_with("open store: ")) << no_db.Error();
    EXPECT_EQ(no_db.out, "");
  }
  EXPECT_FALSE(Release("v1"));
  EXPECT_FALSE(Suspended("w_1"));
}

TEST_F(AdminCommandTest, OutputThatCannotBeWrittenIsAnError) {
  std::ostringstream broken;
  // With badbit set beforehand every insertion fails, as on a closed or full output.
  broken.setstate(std::ios::badbit);
  auto st =
      RunAdmin(bg_, std::vector<std::string>{"update-pause", "on"}, LookupOf(env_), broken, clock_);
  ASSERT_THAT(st, ErrorMessage(::testing::StartsWith("write output: ")));

  // The command function called directly reports the failed write itself, with the same prefix.
  auto direct = runAdminReleaseRegister(bg_, broken, LookupOf(env_), "v3", false, kNow);
  ASSERT_THAT(direct, ErrorMessage(::testing::StartsWith("write output: ")));
}

TEST_F(AdminCommandTest, AdminStoreGivesAMigratedStoreAndItsCloser) {
  auto admin = adminStore(bg_, LookupOf(env_));
  ASSERT_THAT(admin, IsOk());
  EXPECT_TRUE(admin->store.Ping(bg_));
  // The first Ping shows that the store was open, so the second one fails because of close() and
  // not because it never worked.
  admin->close();
  EXPECT_FALSE(admin->store.Ping(bg_));
}

}  // namespace
}  // namespace brimoth::central
