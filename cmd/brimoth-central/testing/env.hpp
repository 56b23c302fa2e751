// Test support: a process environment as a map, and the lookup the server's configuration reads
// it through.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "src/central/config/config.hpp"

namespace brimoth::central::testing {

using Env = std::map<std::string, std::string, std::less<>>;

// Unset names read as empty, as an unset variable does.
inline config::Lookup LookupOf(Env env) {
  return [env = std::move(env)](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

}  // namespace brimoth::central::testing
