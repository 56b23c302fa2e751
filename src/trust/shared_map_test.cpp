#include "src/trust/shared_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/trust/testing/failing_allocation.hpp"

namespace brimoth::trust {
namespace {

// A value that counts how many of its kind are alive, so that a test sees what a map frees.
struct Counted {
  static inline std::atomic<int> alive{0};
  std::string text;
  int n = 0;

  Counted() { ++alive; }
  Counted(std::string t, int v) : text(std::move(t)), n(v) { ++alive; }
  Counted(const Counted& o) : text(o.text), n(o.n) { ++alive; }
  Counted(Counted&& o) noexcept : text(std::move(o.text)), n(o.n) { ++alive; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { --alive; }
  friend bool operator==(const Counted& a, const Counted& b) {
    return a.text == b.text && a.n == b.n;
  }
};

using Map = SharedMap<Counted>;
using Model = std::map<std::string, Counted>;

// Everything a reader may ask of `m`, against the std::map `model` of the same contents.
void ExpectAsModel(const Map& m, const Model& model, const std::vector<std::string>& probes) {
  ASSERT_EQ(m.size(), model.size());
  EXPECT_EQ(m.empty(), model.empty());
  auto it = m.begin();
  for (const auto& [key, value] : model) {
    ASSERT_NE(it, m.end());
    EXPECT_EQ(it->first, key);
    EXPECT_EQ(it->second, value);
    ++it;
  }
  EXPECT_EQ(it, m.end());
  for (const std::string& key : probes) {
    const auto want = model.find(key);
    const auto got = m.find(key);
    ASSERT_EQ(got == m.end(), want == model.end()) << key;
    EXPECT_EQ(m.contains(key), want != model.end()) << key;
    EXPECT_EQ(m.count(key), model.count(key)) << key;
    if (want == model.end()) {
      EXPECT_THROW((void)m.at(key), std::out_of_range);
      continue;
    }
    EXPECT_EQ(m.at(key), want->second);
    // Going on from a found entry gives the rest in order.
    auto rest = got;
    for (auto w = want; w != model.end(); ++w, ++rest) {
      ASSERT_NE(rest, m.end()) << key;
      EXPECT_EQ(rest->first, w->first);
    }
    EXPECT_EQ(rest, m.end());
  }
}

// Random inserts, updates and now and then a clear, with copies taken along the way and kept,
// changed or dropped in their turn: every copy answers as a std::map that went through the same
// steps, whatever happened to the others.
TEST(SharedMap, CopiesAnswerAsIndependentStdMaps) {
  std::mt19937 rng(4321);
  auto key = [&] {
    // Short keys with common prefixes, so that comparisons look past the first characters.
    std::string k = "k";
    for (unsigned i = 0, n = rng() % 4; i < n; ++i) k += static_cast<char>('a' + rng() % 3);
    return k + std::to_string(rng() % 40);
  };
  std::vector<std::pair<Map, Model>> maps(1);
  for (int step = 0; step < 6000; ++step) {
    auto& [m, model] = maps[rng() % maps.size()];
    const unsigned op = rng() % 100;
    if (op < 45) {
      std::string k = key();
      Counted v("v" + std::to_string(step), step);
      const bool added = model.emplace(k, v).second;
      EXPECT_EQ(m.insert(k, v), added) << k;
    } else if (op < 85) {
      std::string k = key();
      auto it = model.find(k);
      if (it != model.end()) it->second.n = -step;
      EXPECT_EQ(m.update(k, [&](Counted& c) { c.n = -step; }), it != model.end()) << k;
    } else if (op < 97) {
      if (maps.size() < 12) {
        Map copy = m;
        Model copied = model;
        maps.emplace_back(std::move(copy), std::move(copied));
      } else {
        maps.erase(maps.begin() + static_cast<std::ptrdiff_t>(rng() % maps.size()));
      }
    } else if (op < 98) {
      m.clear();
      model.clear();
    }
  }
  std::vector<std::string> probes;
  for (int i = 0; i < 200; ++i) probes.push_back(key());
  for (const auto& [m, model] : maps) ExpectAsModel(m, model, probes);
  // Equal when their contents are, however they were built.
  for (const auto& [a, model_a] : maps) {
    for (const auto& [b, model_b] : maps) EXPECT_EQ(a == b, model_a == model_b);
  }
}

// A failure at any allocation of an insert or an update (the new entry, the copy of a shared
// one, the nodes of the path, one inside `change`), or a throw of `change` itself, leaves the map
// and the copy it shares nodes with as they were: both read as before, and dropping them, the
// copy first, frees everything. The map shares its older half with the copy and owns the rest,
// so the paths meet shared nodes, owned ones, and both.
TEST(SharedMap, AFailureInsideAChangeLeavesTheMapAndItsCopyAsTheyWere) {
  auto name = [](int i) {
    std::string k = std::to_string(i);
    return "k" + std::string(3 - k.size(), '0') + k;
  };
  struct Maps {
    Map map, copy;
    Model map_model, copy_model;
  };
  auto build = [&] {
    Maps m;
    for (int i = 0; i < 128; i += 2) {
      // Values past the short-string buffer, so that a copy of one allocates.
      Counted v("a value of entry " + name(i) + ", long enough", i);
      m.map.insert(name(i), v);
      m.map_model.emplace(name(i), v);
      if (i == 60) {
        m.copy = m.map;
        m.copy_model = m.map_model;
      }
    }
    return m;
  };
  auto grow = [](Counted& c) {
    c.text += std::string(100, '+');
    ++c.n;
  };
  struct Case {
    const char* what;
    std::string key;
    bool insert;  // else an update by `grow`
  };
  const std::vector<Case> cases = {
      {"insert among shared nodes", name(31), true},  {"insert among owned nodes", name(101), true},
      {"insert past the end", name(200), true},       {"update of a shared entry", name(10), false},
      {"update of an owned entry", name(120), false},
  };
  std::vector<std::string> probes;
  for (int i = -1; i < 202; ++i) probes.push_back(i < 0 ? "" : name(i));
  const int alive_before = Counted::alive.load();
  for (const Case& c : cases) {
    int k = 1;
    for (;; ++k) {
      SCOPED_TRACE(::testing::Message() << c.what << ", allocation " << k);
      Maps m = build();
      Model changed = m.map_model;
      if (c.insert) {
        changed.emplace(c.key, Counted("new", 1));
      } else {
        grow(changed.at(c.key));
      }
      bool threw = false;
      trust::testing::FailNthAllocation(static_cast<std::size_t>(k));
      try {
        if (c.insert) {
          EXPECT_TRUE(m.map.insert(c.key, Counted("new", 1)));
        } else {
          EXPECT_TRUE(m.map.update(c.key, grow));
        }
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      const bool failed = trust::testing::AllocationFailed();
      trust::testing::FailNthAllocation(0);
      EXPECT_EQ(threw, failed);
      ExpectAsModel(m.map, failed ? m.map_model : changed, probes);
      ExpectAsModel(m.copy, m.copy_model, probes);
      m.copy = Map();
      ExpectAsModel(m.map, failed ? m.map_model : changed, probes);
      m.map = Map();
      m.map_model.clear();
      m.copy_model.clear();
      changed.clear();
      EXPECT_EQ(Counted::alive.load(), alive_before);
      if (!failed) break;
    }
    EXPECT_GT(k, 1) << c.what;  // at least one allocation failed
  }

  // A `change` that throws, on a shared entry.
  Maps m = build();
  EXPECT_THROW(m.map.update(name(10), [](Counted&) { throw std::runtime_error("refused"); }),
               std::runtime_error);
  ExpectAsModel(m.map, m.map_model, probes);
  m.map = Map();
  ExpectAsModel(m.copy, m.copy_model, probes);
}

TEST(SharedMap, InsertsInEveryOrderStayBalancedAndOrdered) {
  for (int order = 0; order < 3; ++order) {
    Map m;
    Model model;
    for (int i = 0; i < 2000; ++i) {
      const int n = order == 0 ? i : order == 1 ? 1999 - i : (i * 7919) % 2000;
      std::string k = std::to_string(n);
      k.insert(0, 5 - k.size(), '0');
      ASSERT_TRUE(m.insert(k, Counted("x", n)));
      model.emplace(k, Counted("x", n));
    }
    ExpectAsModel(m, model, {"00000", "01999", "01000", "0100", "zz", ""});
  }
}

// A change copies only the changed entry from a shared map; the copy's old entry goes with the
// last map that holds it.
TEST(SharedMap, ReleasingACopyFreesOnlyWhatNoOtherMapHolds) {
  const int before = Counted::alive;
  {
    Map m;
    for (int i = 0; i < 100; ++i) m.insert("k" + std::to_string(i), Counted("v", i));
    EXPECT_EQ(Counted::alive - before, 100);
    auto copy = std::make_unique<Map>(m);
    EXPECT_EQ(Counted::alive - before, 100);
    m.update("k7", [](Counted& c) { c.n = -7; });
    m.insert("new", Counted("v", 0));
    EXPECT_EQ(Counted::alive - before, 102);
    EXPECT_EQ(copy->at("k7").n, 7);
    EXPECT_FALSE(copy->contains("new"));
    copy.reset();
    EXPECT_EQ(Counted::alive - before, 101);
    EXPECT_EQ(m.at("k7").n, -7);
    // Unshared now: changed in place.
    m.update("k7", [](Counted& c) { c.n = 70; });
    EXPECT_EQ(Counted::alive - before, 101);
  }
  EXPECT_EQ(Counted::alive, before);
}

// One thread changes a map and hands out copies of it; others read their copies and drop them
// while it goes on. Each copy holds exactly what the map held when it was taken: the keys
// added by then, each value no newer than the copy.
TEST(SharedMap, CopiesAreReadAndDroppedOnOtherThreadsWhileTheMapChanges) {
  struct Published {
    Map map;
    int version = 0;
  };
  std::mutex mu;
  std::shared_ptr<const Published> latest = std::make_shared<Published>();
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        std::shared_ptr<const Published> p;
        {
          std::lock_guard lock(mu);
          p = latest;
        }
        Map copy = p->map;  // read and dropped here, apart from the writer's copy
        std::size_t n = 0;
        const std::string* last = nullptr;
        for (const auto& [k, v] : copy) {
          if ((last != nullptr && !(*last < k)) || v.n > p->version || v.text != k) ++faults;
          last = &k;
          ++n;
        }
        if (n != copy.size() || n != static_cast<std::size_t>(p->version)) ++faults;
      }
    });
  }
  Map m;
  std::mt19937 rng(99);
  for (int v = 1; v <= 3000; ++v) {
    const std::string k = "key" + std::to_string((v * 7919) % 100000);
    m.insert(k, Counted(k, v));
    for (int i = 0; i < 3; ++i) {
      m.update("key" + std::to_string((rng() % v * 7919) % 100000), [&](Counted& c) { c.n = v; });
    }
    auto next = std::make_shared<Published>();
    next->map = m;
    next->version = v;
    std::lock_guard lock(mu);
    latest = std::move(next);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults, 0);
}

}  // namespace
}  // namespace brimoth::trust
