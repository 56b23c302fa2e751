// Account deletion and recovery over a real socket and a real database, with a signed chain and
// the real mail outbox.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <string>

#include "src/central/auth/testing/approval.hpp"
#include "src/central/auth/testing/service_fixture.hpp"
#include "src/central/mail/testing/settings.hpp"
#include "src/central/mail/trust_notify.hpp"

namespace brimoth::auth {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Fixture with one user, u_a, who has a workspace, a seeded trust chain and a session cookie. Mail
// goes through the store-backed notifier, so a queued notice is a mail_outbox row that a test can
// count.
class AccountTest : public AuthServiceTest {
 protected:
  void Configure(Config& cfg) override {
    cfg.MailQueue = mail::NewStoreTrustNotifier(&store(), mail::testing::TestSettings());
  }

  void SetUp() override {
    AuthServiceTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // lines below would run on a fixture that was not set up.
    if (HasFatalFailure()) return;
    ws_ = SignUp("u_a", "a@example.com");
    // The queued notice and the recovery answer are both compared with locale "en", so it is fixed
    // here.
    Sql("UPDATE users SET locale = 'en' WHERE id = 'u_a'");
    SeedChain(*repo_, ws_, "u_a", *clock_, keys_);
    cookie_ = Session("u_a", T0, T0 + 24h);
  }

  // Builds the approval before signing. Only dev and ts are parameters; a test that needs another
  // member wrong changes the returned object and then signs it.
  boost::json::object Approval(std::string dev, std::string ts) {
    boost::json::object o;
    o["t"] = "account-delete";
    o["ws"] = ws_;
    o["user"] = "u_a";
    o["dev"] = std::move(dev);
    o["ts"] = std::move(ts);
    return o;
  }
  std::string Signed(boost::json::object o, const trust::testing::TestKey& key) {
    return SignedApproval("account-delete", std::move(o), key);
  }
  std::string Valid() {
    return Signed(Approval(keys_.root.DeviceID(), FormatRFC3339(T0)), keys_.root);
  }
  static std::string Body(const std::string& approval) {
    return R"({"account_delete_sig_obj":)" + approval + "}";
  }
  // Sends with the fixture's session cookie. The default path is the /api/v1 form; the success
  // test passes the bare form, so both routes are exercised.
  Answer Delete(const std::string& body, std::string_view path = "/api/v1/me/delete") {
    return Write("POST", path, cookie_, body);
  }

  ApprovalKeys keys_;
  std::string ws_;
  std::string cookie_;
};

TEST_F(AccountTest, DeletionRefusals) {
  // Active nodes refuse before the body is read.
  Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) "
      "VALUES ('n_1', '" +
      ws_ + "', 'n', 'mh', '{}')");
  Answer busy = Delete("not even JSON");
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.body, ErrorBody("active_servers"));
  // Marking the node removed lifts the first refusal. Otherwise every case below would answer
  // "active_servers" and its body would not be tested.
  Sql("UPDATE nodes SET removed_at = now()");

  const std::string root = keys_.root.DeviceID();
  // Changes or adds one member of an otherwise good approval and signs the result with the root
  // key, so the refusal comes from that member and not from a broken signature.
  auto with = [&](std::string_view name, boost::json::value v) {
    boost::json::object o = Approval(root, FormatRFC3339(T0));
    o[name] = std::move(v);
    return Body(Signed(std::move(o), keys_.root));
  };
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string code;
  };
  const std::string valid = Valid();
  // The 400 cases are wrong in form, user or time; the 403 cases are well formed but fail on the
  // workspace, the device or the signature. The time cases lie one second outside the 120 s window
  // around T0.
  const Case cases[] = {
      {"a second member", R"({"account_delete_sig_obj":)" + valid + R"(,"x":1})", 400, "request"},
      {"another name", R"({"delete_sig_obj":)" + valid + "}", 400, "request"},
      {"a repeated name",
       R"({"account_delete_sig_obj":)" + valid + R"(,"account_delete_sig_obj":)" + valid + "}", 400,
       "request"},
      {"text after the object", Body(valid) + "x", 400, "request"},
      {"one byte over 1 MiB", Body(valid) + std::string((1 << 20) + 1 - Body(valid).size(), ' '),
       400, "request"},
      {"a seventh member", with("extra", "x"), 400, "request"},
      {"a number", with("dev", 5), 400, "request"},
      {"t of the other purpose", with("t", "identity-change"), 400, "request"},
      {"an empty dev", with("dev", ""), 400, "request"},
      {"another user", with("user", "u_b"), 400, "request"},
      {"ts with an offset", with("ts", "2026-05-28T20:26:40+00:00"), 400, "request"},
      {"ts with a fraction", with("ts", "2026-05-28T20:26:40.5Z"), 400, "request"},
      {"ts 121 s early", with("ts", boost::json::value(FormatRFC3339(T0 - 121s))), 400, "request"},
      {"ts 121 s late", with("ts", boost::json::value(FormatRFC3339(T0 + 121s))), 400, "request"},
      {"a workspace of another", with("ws", boost::json::value("w_other")), 403,
       "identity_approval"},
      {"a device in its cooldown",
       Body(Signed(Approval(keys_.cooling.DeviceID(), FormatRFC3339(T0)), keys_.cooling)), 403,
       "identity_approval"},
      {"a device of no chain",
       Body(Signed(Approval(keys_.stranger.DeviceID(), FormatRFC3339(T0)), keys_.stranger)), 403,
       "identity_approval"},
      {"signed by another key", Body(Signed(Approval(root, FormatRFC3339(T0)), keys_.stranger)),
       403, "identity_approval"},
  };
  for (const auto& c : cases) {
    Answer a = Delete(c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, ErrorBody(c.code)) << c.name;
  }
  // Checked once after the loop, so no refused request may have marked a user deleted or queued a
  // notice.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE deleted_at IS NOT NULL"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox"), 0);
}

TEST_F(AccountTest, DeletionEndsSessionsAndTokensAndQueuesTheNotice) {
  // A second session of the same user, to show that deletion ends them all and not just the one
  // that sent the request.
  const std::string other = Session("u_a", T0, T0 + 24h);
  Sql("INSERT INTO cli_tokens (id, user_id, token_hash, expires_at) "
      "VALUES ('t_1', 'u_a', '\\x01', now() + interval '1 day')");
  // Exactly 1 MiB is read, and a signing time 120 s away is still accepted.
  std::string body =
      Body(Signed(Approval(keys_.root.DeviceID(), FormatRFC3339(T0 - 120s)), keys_.root));
  // Pads with blanks to exactly 1,048,576 bytes. Blanks after the object are allowed, while the
  // "x" in the refusal cases is not.
  body += std::string((1 << 20) - body.size(), ' ');
  Answer a = Delete(body, "/me/delete");
  ASSERT_EQ(a.status, 200) << a.body;
  // The deletion time is the server's T0, not the approval's ts, which is 120 s earlier
  // (20:24:40).
  EXPECT_EQ(a.body, R"({"deleted_at":"2026-05-28T20:26:40Z","status":"scheduled"})"
                    "\n");
  EXPECT_EQ(a.headers.Get("Set-Cookie"),
            "__Host-brimoth_sess=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(Count("SELECT count(*) FROM web_sessions"), 0);
  EXPECT_EQ(Get("/me", other).status, 401);
  // Sessions are removed as rows, but the CLI token's row stays and only gets its revoked_at set.
  EXPECT_EQ(Count("SELECT count(*) FROM cli_tokens WHERE revoked_at IS NOT NULL"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM mail_outbox WHERE template = 'account_delete_scheduled' "
                  "AND to_email = 'a@example.com' AND locale = 'en' "
                  "AND params = '{\"client_ip\": \"127.0.0.1\", "
                  "\"occurred_at\": \"2026-05-28T20:26:40Z\"}'"),
            1);
}

TEST_F(AccountTest, RecoveryWithinThirtyDays) {
  // Sends no cookie, since deletion has ended the user's sessions. Origin and Content-Type are
  // still needed, or the cross-site check would answer 403 "csrf" first.
  auto recover = [&](const std::string& body) {
    return Send("POST", "/api/v1/auth/recover",
                {{"Origin", kConsole}, {"Content-Type", "application/json"}}, body);
  };
  // Issues a fresh token on each call and wraps it as a request body. The member is spelled
  // "Token" here and "token" in the bodies below; the test expects both to be read.
  auto token = [&](std::string_view next = "") {
    return R"({"Token":")" + AuthTestPeer::IssueRecoveryToken(*auth_, "u_a", next) + "\"}";
  };
  for (const std::string bad : {"", "x", "{}", R"({"token":""})", R"({"token":1})", "[]"}) {
    Answer a = recover(bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, ErrorBody("request")) << bad;
  }
  // A well-formed token that was not issued gets its own code, apart from the "request" of a
  // malformed body.
  EXPECT_EQ(recover(R"({"token":"unknown"})").body, ErrorBody("recovery_token_invalid"));

  // Deleted exactly 30 days ago: too late, and the token is spent all the same.
  ASSERT_TRUE(repo_->SoftDeleteAccount(bg_, "u_a", T0 - 30 * 24h));
  const std::string late = token();
  EXPECT_EQ(recover(late).body, ErrorBody("unauthenticated"));
  EXPECT_EQ(recover(late).body, ErrorBody("recovery_token_invalid"));

  // One second less, and the account comes back with a new session.
  Sql("UPDATE users SET deleted_at = '2026-04-28T20:26:41Z'");
  const std::string inTime = token("https://console.test/nodes");
  Answer back = recover(inTime);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.body,
            R"({"next":"https://console.test/nodes","status":"recovered","user":{"id":"u_a",)"
            R"("email":"a@example.com","display_name":"","locale":"en"}})"
            "\n");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE deleted_at IS NULL"), 1);
  std::string set(back.headers.Get("Set-Cookie"));
  ASSERT_TRUE(set.starts_with("__Host-brimoth_sess=")) << set;
  // The cookie name and "=" take 20 characters, so the value starts at index 20; 87 is the length
  // of the value taken. The request proves that the new session works.
  EXPECT_EQ(Get("/me", set.substr(20, 87)).status, 200);
  EXPECT_EQ(recover(inTime).body, ErrorBody("recovery_token_invalid"));

  // An account no longer deleted just gets a session; "/" when no address was kept.
  Answer again = recover(token());
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body.starts_with(R"({"next":"/","status":"recovered")")) << again.body;

  // Ten minutes after its issue a token is no longer good.
  const std::string stale = token();
  // Exactly ten minutes, so the bound itself already counts as expired.
  clock_->Advance(10min);
  EXPECT_EQ(recover(stale).body, ErrorBody("recovery_token_invalid"));
}

}  // namespace
}  // namespace brimoth::auth
