// The records of the identity service that storage fills and the other services read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/clock.hpp"

namespace brimoth::auth {

// An account. JSON members: id, email, display_name, locale.
struct User {
  std::string ID;
  std::string Email;
  std::string DisplayName;
  std::string Locale;

  friend bool operator==(const User&, const User&) = default;
};

// A sign-in identity linked to an account; Provider is "github" or "google", Subject the
// provider's account id.
struct Identity {
  std::string ID;
  std::string UserID;
  std::string Provider;
  std::string Subject;
  std::string Email;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// A web session. Hash is the SHA-256 of the raw session id (32 bytes): the id itself is never
// stored.
struct Session {
  Bytes Hash;
  std::string UserID;
  Time CreatedAt{};
  Time ExpiresAt{};

  friend bool operator==(const Session&, const Session&) = default;
};

// A workspace as its members see it. JSON members: id, name, plan, node_count, node_limit,
// server_count, server_limit.
struct Workspace {
  std::string ID;
  std::string Name;
  std::string Plan;
  int NodeCount = 0;
  int NodeLimit = 0;
  int ServerCount = 0;
  int ServerLimit = 0;

  friend bool operator==(const Workspace&, const Workspace&) = default;
};

// A node of the workspace nodes view.
struct Node {
  std::string NodeID;
  std::string Name;
  std::vector<std::string> Tags;
  std::string Info;                       // raw JSON
  std::string Version;                    // empty when the node has reported none
  std::optional<std::string> LastStatus;  // raw JSON; absent when the node has reported none
  std::optional<Time> LastSeenAt;
  std::optional<Time> CreatedAt;

  friend bool operator==(const Node&, const Node&) = default;
};

// A member's view of a workspace's chain: the entry JSON texts in seq order, and the time the
// view was taken.
struct History {
  std::vector<std::string> Entries;
  Time LastSync{};
};

// The outcome of one trust append. Head is the 43-character hash text of the chain's last
// entry; Replay is true when the entry was already stored and nothing was written.
struct AppendResult {
  std::int64_t Seq = 0;
  std::string Head;
  bool Replay = false;

  friend bool operator==(const AppendResult&, const AppendResult&) = default;
};

}  // namespace brimoth::auth
