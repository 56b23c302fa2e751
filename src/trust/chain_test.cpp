/*
 * Drives a trust chain with signed entries and checks which it accepts, which code a refusal
 * carries and what state is left. Harness ties together a ChainBuilder, which drafts and signs
 * entries, a clock set by hand, and the Chain under test, so a test usually replays a prepared
 * chain, advances the builder's time and then offers one more entry. Offering touches the chain
 * alone while appending moves builder and chain together, and the two must agree on the head
 * before the next entry is signed. Later tests cover snapshots that share records, forks, the
 * check for dangerous actions and the signature cache.
 */
#include "src/trust/chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/base/testing/matchers.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/testing/builder.hpp"

namespace brimoth::trust {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::AsDevice;
using testing::AsNode;
using testing::AsRecovery;
using testing::ChainBuilder;
using testing::Recovery;
using testing::Root;
using testing::T0;
using testing::TestKey;
using testing::TestSigner;

// The one workspace id in use: builders write it into their entries and the chains are opened with
// it. An entry carrying another id is refused as kWorkspace, which ValidationOrder relies on.
constexpr std::string_view kWS = "w_01HZTEST000000000000000000";

// Keys used throughout: fixed, so failures are reproducible.
const TestKey& DevD() {
  // Built on the first call and kept for the whole run, so a pointer to the key, as a TestSigner
  // holds, stays valid inside lambdas that run long after they were made. Ids come from the key,
  // so each number here must differ from the others; two equal numbers would give one id and turn
  // adds into duplicates.
  static const TestKey k = TestKey::FromNumber(3);
  return k;
}
const TestKey& DevE() {
  static const TestKey k = TestKey::FromNumber(4);
  return k;
}
// Not on the base chain, so its id is free for entries that add a device, and it also serves as an
// unknown target for revocation.
const TestKey& NewDev() {
  static const TestKey k = TestKey::FromNumber(5);
  return k;
}
const TestKey& N1() {
  static const TestKey k = TestKey::FromNumber(10);
  return k;
}
const TestKey& N2() {
  static const TestKey k = TestKey::FromNumber(11);
  return k;
}
const TestKey& N3() {
  static const TestKey k = TestKey::FromNumber(12);
  return k;
}
const TestKey& N4() {
  static const TestKey k = TestKey::FromNumber(13);
  return k;
}
// The node counterpart of NewDev: absent from the base chain, so it can be added or used as the
// replacement for an existing node.
const TestKey& NewNode() {
  static const TestKey k = TestKey::FromNumber(14);
  return k;
}
// No prepared chain has this key as a device or node. As a signer under its own id it is unknown
// (kSigner); signing under the root's id it gives a bad signature (kSignature).
const TestKey& Stranger() {
  static const TestKey k = TestKey::FromNumber(99);
  return k;
}

// Turns a status into what the rule tables compare: nullopt for success, else the trust code of
// the error. An error without a trust code also comes back as nullopt, and it is the failed EXPECT
// that tells it from an acceptance.
std::optional<Code> CodeOfStatus(const Status& st) {
  if (st) return std::nullopt;
  auto code = CodeOf(st.error());
  EXPECT_TRUE(code.has_value()) << st.error().Message();
  return code;
}

// Comparing texts rather than codes makes a failed expectation readable, and lets a test write
// either a code constant or its literal text, such as "trust_fork".
std::string Describe(std::optional<Code> code) {
  return code ? std::string(code->text) : std::string("accepted");
}

// A chain with its own clock; the clock follows the builder so that ts is never in the future.
struct Harness {
  // The initialisers depend on the order in which the members are declared: the clock starts at
  // the builder's time and the chain receives the clock's address. A cache passed in must outlive
  // the harness, which is why the tests declare it first.
  explicit Harness(ChainBuilder builder, SignatureCache* cache = nullptr)
      : b(std::move(builder)), clock(b.Now()), chain(New(kWS, &clock, cache).value()) {}

  // Feeds the builder's accepted entries to the chain.
  void Replay() {
    // The ASSERT returns from this method only, so after a refused entry the calling test runs on
    // with a shorter chain and fails there too. The clock is not moved here; the entries must
    // already lie within its window.
    for (const std::string& e : b.Entries()) {
      auto st = chain.Apply(e);
      ASSERT_THAT(st, IsOk()) << " for " << e;
    }
  }
  // Offers a text without recording it in the builder. After an accepted offer the builder still
  // stands one entry behind, so a test that goes on must call b.Accept with the same entry, or its
  // next draft would reuse the seq and previous hash just taken.
  std::optional<Code> Offer(const std::string& text) {
    // Taking the later of the two times keeps the clock from running backwards when a test has set
    // it ahead of the builder.
    clock.Set(std::max(clock.Now(), b.Now()));
    return CodeOfStatus(chain.Apply(text));
  }
  // Appends through the builder and the chain, which must accept.
  void Append(const std::function<std::string(ChainBuilder&)>& make) {
    // The callback must use a builder method that appends, such as AddNode, and not Sign, which
    // only returns a text. It runs before the clock is set because the time is read from the
    // builder afterwards.
    std::string text = make(b);
    clock.Set(std::max(clock.Now(), b.Now()));
    auto st = chain.Apply(text);
    ASSERT_THAT(st, IsOk());
  }

  // Keep this order: the clock is initialised from the builder and the chain from the clock, and
  // on destruction the chain goes before the clock it refers to.
  ChainBuilder b;
  ManualClock clock;
  Chain chain;
};

// The shared base chain at T0: root device, recovery key; N1 an approver; N2 a plain node; N3
// added and removed; N4 with a key that expires at T0 + 30 min; DevD added by the root (in its
// cooldown until T0 + 24 h); DevE added and revoked.
ChainBuilder BaseChain() {
  // Time never advances here, so all 11 entries (seq 0 to 10) bear the ts T0 and the next entry is
  // seq 11. Tests count on this: one hour later N4's key has run out and DevD still has 23 hours
  // of cooldown left.
  ChainBuilder b(std::string(kWS), T0());
  b.Genesis(Root(), Recovery());
  b.AddNode(AsDevice(Root()), N1());
  b.SetApprover(AsDevice(Root()), N1().NodeID(), true);
  b.AddNode(AsDevice(Root()), N2());
  b.AddNode(AsDevice(Root()), N3());
  b.RemoveNode(AsDevice(Root()), N3().NodeID());
  b.AddNode(AsDevice(Root()), N4());
  b.SetNode(AsDevice(Root()), N4().NodeID(), std::nullopt, T0() + minutes(30));
  b.AddDevice(AsDevice(Root()), DevD());
  b.AddDevice(AsDevice(Root()), DevE());
  b.RevokeDevice(AsDevice(Root()), DevE().DeviceID());
  return b;
}

// Both missing arguments give the same code. The rest pins down what an empty chain looks like:
// seq -1 and an empty head, so that the first entry is seq 0.
TEST(Chain, NewRefusesMissingWorkspaceOrClock) {
  ManualClock clock(T0());
  EXPECT_THAT(New("", &clock), HasCode(kState));
  EXPECT_THAT(New(kWS, nullptr), HasCode(kState));
  auto chain = New(kWS, &clock);
  ASSERT_TRUE(chain);
  State s = chain->Snapshot();
  EXPECT_EQ(s.WS, kWS);
  EXPECT_EQ(s.Seq, -1);
  EXPECT_EQ(s.Head, "");
  EXPECT_EQ(s.TS, Time{});
  EXPECT_TRUE(s.Devices.empty());
  EXPECT_TRUE(s.Nodes.empty());
  EXPECT_EQ(s.RecoveryPub, "");
  EXPECT_FALSE(s.Forked);
}

// Checks the replayed state field by field against what the base chain's entries should have
// produced, including that the head is the hash of the last entry.
TEST(Chain, ReplayBuildsTheState) {
  Harness h(BaseChain());
  h.Replay();
  State s = h.chain.Snapshot();
  EXPECT_EQ(s.Seq, static_cast<std::int64_t>(h.b.Entries().size()) - 1);
  EXPECT_THAT(Hash(h.b.Entries().back()), IsOkAndHolds(s.Head));
  EXPECT_EQ(s.TS, T0());
  EXPECT_EQ(s.RecoveryPub, Recovery().Public());
  EXPECT_FALSE(s.Forked);

  // Root, DevD and DevE: a revoked device stays in the map as inactive. That is what later lets
  // the chain refuse its id as a duplicate.
  ASSERT_EQ(s.Devices.size(), 3u);
  const Device& root = s.Devices.at(Root().DeviceID());
  EXPECT_TRUE(root.Active);
  EXPECT_FALSE(root.CooldownUntil);
  EXPECT_EQ(root.Record.Name, "root");
  EXPECT_EQ(root.Record.Ed25519, Root().Public());
  EXPECT_EQ(s.Devices.at(DevD().DeviceID()).CooldownUntil, T0() + hours(24));
  EXPECT_FALSE(s.Devices.at(DevE().DeviceID()).Active);

  // N3 is counted although it was removed. N4's expiry is the one its set_node gave, which
  // replaced the longer one from its add_node.
  ASSERT_EQ(s.Nodes.size(), 4u);
  const Node& n1 = s.Nodes.at(N1().NodeID());
  EXPECT_TRUE(n1.Active && n1.Approver);
  EXPECT_EQ(n1.DefaultUser, "admin");
  EXPECT_EQ(n1.KeyExpiresAt, NodeKeyExpiry(T0()));
  EXPECT_EQ(n1.Record, testing::MakeNodeRec(N1()));
  EXPECT_FALSE(s.Nodes.at(N2().NodeID()).Approver);
  EXPECT_FALSE(s.Nodes.at(N3().NodeID()).Active);
  EXPECT_EQ(s.Nodes.at(N4().NodeID()).KeyExpiresAt, T0() + minutes(30));
}

// Every field of a state, as text, so that a state can be kept apart from any map it shares.
std::string Render(const State& s) {
  // A missing time prints nothing and a present one prints " until " with its tick count, so an
  // absent expiry never reads the same as a set one.
  auto secs = [](const std::optional<Instant>& t) {
    return t ? " until " + std::to_string(t->time_since_epoch().count()) : std::string();
  };
  std::string out = s.WS + " " + std::to_string(s.Seq) + " " + s.Head + " " +
                    std::to_string(s.TS.time_since_epoch().count()) + " " + s.RecoveryPub +
                    (s.Forked ? " forked" : "") + "\n";
  // Records are written in the map's own iteration order, so two texts match only when both states
  // hold the same ids in the same order. A field added to a record has to be added here too, or
  // the snapshot tests will not notice it changing.
  for (const auto& [id, d] : s.Devices) {
    const DeviceRec& r = d.Record;
    out += "device " + id + " " + r.ID + " " + r.Ed25519 + " " + r.Name + " " + r.Platform + " " +
           r.AddedAt + (d.Active ? " active" : " inactive") + secs(d.CooldownUntil) + "\n";
  }
  for (const auto& [id, n] : s.Nodes) {
    const NodeRec& r = n.Record;
    out += "node " + id + " " + r.ID + " " + r.Ed25519 + " " + r.X25519 + " " + r.Hostname + " " +
           r.MachineHash + (n.Active ? " active" : " inactive") +
           (n.Approver ? " approver " : " ") + n.DefaultUser + secs(n.KeyExpiresAt) + "\n";
  }
  return out;
}

// A snapshot shares its records with the chain, yet neither sees the other's changes: what is
// changed in a snapshot stays out of the chain and its later snapshots, and what the chain
// applies later stays out of earlier snapshots.
TEST(Chain, SnapshotIsIndependentOfTheChain) {
  Harness h(BaseChain());
  h.Replay();
  const std::string as_taken = Render(h.chain.Snapshot());
  State s = h.chain.Snapshot();
  // Clears one map, then updates and inserts in the other, so that both wholesale and
  // single-record changes are tried on records the chain still shares.
  s.Devices.clear();
  s.Nodes.update(N1().NodeID(), [](Node& n) { n.KeyExpiresAt.reset(); });
  s.Nodes.insert("n_other", Node{});
  s.Head = "x";
  EXPECT_EQ(Render(h.chain.Snapshot()), as_taken);

  // Now the other direction: the chain moves on by three entries that change two existing records
  // and add one, while the snapshot taken before must still read as it did.
  const State before = h.chain.Snapshot();
  h.Append([](ChainBuilder& b) { return b.RemoveNode(AsDevice(Root()), N1().NodeID()); });
  h.Append([](ChainBuilder& b) { return b.RevokeDevice(AsDevice(Root()), DevD().DeviceID()); });
  h.Append([](ChainBuilder& b) { return b.AddDevice(AsDevice(Root()), NewDev()); });
  EXPECT_EQ(Render(before), as_taken);
  const State after = h.chain.Snapshot();
  EXPECT_FALSE(after.Nodes.at(N1().NodeID()).Active);
  EXPECT_FALSE(after.Devices.at(DevD().DeviceID()).Active);
  EXPECT_TRUE(after.Devices.contains(NewDev().DeviceID()));
  // The four nodes of the base chain plus "n_other": the edited snapshot kept its own change
  // through the chain's appends.
  EXPECT_EQ(s.Nodes.size(), 5u);
}

// Snapshots at consecutive heads share every record the entry between them left alone, so a
// snapshot costs what changed; a changed record is the later snapshot's own.
TEST(Chain, ConsecutiveSnapshotsShareWhatDidNotChange) {
  Harness h(BaseChain());
  h.Replay();
  const State before = h.chain.Snapshot();
  h.Append([](ChainBuilder& b) { return b.RevokeDevice(AsDevice(Root()), DevD().DeviceID()); });
  const State after = h.chain.Snapshot();
  // Compares addresses, not values: equal copies would pass a value check but would mean that each
  // snapshot pays for every record again.
  EXPECT_EQ(&before.Devices.at(Root().DeviceID()), &after.Devices.at(Root().DeviceID()));
  EXPECT_EQ(&before.Devices.at(DevE().DeviceID()), &after.Devices.at(DevE().DeviceID()));
  for (const auto& [id, n] : before.Nodes) EXPECT_EQ(&n, &after.Nodes.at(id)) << id;
  // DevD is the record the entry changed. The later snapshot must have its own copy, for writing
  // in place would have made the earlier snapshot show the device as revoked.
  EXPECT_NE(&before.Devices.at(DevD().DeviceID()), &after.Devices.at(DevD().DeviceID()));
  EXPECT_TRUE(before.Devices.at(DevD().DeviceID()).Active);
  EXPECT_FALSE(after.Devices.at(DevD().DeviceID()).Active);
}

// A random run of every kind of entry with a snapshot taken at each head, some dropped along the
// way: at the end each kept snapshot still reads as it did when taken, and now and then one is
// checked against a fresh replay of the entries up to its head.
TEST(Chain, SnapshotsAtEveryHeadStayThoseOfTheirHead) {
  // The seed is fixed and the engine's output is set by the standard, so every run makes the same
  // choices and a failure can be repeated.
  std::mt19937 rng(7);
  SignatureCache cache;
  Harness h(ChainBuilder(std::string(kWS), T0()), &cache);
  // The root signs every entry and is left out of `devices` below, so it can't be picked for
  // revocation, which would make all later entries fail.
  const auto root = AsDevice(Root());
  h.Append([&](ChainBuilder& b) { return b.Genesis(Root(), Recovery()); });
  // These lists mirror what is active on the chain, so that each random step is a valid entry;
  // Append requires acceptance. They must be updated together with every entry.
  std::vector<std::string> devices, nodes;
  std::set<std::string> approvers;
  // Each added key takes a new number, since the id of a removed node or revoked device can't be
  // used again.
  std::uint32_t next_key = 1000;
  // Gives an empty id when there is nothing to pick from; the first branch below catches that
  // before the id is used as a target. It draws from the generator only when the list has members.
  auto pick = [&](std::vector<std::string>& from) -> std::string {
    return from.empty() ? "" : from[rng() % from.size()];
  };
  // The id must be in the list: erasing at the end iterator is undefined. Callers pass an id that
  // was just picked from the same list.
  auto forget = [](std::vector<std::string>& from, const std::string& id) {
    from.erase(std::find(from.begin(), from.end(), id));
  };
  struct Kept {
    State state;
    std::string text;
  };
  std::vector<Kept> kept;
  for (int i = 0; i < 400; ++i) {
    // Four hundred steps of one second stay far within the lifetime of a node key, so no picked
    // node has expired.
    h.b.Advance(seconds(1));
    const unsigned kind = rng() % 8;
    const std::string device = pick(devices), node = pick(nodes);
    // Besides kind 0, this takes the draws that need a target when there is none. With no nodes
    // yet, a draw of 4 lands here and adds a device or node instead of naming an empty id.
    if (kind == 0 || (kind == 1 && device.empty()) || (kind >= 3 && node.empty())) {
      const TestKey k = TestKey::FromNumber(next_key++);
      if (rng() % 2 == 0) {
        h.Append([&](ChainBuilder& b) { return b.AddDevice(root, k); });
        devices.push_back(k.DeviceID());
      } else {
        h.Append([&](ChainBuilder& b) { return b.AddNode(root, k); });
        nodes.push_back(k.NodeID());
      }
    } else if (kind == 1) {
      h.Append([&](ChainBuilder& b) { return b.RevokeDevice(root, device); });
      forget(devices, device);
    } else if (kind == 2) {
      const TestKey k = TestKey::FromNumber(next_key++);
      h.Append([&](ChainBuilder& b) { return b.AddDevice(root, k); });
      devices.push_back(k.DeviceID());
    } else if (kind == 3) {
      // Two levels of optional: outer empty leaves the expiry out of the entry, outer set with an
      // inner time replaces it, and outer set with an inner empty removes it. The assignment below
      // fills the outer level in either case.
      std::optional<std::optional<Time>> expiry;
      // Now and then a key expiry moved a year out or taken away.
      if (rng() % 2 == 0) {
        expiry = rng() % 2 ? std::optional(h.b.Now() + hours(24 * 365)) : std::nullopt;
      }
      h.Append([&](ChainBuilder& b) {
        return b.SetNode(root, node, "user" + std::to_string(i), expiry);
      });
    } else if (kind == 4) {
      const bool on = !approvers.contains(node);
      // The chain allows two approvers with valid keys, so a third grant would be refused.
      // Skipping it ends the step without an entry or a snapshot.
      if (on && approvers.size() >= 2) continue;
      h.Append([&](ChainBuilder& b) { return b.SetApprover(root, node, on); });
      if (on) {
        approvers.insert(node);
      } else {
        approvers.erase(node);
      }
    } else if (kind == 5) {
      h.Append([&](ChainBuilder& b) { return b.RemoveNode(root, node); });
      forget(nodes, node);
      approvers.erase(node);
    } else {
      // Kinds 6 and 7: a new node replaces the picked one. The old node loses its active and
      // approver flags on the chain, so it leaves both lists here.
      const TestKey k = TestKey::FromNumber(next_key++);
      h.Append([&](ChainBuilder& b) { return b.AddNode(root, k, node); });
      forget(nodes, node);
      approvers.erase(node);
      nodes.push_back(k.NodeID());
    }
    // The text is rendered before the state is moved into the list. It shares nothing with the
    // chain, so it remains a true record of the state even if shared records were later
    // overwritten.
    State s = h.chain.Snapshot();
    std::string text = Render(s);
    kept.push_back({std::move(s), std::move(text)});
    // About one step in three drops a random snapshot, possibly the one just taken, so records are
    // released in an order unrelated to that of the heads.
    if (rng() % 3 == 0) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(rng() % kept.size()));
  }
  // Guards against a run that proves little, for example if changed odds left few snapshots or few
  // records.
  ASSERT_GT(kept.size(), 50u);
  ASSERT_GT(h.chain.Snapshot().Devices.size(), 30u);
  ASSERT_GT(h.chain.Snapshot().Nodes.size(), 30u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const State& s = kept[i].state;
    ASSERT_EQ(Render(s), kept[i].text) << "head " << s.Seq;
    // Each snapshot is compared with its text, but a full replay is costly, so only every tenth
    // and the last get one.
    if (i % 10 != 0 && i + 1 != kept.size()) continue;
    // Set to the latest time of the run, so that no entry's ts lies in the future of the fresh
    // chain.
    ManualClock clock(h.clock.Now());
    BRIMOTH_ASSERT_OK_AND_ASSIGN(Chain fresh, New(kWS, &clock, &cache));
    // An entry's seq is also its index in the builder, so replaying 0 to s.Seq inclusive ends
    // exactly at the snapshot's head. For a snapshot at seq 5 that is six entries.
    for (std::int64_t seq = 0; seq <= s.Seq; ++seq) {
      ASSERT_TRUE(fresh.Apply(h.b.Entries()[static_cast<std::size_t>(seq)]));
    }
    EXPECT_TRUE(fresh.Snapshot() == s) << "head " << s.Seq;
  }
}

// The two limits fall on opposite sides: a key is no longer active at its expiry second, while a
// cooldown is already over at its end second.
TEST(Chain, ActiveAtAndCooledAtBoundaries) {
  Node n;
  n.Active = true;
  n.KeyExpiresAt = std::chrono::floor<seconds>(T0());
  EXPECT_TRUE(n.ActiveAt(T0() - seconds(1)));
  EXPECT_FALSE(n.ActiveAt(T0()));
  Device d;
  d.Active = true;
  d.CooldownUntil = std::chrono::floor<seconds>(T0());
  EXPECT_FALSE(d.CooledAt(T0() - seconds(1)));
  EXPECT_TRUE(d.CooledAt(T0()));
  // Being past the cooldown is not enough; a device that is not active is never cooled.
  d.Active = false;
  EXPECT_FALSE(d.CooledAt(T0()));
}

struct RuleCase {
  std::string name;
  std::function<std::string(ChainBuilder&)> make;  // the entry, at the builder's next seq
  std::optional<Code> want;                        // nullopt: accepted
};

// Each case is offered to a fresh replay of the base chain, one hour after it (DevD still in its
// cooldown, N4's key expired).
void RunRuleCases(const std::vector<RuleCase>& cases) {
  // Shared by all cases, so the base chain's signatures are verified on the first replay and found
  // remembered on the others.
  SignatureCache cache;
  const ChainBuilder base = BaseChain();
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(base, &cache);
    h.Replay();
    // Has to come before the entry is made, since ts, cooldown ends and key expiries are taken
    // from the builder's time. The chain's clock follows inside Offer.
    h.b.Advance(hours(1));
    State before = h.chain.Snapshot();
    // Nothing is accepted into the builder afterwards; the harness is thrown away with the case,
    // so cases neither build on each other nor depend on their order.
    auto got = h.Offer(c.make(h.b));
    EXPECT_EQ(Describe(got), Describe(c.want));
    if (got) {
      // A refusal changes nothing.
      State after = h.chain.Snapshot();
      EXPECT_EQ(after.Seq, before.Seq);
      EXPECT_EQ(after.Head, before.Head);
      EXPECT_EQ(after.Devices.size(), before.Devices.size());
      EXPECT_EQ(after.Nodes.size(), before.Nodes.size());
      EXPECT_FALSE(after.Forked);
    }
  }
}

// Runs each kind of entry against signers of different standing: root, recovery key, approver
// node, plain node and a device in cooldown. Where one signer would break several rules, the
// expected code also shows which rule is checked first.
TEST(Rules, KindBySignerTable) {
  const auto root = AsDevice(Root());
  const auto rec = AsRecovery(Recovery());
  const auto n1 = AsNode(N1());
  const auto n2 = AsNode(N2());
  const auto d = AsDevice(DevD());
  // Returns a maker instead of a text because the body must be built when the case runs: the
  // builder then stands at T0 + 1 h, and the cooldown and expiry in the body have to match that
  // time.
  auto sign = [](std::string_view kind, std::function<boost::json::object(ChainBuilder&)> body,
                 TestSigner signer) {
    return [=](ChainBuilder& b) { return b.Sign(kind, body(b), signer); };
  };
  auto add_node = [](std::optional<std::string> replaces = std::nullopt) {
    return [=](ChainBuilder& b) { return b.AddNodeBodyFor(NewNode(), replaces, "admin"); };
  };
  // Builds the body that fits signer `by`, who need not be the one that signs. Naming a different
  // signer gives an otherwise sound entry whose stated way of adding doesn't match, hence the kVia
  // cases.
  auto add_device = [](TestSigner by) {
    return [=](ChainBuilder& b) { return b.AddDeviceBodyFor(by, NewDev()); };
  };
  // Wraps a body that doesn't depend on the time, so it can be passed where a maker is expected.
  auto body = [](boost::json::object o) { return [=](ChainBuilder&) { return o; }; };
  auto genesis =
      body(testing::GenesisBody(testing::MakeDeviceRec(Root(), T0()), Recovery().Public()));
  auto revoke_d = body(testing::RevokeDeviceBody(DevD().DeviceID()));
  // Changes the default user only, which a cooling device may do. That makes it a neutral entry
  // for testing the signer alone.
  auto set_n2 = body(testing::SetNodeBody(N2().NodeID(), "ops"));
  const std::string n2_id = N2().NodeID();

  std::vector<RuleCase> cases = {
      // genesis is only ever the first entry
      {"genesis by root at seq > 0", sign("genesis", genesis, root), kPermission},
      {"genesis by recovery", sign("genesis", genesis, rec), kPermission},
      {"genesis by approver node", sign("genesis", genesis, n1), kPermission},
      // add_node
      {"add_node by root", sign("add_node", add_node(), root), std::nullopt},
      {"add_node by recovery", sign("add_node", add_node(), rec), kPermission},
      {"add_node by approver node", sign("add_node", add_node(), n1), kPermission},
      {"add_node by cooling device, replacing nothing", sign("add_node", add_node(), d),
       std::nullopt},
      {"add_node by cooling device, replacing", sign("add_node", add_node(n2_id), d), kCooldown},
      {"add_node replacing a plain node", sign("add_node", add_node(n2_id), root), std::nullopt},
      {"add_node replacing an expired node", sign("add_node", add_node(N4().NodeID()), root),
       std::nullopt},
      {"add_node replacing a removed node", sign("add_node", add_node(N3().NodeID()), root),
       kTarget},
      {"add_node replacing an unknown node", sign("add_node", add_node(NewDev().NodeID()), root),
       kTarget},
      {"add_node reusing a removed node's id",
       sign(
           "add_node", [](ChainBuilder& b) { return b.AddNodeBodyFor(N3(), std::nullopt, "u"); },
           root),
       kDuplicate},
      {"add_node without expiry",
       sign(
           "add_node",
           [](ChainBuilder&) {
             return testing::AddNodeBody(testing::MakeNodeRec(NewNode()), std::nullopt, "u",
                                         std::nullopt);
           },
           root),
       kExpiry},
      {"add_node expiry one second short",
       sign(
           "add_node",
           [](ChainBuilder& b) {
             // The expiry is measured from the entry's own ts, T0 + 1 h here, so one second less
             // than the full lifetime after that is refused.
             return testing::AddNodeBody(testing::MakeNodeRec(NewNode()), std::nullopt, "u",
                                         NodeKeyExpiry(b.Now()) - seconds(1));
           },
           root),
       kExpiry},
      {"add_node with another key's id",
       sign(
           "add_node",
           [](ChainBuilder& b) {
             // The body is valid until the id is swapped for one that belongs to another key: a
             // record's id must be derived from the key it carries.
             auto o = b.AddNodeBodyFor(NewNode(), std::nullopt, "u");
             o["node"].as_object()["id"] = Stranger().NodeID();
             return o;
           },
           root),
       kID},
      {"add_node with a device id",
       sign(
           "add_node",
           [](ChainBuilder& b) {
             // Right key, wrong sort of id: the device id of a key is not accepted where its node
             // id is due.
             auto o = b.AddNodeBodyFor(NewNode(), std::nullopt, "u");
             o["node"].as_object()["id"] = NewNode().DeviceID();
             return o;
           },
           root),
       kID},
      {"add_node with a 31-byte x25519",
       sign(
           "add_node",
           [](ChainBuilder& b) {
             auto o = b.AddNodeBodyFor(NewNode(), std::nullopt, "u");
             o["node"].as_object()["x25519"] = sig::Encode(Bytes(31, 1));
             return o;
           },
           root),
       kID},
      {"add_node with a small-order key",
       sign(
           "add_node",
           [](ChainBuilder& b) {
             auto o = b.AddNodeBodyFor(NewNode(), std::nullopt, "u");
             o["node"].as_object()["ed25519"] = sig::Encode(Bytes(32, 0));
             return o;
           },
           root),
       kID},
      // add_device
      {"add_device by root", sign("add_device", add_device(root), root), std::nullopt},
      {"add_device by recovery", sign("add_device", add_device(rec), rec), std::nullopt},
      {"add_device by approver node", sign("add_device", add_device(n1), n1), std::nullopt},
      {"add_device by plain node", sign("add_device", add_device(n2), n2), kApprover},
      {"add_device by expired node", sign("add_device", add_device(AsNode(N4())), AsNode(N4())),
       kSigner},
      {"add_device by cooling device", sign("add_device", add_device(d), d), kCooldown},
      {"add_device by root via recovery", sign("add_device", add_device(rec), root), kVia},
      {"add_device by node via device", sign("add_device", add_device(root), n1), kVia},
      {"add_device cooldown 23 h",
       sign(
           "add_device",
           [](ChainBuilder& b) {
             // One hour less than the 24 hours that a device added by a device has to wait.
             return testing::AddDeviceBody(testing::MakeDeviceRec(NewDev(), b.Now()), "device",
                                           b.Now() + hours(23));
           },
           root),
       kCooldownUntil},
      {"add_device by device without cooldown",
       sign(
           "add_device",
           [](ChainBuilder& b) {
             // Leaving the cooldown out is refused like a short one; an entry can't skip it by
             // silence.
             return testing::AddDeviceBody(testing::MakeDeviceRec(NewDev(), b.Now()), "device",
                                           std::nullopt);
           },
           root),
       kCooldownUntil},
      {"add_device via node with a cooldown",
       sign(
           "add_device",
           [](ChainBuilder& b) {
             // The reverse case: a device added by an approver node has no cooldown, so even the
             // usual 24 hours is refused when present.
             return testing::AddDeviceBody(testing::MakeDeviceRec(NewDev(), b.Now()), "node",
                                           b.Now() + hours(24));
           },
           n1),
       kCooldownUntil},
      {"add_device of a revoked device's id",
       sign(
           "add_device",
           [](ChainBuilder& b) { return b.AddDeviceBodyFor(AsDevice(Root()), DevE()); }, root),
       kDuplicate},
      {"add_device with a bad added_at",
       sign(
           "add_device",
           [](ChainBuilder& b) {
             // This names the very second of the builder's clock, T0 + 1 h. Only the spelling is
             // wrong: the offset must be written as Z, so that one time has one text.
             auto o = b.AddDeviceBodyFor(AsDevice(Root()), NewDev());
             o["device"].as_object()["added_at"] = "2024-06-01T01:00:00+00:00";
             return o;
           },
           root),
       kAddedAt},
      {"add_device with a node id",
       sign(
           "add_device",
           [](ChainBuilder& b) {
             auto o = b.AddDeviceBodyFor(AsDevice(Root()), NewDev());
             o["device"].as_object()["id"] = NewDev().NodeID();
             return o;
           },
           root),
       kID},
      // revoke_device
      {"revoke_device by root", sign("revoke_device", revoke_d, root), std::nullopt},
      {"revoke_device by recovery", sign("revoke_device", revoke_d, rec), std::nullopt},
      {"revoke_device by approver node", sign("revoke_device", revoke_d, n1), std::nullopt},
      {"revoke_device by plain node", sign("revoke_device", revoke_d, n2), kApprover},
      {"revoke_device by cooling device", sign("revoke_device", revoke_d, d), kCooldown},
      {"revoke_device of a revoked device",
       sign("revoke_device", body(testing::RevokeDeviceBody(DevE().DeviceID())), root), kTarget},
      {"revoke_device of an unknown device",
       sign("revoke_device", body(testing::RevokeDeviceBody(NewDev().DeviceID())), root), kTarget},
      // set_node
      {"set_node by root", sign("set_node", set_n2, root), std::nullopt},
      {"set_node by approver node", sign("set_node", set_n2, n1), kPermission},
      {"set_node by recovery", sign("set_node", set_n2, rec), kPermission},
      {"set_node on an expired node",
       sign("set_node", body(testing::SetNodeBody(N4().NodeID(), "x")), root), kTarget},
      {"set_node on a removed node",
       sign("set_node", body(testing::SetNodeBody(N3().NodeID(), "x")), root), kTarget},
      {"set_node with a bad expiry",
       sign(
           "set_node",
           [](ChainBuilder&) {
             // A date without a time of day; the expiry must be a full timestamp.
             auto o = testing::SetNodeBody(N2().NodeID());
             o["key_expires_at"] = "2030-01-01";
             return o;
           },
           root),
       kExpiry},
      {"set_node by cooling device, default user only", sign("set_node", set_n2, d), std::nullopt},
      {"set_node by cooling device, expiry later",
       sign("set_node",
            body(testing::SetNodeBody(N2().NodeID(), std::nullopt,
                                      NodeKeyExpiry(T0()) + seconds(1))),
            d),
       std::nullopt},
      {"set_node by cooling device, expiry equal",
       sign("set_node",
            body(testing::SetNodeBody(N2().NodeID(), std::nullopt, NodeKeyExpiry(T0()))), d),
       std::nullopt},
      {"set_node by cooling device, expiry earlier",
       sign("set_node",
            body(testing::SetNodeBody(N2().NodeID(), std::nullopt,
                                      NodeKeyExpiry(T0()) - seconds(1))),
            d),
       kCooldown},
      {"set_node by cooling device, expiry removed",
       sign("set_node",
            body(testing::SetNodeBody(N2().NodeID(), std::nullopt, std::optional<Time>())), d),
       kCooldown},
      // remove_node
      {"remove_node of an expired node",
       sign("remove_node", body(testing::RemoveNodeBody(N4().NodeID())), root), std::nullopt},
      {"remove_node of a removed node",
       sign("remove_node", body(testing::RemoveNodeBody(N3().NodeID())), root), kTarget},
      {"remove_node by cooling device",
       sign("remove_node", body(testing::RemoveNodeBody(n2_id)), d), kCooldown},
      {"remove_node by approver node",
       sign("remove_node", body(testing::RemoveNodeBody(n2_id)), n1), kPermission},
      // set_approver
      {"set_approver second approver",
       sign("set_approver", body(testing::SetApproverBody(n2_id, true)), root), std::nullopt},
      {"set_approver on an expired node",
       sign("set_approver", body(testing::SetApproverBody(N4().NodeID(), true)), root), kTarget},
      {"set_approver false by cooling device",
       sign("set_approver", body(testing::SetApproverBody(N1().NodeID(), false)), d), kCooldown},
      // rotate_recovery
      {"rotate_recovery by root",
       sign("rotate_recovery", body(testing::RotateRecoveryBody(Stranger().Public())), root),
       std::nullopt},
      {"rotate_recovery by recovery",
       sign("rotate_recovery", body(testing::RotateRecoveryBody(Stranger().Public())), rec),
       kPermission},
      {"rotate_recovery to a small-order key",
       sign("rotate_recovery", body(testing::RotateRecoveryBody(sig::Encode(Bytes(32, 0)))), root),
       kID},
      {"rotate_recovery by cooling device",
       sign("rotate_recovery", body(testing::RotateRecoveryBody(Stranger().Public())), d),
       kCooldown},
      // unknown kinds and signers
      {"unknown kind by root", sign("root_terminal", body({}), root), kKind},
      {"unknown kind by recovery", sign("root_terminal", body({}), rec), kKind},
      {"unknown signer type",
       sign("set_node", set_n2, TestSigner{&Root(), "admin", Root().DeviceID()}), kSigner},
      {"recovery signer with another id",
       sign("revoke_device", revoke_d, TestSigner{&Recovery(), "recovery", "rec"}), kSigner},
      {"unknown device", sign("set_node", set_n2, AsDevice(Stranger())), kSigner},
      {"revoked device", sign("set_node", set_n2, AsDevice(DevE())), kSigner},
      {"removed node", sign("revoke_device", revoke_d, AsNode(N3())), kSigner},
      {"device key used for a node id",
       sign("set_node", set_n2, TestSigner{&Root(), "node", Root().DeviceID()}), kSigner},
      {"signed by the wrong key",
       sign("set_node", set_n2, TestSigner{&Stranger(), "device", Root().DeviceID()}), kSignature},
  };
  RunRuleCases(cases);
}

// An entry that breaks several rules gets the code of the first rule in the validation order.
TEST(Rules, ValidationOrder) {
  const auto root = AsDevice(Root());
  // Starts from a valid add_node and breaks the named members.
  auto broken = [root](std::function<void(boost::json::object&)> edit,
                       const TestKey* key = nullptr) {
    // Edits the draft before signing, so the signature covers the broken members and is good
    // unless another key is given. Otherwise every case could be refused for its signature instead
    // of the rule it names.
    return [=](ChainBuilder& b) {
      auto draft = b.Draft("add_node", b.AddNodeBodyFor(NewNode(), std::nullopt, "u"), root);
      edit(draft);
      return testing::SignEntry(draft, key != nullptr ? *key : Root());
    };
  };
  // Uses the id and key of N1 together, so the record is consistent and passes the key check. What
  // remains wrong is that the id is already on the chain, which only the kind's own rules notice.
  auto dup_body = [](boost::json::object& e) {
    e["body"].as_object()["node"].as_object()["id"] = N1().NodeID();
    e["body"].as_object()["node"].as_object()["ed25519"] = N1().Public();
  };
  std::vector<RuleCase> cases = {
      {"version over workspace", broken([](auto& e) {
         // Each case breaks two neighbouring rules at once and expects the code of the earlier
         // one. Together they fix the order: version, workspace, sequence, previous, time, signer,
         // permission, incoming key, signature, and the kind's rules last.
         e["v"] = 2;
         e["ws"] = "w_OTHER";
       }),
       kVersion},
      {"workspace over sequence", broken([](auto& e) {
         e["ws"] = "w_OTHER";
         e["seq"] = 99;
       }),
       kWorkspace},
      {"sequence over previous", broken([](auto& e) {
         // The base chain ends at seq 10, so 11 is the only number that would extend it.
         e["seq"] = 99;
         e["prev"] = nullptr;
       }),
       kSequence},
      {"negative sequence", broken([](auto& e) { e["seq"] = -1; }), kSequence},
      {"previous over time", broken([](auto& e) {
         e["prev"] = "x";
         e["ts"] = "soon";
       }),
       kPrevious},
      {"previous null after the first entry", broken([](auto& e) { e["prev"] = nullptr; }),
       kPrevious},
      {"time over signer", broken([](auto& e) {
         // The time equals the builder's, T0 + 1 h, but a fraction of a second is not an allowed
         // spelling. The signer is unknown as well, which would give kSigner if it were looked at
         // first.
         e["ts"] = "2024-06-01T01:00:00.0Z";
         e["signer"].as_object()["id"] = Stranger().DeviceID();
       }),
       kTime},
      {"signer over permission", broken([](auto& e) {
         // A recovery signer must have the id "recovery". The recovery key may not add nodes
         // either, so kPermission here would mean the two checks had changed places.
         e["signer"] = boost::json::object{{"type", "recovery"}, {"id", "x"}};
       }),
       kSigner},
      {"permission over kind's keys",
       broken(
           [](auto& e) {
             // Now the recovery signer is well formed and the entry is signed by its key, so the
             // signer check passes and the refusal comes from the permission.
             e["signer"] = boost::json::object{{"type", "recovery"}, {"id", "recovery"}};
             e["body"].as_object()["node"].as_object()["ed25519"] = sig::Encode(Bytes(32, 0));
           },
           &Recovery()),
       kPermission},
      {"incoming key over signature",
       broken(
           [](auto& e) {
             // Signed by a stranger too, yet the bad key in the body is reported: keys an entry
             // brings in are checked before its signature.
             e["body"].as_object()["node"].as_object()["ed25519"] = sig::Encode(Bytes(32, 0));
           },
           &Stranger()),
       kID},
      {"signature over kind's rules", broken(dup_body, &Stranger()), kSignature},
      {"kind's rules last", broken(dup_body), kDuplicate},
      {"unknown kind after the signer",
       [](ChainBuilder& b) { return b.Sign("root_terminal", {}, AsDevice(Stranger())); }, kSigner},
  };
  RunRuleCases(cases);
}

// An empty chain has no devices to look a signer up in, so the first entry must introduce its own:
// a genesis signed by the root device it records.
TEST(Rules, FirstEntry) {
  const ChainBuilder empty(std::string(kWS), T0());
  auto genesis_body =
      testing::GenesisBody(testing::MakeDeviceRec(Root(), T0()), Recovery().Public());
  struct Case {
    std::string name;
    std::function<std::string(const ChainBuilder&)> make;
    std::optional<Code> want;
  };
  const Case cases[] = {
      {"genesis",
       [&](const ChainBuilder& b) { return b.Sign("genesis", genesis_body, AsDevice(Root())); },
       std::nullopt},
      {"genesis by recovery",
       [&](const ChainBuilder& b) {
         return b.Sign("genesis", genesis_body, AsRecovery(Recovery()));
       },
       kSigner},
      {"genesis by another device",
       [&](const ChainBuilder& b) { return b.Sign("genesis", genesis_body, AsDevice(DevD())); },
       kSigner},
      {"genesis with prev the empty text",
       [&](const ChainBuilder& b) {
         auto d = b.Draft("genesis", genesis_body, AsDevice(Root()));
         // The head of an empty chain reads as an empty text in a snapshot, but the first entry
         // must carry a null prev, not that text.
         d["prev"] = "";
         return testing::SignEntry(d, Root());
       },
       kPrevious},
      {"genesis at seq 1",
       [&](const ChainBuilder& b) {
         auto d = b.Draft("genesis", genesis_body, AsDevice(Root()));
         // An empty chain takes seq 0 only.
         d["seq"] = 1;
         return testing::SignEntry(d, Root());
       },
       kSequence},
      {"genesis with a small-order recovery key",
       [&](const ChainBuilder& b) {
         return b.Sign(
             "genesis",
             testing::GenesisBody(testing::MakeDeviceRec(Root(), T0()), sig::Encode(Bytes(32, 0))),
             AsDevice(Root()));
       },
       kID},
      {"genesis whose root id is not its key's",
       [&](const ChainBuilder& b) {
         auto rec = testing::MakeDeviceRec(Root(), T0());
         // The id stays the root's while the recorded key becomes DevD's. The signature is checked
         // against the recorded key, so the root's signature fails before the mismatch of id and
         // key is reached.
         rec.Ed25519 = DevD().Public();
         return b.Sign("genesis", testing::GenesisBody(rec, Recovery().Public()), AsDevice(Root()));
       },
       kSignature},
      {"add_node first",
       [&](const ChainBuilder& b) {
         return b.Sign("add_node", b.AddNodeBodyFor(N1(), std::nullopt, "u"), AsDevice(Root()));
       },
       kSigner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(empty);
    EXPECT_EQ(Describe(h.Offer(c.make(h.b))), Describe(c.want));
  }
  // A root record whose id does not match its own key: the key signs, the id check refuses.
  Harness h(empty);
  auto rec = testing::MakeDeviceRec(Root(), T0());
  // The signer below names this same id, so the signer matches the record and the signature is
  // good, leaving only the id check to refuse.
  rec.ID = DevD().DeviceID();
  EXPECT_EQ(Describe(h.Offer(h.b.Sign("genesis", testing::GenesisBody(rec, Recovery().Public()),
                                      TestSigner{&Root(), "device", rec.ID}))),
            "trust_id");
}

TEST(Rules, TimeAgainstPreviousEntryAndClock) {
  Harness h(BaseChain());
  h.Replay();
  // Signs a valid set_node whose ts is replaced by the given text. It drafts from the builder's
  // present head, so its result changes once an entry has been accepted there.
  auto at = [&](std::string ts) {
    auto d = h.b.Draft("set_node", testing::SetNodeBody(N2().NodeID(), "x"), AsDevice(Root()));
    d["ts"] = ts;
    return testing::SignEntry(d, Root());
  };
  // The chain's clock stands at T0.
  EXPECT_EQ(Describe(h.Offer(at("2024-05-31T23:59:59Z"))), "trust_time");  // before the last ts
  // The clock allows a ts up to 120 seconds ahead: 121 is refused, and 120 is accepted further
  // down.
  EXPECT_EQ(Describe(h.Offer(at("2024-06-01T00:02:01Z"))), "trust_time");  // now + 121 s
  // This is T0 itself written with another offset, and the next is T0 with a fraction. Both would
  // pass as times; they are refused for their form.
  EXPECT_EQ(Describe(h.Offer(at("2024-06-01T09:00:00+09:00"))), "trust_time");
  EXPECT_EQ(Describe(h.Offer(at("2024-06-01T00:00:00.000Z"))), "trust_time");
  EXPECT_EQ(Describe(h.Offer(at("2024-06-01T00:02:00Z"))), "accepted");  // now + 120 s
  // Brings the builder level with the chain by signing the same draft again. Without it the next
  // entry would reuse the seq just taken.
  h.b.Accept(at("2024-06-01T00:02:00Z"));
  // Equal to the previous entry's ts passes.
  EXPECT_EQ(Describe(h.Offer(at("2024-06-01T00:02:00Z"))), "accepted");
}

TEST(Rules, CooldownAndKeyExpiryAtTheExactSecond) {
  ChainBuilder base =
      BaseChain();  // DevD cools down until T0 + 24 h; N1's key expires at T0 + 180 d
  struct Case {
    std::string name;
    Duration after;
    std::function<std::string(ChainBuilder&)> make;
    std::optional<Code> want;
  };
  // DevE is already revoked, so this can never be accepted. Once the cooldown is over the refusal
  // becomes kTarget, which shows that the cooldown check was passed.
  auto revoke_by_d = [](ChainBuilder& b) {
    return b.Sign("revoke_device", testing::RevokeDeviceBody(DevE().DeviceID()), AsDevice(DevD()));
  };
  auto remove_n2_by_d = [](ChainBuilder& b) {
    return b.Sign("remove_node", testing::RemoveNodeBody(N2().NodeID()), AsDevice(DevD()));
  };
  // N1 is an approver, so the one thing that can stop it is its own key's expiry, which makes it
  // an unacceptable signer.
  auto add_by_n1 = [](ChainBuilder& b) {
    return b.Sign("add_device", b.AddDeviceBodyFor(AsNode(N1()), NewDev()), AsNode(N1()));
  };
  // Here the expired node is the target and the root the signer, so the same second gives kTarget
  // instead of kSigner.
  auto set_n1 = [](ChainBuilder& b) {
    return b.Sign("set_node", testing::SetNodeBody(N1().NodeID(), "x"), AsDevice(Root()));
  };
  const Case cases[] = {
      {"cooling device one second early", hours(24) - seconds(1), remove_n2_by_d, kCooldown},
      {"cooling device at the end", hours(24), remove_n2_by_d, std::nullopt},
      {"revoking a revoked device after the cooldown", hours(24), revoke_by_d, kTarget},
      {"node one second before its key expires", kNodeKeyLifetime - seconds(1), add_by_n1,
       std::nullopt},
      {"node at its key expiry", kNodeKeyLifetime, add_by_n1, kSigner},
      {"set_node one second before expiry", kNodeKeyLifetime - seconds(1), set_n1, std::nullopt},
      {"set_node at expiry", kNodeKeyLifetime, set_n1, kTarget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(base);
    h.Replay();
    h.b.Advance(c.after);
    EXPECT_EQ(Describe(h.Offer(c.make(h.b))), Describe(c.want));
  }
}

// The limit is two approvers whose keys are valid at the time of the entry, not two approver
// flags.
TEST(Rules, ApproverLimitCountsOnlyValidKeys) {
  Harness h(BaseChain());
  h.Replay();
  const auto root = AsDevice(Root());
  // N4 becomes an approver while its key is valid: N1 and N4 are then the two approvers.
  h.Append([&](ChainBuilder& b) { return b.SetApprover(root, N4().NodeID(), true); });
  auto grant_n2 = [&](ChainBuilder& b) {
    return b.Sign("set_approver", testing::SetApproverBody(N2().NodeID(), true), root);
  };
  // Refused, so nothing is accepted into the builder and the next entry is signed at the same seq.
  EXPECT_EQ(Describe(h.Offer(grant_n2(h.b))), "trust_approver_limit");
  // Re-granting an approver and taking a flag away need no count.
  EXPECT_EQ(Describe(h.Offer(
                h.b.Sign("set_approver", testing::SetApproverBody(N1().NodeID(), true), root))),
            "accepted");
  h.b.Accept(h.b.Sign("set_approver", testing::SetApproverBody(N1().NodeID(), true), root));
  // Once N4's key has expired it no longer counts.
  h.b.Advance(minutes(30));
  // N4's key ends at exactly T0 + 30 min, the builder's time now, and at that second it no longer
  // counts. N1 alone remains, so N2 takes the second place.
  EXPECT_EQ(Describe(h.Offer(grant_n2(h.b))), "accepted");
  h.b.Accept(grant_n2(h.b));
  State s = h.chain.Snapshot();
  // Expiry leaves the flag in place: N1, N2 and N4 all carry it now, though only two count.
  EXPECT_TRUE(s.Nodes.at(N2().NodeID()).Approver);
  EXPECT_TRUE(s.Nodes.at(N4().NodeID()).Approver);
  // Removing an approver frees its place.
  auto grant_new = [&](ChainBuilder& b) {
    return b.Sign("set_approver", testing::SetApproverBody(NewNode().NodeID(), true), root);
  };
  h.Append([&](ChainBuilder& b) { return b.AddNode(root, NewNode()); });
  // N1 and N2 fill both places again, so the new node has to wait.
  EXPECT_EQ(Describe(h.Offer(grant_new(h.b))), "trust_approver_limit");
  h.Append([&](ChainBuilder& b) { return b.RemoveNode(root, N2().NodeID()); });
  // Unlike expiry, removal clears the flag itself.
  EXPECT_FALSE(h.chain.Snapshot().Nodes.at(N2().NodeID()).Approver);
  EXPECT_EQ(Describe(h.Offer(grant_new(h.b))), "accepted");
}

TEST(Rules, RefusedEntriesLeaveNoPartialChange) {
  Harness h(BaseChain());
  h.Replay();
  const auto root = AsDevice(Root());
  // set_node with a new default user and a bad expiry: the default user stays.
  auto d = h.b.Draft("set_node", testing::SetNodeBody(N2().NodeID(), "changed"), root);
  // The body holds a good change and a bad one. All members must be checked before any is applied,
  // or the new default user would survive the refusal.
  d["body"].as_object()["key_expires_at"] = "tomorrow";
  EXPECT_EQ(Describe(h.Offer(testing::SignEntry(d, Root()))), "trust_expiry");
  EXPECT_EQ(h.chain.Snapshot().Nodes.at(N2().NodeID()).DefaultUser, "admin");
  // A replacing add_node with a bad expiry: the node it names stays active.
  auto body = h.b.AddNodeBodyFor(NewNode(), N2().NodeID(), "u");
  // The replaced node must be retired only once the whole entry has passed; otherwise this refusal
  // would leave N2 inactive and no node in its place.
  body["key_expires_at"] = nullptr;
  EXPECT_EQ(Describe(h.Offer(h.b.Sign("add_node", body, root))), "trust_expiry");
  State s = h.chain.Snapshot();
  EXPECT_TRUE(s.Nodes.at(N2().NodeID()).Active);
  EXPECT_EQ(s.Nodes.count(NewNode().NodeID()), 0u);
  // The replacement itself: the old node loses its flags, the new one is active.
  h.Append([&](ChainBuilder& b) { return b.AddNode(root, NewNode(), N1().NodeID(), "ops"); });
  s = h.chain.Snapshot();
  // The replacement doesn't inherit: N1 was an approver, and its flag goes out with it.
  EXPECT_FALSE(s.Nodes.at(N1().NodeID()).Active);
  EXPECT_FALSE(s.Nodes.at(N1().NodeID()).Approver);
  EXPECT_EQ(s.Nodes.at(NewNode().NodeID()).DefaultUser, "ops");
  // Bytes that are no entry.
  EXPECT_EQ(Describe(h.Offer("not json")), "trust_json");
  EXPECT_EQ(h.chain.Snapshot().Seq, s.Seq);
}

TEST(Rules, SetNodeChangesOnlyPresentMembers) {
  Harness h(BaseChain());
  h.Replay();
  const auto root = AsDevice(Root());
  const std::string n2 = N2().NodeID();
  // An empty default user is a value and is stored, while the expiry, not mentioned, stays at the
  // one from add_node.
  h.Append([&](ChainBuilder& b) { return b.SetNode(root, n2, "", std::nullopt); });
  EXPECT_EQ(h.chain.Snapshot().Nodes.at(n2).DefaultUser, "");
  EXPECT_EQ(h.chain.Snapshot().Nodes.at(n2).KeyExpiresAt, NodeKeyExpiry(T0()));
  // The opposite pair: the default user is left out and so stays empty, and the expiry is present
  // but null, which removes it.
  h.Append(
      [&](ChainBuilder& b) { return b.SetNode(root, n2, std::nullopt, std::optional<Time>()); });
  EXPECT_FALSE(h.chain.Snapshot().Nodes.at(n2).KeyExpiresAt.has_value());
  EXPECT_EQ(h.chain.Snapshot().Nodes.at(n2).DefaultUser, "");
  // Far-future expiries are kept exactly.
  h.Append([&](ChainBuilder& b) {
    // Writes the expiry into the body as text, since the year 9999 is meant to test the stored
    // form and not what a Time can express.
    return b.Append(
        "set_node",
        [] {
          auto o = testing::SetNodeBody(N2().NodeID());
          o["key_expires_at"] = "9999-12-31T23:59:59Z";
          return o;
        }(),
        root);
  });
  // Two hundred years on the key still counts as valid, so the comparison must not wrap round for
  // an expiry this far away.
  EXPECT_TRUE(h.chain.Snapshot().Nodes.at(n2).ActiveAt(T0() + hours(24 * 365 * 200)));
  using namespace std::chrono;
  EXPECT_EQ(h.chain.Snapshot().Nodes.at(n2).KeyExpiresAt,
            sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s);
}

// A chain may begin long before the years Time can hold; its state says when, exactly.
TEST(Rules, AncientTimesAreReportedExactly) {
  ChainBuilder b(std::string(kWS), T0());
  const std::string at_t0 = testing::EntryTime(T0());
  std::string text = boost::json::serialize(b.Draft(
      "genesis", testing::GenesisBody(testing::MakeDeviceRec(Root(), T0()), Recovery().Public()),
      AsDevice(Root())));
  // Swaps T0's text wherever it occurs in the unsigned draft. The loop ends because the
  // replacement doesn't contain the text searched for.
  for (std::size_t p; (p = text.find(at_t0)) != std::string::npos;) {
    text.replace(p, at_t0.size(), "1000-01-01T00:00:00Z");
  }
  ManualClock clock(T0());
  BRIMOTH_ASSERT_OK_AND_ASSIGN(Chain chain, New(kWS, &clock));
  // Signed only after the replacement; a signature made earlier would not cover the new times.
  auto st = chain.Apply(testing::SignEntry(boost::json::parse(text).as_object(), Root()));
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(chain.Snapshot().TS, std::chrono::sys_days{std::chrono::year{1000} / 1 / 1});
}

// Replaying entries the chain already holds must be harmless, since the same entry may arrive more
// than once.
TEST(Replay, IdenticalEntryChangesNothing) {
  Harness h(BaseChain());
  h.Replay();
  State before = h.chain.Snapshot();
  for (const std::string& e : h.b.Entries()) {
    EXPECT_TRUE(h.chain.Apply(e));
  }
  // A re-spelling of an applied entry is the same entry.
  std::string respelt = h.b.Entries()[2];
  // Adds white space after the opening brace, which means nothing in JSON. The entry is known by
  // the hash of its canonical form, so it still equals the applied one.
  respelt.insert(1, " \n");
  EXPECT_TRUE(h.chain.Apply(respelt));
  State after = h.chain.Snapshot();
  EXPECT_EQ(after.Seq, before.Seq);
  EXPECT_EQ(after.Head, before.Head);
  EXPECT_FALSE(after.Forked);
  // A number two beyond the head.
  auto d = h.b.Draft("set_node", testing::SetNodeBody(N2().NodeID(), "x"), AsDevice(Root()));
  // The head is seq 10 and the next number 11, so this entry says 12: a gap is refused, and is not
  // taken for a fork.
  d["seq"] = h.b.NextSeq() + 1;
  EXPECT_EQ(Describe(h.Offer(testing::SignEntry(d, Root()))), "trust_sequence");
}

// A ten-entry chain and builders positioned after its first three entries, to write entries that
// conflict with the fourth (seq 3).
struct ForkFixture {
  // The second builder is only a placeholder until it is assigned below.
  ForkFixture() : b(std::string(kWS), T0()), at3(std::string(kWS), T0()) {
    const auto root = AsDevice(Root());
    b.Genesis(Root(), Recovery());
    b.AddNode(root, N1());
    b.SetApprover(root, N1().NodeID(), true);
    // A copy taken with three entries in it, so whatever it signs from now on is seq 3 and follows
    // entry 2. The other builder goes on to seq 9.
    at3 = b;
    b.AddDevice(root, DevD());  // 3
    b.AddDevice(root, DevE());  // 4
    b.AddNode(root, N2());      // 5
    b.SetNode(root, N2().NodeID(), "x", std::nullopt);
    b.AddNode(root, N3());
    b.SetNode(root, N3().NodeID(), "y", std::nullopt);
    b.AddNode(root, N4());  // 9
  }
  // Different from entry 3, valid against the state before it (DevE is added only at 4).
  std::string Conflict(const TestKey& device) const {
    // Only signs, so at3 stays where it is and can make any number of different rivals to entry 3.
    // The device must differ from DevD, or the text would be entry 3 itself.
    return at3.Sign("add_device", at3.AddDeviceBodyFor(AsDevice(Root()), device), AsDevice(Root()));
  }
  ChainBuilder b;
  ChainBuilder at3;
};

TEST(Replay, ForkEvidenceAndItsRepeats) {
  ForkFixture f;
  Harness h(f.b);
  h.Replay();
  State before = h.chain.Snapshot();
  ASSERT_EQ(before.Seq, 9);

  // Valid only against the state before seq 3: still a fork.
  EXPECT_EQ(Describe(h.Offer(f.Conflict(DevE()))), "trust_fork");
  State s = h.chain.Snapshot();
  EXPECT_TRUE(s.Forked);
  EXPECT_EQ(s.Seq, before.Seq);
  EXPECT_EQ(s.Head, before.Head);
  EXPECT_EQ(s.Devices.size(), before.Devices.size());
  // A second different valid entry; then the first one again: refused each time, nothing changes.
  EXPECT_EQ(Describe(h.Offer(f.Conflict(NewDev()))), "trust_fork");
  EXPECT_EQ(Describe(h.Offer(f.Conflict(DevE()))), "trust_fork");
  EXPECT_EQ(h.chain.Snapshot().Head, before.Head);
  // The applied entries still replay.
  for (const std::string& e : f.b.Entries()) EXPECT_TRUE(h.chain.Apply(e));
}

TEST(Replay, InvalidConflictIsNoFork) {
  ForkFixture f;
  Harness h(f.b);
  h.Replay();
  auto d = f.at3.Draft("add_device", f.at3.AddDeviceBodyFor(AsDevice(Root()), NewDev()),
                       AsDevice(Root()));
  // The hash of entry 1, where an entry at seq 3 must name entry 2. A conflicting entry that
  // doesn't itself fit the chain proves nothing, so it is refused by its own code.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const std::string prev, Hash(f.b.Entries()[1]));
  d["prev"] = prev;
  EXPECT_EQ(Describe(h.Offer(testing::SignEntry(d, Root()))), "trust_previous");
  // Signed by a device that exists only from seq 3 on.
  const std::string by_later =
      f.at3.Sign("add_node", f.at3.AddNodeBodyFor(NewNode(), std::nullopt, "u"), AsDevice(DevD()));
  // DevD was added by the real entry 3, so it is active at the head but unknown in the state the
  // rival is judged against.
  EXPECT_EQ(Describe(h.Offer(by_later)), "trust_signer");
  // Neither refusal may mark the chain; otherwise a made-up entry would be enough to block every
  // dangerous action.
  EXPECT_FALSE(h.chain.Snapshot().Forked);
}

TEST(Replay, ForkedChainRefusesOnlyDangerousEntries) {
  ForkFixture f;
  const auto root = AsDevice(Root());
  struct Case {
    std::string name;
    std::function<std::string(ChainBuilder&)> make;
    std::optional<Code> want;
  };
  // The outer optional says whether the expiry is in the entry at all, the inner one whether it is
  // a time or null. The cases below pass both a time and null.
  auto set_n2 = [&](std::optional<std::optional<Time>> expiry) {
    return [=](ChainBuilder& b) {
      return b.Sign("set_node", testing::SetNodeBody(N2().NodeID(), std::nullopt, expiry), root);
    };
  };
  const Time n2_expiry = NodeKeyExpiry(T0());
  const Case cases[] = {
      {"add_node replacing nothing",
       [&](ChainBuilder& b) {
         return b.Sign("add_node", b.AddNodeBodyFor(NewNode(), std::nullopt, "u"), root);
       },
       std::nullopt},
      {"add_node replacing",
       [&](ChainBuilder& b) {
         return b.Sign("add_node", b.AddNodeBodyFor(NewNode(), N2().NodeID(), "u"), root);
       },
       kFork},
      {"set_node default user",
       [&](ChainBuilder& b) {
         return b.Sign("set_node", testing::SetNodeBody(N2().NodeID(), "z"), root);
       },
       std::nullopt},
      {"set_node expiry later", set_n2(n2_expiry + seconds(1)), std::nullopt},
      {"set_node expiry equal", set_n2(n2_expiry), std::nullopt},
      {"set_node expiry earlier", set_n2(n2_expiry - seconds(1)), kFork},
      {"set_node expiry removed", set_n2(std::optional<Time>()), kFork},
      {"set_node expiry on a node without one",
       [&](ChainBuilder& b) {
         // N3 has no expiry in this chain, so any expiry shortens its life and counts as
         // dangerous, like moving one earlier.
         return b.Sign("set_node",
                       testing::SetNodeBody(N3().NodeID(), std::nullopt, T0() + hours(1)), root);
       },
       kFork},
      {"add_device",
       [&](ChainBuilder& b) {
         return b.Sign("add_device", b.AddDeviceBodyFor(root, NewDev()), root);
       },
       kFork},
      {"revoke_device",
       [&](ChainBuilder& b) {
         return b.Sign("revoke_device", testing::RevokeDeviceBody(DevD().DeviceID()), root);
       },
       kFork},
      {"revoke_device with a bad signature",
       [&](ChainBuilder& b) {
         // The fork doesn't hide other faults: a bad signature, and in the next case an unknown
         // target, are reported first. kFork is left for entries that would have been accepted on
         // an unforked chain.
         return b.Sign("revoke_device", testing::RevokeDeviceBody(DevD().DeviceID()),
                       TestSigner{&Stranger(), "device", Root().DeviceID()});
       },
       kSignature},
      {"revoke_device of an unknown device",
       [&](ChainBuilder& b) {
         return b.Sign("revoke_device", testing::RevokeDeviceBody(NewDev().DeviceID()), root);
       },
       kTarget},
      {"rotate_recovery",
       [&](ChainBuilder& b) {
         return b.Sign("rotate_recovery", testing::RotateRecoveryBody(Stranger().Public()), root);
       },
       kFork},
      {"remove_node",
       [&](ChainBuilder& b) {
         return b.Sign("remove_node", testing::RemoveNodeBody(N2().NodeID()), root);
       },
       kFork},
      {"set_approver false",
       [&](ChainBuilder& b) {
         return b.Sign("set_approver", testing::SetApproverBody(N1().NodeID(), false), root);
       },
       kFork},
  };
  ChainBuilder base = f.b;
  // Done on a copy that still shares entries 0 to 3 with the fixture, so the rival to entry 3
  // conflicts with this chain too.
  base.SetNode(root, N3().NodeID(), std::nullopt, std::optional<Time>());  // N3 without expiry
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(base);
    h.Replay();
    // Marks the chain as forked before the case is offered. The head stays put, so the builder's
    // next entry still fits.
    ASSERT_EQ(Describe(h.Offer(f.Conflict(NewDev()))), "trust_fork");
    EXPECT_EQ(Describe(h.Offer(c.make(h.b))), Describe(c.want));
    // Accepting a harmless entry doesn't clear the mark.
    EXPECT_TRUE(h.chain.Snapshot().Forked);
  }
}

TEST(CheckDangerous, OrderAndBoundaries) {
  ChainBuilder b = BaseChain();
  b.AddDevice(AsNode(N1()), NewDev());  // added by a node: no cooldown
  Harness h(b);
  h.Replay();
  // Set by hand, one hour before DevD's cooldown ends. The builder is not involved, since no
  // further entry is signed.
  h.clock.Set(T0() + hours(23));
  const Time now = h.clock.Now();
  auto check = [&](const TestKey& key, Time at) {
    return Describe(CodeOfStatus(h.chain.CheckDangerous(key.DeviceID(), at)));
  };
  // The given time may be at most 600 seconds old, that second included, and not even one second
  // ahead of the clock.
  EXPECT_EQ(check(Root(), now - seconds(600)), "accepted");
  EXPECT_EQ(check(Root(), now - seconds(601)), "trust_restricted");
  EXPECT_EQ(check(Root(), now + seconds(1)), "trust_restricted");
  // The extreme values must be refused like any other time out of range; a plain subtraction from
  // the clock could overflow on them.
  EXPECT_EQ(check(Root(), Time::min()), "trust_restricted");
  EXPECT_EQ(check(Root(), Time::max()), "trust_restricted");
  EXPECT_EQ(check(Stranger(), now), "trust_inactive_device");
  EXPECT_EQ(check(DevD(), now), "trust_cooldown");
  EXPECT_EQ(check(NewDev(), now), "accepted");
  // DevE is revoked as well, so this shows the time being checked before the device.
  EXPECT_EQ(check(DevE(), now - seconds(601)), "trust_restricted");  // restriction comes first
  h.clock.Set(T0() + hours(24));
  EXPECT_EQ(check(DevD(), h.clock.Now()), "accepted");
  // More than its cooldown has passed for DevE, yet a revoked device is reported as inactive, not
  // as cooled.
  EXPECT_EQ(check(DevE(), h.clock.Now()), "trust_inactive_device");  // revoked, cooled down
}

TEST(CheckDangerous, ForkedChainRefusesEverything) {
  ForkFixture f;
  Harness h(f.b);
  h.Replay();
  ASSERT_EQ(Describe(h.Offer(f.Conflict(NewDev()))), "trust_fork");
  // The root with a current time passes on an unforked chain, so the fork alone decides here.
  EXPECT_EQ(Describe(CodeOfStatus(h.chain.CheckDangerous(Root().DeviceID(), h.clock.Now()))),
            "trust_fork");
}

// Counts lookups over two replays of the same 11 entries. The cache is declared outside both
// harnesses, so what the first one verified is there for the second.
TEST(SignatureCache, RemembersOnlySuccesses) {
  SignatureCache cache;
  ChainBuilder b = BaseChain();
  {
    Harness h(b, &cache);
    h.Replay();
  }
  const auto after_first = cache.GetStats();
  EXPECT_EQ(after_first.hits, 0u);
  EXPECT_EQ(after_first.misses, b.Entries().size());
  {
    Harness h(b, &cache);
    h.Replay();
    // The same bad signature twice: verified (and refused) both times.
    const std::string bad = h.b.Sign("set_node", testing::SetNodeBody(N2().NodeID(), "x"),
                                     TestSigner{&Stranger(), "device", Root().DeviceID()});
    // If failures were remembered, the second offer would be answered from the cache. The count of
    // misses below shows that both were verified.
    EXPECT_EQ(Describe(h.Offer(bad)), "trust_signature");
    EXPECT_EQ(Describe(h.Offer(bad)), "trust_signature");
  }
  const auto after_second = cache.GetStats();
  EXPECT_EQ(after_second.hits, b.Entries().size());
  // Eleven misses from the first replay and two from the bad entry make 13; the second replay adds
  // hits only.
  EXPECT_EQ(after_second.misses, after_first.misses + 2);
  // Entry texts: canonicalised once each; the second replay and the repeated bad entry found
  // their canonical hash remembered, and the bad entry was still refused.
  EXPECT_EQ(after_first.entry_hits, 0u);
  // Entry hashes are counted apart from signatures: 11 texts plus the bad one give 12 misses,
  // while the second replay and the bad entry's repeat give 12 hits. A remembered hash spares the
  // canonical form, never the signature check.
  EXPECT_EQ(after_second.entry_misses, b.Entries().size() + 1);
  EXPECT_EQ(after_second.entry_hits, b.Entries().size() + 1);
}

TEST(SignatureCache, RememberedEntryHashesGiveTheSameAnswers) {
  // Every rule case again with one shared cache that has seen every text before: the codes and
  // the states must be those of a cold replay.
  SignatureCache warm;
  // The offers are signed once, one hour after the base chain, and used again as the same texts,
  // which is what lets the cache recognise them in the second round.
  const ChainBuilder base = BaseChain();
  std::vector<std::string> offers;
  {
    ChainBuilder b = base;
    b.Advance(hours(1));
    offers.push_back(
        b.Sign("add_device", b.AddDeviceBodyFor(AsDevice(Root()), NewDev()), AsDevice(Root())));
    offers.push_back(
        b.Sign("revoke_device", testing::RevokeDeviceBody(DevD().DeviceID()), AsDevice(DevD())));
    offers.push_back(b.Sign("set_node", testing::SetNodeBody(N2().NodeID(), "x"),
                            TestSigner{&Stranger(), "device", Root().DeviceID()}));
    offers.push_back(
        b.Sign("add_node", b.AddNodeBodyFor(NewNode(), N2().NodeID(), "u"), AsDevice(Root())));
  }
  // In the first round the shared cache meets each offer for the first time; in the second it has
  // seen every text, and the answers must not change.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& offer : offers) {
      SCOPED_TRACE(offer);
      Harness cold(base, nullptr);
      Harness hot(base, &warm);
      cold.Replay();
      hot.Replay();
      cold.b.Advance(hours(1));
      hot.b.Advance(hours(1));
      // Compares the two chains with each other and not with a fixed code, so accepted and refused
      // offers are covered by the same check.
      EXPECT_EQ(Describe(hot.Offer(offer)), Describe(cold.Offer(offer)));
      const State a = cold.chain.Snapshot();
      const State b = hot.chain.Snapshot();
      EXPECT_EQ(a.Seq, b.Seq);
      EXPECT_EQ(a.Head, b.Head);
      EXPECT_EQ(a.Devices.size(), b.Devices.size());
    }
  }
  EXPECT_GT(warm.GetStats().entry_hits, 0u);
}

TEST(SignatureCache, BoundedAndSafeAcrossThreads) {
  // With 200 good messages and room for 64, entries keep being pushed out while other threads look
  // them up.
  SignatureCache cache(64);  // far fewer than the checks below
  const TestKey& key = Root();
  std::vector<std::pair<std::string, Bytes>> signed_messages;
  for (int i = 0; i < 200; ++i) {
    std::string m = "message " + std::to_string(i);
    signed_messages.emplace_back(m, key.SignRaw(AsBytes(m)));
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // The thread's number is taken by value, as the loop variable moves on while the thread runs.
    // The messages are complete before the first thread starts and are only read from then on.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < signed_messages.size(); ++i) {
          // Threads start 50 messages apart, at 0, 50, 100 and 150, so they work on different
          // parts of the list and later run over ones that others have checked.
          const auto& [m, s] = signed_messages[(i + t * 50) % signed_messages.size()];
          if (!cache.Verify(key.PublicRaw(), s, AsBytes(m))) ++wrong;
          Bytes tampered = s;
          // One flipped bit makes the signature false for the same key and message. It is tried
          // right after the good one, so a cache that looked at key and message alone would answer
          // wrongly.
          tampered[5] ^= 1;
          if (cache.Verify(key.PublicRaw(), tampered, AsBytes(m))) ++wrong;
        }
      }
    });
  }
  // All threads must be joined before the count is read and before the cache and messages they
  // refer to are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace brimoth::trust
