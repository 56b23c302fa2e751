// The pairing service over real sockets and PostgreSQL, chains stored through storage's real
// append, node lookups checked by the real verifier.
#include "src/central/devices/devices.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <boost/json/parse.hpp>
#include <mutex>
#include <thread>

#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/devices/internal/views.hpp"
#include "src/central/store/node_auth_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/net/http_client.hpp"
#include "src/net/server.hpp"
#include "src/net/testing/http.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth::devices {
namespace {

using namespace std::chrono_literals;
using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::TestKey;

// Two workspaces with no member in common: u_1 is in kWS, u_2 and u_3 in kOtherWS. A test that
// crosses from one to the other expects the answer for something that does not exist.
constexpr std::string_view kWS = "w_01DEVICESWORKSPACE00000000";
constexpr std::string_view kOtherWS = "w_01DEVICESOTHER000000000000";
constexpr std::string_view kOrigin = "https://console.example";
// The chain builders start at T0 and the service clock 30 seconds later, so the entries appended
// in SetUp lie in the service's past.
const Time T0 = FromUnixSeconds(1'767'261'600);
// A key follows from its number, so a number is a device's identity. The tests take 21, 30 to 33,
// 40 to 45, 50, 51 and 100 upwards for further devices; reusing a number whose device is already
// in a chain would turn a create into a 409.
const TestKey kRoot = TestKey::FromNumber(1), kRecovery = TestKey::FromNumber(2),
              kApprover = TestKey::FromNumber(10), kForeign = TestKey::FromNumber(11),
              kNewDevice = TestKey::FromNumber(20);

// Stands in for the identity service: the user a test header names.
class HeaderAuth final : public Authenticator {
 public:
  Result<auth::User> Authenticate(const net::Request& r, net::ResponseWriter&) override {
    auto id = r.headers.Get("X-Test-User");
    // A request without the header, which Do sends for an empty user, fails here and so exercises
    // the 401 answers.
    if (id.empty()) return Fail(auth::ErrUnauthenticated);
    return auth::User{std::string(id), "", "", ""};
  }
  // The match with a request's Origin header is exact: CreateChecksItsInput sends this value with
  // a slash added and expects 403.
  std::string Origin() const override { return std::string(kOrigin); }
};

// One response, read to its end. json() parses the body anew on each call and throws when it is
// not JSON, so tests that need a clear failure assert the status first. It returns by value: copy
// an object out before holding references into it.
struct Answer {
  int status = 0;
  net::Headers headers;
  std::string body;
  boost::json::value json() const { return boost::json::parse(body); }
};

// The whole error body byte for byte, with the empty args object and the closing newline, so a
// comparison against it pins the code, the message key and the framing together.
std::string Err(std::string_view code, std::string_view key) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\",\"msg_key\":\"" + std::string(key) +
         "\",\"args\":{}}}\n";
}

// Serializing through the JSON library escapes control characters such as a tab, so a bad name
// still arrives in a well-formed body and the case tests the name, not the syntax. Cases that need
// a malformed value or a wrong type write their JSON by hand.
std::string CreateBody(const TestKey& key, std::string name = "phone",
                       std::string platform = "ios") {
  boost::json::object o;
  o["ed25519"] = key.Public();
  o["name"] = name;
  o["platform"] = platform;
  return boost::json::serialize(o);
}

// Runs each test against a fresh service behind a real server. Entries go into storage through
// Append, beside the service, while requests go through Do; a test therefore sees whether the
// service notices a chain that moved without its help. One manual clock drives expiry, the hourly
// limit and the node signatures.
class DevicesTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so without
    // this check the statements below would run with no usable store.
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@example.com', true), "
        "('u_2', 'b@example.com', true), ('u_3', 'c@example.com', true)");
    Sql("INSERT INTO workspaces (id, name, created_at) VALUES ('" + std::string(kWS) +
        "', 'a', now() - interval '1 day'), ('" + std::string(kOtherWS) + "', 'b', now())");
    Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('" + std::string(kWS) +
        "', 'u_1'), ('" + std::string(kOtherWS) + "', 'u_2'), ('" + std::string(kOtherWS) +
        "', 'u_3')");
    // The node rows are separate from the chain entries further down, which add the same two nodes
    // and make each an approver of its own workspace.
    Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES ('" +
        kApprover.NodeID() + "', '" + std::string(kWS) + "', 'n', 'mh', '{}'), ('" +
        kForeign.NodeID() + "', '" + std::string(kOtherWS) + "', 'n', 'mh', '{}')");
    // Held in an optional because it needs the store, which is there once the base SetUp has run.
    auth_repo_.emplace(store());
    const auto root = AsDevice(kRoot);
    // A builder numbers its entries as it makes them, so they must be stored in the order they are
    // built. Genesis takes seq 0, the node 1 and the approver 2; the first device a test adds to
    // kWS therefore gets seq 3.
    Append(kWS, a_.Genesis(kRoot, kRecovery), true);
    Append(kWS, a_.AddNode(root, kApprover));
    Append(kWS, a_.SetApprover(root, kApprover.NodeID(), true));
    Append(kOtherWS, b_.Genesis(kRoot, kRecovery), true);
    Append(kOtherWS, b_.AddNode(root, kForeign));
    Append(kOtherWS, b_.SetApprover(root, kForeign.NodeID(), true));

    // The verifier reads the same clock that NodeHeaders signs with, so advancing it does not make
    // freshly signed headers stale.
    verifier_ = std::make_shared<nodeauth::Verifier>(
        std::make_shared<store::nodeAuthRepository>(store::NewRelayRepository(store())), clock_,
        Logger());
    // The limiter runs on the manual clock too, which lets a test open a new hourly window by
    // advancing it.
    auto manager = ratelimit::NewManager(&clock_, {}, 0, ratelimit::CapacityStrategy::EvictOldest);
    ASSERT_THAT(manager, IsOk());
    manager_ = std::move(*manager);
    // Chains stays unset, so the service keeps replayed chains in a cache of its own. Appends made
    // through auth_repo_ do not reach that cache; the service has to find them in storage.
    Config cfg;
    cfg.Repository = NewStoreRepository(store::NewDeviceRepository(store()));
    cfg.Auth = std::make_shared<HeaderAuth>();
    cfg.RateLimiter = manager_;
    cfg.Clock = &clock_;
    cfg.Logger = log_.logger();
    cfg.NodeAuth = NewNodeVerifier(verifier_);
    auto svc = New(std::move(cfg));
    ASSERT_THAT(svc, IsOk());
    service_ = *svc;

    net::ServerOptions options;
    options.handler = service_->Handler();
    server_ = std::make_unique<net::testing::TestServer>(std::move(options));
    auto client = net::NewHttpClient();
    ASSERT_TRUE(client);
    client_ = *client;
  }
  void TearDown() override {
    // The server goes first, so that no request is still being served when the base class takes
    // the store down.
    server_.reset();
    StoreTest::TearDown();
  }

  // Appends as a member of the workspace: u_1 for kWS, u_2 for the other. Pass genesis for a
  // chain's first entry only. A failed assertion ends this helper and not the calling test, which
  // runs on with the entry missing.
  void Append(std::string_view ws, const std::string& entry, bool genesis = false) {
    auto r =
        auth_repo_->AppendTrustEntry(bg_, ws, ws == kWS ? "u_1" : "u_2", entry, genesis, &clock_);
    ASSERT_THAT(r, IsOk());
  }

  // Sends one request to the running server. An empty user leaves the session header off, and
  // extra headers are added as given. A transport failure is recorded with EXPECT, since ASSERT
  // cannot be used in a function that returns a value, and yields status 0, which no test expects.
  Answer Do(std::string method, std::string path, std::string body = "", std::string user = "u_1",
            net::Headers extra = {}) {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = server_->URL(path);
    if (!user.empty()) req.headers.Add("X-Test-User", user);
    for (const auto& f : extra.Fields()) req.headers.Add(f.name, f.value);
    req.body = std::move(body);
    auto res = client_->Do(bg_, req);
    EXPECT_THAT(res, IsOk());
    if (!res) return {};
    return Answer{res->status, res->headers, res->body};
  }
  // The headers a state-changing request needs to pass the cross-site check. An empty argument
  // leaves that header out altogether, which is how the missing-header cases are made.
  static net::Headers Browser(std::string origin = std::string(kOrigin),
                              std::string type = "application/json") {
    net::Headers h;
    if (!origin.empty()) h.Add("Origin", origin);
    if (!type.empty()) h.Add("Content-Type", type);
    return h;
  }
  Answer Create(const std::string& body, std::string user = "u_1", net::Headers h = Browser()) {
    return Do("POST", "/api/v1/devices/pending", body, std::move(user), std::move(h));
  }
  // A new request of u_1; its pending id and pair code.
  std::pair<std::string, std::string> NewRequest(const TestKey& key, std::string user = "u_1") {
    Answer a = Create(CreateBody(key), user);
    EXPECT_EQ(a.status, 200) << a.body;
    // Both strings come back empty when the request was refused; a caller that would go on to
    // build a path from the id can check for that.
    if (a.status != 200) return {};
    auto o = a.json().as_object();
    return {std::string(o.at("pending_id").as_string()),
            std::string(o.at("pair_code").as_string())};
  }
  // Signs with the clock's current time and a nonce of 32 equal bytes. Use a new number for each
  // lookup meant to succeed, since repeating one replays its nonce. The number is cut to a byte,
  // so 1 and 257 give the same nonce.
  net::Headers NodeHeaders(const TestKey& key, int nonce) const {
    const trust::testing::NodeAuth a = trust::testing::SignNodeAuth(
        key, sig::Encode(Bytes(32, static_cast<std::uint8_t>(nonce))), UnixMillis(clock_.Now()));
    net::Headers h;
    h.Add("node_id", a.node_id);
    h.Add("ts", a.ts);
    h.Add("nonce", a.nonce);
    h.Add("sig", a.sig);
    return h;
  }

  // Declared ahead of the service because the configuration holds a pointer to it: members are
  // destroyed in reverse order, so the clock outlives everything that reads it.
  ManualClock clock_{T0 + 30s};
  // Each builder tracks the time and next seq of one workspace's chain. It does not follow clock_;
  // call SetNow before building an entry that should carry the service's current time.
  ChainBuilder a_{std::string(kWS), T0}, b_{std::string(kOtherWS), T0};
  std::optional<store::AuthRepository> auth_repo_;
  std::shared_ptr<nodeauth::Verifier> verifier_;
  std::shared_ptr<ratelimit::Manager> manager_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<net::testing::TestServer> server_;
  std::shared_ptr<net::HttpClient> client_;
  LogCapture log_;
};

TEST_F(DevicesTest, PairingFromRequestToDeviceList) {
  // The name is padded with ASCII spaces in front and an ideographic space behind. The lookup
  // below expects "My phone", so trimming covers Unicode white space and happens before the name
  // is stored.
  Answer created = Create(CreateBody(kNewDevice, "  My phone\u3000", "ios"));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.headers.Get("Cache-Control"), "no-store");
  auto c = created.json().as_object();
  const std::string id(c.at("pending_id").as_string());
  const std::string code(c.at("pair_code").as_string());
  // The prefix is 4 characters, which leaves 24 for the identifier itself.
  EXPECT_TRUE(id.starts_with("pdv_") && id.size() == 28) << id;
  EXPECT_EQ(c.at("expires_at").as_string(), FormatRFC3339(clock_.Now() + 600s));

  // The owner's console looks the code up as typed: lower case, no dash.
  std::string typed = code.substr(0, 4) + code.substr(5);
  // The cast matters because tolower is undefined for a negative char value.
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Answer looked = Do("GET", "/devices/pending/" + typed);
  ASSERT_EQ(looked.status, 200) << looked.body;
  auto l = looked.json().as_object();
  EXPECT_EQ(l.at("status").as_string(), "pending");
  // The answer carries the code in its issued form with the dash, however it was typed.
  EXPECT_EQ(l.at("pair_code").as_string(), code);
  EXPECT_EQ(l.at("device").as_object().at("id").as_string(), kNewDevice.DeviceID());
  EXPECT_EQ(l.at("device").as_object().at("name").as_string(), "My phone");
  EXPECT_EQ(Do("GET", "/devices/pending/" + id + "/status").json().at("status").as_string(),
            "pending");

  // The console appends the device; a lookup sees it before any poll, and records nothing.
  clock_.Advance(10s);
  // Brings the builder up to the service clock, so the entry is dated at the moment of approval;
  // the cooldown checked further down is reckoned from the builder's time.
  a_.SetNow(clock_.Now());
  Append(kWS, a_.AddDevice(AsDevice(kRoot), kNewDevice));
  // NextSeq already points past the entry just built, so the device sits one below it: 4 - 1 = 3.
  const std::int64_t seq = a_.NextSeq() - 1;
  EXPECT_EQ(Do("GET", "/devices/pending/" + code).json().at("status").as_string(), "approved");
  EXPECT_EQ(Count("SELECT count(*) FROM pending_devices WHERE approved_seq IS NOT NULL"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM devices_meta"), 0);

  // The poll is the step that writes. The counts after it show the approved seq stored on the
  // request and a last-seen time for the device, where both were absent after the lookup.
  Answer status = Do("GET", "/api/v1/devices/pending/" + id + "/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"status\":\"approved\",\"ws\":\"" + std::string(kWS) +
                             "\",\"seq\":" + std::to_string(seq) + "}\n");
  EXPECT_EQ(Count("SELECT approved_seq FROM pending_devices"), seq);
  EXPECT_EQ(Count("SELECT count(*) FROM devices_meta WHERE last_seen_at IS NOT NULL"), 1);

  Answer list = Do("GET", "/workspaces/" + std::string(kWS) + "/devices");
  ASSERT_EQ(list.status, 200) << list.body;
  auto body = list.json().as_object();
  EXPECT_FALSE(body.at("forked").as_bool());
  EXPECT_EQ(body.at("server_time").as_string(), FormatRFC3339(clock_.Now()));
  const auto& devices = body.at("devices").as_array();
  // The founding root device and the new one. The recovery key and the approver node are in the
  // chain as well but are not listed as devices.
  ASSERT_EQ(devices.size(), 2u);
  const auto& root = devices[0].as_object();
  EXPECT_EQ(root.at("id").as_string(), kRoot.DeviceID());
  EXPECT_EQ(root.at("via").as_string(), "genesis");
  EXPECT_EQ(root.at("seq").as_int64(), 0);
  // Both fields are null rather than left out: the genesis device has no cooldown, and it has made
  // no poll that would record it as seen.
  EXPECT_TRUE(root.at("cooldown_until").is_null());
  EXPECT_TRUE(root.at("last_seen_at").is_null());
  const auto& added = devices[1].as_object();
  EXPECT_EQ(added.at("id").as_string(), kNewDevice.DeviceID());
  EXPECT_EQ(added.at("via").as_string(), "device");
  EXPECT_EQ(added.at("seq").as_int64(), seq);
  EXPECT_EQ(added.at("last_seen_at").as_string(), FormatRFC3339(clock_.Now()));
  // The cooldown starts at the time of the entry, not at the time of this request.
  EXPECT_EQ(added.at("cooldown_until").as_string(),
            FormatRFC3339(a_.Now() + trust::kDeviceCooldown));

  // Revoked, it leaves the list; the request stays approved.
  Append(kWS, a_.RevokeDevice(AsDevice(kRoot), kNewDevice.DeviceID()));
  list = Do("GET", "/workspaces/" + std::string(kWS) + "/devices");
  EXPECT_EQ(list.json().at("devices").as_array().size(), 1u);
  EXPECT_EQ(Do("GET", "/devices/pending/" + id + "/status").json().at("status").as_string(),
            "approved");
  // Its key cannot ask to pair again.
  Answer again = Create(CreateBody(kNewDevice));
  // The check for an existing device counts revoked ones too, so leaving the list does not free a
  // key for another pairing.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, Err("CONFLICT", "errors.device_already_added"));

  // A workspace the user is not in answers 404 rather than 403, so the answer does not tell
  // whether it exists.
  EXPECT_EQ(Do("GET", "/workspaces/" + std::string(kOtherWS) + "/devices").body,
            Err("NOT_FOUND", "errors.not_found"));
}

TEST_F(DevicesTest, NodeSignedLookup) {
  auto [id, code] = NewRequest(kNewDevice);
  // The user is empty, so the node signature alone has to authenticate this lookup.
  Answer ok = Do("GET", "/devices/pending/" + code, "", "", NodeHeaders(kApprover, 1));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json().at("pending_id").as_string(), id);
  // An approver of a workspace the owner is not in sees nothing.
  Answer foreign = Do("GET", "/devices/pending/" + code, "", "", NodeHeaders(kForeign, 2));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, Err("NOT_FOUND", "errors.pending_not_found"));
  // Node headers decide, whatever the session: a rejected or partial signature is 401.
  net::Headers partial;
  // One of the four node headers is enough to choose the node path. The loop sends these with
  // u_1's session, which would succeed by itself, to show there is no falling back to it.
  partial.Add("sig", "x");
  // The second set repeats nonce 1 at the same clock time as the first lookup of this test, so it
  // is refused as a replay although its signature is good.
  for (const net::Headers& h : {partial, NodeHeaders(kApprover, 1)}) {
    Answer a = Do("GET", "/devices/pending/" + code, "", "u_1", h);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, Err("UNAUTHORIZED", "errors.unauthorized"));
  }
  // Another user's session sees nothing either.
  EXPECT_EQ(Do("GET", "/devices/pending/" + code, "", "u_2").body,
            Err("NOT_FOUND", "errors.pending_not_found"));
  EXPECT_EQ(Do("GET", "/devices/pending/" + id + "/status", "", "u_2").status, 404);
  // A code not of the pair-code form, but only once authenticated.
  EXPECT_EQ(Do("GET", "/devices/pending/ABCD-EFG1").body,
            Err("BAD_REQUEST", "errors.pair_code_invalid"));
  // The same malformed code without a session gives 401 instead of 400, which fixes the order:
  // authentication first, then the form of the code.
  EXPECT_EQ(Do("GET", "/devices/pending/ABCD-EFG1", "", "").status, 401);
}

TEST_F(DevicesTest, CreateChecksItsInput) {
  struct Case {
    std::string name;
    std::string body;
    net::Headers headers;
    int status;
  };
  const std::string k = kNewDevice.Public();
  // 64 characters in 192 bytes. The name limit counts characters, so this very name is accepted at
  // the end of the test, while one more letter makes the 65-character case fail.
  const std::string many = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xea\xb0\x80";  // U+AC00
    return s;
  }();
  // The first four cases break the cross-site check and expect 403 with a valid body; the rest
  // carry good headers and expect 400 for their content. In the last one the pad text runs beyond
  // kMaxCreateBody, so the object has not closed when reading stops.
  const Case cases[] = {
      {"wrong origin", CreateBody(kNewDevice), Browser(std::string(kOrigin) + "/"), 403},
      {"no origin", CreateBody(kNewDevice), Browser(""), 403},
      {"text/plain", CreateBody(kNewDevice), Browser(std::string(kOrigin), "text/plain"), 403},
      {"no content type", CreateBody(kNewDevice), Browser(std::string(kOrigin), ""), 403},
      {"padded key", R"({"ed25519":")" + k + R"(=","name":"a","platform":"ios"})", Browser(), 400},
      {"short key",
       R"({"ed25519":")" + sig::Encode(Bytes(31, 1)) + R"(","name":"a","platform":"ios"})",
       Browser(), 400},
      {"65 characters", CreateBody(kNewDevice, many + "x"), Browser(), 400},
      {"blank name", CreateBody(kNewDevice, " \t "), Browser(), 400},
      {"tab inside", CreateBody(kNewDevice, "a\tb"), Browser(), 400},
      {"C1 control",
       CreateBody(kNewDevice,
                  "a\xc2\x85"
                  "b"),
       Browser(), 400},
      {"invalid UTF-8", R"({"ed25519":")" + k + "\",\"name\":\"a\xff\",\"platform\":\"ios\"}",
       Browser(), 400},
      // What would make the approver read another name than the one stored.
      {"direction override", CreateBody(kNewDevice, "evil\u202Etxt"), Browser(), 400},
      {"direction mark", CreateBody(kNewDevice, "a\u200Fb"), Browser(), 400},
      {"Arabic letter mark", CreateBody(kNewDevice, "a\u061Cb"), Browser(), 400},
      {"isolate", CreateBody(kNewDevice, "a\u2066b"), Browser(), 400},
      {"line separator inside", CreateBody(kNewDevice, "a\u2028b"), Browser(), 400},
      {"zero-width joiner", CreateBody(kNewDevice, "a\u200Db"), Browser(), 400},
      {"word joiner", CreateBody(kNewDevice, "a\u2060b"), Browser(), 400},
      {"byte order mark", CreateBody(kNewDevice, "\uFEFFphone"), Browser(), 400},
      {"soft hyphen", CreateBody(kNewDevice, "pho\u00ADne"), Browser(), 400},
      {"33-byte platform", CreateBody(kNewDevice, "a", std::string(33, 'a')), Browser(), 400},
      {"empty platform", CreateBody(kNewDevice, "a", ""), Browser(), 400},
      {"upper-case platform", CreateBody(kNewDevice, "a", "iOS"), Browser(), 400},
      {"not an object", "[1]", Browser(), 400},
      {"name not text", R"({"ed25519":")" + k + R"(","name":1,"platform":"ios"})", Browser(), 400},
      {"object cut at the limit",
       R"({"ed25519":")" + k + R"(","name":"a","platform":"ios","pad":")" +
           std::string(kMaxCreateBody, 'x') + "\"}",
       Browser(), 400},
  };
  for (const auto& c : cases) {
    clock_.Advance(1h);  // a fresh window of the hourly limit each time
    Answer a = Create(c.body, "u_1", c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  // The two refusals differ in what is missing: a signed-in user without an Origin is 403, proper
  // browser headers without a user are 401.
  EXPECT_EQ(Create(CreateBody(kNewDevice), "u_1", Browser("")).body,
            Err("FORBIDDEN", "errors.forbidden"));
  EXPECT_EQ(Create(CreateBody(kNewDevice), "").body, Err("UNAUTHORIZED", "errors.unauthorized"));
  // Accepted: 64 characters of three bytes each, a charset, bytes after the object.
  clock_.Advance(1h);
  EXPECT_EQ(Create(CreateBody(kNewDevice, many), "u_1",
                   Browser(std::string(kOrigin), "application/json; charset=utf-8"))
                .status,
            200);
  // This body is longer than kMaxCreateBody as well, yet the object closes well inside the limit
  // and what follows is ignored. A size check on the whole body would break this case.
  EXPECT_EQ(
      Create(CreateBody(TestKey::FromNumber(21)) + std::string(kMaxCreateBody, ' ') + "x").status,
      200);
}

TEST_F(DevicesTest, AtMostThreeOpenRequestsAndTenAnHour) {
  // The barrier releases the four threads together, so their creates overlap and the limit of
  // three has to hold between concurrent requests, not just successive ones.
  std::barrier start(4);
  std::mutex mu;
  std::vector<Answer> answers;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::string body = CreateBody(TestKey::FromNumber(30 + i));
      start.arrive_and_wait();
      Answer a = Create(body);
      // The lock covers the shared vector alone. Taking it before Create would run the requests
      // one after another and lose the race being tested.
      std::lock_guard lock(mu);
      answers.push_back(std::move(a));
    });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  // Which thread loses is not determined, so the answers are counted rather than matched to keys.
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++ok;
    } else {
      EXPECT_EQ(a.status, 429);
      EXPECT_EQ(a.body, Err("RATE_LIMITED", "errors.pending_limit"));
      // Both refusals are 429; the message key and this header tell them apart. The hourly limiter
      // sends Retry-After, as checked below, and the open-request limit does not.
      EXPECT_FALSE(a.headers.Has("Retry-After"));
    }
  }
  EXPECT_EQ(ok, 3);

  // Every request that reaches the limiter counts: ten an hour per user.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Create(CreateBody(TestKey::FromNumber(40 + i))).status, 429);
  // The four threaded creates and the six refused ones make ten, so this is the eleventh in the
  // window and the first that the limiter itself stops.
  Answer limited = Create(CreateBody(TestKey::FromNumber(50)));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, Err("RATE_LIMITED", "errors.rate_limited"));
  EXPECT_TRUE(limited.headers.Has("Retry-After"));
  // Another user has a window of its own.
  EXPECT_EQ(Create(CreateBody(TestKey::FromNumber(51)), "u_2").status, 200);
}

TEST_F(DevicesTest, DenialAndExpiry) {
  // Both requests are made at the same clock time and so expire together, which lets one advance
  // test a denied and an undecided request at expiry.
  auto [denied, denied_code] = NewRequest(kNewDevice);
  auto [open, open_code] = NewRequest(TestKey::FromNumber(21));
  Answer deny = Do("POST", "/devices/pending/" + denied + "/deny", "", "u_1", Browser());
  EXPECT_EQ(deny.body, "{\"status\":\"denied\"}\n");
  EXPECT_EQ(Do("POST", "/devices/pending/" + denied + "/deny", "", "u_1", Browser()).body,
            Err("CONFLICT", "errors.pending_decided"));
  // The request is already denied, yet the answer is 403 and not 409: the cross-site check comes
  // before any look at the request's state.
  EXPECT_EQ(Do("POST", "/devices/pending/" + denied + "/deny", "", "u_1", Browser("")).status, 403);
  EXPECT_EQ(Do("POST", "/devices/pending/" + open + "/deny", "", "u_2", Browser()).body,
            Err("NOT_FOUND", "errors.pending_not_found"));
  EXPECT_EQ(Do("GET", "/devices/pending/" + denied_code).json().at("status").as_string(), "denied");
  Answer pending = Do("GET", "/devices/pending/" + open + "/status");
  EXPECT_EQ(pending.body, "{\"status\":\"pending\",\"interval\":3}\n");

  clock_.Advance(600s);  // now at the expiry of both
  // The clock stands exactly at expires_at, so a request counts as expired from that instant on,
  // not just after it.
  EXPECT_EQ(Do("GET", "/devices/pending/" + open + "/status").body, "{\"status\":\"expired\"}\n");
  // A denial outlasts expiry: the poll goes on reporting it as long as the row exists.
  EXPECT_EQ(Do("GET", "/devices/pending/" + denied + "/status").body, "{\"status\":\"denied\"}\n");
  EXPECT_EQ(Do("POST", "/devices/pending/" + open + "/deny", "", "u_1", Browser()).body,
            Err("NOT_FOUND", "errors.pending_expired"));
  // The poll reports expiry as a status of its own, whereas a lookup by code treats it as an
  // error.
  EXPECT_EQ(Do("GET", "/devices/pending/" + open_code).body,
            Err("NOT_FOUND", "errors.pending_expired"));

  // A denied request whose device joins a chain polls as approved.
  a_.SetNow(clock_.Now());
  // The device is added after its request was both denied and expired; being in a chain outranks
  // both.
  Append(kWS, a_.AddDevice(AsDevice(kRoot), kNewDevice));
  EXPECT_EQ(Do("GET", "/devices/pending/" + denied + "/status").json().at("status").as_string(),
            "approved");

  // The clean-up deletes what expired before its time.
  ASSERT_TRUE(service_->Cleanup(bg_, clock_.Now()));
  // Both rows expire at exactly the time passed in, and the comparison is strict, so they survive
  // this run and go with the next one, a second later.
  EXPECT_EQ(Count("SELECT count(*) FROM pending_devices"), 2);
  ASSERT_TRUE(service_->Cleanup(bg_, clock_.Now() + 1s));
  EXPECT_EQ(Count("SELECT count(*) FROM pending_devices"), 0);
  // With the row gone the service can no longer tell an expired request from one that was never
  // made.
  EXPECT_EQ(Do("GET", "/devices/pending/" + open + "/status").body,
            Err("NOT_FOUND", "errors.pending_not_found"));
}

// A denial consults the chains as the status poll does: a device added to one is approved,
// whether or not a poll recorded it. Against an append from one barrier, the denial commits
// before the entry (read from the commit times of the two rows), or it answers 409 and
// changes nothing; the poll then answers approved either way.
TEST_F(DevicesTest, ADenialOfADeviceInAChainIsAConflict) {
  auto deny = [&](const std::string& id) {
    return Do("POST", "/devices/pending/" + id + "/deny", "", "u_1", Browser());
  };
  auto [added, code] = NewRequest(kNewDevice);
  a_.SetNow(clock_.Now());
  Append(kWS, a_.AddDevice(AsDevice(kRoot), kNewDevice));
  // No poll has run since the append, so nothing in the request's row shows the approval; the
  // denial had to find the device in the chain.
  EXPECT_EQ(deny(added).body, Err("CONFLICT", "errors.pending_decided"));
  EXPECT_EQ(Count("SELECT count(*) FROM pending_devices WHERE denied_at IS NOT NULL"), 0);

  for (int round = 0; round < store::testing::kDeletionRaceRounds; ++round) {
    SCOPED_TRACE(round);
    // Seven minutes apart: the previous request has not expired, and no hour sees more than
    // ten.
    clock_.Advance(7min);
    // Every round needs a device that is in no chain yet, or its create would be refused. With
    // requests seven minutes apart and a lifetime of ten, at most two are unexpired at once, below
    // the limit of three.
    const TestKey key = TestKey::FromNumber(100 + round);
    auto [id, pair_code] = NewRequest(key);
    ASSERT_FALSE(id.empty());
    a_.SetNow(clock_.Now());
    // Signed before the race, so that the append itself is what competes with the denial. Accept
    // then moves the builder past the entry once the race is over, which the next round's entry
    // depends on.
    const std::string entry =
        a_.Sign("add_device", a_.AddDeviceBodyFor(AsDevice(kRoot), key), AsDevice(kRoot));
    Answer denied;
    store::testing::Race(2, [&](int i) {
      if (i == 0) {
        // The append is expected to succeed whichever side wins; a denial does not keep a device
        // out of a chain.
        Append(kWS, entry);
      } else {
        denied = deny(id);
      }
    });
    a_.Accept(entry);
    const std::string seq = std::to_string(a_.NextSeq() - 1);
    // Either outcome is correct, so each branch checks what must hold in storage for the answer
    // that was given.
    if (denied.status == 200) {
      EXPECT_EQ(denied.body, "{\"status\":\"denied\"}\n");
      // xmin names the transaction that wrote a row's current version, here the denial and the
      // append. This must run before the poll below, since recording an approval would write a new
      // version of the request's row. PostgreSQL gives commit times only with
      // track_commit_timestamp on.
      EXPECT_EQ(Count("SELECT count(*) FROM pending_devices p, trust_entries t "
                      "WHERE p.id = '" +
                      id + "' AND t.workspace_id = '" + std::string(kWS) + "' AND t.seq = " + seq +
                      " AND pg_xact_commit_timestamp(p.xmin) <= "
                      "pg_xact_commit_timestamp(t.xmin)"),
                1)
          << "the denial committed after the entry";
    } else {
      EXPECT_EQ(denied.body, Err("CONFLICT", "errors.pending_decided"));
      EXPECT_EQ(Count("SELECT count(*) FROM pending_devices WHERE id = '" + id +
                      "' AND denied_at IS NULL"),
                1);
    }
    EXPECT_EQ(Do("GET", "/devices/pending/" + id + "/status").json().at("status").as_string(),
              "approved");
  }
}

TEST_F(DevicesTest, AReplayServesOnlyWhileTheChainAndTheMembershipStand) {
  auto [id, code] = NewRequest(kNewDevice);
  // This lookup makes the service replay the chain before the device is added, so the poll after
  // the append has an outdated view to bring forward.
  EXPECT_EQ(Do("GET", "/devices/pending/" + code).json().at("status").as_string(), "pending");
  a_.SetNow(clock_.Now());
  Append(kWS, a_.AddDevice(AsDevice(kRoot), kNewDevice));
  EXPECT_EQ(Do("GET", "/devices/pending/" + id + "/status").json().at("status").as_string(),
            "approved");
  // The member leaves: the chain it can no longer read holds nothing for it.
  Sql("DELETE FROM workspace_members WHERE user_id = 'u_1'");
  // The approval was recorded by the previous poll, yet the answer returns to pending: the status
  // comes from the chains the user can read now, not from the stored seq.
  EXPECT_EQ(Do("GET", "/devices/pending/" + id + "/status").json().at("status").as_string(),
            "pending");
  EXPECT_EQ(Do("GET", "/workspaces/" + std::string(kWS) + "/devices").status, 404);
}

// The views of large chains are held against a bound in bytes: filled far past it, the cache
// keeps the latest views, no more than the bound holds, and counts at least what their records
// take; a view costing more than the whole bound is not kept.
TEST(ViewCache, LargeChainsAreHeldWithinItsBoundInBytes) {
  // 1,048,576 bytes. At 100,000 bytes of hostnames a view, ten views could fit at the very most,
  // and eleven could not.
  constexpr std::size_t kBound = std::size_t{1} << 20;
  constexpr int kNodes = 100;
  constexpr std::size_t kHostname = 1000;
  // Each view's records take more than this alone: its hostnames.
  constexpr std::size_t kAtLeast = kNodes * kHostname;
  // Builds a view with the given number of nodes, each with its long hostname, and as many device
  // origins. Its time is T0, the same time the Find calls below pass.
  auto viewOf = [](int ws, int nodes) {
    auto v = std::make_shared<chainView>();
    v->Seq = nodes;
    v->At = T0;
    for (int i = 0; i < nodes; ++i) {
      const std::string id =
          "n_" + std::to_string(ws) + "_" + std::to_string(i) + "_node_of_a_chain";
      trust::Node n;
      n.Record.ID = id;
      n.Record.Hostname = std::string(kHostname, 'h');
      n.Active = true;
      // The insert reports whether the key was new; a repeated id would leave the view smaller
      // than the arithmetic of this test assumes.
      EXPECT_TRUE(v->State.Nodes.insert(id, std::move(n)));
      v->Origins.emplace("d_" + std::to_string(i) + "_device_of_a_chain", deviceOrigin{"root", i});
    }
    return std::shared_ptr<const chainView>(std::move(v));
  };
  auto name = [](int ws) { return "w_" + std::to_string(ws); };

  viewCache cache(kBound);
  constexpr int kViews = 40;  // four times the bound
  for (int ws = 0; ws < kViews; ++ws) cache.Put(name(ws), viewOf(ws, kNodes));
  int held = 0;
  // Counts what survived by asking for every workspace, since the cache gives its size in bytes
  // and not in views.
  for (int ws = 0; ws < kViews; ++ws) held += cache.Find(name(ws), T0) != nullptr ? 1 : 0;
  EXPECT_LE(static_cast<std::size_t>(held) * kAtLeast, kBound) << held << " views held";
  // Together with the next check this brackets the count: an estimate that ran low would let real
  // memory grow past the bound while Bytes() stayed under it.
  EXPECT_GE(cache.Bytes(), static_cast<std::size_t>(held) * kAtLeast);
  EXPECT_LE(cache.Bytes(), kBound);
  // The latest are the ones kept.
  for (int ws = kViews - held; ws < kViews; ++ws) EXPECT_NE(cache.Find(name(ws), T0), nullptr);

  // One view larger than the bound is not kept, nor is the workspace's earlier one; the others
  // stay.
  const std::size_t before = cache.Bytes();
  // 2,000 nodes take at least 2,000,000 bytes, nearly twice the bound. Keeping the workspace's
  // earlier view would leave an outdated chain in its place, so that one is dropped too.
  cache.Put(name(kViews - 1), viewOf(kViews - 1, 20 * kNodes));
  EXPECT_EQ(cache.Find(name(kViews - 1), T0), nullptr);
  EXPECT_NE(cache.Find(name(kViews - 2), T0), nullptr);
  // Strictly less: the dropped view's bytes were given back and nothing was charged for the
  // refused one.
  EXPECT_LT(cache.Bytes(), before);
}

}  // namespace
}  // namespace brimoth::devices
