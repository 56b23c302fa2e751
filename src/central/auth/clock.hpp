// The identity service's wall clock, usable wherever a trust Clock is wanted.
#pragma once

#include <memory>

#include "src/base/clock.hpp"

namespace brimoth::auth {

class SystemClock final : public Clock {
 public:
  Time Now() const override;
  std::unique_ptr<Ticker> NewTicker(Duration period) override;
};

}  // namespace brimoth::auth
