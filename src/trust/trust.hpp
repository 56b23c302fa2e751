// The trust chain engine: entries, their hash, the chain and its state. Pure logic; the clock
// is the only outside dependency.
#pragma once

#include "src/trust/chain.hpp"
#include "src/trust/code.hpp"
#include "src/trust/entry.hpp"
#include "src/trust/signature_cache.hpp"
#include "src/trust/state.hpp"
