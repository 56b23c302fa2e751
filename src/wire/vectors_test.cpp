// The protocol's fixed byte vectors: what each encoder must write, and what each decoder must
// answer for given bytes. The node agent and the console rely on exactly these.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "src/base/testing/matchers.hpp"
#include "src/wire/frame.hpp"
#include "src/wire/testing/values.hpp"

namespace brimoth::wire {
namespace {

using namespace testing;

// Checks encoders and decoders against fixed hex in both directions. Encoding cases run as
// deferred calls whose output is compared as hex text. A second test decodes several of the same
// byte strings back into records and compares them. Decoding cases pair an input with the error it
// must give, or null for acceptance, and pass through one dispatcher that reduces differently
// typed results to a plain status. Inputs come either from hand-written hex, needed where the
// bytes break canonical form, or from small builders encoded on the spot. The last test pins the
// wording of the errors.
SessionID Sid() {
  SessionID s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// A two-member map of 33 bytes: a2 opens it, 64 and 66 head the four-byte key "code" and its value
// "normal", then 66 and 6c head "reason" and "client_close". The shorter key comes first, as
// canonical order demands. The frame cases put their headers in front of this text, so a change
// here changes them too.
const char* const kClosePayload =
    "a2 64 63 6f 64 65 66 6e 6f 72 6d 61 6c 66 72 65 61 73 6f 6e 6c 63 6c 69 65 6e 74 5f 63 6c "
    "6f 73 65";

// Holding the call rather than its result lets encoders with different arguments share one table,
// and delays the encoding until the loop can attach the case name to a failure.
struct EncodeCase {
  const char* name;
  std::function<Result<Bytes>()> encode;
  // An owning string, because some rows are joined at run time from a header and kClosePayload.
  // Blanks are allowed, since H drops them.
  std::string hex;
};

TEST(WireVectors, EncodersWriteTheseBytes) {
  const std::vector<EncodeCase> cases = {
      {"trust_fetch", [] { return EncodeControlMessage(TrustFetchMessage{5}); },
       "a2 61 74 6b 74 72 75 73 74 5f 66 65 74 63 68 68 66 72 6f 6d 5f 73 65 71 05"},
      {"auth_fail", [] { return EncodeControlMessage(AuthFailMessage{"clock"}); },
       "a2 61 74 69 61 75 74 68 5f 66 61 69 6c 64 63 6f 64 65 65 63 6c 6f 63 6b"},
      {"trust_fetch frame", [] { return EncodeControlFrame(TrustFetchMessage{5}); },
       "10 a2 61 74 6b 74 72 75 73 74 5f 66 65 74 63 68 68 66 72 6f 6d 5f 73 65 71 05"},
      {"browser CLOSE", [] { return EncodeBrowserFrame(FrameType::CLOSE, H(kClosePayload)); },
       std::string("04 ") + kClosePayload},
      {"relay error payload",
       [] { return EncodeRelayErrorPayload("node_offline", "node offline"); },
       "a2 63 6d 73 67 6c 6e 6f 64 65 20 6f 66 66 6c 69 6e 65 64 63 6f 64 65 6c 6e 6f 64 65 5f "
       "6f 66 66 6c 69 6e 65"},
      {"browser RELAY_ERR",
       [] {
         // A failed payload is returned as it is, so the loop reports it as this row's encoding
         // error and the empty result is never dereferenced.
         auto payload = EncodeRelayErrorPayload("node_offline", "node offline");
         if (!payload) return payload;
         return EncodeBrowserFrame(FrameType::RELAY_ERR, *payload);
       },
       "05 a2 63 6d 73 67 6c 6e 6f 64 65 20 6f 66 66 6c 69 6e 65 64 63 6f 64 65 6c 6e 6f 64 65 "
       "5f 6f 66 66 6c 69 6e 65"},
      {"node CLOSE",
       [] {
         // The header is 17 bytes, type 04 and then the session id 00 to 0f, and the payload
         // follows with no length field between them.
         return EncodeNodeFrame(NodeFrame{FrameType::CLOSE, Sid(), H(kClosePayload)});
       },
       std::string("04 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ") + kClosePayload},
  };
  for (const auto& c : cases) {
    auto got = c.encode();
    // Must be an ASSERT, because the next line dereferences the result. The first encoder that
    // fails therefore ends the whole test, while a mere byte mismatch lets later rows run.
    ASSERT_THAT(got, IsOk()) << c.name;
    // The expected text goes through H and back to hex so that its blanks do not count, and a
    // mismatch prints as readable hex.
    EXPECT_EQ(HexOf(*got), HexOf(H(c.hex))) << c.name;
  }
}

TEST(WireVectors, DecodersReadTheSameBytesBack) {
  auto fetch = DecodeControlMessage(
      H("a2 61 74 6b 74 72 75 73 74 5f 66 65 74 63 68 68 66 72 6f 6d 5f 73 65 71 05"));
  ASSERT_TRUE(fetch.has_value());
  // Wrapping the expected record in ControlMessage gives both sides the same type for the
  // comparison.
  EXPECT_EQ(*fetch, ControlMessage(TrustFetchMessage{5}));

  auto close = DecodeBrowserFrame(H(std::string("04") + kClosePayload));
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->Type, FrameType::CLOSE);
  // The frame decoder hands over the payload as bytes, so reading its code and reason takes this
  // second decoder.
  EXPECT_THAT(DecodeClosePayload(close->Payload),
              IsOkAndHolds(ClosePayload{"normal", "client_close"}));

  Bytes node = H(std::string("04 000102030405060708090a0b0c0d0e0f") + kClosePayload);
  // 1 type byte, 16 session id bytes and 33 payload bytes make 50. This catches a slip in the hex
  // before the decoder is blamed for it.
  ASSERT_EQ(node.size(), 50u);
  auto nf = DecodeNodeFrame(node);
  ASSERT_TRUE(nf.has_value());
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(*nf, (NodeFrame{FrameType::CLOSE, Sid(), H(kClosePayload)}));

  auto re = DecodeRelayErrorPayload(
      H("a2 63 6d 73 67 6c 6e 6f 64 65 20 6f 66 66 6c 69 6e 65 64 63 6f 64 65 6c 6e 6f 64 65 5f "
        "6f 66 66 6c 69 6e 65"));
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(*re, (RelayErrorPayload{"node_offline", "node offline"}));
}

enum class Via { kCBOR, kControl, kBrowserFrame, kNodeFrame, kControlFrame, kClose, kRelayError };

// Gives the decoders one signature so that a table row can name its decoder by value. Only
// acceptance or the error survives; what was decoded is not checked here.
Status DecodeVia(Via via, BytesView in) {
  // Generic because the decoders return results of different types. The error is passed on
  // unchanged, which lets the table tell one refusal from another.
  auto drop = [](const auto& r) -> Status {
    if (!r) return Fail(r.error());
    return Ok();
  };
  switch (via) {
    case Via::kCBOR:
      return drop(DecodeCBOR(in, MaxPayloadSize));
    case Via::kControl:
      return drop(DecodeControlMessage(in));
    case Via::kBrowserFrame:
      return drop(DecodeBrowserFrame(in));
    case Via::kNodeFrame:
      return drop(DecodeNodeFrame(in));
    case Via::kControlFrame:
      return drop(DecodeControlFrame(in));
    case Via::kClose:
      return drop(DecodeClosePayload(in));
    case Via::kRelayError:
      return drop(DecodeRelayErrorPayload(in));
  }
  // Reached only when via matches no case, and the answer then reads as acceptance, so a new
  // enumerator needs its own case above.
  return Ok();
}

// Joins the parts in the order given, which is how rows build a frame: type byte, then session id
// where there is one, then payload.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct DecodeCase {
  const char* name;
  Via via;
  // Owns its bytes, so the temporaries made by H, Cat and Cbor are still there when the loop
  // passes them on as a view.
  Bytes in;
  const Error* want;  // null: accepted
};

// Only the two varied members can cause a refusal: Auth(1, 32) is accepted. Auth(2, 32) gives the
// protocol error but Auth(2, 31) gives invalid CBOR, so a malformed member outranks an unsupported
// version. Members need not be listed in canonical order here, as encoding puts them in order.
Value Auth(std::uint64_t proto, std::size_t nonce_len) {
  return M({{"t", T("auth")},
            {"node_id", T("n_x")},
            {"ts", U(1)},
            {"nonce", Bn(nonce_len)},
            {"proto", U(proto)},
            {"version", T("1.0")},
            {"sig", Bn(64)}});
}
// Here proto is a list of offers. [2, 1] passes because 1 is among them, [2] and [] are
// unsupported, and [1, -1] is invalid CBOR even though it contains 1.
Value Challenge(Value proto) {
  return M({{"t", T("challenge")}, {"nonce", Bn(32)}, {"server_time", U(7)}, {"proto", proto}});
}
// Takes a Value because the rows need numbers outside the int64_t range: 2^63 is one too high, and
// a negative argument of 2^63 means -1 - 2^63, one too low.
Value StatusMsg(Value skew) {
  return M({{"t", T("status")},
            {"version", T("v")},
            {"clock_skew_ms", skew},
            {"restricted", Value::Bool(false)},
            {"forked", Value::Bool(true)}});
}

TEST(WireVectors, DecodersAnswerTheseBytes) {
  const Bytes sid = H("000102030405060708090a0b0c0d0e0f");
  // Written by hand because Cbor would reorder the keys. The head 64 of "code" sorts after the
  // head 63 of "msg", so "msg" has to come first. The same bytes are used bare and inside a
  // RELAY_ERR frame, showing that the frame decoder checks its payload too.
  const Bytes relay_code_first = H("a2 64636f6465 6c6e6f64655f6f66666c696e65 636d7367 616d");
  // Rows often differ from an accepted neighbour in one respect, which pins the reason for the
  // refusal. For example, 18 64 is the shortest form of 100 while 19 00 64 wastes a byte, and type
  // 03 may have an empty payload while 04 may not. The oversized frames start with a type byte
  // their decoder knows, leaving size as the fault. Keep that isolation when adding rows.
  const std::vector<DecodeCase> cases = {
      // The canonical subset.
      {"100 in one byte", Via::kCBOR, H("18 64"), nullptr},
      {"100 in two bytes", Via::kCBOR, H("19 00 64"), &ErrInvalidCBOR},
      {"23 in a following byte", Via::kCBOR, H("18 17"), &ErrInvalidCBOR},
      {"keys code before msg", Via::kCBOR, relay_code_first, &ErrInvalidCBOR},
      {"key t twice", Via::kCBOR, H("a2 6174 01 6174 02"), &ErrInvalidCBOR},
      {"integer key", Via::kCBOR, H("a1 01 02"), &ErrInvalidCBOR},
      {"byte string key", Via::kCBOR, H("a1 4161 01"), &ErrInvalidCBOR},
      {"half float", Via::kCBOR, H("f9 3c00"), &ErrInvalidCBOR},
      {"undefined", Via::kCBOR, H("f7"), &ErrInvalidCBOR},
      {"tag", Via::kCBOR, H("c1 1a514b67b0"), &ErrInvalidCBOR},
      {"indefinite array", Via::kCBOR, H("9f 01 ff"), &ErrInvalidCBOR},
      {"two items", Via::kCBOR, H("01 01"), &ErrInvalidCBOR},
      {"empty", Via::kCBOR, H(""), &ErrInvalidCBOR},
      {"text with ff", Via::kCBOR, H("61 ff"), &ErrInvalidCBOR},
      {"below -2^63 passes the scan", Via::kCBOR, H("3b 8000000000000000"), nullptr},
      // Control messages.
      {"from_seq -5", Via::kControl, H("a2 6174 6b74727573745f6665746368 6866726f6d5f736571 24"),
       &ErrInvalidCBOR},
      {"no t", Via::kControl, H("a1 6178 01"), &ErrInvalidCBOR},
      {"t integer", Via::kControl, H("a1 6174 01"), &ErrInvalidCBOR},
      {"t unknown", Via::kControl, H("a1 6174 65626f677573"), &ErrUnknownMessageType},
      {"not a map", Via::kControl, H("80"), &ErrInvalidCBOR},
      {"auth proto 2", Via::kControl, Cbor(Auth(2, 32)), &ErrUnsupportedProtocol},
      {"auth proto 2, nonce 31", Via::kControl, Cbor(Auth(2, 31)), &ErrInvalidCBOR},
      {"auth proto 1", Via::kControl, Cbor(Auth(1, 32)), nullptr},
      {"challenge [2, 1]", Via::kControl, Cbor(Challenge(L({U(2), U(1)}))), nullptr},
      {"challenge [2]", Via::kControl, Cbor(Challenge(L({U(2)}))), &ErrUnsupportedProtocol},
      {"challenge []", Via::kControl, Cbor(Challenge(L({}))), &ErrUnsupportedProtocol},
      {"challenge [1, -1]", Via::kControl, Cbor(Challenge(L({U(1), I(-1)}))), &ErrInvalidCBOR},
      {"status skew 2^63", Via::kControl, Cbor(StatusMsg(U(std::uint64_t{1} << 63))),
       &ErrInvalidCBOR},
      {"status skew below -2^63", Via::kControl,
       Cbor(StatusMsg(Value::NegativeArgument(std::uint64_t{1} << 63))), &ErrInvalidCBOR},
      {"trust_append byte-string entry", Via::kControl,
       Cbor(M({{"t", T("trust_append")}, {"entries", L({T("{}"), B({0})})}})), &ErrInvalidCBOR},
      {"auth_ok with no central_addrs", Via::kControl,
       Cbor(M({{"t", T("auth_ok")},
               {"server_time", U(1)},
               {"latest_version", T("")},
               {"min_version", T("")},
               {"warn_version", T("")},
               {"trust_head", Bn(32)},
               {"central_addrs", L({})}})),
       nullptr},
      {"auth_ok without central_addrs", Via::kControl,
       Cbor(M({{"t", T("auth_ok")},
               {"server_time", U(1)},
               {"latest_version", T("")},
               {"min_version", T("")},
               {"warn_version", T("")},
               {"trust_head", Bn(32)}})),
       &ErrInvalidCBOR},
      {"session_open sid 15", Via::kControl,
       Cbor(M({{"t", T("session_open")}, {"sid", Bn(15)}, {"device_id", T("")}})), &ErrInvalidCBOR},
      {"auth_fail code closed", Via::kControl,
       Cbor(M({{"t", T("auth_fail")}, {"code", T("closed")}})), &ErrInvalidCBOR},
      {"notice kind empty", Via::kControl, Cbor(M({{"t", T("notice")}, {"kind", T("")}})),
       &ErrInvalidCBOR},
      {"oversized", Via::kControl, Cbor(B(Bytes(MaxPayloadSize - 4))), &ErrMessageTooLarge},
      // Frames.
      {"browser empty", Via::kBrowserFrame, H(""), &ErrInvalidCBOR},
      {"browser 03", Via::kBrowserFrame, H("03"), nullptr},
      {"browser 04", Via::kBrowserFrame, H("04"), &ErrInvalidCBOR},
      {"browser type 0", Via::kBrowserFrame, H("00 01"), &ErrUnknownMessageType},
      {"browser type 6", Via::kBrowserFrame, H("06 01"), &ErrUnknownMessageType},
      {"browser type 16", Via::kBrowserFrame, H("10 01"), &ErrUnknownMessageType},
      {"browser too large", Via::kBrowserFrame, Bytes(MaxFrameSize + 1, 3), &ErrFrameTooLarge},
      {"browser RELAY_ERR keys code first", Via::kBrowserFrame, Cat({H("05"), relay_code_first}),
       &ErrInvalidCBOR},
      {"browser RELAY_ERR", Via::kBrowserFrame,
       Cat({H("05"), Cbor(M({{"code", T("rate_limited")}, {"msg", T("m")}}))}), nullptr},
      {"node 16 bytes", Via::kNodeFrame, Bytes(16, 3), &ErrInvalidCBOR},
      {"node DATA empty", Via::kNodeFrame, Cat({H("03"), sid}), nullptr},
      {"node type 5", Via::kNodeFrame,
       Cat({H("05"), sid, Cbor(M({{"code", T("rate_limited")}, {"msg", T("m")}}))}),
       &ErrUnknownMessageType},
      {"node CLOSE without payload", Via::kNodeFrame, Cat({H("04"), sid}), &ErrInvalidCBOR},
      {"node too large", Via::kNodeFrame, Bytes(MaxFrameSize + 1, 3), &ErrFrameTooLarge},
      {"control 10 alone", Via::kControlFrame, H("10"), &ErrUnknownMessageType},
      {"control other type", Via::kControlFrame, H("03 a0"), &ErrUnknownMessageType},
      {"control non-canonical", Via::kControlFrame,
       H("10 a2 6174 6b74727573745f6665746368 6866726f6d5f736571 1805"), &ErrInvalidCBOR},
      {"control too large", Via::kControlFrame, Bytes(MaxFrameSize + 1, 0x10), &ErrFrameTooLarge},
      // Payloads.
      {"close code 1000", Via::kClose, Cbor(M({{"code", U(1000)}, {"reason", T("r")}})),
       &ErrInvalidCBOR},
      {"close extra member", Via::kClose,
       Cbor(M({{"code", T("normal")}, {"reason", T("r")}, {"zz", T("x")}})), nullptr},
      {"close without reason", Via::kClose, Cbor(M({{"code", T("normal")}})), &ErrInvalidCBOR},
      {"relay error forbidden", Via::kRelayError,
       Cbor(M({{"code", T("forbidden")}, {"msg", T("m")}})), &ErrInvalidCBOR},
      {"relay error not a map", Via::kRelayError, H("60"), &ErrInvalidCBOR},
  };
  for (const auto& c : cases) {
    Status got = DecodeVia(c.via, c.in);
    if (c.want == nullptr) {
      EXPECT_THAT(got, IsOk()) << c.name;
    } else {
      // Stops the test here, since an accepted input has no error for the matcher below to
      // compare.
      ASSERT_FALSE(got.has_value()) << c.name << " was accepted";
      EXPECT_THAT(got, IsError(*c.want)) << c.name << ": got \""
                                         << "\", want \"" << c.want->Message() << "\"";
    }
  }
}

// Compares whole strings, prefix included, so rewording a message fails here even if the decoders
// still return the right error.
TEST(WireVectors, ErrorTextsAreFixed) {
  EXPECT_EQ(ErrInvalidCBOR.Message(), "wire: invalid CBOR");
  EXPECT_EQ(ErrUnsupportedValue.Message(), "wire: unsupported CBOR value");
  EXPECT_EQ(ErrFrameTooLarge.Message(), "wire: frame exceeds maximum size");
  EXPECT_EQ(ErrMessageTooLarge.Message(), "wire: message exceeds maximum size");
  EXPECT_EQ(ErrUnknownMessageType.Message(), "wire: unknown message type");
  EXPECT_EQ(ErrUnsupportedProtocol.Message(), "wire: unsupported protocol version");
}

}  // namespace
}  // namespace brimoth::wire
