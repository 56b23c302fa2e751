/*
 * Checks the frame functions at their limits: exact sizes, refused types, payload checks, and
 * whether a decoded payload is copied or borrowed. Frames are mostly built by an encoder and read
 * back, or laid out by hand as a type byte, sixteen session id bytes and a payload. Inputs with
 * more than one fault pin which check answers first. Several tests alter one buffer step by step,
 * so the statements inside them depend on their order.
 */
#include "src/wire/frame.hpp"

#include <gtest/gtest.h>

#include "src/base/testing/matchers.hpp"
#include "src/wire/testing/values.hpp"

namespace brimoth::wire {
namespace {

using namespace testing;

SessionID Sid(std::uint8_t b) {
  SessionID s;
  s.fill(b);
  return s;
}

// A valid CLOSE payload that has no "msg", so it also serves as a wrong payload for RELAY_ERR.
Bytes ClosePayloadBytes() {
  return Cbor(M({{"code", T("normal")}, {"reason", T("client_close")}}));
}

TEST(Frame, SizeBounds) {
  // Browser: 69999 payload bytes fill a frame of 70000.
  Bytes full(MaxFrameSize, 0x5a);
  full[0] = static_cast<std::uint8_t>(FrameType::DATA);
  auto d = DecodeBrowserFrame(full);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Payload.size(), MaxFrameSize - 1);
  auto e = EncodeBrowserFrame(FrameType::DATA, d->Payload);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, full);
  // The payload alone has 70000 bytes, so the type byte would make the frame 70001.
  EXPECT_THAT(EncodeBrowserFrame(FrameType::DATA, Bytes(MaxFrameSize)), IsError(ErrFrameTooLarge));

  // Node: at most 69983 payload bytes.
  NodeFrame nf{FrameType::DATA, Sid(1), Bytes(MaxFrameSize - 17, 0x33)};
  // The payload is 70000 - 17 = 69983 bytes, the most a node frame can hold.
  auto n = EncodeNodeFrame(nf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->size(), MaxFrameSize);
  EXPECT_THAT(DecodeNodeFrame(*n), IsOkAndHolds(nf));
  // One byte more, 69984, takes the frame to 70001. The decoder is given the same excess below by
  // lengthening the encoded frame.
  nf.Payload.push_back(0);
  EXPECT_THAT(EncodeNodeFrame(nf), IsError(ErrFrameTooLarge));
  n->push_back(0);
  EXPECT_THAT(DecodeNodeFrame(*n), IsError(ErrFrameTooLarge));

  // The biggest control message still fits a frame.
  TrustAppendMessage m{{std::string(MaxPayloadSize - 30, 'e')}};
  // The 30 bytes taken off are the CBOR around the entry: 1 for the map head, 2 for "t", 13 for
  // "trust_append", 8 for "entries", 1 for the list head and 5 for the head of a text longer than
  // 65535 bytes.
  auto cbor = EncodeControlMessage(m);
  ASSERT_TRUE(cbor.has_value());
  ASSERT_EQ(cbor->size(), MaxPayloadSize);
  // The type byte brings 69999 bytes of CBOR to exactly 70000.
  auto cf = EncodeControlFrame(m);
  ASSERT_TRUE(cf.has_value());
  EXPECT_EQ(cf->size(), MaxFrameSize);
  EXPECT_THAT(DecodeControlFrame(*cf), IsOkAndHolds(ControlMessage(m)));
}

TEST(Frame, EncodersRefuseTypesAndPayloads) {
  // 0 and 6 lie just outside the range 1 to 5, 16 is CONTROL, and 255 is the largest type byte.
  for (auto t : {0, 6, 16, 255}) {
    EXPECT_THAT(EncodeBrowserFrame(static_cast<FrameType>(t), {}), IsError(ErrUnknownMessageType))
        << t;
  }
  // 5 is RELAY_ERR, valid for browsers but not on the node socket.
  for (auto t : {0, 5, 16}) {
    EXPECT_THAT(EncodeNodeFrame(NodeFrame{static_cast<FrameType>(t), Sid(0), {}}),
                IsError(ErrUnknownMessageType))
        << t;
  }
  // The type is judged before the size, the size before the payload.
  EXPECT_THAT(EncodeBrowserFrame(FrameType::CONTROL, Bytes(MaxFrameSize)),
              IsError(ErrUnknownMessageType));
  // These zero bytes are no CLOSE payload either, so the answer shows that the size is judged
  // before the content.
  EXPECT_THAT(EncodeBrowserFrame(FrameType::CLOSE, Bytes(MaxFrameSize)), IsError(ErrFrameTooLarge));

  // CLOSE and RELAY_ERR carry their payloads whichever way the frame goes.
  EXPECT_THAT(EncodeBrowserFrame(FrameType::CLOSE, {}), IsError(ErrInvalidCBOR));
  // The byte a0 is an empty CBOR map: well-formed, but without "code" and "reason".
  EXPECT_THAT(EncodeNodeFrame(NodeFrame{FrameType::CLOSE, Sid(0), H("a0")}),
              IsError(ErrInvalidCBOR));
  EXPECT_THAT(EncodeBrowserFrame(FrameType::RELAY_ERR, ClosePayloadBytes()),
              IsError(ErrInvalidCBOR));
  // The bytes just refused under RELAY_ERR pass under CLOSE, so the type decides which members are
  // required.
  EXPECT_TRUE(EncodeNodeFrame(NodeFrame{FrameType::CLOSE, Sid(0), ClosePayloadBytes()}));
  for (auto t : {FrameType::HS1, FrameType::HS2, FrameType::DATA}) {
    EXPECT_TRUE(EncodeBrowserFrame(t, {}).has_value());
    // ff cannot begin a CBOR item, so this would fail if handshake or data payloads were parsed.
    EXPECT_TRUE(EncodeBrowserFrame(t, H("ff ff")).has_value());  // opaque
  }

  EXPECT_THAT(EncodeRelayErrorPayload("forbidden", "m"), IsError(ErrUnknownMessageType));
  // c3 opens a two-byte UTF-8 sequence that never ends. The code is valid, so the refusal comes
  // from the CBOR encoder, and ErrorIs is used because the error may be wrapped.
  auto bad = EncodeRelayErrorPayload("rate_limited", "\xc3");
  ASSERT_THAT(bad, ErrorIs(ErrUnsupportedValue));
  for (auto code : {"node_offline", "rate_limited", "ticket_invalid"}) {
    auto p = EncodeRelayErrorPayload(code, "buffer full / backpressure timeout");
    ASSERT_TRUE(p.has_value()) << code;
    EXPECT_THAT(DecodeRelayErrorPayload(*p),
                IsOkAndHolds(RelayErrorPayload{code, "buffer full / backpressure timeout"}));
  }
}

TEST(Frame, DecodedPayloadsOutliveTheInputBuffer) {
  Bytes browser = {static_cast<std::uint8_t>(FrameType::DATA), 1, 2, 3};
  auto b = DecodeBrowserFrame(browser);
  // Seventeen bytes of 9 form the header; the next line overwrites the first with the type, which
  // leaves a session id of sixteen nines.
  Bytes node(17, 9);
  node[0] = static_cast<std::uint8_t>(FrameType::HS2);
  node.insert(node.end(), {4, 5, 6});
  auto n = DecodeNodeFrame(node);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(n.has_value());
  // Overwrites the inputs after decoding: a payload that still borrowed them would now read as
  // zeros.
  std::fill(browser.begin(), browser.end(), 0);
  std::fill(node.begin(), node.end(), 0);
  EXPECT_EQ(b->Payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(n->Payload, (Bytes{4, 5, 6}));
  EXPECT_EQ(n->Type, FrameType::HS2);
  EXPECT_EQ(n->SessionID, Sid(9));
}

TEST(Frame, NodeFrameViewMakesTheSameChecks) {
  Bytes frame(17, 2);
  frame[0] = static_cast<std::uint8_t>(FrameType::DATA);
  frame.insert(frame.end(), {7, 8});
  auto v = DecodeNodeFrameView(frame);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->SessionID, Sid(2));
  EXPECT_EQ(v->Payload.data(), frame.data() + 17);  // borrowed, not copied
  EXPECT_EQ(v->Payload.size(), 2u);

  // Under CLOSE the payload 07 08 is parsed: 07 is the integer 7, not a map, so the frame is
  // refused.
  frame[0] = static_cast<std::uint8_t>(FrameType::CLOSE);
  EXPECT_THAT(DecodeNodeFrameView(frame), IsError(ErrInvalidCBOR));
  // Refused for its type before the payload is looked at, hence the different error.
  frame[0] = static_cast<std::uint8_t>(FrameType::RELAY_ERR);
  EXPECT_THAT(DecodeNodeFrameView(frame), IsError(ErrUnknownMessageType));
  // Sixteen bytes are one short of the header. The type byte is still RELAY_ERR, so ErrInvalidCBOR
  // shows that the length is judged before the type.
  EXPECT_THAT(DecodeNodeFrameView(BytesView(frame).first(16)), IsError(ErrInvalidCBOR));
}

TEST(Frame, ClosePayloadInsideTheFrameBound) {
  // The CBOR of a CLOSE payload on the node socket is bounded by the frame to 69983 bytes.
  const std::size_t room = MaxFrameSize - 17;
  // The map, its keys and "c" take 15 bytes, the reason's head 5 more.
  Value p = M({{"code", T("c")}, {"reason", T(std::string(room - 20, 'r'))}});
  // The 15 bytes are 1 for the map head, 5 for "code", 2 for "c" and 7 for "reason". With the
  // 5-byte head that leaves 69983 - 20 = 69963 for the reason itself.
  Bytes payload = Cbor(p);
  // Confirms that count, so the frame below is exactly full and not merely close to it.
  ASSERT_EQ(payload.size(), room);
  auto f = EncodeNodeFrame(NodeFrame{FrameType::CLOSE, Sid(3), payload});
  ASSERT_TRUE(f.has_value());
  auto back = DecodeNodeFrame(*f);
  ASSERT_TRUE(back.has_value());
  // Decodes the payload a second time, since the frame decoder validates a CLOSE payload but hands
  // back only its bytes.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(const ClosePayload close, DecodeClosePayload(back->Payload));
  EXPECT_EQ(close.reason.size(), room - 20);
}

}  // namespace
}  // namespace brimoth::wire
