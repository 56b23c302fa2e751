// The body writers of the CLI sign-in service (internal to src/central/cliauth), beside those it
// shares with enrollment (src/central/api/flow.hpp). Bodies are written by hand: objects built
// as maps go out with their members in byte order of the names, records in declaration order,
// stored JSON (a node's info) embedded compactly as stored, and <, > and & inside strings as
// \u003c, \u003e and \u0026.
#pragma once

#include <string>

#include "src/base/clock.hpp"
#include "src/db/types.hpp"

namespace brimoth::cliauth::detail {

// RFC 3339 with the server's zone offset, or null.
void TimeOrNull(std::string& out, const db::Timestamp& t);
// Stored JSON embedded as it is; null when nothing is stored.
void Embedded(std::string& out, const db::Json& json);

}  // namespace brimoth::cliauth::detail
