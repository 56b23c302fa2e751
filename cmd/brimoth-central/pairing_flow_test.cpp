// Pairing a browser through the whole server: the identity service's sessions, the trust
// endpoints (a member's and an approver node's appends) and the pairing service, over sockets
// against PostgreSQL, on the wall clock as in production.
#include <boost/json/serialize.hpp>
#include <cctype>
#include <map>

#include "cmd/brimoth-central/testing/full_server.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth::central {
namespace {

using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::TestKey;

using testing::Answer;

class PairingFlowTest : public testing::FullServerTest {
 protected:
  void SetUp() override {
    FullServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES ('" +
        approver_.NodeID() + "', '" + ws_ + "', 'n', 'mh', '{}')");
  }

  net::Headers NodeHeaders(const TestKey& key, std::uint8_t nonce) const {
    const trust::testing::NodeAuth a = trust::testing::SignNodeAuth(
        key, sig::Encode(Bytes(32, nonce)), UnixMillis(SystemClock().Now()));
    net::Headers h;
    h.Add("node_id", a.node_id);
    h.Add("ts", a.ts);
    h.Add("nonce", a.nonce);
    h.Add("sig", a.sig);
    return h;
  }

  const TestKey root_ = TestKey::FromNumber(1), recovery_ = TestKey::FromNumber(2),
                approver_ = TestKey::FromNumber(3), browser_ = TestKey::FromNumber(4);
};

TEST_F(PairingFlowTest, ABrowserPairsThroughTheConsoleAndAnApproverNode) {
  // The member's console creates the chain and enrolls an approver node.
  ChainBuilder b(ws_, std::chrono::floor<std::chrono::seconds>(SystemClock().Now()));
  const auto root = AsDevice(root_);
  ASSERT_EQ(
      Do("POST", "/api/v1/workspaces/" + ws_ + "/genesis", b.Genesis(root_, recovery_)).status,
      201);
  for (const std::string& e :
       {b.AddNode(root, approver_), b.SetApprover(root, approver_.NodeID(), true)}) {
    ASSERT_EQ(Do("POST", "/workspaces/" + ws_ + "/trust", e).status, 201);
  }

  // The new browser asks to pair.
  boost::json::object ask{
      {"ed25519", browser_.Public()}, {"name", "Laptop"}, {"platform", "linux"}};
  Answer created = Do("POST", "/api/v1/devices/pending", boost::json::serialize(ask));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id(created.json().at("pending_id").as_string());
  const std::string code(created.json().at("pair_code").as_string());

  // The owner's console looks it up as typed; so does the approver node, by its signature.
  std::string typed = code.substr(0, 4) + code.substr(5);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Answer looked = Do("GET", "/api/v1/devices/pending/" + typed);
  ASSERT_EQ(looked.status, 200) << looked.body;
  EXPECT_EQ(looked.json().at("status").as_string(), "pending");
  Answer by_node =
      Do("GET", "/api/v1/devices/pending/" + code, "", false, NodeHeaders(approver_, 1));
  ASSERT_EQ(by_node.status, 200) << by_node.body;
  EXPECT_EQ(by_node.json().at("device").at("id").as_string(), browser_.DeviceID());

  // The approver node appends the "add_device" entry the console signed.
  const std::string add = b.AddDevice(root, browser_);
  Answer appended = Do("POST", "/api/v1/workspaces/" + ws_ + "/trust", "{\"entry\":" + add + "}",
                       false, NodeHeaders(approver_, 2), false);
  ASSERT_EQ(appended.status, 201) << appended.body;
  EXPECT_EQ(appended.json().at("seq").as_int64(), 3);

  EXPECT_EQ(Do("GET", "/api/v1/devices/pending/" + code).json().at("status").as_string(),
            "approved");
  Answer status = Do("GET", "/api/v1/devices/pending/" + id + "/status");
  EXPECT_EQ(status.body, "{\"status\":\"approved\",\"ws\":\"" + ws_ + "\",\"seq\":3}\n");
  Answer list = Do("GET", "/api/v1/workspaces/" + ws_ + "/devices");
  ASSERT_EQ(list.status, 200) << list.body;
  const boost::json::value listed = list.json();
  const auto& devices = listed.at("devices").as_array();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].at("id").as_string(), browser_.DeviceID());
  EXPECT_EQ(devices[1].at("via").as_string(), "device");
  EXPECT_EQ(devices[1].at("seq").as_int64(), 3);
  EXPECT_TRUE(devices[1].at("last_seen_at").is_string());

  // Both kinds of append page back.
  Answer page = Do("GET", "/workspaces/" + ws_ + "/trust");
  ASSERT_EQ(page.status, 200);
  const boost::json::value paged = page.json();
  const auto& entries = paged.at("entries").as_array();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3], boost::json::parse(add));
  EXPECT_TRUE(paged.at("next_seq").is_null());
}

}  // namespace
}  // namespace brimoth::central
