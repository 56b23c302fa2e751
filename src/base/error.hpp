// The error model: no exceptions cross our interfaces. Fallible operations return Result<T> or
// Status; an Error is a cheap, immutable, shared value with a message and zero or more causes.
// Result and Status are must-use: discarding one does not compile; a deliberate discard is
// `(void)Call();  // why`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace brimoth {

class Error {
 public:
  // A plain error. Created once as a sentinel (`inline const Error ErrX = Error::New("pkg: x")`),
  // it is later recognised by identity with Is().
  static Error New(std::string message);

  // "prefix: <cause message>", keeping the cause reachable.
  static Error Wrap(std::string_view prefix, Error cause);

  // An error with its own message and several causes; Is() and As() search all of them.
  static Error WithCauses(std::string message, std::vector<Error> causes);

  // An error record: a value with fields. R needs `std::string Message() const` and
  // `static constexpr std::string_view kKind`; it may offer `std::vector<Error> Causes() const`.
  template <class R>
  static Error Record(R record);

  // A moved-from error stays valid: its message says so, its kind is "moved-from" and it has
  // no causes.
  const std::string& Message() const { return node().message; }
  const std::vector<Error>& Causes() const { return node().causes; }

  // The message and, after it, each cause whose text the message does not already show, so a
  // log record names the cause of an error that hides it from its own message:
  // "auth: storage failure (cause: db: connection refused)".
  std::string LogText() const;

  // A stable name of the error's type for logs ("error", "wrap" or the record's kKind).
  std::string_view Kind() const { return node().kind; }

  // True when this error or any error in its cause tree is `target` itself.
  bool Is(const Error& target) const;

  // The first record of type R in this error's tree, or null.
  template <class R>
  const R* As() const;

  // Identity, not message equality.
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::string_view kind;
    const std::type_info* record_type = nullptr;
    std::shared_ptr<const void> record;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const Node& node() const { return node_ ? *node_ : MovedFrom(); }
  static const Node& MovedFrom();
  const void* FindRecord(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

// std::expected<T, Error> that cannot be ignored; it converts both ways with the plain
// std::expected and behaves as it in every other respect.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  constexpr Result(Base base) : Base(std::move(base)) {}  // NOLINT: implicit on purpose
};
using Status = Result<void>;

// `return Fail(err);` from a function returning Result<T> or Status.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline Status Ok() { return {}; }

template <class R>
Error Error::Record(R record) {
  auto rec = std::make_shared<const R>(std::move(record));
  auto node = std::make_shared<Node>();
  node->message = rec->Message();
  if constexpr (requires { rec->Causes(); }) node->causes = rec->Causes();
  node->kind = R::kKind;
  node->record_type = &typeid(R);
  node->record = std::move(rec);
  return Error(std::move(node));
}

template <class R>
const R* Error::As() const {
  return static_cast<const R*>(FindRecord(typeid(R)));
}

}  // namespace brimoth

#define BRIMOTH_CONCAT_INNER(a, b) a##b
#define BRIMOTH_CONCAT(a, b) BRIMOTH_CONCAT_INNER(a, b)

// Evaluates a Status (or Result) expression and returns its error from the enclosing function.
#define BRIMOTH_RETURN_IF_ERROR(expr)                                                 \
  do {                                                                                \
    auto&& brimoth_status_ = (expr);                                                  \
    if (!brimoth_status_) return ::brimoth::Fail(std::move(brimoth_status_).error()); \
  } while (false)

// `BRIMOTH_ASSIGN_OR_RETURN(auto value, Compute());` declares or assigns the value or returns
// the error from the enclosing function.
#define BRIMOTH_ASSIGN_OR_RETURN(lhs, expr) \
  BRIMOTH_ASSIGN_OR_RETURN_IMPL(BRIMOTH_CONCAT(brimoth_result_, __LINE__), lhs, expr)
#define BRIMOTH_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)       \
  auto tmp = (expr);                                        \
  if (!tmp) return ::brimoth::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
