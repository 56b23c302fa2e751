// The trust endpoints over real sockets, against storage's real append on PostgreSQL, with node
// requests checked by the real verifier.
#include "src/central/auth/trust.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <mutex>
#include <utility>

#include "src/base/crypto.hpp"
#include "src/base/testing/log_capture.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/auth/testing/service_fixture.hpp"
#include "src/central/nodeauth/nodeauth.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/node_auth_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/net/http_client.hpp"
#include "src/net/router.hpp"
#include "src/net/server.hpp"
#include "src/net/testing/http.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace brimoth::auth {
namespace {

using namespace std::chrono_literals;
using trust::testing::AsDevice;
using trust::testing::ChainBuilder;
using trust::testing::TestKey;

constexpr std::string_view kWS = "w_01TRUSTENDPOINTS0000000000";
constexpr std::string_view kOtherWS = "w_01TRUSTENDPOINTSOTHER00000";
using testing::kConsole;
using testing::kKey;
// The chain builders are constructed with this instant, while the fixture's manual clock starts 30
// seconds after it. NodeAppends moves the clock relative to it to make node keys expire.
const Time TrustT0 = FromUnixSeconds(1'767'261'600);

TestKey Key(std::uint32_t n) { return TestKey::FromNumber(n); }
// One key per role, each from its own number. kRoot signs entries and kRecovery is only named in a
// genesis. The others are nodes: kUnchained starts with a row in the nodes table but no chain
// entry, and kForeign belongs to kOtherWS.
const TestKey kRoot = Key(1), kRecovery = Key(2), kApprover = Key(10), kPlain = Key(11),
              kRemoved = Key(12), kUnchained = Key(13), kForeign = Key(14);

// Records what the hooks are handed. Like the real mail queue, it cannot work on an ended
// context.
class Recorder final : public api::Propagator, public api::MailQueue {
 public:
  Status UpdateHead(const Context& ctx, std::string_view, std::string_view head,
                    std::int64_t seq) override {
    // HooksOutliveTheRequest depends on this check: if the service passed the request's ended
    // context on, the hook would fail here and record nothing.
    BRIMOTH_RETURN_IF_ERROR(ctx.Err());
    std::lock_guard lock(mu);
    heads.push_back(std::to_string(seq) + " " + std::string(head));
    return Ok();
  }
  Status EnqueueMail(const Context&, std::string_view, std::string_view, std::string_view,
                     std::string_view) override {
    return Ok();
  }
  Status EnqueueTrustEntry(const Context& ctx, std::string_view ws,
                           std::string_view entry) override {
    BRIMOTH_RETURN_IF_ERROR(ctx.Err());
    std::lock_guard lock(mu);
    mails.push_back(std::string(ws) + " " + std::string(entry));
    // Holds the answer for the latest mail only, since each call overwrites it.
    hook_deadline = ctx.Deadline().has_value();
    return Ok();
  }
  std::size_t Mails() {
    std::lock_guard lock(mu);
    return mails.size();
  }

  // Guards the three fields below, which are written while the server handles requests. A test
  // that reads them directly must hold it, and must not call Mails() meanwhile, because that locks
  // it again.
  std::mutex mu;
  std::vector<std::string> heads, mails;
  bool hook_deadline = false;
};

// The real repository, which can end the request's context right after its append commits,
// and run a step of the test's own right before it.
class CancellingRepository final : public store::AuthRepository {
 public:
  using store::AuthRepository::AuthRepository;
  // Runs the pending step, then the real append, then the cancellation, so a test can place an
  // event on either side of the commit without changing the append itself.
  Result<AppendResult> AppendTrustEntry(const Context& ctx, std::string_view ws,
                                        std::string_view user, std::string_view entry, bool genesis,
                                        Clock* clock) override {
    std::function<void()> first;
    {
      std::lock_guard lock(mu);
      // Taking the step out under the lock makes it run once, even if another append follows.
      first = std::exchange(before, nullptr);
    }
    // Called with the mutex released, so a slow step such as an SQL statement does not hold up the
    // handler wrapper, which takes the same mutex for each request.
    if (first) first();
    auto r = store::AuthRepository::AppendTrustEntry(ctx, ws, user, entry, genesis, clock);
    std::lock_guard lock(mu);
    // By now the append has returned, so cancelling cannot undo it; the caller still receives r as
    // it was. Clearing the flag limits this to one append.
    if (cancel_next && cancel) {
      cancel();
      cancel_next = false;
    }
    return r;
  }
  std::mutex mu;
  bool cancel_next = false;
  // Ends the context of the latest request: the fixture's handler wrapper replaces it each time.
  // It therefore fits tests that send one request at a time.
  CancelFunc cancel;
  std::function<void()> before;  // run once, before the next append
};

// The zero status marks a request that got no response, so any comparison with a real status
// fails.
struct Answer {
  int status = 0;
  net::Headers headers;
  std::string body;
};

class TrustEndpointsTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_owner', 'o@example.com', true), "
        "('u_other', 'x@example.com', true)");
    Sql("INSERT INTO workspaces (id, name) VALUES ('" + std::string(kWS) + "', 'a'), ('" +
        std::string(kOtherWS) + "', 'b')");
    // Each user belongs to exactly one workspace, which lets the tests use u_other as a signed-in
    // non-member of kWS.
    Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('" + std::string(kWS) +
        "', 'u_owner'), ('" + std::string(kOtherWS) + "', 'u_other')");
    for (const TestKey* k : {&kApprover, &kPlain, &kRemoved, &kUnchained}) NodeRow(*k, kWS);
    NodeRow(kForeign, kOtherWS);

    // One object serves as both the service's Repository and its NodeTrust, so approver checks
    // read the same chain that the appends write.
    repo_ = std::make_shared<CancellingRepository>(store());
    node_repo_ = std::make_shared<store::nodeAuthRepository>(store::NewRelayRepository(store()));
    verifier_ = std::make_shared<nodeauth::Verifier>(node_repo_, *clock_, log_.logger());
    Config cfg;
    cfg.Repository = repo_;
    cfg.Clock = clock_.get();
    cfg.PublicConsole = kConsole;
    cfg.SessionKey = secret::Secret(kKey);
    cfg.Propagator = recorder_;
    cfg.MailQueue = recorder_;
    cfg.NodeAuth = NewNodeVerifier(verifier_);
    cfg.NodeTrust = repo_;
    auto a = New(std::move(cfg));
    ASSERT_THAT(a, IsOk());
    auth_ = *a;
    for (const char* user : {"u_owner", "u_other"}) {
      // The database gets only the SHA-256 of the random session id. The cookie carries the id
      // itself and its HMAC under the session key, joined by a dot, so both halves must match for
      // the session to be accepted.
      Bytes id = crypto::RandomBytes(32);
      auto d = crypto::Sha256(id);
      ASSERT_TRUE(repo_->CreateSession(
          bg_, Session{Bytes(d.begin(), d.end()), user, clock_->Now(), clock_->Now() + 24h}));
      auto mac = crypto::HmacSha256(AsBytes(kKey), id);
      cookies_[user] = sig::Encode(id) + "." + sig::Encode(BytesView(mac.data(), mac.size()));
    }

    // The identity service's handler behind a context the repository can end.
    net::Handler handler = auth_->Handler();
    net::ServerOptions options;
    options.handler = [this, handler](net::ResponseWriter& w, net::Request& r) {
      // Each request gets its own cancellable child context, put in place before the real handler
      // runs, so the append and whatever follows it see the cancellation.
      auto [ctx, cancel] = WithCancel(r.ctx);
      r.ctx = ctx;
      {
        std::lock_guard lock(repo_->mu);
        repo_->cancel = cancel;
      }
      handler(w, r);
    };
    server_ = std::make_unique<net::testing::TestServer>(std::move(options));
    auto client = net::NewHttpClient();
    ASSERT_TRUE(client);
    client_ = *client;
  }
  void TearDown() override {
    // The server goes first because its handler captures this fixture and uses the repository,
    // which needs the store that the base class tears down.
    server_.reset();
    StoreTest::TearDown();
  }

  void NodeRow(const TestKey& k, std::string_view ws) {
    Sql("INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES ('" +
        k.NodeID() + "', '" + std::string(ws) + "', 'n', 'mh', '{}')");
  }

  // A request with the user's session cookie; a POST with the console's Origin and media type
  // unless `browser` is false.
  Answer Do(std::string method, std::string path, std::string body = "",
            std::string user = "u_owner", net::Headers extra = {}, bool browser = true) {
    net::ClientRequest req;
    req.url = server_->URL(path);
    // An empty user means no cookie at all, which is how the tests send anonymous and node-only
    // requests.
    if (!user.empty()) {
      req.headers.Add("Cookie", std::string(kSessionCookie) + "=" + cookies_[user]);
    }
    // A console POST needs these headers to pass the cross-site check; NodeAppends leaves them out
    // and gets 403 "csrf" on the genesis path.
    if (method == "POST" && browser) {
      req.headers.Add("Origin", kConsole);
      req.headers.Add("Content-Type", "application/json");
    }
    req.method = std::move(method);
    for (const auto& f : extra.Fields()) req.headers.Add(f.name, f.value);
    req.body = std::move(body);
    auto res = client_->Do(bg_, req);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The empty Answer then carries the failure on as status 0.
    EXPECT_THAT(res, IsOk());
    if (!res) return {};
    return Answer{res->status, res->headers, res->body};
  }
  Answer Post(std::string_view ws, std::string body, std::string user = "u_owner",
              net::Headers extra = {}, std::string_view kind = "trust", bool browser = true) {
    // Posts go through the /api/v1 prefix while the page reads use the bare /workspaces path, so
    // the suite covers both forms.
    return Do("POST", "/api/v1/workspaces/" + std::string(ws) + "/" + std::string(kind),
              std::move(body), std::move(user), std::move(extra), browser);
  }

  // Node-auth headers as an agent signs them, underscores and all.
  net::Headers NodeHeaders(const TestKey& key, int nonce) const {
    // The nonce is the number repeated over 32 bytes: equal numbers give equal nonces, which is
    // how a replay is produced. Every other request needs a number not used before in the test.
    const std::string n = sig::Encode(Bytes(32, static_cast<std::uint8_t>(nonce)));
    // Cut to milliseconds first, so that the ts header and the RFC 3339 text in the signed payload
    // name the same instant.
    const std::int64_t ts = UnixMillis(clock_->Now());
    // The signature covers these exact bytes, so member order, spacing and time format are all
    // part of what must match.
    const std::string payload = "{\"node_id\":\"" + key.NodeID() + "\",\"nonce\":\"" + n +
                                "\",\"ts\":\"" + FormatRFC3339(FromUnixMillis(ts)) + "\"}";
    net::Headers h;
    h.Add("node_id", key.NodeID());
    h.Add("ts", std::to_string(ts));
    h.Add("nonce", n);
    h.Add("sig", key.Sign("node-auth", payload));
    return h;
  }

  // A chain with an approver, a plain, and a removed node, stored through the endpoints.
  void StoreChain() {
    // Leaves kWS with six entries, seq 0 to 5: the genesis, kApprover added and made approver,
    // kPlain added, kRemoved added and removed. Tests that go on from here must build on b_, which
    // has advanced with them.
    const auto root = AsDevice(kRoot);
    ASSERT_EQ(Post(kWS, b_.Genesis(kRoot, kRecovery), "u_owner", {}, "genesis").status, 201);
    // A braced list is evaluated left to right, so the entries are built in chain order, all of
    // them before the first is posted.
    for (const std::string& e :
         {b_.AddNode(root, kApprover), b_.SetApprover(root, kApprover.NodeID(), true),
          b_.AddNode(root, kPlain), b_.AddNode(root, kRemoved),
          b_.RemoveNode(root, kRemoved.NodeID())}) {
      ASSERT_EQ(Post(kWS, e).status, 201);
    }
    // The second chain has the same root and recovery keys, so a refusal of kForeign on kWS comes
    // from its workspace and not from an unfamiliar root.
    ChainBuilder other{std::string(kOtherWS), TrustT0};
    ASSERT_EQ(Post(kOtherWS, other.Genesis(kRoot, kRecovery), "u_other", {}, "genesis").status,
              201);
    ASSERT_EQ(Post(kOtherWS, other.AddNode(root, kForeign), "u_other").status, 201);
    ASSERT_EQ(Post(kOtherWS, other.SetApprover(root, kForeign.NodeID(), true), "u_other").status,
              201);
  }

  // The tests compare bodies byte for byte. An append's answer ends in a newline, while the error
  // bodies from the two helpers below do not.
  static std::string AppendBody(std::int64_t seq, const std::string& head) {
    return "{\"seq\":" + std::to_string(seq) + ",\"head\":\"" + head + "\"}\n";
  }
  static std::string TrustErr(std::string_view code) {
    return "{\"error\":{\"code\":\"" + std::string(code) + "\",\"msg_key\":\"trust." +
           std::string(code) + "\",\"args\":{}}}";
  }
  static std::string AuthErr(std::string_view code) {
    return "{\"error\":{\"code\":\"" + std::string(code) + "\",\"msg_key\":\"auth." +
           std::string(code) + "\",\"args\":{}}}";
  }
  std::string Log() { return log_.Text(); }

  // Declared first and so destroyed last, because the verifier and the service are built on a
  // reference and a pointer to it.
  std::unique_ptr<ManualClock> clock_ = std::make_unique<ManualClock>(TrustT0 + 30s);
  // Stateful: each entry it adds moves its head and next seq on, so entries must be posted in the
  // order they were built.
  ChainBuilder b_{std::string(kWS), TrustT0};
  std::shared_ptr<CancellingRepository> repo_;
  std::shared_ptr<store::nodeAuthRepository> node_repo_;
  std::shared_ptr<nodeauth::Verifier> verifier_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<Auth> auth_;
  std::map<std::string, std::string> cookies_;
  std::unique_ptr<net::testing::TestServer> server_;
  std::shared_ptr<net::HttpClient> client_;
  LogCapture log_;
};

TEST_F(TrustEndpointsTest, RecognisesOnlyTheAppendPath) {
  // The path counts with or without the /api/v1 prefix.
  for (std::string_view p : {"/workspaces/w/trust", "/api/v1/workspaces/w_1/trust"}) {
    EXPECT_TRUE(isTrustPath(p)) << p;
  }
  // The near misses fix the rule: at most one prefix of exactly that version, one non-empty
  // workspace segment, then "trust" as the end of the path.
  for (std::string_view p :
       {"/workspaces/w/trust/", "/workspaces//trust", "/workspaces/w/genesis", "/api/v1",
        "/api/v1/workspaces/w/x/trust", "/api/v2/workspaces/w/trust", "workspaces/w/trust",
        "/workspaces/w/trusts", "/api/v1/api/v1/workspaces/w/trust"}) {
    EXPECT_FALSE(isTrustPath(p)) << p;
  }
}

TEST_F(TrustEndpointsTest, FindsTheEntryInTheBody) {
  struct Case {
    std::string body;
    std::optional<std::string> entry;  // nullopt: trust_json
  };
  // The entry must come back byte for byte, since its hash depends on the text: 1e400 does not fit
  // a double and the repeated "x" would be lost in a parse and reprint. Without an "entry" member,
  // a non-empty string "ws" makes the whole body the entry, trailing text included. A null entry
  // still counts as present.
  const Case cases[] = {
      {R"({"entry": {"ws":"a", "x": 1e400, "x": 2}, "ws": "b"})",
       R"({"ws":"a", "x": 1e400, "x": 2})"},
      {R"({"ENTRY":[1,2]})", "[1,2]"},
      {R"({"eNtRy":null})", "null"},
      {R"({"ws":"w_1","seq":1})", R"({"ws":"w_1","seq":1})"},
      {R"({"WS":"w_1"} trailing)", R"({"WS":"w_1"} trailing)"},
      {R"({"ws":""})", std::nullopt},
      {R"({"ws":7})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
      {R"({"entry":)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = extractEntry(c.body);
    if (c.entry) {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(*got, *c.entry);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(trust::IsCode(got.error(), trust::kJSON));
    }
  }
}

TEST_F(TrustEndpointsTest, PagesOfAThousand) {
  // 1001 rows stored directly: a page read judges nothing.
  std::vector<std::string> entries;
  // Rows go in past the endpoints, with one dummy hash for all of them, because signing and
  // judging 1001 real entries is not what this test is about.
  ASSERT_TRUE(store().Normal(bg_, [&](db::Tx& tx) -> Status {
    for (int i = 0; i < 1001; ++i) {
      entries.push_back("{\"seq\": " + std::to_string(i) + ", \"text\": \"<&>\"}");
      db::Json doc{entries.back()};
      const db::Param args[] = {kWS, static_cast<std::int64_t>(i), Bytes(32, 1), doc, "k"};
      BRIMOTH_RETURN_IF_ERROR(tx.Exec(bg_,
                                      "INSERT INTO trust_entries (workspace_id, seq, hash, entry, "
                                      "kind) VALUES ($1, $2, $3, $4, $5)",
                                      args));
    }
    return Ok();
  }));
  struct Case {
    std::string query;
    int status;
    std::int64_t first = 0;
    std::size_t count = 0;
    // Empty when the answer's next_seq must be null, meaning nothing follows the page.
    std::optional<std::int64_t> next = {};
  };
  // The rows have seq 0 to 1000. From 0 a page holds 0 to 999 and points to 1000; from 1 it is
  // just as full, but ends at the last row, so next_seq is null. "%2B5" decodes to "+5" and the
  // first of two parameters wins, leaving 1001 - 5 = 996 rows. A start past the end is an empty
  // page, not an error. The last case is one above the largest signed 64-bit value.
  const Case cases[] = {
      {"", 200, 0, 1000, 1000},
      {"?from_seq=", 200, 0, 1000, 1000},
      {"?from_seq=0", 200, 0, 1000, 1000},
      {"?from_seq=%2B5&from_seq=9", 200, 5, 996, {}},
      {"?from_seq=1", 200, 1, 1000, {}},
      {"?from_seq=1001", 200, 0, 0, {}},
      {"?from_seq=99999", 200, 0, 0, {}},
      {"?from_seq=-1", 400, 0, 0, {}},
      {"?from_seq=1.5", 400, 0, 0, {}},
      {"?from_seq=abc", 400, 0, 0, {}},
      {"?from_seq=9223372036854775808", 400, 0, 0, {}},
  };
  for (const auto& c : cases) {
    Answer a = Do("GET", "/workspaces/" + std::string(kWS) + "/trust" + c.query);
    ASSERT_EQ(a.status, c.status) << c.query << " " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.body, AuthErr("request"));
      continue;
    }
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
    ASSERT_TRUE(a.body.ends_with("}\n"));
    auto page = boost::json::parse(a.body).as_object();
    const auto& got = page.at("entries").as_array();
    ASSERT_EQ(got.size(), c.count) << c.query;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Compared as parsed values, since the page writes the characters of "<&>" as escapes and
      // its spacing need not match the inserted text.
      EXPECT_EQ(got[i], boost::json::parse(entries[c.first + i])) << c.query << " " << i;
    }
    if (c.next) {
      EXPECT_EQ(page.at("next_seq").as_int64(), *c.next) << c.query;
    } else {
      EXPECT_TRUE(page.at("next_seq").is_null()) << c.query;
    }
    if (c.count == 0) {
      // An empty page must still carry a list, not null, for clients that iterate over it.
      EXPECT_NE(a.body.find("\"entries\":[]"), std::string::npos);
    }
  }
  // <, > and & stay escaped inside the entries.
  EXPECT_NE(Do("GET", "/workspaces/" + std::string(kWS) + "/trust").body.find("\\u003c\\u0026"),
            std::string::npos);
  // A non-member gets the same 404 as for a workspace that does not exist, so the answer does not
  // reveal which ids are in use.
  EXPECT_EQ(Do("GET", "/workspaces/" + std::string(kWS) + "/trust", "", "u_other").status, 404);
  EXPECT_EQ(Do("GET", "/workspaces/w_none/trust").status, 404);
  Answer anon = Do("GET", "/workspaces/" + std::string(kWS) + "/trust", "", "");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, AuthErr("unauthenticated"));
}

TEST_F(TrustEndpointsTest, MemberAppends) {
  const auto root = AsDevice(kRoot);
  const std::string genesis = b_.Genesis(kRoot, kRecovery);
  // An entry's hash becomes the chain's head once it is stored, so each expected answer can be
  // computed before posting.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string genesis_head, trust::Hash(genesis));
  // Only a genesis on the genesis path, only other kinds on the trust path.
  Answer wrong_path = Post(kWS, genesis);
  EXPECT_EQ(wrong_path.status, 400);
  EXPECT_EQ(wrong_path.body, TrustErr("trust_kind"));

  Answer created = Post(kWS, genesis, "u_owner", {}, "genesis");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body, AppendBody(0, genesis_head));
  EXPECT_EQ(created.headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(created.headers.Has("Cache-Control"));
  // Sending a stored entry again is harmless: 200 instead of 201, the same body, and no second run
  // of the hooks, as the final check of the recorder shows.
  Answer again = Post(kWS, genesis, "u_owner", {}, "genesis");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, AppendBody(0, genesis_head));

  const std::string e1 = b_.AddNode(root, kApprover);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string e1_head, trust::Hash(e1));
  // A wrapped entry, member names in any case, other members ignored.
  Answer wrapped = Post(kWS, "{\"Entry\": " + e1 + ", \"ws\": \"x\"}");
  ASSERT_EQ(wrapped.status, 201) << wrapped.body;
  EXPECT_EQ(wrapped.body, AppendBody(1, e1_head));
  const std::string e2 = b_.AddNode(root, kPlain);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string e2_head, trust::Hash(e2));
  Answer bare = Post(kWS, e2);
  ASSERT_EQ(bare.status, 201) << bare.body;
  Answer replay = Post(kWS, e2);
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, AppendBody(2, e2_head));
  EXPECT_FALSE(replay.headers.Has("Cache-Control"));

  // Another genesis meets the chain: 409 with its head.
  ChainBuilder rival{std::string(kWS), TrustT0};
  // Root and recovery are swapped, so this genesis differs from the stored one and is a conflict
  // rather than a replay.
  Answer conflict = Post(kWS, rival.Genesis(kRecovery, kRoot), "u_owner", {}, "genesis");
  EXPECT_EQ(conflict.status, 409);
  // The head is that of the latest entry, e2, not of the stored genesis, so a client learns where
  // the chain now stands.
  EXPECT_EQ(conflict.body,
            "{\"error\":{\"args\":{},\"code\":\"conflict\",\"msg_key\":"
            "\"trust.conflict\"},\"head\":\"" +
                e2_head + "\"}\n");
  EXPECT_EQ(conflict.headers.Get("Cache-Control"), "no-store");

  // A different entry at a stored seq.
  ChainBuilder fork{std::string(kWS), TrustT0};
  // Having accepted the genesis and e1, the second builder gives its next entry seq 2, the place
  // e2 already holds.
  for (const auto& e : {genesis, e1}) fork.Accept(e);
  Answer forked = Post(kWS, fork.AddNode(root, kRemoved));
  EXPECT_EQ(forked.status, 400);
  EXPECT_EQ(forked.body, TrustErr("trust_fork"));

  // No entry, a body over 1 MiB that is cut mid-value, a non-member, no session.
  EXPECT_EQ(Post(kWS, "{}").body, TrustErr("trust_json"));
  // The padding alone is 1 MiB, so the cut falls inside the "pad" string. The entry before it is
  // complete, yet the body is refused because it is no longer valid JSON.
  const std::string big = "{\"entry\": " + e1 + ", \"pad\": \"" + std::string(1 << 20, 'x') + "\"}";
  Answer cut = Post(kWS, big);
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, TrustErr("trust_json"));
  EXPECT_EQ(Post(kWS, b_.Sign("add_node", b_.AddNodeBodyFor(kRemoved, std::nullopt, "a"), root),
                 "u_other")
                .body,
            AuthErr("not_found"));
  EXPECT_EQ(Post(kWS, e2, "").status, 401);
  EXPECT_EQ(Post("w_none", e2).status, 404);

  // The hook ran once per new entry, with the entry as sent.
  std::lock_guard lock(recorder_->mu);
  // Three heads for three stored entries: the replays, the conflict, the fork and the refused
  // bodies add nothing.
  EXPECT_EQ(recorder_->heads,
            (std::vector<std::string>{"0 " + genesis_head, "1 " + e1_head, "2 " + e2_head}));
  ASSERT_EQ(recorder_->mails.size(), 3u);
  // This entry was posted inside a wrapper, and the hook must get the inner text alone, unchanged.
  EXPECT_EQ(recorder_->mails[1], std::string(kWS) + " " + e1);
}

// The account is deleted after its session was checked and before its append: refused as from
// a signed-out user, nothing stored.
TEST_F(TrustEndpointsTest, AnAppendOfAnAccountDeletedMeanwhileIsUnauthenticated) {
  ASSERT_EQ(Post(kWS, b_.Genesis(kRoot, kRecovery), "u_owner", {}, "genesis").status, 201);
  {
    std::lock_guard lock(repo_->mu);
    // Runs inside AppendTrustEntry, when the session check has already passed, so only the append
    // itself can notice the deletion. The user row stays and is merely marked.
    repo_->before = [this] { Sql("UPDATE users SET deleted_at = now() WHERE id = 'u_owner'"); };
  }
  Answer refused = Post(
      kWS, b_.Sign("add_device", b_.AddDeviceBodyFor(AsDevice(kRoot), kPlain), AsDevice(kRoot)));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, AuthErr("unauthenticated"));
  // The one row is the genesis stored before the deletion.
  EXPECT_EQ(Count("SELECT count(*) FROM trust_entries"), 1);
}

TEST_F(TrustEndpointsTest, EntryAtTheBodyLimitIsRead) {
  const std::string genesis = b_.Genesis(kRoot, kRecovery);
  // Exactly 1 MiB of body with white space after the entry: read whole.
  std::string padded = genesis + std::string((1u << 20) - genesis.size(), ' ');
  ASSERT_EQ(padded.size(), 1u << 20);
  EXPECT_EQ(Post(kWS, padded, "u_owner", {}, "genesis").status, 201);
  // One byte more is cut off without error; the rest still holds the entry.
  EXPECT_EQ(Post(kWS, padded + "x", "u_owner", {}, "genesis").status, 200);
}

TEST_F(TrustEndpointsTest, NodeAppends) {
  StoreChain();
  // StoreChain has already caused mails for both workspaces, so later checks count from here.
  const std::size_t mails = recorder_->Mails();
  const auto root = AsDevice(kRoot);

  // An approver node appends to its own workspace's chain.
  const std::string entry = b_.AddNode(root, kUnchained);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string entry_head, trust::Hash(entry));
  // No cookie and no console headers: the node's signature alone admits the request. The entry
  // inside is signed by the root device, so who sends an entry and who signs it are separate
  // matters.
  Answer ok = Post(kWS, entry, "", NodeHeaders(kApprover, 1), "trust", false);
  ASSERT_EQ(ok.status, 201) << ok.body;
  // StoreChain ended at seq 5, so this entry is seq 6 and the builder's next is 7.
  EXPECT_EQ(ok.body, AppendBody(b_.NextSeq() - 1, entry_head));
  EXPECT_EQ(recorder_->Mails(), mails + 1);

  // Signed once and sent in each refused request below; since none of them is stored, it can be
  // reused.
  const std::string next =
      b_.Sign("set_approver", trust::testing::SetApproverBody(kPlain.NodeID(), true), root);
  struct Case {
    std::string name;
    std::string_view ws;
    net::Headers headers;
    std::string_view kind = "trust";
    bool browser = false;
  };
  net::Headers one_header;
  one_header.Add("nonce", "x");
  // Each case has a fresh nonce except the fourth, which repeats 4 from the third. The third is
  // refused for not being an approver yet still uses up its nonce, so the fourth is refused as a
  // replay. A single node header is enough to make a request count as a node's.
  const Case cases[] = {
      {"approver of another workspace", kWS, NodeHeaders(kForeign, 2)},
      {"own workspace, other chain", kOtherWS, NodeHeaders(kApprover, 3)},
      {"not an approver", kWS, NodeHeaders(kPlain, 4)},
      {"its nonce is used up", kWS, NodeHeaders(kPlain, 4)},
      {"removed node", kWS, NodeHeaders(kRemoved, 5)},
      {"stored, not in the chain", kOtherWS, NodeHeaders(kUnchained, 6)},
      {"one header only", kWS, one_header},
      {"node headers on the genesis path, from the console", kWS, NodeHeaders(kApprover, 7),
       "genesis", true},
  };
  for (const auto& c : cases) {
    // A session does not help a request that carries node headers.
    Answer a = Post(c.ws, next, "u_owner", c.headers, c.kind, c.browser);
    EXPECT_EQ(a.status, 401) << c.name;
    EXPECT_EQ(a.body, AuthErr("unauthenticated")) << c.name;
  }
  // The answers are identical whatever the cause, so the reasons can only be told apart in the
  // log.
  const std::string log = Log();
  EXPECT_NE(log.find("\"reason\":\"not_approver\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"reason\":\"replay\""), std::string::npos) << log;
  // The cross-site check lets node headers through on the trust path only.
  Answer genesis = Post(kWS, next, "", NodeHeaders(kApprover, 10), "genesis", false);
  // Sent without the console's headers, so it stops at the cross-site check. The same kind of
  // request from the console got past that check above and ended in 401.
  EXPECT_EQ(genesis.status, 403);
  EXPECT_EQ(genesis.body, AuthErr("csrf"));

  // An expired key.
  clock_->Set(TrustT0 + trust::kNodeKeyLifetime);
  // The headers are signed after the clock has moved, so their ts is current and it is the key's
  // age that differs from the accepted request.
  EXPECT_EQ(Post(kWS, next, "", NodeHeaders(kApprover, 8), "trust", false).status, 401);
  EXPECT_EQ(recorder_->Mails(), mails + 1);

  // Without a verifier, node requests are refused.
  clock_->Set(TrustT0 + 30s);
  // NodeAuth and NodeTrust stay unset. The clock was put back first, so an expired key cannot be
  // what causes the refusal.
  Config cfg;
  cfg.Repository = repo_;
  cfg.Clock = clock_.get();
  cfg.PublicConsole = kConsole;
  cfg.SessionKey = secret::Secret(kKey);
  auto bare = New(std::move(cfg));
  ASSERT_TRUE(bare);
  net::Request r;
  r.method = "POST";
  // The request is built by hand because the test server is tied to auth_. The path needs no
  // escaping, so its decoded, raw and target forms are equal.
  r.path = r.raw_path = r.target = "/workspaces/" + std::string(kWS) + "/trust";
  r.headers = NodeHeaders(kApprover, 9);
  r.body = next;
  net::RecordingWriter w;
  (*bare)->Handler()(w, r);
  EXPECT_EQ(w.StatusCode(), 401);
  EXPECT_EQ(w.body(), AuthErr("unauthenticated"));
}

TEST_F(TrustEndpointsTest, HooksOutliveTheRequest) {
  const std::string genesis = b_.Genesis(kRoot, kRecovery);
  {
    std::lock_guard lock(repo_->mu);
    // The context ends after the append returns and before the hooks run. Since Recorder refuses
    // an ended context, anything it records proves that the hooks got a context of their own.
    repo_->cancel_next = true;
  }
  Answer a = Post(kWS, genesis, "u_owner", {}, "genesis");
  EXPECT_EQ(a.status, 201);
  std::lock_guard lock(recorder_->mu);
  ASSERT_EQ(recorder_->mails.size(), 1u);
  EXPECT_EQ(recorder_->heads.size(), 1u);
  // Detached from the request, the hooks must still be bounded in time, or a stuck one could run
  // on without end.
  EXPECT_TRUE(recorder_->hook_deadline);
}

}  // namespace
}  // namespace brimoth::auth
