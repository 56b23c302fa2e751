// The WebSocket echo baseline of every relay figure: a plain coroutine echo written directly on
// the WebSocket library and the same echo over net::WebSocket, both behind one net::Server (same
// I/O threads), in a child process whose CPU time is read from /proc. The client runs in this
// process. Two scenarios, each run plain and wrapped in turns:
//   bulk:  64 KiB messages on 4 connections, bytes per second;
//   small: 100-byte messages on 100 connections, messages per server CPU-second.
// Usage: brimoth_relay_ws_echo [seconds per run, default 2] [--server-cpus LIST]
// LIST (as taskset's: "2-3", "2,3") pins the server to those CPUs; the client stays on this
// process's own, so the two never share a core.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/plain_echo.hpp"
#include "src/base/allocator.hpp"
#include "src/net/server.hpp"
#include "src/net/websocket.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// ----- server (child process) ---------------------------------------------------------------

asio::awaitable<void> WrappedEcho(std::shared_ptr<brimoth::net::WebSocket> ws) {
  // The reply is awaited before the next read, so a connection has one message in hand at a time,
  // the same pattern as PlainEcho. A missing message or a false result from Send ends the
  // coroutine.
  for (;;) {
    auto m = co_await ws->Read();
    if (!m) co_return;
    auto echo = ws->Send(std::move(m->data), m->binary, 100ms);  // see websocket_test.cpp
    if (!co_await std::move(echo)) co_return;
  }
}

// Runs in the forked child and never returns. Failures leave through _Exit, which skips the exit
// handlers and stdio buffers copied from the parent.
[[noreturn]] void Serve(int portPipe) {
  brimoth::KeepFreedMemoryForReuse();  // as the server's own main
  brimoth::net::ServerOptions o;
  o.io_threads = 2;
  o.handler = [](brimoth::net::ResponseWriter& w, brimoth::net::Request& r) {
    // Only this exact path gets the plain echo; every other one, "/wrapped" included, is upgraded
    // through net::WebSocket.
    if (r.path == "/plain") return (void)brimoth::relaybench::ServePlainEcho(w);
    brimoth::net::WebSocketOptions wo;
    auto ws = brimoth::net::WebSocket::Accept(w, r, wo);
    // The coroutine receives its own shared_ptr, so the socket outlives this handler, which
    // returns without waiting for the echo.
    if (ws) asio::co_spawn((*ws)->Executor(), WrappedEcho(*ws), asio::detached);
  };
  // Port 0 lets the kernel pick a free port, which is why the number has to travel back through
  // the pipe.
  auto l = brimoth::net::Listener::Listen("127.0.0.1", 0);
  if (!l) std::_Exit(2);
  std::uint16_t port = l->Port();
  brimoth::net::Server server(std::move(o));
  if (!server.Start(std::move(*l))) std::_Exit(2);
  // Sent only after Start has succeeded, so the parent cannot connect too early: its read blocks
  // until these two bytes arrive.
  if (::write(portPipe, &port, sizeof(port)) != sizeof(port)) std::_Exit(2);
  ::close(portPipe);
  for (;;) ::pause();  // until the parent kills us
}

// "2-3" or "2,3,5-6" as a CPU set; false when malformed or empty.
bool ParseCpus(const std::string& list, cpu_set_t& set) {
  // The list is split at commas and each part is a number or a range: "2,5-6" sets 2, 5 and 6. The
  // set may be partly filled when false is returned, so it is usable only on true.
  CPU_ZERO(&set);
  std::istringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    int first = -1, last = -1;
    char dash = 0;
    std::istringstream range(part);
    if (!(range >> first)) return false;
    // A part without a dash is a range of one CPU.
    last = first;
    if (range >> dash && (dash != '-' || !(range >> last))) return false;
    // Rejects negative and reversed ranges such as "3-2", and keeps CPU_SET below within the fixed
    // size of the mask.
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  }
  return CPU_COUNT(&set) > 0;
}

// User plus system time of the whole process, all its threads included, since it started; callers
// subtract two readings.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses and may itself contain spaces or
  // parentheses, so counting starts after the last ')'. Skipping it and one space lands on field
  // 3, hence the loop's first index.
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The fields count clock ticks: at 100 ticks a second, utime 150 and stime 50 give 2.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ----- client -------------------------------------------------------------------------------

struct Totals {
  // Atomic because clients finishing on either of Drive's two threads add to them.
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
};

// Errors are values: a failed step ends this connection's part of the run, and says why.
asio::awaitable<void> Client(std::uint16_t port, std::string path, std::size_t size,
                             std::chrono::steady_clock::time_point until, Totals& t) {
  constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  // No strand is needed although two threads run the loop: this coroutine has one operation
  // outstanding at a time, so the stream is not used from both at once.
  websocket::stream<tcp::socket> ws(ex);
  auto failed = [](const char* step, const boost::system::error_code& ec) {
    std::fprintf(stderr, "client: %s: %s\n", step, ec.message().c_str());
  };
  auto [connected] =
      co_await ws.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, kNoThrow);
  if (connected) co_return failed("connect", connected);
  // Turns Nagle's algorithm off, so a small frame is not held back waiting for an acknowledgement.
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.auto_fragment(false);
  ws.read_message_max(1 << 20);
  auto [upgraded] = co_await ws.async_handshake("127.0.0.1", path, kNoThrow);
  if (upgraded) co_return failed("handshake", upgraded);
  ws.binary(true);
  std::string msg(size, 'x');
  beast::flat_buffer buf;
  std::uint64_t n = 0;
  // One round trip at a time, so messages in flight never exceed the number of connections. The
  // deadline is tested between round trips only; one begun just before it still completes and
  // counts.
  while (std::chrono::steady_clock::now() < until) {
    auto [writeErr, w] = co_await ws.async_write(asio::buffer(msg), kNoThrow);
    if (writeErr) co_return failed("write", writeErr);
    auto [readErr, r] = co_await ws.async_read(buf, kNoThrow);
    if (readErr) co_return failed("read", readErr);
    // Compares the length, not the content.
    if (buf.size() != size) {
      std::fprintf(stderr, "client: short echo\n");
      co_return;
    }
    buf.consume(buf.size());
    ++n;
  }
  // Reached only when the loop ran to its deadline: a connection that failed earlier adds nothing
  // to the totals. A thousand 100-byte messages add 200000 bytes.
  t.messages += n;
  t.bytes += n * size * 2;  // both ways
  auto [closed] = co_await ws.async_close(websocket::close_code::normal, kNoThrow);
  if (closed) failed("close", closed);
}

// Wall time is the client's and CPU time the server's. One value holds a single Drive, or the sum
// of several in main.
struct Run {
  double seconds = 0, cpu = 0;
  std::uint64_t messages = 0, bytes = 0;
};

// Runs one load of conns clients against path and returns when the last has finished, with the
// server's CPU use taken as the difference of two readings.
Run Drive(pid_t server, std::uint16_t port, const std::string& path, std::size_t size, int conns,
          std::chrono::milliseconds length) {
  asio::io_context io;
  Totals t;
  auto start = std::chrono::steady_clock::now() + 200ms;  // connections set up first
  auto until = start + length;
  for (int i = 0; i < conns; ++i) {
    // Only queues the client; nothing connects until a thread calls io.run. The coroutine keeps a
    // reference to t, which the joins below keep alive long enough.
    asio::co_spawn(io, Client(port, path, size, until, t), asio::detached);
  }
  // Wakes 50 ms after start was computed, so the measured window is about length plus 150 ms, 2.15
  // s for the default, and includes connects, handshakes and closes.
  std::this_thread::sleep_until(start - 150ms);
  double cpu0 = CpuSeconds(server);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // run returns once no client is left, so the joins need no stop call.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& th : threads) th.join();
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = CpuSeconds(server) - cpu0;
  r.messages = t.messages;
  r.bytes = t.bytes;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds length(2000);
  std::optional<cpu_set_t> serverCpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server-cpus" && i + 1 < argc) {
      cpu_set_t set;
      if (!ParseCpus(argv[++i], set)) {
        std::fprintf(stderr, "--server-cpus: not a CPU list: %s\n", argv[i]);
        return 2;
      }
      serverCpus = set;
    } else {
      length = std::chrono::milliseconds(std::atoi(argv[i]) * 1000);
    }
  }
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  // Forked before this process creates any thread, since fork copies only the calling one.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Before the server starts its threads, which inherit the mask.
    if (serverCpus && sched_setaffinity(0, sizeof(*serverCpus), &*serverCpus) != 0) {
      std::_Exit(2);
    }
    Serve(fds[1]);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  // The parent's write end is closed above, so a child that exits early makes this read return 0
  // instead of blocking forever.
  if (::read(fds[0], &port, sizeof(port)) != sizeof(port)) return 1;

  struct Scenario {
    const char* name;
    std::size_t size;
    int conns;
  };
  const Scenario scenarios[] = {{"bulk 64 KiB x 4", 64 * 1024, 4}, {"small 100 B x 100", 100, 100}};
  int failed = 0;
  for (const auto& sc : scenarios) {
    Run plain, wrapped;
    // Both paths run in each round, so a slow change in the machine's load falls on both sides.
    for (int round = 0; round < 2; ++round) {
      for (const char* path : {"/plain", "/wrapped"}) {
        Run r = Drive(child, port, path, sc.size, sc.conns, length);
        // Times and counts are summed and divided only at the end, so the figures are rates over
        // all rounds, not averages of rates.
        Run& acc = std::string(path) == "/plain" ? plain : wrapped;
        acc.seconds += r.seconds;
        acc.cpu += r.cpu;
        acc.messages += r.messages;
        acc.bytes += r.bytes;
      }
    }
    auto show = [&](const char* what, const Run& r) {
      std::printf("%-18s %-8s %10.1f MiB/s %10.0f msg/s %10.0f msg per server CPU-s\n", sc.name,
                  what, r.bytes / r.seconds / (1 << 20), r.messages / r.seconds,
                  r.cpu > 0 ? r.messages / r.cpu : 0.0);
    };
    show("plain", plain);
    show("wrapped", wrapped);
    double bytesRatio = (wrapped.bytes / wrapped.seconds) / (plain.bytes / plain.seconds);
    // Above 1 means the wrapped echo handles more messages for the same server CPU time; 900
    // against 1000 per second prints 0.90x.
    double cpuRatio = (wrapped.messages / wrapped.cpu) / (plain.messages / plain.cpu);
    std::printf("%-18s ratio    bytes/s %.2fx   msg per server CPU-s %.2fx (target >= 0.90x)\n",
                sc.name, bytesRatio, cpuRatio);
    // The exit status reports only a side that echoed nothing; the ratio is printed, not enforced.
    if (plain.messages == 0 || wrapped.messages == 0) failed = 1;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return failed;
}
