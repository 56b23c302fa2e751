/*
 * Builds and parses the three frame layouts: browser, node and control. Encoders and decoders
 * check the type byte, the size and then the payload through ValidateFramePayload before copying
 * the payload, while control frames leave the content to the control message codec.
 * DecodeNodeFrame and DecodeNodeFrameView both go through ParseNodeFrame, so they accept the same
 * input and differ only in who owns the payload. No mutable state is kept between calls.
 */
#include "src/wire/frame.hpp"

#include <algorithm>
#include <cstring>

namespace brimoth::wire {

namespace {

// 1 + 16 = 17 bytes, which leaves 70000 - 17 = 69983 for the payload of a node frame.
constexpr std::size_t kNodeHeaderSize = 1 + kSessionIDSize;

// Consulted by both the encoder and the decoder, so a code absent here can be neither sent nor
// received.
constexpr std::array<std::string_view, 3> kRelayErrorCodes = {"node_offline", "rate_limited",
                                                              "ticket_invalid"};

bool IsRelayErrorCode(std::string_view code) {
  return std::find(kRelayErrorCodes.begin(), kRelayErrorCodes.end(), code) !=
         kRelayErrorCodes.end();
}

// Takes the raw byte, so input can be judged before it is cast to FrameType. The range relies on
// the enumerators 1 to 5 being consecutive; CONTROL (16) falls outside.
bool IsBrowserType(std::uint8_t t) { return t >= 1 && t <= 5; }
// Stops at CLOSE, because RELAY_ERR (5) goes only to browsers.
bool IsNodeType(std::uint8_t t) { return t >= 1 && t <= 4; }

// Takes the text member `key` out of `m`, or nullopt when it is missing or not a text.
std::optional<std::string> TakeText(Map& m, std::string_view key) {
  Value* v = m.Find(key);
  std::string* t = v ? v->GetMutableText() : nullptr;
  if (t == nullptr) return std::nullopt;
  // Moves the text out and leaves the member in the map, so a key should be taken once only.
  return std::move(*t);
}

Result<NodeFrameView> ParseNodeFrame(BytesView frame) {
  if (frame.size() > MaxFrameSize) return Fail(ErrFrameTooLarge);
  // Must come before frame[0] and the copy of the session id are read. A frame of exactly 17 bytes
  // passes with an empty payload, which DATA allows and CLOSE does not.
  if (frame.size() < kNodeHeaderSize) return Fail(ErrInvalidCBOR);
  if (!IsNodeType(frame[0])) return Fail(ErrUnknownMessageType);
  NodeFrameView out;
  out.Type = static_cast<FrameType>(frame[0]);
  // The session id is copied into the view; only Payload refers to the caller's buffer.
  std::memcpy(out.SessionID.data(), frame.data() + 1, kSessionIDSize);
  out.Payload = frame.subspan(kNodeHeaderSize);
  BRIMOTH_RETURN_IF_ERROR(ValidateFramePayload(out.Type, out.Payload));
  return out;
}

}  // namespace

Result<ClosePayload> DecodeClosePayload(BytesView payload) {
  BRIMOTH_ASSIGN_OR_RETURN(Value v, DecodeCBOR(payload, MaxPayloadSize));
  Map* m = v.GetMutableMap();
  if (m == nullptr) return Fail(ErrInvalidCBOR);
  auto code = TakeText(*m, "code");
  auto reason = TakeText(*m, "reason");
  // A missing member and one that is not a text look the same here; empty texts pass.
  if (!code || !reason) return Fail(ErrInvalidCBOR);
  return ClosePayload{std::move(*code), std::move(*reason)};
}

Result<Bytes> EncodeRelayErrorPayload(std::string_view code, std::string_view msg) {
  // An unlisted code answers ErrUnknownMessageType when encoding, but ErrInvalidCBOR when
  // decoding.
  if (!IsRelayErrorCode(code)) return Fail(ErrUnknownMessageType);
  Map m;
  m.Set("code", Value::Text(std::string(code)));
  m.Set("msg", Value::Text(std::string(msg)));
  return EncodeCBOR(Value::MapOf(std::move(m)), MaxPayloadSize);
}

Result<RelayErrorPayload> DecodeRelayErrorPayload(BytesView payload) {
  BRIMOTH_ASSIGN_OR_RETURN(Value v, DecodeCBOR(payload, MaxPayloadSize));
  Map* m = v.GetMutableMap();
  if (m == nullptr) return Fail(ErrInvalidCBOR);
  auto code = TakeText(*m, "code");
  auto msg = TakeText(*m, "msg");
  // The test for a missing code must stay first, since *code is read last in the same condition.
  if (!code || !msg || !IsRelayErrorCode(*code)) return Fail(ErrInvalidCBOR);
  return RelayErrorPayload{std::move(*code), std::move(*msg)};
}

// Decodes the payload just for the verdict and drops the texts. The default branch also accepts
// CONTROL, so the type has to be checked by the caller, as the frame functions here do beforehand.
Status ValidateFramePayload(FrameType type, BytesView payload) {
  switch (type) {
    case FrameType::CLOSE:
      BRIMOTH_RETURN_IF_ERROR(DecodeClosePayload(payload));
      return Ok();
    case FrameType::RELAY_ERR:
      BRIMOTH_RETURN_IF_ERROR(DecodeRelayErrorPayload(payload));
      return Ok();
    default:
      return Ok();
  }
}

Result<Bytes> EncodeBrowserFrame(FrameType type, BytesView payload) {
  if (!IsBrowserType(static_cast<std::uint8_t>(type))) return Fail(ErrUnknownMessageType);
  // Judged before the payload, so an oversized CLOSE is not parsed. A payload of 69999 bytes still
  // fits.
  if (1 + payload.size() > MaxFrameSize) return Fail(ErrFrameTooLarge);
  BRIMOTH_RETURN_IF_ERROR(ValidateFramePayload(type, payload));
  Bytes out;
  out.reserve(1 + payload.size());
  out.push_back(static_cast<std::uint8_t>(type));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<BrowserFrame> DecodeBrowserFrame(BytesView frame) {
  // Guards the read of frame[0] below.
  if (frame.empty()) return Fail(ErrInvalidCBOR);
  if (frame.size() > MaxFrameSize) return Fail(ErrFrameTooLarge);
  if (!IsBrowserType(frame[0])) return Fail(ErrUnknownMessageType);
  const auto type = static_cast<FrameType>(frame[0]);
  const BytesView payload = frame.subspan(1);
  BRIMOTH_RETURN_IF_ERROR(ValidateFramePayload(type, payload));
  return BrowserFrame{type, Bytes(payload.begin(), payload.end())};
}

Result<Bytes> EncodeNodeFrame(const NodeFrame& frame) {
  // The type is judged first here, while ParseNodeFrame judges the size first, so a frame with
  // both faults gets a different error in each direction.
  if (!IsNodeType(static_cast<std::uint8_t>(frame.Type))) return Fail(ErrUnknownMessageType);
  if (kNodeHeaderSize + frame.Payload.size() > MaxFrameSize) return Fail(ErrFrameTooLarge);
  BRIMOTH_RETURN_IF_ERROR(ValidateFramePayload(frame.Type, frame.Payload));
  Bytes out;
  out.reserve(kNodeHeaderSize + frame.Payload.size());
  out.push_back(static_cast<std::uint8_t>(frame.Type));
  out.insert(out.end(), frame.SessionID.begin(), frame.SessionID.end());
  out.insert(out.end(), frame.Payload.begin(), frame.Payload.end());
  return out;
}

Result<NodeFrameView> DecodeNodeFrameView(BytesView frame) { return ParseNodeFrame(frame); }

Result<NodeFrame> DecodeNodeFrame(BytesView frame) {
  BRIMOTH_ASSIGN_OR_RETURN(NodeFrameView v, ParseNodeFrame(frame));
  // Copies the payload while `frame` is still valid, which frees the result from the input buffer.
  return NodeFrame{v.Type, v.SessionID, Bytes(v.Payload.begin(), v.Payload.end())};
}

Result<Bytes> EncodeControlFrame(const ControlMessage& message) {
  BRIMOTH_ASSIGN_OR_RETURN(Bytes cbor, EncodeControlMessage(message));
  // EncodeControlMessage already limits the CBOR to 69999 bytes, so the sum is at most 70000; the
  // check ties the frame bound to this function as well.
  if (1 + cbor.size() > MaxFrameSize) return Fail(ErrFrameTooLarge);
  // One byte in front of the CBOR; the insert moves the bytes once.
  cbor.insert(cbor.begin(), static_cast<std::uint8_t>(FrameType::CONTROL));
  return cbor;
}

Result<ControlMessage> DecodeControlFrame(BytesView frame) {
  if (frame.size() > MaxFrameSize) return Fail(ErrFrameTooLarge);
  // A lone type byte has no message behind it. Empty input ends here too, before frame[0] is read,
  // and answers ErrUnknownMessageType rather than the ErrInvalidCBOR of the other decoders.
  if (frame.size() < 2 || frame[0] != static_cast<std::uint8_t>(FrameType::CONTROL)) {
    return Fail(ErrUnknownMessageType);
  }
  return DecodeControlMessage(frame.subspan(1));
}

}  // namespace brimoth::wire
