/*
 * Spawns a child with pipes as its standard input and output and exchanges newline-ended text with
 * it. Start fills in the process id and the parent's two pipe ends; ReadLine and WriteLine use one
 * end each, and stop gives up all three. The value -1 marks a handle that is not owned, so
 * stopping a moved-from or already stopped object does nothing.
 */
#include "src/base/testing/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;

namespace brimoth {

Result<PeerProcess> PeerProcess::Start(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error::New("peer: no program"));
  const std::string& program = argv.front();
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return Fail(Error::New("peer " + program + ": pipe failed"));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return Fail(Error::New("peer " + program + ": pipe failed"));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies at 0 and 1 do not inherit O_CLOEXEC, so they stay open in the peer while the
  // original pipe descriptors close.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The test's own descriptors must not live on in the peer: a socket held open there would
  // never send its FIN.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // posix_spawn wants mutable, null-terminated pointers. They point into `args`, which must stay
  // unchanged until the call is done.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the peer's ends: with out[1] still open here, ReadLine
  // would never see end of file after the peer exits.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return Fail(Error::New("peer " + program + ": cannot start"));
  }
  PeerProcess p;
  p.pid_ = pid;
  p.in_ = in[1];
  p.out_ = out[0];
  return p;
}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)),
      scanned_(std::exchange(other.scanned_, 0)) {}

// Stops the process this object already owns before taking over the other, so an assignment may
// block as long as a destructor does.
PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    buffered_ = std::move(other.buffered_);
    scanned_ = std::exchange(other.scanned_, 0);
  }
  return *this;
}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::stop() {
  // Both pipes close before the wait, so a peer blocked on writing to a full pipe gets an error
  // instead of sitting out the whole grace period.
  if (in_ >= 0) close(std::exchange(in_, -1));
  if (out_ >= 0) close(std::exchange(out_, -1));
  const pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0) return;
  for (int i = 0; i < 1500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

Result<std::string> PeerProcess::ReadLine(std::chrono::milliseconds wait) {
  if (out_ < 0) return Fail(Error::New("peer: not running"));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // Only the bytes not yet looked at: a long line arrives in many reads.
    const std::size_t nl = buffered_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      scanned_ = 0;
      return line;
    }
    // With "ab" buffered, scanned_ becomes 2; if "c\nd" arrives next, the search starts at 2,
    // finds the line end at 3, returns "abc" and keeps "d".
    scanned_ = buffered_.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A partial line stays in buffered_, so a later call can still complete it.
    if (left.count() <= 0) return Fail(Error::New("peer: no answer in time"));
    pollfd pfd{out_, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;  // interrupted, or the deadline passed (checked above)
    char buf[65536];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::New("peer: the process ended"));
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

Status PeerProcess::WriteLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    // A pipe may take only part of the text, so the loop goes on with the rest. There is no time
    // limit: a peer that stops reading can block this call.
    const ssize_t n = write(in_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::New("peer: write failed"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace brimoth
