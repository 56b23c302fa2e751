/*
 * Checks the notifier against an in-memory source, with no database or clock. FakeSource returns
 * the rows a test sets and records what gets enqueued, and it can be told to fail either call. The
 * tests cover the window's edges, the locale choice, the exact params and how they render, and
 * what happens after failures.
 */
#include "src/central/keyexp/keyexp.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "src/base/testing/matchers.hpp"
#include "src/central/mail/template.hpp"
#include "src/central/mail/testing/settings.hpp"

namespace brimoth::keyexp {
namespace {

using namespace std::chrono_literals;

const Time kNow = FromUnixSeconds(1767225600);  // 2026-01-01T00:00:00Z

struct FakeSource final : NodeSource {
  Status EnqueueExpiryMail(const Context&, std::string_view id, std::string_view to,
                           std::string_view locale, std::string_view params,
                           Time created) override {
    // Fails the next failNext calls and records nothing for them, then accepts again.
    if (failNext > 0) {
      --failNext;
      return Fail(Error::New("duplicate key"));
    }
    queued.push_back({std::string(id), std::string(to), std::string(locale), std::string(params)});
    EXPECT_EQ(created, kNow);
    return Ok();
  }
  Result<std::vector<ExpiringNodeMailTarget>> ListExpiringForMail(const Context&, Time now,
                                                                  Duration window) override {
    EXPECT_EQ(now, kNow);
    EXPECT_EQ(window, 7 * 24h);
    if (listFails) return Fail(Error::New("db down"));
    // Rows are returned unfiltered, even those outside the window or already queued, so the
    // notifier's own checks are what the tests see.
    return rows;
  }
  struct Queued {
    std::string id, to, locale, params;
  };
  std::vector<ExpiringNodeMailTarget> rows;
  std::vector<Queued> queued;
  int failNext = 0;
  bool listFails = false;
};

// The name and user id are derived from the arguments, so n_exact is shown in the mail as
// n_exact-name.
ExpiringNodeMailTarget Row(std::string node, Time expires, std::string email, std::string locale) {
  return {node, "ws1", node + "-name", expires, "u_" + email, email, locale};
}

TEST(Notifier, WarnsOncePerNodeAndExpiryInsideTheWindow) {
  auto src = std::make_shared<FakeSource>();
  src->rows = {
      Row("n_exact", kNow + 7 * 24h, "a@x.test", "en"),
      Row("n_exact", kNow + 7 * 24h, "b@x.test", "en"),  // a second member: same warning
      Row("n_exact", kNow + 7 * 24h, "c@x.test", "ko"),
      Row("n_over", kNow + 7 * 24h + 1s, "a@x.test", "en"),
      Row("n_now", kNow, "a@x.test", "en"),
      Row("n_past", kNow - 1h, "a@x.test", "en"),
      Row("n_upper", kNow + 1h, "up@x.test", "EN"),
      Row("n_other", kNow + 2h, "ja@x.test", "ja"),
      Row("n_none", kNow + 3h, "none@x.test", ""),
  };
  Notifier n(src, mail::testing::TestSettings(), {});
  auto count = n.CheckAndQueue(Context::Background(), kNow);
  ASSERT_TRUE(count.has_value());
  // One each for n_exact, n_upper, n_other and n_none, in that order. The two further n_exact rows
  // share the first one's id, and n_over, n_now and n_past fall outside the window.
  EXPECT_EQ(*count, 4);
  ASSERT_EQ(src->queued.size(), 4u);
  // The expiry is 1767225600 + 604800, so the id ends in 1767830400.
  EXPECT_EQ(src->queued[0].id,
            "mail_keyexp_n_exact_" + std::to_string(UnixSeconds(kNow + 7 * 24h)));
  EXPECT_EQ(src->queued[0].to, "a@x.test");
  EXPECT_EQ(src->queued[0].locale, "en");
  EXPECT_EQ(src->queued[1].locale, "ko");  // "EN" is not "en"
  EXPECT_EQ(src->queued[2].locale, "ko");
  EXPECT_EQ(src->queued[3].locale, "ko");
  // Compared as text, so the order of the keys matters as well as their values.
  EXPECT_EQ(
      src->queued[0].params,
      R"({"node_id":"n_exact","key_expires_at":"2026-01-08T00:00:00Z",)"
      R"("target_name":"n_exact-name","occurred_at":"2026-01-08T00:00:00Z",)"
      R"("action_url":"https://mail.example.test/servers","support_mail":"help@example.test"})");

  // The mail shows the node's name, the expiry and the servers page.
  auto r =
      mail::Render(mail::testing::TestSettings(), "node_key_expiring", "en", src->queued[0].params);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->Text.find("- Target: n_exact-name\n- Time: 2026-01-08T00:00:00Z\n"),
            std::string::npos);
  EXPECT_NE(r->Text.find(": https://mail.example.test/servers\n"), std::string::npos);

  // The same process never queues the same warning twice.
  count = n.CheckAndQueue(Context::Background(), kNow);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0);
}

TEST(Notifier, AFailedEnqueueIsTriedAgainNextRun) {
  auto src = std::make_shared<FakeSource>();
  src->rows = {Row("n1", kNow + 1h, "a@x.test", "en")};
  src->failNext = 1;
  Notifier n(src, mail::testing::TestSettings(), {});
  // The refused enqueue is not an error of the run: it gives 0, where value_or would turn a failed
  // result into -1.
  EXPECT_EQ(n.CheckAndQueue(Context::Background(), kNow).value_or(-1), 0);
  EXPECT_EQ(n.CheckAndQueue(Context::Background(), kNow).value_or(-1), 1);

  // A failed listing, unlike a failed row, ends the run and reaches the caller with the prefix.
  src->listFails = true;
  auto failed = n.CheckAndQueue(Context::Background(), kNow);
  ASSERT_THAT(failed, ErrorMessage("keyexp: list expiring nodes: db down"));

  // Without a source the run succeeds with 0.
  Notifier none(nullptr, mail::testing::TestSettings(), {});
  EXPECT_EQ(none.CheckAndQueue(Context::Background(), kNow).value_or(-1), 0);
}

}  // namespace
}  // namespace brimoth::keyexp
