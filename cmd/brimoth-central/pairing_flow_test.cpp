// Pairing a browser through the whole server: the identity service's sessions, the trust
// endpoints (a member's and an approver node's appends) and the pairing service, over sockets
// against PostgreSQL, on the wall clock as in production.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "cmd/brimoth-central/startup.hpp"
#include "src/base/crypto.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/testing/store_testing.hpp"
#include "src/net/http_client.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth::central {
namespace {

using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::TestKey;

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kConsole = "https://console.test";

struct Answer {
  int status = 0;
  std::string body;
  boost::json::value json() const { return boost::json::parse(body); }
};

class PairingFlowTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = std::filesystem::temp_directory_path() /
           ("brimoth-pairing-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "db-url") << url() << "\n";
    std::ofstream(dir_ / "key") << kKey << "\n";
    ::chmod((dir_ / "db-url").c_str(), 0600);
    ::chmod((dir_ / "key").c_str(), 0600);

    store::AuthRepository repo(store());
    ASSERT_TRUE(
        repo.CreateAccount(bg_, auth::User{"u_1", "a@example.com", "", ""},
                           auth::Identity{"idn_1", "u_1", "github", "gh-1", "a@example.com"}));
    auto ws = repo.EnsureWorkspace(bg_, "u_1");
    ASSERT_TRUE(ws);
    ws_ = ws->ID;
    Bytes id = crypto::RandomBytes(32);
    auto hash = crypto::Sha256(id);
    ASSERT_TRUE(repo.CreateSession(
        bg_, auth::Session{Bytes(hash.begin(), hash.end()), "u_1", SystemClock().Now(),
                           SystemClock().Now() + std::chrono::hours(1)}));
    auto mac = crypto::HmacSha256(AsBytes(kKey), id);
    cookie_ = std::string(auth::kSessionCookie) + "=" + sig::Encode(id) + "." +
              sig::Encode(BytesView(mac.data(), mac.size()));
    Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES ('" +
        approver_.NodeID() + "', '" + ws_ + "', 'n', 'mh', '{}')");

    auto listener = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->Port();
    startOptions options;
    options.listener = std::move(*listener);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    server_ = std::thread([this, ctx = ctx, options = std::move(options)]() mutable {
      result_ = start(
          ctx, nullptr,
          [this](std::string_view name) -> std::string {
            if (name == "BRIMOTH_CENTRAL_DB_URL_FILE") return (dir_ / "db-url").string();
            if (name == "BRIMOTH_CENTRAL_SESSION_KEY_FILE") return (dir_ / "key").string();
            if (name == "BRIMOTH_CENTRAL_PUBLIC_CONSOLE") return kConsole;
            return "";
          },
          std::move(options));
    });
    auto client = net::NewHttpClient();
    ASSERT_TRUE(client);
    client_ = *client;
    // Up once the health check answers.
    for (int i = 0; i < 500 && Do("GET", "/healthz", "", false).status != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (server_.joinable()) server_.join();
    EXPECT_TRUE(result_) << result_.error().Message();
    std::filesystem::remove_all(dir_);
    StoreTest::TearDown();
  }

  // With the session cookie unless `signed_in` is false; a POST as the console sends it.
  Answer Do(std::string method, std::string path, std::string body = "", bool signed_in = true,
            net::Headers extra = {}, bool console = true) {
    net::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (signed_in) req.headers.Add("Cookie", cookie_);
    if (method == "POST" && console) {
      req.headers.Add("Origin", kConsole);
      req.headers.Add("Content-Type", "application/json");
    }
    for (const auto& f : extra.Fields()) req.headers.Add(f.name, f.value);
    req.method = std::move(method);
    req.body = std::move(body);
    auto res = client_->Do(bg_, req);
    if (!res) return {};
    return Answer{res->status, res->body};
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

  std::filesystem::path dir_;
  std::string ws_, cookie_;
  const TestKey root_ = TestKey::FromNumber(1), recovery_ = TestKey::FromNumber(2),
                approver_ = TestKey::FromNumber(3), browser_ = TestKey::FromNumber(4);
  std::uint16_t port_ = 0;
  CancelFunc cancel_;
  std::thread server_;
  Status result_ = Ok();
  std::shared_ptr<net::HttpClient> client_;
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
