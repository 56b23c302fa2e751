// The database interface of the named statements and the four kinds of statement they are
// built from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/db/conn.hpp"
#include "src/db/types.hpp"

namespace brimoth::queries {

// Exec, Query and QueryRow: what an open transaction of Store, or a pooled connection, offers.
using DBTX = db::Querier;

// The four kinds of statement.
namespace kind {

// One row: QueryRow and one scan; no row gives db::ErrNoRows; other errors unchanged.
template <class T, class Scan>
Result<T> One(DBTX& db, const Context& ctx, std::string_view sql, std::span<const db::Param> args,
              Scan scan) {
  db::Row row = db.QueryRow(ctx, sql, args);
  T out{};
  BRIMOTH_RETURN_IF_ERROR(scan(row, out));
  return out;
}

// Many rows, in the order the database returns them; none is an empty list.
template <class T, class Scan>
Result<std::vector<T>> Many(DBTX& db, const Context& ctx, std::string_view sql,
                            std::span<const db::Param> args, Scan scan) {
  BRIMOTH_ASSIGN_OR_RETURN(db::Rows rows, db.Query(ctx, sql, args));
  std::vector<T> out;
  while (rows.Next()) {
    T item{};
    BRIMOTH_RETURN_IF_ERROR(scan(rows, item));
    out.push_back(std::move(item));
  }
  BRIMOTH_RETURN_IF_ERROR(rows.Err());
  return out;
}

// No result: the server's error or none.
inline Status None(DBTX& db, const Context& ctx, std::string_view sql,
                   std::span<const db::Param> args) {
  auto tag = db.Exec(ctx, sql, args);
  if (!tag) return Fail(tag.error());
  return Ok();
}

// The number of rows affected, from the command tag; 0 when the guard matched nothing.
inline Result<std::int64_t> Affected(DBTX& db, const Context& ctx, std::string_view sql,
                                     std::span<const db::Param> args) {
  BRIMOTH_ASSIGN_OR_RETURN(db::CommandTag tag, db.Exec(ctx, sql, args));
  return tag.RowsAffected();
}

}  // namespace kind

}  // namespace brimoth::queries
