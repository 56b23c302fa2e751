#include "src/db/conn.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

namespace brimoth::db {

// The descriptor a Context's done-callback writes to, so that a poll() wakes up. Shared with
// the callback, which may still run after the statement that registered it has returned.
struct Conn::Wake {
  int fd = -1;
  // Set before the descriptor is written, so that a statement reads the descriptor (one
  // system call) only when a callback may have written it.
  std::atomic<bool> signaled{false};
  Wake() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Wake() {
    if (fd >= 0) close(fd);
  }
  void Signal() {
    signaled.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd, &one, sizeof(one));
  }
  void Drain() const {
    std::uint64_t v;
    [[maybe_unused]] auto n = read(fd, &v, sizeof(v));
  }
  void DrainIfSignaled() {
    if (signaled.exchange(false)) Drain();
  }
};

namespace {

std::string DiagField(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? std::string(v) : std::string();
}

std::string TrimmedErrorMessage(const PGconn* pg) {
  std::string msg = pg ? PQerrorMessage(pg) : "";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg.empty() ? "unknown libpq error" : msg;
}

void DropNotice(void* /*arg*/, const PGresult* /*notice*/) {}

}  // namespace

std::string ServerError::Message() const {
  return severity + ": " + message + " (SQLSTATE " + sqlstate + ")";
}

std::string_view SqlState(const Error& err) {
  const auto* se = err.As<ServerError>();
  return se ? std::string_view(se->sqlstate) : std::string_view();
}

std::int64_t CommandTag::RowsAffected() const {
  auto sp = text.rfind(' ');
  if (sp == std::string::npos) return 0;
  std::int64_t n = 0;
  const char* b = text.data() + sp + 1;
  const char* e = text.data() + text.size();
  auto [p, ec] = std::from_chars(b, e, n);
  return (ec == std::errc() && p == e) ? n : 0;
}

PgResult::PgResult(pg_result* r) : res_(r, [](pg_result* p) { PQclear(p); }) {}

Rows::Rows(PgResult res) : res_(std::move(res)) {
  if (res_) {
    count_ = PQntuples(res_.get());
    columns_ = PQnfields(res_.get());
  }
}

bool Rows::Next() {
  if (row_ + 1 >= count_) {
    row_ = count_;
    return false;
  }
  ++row_;
  return true;
}

Status Rows::CheckScan(std::size_t n) const {
  if (row_ < 0 || row_ >= count_) return Fail(Error::New("db: scan called without a current row"));
  if (n != static_cast<std::size_t>(columns_)) {
    return Fail(Error::WithCauses("db: scan: " + std::to_string(columns_) + " columns but " +
                                      std::to_string(n) + " destinations",
                                  {ErrScanType}));
  }
  return Ok();
}

Field Rows::FieldAt(int col) const {
  pg_result* r = res_.get();
  db::Field f;
  f.name = PQfname(r, col);
  f.oid = PQftype(r, col);
  f.null = PQgetisnull(r, row_, col) != 0;
  if (!f.null) f.data = std::string_view(PQgetvalue(r, row_, col), PQgetlength(r, row_, col));
  return f;
}

Conn::Conn(pg_conn* pg, std::shared_ptr<Wake> wake)
    : pg_(pg), wake_(std::move(wake)), created_(std::chrono::steady_clock::now()) {}

Conn::~Conn() {
  if (pg_) PQfinish(pg_);
}

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const ConnParams& params) {
  if (auto st = ctx.Err(); !st) return Fail(Error::Wrap("db: connect", st.error()));
  std::vector<const char*> keys;
  std::vector<const char*> vals;
  for (const auto& [k, v] : params.values) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);

  auto wake = std::make_shared<Wake>();
  if (wake->fd < 0) return Fail(Error::New("db: connect: cannot create wake-up descriptor"));
  PGconn* pg = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (pg == nullptr) return Fail(Error::New("db: connect: out of memory"));
  std::unique_ptr<Conn> conn(new Conn(pg, wake));
  if (PQstatus(pg) == CONNECTION_BAD) return Fail(conn->ConnectionError("db: connect"));
  // libpq prints the server's notices and warnings on standard error by default, which would
  // put stray lines into the JSON log there. They never change a result, so they are dropped.
  PQsetNoticeReceiver(pg, DropNotice, nullptr);

  Context cctx = ctx;
  CancelFunc stop;
  if (params.connect_timeout.count() > 0) {
    std::tie(cctx, stop) = WithTimeout(ctx, params.connect_timeout);
  }
  {
    auto reg = cctx.OnDone([wake] { wake->Signal(); });
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) {
        if (stop) stop();
        return Fail(conn->ConnectionError("db: connect"));
      }
      if (auto w = conn->AwaitSocket(cctx, st == PGRES_POLLING_WRITING ? POLLOUT : POLLIN); !w) {
        if (stop) stop();
        return Fail(Error::Wrap("db: connect", w.error()));
      }
      st = PQconnectPoll(pg);
    }
  }
  if (stop) stop();
  if (PQsetnonblocking(pg, 1) != 0) return Fail(conn->ConnectionError("db: connect"));
  // The time zone and the isolation level are asked for in the start-up options; a server or
  // proxy that ignored them (its reported zone shows it) gets explicit SETs, so interval
  // arithmetic never depends on the server's zone nor a transaction on its default level.
  const char* tz = PQparameterStatus(pg, "TimeZone");
  if (tz == nullptr || std::strcmp(tz, "UTC") != 0) {
    auto r = conn->RunSimple(ctx, "SET TIME ZONE 'UTC'");
    if (!r) return Fail(Error::Wrap("db: connect: set time zone", r.error()));
    r = conn->RunSimple(ctx, "SET default_transaction_isolation = 'read committed'");
    if (!r) return Fail(Error::Wrap("db: connect: set isolation level", r.error()));
  }
  return conn;
}

bool Conn::Healthy() const { return !broken_ && PQstatus(pg_) == CONNECTION_OK; }

bool Conn::Idle() const { return PQtransactionStatus(pg_) == PQTRANS_IDLE; }

bool Conn::InTransaction() const { return PQtransactionStatus(pg_) == PQTRANS_INTRANS; }

bool Conn::InFailedTransaction() const { return PQtransactionStatus(pg_) == PQTRANS_INERROR; }

int Conn::BackendPid() const { return PQbackendPID(pg_); }

bool Conn::CheckAlive() {
  if (!Healthy() || !Idle()) return false;
  pollfd p{PQsocket(pg_), POLLIN, 0};
  int n = poll(&p, 1, 0);
  if (n == 0) return true;
  if (n < 0 || !PQconsumeInput(pg_) || PQstatus(pg_) != CONNECTION_OK) return false;
  while (PGnotify* note = PQnotifies(pg_)) PQfreemem(note);
  // An idle session that had something to say was usually being shut down: the error
  // message comes just before the end of the stream. Only a quiet socket counts as alive.
  p.revents = 0;
  return poll(&p, 1, 0) == 0;
}

Error Conn::ConnectionError(std::string_view what) {
  broken_ = true;
  return Error::WithCauses(std::string(what) + ": " + TrimmedErrorMessage(pg_), {ErrConnBroken});
}

Status Conn::AwaitSocket(const Context& ctx, short events) {
  int fd = PQsocket(pg_);
  if (fd < 0) return Fail(ConnectionError("db: no socket"));
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_->fd, POLLIN, 0}};
    int timeout = -1;
    if (auto dl = ctx.Deadline()) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    int n = poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ConnectionError("db: poll"));
    }
    if (n == 0 || (fds[1].revents & POLLIN)) {
      if (auto st = ctx.Err(); !st) return Fail(st.error());
      if (fds[1].revents & POLLIN) wake_->Drain();  // left over from an earlier statement
      if (n == 0 || !fds[0].revents) continue;
    }
    if (fds[0].revents) return Ok();
  }
}

Error Conn::Abandon(const Context& /*ctx*/, Error why) {
  // The cancel request travels on a connection of its own, which may itself hang when the
  // server does not answer; it must not hold up the caller whose context has just ended.
  if (PGcancel* cancel = PQgetCancel(pg_)) {
    std::thread([cancel] {
      char buf[256];
      PQcancel(cancel, buf, sizeof(buf));
      PQfreeCancel(cancel);
    }).detach();
  }
  broken_ = true;
  return Error::Wrap("db: query interrupted", std::move(why));
}

Result<PgResult> Conn::Run(const Context& ctx, std::string_view sql, std::span<const Param> args) {
  if (!Healthy()) return Fail(ErrConnBroken);
  if (auto st = ctx.Err(); !st) return Fail(Error::Wrap("db: query not sent", st.error()));
  wake_->DrainIfSignaled();
  auto reg = ctx.OnDone([w = wake_] { w->Signal(); });

  constexpr std::size_t kInline = 16;
  Oid types_inline[kInline];
  const char* values_inline[kInline];
  int lengths_inline[kInline];
  int formats_inline[kInline];
  std::vector<Oid> types_heap;
  std::vector<const char*> values_heap;
  std::vector<int> lengths_heap, formats_heap;
  Oid* types = types_inline;
  const char** values = values_inline;
  int* lengths = lengths_inline;
  int* formats = formats_inline;
  if (args.size() > kInline) {
    types_heap.resize(args.size());
    values_heap.resize(args.size());
    lengths_heap.resize(args.size());
    formats_heap.resize(args.size());
    types = types_heap.data();
    values = values_heap.data();
    lengths = lengths_heap.data();
    formats = formats_heap.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    types[i] = args[i].oid();
    values[i] = args[i].null() ? nullptr : args[i].data().data();
    lengths[i] = static_cast<int>(args[i].data().size());
    formats[i] = 1;
  }
  std::string text(sql);
  if (!PQsendQueryParams(pg_, text.c_str(), static_cast<int>(args.size()), types, values, lengths,
                         formats, 1)) {
    return Fail(ConnectionError("db: send query"));
  }
  return FlushAndFinish(ctx);
}

Result<PgResult> Conn::RunSimple(const Context& ctx, std::string_view sql) {
  if (!Healthy()) return Fail(ErrConnBroken);
  if (auto st = ctx.Err(); !st) return Fail(Error::Wrap("db: query not sent", st.error()));
  wake_->DrainIfSignaled();
  auto reg = ctx.OnDone([w = wake_] { w->Signal(); });
  std::string text(sql);
  if (!PQsendQuery(pg_, text.c_str())) return Fail(ConnectionError("db: send query"));
  return FlushAndFinish(ctx);
}

// Sends what libpq still buffers of a query (a large one may not fit the socket at once), then
// collects its result.
Result<PgResult> Conn::FlushAndFinish(const Context& ctx) {
  for (;;) {
    int r = PQflush(pg_);
    if (r == 0) break;
    if (r < 0) return Fail(ConnectionError("db: send query"));
    if (auto w = AwaitSocket(ctx, POLLIN | POLLOUT); !w) return Fail(Abandon(ctx, w.error()));
    if (!PQconsumeInput(pg_)) return Fail(ConnectionError("db: send query"));
  }
  return Finish(ctx);
}

Result<PgResult> Conn::Finish(const Context& ctx) {
  PgResult first_error;
  PgResult last;
  for (;;) {
    while (PQisBusy(pg_)) {
      if (auto w = AwaitSocket(ctx, POLLIN); !w) return Fail(Abandon(ctx, w.error()));
      if (!PQconsumeInput(pg_)) return Fail(ConnectionError("db: read result"));
    }
    PGresult* raw = PQgetResult(pg_);
    if (raw == nullptr) break;
    PgResult res(raw);
    switch (PQresultStatus(raw)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!first_error) last = res;
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
      case PGRES_BAD_RESPONSE:
        if (!first_error) first_error = res;
        break;
      default:
        // COPY and the other streaming modes are never started by this layer.
        broken_ = true;
        if (!first_error) first_error = res;
        break;
    }
  }
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  if (first_error) {
    const PGresult* r = first_error.get();
    std::string state = DiagField(r, PG_DIAG_SQLSTATE);
    if (state.empty()) {
      broken_ = true;
      std::string msg = PQresultErrorMessage(r);
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      if (msg.empty()) msg = TrimmedErrorMessage(pg_);
      return Fail(Error::WithCauses("db: " + msg, {ErrConnBroken}));
    }
    ServerError se;
    se.severity = DiagField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (se.severity.empty()) se.severity = DiagField(r, PG_DIAG_SEVERITY);
    se.sqlstate = std::move(state);
    se.message = DiagField(r, PG_DIAG_MESSAGE_PRIMARY);
    se.detail = DiagField(r, PG_DIAG_MESSAGE_DETAIL);
    se.hint = DiagField(r, PG_DIAG_MESSAGE_HINT);
    se.schema = DiagField(r, PG_DIAG_SCHEMA_NAME);
    se.table = DiagField(r, PG_DIAG_TABLE_NAME);
    se.column = DiagField(r, PG_DIAG_COLUMN_NAME);
    se.constraint = DiagField(r, PG_DIAG_CONSTRAINT_NAME);
    if (broken_) {
      // A server error that ended the session (administrator shutdown, idle timeout).
      Error rec = Error::Record(se);
      return Fail(Error::WithCauses(rec.Message(), {rec, ErrConnBroken}));
    }
    return Fail(Error::Record(std::move(se)));
  }
  return last;
}

Result<CommandTag> Conn::Exec(const Context& ctx, std::string_view sql,
                              std::span<const Param> args) {
  // Without values there is nothing to bind and no row is read: the simple protocol does the
  // same work in one message instead of four.
  BRIMOTH_ASSIGN_OR_RETURN(PgResult res, args.empty() ? RunSimple(ctx, sql) : Run(ctx, sql, args));
  return CommandTag{res ? std::string(PQcmdStatus(res.get())) : std::string()};
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, std::span<const Param> args) {
  BRIMOTH_ASSIGN_OR_RETURN(PgResult res, Run(ctx, sql, args));
  return Rows(std::move(res));
}

}  // namespace brimoth::db
