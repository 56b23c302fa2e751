// The socket under a WebSocket stream. Every write it is given is written whole, after the ones
// given before it have ended, so writers that share the socket never interleave their bytes:
// the stream's own writes (the handshake's answer, pongs, the close) and frames the connection
// builds itself and writes straight to this layer, several in one system call. Everything runs
// on the socket's strand.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace brimoth::net::detail {

// A buffer sequence over buffers held elsewhere: copying it copies two words, where a vector
// would be copied into each write operation.
struct BufferSpan {
  const boost::asio::const_buffer* first = nullptr;
  std::size_t count = 0;
  const boost::asio::const_buffer* begin() const { return first; }
  const boost::asio::const_buffer* end() const { return first + count; }
};

class OrderedSocket {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;

  explicit OrderedSocket(next_layer_type s) : socket_(std::move(s)) {}

  next_layer_type& next_layer() { return socket_; }
  const next_layer_type& next_layer() const { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Writes all of `buffers` once every write given earlier has ended, and completes with their
  // whole size (or the error that ended it). The bytes must stay valid until then; the buffer
  // sequence itself is copied.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          if (!busy_) return start(bufs, std::move(handler));
          // Waits its turn; rare (a pong or the close behind frames being written), so the
          // copy of its buffer list and its allocation do not matter.
          waiting_.push_back(std::make_unique<Queued<decltype(handler)>>(bufs, std::move(handler)));
        },
        token, buffers);
  }

  bool Busy() const { return busy_; }

 private:
  // A write that waits for the one in progress: its buffer list and its handler.
  struct Waiting {
    virtual ~Waiting() = default;
    virtual void Start(OrderedSocket& s) = 0;
  };
  template <class H>
  struct Queued final : Waiting {
    template <class Buffers>
    Queued(const Buffers& bufs, H&& h) : handler(std::move(h)) {
      for (auto it = boost::asio::buffer_sequence_begin(bufs);
           it != boost::asio::buffer_sequence_end(bufs); ++it) {
        buffers.emplace_back(*it);
      }
    }
    void Start(OrderedSocket& s) override {
      s.start(BufferSpan{buffers.data(), buffers.size()}, std::move(handler));
    }
    std::vector<boost::asio::const_buffer> buffers;
    H handler;
  };

  template <class Buffers, class H>
  void start(const Buffers& buffers, H handler) {
    busy_ = true;
    auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
    boost::asio::async_write(
        socket_, buffers,
        boost::asio::bind_executor(ex, [this, h = std::move(handler)](boost::system::error_code ec,
                                                                      std::size_t n) mutable {
          busy_ = false;
          // The next waiting write starts before this one's handler runs, which may give
          // another: the order of arrival holds.
          next();
          std::move(h)(ec, n);
        }));
  }

  void next() {
    if (waiting_.empty()) return;
    // Kept until the next one starts: its buffer list is the write's.
    current_ = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    current_->Start(*this);
  }

  next_layer_type socket_;
  bool busy_ = false;
  std::vector<std::unique_ptr<Waiting>> waiting_;
  std::unique_ptr<Waiting> current_;
};

// The closing handshake's end on the socket beneath, as for a plain socket.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, OrderedSocket& s, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, s.next_layer(),
                                          std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, OrderedSocket& s,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, s.next_layer(), ec);
}

}  // namespace brimoth::net::detail
