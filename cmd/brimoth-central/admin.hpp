// Operator commands: "brimoth-central admin ..." makes one change against the database and
// exits. Each command reads the whole server configuration, opens the database, brings the
// schema up to date (these commands are the only place where it is migrated), makes its change
// in one transaction, prints one line in the operator's language and closes the database.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/central/config/config.hpp"
#include "src/central/store/store.hpp"

namespace brimoth::central {

// Runs the operator command named by `args` (the arguments after "admin"). On success the
// command's output has been printed on standard output; on failure nothing has, and the
// error's message is what the operator should see.
Status RunAdmin(const Context& ctx, std::span<const std::string> args,
                const config::Lookup& lookup);

// The same, printing on `out` and taking the current time from `clock`.
Status RunAdmin(const Context& ctx, std::span<const std::string> args, const config::Lookup& lookup,
                std::ostream& out, Clock& clock);

// An open, migrated store and the function that closes it.
struct AdminStore {
  store::Store store;
  std::function<void()> close;
};

// Loads the configuration, opens the database it names and migrates it.
Result<AdminStore> adminStore(const Context& ctx, const config::Lookup& lookup);

// An RFC 3339 date and time with its zone ("Z" or a numeric offset), fraction allowed.
Result<Time> parsePublishedAt(std::string_view text);

// Registers `version` (a known one only takes the new publication time).
Status runAdminReleaseRegister(const Context& ctx, std::ostream& out, const config::Lookup& lookup,
                               std::string_view version, bool security, Time published_at);

// Pauses or resumes the staged update roll-out of every registered release.
Status runAdminUpdatePause(const Context& ctx, std::ostream& out, const config::Lookup& lookup,
                           bool paused);

// Suspends the workspace since `clock`'s now, or lifts its suspension. Only with the operator
// flag BRIMOTH_CENTRAL_ADMIN=1.
Status runAdminSuspend(const Context& ctx, std::ostream& out, const config::Lookup& lookup,
                       std::string_view workspace_id, bool resume, Clock& clock = SystemClock());

// The text of `key` in the operator's language, or `fallback` when there is none.
std::string suspendAdminMessage(const config::Lookup& lookup, std::string_view key,
                                std::string_view fallback);

}  // namespace brimoth::central
