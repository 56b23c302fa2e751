// Trust entries on arbitrary text, and a chain fed them after a valid genesis. An input is up
// to eight entries separated by NUL bytes. The first byte of each says how it is offered:
//   bit 0 clear  its text as it is;
//   bit 0 set    read as a JSON object and signed first, by one of four fixed keys (bits 1-2:
//                the genesis device, the recovery key, a device and a node key not yet in the
//                chain), so that the rules past the signature check are reached;
//   bit 3 set    (with bit 0) its "seq" and "prev" set to follow the chain's head first.
// Besides not crashing: a parse, a body and a hash are the same every time and agree with one
// another; a time read is the exact text of its instant; a refused entry leaves the chain's
// state and head as they were (a fork only marks the chain forked); an accepted one offered
// again changes nothing; and the accepted entries replayed into a new chain give the same state.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/fuzz/check.hpp"
#include "src/sig/jcs/jcs.hpp"
#include "src/trust/chain.hpp"
#include "src/trust/code.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/testing/builder.hpp"
#include "src/trust/testing/keys.hpp"

namespace {

using namespace brimoth;
using namespace brimoth::trust;
using brimoth::fuzz::Check;
namespace json = boost::json;

constexpr std::string_view kWS = "w_01HZTEST000000000000000000";
constexpr std::size_t kMaxEntries = 8;

struct Fixture {
  std::string genesis;
  const testing::TestKey* keys[4];
};

const Fixture& Fix() {
  static const Fixture* f = [] {
    static const testing::TestKey device = testing::TestKey::FromNumber(3);
    static const testing::TestKey node = testing::TestKey::FromNumber(4);
    testing::ChainBuilder b(std::string(kWS), testing::T0());
    std::string genesis = b.Genesis(testing::Root(), testing::Recovery());
    return new Fixture{genesis, {&testing::Root(), &testing::Recovery(), &device, &node}};
  }();
  return *f;
}

// The exact text of an instant, years 0000 to 9999.
std::string Text(Instant t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

// The entry as offered, from one piece of the input; empty when it cannot be made.
std::string Offered(std::string_view piece, const State& head) {
  const auto how = static_cast<std::uint8_t>(piece.front());
  piece.remove_prefix(1);
  if ((how & 1) == 0) return std::string(piece);
  json::error_code ec;
  json::value v = json::parse(piece, ec);
  if (ec || !v.is_object()) return {};
  json::object& entry = v.as_object();
  if (how & 8) {
    entry["seq"] = head.Seq + 1;
    entry["prev"] = head.Head;
  }
  // What the signing form refuses cannot be signed; it is offered as it is.
  entry.erase("sig");
  if (!jcs::SigningObject(json::serialize(entry))) return json::serialize(entry);
  return testing::SignEntry(entry, *Fix().keys[(how >> 1) & 3]);
}

void CheckEntry(std::string_view raw) {
  auto parsed = Parse(raw);
  Check(parsed.has_value() == Parse(raw).has_value(), "parse answers differently twice");
  auto hash = Hash(raw);
  auto again = Hash(raw);
  Check(hash.has_value() == again.has_value() && (!hash || *hash == *again),
        "hash differs between two calls");
  if (parsed) {
    Check(hash.has_value(), "a parsed entry has no hash");
    auto body = ParseBody(*parsed);
    Check(body.has_value() == ParseBody(*parsed).has_value(), "body answers differently twice");
  }
  if (auto t = ParseTime(raw)) Check(Text(*t) == raw, "a time read is not its instant's text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& fix = Fix();
  ManualClock clock(testing::T0() + std::chrono::hours(1));
  auto chain = New(kWS, &clock, nullptr);
  Check(chain.has_value() && chain->Apply(fix.genesis).has_value(), "genesis refused");
  std::vector<std::string> accepted{fix.genesis};
  bool forked = false;

  std::string_view rest = brimoth::fuzz::Text(data, size);
  for (std::size_t n = 0; n < kMaxEntries && !rest.empty(); ++n) {
    const std::size_t end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (piece.empty()) continue;

    const State before = chain->Snapshot();
    const std::string entry = Offered(piece, before);
    CheckEntry(entry);
    const Status st = chain->Apply(entry);
    const State after = chain->Snapshot();
    if (!st) {
      State expected = before;
      if (IsCode(st.error(), kFork)) expected.Forked = forked = true;
      Check(after == expected, "a refused entry changed the chain");
      continue;
    }
    Check(Parse(entry).has_value(), "applied an entry that does not parse");
    Check(chain->Apply(entry).has_value() && chain->Snapshot() == after,
          "an applied entry offered again changed the chain");
    if (after.Seq != before.Seq) accepted.push_back(entry);
  }

  if (!forked) {
    auto replayed = New(kWS, &clock, nullptr);
    Check(replayed.has_value(), "no chain to replay into");
    Check(replayed->Replay(std::span<const std::string>(accepted), nullptr, false).has_value() &&
              replayed->Snapshot() == chain->Snapshot(),
          "the accepted entries replay to another state");
  }
  return 0;
}
