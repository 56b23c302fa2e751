// The trust chain endpoints of the identity service: a member reads the workspace's chain page by
// page and creates its first entry; a member or an approver node appends signed entries. The
// service never judges an entry: it finds it in the body, picks who appends, hands it to storage
// (which locks the workspace, replays the chain and stores the entry) and turns the outcome into
// an answer. After each new entry, before the answer, the after-append hooks run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/error.hpp"
#include "src/central/api/hooks.hpp"
#include "src/central/auth/records.hpp"
#include "src/central/auth/repository.hpp"
#include "src/central/nodeauth/nodeauth.hpp"
#include "src/net/http.hpp"

namespace brimoth::auth {

// How much of an append's body is read; the rest is cut off without error.
inline constexpr std::size_t kMaxTrustBody = 1048576;
// Entries per page.
inline constexpr std::int32_t kTrustPageSize = 1000;
// The after-append hooks' own time limit: they run after the commit, detached from the
// request, so a client that goes away does not lose the push or the mails of a stored entry.
inline constexpr std::chrono::seconds kAfterAppendLimit{15};

// The entry inside an append body: the raw text of its member `entry` (any letter case) when it
// has one, else the whole body when it is an object with a non-empty text member `ws` (a bare
// entry); else the trust code "trust_json".
Result<std::string_view> extractEntry(std::string_view body);

// Whether `path` is the append path of a workspace's chain, "/workspaces/{ws}/trust" with a
// non-empty {ws}, bare or under "/api/v1"; the genesis path is not one.
bool isTrustPath(std::string_view path);

// {"error":{"code":code,"msg_key":"trust."+code,"args":{}}} without a line end.
void writeTrustError(net::ResponseWriter& w, int status, std::string_view code);
// 409 {"error":{"args":{},"code":"conflict","msg_key":"trust.conflict"},"head":head} and a line
// end.
void writeGenesisConflict(net::ResponseWriter& w, std::string_view head);

// What the two trust handlers need of the service; the identity service fills it from its own
// members. `authenticate` is the web-session check; `verifyNode` checks a node-signed request
// (a refusal Is nodeauth::ErrRejected). `verifyNode` and `nodeTrust` are both set or both unset
// (node-signed appends then answer 401).
struct trustEndpoints {
  Repository* repo = nullptr;
  std::function<Result<nodeauth::Node>(const Context&, const net::Request&)> verifyNode;
  NodeTrustAppender* nodeTrust = nullptr;
  const api::TrustHooks* hooks = nullptr;
  Clock* clock = nullptr;
  std::function<Result<User>(const net::Request&, net::ResponseWriter&)> authenticate;

  // GET .../workspaces/{ws}/trust?from_seq=N: one page of at most 1000 entries.
  void getTrust(net::ResponseWriter& w, net::Request& r) const;
  // POST .../workspaces/{ws}/trust (genesis false) and .../genesis (genesis true).
  void appendEntry(net::ResponseWriter& w, net::Request& r, bool genesis) const;
};

}  // namespace brimoth::auth
