// Control messages of the node connection: each is one deterministic CBOR map whose text member
// "t" names its kind. Both directions are strict: a message is written only when well formed,
// and a message with a member missing or of the wrong CBOR type is refused as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/bytes.hpp"
#include "src/base/error.hpp"
#include "src/wire/cbor.hpp"
#include "src/wire/errors.hpp"

namespace brimoth::wire {

// The one protocol version this side speaks.
inline constexpr std::uint64_t kProtocolVersion = 1;

// Relay to node, first message of the connection.
struct ChallengeMessage {
  static constexpr std::string_view kType = "challenge";
  Bytes Nonce;                       // exactly 32 bytes
  std::uint64_t ServerTime = 0;      // Unix milliseconds
  std::vector<std::uint64_t> Proto;  // offered versions, must contain 1
  bool operator==(const ChallengeMessage&) const = default;
};

// Node to relay, the answer to the challenge.
struct NodeAuthMessage {
  static constexpr std::string_view kType = "auth";
  std::string NodeID;
  std::uint64_t TS = 0;     // Unix milliseconds
  Bytes Nonce;              // the challenge's nonce, exactly 32 bytes
  std::uint64_t Proto = 0;  // must be 1
  std::string Version;
  Bytes Sig;  // exactly 64 bytes
  bool operator==(const NodeAuthMessage&) const = default;
};

// Relay to node after a successful authentication.
struct AuthOKMessage {
  static constexpr std::string_view kType = "auth_ok";
  std::uint64_t ServerTime = 0;  // Unix milliseconds
  std::string LatestVersion;
  std::string MinVersion;
  std::string WarnVersion;
  Bytes TrustHead;  // exactly 32 bytes
  std::vector<std::string> CentralAddrs;
  bool operator==(const AuthOKMessage&) const = default;
};

// Relay to node before it closes a refused connection. The code is one of "clock", "proto",
// "removed", "key_expired", "unknown_node".
struct AuthFailMessage {
  static constexpr std::string_view kType = "auth_fail";
  std::string Code;
  bool operator==(const AuthFailMessage&) const = default;
};

// Node to relay.
struct StatusMessage {
  static constexpr std::string_view kType = "status";
  std::string Version;
  std::int64_t ClockSkewMS = 0;
  bool Restricted = false;
  bool Forked = false;
  bool operator==(const StatusMessage&) const = default;
};

// Relay to node; the kind is "update_available" or "version_too_old".
struct NoticeMessage {
  static constexpr std::string_view kType = "notice";
  std::string Kind;
  bool operator==(const NoticeMessage&) const = default;
};

struct TrustHeadMessage {
  static constexpr std::string_view kType = "trust_head";
  std::uint64_t Seq = 0;
  Bytes Head;
  std::uint64_t At = 0;  // Unix milliseconds
  bool operator==(const TrustHeadMessage&) const = default;
};

// Node to relay: the first sequence number the node asks for.
struct TrustFetchMessage {
  static constexpr std::string_view kType = "trust_fetch";
  std::uint64_t FromSeq = 0;
  bool operator==(const TrustFetchMessage&) const = default;
};

// Relay to node: the JSON texts of stored trust entries, possibly none.
struct TrustAppendMessage {
  static constexpr std::string_view kType = "trust_append";
  std::vector<std::string> Entries;
  bool operator==(const TrustAppendMessage&) const = default;
};

// Relay to node when a browser session starts.
struct SessionOpenMessage {
  static constexpr std::string_view kType = "session_open";
  Bytes SID;  // exactly 16 bytes
  std::string DeviceID;
  bool operator==(const SessionOpenMessage&) const = default;
};

// Both directions.
struct SessionClosedMessage {
  static constexpr std::string_view kType = "session_closed";
  Bytes SID;  // any length
  std::string Code;
  bool operator==(const SessionClosedMessage&) const = default;
};

// Exactly the eleven kinds, so no other type can stand for a control message.
using ControlMessage =
    std::variant<ChallengeMessage, NodeAuthMessage, AuthOKMessage, AuthFailMessage, StatusMessage,
                 NoticeMessage, TrustHeadMessage, TrustFetchMessage, TrustAppendMessage,
                 SessionOpenMessage, SessionClosedMessage>;

// The member map of one message, "t" included; refusals are the error values themselves.
Result<Value> ControlFields(const ControlMessage& message);

// The CBOR of the message, at most MaxPayloadSize bytes.
Result<Bytes> EncodeControlMessage(const ControlMessage& message);

// One of the eleven records. Texts and byte fields are copies, independent of `data`.
Result<ControlMessage> DecodeControlMessage(BytesView data);

}  // namespace brimoth::wire
