/*
 * Drives the body reader through its public functions and compares what comes back with the exact
 * text sent. Read flattens a parsed record, or its error, into one string, so a table can hold
 * good and refused bodies side by side. The other tests look at what that string cannot show:
 * members in sent order with repeats, the depth bound, and the decoding of text members.
 */
#include "src/central/api/record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/base/testing/matchers.hpp"

namespace brimoth::api {
namespace {

// What ReadRecord of {"entry","ws"} makes of a body: "!" plus the error text, or the raw text of
// each member ("-" when absent).
std::string Read(std::string_view body, RecordOptions opts = {}) {
  auto r = ReadRecord(body, {"entry", "ws"}, opts);
  if (!r) return "!" + r.error().Message();
  // The raw text keeps its quotes, so an empty JSON string shows as "" and a sent null as null. A
  // lone - is not valid JSON, so it can stand for an absent member without being mistaken for a
  // value.
  auto show = [](std::optional<std::string_view> v) { return v ? std::string(*v) : "-"; };
  return show(r->Raw("entry")) + " | " + show(r->Raw("ws"));
}

TEST(ReadRecord, FirstValueRawMembersAndCase) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"entry":{"b":1, "a" :[1,2.5e-3,"x\u0041"]},"ws":"w"})",
       R"({"b":1, "a" :[1,2.5e-3,"x\u0041"]} | "w")"},
      {R"( {"ENTRY" : 1.0 , "Ws":null} )", R"(1.0 | null)"},  // any letter case
      {R"({"\u0065ntry":true})", "true | -"},                 // escaped names decoded
      {R"({"entry":1,"entry":2})", "2 | -"},                  // the later counts
      {R"({"other":{"x":[]},"ws":""})", R"(- | "")"},         // others ignored
      {R"({"entry":"a"} trailing garbage {)", R"("a" | -)"},  // after the value: unread
      {R"({"entry":"a"}{"ws":"b"})", R"("a" | -)"},
      {"null", "- | -"},
      {"{}", "- | -"},
      {" \t\r\n", "!api: empty request body"},
      {"", "!api: empty request body"},
      {"[]", "!api: invalid JSON request body"},
      {"\"text\"", "!api: invalid JSON request body"},
      {"nul", "!api: invalid JSON request body"},
      {R"({"entry":1)", "!api: invalid JSON request body"},  // cut off
      {R"({"entry":01})", "!api: invalid JSON request body"},
      {R"({"entry":1.})", "!api: invalid JSON request body"},
      {R"({"entry":-})", "!api: invalid JSON request body"},
      {R"({"entry":[1,]})", "!api: invalid JSON request body"},
      {R"({"entry":{"a":1,}})", "!api: invalid JSON request body"},
      {R"({"entry":'x'})", "!api: invalid JSON request body"},
      {R"({"entry":"\x"})", "!api: invalid JSON request body"},
      {"{\"entry\":\"a\tb\"}", "!api: invalid JSON request body"},          // raw control byte
      {"{\"entry\":\"\xc3\x28\"}", "!api: invalid JSON request body"},      // invalid UTF-8
      {"{\"entry\":\"\xed\xa0\x80\"}", "!api: invalid JSON request body"},  // encoded surrogate
      {"{\"entry\":\"\xc3\xa9\xf0\x9f\x98\x80\"}", "\"\xc3\xa9\xf0\x9f\x98\x80\" | -"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.body), c.want) << c.body;

  // Entry differs from the asked name only in case and so counts as known; x alone causes the
  // refusal.
  EXPECT_EQ(Read(R"({"Entry":1,"x":2})", {.refuse_unknown = true}),
            "!api: unknown member in request body");
  EXPECT_EQ(Read(R"({"Entry":1,"WS":"a"})", {.refuse_unknown = true}), R"(1 | "a")");
}

TEST(ReadMembers, EveryMemberInOrderWithItsRawText) {
  // The views in the result point into this literal, which has static storage and so outlives the
  // call.
  auto m = ReadMembers(R"( {"B" : [1, {"x":2}] ,"a":"t\u0041","B":null} tail)");
  ASSERT_TRUE(m.has_value());
  // Both B members are kept here, where ReadRecord would let the later one win. The size is
  // asserted because the lines below index up to 2.
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].name, "B");
  EXPECT_EQ((*m)[0].raw, R"([1, {"x":2}])");
  EXPECT_EQ((*m)[1].name, "a");
  EXPECT_EQ((*m)[1].raw, R"("t\u0041")");
  EXPECT_EQ((*m)[2].raw, "null");
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto none, ReadMembers("null"));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(ReadMembers("[]").has_value());
}

// The body as a whole, its own object counted, nests as deep as any other parser allows.
TEST(ReadRecord, NestingIsBounded) {
  // One object plus 9999 arrays makes 10000 levels, the deepest body accepted; the next body has
  // 10001.
  std::string ok = "{\"entry\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  EXPECT_TRUE(ReadRecord(ok, {"entry"}).has_value());
  std::string deep = "{\"entry\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  auto r = ReadRecord(deep, {"entry"});
  ASSERT_THAT(r, ErrorIs(ErrBodyInvalid));
}

TEST(ReadRecord, TextMembers) {
  auto r =
      ReadRecord(R"({"a":"x\"\u00e9\ud83d\ude00\ud800","b":null,"c":5})", {"a", "b", "c", "d"});
  ASSERT_TRUE(r.has_value());
  auto a = r->Text("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->value_or("?"), "x\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd");  // lone surrogate: U+FFFD
  auto b = r->Text("b");
  ASSERT_TRUE(b.has_value());
  // Two layers are checked: the read succeeded, yet there is no text. Null in b and the missing d
  // give the same answer, and only the number in c is an error.
  EXPECT_FALSE(b->has_value());
  auto d = r->Text("d");
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->has_value());
  auto c = r->Text("c");
  ASSERT_THAT(c, ErrorIs(ErrBodyMemberType));
}

}  // namespace
}  // namespace brimoth::api
