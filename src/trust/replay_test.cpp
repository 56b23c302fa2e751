// The replay on several threads against the replay on one: random chains, valid and broken in
// every way a stored or offered chain can be, must give the same answer, the same first refusal
// and the same state.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/base/task_pool.hpp"
#include "src/base/testing/matchers.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/chain.hpp"
#include "src/trust/testing/builder.hpp"

namespace brimoth::trust {
namespace {

using testing::AsDevice;
using testing::AsNode;
using testing::AsRecovery;
using testing::ChainBuilder;
using testing::T0;
using testing::TestKey;
using testing::TestSigner;

constexpr std::string_view kReplayWS = "w_01HZREPLAY0000000000000000";

// Keys by number, made once: signing fixtures is the slow part of these tests.
const TestKey& Key(std::uint32_t n) {
  static std::map<std::uint32_t, TestKey>* keys = new std::map<std::uint32_t, TestKey>();
  auto it = keys->find(n);
  if (it == keys->end()) it = keys->emplace(n, TestKey::FromNumber(n)).first;
  return it->second;
}

// An entry and the key that signed it, so that a variant of it can be signed again.
struct Signed {
  std::string text;
  const TestKey* key;
};

// A mostly valid chain of `n` entries of every kind, signed by the root device, later devices,
// approver nodes and the recovery key. It need not be all valid: whatever the rules refuse, both
// replays must refuse alike.
std::vector<Signed> RandomChain(std::mt19937& rng, std::size_t n) {
  ChainBuilder b(std::string(kReplayWS), T0());
  const TestKey& root = Key(1);
  const TestKey* recovery = &Key(2);
  std::vector<Signed> out;
  auto add = [&](std::string text, const TestKey& key) { out.push_back({std::move(text), &key}); };
  add(b.Genesis(root, *recovery), root);
  std::vector<const TestKey*> devices{&root};  // active ones; the root is never revoked
  std::vector<const TestKey*> nodes;           // active ones
  std::vector<const TestKey*> approvers;
  std::uint32_t next = 100;
  auto pick = [&](const std::vector<const TestKey*>& v) { return v[rng() % v.size()]; };
  while (out.size() < n) {
    if (rng() % 8 == 0) b.Advance(std::chrono::seconds(rng() % 3));
    switch (rng() % 10) {
      case 0:
      case 1: {
        const TestKey& k = Key(next++);
        const TestKey* by = pick(devices);
        add(b.AddNode(AsDevice(*by), k), *by);
        nodes.push_back(&k);
        break;
      }
      case 2:
        if (nodes.empty()) continue;
        {
          const TestKey* by = pick(devices);
          add(b.SetNode(AsDevice(*by), pick(nodes)->NodeID(), "u" + std::to_string(rng() % 9),
                        std::nullopt),
              *by);
        }
        break;
      case 3:
        if (nodes.empty() || approvers.size() >= 2) continue;
        {
          const TestKey* node = pick(nodes);
          add(b.SetApprover(AsDevice(root), node->NodeID(), true), root);
          approvers.push_back(node);
        }
        break;
      case 4: {
        const TestKey& k = Key(next++);
        if (!approvers.empty() && rng() % 2 == 0) {
          const TestKey* by = pick(approvers);
          add(b.AddDevice(AsNode(*by), k), *by);
        } else if (rng() % 3 == 0) {
          add(b.AddDevice(AsRecovery(*recovery), k), *recovery);
        } else {
          add(b.AddDevice(AsDevice(root), k), root);
        }
        devices.push_back(&k);
        break;
      }
      case 5:
        if (devices.size() < 2) continue;
        {
          const std::size_t i = 1 + rng() % (devices.size() - 1);
          add(b.RevokeDevice(AsDevice(root), devices[i]->DeviceID()), root);
          devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      case 6:
        if (nodes.size() < 2) continue;
        {
          const std::size_t i = rng() % nodes.size();
          const TestKey* gone = nodes[i];
          add(b.RemoveNode(AsDevice(root), gone->NodeID()), root);
          nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(i));
          std::erase(approvers, gone);
        }
        break;
      case 7: {
        const TestKey& k = Key(next++);
        add(b.RotateRecovery(AsDevice(root), k), root);
        recovery = &k;
        break;
      }
      default: {
        const TestKey* by = pick(devices);
        if (nodes.empty()) continue;
        add(b.SetNode(AsDevice(*by), pick(nodes)->NodeID(), std::nullopt, std::nullopt), *by);
        break;
      }
    }
  }
  return out;
}

std::string WithMember(const std::string& text, std::string_view name, boost::json::value v) {
  boost::json::object o = boost::json::parse(text).as_object();
  o[name] = std::move(v);
  return boost::json::serialize(o);
}

// Signs the entry's members again with `key`, one more member added when `extra` is given.
std::string Resigned(const std::string& text, const TestKey& key,
                     std::optional<std::string_view> extra = std::nullopt) {
  boost::json::object o = boost::json::parse(text).as_object();
  o.erase("sig");
  if (extra) o["note"] = *extra;
  return testing::SignEntry(o, key);
}

// Breaks the chain at random positions: bad signatures of every sort, a wrong signer, broken
// text, gaps, repeats, swaps and fork evidence.
std::vector<std::string> Mutate(std::mt19937& rng, const std::vector<Signed>& chain) {
  std::vector<std::string> out;
  for (const Signed& s : chain) out.push_back(s.text);
  const std::size_t faults = rng() % 4;
  for (std::size_t f = 0; f < faults && !out.empty(); ++f) {
    const std::size_t i = rng() % out.size();
    const std::size_t j = rng() % out.size();
    const Signed& orig = chain[std::min(i, chain.size() - 1)];
    switch (rng() % 9) {
      case 0:  // another entry's signature
        out[i] =
            WithMember(out[i], "sig", boost::json::parse(out[j]).as_object().at("sig").as_string());
        break;
      case 1:  // signed by a key that is not the signer's
        out[i] = Resigned(orig.text, Key(7));
        break;
      case 2:  // a signature of the wrong length
        out[i] = WithMember(out[i], "sig", "AAAA");
        break;
      case 3:  // text that is not JSON
        out[i].resize(out[i].size() / 2);
        break;
      case 4:  // a gap
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      case 5: {  // an applied entry offered again
        const std::string again = out[std::min(i, j)];
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(std::max(i, j)), again);
        break;
      }
      case 6:
        std::swap(out[i], out[j]);
        break;
      case 7:  // a valid conflicting entry, later in the list: a fork
        if (i < chain.size()) {
          const std::size_t later = std::min(std::max(i, j) + 1, out.size());
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(later),
                     Resigned(chain[i].text, *chain[i].key, "fork"));
        }
        break;
      default:  // a signer the chain does not know, signing properly
        out[i] =
            Resigned(WithMember(out[i], "signer",
                                boost::json::object{{"type", "device"}, {"id", Key(8).DeviceID()}}),
                     Key(8));
        break;
    }
  }
  return out;
}

struct Outcome {
  Status status;
  State state;
};

void ExpectSame(const Result<Outcome>& replayed, const Outcome& want, const std::string& where) {
  ASSERT_THAT(replayed, IsOk()) << where;
  const Outcome& got = *replayed;
  ASSERT_EQ(got.status.has_value(), want.status.has_value()) << where;
  if (!want.status) {
    EXPECT_EQ(got.status.error().Message(), want.status.error().Message()) << where;
  }
  EXPECT_EQ(got.state, want.state) << where;
}

// The one-thread reference: Apply on each entry in turn.
Result<Outcome> OneByOne(const std::vector<std::string>& entries, Clock& clock,
                         SignatureCache* cache, bool pass_forks) {
  auto chain = New(kReplayWS, &clock, cache);
  if (!chain) return Fail(chain.error());
  Status st = Ok();
  for (const std::string& e : entries) {
    st = chain->Apply(e);
    if (!st && !(pass_forks && IsCode(st.error(), kFork))) break;
    st = Ok();
  }
  return Outcome{st, chain->Snapshot()};
}

Result<Outcome> Replayed(const std::vector<std::string>& entries, Clock& clock,
                         SignatureCache* cache, TaskPool* pool, bool pass_forks) {
  auto chain = New(kReplayWS, &clock, cache);
  if (!chain) return Fail(chain.error());
  Status st = chain->Replay(entries, pool, pass_forks);
  return Outcome{st, chain->Snapshot()};
}

TEST(ParallelReplay, SameAnswersAsOneThreadOnRandomChains) {
  ManualClock clock(T0() + std::chrono::hours(1));
  // Three threads: rounds of 192 entries, so the longer chains span several.
  TaskPool pool(3);
  SignatureCache warm;
  int refused = 0;
  for (std::uint32_t seed = 1; seed <= 32; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 1 + rng() % (seed % 4 == 0 ? 500 : 60);
    const std::vector<Signed> chain = RandomChain(rng, n);
    const std::vector<std::string> entries = Mutate(rng, chain);
    for (bool pass_forks : {true, false}) {
      const std::string where = "seed " + std::to_string(seed) + " pass_forks " +
                                std::to_string(pass_forks) + " of " +
                                std::to_string(entries.size());
      BRIMOTH_ASSERT_OK_AND_ASSIGN(const Outcome want,
                                   OneByOne(entries, clock, nullptr, pass_forks));
      refused += want.status ? 0 : 1;
      SignatureCache cold;
      ExpectSame(Replayed(entries, clock, nullptr, &pool, pass_forks), want, where + " no cache");
      ExpectSame(Replayed(entries, clock, &cold, &pool, pass_forks), want, where + " cold cache");
      ExpectSame(Replayed(entries, clock, &warm, &pool, pass_forks), want, where + " warm cache");
    }
  }
  // The fixtures break chains often enough to exercise the refusals.
  EXPECT_GT(refused, 12);
}

// A bad signature anywhere, the round boundaries included, and a second fault after it: the
// first is the one reported, with the state just before it.
TEST(ParallelReplay, FirstRefusalWinsAtEveryPosition) {
  ManualClock clock(T0() + std::chrono::hours(1));
  TaskPool pool(2);  // rounds of 128 entries
  std::mt19937 rng(7);
  const std::vector<Signed> chain = RandomChain(rng, 300);
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{127},
                         std::size_t{128}, std::size_t{129}, std::size_t{255}, std::size_t{299}}) {
    std::vector<std::string> entries;
    for (const Signed& s : chain) entries.push_back(s.text);
    entries[at] = Resigned(chain[at].text, Key(7));
    if (at + 5 < entries.size()) entries[at + 5].resize(10);  // never reached
    BRIMOTH_ASSERT_OK_AND_ASSIGN(const Outcome want, OneByOne(entries, clock, nullptr, true));
    ASSERT_THAT(want.status, HasCode(kSignature));
    EXPECT_EQ(want.state.Seq, static_cast<std::int64_t>(at) - 1);
    ExpectSame(Replayed(entries, clock, nullptr, &pool, true), want,
               "bad signature at " + std::to_string(at));
  }
}

// A chain kept at a head and brought forward: the guesses start from the state it holds.
TEST(ParallelReplay, ContinuesAKeptChain) {
  ManualClock clock(T0() + std::chrono::hours(1));
  TaskPool pool(4);
  std::mt19937 rng(11);
  const std::vector<Signed> signed_chain = RandomChain(rng, 200);
  std::vector<std::string> entries;
  for (const Signed& s : signed_chain) entries.push_back(s.text);
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const Outcome want, OneByOne(entries, clock, nullptr, true));
  ASSERT_THAT(want.status, IsOk());

  BRIMOTH_ASSERT_OK_AND_ASSIGN(Chain chain, New(kReplayWS, &clock, nullptr));
  const std::span<const std::string> all(entries);
  ASSERT_TRUE(chain.Replay(all.first(90), nullptr, true));
  ASSERT_TRUE(chain.Replay(all.subspan(90), &pool, true));
  EXPECT_EQ(chain.Snapshot(), want.state);
}

}  // namespace
}  // namespace brimoth::trust
