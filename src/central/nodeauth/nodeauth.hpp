// The check of node-signed requests. A node agent calls a few HTTP routes without a browser
// session: it signs {node_id, nonce, ts} with its Ed25519 node key and sends four headers,
// `node_id`, `ts` (Unix milliseconds, canonical decimal), `nonce` (32 bytes) and `sig` (64
// bytes), both in strict unpadded base64url. The Verifier accepts such a request only from an
// active, unexpired approver node of the workspace chain that records its key, within ±120 s of
// its clock, and at most once per nonce.
//
// Thread safety: one Verifier serves every request thread. Its locks (the nonce table's and the
// kept chains') are held only for map operations, never across storage, replay or a signature
// check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/base/log.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/net/http.hpp"
#include "src/trust/chain_cache.hpp"
#include "src/trust/state.hpp"

namespace brimoth::nodeauth {

// Every rejection is one of these (callers ask by identity, not by reason).
inline const ::brimoth::Error ErrRejected = ::brimoth::Error::New("nodeauth: rejected");
// A node id that storage does not know (removed nodes are known).
inline const ::brimoth::Error ErrUnknownNode = ::brimoth::Error::New("nodeauth: unknown node");

// Why a request was rejected; the reason goes to the log only, never to the client.
inline constexpr std::string_view kMalformed = "malformed";
inline constexpr std::string_view kClock = "clock";
inline constexpr std::string_view kReplay = "replay";
inline constexpr std::string_view kUnknownNode = "unknown_node";
inline constexpr std::string_view kSignature = "signature";
inline constexpr std::string_view kInactive = "inactive";
inline constexpr std::string_view kNotApprover = "not_approver";

// A rejection: "nodeauth: rejected (<reason>)"; it Is ErrRejected.
struct Error {
  static constexpr std::string_view kKind = "nodeauth.Error";

  std::string Reason;

  std::string Message() const { return "nodeauth: rejected (" + Reason + ")"; }
  std::vector<::brimoth::Error> Causes() const { return {ErrRejected}; }
};

// The verified caller.
struct Node {
  std::string ID;
  std::string WorkspaceID;

  friend bool operator==(const Node&, const Node&) = default;
};

// The last stored entry of a chain: its seq and the unpadded base64url text of its hash.
struct ChainHead {
  std::int64_t Seq = 0;
  std::string Hash;
};

// The storage the Verifier needs, supplied by the executable.
class Repository {
 public:
  virtual ~Repository() = default;
  // The node's workspace, removed nodes included; ErrUnknownNode when storage has no such node.
  virtual Result<std::string> NodeWorkspace(const Context& ctx, std::string_view node_id) = 0;
  // Every entry JSON text of the workspace in seq order; no membership check.
  virtual Result<std::vector<std::string>> TrustEntries(const Context& ctx,
                                                        std::string_view workspace_id) = 0;
  // The entry JSON texts from seq `from` on, in seq order: what a kept replay has not seen.
  // By default the whole chain read, the first `from` passed over.
  virtual Result<std::vector<std::string>> TrustEntriesFrom(const Context& ctx,
                                                            std::string_view workspace_id,
                                                            std::int64_t from);
  // The workspace's last entry by one indexed read, nullopt for an empty chain: a replay keyed
  // by it is reused instead of reading and replaying the whole chain again.
  virtual Result<std::optional<ChainHead>> TrustHead(const Context& ctx,
                                                     std::string_view workspace_id) = 0;
};

// Header names; they compare without regard to case, the underscores are part of them.
inline constexpr std::string_view kHeaderNodeID = "node_id";
inline constexpr std::string_view kHeaderTS = "ts";
inline constexpr std::string_view kHeaderNonce = "nonce";
inline constexpr std::string_view kHeaderSig = "sig";

inline constexpr std::chrono::milliseconds kClockWindow{120000};  // inclusive, both ways
inline constexpr std::chrono::seconds kNonceMemory{600};
inline constexpr std::size_t kMaxNodeIDSize = 128;

// True when any of the four headers occurs, even with an empty value: the caller then
// authenticates the request as a node's, never by its session (also when it has no Verifier).
bool Present(const net::Request& r);

class Verifier {
 public:
  // `repo` and `clock` must outlive the Verifier; the clock also serves the chain replays.
  // Replays are kept in `chains`, the store's own in a server so that appends and every
  // reader share them (null: a cache of the Verifier's own).
  Verifier(std::shared_ptr<Repository> repo, Clock& clock, Logger logger,
           std::shared_ptr<trust::ChainCache> chains = nullptr);
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // The free Present; here for the callers' ports.
  bool Present(const net::Request& r) const { return ::brimoth::nodeauth::Present(r); }

  // The request's node, or an Error record (it Is ErrRejected; logged at Info "node auth
  // rejected" with `reason` and `node_id`), or a storage or chain failure wrapped as
  // "nodeauth: load node: ", "nodeauth: load trust: ", "nodeauth: init trust: ",
  // "nodeauth: replay trust: " or "nodeauth: encode target: " (not logged here).
  Result<Node> Verify(const Context& ctx, const net::Request& r);

 private:
  // A nonce key: the node id, one zero byte, the nonce header's text.
  using NonceKey = std::string;
  struct Expiry {
    Time at;
    NonceKey key;
    bool operator>(const Expiry& o) const { return at > o.at; }
  };

  Result<Node> verify(const Context& ctx, const net::Request& r);
  // The workspace's chain state at its stored head, kept between requests.
  Result<std::shared_ptr<const trust::State>> chainState(const Context& ctx, const std::string& ws,
                                                         Time now);
  bool nonceUsed(const NonceKey& key, Time now);
  bool consumeNonce(const NonceKey& key, Time now);

  std::shared_ptr<Repository> repo_;
  Clock* clock_;
  Logger logger_;
  Mutex mu_;
  std::unordered_map<NonceKey, Time> nonces_ BRIMOTH_GUARDED_BY(mu_);
  // The keys of nonces_ by expiry, earliest on top, so a sweep touches only what expired.
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiries_
      BRIMOTH_GUARDED_BY(mu_);
  std::shared_ptr<trust::ChainCache> chains_;
};

// The header's value when it occurs with exactly one value.
std::optional<std::string_view> single(const net::Request& r, std::string_view name);

}  // namespace brimoth::nodeauth
