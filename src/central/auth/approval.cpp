/*
 * Checks the signed approvals that account changes need. parseApproval settles the form and hands
 * back the member texts, approvalTimeOK judges the signing time, and checkDeviceApproval replays
 * the workspace's trust chain to find the device's key and verify the signature. The signature
 * covers the raw text, so the same bytes must be passed to parsing and to verification.
 */
#include "src/central/auth/approval.hpp"

#include <boost/json/parse.hpp>

#include "src/base/json_depth.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/auth/internal/service.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/chain.hpp"

namespace brimoth::auth {

Result<ApprovalFields> parseApproval(std::string_view purpose, std::string_view raw,
                                     std::span<const std::string_view> names,
                                     const Error& refusal) {
  // The framing's rules first: one object, integers only, no repeated names, valid UTF-8.
  if (!sig::SigningBytes(purpose, raw)) return Fail(refusal);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(raw, ec, {}, JSONParseOptions());
  if (ec || !v.is_object()) return Fail(refusal);
  const boost::json::object& o = v.get_object();
  // Equal counts plus a hit for each name below mean exactly these members: an extra one fails
  // here, a misspelt one fails the lookup.
  if (o.size() != names.size()) return Fail(refusal);
  ApprovalFields out;
  for (std::string_view name : names) {
    const boost::json::value* m = o.if_contains(name);
    if (m == nullptr || !m->is_string() || m->get_string().empty()) return Fail(refusal);
    out.emplace(name, std::string(m->get_string()));
  }
  return out;
}

bool approvalTimeOK(std::string_view ts, Time now) {
  auto t = ParseRFC3339(ts);
  // Formatting the parsed time again allows one spelling only: "2026-05-28T20:26:40+00:00" is the
  // same instant as the "Z" form but does not compare equal.
  if (!t || FormatRFC3339(*t) != ts) return false;
  return *t >= now - kApprovalClockWindow && *t <= now + kApprovalClockWindow;
}

Status Auth::Impl::checkDeviceApproval(const Context& ctx, std::string_view user_id,
                                       std::string_view ws, std::string_view dev,
                                       std::string_view purpose, std::string_view raw,
                                       std::string_view signature, Time now) {
  static const Error kRefused = Error::New("auth: device approval refused");
  auto history = repo_->TrustHistory(ctx, user_id, ws, now);
  if (!history) return Fail(history.error());
  auto chain = trust::New(ws, clock_);
  if (!chain) return Fail(chain.error());
  for (const std::string& entry : history->Entries) {
    Status applied = chain->Apply(entry);
    if (applied) continue;
    // A fork is recorded in the chain, and CheckDangerous refuses it below.
    const trust::Code* code = applied.error().As<trust::Code>();
    // Any other failure, or an error without a trust code, ends the check and is returned
    // unchanged.
    if (code == nullptr || *code != trust::kFork) return applied;
  }
  BRIMOTH_RETURN_IF_ERROR(chain->CheckDangerous(dev, history->LastSync));
  trust::State state = chain->Snapshot();
  auto device = state.Devices.find(std::string(dev));
  if (device == state.Devices.end()) return Fail(kRefused);
  // The key comes from the replayed chain, not from the approval, so naming a device without
  // holding its key fails here.
  return sig::Verify(purpose, raw, device->second.Record.Ed25519, signature);
}

}  // namespace brimoth::auth
