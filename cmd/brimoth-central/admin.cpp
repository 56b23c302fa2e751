/*
 * Runs three operator commands against the central store: registering a release, pausing or
 * resuming staged updates, and suspending or resuming a workspace. RunAdmin picks a parser by the
 * first argument; the parser checks the arguments before any store is opened and hands typed
 * values to its runAdmin function. That function opens and migrates the store, makes one
 * repository change, and writes a line in the operator's language, with built-in English as the
 * fallback. The store is closed before RunAdmin copies the buffered line to the real stream, so an
 * error from that last write does not mean the change was not made.
 */
#include "cmd/brimoth-central/admin.hpp"

#include <initializer_list>
#include <iostream>
#include <sstream>

#include "src/base/text.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/auth/errors.hpp"
#include "src/central/store/release_repository.hpp"
#include "src/i18n/i18n.hpp"

namespace brimoth::central {

namespace {

constexpr std::string_view kFullUsage =
    "usage: brimoth-central admin release-register <version> [--published-at RFC3339] "
    "[--security] | brimoth-central admin update-pause on|off | brimoth-central admin "
    "suspend-workspace <ws> [--resume]";
// Each command has its own usage text, shown when its argument is missing; the full text is for a
// call that names no command.
constexpr std::string_view kReleaseUsage =
    "usage: brimoth-central admin release-register <version> [--published-at RFC3339] "
    "[--security]";
constexpr std::string_view kPauseUsage = "usage: brimoth-central admin update-pause on|off";
constexpr std::string_view kSuspendUsage =
    "usage: brimoth-central admin suspend-workspace <ws> [--resume]";

constexpr std::string_view kEnvLang = "BRIMOTH_LANG";
constexpr std::string_view kEnvSystemLang = "LANG";
// Checked by suspend-workspace alone; the other two commands run without it.
constexpr std::string_view kEnvAdminFlag = "BRIMOTH_CENTRAL_ADMIN";

// A failed stream gives no reason of its own, so WriteOutput wraps this as the cause.
const Error ErrOutputRefused = Error::New("output stream refused the text");

Error Message(std::string_view text) { return Error::New(std::string(text)); }

// An empty lookup stands for the process environment. Calling an empty std::function would throw,
// so the helpers here that read a variable go through this first.
config::Lookup Resolve(const config::Lookup& lookup) {
  if (lookup) return lookup;
  return [](std::string_view name) { return config::EnvironmentLookup(name); };
}

// The catalog of the operator's language; one that cannot be loaded is empty, so every caller
// falls back to its own built-in text.
i18n::Catalog OperatorCatalog(const config::Lookup& lookup) {
  const std::string lang = Resolve(lookup)(kEnvLang);
  const std::string system = Resolve(lookup)(kEnvSystemLang);
  return i18n::Load(i18n::Select("", lang, system)).value_or(i18n::Catalog{});
}

std::string CatalogText(const i18n::Catalog& catalog, std::string_view key,
                        std::string_view fallback) {
  return std::string(catalog.Lookup(key).value_or(fallback));
}

// Scans left to right and never rescans what it has put in, so an id "a%sb" in "workspace %s: not
// found" gives "workspace a%sb: not found". `from` must not be empty: it would match at the same
// position for ever.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

Status WriteOutput(std::ostream& out, std::string_view text) {
  out << text;
  // Flushed before the check, because a write error may only show once buffered text is pushed
  // out.
  out.flush();
  if (!out) return Fail(Error::Wrap("write output", ErrOutputRefused));
  return Ok();
}

// Closes the admin store on every way out of a command.
class CloseOnExit {
 public:
  explicit CloseOnExit(std::function<void()> close) : close_(std::move(close)) {}
  // Not copyable, since each copy would run the close function again.
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() {
    // Calling an empty function would throw, and an exception leaving a destructor ends the
    // process.
    if (close_) close_();
  }

 private:
  std::function<void()> close_;
};

// args[0] is the command name, so the version is args[1] and flags start at 2. The publication
// time is the clock's present time unless a flag replaces it, and a repeated flag overrides the
// earlier one.
Status RunReleaseRegisterCommand(const Context& ctx, std::span<const std::string> args,
                                 const config::Lookup& lookup, std::ostream& out, Clock& clock) {
  if (args.size() < 2) return Fail(Message(kReleaseUsage));
  const std::string& version = args[1];
  Time published_at = clock.Now();
  bool security = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--security") {
      security = true;
    } else if (arg == "--published-at") {
      if (i + 1 >= args.size()) {
        return Fail(Message("--published-at requires an RFC 3339 timestamp"));
      }
      // The increment consumes the timestamp, so the loop does not take it for a flag: with
      // --published-at at index 2 the value is read at 3 and the next flag at 4.
      BRIMOTH_ASSIGN_OR_RETURN(published_at, parsePublishedAt(args[++i]));
    } else {
      return Fail(Error::New("unknown flag " + QuoteText(arg)));
    }
  }
  return runAdminReleaseRegister(ctx, out, lookup, version, security, published_at);
}

Status RunUpdatePauseCommand(const Context& ctx, std::span<const std::string> args,
                             const config::Lookup& lookup, std::ostream& out) {
  if (args.size() < 2) return Fail(Message(kPauseUsage));
  const std::string& value = args[1];
  // Only the exact lower-case words pass; "On" is refused rather than read as off.
  if (value != "on" && value != "off") {
    return Fail(Error::New("update-pause takes on or off, got " + QuoteText(value)));
  }
  return runAdminUpdatePause(ctx, out, lookup, value == "on");
}

Status RunSuspendCommand(const Context& ctx, std::span<const std::string> args,
                         const config::Lookup& lookup, std::ostream& out, Clock& clock) {
  // A flag in the id's place means the id was left out, as in "suspend-workspace --resume", and
  // must not be used as a workspace name.
  if (args.size() < 2 || args[1].starts_with("--")) return Fail(Message(kSuspendUsage));
  bool resume = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] != "--resume") {
      return Fail(Error::New("unknown flag " + QuoteText(args[i]) + " (" +
                             std::string(kSuspendUsage) + ")"));
    }
    resume = true;
  }
  return runAdminSuspend(ctx, out, lookup, args[1], resume, clock);
}

}  // namespace

Status RunAdmin(const Context& ctx, std::span<const std::string> args,
                const config::Lookup& lookup) {
  return RunAdmin(ctx, args, lookup, std::cout, SystemClock());
}

// `args` starts at the command itself, without the word "admin". The stream and the clock are
// parameters so that a caller can supply its own; the overload above passes standard output and
// the system clock.
Status RunAdmin(const Context& ctx, std::span<const std::string> args, const config::Lookup& lookup,
                std::ostream& out, Clock& clock) {
  if (args.empty()) return Fail(Message(kFullUsage));
  // The command writes into a buffer, so a failing command prints nothing on `out`.
  std::ostringstream buffer;
  const std::string& command = args[0];
  Status st;
  if (command == "release-register") {
    st = RunReleaseRegisterCommand(ctx, args, lookup, buffer, clock);
  } else if (command == "update-pause") {
    st = RunUpdatePauseCommand(ctx, args, lookup, buffer);
  } else if (command == "suspend-workspace") {
    st = RunSuspendCommand(ctx, args, lookup, buffer, clock);
  } else {
    return Fail(Error::New("unknown admin command " + QuoteText(command)));
  }
  if (!st) return st;
  return WriteOutput(out, buffer.view());
}

// On success the caller owns the open store and must run `close`; on failure nothing is left for
// it to close. Migrations run on each call, so a command does not depend on the server having
// migrated the database first.
Result<AdminStore> adminStore(const Context& ctx, const config::Lookup& lookup) {
  auto cfg = config::LoadFrom(lookup);
  if (!cfg) return Fail(Error::Wrap("load config", cfg.error()));
  auto opened = store::Store::Open(ctx, cfg->DatabaseURL.Reveal());
  if (!opened) return Fail(Error::Wrap("open store", opened.error()));
  store::Store s = std::move(*opened);
  if (Status st = s.Migrate(ctx); !st) {
    // No AdminStore has been handed out yet, so no CloseOnExit would close the pool on this path.
    s.Close();
    return Fail(Error::Wrap("migrate", st.error()));
  }
  // Store is a handle on one shared pool, so the copy in the closer closes the same pool.
  return AdminStore{s, [s]() mutable { s.Close(); }};
}

Result<Time> parsePublishedAt(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) {
    return Fail(
        Error::Wrap("--published-at must be RFC 3339 (e.g. 2026-10-13T12:00:00Z)", t.error()));
  }
  return *t;
}

Status runAdminReleaseRegister(const Context& ctx, std::ostream& out, const config::Lookup& lookup,
                               std::string_view version, bool security, Time published_at) {
  const i18n::Catalog catalog = OperatorCatalog(lookup);
  // Trimming serves only this check, which refuses a version of nothing but spaces; the version is
  // stored as it was given.
  if (TrimSpace(version).empty()) return Fail(Message("release version is required"));

  BRIMOTH_ASSIGN_OR_RETURN(AdminStore admin, adminStore(ctx, lookup));
  CloseOnExit closer(std::move(admin.close));

  // Declared after the closer and therefore destroyed before it: the repository, which was given a
  // pointer to admin.store, is gone by the time the pool closes, and admin.store itself outlives
  // both.
  const store::ReleaseRepository releases = store::NewReleaseRepository(&admin.store);
  if (Status st = releases.Upsert(ctx, version, published_at, security); !st) {
    return Fail(Error::Wrap("register release", st.error()));
  }
  const std::string format = CatalogText(catalog, "cli.admin.release.registered",
                                         "release %s registered (published %s)\n");
  return WriteOutput(out, i18n::Format(format, {version, FormatRFC3339(published_at)}));
}

Status runAdminUpdatePause(const Context& ctx, std::ostream& out, const config::Lookup& lookup,
                           bool paused) {
  const i18n::Catalog catalog = OperatorCatalog(lookup);

  BRIMOTH_ASSIGN_OR_RETURN(AdminStore admin, adminStore(ctx, lookup));
  CloseOnExit closer(std::move(admin.close));

  const store::ReleaseRepository releases = store::NewReleaseRepository(&admin.store);
  if (Status st = releases.SetPaused(ctx, paused); !st) {
    return Fail(Error::Wrap(paused ? "pause staged updates" : "resume staged updates", st.error()));
  }
  // The built-in text is the same for both directions; only the catalog's texts say which one was
  // applied.
  return WriteOutput(
      out, CatalogText(catalog, paused ? "cli.admin.update.paused" : "cli.admin.update.resumed",
                       "staged update notification status changed\n"));
}

Status runAdminSuspend(const Context& ctx, std::ostream& out, const config::Lookup& lookup,
                       std::string_view workspace_id, bool resume, Clock& clock) {
  // Tested before the store is opened, so a refused call never touches the database. Surrounding
  // spaces are ignored, but the value must be 1: "true" is refused.
  if (TrimSpace(Resolve(lookup)(kEnvAdminFlag)) != "1") {
    return Fail(Error::New(suspendAdminMessage(
        lookup, "cli.admin.suspend.disabled",
        "suspend-workspace requires the operator flag BRIMOTH_CENTRAL_ADMIN=1")));
  }

  BRIMOTH_ASSIGN_OR_RETURN(AdminStore admin, adminStore(ctx, lookup));
  CloseOnExit closer(std::move(admin.close));

  const store::WorkspaceAdminRepository workspaces =
      store::NewWorkspaceAdminRepository(&admin.store);
  // The repository takes the wanted suspended state, the opposite of `resume`: a plain call passes
  // true, --resume passes false.
  if (Status st = workspaces.SetSuspended(ctx, workspace_id, !resume, clock.Now()); !st) {
    // An unknown id gets a message that names it, with the store's error kept as the cause; other
    // failures are wrapped with the action that was tried.
    if (st.error().Is(auth::ErrNotFound)) {
      const std::string text =
          suspendAdminMessage(lookup, "cli.admin.suspend.not_found", "workspace %s: not found");
      // The workspace id is put in as plain text, never read as a format.
      return Fail(Error::WithCauses(ReplaceAll(text, "%s", workspace_id), {st.error()}));
    }
    return Fail(Error::Wrap(resume ? "resume workspace" : "suspend workspace", st.error()));
  }

  std::string format = suspendAdminMessage(
      lookup, resume ? "cli.admin.suspend.resumed" : "cli.admin.suspend.suspended", "");
  // Covers a key the catalog lacks as well as a translation that is present but blank; the
  // built-in sentence then follows the direction.
  if (format.empty()) {
    format = resume ? "workspace %s suspension lifted\n" : "workspace %s suspended\n";
  }
  return WriteOutput(out, i18n::Format(format, {workspace_id}));
}

// Loads the catalog anew on each call, so callers need only the lookup.
std::string suspendAdminMessage(const config::Lookup& lookup, std::string_view key,
                                std::string_view fallback) {
  return CatalogText(OperatorCatalog(lookup), key, fallback);
}

}  // namespace brimoth::central
