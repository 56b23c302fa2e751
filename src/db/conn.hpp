// One PostgreSQL connection over libpq's asynchronous API. Every wait goes through poll() on the
// connection's socket and a wake-up descriptor, so a statement ends as soon as its Context does:
// the server is then sent a cancel request and the connection is marked broken, because what
// it will say next is unknown. A broken connection never runs another statement.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.hpp"
#include "src/base/error.hpp"
#include "src/db/types.hpp"

struct pg_conn;
struct pg_result;

namespace brimoth::db {

// A one-row read found no row.
inline const Error ErrNoRows = Error::New("db: no rows in result set");
// The connection failed or was abandoned mid-statement; it will be closed.
inline const Error ErrConnBroken = Error::New("db: connection is broken");
// Acquire or Begin on a pool after Close.
inline const Error ErrPoolClosed = Error::New("db: pool is closed");
// A transaction handle used after its commit or roll-back.
inline const Error ErrTxClosed = Error::New("db: transaction already ended");
// COMMIT was refused: the transaction had already failed (or was not open), so committing
// would have rolled it back silently.
inline const Error ErrTxAborted = Error::New("db: transaction is aborted, commit refused");
// The server answered COMMIT with another tag: the transaction was rolled back.
inline const Error ErrCommitRollback = Error::New("db: commit unexpectedly resulted in rollback");

// An error reported by the server, with its SQLSTATE and the object it names.
struct ServerError {
  static constexpr std::string_view kKind = "db.ServerError";
  std::string severity;
  std::string sqlstate;
  std::string message;
  std::string detail;
  std::string hint;
  std::string schema;
  std::string table;
  std::string column;
  std::string constraint;

  std::string Message() const;
};

inline constexpr std::string_view kUniqueViolation = "23505";

// The server's SQLSTATE if `err` carries a ServerError, else empty.
std::string_view SqlState(const Error& err);

// The completion text of a statement, such as "UPDATE 3".
struct CommandTag {
  std::string text;
  // The trailing number of INSERT, UPDATE, DELETE, SELECT, MERGE, MOVE, FETCH and COPY; 0 else.
  std::int64_t RowsAffected() const;
};

// Owns one libpq result.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* r);
  pg_result* get() const { return res_.get(); }
  explicit operator bool() const { return res_ != nullptr; }

 private:
  std::shared_ptr<pg_result> res_;
};

// The rows of one statement, read in full before the statement returns.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PgResult res);

  // Advances to the next row; false after the last.
  bool Next();
  // Decodes the current row into one destination per column, in column order.
  template <class... T>
  Status Scan(T&... dest) const {
    BRIMOTH_RETURN_IF_ERROR(CheckScan(sizeof...(T)));
    int col = 0;
    Status st = Ok();
    ((st ? (st = Decode(FieldAt(col++), dest), void()) : void()), ...);
    return st;
  }
  // Errors of the row set itself; rows are read in full, so only scan errors remain, and they
  // are reported by Scan.
  Status Err() const { return Ok(); }
  int Count() const { return count_; }
  int Columns() const { return columns_; }
  Field FieldAt(int col) const;

 private:
  Status CheckScan(std::size_t n) const;
  PgResult res_;
  int row_ = -1;
  int count_ = 0;
  int columns_ = 0;
};

// The first row of a statement; Scan reports every error, ErrNoRows included.
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}
  template <class... T>
  Status Scan(T&... dest) {
    if (!rows_) return Fail(rows_.error());
    if (!rows_->Next()) return Fail(ErrNoRows);
    return rows_->Scan(dest...);
  }

 private:
  Result<Rows> rows_;
};

// What a statement may run on: a transaction or a pooled connection. Every value is bound as a
// parameter; the SQL text is a constant of the program.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                                  std::span<const Param> args = {}) = 0;
  virtual Result<Rows> Query(const Context& ctx, std::string_view sql,
                             std::span<const Param> args = {}) = 0;
  virtual Row QueryRow(const Context& ctx, std::string_view sql,
                       std::span<const Param> args = {}) = 0;
};

// libpq connection keywords and values, without any of the pool's own parameters.
struct ConnParams {
  std::vector<std::pair<std::string, std::string>> values;
  // From "connect_timeout"; 0 when unset. Applied on top of the caller's Context.
  std::chrono::seconds connect_timeout{0};
};

class Conn {
 public:
  // Connects under `ctx`; the session time zone is UTC on success.
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const ConnParams& params);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One statement with bound parameters, results in binary.
  Result<PgResult> Run(const Context& ctx, std::string_view sql, std::span<const Param> args);
  // Text in the simple protocol: no parameters, possibly several statements (migrations,
  // BEGIN and COMMIT). Gives the last result, or the first failing one.
  Result<PgResult> RunSimple(const Context& ctx, std::string_view sql);

  Result<CommandTag> Exec(const Context& ctx, std::string_view sql,
                          std::span<const Param> args = {});
  Result<Rows> Query(const Context& ctx, std::string_view sql, std::span<const Param> args = {});

  // Connected and not marked broken.
  bool Healthy() const;
  // No transaction open and no statement pending.
  bool Idle() const;
  bool InTransaction() const;
  bool InFailedTransaction() const;
  void MarkBroken() { broken_ = true; }
  // A connection that sits in a pool may have been closed by the server meanwhile: reads what
  // it has to say without blocking and tells whether it is still usable.
  bool CheckAlive();

  std::chrono::steady_clock::time_point created() const { return created_; }
  int BackendPid() const;

  struct Wake;

 private:
  Conn(pg_conn* pg, std::shared_ptr<Wake> wake);
  Result<PgResult> FlushAndFinish(const Context& ctx);
  Result<PgResult> Finish(const Context& ctx);
  Status AwaitSocket(const Context& ctx, short events);
  Error Abandon(const Context& ctx, Error why);
  Error ConnectionError(std::string_view what);

  pg_conn* pg_;
  std::shared_ptr<Wake> wake_;
  bool broken_ = false;
  std::chrono::steady_clock::time_point created_;
};

}  // namespace brimoth::db
