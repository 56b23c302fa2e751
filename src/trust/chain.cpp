#include "src/trust/chain.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "src/base/thread_annotations.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/internal/canonical_json.hpp"

namespace brimoth::trust {

namespace {

using internal::ParsedEntry;
using RawKey = std::array<std::uint8_t, 32>;

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

std::int64_t FloorSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Instant ToInstant(std::int64_t secs) { return Instant(std::chrono::seconds(secs)); }

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A hash-table node's own cost beside its value: the links, the cached hash and the bucket.
constexpr std::size_t kMapNode = 4 * sizeof(void*);

std::size_t HeapOf(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

std::size_t HeapOf(const DeviceRec& r) {
  return HeapOf(r.ID) + HeapOf(r.Ed25519) + HeapOf(r.Name) + HeapOf(r.Platform) + HeapOf(r.AddedAt);
}

std::size_t HeapOf(const NodeRec& r) {
  return HeapOf(r.ID) + HeapOf(r.Ed25519) + HeapOf(r.X25519) + HeapOf(r.Hostname) +
         HeapOf(r.MachineHash);
}

RawKey KeyBytes(std::string_view text);

std::optional<std::int64_t> UnixSeconds(const std::optional<Instant>& t) {
  if (!t) return std::nullopt;
  return t->time_since_epoch().count();
}

// What the rules read of a device or node, in a hash table of its own: times as Unix seconds
// (entries carry whole seconds, and years up to 9999 lie outside the range of Time) and each
// admitted key already decoded. The records themselves are the readers' (LiveState's
// device_records and node_records), and these fields follow them.
struct DeviceState {
  RawKey key{};
  bool active = false;
  std::optional<std::int64_t> cooldown_until;

  bool CooledAt(std::int64_t t) const {
    return active && (!cooldown_until || t >= *cooldown_until);
  }
  void Follow(const Device& d) {
    active = d.Active;
    cooldown_until = UnixSeconds(d.CooldownUntil);
  }
};

struct NodeState {
  RawKey key{};
  bool active = false;
  bool approver = false;
  std::optional<std::int64_t> key_expires_at;

  bool ActiveAt(std::int64_t t) const { return active && (!key_expires_at || t < *key_expires_at); }
  std::int64_t ExpiryOrNever() const { return key_expires_at.value_or(kNever); }
  void Follow(const Node& n) {
    active = n.Active;
    approver = n.Approver;
    key_expires_at = UnixSeconds(n.KeyExpiresAt);
  }
};

struct LiveState {
  std::string ws;
  std::int64_t seq = -1;
  std::string head;
  std::int64_t ts = 0;
  std::unordered_map<std::string, DeviceState, StringHash, std::equal_to<>> devices;
  std::unordered_map<std::string, NodeState, StringHash, std::equal_to<>> nodes;
  // The records as readers get them, changed only through the operations below, which keep the
  // rules' tables above in step. A snapshot copies these maps, which costs a reference each: it
  // shares every record with the chain, and a later change copies only its own path.
  DeviceMap device_records;
  NodeMap node_records;
  std::string recovery_pub;
  RawKey recovery_key{};
  bool forked = false;
  // The key expiry (kNever for none) of every active approver node, so that counting the
  // approvers valid at a time does not walk all nodes.
  std::multiset<std::int64_t> approver_expiries;
  // What the devices and nodes take in both tables, kept up to date as they change, so that the
  // footprint (read on every append that keeps a chain) never walks them.
  std::size_t records_bytes = 0;

  // The entry's new device or node; its id is not in the state yet (the rules refuse a second
  // add).
  void AddDevice(trust::Device d) {
    auto [it, added] = devices.try_emplace(d.Record.ID);
    if (!added) return;
    it->second.key = KeyBytes(d.Record.Ed25519);
    it->second.Follow(d);
    records_bytes += kMapNode + sizeof(std::string) + sizeof(DeviceState) + HeapOf(it->first) +
                     DeviceMap::kEntryBytes + HeapOf(it->first) + HeapOf(d.Record);
    device_records.insert(it->first, std::move(d));
  }
  void AddNode(trust::Node n) {
    auto [it, added] = nodes.try_emplace(n.Record.ID);
    if (!added) return;
    it->second.key = KeyBytes(n.Record.Ed25519);
    it->second.Follow(n);
    AddApprover(it->second);
    records_bytes += kMapNode + sizeof(std::string) + sizeof(NodeState) + HeapOf(it->first) +
                     NodeMap::kEntryBytes + HeapOf(it->first) + HeapOf(n.Record) +
                     HeapOf(n.DefaultUser);
    node_records.insert(it->first, std::move(n));
  }
  // Calls `change` on the record of device `id`, if there is one.
  template <class F>
  void ChangeDevice(std::string_view id, F&& change) {
    auto it = devices.find(id);
    if (it == devices.end()) return;
    device_records.update(id, [&](trust::Device& d) {
      change(d);
      it->second.Follow(d);
    });
  }
  // Calls `change` on the record of node `id`, if there is one.
  template <class F>
  void ChangeNode(std::string_view id, F&& change) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return;
    DropApprover(it->second);
    node_records.update(id, [&](trust::Node& n) {
      records_bytes -= HeapOf(n.DefaultUser);
      change(n);
      records_bytes += HeapOf(n.DefaultUser);
      it->second.Follow(n);
    });
    AddApprover(it->second);
  }

  const DeviceState* Device(std::string_view id) const {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
  }
  const NodeState* Node(std::string_view id) const {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
  }

  // At least `limit` approvers whose keys are valid at t.
  bool ApproversAtLeast(std::int64_t t, std::size_t limit) const {
    std::size_t count = 0;
    for (auto it = approver_expiries.upper_bound(t); it != approver_expiries.end(); ++it) {
      if (++count >= limit) return true;
    }
    return count >= limit;
  }

 private:
  void DropApprover(const NodeState& n) {
    if (!n.active || !n.approver) return;
    auto it = approver_expiries.find(n.ExpiryOrNever());
    if (it != approver_expiries.end()) approver_expiries.erase(it);
  }
  void AddApprover(const NodeState& n) {
    if (n.active && n.approver) approver_expiries.insert(n.ExpiryOrNever());
  }
};

RawKey KeyBytes(std::string_view text) {
  RawKey out{};
  if (auto key = sig::ParsePublicKey(text)) std::copy(key->begin(), key->end(), out.begin());
  return out;
}

using internal::KindID;

bool IsKind(const ParsedEntry& p, KindID kind) { return p.kind == kind; }

// ---- Rules ---------------------------------------------------------------------------------
// Every check reads the live state without changing it; Commit applies an entry that has passed
// them all and cannot fail, so a refused entry never leaves a partial change behind.

// Whether the entry is one of DangerousOps, judged against the state it would be applied to.
bool DangerousEntry(const LiveState& st, const ParsedEntry& p) {
  const Body& b = p.body;
  if (IsKind(p, KindID::kAddDevice) || IsKind(p, KindID::kRevokeDevice) ||
      IsKind(p, KindID::kRotateRecovery) || IsKind(p, KindID::kRemoveNode) ||
      IsKind(p, KindID::kSetApprover)) {
    return true;
  }
  if (IsKind(p, KindID::kAddNode)) return b.Replaces.has_value();  // replace_node
  if (IsKind(p, KindID::kSetNode) && b.HasKeyExpiresAt) {
    if (!b.KeyExpiresAt) return true;  // disable_node_expiry
    auto t = internal::ParseExactTime(*b.KeyExpiresAt);
    if (!t) return false;
    const NodeState* n = st.Node(b.NodeID);
    return n != nullptr && (!n->key_expires_at || *t < *n->key_expires_at);  // shorten_node_expiry
  }
  return false;
}

Result<RawKey> SignerKey(const LiveState& st, std::int64_t ts, const ParsedEntry& p) {
  const Entry& e = p.entry;
  const std::string& type = e.Signer.Type;
  if (type == kSignerRecovery) {
    if (e.Signer.ID != "recovery" || st.recovery_pub.empty()) return Refuse(kSigner);
    return st.recovery_key;
  }
  if (type == kSignerDevice) {
    if (st.seq == -1 && IsKind(p, KindID::kGenesis)) {
      if (e.Signer.ID != p.body.Root.ID) return Refuse(kSigner);
      // The key is checked with the incoming keys before the signature needs it.
      return KeyBytes(p.body.Root.Ed25519);
    }
    const DeviceState* d = st.Device(e.Signer.ID);
    if (d == nullptr || !d->active) return Refuse(kSigner);
    return d->key;
  }
  if (type == kSignerNode) {
    const NodeState* n = st.Node(e.Signer.ID);
    if (n == nullptr || !n->ActiveAt(ts)) return Refuse(kSigner);
    if ((IsKind(p, KindID::kAddDevice) || IsKind(p, KindID::kRevokeDevice)) && !n->approver) {
      return Refuse(kApprover);
    }
    return n->key;
  }
  return Refuse(kSigner);
}

Status Permission(const LiveState& st, std::int64_t ts, const ParsedEntry& p) {
  const Entry& e = p.entry;
  const std::string& type = e.Signer.Type;
  const bool device = type == kSignerDevice;
  auto cooldown = [&]() -> Status {
    if (!DangerousEntry(st, p)) return Ok();
    const DeviceState* d = st.Device(e.Signer.ID);
    if (d == nullptr || !d->CooledAt(ts)) return Refuse(kCooldown);
    return Ok();
  };
  if (IsKind(p, KindID::kGenesis)) {
    if (!device || e.Seq != 0) return Refuse(kPermission);
    return Ok();
  }
  if (IsKind(p, KindID::kAddNode) || IsKind(p, KindID::kSetNode) ||
      IsKind(p, KindID::kRemoveNode) || IsKind(p, KindID::kSetApprover) ||
      IsKind(p, KindID::kRotateRecovery)) {
    if (!device) return Refuse(kPermission);
    return cooldown();
  }
  if (IsKind(p, KindID::kAddDevice)) {
    if (p.body.Via != type) return Refuse(kVia);
    return device ? cooldown() : Ok();
  }
  if (IsKind(p, KindID::kRevokeDevice)) return device ? cooldown() : Ok();
  return Refuse(kKind);
}

Status IncomingPublicKeys(const ParsedEntry& p) {
  if (IsKind(p, KindID::kGenesis)) {
    BRIMOTH_RETURN_IF_ERROR(ChainPublicKey(p.body.Root.Ed25519));
    return ChainPublicKey(p.body.RecoveryPub);
  }
  if (IsKind(p, KindID::kAddNode)) return ChainPublicKey(p.body.Node.Ed25519);
  if (IsKind(p, KindID::kAddDevice)) return ChainPublicKey(p.body.Device.Ed25519);
  if (IsKind(p, KindID::kRotateRecovery)) return ChainPublicKey(p.body.RecoveryPub);
  return Ok();
}

// The entry's signature under `key`; nullopt when the signature is not 64 bytes of base64url.
std::optional<bool> SignatureHolds(ParsedEntry& p, const RawKey& key, SignatureCache* cache) {
  auto sig = sig::Decode(p.entry.Sig);
  if (!sig || sig->size() != crypto::kEd25519SignatureSize) return std::nullopt;
  if (cache != nullptr) {
    return cache->VerifyEntry(key, *sig, p.hash, [&] { return p.SignedBytes(); });
  }
  return crypto::Ed25519Verify(key, AsBytes(p.SignedBytes()), *sig);
}

Status VerifySignature(ParsedEntry& p, const RawKey& key, SignatureCache* cache) {
  if (p.checked && p.checked->key == key) return p.checked->ok ? Ok() : Refuse(kSignature);
  std::optional<bool> ok = SignatureHolds(p, key, cache);
  return ok && *ok ? Ok() : Refuse(kSignature);
}

// A device record brought in by an entry: its id must be the key's and added_at a time.
Status CheckDeviceRec(const DeviceRec& rec) {
  auto id = sig::DeviceID(rec.Ed25519);
  if (!id || *id != rec.ID) return Refuse(kID);
  if (!internal::ParseExactTime(rec.AddedAt)) return Refuse(kAddedAt);
  return Ok();
}

Status CheckTransition(const LiveState& st, std::int64_t ts, const ParsedEntry& p) {
  const Body& b = p.body;
  if (IsKind(p, KindID::kGenesis)) return CheckDeviceRec(b.Root);
  if (IsKind(p, KindID::kAddNode)) {
    if (st.Node(b.Node.ID) != nullptr) return Refuse(kDuplicate);
    auto id = sig::NodeID(b.Node.Ed25519);
    if (!id || *id != b.Node.ID) return Refuse(kID);
    auto x25519 = sig::Decode(b.Node.X25519);
    if (!x25519 || x25519->size() != 32) return Refuse(kID);
    if (b.Replaces) {
      const NodeState* old = st.Node(*b.Replaces);
      if (old == nullptr || !old->active) return Refuse(kTarget);
    }
    if (!b.KeyExpiresAt) return Refuse(kExpiry);
    auto expiry = internal::ParseExactTime(*b.KeyExpiresAt);
    if (!expiry || *expiry != ts + kNodeKeyLifetime.count()) return Refuse(kExpiry);
    return Ok();
  }
  if (IsKind(p, KindID::kAddDevice)) {
    if (st.Device(b.Device.ID) != nullptr) return Refuse(kDuplicate);
    BRIMOTH_RETURN_IF_ERROR(CheckDeviceRec(b.Device));
    if (b.Via == kSignerNode) {
      if (b.CooldownUntil) return Refuse(kCooldownUntil);
    } else {
      if (!b.CooldownUntil) return Refuse(kCooldownUntil);
      auto until = internal::ParseExactTime(*b.CooldownUntil);
      if (!until || *until != ts + kDeviceCooldown.count()) return Refuse(kCooldownUntil);
    }
    return Ok();
  }
  if (IsKind(p, KindID::kSetNode)) {
    const NodeState* n = st.Node(b.NodeID);
    if (n == nullptr || !n->ActiveAt(ts)) return Refuse(kTarget);
    if (b.HasKeyExpiresAt && b.KeyExpiresAt && !internal::ParseExactTime(*b.KeyExpiresAt)) {
      return Refuse(kExpiry);
    }
    return Ok();
  }
  if (IsKind(p, KindID::kSetApprover)) {
    const NodeState* n = st.Node(b.NodeID);
    if (n == nullptr || !n->ActiveAt(ts)) return Refuse(kTarget);
    if (b.Approver && !n->approver && st.ApproversAtLeast(ts, 2)) return Refuse(kApproverLimit);
    return Ok();
  }
  if (IsKind(p, KindID::kRemoveNode)) {
    const NodeState* n = st.Node(b.NodeID);
    if (n == nullptr || !n->active) return Refuse(kTarget);
    return Ok();
  }
  if (IsKind(p, KindID::kRevokeDevice)) {
    const DeviceState* d = st.Device(b.DeviceID);
    if (d == nullptr || !d->active) return Refuse(kTarget);
    return Ok();
  }
  return Ok();
}

// Every check in the order that decides which code an entry with several faults gets. Returns
// the entry's ts in Unix seconds.
Result<std::int64_t> Validate(const LiveState& st, ParsedEntry& p, Time now,
                              SignatureCache* cache) {
  const Entry& e = p.entry;
  if (e.V != 1) return Refuse(kVersion);
  if (e.WS != st.ws) return Refuse(kWorkspace);
  if (e.Seq != st.seq + 1) return Refuse(kSequence);
  if (st.seq == -1 ? e.Prev.has_value() : (!e.Prev || *e.Prev != st.head)) {
    return Refuse(kPrevious);
  }
  auto ts = internal::ParseExactTime(e.TS);
  if (!ts || (st.seq >= 0 && *ts < st.ts) || *ts > FloorSeconds(now) + kMaxClockSkew.count()) {
    return Refuse(kTime);
  }
  // The body was parsed for its kind together with the entry.
  BRIMOTH_ASSIGN_OR_RETURN(RawKey key, SignerKey(st, *ts, p));
  BRIMOTH_RETURN_IF_ERROR(Permission(st, *ts, p));
  BRIMOTH_RETURN_IF_ERROR(IncomingPublicKeys(p));
  BRIMOTH_RETURN_IF_ERROR(VerifySignature(p, key, cache));
  BRIMOTH_RETURN_IF_ERROR(CheckTransition(st, *ts, p));
  return *ts;
}

Device NewDevice(const DeviceRec& rec, std::optional<std::int64_t> cooldown_until) {
  Device d;
  d.Record = rec;
  d.Active = true;
  if (cooldown_until) d.CooldownUntil = ToInstant(*cooldown_until);
  return d;
}

// The time of an exact time text that the rules have accepted.
std::optional<Instant> AcceptedTime(const std::string& text) {
  auto t = internal::ParseExactTime(text);
  if (!t) return std::nullopt;
  return ToInstant(*t);
}

// Applies an entry that has passed every check (or was accepted before, on a rebuild).
void Commit(LiveState& st, std::int64_t ts, const ParsedEntry& p, std::string head) {
  const Entry& e = p.entry;
  const Body& b = p.body;
  if (IsKind(p, KindID::kGenesis)) {
    st.AddDevice(NewDevice(b.Root, std::nullopt));
    st.recovery_pub = b.RecoveryPub;
    st.recovery_key = KeyBytes(b.RecoveryPub);
  } else if (IsKind(p, KindID::kAddNode)) {
    if (b.Replaces) {
      st.ChangeNode(*b.Replaces, [](Node& old) {
        old.Active = false;
        old.Approver = false;
      });
    }
    Node n;
    n.Record = b.Node;
    n.Active = true;
    n.DefaultUser = b.DefaultUser;
    if (b.KeyExpiresAt) n.KeyExpiresAt = AcceptedTime(*b.KeyExpiresAt);
    st.AddNode(std::move(n));
  } else if (IsKind(p, KindID::kAddDevice)) {
    std::optional<std::int64_t> cooldown;
    if (b.Via != kSignerNode) cooldown = ts + kDeviceCooldown.count();
    st.AddDevice(NewDevice(b.Device, cooldown));
  } else if (IsKind(p, KindID::kSetNode)) {
    if (b.HasDefaultUser || b.HasKeyExpiresAt) {
      st.ChangeNode(b.NodeID, [&](Node& n) {
        if (b.HasDefaultUser) n.DefaultUser = b.DefaultUser;
        if (b.HasKeyExpiresAt) {
          n.KeyExpiresAt = b.KeyExpiresAt ? AcceptedTime(*b.KeyExpiresAt) : std::nullopt;
        }
      });
    }
  } else if (IsKind(p, KindID::kSetApprover)) {
    const NodeState* n = st.Node(b.NodeID);
    if (n != nullptr && n->approver != b.Approver) {
      st.ChangeNode(b.NodeID, [&](Node& changed) { changed.Approver = b.Approver; });
    }
  } else if (IsKind(p, KindID::kRemoveNode)) {
    st.ChangeNode(b.NodeID, [](Node& n) {
      n.Active = false;
      n.Approver = false;
    });
  } else if (IsKind(p, KindID::kRevokeDevice)) {
    st.ChangeDevice(b.DeviceID, [](Device& d) { d.Active = false; });
  } else if (IsKind(p, KindID::kRotateRecovery)) {
    st.recovery_pub = b.RecoveryPub;
    st.recovery_key = KeyBytes(b.RecoveryPub);
  }
  st.seq = e.Seq;
  st.ts = ts;
  st.head = std::move(head);
}

// The key the rules will most likely check an entry's signature with, when every entry before
// it is applied: SignerKey without its refusals, over the live state and the keys the entries
// guessed before it brought in. A wrong guess costs only a second check on the calling thread;
// ids name one key for good (node and device ids derive from their keys, and an id is never
// added twice), so a guess is wrong only after an entry that the replay refuses.
class KeyGuess {
 public:
  explicit KeyGuess(const LiveState& st) : st_(st) {}

  std::optional<RawKey> For(const ParsedEntry& p) const {
    const Signer& s = p.entry.Signer;
    if (s.Type == kSignerRecovery) {
      if (recovery_) return recovery_;
      if (st_.recovery_pub.empty()) return std::nullopt;
      return st_.recovery_key;
    }
    if (s.Type == kSignerDevice) {
      if (IsKind(p, KindID::kGenesis)) return KeyBytes(p.body.Root.Ed25519);
      if (auto it = devices_.find(s.ID); it != devices_.end()) return it->second;
      if (const DeviceState* d = st_.Device(s.ID)) return d->key;
      return std::nullopt;
    }
    if (s.Type == kSignerNode) {
      if (auto it = nodes_.find(s.ID); it != nodes_.end()) return it->second;
      if (const NodeState* n = st_.Node(s.ID)) return n->key;
    }
    return std::nullopt;
  }

  // The keys `p` brings in, should it be applied. The entry must outlive the guess.
  void After(const ParsedEntry& p) {
    const Body& b = p.body;
    if (IsKind(p, KindID::kGenesis)) {
      devices_.insert_or_assign(b.Root.ID, KeyBytes(b.Root.Ed25519));
      recovery_ = KeyBytes(b.RecoveryPub);
    } else if (IsKind(p, KindID::kAddDevice)) {
      devices_.insert_or_assign(b.Device.ID, KeyBytes(b.Device.Ed25519));
    } else if (IsKind(p, KindID::kAddNode)) {
      nodes_.insert_or_assign(b.Node.ID, KeyBytes(b.Node.Ed25519));
    } else if (IsKind(p, KindID::kRotateRecovery)) {
      recovery_ = KeyBytes(b.RecoveryPub);
    }
  }

 private:
  const LiveState& st_;
  std::unordered_map<std::string_view, RawKey> devices_;
  std::unordered_map<std::string_view, RawKey> nodes_;
  std::optional<RawKey> recovery_;
};

// The applied entries' texts, packed into blocks that double in size up to a megabyte: few
// allocations for a long chain, little slack for a short one, and nothing is ever moved once
// written.
class TextArena {
 public:
  std::string_view Add(std::string_view text) {
    if (text.size() > kMaxBlock / 4) {
      blocks_.push_back(std::make_unique<char[]>(text.size()));
      allocated_ += text.size();
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      return std::string_view(blocks_.back().get(), text.size());
    }
    if (current_ == nullptr || used_ + text.size() > current_size_) {
      current_size_ = std::min(kMaxBlock, std::max(kMinBlock, allocated_));
      while (current_size_ < text.size()) current_size_ *= 2;
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(current_size_));
      allocated_ += current_size_;
      current_ = blocks_.back().get();
      used_ = 0;
    }
    char* at = current_ + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return std::string_view(at, text.size());
  }

  // The bytes the blocks take.
  std::size_t Allocated() const {
    return allocated_ + blocks_.capacity() * sizeof(std::unique_ptr<char[]>);
  }

 private:
  static constexpr std::size_t kMinBlock = std::size_t{4} << 10;
  static constexpr std::size_t kMaxBlock = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* current_ = nullptr;
  std::size_t current_size_ = 0;
  std::size_t used_ = 0;
  std::size_t allocated_ = 0;
};

struct Record {
  crypto::Digest hash;
  std::string_view text;  // the entry's text as applied, in the arena
};

struct Evidence {
  crypto::Digest hash;
  std::string text;
};

}  // namespace

struct Chain::Impl {
  Impl(std::string_view ws, Clock* c, SignatureCache* sc) : clock(c), cache(sc) {
    state.ws = std::string(ws);
  }

  mutable SharedMutex mu;
  Clock* const clock;
  SignatureCache* const cache;
  LiveState state BRIMOTH_GUARDED_BY(mu);
  std::vector<Record> records BRIMOTH_GUARDED_BY(mu);
  TextArena texts BRIMOTH_GUARDED_BY(mu);
  std::map<std::int64_t, Evidence> evidence BRIMOTH_GUARDED_BY(mu);

  // Apply after the parse.
  Status ApplyParsed(ParsedEntry& p) BRIMOTH_REQUIRES(mu);

  // The state just before `seq`, rebuilt by re-running the accepted transitions: only the rare
  // fork path needs an earlier state, so none is kept.
  LiveState StateBefore(std::int64_t seq) const BRIMOTH_REQUIRES_SHARED(mu) {
    LiveState st;
    st.ws = state.ws;
    for (std::int64_t i = 0; i < seq; ++i) {
      const Record& r = records[static_cast<std::size_t>(i)];
      auto p = internal::ParseEntry(r.text, {.hash = true}, cache);
      // Accepted entries were parsed and checked before; their text cannot fail now.
      if (!p) std::abort();
      Commit(st, *internal::ParseExactTime(p->entry.TS), *p, sig::Encode(r.hash));
    }
    return st;
  }
};

Chain::Chain(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Chain::Chain(Chain&&) noexcept = default;
Chain& Chain::operator=(Chain&&) noexcept = default;
Chain::~Chain() = default;

Result<Chain> New(std::string_view ws, Clock* clock, SignatureCache* cache) {
  if (ws.empty() || clock == nullptr) return Refuse(kState);
  return Chain(std::make_unique<Chain::Impl>(ws, clock, cache));
}

Result<Chain> New(std::string_view ws, Clock* clock) {
  return New(ws, clock, &DefaultSignatureCache());
}

Status Chain::Impl::ApplyParsed(ParsedEntry& p) {
  const std::int64_t seq = p.entry.Seq;
  const auto applied = static_cast<std::int64_t>(records.size());

  if (seq < 0 || seq >= applied) {
    const Time now = clock->Now();
    BRIMOTH_ASSIGN_OR_RETURN(std::int64_t ts, Validate(state, p, now, cache));
    if (state.forked && DangerousEntry(state, p)) return Refuse(kFork);
    Commit(state, ts, p, sig::Encode(p.hash));
    records.push_back(Record{p.hash, texts.Add(p.raw)});
    return Ok();
  }

  const Record& applied_record = records[static_cast<std::size_t>(seq)];
  if (p.hash == applied_record.hash) return Ok();  // a replay of an applied entry

  auto kept = evidence.find(seq);
  // Evidence offered again is still not in the chain: refuse it as before.
  if (kept != evidence.end() && kept->second.hash == p.hash) return Refuse(kFork);

  const Time now = clock->Now();
  LiveState before = StateBefore(seq);
  BRIMOTH_RETURN_IF_ERROR(Validate(before, p, now, cache));
  if (kept == evidence.end()) evidence.emplace(seq, Evidence{p.hash, std::string(p.raw)});
  state.forked = true;
  return Refuse(kFork);
}

Status Chain::Apply(std::string_view raw) {
  // Parsing and hashing need no lock.
  BRIMOTH_ASSIGN_OR_RETURN(ParsedEntry p, internal::ParseEntry(raw, {.hash = true}, impl_->cache));
  WriterLock lock(impl_->mu);
  return impl_->ApplyParsed(p);
}

namespace {

// Below this many entries a replay stays on the calling thread: handing work to other threads
// costs more than it saves.
constexpr std::size_t kParallelMinimum = 8;
// Entries parsed and checked ahead per thread and round: enough to keep every thread busy
// between two rounds, few enough that the parsed entries in hand stay small.
constexpr std::size_t kAheadPerThread = 64;

bool Stops(const Status& st, bool pass_forks) {
  return !st && !(pass_forks && IsCode(st.error(), kFork));
}

}  // namespace

Status Chain::ReplayEach(std::size_t n, const std::function<std::string_view(std::size_t)>& entry,
                         TaskPool* pool, bool pass_forks) {
  if (pool == nullptr || pool->Threads() < 2 || n < kParallelMinimum) {
    for (std::size_t i = 0; i < n; ++i) {
      if (Status st = Apply(entry(i)); Stops(st, pass_forks)) return st;
    }
    return Ok();
  }
  SignatureCache* const cache = impl_->cache;
  const std::size_t round = kAheadPerThread * pool->Threads();
  std::vector<std::optional<Result<ParsedEntry>>> parsed;
  std::vector<std::optional<RawKey>> keys;
  WriterLock lock(impl_->mu);
  for (std::size_t start = 0; start < n; start += round) {
    const std::size_t m = std::min(round, n - start);
    parsed.assign(m, std::nullopt);
    pool->Run(m, [&](std::size_t i) {
      parsed[i].emplace(internal::ParseEntry(entry(start + i), {.hash = true}, cache));
    });
    // The keys are guessed in order, from the state the round starts from.
    keys.assign(m, std::nullopt);
    {
      KeyGuess guess(impl_->state);
      for (std::size_t i = 0; i < m; ++i) {
        if (!*parsed[i]) continue;
        keys[i] = guess.For(**parsed[i]);
        guess.After(**parsed[i]);
      }
    }
    pool->Run(m, [&](std::size_t i) {
      if (!keys[i]) return;
      ParsedEntry& p = **parsed[i];
      if (std::optional<bool> ok = SignatureHolds(p, *keys[i], cache)) {
        p.checked = ParsedEntry::Check{*keys[i], *ok};
      }
    });
    for (std::size_t i = 0; i < m; ++i) {
      Result<ParsedEntry>& p = *parsed[i];
      Status st = p ? impl_->ApplyParsed(*p) : Status(Fail(p.error()));
      if (Stops(st, pass_forks)) return st;
    }
  }
  return Ok();
}

Status Chain::Replay(std::span<const std::string_view> entries, TaskPool* pool, bool pass_forks) {
  return ReplayEach(
      entries.size(), [&](std::size_t i) { return entries[i]; }, pool, pass_forks);
}

Status Chain::Replay(std::span<const std::string> entries, TaskPool* pool, bool pass_forks) {
  return ReplayEach(
      entries.size(), [&](std::size_t i) { return std::string_view(entries[i]); }, pool,
      pass_forks);
}

namespace {

// The caller holds the chain's lock; `st` is its state. (A local reference to the guarded state
// would hide the lock from the analysis, so the state comes in as a parameter.)
State SnapshotOf(const LiveState& st) {
  State out;
  out.WS = st.ws;
  out.Seq = st.seq;
  out.Head = st.head;
  out.TS = st.seq >= 0 ? ToInstant(st.ts) : Instant{};
  out.Devices = st.device_records;
  out.Nodes = st.node_records;
  out.RecoveryPub = st.recovery_pub;
  out.Forked = st.forked;
  return out;
}

Status CheckDangerousIn(const LiveState& st, Clock& clock, std::string_view device_id, Time at) {
  if (st.forked) return Refuse(kFork);
  const Time now = clock.Now();
  // Compared, not subtracted: `now - at` overflows for a view time far in the past.
  if (at > now || at < now - kRestrictedWindow) return Refuse(kRestricted);
  const DeviceState* d = st.Device(device_id);
  if (d == nullptr || !d->active) return Refuse(kInactiveDevice);
  if (!d->CooledAt(FloorSeconds(now))) return Refuse(kCooldown);
  return Ok();
}

}  // namespace

State Chain::Snapshot() const {
  ReaderLock lock(impl_->mu);
  return SnapshotOf(impl_->state);
}

Status Chain::CheckDangerous(std::string_view device_id, Time at) const {
  ReaderLock lock(impl_->mu);
  return CheckDangerousIn(impl_->state, *impl_->clock, device_id, at);
}

namespace {

std::size_t FootprintOf(const LiveState& st) {
  std::size_t n = sizeof(LiveState) + HeapOf(st.ws) + HeapOf(st.head) + HeapOf(st.recovery_pub);
  n += (st.devices.bucket_count() + st.nodes.bucket_count()) * sizeof(void*);
  n += st.records_bytes;
  n += st.approver_expiries.size() * (kMapNode + sizeof(std::int64_t));
  return n;
}

}  // namespace

std::size_t Chain::Footprint() const {
  ReaderLock lock(impl_->mu);
  std::size_t n = sizeof(Impl) + FootprintOf(impl_->state) + impl_->texts.Allocated() +
                  impl_->records.capacity() * sizeof(Record);
  for (const auto& [seq, e] : impl_->evidence) n += kMapNode + sizeof(Evidence) + HeapOf(e.text);
  return n;
}

}  // namespace brimoth::trust
