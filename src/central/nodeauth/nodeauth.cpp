/*
 * Authenticates node-signed requests. The private verify runs the checks in order: header form,
 * clock window, an early look for a spent nonce, the node's workspace, its chain state, the
 * signature, spending the nonce, and the node's standing. Header faults and stale requests are
 * thus turned away before storage is touched. Verify wraps that path and logs rejections only;
 * storage and chain failures go back to the caller unlogged. The shared state in this code is the
 * nonce map with its expiry queue, both under mu_, and the chain cache handed to
 * trust::StateAtHead.
 */
#include "src/central/nodeauth/nodeauth.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "src/base/crypto.hpp"
#include "src/base/json_text.hpp"
#include "src/base/text.hpp"
#include "src/base/timefmt.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/chain.hpp"
#include "src/trust/code.hpp"

namespace brimoth::nodeauth {
namespace {

constexpr std::string_view kPurpose = "node-auth";
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kSigSize = 64;

std::unexpected<::brimoth::Error> Reject(std::string_view reason) {
  return Fail(::brimoth::Error::Record(Error{std::string(reason)}));
}

// Digits only, no sign, no leading zero (but "0"), within int64.
std::optional<std::int64_t> CanonicalMillis(std::string_view text) {
  // The length test lets "0" through while "00" and "012" fail, so each accepted number has
  // exactly one spelling.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits alone do not guarantee a fit: 9223372036854775808 passes the loop, and from_chars then
  // reports it out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool DecodesTo(std::string_view text, std::size_t size, Bytes& out) {
  auto raw = sig::Decode(text);
  // On failure `out` keeps its old content, so callers must test the result before using it.
  if (!raw || raw->size() != size) return false;
  out = std::move(*raw);
  return true;
}

}  // namespace

// Only the field's name is folded to lower case, so `name` must be given in lower case to match. A
// second occurrence gives nullopt, just as an absent header does, so no caller has to choose
// between two values. The result is a view: the request must outlive it.
std::optional<std::string_view> single(const net::Request& r, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& f : r.headers.Fields()) {
    if (f.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char a = f.name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      same = a == name[i];
    }
    if (!same) continue;
    if (found) return std::nullopt;
    found = f.value;
  }
  return found;
}

Result<std::vector<std::string>> Repository::TrustEntriesFrom(const Context& ctx,
                                                              std::string_view workspace_id,
                                                              std::int64_t from) {
  BRIMOTH_ASSIGN_OR_RETURN(std::vector<std::string> all, TrustEntries(ctx, workspace_id));
  // A negative `from` counts as 0 and one past the end gives an empty list. With six entries,
  // `from` 4 leaves the last two.
  const auto skip = static_cast<std::size_t>(std::max<std::int64_t>(from, 0));
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())));
  return all;
}

Verifier::Verifier(std::shared_ptr<Repository> repo, Clock& clock, Logger logger,
                   std::shared_ptr<trust::ChainCache> chains)
    : repo_(std::move(repo)),
      clock_(&clock),
      logger_(std::move(logger)),
      chains_(chains ? std::move(chains) : std::make_shared<trust::ChainCache>()) {}

bool Present(const net::Request& r) {
  return r.headers.Has(kHeaderNodeID) || r.headers.Has(kHeaderTS) || r.headers.Has(kHeaderNonce) ||
         r.headers.Has(kHeaderSig);
}

Result<Node> Verifier::Verify(const Context& ctx, const net::Request& r) {
  auto node = verify(ctx, r);
  if (!node) {
    if (const Error* rejected = node.error().As<Error>()) {
      // The header is read again here because a malformed request may have no usable parsed id.
      // The cut bounds what a caller can put into the log: an id of 132 bytes leaves 128.
      std::string_view id = r.headers.Get(kHeaderNodeID);
      logger_.Info("node auth rejected",
                   {{"reason", rejected->Reason}, {"node_id", id.substr(0, kMaxNodeIDSize)}});
    }
  }
  return node;
}

Result<Node> Verifier::verify(const Context& ctx, const net::Request& r) {
  // 1. Form of the four headers.
  const auto node_id = single(r, kHeaderNodeID);
  const auto ts = single(r, kHeaderTS);
  const auto nonce = single(r, kHeaderNonce);
  const auto sig = single(r, kHeaderSig);
  if (!node_id || !ts || !nonce || !sig) return Reject(kMalformed);
  if (node_id->empty() || node_id->size() > kMaxNodeIDSize) return Reject(kMalformed);
  const auto ts_ms = CanonicalMillis(*ts);
  if (!ts_ms) return Reject(kMalformed);
  Bytes nonce_raw, sig_raw;
  if (!DecodesTo(*nonce, kNonceSize, nonce_raw) || !DecodesTo(*sig, kSigSize, sig_raw)) {
    return Reject(kMalformed);
  }

  // 2. Clock window, in milliseconds so no header value can overflow a time point.
  const Time now = clock_->Now();
  const std::int64_t now_ms = UnixMillis(now);
  // The window is applied to the clock's reading, not to the header's, so a `ts` of
  // 9223372036854775807 is compared without any arithmetic on it.
  if (*ts_ms > now_ms + kClockWindow.count() || *ts_ms < now_ms - kClockWindow.count()) {
    return Reject(kClock);
  }

  // 3. A nonce already spent; nothing is recorded before the signature holds.
  NonceKey key;
  key.reserve(node_id->size() + 1 + nonce->size());
  key.append(*node_id).push_back('\0');
  key.append(*nonce);
  // This look only spares storage and signature work. Two equal requests can both pass it;
  // consumeNonce decides between them.
  if (nonceUsed(key, now)) return Reject(kReplay);

  // 4. The node's workspace. A text storage cannot hold names no node.
  if (!ValidUTF8(*node_id)) return Reject(kUnknownNode);
  const std::string id(*node_id);
  auto ws = repo_->NodeWorkspace(ctx, id);
  if (!ws) {
    // Only this error means a rejection. Any other one is a storage failure and must not look like
    // a refused node.
    if (ws.error().Is(ErrUnknownNode)) return Reject(kUnknownNode);
    return Fail(::brimoth::Error::Wrap("nodeauth: load node", ws.error()));
  }

  // 5-8. The node as the workspace's chain records it.
  BRIMOTH_ASSIGN_OR_RETURN(auto chain, chainState(ctx, *ws, now));
  auto found = chain->Nodes.find(id);
  if (found == chain->Nodes.end()) return Reject(kUnknownNode);
  // The reference points into the shared state, which `chain` keeps alive until the return.
  const trust::Node& node = found->second;

  // 9. The signed object.
  std::string payload = "{\"node_id\":";
  AppendJSONString(payload, id);
  payload += ",\"nonce\":";
  AppendJSONString(payload, *nonce);
  payload += ",\"ts\":";
  AppendJSONString(payload, FormatRFC3339(FromUnixMillis(*ts_ms)));
  payload += '}';
  auto framed = sig::SigningBytes(kPurpose, payload);
  if (!framed) return Fail(::brimoth::Error::Wrap("nodeauth: encode target", framed.error()));

  // 10. The signature under the recorded key.
  auto raw_key = sig::ParsePublicKey(node.Record.Ed25519);
  if (!raw_key) return Reject(kSignature);
  auto public_key = crypto::Ed25519PublicKey::FromRaw(*raw_key);
  if (!public_key || !sig::VerifyFramed(*public_key, *framed, sig_raw)) return Reject(kSignature);

  // 11. Spend the nonce; of two requests racing with it, one gets here first.
  if (!consumeNonce(key, now)) return Reject(kReplay);

  // 12-13. What the chain lets this node do now.
  if (!node.ActiveAt(now)) return Reject(kInactive);
  if (!node.Approver) return Reject(kNotApprover);
  return Node{id, std::move(*ws)};
}

Result<std::shared_ptr<const trust::State>> Verifier::chainState(const Context& ctx,
                                                                 const std::string& ws, Time now) {
  auto head = repo_->TrustHead(ctx, ws);
  if (!head) return Fail(::brimoth::Error::Wrap("nodeauth: load trust", head.error()));
  // The head is read first, so a storage failure is reported as "load trust" even when the
  // workspace id is empty.
  if (ws.empty()) {
    return Fail(::brimoth::Error::Wrap("nodeauth: init trust", trust::Err(trust::kState)));
  }
  // Seq -1 and an empty hash stand for a chain without entries. The hash is a view into `head`,
  // which must live through the StateAtHead call.
  const std::int64_t head_seq = *head ? (*head)->Seq : -1;
  const std::string_view head_hash = *head ? std::string_view((*head)->Hash) : std::string_view();
  // Set by the callback below to tell a failed read from a failed replay, as both come back
  // through the same result.
  bool read_failed = false;
  auto state = trust::StateAtHead(*chains_, ws, head_seq, head_hash, now,
                                  [&](std::int64_t from) -> Result<std::vector<std::string>> {
                                    auto entries = repo_->TrustEntriesFrom(ctx, ws, from);
                                    read_failed = !entries;
                                    return entries;
                                  });
  if (!state) {
    return Fail(::brimoth::Error::Wrap(
        read_failed ? "nodeauth: load trust" : "nodeauth: replay trust", state.error()));
  }
  return std::move(*state);
}

bool Verifier::nonceUsed(const NonceKey& key, Time now) {
  MutexLock lock(mu_);
  auto it = nonces_.find(key);
  // An entry counts as gone at exactly its expiry, which agrees with the `<=` of the sweep in
  // consumeNonce.
  return it != nonces_.end() && it->second > now;
}

bool Verifier::consumeNonce(const NonceKey& key, Time now) {
  MutexLock lock(mu_);
  while (!expiries_.empty() && expiries_.top().at <= now) {
    // The key is read from the queue's top, so the pop must come after the lookup and the erase.
    auto it = nonces_.find(expiries_.top().key);
    if (it != nonces_.end() && it->second == expiries_.top().at) nonces_.erase(it);
    expiries_.pop();
  }
  // Test and insert happen under one lock, so for equal keys just one of the racing threads gets
  // true.
  if (nonces_.contains(key)) return false;
  // A `ts` is acceptable for at most 240 s, from 120 s before it to 120 s after. Keeping the nonce
  // for 600 s outlasts that, so with a clock that runs forward the same request fails the clock
  // check once its nonce is forgotten.
  const Time expiry = now + kNonceMemory;
  nonces_.emplace(key, expiry);
  expiries_.push(Expiry{expiry, key});
  return true;
}

}  // namespace brimoth::nodeauth
