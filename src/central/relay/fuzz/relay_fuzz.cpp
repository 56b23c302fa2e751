// What the relay reads itself, on arbitrary bytes: the seq of a stored entry, which it reads
// with a parser of its own, must be the "seq" the JSON library finds in the same text (an
// integer of at least 0 at the top level of an object, the last one sent); and every frame it
// passes on must decode at the other end as what it took in: a browser's message that it
// forwards becomes a node frame of the same type and payload, and a node's frame becomes a
// browser frame the browser reads as the same.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <optional>

#include "src/base/fuzz/check.hpp"
#include "src/base/json_depth.hpp"
#include "src/central/relay/internal/state.hpp"
#include "src/wire/frame.hpp"

namespace {

using namespace brimoth;
using brimoth::fuzz::Check;

std::optional<std::uint64_t> ReferenceSeq(std::string_view text) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, JSONParseOptions());
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::value* seq = v.as_object().if_contains("seq");
  if (seq == nullptr) return std::nullopt;
  if (seq->is_uint64()) return seq->as_uint64();
  if (seq->is_int64() && seq->as_int64() >= 0) return static_cast<std::uint64_t>(seq->as_int64());
  return std::nullopt;
}

// A browser's message, as the session loop takes it to the node.
void FromBrowser(BytesView m) {
  if (m.empty()) return;
  const std::uint8_t type = m[0];
  if (type < 1 || type > 4) return;
  const auto frameType = static_cast<wire::FrameType>(type);
  if (!wire::ValidateFramePayload(frameType, m.subspan(1))) return;
  auto browser = wire::DecodeBrowserFrame(m);
  Check(browser.has_value() && browser->Type == frameType, "forwarded a frame that is not one");
  if (m.size() + wire::kSessionIDSize > relay::kMaxFrameSize) return;
  Bytes node(1, type);
  for (std::size_t i = 0; i < wire::kSessionIDSize; ++i) node.push_back(static_cast<uint8_t>(i));
  node.insert(node.end(), m.begin() + 1, m.end());
  auto frame = wire::DecodeNodeFrameView(node);
  Check(frame.has_value() && frame->Type == frameType &&
            std::ranges::equal(frame->Payload, m.subspan(1)),
        "the node reads a forwarded frame differently");
}

// A node's message, as the node loop takes it to the browser.
void FromNode(BytesView m) {
  if (m.empty() || m[0] < 1 || m[0] > 4) return;
  auto frame = wire::DecodeNodeFrameView(m);
  if (!frame) return;
  Bytes out(1, m[0]);
  out.insert(out.end(), m.begin() + 1 + wire::kSessionIDSize, m.end());
  auto browser = wire::DecodeBrowserFrame(out);
  Check(browser.has_value() && browser->Type == frame->Type &&
            std::ranges::equal(browser->Payload, frame->Payload),
        "the browser reads a forwarded frame differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = brimoth::fuzz::Text(data, size);
  Check(relay::entrySeq(text) == ReferenceSeq(text), "entry seq differs from the JSON library's");
  FromBrowser({data, size});
  FromNode({data, size});
  return 0;
}
