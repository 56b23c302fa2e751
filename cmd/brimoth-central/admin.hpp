// Operator commands: "brimoth-central admin ..." runs one change against the database and exits.
// These commands are the only place where the schema is migrated.
#pragma once

#include <span>
#include <string>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/config/config.hpp"

namespace brimoth::central {

// Runs the operator command named by `args` (the arguments after "admin"). On success the
// command's one line has been printed on standard output; on failure nothing has, and the
// error's message is what the operator should see.
Status RunAdmin(const Context& ctx, std::span<const std::string> args,
                const config::Lookup& lookup);

}  // namespace brimoth::central
