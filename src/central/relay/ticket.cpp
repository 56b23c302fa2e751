// The ticket endpoint: a browser's one-use pass for one session socket.
#include <string>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/central/api/api.hpp"
#include "src/central/api/record.hpp"
#include "src/central/relay/internal/state.hpp"
#include "src/net/mediatype.hpp"
#include "src/net/server_errors.hpp"
#include "src/sig/sig.hpp"

namespace brimoth::relay {

namespace {

// Answers a POST that names a node with a random ticket, the relay's URL and a session id, or with
// a JSON error. The checks run in a fixed order, and the first that fails writes the whole answer
// and returns: method and headers first, then sign-in, the rate, the body and last what the store
// says of the node. A ticket is stored only once all of them have passed. One clock reading serves
// the rate window, the key's expiry and the ticket's own expiry.
constexpr std::size_t kTicketBodyLimit = 65536;
constexpr std::chrono::seconds kTicketLifetime{60};

// The relay's error bodies carry no line end; the 405 has its own writer below.
const api::ErrorStyle kTicketErrorStyle{api::MemberOrder::kCodeMsgKeyArgs, true, false,
                                        api::kContentTypeJSON, true};

void writeTicketError(net::ResponseWriter& w, int status, std::string_view code,
                      std::string_view msg_key) {
  // The headers were set right after the method test.
  w.WriteHeader(status);
  w.Write(api::ErrorBody(code, msg_key, {}, kTicketErrorStyle));
}

std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

void Relay::HandleTicket(net::ResponseWriter& w, net::Request& r) {
  State& s = *state_;
  // This comes before the shared headers are set, so a 405 carries no Cache-Control.
  if (r.method != "POST") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(405);
    w.Write(api::ErrorBody("method_not_allowed", "http.method_not_allowed", {},
                           {api::MemberOrder::kCodeMsgKeyArgs, true, true, "", false}));
    return;
  }
  w.Header().Set("Content-Type", std::string(api::kContentTypeJSON));
  w.Header().Set("Cache-Control", "no-store");

  auto contentType = r.headers.Find("Content-Type");
  if (!contentType || net::ParseMediaType(*contentType) != api::kContentTypeJSON) {
    return writeTicketError(w, 403, "forbidden", "auth.csrf");
  }
  // Only the configured side is trimmed; the request's Origin must match byte for byte, so one
  // ending in a slash is refused. Without a configured origin, a request needs no Origin header.
  if (!s.cfg.ExpectedOrigin.empty()) {
    auto origin = r.headers.Find("Origin");
    if (!origin || *origin != withoutTrailingSlashes(s.cfg.ExpectedOrigin)) {
      return writeTicketError(w, 403, "forbidden", "auth.csrf");
    }
  }
  // Nothing past the first 64 KiB is ever read; a value not ended by then is refused below.
  std::string_view body = std::string_view(r.body).substr(0, kTicketBodyLimit);

  const Time now = s.clock.Now();
  if (!s.auth) return writeTicketError(w, 401, "unauthenticated", "auth.unauthenticated");
  auto user = s.auth->Authenticate(r, w);
  if (!user) return writeTicketError(w, 401, "unauthenticated", "auth.unauthenticated");

  // Spent by every request that gets this far, whatever comes after.
  if (!s.ticketLimiter.allow(user->ID, now)) {
    return writeTicketError(w, 429, "rate_limited", "err.rate_limited");
  }

  // A body that is no record, a missing member and a value that is not text all leave `nodeID`
  // unset, so they share one answer with the empty id.
  auto record = api::ReadRecord(body, {"node_id"});
  std::optional<std::string> nodeID;
  if (record) {
    auto text = record->Text("node_id");
    if (text) nodeID = std::move(*text);
  }
  if (!nodeID || nodeID->empty()) {
    return writeTicketError(w, 400, "invalid_request", "err.invalid_request");
  }
  // The prefix is tested as well, so a well-formed id of another kind is refused too.
  if (!sig::ParseID(*nodeID) || !nodeID->starts_with("n_")) {
    return writeTicketError(w, 400, "invalid_node_id", "err.invalid_node_id");
  }

  // An unknown node and a node of somebody else's workspace get the same answer, which does not
  // tell the caller whether the node exists.
  auto membership = s.repo->CheckUserNodeMembership(r.ctx, user->ID, *nodeID);
  if (!membership) return writeTicketError(w, 403, "forbidden", "err.forbidden");
  if (s.suspended(membership->WorkspaceID)) {
    return writeTicketError(w, 403, "workspace_suspended", "err.workspace_suspended");
  }
  // Tested before the expiry, so a node both removed and expired answers node_removed.
  if (membership->RemovedAt) return writeTicketError(w, 403, "node_removed", "err.node_removed");
  // The key must outlast `now`: an expiry equal to `now` is refused, one second later passes. A
  // key without an expiry passes.
  if (membership->KeyExpiresAt && !(*membership->KeyExpiresAt > now)) {
    return writeTicketError(w, 403, "key_expired", "err.key_expired");
  }

  // The hash is over the 43-character text; only the hash is stored, and neither is logged.
  Bytes raw = crypto::RandomBytes(32);
  std::string ticket = enc::Base64URL(raw);
  crypto::Digest digest = crypto::Sha256(ticket);
  Bytes ticketHash(digest.begin(), digest.end());
  // Stored as 16 raw bytes, but sent below as 22 characters of text.
  Bytes sid = crypto::RandomBytes(16);

  if (Status st =
          s.repo->CreateTicket(r.ctx, ticketHash, user->ID, *nodeID, sid, now + kTicketLifetime);
      !st) {
    net::NoteServerError(r, st.error());
    return writeTicketError(w, 500, "internal", "err.internal");
  }

  boost::json::object answer;
  answer["ticket"] = ticket;
  answer["relay_url"] =
      s.cfg.PublicRelayURL.empty() ? std::string(kDefaultRelayURL) : s.cfg.PublicRelayURL;
  answer["sid"] = enc::Base64URL(sid);
  w.WriteHeader(200);
  w.Write(api::JSONText(answer, {true, api::kContentTypeJSON, true, true}));
}

}  // namespace brimoth::relay
