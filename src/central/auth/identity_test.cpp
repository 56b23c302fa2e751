// Identity unlink and the confirmation of identity changes over a real socket and a real
// database, approved by devices of a stored, signed chain.
#include <gtest/gtest.h>

#include <barrier>
#include <boost/json/parse.hpp>
#include <string>
#include <thread>

#include "src/central/auth/testing/approval.hpp"
#include "src/central/auth/testing/service_fixture.hpp"

namespace brimoth::auth {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The value a Set-Cookie header of the answer gives `name`.
std::optional<std::string> SetCookieValue(const Answer& a, std::string_view name) {
  // For name "ab" and "ab=xyz; Path=/" the value starts at 3 and has length 6 - 2 - 1 = 3. A
  // cleared cookie gives an empty string, a missing one no value.
  for (const auto& [k, v] : a.headers.Fields()) {
    if (k == "Set-Cookie" && v.starts_with(std::string(name) + "=")) {
      return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
    }
  }
  return std::nullopt;
}

// Gives an empty string for unreadable JSON, a value that is not an object, or a missing member. A
// member that is not a string comes back as its JSON text.
std::string Member(const std::string& json, std::string_view name) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object() || !v.as_object().contains(name)) return "";
  const auto& m = v.as_object().at(name);
  return m.is_string() ? std::string(m.as_string()) : boost::json::serialize(m);
}

// Sets up user u_a with two identities, idn_u_a from the sign-up and the linked idn_g, so that one
// of them may be unlinked. A seeded device chain in the user's workspace supplies the keys that
// sign approvals.
class IdentityChangeTest : public AuthServiceTest {
 protected:
  void SetUp() override {
    AuthServiceTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this one has to stop
    // by itself before using the members it left unset.
    if (HasFatalFailure()) return;
    ws_ = SignUp("u_a", "a@example.com");
    SeedChain(*repo_, ws_, "u_a", *clock_, keys_);
    // The e-mail differs from the account's only in letter case, which lets the confirmation show
    // that case is ignored.
    ASSERT_TRUE(repo_->ChangeIdentity(
        bg_, "u_a", Identity{"idn_g", "u_a", "google", "g-sub", "A@Example.com"}, "link"));
    session_ = Session("u_a", T0, T0 + 24h);
  }

  // An empty binding sends no binding cookie at all, and an empty session stands for the fixture's
  // own.
  Answer Call(std::string_view method, std::string_view path, std::string_view binding,
              std::string_view body = "", std::string_view session = "") {
    std::string cookie =
        std::string(kSessionCookie) + "=" + std::string(session.empty() ? session_ : session);
    if (!binding.empty()) cookie += "; " + std::string(kBindingCookie) + "=" + std::string(binding);
    return Send(method, path,
                {{"Cookie", cookie}, {"Origin", kConsole}, {"Content-Type", "application/json"}},
                body);
  }

  // What a start gives the browser: the nonce goes into the signed approval, the binding into the
  // cookie, and a confirmation needs both.
  struct Started {
    std::string nonce;
    std::string binding;
  };
  // Uses EXPECT because a fatal assertion cannot return from a function with a result; after a
  // failed start the fields may be empty.
  Started StartUnlink(std::string_view id = "idn_g") {
    Answer a = Call("POST", "/api/v1/me/identities/" + std::string(id) + "/unlink", "");
    EXPECT_EQ(a.status, 200) << a.body;
    return {Member(a.body, "nonce"), SetCookieValue(a, kBindingCookie).value_or("")};
  }

  // A valid approval except for sig, which is left to Signed. Tests alter members before signing,
  // so a refusal is due to the altered value and not to a broken signature. The ts follows the
  // test clock at the time of the call.
  boost::json::object Approval(const Started& s, std::string op = "unlink") {
    boost::json::object o;
    o["t"] = "identity-change";
    o["ws"] = ws_;
    o["user"] = "u_a";
    o["identity"] = "idn_g";
    o["provider"] = "google";
    o["subject"] = "g-sub";
    o["op"] = std::move(op);
    o["dev"] = keys_.root.DeviceID();
    o["ts"] = FormatRFC3339(clock_->Now());
    o["nonce"] = s.nonce;
    return o;
  }
  // Without a key the root device signs, which is the one Approval names in dev. Another key alone
  // therefore makes signer and dev disagree.
  std::string Signed(boost::json::object o, const trust::testing::TestKey* key = nullptr) {
    return SignedApproval("identity-change", std::move(o), key ? *key : keys_.root);
  }
  // Inserts the approval as text, without parsing it again, so the server gets the signed
  // characters unchanged.
  static std::string Body(const std::string& approval) {
    return R"({"identity_change_sig_obj":)" + approval + "}";
  }

  // Filled by SeedChain. The tests use three of them: root, cooling for a device still in its
  // cooldown, and stranger for a key that is not the named device's.
  ApprovalKeys keys_;
  std::string ws_;
  std::string session_;
};

TEST_F(IdentityChangeTest, UnlinkFromStartToConfirmation) {
  Answer start = Call("POST", "/api/v1/me/identities/idn_g/unlink", "");
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string nonce = Member(start.body, "nonce");
  const std::string binding = SetCookieValue(start, kBindingCookie).value_or("");
  EXPECT_EQ(nonce.size(), 43u);
  EXPECT_EQ(binding.size(), 43u);
  const std::string expect =
      R"({"expires_at":"2026-05-28T20:36:40Z","identity":"idn_g","nonce":")" + nonce +
      R"(","provider":"google","subject":"g-sub"})"
      "\n";
  // Compared as whole text, so a member added, dropped or moved in the answer fails the test.
  EXPECT_EQ(start.body, expect);
  bool sawBinding = false;
  for (const auto& [k, v] : start.headers.Fields()) {
    if (k == "Set-Cookie" && v.starts_with("__Host-brimoth_oauth=")) {
      sawBinding = true;
      EXPECT_EQ(v, "__Host-brimoth_oauth=" + binding +
                       "; Path=/; Expires=Thu, 28 May 2026 20:36:40 GMT; Max-Age=600; HttpOnly; "
                       "Secure; SameSite=Lax");
    }
  }
  // The loop above would pass without any binding cookie, so its presence is checked apart.
  EXPECT_TRUE(sawBinding);

  // The challenge as the approving device must sign it.
  Answer seen = Call("GET", "/api/v1/me/identities/idn_g/challenge?nonce=" + nonce, binding);
  EXPECT_EQ(seen.status, 200);
  // The challenge answer is the start answer with the e-mail in front; substr(1) drops the opening
  // brace that the new prefix brings.
  EXPECT_EQ(seen.body, R"({"email":"A@Example.com",)" + expect.substr(1));
  EXPECT_EQ(Call("GET", "/api/v1/me/identities/idn_g/challenge?nonce=" + nonce, "").body,
            ErrorBody("identity_approval"));
  // First a nonce nobody was given, then the right nonce under another identity's path. Both have
  // a matching cookie, so only the nonce or the path can be the reason.
  for (const std::string& q : {"/api/v1/me/identities/idn_g/challenge?nonce=x" + nonce,
                               "/api/v1/me/identities/idn_u_a/challenge?nonce=" + nonce}) {
    Answer a = Call("GET", q, binding);
    EXPECT_EQ(a.status, 403) << q;
  }
  EXPECT_EQ(
      Call("GET", "/api/v1/me/identities/idn_g/challenge?nonce=" + nonce, "x" + binding).status,
      403);

  Started s{nonce, binding};
  Answer done = Call("DELETE", "/api/v1/me/identities/idn_g", binding, Body(Signed(Approval(s))));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body,
            R"({"email":"A@Example.com","email_differs":false,"identity":"idn_g","op":"unlink",)"
            R"("provider":"google","subject":"g-sub"})"
            "\n");
  // An empty value, not a missing one: the answer has to send a cookie that clears the binding.
  EXPECT_EQ(SetCookieValue(done, kBindingCookie), "");
  // Only idn_u_a is left, which the later start relies on to be refused as the last identity.
  EXPECT_EQ(Count("SELECT count(*) FROM identities"), 1);
  // Spent: the same confirmation again is refused.
  EXPECT_EQ(
      Call("DELETE", "/api/v1/me/identities/idn_g", binding, Body(Signed(Approval(s)))).status,
      403);

  // The last identity cannot go, and another user's identity is not found.
  EXPECT_EQ(Call("POST", "/api/v1/me/identities/idn_u_a/unlink", "").body,
            ErrorBody("identity_conflict"));
  SignUp("u_b", "b@example.com");
  EXPECT_EQ(Call("POST", "/api/v1/me/identities/idn_u_b/unlink", "").body,
            ErrorBody("identity_not_found"));
}

// Each case spoils one part of a valid confirmation. They can share one challenge because a
// refusal does not spend it, which the valid request at the end proves.
TEST_F(IdentityChangeTest, RefusedConfirmationsLeaveTheChallenge) {
  const Started s = StartUnlink();
  const std::string path = "/api/v1/me/identities/idn_g";
  // Replaces a member and then signs, so the signature fits the altered approval.
  auto with = [&](std::string_view name, std::string value) {
    boost::json::object o = Approval(s);
    o[name] = std::move(value);
    return Body(Signed(std::move(o)));
  };
  boost::json::object twelve = Approval(s);
  twelve["extra"] = "x";
  boost::json::object deleting = Approval(s);
  deleting["t"] = "account-delete";
  struct Case {
    std::string name;
    std::string method, path, binding, body;
    int status;
    std::string code;
  };
  // Serves the cases where the request around the approval is wrong, and is sent unspoiled at the
  // end.
  const std::string valid = Body(Signed(Approval(s)));
  // Status 400 comes from the checks in identityConfirm, 403 from confirmChange. The spoiled
  // binding swaps its first character for x, or for y if it was x already, so that it differs
  // whatever the random value is.
  const Case cases[] = {
      {"two members", "DELETE", path, s.binding, valid.substr(0, valid.size() - 1) + R"(,"x":1})",
       400, "request"},
      {"not canonical input", "DELETE", path, s.binding, valid + "x", 400, "request"},
      {"another member name", "DELETE", path, s.binding, R"({"other":)" + Signed(Approval(s)) + "}",
       400, "identity_approval"},
      {"a twelfth member", "DELETE", path, s.binding, Body(Signed(twelve)), 400,
       "identity_approval"},
      {"t of the other purpose", "DELETE", path, s.binding, Body(Signed(deleting)), 400,
       "identity_approval"},
      {"a link object on DELETE", "DELETE", path, s.binding, Body(Signed(Approval(s, "link"))), 400,
       "identity_approval"},
      {"an unlink object on POST", "POST", path + "/confirm", s.binding, valid, 400,
       "identity_approval"},
      {"the path names another identity", "DELETE", "/api/v1/me/identities/idn_u_a", s.binding,
       valid, 400, "identity_approval"},
      {"no binding cookie", "DELETE", path, "", valid, 400, "identity_approval"},
      {"another browser's binding", "DELETE", path,
       (s.binding[0] == 'x' ? "y" : "x") + s.binding.substr(1), valid, 403, "identity_approval"},
      {"another identity of the user", "DELETE", "/api/v1/me/identities/idn_u_a", s.binding,
       with("identity", "idn_u_a"), 403, "identity_approval"},
      {"another subject", "DELETE", path, s.binding, with("subject", "g-other"), 403,
       "identity_approval"},
      {"another nonce", "DELETE", path, s.binding, with("nonce", s.nonce.substr(1) + "A"), 403,
       "identity_approval"},
      {"ts 121 s away", "DELETE", path, s.binding, with("ts", FormatRFC3339(T0 - 121s)), 403,
       "identity_approval"},
      {"a device in its cooldown", "DELETE", path, s.binding,
       [&] {
         // The device and the signing key change together, so the signature fits and the cooldown
         // is left as the reason for the refusal.
         boost::json::object o = Approval(s);
         o["dev"] = keys_.cooling.DeviceID();
         return Body(Signed(std::move(o), &keys_.cooling));
       }(),
       403, "identity_approval"},
      {"signed by another key", "DELETE", path, s.binding,
       Body(Signed(Approval(s), &keys_.stranger)), 403, "identity_approval"},
      {"a workspace of another", "DELETE", path, s.binding, with("ws", "w_other"), 403,
       "identity_approval"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.path, c.binding, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, ErrorBody(c.code)) << c.name;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM identities"), 2);
  // This is the body the refused cases were built from; it succeeds only if the challenge is still
  // held.
  EXPECT_EQ(Call("DELETE", path, s.binding, valid).status, 200);
}

// Both requests carry the same nonce, binding and body, so both can pass the checks on the copy.
// The second lookup in confirmChange lets only one of them go on to storage.
TEST_F(IdentityChangeTest, TwoConfirmationsOfOneChallengeMakeOneChange) {
  const Started s = StartUnlink();
  const std::string body = Body(Signed(Approval(s)));
  // Holds each thread until the other is ready, so that the two requests overlap as far as
  // possible.
  std::barrier start(2);
  int statuses[2] = {0, 0};
  std::thread racers[2];
  for (int i = 0; i < 2; ++i) {
    racers[i] = std::thread([&, i] {
      start.arrive_and_wait();
      statuses[i] = Call("DELETE", "/api/v1/me/identities/idn_g", s.binding, body).status;
    });
  }
  for (auto& t : racers) t.join();
  // Either thread may win, so the statuses are compared in order of size and not by thread.
  EXPECT_EQ(std::min(statuses[0], statuses[1]), 200);
  // The loser is refused by the challenge, never by storage (which would answer 409).
  EXPECT_EQ(std::max(statuses[0], statuses[1]), 403);
  EXPECT_EQ(Count("SELECT count(*) FROM identities"), 1);
}

TEST_F(IdentityChangeTest, ChallengesAreCappedPerUserAndExpire) {
  // Fills the user's cap exactly; none of these is confirmed, so all ten still count.
  for (int i = 0; i < 10; ++i) StartUnlink();
  Answer eleventh = Call("POST", "/api/v1/me/identities/idn_g/unlink", "");
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(eleventh.body, ErrorBody("rate_limited"));
  // A refused start must not replace the binding of a challenge that the browser can still
  // confirm.
  EXPECT_FALSE(SetCookieValue(eleventh, kBindingCookie).has_value());

  // Another user is not held back.
  SignUp("u_b", "b@example.com");
  // With the sign-up identity alone, u_b would get the conflict for a last identity before the cap
  // was even looked at.
  ASSERT_TRUE(repo_->ChangeIdentity(
      bg_, "u_b", Identity{"idn_bg", "u_b", "google", "b-sub", "b@example.com"}, "link"));
  EXPECT_EQ(
      Call("POST", "/api/v1/me/identities/idn_bg/unlink", "", "", Session("u_b", T0, T0 + 24h))
          .status,
      200);

  // Ten minutes on, the challenges are gone: confirming one fails, starting works again.
  clock_->Advance(10min);
  // After exactly ten minutes all ten challenges have expired, so u_a's count falls back to zero
  // and a new start fits.
  ASSERT_TRUE(auth_->Cleanup(bg_, clock_->Now()));
  EXPECT_EQ(Call("POST", "/api/v1/me/identities/idn_g/unlink", "").status, 200);
}

// Cleanup is not called, so the refusal has to hold even if the challenge is still in the table.
// The clock stands exactly on the expiry, where now < expires is already false, and the approval
// is stamped after the advance, so an old ts is not the cause.
TEST_F(IdentityChangeTest, ExpiredChallengeIsRefused) {
  const Started s = StartUnlink();
  clock_->Advance(10min);
  EXPECT_EQ(
      Call("DELETE", "/api/v1/me/identities/idn_g", s.binding, Body(Signed(Approval(s)))).status,
      403);
  EXPECT_EQ(Call("GET", "/api/v1/me/identities/idn_g/challenge?nonce=" + s.nonce, s.binding).status,
            403);
  EXPECT_EQ(Count("SELECT count(*) FROM identities"), 2);
}

}  // namespace
}  // namespace brimoth::auth
