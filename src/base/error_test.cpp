/*
 * Exercises the error model from both ends: how errors are built, found by identity or record type
 * and logged, and how the propagation macros and the test matchers treat them. Two sentinels and
 * one record type serve as raw material throughout. The matcher tests also pin the exact wording
 * of failure messages. Helpers that are meant to fail report through a global flag whether they
 * ran past the macro.
 */
#include "src/base/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/base/testing/matchers.hpp"

namespace brimoth {
namespace {

const Error ErrA = Error::New("pkg: a");
const Error ErrB = Error::New("pkg: b");

// Equality looks at the path alone and leaves the cause out, which the HasCode checks below rely
// on.
struct OpenRecord {
  static constexpr std::string_view kKind = "OpenRecord";
  std::string path;
  Error cause;
  std::string Message() const { return "open " + path + ": " + cause.Message(); }
  std::vector<Error> Causes() const { return {cause}; }
  friend bool operator==(const OpenRecord& a, const OpenRecord& b) { return a.path == b.path; }
};

TEST(Error, IdentityNotMessage) {
  // Same text but a node of its own, so it must not pass for the sentinel.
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
  // The record sits below a wrap, so As has to descend one level; the pointer stays valid while e
  // holds the tree.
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

// Quarter(8) goes 8, 4, 2; Quarter(6) gets 3 from the first step and fails in the second. Two uses
// in one scope work because the macro puts the line number into its temporary's name.
Result<int> Quarter(int x) {
  BRIMOTH_ASSIGN_OR_RETURN(int h, Half(x));
  BRIMOTH_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int x) {
  // Only the error crosses over: a Result<int> is tested, its value is dropped and its error
  // leaves as a Status.
  BRIMOTH_RETURN_IF_ERROR(Half(x));
  return Ok();
}

TEST(Error, PropagationMacros) {
  EXPECT_THAT(Quarter(8), IsOkAndHolds(2));
  EXPECT_THAT(Quarter(6), ErrorIs(ErrA));
  EXPECT_THAT(CheckEven(2), IsOk());
  EXPECT_THAT(CheckEven(3), ErrorIs(ErrA));
}

TEST(Error, LogTextAddsOnlyTheCausesTheMessageHides) {
  EXPECT_EQ(Error::Wrap("outer", ErrA).LogText(), "outer: pkg: a");
  // The cause "db: pkg: b" is appended first; its own cause "pkg: b" is then already part of the
  // text and adds nothing.
  EXPECT_EQ(Error::WithCauses("pkg: failed", {Error::Wrap("db", ErrB)}).LogText(),
            "pkg: failed (cause: db: pkg: b)");
  // "hidden" already shows in "ctx: hidden", yet the walk still goes below it and finds the two
  // causes it conceals.
  EXPECT_EQ(Error::Wrap("ctx", Error::WithCauses("hidden", {ErrA, ErrB})).LogText(),
            "ctx: hidden (cause: pkg: a) (cause: pkg: b)");
  EXPECT_EQ(Error::Record(OpenRecord{"/x", ErrB}).LogText(), "open /x: pkg: b");
}

TEST(Error, MovedFromIsValid) {
  Error e = Error::Wrap("ctx", ErrA);
  Error taken = std::move(e);
  EXPECT_EQ(taken.Message(), "ctx: pkg: a");
  EXPECT_EQ(e.Message(), "moved-from error");  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(e.Kind(), "moved-from");
  EXPECT_TRUE(e.Causes().empty());
  // Moving took the node with it, so the cause that e once wrapped can no longer be reached from
  // it.
  EXPECT_FALSE(e.Is(ErrA));
  EXPECT_EQ(e.As<OpenRecord>(), nullptr);
  // Wrap receives a copy of the empty e, and two errors without a node compare as identical.
  EXPECT_TRUE(Error::Wrap("again", e).Is(e));
  Error other = ErrB;
  Error gone = std::move(other);
  EXPECT_EQ(e, other);  // NOLINT(bugprone-use-after-move): both hold nothing
}

TEST(Error, ResultConvertsWithPlainExpected) {
  std::expected<int, Error> plain = 4;
  Result<int> r = plain;
  EXPECT_THAT(r, IsOkAndHolds(4));
  // Result derives from std::expected, so it binds to a reference to the base without a
  // conversion.
  std::expected<int, Error>& as_base = r;
  EXPECT_EQ(*as_base, 4);
  Status st = std::expected<void, Error>(std::unexpect, ErrB);
  EXPECT_THAT(st, ErrorIs(ErrB));
}

TEST(Matchers, DescribeTheErrorFound) {
  using ::testing::Not;
  using ::testing::StringMatchResultListener;
  // Insists that the matcher rejects the value, then returns the reason it gave, so the wording
  // can be compared.
  auto explain = [](const auto& matcher, const auto& value) {
    StringMatchResultListener listener;
    EXPECT_FALSE(::testing::ExplainMatchResult(matcher, value, &listener));
    return listener.str();
  };
  Result<int> failed = Fail(Error::Wrap("load", ErrA));
  EXPECT_EQ(explain(IsOk(), failed), "error \"load: pkg: a\" (wrap)");
  EXPECT_EQ(explain(IsOkAndHolds(3), failed), "error \"load: pkg: a\" (wrap)");
  EXPECT_EQ(explain(ErrorIs(ErrB), failed), "error \"load: pkg: a\" (wrap)");
  // A success has no error to describe, so the explanation says only that it is OK.
  EXPECT_EQ(explain(ErrorIs(ErrB), Result<int>(1)), "is OK");
  // ErrorIs takes a bare Error as well as a Result.
  EXPECT_THAT(Error::Wrap("x", ErrA), ErrorIs(ErrA));
  EXPECT_THAT(Result<int>(4), Not(IsOkAndHolds(5)));
  // The inner matcher may be any matcher of the value, and its description is the value's.
  EXPECT_THAT(Result<int>(4), IsOkAndHolds(::testing::Gt(3)));
  EXPECT_THAT(Result<std::string>("abc"), IsOkAndHolds(::testing::StartsWith("ab")));
  EXPECT_THAT(Result<int>(4), Not(IsOkAndHolds(::testing::Ne(4))));
  EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(IsOkAndHolds(::testing::Gt(3))),
            "is OK and holds a value that is > 3");
  EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(IsOkAndHolds(5), /*negation=*/true),
            "is an error or holds a value that is equal to 5");
  EXPECT_THAT(Result<int>(4), Not(ErrorIs(ErrA)));

  Error with_record = Error::Wrap("ctx", Error::Record(OpenRecord{"/x", ErrB}));
  // The record in the tree has ErrB as its cause and the expected one ErrA; they still match
  // because the paths are equal.
  EXPECT_THAT(with_record, HasCode(OpenRecord{"/x", ErrA}));
  EXPECT_THAT(with_record, Not(HasCode(OpenRecord{"/y", ErrA})));

  Result<int> bare = Fail(ErrA);
  EXPECT_THAT(bare, IsError(ErrA));
  EXPECT_THAT(failed, Not(IsError(ErrA)));  // wrapped: ErrorIs, not IsError
  EXPECT_THAT(failed, ErrorIs(ErrA));
  EXPECT_EQ(explain(IsError(ErrA), Result<int>(1)), "is OK");
  EXPECT_THAT(failed, ErrorMessage("load: pkg: a"));
  EXPECT_THAT(failed, ErrorMessage(::testing::StartsWith("load: ")));
  // A plain string must equal the whole message; matching the tail is not enough.
  EXPECT_THAT(failed, Not(ErrorMessage("pkg: a")));
  EXPECT_EQ(explain(ErrorMessage("x"), Result<int>(1)), "is OK");
  EXPECT_EQ(explain(ErrorMessage("x"), failed), "error \"load: pkg: a\" (wrap)");
  EXPECT_EQ(::testing::PrintToString(failed), "error \"load: pkg: a\" (wrap)");
  EXPECT_EQ(::testing::PrintToString(Result<int>(7)), "OK holding 7");
  EXPECT_EQ(::testing::PrintToString(Ok()), "OK");
}

// Set by the helpers below once they pass the macro: a test that went on after a failed result
// would use a value that is not there.
bool assign_went_on = false;

// Free functions returning void, because EXPECT_FATAL_FAILURE cannot run a statement that uses the
// test's local variables, and a fatal assertion can only return from a void function.
void AssignFromFailed() {
  BRIMOTH_ASSERT_OK_AND_ASSIGN(std::unique_ptr<int> v, Result<std::unique_ptr<int>>(Fail(ErrA)));
  (void)v;
  assign_went_on = true;
}

void AssignToDeclared() {
  // Here the macro assigns to an existing variable instead of declaring one, the other form it
  // must support.
  int v = 1;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(v, Result<int>(Fail(Error::Wrap("load", ErrB))));
  (void)v;
  assign_went_on = true;
}

TEST(Matchers, AssertOkAndAssignUnwrapsOrFailsTheTestAndStops) {
  // A unique_ptr cannot be copied, so this compiles only if the macro moves the value out.
  BRIMOTH_ASSERT_OK_AND_ASSIGN(auto owned, Result<std::unique_ptr<int>>(std::make_unique<int>(4)));
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 4);
  int declared = 0;
  BRIMOTH_ASSERT_OK_AND_ASSIGN(declared, Result<int>(7));
  EXPECT_EQ(declared, 7);

  // The flag is global, so it is cleared before the helpers run.
  assign_went_on = false;
  EXPECT_FATAL_FAILURE(AssignFromFailed(), "error \"pkg: a\" (error)");
  EXPECT_FALSE(assign_went_on);
  // The failure names the expression that failed and says why.
  EXPECT_FATAL_FAILURE(
      AssignToDeclared(),
      "Result<int>(Fail(Error::Wrap(\"load\", ErrB))) is error \"load: pkg: b\" (wrap)");
  EXPECT_FALSE(assign_went_on);
}

}  // namespace
}  // namespace brimoth
