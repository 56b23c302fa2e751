/*
 * Pins the exact bytes that the JSON and error writers produce, so a change in member order,
 * escaping or line ends fails here. The lowest writers are tested on plain strings first, then
 * ErrorBody, which returns text. WriteError, its named variants and WriteJSON run against a
 * net::RecordingWriter, which keeps the status, headers and body for comparison. The tests share
 * no state, and each case starts with a new buffer or writer.
 */
#include "src/central/api/api.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/central/api/flow.hpp"

namespace brimoth::api {
namespace {

// The JSON writers of answer bodies: every escape, HTML-safe replacement and repair, also
// between, before and after runs copied whole.
TEST(JSONWritersTest, StringsAndEmbeddedJSON) {
  // Input on the left, the whole quoted string on the right. The control-character row gives its
  // length, 4, because a string built from the bare literal would stop at the NUL and never test
  // it. Valid UTF-8 passes through unescaped, while a stray \xff and a sequence cut short after
  // \xC3 each turn into EF BF BD, the UTF-8 form of U+FFFD.
  const std::pair<std::string, std::string> strings[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("\x01x\x1f\0", 4), R"("\u0001x\u001f\u0000")"},
      {"한글 ok", "\"한글 ok\""},
      {"bad \xff end", "\"bad \xEF\xBF\xBD end\""},
      {"cut \xC3", "\"cut \xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : strings) {
    // Starts non-empty because flow::Str may cut back and rewrite the tail of the buffer; the "["
    // must survive that.
    std::string out = "[";
    flow::Str(out, in);
    EXPECT_EQ(out, "[" + want) << in;
  }
  // Whitespace goes outside strings and stays inside them, so the writer has to know where a
  // string ends: the \" after q must not close it. Numbers keep their own spelling: 1.10 keeps its
  // zero, and 9007199254740993, which is 2^53 + 1, would be rounded if it passed through a double.
  // The last row is a string that never closes and ends in a lone backslash; it comes out as it
  // went in.
  const std::pair<std::string, std::string> embedded[] = {
      {R"({ "a" : [1, 2],
          "b": {} })",
       R"({"a":[1,2],"b":{}})"},
      {R"({"s": "keep  inner  spaces"})", R"({"s":"keep  inner  spaces"})"},
      {R"({"s": "q\" <b> & \\", "t": "x"})", R"({"s":"q\" \u003cb\u003e \u0026 \\","t":"x"})"},
      {R"({"n": 1.10, "big": 9007199254740993})", R"({"n":1.10,"big":9007199254740993})"},
      {R"(["\u003c", "\\"])", R"(["\u003c","\\"])"},
      {R"("open \)", R"("open \)"},
  };
  for (const auto& [in, want] : embedded) {
    std::string out = "x";
    AppendCompactJSON(out, in);
    EXPECT_EQ(out, "x" + want) << in;
  }
}

TEST(ErrorBodyTest, Styles) {
  const Args args{{"limit", 3}, {"name", "<b>&"}};
  struct Case {
    const char* name;
    Args args;
    ErrorStyle style;
    std::string want;
  };
  // An empty style means the defaults: code, msg_key, args, then a line end, with args written as
  // {} when there are none. The "without args" row passes two arguments on purpose, to show that
  // with_args = false drops the member whatever it would hold.
  const Case cases[] = {
      {"default",
       {},
       {},
       "{\"error\":{\"code\":\"BAD_REQUEST\",\"msg_key\":\"errors.bad_request\","
       "\"args\":{}}}\n"},
      {"with args",
       args,
       {},
       "{\"error\":{\"code\":\"BAD_REQUEST\",\"msg_key\":\"errors.bad_request\","
       "\"args\":{\"limit\":3,\"name\":\"\\u003cb\\u003e\\u0026\"}}}\n"},
      {"by name, no newline",
       {},
       {.order = MemberOrder::kByName, .trailing_newline = false},
       "{\"error\":{\"args\":{},\"code\":\"BAD_REQUEST\",\"msg_key\":\"errors.bad_request\"}}"},
      {"without args",
       args,
       {.with_args = false, .trailing_newline = false},
       "{\"error\":{\"code\":\"BAD_REQUEST\",\"msg_key\":\"errors.bad_request\"}}"},
      {"by name without args",
       {},
       {.order = MemberOrder::kByName, .with_args = false},
       "{\"error\":{\"code\":\"BAD_REQUEST\",\"msg_key\":\"errors.bad_request\"}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = ErrorBody("BAD_REQUEST", "errors.bad_request", c.args, c.style);
    EXPECT_EQ(got, c.want);
    // Checks the text apart from the expected strings, since a typing slip there could pin broken
    // JSON. The line end is no obstacle: the parser accepts whitespace after the value.
    EXPECT_NO_THROW(boost::json::parse(got));
  }
}

TEST(ErrorBodyTest, EscapesCodeAndKey) {
  // The key is k, a backslash and a line feed, so the body must show k, two backslashes and \n.
  // Quotes or backslashes copied raw would end the string early or change its meaning.
  std::string got = ErrorBody("a\"b", "k\\\n", {}, {.trailing_newline = false});
  EXPECT_EQ(got, R"({"error":{"code":"a\"b","msg_key":"k\\\n","args":{}}})");
}

TEST(WriteErrorTest, HeadersStatusAndBody) {
  net::RecordingWriter w;
  WriteError(w, 429, "RATE_LIMITED", "errors.rate_limited");
  EXPECT_EQ(w.StatusCode(), 429);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body(),
            "{\"error\":{\"code\":\"RATE_LIMITED\",\"msg_key\":\"errors.rate_limited\","
            "\"args\":{}}}\n");

  // A new writer, so that the missing Cache-Control below cannot be confused with the one set by
  // the first call.
  net::RecordingWriter plain;
  WriteError(plain, 404, "not_found", "errors.not_found", {},
             {.with_args = false, .content_type = kContentTypeJSONUTF8, .no_store = false});
  EXPECT_EQ(plain.headers().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(plain.headers().Has("Cache-Control"));
}

// Every named rendering of the error envelope, to the byte: the header fields in order, the
// status and the body.
TEST(WriteErrorTest, NamedShapes) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // A list of pairs and not a map, because the order of the fields is part of what is compared.
  const Fields no_store = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  struct Case {
    const char* name;
    // Each row makes its own call, since the variants take different parameters; all use status
    // 404 so that the loop can check it in one place.
    std::function<void(net::ResponseWriter&)> write;
    Fields headers;
    std::string body;
  };
  const Case cases[] = {
      {"line end",
       [](net::ResponseWriter& w) { WriteError(w, 404, "NOT_FOUND", "errors.not_found"); },
       no_store,
       "{\"error\":{\"code\":\"NOT_FOUND\",\"msg_key\":\"errors.not_found\",\"args\":{}}}\n"},
      {"no line end",
       [](net::ResponseWriter& w) { WriteErrorNoLineEnd(w, 404, "NOT_FOUND", "errors.not_found"); },
       no_store,
       "{\"error\":{\"code\":\"NOT_FOUND\",\"msg_key\":\"errors.not_found\",\"args\":{}}}"},
      {"sorted",
       [](net::ResponseWriter& w) { WriteErrorSorted(w, 404, "NOT_FOUND", "errors.not_found"); },
       no_store,
       "{\"error\":{\"args\":{},\"code\":\"NOT_FOUND\",\"msg_key\":\"errors.not_found\"}}\n"},
      {"retry after",
       [](net::ResponseWriter& w) {
         // 1500 ms is one and a half seconds and must come out as 2: cut down to 1, it would
         // invite the client back before the wait is over. The expected headers also show that
         // this variant sends no Cache-Control.
         WriteErrorRetryAfter(w, 404, "NOT_FOUND", "errors.not_found", {{"n", 2}},
                              std::chrono::milliseconds(1500));
       },
       {{"Content-Type", "application/json"}, {"Retry-After", "2"}},
       "{\"error\":{\"code\":\"NOT_FOUND\",\"msg_key\":\"errors.not_found\",\"args\":{\"n\":2}}}"
       "\n"},
      {"retry after, no wait",
       [](net::ResponseWriter& w) {
         // A zero wait leaves the Retry-After field out altogether instead of sending 0.
         WriteErrorRetryAfter(w, 404, "NOT_FOUND", "errors.not_found", {}, Duration::zero());
       },
       {{"Content-Type", "application/json"}},
       "{\"error\":{\"code\":\"NOT_FOUND\",\"msg_key\":\"errors.not_found\",\"args\":{}}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::RecordingWriter w;
    w.Header().Set("Content-Type", "text/html");  // replaced, not added to
    c.write(w);
    Fields headers;
    // Copied to plain pairs so that one comparison catches a wrong value, a wrong order, and a
    // missing or extra field, including a second Content-Type beside the one set above.
    for (const auto& f : w.headers().Fields()) headers.emplace_back(f.name, f.value);
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(w.StatusCode(), 404);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(WriteJSONTest, EscapesHTMLUnlessAsked) {
  boost::json::object v{{"next", "/a?b=<c>&d"}, {"n", 1}};
  net::RecordingWriter w;
  WriteJSON(w, 201, v);
  EXPECT_EQ(w.StatusCode(), 201);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body(), "{\"next\":\"/a?b=\\u003cc\\u003e\\u0026d\",\"n\":1}\n");
  EXPECT_EQ(boost::json::parse(w.body()), boost::json::value(v));

  EXPECT_EQ(JSONText(v, {.trailing_newline = false, .escape_html = false}),
            "{\"next\":\"/a?b=<c>&d\",\"n\":1}");
}

}  // namespace
}  // namespace brimoth::api
