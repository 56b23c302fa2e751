// Request bodies read as records, on arbitrary text. The readers scan JSON themselves, so the
// JSON library is the reference: a body is read exactly when the library, under the same
// nesting bound, reads its first value as an object or null; each member's raw text is that
// member's value on its own; the record keeps, by name without regard to case, the last member
// sent; and a record that refuses unknown names refuses exactly the bodies that have one. The
// readers take an unpaired surrogate escape for U+FFFD where the library refuses it, so the
// library reads the text with each of those escapes written as "\ufffd"; and a body with an
// exponent past the library's range (which JSON allows) is not compared.
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "src/base/fuzz/check.hpp"
#include "src/base/json_depth.hpp"
#include "src/base/text.hpp"
#include "src/central/api/record.hpp"

namespace {

using brimoth::fuzz::Check;
namespace json = boost::json;

int Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// `text` with every "\uXXXX" that is not half of a surrogate pair and names one written as
// "\ufffd".
std::string PairedSurrogates(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const int cp = text[i + 1] == 'u' ? Hex4(text, i + 2) : -1;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' &&
        text[i + 7] == 'u' && Hex4(text, i + 8) >= 0xDC00 && Hex4(text, i + 8) <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 11;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
    } else {
      out.append(text.substr(i, 2));  // an escape's backslash and the character it escapes
      i += 1;
    }
  }
  return out;
}

// The first JSON value of `body` as the library reads it (trailing text not looked at).
// Sets `beyond` for an exponent past the library's range.
std::optional<json::value> FirstValue(std::string_view raw, bool& beyond) {
  const std::string body = PairedSurrogates(raw);
  json::stream_parser p({}, brimoth::JSONParseOptions());
  json::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  beyond = ec == json::error::exponent_overflow;
  if (ec || !p.done()) return std::nullopt;
  return p.release();
}

std::optional<json::value> Parse(std::string_view raw) {
  json::error_code ec;
  json::value v = json::parse(PairedSurrogates(raw), ec, {}, brimoth::JSONParseOptions());
  if (ec) return std::nullopt;
  return v;
}

constexpr std::string_view kNames[] = {"token", "Entry", "name"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace api = brimoth::api;
  const std::string_view body = brimoth::fuzz::Text(data, size);

  auto members = api::ReadMembers(body);
  bool beyond = false;
  auto reference = FirstValue(body, beyond);
  if (beyond) return 0;
  const bool readable = reference && (reference->is_object() || reference->is_null());
  Check(members.has_value() == readable, "body read differs from the JSON library's");

  auto record = api::ReadRecord(body, {kNames[0], kNames[1], kNames[2]});
  auto strict = api::ReadRecord(body, {kNames[0], kNames[1], kNames[2]}, {.refuse_unknown = true});
  Check(record.has_value() == members.has_value(), "record and members disagree");
  if (!members) {
    Check(!strict.has_value(), "a strict record read a refused body");
    return 0;
  }

  bool unknown = false;
  for (const auto& m : *members) {
    auto value = Parse(m.raw);
    Check(value.has_value(), "a member's raw text is not JSON on its own");
    if (reference->is_object()) {
      // The library keeps the last of a repeated name, as the record does.
      const json::value* sent = reference->as_object().if_contains(m.name);
      Check(sent != nullptr, "a member the library does not see");
    }
    bool known = false;
    for (std::string_view n : kNames) known = known || brimoth::EqualFold(n, m.name);
    unknown = unknown || !known;
  }
  Check(strict.has_value() == !unknown, "strict record refuses other than unknown names");

  for (std::string_view n : kNames) {
    std::optional<std::string_view> last;
    for (const auto& m : *members) {
      if (brimoth::EqualFold(n, m.name)) last = m.raw;
    }
    Check(record->Raw(n) == last, "record does not keep the last member of a name");
    auto text = record->Text(n);
    if (!last || *last == "null") {
      Check(text.has_value() && !text->has_value(), "absent or null member reads as text");
    } else if (last->front() == '"') {
      auto value = Parse(*last);
      Check(text.has_value() && text->has_value() && value && value->is_string() &&
                **text == std::string_view(value->as_string()),
            "string member decodes differently");
    } else {
      Check(!text.has_value(), "a member that is not a string reads as text");
    }
  }
  return 0;
}
