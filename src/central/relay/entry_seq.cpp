// The seq of a stored entry, read by every trust push. In a file of its own: with the parser's
// templates in the same unit, g++ 12 (ThreadSanitizer build, -O1) takes the node handler's
// coroutine frame for a mismatched allocation.
#include <boost/json/basic_parser_impl.hpp>

#include "src/base/json_depth.hpp"
#include "src/base/json_handler.hpp"
#include "src/central/relay/internal/state.hpp"

namespace brimoth::relay {

namespace {

// Parser events of a stored entry that keep only its top-level "seq": the text is still read
// whole (so one that does not decode is refused as before), but no value tree is built.
class seqHandler : public JSONHandlerBase {
 public:
  std::optional<std::uint64_t> seq;
  bool object = false;

  bool on_object_begin(boost::json::error_code&) {
    if (depth_ == 0) object = true;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_array_begin(boost::json::error_code&) {
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      atSeq_ = key_ == "seq";
      key_.clear();
    }
    return true;
  }
  bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) {
    return other();
  }
  bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code&) {
    if (atTop())
      seq = v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
    return true;
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::json::error_code&) {
    if (atTop()) seq = v;
    return true;
  }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return other(); }
  bool on_bool(bool, boost::json::error_code&) { return other(); }
  bool on_null(boost::json::error_code&) { return other(); }

 private:
  // A scalar value directly under the top-level "seq" key (a later one replaces it).
  bool atTop() const { return depth_ == 1 && atSeq_; }
  bool other() {
    if (atTop()) seq.reset();
    return true;
  }
  bool close() {
    if (depth_ == 2 && atSeq_) seq.reset();  // an object or array as "seq"
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool atSeq_ = false;
  std::string key_;
};

}  // namespace

std::optional<std::uint64_t> entrySeq(std::string_view text) {
  boost::json::basic_parser<seqHandler> p(JSONParseOptions());
  boost::json::error_code ec;
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  // Trailing white space is allowed, as in a whole-text parse; anything else is not.
  for (std::size_t i = used; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
  }
  if (!p.handler().object) return std::nullopt;
  return p.handler().seq;
}

}  // namespace brimoth::relay
