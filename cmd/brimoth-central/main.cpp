// brimoth-central: the version line, the operator commands, or the server.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cmd/brimoth-central/startup.hpp"
#include "src/base/allocator.hpp"
#include "src/base/context.hpp"

namespace {

// A context that ends on the first SIGINT or SIGTERM. The two signals are blocked in every
// thread and taken by one waiting thread, so later ones are absorbed while the shutdown runs
// instead of killing the process. Called before any other thread exists, so all inherit the mask.
brimoth::Context stopSignalContext() {
  auto [ctx, cancel] = brimoth::WithCancel(brimoth::Context::Background());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, cancel = std::move(cancel)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) cancel();
    }
  }).detach();
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  brimoth::KeepFreedMemoryForReuse();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return brimoth::central::dispatch(args, brimoth::config::EnvironmentLookup, stdout, stderr,
                                    stopSignalContext);
}
