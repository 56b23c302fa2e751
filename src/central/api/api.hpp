// The JSON answers of the HTTP API: the error envelope every service writes,
// {"error":{"code":…,"msg_key":…,"args":{…}}}, and a small writer for ordinary JSON bodies.
// (The plain-text "404 page not found" of the routers is net::WriteNotFound.)
//
// The services agree on the envelope's members and values but not on every detail of its
// rendering (member order, a trailing line end, headers), and clients read each rendering byte
// for byte. So each rendering the services answer with has one writer here, named for what it
// writes; the few answers written otherwise (the API's fallback 404, the relay's ticket answers)
// spell theirs out in an `ErrorStyle`. The envelope itself is only ever written here.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/net/http.hpp"

namespace brimoth::api {

inline constexpr std::string_view kContentTypeJSON = "application/json";
inline constexpr std::string_view kContentTypeJSONUTF8 = "application/json; charset=utf-8";

// The arguments of an error's message: member name to any JSON value.
using Args = boost::json::object;

enum class MemberOrder {
  kCodeMsgKeyArgs,  // "code", "msg_key", "args"
  kByName,          // "args", "code", "msg_key": byte order of the names
};

struct ErrorStyle {
  MemberOrder order = MemberOrder::kCodeMsgKeyArgs;
  bool with_args = true;  // false leaves "args" out altogether
  bool trailing_newline = true;
  std::string_view content_type = kContentTypeJSON;
  bool no_store = true;  // Cache-Control: no-store
};

// Appends one character of JSON text, writing <, > and & as \u003c, \u003e and \u0026 so the
// text is safe to embed in HTML; valid wherever such a character can occur in JSON (in strings).
void AppendHTMLSafe(std::string& out, char c);

// Appends stored JSON text (valid JSON, such as a jsonb column's rendering) as a compact value:
// the white space between tokens dropped, number and string texts kept byte for byte, and <, >
// and & (which occur only inside strings) written as \u003c, \u003e and \u0026. The caller
// vouches for validity; nothing is checked here.
void AppendCompactJSON(std::string& out, std::string_view json);

// The envelope as text, without white space. `args` may be empty; it is written as {} then.
// Strings inside `args` get the same <, > and & escaping as JSONStyle::escape_html.
std::string ErrorBody(std::string_view code, std::string_view msg_key, const Args& args = {},
                      const ErrorStyle& style = {});

// The error answers. Each sets Content-Type application/json, then writes `status` and the
// envelope without white space; they differ in these details alone:
//
//   writer                body                                         line end  no-store
//   WriteError            {"error":{"code":…,"msg_key":…,"args":{…}}}  yes       yes
//   WriteErrorNoLineEnd   {"error":{"code":…,"msg_key":…,"args":{}}}   no        yes
//   WriteErrorSorted      {"error":{"args":{},"code":…,"msg_key":…}}   yes       yes
//   WriteErrorRetryAfter  {"error":{"code":…,"msg_key":…,"args":{…}}}  yes       no
//
// "no-store" is the header Cache-Control: no-store. WriteError with a `style` writes what the
// style asks instead.
void WriteError(net::ResponseWriter& w, int status, std::string_view code, std::string_view msg_key,
                const Args& args = {}, const ErrorStyle& style = {});
void WriteErrorNoLineEnd(net::ResponseWriter& w, int status, std::string_view code,
                         std::string_view msg_key);
// The members in byte order of their names.
void WriteErrorSorted(net::ResponseWriter& w, int status, std::string_view code,
                      std::string_view msg_key);
// A refusal the client may retry later: when `wait` is above zero, Retry-After (set after
// Content-Type) is the wait in whole seconds rounded up, at least 1.
void WriteErrorRetryAfter(net::ResponseWriter& w, int status, std::string_view code,
                          std::string_view msg_key, const Args& args, Duration wait);

struct JSONStyle {
  bool trailing_newline = true;
  std::string_view content_type = kContentTypeJSON;
  bool no_store = true;  // Cache-Control: no-store
  // Writes <, > and & inside strings as \u003c, \u003e and \u0026, so that a body read as
  // HTML by a confused client cannot open a tag.
  bool escape_html = true;
};

// The compact JSON text of `value`, escaped as `style` asks.
std::string JSONText(const boost::json::value& value, const JSONStyle& style = {});

// Sets the headers of `style`, writes `status` and the JSON text of `value`.
void WriteJSON(net::ResponseWriter& w, int status, const boost::json::value& value,
               const JSONStyle& style = {});

}  // namespace brimoth::api
