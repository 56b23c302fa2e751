// What the approval flows (command-line sign-in, enrollment) read off a request: the client
// address they record and show, the location text shown beside it, and the cross-site check of
// their state-changing console calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/ip.hpp"
#include "src/net/http.hpp"

namespace brimoth::api {

// The client address recorded with a sign-in or enrollment request, as text for the caller to
// parse (a text that does not parse records no address):
//  - the ClientAddress that ClientAddressMiddleware put on the request, when the server trusts
//    proxies: then no forwarding header is believed but as that derivation reads them;
//  - else the first item of the first X-Forwarded-For header (before the first ",", white
//    space trimmed) when that header is present and not empty, even when the item is blank;
//  - else the X-Real-IP header, trimmed, when not empty;
//  - else the TCP peer: its host when it splits as host and port, else the text before its
//    last ":", else the whole text.
// Without trusted proxies the headers are believed as sent: the address is only shown to the
// user and mailed, never used for a decision (the rate limits key on the TCP peer).
std::string extractRemoteIP(const net::Request& r);

// The client address worth storing with a request: extractRemoteIP when it parses and has no
// interface zone (which has no inet form); else nullopt, and no address is recorded.
std::optional<IPAddr> RecordedAddress(const net::Request& r);

// "City, Country" when both are set, the one that is set when only one is, else "".
std::string formatLocation(std::string_view country, std::string_view city);

// `url` without any trailing "/".
std::string_view TrimTrailingSlashes(std::string_view url);

// Whether an Origin header names the console: present and equal to `console` (the public console
// URL, its trailing "/" already removed) ignoring letter case. A "/" at the end of the header
// is not removed, so it never matches. Letter case is folded for ASCII only: browsers send the
// host in its ASCII (punycode) form, and of the non-ASCII letters only the Kelvin sign and the
// long s fold onto ASCII ones, which no browser writes into an Origin.
bool OriginMatchesConsole(const net::Request& r, std::string_view console);

// The key a poll is limited by: the query parameter `name`, else that text member of the JSON
// body (as far as the server kept it), else "". A body over `body_limit` is cut to it here, so
// no key is read beyond the limit.
std::string PollKey(net::Request& r, std::string_view name, std::size_t body_limit);

}  // namespace brimoth::api
