// Web-session cookies: lifetimes and the Set-Cookie form every cookie of the service takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/net/http.hpp"

namespace brimoth::auth {

// A session lives 30 days past its last use, never beyond 90 days after sign-in.
inline constexpr std::chrono::seconds kSessionLifetime{30 * 24 * 3600};
inline constexpr std::chrono::seconds kSessionCap{90 * 24 * 3600};
// The binding cookie of a pending sign-in or identity change.
inline constexpr std::chrono::seconds kBindingLifetime{600};
// A deleted account can be taken back for this long; then the purge removes it.
inline constexpr std::chrono::hours kDeleteGrace{30 * 24};

// The earlier of now + 30 days and createdAt + 90 days.
Time sessionExpiry(Time now, Time createdAt);

// Adds one Set-Cookie header: "name=value; Path=/; Expires=<HTTP date>; Max-Age=N; HttpOnly;
// Secure; SameSite=Lax", no Domain. No Expires when `expires` is nullopt; no Max-Age when
// `maxAge` is 0, "Max-Age=0" when it is negative.
void setCookie(net::ResponseWriter& w, std::string_view name, std::string_view value,
               std::optional<Time> expires, std::int64_t maxAge);

// Clears a cookie: the empty value, no Expires, Max-Age=0.
void clearCookie(net::ResponseWriter& w, std::string_view name);

}  // namespace brimoth::auth
