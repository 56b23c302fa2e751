// Small helpers the repositories share for running one statement in one transaction.
#pragma once

#include <utility>

#include "src/central/store/queries/queries.hpp"
#include "src/central/store/store.hpp"
#include "src/db/conn.hpp"

namespace brimoth::store::detail {

// Inside a transaction: stores a one-row result in `out`. The client's no-row error, and only
// that one, becomes `missing`, which the transaction then wraps like any callback error.
template <class T>
Status AssignOr(Result<T> r, T& out, const Error& missing = ErrNotFound) {
  if (!r) return Fail(r.error().Is(db::ErrNoRows) ? missing : r.error());
  out = std::move(*r);
  return Ok();
}

// Inside a transaction: the result of a lock on a live account's row, the client's no-row
// error (no such account, or a deleted one) becoming `gone`.
inline Status Live(const Result<std::string>& locked, const Error& gone) {
  if (!locked) return Fail(locked.error().Is(db::ErrNoRows) ? gone : locked.error());
  return Ok();
}

// One of Store::Critical, Store::Normal and Store::ReadOnly.
using TxClass = Status (Store::*)(const Context&, const TxFunc&) const;

// Runs one one-row statement, `fn(queries)`, in a transaction of the given class; no row is
// ErrNotFound.
template <class T, class Fn>
Result<T> OneRow(const Store& store, TxClass cls, const Context& ctx, Fn&& fn) {
  T out{};
  BRIMOTH_RETURN_IF_ERROR((store.*cls)(ctx, [&](db::Tx& tx) -> Status {
    auto q = queries::New(tx);
    return AssignOr(fn(q), out);
  }));
  return out;
}

// Runs `fn(queries)`, which gives a Status, in a transaction of the given class.
template <class Fn>
Status Exec(const Store& store, TxClass cls, const Context& ctx, Fn&& fn) {
  return (store.*cls)(ctx, [&](db::Tx& tx) -> Status {
    auto q = queries::New(tx);
    return fn(q);
  });
}

}  // namespace brimoth::store::detail
