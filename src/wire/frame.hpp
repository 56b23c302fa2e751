// Frames: one binary WebSocket message each, whose first byte is the frame type. Browser frames
// carry one session; node frames carry the 16-byte session id after the type byte; control frames
// carry one control message. Handshake and data payloads are end-to-end and never looked into;
// CLOSE and RELAY_ERR payloads are small CBOR maps, checked whichever way the frame goes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/bytes.hpp"
#include "src/base/error.hpp"
#include "src/wire/control.hpp"
#include "src/wire/errors.hpp"

namespace brimoth::wire {

enum class FrameType : std::uint8_t {
  HS1 = 1,         // first handshake message, browser to node
  HS2 = 2,         // the node's handshake answer
  DATA = 3,        // end-to-end encrypted data
  CLOSE = 4,       // {"code", "reason"}
  RELAY_ERR = 5,   // {"code", "msg"}, relay to browser only
  CONTROL = 0x10,  // one control message, node socket only
};

inline constexpr std::size_t kSessionIDSize = 16;
using SessionID = std::array<std::uint8_t, kSessionIDSize>;

// A decoded node frame; the payload is its own copy.
struct NodeFrame {
  FrameType Type = FrameType::DATA;
  ::brimoth::wire::SessionID SessionID{};
  Bytes Payload;
  bool operator==(const NodeFrame&) const = default;
};

// A node frame whose payload borrows the input: valid only while that buffer is. For the relay's
// hot path, which re-frames the payload at once.
struct NodeFrameView {
  FrameType Type = FrameType::DATA;
  ::brimoth::wire::SessionID SessionID{};
  BytesView Payload;
};

struct BrowserFrame {
  FrameType Type = FrameType::DATA;
  Bytes Payload;
  bool operator==(const BrowserFrame&) const = default;
};

struct ClosePayload {
  std::string code;
  std::string reason;
  bool operator==(const ClosePayload&) const = default;
};

struct RelayErrorPayload {
  std::string code;  // "node_offline", "rate_limited" or "ticket_invalid"
  std::string msg;
  bool operator==(const RelayErrorPayload&) const = default;
};

// The type byte followed by the payload; types HS1 to RELAY_ERR.
Result<Bytes> EncodeBrowserFrame(FrameType type, BytesView payload);
Result<BrowserFrame> DecodeBrowserFrame(BytesView frame);

// The type byte, the session id, the payload; types HS1 to CLOSE.
Result<Bytes> EncodeNodeFrame(const NodeFrame& frame);
Result<NodeFrame> DecodeNodeFrame(BytesView frame);
// The same checks as DecodeNodeFrame, without copying the payload.
Result<NodeFrameView> DecodeNodeFrameView(BytesView frame);

// 0x10 followed by the message's CBOR.
Result<Bytes> EncodeControlFrame(const ControlMessage& message);
Result<ControlMessage> DecodeControlFrame(BytesView frame);

// A CLOSE payload: "code" and "reason" texts required, other members ignored.
Result<ClosePayload> DecodeClosePayload(BytesView payload);

// A RELAY_ERR payload: "code" (one of the three) and "msg" texts, other members ignored on
// decoding.
Result<Bytes> EncodeRelayErrorPayload(std::string_view code, std::string_view msg);
Result<RelayErrorPayload> DecodeRelayErrorPayload(BytesView payload);

// CLOSE and RELAY_ERR must carry a valid payload of their kind; any other payload is opaque.
Status ValidateFramePayload(FrameType type, BytesView payload);

}  // namespace brimoth::wire
