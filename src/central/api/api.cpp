/*
 * Builds the JSON answers of the API and sends them through a net::ResponseWriter. ErrorBody
 * assembles the error envelope as text; the error writers set headers, then the status, then that
 * body, and two of them are WriteError with a single style member changed. Ordinary values take
 * the parallel path from WriteJSON to JSONText. Serialized values and stored JSON text share
 * AppendHTMLSafe for escaping, while AppendCompactJSON strips white space from text without
 * parsing it into values.
 */
#include "src/central/api/api.hpp"

#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>

#include "src/base/json_text.hpp"
#include "src/base/text.hpp"

namespace brimoth::api {

namespace {

// What ends a run of string content copied whole: its end, an escape, a character to replace.
constexpr bool IsStringSpecial(char c) {
  return c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

}  // namespace

void AppendHTMLSafe(std::string& out, char c) {
  switch (c) {
    case '<':
      out += "\\u003c";
      break;
    case '>':
      out += "\\u003e";
      break;
    case '&':
      out += "\\u0026";
      break;
    // Bytes of multi-byte UTF-8 characters land here as well and pass unchanged.
    default:
      out += c;
  }
}

namespace {

// <, > and & can only occur inside strings in JSON text, so replacing them everywhere keeps
// the text valid and equal in value.
void AppendHTMLSafeText(std::string& out, std::string_view json) {
  for (char c : json) AppendHTMLSafe(out, c);
}

void AppendArgs(std::string& out, const Args& args) {
  if (args.empty()) {
    out += "{}";
    return;
  }
  AppendHTMLSafeText(out, boost::json::serialize(args));
}

}  // namespace

void AppendCompactJSON(std::string& out, std::string_view json) {
  // White space is dropped only while this is false, so {"a b": 1} becomes {"a b":1}. The loop
  // header has no increment: each branch moves `i` on by what it consumed.
  bool in_string = false;
  for (size_t i = 0; i < json.size();) {
    if (in_string) {
      // Up to the string's next quote, escape or character to replace, copied at once.
      size_t end = i;
      while (end < json.size() && !IsStringSpecial(json[end])) ++end;
      out.append(json.substr(i, end - i));
      // The text ended inside a string; what was read so far has been copied.
      if (end == json.size()) break;
      i = end;
      const char c = json[i++];
      if (c == '\\') {
        out += c;
        if (i < json.size()) AppendHTMLSafe(out, json[i++]);  // the escaped character
        continue;
      }
      // Only an unescaped quote gets this far and closes the string. The other characters that
      // stop a run, <, > and &, are replaced below and the string goes on.
      if (c == '"') in_string = false;
      AppendHTMLSafe(out, c);
      continue;
    }
    const char c = json[i++];
    if (c == '"') {
      in_string = true;
    } else if (IsSpace(c)) {
      continue;
    }
    AppendHTMLSafe(out, c);
  }
}

std::string ErrorBody(std::string_view code, std::string_view msg_key, const Args& args,
                      const ErrorStyle& style) {
  std::string out = "{\"error\":{";
  auto code_and_key = [&] {
    out += "\"code\":";
    AppendJSONString(out, code);
    out += ",\"msg_key\":";
    AppendJSONString(out, msg_key);
  };
  // Order matters only when "args" is written: "code" and "msg_key" are already in byte order, so
  // without it both orders give the same text.
  if (style.order == MemberOrder::kByName && style.with_args) {
    out += "\"args\":";
    AppendArgs(out, args);
    out += ',';
    code_and_key();
  } else {
    code_and_key();
    if (style.with_args) {
      out += ",\"args\":";
      AppendArgs(out, args);
    }
  }
  out += "}}";
  if (style.trailing_newline) out += '\n';
  return out;
}

void WriteError(net::ResponseWriter& w, int status, std::string_view code, std::string_view msg_key,
                const Args& args, const ErrorStyle& style) {
  // All headers are set before WriteHeader and the body comes last; a further header belongs above
  // that call.
  w.Header().Set("Content-Type", std::string(style.content_type));
  if (style.no_store) w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(ErrorBody(code, msg_key, args, style));
}

void WriteErrorNoLineEnd(net::ResponseWriter& w, int status, std::string_view code,
                         std::string_view msg_key) {
  // The empty `args` still appear as {}, since with_args keeps its default of true.
  WriteError(w, status, code, msg_key, {}, {.trailing_newline = false});
}

void WriteErrorSorted(net::ResponseWriter& w, int status, std::string_view code,
                      std::string_view msg_key) {
  WriteError(w, status, code, msg_key, {}, {.order = MemberOrder::kByName});
}

namespace {

// A positive wait in whole seconds, rounded up.
long long RetryAfterSeconds(Duration wait) {
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  // Any remainder adds a second: 1.2 s gives 1 + 1 = 2, 500 ms gives 0 + 1 = 1, and exactly 2 s
  // stays 2. The floor of 1 below therefore alters only zero or negative waits, which the caller
  // screens out.
  const long long secs = ns / 1'000'000'000 + (ns % 1'000'000'000 > 0 ? 1 : 0);
  return secs < 1 ? 1 : secs;
}

}  // namespace

void WriteErrorRetryAfter(net::ResponseWriter& w, int status, std::string_view code,
                          std::string_view msg_key, const Args& args, Duration wait) {
  w.Header().Set("Content-Type", std::string(kContentTypeJSON));
  // With a zero or negative wait the header is left out, but the error is still written in full.
  if (wait > Duration::zero()) {
    w.Header().Set("Retry-After", std::to_string(RetryAfterSeconds(wait)));
  }
  w.WriteHeader(status);
  // The default style applies to the body alone; its no_store has no effect here, as ErrorBody
  // sets no headers.
  w.Write(ErrorBody(code, msg_key, args));
}

std::string JSONText(const boost::json::value& value, const JSONStyle& style) {
  std::string text = boost::json::serialize(value);
  std::string out;
  if (style.escape_html) {
    // Room for the text and its line end. Each replaced character adds five more bytes, for which
    // the string grows as needed.
    out.reserve(text.size() + 1);
    AppendHTMLSafeText(out, text);
  } else {
    out = std::move(text);
  }
  if (style.trailing_newline) out += '\n';
  return out;
}

void WriteJSON(net::ResponseWriter& w, int status, const boost::json::value& value,
               const JSONStyle& style) {
  w.Header().Set("Content-Type", std::string(style.content_type));
  if (style.no_store) w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  // The same `style` governs both headers and text, so the content type and the rendering are
  // chosen together.
  w.Write(JSONText(value, style));
}

}  // namespace brimoth::api
