#include "src/net/websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "src/base/testing/matchers.hpp"
#include "src/net/server.hpp"
#include "src/net/testing/http.hpp"
#include "src/net/testing/ws_client.hpp"

namespace brimoth::net {
namespace {
namespace websocket_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HeldConnection;
using testing::WsClient;
using testing::WsClientOptions;

using testing::TestServer;

// Reads and sends back each message until the connection ends, as a coroutine on the strand.
asio::awaitable<void> Echo(std::shared_ptr<WebSocket> ws) {
  for (;;) {
    auto m = co_await ws->Read();
    if (!m) co_return;
    // In a statement of its own: g++ 12 may destroy by-value arguments of a call inside a
    // co_await expression twice.
    auto echo = ws->Send(std::move(m->data), m->binary, 100ms);
    if (!co_await std::move(echo)) co_return;
  }
}

// Keeps a read outstanding on `ws` until the connection ends, so that what the peer sends
// (a ping, a close) is read while the test writes.
void KeepReading(const std::shared_ptr<WebSocket>& ws) {
  asio::co_spawn(
      ws->Executor(),
      [ws]() -> asio::awaitable<void> {
        while (co_await ws->Read()) {
        }
      },
      asio::detached);
}

// A server whose handler accepts with `o` and hands each socket to `use` (on a worker).
TestServer AcceptingServer(WebSocketOptions o,
                           std::function<void(std::shared_ptr<WebSocket>)> use) {
  return TestServer::EndsAtOnce([o, use](ResponseWriter& w, Request& r) {
    auto ws = WebSocket::Accept(w, r, o);
    if (ws) use(*ws);
  });
}

TestServer EchoServer(WebSocketOptions o) {
  return AcceptingServer(std::move(o), [](std::shared_ptr<WebSocket> ws) {
    asio::co_spawn(ws->Executor(), Echo(ws), asio::detached);
  });
}

TEST(WebSocketTest, SubprotocolEchoedOnlyWhenOffered) {
  WebSocketOptions o;
  o.subprotocol = "brimoth-test-v1";
  auto s = EchoServer(o);
  struct Case {
    std::vector<std::string> offered;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {{"other", "brimoth-test-v1"}, "brimoth-test-v1"},
      {{"brimoth-test-v1"}, "brimoth-test-v1"},
      {{"other"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    WsClientOptions co;
    co.subprotocols = c.offered;
    auto cl = WsClient::Connect(s.port(), "/ws", co);
    ASSERT_THAT(cl, IsOk());
    EXPECT_EQ((*cl)->HttpStatus(), 101);
    EXPECT_EQ((*cl)->Subprotocol(), c.chosen);
    ASSERT_TRUE((*cl)->Send("hi", false).has_value());
    auto m = (*cl)->Read();
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->data, "hi");
    EXPECT_EQ(m->kind, testing::WsFrame::kText);
  }
}

TEST(WebSocketTest, RefusesForeignOriginAndPlainRequests) {
  auto s = EchoServer({});
  struct Case {
    std::string name, origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"foreign origin", "https://evil.test", 403},
      {"same origin", "http://127.0.0.1", 101},
      {"same origin with path and case", "HTTPS://127.0.0.1/x?y", 101},
      {"origin null", "null", 403},
      {"foreign port", "http://127.0.0.1:1", 403},
      {"no origin", "", 101},
  };
  for (const auto& c : cases) {
    WsClientOptions co;
    co.origin = c.origin;
    auto cl = WsClient::Connect(s.port(), "/ws", co);
    ASSERT_TRUE(cl.has_value()) << c.name;
    EXPECT_EQ((*cl)->HttpStatus(), c.status) << c.name;
  }
  WsClientOptions host_case;
  host_case.host = "LocalHost:1";
  host_case.origin = "http://localhost:1";
  auto cl = WsClient::Connect(s.port(), "/ws", host_case);
  ASSERT_TRUE(cl.has_value());
  EXPECT_EQ((*cl)->HttpStatus(), 101) << "host compared without regard to case";
}

TEST(WebSocketTest, ReadLimitPassesAtTheLimitAndClosesWith1009Beyond) {
  WebSocketOptions o;
  o.read_limit = 70000;
  auto s = EchoServer(o);
  auto cl = WsClient::Connect(s.port(), "/ws");
  ASSERT_TRUE(cl.has_value());
  std::string at(70000, 'a');
  ASSERT_TRUE((*cl)->Send(at).has_value());
  auto m = (*cl)->Read();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->data.size(), 70000u);
  ASSERT_TRUE((*cl)->Send(std::string(70001, 'b')).has_value());
  auto closed = (*cl)->Read();
  ASSERT_THAT(closed, ErrorIs(testing::ErrPeerClosed));
  EXPECT_EQ((*cl)->CloseCode(), kCloseMessageTooBig);
}

// Accepts one socket and hands it to the test thread.
struct OneSocket {
  explicit OneSocket(WebSocketOptions o = {}, bool echo = true)
      : s(AcceptingServer(std::move(o), [this, echo](std::shared_ptr<WebSocket> ws) {
          if (echo) asio::co_spawn(ws->Executor(), Echo(ws), asio::detached);
          got.set_value(ws);
        })) {}
  std::shared_ptr<WebSocket> Wait() { return got.get_future().get(); }

  std::promise<std::shared_ptr<WebSocket>> got;  // before the server, which hands sockets to it
  TestServer s;
};

// A client on `one`'s socket, past the handshake: until its answer is written nothing else is,
// so what a test starts in one strand turn meets an open socket.
struct Opened {
  std::unique_ptr<WsClient> client;
  std::shared_ptr<WebSocket> ws;
};
Opened OpenPastHandshake(OneSocket& one) {
  auto cl = WsClient::Connect(one.s.port(), "/ws");
  EXPECT_TRUE(cl.has_value());
  if (!cl) return {};
  auto ws = one.Wait();
  EXPECT_TRUE(ws->WriteBlocking("0", true));
  EXPECT_TRUE((*cl)->Read());
  return {std::move(*cl), ws};
}

TEST(WebSocketTest, CloseCarriesCodeAndReasonAndIsBounded) {
  OneSocket one;
  auto cl = WsClient::Connect(one.s.port(), "/ws");
  ASSERT_TRUE(cl.has_value());
  auto ws = one.Wait();
  std::promise<Status> closed;
  ws->AsyncClose(4001, "going away now", 5s, [&](Status st) { closed.set_value(st); });
  auto r = (*cl)->Read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ((*cl)->CloseCode(), 4001);
  EXPECT_EQ((*cl)->CloseReason(), "going away now");
  EXPECT_TRUE(closed.get_future().get().has_value());
  // Once closed, sends fail at once.
  std::promise<Status> sent;
  ws->AsyncSend("late", true, 1s, [&](Status s) { sent.set_value(s); });
  auto st = sent.get_future().get();
  ASSERT_THAT(st, ErrorIs(ErrWebSocketClosed));

  // A peer that never answers the close: the close ends at its limit.
  OneSocket two;
  auto silent = WsClient::Connect(two.s.port(), "/ws");
  ASSERT_TRUE(silent.has_value());
  auto ws2 = two.Wait();
  std::promise<Status> bounded;
  ws2->AsyncClose(1000, "bye", 200ms, [&](Status s) { bounded.set_value(s); });
  auto fut = bounded.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto b = fut.get();
  ASSERT_THAT(b, ErrorIs(ErrWebSocketWriteTimeout));
}

TEST(WebSocketTest, DirectWritesGoAheadOfQueuedMessages) {
  OneSocket one({}, /*echo=*/false);
  Opened o = OpenPastHandshake(one);
  WsClient* cl = o.client.get();
  std::shared_ptr<WebSocket> ws = o.ws;
  ASSERT_TRUE(cl);
  std::promise<void> done;
  // One strand turn: "a" starts at once; the direct "d" overtakes "b" and "c".
  asio::dispatch(ws->Executor(), [&] {
    ws->AsyncSend("a", true, 0ns, {});
    ws->AsyncSend("b", true, 0ns, {});
    ws->AsyncSend("c", true, 0ns, {});
    ws->AsyncWriteDirect("d", true, 5s, [&](Status) { done.set_value(); });
  });
  std::string order;
  for (int i = 0; i < 4; ++i) {
    auto m = cl->Read();
    ASSERT_TRUE(m.has_value());
    order += m->data;
  }
  EXPECT_EQ(order, "adbc");
  done.get_future().wait();
}

TEST(WebSocketTest, FullQueueFailsAfterTheWaitAndAMissedDeadlineCloses) {
  WebSocketOptions o;
  o.queue_capacity = 4;
  o.write_timeout = 2s;
  OneSocket one(o, /*echo=*/false);
  auto cl = WsClient::Connect(one.s.port(), "/ws");  // never reads
  ASSERT_TRUE(cl.has_value());
  auto ws = one.Wait();
  const std::string big(1 << 20, 'x');
  // The socket's buffers fill, the writer stalls, then the queue: a send waits 50 ms, fails.
  Status st = Ok();
  int queued = 0;
  while (st) {
    std::promise<Status> p;
    ws->AsyncSend(big, true, 50ms, [&](Status s) { p.set_value(s); });
    st = p.get_future().get();
    if (st) ++queued;
    ASSERT_LT(queued, 1000);
  }
  EXPECT_THAT(st, ErrorIs(ErrWebSocketQueueFull));
  // The stalled write misses its deadline: the socket is closed and every send fails.
  for (;;) {
    std::promise<Status> p;
    ws->AsyncSend("x", true, 50ms, [&](Status s) { p.set_value(s); });
    Status again = p.get_future().get();
    if (!again && again.error().Is(ErrWebSocketClosed)) break;
    std::this_thread::sleep_for(50ms);
  }
}

// The library answers a ping by itself, from inside a read, while queued messages may be
// half written: its pong waits for the write in progress, and neither frame is cut.
TEST(WebSocketTest, APongWaitsForTheMessageBeingWrittenAndLeavesItWhole) {
  WebSocketOptions o;
  o.queue_bytes = 0;  // every message waits in the queue
  OneSocket one(o, /*echo=*/false);
  WsClientOptions co;
  co.receive_buffer = 4096;
  auto cl = WsClient::Connect(one.s.port(), "/ws", co);
  ASSERT_TRUE(cl.has_value());
  auto ws = one.Wait();
  // A read stays outstanding, so the ping is read, and answered, while the writes stall.
  KeepReading(ws);
  // More than the socket's buffers hold: a write stays in progress until the client reads.
  constexpr int kMessages = 8;
  const std::string piece(900000, 'p');
  std::atomic<int> written{0};
  asio::dispatch(ws->Executor(), [&] {
    for (int i = 0; i < kMessages; ++i) {
      ws->AsyncSend(std::string(1, static_cast<char>('a' + i)) + piece, true, 0ns, {},
                    [&](Status st) { written += st ? 1 : 0; });
    }
  });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (written.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE((*cl)->SendPing("p1"));
  std::this_thread::sleep_for(200ms);  // the server reads the ping meanwhile, or later: either way
  for (int i = 0; i < kMessages; ++i) {
    auto m = (*cl)->Read();
    ASSERT_THAT(m, IsOk()) << i;
    ASSERT_EQ(m->data.size(), piece.size() + 1) << i;
    EXPECT_EQ(m->data[0], static_cast<char>('a' + i));
    EXPECT_EQ(m->data.find_first_not_of('p', 1), std::string::npos) << i;
  }
  // The pong came out whole, after some message: the next data still reads.
  ASSERT_TRUE(ws->WriteBlocking("after", true));
  auto after = (*cl)->Read();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->data, "after");
  EXPECT_EQ((*cl)->PongsSeen(), 1);
  EXPECT_EQ(written.load(), kMessages);
}

TEST(WebSocketTest, QueueHoldsItsByteBudgetAndASenderWaitsForRoom) {
  OneSocket one({}, /*echo=*/false);  // 1 MiB of queued messages at most
  Opened o = OpenPastHandshake(one);  // reads only when told
  WsClient* cl = o.client.get();
  std::shared_ptr<WebSocket> ws = o.ws;
  ASSERT_TRUE(cl);
  const std::string piece(300000, 'p');
  // One strand turn: the first message, a small one, goes to the kernel at once, three wait
  // (900,000 bytes), and a fourth would pass the budget, though the queue has slots left.
  std::vector<std::promise<Status>> got(5);
  asio::dispatch(ws->Executor(), [&] {
    for (std::size_t i = 0; i < got.size(); ++i) {
      ws->AsyncSend(std::string(1, static_cast<char>('a' + i)) + (i == 0 ? "" : piece), true, 0ns,
                    [&, i](Status st) { got[i].set_value(st); });
    }
  });
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(got[i].get_future().get()) << i;
  Status full = got[4].get_future().get();
  ASSERT_THAT(full, ErrorIs(ErrWebSocketQueueFull));
  // A sender that may wait gets room once the peer reads; a message over the whole budget goes
  // once the queue is empty.
  std::promise<Status> waited, big;
  ws->AsyncSend("f" + piece, true, 60s, [&](Status st) { waited.set_value(st); });
  ws->AsyncSend(std::string(2 << 20, 'g'), true, 60s, [&](Status st) { big.set_value(st); });
  std::string order;
  for (int i = 0; i < 6; ++i) {
    auto m = cl->Read();
    ASSERT_TRUE(m.has_value()) << i;
    order += m->data.substr(0, 1);
  }
  EXPECT_EQ(order, "abcdfg");
  EXPECT_TRUE(waited.get_future().get());
  EXPECT_TRUE(big.get_future().get());
}

TEST(WebSocketTest, MoveToCarriesAnIdleSocketOntoAnotherStrandWithNothingLost) {
  // Two sockets of one server; the first moves onto the second's strand.
  std::vector<std::promise<std::shared_ptr<WebSocket>>> got(2);
  std::atomic<int> accepted{0};
  auto s = AcceptingServer(
      {}, [&](std::shared_ptr<WebSocket> ws) { got[accepted++].set_value(std::move(ws)); });
  auto moving = WsClient::Connect(s.port(), "/ws");
  ASSERT_TRUE(moving.has_value());
  auto a = got[0].get_future().get();
  auto other = WsClient::Connect(s.port(), "/ws");
  ASSERT_TRUE(other.has_value());
  auto b = got[1].get_future().get();
  auto move = [](const std::shared_ptr<WebSocket>& ws, asio::any_io_executor to) {
    std::promise<Status> p;
    ws->AsyncMoveTo(std::move(to), [&](Status st) { p.set_value(st); });
    return p.get_future().get();
  };

  // Asked for at once (the handshake's answer may still be going out): it waits for that.
  ASSERT_TRUE(move(a, b->Executor()));
  EXPECT_TRUE(a->Executor() == b->Executor());
  // Three messages at once: the read before the next move may take all of them from the kernel.
  ASSERT_TRUE((*moving)->Send("m1"));
  ASSERT_TRUE((*moving)->Send("m2"));
  ASSERT_TRUE((*moving)->Send("m3"));
  auto m1 = a->ReadBlocking();
  ASSERT_TRUE(m1.has_value());
  EXPECT_EQ(m1->data, "m1");

  // A strand of no socket of this server is refused, and the socket stays.
  asio::io_context foreign;
  Status refused = move(a, asio::make_strand(foreign));
  EXPECT_FALSE(refused);
  EXPECT_TRUE(a->Executor() == b->Executor());

  // Back to a strand of its own; a send started in the same strand turn, after the move, follows
  // the socket there.
  // A new strand on the I/O thread of the first.
  auto& io = static_cast<asio::io_context&>(asio::query(a->Executor(), asio::execution::context));
  auto home = asio::make_strand(io);
  std::promise<Status> moved, sent;
  asio::dispatch(a->Executor(), [&] {
    a->AsyncMoveTo(home, [&](Status st) { moved.set_value(st); });
    a->AsyncSend("after", true, 1s, [&](Status st) { sent.set_value(st); });
  });
  ASSERT_TRUE(moved.get_future().get());
  EXPECT_TRUE(sent.get_future().get());
  EXPECT_TRUE(a->Executor() == asio::any_io_executor(home));
  for (const char* want : {"m2", "m3"}) {
    auto m = a->ReadBlocking();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, want);
  }
  auto after = (*moving)->Read();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->data, "after");

  // Busy: with a read pending the socket stays, and the read still gets the next message.
  std::promise<Result<WebSocketMessage>> pending;
  a->AsyncRead([&](Result<WebSocketMessage> m) { pending.set_value(std::move(m)); });
  Status busy = move(a, b->Executor());
  ASSERT_THAT(busy, ErrorIs(ErrWebSocketBusy));
  EXPECT_TRUE(a->Executor() == asio::any_io_executor(home));
  ASSERT_TRUE((*moving)->Send("m4"));
  auto m4 = pending.get_future().get();
  ASSERT_TRUE(m4.has_value());
  EXPECT_EQ(m4->data, "m4");
  // The other socket was never touched.
  ASSERT_TRUE(b->WriteBlocking("b", true));
  auto fromB = (*other)->Read();
  ASSERT_TRUE(fromB.has_value());
  EXPECT_EQ(fromB->data, "b");
}

TEST(WebSocketTest, CloseAfterQueueWritesTheQueueThenTheLastMessageWithinItsLimit) {
  OneSocket one({}, /*echo=*/false);
  Opened o = OpenPastHandshake(one);
  WsClient* cl = o.client.get();
  std::shared_ptr<WebSocket> ws = o.ws;
  ASSERT_TRUE(cl);
  // More than the sockets' buffers hold while the peer does not read: most of it is queued.
  const std::string piece(200000, 'q');
  std::promise<Status> closed, late;
  asio::dispatch(ws->Executor(), [&] {
    for (int i = 0; i < 5; ++i) {
      ws->AsyncSend(std::string(1, static_cast<char>('a' + i)) + piece, true, 0ns, {});
    }
    ws->AsyncCloseAfterQueue("last", true, 4001, "done", 60s,
                             [&](Status st) { closed.set_value(st); });
    // Nothing is admitted behind the close.
    ws->AsyncSend("x", true, 1s, [&](Status st) { late.set_value(st); });
  });
  Status refused = late.get_future().get();
  ASSERT_THAT(refused, ErrorIs(ErrWebSocketClosed));
  std::string order;
  for (int i = 0; i < 6; ++i) {
    auto m = cl->Read();
    ASSERT_TRUE(m.has_value()) << i;
    order += m->data.substr(0, 1);
  }
  EXPECT_EQ(order, "abcdel");
  ASSERT_FALSE(cl->Read().has_value());
  EXPECT_EQ(cl->CloseCode(), 4001);
  EXPECT_TRUE(closed.get_future().get());

  // A peer that never reads: past the limit the socket is closed and the close fails.
  OneSocket stuck({}, /*echo=*/false);
  Opened idle = OpenPastHandshake(stuck);
  ASSERT_TRUE(idle.client);
  std::shared_ptr<WebSocket> ws2 = idle.ws;
  std::promise<Status> cut;
  asio::dispatch(ws2->Executor(), [&] {
    for (int i = 0; i < 5; ++i) ws2->AsyncSend(piece, true, 0ns, {});
    ws2->AsyncCloseAfterQueue({}, true, 1000, "", 200ms, [&](Status st) { cut.set_value(st); });
  });
  Status st = cut.get_future().get();
  ASSERT_THAT(st, ErrorIs(ErrWebSocketClosed));
}

TEST(WebSocketTest, PingCompletesOnPongOrFailsAtItsLimit) {
  OneSocket one;  // the echo keeps a read outstanding, which is what sees pongs
  auto cl = WsClient::Connect(one.s.port(), "/ws");
  ASSERT_TRUE(cl.has_value());
  auto ws = one.Wait();
  auto ping = [&](std::chrono::nanoseconds limit) {
    auto p = std::make_shared<std::promise<Status>>();
    ws->AsyncPing(limit, [p](Status s) { p->set_value(s); });
    // The client answers pings while it waits for data.
    (void)(*cl)->Read(300ms);  // times out: only the ping comes
    return p->get_future().get();
  };
  EXPECT_TRUE(ping(10s).has_value());
  (*cl)->SetAnswerPings(false);
  Status late = ping(200ms);
  ASSERT_THAT(late, ErrorIs(ErrWebSocketPingTimeout));
  EXPECT_EQ((*cl)->PingsSeen(), 2);
}

// Only the pong that echoes a ping's own payload answers it (with every ping before it): the
// pong of an earlier ping, or one sent unasked, proves nothing about what the peer read since.
TEST(WebSocketTest, APingIsAnsweredOnlyByThePongThatEchoesIt) {
  OneSocket one;  // the echo keeps a read outstanding, which is what sees pongs
  WsClientOptions co;
  co.answer_pings = false;
  auto connected = WsClient::Connect(one.s.port(), "/ws", co);
  ASSERT_TRUE(connected.has_value());
  WsClient& cl = **connected;
  auto ws = one.Wait();
  std::promise<Status> first, second;
  ws->AsyncPing(60s, [&](Status st) { first.set_value(st); });
  ws->AsyncPing(60s, [&](Status st) { second.set_value(st); });
  auto fa = first.get_future();
  auto fb = second.get_future();
  for (int i = 0; i < 100 && cl.PingPayloads().size() < 2; ++i) (void)cl.Read(100ms);
  ASSERT_EQ(cl.PingPayloads().size(), 2u);
  EXPECT_NE(cl.PingPayloads()[0], cl.PingPayloads()[1]);
  // The echo of a message sent after a pong comes once the server has read that pong.
  auto pongThenSync = [&](std::string_view pong) {
    ASSERT_TRUE(cl.SendPong(pong));
    ASSERT_TRUE(cl.Send("sync"));
    auto echoed = cl.Read();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->data, "sync");
  };
  pongThenSync("");
  pongThenSync("unasked");
  EXPECT_EQ(fa.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(fb.wait_for(0s), std::future_status::timeout);
  pongThenSync(cl.PingPayloads()[0]);
  ASSERT_EQ(fa.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(fa.get().has_value());
  EXPECT_EQ(fb.wait_for(0s), std::future_status::timeout);
  pongThenSync(cl.PingPayloads()[1]);
  ASSERT_EQ(fb.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(fb.get().has_value());
}

// A peer that closes while a flood is being written: the server's answer to its close is the
// last frame it gets. The batch being written when the close was read goes first, whole; what
// was still queued fails, so only what the peer received was reported written.
TEST(WebSocketTest, NoDataFrameFollowsTheAnswerToAPeersCloseDuringAFlood) {
  constexpr int kRounds = 30;
  constexpr int kMessages = 3000;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    OneSocket one({}, /*echo=*/false);
    WsClientOptions co;
    co.receive_buffer = 4096;  // the writes stall, so a batch is in flight when the close comes
    auto connected = WsClient::Connect(one.s.port(), "/ws", co);
    ASSERT_TRUE(connected.has_value());
    WsClient& cl = **connected;
    auto ws = one.Wait();
    // A read outstanding, which is what reads the peer's close.
    KeepReading(ws);
    struct Counts {
      std::mutex mu;
      std::condition_variable cv;
      int settled = 0;  // messages whose fate is known
      int written = 0;
    };
    auto counts = std::make_shared<Counts>();
    auto settle = [counts](bool written) {
      std::lock_guard lk(counts->mu);
      ++counts->settled;
      counts->written += written ? 1 : 0;
      counts->cv.notify_all();
    };
    asio::dispatch(ws->Executor(), [ws, settle] {
      for (int i = 0; i < kMessages; ++i) {
        ws->AsyncSend(
            std::string(1000, 'm'), true, 60s,
            [settle](Status st) {
              if (!st) settle(false);  // never queued
            },
            [settle](Status st) { settle(st.has_value()); });
      }
    });
    int received = 0;
    for (; received < 10; ++received) ASSERT_TRUE(cl.Read().has_value());
    ASSERT_TRUE(cl.SendClose(1000, "bye"));
    for (;;) {
      auto m = cl.Read();
      if (!m) {
        ASSERT_THAT(m, ErrorIs(testing::ErrPeerClosed));
        break;
      }
      ++received;
    }
    int after = 0;
    while (cl.Read(5s).has_value()) ++after;  // until the end of the stream
    EXPECT_EQ(after, 0) << "data frames after the close frame";
    std::unique_lock lk(counts->mu);
    ASSERT_TRUE(counts->cv.wait_for(lk, 30s, [&] { return counts->settled == kMessages; }));
    EXPECT_EQ(counts->written, received);
  }
}

TEST(WebSocketTest, ShutdownDoesNotWaitAndCallsFailOnceTheServerIsGone) {
  OneSocket one;
  auto cl = WsClient::Connect(one.s.port(), "/ws");
  ASSERT_TRUE(cl.has_value());
  auto ws = one.Wait();
  ws->Authenticated();  // a drain closes the others at once (see below)
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  EXPECT_TRUE(one.s.Shutdown(ctx).has_value());
  ASSERT_TRUE((*cl)->Send("after shutdown").has_value());
  auto m = (*cl)->Read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "after shutdown");
  cancel();

  EXPECT_TRUE(ws->WriteBlocking("before", false).has_value());
  one.s.Stop();
  Status st = ws->WriteBlocking("after", false);
  ASSERT_THAT(st, ErrorIs(ErrWebSocketClosed));
  EXPECT_FALSE(ws->ReadBlocking().has_value());
}

// A drain closes at once the sockets whose peers have not authenticated: anyone can open one,
// and its handler, waiting to learn who the peer is, would hold the stop. The others stay.
TEST(WebSocketTest, ShutdownClosesTheSocketsOfPeersNotYetAuthenticated) {
  auto s = TestServer::EndsAtOnce([](ResponseWriter& w, Request& r) {
    auto ws = WebSocket::Accept(w, r, {});
    if (!ws) return;
    if (r.path == "/known") (*ws)->Authenticated();
    asio::co_spawn((*ws)->Executor(), Echo(*ws), asio::detached);
  });
  auto known = WsClient::Connect(s.port(), "/known");
  auto unknown = WsClient::Connect(s.port(), "/unknown");
  ASSERT_THAT(known, IsOk());
  ASSERT_THAT(unknown, IsOk());
  ASSERT_EQ((*known)->HttpStatus(), 101);
  ASSERT_EQ((*unknown)->HttpStatus(), 101);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  EXPECT_THAT(s.Shutdown(ctx), IsOk());
  cancel();
  ASSERT_THAT((*known)->Send("known"), IsOk());
  auto echoed = (*known)->Read();
  ASSERT_THAT(echoed, IsOk());
  EXPECT_EQ(echoed->data, "known");
  (void)(*unknown)->Send("unknown");  // may fail: the socket is closed
  EXPECT_FALSE((*unknown)->Read().has_value()) << "the unauthenticated socket outlived the drain";
}

// Holds the socket until the coroutine is resumed, which a timer an hour away never does.
asio::awaitable<void> HoldOnATimer(std::shared_ptr<WebSocket> ws) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  (void)ws;
}

// A socket whose coroutine waits on something no abort reaches when the server goes: the
// server's I/O contexts let go of that wait, and with it of the socket, which otherwise holds
// them in turn, so neither would ever be freed.
TEST(WebSocketTest, TheServerGoingLetsGoOfASocketItsCoroutineStillHolds) {
  std::weak_ptr<WebSocket> held;
  {
    OneSocket one({}, false);
    auto cl = WsClient::Connect(one.s.port(), "/ws");
    ASSERT_TRUE(cl.has_value());
    auto ws = one.Wait();
    held = ws;
    asio::co_spawn(ws->Executor(), HoldOnATimer(ws), asio::detached);
    ws.reset();
    one.s.Stop();
  }
  EXPECT_TRUE(held.expired());
}

// A handed-over socket keeps its place in the server's total for as long as it is open, and in
// its address's bound until its peer has authenticated: sockets of unknown peers from one
// address stay bounded, those of known peers count in all only, and past a bound an upgrade is
// refused at once.
TEST(WebSocketTest, UpgradedSocketsCountInTheBoundsWhileOpenAndUntilAuthenticated) {
  ServerOptions opts;
  opts.read_header_timeout = 120s;
  opts.max_connections_per_address = 2;
  opts.max_connections = 4;
  auto s = TestServer::EndsAtOnce(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/healthz") return w.Write("ok");
        auto ws = WebSocket::Accept(w, r, {});
        if (!ws) return;
        if (r.path == "/known") (*ws)->Authenticated();
        asio::co_spawn((*ws)->Executor(), Echo(*ws), asio::detached);
      },
      opts);
  auto known = WsClient::Connect(s.port(), "/known");
  ASSERT_TRUE(known.has_value());
  ASSERT_EQ((*known)->HttpStatus(), 101);
  auto unknown = WsClient::Connect(s.port(), "/unknown");
  ASSERT_TRUE(unknown.has_value());
  ASSERT_EQ((*unknown)->HttpStatus(), 101);

  // 127.0.0.1 holds the unknown socket and, once the known one has left its bound, this.
  auto first = HeldConnection::OpenSoon(s.port(), "127.0.0.1");
  ASSERT_NE(first, nullptr) << "the authenticated socket kept its address's place";
  EXPECT_EQ(HeldConnection::Open(s.port(), "127.0.0.1"), nullptr)
      << "the unknown socket left its address's bound";
  auto over = WsClient::Connect(s.port(), "/unknown");
  EXPECT_TRUE(!over.has_value() || (*over)->HttpStatus() != 101) << "an upgrade past the bound";
  // Three in all; the fourth place is the last.
  auto second = HeldConnection::Open(s.port(), "127.0.0.2");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(HeldConnection::Open(s.port(), "127.0.0.3"), nullptr)
      << "the upgraded sockets left the total";

  // Closed, each gives its places back.
  ASSERT_TRUE((*unknown)->Close(1000, "bye").has_value());
  auto again = HeldConnection::OpenSoon(s.port(), "127.0.0.1");
  EXPECT_NE(again, nullptr) << "the closed socket kept its address's place";
  again.reset();
  ASSERT_TRUE((*known)->Close(1000, "bye").has_value());
  EXPECT_NE(HeldConnection::OpenSoon(s.port(), "127.0.0.3"), nullptr)
      << "the closed socket kept its place";
}

}  // namespace websocket_test
}  // namespace
}  // namespace brimoth::net
