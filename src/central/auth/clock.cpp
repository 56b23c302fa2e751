#include "src/central/auth/clock.hpp"

namespace brimoth::auth {

Time SystemClock::Now() const { return ::brimoth::SystemClock().Now(); }

std::unique_ptr<Ticker> SystemClock::NewTicker(Duration period) {
  return ::brimoth::SystemClock().NewTicker(period);
}

}  // namespace brimoth::auth
