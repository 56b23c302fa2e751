// The socket under a WebSocket stream. Every write it is given is written whole, after the ones
// given before it have ended, so writers that share the socket never interleave their bytes:
// the stream's own writes (the handshake's answer, pongs, the close) and frames the connection
// builds itself and writes straight to this layer, several in one system call. Everything runs
// on the socket's strand.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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
          // The stream frames its own close in one piece that begins with the FIN bit and the
          // close opcode.
          auto first = boost::asio::buffer_sequence_begin(bufs);
          if (first != boost::asio::buffer_sequence_end(bufs)) {
            const boost::asio::const_buffer b = *first;
            if (b.size() > 0 && *static_cast<const unsigned char*>(b.data()) == 0x88) {
              close_given_ = true;
            }
          }
          if (!busy_) return start(bufs, std::move(handler));
          // Waits its turn; rare (a pong or the close behind frames being written), so the
          // copy of its buffer list and its allocation do not matter.
          waiting_.push_back(std::make_unique<Queued<decltype(handler)>>(bufs, std::move(handler)));
        },
        token, buffers);
  }

  // Writes all of `buffers` in its turn, as async_write_some does, telling `progress` after
  // every system call that took bytes how many of them the kernel has taken so far, and `done`
  // at the end (never from inside this call). The buffer list must stay valid until then, and
  // `owner` (the caller's object) is held while a wait for room is outstanding. Meanwhile Nudge
  // tries the write again at once: the kernel takes bytes as soon as its send buffer has room,
  // but wakes a writer that waits only once a large part of it is free again, which for a big
  // buffer and a slow reader may take a second.
  void WriteTracked(BufferSpan buffers, std::shared_ptr<void> owner,
                    std::function<void(std::size_t)> progress,
                    std::function<void(boost::system::error_code)> done) {
    Tracked t{buffers, std::move(owner), std::move(progress), std::move(done)};
    if (!busy_) return StartTracked(std::move(t));
    waiting_.push_back(std::make_unique<TrackedTurn>(std::move(t)));
  }
  // Tries the tracked write in progress again now; nothing when none runs.
  void Nudge() {
    if (tracked_ && !tracked_->finished) Attempt(/*initiating=*/false);
  }

  // Whether a write is in progress or waiting, or a wait for room is still outstanding.
  bool Busy() const { return busy_ || waiting_room_; }
  // Whether the stream has given this layer a close frame (its own close, its answer to the
  // peer's, or a close for a protocol error): no data frame may follow it.
  bool CloseGiven() const { return close_given_; }

 private:
  struct Tracked {
    BufferSpan buffers;
    std::shared_ptr<void> owner;
    std::function<void(std::size_t)> progress;
    std::function<void(boost::system::error_code)> done;
    std::size_t taken = 0;
    std::size_t total = 0;
    bool finished = false;
  };

  void StartTracked(Tracked t) {
    busy_ = true;
    for (const auto& b : t.buffers) t.total += b.size();
    tracked_ = std::move(t);
    Attempt(/*initiating=*/true);
  }

  // Sends what is left without blocking until the kernel takes no more; then one wait for room.
  void Attempt(bool initiating) {
    Tracked& t = *tracked_;
    while (t.taken < t.total) {
      std::array<iovec, kMaxPieces> iov;
      std::size_t n = 0;
      std::size_t skip = t.taken;
      for (const auto& b : t.buffers) {
        if (skip >= b.size()) {
          skip -= b.size();
          continue;
        }
        if (n == iov.size()) break;
        iov[n].iov_base = const_cast<char*>(static_cast<const char*>(b.data()) + skip);
        iov[n].iov_len = b.size() - skip;
        skip = 0;
        ++n;
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n;
      const ssize_t k = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitForRoom();
      if (k < 0) {
        return Finish(boost::system::error_code(errno, boost::system::system_category()),
                      initiating);
      }
      t.taken += static_cast<std::size_t>(k);
      t.progress(t.taken);
    }
    Finish({}, initiating);
  }

  void WaitForRoom() {
    if (waiting_room_) return;  // the one outstanding serves whichever write is current
    waiting_room_ = true;
    socket_.async_wait(next_layer_type::wait_write,
                       [this, owner = tracked_->owner](boost::system::error_code ec) {
                         waiting_room_ = false;
                         if (!tracked_ || tracked_->finished) return;
                         if (ec) return Finish(ec, false);
                         Attempt(false);
                       });
  }

  void Finish(boost::system::error_code ec, bool initiating) {
    tracked_->finished = true;
    auto end = [this, ec] {
      auto done = std::move(tracked_->done);
      auto owner = std::move(tracked_->owner);
      tracked_.reset();
      busy_ = false;
      // As for the other writes: the next waiting one starts before this one's handler runs.
      next();
      done(ec);
    };
    if (initiating) return boost::asio::post(socket_.get_executor(), std::move(end));
    end();
  }

  static constexpr std::size_t kMaxPieces = 64;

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
  struct TrackedTurn final : Waiting {
    explicit TrackedTurn(Tracked t) : tracked(std::move(t)) {}
    void Start(OrderedSocket& s) override { s.StartTracked(std::move(tracked)); }
    Tracked tracked;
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
  bool close_given_ = false;
  bool waiting_room_ = false;
  std::optional<Tracked> tracked_;  // the tracked write in progress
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
