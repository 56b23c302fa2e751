/*
 * Runs the follow-ups of a stored trust entry and renders the replies of the trust endpoints.
 * AfterAppend goes to the mail queue whatever the propagator returned, and it copes with null
 * members itself, because a TrustHooks can also be built without NewTrustHooks. Both replies are
 * compact JSON with no trailing newline.
 */
#include "src/central/api/hooks.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "src/base/json_depth.hpp"
#include "src/central/api/api.hpp"

namespace brimoth::api {

void TrustHooks::AfterAppend(const Context& ctx, std::string_view workspace_id,
                             std::string_view head, std::int64_t seq,
                             std::string_view entry_json) const {
  // These live until the call returns, so the references below can bind to them when a member is
  // null.
  NoopPropagator noop_propagator;
  NoopMailQueue noop_mail;
  ::brimoth::api::Propagator& propagator = Propagator ? *Propagator : noop_propagator;
  ::brimoth::api::MailQueue& mail = MailQueue ? *MailQueue : noop_mail;

  if (Status st = propagator.UpdateHead(ctx, workspace_id, head, seq); !st) {
    Logger.Warn("trust head propagation failed",
                {{"workspace_id", workspace_id}, {"seq", seq}, {"error_kind", st.error().Kind()}});
  }
  if (Status st = mail.EnqueueTrustEntry(ctx, workspace_id, entry_json); !st) {
    Logger.Warn("trust mail queue enqueue failed",
                {{"workspace_id", workspace_id}, {"seq", seq}, {"error_kind", st.error().Kind()}});
  }
}

TrustHooks NewTrustHooks(std::shared_ptr<Propagator> propagator,
                         std::shared_ptr<MailQueue> mail_queue, Logger logger) {
  if (!propagator) propagator = std::make_shared<NoopPropagator>();
  if (!mail_queue) mail_queue = std::make_shared<NoopMailQueue>();
  return TrustHooks{std::move(propagator), std::move(mail_queue), std::move(logger)};
}

Result<std::string> TrustListResponse::JSON() const {
  std::string out = "{\"entries\":[";
  for (std::size_t i = 0; i < Entries.size(); ++i) {
    boost::system::error_code ec;
    // Parsed only to prove the text valid; the value is dropped and the output is made from the
    // stored text. One bad entry fails the whole page.
    boost::json::parse(Entries[i], ec, {}, JSONParseOptions());
    if (ec) return Fail(Error::New("api: trust entry " + std::to_string(i) + " is not valid JSON"));
    if (i > 0) out += ',';
    AppendCompactJSON(out, Entries[i]);
  }
  out += "],\"next_seq\":";
  out += NextSeq ? std::to_string(*NextSeq) : "null";
  out += '}';
  return out;
}

std::string AppendResponse::JSON() const {
  boost::json::object body;
  // A Boost.JSON object keeps insertion order, so "seq" is written before "head".
  body["seq"] = Seq;
  body["head"] = Head;
  return JSONText(body, JSONStyle{.trailing_newline = false});
}

}  // namespace brimoth::api
