/*
 * Turns an upgrade request into a WebSocket echo by taking the raw connection out of the response
 * writer and spawning a detached coroutine on the socket's own executor, which then owns the
 * connection until a step fails.
 */
#include "bench/relay/plain_echo.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>

#include "src/net/testing/raw_connection.hpp"

namespace brimoth::relaybench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Errors are values here, as in the relay's own coroutines: the client's close ends the loop.
asio::awaitable<void> PlainEcho(std::shared_ptr<net::testing::RawConnection> up) {
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  websocket::stream<asio::ip::tcp::socket> ws(std::move(up->Socket()));
  ws.auto_fragment(false);  // as net::WebSocket: whole messages
  ws.read_message_max(1 << 20);
  auto [accepted] = co_await ws.async_accept(up->Request(), kNoThrow);
  if (accepted) co_return;
  beast::flat_buffer buf;
  for (;;) {
    auto [readErr, n] = co_await ws.async_read(buf, kNoThrow);
    if (readErr) co_return;
    // The reply repeats the received message's type, text or binary.
    ws.binary(ws.got_binary());
    auto [writeErr, m] = co_await ws.async_write(buf.data(), kNoThrow);
    if (writeErr) co_return;
    // Only after the write, which sends from this memory; without it the next read would append,
    // and a second 100-byte message would go back as 200 bytes.
    buf.consume(buf.size());
  }
}

}  // namespace

bool ServePlainEcho(net::ResponseWriter& w) {
  std::shared_ptr<net::testing::RawConnection> conn = net::testing::TakeRawConnection(w);
  if (!conn) return false;
  // Fetched first, because the call below moves conn away in the same argument list.
  auto ex = conn->Socket().get_executor();
  asio::co_spawn(ex, PlainEcho(std::move(conn)), asio::detached);
  return true;
}

}  // namespace brimoth::relaybench
