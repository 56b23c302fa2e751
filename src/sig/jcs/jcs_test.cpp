/*
 * Checks the canonical JSON functions against tables of input and expected text, against the RFC
 * 8785 examples, and against randomly generated values. Table cases go through one helper that
 * picks general or signing mode and compares either the exact text or the refusal. The generator
 * builds a value tree and then writes it in varied spellings, so that two spellings of one value
 * can be held to one canonical text. Its draws share one random engine, so an added or removed
 * draw changes the values that come after it. Further tests cover nesting depth, appending to a
 * caller's buffer, and decoding single string literals.
 */
#include "src/sig/jcs/jcs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/base/testing/matchers.hpp"
#include "src/base/text.hpp"

namespace brimoth::jcs {
namespace {

// Expected output, or nullopt for a refusal.
struct Case {
  std::string in;
  std::optional<std::string> want;
};

// The ASSERT macros return from this helper alone, so a failed case does not stop the caller's
// loop from running the rest of its table. The trace adds the mode and the input to a failure
// message, since the reported line is the same for every case.
void ExpectCanonical(const Case& c, bool signing) {
  SCOPED_TRACE(testing::Message() << (signing ? "signing " : "general ") << "input: " << c.in);
  Result<std::string> got = signing ? SigningObject(c.in) : Canonicalize(c.in);
  if (c.want) {
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, *c.want);
  } else {
    // The streamed message is evaluated only when the assertion fails, which means a value is
    // present, so the dereference is valid there.
    ASSERT_FALSE(got.has_value()) << "got " << *got;
    ASSERT_THAT(got, ErrorIs(ErrInvalidInput));
    EXPECT_THAT(got, ErrorMessage("jcs: invalid input"));
  }
}

const std::nullopt_t kRefused = std::nullopt;

// Numbers are read as doubles and written in shortest form. 9007199254740993 is 2^53 + 1, lies
// halfway between two doubles and goes to the even one, 9007199254740992. Near zero, 2e-324 is
// less than half of the smallest subnormal and gives 0, while 3e-324 is more than half and gives
// 5e-324.
TEST(Canonicalize, GeneralMode) {
  // Inputs holding a NUL byte are built with an explicit length, because construction from a plain
  // literal would stop at the NUL. The no-break space case splits its literal in two, since a hex
  // escape would otherwise take the following 1 as another digit.
  const std::vector<Case> cases = {
      // Member order and white space.
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {" \t\r\n{ \"b\" :\r\n[ 1 ,\t2 ] ,\n\"a\"\t: { } } \n", R"({"a":{},"b":[1,2]})"},
      {R"({"a":1,"ab":2,"":3})", R"({"":3,"a":1,"ab":2})"},
      {R"({"c":[{"z":1,"y":{"q":2,"p":[3]}}],"sig":"x","a":{"b":1,"a":{}}})",
       R"({"a":{"a":{},"b":1},"c":[{"y":{"p":[3],"q":2},"z":1}],"sig":"x"})"},
      {R"([])", "[]"},
      {R"({})", "{}"},
      // Top-level values other than objects.
      {"null", "null"},
      {"true", "true"},
      {" false ", "false"},
      {R"("x")", R"("x")"},
      {"[1,\"a\",null]", "[1,\"a\",null]"},
      {"12", "12"},
      // "sig" is an ordinary member here, whatever its type.
      {R"({"sig":"s","a":1})", R"({"a":1,"sig":"s"})"},
      {R"({"sig":5,"a":1})", R"({"a":1,"sig":5})"},
      // Duplicates, also through escapes and at depth; equal names in sibling objects are fine.
      {R"({"a":1,"a":2})", kRefused},
      {R"({"a":1,"\u0061":2})", kRefused},
      {R"({"b":1,"a":2,"b":3})", kRefused},
      {R"({"x":{"a":1,"a":2}})", kRefused},
      {R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
      {R"({"x":{"a":1},"y":{"a":2}})", R"({"x":{"a":1},"y":{"a":2}})"},
      // A name may hold U+0000: it is part of the name, compared and sorted like any character.
      {R"({"a\u0000b":1,"a\u0000":2,"a":3})", R"({"a":3,"a\u0000":2,"a\u0000b":1})"},
      {R"({"a\u0000":1,"b":0,"a\u0000":2})", kRefused},
      // Strings and escapes.
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83d")", kRefused},
      {R"("\ude00")", kRefused},
      {R"("\ud83d\u0041")", kRefused},
      {R"("\ud83dx")", kRefused},
      {R"("\ud83d\ud83d")", kRefused},
      {R"("\u001F")", R"("\u001f")"},
      {R"("\u0000")", R"("\u0000")"},
      {R"("\t\b\f\n\r")", R"("\t\b\f\n\r")"},
      {R"("\u0009\u0008\u000C\u000a\u000D")", R"("\t\b\f\n\r")"},
      {R"("\"\\\/")", R"("\"\\/")"},
      {R"("\u0022\u005c")", R"("\"\\")"},
      {R"("\u007f")", "\"\x7F\""},
      {R"("\u00e9\u2028\u2029")", "\"\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\""},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
      {"\"a\tb\"", kRefused},
      {"\"a\nb\"", kRefused},
      {"\"\x01\"", kRefused},
      {R"("\x")", kRefused},
      {R"("\u12")", kRefused},
      {R"("\u12g4")", kRefused},
      {R"("\)", kRefused},
      {R"("abc)", kRefused},
      {R"('a')", kRefused},
      // UTF-8 validity, inside strings and out.
      {"\"\xC0\xAF\"", kRefused},          // overlong '/'
      {"\"\xE0\x80\xAF\"", kRefused},      // overlong
      {"\"\xF0\x80\x80\xAF\"", kRefused},  // overlong
      {"\"\xED\xA0\x80\"", kRefused},      // encoded surrogate D800
      {"\"\xF4\x90\x80\x80\"", kRefused},  // above U+10FFFF
      {"\"\x80\"", kRefused},              // stray continuation
      {"\"\xE2\x82\"", kRefused},          // truncated
      {"\"\xE2\x82", kRefused},            // truncated at the end
      {"\"\xFF\"", kRefused},
      {"\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF
      {"{\"\xED\xBF\xBF\":1}", kRefused},                // encoded surrogate in a name
      {"[1]\xC3\xA9", kRefused},                         // text after the value
      {"\"\xEF\xBB\xBF\"", "\"\xEF\xBB\xBF\""},          // a BOM inside a string is text
      // Numbers.
      {"1.0", "1"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"0e5", "0"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.0000001", "1e-7"},
      {"0.000001", "0.000001"},
      {"1E+2", "100"},
      {"1e-2", "0.01"},
      {"1.5e-7", "1.5e-7"},
      {"-1.5", "-1.5"},
      {"123456789012345", "123456789012345"},
      {"1234567890123456789", "1234567890123456800"},
      {"9007199254740993", "9007199254740992"},
      {"-9007199254740992", "-9007199254740992"},
      {"1e400", kRefused},
      {"-1e400", kRefused},
      {"1.7976931348623159e308", kRefused},
      {"1e-400", "0"},
      {"-1e-400", "0"},
      {"2e-324", "0"},
      {"3e-324", "5e-324"},
      {"1e-310", "1e-310"},
      {"0.00000000000000000000000000000000000000000000000000000000000001e70", "100000000"},
      {"01", kRefused},
      {"-01", kRefused},
      {"1.", kRefused},
      {".5", kRefused},
      {"+1", kRefused},
      {"-", kRefused},
      {"1e", kRefused},
      {"1e+", kRefused},
      {"0x10", kRefused},
      {"NaN", kRefused},
      {"Infinity", kRefused},
      {"[1,2", kRefused},
      // Whole-input rules.
      {"", kRefused},
      {" \t\r\n", kRefused},
      {"\f1", kRefused},
      {"[1,\f2]", kRefused},
      {"\xC2\xA0"
       "1",
       kRefused},                    // no-break space
      {"\xEF\xBB\xBF{}", kRefused},  // byte-order mark
      {"[1,]", kRefused},
      {R"({"a":1,})", kRefused},
      {"[1]//c", kRefused},
      {"/*c*/[1]", kRefused},
      {"1 2", kRefused},
      {"{} x", kRefused},
      {"[1]]", kRefused},
      {"nul", kRefused},
      {"truex", kRefused},
      {"True", kRefused},
      {R"({"a" 1})", kRefused},
      {R"({a:1})", kRefused},
      {R"({"a":})", kRefused},
      {R"({,})", kRefused},
      {R"([,1])", kRefused},
      {std::string("[1]\0", 4), kRefused},
      {std::string("\"a\0\"", 4), kRefused},
  };
  for (const Case& c : cases) ExpectCanonical(c, false);
}

TEST(Canonicalize, SigningMode) {
  const std::vector<Case> cases = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"sig":"s","a":1})", R"({"a":1})"},
      {R"({"a":1,"sig":"s"})", R"({"a":1})"},
      {R"({"a":1,"sig":"s","b":2})", R"({"a":1,"b":2})"},
      {R"({"c":1,"sig":"","b":2})", R"({"b":2,"c":1})"},
      {R"({"sig":"s"})", "{}"},
      {R"({"\u0073ig":"s","a":1})", R"({"a":1})"},
      {R"({"sig ":2,"sig\u0000":1})", R"({"sig\u0000":1,"sig ":2})"},
      {R"({"a":1})", R"({"a":1})"},
      {R"({"sig":5,"a":1})", kRefused},
      {R"({"sig":null})", kRefused},
      {R"({"sig":{}})", kRefused},
      {R"({"sig":["s"]})", kRefused},
      {R"({"sig":"s","sig":"t"})", kRefused},
      {R"({"sig":"s","\u0073ig":"t"})", kRefused},
      {R"({"sig":"\ud83d"})", kRefused},
      {"{\"sig\":\"\xFF\"}", kRefused},
      // Nested "sig" members are ordinary members.
      {R"({"x":{"sig":"s","a":1}})", R"({"x":{"a":1,"sig":"s"}})"},
      // Unsorted objects inside unsorted objects, around an omitted "sig".
      {R"({"c":[{"z":1,"y":{"q":2,"p":[3]}}],"sig":"x","a":{"b":1,"a":{}}})",
       R"({"a":{"a":{},"b":1},"c":[{"y":{"p":[3],"q":2},"z":1}]})"},
      {R"({"x":[{"sig":5}]})", R"({"x":[{"sig":5}]})"},
      // The top level must be an object.
      {R"([{"a":1}])", kRefused},
      {R"("s")", kRefused},
      {"1", kRefused},
      {"null", kRefused},
      {" {} ", "{}"},
      // Integers only, within +-(2^53 - 1), at every depth.
      {R"({"a":1.0})", kRefused},
      {R"({"a":1e2})", kRefused},
      {R"({"a":[[0.5]]})", kRefused},
      {R"({"a":-0})", R"({"a":0})"},
      {R"({"a":9007199254740991})", R"({"a":9007199254740991})"},
      {R"({"a":-9007199254740991})", R"({"a":-9007199254740991})"},
      {R"({"a":9007199254740992})", kRefused},
      {R"({"a":-9007199254740992})", kRefused},
      {R"({"a":10000000000000000})", kRefused},
      {R"({"a":1000000000000000})", R"({"a":1000000000000000})"},
      {R"({"a":01})", kRefused},
  };
  for (const Case& c : cases) ExpectCanonical(c, true);
}

// RFC 8785 section 3.2.2 and 3.2.3.
TEST(Canonicalize, Rfc8785Examples) {
  ExpectCanonical(
      {"{\n  \"numbers\": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],\n"
       "  \"string\": \"\\u20ac$\\u000F\\u000aA'\\u0042\\u0022\\u005c\\\\\\\"\\/\",\n"
       "  \"literals\": [null, true, false]\n}",
       "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
       "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}"},
      false);
  // Names sort by UTF-16 code units: 000D, 0031, 0080, 00F6, 20AC, D83D, FB33. Sorting the UTF-8
  // bytes would put the emoji last, because its first byte F0 is above the EF that starts U+FB33.
  ExpectCanonical(
      {R"({
        "\u20ac": "Euro Sign",
        "\r": "Carriage Return",
        "\ufb33": "Hebrew Letter Dalet With Dagesh",
        "1": "One",
        "\ud83d\ude00": "Emoji: Grinning Face",
        "\u0080": "Control",
        "\u00f6": "Latin Small Letter O With Diaeresis"
      })",
       "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
       "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
       "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\","
       "\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}"},
      false);
  // A character above U+FFFF sorts before U+E000..U+FFFF, in either input order.
  ExpectCanonical(
      {R"({"\ue000":1,"\ud83d\ude00":2})", "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"}, false);
  // U+1F600 is the pair D83D DE00, and D83D is below E000, so it comes first. With the members
  // already in this order, an implementation that merely reverses them would fail.
  ExpectCanonical(
      {R"({"\ud83d\ude00":2,"\ue000":1})", "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"}, false);
  // Two characters above U+FFFF with the same high surrogate.
  ExpectCanonical(
      {R"({"\ud83d\ude01":1,"\ud83d\ude00":2})", "{\"\xF0\x9F\x98\x80\":2,\"\xF0\x9F\x98\x81\":1}"},
      false);
}

// RFC 8785 appendix B: IEEE 754 bit patterns and their canonical text.
TEST(Canonicalize, Rfc8785Numbers) {
  // Several entries are neighbouring doubles one bit apart, whose texts must stay distinct. They
  // also pin the points where the notation changes: 999999999999999900000 is written in full while
  // the next double is 1e+21, and 9.999999999999997e-7 has an exponent while the next double is
  // 0.000001.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43b3ce9a36f23c0f, "1427247692705959700"},
  };
  for (const auto& [bits, want] : cases) {
    const double x = std::bit_cast<double>(bits);
    // 17 significant digits name every double exactly; the canonical text is the shortest.
    char buf[40];
    // In scientific format the precision counts digits after the point, so 17 here writes 18
    // significant digits, enough to read back as the same double. The longest such text is 25
    // characters and fits the buffer. No terminator is written, which is why the string is built
    // from the pointer range.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 17);
    ExpectCanonical({std::string(buf, r.ptr), want}, false);
    // The canonical text reads back as itself.
    ExpectCanonical({want, want}, false);
  }
}

// The depth counts repetitions of the opening text, not JSON levels. An opening text that starts
// both an array and an object adds two levels per repetition.
std::string Nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Accepts 10000 levels and refuses 10001, for arrays, objects and a mix of both. Using value_or
// turns an unexpected refusal into a text mismatch, where dereferencing a result without a value
// would be invalid.
TEST(Canonicalize, NestingLimit) {
  const std::string arrays = Nested(10000, "[", "", "]");
  EXPECT_EQ(Canonicalize(arrays).value_or("refused"), arrays);
  EXPECT_FALSE(Canonicalize(Nested(10001, "[", "", "]")).has_value());
  const std::string objects = Nested(10000, R"({"a":)", "1", "}");
  EXPECT_EQ(Canonicalize(objects).value_or("refused"), objects);
  EXPECT_EQ(SigningObject(objects).value_or("refused"), objects);
  EXPECT_FALSE(Canonicalize(Nested(10001, R"({"a":)", "1", "}")).has_value());
  EXPECT_FALSE(SigningObject(Nested(10001, R"({"a":)", "1", "}")).has_value());
  // Mixed containers count alike; a scalar inside the deepest container adds no level.
  EXPECT_EQ(Canonicalize(Nested(5000, R"([{"b":2,"a":)", "1", "}]")).value_or("refused"),
            Nested(5000, R"([{"a":)", "1", R"(,"b":2}])"));
  // 5000 repetitions of an array holding an object make 10000 levels, and the empty array inside
  // is level 10001. The case before it has the scalar 1 in that place and is accepted.
  EXPECT_FALSE(Canonicalize(Nested(5000, R"([{"b":2,"a":)", "[]", "}]")).has_value());
  // Far deeper than the limit, and unclosed: refused without running out of stack.
  EXPECT_FALSE(Canonicalize(std::string(1000000, '[')).has_value());
}

// Generates random JSON values and writes them in many spellings.
class Generator {
 public:
  // With integers_only set, both the drawn numbers and their spelling stay within what signing
  // mode accepts. The seed fixes the sequence of draws, so a failure can be repeated with the same
  // standard library.
  explicit Generator(std::uint32_t seed, bool integers_only)
      : rng_(seed), integers_only_(integers_only) {}

  struct Value {
    // The three kinds without a payload must stay first and in a row, because Make casts a draw of
    // 0 to 2 straight to this type.
    enum Kind { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject } kind = kNull;
    double number = 0;
    // One element per code point, so that WriteText can choose a spelling for each character
    // separately.
    std::u32string text;       // strings
    // In an object the name sits at an even index and its value right after it, so the size is
    // twice the number of members.
    std::vector<Value> items;  // arrays, and objects as (name string, value) pairs
  };

  // Picks 5 and 6 are the containers. From depth 5 on the range shrinks to 0 to 4, which leaves
  // scalars only and ends the recursion.
  Value Make(int depth) {
    const int pick = Uniform(0, depth > 4 ? 4 : 6);
    Value v;
    switch (pick) {
      case 0:
        v.kind = static_cast<Value::Kind>(Uniform(0, 2));
        break;
      case 1:
      case 2:
        v.kind = Value::kNumber;
        v.number = MakeNumber();
        break;
      case 3:
      case 4:
        v.kind = Value::kString;
        v.text = MakeText();
        break;
      case 5: {
        v.kind = Value::kArray;
        const int n = Uniform(0, 4);
        for (int i = 0; i < n; ++i) v.items.push_back(Make(depth + 1));
        break;
      }
      default:
        v = MakeObject(depth, Uniform(0, 5));
        break;
    }
    return v;
  }

  // Returns exactly n members. A rejected name adds nothing to the items, so the loop simply draws
  // again.
  Value MakeObject(int depth, int n) {
    Value v;
    v.kind = Value::kObject;
    std::vector<std::u32string> names;
    while (static_cast<int>(v.items.size()) < 2 * n) {
      Value name;
      name.kind = Value::kString;
      name.text = MakeText();
      // Names are compared as code points, before any spelling is chosen. Otherwise two spellings
      // of one name could both get in, and Canonicalize would refuse the object as having a
      // duplicate.
      if (std::find(names.begin(), names.end(), name.text) != names.end()) continue;
      // The top-level "sig" is reserved for the caller, which adds its own. A second one would
      // make the object invalid.
      if (depth == 0 && name.text == U"sig") continue;
      names.push_back(name.text);
      v.items.push_back(name);
      v.items.push_back(Make(depth + 1));
    }
    return v;
  }

  // One spelling of v: random white space, member order and escape choices.
  void Write(const Value& v, std::string& out) {
    // White space is drawn before and after each value, so the whole text can also begin and end
    // with it.
    Space(out);
    switch (v.kind) {
      case Value::kNull:
        out += "null";
        break;
      case Value::kTrue:
        out += "true";
        break;
      case Value::kFalse:
        out += "false";
        break;
      case Value::kNumber:
        WriteNumber(v.number, out);
        break;
      case Value::kString:
        WriteText(v.text, out);
        break;
      case Value::kArray:
        out += '[';
        for (std::size_t i = 0; i < v.items.size(); ++i) {
          // Elements keep their order, unlike object members, because the order of an array is
          // part of its value.
          if (i > 0) out += ',';
          Write(v.items[i], out);
        }
        // Without this draw an empty array could not contain white space, since no element is
        // written to bring any.
        Space(out);
        out += ']';
        break;
      case Value::kObject: {
        // Holds the index of each name, and shuffling these moves whole members. With two members
        // the order starts as 0, 2. If it becomes 2, 0, items 2 and 3 are written first and then
        // items 0 and 1, so a name keeps its value.
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < v.items.size(); i += 2) order.push_back(i);
        std::shuffle(order.begin(), order.end(), rng_);
        out += '{';
        for (std::size_t j = 0; j < order.size(); ++j) {
          if (j > 0) out += ',';
          Write(v.items[order[j]], out);
          Space(out);
          out += ':';
          Write(v.items[order[j] + 1], out);
        }
        Space(out);
        out += '}';
        break;
      }
    }
    Space(out);
  }

  // Both ends are included, and lo must not exceed hi. It is public so that a test can draw member
  // counts from the same engine.
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  double MakeNumber() {
    if (integers_only_ || Uniform(0, 1) == 0) {
      const std::int64_t limit = (std::int64_t{1} << 53) - 1;
      const int digits = Uniform(1, 16);
      std::int64_t x = std::uniform_int_distribution<std::int64_t>(0, limit)(rng_);
      // The limit has 16 digits, and dropping 16 - digits of them spreads the results over all
      // lengths. With digits = 1 there are 15 divisions, which leave a value from 0 to 9. Without
      // this step short numbers would hardly ever appear.
      for (int i = digits; i < 16; ++i) x /= 10;
      return static_cast<double>(Uniform(0, 1) ? -x : x);
    }
    // Any finite double, from a random bit pattern.
    for (;;) {
      const double x = std::bit_cast<double>(std::uniform_int_distribution<std::uint64_t>()(rng_));
      // Infinities and NaN have no JSON spelling, so such a pattern is drawn again.
      if (std::isfinite(x)) return x;
    }
  }

  std::u32string MakeText() {
    // Mixes characters that need an escape, characters that may have one, and the edges of the
    // UTF-8 lengths and of the surrogate range. Those above U+FFFF next to 0xE000 and higher
    // exercise the UTF-16 name order. No lone surrogate is included, so any text drawn from here
    // can be written validly.
    static constexpr char32_t kPool[] = {
        U'a',   U'b',   U'z',   U'A',   U'0',    U' ',    U'"',    U'\\',   U'/', U'\b',
        U'\t',  U'\n',  U'\f',  U'\r',  0x00,    0x1F,    0x7F,    0x80,    0xE9, 0x2028,
        0xD7FF, 0xE000, 0xFB33, 0xFFFF, 0x10000, 0x1F600, 0x1F601, 0x10FFFF};
    std::u32string s;
    const int n = Uniform(0, 6);
    for (int i = 0; i < n; ++i) s += kPool[Uniform(0, std::size(kPool) - 1)];
    return s;
  }

  void Space(std::string& out) {
    // These four are the complete JSON white space set. One more character follows with a chance
    // of 1 in 4, so most calls add nothing.
    static constexpr char kWs[] = {' ', '\t', '\n', '\r'};
    while (Uniform(0, 3) == 0) out += kWs[Uniform(0, 3)];
  }

  // The spellings differ but read back as the same double. For 100 the four cases give 100, 1e+02,
  // 1.00000000000000000e+02 and 100.
  void WriteNumber(double x, std::string& out) {
    char buf[64];
    std::to_chars_result r;
    switch (Uniform(0, 3)) {
      case 0:
        r = std::to_chars(buf, buf + sizeof buf, x);
        break;
      case 1:
        r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
        break;
      case 2:
        r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 17);
        break;
      default:
        r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general);
        break;
    }
    std::string t(buf, r.ptr);
    if (integers_only_) {
      // An integer literal is all the signing mode accepts.
      char ibuf[32];
      // The cast is exact because MakeNumber keeps these values whole and within +-(2^53 - 1).
      auto ir = std::to_chars(ibuf, ibuf + sizeof ibuf, static_cast<std::int64_t>(x));
      t.assign(ibuf, ir.ptr);
      // Integer zero has no sign, so the spelling -0 has to be made by hand. It is valid in both
      // modes and must come out as 0.
      if (x == 0 && Uniform(0, 1)) t = "-0";
    }
    out += t;
  }

  void Escape16(unsigned unit, std::string& out) {
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";
    const char* digits = Uniform(0, 1) ? kLower : kUpper;
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 15];
  }

  void WriteText(const std::u32string& s, std::string& out) {
    out += '"';
    for (char32_t c : s) {
      // JSON does not allow these characters to stand raw in a string, so they must take one of
      // the escapes below.
      const bool must = c < 0x20 || c == U'"' || c == U'\\';
      if (!must && Uniform(0, 2) != 0) {
        AppendUTF8(out, c);
        continue;
      }
      const char* shorthand = nullptr;
      switch (c) {
        case U'"':
          shorthand = "\\\"";
          break;
        case U'\\':
          shorthand = "\\\\";
          break;
        case U'/':
          shorthand = "\\/";
          break;
        case U'\b':
          shorthand = "\\b";
          break;
        case U'\t':
          shorthand = "\\t";
          break;
        case U'\n':
          shorthand = "\\n";
          break;
        case U'\f':
          shorthand = "\\f";
          break;
        case U'\r':
          shorthand = "\\r";
          break;
        default:
          break;
      }
      // A character without a short form falls through to the numeric escapes, as does one whose
      // draw goes against the short form.
      if (shorthand != nullptr && Uniform(0, 1)) {
        out += shorthand;
      } else if (c >= 0x10000) {
        // Above U+FFFF the escape is a surrogate pair. For U+1F600, taking off 0x10000 leaves
        // 0xF600. Its upper part 0x3D gives D83D, and its lower ten bits 0x200 give DE00.
        Escape16(0xD800 + ((c - 0x10000) >> 10), out);
        Escape16(0xDC00 + ((c - 0x10000) & 0x3FF), out);
      } else {
        Escape16(c, out);
      }
    }
    out += '"';
  }

  std::mt19937 rng_;
  bool integers_only_;
};

// Both texts come from one value, so any difference in output is due to spelling or member order
// alone. The output is then fed back in, and must come out unchanged.
TEST(Canonicalize, GeneratedSpellingsAgreeAndCanonicalIsFixedPoint) {
  Generator gen(20240611, false);
  for (int i = 0; i < 2000; ++i) {
    const Generator::Value v = gen.Make(0);
    std::string a;
    std::string b;
    gen.Write(v, a);
    gen.Write(v, b);
    SCOPED_TRACE(a);
    Result<std::string> ca = Canonicalize(a);
    ASSERT_TRUE(ca.has_value());
    Result<std::string> cb = Canonicalize(b);
    ASSERT_TRUE(cb.has_value()) << b;
    EXPECT_EQ(*ca, *cb) << b;
    Result<std::string> again = Canonicalize(*ca);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *ca);
  }
}

TEST(Canonicalize, SigningEqualsGeneralWithoutSig) {
  Generator gen(7, true);
  for (int i = 0; i < 1000; ++i) {
    // MakeObject is called directly because signing mode refuses any other top-level value, and
    // Make could return one.
    const Generator::Value v = gen.MakeObject(0, gen.Uniform(0, 5));
    std::string plain;
    gen.Write(v, plain);
    // The same object with a top-level "sig" string among its members.
    Generator::Value with_sig = v;
    Generator::Value name;
    name.kind = Generator::Value::kString;
    name.text = U"sig";
    Generator::Value value;
    value.kind = Generator::Value::kString;
    // Characters outside ASCII, which WriteText may spell raw or as escapes, including a surrogate
    // pair, check that the omitted string is skipped correctly in each form.
    value.text = U"x\u00e9\U0001F600";
    with_sig.items.push_back(name);
    with_sig.items.push_back(value);
    std::string signed_text;
    // Write shuffles the members, so "sig" can land first, last or between others, which varies
    // the commas around the gap it leaves.
    gen.Write(with_sig, signed_text);
    SCOPED_TRACE(signed_text);
    Result<std::string> general = Canonicalize(plain);
    ASSERT_TRUE(general.has_value());
    Result<std::string> signing = SigningObject(signed_text);
    ASSERT_TRUE(signing.has_value());
    EXPECT_EQ(*signing, *general);
    // Signing mode does not require a "sig", so without one the two modes must agree on
    // integer-only input.
    EXPECT_EQ(SigningObject(plain).value_or("refused"), *general);
  }
}

TEST(Canonicalize, AppendSigningObjectKeepsPrefixAndRestoresOnRefusal) {
  std::string out = "prefix\n";
  ASSERT_TRUE(AppendSigningObject(out, R"({"b":1,"a":[2],"sig":"s"})").has_value());
  EXPECT_EQ(out, "prefix\n{\"a\":[2],\"b\":1}");
  out = "prefix\n";
  // Refused late, after output was already written.
  Status st = AppendSigningObject(out, R"({"a":[1,2,3],"b":"long text","c":1.5})");
  ASSERT_THAT(st, ErrorIs(ErrInvalidInput));
  // Members a and b are valid and just the 1.5 in c breaks the integer rule. Nothing of them may
  // remain after the prefix.
  EXPECT_EQ(out, "prefix\n");
}

// Runs each literal through both functions, which must accept and refuse the same ones here,
// although the decoder is meant for text that has already been accepted.
TEST(DecodeStringLiteral, DecodesWhatTheCanonicaliserAccepts) {
  struct LiteralCase {
    std::string_view literal;
    bool ok;
    std::string_view text;
  };
  // In the third case the doubled backslash is one escape, so the u0041 after it is ordinary text
  // and must not become an A. The NUL case gives its expected length, because a view made from the
  // bare literal would be empty.
  const LiteralCase cases[] = {
      {R"("")", true, ""},
      {R"("plain text")", true, "plain text"},
      {R"("back\\slash \\u0041")", true, "back\\slash \\u0041"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", true, "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20ac\ud83d\ude00")", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("\u0000x")", true, std::string_view("\0x", 2)},
      {R"("\ud83d")", false, ""},  // high surrogate alone
      {R"("\ude00")", false, ""},  // low surrogate alone
      {R"("\x")", false, ""},
      {R"("\u12g4")", false, ""},
      {R"("\")", false, ""},  // a backslash escaping the closing quote
      {"x", false, ""},
  };
  for (const LiteralCase& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeStringLiteral(c.literal, out), c.ok) << c.literal;
    // The output is compared just for accepted literals, so the test sets no rule for what a
    // refusal leaves in it.
    if (c.ok) {
      EXPECT_EQ(out, c.text) << c.literal;
    }
    // Agrees with the canonicaliser on every literal it accepts.
    auto canonical = Canonicalize(c.literal);
    EXPECT_EQ(canonical.has_value(), c.ok) << c.literal;
  }
}

}  // namespace
}  // namespace brimoth::jcs
