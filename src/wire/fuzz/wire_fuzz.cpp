// Every decoder of the wire on arbitrary bytes. Besides not crashing, whatever a decoder accepts
// must come back byte for byte (the CBOR item, browser and node frames) or as the same record
// (control messages and payloads, whose unknown members are dropped), because the encoding is
// the one canonical form.
#include <algorithm>

#include "src/base/fuzz/check.hpp"
#include "src/wire/frame.hpp"

namespace {

using namespace brimoth;
using namespace brimoth::wire;
using brimoth::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView in(data, size);

  auto value = DecodeCBOR(in, 0);
  Check(value.has_value() == ValidateDeterministicCBOR(in).has_value() || size == 0,
        "scan and decoder disagree");
  if (value) {
    auto again = EncodeCBOR(*value, 0);
    Check(again.has_value(), "accepted value does not encode");
    Check(std::ranges::equal(*again, in), "accepted CBOR re-encodes differently");
  }

  if (auto m = DecodeControlMessage(in)) {
    auto bytes = EncodeControlMessage(*m);
    Check(bytes.has_value(), "decoded control message does not encode");
    auto back = DecodeControlMessage(*bytes);
    Check(back.has_value() && *back == *m, "control message changes on a round trip");
  }

  if (auto f = DecodeBrowserFrame(in)) {
    auto bytes = EncodeBrowserFrame(f->Type, f->Payload);
    Check(bytes.has_value() && std::ranges::equal(*bytes, in),
          "browser frame re-encodes differently");
  }

  if (auto f = DecodeNodeFrame(in)) {
    auto view = DecodeNodeFrameView(in);
    Check(view.has_value() && std::ranges::equal(view->Payload, f->Payload),
          "node frame view disagrees");
    auto bytes = EncodeNodeFrame(*f);
    Check(bytes.has_value() && std::ranges::equal(*bytes, in), "node frame re-encodes differently");
  } else {
    Check(!DecodeNodeFrameView(in).has_value(), "node frame view accepts more");
  }

  if (auto m = DecodeControlFrame(in)) {
    auto bytes = EncodeControlFrame(*m);
    Check(bytes.has_value(), "decoded control frame does not encode");
    auto back = DecodeControlFrame(*bytes);
    Check(back.has_value() && *back == *m, "control frame changes on a round trip");
  }

  (void)DecodeClosePayload(in);  // any answer will do: only a crash is a finding

  if (auto p = DecodeRelayErrorPayload(in)) {
    auto bytes = EncodeRelayErrorPayload(p->code, p->msg);
    Check(bytes.has_value(), "decoded relay error does not encode");
    auto back = DecodeRelayErrorPayload(*bytes);
    Check(back.has_value() && *back == *p, "relay error changes on a round trip");
  }
  return 0;
}
