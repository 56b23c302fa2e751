// Test support: a real helper program the tests talk to over its standard input and output
// (the OpenID provider, the mail API stand-in), started with both on pipes and stopped with the
// fixture that owns it. The peer inherits no descriptor of the test process but those two.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.hpp"

namespace brimoth {

class PeerProcess {
 public:
  // Runs the program at the path `argv[0]` with the rest as its arguments. From then on the test
  // process ignores SIGPIPE, so a peer that died fails a write instead of ending the tests.
  static Result<PeerProcess> Start(const std::vector<std::string>& argv);

  PeerProcess() = default;  // no process
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&& other) noexcept;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Closes the peer's input, which tells it to end, gives it 15 s to do so (a bound against a
  // hung peer, with room for a loaded machine), then kills it.
  ~PeerProcess();

  // The next line of the peer's output without its line end, waiting up to `wait` for it.
  Result<std::string> ReadLine(std::chrono::milliseconds wait);
  // Writes `line` and a line end to the peer's input.
  Status WriteLine(std::string_view line);

 private:
  void stop();

  pid_t pid_ = -1;
  int in_ = -1;   // the peer's standard input
  int out_ = -1;  // its standard output
  std::string buffered_;
  std::size_t scanned_ = 0;  // the first bytes of buffered_ known to hold no line end
};

}  // namespace brimoth
