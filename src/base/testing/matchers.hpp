// Test-only gMock matchers for Result, Status and Error. Each prints the error it found, so a
// failing assertion says why without `<< r.error().Message()` by hand:
//   EXPECT_THAT(store.Put(x), IsOk());
//   EXPECT_THAT(Parse("7"), IsOkAndHolds(7));
//   EXPECT_THAT(Count(), IsOkAndHolds(Gt(2)));
//   EXPECT_THAT(Lookup("nobody"), ErrorIs(ErrNotFound));
//   EXPECT_THAT(chain.Append(e), HasCode(trust::kFork));
//   EXPECT_THAT(Decode(bytes), IsError(ErrInvalidCBOR));
//   EXPECT_THAT(Open(""), ErrorMessage(StartsWith("store: ")));
// ErrorIs, IsError, HasCode and ErrorMessage take a Result, a Status or an Error; IsOk and
// IsOkAndHolds take a Result or a Status (any std::expected whose error is an Error).
//
// A test helper that makes something the test goes on to use returns it as a Result, and the
// test unwraps it with BRIMOTH_ASSERT_OK_AND_ASSIGN: a failure then fails the test by name and
// stops it, where a non-fatal check in the helper would let the test use a value that is not
// there.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "src/base/error.hpp"

namespace brimoth {

namespace matchers_internal {

template <class A>
constexpr bool kIsExpected = requires(const A& a) {
  a.has_value();
  { a.error() } -> std::convertible_to<const Error&>;
};

// The error of a failed result, or of an Error itself; null when the result holds a value.
template <class A>
const Error* ErrorOf(const A& arg) {
  if constexpr (std::is_convertible_v<const A&, const Error&>) {
    return &static_cast<const Error&>(arg);
  } else {
    static_assert(kIsExpected<A>, "expects a Result, a Status or an Error");
    return arg.has_value() ? nullptr : &arg.error();
  }
}

inline std::string Describe(const Error& err) {
  return "error \"" + err.Message() + "\" (" + std::string(err.Kind()) + ")";
}

// ErrorOf(arg), after telling `listener` what arg is: "is OK", or the error found.
template <class A>
const Error* ExplainError(const A& arg, ::testing::MatchResultListener* listener) {
  const Error* err = ErrorOf(arg);
  if (err == nullptr) {
    *listener << "is OK";
  } else {
    *listener << Describe(*err);
  }
  return err;
}

}  // namespace matchers_internal

// gtest prints a Result by its value or its error instead of raw bytes.
inline void PrintTo(const Error& err, std::ostream* os) { *os << matchers_internal::Describe(err); }
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.has_value()) {
    *os << matchers_internal::Describe(r.error());
    return;
  }
  if constexpr (std::is_void_v<T>) {
    *os << "OK";
  } else {
    *os << "OK holding " << ::testing::PrintToString(*r);
  }
}

MATCHER(IsOk, negation ? "is an error" : "is OK") {
  if (arg.has_value()) return true;
  *result_listener << matchers_internal::Describe(arg.error());
  return false;
}

namespace matchers_internal {

// IsOkAndHolds for one result type: the inner matcher is cast to the held value's type here,
// where that type is known, so it may be a value or any matcher of the value.
template <class R>
class IsOkAndHoldsImpl : public ::testing::MatcherInterface<R> {
  using Value = typename std::remove_cvref_t<R>::value_type;

 public:
  template <class Inner>
  explicit IsOkAndHoldsImpl(const Inner& inner)
      : inner_(::testing::SafeMatcherCast<const Value&>(inner)) {}

  void DescribeTo(std::ostream* os) const override {
    *os << "is OK and holds a value that ";
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "is an error or holds a value that ";
    inner_.DescribeTo(os);
  }
  bool MatchAndExplain(R arg, ::testing::MatchResultListener* listener) const override {
    if (!arg.has_value()) {
      *listener << Describe(arg.error());
      return false;
    }
    return inner_.MatchAndExplain(*arg, listener);
  }

 private:
  ::testing::Matcher<const Value&> inner_;
};

template <class Inner>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(Inner inner) : inner_(std::move(inner)) {}
  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT: converts as gMock's matchers do
    return ::testing::Matcher<R>(new IsOkAndHoldsImpl<R>(inner_));
  }

 private:
  Inner inner_;
};

}  // namespace matchers_internal

// The result holds a value that matches `inner`: a value (compared with ==) or a matcher.
template <class Inner>
matchers_internal::IsOkAndHoldsMatcher<Inner> IsOkAndHolds(Inner inner) {
  return matchers_internal::IsOkAndHoldsMatcher<Inner>(std::move(inner));
}

// The error's tree holds `sentinel` itself (identity, as Error::Is).
MATCHER_P(ErrorIs, sentinel,
          std::string(negation ? "is not an error with " : "is an error with ") + "\"" +
              static_cast<const Error&>(sentinel).Message() + "\" in its tree") {
  const Error* err = matchers_internal::ExplainError(arg, result_listener);
  return err != nullptr && err->Is(sentinel);
}

// The error is `sentinel` itself, unwrapped (Error's ==): stricter than ErrorIs.
MATCHER_P(IsError, sentinel,
          std::string(negation ? "is not the error " : "is the error ") + "\"" +
              static_cast<const Error&>(sentinel).Message() + "\"") {
  const Error* err = matchers_internal::ExplainError(arg, result_listener);
  return err != nullptr && *err == sentinel;
}

// The error's message matches `inner`, a string or a string matcher.
MATCHER_P(ErrorMessage, inner,
          std::string(negation ? "is OK or an error whose message "
                               : "is an error whose message ") +
              ::testing::DescribeMatcher<const std::string&>(inner)) {
  const Error* err = matchers_internal::ExplainError(arg, result_listener);
  return err != nullptr &&
         ::testing::Matches(::testing::SafeMatcherCast<const std::string&>(inner))(err->Message());
}

// The error's tree holds a record equal to `code`, such as a trust refusal code.
MATCHER_P(HasCode, code,
          std::string(negation ? "has no code " : "has code ") + "\"" + code.Message() + "\"") {
  const Error* err = matchers_internal::ExplainError(arg, result_listener);
  if (err == nullptr) return false;
  const auto* found = err->template As<std::remove_cvref_t<decltype(code)>>();
  return found != nullptr && *found == code;
}

}  // namespace brimoth

// `BRIMOTH_ASSERT_OK_AND_ASSIGN(auto value, Make());` declares or assigns the value of a Result,
// or fails the test with the expression and its error and returns from the enclosing function,
// which returns void: a test body or SetUp (a helper returns its Result to the caller instead).
#define BRIMOTH_ASSERT_OK_AND_ASSIGN(lhs, expr) \
  BRIMOTH_ASSERT_OK_AND_ASSIGN_IMPL(BRIMOTH_CONCAT(brimoth_assert_result_, __LINE__), lhs, expr)
#define BRIMOTH_ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr)                                        \
  auto tmp = (expr);                                                                             \
  if (!tmp) GTEST_FAIL() << #expr " is " << ::brimoth::matchers_internal::Describe(tmp.error()); \
  lhs = std::move(*tmp)
