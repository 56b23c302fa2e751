#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/central/store/auth_repository.hpp"
#include "src/central/store/device_repository.hpp"
#include "src/central/store/enroll_repository.hpp"
#include "src/central/store/relay_repository.hpp"
#include "src/central/store/testing/store.hpp"
#include "src/db/conn.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"
#include "src/trust/trust.hpp"
#include "src/wire/frame.hpp"

namespace brimoth::store {
namespace {
namespace auth_repository_trust_test {

using namespace std::chrono_literals;
using trust::testing::AsDevice;
using trust::testing::AsNode;
using trust::testing::ChainBuilder;
using trust::testing::Recovery;
using trust::testing::Root;
using trust::testing::TestKey;

constexpr std::string_view kWS = "w_01TRUSTWORKSPACE000000000";
constexpr std::string_view kOtherWS = "w_01OTHERWORKSPACE000000000";
const Time T0 = FromUnixSeconds(1'700'000'000);

const TestKey& Node1() {
  static const TestKey k = TestKey::FromNumber(3);
  return k;
}
TestKey Device(std::uint32_t n) { return TestKey::FromNumber(100 + n); }

std::string CodeText(const Error& err) {
  auto code = trust::CodeOf(err);
  return code ? std::string(code->text) : "not a trust code: " + err.Message();
}
// The trust code of a result that should have failed; a success names itself instead.
template <class R>
  requires requires(const R& r) { r.error(); }
std::string CodeText(const R& r) {
  return r ? std::string("succeeded") : CodeText(r.error());
}

// A workspace with its owner, and a second account that is a member of another workspace only.
class AuthTrustTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_.emplace(store());
    Exec(
        "INSERT INTO users (id, email, email_verified) VALUES "
        "('u_owner', 'owner@example.com', true), ('u_other', 'other@example.com', true)");
    Exec("INSERT INTO workspaces (id, name) VALUES ('" + std::string(kWS) + "', 'T'), ('" +
         std::string(kOtherWS) + "', 'U')");
    Exec("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('" + std::string(kWS) +
         "', 'u_owner'), ('" + std::string(kOtherWS) + "', 'u_other')");
  }

  void Exec(const std::string& sql, std::vector<db::Param> args = {}) {
    auto st = store().Critical(bg_, [&](db::Tx& tx) -> Status {
      BRIMOTH_RETURN_IF_ERROR(tx.Exec(bg_, sql, args));
      return Ok();
    });
    ASSERT_THAT(st, IsOk());
  }

  std::int64_t Count(std::string_view ws = kWS) {
    std::int64_t n = -1;
    auto st = store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
      const db::Param args[] = {ws};
      return tx.QueryRow(bg_, "SELECT count(*) FROM trust_entries WHERE workspace_id = $1", args)
          .Scan(n);
    });
    EXPECT_TRUE(st);
    return n;
  }

  Result<auth::AppendResult> Append(const std::string& entry, bool genesis = false,
                                    std::string_view user = "u_owner") {
    return repo_->AppendTrustEntry(bg_, kWS, user, entry, genesis, &clock_);
  }

  // Appends the builder's last entry, which must be stored as new.
  void Store(const std::string& entry, bool genesis = false) {
    auto r = Append(entry, genesis);
    ASSERT_THAT(r, IsOk());
    ASSERT_FALSE(r->Replay);
  }

  // Genesis, then `more` devices added by the root.
  void Grow(int more) {
    Store(b_.Genesis(Root(), Recovery()), true);
    for (int i = 0; i < more; ++i) Store(b_.AddDevice(AsDevice(Root()), Device(i)));
  }

  // Rows written behind the repository's back, so chains of any length cost little. Their
  // entries are no valid chain.
  void Filler(std::int64_t from, std::int64_t to) {
    Exec(
        "INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
        "SELECT $1, g, sha256(g::text::bytea), jsonb_build_object('seq', g), 'add_device' "
        "FROM generate_series($2::bigint, $3::bigint) g",
        {kWS, from, to});
  }

  ChainBuilder b_{std::string(kWS), T0};
  ManualClock clock_{T0};
  std::optional<AuthRepository> repo_;
};

TEST_F(AuthTrustTest, GenesisIsStoredOnceAndRecognisedLater) {
  const std::string genesis = b_.Genesis(Root(), Recovery());
  auto first = Append(genesis, true);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, (auth::AppendResult{0, b_.Head(), false}));
  EXPECT_EQ(first->Head.size(), 43u);
  const std::string genesis_hash = b_.Head();

  auto again = Append(genesis, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (auth::AppendResult{0, genesis_hash, true}));

  Store(b_.AddDevice(AsDevice(Root()), Device(1)));
  auto later = Append(genesis, true);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, (auth::AppendResult{0, genesis_hash, true}));
  EXPECT_EQ(Count(), 2);

  // The row keeps the raw hash bytes and the kind.
  Bytes hash;
  std::string kind;
  auto st = store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
    const db::Param args[] = {kWS};
    return tx
        .QueryRow(bg_, "SELECT hash, kind FROM trust_entries WHERE workspace_id = $1 AND seq = 0",
                  args)
        .Scan(hash, kind);
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(enc::Base64URL(hash), genesis_hash);
  EXPECT_EQ(kind, "genesis");
}

TEST_F(AuthTrustTest, GenesisFlagOnAnExistingChainIsAConflictWithTheCurrentHead) {
  Grow(2);
  ChainBuilder other{std::string(kWS), T0 + 1s};
  const std::string other_genesis = other.Genesis(Device(9), Recovery());
  const std::string next =
      b_.Sign("add_device", b_.AddDeviceBodyFor(AsDevice(Root()), Device(7)), AsDevice(Root()));
  const std::string stored_second = b_.Entries()[1];
  for (const std::string& entry : {other_genesis, next, stored_second}) {
    auto r = Append(entry, true);
    ASSERT_FALSE(r);
    const auto* conflict = r.error().As<auth::ErrGenesisConflict>();
    ASSERT_NE(conflict, nullptr) << r.error().Message();
    EXPECT_EQ(conflict->Head, b_.Head());
    EXPECT_THAT(r, ErrorMessage("trust: genesis conflict"));
  }
  EXPECT_EQ(Count(), 3);
}

TEST_F(AuthTrustTest, GenesisFlagMustMatchTheEntry) {
  // The flag with another kind on an empty chain, and a genesis without the flag.
  const std::string add_node =
      b_.Sign("add_node", b_.AddNodeBodyFor(Node1(), std::nullopt, "admin"), AsDevice(Root()));
  const std::string genesis =
      b_.Sign("genesis",
              trust::testing::GenesisBody(trust::testing::MakeDeviceRec(Root(), T0, "root"),
                                          Recovery().Public()),
              AsDevice(Root()));
  auto draft = b_.Draft("genesis",
                        trust::testing::GenesisBody(
                            trust::testing::MakeDeviceRec(Root(), T0, "root"), Recovery().Public()),
                        AsDevice(Root()));
  draft["seq"] = 1;
  const std::string genesis_at_one = trust::testing::SignEntry(draft, Root());

  EXPECT_EQ(CodeText(Append(add_node, true)), "trust_kind");
  EXPECT_EQ(CodeText(Append(genesis, false)), "trust_kind");
  EXPECT_EQ(CodeText(Append(genesis_at_one, true)), "trust_sequence");
  EXPECT_EQ(Count(), 0);

  Store(genesis, true);
  EXPECT_EQ(CodeText(Append(genesis, false)), "trust_kind");
}

TEST_F(AuthTrustTest, StoredNumberIsAReplayWhenIdenticalAndAForkOtherwise) {
  Grow(9);
  ASSERT_EQ(Count(), 10);
  auto replay = Append(b_.Entries()[5]);
  ASSERT_THAT(replay, IsOk());
  EXPECT_EQ(*replay, (auth::AppendResult{5, b_.Head(), true}));

  // Well formed at a stored number, signed by a key the chain does not know: refused as a fork
  // without being validated.
  auto draft =
      b_.Draft("add_device", b_.AddDeviceBodyFor(AsDevice(Root()), Device(50)), AsDevice(Root()));
  draft["seq"] = 5;
  const std::string forked = trust::testing::SignEntry(draft, Device(51));
  EXPECT_EQ(CodeText(Append(forked)), "trust_fork");
  EXPECT_EQ(Count(), 10);
}

TEST_F(AuthTrustTest, RefusedEntriesKeepTheirCodeAndWriteNothing) {
  Grow(1);
  const std::string bad_sig = trust::testing::SignEntry(
      b_.Draft("add_device", b_.AddDeviceBodyFor(AsDevice(Root()), Device(5)), AsDevice(Root())),
      Device(6));
  auto skipped =
      b_.Draft("add_device", b_.AddDeviceBodyFor(AsDevice(Root()), Device(5)), AsDevice(Root()));
  skipped["seq"] = 3;
  const struct {
    std::string name;
    std::string entry;
    std::string code;
  } cases[] = {
      {"not JSON", "{", "trust_json"},
      {"wrong signature", bad_sig, "trust_signature"},
      {"gap in numbers", trust::testing::SignEntry(skipped, Root()), "trust_sequence"},
  };
  for (const auto& c : cases) {
    auto r = Append(c.entry);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(CodeText(r.error()), c.code) << c.name;
  }
  EXPECT_EQ(Count(), 2);
}

// The database cannot hold U+0000 in JSON: such an entry is malformed for both appends, while a
// name spelling a backslash before "u0000" is an ordinary text.
TEST_F(AuthTrustTest, EntriesHoldingNulAreRefusedAsMalformed) {
  const std::string nul_name("lap\0top", 7);
  const std::string genesis =
      b_.Sign("genesis",
              trust::testing::GenesisBody(trust::testing::MakeDeviceRec(Root(), T0, nul_name),
                                          Recovery().Public()),
              AsDevice(Root()));
  ASSERT_NE(genesis.find("\\u0000"), std::string::npos);
  EXPECT_EQ(CodeText(Append(genesis, true)), "trust_json");
  EXPECT_EQ(Count(), 0);

  Store(b_.Append(
            "genesis",
            trust::testing::GenesisBody(
                trust::testing::MakeDeviceRec(Root(), T0, "back\\u0000slash"), Recovery().Public()),
            AsDevice(Root())),
        true);
  Store(b_.AddNode(AsDevice(Root()), Node1()));
  Store(b_.SetApprover(AsDevice(Root()), Node1().NodeID(), true));
  auto body = b_.AddDeviceBodyFor(AsNode(Node1()), Device(1));
  body["device"].as_object()["name"] = nul_name;
  const std::string by_node = b_.Sign("add_device", body, AsNode(Node1()));
  auto r = repo_->AppendNodeTrustEntry(bg_, kWS, by_node, &clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeText(r.error()), "trust_json");
  EXPECT_EQ(Count(), 3);
}

TEST_F(AuthTrustTest, MembersOnlyExceptForNodeSignedAppends) {
  Grow(0);
  Store(b_.AddNode(AsDevice(Root()), Node1()));
  Store(b_.SetApprover(AsDevice(Root()), Node1().NodeID(), true));
  const std::string by_node =
      b_.Sign("add_device", b_.AddDeviceBodyFor(AsNode(Node1()), Device(1)), AsNode(Node1()));

  for (std::string_view user : {"u_other", "u_nobody"}) {
    auto r = Append(by_node, false, user);
    ASSERT_FALSE(r);
    // An account that does not exist is refused before the membership is looked at.
    EXPECT_THAT(r, ErrorIs(user == "u_other" ? auth::ErrNotFound : auth::ErrUnauthenticated));
    auto page = repo_->GetTrustEntries(bg_, kWS, user, 0, 10);
    ASSERT_THAT(page, ErrorIs(auth::ErrNotFound));
  }
  auto missing = repo_->AppendNodeTrustEntry(bg_, "w_missing", by_node, &clock_);
  ASSERT_THAT(missing, ErrorIs(auth::ErrNotFound));
  EXPECT_FALSE(repo_->GetTrustEntries(bg_, "w_missing", "u_owner", 0, 10));

  auto r = repo_->AppendNodeTrustEntry(bg_, kWS, by_node, &clock_);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Seq, 3);
  EXPECT_FALSE(r->Replay);
}

// A stored remove_node takes the node's row out of the lists and the deletion check at once;
// a row of another workspace under the same key and a node without a row are left alone.
TEST_F(AuthTrustTest, ANodeLeavingTheChainMarksTheWorkspacesNodeRowRemoved) {
  auto removed_at = [&](std::string_view id) {
    std::optional<Time> out;
    auto st = store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
      const db::Param args[] = {id};
      db::Timestamp t;
      BRIMOTH_RETURN_IF_ERROR(
          tx.QueryRow(bg_, "SELECT removed_at FROM nodes WHERE node_id = $1", args).Scan(t));
      if (t.valid) out = t.time;
      return Ok();
    });
    EXPECT_THAT(st, IsOk());
    return out;
  };
  std::uint32_t next_key = 10;
  const struct {
    std::string_view name;
    std::function<std::string(std::string_view)> leave;
  } ways[] = {
      {"remove_node", [&](std::string_view id) { return b_.RemoveNode(AsDevice(Root()), id); }},
      {"replacing add_node",
       [&](std::string_view id) {
         return b_.AddNode(AsDevice(Root()), TestKey::FromNumber(next_key++), std::string(id));
       }},
  };

  Grow(0);
  std::int64_t elsewhere_live = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // One node with a row here, one whose row is another workspace's, one with no row.
    const TestKey mine = TestKey::FromNumber(next_key++);
    const TestKey elsewhere = TestKey::FromNumber(next_key++);
    const TestKey bare = TestKey::FromNumber(next_key++);
    Exec(
        "INSERT INTO nodes (node_id, workspace_id, name, machine_hash, info) VALUES "
        "($1, $2, 'one', 'm1', '{}'), ($3, $4, 'elsewhere', 'm2', '{}')",
        {mine.NodeID(), kWS, elsewhere.NodeID(), kOtherWS});
    ++elsewhere_live;
    for (const TestKey* k : {&mine, &elsewhere, &bare}) Store(b_.AddNode(AsDevice(Root()), *k));
    ASSERT_EQ(repo_->ActiveServerCount(bg_, "u_owner").value_or(-1), 1);

    const Time at = b_.Now() + 5min;
    clock_.Set(at);
    b_.SetNow(at);
    const std::string leaving = way.leave(mine.NodeID());
    Store(leaving);
    Store(way.leave(elsewhere.NodeID()));
    Store(way.leave(bare.NodeID()));

    EXPECT_EQ(removed_at(mine.NodeID()), at);
    EXPECT_EQ(removed_at(elsewhere.NodeID()), std::nullopt);
    EXPECT_EQ(repo_->ActiveServerCount(bg_, "u_owner").value_or(-1), 0);
    EXPECT_EQ(repo_->ActiveServerCount(bg_, "u_other").value_or(-1), elsewhere_live);
    auto listed = repo_->ListNodes(bg_, kWS);
    ASSERT_THAT(listed, IsOk());
    EXPECT_TRUE(listed->empty());

    // A replay writes nothing, the removal time included.
    clock_.Set(at + 1min);
    auto again = Append(leaving);
    ASSERT_THAT(again, IsOk());
    EXPECT_TRUE(again->Replay);
    EXPECT_EQ(removed_at(mine.NodeID()), at);
  }
}

TEST_F(AuthTrustTest, PagesFollowTheNextSequenceNumber) {
  Filler(0, 1000);
  for (std::int32_t limit : {0, -5, 5000, 1000}) {
    auto page = repo_->GetTrustEntries(bg_, kWS, "u_owner", 0, limit);
    ASSERT_THAT(page, IsOk());
    ASSERT_EQ(page->Entries.size(), 1000u) << limit;
    EXPECT_EQ(page->Entries.front(), R"({"seq": 0})");
    EXPECT_EQ(page->Entries.back(), R"({"seq": 999})");
    EXPECT_EQ(page->NextSeq, 1000) << limit;
  }
  auto last = repo_->GetTrustEntries(bg_, kWS, "u_owner", 1000, 1000);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Entries, std::vector<std::string>{R"({"seq": 1000})"});
  EXPECT_EQ(last->NextSeq, std::nullopt);

  auto small = repo_->GetTrustEntries(bg_, kWS, "u_owner", -7, 2);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Entries, (std::vector<std::string>{R"({"seq": 0})", R"({"seq": 1})"}));
  EXPECT_EQ(small->NextSeq, 2);

  auto exact = repo_->GetTrustEntries(bg_, kWS, "u_owner", 999, 2);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Entries.size(), 2u);
  EXPECT_EQ(exact->NextSeq, std::nullopt);

  auto empty = repo_->GetTrustEntries(bg_, kOtherWS, "u_other", 0, 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Entries.empty());
  EXPECT_EQ(empty->NextSeq, std::nullopt);
}

// The repositories built on the identity storage carry its operations unchanged: through
// either, a read answers as the identity storage's own.
TEST_F(AuthTrustTest, CarriedIdentityOperationsAnswerAsTheIdentityStorage) {
  Sql("INSERT INTO users (id, email, email_verified) VALUES ('u_1', 'a@example.com', true)");
  Sql("INSERT INTO workspaces (id, name) VALUES ('w_1', 'one')");
  Sql("INSERT INTO workspace_members (workspace_id, user_id) VALUES ('w_1', 'u_1')");
  Sql("INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
      "SELECT 'w_1', g, sha256(g::text::bytea), jsonb_build_object('seq', g), 'x' "
      "FROM generate_series(0, 2) AS g");
  AuthRepository auth_repo = NewAuthRepository(store());
  DeviceRepository devices(store());
  EnrollRepository enroll(store());

  auto answers_as_identity_storage = [&](auto& repo) {
    auto carried = repo.GetTrustEntries(bg_, "w_1", "u_1", 0, 2);
    auto direct = auth_repo.GetTrustEntries(bg_, "w_1", "u_1", 0, 2);
    ASSERT_THAT(carried, IsOk());
    ASSERT_THAT(direct, IsOk());
    EXPECT_EQ(carried->Entries, direct->Entries);
    EXPECT_EQ(carried->Entries.size(), 2u);
    EXPECT_EQ(carried->NextSeq, direct->NextSeq);

    auto not_member = repo.GetTrustEntries(bg_, "w_1", "u_other", 0, 2);
    ASSERT_THAT(not_member, ErrorIs(auth::ErrNotFound));
  };
  {
    SCOPED_TRACE("DeviceRepository");
    answers_as_identity_storage(devices);
  }
  {
    SCOPED_TRACE("EnrollRepository");
    answers_as_identity_storage(enroll);
  }
}

TEST_F(AuthTrustTest, FullChainRefusesNewEntriesButStillRecognisesStoredOnes) {
  Grow(1);
  Filler(2, maxTrustEntries - 1);
  const std::string head = enc::Base64URL(crypto::Sha256(std::to_string(maxTrustEntries - 1)));

  auto replay = Append(b_.Entries()[1]);
  ASSERT_THAT(replay, IsOk());
  EXPECT_EQ(*replay, (auth::AppendResult{1, head, true}));

  auto draft =
      b_.Draft("add_device", b_.AddDeviceBodyFor(AsDevice(Root()), Device(5)), AsDevice(Root()));
  draft["seq"] = maxTrustEntries;
  auto r = Append(trust::testing::SignEntry(draft, Root()));
  ASSERT_THAT(r, ErrorIs(auth::ErrTrustLimitExceeded));
  EXPECT_EQ(Count(), maxTrustEntries);
}

TEST_F(AuthTrustTest, StoredBytesLimitIsCheckedBeforeTheEntryIsValidated) {
  Grow(0);
  // Signed by a key the chain does not know, so validation alone would refuse it; it follows
  // the filler row below.
  auto draft =
      b_.Draft("add_device", b_.AddDeviceBodyFor(AsDevice(Root()), Device(5)), AsDevice(Root()));
  draft["seq"] = 2;
  const std::string entry = trust::testing::SignEntry(draft, Device(6));
  auto page = repo_->GetTrustEntries(bg_, kWS, "u_owner", 0, 1);
  ASSERT_TRUE(page);
  const auto genesis_len = static_cast<std::int64_t>(page->Entries[0].size());
  // The filler renders as {"pad": "x...x"}: 11 bytes around the padding.
  const std::int64_t room = maxTrustBytes - genesis_len - static_cast<std::int64_t>(entry.size());
  Exec(
      "INSERT INTO trust_entries (workspace_id, seq, hash, entry, kind) "
      "VALUES ($1, 1, sha256('pad'), jsonb_build_object('pad', repeat('x', $2::int)), 'pad')",
      {kWS, static_cast<std::int32_t>(room - 11 + 1)});
  auto over = Append(entry);
  ASSERT_THAT(over, ErrorIs(auth::ErrTrustLimitExceeded));

  // One byte less fits: the limit passes and the replay of the filler refuses instead.
  Exec(
      "UPDATE trust_entries SET entry = jsonb_build_object('pad', repeat('x', $2::int)) "
      "WHERE workspace_id = $1 AND seq = 1",
      {kWS, static_cast<std::int32_t>(room - 11)});
  auto fits = Append(entry);
  ASSERT_FALSE(fits);
  EXPECT_EQ(CodeText(fits.error()), "trust_json");
}

// Nodes get each entry as the database renders it, alone in a trust_append if need be; the
// rendering adds a blank after every ":" and ",", so the text as sent is shorter than what is
// measured. The padding is a name: each byte of it adds one byte to the rendering.
TEST_F(AuthTrustTest, EntryWhoseRenderingOutgrowsOneNodeFrameIsRefused) {
  auto rendered = [&](const std::string& entry) {
    std::int32_t n = -1;
    auto st = store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
      const db::Param args[] = {entry};
      return tx.QueryRow(bg_, "SELECT octet_length($1::jsonb::text)", args).Scan(n);
    });
    EXPECT_TRUE(st);
    return static_cast<std::int64_t>(n);
  };
  // An entry of `make`, whose argument is the name, padded to a rendering of `size` bytes.
  auto sized = [&](const std::function<std::string(std::string)>& make, std::int64_t size) {
    const std::int64_t base = rendered(make("x"));
    return make(std::string(static_cast<std::size_t>(size - base + 1), 'x'));
  };
  auto genesis = [&](std::string name) {
    return b_.Sign(
        trust::kKindGenesis,
        trust::testing::GenesisBody(trust::testing::MakeDeviceRec(Root(), T0, std::move(name)),
                                    Recovery().Public()),
        AsDevice(Root()));
  };
  auto device = [&](std::string name) {
    auto body = b_.AddDeviceBodyFor(AsDevice(Root()), Device(1));
    body["device"].as_object()["name"] = name;
    return b_.Sign(trust::kKindAddDevice, std::move(body), AsDevice(Root()));
  };

  const std::string big_genesis = sized(genesis, maxTrustEntryBytes + 1);
  ASSERT_EQ(rendered(big_genesis), maxTrustEntryBytes + 1);
  EXPECT_LT(static_cast<std::int64_t>(big_genesis.size()), maxTrustEntryBytes);
  auto refused = Append(big_genesis, true);
  ASSERT_THAT(refused, ErrorIs(auth::ErrTrustLimitExceeded));
  EXPECT_EQ(Count(), 0);

  const std::string fit_genesis = sized(genesis, maxTrustEntryBytes);
  Store(fit_genesis, true);
  b_.Accept(fit_genesis);

  const std::string big_device = sized(device, maxTrustEntryBytes + 1);
  auto refused_node = repo_->AppendNodeTrustEntry(bg_, kWS, big_device, &clock_);
  ASSERT_THAT(refused_node, ErrorIs(auth::ErrTrustLimitExceeded));
  EXPECT_EQ(Count(), 1);

  const std::string fit_device = sized(device, maxTrustEntryBytes);
  auto stored = repo_->AppendNodeTrustEntry(bg_, kWS, fit_device, &clock_);
  ASSERT_THAT(stored, IsOk());
  EXPECT_FALSE(stored->Replay);

  // Read back, each fills one frame to the node to the byte.
  auto page = repo_->GetTrustEntries(bg_, kWS, "u_owner", 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Entries.size(), 2u);
  for (const std::string& entry : page->Entries) {
    EXPECT_EQ(static_cast<std::int64_t>(entry.size()), maxTrustEntryBytes);
    const wire::TrustAppendMessage message{{entry}};
    auto frame = wire::EncodeControlFrame(message);
    ASSERT_THAT(frame, IsOk());
    EXPECT_EQ(frame->size(), wire::MaxFrameSize);
    auto decoded = wire::DecodeControlFrame(*frame);
    ASSERT_THAT(decoded, IsOk());
    EXPECT_EQ(*decoded, wire::ControlMessage(message));
  }
}

TEST_F(AuthTrustTest, ClockBehindAStoredEntryFailsEveryAppendUntilItIsRight) {
  Grow(1);
  const std::string next =
      b_.Sign("add_device", b_.AddDeviceBodyFor(AsDevice(Root()), Device(5)), AsDevice(Root()));
  ManualClock behind(T0 - 121s);
  auto r = repo_->AppendTrustEntry(bg_, kWS, "u_owner", next, false, &behind);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeText(r.error()), "trust_time");
  // Stored entries are still recognised, since they are not replayed for that.
  auto replay = repo_->AppendTrustEntry(bg_, kWS, "u_owner", b_.Entries()[1], false, &behind);
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->Replay);

  auto right = repo_->AppendTrustEntry(bg_, kWS, "u_owner", next, false, &clock_);
  ASSERT_THAT(right, IsOk());
  EXPECT_EQ(right->Seq, 2);
}

TEST_F(AuthTrustTest, ConcurrentAppendsToOneWorkspaceAreSerialised) {
  Grow(0);
  constexpr int kRivals = 6;
  for (int round = 0; round < testing::kRaceRounds; ++round) {
    std::vector<std::string> rivals;
    for (int i = 0; i < kRivals; ++i) {
      rivals.push_back(b_.Sign("add_device",
                               b_.AddDeviceBodyFor(AsDevice(Root()), Device(round * 10 + i)),
                               AsDevice(Root())));
    }
    rivals.push_back(rivals[0]);  // the same entry twice: one store, one replay

    std::vector<Result<auth::AppendResult>> results(rivals.size(), Fail(Error::New("not run")));
    testing::Race(static_cast<int>(rivals.size()), [&](int i) { results[i] = Append(rivals[i]); });

    int stored = 0, replays = 0, forks = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const auto& r = results[i];
      if (r && !r->Replay) {
        ++stored;
        b_.Accept(rivals[i]);
      }
      if (r && r->Replay) ++replays;
      if (!r && trust::IsCode(r.error(), trust::kFork)) ++forks;
    }
    ASSERT_EQ(stored, 1) << "round " << round;
    EXPECT_EQ(stored + replays + forks, static_cast<int>(rivals.size()));
    // The duplicate pair is either one store and one replay, or two forks.
    EXPECT_TRUE((replays == 1 && forks == kRivals - 1) || (replays == 0 && forks == kRivals));
  }
  EXPECT_EQ(Count(), 1 + testing::kRaceRounds);
}

// An append in the account's name and the account's deletion, from one barrier: the append
// commits before the deletion (read from the commit times of the entry and of the deletion), or
// it is refused as from an account that is no longer live and stores nothing. After a recovery
// the appends go on.
TEST_F(AuthTrustTest, AnAppendRacingTheAccountsDeletionCommitsBeforeItOrNotAtAll) {
  Grow(0);
  AuthRepository accounts(store());
  for (int round = 0; round < testing::kDeletionRaceRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string entry = b_.Sign(
        "add_device", b_.AddDeviceBodyFor(AsDevice(Root()), Device(round)), AsDevice(Root()));
    Result<auth::AppendResult> appended = Fail(Error::New("not run"));
    Status deleted = Fail(Error::New("not run"));
    testing::Race(2, [&](int i) {
      if (i == 0) {
        appended = Append(entry);
      } else {
        deleted = accounts.SoftDeleteAccount(bg_, "u_owner", T0 + std::chrono::seconds(round));
      }
    });
    ASSERT_THAT(deleted, IsOk());
    if (appended) {
      b_.Accept(entry);
      const db::Param args[] = {kWS, b_.NextSeq() - 1};
      bool before = false;
      auto st = store().ReadOnly(bg_, [&](db::Tx& tx) -> Status {
        return tx
            .QueryRow(bg_,
                      "SELECT pg_xact_commit_timestamp(t.xmin) <= pg_xact_commit_timestamp(u.xmin) "
                      "FROM trust_entries t, users u "
                      "WHERE t.workspace_id = $1 AND t.seq = $2 AND u.id = 'u_owner'",
                      args)
            .Scan(before);
      });
      ASSERT_THAT(st, IsOk());
      EXPECT_TRUE(before) << "the append committed after the deletion";
    } else {
      EXPECT_THAT(appended, ErrorIs(auth::ErrUnauthenticated));
    }
    EXPECT_EQ(Count(), b_.NextSeq());
    ASSERT_THAT(accounts.RecoverAccount(bg_, "u_owner"), IsOk());
  }
  // Once deleted, always refused.
  ASSERT_THAT(accounts.SoftDeleteAccount(bg_, "u_owner", T0), IsOk());
  EXPECT_THAT(Append(b_.Sign("add_device", b_.AddDeviceBodyFor(AsDevice(Root()), Device(99)),
                             AsDevice(Root()))),
              ErrorIs(auth::ErrUnauthenticated));
  EXPECT_EQ(Count(), b_.NextSeq());
}

// The backend of an append is terminated from another connection after the entry was applied
// and inserted, while its commit waits: nothing is stored and the kept chain does not move,
// so the same entry is then stored as new and the chain goes on from it.
TEST_F(AuthTrustTest, BackendKilledBeforeTheCommitLeavesTheKeptChainAtTheStoredHead) {
  Grow(1);
  const std::string entry =
      b_.Sign("add_device", b_.AddDeviceBodyFor(AsDevice(Root()), Device(7)), AsDevice(Root()));
  Result<auth::AppendResult> killed = Fail(Error::New("not run"));
  {
    testing::HeldCommit hold(store(), "trust_entries");
    std::thread appender([&] { killed = Append(entry); });
    // The append's backend waits on the lock at its commit; end it from here.
    EXPECT_GE(hold.TerminateWaiting(), 1);
    appender.join();
  }

  ASSERT_THAT(killed, ErrorMessage("auth: storage failure"));
  EXPECT_EQ(Count(), 2);
  if (auto kept = store().Chains().Take(kWS, T0)) {
    EXPECT_EQ(kept->seq, 1);
  }

  auto again = Append(entry);
  ASSERT_THAT(again, IsOk());
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string head, trust::Hash(entry));
  EXPECT_EQ(*again, (auth::AppendResult{2, head, false}));
  b_.Accept(entry);
  Store(b_.AddDevice(AsDevice(Root()), Device(8)));
  EXPECT_EQ(Count(), 4);
}

// Two server processes on one database, each with its own kept chains: what one appends, the
// other's readers and appends see, reading only the rows they have not seen.
TEST_F(AuthTrustTest, AnotherProcessSeesTheStoredHead) {
  const store::Store second = store().WithChainCache(trust::kDefaultChainCacheBytes);
  AuthRepository second_auth(second);
  RelayRepository first_reader(store()), second_reader(second);
  auto nodes = [](const Result<std::shared_ptr<const trust::State>>& st) {
    std::string out;
    if (!st) return "error: " + st.error().Message();
    for (const auto& [id, d] : (*st)->Devices) out += id + (d.Active ? "+" : "-") + " ";
    return out + std::to_string((*st)->Seq) + " " + (*st)->Head;
  };

  auto empty = second_reader.ChainState(bg_, kWS, T0);
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ((*empty)->Seq, -1);
  Grow(2);
  auto seen = second_reader.ChainState(bg_, kWS, T0);
  EXPECT_EQ(nodes(seen), nodes(first_reader.ChainState(bg_, kWS, T0)));
  EXPECT_EQ((*seen)->Seq, 2);
  // The first process's readers use the chain its append kept.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto first, first_reader.ChainState(bg_, kWS, T0));
  EXPECT_EQ(first.get(), store().Chains().StateAt(kWS, 2, b_.Head(), T0).get());

  Store(b_.AddDevice(AsDevice(Root()), Device(5)));
  auto r = second_auth.AppendTrustEntry(
      bg_, kWS, "u_owner", b_.RevokeDevice(AsDevice(Root()), Device(0).DeviceID()), false, &clock_);
  ASSERT_THAT(r, IsOk());
  Store(b_.AddDevice(AsDevice(Root()), Device(6)));
  const std::string want = nodes(first_reader.ChainState(bg_, kWS, T0));
  EXPECT_EQ(nodes(second_reader.ChainState(bg_, kWS, T0)), want);
  EXPECT_NE(want.find(Device(0).DeviceID() + "- "), std::string::npos) << want;
  EXPECT_NE(want.find(" 5 " + b_.Head()), std::string::npos) << want;
  // A full replay agrees.
  EXPECT_EQ(nodes(RelayRepository(store().WithChainCache(0)).ChainState(bg_, kWS, T0)), want);
}

// Readers take the kept chain's snapshot while appends extend it: each state a reader gets is
// the chain at one committed head, its devices exactly those that head's entries added.
TEST_F(AuthTrustTest, ReadersDuringAppendsSeeWholeCommittedHeads) {
  Grow(0);
  std::vector<std::string> entries, heads{b_.Head()};
  for (int i = 0; i < 24; ++i) {
    entries.push_back(b_.AddDevice(AsDevice(Root()), Device(i)));
    heads.push_back(b_.Head());
  }
  RelayRepository reader(store());
  std::atomic<bool> done{false};
  std::vector<std::string> faults;
  std::mutex mu;
  testing::Race(4, [&](int i) {
    if (i == 0) {
      for (const auto& e : entries) {
        auto r = Append(e);
        if (!r) {
          std::lock_guard lock(mu);
          faults.push_back(r.error().Message());
        }
      }
      done = true;
      return;
    }
    while (!done) {
      auto st = reader.ChainState(bg_, kWS, T0);
      std::lock_guard lock(mu);
      if (!st) {
        faults.push_back(st.error().Message());
        continue;
      }
      const auto seq = static_cast<std::size_t>((*st)->Seq);
      if (seq >= heads.size() || (*st)->Head != heads[seq] || (*st)->Devices.size() != seq + 1) {
        faults.push_back("state at " + std::to_string(seq) + " with " +
                         std::to_string((*st)->Devices.size()) + " devices");
      }
    }
  });
  EXPECT_EQ(faults, std::vector<std::string>{});
  auto last = reader.ChainState(bg_, kWS, T0);
  ASSERT_THAT(last, IsOk());
  EXPECT_EQ((*last)->Head, heads.back());
}

TEST(TrustErrorMapping, FirstMatchingRuleDecides) {
  const Error wrapped_code =
      Error::Wrap("store: transaction callback", trust::Err(trust::kSignature));
  EXPECT_TRUE(trustError(wrapped_code).Is(trust::Err(trust::kSignature)));
  EXPECT_TRUE(trustError(Error::Wrap("x", db::ErrNoRows)).Is(auth::ErrNotFound));
  EXPECT_TRUE(
      trustError(Error::Wrap("x", auth::ErrTrustLimitExceeded)).Is(auth::ErrTrustLimitExceeded));
  Error conflict = trustError(Error::Wrap("x", Error::Record(auth::ErrGenesisConflict{"h"})));
  ASSERT_NE(conflict.As<auth::ErrGenesisConflict>(), nullptr);
  EXPECT_EQ(conflict.As<auth::ErrGenesisConflict>()->Head, "h");
  db::ServerError unique;
  unique.sqlstate = "23505";
  EXPECT_TRUE(trustError(Error::Wrap("x", Error::Record(unique))).Is(auth::ErrAccountConflict));
  Error other = trustError(Error::New("db: connection is broken"));
  EXPECT_EQ(other.Message(), "auth: storage failure");
  EXPECT_EQ(other.LogText(), "auth: storage failure (cause: db: connection is broken)");

  // Alone, authError does not know the trust outcomes, and the code does not show through.
  EXPECT_EQ(authError(wrapped_code).Message(), "auth: storage failure");
  EXPECT_FALSE(trust::CodeOf(authError(wrapped_code)).has_value());
  EXPECT_EQ(authError(Error::Record(auth::ErrGenesisConflict{"h"})).Message(),
            "auth: storage failure");
  EXPECT_EQ(authError(auth::ErrTrustLimitExceeded).Message(), "auth: storage failure");
}

// Every field of a chain state read through storage, or the read's failure.
std::string StateText(const Result<std::shared_ptr<const trust::State>>& st) {
  if (!st) return "read: " + CodeText(st.error());
  const trust::State& s = **st;
  auto secs = [](const std::optional<trust::Instant>& t) {
    return t ? " until " + std::to_string(t->time_since_epoch().count()) : std::string();
  };
  std::string out = std::to_string(s.Seq) + " " + s.Head + " " +
                    std::to_string(s.TS.time_since_epoch().count()) + " " + s.RecoveryPub +
                    (s.Forked ? " forked" : "");
  for (const auto& [id, d] : s.Devices) {
    out += "; " + id + " " + d.Record.Ed25519 + " " + d.Record.Name + " " + d.Record.AddedAt +
           (d.Active ? " active" : " inactive") + secs(d.CooldownUntil);
  }
  for (const auto& [id, n] : s.Nodes) {
    out += "; " + id + " " + n.Record.Ed25519 + " " + n.Record.Hostname +
           (n.Active ? " active" : " inactive") + (n.Approver ? " approver " : " ") +
           n.DefaultUser + secs(n.KeyExpiresAt);
  }
  return out;
}

// The same random run of appends (new entries valid and refused, stored ones offered again,
// forks, the server clock set back a little or far, a second server process on the same
// database), each followed by reads of the chain state as node checks make them (one or two,
// in either process), through kept chains and through a full replay each time: every answer,
// every state read and every stored row is the same, and the states read stay as they were read
// while later appends go on.
TEST_F(AuthTrustTest, KeptChainsAnswerAsAFullReplay) {
  std::mt19937 rng(20261216);
  struct Step {
    std::string entry;
    Time at;           // the server clock at the append
    bool second;       // through the second process
    int reads;         // state reads after the append: 0, 1 or 2
    bool read_second;  // the reads through the other process than the append
  };
  std::vector<Step> steps;
  steps.push_back({b_.Genesis(Root(), Recovery()), T0, false, 1, false});
  int devices = 0;
  std::vector<std::string> active_devices, active_nodes;
  std::set<std::string> approvers;
  auto pick = [&](std::vector<std::string>& from) {
    const std::size_t i = rng() % from.size();
    std::string id = from[i];
    from.erase(from.begin() + static_cast<std::ptrdiff_t>(i));
    return id;
  };
  for (int i = 0; i < 240; ++i) {
    b_.Advance(std::chrono::seconds(1 + rng() % 5));
    std::string e;
    unsigned pick_kind = rng() % 12;
    if ((pick_kind == 8 && active_devices.empty()) || (pick_kind >= 9 && active_nodes.empty())) {
      pick_kind = 0;
    }
    switch (pick_kind) {
      case 0:
      case 1:
      case 2: {
        const TestKey key = Device(devices++);
        e = b_.AddDevice(AsDevice(Root()), key);
        active_devices.push_back(key.DeviceID());
        break;
      }
      case 3: {
        const TestKey key = TestKey::FromNumber(1000 + i);
        e = b_.AddNode(AsDevice(Root()), key);
        active_nodes.push_back(key.NodeID());
        break;
      }
      case 4:  // signed by a key the chain does not know
        e = trust::testing::SignEntry(
            b_.Draft("add_device", b_.AddDeviceBodyFor(AsDevice(Root()), Device(900)),
                     AsDevice(Root())),
            Device(901));
        break;
      case 5: {  // a number already stored (a fork) or past the next one
        auto draft = b_.Draft("add_device", b_.AddDeviceBodyFor(AsDevice(Root()), Device(902)),
                              AsDevice(Root()));
        draft["seq"] = static_cast<std::int64_t>(rng() % (b_.NextSeq() + 3));
        e = trust::testing::SignEntry(draft, Root());
        break;
      }
      case 6:  // a stored entry again
        e = b_.Entries()[rng() % b_.Entries().size()];
        break;
      case 7: {  // dated ten minutes ahead of the server clock
        auto draft = b_.Draft("add_device", b_.AddDeviceBodyFor(AsDevice(Root()), Device(903)),
                              AsDevice(Root()));
        draft["ts"] = trust::testing::EntryTime(b_.Now() + std::chrono::minutes(10));
        e = trust::testing::SignEntry(draft, Root());
        break;
      }
      case 8:
        e = b_.RevokeDevice(AsDevice(Root()), pick(active_devices));
        break;
      case 9: {
        const std::string& node = active_nodes[rng() % active_nodes.size()];
        e = b_.SetNode(AsDevice(Root()), node, "user" + std::to_string(i), std::nullopt);
        break;
      }
      case 10: {
        const std::string& node = active_nodes[rng() % active_nodes.size()];
        const bool on = !approvers.contains(node) && approvers.size() < 2;
        e = b_.SetApprover(AsDevice(Root()), node, on);
        if (on) {
          approvers.insert(node);
        } else {
          approvers.erase(node);
        }
        break;
      }
      default: {
        const std::string node = pick(active_nodes);
        approvers.erase(node);
        e = b_.RemoveNode(AsDevice(Root()), node);
        break;
      }
    }
    // Now and then the server clock lags: a little (a kept chain must not be used at a reading
    // before its own) or far (every append fails until the clock is right again).
    // Only for entries the builder did not take as accepted, so its chain stays the stored one.
    Time at = b_.Now() + std::chrono::seconds(1);
    const bool refused = pick_kind >= 4 && pick_kind <= 7;
    if (refused && rng() % 4 == 0) at = b_.Now() - std::chrono::seconds(rng() % 2 ? 3 : 400);
    steps.push_back(
        {std::move(e), at, rng() % 5 == 0, static_cast<int>(rng() % 3), rng() % 4 == 0});
  }

  // Each step's answer, then the states its reads got.
  auto run = [&](const store::Store& main, const store::Store& second) {
    AuthRepository main_auth(main), second_auth(second);
    RelayRepository main_reader(main), second_reader(second);
    std::vector<std::string> answers;
    std::vector<std::pair<std::shared_ptr<const trust::State>, std::string>> held;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // A clock of the step's own, gone once the step is done: a kept chain must read the
      // clock of the append at hand, never the one it was built with.
      ManualClock clock(steps[i].at);
      AuthRepository& repo = steps[i].second ? second_auth : main_auth;
      auto r = repo.AppendTrustEntry(bg_, kWS, "u_owner", steps[i].entry, i == 0, &clock);
      answers.push_back(r ? std::to_string(r->Seq) + " " + r->Head + (r->Replay ? " replay" : "")
                          : CodeText(r.error()));
      RelayRepository& reader =
          steps[i].second != steps[i].read_second ? second_reader : main_reader;
      for (int k = 0; k < steps[i].reads; ++k) {
        auto st = reader.ChainState(bg_, kWS, steps[i].at);
        answers.push_back(StateText(st));
        if (st) held.emplace_back(*st, answers.back());
      }
    }
    // The states readers held on to stayed as they were read while the chain went on.
    for (const auto& [st, text] : held) {
      if (StateText(st) != text) answers.push_back("changed after its read: " + text);
    }
    return answers;
  };
  auto stored = [&] {
    auto page = repo_->GetTrustEntries(bg_, kWS, "u_owner", 0, 1000);
    EXPECT_THAT(page, IsOk());
    return page ? page->Entries : std::vector<std::string>{};
  };

  const std::vector<std::string> kept =
      run(store(), store().WithChainCache(trust::kDefaultChainCacheBytes));
  const std::vector<std::string> kept_rows = stored();
  EXPECT_EQ(store().Chains().Size(), 1u);

  Exec("DELETE FROM trust_entries WHERE workspace_id = $1", {kWS});
  const store::Store replaying = store().WithChainCache(0);
  const std::vector<std::string> replayed = run(replaying, replaying);
  EXPECT_EQ(kept, replayed);
  EXPECT_EQ(kept_rows, stored());

  // Every append and read replays the whole chain with its signatures checked on three threads.
  Exec("DELETE FROM trust_entries WHERE workspace_id = $1", {kWS});
  const store::Store on_pool = store().WithChainCache(0, std::make_shared<TaskPool>(3));
  EXPECT_EQ(kept, run(on_pool, on_pool));
  EXPECT_EQ(kept_rows, stored());
  EXPECT_GT(kept_rows.size(), 10u);
  // The run met every kind of change and read states with many devices and nodes.
  EXPECT_GT(
      std::count_if(kept.begin(), kept.end(),
                    [](const std::string& a) { return a.find(" inactive") != std::string::npos; }),
      20);
}

}  // namespace auth_repository_trust_test
}  // namespace
}  // namespace brimoth::store
