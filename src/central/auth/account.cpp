// Account deletion (approved by a device, refused while nodes are active) and its recovery within
// 30 days through a single-use token that the sign-in callback hands out.
#include <boost/json/object.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "src/base/json_text.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/api/client_address.hpp"
#include "src/central/api/record.hpp"
#include "src/central/auth/approval.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/auth/internal/service.hpp"
#include "src/central/auth/session.hpp"
#include "src/sig/jcs/jcs.hpp"

namespace brimoth::auth {

namespace {

constexpr std::chrono::minutes kRecoveryLifetime{10};
// The notice is queued after the account is already deleted: it must not depend on the client
// staying connected.
constexpr std::chrono::seconds kNoticeTimeout{10};

constexpr std::string_view kAccountDeleteMembers[] = {"t", "ws", "user", "dev", "ts", "sig"};

// The one member of a body that holds an approval object: the raw text of the only member,
// named `name`. The body must be acceptable canonical-JSON input and an object of one member.
std::optional<std::string_view> soleMember(std::string_view body, std::string_view name) {
  if (!jcs::Canonicalize(body)) return std::nullopt;
  auto members = api::ReadMembers(body);
  if (!members || members->size() != 1 || (*members)[0].name != name) return std::nullopt;
  return (*members)[0].raw;
}

}  // namespace

void Auth::Impl::postDeleteAccount(net::ResponseWriter& w, net::Request& r) {
  auto session = authenticate(r, w);
  if (!session) return writeError(w, 401, "unauthenticated");
  // Active nodes refuse before the body is even read.
  auto active = repo_->ActiveServerCount(r.ctx, session->ID);
  if (!active) return writeStorageError(w, r, active.error());
  if (*active > 0) return writeError(w, 400, "active_servers");

  if (r.body_truncated || r.body.size() > kMaxApprovalBody) return writeError(w, 400, "request");
  std::optional<std::string_view> raw = soleMember(r.body, "account_delete_sig_obj");
  if (!raw) return writeError(w, 400, "request");
  auto f = parseApproval(kAccountDeletePurpose, *raw, kAccountDeleteMembers,
                         ErrInvalidAccountDeleteApproval);
  if (!f || f->at("t") != kAccountDeletePurpose || f->at("user") != session->ID) {
    return writeError(w, 400, "request");
  }
  const Time now = clock_->Now();
  if (!approvalTimeOK(f->at("ts"), now)) return writeError(w, 400, "request");
  if (!checkDeviceApproval(r.ctx, session->ID, f->at("ws"), f->at("dev"), kAccountDeletePurpose,
                           *raw, f->at("sig"), now)) {
    return writeError(w, 403, "identity_approval");
  }

  // The notice goes out in the account's language, which only the live account can tell.
  auto stored = repo_->GetUser(r.ctx, session->ID);
  if (!stored) return writeStorageError(w, r, stored.error());
  if (Status st = repo_->SoftDeleteAccount(r.ctx, session->ID, now); !st) {
    return writeError(w, st.error().Is(ErrActiveServersRemaining) ? 400 : 500,
                      st.error().Is(ErrActiveServersRemaining) ? "active_servers" : "storage");
  }
  // The session is gone with the account: the refreshed cookie gives way to its clearing.
  w.Header().Del("Set-Cookie");
  clearCookie(w, kSessionCookie);

  std::string params = "{\"client_ip\":";
  AppendJSONString(params, api::ClientIP(r));
  params += ",\"occurred_at\":";
  AppendJSONString(params, FormatRFC3339(now));
  params += '}';
  auto [mailCtx, cancel] = WithTimeout(WithoutCancel(r.ctx), kNoticeTimeout);
  // A lost notice changes nothing about the deletion, which is done; the queue logs its own.
  (void)hooks_.MailQueue->EnqueueMail(mailCtx, stored->Email, "account_delete_scheduled",
                                      stored->Locale, params);
  cancel();

  boost::json::object out;
  out["deleted_at"] = FormatRFC3339(now);
  out["status"] = "scheduled";
  writeJSON(w, out);
}

std::string Auth::Impl::issueRecoveryToken(std::string_view user_id, std::string_view next) {
  std::string token = NewOpaqueSecret();
  MutexLock lock(mu_);
  const Time now = clock_->Now();
  expireRecoveriesLocked(now);
  recoveries_.Insert(SecretKey(token), recoveryEntry{std::string(user_id), std::string(next)},
                     now + kRecoveryLifetime);
  return token;
}

void Auth::Impl::expireRecoveriesLocked(Time now) { recoveries_.ExpireUntil(now); }

void Auth::Impl::postRecoverAccount(net::ResponseWriter& w, net::Request& r) {
  if (r.body_truncated || r.body.size() > kMaxApprovalBody) return writeError(w, 400, "request");
  auto rec = api::ReadRecord(r.body, {"token"});
  if (!rec) return writeError(w, 400, "request");
  auto token = rec->Text("token");
  if (!token || !*token || (*token)->empty()) return writeError(w, 400, "request");

  const crypto::Digest key = SecretKey(**token);
  const Time now = clock_->Now();
  recoveryEntry entry;
  Time expires;
  {
    MutexLock lock(mu_);
    expireRecoveriesLocked(now);
    const auto* item = recoveries_.Find(key);
    if (item == nullptr || !(now < item->expires)) {
      return writeError(w, 400, "recovery_token_invalid");
    }
    // Spent from here on, unless the account cannot be restored: a redemption running beside
    // this one finds it gone.
    auto taken = recoveries_.Take(key);
    entry = std::move(taken->value);
    expires = taken->expires;
  }

  auto found = repo_->GetUserWithDeleted(r.ctx, entry.userID);
  if (!found) return writeStorageError(w, r, found.error());
  if (found->DeletedAt) {
    if (now - *found->DeletedAt >= kDeleteGrace) return writeError(w, 401, "unauthenticated");
    if (Status st = repo_->RecoverAccount(r.ctx, entry.userID); !st) {
      // Not restored (another live account holds the e-mail, or storage failed): the token
      // stays good until its own expiry, so the owner can try again once that is mended.
      const bool conflict = st.error().Is(ErrAccountConflict);
      {
        MutexLock lock(mu_);
        recoveries_.Insert(key, std::move(entry), expires);
      }
      return conflict ? writeError(w, 409, "existing_provider")
                      : writeStorageError(w, r, st.error());
    }
  }
  if (Status st = newSession(r.ctx, w, entry.userID); !st)
    return writeStorageError(w, r, st.error());

  boost::json::object out;
  out["next"] = entry.next.empty() ? "/" : entry.next;
  out["status"] = "recovered";
  out["user"] = UserJSON(found->User);
  writeJSON(w, out);
}

}  // namespace brimoth::auth
