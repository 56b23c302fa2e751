// JSON nested deeply, through the whole server: every reader of a text the trust engine or a
// body reader accepted (the trust page, the owner's mail, the device list, enrollment) must
// accept it too, up to the one nesting bound of the system.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "cmd/brimoth-central/testing/full_server.hpp"
#include "src/base/json_depth.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth::central {
namespace {

using testing::Answer;
using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::TestKey;

// Arrays nested `depth` levels.
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

boost::json::value NestedValue(std::size_t depth) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(Nested(depth), ec, {}, JSONParseOptions());
  EXPECT_FALSE(ec) << ec.message();
  return v;
}

// Depths of a member: past the JSON library's default of 32, well past it, and as deep as the
// whole request body may be ({"entry": {"body": {"x": ...}}} adds three levels).
constexpr std::size_t kDepths[] = {33, 1000, kMaxJSONDepth - 3};

class DeepJSONTest : public testing::FullServerTest {};

TEST_F(DeepJSONTest, DeepEntriesAreStoredPagedMailedAndListed) {
  ChainBuilder b(ws_, std::chrono::floor<std::chrono::seconds>(SystemClock().Now()));
  const TestKey root_key = TestKey::FromNumber(1), recovery = TestKey::FromNumber(2);
  const auto root = AsDevice(root_key);
  ASSERT_EQ(Do("POST", "/workspaces/" + ws_ + "/genesis", b.Genesis(root_key, recovery)).status,
            201);
  const auto mails = [&] {
    return Count("SELECT count(*) FROM mail_outbox WHERE template = 'device_added'");
  };
  const std::int64_t mails_before = mails();

  std::uint64_t n = 10;
  for (std::size_t depth : kDepths) {
    SCOPED_TRACE(depth);
    const TestKey device = TestKey::FromNumber(n++);
    boost::json::object body = b.AddDeviceBodyFor(root, device);
    body["x"] = NestedValue(depth);
    const std::string entry = b.Append(trust::kKindAddDevice, std::move(body), root);
    Answer appended = Do("POST", "/workspaces/" + ws_ + "/trust", "{\"entry\":" + entry + "}");
    ASSERT_EQ(appended.status, 201) << appended.body.substr(0, 300);
    // The owner hears of the device as of any other.
    EXPECT_EQ(mails(), mails_before + static_cast<std::int64_t>(n - 10));

    // The page holding the entry reads, for good.
    Answer page = Do("GET", "/api/v1/workspaces/" + ws_ + "/trust");
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
    EXPECT_NE(page.body.find(Nested(depth)), std::string::npos);

    Answer list = Do("GET", "/api/v1/workspaces/" + ws_ + "/devices");
    ASSERT_EQ(list.status, 200) << list.body.substr(0, 300);
    EXPECT_NE(list.body.find(device.DeviceID()), std::string::npos);
  }

  // One level past the bound is refused where it comes in, with the body reader's answer.
  const TestKey deeper = TestKey::FromNumber(99);
  boost::json::object body = b.AddDeviceBodyFor(root, deeper);
  body["x"] = NestedValue(kMaxJSONDepth - 2);
  const std::string entry = b.Sign(trust::kKindAddDevice, std::move(body), root);
  EXPECT_EQ(Do("POST", "/workspaces/" + ws_ + "/trust", "{\"entry\":" + entry + "}").status, 400);
}

TEST_F(DeepJSONTest, EnrollmentTakesDeepNodeRecords) {
  for (std::size_t depth : kDepths) {
    SCOPED_TRACE(depth);
    // {"node_rec": {"extra": ...}} adds two levels. The info document is shown to the approver
    // whole, so it is held to a few dozen members and never nests this deep.
    const std::string deep = Nested(depth - 2);
    const std::string node_rec = R"({"id":"n_x","ed25519":"e","x25519":"x","machine_hash":"mh",)"
                                 R"("hostname":"build-01","extra":)" +
                                 deep + "}";
    const std::string request =
        R"({"proto":1,"version":"1.0.0","node_rec":)" + node_rec + R"(,"info":{"os":"linux"}})";
    Answer enrolled = Do("POST", "/enroll", request, false);
    ASSERT_EQ(enrolled.status, 200) << enrolled.body.substr(0, 300);
    const std::string code(enrolled.json().at("user_code").as_string());
    Answer looked = Do("GET", "/api/v1/enroll/lookup?code=" + code);
    EXPECT_EQ(looked.status, 200) << looked.body.substr(0, 300);
  }
}

}  // namespace
}  // namespace brimoth::central
