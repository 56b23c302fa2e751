/*
 * Carries a node from its first request to its place in a workspace's trust chain. Enroll stores
 * the node's record under a user code and a poll secret, Lookup shows it to a signed-in user by
 * that code, Approve or Deny decides it, and the node learns the outcome through Poll. No request
 * state lives in the service: the steps meet only in the repository row, whose status and expiry
 * decide what each may do. The node record is kept as text and parsed again by every step that
 * reads it. Approval hands the repository two callbacks, which judge the node limit and build the
 * node row from chain state.
 */
#include "src/central/enroll/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>

#include "src/base/crypto.hpp"
#include "src/base/encoding.hpp"
#include "src/base/json_depth.hpp"
#include "src/base/json_text.hpp"
#include "src/base/text.hpp"
#include "src/base/timefmt.hpp"
#include "src/central/api/api.hpp"
#include "src/central/api/flow.hpp"
#include "src/central/api/record.hpp"
#include "src/central/api/request.hpp"
#include "src/central/api/text.hpp"
#include "src/central/auth/errors.hpp"
#include "src/central/config/config.hpp"
#include "src/central/store/store.hpp"
#include "src/central/usercode/usercode.hpp"
#include "src/net/query.hpp"
#include "src/net/server_errors.hpp"
#include "src/trust/chain.hpp"
#include "src/trust/code.hpp"
#include "src/trust/entry.hpp"

namespace brimoth::enroll {

namespace {

// Used both for the stored expiry and for the expires_in told to the node, so the two cannot drift
// apart.
constexpr std::chrono::seconds kRequestLifetime{600};
constexpr int kPollInterval = 3;
constexpr std::size_t kBodyLimit = 1048576;
// Lookup's duplicate hint is judged on this many entries at most: in a chain of 1500, a node added
// by entry 1200 is not reported. Approve does not depend on the hint, since its callbacks get the
// state from the repository.
constexpr std::int32_t kLookupEntries = 1000;

// --- answer writers -------------------------------------------------------------------------

// What the approval flows share: the body pieces, the answer writers and the fixed errors.
using namespace api::flow;

constexpr Start kStart{.id_member = "enroll_id",
                       .expires_in = kRequestLifetime,
                       .interval = kPollInterval,
                       .page = "/activate"};

// RFC 3339 to the second with the server's zone offset.
std::string LocalSeconds(const db::Timestamp& t) {
  // Floors rather than rounds, so 12:00:00.9 is told as 12:00:00 and an expiry is never shown
  // later than it is.
  return FormatRFC3339NanoLocal(std::chrono::floor<std::chrono::seconds>(t.time));
}

// A trust refusal: {"error":{"code":C,"msg_key":"trust."+C,"args":{}}}, no line end.
void writeTrustError(net::ResponseWriter& w, int status, const Error& err) {
  // An error that carries no trust code has nothing to fill the answer with, so it becomes a plain
  // bad request and `status` is not used.
  const trust::Code* code = err.As<trust::Code>();
  if (code == nullptr) return badRequest(w);
  api::WriteErrorNoLineEnd(w, status, code->text, code->MsgKey());
}

// --- request reading ------------------------------------------------------------------------

bool HasNul(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string_view(v.get_string()).find('\0') != std::string_view::npos;
    case boost::json::kind::array:
      return std::any_of(v.get_array().begin(), v.get_array().end(), HasNul);
    case boost::json::kind::object:
      for (const auto& m : v.get_object()) {
        if (std::string_view(m.key()).find('\0') != std::string_view::npos || HasNul(m.value())) {
          return true;
        }
      }
      return false;
    default:
      return false;
  }
}

// Valid JSON that PostgreSQL's jsonb can hold (no U+0000 anywhere).
bool StorableJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, JSONParseOptions());
  return !ec && !HasNul(v);
}

// The node's own information, which the lookup shows the approver whole: a small document
// whose every text (member names included) reads as what it is.
constexpr std::size_t kMaxInfoBytes = 4096;
constexpr std::size_t kMaxInfoValues = 32;  // object members and array elements, at any depth

// `values` is one running total for the whole document, passed by reference through every level,
// and a container adds its size before its elements are visited. An object of 2 members, one of
// them an array of 31 elements, comes to 2 + 31 = 33 and is refused, though neither container
// alone passes 32.
bool ShowableValue(const boost::json::value& v, std::size_t& values) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return api::ShowableName(v.get_string(), api::kMaxShownTextBytes);
    case boost::json::kind::array:
      values += v.get_array().size();
      if (values > kMaxInfoValues) return false;
      return std::all_of(v.get_array().begin(), v.get_array().end(),
                         [&](const boost::json::value& e) { return ShowableValue(e, values); });
    case boost::json::kind::object:
      values += v.get_object().size();
      if (values > kMaxInfoValues) return false;
      return std::all_of(v.get_object().begin(), v.get_object().end(), [&](const auto& m) {
        return api::ShowableName(m.key(), api::kMaxShownTextBytes) &&
               ShowableValue(m.value(), values);
      });
    default:
      return true;
  }
}

// Valid JSON within the bounds above, every text showable (and so storable).
bool ShowableInfo(std::string_view text) {
  // Tested before the parse, so an oversized text costs no parsing.
  if (text.size() > kMaxInfoBytes) return false;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, JSONParseOptions());
  std::size_t values = 0;
  return !ec && ShowableValue(v, values);
}

// Lenient unpadded base64url: line breaks skipped, leftover bits of the last character ignored.
std::optional<Bytes> DecodeKeyText(std::string_view text) {
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // One character alone can hold no byte.
  if (bits >= 6) return std::nullopt;
  return out;
}

// The members of a JSON object, each name decoded and each value's text as it stands; nullopt
// when `json` is not an object. `json` must be valid JSON.
std::optional<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(
    std::string_view json) {
  // Scans the text instead of walking a parsed value, so each value keeps its exact spelling, for
  // example 1.0 or a long number. The returned views point into `json`, which must outlive them.
  // Duplicate names are all returned, in order; nodeInfoDocument settles which one counts.
  std::size_t i = 0;
  auto ws = [&] {
    while (i < json.size() && IsSpace(json[i])) ++i;
  };
  auto skipString = [&] {
    ++i;  // opening quote
    while (i < json.size() && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
    ++i;
  };
  ws();
  if (i >= json.size() || json[i] != '{') return std::nullopt;
  ++i;
  std::vector<std::pair<std::string, std::string_view>> out;
  ws();
  if (i < json.size() && json[i] == '}') return out;
  while (i < json.size()) {
    ws();
    const std::size_t name_start = i;
    skipString();
    boost::system::error_code ec;
    boost::json::value name = boost::json::parse(json.substr(name_start, i - name_start), ec);
    if (ec || !name.is_string()) return std::nullopt;
    ws();
    ++i;  // ':'
    ws();
    const std::size_t value_start = i;
    // Finds where the value ends. In {"a":[1,{"b":2}],"c":3} the value of a goes to depth 1 at the
    // bracket, 2 at the brace, and ends just after the bracket that brings it back to 0. The 3
    // ends at the outer closing brace, seen at depth 0 and left unread. Strings are skipped whole,
    // so brackets and commas inside them do not count.
    int depth = 0;
    while (i < json.size()) {
      char c = json[i];
      if (c == '"') {
        skipString();
        if (depth == 0) break;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        if (--depth == 0) {
          ++i;
          break;
        }
      } else if (depth == 0 && (c == ',' || IsSpace(c))) {
        break;
      }
      ++i;
    }
    out.emplace_back(std::string(name.get_string()), json.substr(value_start, i - value_start));
    ws();
    if (i < json.size() && json[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  return out;
}

std::string KeyExpiryText(const trust::Node& n) {
  return n.KeyExpiresAt ? FormatRFC3339(Time(*n.KeyExpiresAt)) : std::string();
}

// The replacement object of a proposed node.
std::string replacementPayload(Time now, const trust::Node& n) {
  std::string out = "{";
  // The last argument marks the first member of an object, which has no comma before it; a nested
  // object needs it again for its own first member.
  Name(out, "default_user", true);
  Str(out, n.DefaultUser);
  Name(out, "expired");
  out += n.ActiveAt(now) ? "false" : "true";
  Name(out, "hostname");
  Str(out, n.Record.Hostname);
  Name(out, "key_expires_at");
  if (n.KeyExpiresAt) {
    Str(out, KeyExpiryText(n));
  } else {
    out += "null";
  }
  Name(out, "machine_hash");
  Str(out, n.Record.MachineHash);
  Name(out, "node_id");
  Str(out, n.Record.ID);
  out += '}';
  return out;
}

// The body of an "add_node" entry as this service reads it: the node and what it replaces.
Result<std::pair<std::optional<std::string>, nodeRecFields>> addNodeBody(const trust::Entry& e) {
  // More lenient than parseNodeRec: a node member that is missing or null stays empty instead of
  // failing. Approve then compares the result with the stored record, so a member left out of the
  // entry is still refused wherever the stored one has text.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(e.Body, ec, {}, JSONParseOptions());
  if (ec || !v.is_object()) return Fail(ErrBadApproveEntry);
  const boost::json::object& body = v.get_object();
  nodeRecFields node;
  if (const boost::json::value* n = body.if_contains("node"); n != nullptr && !n->is_null()) {
    if (!n->is_object()) return Fail(ErrBadApproveEntry);
    auto field = [&](std::string_view name, std::string& out) {
      const boost::json::value* f = n->get_object().if_contains(name);
      if (f == nullptr || f->is_null()) return true;
      if (!f->is_string()) return false;
      out = std::string(f->get_string());
      return true;
    };
    if (!field("id", node.ID) || !field("ed25519", node.Ed25519) || !field("x25519", node.X25519) ||
        !field("hostname", node.Hostname) || !field("machine_hash", node.MachineHash)) {
      return Fail(ErrBadApproveEntry);
    }
  }
  // Also catches a body whose node is absent or null, as that leaves every field empty.
  if (node.ID.empty()) return Fail(ErrBadApproveEntry);
  std::optional<std::string> replaces;
  if (const boost::json::value* rp = body.if_contains("replaces");
      rp != nullptr && !rp->is_null()) {
    if (!rp->is_string()) return Fail(ErrBadApproveEntry);
    replaces = std::string(rp->get_string());
  }
  return std::make_pair(std::move(replaces), std::move(node));
}

}  // namespace

// --- shared pieces --------------------------------------------------------------------------

Result<nodeRecFields> parseNodeRec(std::string_view text) {
  // All five members must be present and be strings, though they may be empty; other members are
  // ignored. Because Enroll passes the record through here before storing it, a failure in a later
  // step means the stored row is broken, and those steps answer an internal error.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, JSONParseOptions());
  if (ec || !v.is_object()) return Fail(trust::Err(trust::kJSON));
  const boost::json::object& o = v.get_object();
  nodeRecFields out;
  auto field = [&](std::string_view name, std::string& dst) {
    const boost::json::value* f = o.if_contains(name);
    if (f == nullptr || !f->is_string()) return false;
    dst = std::string(f->get_string());
    return true;
  };
  if (!field("id", out.ID) || !field("ed25519", out.Ed25519) || !field("x25519", out.X25519) ||
      !field("hostname", out.Hostname) || !field("machine_hash", out.MachineHash)) {
    return Fail(trust::Err(trust::kJSON));
  }
  return out;
}

// Hashes the decoded 32 bytes, not the text, so line breaks in the key text do not change the
// result. The first 10 bytes of the SHA-256 digest are 80 bits, which at 5 bits a character make
// 16 characters, shown as four groups of four. A key that does not decode to 32 bytes gives
// trust::kID.
Result<std::string> NodeFingerprint(std::string_view ed25519) {
  std::optional<Bytes> key = DecodeKeyText(ed25519);
  if (!key || key->size() != 32) return Fail(trust::Err(trust::kID));
  crypto::Digest d = crypto::Sha256(BytesView(*key));
  std::string text = enc::Crockford32(BytesView(d.data(), 10));
  return fmt::format("{}-{}-{}-{}", text.substr(0, 4), text.substr(4, 4), text.substr(8, 4),
                     text.substr(12, 4));
}

// Rebuilds the node's info with unique, sorted member names, and lets a non-empty `default_user`
// replace whatever the node claimed under that name. {"b":1,"a":2,"b":3} with default user root
// gives {"a":2,"b":3,"default_user":"root"}. Info that is not valid JSON or not an object
// contributes no members, so the result is an object in every case.
std::string nodeInfoDocument(std::string_view info, std::string_view default_user) {
  std::vector<std::pair<std::string, std::string>> members;
  boost::system::error_code ec;
  // Parsed only to learn whether it is valid, which ObjectMembers requires; the values are taken
  // from the text itself.
  boost::json::parse(info, ec, {}, JSONParseOptions());
  if (!ec) {
    if (auto found = ObjectMembers(info)) {
      for (auto& [name, raw] : *found) {
        // Of duplicate names the later counts, as in every JSON reader of the system.
        std::erase_if(members, [&](const auto& m) { return m.first == name; });
        members.emplace_back(std::move(name), std::string(raw));
      }
    }
  }
  if (!default_user.empty()) {
    std::erase_if(members, [](const auto& m) { return m.first == "default_user"; });
    members.emplace_back("default_user", QuoteJSON(default_user));
  }
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSONString(out, members[i].first);
    out += ':';
    out += members[i].second;
  }
  out += '}';
  return out;
}

// Prefers an active node whose key has expired over one still live, since that is the likelier one
// to be enrolling again. With a live, b expired and c expired, all of the same machine hash, b is
// returned. The result is a copy, so it does not depend on `nodes` afterwards.
std::optional<trust::Node> pickReplacementCandidate(const trust::NodeMap& nodes,
                                                    std::string_view machine_hash, Time now) {
  const trust::Node* live = nullptr;
  const trust::Node* expired = nullptr;
  const auto sec = std::chrono::floor<std::chrono::seconds>(now);
  // The map is ordered by id, so the first of each group has the smallest id.
  for (const auto& [id, n] : nodes) {
    if (!n.Active || n.Record.MachineHash != machine_hash) continue;
    // A key counts as expired from the very second of its expiry: at 100.9 the clock floors to
    // 100, so a key expiring at 100 is expired, while at 99.9 it is still live. A node without an
    // expiry is live.
    if (n.KeyExpiresAt && *n.KeyExpiresAt <= sec) {
      if (expired == nullptr) expired = &n;
    } else if (live == nullptr) {
      live = &n;
    }
  }
  if (expired != nullptr) return *expired;
  if (live != nullptr) return *live;
  return std::nullopt;
}

// --- the service ----------------------------------------------------------------------------

Service::Service(Config cfg)
    : repo_(std::move(cfg.Repository)),
      auth_(std::move(cfg.Auth)),
      locator_(cfg.Locator ? std::move(cfg.Locator) : std::make_shared<iploc::NoopLocator>()),
      rateLimiter_(std::move(cfg.RateLimiter)),
      publicConsole_(api::TrimTrailingSlashes(cfg.PublicConsole)),
      publicRelay_(api::TrimTrailingSlashes(cfg.PublicRelay)),
      centralAddrs_(cfg.CentralAddrs.empty() ? config::CentralAddrsFromConsole(publicConsole_)
                                             : std::move(cfg.CentralAddrs)),
      clock_(cfg.Clock ? cfg.Clock : &SystemClock()),
      logger_(std::move(cfg.Logger)),
      replayPool_(std::move(cfg.ReplayPool)) {}

// Only the repository is required; without an authenticator Lookup answers unauthorized. The
// service must be owned by a shared_ptr because Handler calls shared_from_this, which throws when
// none owns it.
Result<std::shared_ptr<Service>> Service::New(Config cfg) {
  if (!cfg.Repository) return Fail(ErrRepositoryRequired);
  return std::shared_ptr<Service>(new Service(std::move(cfg)));
}

net::Handler Service::Handler() {
  net::Router router;
  RegisterRoutes(router);
  // The router holds the service, so the handler stays valid however long it is kept.
  return [self = shared_from_this(), router](net::ResponseWriter& w, net::Request& r) {
    router(w, r);
  };
}

void Service::RegisterRoutes(net::Router& router) {
  using ratelimit::Manager;
  // The {enroll_id} in the paths must keep the name that Approve and Deny ask for when they read
  // the path parameter.
  RegisterBothPrefixes<Service>(
      router, this,
      {{"POST", "/enroll", &Service::Enroll, LimitBy(rateLimiter_, &Manager::EnrollMiddleware)},
       // Both prefixes key a poll by its enrollment, wherever the id comes: nodes behind one
       // address each poll at their own pace.
       {"POST", "/enroll/poll", &Service::Poll,
        LimitBy(rateLimiter_,
                [](Manager& m, std::string_view) {
                  return m.EnrollPollMiddleware(ratelimit::ExtractKeyFunc(&enrollPollKey));
                })},
       {"GET", "/enroll/lookup", &Service::Lookup,
        LimitBy(rateLimiter_, &Manager::EnrollLookupMiddleware)},
       {"POST", "/enroll/{enroll_id}/approve", &Service::Approve},
       {"POST", "/enroll/{enroll_id}/deny", &Service::Deny}});
}

std::string Service::enrollPollKey(net::Request& r) {
  return api::PollKey(r, "enroll_id", kBodyLimit);
}

Status Service::Cleanup(const Context& ctx, Time now) { return repo_->CleanExpired(ctx, now); }

std::optional<auth::User> Service::checkWebSessionAndOrigin(net::ResponseWriter& w,
                                                            net::Request& r) {
  return api::flow::checkWebSessionAndOrigin(auth_.get(), publicConsole_, w, r);
}

// Builds a new chain on every call and lets only its snapshot out, so callers share nothing. An
// entry that fails the replay fails the whole call; no partial state is returned.
Result<trust::State> Service::replayChain(std::string_view ws,
                                          const std::vector<std::string>& entries) const {
  BRIMOTH_ASSIGN_OR_RETURN(trust::Chain chain, trust::New(ws, clock_));
  BRIMOTH_RETURN_IF_ERROR(chain.Replay(entries, replayPool_.get(), /*pass_forks=*/true));
  return chain.Snapshot();
}

void Service::Enroll(net::ResponseWriter& w, net::Request& r) {
  auto rec = api::ReadRecord(r.body, {"node_rec", "info", "proto", "version"});
  if (!rec) return badRequest(w);
  // Raw gives the text as written, so only a bare 1 passes; "1" in quotes or 1.0 is refused.
  std::optional<std::string_view> proto = rec->Raw("proto");
  if (!proto || *proto != "1") return badRequest(w);
  // Only its form is checked here and the value is not stored; the version in the node row comes
  // from the member of that name in `info`.
  if (auto version = rec->Text("version"); !version) return badRequest(w);
  std::optional<std::string_view> node_rec = rec->Raw("node_rec");
  // Checks the whole text, not just the five members parseNodeRec reads, because the record is
  // stored as it was sent, extra members included.
  if (!node_rec || !StorableJSON(*node_rec)) return badRequest(w);
  // The approver reads the host name to decide; it must read as what it is.
  auto node = parseNodeRec(*node_rec);
  if (!node || !api::ShowableName(node->Hostname, api::kMaxShownTextBytes)) return badRequest(w);
  std::string_view info = rec->Raw("info").value_or("");
  // Must come before ShowableInfo, since empty text is not valid JSON and a node that sends no
  // info would be refused.
  if (TrimSpace(info).empty()) info = "{}";
  if (!ShowableInfo(info)) return badRequest(w);

  const std::string code = usercode::GenerateUserCode();
  // Only the hash goes into the row. The text leaves in this answer alone, so a node that loses it
  // has to enroll again.
  const usercode::IssuedSecret secret = usercode::randomPollSecret();
  const std::string id = usercode::randomID("enr_", 12);
  // One clock reading serves as creation time and as the base of the expiry, so the two lie
  // exactly 600 seconds apart.
  const Time at = now();
  auto created = repo_->CreateEnrollment(r.ctx, id, code, secret.hash, *node_rec, info,
                                         api::RecordedAddress(r), at + kRequestLifetime, at);
  if (!created) return internalError(w, r, created.error());
  writeStarted(w, kStart, publicConsole_, id, secret.text, code);
}

void Service::Poll(net::ResponseWriter& w, net::Request& r) {
  auto rec = api::ReadRecord(r.body, {"enroll_id", "poll_secret"});
  if (!rec) return badRequest(w);
  auto id = rec->Text("enroll_id");
  auto secret = rec->Text("poll_secret");
  if (!id || !secret || !*id || !*secret || (*id)->empty() || (*secret)->empty() ||
      !api::StorableText(**id)) {
    return badRequest(w);
  }
  auto row = repo_->GetEnrollmentByID(r.ctx, **id);
  if (!row) return notFoundOrInternal(w, r, row.error(), store::ErrNotFound);
  // Before any state is told: a wrong secret learns nothing, not even whether it has expired.
  if (!checkPollSecret(w, **secret, row->PollSecretHash)) return;
  const Time at = now();
  // An approval made before the expiry still reaches its node for a while after it.
  const Duration grace =
      row->Status == "approved" ? Duration(store::kCollectAfterExpiry) : Duration::zero();
  // Comes before the status branches, so a denied or pending request past its expiry is told as
  // expired. Only an approved one gets the grace: if the request expires at 10:10:00, a denied
  // node polling at 10:11:00 hears "expired", while an approved one still gets its chain as long
  // as kCollectAfterExpiry has not run out.
  if (store::Expired(row->ExpiresAt, at, grace)) return writeStatus(w, "expired");
  if (row->Status == "denied") return writeStatus(w, "denied");
  if (row->Status == "pending") {
    (void)repo_->UpdateEnrollmentPoll(r.ctx, row->ID, at);  // only a hint for the console
    return writeStatus(w, "pending");
  }
  if (row->Status == "approved") return writeApproved(w, r, *row);
  // A status none of the branches knows is told as expired, so the node gets a final answer
  // instead of polling on.
  writeStatus(w, "expired");
}

void Service::writeApproved(net::ResponseWriter& w, net::Request& r,
                            const queries::Enrollment& row) {
  if (!row.WorkspaceID.valid || row.WorkspaceID.value.empty()) return internalError(w);
  auto node = parseNodeRec(row.NodeRec.text);
  if (!node) return internalError(w, r, node.error());
  // Read afresh on each poll and sent whole, so a node that polls again after approval gets the
  // chain as it stands then, with any entries added after its own.
  auto entries = repo_->TrustEntriesByWorkspace(r.ctx, row.WorkspaceID.value);
  if (!entries) return internalError(w, r, entries.error());
  std::string body = "{";
  Name(body, "central_addrs", true);
  // An empty list is told as null, not as [].
  if (centralAddrs_.empty()) {
    body += "null";
  } else {
    body += '[';
    for (std::size_t i = 0; i < centralAddrs_.size(); ++i) {
      if (i > 0) body += ',';
      Str(body, centralAddrs_[i]);
    }
    body += ']';
  }
  Name(body, "node_id");
  Str(body, node->ID);
  Name(body, "relay_url");
  Str(body, publicRelay_);
  Name(body, "status");
  Str(body, "approved");
  Name(body, "trust");
  body += '[';
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (i > 0) body += ',';
    api::AppendCompactJSON(body, (*entries)[i]);
  }
  body += ']';
  Name(body, "ws");
  Str(body, row.WorkspaceID.value);
  body += '}';
  writeJSON(w, 200, std::move(body));
}

void Service::Lookup(net::ResponseWriter& w, net::Request& r) {
  const std::string typed = net::QueryValue(r.raw_query, "code");
  if (typed.empty()) return badRequest(w);
  if (!auth_) return unauthorized(w);
  auto user = auth_->Authenticate(r, w);
  if (!user) return unauthorized(w);
  // A code the database cannot hold matches no request, so it gets the same answer as an unknown
  // one instead of failing the query.
  if (!api::StorableText(typed)) return notFound(w);
  auto row = repo_->GetEnrollmentByUserCode(r.ctx, usercode::NormalizeUserCode(typed));
  if (!row) return notFoundOrInternal(w, r, row.error(), store::ErrNotFound);
  const Time at = now();
  // No grace here, unlike in Poll: past its expiry even an approved request answers as if it did
  // not exist.
  if (store::Expired(row->ExpiresAt, at)) return notFound(w);
  auto node = parseNodeRec(row->NodeRec.text);
  if (!node) return internalError(w, r, node.error());

  std::string location;
  // The location only helps the approver: with no address, a failed lookup or no match it stays
  // empty and the answer still goes out.
  if (row->ClientIp) {
    auto found = locator_->Lookup(r.ctx, row->ClientIp->String());
    if (found && found->found) {
      location = api::formatLocation(found->location->Country, found->location->City);
    }
  }
  // Enroll checks the key only for being a string, so one that does not decode to 32 bytes can get
  // this far; the fingerprint is then shown empty.
  auto fingerprint = NodeFingerprint(node->Ed25519);
  const std::string replacement = findMachineHashDuplicate(r.ctx, node->MachineHash, at, *user);

  std::string body = "{";
  Name(body, "client_ip", true);
  Str(body, row->ClientIp ? row->ClientIp->String() : std::string());
  Name(body, "created_at");
  Str(body, LocalSeconds(row->CreatedAt));
  Name(body, "enroll_id");
  Str(body, row->ID);
  Name(body, "expires_at");
  Str(body, LocalSeconds(row->ExpiresAt));
  Name(body, "fingerprint");
  Str(body, fingerprint ? *fingerprint : std::string());
  Name(body, "info");
  if (row->Info.empty()) {
    body += "null";
  } else {
    api::AppendCompactJSON(body, row->Info.text);
  }
  Name(body, "location");
  Str(body, location);
  Name(body, "machine_hash_duplicate");
  body += replacement.empty() ? "false" : "true";
  Name(body, "node");
  body += '{';
  Name(body, "id", true);
  Str(body, node->ID);
  Name(body, "ed25519");
  Str(body, node->Ed25519);
  Name(body, "x25519");
  Str(body, node->X25519);
  Name(body, "hostname");
  Str(body, node->Hostname);
  Name(body, "machine_hash");
  Str(body, node->MachineHash);
  body += '}';
  Name(body, "replacement");
  // `replacement` is already JSON text, so it is appended as it stands; passing it through Str
  // would turn the object into a quoted string.
  body += replacement.empty() ? std::string("null") : replacement;
  body += '}';
  writeJSON(w, 200, std::move(body));
}

// Returns the replacement object as JSON text, or an empty string when there is none. The first
// workspace in list order with a candidate wins, even if a later one holds an expired node and
// this one only a live one. It is a hint, so a workspace that cannot be read or replayed is passed
// over rather than failing the lookup.
std::string Service::findMachineHashDuplicate(const Context& ctx, std::string_view machine_hash,
                                              Time at, const auth::User& user) {
  // An empty hash would otherwise match every active node that has none recorded.
  if (machine_hash.empty()) return {};
  auto workspaces = repo_->ListWorkspaces(ctx, user.ID);
  if (!workspaces) return {};
  for (const auth::Workspace& ws : *workspaces) {
    // Only the first page of a chain is judged: a lookup never replays more than that.
    auto page = repo_->GetTrustEntries(ctx, ws.ID, user.ID, 0, kLookupEntries);
    if (!page) continue;
    auto state = replayChain(ws.ID, page->Entries);
    if (!state) continue;
    if (auto n = pickReplacementCandidate(state->Nodes, machine_hash, at)) {
      return replacementPayload(at, *n);
    }
  }
  return {};
}

// Counts the nodes active at `at` and adds the new one, unless it takes the place of an active
// one. With a limit of 5 and 5 active nodes, a plain addition needs 6 and is refused, while
// replacing one of the 5 needs 5 and passes. Replacing a node that is unknown or no longer active
// frees no place.
Status Service::checkNodeLimit(const trust::State& state,
                               const std::optional<std::string>& replaces, int limit, Time at) {
  int count = 0;
  for (const auto& [id, n] : state.Nodes) count += n.ActiveAt(at) ? 1 : 0;
  int needed = count + 1;
  if (replaces) {
    auto it = state.Nodes.find(*replaces);
    if (it != state.Nodes.end() && it->second.ActiveAt(at)) needed = count;
  }
  if (limit < needed) return Fail(ErrWorkspaceNodeLimit);
  return Ok();
}

// Runs on the state after the entry was applied, so the node has to be in it. The default user and
// key expiry come from the chain, since the approver's entry settles them; name, machine hash and
// the rest of the info come from the node's request.
Result<store::Node> Service::nodeRow(std::string_view ws, const trust::State& state,
                                     const nodeRecFields& node, std::string_view info, Time at) {
  auto it = state.Nodes.find(node.ID);
  if (it == state.Nodes.end()) return Fail(Error::New("enroll: approved node missing from chain"));
  const std::string doc = nodeInfoDocument(info, it->second.DefaultUser);
  std::string version;
  if (auto members = ObjectMembers(doc)) {
    for (const auto& [name, raw] : *members) {
      // Taken only when it is a JSON string; a number or object leaves the version empty.
      // nodeInfoDocument has made the names unique, so at most one member matches.
      if (name != "version" || raw.empty() || raw.front() != '"') continue;
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(raw, ec);
      if (!ec && v.is_string()) version = std::string(v.get_string());
    }
  }
  return store::Node{.ID = node.ID,
                     .WorkspaceID = std::string(ws),
                     .Name = node.Hostname,
                     .Tags = {},
                     .MachineHash = node.MachineHash,
                     .Info = doc,
                     .Version = std::move(version),
                     .KeyExpiresAt = it->second.KeyExpiresAt
                                         ? std::optional<Time>(Time(*it->second.KeyExpiresAt))
                                         : std::nullopt,
                     .CreatedAt = at};
}

void Service::Approve(net::ResponseWriter& w, net::Request& r) {
  auto user = checkWebSessionAndOrigin(w, r);
  if (!user) return;
  const std::string id(r.Param("enroll_id"));
  if (id.empty()) return badRequest(w);
  auto rec = api::ReadRecord(r.body, {"entry"});
  if (!rec) return badRequest(w);
  std::optional<std::string_view> entry_text = rec->Raw("entry");
  // Raw returns the text of the value, so a JSON null shows up as the word null.
  if (!entry_text || *entry_text == "null" || TrimSpace(*entry_text).empty()) {
    return badRequest(w);
  }
  // Checked only now: a broken body answers 400 even for an id no request can have.
  if (!api::StorableText(id)) return notFound(w);
  auto row = repo_->GetEnrollmentByID(r.ctx, id);
  if (!row) return notFoundOrInternal(w, r, row.error(), store::ErrNotFound);
  // This one reading judges the expiry and the node limit and becomes the node's creation time, so
  // a slow transaction cannot give them different answers.
  const Time at = now();
  if (store::Expired(row->ExpiresAt, at)) return badRequest(w);
  // Gives an early answer only. Two approvals may both pass this line; the one that loses gets
  // ErrNotFound from the repository and ends in the same conflict.
  if (row->Status != "pending") return conflict(w);
  auto entry = trust::Parse(*entry_text);
  if (!entry) return writeTrustError(w, 400, entry.error());
  if (entry->Kind != "add_node") return badRequest(w);
  auto stored = parseNodeRec(row->NodeRec.text);
  if (!stored)
    return internalError(w, r, Error::Wrap("enroll: stored node record", stored.error()));
  auto body = addNodeBody(*entry);
  if (!body) return badRequest(w);
  const std::optional<std::string>& replaces = body->first;
  const nodeRecFields& node = body->second;
  // Ties the entry to this request: the node it admits must equal, field by field, the record that
  // was stored and shown at lookup. Otherwise an approval could put other keys on the chain than
  // those of the node that is waiting.
  if (node != *stored) {
    return writeJSONError(w, 400, "BAD_REQUEST", "errors.enroll_node_mismatch");
  }
  // The node limit is judged, and the node row made, on the chain the entry extends, inside
  // the transaction that stores all three; the membership and the workspace's limit are read
  // there too.
  const store::ApprovalRules rules{
      .admit = [&](const trust::State& head,
                   int limit) { return checkNodeLimit(head, replaces, limit, at); },
      .node =
          [&](const trust::State& after) {
            return nodeRow(entry->WS, after, node, row->Info.text, at);
          },
  };
  // The workspace is the one named in the entry itself, as the request belongs to none until it is
  // approved.
  auto appended =
      repo_->ApproveWithEntry(r.ctx, id, entry->WS, user->ID, *entry_text, clock_, rules);
  if (!appended) {
    const Error& err = appended.error();
    if (err.Is(ErrWorkspaceNodeLimit)) {
      return writeJSONError(w, 409, "NODE_LIMIT_REACHED", "errors.node_limit_reached");
    }
    // Lost to another decision on the request, or the node's key is recorded already.
    if (err.Is(store::ErrNotFound) || err.Is(store::ErrNodeExists)) return conflict(w);
    if (err.Is(auth::ErrNotFound)) return notFound(w);
    // The approver's account was deleted since the session was checked.
    if (err.Is(auth::ErrUnauthenticated)) return unauthorized(w);
    if (err.As<trust::Code>() != nullptr) return writeTrustError(w, 400, err);
    // Only failures that none of the cases above explains reach the log; the expected refusals are
    // answered without it.
    logger_.Warn("enroll: approval failed",
                 {{"ws", entry->WS}, {"node_id", node.ID}, {"err", err}});
    return internalError(w, r, err);
  }

  std::string out = "{";
  Name(out, "head", true);
  Str(out, appended->Head);
  Name(out, "node_id");
  Str(out, node.ID);
  Name(out, "seq");
  out += std::to_string(appended->Seq);
  Name(out, "status");
  Str(out, "ok");
  Name(out, "ws");
  Str(out, entry->WS);
  out += '}';
  writeJSON(w, 200, std::move(out));
}

void Service::Deny(net::ResponseWriter& w, net::Request& r) {
  if (!checkWebSessionAndOrigin(w, r)) return;
  // Needs no chain entry: the decision concerns the request alone, and the node hears "denied"
  // from Poll until the request expires.
  actOnID(w, r, "enroll_id", store::ErrNotFound,
          [&](const std::string& id) { return repo_->DenyEnrollment(r.ctx, id); });
}

}  // namespace brimoth::enroll
