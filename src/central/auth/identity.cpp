// Linking and unlinking sign-in identities. Each change waits in memory as a challenge, bound to
// the browser that started it by the binding cookie, until a device of one of the user's
// workspaces signs an approval of exactly that change.
#include <boost/json/object.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "src/base/text.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/api/client_address.hpp"
#include "src/central/api/record.hpp"
#include "src/central/auth/approval.hpp"
#include "src/central/auth/auth.hpp"
#include "src/central/auth/id.hpp"
#include "src/central/auth/internal/service.hpp"
#include "src/central/auth/session.hpp"
#include "src/net/cookie.hpp"
#include "src/net/query.hpp"
#include "src/sig/jcs/jcs.hpp"

namespace brimoth::auth {

namespace {

// A link's sign-in attempt expires with its challenge too. The start handlers take the cookie's
// Expires from this but its Max-Age from kBindingLifetime, so the two lifetimes have to agree.
constexpr std::chrono::minutes kChangeLifetime{10};

constexpr std::string_view kIdentityChangeMembers[] = {
    "t", "ws", "user", "identity", "provider", "subject", "op", "dev", "ts", "nonce", "sig"};

// Checks the form only. The fields are the sender's claims until confirmChange has compared them
// with the held challenge and checked the device's approval.
Result<ApprovalFields> parseChange(std::string_view raw) {
  BRIMOTH_ASSIGN_OR_RETURN(ApprovalFields f,
                           parseApproval(kIdentityChangePurpose, raw, kIdentityChangeMembers,
                                         ErrInvalidIdentityApproval));
  const std::string& op = f.at("op");
  // The purpose is part of what was signed, so an approval of something else, such as an account
  // deletion, cannot pass as an identity change.
  if (f.at("t") != kIdentityChangePurpose || (op != "link" && op != "unlink")) {
    return Fail(ErrInvalidIdentityApproval);
  }
  return f;
}

// Rounds toward zero, so a Max-Age made from it does not outlast t: 599.9 s left gives 599.
std::int64_t wholeSecondsUntil(Time t, Time now) {
  return std::chrono::duration_cast<std::chrono::seconds>(t - now).count();
}

}  // namespace

// Stores a new challenge under the hash of its nonce and returns a copy, from which the caller
// hands out the nonce. No value means that the user or the whole table is at its cap and that
// nothing was stored. Takes mu_ itself.
std::optional<Auth::Impl::challenge> Auth::Impl::issueChange(std::string_view op,
                                                             const secret::Secret& binding,
                                                             const Identity& identity) {
  const Time expires = clock_->Now() + kChangeLifetime;
  challenge c{identity, std::string(op), secret::Secret(NewOpaqueSecret()), binding, expires};
  const crypto::Digest key = SecretKey(c.nonce.Reveal());
  MutexLock lock(mu_);
  // Expired challenges go first, so that they do not count against the caps tested below.
  expireChangesLocked(clock_->Now());
  auto held = changesPerUser_.find(identity.UserID);
  if ((held != changesPerUser_.end() && held->second >= kMaxChangesPerUser) ||
      changes_.Size() >= kMaxChanges) {
    return std::nullopt;
  }
  // The count and the insert change under one lock. Whatever removes a challenge must also lower
  // its owner's count, or the user stays nearer to the cap than the table shows.
  ++changesPerUser_[identity.UserID];
  changes_.Insert(key, c, expires);
  return c;
}

namespace {

// Erases an entry that reaches zero, so the map holds only users with pending changes. A user
// without an entry is passed over, which keeps the unsigned count from wrapping below zero.
void forgetUser(std::unordered_map<std::string, std::size_t>& perUser, const std::string& user) {
  auto it = perUser.find(user);
  if (it == perUser.end()) return;
  if (--it->second == 0) perUser.erase(it);
}

}  // namespace

// The caller holds mu_. The owners list has one entry per expired challenge, not per user: someone
// with three expired challenges appears three times and has the count lowered by three.
void Auth::Impl::expireChangesLocked(Time now) {
  std::vector<std::string> owners;
  changes_.ExpireUntil(now, [&owners](const challenge& c) { owners.push_back(c.identity.UserID); });
  for (const std::string& user : owners) forgetUser(changesPerUser_, user);
}

// Lowers the count only. The caller holds mu_ and takes the challenge itself out of changes_ in
// the same locked section.
void Auth::Impl::forgetChangeLocked(const challenge& c) {
  forgetUser(changesPerUser_, c.identity.UserID);
}

// Works in three stages: check the approval against a copy of the challenge, claim the challenge
// under the lock, then write to storage. A refusal before the claim leaves the challenge usable,
// so a mistaken approval can be corrected and sent again. The checks here share one error, so the
// caller does not learn which of them failed.
Result<Identity> Auth::Impl::confirmChange(const Context& ctx, std::string_view user_id,
                                           std::string_view raw, std::string_view binding) {
  const Error& refuse = ErrInvalidIdentityApproval;
  BRIMOTH_ASSIGN_OR_RETURN(ApprovalFields f, parseChange(raw));
  if (f.at("user") != user_id) return Fail(refuse);

  const crypto::Digest key = SecretKey(f.at("nonce"));
  std::optional<challenge> copy;
  {
    // Copying lets the checks below run without holding mu_. The entry may change or vanish
    // meanwhile, which is why it is looked up a second time.
    MutexLock lock(mu_);
    if (const auto* item = changes_.Find(key)) copy = item->value;
  }
  const Time now = clock_->Now();
  // The comparison is strict: a challenge issued at 20:26:40 is refused from 20:36:40 on, that
  // second included.
  if (!copy || !(now < copy->expires) || !copy->binding.Equal(binding)) return Fail(refuse);
  const Identity& id = copy->identity;
  // The held challenge decides what is changed, and the approval must repeat it exactly. A link's
  // subject is empty until finishLink fills it in, so an approval naming the real subject fails
  // here before that.
  if (id.UserID != user_id || id.ID != f.at("identity") || id.Provider != f.at("provider") ||
      id.Subject != f.at("subject") || copy->op != f.at("op")) {
    return Fail(refuse);
  }
  if (!approvalTimeOK(f.at("ts"), now)) return Fail(refuse);
  // The workspace and device come from the approval itself, so this check has to tie both to the
  // user as well as verify the signature.
  if (!checkDeviceApproval(ctx, user_id, f.at("ws"), f.at("dev"), kIdentityChangePurpose, raw,
                           f.at("sig"), now)) {
    return Fail(refuse);
  }

  // Looked up again, compared and removed in one step: of two confirmations of one challenge
  // exactly one goes on, and one that the provider sign-in completed meanwhile goes nowhere.
  {
    MutexLock lock(mu_);
    const auto* item = changes_.Find(key);
    // The clock is read again because time has passed in the device check. finishLink writes to
    // this same entry, so an identity that differs from the copy is no longer the one that was
    // approved.
    if (item == nullptr || !(clock_->Now() < item->expires) || item->value.identity != id ||
        item->value.op != copy->op) {
      return Fail(refuse);
    }
    // Must come before Take, which removes the entry that item points to.
    forgetChangeLocked(item->value);
    (void)changes_.Take(key);  // the copy above is what goes on
  }
  // The challenge is spent by now, so after a storage failure the user has to start a new change.
  BRIMOTH_RETURN_IF_ERROR(repo_->ChangeIdentity(ctx, user_id, id, copy->op));
  return id;
}

// Starts a link. It stores a challenge without a subject and a sign-in attempt that refers to it,
// then answers with the provider's address and the nonce. finishLink later fills in the subject,
// identityChallenge shows it to the device, and identityConfirm makes the change.
void Auth::Impl::identityStart(net::ResponseWriter& w, net::Request& r) {
  auto session = authenticate(r, w);
  if (!session) return writeError(w, 401, "unauthenticated");
  const std::string provider(r.Param("provider"));
  auto p = providers_.find(provider);
  if (p == providers_.end() || (provider != "github" && provider != "google")) {
    return writeError(w, 404, "provider");
  }
  auto identities = repo_->Identities(r.ctx, session->ID);
  if (!identities) return writeStorageError(w, r, identities.error());
  for (const Identity& i : *identities) {
    // A user holds at most one identity per provider through this path: with a google identity
    // linked, a second google link is refused before anything is stored.
    if (i.Provider == provider) return writeError(w, 409, "identity_conflict");
  }
  std::string next = net::QueryValue(r.raw_query, "next");
  // The body is only a fallback; a next in the query wins.
  if (next.empty() && !r.body.empty()) {
    // A longer body is cut, and one that does not read gives no address.
    std::string_view body = std::string_view(r.body).substr(0, kMaxApprovalBody);
    if (auto rec = api::ReadRecord(body, {"next"})) {
      if (auto text = rec->Text("next"); text && *text) next = std::move(**text);
    }
  }
  // Checked before issueChange, so a refused address uses up none of the user's challenges.
  std::optional<std::string> safe = SafeNext(origin_, next);
  if (!safe) return writeError(w, 400, "request");

  const secret::Secret binding(NewOpaqueSecret());
  const std::string state = NewOpaqueSecret();
  const Time now = clock_->Now();
  // The identifier is fixed now so that the approval can name it. Subject and e-mail stay empty
  // until the provider has told them.
  Identity identity{NewID("idn_", now), session->ID, provider, "", ""};
  std::optional<challenge> c = issueChange("link", binding, identity);
  if (!c) return writeError(w, 429, "rate_limited");
  attempt a;
  a.provider = provider;
  a.next = std::move(*safe);
  a.linkUser = session->ID;
  // The hash is the challenge's key in changes_, so finishLink can find it without the attempt
  // holding the nonce itself.
  a.changeHash = SecretKey(c->nonce.Reveal());
  a.verifier = secret::Secret(NewOpaqueSecret());
  a.binding = binding;
  a.address = api::ClientKey(r);
  // Has to be computed before the attempt, and the verifier with it, is moved into the table.
  const std::string codeChallenge = CodeChallenge(a.verifier);
  {
    MutexLock lock(mu_);
    expireAttemptsLocked(now);
    addAttemptLocked(SecretKey(state), std::move(a), c->expires);
  }
  setCookie(w, kBindingCookie, binding.Reveal(), c->expires, kBindingLifetime.count());
  boost::json::object out;
  out["auth_url"] = authorizationURL(provider, p->second, state, codeChallenge);
  out["expires_at"] = FormatRFC3339(c->expires);
  out["identity"] = c->identity.ID;
  out["nonce"] = c->nonce.Reveal();
  writeJSON(w, out);
}

// Starts an unlink. The subject is already known, so this answer holds what the device needs to
// sign and no provider sign-in follows.
void Auth::Impl::identityUnlinkStart(net::ResponseWriter& w, net::Request& r) {
  auto session = authenticate(r, w);
  if (!session) return writeError(w, 401, "unauthenticated");
  auto identities = repo_->Identities(r.ctx, session->ID);
  if (!identities) return writeStorageError(w, r, identities.error());
  const Identity* found = nullptr;
  for (const Identity& i : *identities) {
    if (i.ID == r.Param("id") && i.UserID == session->ID) found = &i;
  }
  if (found == nullptr) return writeError(w, 404, "identity_not_found");
  // One identity must remain. The count may change before the confirmation, where storage can
  // still report a conflict.
  if (identities->size() < 2) return writeError(w, 409, "identity_conflict");

  const secret::Secret binding(NewOpaqueSecret());
  std::optional<challenge> c = issueChange("unlink", binding, *found);
  if (!c) return writeError(w, 429, "rate_limited");
  setCookie(w, kBindingCookie, binding.Reveal(), c->expires, kBindingLifetime.count());
  boost::json::object out;
  out["expires_at"] = FormatRFC3339(c->expires);
  out["identity"] = c->identity.ID;
  out["nonce"] = c->nonce.Reveal();
  out["provider"] = c->identity.Provider;
  out["subject"] = c->identity.Subject;
  writeJSON(w, out);
}

// Confirms both kinds of change. Malformed or mismatched requests are answered 400 here, before
// confirmChange looks at the challenge; what confirmChange refuses becomes 403, or 409 for a
// conflict in storage.
void Auth::Impl::identityConfirm(net::ResponseWriter& w, net::Request& r) {
  auto session = authenticate(r, w);
  if (!session) return writeError(w, 401, "unauthenticated");
  if (r.body_truncated || r.body.size() > kMaxApprovalBody) return writeError(w, 400, "request");
  // Used only as a test of the body; the canonical text is dropped and the members are read from
  // the body as sent.
  if (!jcs::Canonicalize(r.body)) return writeError(w, 400, "request");
  auto members = api::ReadMembers(r.body);
  if (!members || members->size() != 1) return writeError(w, 400, "request");
  // An object under another name reads as no object, which the parser refuses.
  std::string_view raw =
      (*members)[0].name == "identity_change_sig_obj" ? (*members)[0].raw : std::string_view();
  auto f = parseChange(raw);
  if (!f || r.Param("id") != f->at("identity")) return writeError(w, 400, "identity_approval");
  // confirmChange does not know the method, so this is what stops an unlink approval from being
  // accepted on the link's confirm route.
  const std::string_view wantOp = r.method == "DELETE" ? "unlink" : "link";
  if (f->at("op") != wantOp) return writeError(w, 400, "identity_approval");
  std::optional<std::string_view> binding = net::FindCookie(r.headers, kBindingCookie);
  if (!binding) return writeError(w, 400, "identity_approval");

  auto changed = confirmChange(r.ctx, session->ID, raw, *binding);
  if (!changed) {
    if (changed.error().Is(ErrAccountConflict)) return writeError(w, 409, "identity_conflict");
    return writeError(w, 403, "identity_approval");
  }
  // Cleared only on success, so that after a refusal the same browser can try again.
  clearCookie(w, kBindingCookie);
  boost::json::object out;
  out["email"] = changed->Email;
  out["email_differs"] = !EqualFold(changed->Email, session->Email);
  out["identity"] = changed->ID;
  out["op"] = f->at("op");
  out["provider"] = changed->Provider;
  out["subject"] = changed->Subject;
  writeJSON(w, out);
}

// The pending change as the approving device must sign it: for a link, the provider subject is
// known only once the provider sign-in has finished, and nothing else tells it. The e-mail the
// change holds comes with it, so that the device can show whom it approves.
void Auth::Impl::identityChallenge(net::ResponseWriter& w, net::Request& r) {
  auto session = authenticate(r, w);
  if (!session) return writeError(w, 401, "unauthenticated");
  std::optional<std::string_view> binding = net::FindCookie(r.headers, kBindingCookie);
  if (!binding) return writeError(w, 400, "identity_approval");
  const std::string nonce = net::QueryValue(r.raw_query, "nonce");
  std::optional<challenge> copy;
  {
    MutexLock lock(mu_);
    if (const auto* item = changes_.Find(SecretKey(nonce))) copy = item->value;
  }
  const Time now = clock_->Now();
  // Reading does not spend the challenge, so it can be asked for repeatedly. An unknown nonce, an
  // expired challenge and a wrong browser, user or path all get the same answer.
  if (!copy || !(now < copy->expires) || !copy->binding.Equal(*binding) ||
      copy->identity.UserID != session->ID || copy->identity.ID != r.Param("id")) {
    return writeError(w, 403, "identity_approval");
  }
  // The provider sign-in has not finished, so there is no subject to sign yet.
  if (copy->op == "link" && copy->identity.Subject.empty()) {
    return writeError(w, 400, "identity_approval");
  }
  boost::json::object out;
  out["email"] = copy->identity.Email;
  out["expires_at"] = FormatRFC3339(copy->expires);
  out["identity"] = copy->identity.ID;
  out["nonce"] = copy->nonce.Reveal();
  out["provider"] = copy->identity.Provider;
  out["subject"] = copy->identity.Subject;
  writeJSON(w, out);
}

// Ends the provider sign-in of a link by writing the subject and e-mail into the waiting
// challenge. Nothing is linked in storage until a device's approval is confirmed.
void Auth::Impl::finishLink(net::ResponseWriter& w, net::Request& r, std::string_view binding,
                            const attempt& a, const providerIdentity& p) {
  auto session = authenticate(r, w);
  // The browser may have changed accounts during the sign-in; the link belongs to the user who
  // started it.
  if (!session || session->ID != a.linkUser) return writeError(w, 401, "unauthenticated");
  auto existing = repo_->FindIdentity(r.ctx, p.Provider, p.Subject);
  if (existing || existing.error().Is(ErrUnauthenticated)) {
    // Linked already, to this account or another, live or deleted.
    return writeError(w, 409, "identity_conflict");
  }
  // Not found is the one result that lets the link go on.
  if (!existing.error().Is(ErrNotFound)) return writeStorageError(w, r, existing.error());
  std::optional<std::string> next = SafeNext(origin_, a.next);
  if (!next) return writeError(w, 400, "request");

  Time expires;
  {
    MutexLock lock(mu_);
    // Changed in place under mu_, not through a copy, so that a confirmation running now sees the
    // difference on its second look.
    auto* item = changes_.Find(a.changeHash);
    if (item == nullptr || !(clock_->Now() < item->expires)) {
      return writeError(w, 400, "identity_approval");
    }
    item->value.identity.Subject = p.Subject;
    item->value.identity.Email = p.Email;
    expires = item->expires;
  }
  if (Status st = newSession(r.ctx, w, session->ID); !st)
    return writeStorageError(w, r, st.error());
  // Sends the same binding again with the time that is left: three minutes into the ten, Max-Age
  // is 420.
  setCookie(w, kBindingCookie, binding, expires, wholeSecondsUntil(expires, clock_->Now()));
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Location", *next);
  w.WriteHeader(302);
}

}  // namespace brimoth::auth
