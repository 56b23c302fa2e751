// The enrollment service over real sockets against PostgreSQL, with entries signed as the
// console and the node agent would sign them.
#include "src/central/enroll/service.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>
#include <thread>

#include "src/base/encoding.hpp"
#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/auth/errors.hpp"
#include "src/central/cliauth/testing/flow.hpp"
#include "src/central/enroll/store_repository.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/enroll_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/net/server_errors.hpp"
#include "src/net/testing/http.hpp"
#include "src/trust/chain.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth::enroll {
namespace {

using namespace std::chrono_literals;
using cliauth::testing::FlowServiceTest;
using cliauth::testing::HeaderSession;
using cliauth::testing::kConsole;
using cliauth::testing::Obj;
using cliauth::testing::S;
using cliauth::testing::Session;
using net::testing::Fields;
using net::testing::Response;
using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::TestKey;

// Drives enrollments from the node's request to its join, and checks the rows left behind as well
// as the answers. The fixture keeps a local copy of workspace w_1's chain and signs entries at its
// head. A test that goes on signing after an approval was stored must first accept that entry into
// the copy, or its next entry names an old head. Time moves by hand, so expiries and poll limits
// are reached without waiting. The race tests use a new node key per round and then compare chain,
// request status and node rows. The last two tests call the text functions directly, without a
// database.
std::string NodeRecJSON(const trust::NodeRec& rec) {
  return boost::json::serialize(trust::testing::ToJSON(rec));
}

// Holds two views of the same chain: the rows in the database and builder_, which signs. Sign
// leaves builder_ as it was, Append and RemoveNode advance it at once, and Accept advances it by
// an entry signed earlier. Comparing Stored() with the size of builder_.Entries() therefore shows
// whether the service stored exactly what the test expects.
class EnrollServiceTest : public FlowServiceTest {
 protected:
  // Names StoreTest's set-up directly, so a set-up that FlowServiceTest may have does not run; the
  // service is built here by Start instead.
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion or a skip in the base set-up returns from that function alone. Without
    // this check the statements below would go on without a usable database.
    if (HasFatalFailure() || IsSkipped()) return;
    // Each user belongs to one workspace: u_1 to w_1 and u_2 to w_2. That makes u_2 the signed-in
    // outsider for entries of w_1.
    Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@example.com', true), "
        "('u_2', 'b@example.com', true)");
    Sql("INSERT INTO workspaces (id, name) VALUES ('w_1', 'Personal'), ('w_2', 'Other')");
    Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_1', 'u_1'), "
        "('w_2', 'u_2')");
    authRepo_ = std::make_shared<store::AuthRepository>(store());
    // The genesis entry takes seq 0, so the first approval of a test gets seq 1 and a count of
    // trust entries starts at 1, not 0.
    Store(builder_.Genesis(root_, recovery_), /*genesis=*/true);
    ASSERT_THAT(Start(false), IsOk());
  }

  // Builds the service (with a rate limiter or none, for `console`) and serves it.
  Status Start(bool with_manager, std::string console = std::string(kConsole)) {
    // Tests call Start again to change the console or the limiter midway. The old server goes
    // before svc_ is replaced, while the enrollments stay, since they live in the database and not
    // in the service.
    server_.reset();
    std::shared_ptr<ratelimit::Manager> manager;
    if (with_manager) {
      // The limiter reads the test's clock, so moving clock_ opens its next window without a real
      // wait.
      BRIMOTH_ASSIGN_OR_RETURN(
          manager, ratelimit::NewManager(&clock_, {}, 0, ratelimit::CapacityStrategy::EvictOldest));
    }
    // Both URLs get a trailing "/" so that the tests see it removed. The address list is left
    // empty, so it is derived from the console: the default console gives "console.example.com",
    // and an empty one, passed here as "/", leaves no address at all.
    auto svc = Service::New({.Repository = NewStoreRepository(store()),
                             .Auth = std::make_shared<HeaderSession>(store()),
                             .Locator = nullptr,
                             .RateLimiter = manager,
                             .PublicConsole = console + "/",
                             .PublicRelay = "wss://relay.example.com/",
                             .CentralAddrs = {},
                             .Clock = &clock_,
                             .Logger = {},
                             .ReplayPool = std::make_shared<TaskPool>(3)});
    // The service is kept besides its handler because the clean-up has no route; a test calls it
    // on svc_.
    BRIMOTH_ASSIGN_OR_RETURN(svc_, std::move(svc));
    Serve(svc_->Handler());
    return Ok();
  }

  // Stores an entry the way the console's own appends do.
  void Store(const std::string& entry, bool genesis = false) {
    // The append goes through the identity repository as u_1 into w_1, so the entry must extend
    // the stored head. The assertion returns from this helper alone; a calling test runs on after
    // a failure here.
    auto r = authRepo_->AppendTrustEntry(bg_, "w_1", "u_1", entry, genesis, &clock_);
    ASSERT_THAT(r, IsOk());
  }
  // Moves the service's clock and the signer's together. With clock_ alone, entries signed
  // afterwards would still take their time and key expiry from the old instant. Tests that sign
  // nothing later may move clock_ by itself.
  void Advance(Duration d) {
    clock_.Advance(d);
    builder_.Advance(d);
  }

  // What the two sides hold after an enrollment: the node polls with id and secret, the user finds
  // the request by code, and the approve and deny routes name it by id.
  struct Started {
    std::string id, secret, code;
  };
  // An empty `info` leaves the member out of the body, which is a different case from sending null
  // or {}. The forwarded header carries two addresses with spaces around them; the first one,
  // trimmed, is what the service stores as the client's address.
  Started Enroll(const trust::NodeRec& rec, std::string info = R"({"version":"1.4.0"})") {
    // The body is joined as text, not built as a JSON value, so that numbers in `info` reach the
    // service digit for digit.
    std::string body = R"({"proto":1,"version":"1.4.0","node_rec":)" + NodeRecJSON(rec);
    if (!info.empty()) body += R"(,"info":)" + info;
    body += "}";
    Response r = Do("POST", "/api/v1/enroll", {{"X-Forwarded-For", " 10.0.0.1 , 10.0.0.2"}}, body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = Obj(r);
    return {S(o, "enroll_id"), S(o, "poll_secret"), S(o, "user_code")};
  }
  // Sends the credentials in the body whatever the path is, so a test can pick either route or add
  // the id to the query as well.
  Response Poll(const Started& s, std::string_view path = "/api/v1/enroll/poll") {
    return Do("POST", path, {},
              R"({"enroll_id":")" + s.id + R"(","poll_secret":")" + s.secret + R"("})");
  }
  // The console's "add_node" entry for `rec`, signed by the root device at the chain's head.
  std::string AddNodeEntry(const trust::NodeRec& rec, std::optional<std::string> replaces = {}) {
    // Signs without advancing builder_, since the service may still refuse the entry. Two calls in
    // a row therefore give two rival entries for the same seq. After a 200 the test has to Accept
    // the entry before it signs the next one.
    return builder_.Sign("add_node",
                         trust::testing::AddNodeBody(rec, std::move(replaces), "admin",
                                                     trust::NodeKeyExpiry(builder_.Now())),
                         AsDevice(root_));
  }
  // The entry is put into the body as it was signed, without being parsed and written again.
  Response Approve(const Started& s, const std::string& entry, const Fields& headers) {
    return Do("POST", "/api/v1/enroll/" + s.id + "/approve", headers, R"({"entry":)" + entry + "}");
  }
  // A node added straight to the chain (as an earlier approval would have).
  void AddNodeToChain(const TestKey& key, std::string mh) {
    // Append advances builder_ and Store writes the same entry, so both views stay level. No
    // enrollment takes part, and no node row appears: the node exists in the chain only.
    Store(builder_.Append(
        "add_node",
        trust::testing::AddNodeBody(trust::testing::MakeNodeRec(key, "h", mh), std::nullopt,
                                    "admin", trust::NodeKeyExpiry(builder_.Now())),
        AsDevice(root_)));
  }

  // The live nodes of the workspace's stored chain, now.
  Result<int> LiveNodes(std::string_view ws = "w_1") {
    // Replays the stored entries on a fresh chain instead of asking builder_, so a stored entry
    // that does not apply fails the test too. The failure carries the text of the entry that was
    // refused.
    auto entries = store::NewEnrollRepository(store()).TrustEntriesByWorkspace(bg_, ws);
    if (!entries) return Fail(entries.error());
    auto chain = trust::New(ws, &clock_);
    if (!chain) return Fail(chain.error());
    for (const std::string& e : *entries) {
      if (Status applied = chain->Apply(e); !applied) return Fail(Error::Wrap(e, applied.error()));
    }
    int live = 0;
    // Counts by key expiry at the current clock: a node whose key has run out is still in the
    // chain's state but is not live.
    for (const auto& [id, n] : chain->Snapshot().Nodes) live += n.ActiveAt(clock_.Now()) ? 1 : 0;
    return live;
  }
  std::int64_t Stored(std::string_view ws = "w_1") {
    return Count("SELECT count(*) FROM trust_entries WHERE workspace_id = '" + std::string(ws) +
                 "'");
  }
  // A failed read becomes part of the returned text, so a comparison with "pending" or "approved"
  // fails with the reason visible.
  std::string StatusOf(const Started& s) {
    auto row = store::NewEnrollRepository(store()).GetEnrollmentByID(bg_, s.id);
    return row ? row->Status : "error: " + row.error().Message();
  }
  // An answer without an error object gives "", so an unexpected 200 fails the comparison of codes
  // instead of breaking on a missing member.
  static std::string ErrorCode(const Response& r) {
    auto o = Obj(r);
    auto it = o.find("error");
    return it != o.end() && it->value().is_object() ? S(it->value().as_object(), "code") : "";
  }
  // Starts at the same instant as clock_, which the boundary tests depend on: a key signed now
  // expires at a time that moving both clocks reaches exactly.
  ChainBuilder builder_{"w_1", T0};
  // Numbered keys are the same in each run. The root device signs the entries of w_1, and the node
  // tests use other numbers, so a node never shares the root's key.
  TestKey root_ = TestKey::FromNumber(1);
  TestKey recovery_ = TestKey::FromNumber(2);
  std::shared_ptr<store::AuthRepository> authRepo_;
  std::shared_ptr<Service> svc_;
};

TEST_F(EnrollServiceTest, EnrollLookupApprovePollOverSockets) {
  const TestKey node = TestKey::FromNumber(10);
  const trust::NodeRec rec = trust::testing::MakeNodeRec(node, "web-1", "mh-1");
  // Values that a careless round trip would change: 9007199254740993 is 2^53 + 1 and does not fit
  // a double, the next number exceeds 64 bits, and 1.10 would lose its zero. The node's own
  // default_user is there to be replaced, and "<&>" to be escaped in the lookup's answer.
  const std::string info =
      R"({"version": "1.4.0", "n": 9007199254740993, "big": 123456789012345678901234567890,)"
      R"( "d": 1.10, "default_user": "old", "s": "<&>"})";
  Started s = Enroll(rec, info);
  ASSERT_FALSE(s.id.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM enrollments WHERE client_ip = '10.0.0.1'"), 1);
  EXPECT_EQ(S(Obj(Poll(s, "/enroll/poll")), "status"), "pending");

  std::string typed = s.code;
  // The user may type the code in lower case. The request below also leaves out the fifth
  // character, so the lookup has to find the row without either.
  for (char& c : typed) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(Do("GET", "/enroll/lookup?code=" + typed).status, 401);  // no session
  // This session is sent without an Origin header: the lookup only reads, and it does not ask for
  // one as the approval does.
  Response l =
      Do("GET", "/enroll/lookup?code=" + typed.substr(0, 4) + typed.substr(5), Session("u_1", {}));
  ASSERT_EQ(l.status, 200) << l.body;
  auto lo = Obj(l);
  EXPECT_EQ(S(lo, "enroll_id"), s.id);
  EXPECT_EQ(S(lo, "client_ip"), "10.0.0.1");
  // Compares with the service's own function; NodeFingerprintTest pins what that function returns.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string fingerprint, NodeFingerprint(rec.Ed25519));
  EXPECT_EQ(S(lo, "fingerprint"), fingerprint);
  EXPECT_EQ(boost::json::serialize(lo["node"]), NodeRecJSON(rec));
  // The chain holds no node yet, so nothing shares this machine's hash and no replacement is
  // proposed.
  EXPECT_TRUE(lo["replacement"].is_null());
  EXPECT_FALSE(lo["machine_hash_duplicate"].as_bool());
  // Looks at the raw body, because parsing it would undo the escapes and hide whether they were
  // sent.
  EXPECT_NE(l.body.find(R"("s":"\u003c\u0026\u003e")"), std::string::npos) << l.body;

  const std::string entry = AddNodeEntry(rec);
  Response a = Approve(s, entry, Session("u_1"));
  ASSERT_EQ(a.status, 200) << a.body;
  auto ao = Obj(a);
  EXPECT_EQ(S(ao, "node_id"), rec.ID);
  EXPECT_EQ(S(ao, "ws"), "w_1");
  // The genesis is seq 0, so the first approved node lands on seq 1.
  EXPECT_EQ(ao["seq"].as_int64(), 1);
  EXPECT_EQ(S(ao, "status"), "ok");

  // Two polls both get the whole answer.
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(3s);
    Response p = Poll(s);
    ASSERT_EQ(p.status, 200) << p.body;
    auto po = Obj(p);
    EXPECT_EQ(S(po, "status"), "approved");
    EXPECT_EQ(S(po, "node_id"), rec.ID);
    EXPECT_EQ(S(po, "ws"), "w_1");
    // Neither the relay address nor the console's host below keeps the "/" that Start appended.
    EXPECT_EQ(S(po, "relay_url"), "wss://relay.example.com");
    EXPECT_EQ(boost::json::serialize(po["central_addrs"]), R"(["console.example.com"])");
    // The node replays the chain it was given and finds itself active.
    auto chain = trust::New("w_1", &clock_);
    // Starts from an empty chain that knows only the workspace's name, so the answer must carry
    // the whole chain from its genesis on, not just the new entry.
    ASSERT_TRUE(chain);
    for (const auto& e : po["trust"].as_array()) {
      ASSERT_TRUE(chain->Apply(boost::json::serialize(e))) << e;
    }
    trust::State st = chain->Snapshot();
    ASSERT_TRUE(st.Nodes.contains(rec.ID));
    EXPECT_TRUE(st.Nodes.at(rec.ID).ActiveAt(clock_.Now()));
  }

  // The node row keeps what the node sent, numbers included, with the chain's default user.
  const std::string posted = R"({"version": "1.4.0", "n": 9007199254740993, )"
                             R"("big": 123456789012345678901234567890, "d": 1.10, "s": "<&>"})";
  // The documents are compared as text since jsonb equality compares numbers by value: 1.1 equals
  // 1.10 there, while the text keeps the written scale. Casting the expected side to jsonb first
  // gives both the same member order and spacing.
  EXPECT_EQ(Count("SELECT count(*) FROM nodes WHERE node_id = '" + rec.ID +
                  "' AND workspace_id = 'w_1' AND name = 'web-1' AND machine_hash = 'mh-1' AND "
                  "version = '1.4.0' AND key_expires_at IS NOT NULL AND info::text = ('" +
                  posted + "'::jsonb || '{\"default_user\": \"admin\"}'::jsonb)::text"),
            1);
  // The approval ran no after-append hook and is stored once.
  EXPECT_EQ(Count("SELECT count(*) FROM trust_entries WHERE workspace_id = 'w_1'"), 2);
}

// Each refusal gets a fresh request and is followed by a look at the tables, so a case that stored
// something is caught where it happened and not by a later one.
TEST_F(EnrollServiceTest, ApprovalRefusalsStoreNothing) {
  const TestKey node = TestKey::FromNumber(10);
  const trust::NodeRec rec = trust::testing::MakeNodeRec(node, "web-1", "mh-1");
  // One signature serves the whole table, because no case may move the head it was signed at.
  const std::string good = AddNodeEntry(rec);
  // Id, keys and machine hash stay equal, so the entry is well signed and still refused: the
  // comparison with the enrolled record covers each of its members.
  trust::NodeRec other_host = rec;
  other_host.Hostname = "web-2";
  // A valid entry of another kind, signed at the same head, so its kind is the one thing wrong
  // with it.
  const std::string add_device = builder_.Sign(
      "add_device", builder_.AddDeviceBodyFor(AsDevice(root_), TestKey::FromNumber(5)),
      AsDevice(root_));
  struct Case {
    const char* name;
    // A function, because the request's id is known only after the loop has enrolled it.
    std::function<std::string(const Started&)> path;  // empty: the request's approve path
    std::string body;
    Fields headers;
    int want;
    const char* code;
    const char* key;
  };
  auto path_of = [](const Started& s) { return "/enroll/" + s.id + "/approve"; };
  // Each row spoils one thing. The row without a session sends its Origin in mixed case and gets
  // 401, not 403, so the origin check passed and ignores case there. The outsider gets the same
  // 404 as an unknown id.
  const std::vector<Case> cases = {
      {"no origin", path_of, R"({"entry":)" + good + "}", Session("u_1", {}), 403, "FORBIDDEN",
       "errors.csrf"},
      {"no session",
       path_of,
       R"({"entry":)" + good + "}",
       {{"Origin", "HTTPS://CONSOLE.example.com"}},
       401,
       "UNAUTHORIZED",
       "errors.unauthorized"},
      {"bare entry", path_of, good, Session("u_1"), 400, "BAD_REQUEST", "errors.bad_request"},
      {"unknown id", [](const Started&) { return std::string("/enroll/enr_x/approve"); },
       R"({"entry":)" + good + "}", Session("u_1"), 404, "NOT_FOUND", "errors.not_found"},
      {"trust_json", path_of, R"({"entry":{"v":1}})", Session("u_1"), 400, "trust_json",
       "trust.trust_json"},
      {"add_device", path_of, R"({"entry":)" + add_device + "}", Session("u_1"), 400, "BAD_REQUEST",
       "errors.bad_request"},
      {"not a member", path_of, R"({"entry":)" + good + "}", Session("u_2"), 404, "NOT_FOUND",
       "errors.not_found"},
      {"hostname alone differs", path_of, R"({"entry":)" + AddNodeEntry(other_host) + "}",
       Session("u_1"), 400, "BAD_REQUEST", "errors.enroll_node_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s = Enroll(rec);
    Response r = Do("POST", c.path(s), c.headers, c.body);
    EXPECT_EQ(r.status, c.want) << r.body;
    auto err = Obj(r)["error"].as_object();
    EXPECT_EQ(S(err, "code"), c.code);
    EXPECT_EQ(S(err, "msg_key"), c.key);
    // A trust refusal has its own member order and no line end, so the body is compared whole. The
    // text is fixed because one row of the table expects such a code.
    if (std::string_view(c.code).starts_with("trust_")) {
      EXPECT_EQ(r.body,
                R"({"error":{"code":"trust_json","msg_key":"trust.trust_json","args":{}}})");
    }
    // The genesis alone. The next count spans the requests of the earlier rows too, which stay
    // pending side by side for one node record.
    EXPECT_EQ(Count("SELECT count(*) FROM trust_entries"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM enrollments WHERE status <> 'pending'"), 0);
  }

  // Expired and no longer pending.
  Started late = Enroll(rec);
  // A request is open for 600 seconds, the last instant included, so one second more is needed to
  // see it expired.
  clock_.Advance(600s + 1s);
  EXPECT_EQ(Approve(late, good, Session("u_1")).status, 400);
  // Enrolled after the clock moved, so this request fails for its status and not for its age.
  Started denied = Enroll(rec);
  ASSERT_EQ(Do("POST", "/enroll/" + denied.id + "/deny", Session("u_1")).status, 200);
  EXPECT_EQ(Approve(denied, good, Session("u_1")).status, 409);
  // A second denial finds no pending row and gets 404, whereas approving the same denied request
  // gives 409.
  EXPECT_EQ(Do("POST", "/enroll/" + denied.id + "/deny", Session("u_1")).status, 404);
  // The expired request was refused above but its row is still pending, and a denial does not look
  // at the expiry. It belongs to no workspace before an approval, so u_2 can deny it.
  EXPECT_EQ(Do("POST", "/enroll/" + late.id + "/deny", Session("u_2")).status, 200);
  EXPECT_EQ(Count("SELECT count(*) FROM nodes"), 0);
}

// The workspace holds at most five live nodes. A key lasts 180 days: node 20 was added on day 0,
// nodes 21 to 25 on day 100, and the approvals come one second past day 180. So five are live and
// one is expired but still in the chain.
TEST_F(EnrollServiceTest, NodeLimitCountsLiveNodes) {
  AddNodeToChain(TestKey::FromNumber(20), "mh-x");  // its key expires first
  Advance(std::chrono::hours(24 * 100));
  for (std::uint32_t i = 21; i <= 25; ++i) AddNodeToChain(TestKey::FromNumber(i), "mh-live");
  Advance(std::chrono::hours(24 * 80) + 1s);  // node 20's key has expired, 21..25 live

  const trust::NodeRec rec = trust::testing::MakeNodeRec(TestKey::FromNumber(30), "new", "mh-n");
  Started s = Enroll(rec);
  // Would be the sixth live node. A refusal stores nothing, so the two attempts below sign at the
  // same head and use the same request.
  Response full = Approve(s, AddNodeEntry(rec), Session("u_1"));
  EXPECT_EQ(full.status, 409) << full.body;
  EXPECT_EQ(S(Obj(full)["error"].as_object(), "code"), "NODE_LIMIT_REACHED");
  // Replacing the expired node frees no place, because it was not counted: five live nodes plus
  // the new one is still six.
  Response expired =
      Approve(s, AddNodeEntry(rec, TestKey::FromNumber(20).NodeID()), Session("u_1"));
  EXPECT_EQ(expired.status, 409) << expired.body;
  // Replacing a live node does free one: five minus one plus one is five, which the limit allows.
  Response live = Approve(s, AddNodeEntry(rec, TestKey::FromNumber(21).NodeID()), Session("u_1"));
  EXPECT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(Count("SELECT count(*) FROM nodes WHERE node_id = '" + rec.ID + "'"), 1);
}

// Node 40 is added on day 0, nodes 41 and 42 on day 100. All three are live at the first lookup,
// so the smallest id wins; at the second, node 40 alone has expired and goes before the others.
TEST_F(EnrollServiceTest, LookupProposesTheExpiredNodeOfTheSameMachineFirst) {
  AddNodeToChain(TestKey::FromNumber(40), "mh-same");
  Advance(std::chrono::hours(24 * 100));
  AddNodeToChain(TestKey::FromNumber(41), "mh-same");
  AddNodeToChain(TestKey::FromNumber(42), "mh-same");
  const trust::NodeRec rec = trust::testing::MakeNodeRec(TestKey::FromNumber(43), "h", "mh-same");
  Started s = Enroll(rec);
  auto live = Obj(Do("GET", "/enroll/lookup?code=" + s.code, Session("u_1", {})));
  ASSERT_TRUE(live["machine_hash_duplicate"].as_bool());
  // Ids come from the keys, not from the test's key numbers, so the smallest has to be worked out.
  const std::string smaller =
      std::min(TestKey::FromNumber(40).NodeID(),
               std::min(TestKey::FromNumber(41).NodeID(), TestKey::FromNumber(42).NodeID()));
  EXPECT_EQ(S(live["replacement"].as_object(), "node_id"), smaller);

  // Exactly at node 40's key expiry it counts as expired and is proposed whatever its id.
  Advance(std::chrono::hours(24 * 80));
  // A new request is needed, since 80 days have passed and the first one was open for 600 seconds.
  Started again = Enroll(rec);
  auto lo = Obj(Do("GET", "/enroll/lookup?code=" + again.code, Session("u_1", {})));
  auto rep = lo["replacement"].as_object();
  EXPECT_EQ(S(rep, "node_id"), TestKey::FromNumber(40).NodeID());
  // The key expires at this very instant, and that already counts: expired means that the expiry
  // is not after now.
  EXPECT_TRUE(rep["expired"].as_bool());
  EXPECT_EQ(S(rep, "key_expires_at"), FormatRFC3339(clock_.Now()));
  EXPECT_EQ(S(rep, "default_user"), "admin");
  // Another user's workspaces hold no such node.
  EXPECT_FALSE(Obj(Do("GET", "/enroll/lookup?code=" + again.code,
                      Session("u_2", {})))["machine_hash_duplicate"]
                   .as_bool());
}

// Puts one node near the start of a long chain and another just behind the first thousand entries,
// then looks for each by its machine hash.
TEST_F(EnrollServiceTest, LookupSearchesOnlyTheFirstThousandEntries) {
  // Stored straight into the table: appending them one by one would replay the chain each time.
  const TestKey a = TestKey::FromNumber(80), b = TestKey::FromNumber(81);
  // Takes seq 1, well inside the part that the lookup reads.
  builder_.Append(
      "add_node",
      trust::testing::AddNodeBody(trust::testing::MakeNodeRec(a, "h", "mh-a"), std::nullopt,
                                  "admin", trust::NodeKeyExpiry(builder_.Now())),
      AsDevice(root_));
  // Fills the chain up to exactly 1000 entries, seq 0 to 999 with the genesis. The value
  // alternates between "x" and "y" with the length, so two neighbouring updates differ.
  while (builder_.Entries().size() < 1000) {
    builder_.SetNode(AsDevice(root_), a.NodeID(), builder_.Entries().size() % 2 ? "x" : "y",
                     std::nullopt);
  }
  // Entry number 1001, at seq 1000: the first one that the lookup no longer reads.
  builder_.Append(
      "add_node",
      trust::testing::AddNodeBody(trust::testing::MakeNodeRec(b, "h", "mh-b"), std::nullopt,
                                  "admin", trust::NodeKeyExpiry(builder_.Now())),
      AsDevice(root_));
  // Starts at 1 because the set-up has stored the genesis already. The index doubles as the
  // entry's seq.
  for (std::size_t i = 1; i < builder_.Entries().size(); ++i) {
    const std::string& e = builder_.Entries()[i];
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string hash, trust::Hash(e));
    // The chain's hash is base64url text while the column holds bytes, so it is decoded here and
    // passed on as hex for SQL to decode.
    auto raw = enc::DecodeBase64URL(hash);
    ASSERT_TRUE(raw.has_value()) << hash;
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const trust::Entry parsed, trust::Parse(e));
    const db::Param args[] = {std::to_string(i), enc::Hex(*raw), e, parsed.Kind};
    Sql("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) VALUES ('w_1', "
        "$1::bigint, decode($2, 'hex'), $3::jsonb, $4)",
        args);
  }
  ASSERT_EQ(Count("SELECT count(*) FROM trust_entries"), 1001);
  for (auto [mh, found] : {std::pair{"mh-a", true}, std::pair{"mh-b", false}}) {
    SCOPED_TRACE(mh);
    // Key 82 is neither of the two nodes, so a match can come from the machine hash alone.
    Started s = Enroll(trust::testing::MakeNodeRec(TestKey::FromNumber(82), "h", mh));
    auto lo = Obj(Do("GET", "/enroll/lookup?code=" + s.code, Session("u_1", {})));
    EXPECT_EQ(lo["machine_hash_duplicate"].as_bool(), found);
  }
}

// First the same approval is sent twice at once, then an approval meets a denial on a second
// request. In both contests one side takes the pending row and the other is turned away.
TEST_F(EnrollServiceTest, TwoApprovalsAtOnceAndAnApprovalRacingADenial) {
  const trust::NodeRec rec = trust::testing::MakeNodeRec(TestKey::FromNumber(50), "n", "mh");
  Started s = Enroll(rec);
  const std::string entry = AddNodeEntry(rec);
  // Both threads wait here until the other has arrived, which brings the two requests close
  // together.
  std::barrier start(2);
  std::vector<Response> got(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element and the vector is not resized, so no lock is needed;
      // the results are read after both joins.
      got[i] = Approve(s, entry, Session("u_1"));
    });
  }
  for (auto& t : threads) t.join();
  // Either thread may win, so the two statuses are compared without regard to their order.
  std::multiset<int> statuses{got[0].status, got[1].status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << got[0].body << got[1].body;
  EXPECT_EQ(Count("SELECT count(*) FROM nodes"), 1);
  // The genesis and one approval: the losing request left no second entry.
  EXPECT_EQ(Count("SELECT count(*) FROM trust_entries"), 2);

  const trust::NodeRec rec2 = trust::testing::MakeNodeRec(TestKey::FromNumber(51), "m", "mh2");
  // The winner's entry is in the stored chain, so builder_ must take it in before it can sign
  // entry2 at the new head.
  builder_.Accept(entry);
  Started s2 = Enroll(rec2);
  const std::string entry2 = AddNodeEntry(rec2);
  std::barrier start2(2);
  Response approve, deny;
  std::thread ta([&] {
    start2.arrive_and_wait();
    approve = Approve(s2, entry2, Session("u_1"));
  });
  std::thread td([&] {
    start2.arrive_and_wait();
    deny = Do("POST", "/api/v1/enroll/" + s2.id + "/deny", Session("u_1"));
  });
  ta.join();
  td.join();
  // Comparing the two tests with "not equal" is an exclusive or: it fails when both succeeded and
  // also when neither did.
  EXPECT_NE(approve.status == 200, deny.status == 200) << approve.body << deny.body;
  EXPECT_EQ(Count("SELECT count(*) FROM enrollments WHERE id = '" + s2.id +
                  "' AND status IN ('approved', 'denied')"),
            1);
}

// Races of decisions, each started from one barrier and repeated on fresh requests: after every
// round the chain, the requests and the node rows agree, and no loser left an entry behind.
constexpr int kRaceRounds = 20;

TEST_F(EnrollServiceTest, ApprovalsAtConsecutiveSeqsKeepTheNodeLimit) {
  // Four live nodes leave one place, so of the three approvals in a round a single one fits.
  for (std::uint32_t i = 0; i < 4; ++i) AddNodeToChain(TestKey::FromNumber(200 + i), "mh-old");
  for (int round = 0; round < kRaceRounds; ++round) {
    SCOPED_TRACE(round);
    // Three requests, their entries signed one after the other (each `prev` the one before).
    std::vector<trust::NodeRec> recs;
    std::vector<Started> reqs;
    std::vector<std::string> entries;
    // The three entries have to build on one another, but two of them will be refused. They are
    // chained on a copy, and builder_ later takes in only the one that was stored.
    ChainBuilder ahead = builder_;
    for (int i = 0; i < 3; ++i) {
      // Rounds 0 to 19 use keys 300 to 359, each once. A key is not used again because its node
      // row outlives the removal, and an approval for a key that has a row is a conflict.
      recs.push_back(trust::testing::MakeNodeRec(
          TestKey::FromNumber(static_cast<std::uint32_t>(300 + round * 3 + i)), "n",
          "mh-" + std::to_string(round * 3 + i)));
      reqs.push_back(Enroll(recs.back()));
      entries.push_back(ahead.Append("add_node",
                                     trust::testing::AddNodeBody(recs.back(), std::nullopt, "admin",
                                                                 trust::NodeKeyExpiry(ahead.Now())),
                                     AsDevice(root_)));
    }
    std::vector<Response> got(3);
    store::testing::Race(3, [&](int i) { got[i] = Approve(reqs[i], entries[i], Session("u_1")); });

    // Only the first extends the head, and after it the workspace is full: the others are
    // refused by the limit, or, when judged before it, as not extending the head.
    EXPECT_EQ(got[0].status, 200) << got[0].body;
    // Losing here does not settle the request: both stay pending and could be approved later with
    // a newly signed entry.
    for (int i = 1; i < 3; ++i) {
      const std::string code = ErrorCode(got[i]);
      EXPECT_TRUE((got[i].status == 409 && code == "NODE_LIMIT_REACHED") ||
                  (got[i].status == 400 && code == "trust_sequence"))
          << got[i].body;
      EXPECT_EQ(StatusOf(reqs[i]), "pending");
    }
    builder_.Accept(entries[0]);
    EXPECT_EQ(Stored(), static_cast<std::int64_t>(builder_.Entries().size()));
    EXPECT_THAT(LiveNodes(), IsOkAndHolds(5));
    EXPECT_EQ(StatusOf(reqs[0]), "approved");
    EXPECT_EQ(Count("SELECT count(*) FROM nodes WHERE removed_at IS NULL AND node_id = '" +
                    recs[0].ID + "'"),
              1);
    // Back to four live nodes, its row removed with it.
    Store(builder_.RemoveNode(AsDevice(root_), recs[0].ID));
    // The four old nodes went straight into the chain and have no rows, so the removed node was
    // the one that could be counted here.
    EXPECT_EQ(Count("SELECT count(*) FROM nodes WHERE removed_at IS NULL"), 0);
  }
}

TEST_F(EnrollServiceTest, AnApprovalRacingADenialOrAnotherWorkspace) {
  // The second workspace's chain, whose member approves the same requests there.
  const TestKey root2 = TestKey::FromNumber(3);
  // A second signer with its own root for w_2. The two chains have separate heads, so entries for
  // w_1 and w_2 do not compete for a seq.
  ChainBuilder other("w_2", T0);
  ASSERT_TRUE(authRepo_->AppendTrustEntry(bg_, "w_2", "u_2", other.Genesis(root2, recovery_),
                                          /*genesis=*/true, &clock_));
  for (int round = 0; round < kRaceRounds; ++round) {
    SCOPED_TRACE(round);
    const trust::NodeRec rec = trust::testing::MakeNodeRec(
        TestKey::FromNumber(static_cast<std::uint32_t>(500 + round)), "n", "mh");
    // Taken before both contests of the round, for the sum over the two chains further down.
    const std::int64_t before = Stored(), before2 = Stored("w_2");

    Started s = Enroll(rec);
    const std::string entry = AddNodeEntry(rec);
    Response approve, deny;
    store::testing::Race(2, [&](int i) {
      if (i == 0) {
        approve = Approve(s, entry, Session("u_1"));
      } else {
        deny = Do("POST", "/api/v1/enroll/" + s.id + "/deny", Session("u_1"));
      }
    });
    // The loser's answer depends on which side lost: a late denial finds nothing pending and gets
    // 404, a late approval gets 409. builder_ takes the entry in only if the approval won.
    if (approve.status == 200) {
      EXPECT_EQ(deny.status, 404) << deny.body;
      EXPECT_EQ(StatusOf(s), "approved");
      builder_.Accept(entry);
    } else {
      EXPECT_EQ(approve.status, 409) << approve.body;
      EXPECT_EQ(ErrorCode(approve), "CONFLICT");
      EXPECT_EQ(deny.status, 200) << deny.body;
      EXPECT_EQ(StatusOf(s), "denied");
    }
    EXPECT_EQ(Stored(), static_cast<std::int64_t>(builder_.Entries().size()));
    EXPECT_EQ(Count("SELECT count(*) FROM nodes WHERE node_id = '" + rec.ID + "'"),
              approve.status == 200 ? 1 : 0);

    // One request, approved into two workspaces at once.
    const trust::NodeRec rec2 = trust::testing::MakeNodeRec(
        TestKey::FromNumber(static_cast<std::uint32_t>(600 + round)), "m", "mh2");
    Started s2 = Enroll(rec2);
    // Signed after the first contest was settled, so it builds on the right head whoever won
    // there. Both entries are valid in their own chain; what the two approvals compete for is the
    // request itself.
    const std::string here = AddNodeEntry(rec2);
    const std::string there = other.Sign(
        "add_node",
        trust::testing::AddNodeBody(rec2, std::nullopt, "admin", trust::NodeKeyExpiry(other.Now())),
        AsDevice(root2));
    std::vector<Response> got(2);
    store::testing::Race(2, [&](int i) {
      got[i] = i == 0 ? Approve(s2, here, Session("u_1")) : Approve(s2, there, Session("u_2"));
    });
    // Fatal, because everything below works out the loser from the fact that exactly one approval
    // succeeded.
    ASSERT_NE(got[0].status == 200, got[1].status == 200) << got[0].body << got[1].body;
    const int loser = got[0].status == 200 ? 1 : 0;
    EXPECT_EQ(got[loser].status, 409) << got[loser].body;
    EXPECT_EQ(ErrorCode(got[loser]), "CONFLICT");
    if (loser == 1) {
      builder_.Accept(here);
    } else {
      other.Accept(there);
    }
    EXPECT_EQ(Stored(), static_cast<std::int64_t>(builder_.Entries().size()));
    EXPECT_EQ(Stored("w_2"), static_cast<std::int64_t>(other.Entries().size()));
    // The second request adds one entry to one of the chains, and the first adds one more if its
    // approval won: two in that case, otherwise one.
    EXPECT_EQ(Stored() + Stored("w_2"), before + before2 + (approve.status == 200 ? 2 : 1));
    EXPECT_EQ(Count("SELECT count(*) FROM nodes WHERE node_id = '" + rec2.ID +
                    "' AND workspace_id = '" + (loser == 1 ? "w_1" : "w_2") + "'"),
              1);
    // Room for the next round.
    if (approve.status == 200) Store(builder_.RemoveNode(AsDevice(root_), rec.ID));
    // The winner's workspace gives the node up again; otherwise the nodes would pile up over
    // twenty rounds and reach the limit of five.
    if (loser == 1) {
      Store(builder_.RemoveNode(AsDevice(root_), rec2.ID));
    } else {
      // Store is tied to w_1 and u_1, so the removal in w_2 goes to the repository directly, as
      // its own member.
      ASSERT_TRUE(authRepo_->AppendTrustEntry(bg_, "w_2", "u_2",
                                              other.RemoveNode(AsDevice(root2), rec2.ID),
                                              /*genesis=*/false, &clock_));
    }
  }
}

// The approval's backend is terminated from a second connection while its commit waits (all
// three writes made): nothing of it is stored, and the same approval then goes through.
TEST_F(EnrollServiceTest, ApprovalKilledAtItsCommitStoresNothing) {
  for (int round = 0; round < kRaceRounds; ++round) {
    SCOPED_TRACE(round);
    const trust::NodeRec rec = trust::testing::MakeNodeRec(
        TestKey::FromNumber(static_cast<std::uint32_t>(700 + round)), "n", "mh");
    Started s = Enroll(rec);
    const std::string entry = AddNodeEntry(rec);
    Response killed;
    {
      // Holds back the commit of a transaction that wrote to the nodes table. It has to exist
      // before the approver starts, or the commit could pass before there is anything to
      // terminate.
      store::testing::HeldCommit hold(store(), "nodes");
      std::thread approver([&] { killed = Approve(s, entry, Session("u_1")); });
      EXPECT_GE(hold.TerminateWaiting(), 1);
      // Joined inside the block, so the thread has finished before `hold` goes away and before its
      // response is read.
      approver.join();
    }
    EXPECT_EQ(killed.status, 500) << killed.body;
    EXPECT_EQ(Stored(), static_cast<std::int64_t>(builder_.Entries().size()));
    EXPECT_EQ(StatusOf(s), "pending");
    EXPECT_EQ(Count("SELECT count(*) FROM nodes WHERE node_id = '" + rec.ID + "'"), 0);

    // The same signed entry still fits, since nothing was stored and the head has not moved. It
    // also shows that the service can reach the database again after losing its connection.
    Response again = Approve(s, entry, Session("u_1"));
    ASSERT_EQ(again.status, 200) << again.body;
    builder_.Accept(entry);
    EXPECT_EQ(Stored(), static_cast<std::int64_t>(builder_.Entries().size()));
    EXPECT_EQ(Count("SELECT count(*) FROM nodes WHERE node_id = '" + rec.ID + "'"), 1);
    Store(builder_.RemoveNode(AsDevice(root_), rec.ID));
  }
}

// The approval and the approver's deletion, from one barrier: either the approval commits first
// and the deletion, which counts the new node, is refused; or the deletion commits first and
// the approval is refused as from a signed-out user, storing nothing. Never a deleted account
// holding a live node.
TEST_F(EnrollServiceTest, AnApprovalRacingTheApproversDeletionHasOneWinner) {
  for (int round = 0; round < store::testing::kDeletionRaceRounds; ++round) {
    SCOPED_TRACE(round);
    const trust::NodeRec rec =
        trust::testing::MakeNodeRec(TestKey::FromNumber(static_cast<std::uint32_t>(800 + round)),
                                    "n", "mh-" + std::to_string(round));
    Started s = Enroll(rec);
    const std::string entry = AddNodeEntry(rec);
    Response approve;
    // Starts as a failure, so a deletion that did not run cannot be taken for one that succeeded.
    Status deleted = Fail(Error::New("not run"));
    store::testing::Race(2, [&](int i) {
      if (i == 0) {
        approve = Approve(s, entry, Session("u_1"));
      } else {
        // Calls the repository directly, so this side of the race answers with a typed error and
        // not with an HTTP status.
        deleted = authRepo_->SoftDeleteAccount(bg_, "u_1", clock_.Now());
      }
    });
    // Reads the account whether it is deleted or not, as both outcomes are possible here.
    auto account = authRepo_->GetUserWithDeleted(bg_, "u_1");
    ASSERT_THAT(account, IsOk());
    const std::int64_t rows =
        Count("SELECT count(*) FROM nodes WHERE removed_at IS NULL AND node_id = '" + rec.ID + "'");
    if (approve.status == 200) {
      ASSERT_THAT(deleted, ErrorIs(auth::ErrActiveServersRemaining));
      EXPECT_FALSE(account->DeletedAt);
      EXPECT_EQ(StatusOf(s), "approved");
      EXPECT_EQ(rows, 1);
      builder_.Accept(entry);
    } else {
      EXPECT_EQ(approve.status, 401) << approve.body;
      EXPECT_EQ(ErrorCode(approve), "UNAUTHORIZED");
      EXPECT_THAT(deleted, IsOk());
      EXPECT_TRUE(account->DeletedAt);
      EXPECT_EQ(StatusOf(s), "pending");
      EXPECT_EQ(rows, 0);
    }
    EXPECT_EQ(Stored(), static_cast<std::int64_t>(builder_.Entries().size()));
    // Asks the rule of the whole database and not just of this round's node: no deleted user may
    // belong to a workspace with a node row that is not removed.
    EXPECT_EQ(Count("SELECT count(*) FROM users u JOIN workspace_members m ON m.user_id = u.id "
                    "JOIN nodes n ON n.workspace_id = m.workspace_id "
                    "WHERE u.deleted_at IS NOT NULL AND n.removed_at IS NULL"),
              0);
    // Back to a live account without active nodes.
    if (approve.status == 200) {
      Store(builder_.RemoveNode(AsDevice(root_), rec.ID));
    } else {
      // Without the recovery u_1 would stay signed out, and the approvals of the later rounds
      // would all be refused.
      ASSERT_TRUE(authRepo_->RecoverAccount(bg_, "u_1"));
    }
  }
}

// An approval at the last instant before the expiry and the node's poll, from one barrier: the
// node gets the approved answer, in the race or from its next poll after the expiry, until
// kCollectAfterExpiry past it; the clean-up keeps the approved row as long.
TEST_F(EnrollServiceTest, AnApprovalAtTheExpiryReachesItsNodeAfterIt) {
  for (int round = 0; round < store::testing::kDeletionRaceRounds; ++round) {
    SCOPED_TRACE(round);
    const trust::NodeRec rec =
        trust::testing::MakeNodeRec(TestKey::FromNumber(static_cast<std::uint32_t>(900 + round)),
                                    "n", "mh-" + std::to_string(round));
    Started s = Enroll(rec);
    Advance(600s);  // exactly at expires_at: still open
    const std::string entry = AddNodeEntry(rec);
    std::vector<Response> got(2);
    // The clock stands still during the race, so the approval is in time however the two requests
    // are ordered; only the poll's answer may vary.
    store::testing::Race(
        2, [&](int i) { got[i] = i == 0 ? Approve(s, entry, Session("u_1")) : Poll(s); });
    ASSERT_EQ(got[0].status, 200) << got[0].body;
    builder_.Accept(entry);
    // The poll may run before or after the approval's commit, so both answers are right, but
    // "expired" is not: the last instant still counts as open.
    const std::string raced = S(Obj(got[1]), "status");
    EXPECT_TRUE(raced == "pending" || raced == "approved") << got[1].body;
    Advance(1ms);
    // One millisecond past the expiry, an open request would answer "expired"; the approved one
    // still gives the node its answer.
    Response late = Poll(s);
    auto o = Obj(late);
    EXPECT_EQ(S(o, "status"), "approved") << late.body;
    EXPECT_EQ(S(o, "node_id"), rec.ID);
    EXPECT_EQ(StatusOf(s), "approved");
    EXPECT_EQ(
        Count("SELECT count(*) FROM nodes WHERE removed_at IS NULL AND node_id = '" + rec.ID + "'"),
        1);
    // Room for the next round's node.
    Store(builder_.RemoveNode(AsDevice(root_), rec.ID));
  }

  // Two requests of the same age, one approved at its last instant and one left open, show that
  // the clean-up treats them differently.
  const trust::NodeRec rec = trust::testing::MakeNodeRec(TestKey::FromNumber(990), "n", "mh-z");
  Started s = Enroll(rec);
  Started open = Enroll(trust::testing::MakeNodeRec(TestKey::FromNumber(991), "n", "mh-y"));
  Advance(600s);
  ASSERT_EQ(Approve(s, AddNodeEntry(rec), Session("u_1")).status, 200);
  // Stops exactly at the end of the collection time, which still belongs to it: the clean-up below
  // must keep the approved row.
  Advance(store::kCollectAfterExpiry);
  ASSERT_TRUE(svc_->Cleanup(bg_, clock_.Now()));
  EXPECT_EQ(Poll(open).status, 404);  // expired and never approved: deleted
  EXPECT_EQ(S(Obj(Poll(s)), "status"), "approved");
  // One microsecond is the finest step a PostgreSQL timestamp can hold, so this is the first
  // storable instant after the limit.
  Advance(1us);
  // The poll judges the time by itself: it answers "expired" while the row is still there, and 404
  // comes once the clean-up has deleted it.
  EXPECT_EQ(S(Obj(Poll(s)), "status"), "expired");
  ASSERT_TRUE(svc_->Cleanup(bg_, clock_.Now()));
  EXPECT_EQ(Poll(s).status, 404);
}

// A node key that already has a node row, in another workspace, live or removed, is a conflict
// like any other lost decision, and nothing is stored.
TEST_F(EnrollServiceTest, AKeyThatHasANodeRowAlreadyIsAConflict) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "live");
    const trust::NodeRec rec = trust::testing::MakeNodeRec(TestKey::FromNumber(removed ? 96 : 95),
                                                           "n", removed ? "mh-r" : "mh-l");
    // The row is written straight into the table for w_2, so the chain of w_1 knows nothing of
    // this key. The conflict can come only from the node row that the approval tries to write.
    Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info, removed_at) VALUES "
        "('" +
        rec.ID + "', 'w_2', 'n', 'mh', '{}', " + (removed ? "now()" : "NULL") + ")");
    Started s = Enroll(rec);
    Response r = Approve(s, AddNodeEntry(rec), Session("u_1"));
    EXPECT_EQ(r.status, 409) << r.body;
    // Unlike a trust refusal, this body has its members in sorted order and ends with a line end.
    EXPECT_EQ(r.body, R"({"error":{"args":{},"code":"CONFLICT","msg_key":"errors.conflict"}})"
                      "\n");
    EXPECT_EQ(Stored(), static_cast<std::int64_t>(builder_.Entries().size()));
    EXPECT_EQ(StatusOf(s), "pending");
    // The row counted is the one inserted above; the approval added none and removed none.
    EXPECT_EQ(Count("SELECT count(*) FROM nodes WHERE node_id = '" + rec.ID + "'"), 1);
  }
}

// The server errors of an approval hand their cause to the server's error record.
TEST_F(EnrollServiceTest, ServerErrorsOfAnApprovalRecordTheirCause) {
  LogCapture log;
  // Serves the same service again, now inside the layer that logs server errors, so that the cause
  // an approval hands over ends up in the capture.
  Serve(net::LogServerErrors(log.logger())(svc_->Handler()));
  auto last = [&] { return log.Last(); };
  const trust::NodeRec rec = trust::testing::MakeNodeRec(TestKey::FromNumber(97), "n", "mh");

  // The stored node record no longer reads as one.
  Started broken = Enroll(rec);
  // The document is still valid JSON, but its id is a number and the other members are missing, so
  // reading it as a node record fails when the approval compares it.
  Sql("UPDATE enrollments SET node_rec = '{\"id\":1}' WHERE id = '" + broken.id + "'");
  EXPECT_EQ(Approve(broken, AddNodeEntry(rec), Session("u_1")).status, 500);
  EXPECT_NE(last().find(R"("err":"enroll: stored node record: )"), std::string::npos) << last();

  // The request cannot be read.
  Started s = Enroll(rec);
  // Makes reading the request fail with an error that names the table. It has to come last,
  // because the name stays gone for the rest of the test.
  Sql("ALTER TABLE enrollments RENAME TO enrollments_gone");
  EXPECT_EQ(Approve(s, AddNodeEntry(rec), Session("u_1")).status, 500);
  EXPECT_NE(last().find("enrollments"), std::string::npos) << last();
  EXPECT_NE(last().find(R"("err":)"), std::string::npos) << last();
}

// Both routes key a poll by its enrollment: nodes behind one address poll each at its own pace,
// and one enrollment's polls count once whichever route and wherever the id comes.
TEST_F(EnrollServiceTest, BothPollRoutesAreKeyedByTheEnrollment) {
  ASSERT_THAT(Start(/*with_manager=*/true), IsOk());
  Started a = Enroll(trust::testing::MakeNodeRec(TestKey::FromNumber(62), "a", "mh-a"));
  Started b = Enroll(trust::testing::MakeNodeRec(TestKey::FromNumber(63), "b", "mh-b"));
  // Uses up the first enrollment's poll for the current window; the clock stays put until the
  // refusals below have been seen.
  Response first = Poll(a, "/enroll/poll");
  EXPECT_EQ(S(Obj(first), "status"), "pending") << first.body;
  Response other = Poll(b, "/enroll/poll");  // the same address, another enrollment
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(S(Obj(other), "status"), "pending");
  for (std::string_view path : {"/enroll/poll", "/api/v1/enroll/poll"}) {
    // Refused on both routes, so they share one count per enrollment and changing the path gives
    // no second poll.
    Response again = Poll(a, path);
    EXPECT_EQ(again.status, 429) << path << ": " << again.body;
    EXPECT_EQ(ErrorCode(again), "slow_down");
  }
  // Three seconds are the interval between two polls of one enrollment; after that it may poll
  // again.
  clock_.Advance(3s);
  EXPECT_EQ(Poll(a, "/enroll/poll").status, 200);
}

// An entry already in the chain carried its own approval: posted for a new request of the same
// machine it approves nothing, and the request stays pending.
TEST_F(EnrollServiceTest, AnEntryAlreadyStoredApprovesNothing) {
  const trust::NodeRec rec = trust::testing::MakeNodeRec(TestKey::FromNumber(90), "n", "mh");
  Started first = Enroll(rec);
  const std::string entry = AddNodeEntry(rec);
  ASSERT_EQ(Approve(first, entry, Session("u_1")).status, 200);
  builder_.Accept(entry);
  // Takes the node out again, so the refusal below cannot be explained by a node that is still
  // active.
  Store(builder_.RemoveNode(AsDevice(root_), rec.ID));

  Started again = Enroll(rec);
  // The entry was signed for seq 1, but the head is at seq 2 by now, so it does not extend the
  // chain.
  Response r = Approve(again, entry, Session("u_1"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            R"({"error":{"code":"trust_sequence","msg_key":"trust.trust_sequence","args":{}}})");
  EXPECT_EQ(StatusOf(again), "pending");
  // The genesis, the first approval and the removal, with nothing added by the second request.
  EXPECT_EQ(Stored(), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM nodes WHERE removed_at IS NULL"), 0);
}

TEST_F(EnrollServiceTest, PollSecretsExpiryAndLimit) {
  // Polling comes from a node and not from a browser, so it works with an empty console.
  ASSERT_THAT(Start(/*with_manager=*/true, /*console=*/""), IsOk());
  const trust::NodeRec rec = trust::testing::MakeNodeRec(TestKey::FromNumber(60), "n", "mh");
  Started s = Enroll(rec);
  // The id is in the query here and in the body of the next poll; both must lead to the same key.
  EXPECT_EQ(S(Obj(Poll(s, "/enroll/poll?enroll_id=" + s.id)), "status"), "pending");
  clock_.Advance(2s);
  Response soon = Poll(s);  // the id in the body keys the same limit
  EXPECT_EQ(soon.status, 429);
  // Two of the three seconds have passed, so one is left to wait.
  EXPECT_EQ(soon.headers.Get("Retry-After"), "1");
  EXPECT_EQ(S(Obj(soon)["error"].as_object(), "code"), "slow_down");
  // 2 s and 598 s make 600 s after the enrollment, the last instant at which the request is open.
  clock_.Advance(598s);  // exactly at expires_at
  EXPECT_EQ(S(Obj(Poll(s)), "status"), "pending");
  clock_.Advance(3s);
  Started wrong = s;
  wrong.secret = std::string(43, 'A');
  // The secret is checked before the expiry: a wrong one gets 401 where the right one would learn
  // that the request has expired.
  EXPECT_EQ(Poll(wrong).status, 401);  // also after the expiry
  // The limiter goes by the enrollment's id and not by the secret, so the right one has to wait
  // its three seconds as well.
  clock_.Advance(3s);
  EXPECT_EQ(S(Obj(Poll(s)), "status"), "expired");
}

TEST_F(EnrollServiceTest, ApprovedAnswerWithoutCentralAddresses) {
  ASSERT_THAT(Start(false, ""), IsOk());
  const trust::NodeRec rec = trust::testing::MakeNodeRec(TestKey::FromNumber(61), "n", "mh");
  Started s = Enroll(rec);
  // The console URL is empty, so is the expected Origin: the check needs a non-empty header.
  EXPECT_EQ(Approve(s, AddNodeEntry(rec), Session("u_1", {})).status, 403);
  // The approval needs a console to compare the Origin with, so it runs under the usual one; the
  // service is then started once more without a console for the poll. The request outlives both
  // restarts in the database.
  ASSERT_THAT(Start(false), IsOk());
  ASSERT_EQ(Approve(s, AddNodeEntry(rec), Session("u_1")).status, 200);
  ASSERT_THAT(Start(false, ""), IsOk());
  Response p = Poll(s);
  // With no address to offer the member is still present, as null and not as an empty list. The
  // raw text is searched, so its place in front of node_id is checked too.
  EXPECT_NE(p.body.find(R"({"central_addrs":null,"node_id":")"), std::string::npos) << p.body;
}

TEST_F(EnrollServiceTest, EnrollBodies) {
  const trust::NodeRec rec = trust::testing::MakeNodeRec(TestKey::FromNumber(70), "n", "mh");
  const std::string nr = NodeRecJSON(rec);
  // Gives n zeros joined by commas, for n of at least 1. Inside {"a":[...]} the member itself
  // counts as well, so 31 zeros reach the limit of 32 and 32 zeros exceed it.
  auto Items = [](int n) {
    std::string out = "0";
    for (int i = 1; i < n; ++i) out += ",0";
    return out;
  };
  struct Case {
    std::string body;
    int want;
  };
  // Member names match in any letter case and text after the object is ignored, but proto must be
  // the integer 1, not "1" or 1.0. Keys such as "a" pass, since enrolling checks types and texts
  // without decoding them. For the size limit, {"n":1 is 6 bytes and the brace 1, so 4096 - 7
  // spaces make exactly 4096 bytes, and one more is refused.
  const Case cases[] = {
      {R"({"proto":1,"node_rec":)" + nr + "}", 200},
      {R"({"PROTO":1,"Node_Rec":)" + nr + R"(,"info":null} and more)", 200},
      {R"({"proto":2,"node_rec":)" + nr + "}", 400},
      {R"({"node_rec":)" + nr + "}", 400},
      {R"({"proto":"1","node_rec":)" + nr + "}", 400},
      {R"({"proto":1.0,"node_rec":)" + nr + "}", 400},
      {R"({"proto":1,"version":2,"node_rec":)" + nr + "}", 400},
      {R"({"proto":1,"node_rec":{"id":"n_1","ed25519":"a","x25519":"b","hostname":"h",)"
       R"("machine_hash":5}})",
       400},
      {R"({"proto":1,"node_rec":{"id":"n_1","ed25519":"a","x25519":"b","hostname":"h",)"
       R"("machine_hash":""}})",
       200},
      {R"({"proto":1,"node_rec":{"id":"n_1","ed25519":"a","x25519":"b","hostname":"h\u0000",)"
       R"("machine_hash":""}})",
       400},
      {R"({"proto":1,"node_rec":)" + nr + R"(,"info":{"k":"\u0000"}})", 400},
      // The lookup shows info whole: every text in it showable within 255 bytes, the
      // document within 4 KiB and 32 members and elements.
      {R"({"proto":1,"node_rec":)" + nr + R"(,"info":{"os":"evil\u202Etxt"}})", 400},
      {R"({"proto":1,"node_rec":)" + nr + R"(,"info":{"o\u200Bs":"linux"}})", 400},
      {R"({"proto":1,"node_rec":)" + nr + R"(,"info":{"a":{"b":["x","\u2066y"]}}})", 400},
      {R"({"proto":1,"node_rec":)" + nr + R"(,"info":"\u202E"})", 400},
      {R"({"proto":1,"node_rec":)" + nr + R"(,"info":{"os":")" + std::string(255, 'x') + "\"}}",
       200},
      {R"({"proto":1,"node_rec":)" + nr + R"(,"info":{"os":")" + std::string(256, 'x') + "\"}}",
       400},
      {R"({"proto":1,"node_rec":)" + nr + R"(,"info":{"a":[)" + Items(31) + "]}}", 200},
      {R"({"proto":1,"node_rec":)" + nr + R"(,"info":{"a":[)" + Items(32) + "]}}", 400},
      {R"({"proto":1,"node_rec":)" + nr + R"(,"info":{"n":1)" + std::string(4096 - 7, ' ') + "}}",
       200},
      {R"({"proto":1,"node_rec":)" + nr + R"(,"info":{"n":1)" + std::string(4096 - 6, ' ') + "}}",
       400},
      {R"({"proto":1,"node_rec":)" + nr + R"(,"info":{"k":")" + std::string(70000, 'x') + "\"}}",
       400},
      {R"({"proto":1,"node_rec":null})", 400},
      {"", 400},
      {R"({"proto":1,"node_rec":)" + nr + R"(,"pad":")" + std::string(1 << 20, 'x') + "\"}", 400},
      // Read through the first 1 MiB: what follows a value that ends within it is not looked at.
      {R"({"proto":1,"node_rec":)" + nr + "}" + std::string(2 << 20, 'x'), 200},
  };
  for (const Case& c : cases) {
    // Some bodies are over a megabyte long, so the trace shows just their beginning.
    SCOPED_TRACE(c.body.substr(0, 120));
    Response r = Do("POST", "/enroll", {}, c.body);
    EXPECT_EQ(r.status, c.want) << r.body;
  }
  // One row for each case that expects 200; the refused bodies stored nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM enrollments"), 7);
  EXPECT_EQ(Count("SELECT count(*) FROM enrollments WHERE info = '{}'::jsonb"), 3);  // no info
  // An `info` of null is stored as it came, while a missing one becomes {}.
  EXPECT_EQ(Count("SELECT count(*) FROM enrollments WHERE info = 'null'::jsonb"), 1);
}

// 43 characters of base64url carry 258 bits: the 256 of a key and 2 spare ones. The cases vary
// what surrounds the same 32 bytes, then give too few.
TEST(NodeFingerprintTest, KnownKeysAndBadTexts) {
  EXPECT_THAT(NodeFingerprint(std::string(43, 'A')), IsOkAndHolds("CSM7-NBFR-CAYQ-EV4F"));
  EXPECT_THAT(NodeFingerprint(std::string(20, 'A') + "\r\n" + std::string(23, 'A')),
              IsOkAndHolds("CSM7-NBFR-CAYQ-EV4F"));
  // "B" stands for the value 1, which sets only the last spare bit, so the key bytes and the
  // fingerprint stay the same.
  EXPECT_THAT(NodeFingerprint(std::string(42, 'A') + "B"),  // spare bits
              IsOkAndHolds("CSM7-NBFR-CAYQ-EV4F"));
  // 42 characters carry 252 bits, which is 31 whole bytes and 4 bits left over.
  EXPECT_FALSE(NodeFingerprint(std::string(42, 'A')));  // 31 bytes
  // The length is right, but "=" is padding and not a digit, so nothing decodes to a key.
  EXPECT_FALSE(NodeFingerprint(std::string(43, '=')));
}

TEST(NodeInfoDocumentTest, KeepsValueTextsAndSortsNames) {
  struct Case {
    const char* info;
    const char* user;
    const char* want;
  };
  const Case cases[] = {
      {R"({"b": 1.10, "a": 9007199254740993, "c": {"x": [1, 2]}})", "root",
       R"({"a":9007199254740993,"b":1.10,"c":{"x": [1, 2]},"default_user":"root"})"},
      {R"({"default_user": "old", "z": 123456789012345678901234567890})", "admin",
       R"({"default_user":"admin","z":123456789012345678901234567890})"},
      {R"({"default_user": "old"})", "", R"({"default_user":"old"})"},
      {R"([1, 2])", "admin", R"({"default_user":"admin"})"},
      {R"("text")", "admin", R"({"default_user":"admin"})"},
      {R"({})", "", R"({})"},
      {R"({"\u00e9": "x", "e": true})", "", R"({"e":true,"é":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    EXPECT_EQ(nodeInfoDocument(c.info, c.user), c.want);
  }
}

}  // namespace
}  // namespace brimoth::enroll
