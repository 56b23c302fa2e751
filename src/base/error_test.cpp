#include "src/base/error.hpp"

#include <gtest/gtest.h>

namespace brimoth {
namespace {

const Error ErrA = Error::New("pkg: a");
const Error ErrB = Error::New("pkg: b");

struct OpenRecord {
  static constexpr std::string_view kKind = "OpenRecord";
  std::string path;
  Error cause;
  std::string Message() const { return "open " + path + ": " + cause.Message(); }
  std::vector<Error> Causes() const { return {cause}; }
};

TEST(Error, IdentityNotMessage) {
  Error same_text = Error::New("pkg: a");
  EXPECT_TRUE(ErrA.Is(ErrA));
  EXPECT_FALSE(same_text.Is(ErrA));
  EXPECT_EQ(same_text.Message(), ErrA.Message());
}

TEST(Error, WrapKeepsCauseAndPrefixesMessage) {
  Error e = Error::Wrap("outer", Error::Wrap("inner", ErrA));
  EXPECT_EQ(e.Message(), "outer: inner: pkg: a");
  EXPECT_TRUE(e.Is(ErrA));
  EXPECT_FALSE(e.Is(ErrB));
  EXPECT_EQ(e.Kind(), "wrap");
}

TEST(Error, RecordsFoundByTypeAnywhereInTree) {
  Error e = Error::Wrap("ctx", Error::Record(OpenRecord{"/x", ErrB}));
  const OpenRecord* rec = e.As<OpenRecord>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->path, "/x");
  EXPECT_EQ(e.Message(), "ctx: open /x: pkg: b");
  EXPECT_TRUE(e.Is(ErrB));
  EXPECT_EQ(Error::Record(OpenRecord{"/y", ErrA}).Kind(), "OpenRecord");
  EXPECT_EQ(ErrA.As<OpenRecord>(), nullptr);
}

TEST(Error, SeveralCauses) {
  Error e = Error::WithCauses("both", {ErrA, ErrB});
  EXPECT_TRUE(e.Is(ErrA));
  EXPECT_TRUE(e.Is(ErrB));
}

Result<int> Half(int x) {
  if (x % 2 != 0) return Fail(ErrA);
  return x / 2;
}

Result<int> Quarter(int x) {
  BRIMOTH_ASSIGN_OR_RETURN(int h, Half(x));
  BRIMOTH_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int x) {
  BRIMOTH_RETURN_IF_ERROR(Half(x));
  return Ok();
}

TEST(Error, PropagationMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_TRUE(Quarter(6).error().Is(ErrA));
  EXPECT_TRUE(CheckEven(2).has_value());
  EXPECT_TRUE(CheckEven(3).error().Is(ErrA));
}

}  // namespace
}  // namespace brimoth
