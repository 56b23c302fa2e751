/*
 * Runs the HTTP side of adding a device to a user's workspace: a request is created under a pair
 * code, looked up by that code, polled for its status or denied, and a workspace's devices can be
 * listed. No handler here grants approval; a request counts as approved once findDevice meets its
 * device in the trust chain of one of the user's workspaces. chainOf supplies those chains by
 * reading the stored entries, replaying them and keeping the outcome per workspace in viewCache,
 * which requests share. The handlers that change state first pass through mutating, and requests
 * are loaded for a signed-in user through loadOwned.
 */
#include "src/central/devices/devices.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <iterator>
#include <regex>
#include <utility>

#include "src/base/json_depth.hpp"
#include "src/base/text.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/api/api.hpp"
#include "src/central/api/record.hpp"
#include "src/central/api/text.hpp"
#include "src/central/auth/errors.hpp"
#include "src/central/devices/internal/views.hpp"
#include "src/central/usercode/usercode.hpp"
#include "src/net/mediatype.hpp"
#include "src/net/server_errors.hpp"
#include "src/sig/sig.hpp"
#include "src/trust/chain.hpp"
#include "src/trust/code.hpp"
#include "src/trust/entry.hpp"

namespace brimoth::devices {
namespace {

const std::regex& platformForm() {
  static const std::regex re("^[a-z0-9_-]+$");
  return re;
}
// The letters leave out A, E, I, O, U and Y and the digits 0 and 1: "BCDF-2345" fits and
// "ABCD-2345" does not. Lower case does not fit either, so a typed code has to be normalised
// before the match.
const std::regex& pairCodeForm() {
  static const std::regex re(
      "^[BCDFGHJKLMNPQRSTVWXZ23456789]{4}-[BCDFGHJKLMNPQRSTVWXZ23456789]{4}$");
  return re;
}

void writeJSON(net::ResponseWriter& w, int status, const boost::json::value& value) {
  api::WriteJSON(w, status, value);
}
// The service's error answers: api::WriteError, {"error":{"code":…,"msg_key":…,"args":{}}} and a
// line end, Cache-Control no-store.
void writeError(net::ResponseWriter& w, int status, std::string_view code,
                std::string_view msg_key) {
  api::WriteError(w, status, code, msg_key);
}
// 500 INTERNAL_ERROR "errors.internal_error", with `err` noted for the server-error record.
void writeInternalError(net::ResponseWriter& w, net::Request& r, const Error& err) {
  net::NoteServerError(r, err);
  writeError(w, 500, "INTERNAL_ERROR", "errors.internal_error");
}

// Unicode white space as the trimming of names knows it.
bool isSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      // The zero-width space U+200B lies just outside this range and is not trimmed.
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

// The code point at s[i] (valid UTF-8 assumed) and its length.
char32_t codePointAt(std::string_view s, std::size_t i, std::size_t n) {
  // Without the cast a byte from 0x80 up could turn negative where char is signed and spoil the
  // shifts below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (n == 1) return b(i);
  // The mask strips the length bits of the lead byte, and each following byte adds six bits. The
  // bytes C2 A0 give 0x02, then 0x02 << 6 | 0x20 = 0xA0, the no-break space.
  char32_t cp = b(i) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

// The text kept in PendingDevice::DeviceRec. decodePendingRec reads it back, so the member names
// here and there must stay the same.
std::string pendingRecJSON(const pendingRec& rec) {
  boost::json::object o;
  o["id"] = rec.ID;
  o["ed25519"] = rec.Ed25519;
  o["name"] = rec.Name;
  o["platform"] = rec.Platform;
  return api::JSONText(o, api::JSONStyle{.trailing_newline = false});
}

boost::json::object pendingRecObject(const pendingRec& rec) {
  boost::json::object o;
  o["id"] = rec.ID;
  o["ed25519"] = rec.Ed25519;
  o["name"] = rec.Name;
  o["platform"] = rec.Platform;
  return o;
}

// The stored device record; its members are matched as the JSON reader matches fixed records.
Result<pendingRec> decodePendingRec(std::string_view json) {
  BRIMOTH_ASSIGN_OR_RETURN(auto rec, api::ReadRecord(json, {"id", "ed25519", "name", "platform"}));
  pendingRec out;
  for (auto [name, field] : {std::pair{"id", &out.ID}, std::pair{"ed25519", &out.Ed25519},
                             std::pair{"name", &out.Name}, std::pair{"platform", &out.Platform}}) {
    BRIMOTH_ASSIGN_OR_RETURN(auto text, rec.Text(name));
    // A member without a text leaves its field empty, while a failed read ends the decoding with
    // its error.
    if (text) *field = std::move(*text);
  }
  return out;
}

std::string timeText(Time t) { return FormatRFC3339(t); }

// Fits the concrete store to the Repository interface the service is written against. Each call is
// passed on with its arguments and errors unchanged, which matters because the handlers pick their
// answers by the store's error values.
class storeRepository final : public Repository {
 public:
  explicit storeRepository(store::DeviceRepository repo) : repo_(std::move(repo)) {}

  Status CleanExpiredPendingDevices(const Context& ctx, Time now) override {
    return repo_.CleanExpiredPendingDevices(ctx, now);
  }
  Status CreatePendingDevice(const Context& ctx, const PendingDevice& request, int limit) override {
    return repo_.CreatePendingDevice(ctx, request, limit);
  }
  Result<PendingDevice> DenyPendingDevice(const Context& ctx, std::string_view id, Time at,
                                          const store::ChainHeads& seen) override {
    return repo_.DenyPendingDevice(ctx, id, at, seen);
  }
  Result<std::map<std::string, Time>> DeviceLastSeen(const Context& ctx,
                                                     std::string_view ws) override {
    return repo_.DeviceLastSeen(ctx, ws);
  }
  Result<PendingDevice> GetPendingDeviceByID(const Context& ctx, std::string_view id) override {
    return repo_.GetPendingDeviceByID(ctx, id);
  }
  Result<PendingDevice> GetPendingDeviceByPairCode(const Context& ctx,
                                                   std::string_view code) override {
    return repo_.GetPendingDeviceByPairCode(ctx, code);
  }
  Result<auth::TrustPage> GetTrustEntries(const Context& ctx, std::string_view ws,
                                          std::string_view user_id, std::int64_t from_seq,
                                          std::int32_t limit) override {
    return repo_.GetTrustEntries(ctx, ws, user_id, from_seq, limit);
  }
  Result<std::vector<auth::Workspace>> ListWorkspaces(const Context& ctx,
                                                      std::string_view user_id) override {
    return repo_.ListWorkspaces(ctx, user_id);
  }
  Status MarkPendingDeviceApproved(const Context& ctx, std::string_view id,
                                   std::int64_t seq) override {
    return repo_.MarkPendingDeviceApproved(ctx, id, seq);
  }
  Status TouchDevice(const Context& ctx, std::string_view device_id, std::string_view ws,
                     std::string_view user_id, Time at) override {
    return repo_.TouchDevice(ctx, device_id, ws, user_id, at);
  }

 private:
  store::DeviceRepository repo_;
};

class verifierPort final : public NodeVerifier {
 public:
  explicit verifierPort(std::shared_ptr<nodeauth::Verifier> v) : v_(std::move(v)) {}
  bool Present(const net::Request& r) const override { return nodeauth::Present(r); }
  Result<nodeauth::Node> Verify(const Context& ctx, const net::Request& r) override {
    return v_->Verify(ctx, r);
  }

 private:
  std::shared_ptr<nodeauth::Verifier> v_;
};

}  // namespace

std::shared_ptr<Repository> NewStoreRepository(store::DeviceRepository repo) {
  return std::make_shared<storeRepository>(std::move(repo));
}

std::shared_ptr<NodeVerifier> NewNodeVerifier(std::shared_ptr<nodeauth::Verifier> verifier) {
  // A missing verifier stays null instead of being wrapped, since the wrapper would dereference
  // it. Lookup tests for that null and answers node-signed requests with 401.
  if (!verifier) return nullptr;
  return std::make_shared<verifierPort>(std::move(verifier));
}

// Builds a device record from what a client sent, or fails at the first unfit part: key, then
// name, then platform. The id is derived from the key, so a client cannot choose it.
Result<pendingRec> newPendingRec(std::string_view ed25519, std::string_view name,
                                 std::string_view platform) {
  BRIMOTH_RETURN_IF_ERROR(sig::ParsePublicKey(ed25519));
  BRIMOTH_ASSIGN_OR_RETURN(std::string id, sig::DeviceID(ed25519));

  // Invalid UTF-8 is never white space, so no trimming can remove it.
  if (!ValidUTF8(name)) return Fail(ErrInvalidName);
  // Keeping both offset and code point lets the length limit count characters while the cut is
  // made in bytes.
  std::vector<std::pair<std::size_t, char32_t>> cps;  // byte offset, code point
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = UTF8SequenceAt(name, i);
    cps.emplace_back(i, codePointAt(name, i, n));
    i += n;
  }
  std::size_t first = 0, last = cps.size();
  while (first < last && isSpace(cps[first].second)) ++first;
  while (last > first && isSpace(cps[last - 1].second)) --last;
  // The limit applies after trimming, so 64 characters with spaces around them still pass. first
  // == last means that the name was empty or nothing but white space.
  if (first == last || last - first > 64) return Fail(ErrInvalidName);
  const std::size_t begin = cps[first].first;
  // For "  Al " first is 2 and last is 4, so bytes 2 to 4 remain. When nothing was trimmed at the
  // end there is no code point at `last`, and the name's own size is the end.
  const std::size_t end = last < cps.size() ? cps[last].first : name.size();
  // The approver reads the name to decide: no character in it may hide or reorder the rest.
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t at = cps[k].first;
    const std::size_t next = k + 1 < cps.size() ? cps[k + 1].first : name.size();
    if (HiddenControlAt(name, at, next - at)) return Fail(ErrInvalidName);
  }

  // The length is tested first, so the expression runs on at most 32 bytes. Its "+" is what
  // refuses an empty platform.
  if (platform.size() > 32 || !std::regex_match(platform.begin(), platform.end(), platformForm())) {
    return Fail(ErrInvalidPlatform);
  }
  return pendingRec{std::move(id), std::string(ed25519),
                    std::string(name.substr(begin, end - begin)), std::string(platform)};
}

namespace {

// Records in `out` the origin that entry `text` gives a device, if any, unless the device has
// one already.
void noteOrigin(std::string_view text, std::map<std::string, deviceOrigin>& out) {
  auto entry = trust::Parse(text);
  // Entries that do not parse or lack the expected members are skipped silently; origins only add
  // to the device list and must not make it fail.
  if (!entry) return;
  const bool genesis = entry->Kind == trust::kKindGenesis;
  if (!genesis && entry->Kind != trust::kKindAddDevice) return;
  // With the error code passed in, a malformed body is reported through `ec` and does not throw.
  boost::system::error_code ec;
  auto body = boost::json::parse(entry->Body, ec, {}, JSONParseOptions());
  if (ec || !body.is_object()) return;
  const auto& obj = body.as_object();
  // The first entry of a chain names its device under "root_device", later additions under
  // "device".
  const auto* rec = obj.if_contains(genesis ? "root_device" : "device");
  if (rec == nullptr || !rec->is_object()) return;
  const auto* id = rec->as_object().if_contains("id");
  if (id == nullptr || !id->is_string()) return;
  std::string via = "genesis";
  if (!genesis) {
    const auto* v = obj.if_contains("via");
    via = v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
  }
  // try_emplace leaves an existing origin alone, so entries have to arrive oldest first: a device
  // from genesis at seq 0 that is added again at seq 5 keeps "genesis" and 0.
  out.try_emplace(std::string(id->as_string()), deviceOrigin{std::move(via), entry->Seq});
}

}  // namespace

// Stored entries come back in the database's rendering, which writes kinds and ids as plain
// text: an entry whose text lacks the words it would need is passed over without parsing.
void addDeviceOrigins(const std::vector<std::string>& entries,
                      std::map<std::string, deviceOrigin>& out) {
  for (const std::string& text : entries) {
    // This is only a cheap filter. A text may hold one of the words by chance, for instance in a
    // name, and noteOrigin then decides by the parsed kind.
    if (text.find("genesis") == std::string::npos && text.find("add_device") == std::string::npos) {
      continue;
    }
    noteOrigin(text, out);
  }
}

std::map<std::string, deviceOrigin> deviceOrigins(const std::vector<std::string>& entries) {
  std::map<std::string, deviceOrigin> out;
  addDeviceOrigins(entries, out);
  return out;
}

// Stops at the first entry that introduces the device, so the entries must be in chain order. One
// that mentions the id in another role is parsed and passed over, and an unknown device gets a
// default origin.
deviceOrigin originOf(const std::vector<std::string>& entries, std::string_view device_id) {
  std::map<std::string, deviceOrigin> found;
  for (const std::string& text : entries) {
    if (text.find(device_id) == std::string::npos) continue;
    noteOrigin(text, found);
    if (auto it = found.find(std::string(device_id)); it != found.end()) return it->second;
  }
  return {};
}

// The unique_ptr needs viewCache to be a complete type when it creates and deletes it, so
// constructor and destructor have to be defined where that holds.
Service::Service() : cache_(std::make_unique<viewCache>()) {}
Service::~Service() = default;

// Only the repository and the authenticator are required. Without a rate limiter Create does not
// limit, without a clock the system's is used, and without a chain cache the service makes its
// own.
Result<std::shared_ptr<Service>> New(Config cfg) {
  if (!cfg.Repository || !cfg.Auth) return Fail(ErrMissingDependencies);
  // The service lives in a shared_ptr from the start because Handler calls shared_from_this.
  std::shared_ptr<Service> s(new Service());
  s->repo_ = std::move(cfg.Repository);
  s->auth_ = std::move(cfg.Auth);
  s->rateLimiter_ = std::move(cfg.RateLimiter);
  // Only a plain pointer is kept, so a clock from the configuration must outlive the service.
  s->clock_ = cfg.Clock ? cfg.Clock : &SystemClock();
  s->logger_ = std::move(cfg.Logger);
  s->nodeAuth_ = std::move(cfg.NodeAuth);
  s->chains_ = cfg.Chains ? std::move(cfg.Chains) : std::make_shared<trust::ChainCache>();
  return s;
}

// Serves the same routes twice, at the root and below /api/v1, so "/devices/pending" and
// "/api/v1/devices/pending" reach the same method.
net::Handler Service::Handler() {
  auto root = std::make_shared<net::Router>();
  RegisterRoutes(*root);
  auto api = std::make_shared<net::Router>();
  RegisterRoutes(*api);
  root->Mount("/api/v1", [api](net::ResponseWriter& w, net::Request& r) { (*api)(w, r); });
  // The routes hold a bare `this`; the `self` captured here is what keeps the service alive as
  // long as the handler.
  return
      [self = shared_from_this(), root](net::ResponseWriter& w, net::Request& r) { (*root)(w, r); };
}

// The bound routes do not own the service. Whoever passes in a router of their own must keep the
// service alive while that router is in use.
void Service::RegisterRoutes(net::Router& router) {
  auto bind = [this](void (Service::*op)(net::ResponseWriter&, net::Request&)) {
    return [this, op](net::ResponseWriter& w, net::Request& r) { (this->*op)(w, r); };
  };
  router.Post("/devices/pending", bind(&Service::Create));
  router.Get("/devices/pending/{pair_code}", bind(&Service::Lookup));
  router.Get("/devices/pending/{pending_id}/status", bind(&Service::Status));
  router.Post("/devices/pending/{pending_id}/deny", bind(&Service::Deny));
  router.Get("/workspaces/{ws}/devices", bind(&Service::List));
}

::brimoth::Status Service::Cleanup(const Context& ctx, Time now) {
  return repo_->CleanExpiredPendingDevices(ctx, now);
}

// The gate for requests that change state. On an empty result the error answer has already been
// written, so the caller must return without writing another.
std::optional<auth::User> Service::mutating(net::ResponseWriter& w, net::Request& r) {
  auto media = net::ParseMediaType(r.headers.Get("Content-Type"));
  // Browsers send the Origin of the page that made a request, and an HTML form cannot send
  // application/json, so these tests turn away posts made by other sites before the session is
  // looked at.
  if (r.headers.Get("Origin") != auth_->Origin() || !media || *media != "application/json") {
    writeError(w, 403, "FORBIDDEN", "errors.forbidden");
    return std::nullopt;
  }
  auto user = auth_->Authenticate(r, w);
  if (!user) {
    writeError(w, 401, "UNAUTHORIZED", "errors.unauthorized");
    return std::nullopt;
  }
  return std::move(*user);
}

// Runs `read`, which fetches by id or by pair code, and lets the request through only to the user
// it belongs to. As with mutating, an empty result means that the answer is already written.
template <class Reader>
std::optional<PendingDevice> Service::loadOwned(net::ResponseWriter& w, net::Request& r,
                                                const auth::User& user, Reader&& read) {
  auto p = read();
  if (!p) {
    if (p.error().Is(store::ErrNotFound)) {
      writeError(w, 404, "NOT_FOUND", "errors.pending_not_found");
    } else {
      writeInternalError(w, r, p.error());
    }
    return std::nullopt;
  }
  // Someone else's request gets the very answer of a missing one, so its existence is not given
  // away.
  if (p->UserID != user.ID) {
    writeError(w, 404, "NOT_FOUND", "errors.pending_not_found");
    return std::nullopt;
  }
  return std::move(*p);
}

namespace {

std::size_t HeapOf(const std::string& s) {
  // A string no larger than the inline buffer costs nothing extra. With an inline capacity of 15,
  // a capacity of 30 counts as 31, the terminator included.
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// A tree node's own cost beside its value: three links and the colour, and the allocator's
// header.
constexpr std::size_t kTreeNode = 4 * sizeof(void*) + 16;

}  // namespace

// Estimates the memory a view holds. Put stores the figure in the slot and later subtracts that
// same figure, so bytes_ stays consistent even though it is an estimate. A text member added to
// the state or the view needs a term here, or the cache will hold more than its limit says.
std::size_t viewCache::CostOf(const chainView& v) {
  const trust::State& st = v.State;
  // The view and the count beside it in one block, the state's texts and the view's own.
  std::size_t n = sizeof(chainView) + 32 + HeapOf(v.Head) + HeapOf(st.WS) + HeapOf(st.Head) +
                  HeapOf(st.RecoveryPub);
  for (const auto& [id, d] : st.Devices) {
    const trust::DeviceRec& r = d.Record;
    n += trust::DeviceMap::kEntryBytes + HeapOf(id) + HeapOf(r.ID) + HeapOf(r.Ed25519) +
         HeapOf(r.Name) + HeapOf(r.Platform) + HeapOf(r.AddedAt);
  }
  for (const auto& [id, node] : st.Nodes) {
    const trust::NodeRec& r = node.Record;
    n += trust::NodeMap::kEntryBytes + HeapOf(id) + HeapOf(r.ID) + HeapOf(r.Ed25519) +
         HeapOf(r.X25519) + HeapOf(r.Hostname) + HeapOf(r.MachineHash) + HeapOf(node.DefaultUser);
  }
  for (const auto& [id, origin] : v.Origins) {
    n += kTreeNode + sizeof(std::pair<const std::string, deviceOrigin>) + HeapOf(id) +
         HeapOf(origin.via);
  }
  return n + 128;  // the slot, its key and its place in the recency list and the index
}

// Returns the cached view for `ws` and marks it as most recently used, or null. The shared pointer
// keeps the view usable for the caller even if it is evicted right afterwards.
std::shared_ptr<const chainView> viewCache::Find(std::string_view ws, Time now) {
  MutexLock lock(mu_);
  auto it = index_.find(ws);
  // A view replayed for a later moment is not given to a caller whose time is earlier; equal times
  // are fine.
  if (it == index_.end() || now < it->second->view->At) return nullptr;
  // splice moves the slot without invalidating iterators, so the one held in index_ stays correct.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->view;
}

// Replaces the view kept for `ws`; a null view just removes it.
void viewCache::Put(std::string_view ws, std::shared_ptr<const chainView> view) {
  const std::size_t cost = view ? CostOf(*view) : 0;
  // What leaves the cache goes after the lock is released: a large state takes a while to free.
  std::vector<std::shared_ptr<const chainView>> dropped;
  // The lock must be declared after `dropped`: locals are destroyed in reverse order, so the mutex
  // is released before the old views are freed.
  MutexLock lock(mu_);
  if (auto it = index_.find(ws); it != index_.end()) {
    dropped.push_back(std::move(it->second->view));
    bytes_ -= it->second->cost;
    lru_.erase(it->second);
    index_.erase(it);
  }
  // A view larger than the whole cache is not kept, and by now the one it was to replace is gone
  // too, so no outdated view stays behind.
  if (!view || cost > max_bytes_) return;
  lru_.push_front(slot{std::string(ws), std::move(view), cost});
  index_.emplace(lru_.front().ws, lru_.begin());
  bytes_ += cost;
  // Evicts from the least recently used end. With a limit of 100 and slots of 30 and, oldest, 60,
  // adding 50 makes 140, and dropping the 60 leaves 80. The new slot fits by itself, so the loop
  // ends before reaching it.
  while (bytes_ > max_bytes_) {
    slot& last = lru_.back();
    dropped.push_back(std::move(last.view));
    bytes_ -= last.cost;
    // The index entry goes first because its key is read from the slot that pop_back destroys.
    index_.erase(last.ws);
    lru_.pop_back();
  }
}

std::size_t viewCache::Bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

// Gives the workspace's chain replayed up to its last stored entry. Even when a view is cached the
// repository is read at least once, so a user without access gets the repository's error and not
// the cached view. That error passes through unchanged, and callers test it for auth::ErrNotFound.
Result<std::shared_ptr<const chainView>> Service::chainOf(const Context& ctx, std::string_view ws,
                                                          std::string_view user_id, Time now) {
  // Every read checks the membership.
  auto readFrom = [&](std::int64_t from) -> Result<std::vector<std::string>> {
    std::vector<std::string> entries;
    // Collects page after page until one comes without NextSeq.
    for (;;) {
      BRIMOTH_ASSIGN_OR_RETURN(auth::TrustPage page,
                               repo_->GetTrustEntries(ctx, ws, user_id, from, kPageSize));
      if (entries.empty()) {
        entries = std::move(page.Entries);
      } else {
        entries.insert(entries.end(), std::make_move_iterator(page.Entries.begin()),
                       std::make_move_iterator(page.Entries.end()));
      }
      if (!page.NextSeq) return entries;
      from = *page.NextSeq;
    }
  };

  // A view is brought forward while the entry it ended on is still where it was: entries are
  // append-only and each names the hash of the one before, so that entry fixes all of them.
  std::shared_ptr<const chainView> known = cache_->Find(ws, now);
  std::vector<std::string> fresh;  // the entries after the known view's, from seq `from` on
  std::int64_t from = 0;
  // A view with a negative Seq has no last entry to compare with, so the chain is then read from
  // the start.
  if (known && known->Seq >= 0) {
    // The read begins at the known last entry itself, not after it. With known->Seq 7 and entries
    // 7, 8 and 9 stored, the tail holds all three; if the hash of 7 equals the known head, 8 and 9
    // become `fresh` and `from` is 8.
    BRIMOTH_ASSIGN_OR_RETURN(std::vector<std::string> tail, readFrom(known->Seq));
    auto hash = tail.empty() ? std::nullopt : std::optional(trust::Hash(tail.front()));
    // The three tests are that there is an entry at all, that it could be hashed, and that it is
    // the expected one. If one fails, the view is dropped and everything is read again.
    if (hash && *hash && **hash == known->Head) {
      // Only the known last entry came back, so nothing was appended and no replay is needed.
      if (tail.size() == 1) return known;
      fresh.assign(std::make_move_iterator(tail.begin() + 1), std::make_move_iterator(tail.end()));
      from = known->Seq + 1;
    } else {
      known.reset();
    }
  } else {
    known.reset();
  }
  if (!known) {
    BRIMOTH_ASSIGN_OR_RETURN(fresh, readFrom(0));
  }

  // The values for an empty chain, kept when there are no entries.
  std::int64_t seq = -1;
  std::string head;
  if (!fresh.empty()) {
    auto last = trust::Parse(fresh.back());
    auto hash = trust::Hash(fresh.back());
    // A stored entry that does not parse fails the replay below with its code.
    if (last && hash) {
      seq = last->Seq;
      head = std::move(*hash);
    }
  }
  BRIMOTH_ASSIGN_OR_RETURN(
      std::shared_ptr<const trust::State> state,
      trust::StateAtHead(
          *chains_, ws, seq, head, now, [&](std::int64_t at) -> Result<std::vector<std::string>> {
            // Serves the replay from what has been read already and goes to the repository only
            // for older entries. With `from` 8 and entries 8 and 9 at hand, a request for 9 skips
            // one and gets the last, while a request for 5 is read anew. The min keeps a position
            // past the end from stepping outside the vector and yields an empty result.
            if (at < from) return readFrom(at);
            const auto skip =
                std::min<std::size_t>(static_cast<std::size_t>(at - from), fresh.size());
            return std::vector<std::string>(fresh.begin() + skip, fresh.end());
          }));
  auto view = std::make_shared<chainView>();
  view->State = *state;
  view->Seq = view->State.Seq;
  view->Head = view->State.Head;
  view->At = now;
  // The known view is const and may be in use by other requests, so its origins are copied and
  // then extended. Only the fresh entries need scanning, as the older ones have been counted.
  if (known) view->Origins = known->Origins;
  addDeviceOrigins(fresh, view->Origins);
  cache_->Put(ws, view);
  return std::shared_ptr<const chainView>(std::move(view));
}

// Looks for a device in the chains of the user's workspaces and stops at the first that has it.
// The result is an error, an empty optional for "nowhere", or the workspace with the seq that
// introduced the device. If `heads` is given, it receives the seq at which each chain was read, so
// it covers all readable chains only when the device was not found.
Result<std::optional<Service::found>> Service::findDevice(const Context& ctx,
                                                          std::string_view user_id,
                                                          std::string_view device_id,
                                                          store::ChainHeads* heads) {
  const Time now = clock_->Now();
  BRIMOTH_ASSIGN_OR_RETURN(auto workspaces, repo_->ListWorkspaces(ctx, user_id));
  for (const auto& ws : workspaces) {
    auto view = chainOf(ctx, ws.ID, user_id, now);
    if (!view) {
      // The workspace list and the chain are separate reads, so a membership can end in between;
      // such a workspace is skipped and does not fail the search.
      if (view.error().Is(auth::ErrNotFound)) continue;
      return Fail(std::move(view).error());
    }
    const std::string id(device_id);
    if (heads != nullptr) heads->insert_or_assign(ws.ID, (*view)->Seq);
    // Presence alone counts here. A device that is no longer active is still found, whereas List
    // leaves it out.
    if (!(*view)->State.Devices.contains(id)) continue;
    auto origin = (*view)->Origins.find(id);
    // A seq of 0 also stands for a device whose origin is not recorded.
    return found{ws.ID, origin == (*view)->Origins.end() ? 0 : origin->second.seq};
  }
  return std::optional<found>();
}

void Service::Create(net::ResponseWriter& w, net::Request& r) {
  auto user = mutating(w, r);
  if (!user) return;
  if (rateLimiter_ != nullptr) {
    // The limit is charged per user before the body is looked at, so malformed requests use it up
    // too.
    auto decision = rateLimiter_->DevicesPending.Allow(user->ID);
    if (!decision.admitted) return ratelimit::WriteRateLimited(w, decision.wait);
  }
  // At most the first kMaxCreateBody bytes are parsed, however long the body is.
  const std::string_view body = std::string_view(r.body).substr(0, kMaxCreateBody);
  auto rec = api::ReadRecord(body, {"ed25519", "name", "platform"});
  if (!rec) return writeError(w, 400, "BAD_REQUEST", "errors.bad_request");
  auto key = rec->Text("ed25519");
  auto name = rec->Text("name");
  auto platform = rec->Text("platform");
  if (!key || !name || !platform) return writeError(w, 400, "BAD_REQUEST", "errors.bad_request");
  // Absent members become empty texts, and newPendingRec refuses an empty name or platform.
  auto device = newPendingRec(key->value_or(""), name->value_or(""), platform->value_or(""));
  if (!device) return writeError(w, 400, "BAD_REQUEST", "errors.bad_request");

  const Time now = clock_->Now();
  auto present = findDevice(r.ctx, user->ID, device->ID);
  if (!present) return writeInternalError(w, r, present.error());
  if (*present) return writeError(w, 409, "CONFLICT", "errors.device_already_added");

  PendingDevice p;
  p.ID = usercode::randomID("pdv_", 12);
  p.UserID = user->ID;
  p.DeviceRec = pendingRecJSON(*device);
  // Cutting to whole seconds can only shorten the lifetime: a deadline at 10.7 seconds becomes 10.
  p.ExpiresAt = std::chrono::floor<std::chrono::seconds>(now + kPendingLifetime);
  p.CreatedAt = now;
  // Only a pair code already in use leads to another try; success, the open-request limit and
  // other errors leave the loop at once. The id stays the same across tries, and only the code is
  // drawn again.
  for (int attempt = 0; attempt < kPairCodeTries; ++attempt) {
    p.PairCode = usercode::GenerateUserCode();
    auto created = repo_->CreatePendingDevice(r.ctx, p, kMaxOpenRequests);
    if (created) {
      boost::json::object out;
      out["pending_id"] = p.ID;
      out["pair_code"] = p.PairCode;
      out["expires_at"] = timeText(p.ExpiresAt);
      return writeJSON(w, 200, out);
    }
    if (created.error().Is(store::ErrPendingDeviceLimit)) {
      return writeError(w, 429, "RATE_LIMITED", "errors.pending_limit");
    }
    if (!created.error().Is(store::ErrPairCodeTaken)) {
      return writeInternalError(w, r, created.error());
    }
  }
  writeError(w, 500, "INTERNAL_ERROR", "errors.internal_error");
}

// Tells the requester how its request stands. The chain decides first, so a device found there is
// approved even if the request was denied or has expired; after that a denial outranks expiry.
// Though it answers a GET, it also records the approval and the time the device was last seen.
void Service::Status(net::ResponseWriter& w, net::Request& r) {
  auto user = auth_->Authenticate(r, w);
  if (!user) return writeError(w, 401, "UNAUTHORIZED", "errors.unauthorized");
  const std::string id(r.Param("pending_id"));
  if (!api::StorableText(id)) return writeError(w, 404, "NOT_FOUND", "errors.pending_not_found");
  auto p = loadOwned(w, r, *user, [&] { return repo_->GetPendingDeviceByID(r.ctx, id); });
  if (!p) return;
  auto device = decodePendingRec(p->DeviceRec);
  if (!device) return writeInternalError(w, r, device.error());
  auto present = findDevice(r.ctx, user->ID, device->ID);
  if (!present) return writeInternalError(w, r, present.error());
  const Time now = clock_->Now();

  boost::json::object out;
  if (*present) {
    const auto& [ws, seq] = **present;
    // The seq is saved only once. If saving fails the answer stays right, because the chain was
    // just read and the next poll tries again; the failure is therefore only logged.
    if (!p->ApprovedSeq) {
      if (auto st = repo_->MarkPendingDeviceApproved(r.ctx, p->ID, seq); !st) {
        logger_.Warn("devices: cache approved seq failed",
                     {{"pending_id", p->ID}, {"err", st.error()}});
      }
    }
    if (auto st = repo_->TouchDevice(r.ctx, device->ID, ws, user->ID, now); !st) {
      logger_.Warn("devices: touch device meta failed",
                   {{"device_id", device->ID}, {"err", st.error()}});
    }
    out["status"] = "approved";
    out["ws"] = ws;
    out["seq"] = seq;
  } else if (p->DeniedAt) {
    // A denied request keeps this answer after its deadline as well, since the deadline is tested
    // later.
    out["status"] = "denied";
  } else if (now < p->ExpiresAt) {
    // The deadline itself no longer counts: a poll at exactly ExpiresAt gets "expired".
    out["status"] = "pending";
    out["interval"] = 3;
  } else {
    out["status"] = "expired";
  }
  writeJSON(w, 200, out);
}

void Service::Deny(net::ResponseWriter& w, net::Request& r) {
  auto user = mutating(w, r);
  if (!user) return;
  const std::string id(r.Param("pending_id"));
  if (!api::StorableText(id)) return writeError(w, 404, "NOT_FOUND", "errors.pending_not_found");
  auto p = loadOwned(w, r, *user, [&] { return repo_->GetPendingDeviceByID(r.ctx, id); });
  if (!p) return;
  const Time now = clock_->Now();
  // A request past its deadline cannot be denied any more, and this is tested before the chains
  // are read.
  if (!(now < p->ExpiresAt)) return writeError(w, 404, "NOT_FOUND", "errors.pending_expired");
  auto device = decodePendingRec(p->DeviceRec);
  if (!device) return writeInternalError(w, r, device.error());
  // A device in one of the chains is approved, as the status poll answers, whether or not a
  // poll has recorded it yet; the denial is written only while the chains stand where they
  // were read without it, and read again when an append came between.
  for (int attempt = 1;; ++attempt) {
    // Filled anew on each attempt, so the write is always tied to the latest reading. Say a chain
    // is read at seq 7 without the device and then grows to 8: the write reports ErrChainMoved,
    // the second attempt reads up to 8, and if entry 8 added the device the answer is 409.
    store::ChainHeads seen;
    auto present = findDevice(r.ctx, user->ID, device->ID, &seen);
    if (!present) return writeInternalError(w, r, present.error());
    if (*present) return writeError(w, 409, "CONFLICT", "errors.pending_decided");
    auto denied = repo_->DenyPendingDevice(r.ctx, p->ID, now, seen);
    if (denied) break;
    // On the last allowed attempt a moved chain is not retried and falls through to the 500 below.
    if (denied.error().Is(store::ErrChainMoved) && attempt < kDenyReads) continue;
    // The request was loaded above, so a miss at this point is answered as already decided.
    if (denied.error().Is(store::ErrNotFound)) {
      return writeError(w, 409, "CONFLICT", "errors.pending_decided");
    }
    return writeInternalError(w, r, denied.error());
  }
  writeJSON(w, 200, boost::json::object{{"status", "denied"}});
}

// Shows the request behind a pair code, either to the signed-in user who made it or to a node
// whose workspace that user belongs to. The two ways differ in how the caller is identified and
// the request loaded; from the expiry test on they are the same.
void Service::Lookup(net::ResponseWriter& w, net::Request& r) {
  // A node-signed request is judged as one only, whatever session it also carries.
  std::optional<nodeauth::Node> node;
  std::optional<auth::User> user;
  if (nodeauth::Present(r)) {
    if (!nodeAuth_) return writeError(w, 401, "UNAUTHORIZED", "errors.unauthorized");
    auto verified = nodeAuth_->Verify(r.ctx, r);
    if (!verified) {
      // Only a rejected signature is the caller's doing and gets 401; other failures are reported
      // as 500.
      if (verified.error().Is(nodeauth::ErrRejected)) {
        return writeError(w, 401, "UNAUTHORIZED", "errors.unauthorized");
      }
      return writeInternalError(w, r, verified.error());
    }
    node = std::move(*verified);
  } else {
    auto u = auth_->Authenticate(r, w);
    if (!u) return writeError(w, 401, "UNAUTHORIZED", "errors.unauthorized");
    user = std::move(*u);
  }

  const std::string code = usercode::NormalizeUserCode(r.Param("pair_code"));
  if (!std::regex_match(code, pairCodeForm())) {
    return writeError(w, 400, "BAD_REQUEST", "errors.pair_code_invalid");
  }

  std::optional<PendingDevice> p;
  std::string owner;
  if (node) {
    auto got = repo_->GetPendingDeviceByPairCode(r.ctx, code);
    if (!got) {
      if (got.error().Is(store::ErrNotFound)) {
        return writeError(w, 404, "NOT_FOUND", "errors.pending_not_found");
      }
      return writeInternalError(w, r, got.error());
    }
    // The owner must be a member of the node's workspace.
    auto member = repo_->GetTrustEntries(r.ctx, node->WorkspaceID, got->UserID, 0, 1);
    // The entry that was read is not used. Success shows the membership, and auth::ErrNotFound is
    // answered like an unknown code, so the node does not learn that the code exists.
    if (!member) {
      if (member.error().Is(auth::ErrNotFound)) {
        return writeError(w, 404, "NOT_FOUND", "errors.pending_not_found");
      }
      return writeInternalError(w, r, member.error());
    }
    // The owner has to be copied before the next line moves the record away.
    owner = got->UserID;
    p = std::move(*got);
  } else {
    p = loadOwned(w, r, *user, [&] { return repo_->GetPendingDeviceByPairCode(r.ctx, code); });
    if (!p) return;
    owner = user->ID;
  }

  const Time now = clock_->Now();
  if (!(now < p->ExpiresAt)) return writeError(w, 404, "NOT_FOUND", "errors.pending_expired");
  auto device = decodePendingRec(p->DeviceRec);
  if (!device) return writeInternalError(w, r, device.error());
  // The search runs over the owner's workspaces, as a node has no user of its own.
  auto present = findDevice(r.ctx, owner, device->ID);
  if (!present) return writeInternalError(w, r, present.error());

  // A recorded approval counts even if the chain search finds nothing, and both outrank a denial.
  // There is no "expired" here because such requests were answered with 404 above.
  const char* status = (*present || p->ApprovedSeq) ? "approved"
                       : p->DeniedAt                ? "denied"
                                                    : "pending";
  boost::json::object out;
  out["pending_id"] = p->ID;
  out["pair_code"] = p->PairCode;
  out["device"] = pendingRecObject(*device);
  out["expires_at"] = timeText(p->ExpiresAt);
  out["status"] = status;
  writeJSON(w, 200, out);
}

void Service::List(net::ResponseWriter& w, net::Request& r) {
  auto user = auth_->Authenticate(r, w);
  if (!user) return writeError(w, 401, "UNAUTHORIZED", "errors.unauthorized");
  const std::string ws(r.Param("ws"));
  if (!api::StorableText(ws)) return writeError(w, 404, "NOT_FOUND", "errors.not_found");
  // This read is also the access check: a user who may not see the workspace gets the same 404 as
  // for one that does not exist.
  auto view = chainOf(r.ctx, ws, user->ID, clock_->Now());
  if (!view) {
    if (view.error().Is(auth::ErrNotFound)) {
      return writeError(w, 404, "NOT_FOUND", "errors.not_found");
    }
    return writeInternalError(w, r, view.error());
  }
  // Points into the view, which the local `view` keeps alive until the answer is written.
  const trust::State* state = &(*view)->State;
  std::map<std::string, Time> last_seen;
  // The times last seen are an extra. If they cannot be read the list is still sent, with
  // last_seen_at null for each device.
  if (auto seen = repo_->DeviceLastSeen(r.ctx, ws)) {
    last_seen = std::move(*seen);
  } else {
    logger_.Warn("devices: last seen lookup failed", {{"ws", ws}, {"err", seen.error()}});
  }
  const auto& origins = (*view)->Origins;

  // Seq and id are held beside the JSON so that sorting need not read them back out of it.
  struct item {
    std::int64_t seq;
    std::string id;
    boost::json::object json;
  };
  std::vector<item> items;
  for (const auto& [id, d] : state->Devices) {
    if (!d.Active) continue;
    deviceOrigin origin;
    if (auto it = origins.find(id); it != origins.end()) origin = it->second;
    boost::json::object o;
    o["id"] = id;
    o["ed25519"] = d.Record.Ed25519;
    o["name"] = d.Record.Name;
    o["platform"] = d.Record.Platform;
    o["added_at"] = d.Record.AddedAt;
    o["via"] = origin.via;
    o["seq"] = origin.seq;
    o["cooldown_until"] = d.CooldownUntil ? boost::json::value(timeText(*d.CooldownUntil))
                                          : boost::json::value(nullptr);
    auto seen = last_seen.find(id);
    o["last_seen_at"] = seen != last_seen.end() ? boost::json::value(timeText(seen->second))
                                                : boost::json::value(nullptr);
    items.push_back(item{origin.seq, id, std::move(o)});
  }
  // Oldest addition first. Devices with equal seq, such as those without a recorded origin, are
  // ordered by id, so the order does not depend on how the state's map is walked.
  std::sort(items.begin(), items.end(), [](const item& a, const item& b) {
    return a.seq != b.seq ? a.seq < b.seq : a.id < b.id;
  });
  boost::json::array list;
  for (auto& it : items) list.push_back(std::move(it.json));
  boost::json::object out;
  out["devices"] = std::move(list);
  out["forked"] = state->Forked;
  out["server_time"] = timeText(clock_->Now());
  writeJSON(w, 200, out);
}

}  // namespace brimoth::devices
