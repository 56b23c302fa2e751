/*
 * Tests language selection, catalog parsing, the two embedded catalogs and placeholder filling.
 * The first group of tests and the Format test use small inline inputs. The Catalogs fixture loads
 * the real English and Korean files before each of its tests, which then compare the two with each
 * other and with fixed lists of keys and texts. The total of 285 keys is written down in several
 * of these tests, so adding or removing a key means changing them together with both files.
 */
#include "src/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "src/base/testing/matchers.hpp"

namespace brimoth::i18n {
namespace {

// Runs Select over tables of three candidates, listed in order of priority, where a candidate that
// does not qualify must let the next one decide.
TEST(Select, FirstQualifyingCandidateWins) {
  struct Case {
    std::string_view a, b, c, want;
  };
  // The rows cover an empty candidate, one in an unsupported language, upper case, each of the
  // separators and names of the wrong length. "kor" and "english" must not count as their first
  // two letters, "_ko" has nothing before its separator, and "k" with "e" shows that one letter is
  // not enough.
  const Case cases[] = {
      {"", "fr_FR", "ko_KR.UTF-8", "ko"},
      {"", "EN_us", "ko", "en"},
      {"", "", "", "en"},
      {"kor", "", "", "en"},
      {"kor", "ko", "", "ko"},
      {"KO", "en", "", "ko"},
      {"C.UTF-8", "ja_JP", "ko-KR", "ko"},
      {"english", "", "ko@euro", "ko"},
      {"en.UTF-8", "ko", "", "en"},
      {"_ko", "", "", "en"},
      {"k", "e", "", "en"},
  };
  for (const auto& c : cases) {
    // The three candidates are printed on failure, since the expected value alone does not tell
    // which row broke.
    EXPECT_EQ(Select(c.a, c.b, c.c), c.want) << c.a << "|" << c.b << "|" << c.c;
  }
}

// A stored setting is held to a stricter rule than the candidates of Select: nothing is trimmed,
// cut or lower-cased.
TEST(Load, OnlyTheTwoExactSettings) {
  EXPECT_TRUE(ValidSetting("ko"));
  EXPECT_TRUE(ValidSetting("en"));
  // Select would take "KO", "En" and "en_US", so these show that the two functions differ. "ko "
  // checks that a trailing space is not forgiven.
  for (std::string_view bad : {"KO", "ko ", "fr", "", "en_US", "En"}) {
    EXPECT_FALSE(ValidSetting(bad)) << bad;
    auto got = Load(bad);
    // Stops the test at once, because the matchers below are about the error and a success has
    // none.
    ASSERT_FALSE(got.has_value()) << bad;
    ASSERT_THAT(got, ErrorMessage("unsupported language"));
    // Checks the identity of the error as well as its text, so callers can compare against the
    // constant.
    EXPECT_THAT(got, ErrorIs(ErrUnsupportedLanguage));
  }
}

// A default-constructed catalog has no data behind it, and both calls must cope with that null
// pointer.
TEST(Catalog, EmptyCatalogFindsNothing) {
  Catalog empty;
  EXPECT_EQ(empty.Size(), 0u);
  // The embedded catalogs do hold this key, so the miss comes from the catalog being empty and not
  // from an unknown name.
  EXPECT_FALSE(empty.Lookup("cli.version").has_value());
}

// Checks the message too, since it must name the key that a translator has to correct.
TEST(Catalog, ParseRefusesWhatWouldHideAText) {
  struct Case {
    std::string_view json, message;
  };
  // The rows reach different parser events: a repeated key, an object, an array, a number and a
  // null as a value, then an array and a string as the whole document. The last row is a complete
  // object with more text behind it, which the parser itself accepts and Parse catches by
  // comparing lengths.
  const Case cases[] = {
      {R"({"a": "x", "a": "y"})", R"(duplicate key "a")"},
      {R"({"a": "x", "b": {"c": "y"}})", R"(value of "b" is not a string)"},
      {R"({"a": ["x"]})", R"(value of "a" is not a string)"},
      {R"({"a": 1})", R"(value of "a" is not a string)"},
      {R"({"a": null})", R"(value of "a" is not a string)"},
      {R"(["a"])", "catalog is not a JSON object"},
      {R"("a")", "catalog is not a JSON object"},
      {R"({"a": "x"} {})", "extra data after the catalog object"},
  };
  for (const auto& c : cases) {
    auto got = Catalog::Parse(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_THAT(got, ErrorMessage(c.message));
  }
  // These two are plain syntax errors, a trailing comma and an empty input. Their wording comes
  // from the JSON library, so just the failure is checked.
  EXPECT_FALSE(Catalog::Parse(R"({"a": "x",})").has_value());
  EXPECT_FALSE(Catalog::Parse("").has_value());

  // The raw string passes the escapes on to the JSON parser, which has to decode them. The keys
  // are out of alphabetical order on purpose for the next check.
  auto ok = Catalog::Parse(R"({"b": "1\n", "a": "caf\u00e9"})");
  ASSERT_THAT(ok, IsOk());
  // File order, although the map behind the catalog would sort "a" before "b".
  EXPECT_EQ(ok->Keys(), (std::vector<std::string_view>{"b", "a"}));
  EXPECT_EQ(ok->Lookup("b"), "1\n");
  // The escaped character must arrive as UTF-8, here the two bytes c3 a9.
  EXPECT_EQ(ok->Lookup("a"), "caf\xc3\xa9");
  EXPECT_FALSE(ok->Lookup("c").has_value());
}

// Lists the placeholders of a text in order, with repeats: "%s %d%% of %s" gives "%s", "%d", "%s".
std::vector<std::string> Placeholders(std::string_view text) {
  static const std::regex kVerb("%[sdvw]");
  std::vector<std::string> out;
  // The regex iterator walks over std::string iterators, so the text is copied into a string that
  // outlives the loop.
  const std::string s(text);
  // A default-constructed iterator such as `end` marks the end of the matches.
  for (std::sregex_iterator it(s.begin(), s.end(), kVerb), end; it != end; ++it) {
    out.push_back(it->str());
  }
  return out;
}

// Holds both embedded catalogs, loaded anew for each test, so a test can rely on them being
// present.
class Catalogs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto en = Load("en");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // catalog that did not load.
    ASSERT_THAT(en, IsOk());
    auto ko = Load("ko");
    ASSERT_THAT(ko, IsOk());
    en_ = *en;
    ko_ = *ko;
  }
  Catalog en_, ko_;
};

// Equal key lists mean that both languages cover the same messages, and that the two files can be
// compared side by side, line by line.
TEST_F(Catalogs, SameKeysInTheSameOrder) {
  EXPECT_EQ(en_.Size(), 285u);
  // Compares lists, not sets, so a key that merely moved within one file fails too.
  EXPECT_EQ(en_.Keys(), ko_.Keys());

  std::map<std::string, int> families;
  for (std::string_view key : en_.Keys()) {
    // A key is two or more parts joined by dots, each made of lower-case letters and underscores.
    // Digits and single-part names fail.
    EXPECT_TRUE(std::regex_match(std::string(key), std::regex("[a-z_]+(\\.[a-z_]+)+"))) << key;
    // Counts by the part before the first dot, so "cli.audit.empty" counts toward "cli".
    families[std::string(key.substr(0, key.find('.')))]++;
  }
  // The counts add up to the total above: 16 + 212 + 29 + 1 + 27 = 285. Together they show which
  // family gained or lost a key.
  EXPECT_EQ(families, (std::map<std::string, int>{
                          {"auth", 16}, {"cli", 212}, {"err", 29}, {"http", 1}, {"trust", 27}}));
}

// Pins the names themselves, where the counts would miss a renamed key. English alone is enough
// here, because another test shows that Korean has the same keys.
TEST_F(Catalogs, HoldExactlyTheKnownKeys) {
  // Family, then the rest of each name ("" for the family key itself).
  const std::vector<std::pair<std::string, std::vector<std::string>>> families = {
      {"auth",
       {"active_servers", "csrf", "existing_provider", "identity_approval", "identity_conflict",
        "identity_not_found", "limit_exceeded", "not_found", "oauth", "provider", "rate_limited",
        "recovery_token_invalid", "request", "storage", "unauthenticated", "verified_email"}},
      {"cli.admin",
       {"release.registered", "suspend.disabled", "suspend.not_found", "suspend.resumed",
        "suspend.suspended", "update.paused", "update.resumed"}},
      {"cli.audit",
       {"empty", "record", "result_ok", "result_rejected", "verify_ok", "verify_warning"}},
      {"cli.auth",
       {"browser_open", "code_prompt", "logged_in", "login_denied", "login_expired",
        "login_required", "login_success", "logout_success", "not_logged_in", "token_expired",
        "url_prompt", "waiting"}},
      {"cli.daemon", {"usage"}},
      {"cli.device",
       {"approved",
        "cancelled",
        "central_required",
        "code_prompt",
        "confirm",
        "decided",
        "expired",
        "expires_at",
        "fingerprint",
        "full_power_warning",
        "header",
        "id",
        "machine_hash_warning",
        "name",
        "node_auth_rejected",
        "not_approver",
        "not_found",
        "platform",
        "rejected",
        "usage",
        "verify_failed"}},
      {"cli.error",
       {"audit_open", "audit_read", "config", "journal", "network", "read_status", "server",
        "systemctl", "unknown_command", "usage", "usage_audit", "usage_lang", "usage_logs",
        "usage_service", "usage_status", "usage_version", "write_output", "write_version"}},
      {"cli.lang", {"saved"}},
      {"cli.nodeauth",
       {"already_registered",
        "code_header",
        "console_link",
        "denied",
        "done",
        "expired",
        "expires",
        "key_notice",
        "link",
        "link_complete",
        "logout_done",
        "logout_notify_failed",
        "network",
        "not_registered",
        "qr_header",
        "root_required",
        "server_notice",
        "status_central",
        "status_header",
        "status_key_expiry",
        "status_last_sync",
        "status_name",
        "status_node",
        "status_workspace",
        "usage_login",
        "verify_failed",
        "warn"}},
      {"cli.ref",
       {"audit.detail",
        "audit.flag.since",
        "audit.flag.verify",
        "audit.summary",
        "auth_login.detail",
        "auth_login.flag.key",
        "auth_login.flag.name",
        "auth_login.flag.server",
        "auth_login.flag.tags",
        "auth_login.summary",
        "auth_logout.detail",
        "auth_logout.summary",
        "auth_status.detail",
        "auth_status.summary",
        "daemon_exec.detail",
        "daemon_exec.summary",
        "daemon_net.detail",
        "daemon_net.summary",
        "description",
        "device_approve.detail",
        "device_approve.summary",
        "flag.json",
        "flag.user",
        "generated",
        "intro",
        "label.description",
        "label.flag",
        "label.root",
        "label.root_on_server",
        "lang.detail",
        "lang.summary",
        "logs.detail",
        "logs.flag.exec",
        "logs.flag.follow",
        "logs.flag.net",
        "logs.summary",
        "server_info.detail",
        "server_info.summary",
        "servers_list.detail",
        "servers_list.summary",
        "start.detail",
        "start.summary",
        "status.detail",
        "status.summary",
        "stop.detail",
        "stop.summary",
        "title",
        "uninstall.detail",
        "uninstall.flag.keep_data",
        "uninstall.flag.purge",
        "uninstall.flag.yes",
        "uninstall.summary",
        "update.detail",
        "update.flag.check",
        "update.flag.rollback",
        "update.summary",
        "version.detail",
        "version.summary"}},
      {"cli.servers", {"none", "not_found", "offline", "online"}},
      {"cli.service", {"started", "stopped"}},
      {"cli.status",
       {"central",       "clock_skew",         "connected",        "forked",      "key_disabled",
        "key_expired",   "key_expired_notice", "key_expires",      "key_warning", "last_sync",
        "latest_update", "latest_version",     "offline",          "registered",  "restricted",
        "skew_value",    "trust_head",         "trust_head_value", "unknown",     "unregistered",
        "version",       "workspace"}},
      {"cli.uninstall",
       {"cancelled", "confirm", "confirm_audit", "confirm_db_name", "confirm_item", "done",
        "item_db_needs_name", "item_keep_failed", "item_kept", "item_unsupported", "ledger_invalid",
        "ledger_unreadable", "notify_failed", "package_owned", "remaining", "remove_failed",
        "teardown_failed"}},
      {"cli.update",
       {"available", "check_failed", "downgrade", "failed", "rollback_done", "rollback_failed",
        "rollback_missing", "rolled_back", "root_required", "success", "up_to_date", "usage"}},
      {"cli.value", {"no", "yes"}},
      {"cli.version", {"", "details"}},
      {"err",
       {"disk_full",
        "disk_full_at",
        "forbidden",
        "internal",
        "invalid_node_id",
        "invalid_request",
        "key_expired",
        "metrics_invalid_range",
        "metrics_invalid_step",
        "metrics_range_exceeded",
        "metrics_range_too_large",
        "metrics_unavailable",
        "no_default_user",
        "node_removed",
        "rate_limited",
        "request_failed",
        "root_required",
        "term_channel",
        "term_closed",
        "term_environment",
        "term_resize",
        "term_signal",
        "term_size",
        "term_start",
        "term_unavailable",
        "term_unsupported",
        "term_user",
        "term_write",
        "workspace_suspended"}},
      {"http", {"method_not_allowed"}},
      {"trust",
       {"conflict",
        "not_found",
        "trust_added_at",
        "trust_approver",
        "trust_approver_limit",
        "trust_cooldown",
        "trust_cooldown_until",
        "trust_duplicate",
        "trust_expiry",
        "trust_fork",
        "trust_id",
        "trust_inactive_device",
        "trust_json",
        "trust_kind",
        "trust_permission",
        "trust_previous",
        "trust_restricted",
        "trust_sequence",
        "trust_signature",
        "trust_signer",
        "trust_state",
        "trust_storage",
        "trust_target",
        "trust_time",
        "trust_version",
        "trust_via",
        "trust_workspace"}},
  };
  std::set<std::string> want;
  for (const auto& [family, names] : families) {
    // "cli.audit" with "empty" becomes "cli.audit.empty". The empty name under "cli.version" gives
    // "cli.version" itself, without a trailing dot.
    for (const auto& name : names) want.insert(name.empty() ? family : family + "." + name);
  }
  // Guards the table: a name listed twice would collapse in the set and leave it short of 285.
  ASSERT_EQ(want.size(), 285u);
  const auto keys = en_.Keys();
  // Compared as sets, since the table is grouped by family and says nothing about file order.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want);
}

// Format fills placeholders by position, so a translation that swaps "%s" and "%d" would put the
// arguments in the wrong places. Comparing the ordered lists catches that, as well as a
// placeholder that was lost or added.
TEST_F(Catalogs, SamePlaceholdersAndNoStrayPercent) {
  // Matches a percent sign that is followed by anything but the four verbs, or that ends the text.
  // "%%" matches as well, so a catalog text with a literal percent sign fails here even though
  // Format supports it.
  static const std::regex kStray("%[^sdvw]|%$");
  for (std::string_view key : en_.Keys()) {
    const auto en_text = en_.Lookup(key), ko_text = ko_.Lookup(key);
    // Fatal, because the optionals are dereferenced just below.
    ASSERT_TRUE(en_text.has_value()) << key;
    ASSERT_TRUE(ko_text.has_value()) << key;
    const std::string en(*en_text), ko(*ko_text);
    // An empty text would pass the placeholder comparison if both languages had it, so it is ruled
    // out separately.
    EXPECT_FALSE(en.empty()) << key;
    EXPECT_FALSE(ko.empty()) << key;
    EXPECT_EQ(Placeholders(en), Placeholders(ko)) << key;
    EXPECT_FALSE(std::regex_search(en, kStray)) << key;
    EXPECT_FALSE(std::regex_search(ko, kStray)) << key;
  }
}

// Works on the raw embedded bytes, because the parsed catalog no longer shows line breaks or
// spacing.
TEST_F(Catalogs, FilesHoldOneMemberPerLine) {
  // The files are reviewed as text: one "  "name": "text"" line per key, nothing else.
  for (std::string_view lang : {"en", "ko"}) {
    const auto raw = FindEmbedded(EmbeddedLocales(), "locales/" + std::string(lang) + ".json");
    ASSERT_TRUE(raw.has_value());
    std::vector<std::string> lines;
    std::string_view rest = *raw;
    // Splits at each newline. A newline at the very end leaves `rest` empty and ends the loop, so
    // it adds no empty last line: "{\n}\n" gives the two lines "{" and "}".
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl));
      // Without a further newline `rest` must be emptied by hand: npos + 1 wraps to 0, which would
      // start over with the same text and loop forever.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    // The 285 members plus the lines of the two braces. Fatal, because front and back need a line
    // to look at.
    ASSERT_EQ(lines.size(), 287u) << lang;
    EXPECT_EQ(lines.front(), "{");
    EXPECT_EQ(lines.back(), "}");
    // Two spaces, a quoted key, a colon and one space, a quoted text, then an optional comma.
    // Inside the text a quote or a backslash is accepted just as part of an escape, so the text
    // cannot end early. The whole line must match, so trailing spaces fail.
    static const std::regex kMember(R"re(  "([a-z_.]+)": "(?:[^"\\]|\\.)*",?)re");
    std::set<std::string> seen;
    // Skips the first and last lines, the braces checked above.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, kMember)) << lang << ": " << lines[i];
      // The first group of the match is the key; insert reports false when the set already has it.
      EXPECT_TRUE(seen.insert(m[1]).second) << "duplicate " << m[1];
    }
  }
}

// Fixes the exact wording in both languages, including punctuation and the final newline where
// there is one. A change to one of these texts has to be made here too.
TEST_F(Catalogs, QuotedTextsExactly) {
  struct Text {
    std::string_view key, en, ko;
  };
  // Covers all of the trust, auth and http families and a selection from cli and err. The other
  // texts are checked for keys, placeholders and layout alone.
  const Text texts[] = {
      {"cli.version", "%s %s\n", "%s %s\n"},
      {"cli.error.server", "server execution failed: %v\n", "서버 실행 실패: %v\n"},
      {"cli.error.write_version", "write version: %w", "버전 출력 실패: %w"},
      {"cli.admin.release.registered", "Release %s (re)registered. Published at: %s\n",
       "릴리스 %s 를 (재)등록했습니다. 공개 시각: %s\n"},
      {"cli.admin.update.paused", "Staged update notifications are paused.\n",
       "단계적 업데이트 알림을 중단했습니다.\n"},
      {"cli.admin.update.resumed", "Staged update notifications are resumed.\n",
       "단계적 업데이트 알림을 재개했습니다.\n"},
      {"cli.admin.suspend.disabled",
       "suspend-workspace can only be run on the central host with the operator flag "
       "BRIMOTH_CENTRAL_ADMIN=1 set.",
       "suspend-workspace 는 운영자 플래그 BRIMOTH_CENTRAL_ADMIN=1 이 설정된 중앙 호스트에서만 "
       "실행할 수 있습니다."},
      {"cli.admin.suspend.not_found", "Workspace %s could not be found.",
       "작업 공간 %s 를 찾을 수 없습니다."},
      {"cli.admin.suspend.resumed",
       "Workspace %s suspension lifted. Relay connections and sessions are allowed again.\n",
       "작업 공간 %s 의 일시 정지를 해제했습니다. relay 연결과 세션이 다시 허용됩니다.\n"},
      {"cli.admin.suspend.suspended",
       "Workspace %s suspended. Relay connections and sessions are blocked while data is "
       "preserved; the server disconnects existing connections on its next watcher cycle.\n",
       "작업 공간 %s 를 일시 정지했습니다. relay 연결과 세션은 차단되고 데이터는 보존됩니다. "
       "서버는 다음 감시 주기에 기존 연결을 끊습니다.\n"},
      {"trust.conflict", "Trust chain conflict detected.", "신뢰 기록 충돌이 발생했습니다."},
      {"trust.not_found", "Workspace could not be found.", "작업 공간을 찾을 수 없습니다."},
      {"trust.trust_added_at", "Invalid addition timestamp.", "잘못된 등록 시각입니다."},
      {"trust.trust_approver", "Node is not an authorized approver.",
       "승인 권한이 없는 노드입니다."},
      {"trust.trust_approver_limit", "Approver node limit exceeded.",
       "승인 노드 한도를 초과했습니다."},
      {"trust.trust_cooldown", "Device cooldown period has not expired.",
       "냉각 기간이 끝나지 않은 기기입니다."},
      {"trust.trust_cooldown_until", "Invalid cooldown expiration timestamp.",
       "잘못된 냉각 종료 시각입니다."},
      {"trust.trust_duplicate", "Identifier is already registered.", "이미 등록된 식별자입니다."},
      {"trust.trust_expiry", "Node key has expired.", "만료된 노드입니다."},
      {"trust.trust_fork", "Trust chain fork detected.", "신뢰 기록 갈라짐이 감지되었습니다."},
      {"trust.trust_id", "Key identifier mismatch or unsupported key.",
       "열쇠 식별자가 일치하지 않거나 지원되지 않는 열쇠입니다."},
      {"trust.trust_inactive_device", "Device is inactive.", "비활성화된 기기입니다."},
      {"trust.trust_json", "Invalid trust entry format.",
       "신뢰 기록 항목 형식이 올바르지 않습니다."},
      {"trust.trust_kind", "Unsupported trust entry kind.", "지원되지 않는 신뢰 기록 종류입니다."},
      {"trust.trust_permission", "Permission denied for this operation.",
       "이 작업을 수행할 권한이 없습니다."},
      {"trust.trust_previous", "Previous entry hash mismatch.",
       "이전 항목 해시가 일치하지 않습니다."},
      {"trust.trust_restricted", "Operation not allowed in restricted mode.",
       "제한 모드에서는 수행할 수 없는 작업입니다."},
      {"trust.trust_sequence", "Invalid sequence number.", "순서 번호가 올바르지 않습니다."},
      {"trust.trust_signature", "Invalid signature.", "서명이 올바르지 않습니다."},
      {"trust.trust_signer", "Signer is not trusted.", "서명자를 신뢰할 수 없습니다."},
      {"trust.trust_state", "Invalid trust state.", "신뢰 기록 상태가 올바르지 않습니다."},
      {"trust.trust_storage", "Failed to load trust log.", "신뢰 기록을 불러오지 못했습니다."},
      {"trust.trust_target", "Target node or device not found.",
       "대상 노드 또는 기기를 찾을 수 없습니다."},
      {"trust.trust_time", "Invalid entry timestamp.", "항목 시각이 올바르지 않습니다."},
      {"trust.trust_version", "Unsupported trust entry version.",
       "지원되지 않는 신뢰 기록 버전입니다."},
      {"trust.trust_via", "Invalid transit signer.", "경유 서명자가 올바르지 않습니다."},
      {"trust.trust_workspace", "Workspace mismatch.", "작업 공간이 일치하지 않습니다."},
      {"auth.active_servers", "Active servers remain in the workspace. Delete all servers first.",
       "작업 공간에 활성 서버가 남아 있습니다. 먼저 서버를 삭제하세요."},
      {"auth.csrf", "Open the console and try this request again.",
       "콘솔을 열고 요청을 다시 시도하세요."},
      {"auth.existing_provider",
       "Sign in with your existing provider, then link this account in settings.",
       "기존 공급자로 로그인한 뒤 설정에서 계정을 연결하세요."},
      {"auth.identity_approval",
       "Approve with an active device after its cooldown ends. Refresh trust history and try "
       "again.",
       "냉각이 끝난 활성 기기로 승인하세요. 신뢰 기록을 갱신하고 다시 시도하세요."},
      {"auth.identity_conflict",
       "This provider is already linked, or the last provider cannot be removed.",
       "이미 연결된 공급자이거나 마지막 공급자를 해제할 수 없습니다."},
      {"auth.identity_not_found", "The linked sign-in provider could not be found.",
       "연결된 로그인 공급자를 찾을 수 없습니다."},
      {"auth.limit_exceeded", "The workspace trust entry limit has been exceeded.",
       "작업 공간의 신뢰 기록 한도를 초과했습니다."},
      {"auth.not_found", "The requested resource could not be found.",
       "요청한 리소스를 찾을 수 없습니다."},
      {"auth.oauth", "Authentication expired or failed. Start again.",
       "인증이 만료되었거나 실패했습니다. 다시 시작하세요."},
      {"auth.provider", "This sign-in provider is unavailable.",
       "이 로그인 공급자를 사용할 수 없습니다."},
      {"auth.rate_limited", "Too many requests. Try again later.",
       "요청이 너무 많습니다. 잠시 후 다시 시도하세요."},
      {"auth.recovery_token_invalid", "Recovery token is invalid or expired.",
       "복구 토큰이 유효하지 않거나 만료되었습니다."},
      {"auth.request", "Check the request and try again.", "요청 내용을 확인하고 다시 시도하세요."},
      {"auth.storage", "The request could not be saved. Try again.",
       "요청을 저장하지 못했습니다. 다시 시도하세요."},
      {"auth.unauthenticated", "Sign in to continue.", "계속하려면 로그인하세요."},
      {"auth.verified_email", "A verified email address is required.",
       "검증된 이메일 주소가 필요합니다."},
      {"err.forbidden", "Access denied.", "접근 권한이 없습니다."},
      {"err.internal", "Internal server error. Please try again later.",
       "서버 내부 오류가 발생했습니다. 잠시 후 다시 시도하세요."},
      {"err.invalid_node_id", "Invalid node identifier.", "노드 식별자 형식이 올바르지 않습니다."},
      {"err.invalid_request", "Invalid request payload.", "요청 형식이 올바르지 않습니다."},
      {"err.key_expired", "Node key has expired.", "노드 열쇠가 만료되었습니다."},
      {"err.node_removed", "Node has been removed.", "삭제된 노드입니다."},
      {"err.rate_limited", "Too many requests. Please try again later.",
       "요청이 너무 많습니다. 잠시 후 다시 시도하세요."},
      {"http.method_not_allowed", "HTTP method not allowed.", "허용되지 않은 HTTP 메서드입니다."},
  };
  for (const auto& t : texts) {
    // Compares the optional directly, so a missing key shows up as a failed comparison, and
    // nothing empty is dereferenced.
    EXPECT_EQ(en_.Lookup(t.key), t.en) << t.key;
    EXPECT_EQ(ko_.Lookup(t.key), t.ko) << t.key;
  }
}

}  // namespace
}  // namespace brimoth::i18n

namespace brimoth::i18n {
namespace {

// Checks Format on its own, without a catalog.
TEST(FormatTest, FillsPlaceholdersInOrder) {
  struct Case {
    std::string_view format;
    // A list, so that a row can pass fewer or more arguments than its text has placeholders.
    std::initializer_list<std::string_view> args;
    std::string_view want;
  };
  // In the second row "%s" takes "a", "%d" takes "5", "%%" becomes one percent sign without using
  // an argument, and "%w" takes "b". The third row runs out of arguments. In the fourth, "%x" and
  // the final "%" are copied and the argument goes unused.
  const Case cases[] = {
      {"server error: %v\n", {"boom"}, "server error: boom\n"},
      {"%s %d%% of %w", {"a", "5", "b"}, "a 5% of b"},
      {"%s and %s", {"a"}, "a and %!s(MISSING)"},
      {"kept: %x %", {"a"}, "kept: %x %"},
      {"%s", {"%s"}, "%s"},  // an argument is never read as a format
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.format, c.args), c.want) << c.format;
}

}  // namespace
}  // namespace brimoth::i18n
