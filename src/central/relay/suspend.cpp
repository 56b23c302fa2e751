// Suspended workspaces: the query behind the relay's refusals, and ending what such a workspace
// still has open.
#include "src/central/relay/internal/state.hpp"
#include "src/net/websocket.hpp"
#include "src/wire/frame.hpp"

namespace brimoth::relay {

namespace asio = boost::asio;

void Relay::SetSuspendedQuery(SuspendedQuery query) {
  auto shared = query ? std::make_shared<const SuspendedQuery>(std::move(query)) : nullptr;
  MutexLock lk(state_->suspendedMu);
  state_->suspendedQuery = std::move(shared);
}

bool Relay::Suspended(std::string_view workspace_id) const {
  return state_->suspended(workspace_id);
}

bool Relay::State::suspended(std::string_view workspace_id) const {
  std::shared_ptr<const Relay::SuspendedQuery> query;
  {
    MutexLock lk(suspendedMu);
    query = suspendedQuery;
  }
  return query && (*query)(workspace_id);
}

std::vector<std::shared_ptr<sessionPair>> Relay::State::sessionsOf(
    std::string_view workspace_id) const {
  std::vector<std::shared_ptr<sessionPair>> out;
  MutexLock lk(mu);
  for (const auto& [sid, p] : sessions) {
    if (p->workspaceID == workspace_id) out.push_back(p);
  }
  return out;
}

namespace {
const std::string kNodeOffline = "node_offline";
const std::string kNodeDisconnected = "node disconnected";
}  // namespace

Status Relay::CloseWorkspaceSessions(const Context&, std::string_view workspace_id) {
  State& s = *state_;
  if (s.closing()) return Ok();  // Close ends everything anyway
  const auto margin = std::chrono::milliseconds(500);
  closeGroup<sessionPair>(
      s.sessionsOf(workspace_id), s.timers.sessionClose + margin,
      // The browser learns why before its socket closes; the node connections close next.
      [](const std::shared_ptr<sessionPair>& p) {
        return p->endWithRelayError(kNodeOffline, kNodeDisconnected);
      },
      [](const sessionPair& p) { return p.browser->Executor(); });
  closeGroup<nodeConn>(
      s.nodesOf(workspace_id), kCloseLimit + margin,
      [](const std::shared_ptr<nodeConn>& c) {
        return c->close(net::kCloseNormal, "node closing");
      },
      [](const nodeConn& c) { return c.ws->Executor(); });
  // A close cut short by its limit, or a connection that slipped in meanwhile, is left for the
  // next attempt.
  if (s.closing() || (s.sessionsOf(workspace_id).empty() && s.nodesOf(workspace_id).empty())) {
    return Ok();
  }
  return Fail(ErrWorkspaceStillOpen);
}

}  // namespace brimoth::relay
