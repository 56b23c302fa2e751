// The trust push's choice of entries and its batches, over a socket that records what it is
// given, and the seq reader every push runs over the stored chain.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>

#include "src/base/testing/matchers.hpp"
#include "src/central/relay/internal/state.hpp"
#include "src/central/relay/testing/fakes.hpp"
#include "src/wire/frame.hpp"

namespace brimoth::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(EntrySeqTest, ReadsOnlyATopLevelIntegerOfAtLeastZero) {
  struct Case {
    std::string text;
    // Absent is kept apart from 0, since 0 is a valid seq.
    std::optional<std::uint64_t> seq;
  };
  const std::vector<Case> cases = {
      {R"({"seq": 7, "v": 1})", 7},
      {R"({"v":1,"body":{"seq":3,"x":[{"seq":5}]},"seq":4})", 4},
      {R"({"body":{"seq":3}})", std::nullopt},
      {R"({"se\u0071":2})", 2},
      {R"({"seq":0})", 0},
      {R"({"seq":18446744073709551615})", 18446744073709551615u},
      {R"({"seq":-1})", std::nullopt},
      {R"({"seq":1.0})", std::nullopt},
      {R"({"seq":"1"})", std::nullopt},
      {R"({"seq":null})", std::nullopt},
      {R"({"seq":true})", std::nullopt},
      {R"({"seq":[1]})", std::nullopt},
      {R"({"seq":{"n":1}})", std::nullopt},
      {R"([{"seq":1}])", std::nullopt},
      {"{\"seq\":1} \n", 1},
      {R"({"seq":1} x)", std::nullopt},
      {R"({"seq":1)", std::nullopt},
      {R"({"seq":1,})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(entrySeq(c.text), c.seq) << c.text;

  // An entry the trust engine stored reads here too, however deep within the common bound.
  auto nested = [](std::size_t depth) {  // the whole entry nested `depth` levels
    // The object is one level and the arrays add depth - 1, so nested(3) is `{"seq":5,"x":[[]]}`.
    // Depth must be at least 2, because at 1 nothing would follow `"x":`.
    return R"({"seq":5,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  for (std::size_t depth : {33u, 1000u, 10000u}) EXPECT_EQ(entrySeq(nested(depth)), 5u) << depth;
  // The bound is inclusive at 10000. One level more is refused even though seq stands before the
  // nested part.
  EXPECT_EQ(entrySeq(nested(10001)), std::nullopt);
}

// A stored entry of exactly `size` bytes.
std::string Entry(std::uint64_t seq, std::size_t size = 100) {
  // The 2 is the closing quote and brace. For seq 0 the head has 16 characters, so size 100 gets
  // 82 of padding. A size below head.size() + 2 would wrap the unsigned subtraction and make the
  // string constructor throw.
  std::string head = R"({"seq":)" + std::to_string(seq) + R"(,"pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

class ChainRepository : public testing::FakeRepository {
 public:
  Result<std::vector<std::string>> GetTrustEntries(const Context&, std::string_view) override {
    return entries;
  }
  // Filled before the relay is created and left alone afterwards, so it needs no lock.
  std::vector<std::string> entries;
};

// Records the seqs of every trust_append written past the queue.
class RecordingConn : public testing::FakeConn {
 public:
  using FakeConn::FakeConn;
  // A plain function rather than a coroutine, so the batch is recorded at the call and the
  // awaitable only yields Ok. A frame that does not decode, or that holds another message, is
  // recorded as an empty list and so shows up as an extra batch.
  asio::awaitable<Status> Write(std::string frame, std::chrono::nanoseconds) override {
    auto m = wire::DecodeControlFrame(AsBytes(frame));
    std::vector<std::uint64_t> seqs;
    if (m && std::holds_alternative<wire::TrustAppendMessage>(*m)) {
      for (const auto& e : std::get<wire::TrustAppendMessage>(*m).Entries) {
        // No case uses seq 999, so an unreadable entry that was sent fails the comparison instead
        // of vanishing.
        seqs.push_back(entrySeq(e).value_or(999));
      }
    }
    std::lock_guard lk(mu_);
    batches_.push_back(std::move(seqs));
    return ok();
  }
  std::vector<std::vector<std::uint64_t>> batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }

 private:
  static asio::awaitable<Status> ok() { co_return Ok(); }
  std::mutex mu_;
  std::vector<std::vector<std::uint64_t>> batches_;
};

TEST(PushTest, SendsWhatTheNodeLacksInBatchesOfAtMost50000Bytes) {
  using Batches = std::vector<std::vector<std::uint64_t>>;
  struct Case {
    std::string name;
    std::vector<std::string> stored;
    // The first seq the node still lacks, as the connection knows it before the push.
    std::uint64_t trustNext;
    // Set for a fetch, where it replaces trustNext as the starting point; empty for an ordinary
    // push.
    std::optional<std::uint64_t> start;
    // `{}` means nothing was written, while `{{}}` means one message with no entries.
    Batches batches;
    std::uint64_t nextAfter;
  };
  // In the first case 30000 + 30000 would pass 50000, so entry 0 goes alone and 30000 + 10000
  // share the second batch. An entry of 60000 is sent by itself rather than dropped, and 25000 +
  // 25000 just fits.
  const std::vector<Case> cases = {
      {"30000+30000+10000",
       {Entry(0, 30000), Entry(1, 30000), Entry(2, 10000)},
       0,
       {},
       {{0}, {1, 2}},
       3},
      {"a larger entry alone",
       {Entry(0, 10000), Entry(1, 60000), Entry(2, 10000)},
       0,
       {},
       {{0}, {1}, {2}},
       3},
      {"exactly 50000", {Entry(0, 25000), Entry(1, 25000), Entry(2)}, 0, {}, {{0, 1}, {2}}, 3},
      {"only the entries after the last push",
       {Entry(0), Entry(1), Entry(2), Entry(3)},
       2,
       {},
       {{2, 3}},
       4},
      {"nothing new sends nothing", {Entry(0), Entry(1)}, 2, {}, {}, 2},
      {"a fetch beyond the end gets one empty list", {Entry(0), Entry(1)}, 2, 9, {{}}, 2},
      {"a fetch from 0 re-sends without moving back",
       {Entry(0), Entry(1), Entry(2)},
       3,
       0,
       {{0, 1, 2}},
       3},
      {"a fetch from the middle", {Entry(0), Entry(1), Entry(2), Entry(3)}, 4, 2, {{2, 3}}, 4},
      {"undecodable and negative entries are skipped",
       {Entry(0), "not json", R"({"seq":-1})", Entry(1), R"({"seq":"x"})"},
       0,
       {},
       {{0, 1}},
       2},
      {"an empty chain", {}, 0, {}, {}, 0},
  };
  for (const auto& c : cases) {
    auto repo = std::make_shared<ChainRepository>();
    repo->entries = c.stored;
    Config cfg;
    cfg.repository = repo;
    // The I/O thread outlives the relay: a storage task of the relay may still hold the
    // socket's executor when the push it answered has ended.
    testing::IoThread io;
    auto relay = Relay::New(std::move(cfg));
    ASSERT_TRUE(relay);
    testing::CloseLog log;
    auto socket = std::make_shared<RecordingConn>(io.executor(), &log);
    auto conn = std::make_shared<nodeConn>("n_1", "w", socket, (*relay)->state());
    conn->ready = true;
    conn->trustNext = c.trustNext;
    std::promise<Status> done;
    // The captures by reference hold because the test thread waits on `done` before it leaves this
    // scope.
    asio::co_spawn(
        socket->Executor(),
        [&]() -> asio::awaitable<void> {
          auto pushing =
              sendTrust((*relay)->state(), conn, c.start, std::chrono::steady_clock::now() + 5s);
          done.set_value(co_await std::move(pushing));
        },
        asio::detached);
    Status st = done.get_future().get();
    EXPECT_THAT(st, IsOk()) << c.name;
    EXPECT_EQ(socket->batches(), c.batches) << c.name;
    std::promise<std::uint64_t> next;
    // trustNext is read on the socket's executor, where the push ran, so the test thread does not
    // race with it.
    asio::post(socket->Executor(), [&] { next.set_value(conn->trustNext); });
    EXPECT_EQ(next.get_future().get(), c.nextAfter) << c.name;
  }
}

}  // namespace
}  // namespace brimoth::relay
