/*
 * Opens libpq connections, runs statements on them and shares them among threads under a cap on
 * how many are open. Pool::Acquire hands out a Lease, either from the idle list or by connecting;
 * statements go through its Conn, and the Lease's destructor passes the connection to Pool::Give,
 * which keeps or closes it. The idle list, the open count and the closed flag share one mutex,
 * which is released while a connection is being made. A Tx holds its Lease from BEGIN until it
 * goes, so its statements share one connection. Failed results become statuses through
 * ResultError, which packs the SQLSTATE that SqlStateOf later unpacks.
 */
#include "internal/postgres/pool.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>

#include "internal/postgres/libpq.h"

namespace tarnwick::postgres {

namespace {

using Clock = std::chrono::steady_clock;

// Type OIDs of the parameters (pg_type).
constexpr unsigned kTextOid = 25;
constexpr unsigned kInt8Oid = 20;
constexpr unsigned kBoolOid = 16;
constexpr unsigned kTimestamptzOid = 1184;

std::string TrimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A SQLSTATE packed into an int, six bits a character as the server's own
// MAKE_SQLSTATE does; 0 for a text that is not five characters of 0-9, A-Z.
int PackSqlState(std::string_view code) {
  if (code.size() != 5) return 0;
  int packed = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return 0;
    // The first character takes the lowest six bits. "42P01" gives 4, 2, 32, 0, 1, so 4 + 2*64 +
    // 32*4096 + 0 + 1*16777216 = 16908420. The largest digit value, 'Z' - '0' = 42, fits in six
    // bits.
    packed |= ((c - '0') & 0x3F) << (6 * i);
  }
  return packed;
}

// The kind of a server error, by its SQLSTATE's class (and a few codes).
base::Status::Code CodeOfSqlState(std::string_view code) {
  using Code = base::Status::Code;
  // Whole codes are tested before the two-character classes, so these four become kNotFound while
  // the rest of class 42, such as 42601, falls through to kUnknown.
  if (code == "42P01" || code == "42703" || code == "42704" || code == "42883") return Code::kNotFound;
  if (code == "XX001" || code == "XX002") return Code::kCorruption;
  const std::string_view cls = code.substr(0, 2);
  if (cls == "08" || cls == "53" || cls == "58") return Code::kIOError;
  if (cls == "0A") return Code::kNotSupported;
  if (cls == "22") return Code::kInvalidArgument;
  return Code::kUnknown;
}

// "ERROR: relation \"x\" does not exist (SQLSTATE 42P01)".
base::Status ResultError(const LibPq& pq, PGresult* res, PGconn* conn) {
  // `res` may be null, so each field is fetched only when there is a result. The returned pointers
  // belong to `res`: callers clear it after this function, which copies the text into the status.
  // The nonlocalized severity stays "ERROR" whatever language the server reports in.
  const char* severity = res != nullptr ? pq.PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  const char* primary = res != nullptr ? pq.PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* code = res != nullptr ? pq.PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  // Without a primary message the text comes from the first non-empty source: the result's
  // message, the connection's message, then a fixed text. Such a status carries no SQLSTATE.
  if (primary == nullptr) {
    std::string msg = TrimNewlines(res != nullptr ? pq.PQresultErrorMessage(res) : "");
    if (msg.empty()) msg = TrimNewlines(pq.PQerrorMessage(conn));
    if (msg.empty()) msg = "unknown PostgreSQL error";
    return base::Status::Error(msg);
  }
  const std::string_view state = code != nullptr ? code : "";
  std::string text =
      fmt::format("{}: {} (SQLSTATE {})", severity != nullptr ? severity : "ERROR", primary, state);
  const int packed = PackSqlState(state);
  // A missing or malformed code packs to 0. The status is then a plain error without the
  // PostgreSQL origin, so SqlStateOf returns "" for it.
  if (packed == 0) return base::Status::Error(std::move(text));
  return base::Status::Native(CodeOfSqlState(state), base::Status::Origin::kPostgres, packed,
                              std::move(text));
}

}  // namespace

// Reverses PackSqlState: character i is bits 6*i to 6*i+5 plus '0'. 16908420 yields 4, 2, 32, 0, 1
// and so "42P01".
std::string SqlStateOf(const base::Status& st) {
  if (st.origin() != base::Status::Origin::kPostgres) return "";
  std::string out(5, '0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(((st.native_code() >> (6 * i)) & 0x3F) + '0');
  }
  return out;
}

Param Param::Time(timeutil::Time t) {
  if (t.IsZero()) return Param{Kind::kTime, "0001-01-01T00:00:00Z"};
  return Param{Kind::kTime, timeutil::Format(t)};
}

std::string TextPlaceholders(const std::vector<std::string>& texts, std::vector<Param>* params) {
  std::string out;
  for (const std::string& t : texts) {
    params->push_back(Param::Text(t));
    // The number is taken after the push, so it is the parameter's 1-based position. With two
    // parameters already present, two texts give "$3, $4". No texts give "", which SQL does not
    // accept inside IN ().
    out += (out.empty() ? "$" : ", $") + std::to_string(params->size());
  }
  return out;
}

// ---- CopyRows ----

void CopyRows::Add(const Param& p) {
  if (!first_) data_ += '\t';
  first_ = false;
  // NULL is written as a bare \N. A text holding those same two characters has its backslash
  // doubled below, so the server can tell them apart; an empty text adds nothing and stays an
  // empty string.
  if (p.kind == Param::Kind::kNull) {
    data_ += "\\N";
    return;
  }
  // A parameter's text is a C string: it ends at its first NUL.
  std::string_view v(p.text);
  // When there is no NUL, find returns npos and substr keeps the whole text.
  v = v.substr(0, v.find('\0'));
  size_t from = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const char* esc = c == '\\'   ? "\\\\"
                      : c == '\n' ? "\\n"
                      : c == '\r' ? "\\r"
                      : c == '\t' ? "\\t"
                                  : nullptr;
    if (esc == nullptr) continue;
    // Copies the unescaped run since the last special character in one append, then the escape.
    // For a, tab, b this appends "a", then \t as two characters, and the append after the loop
    // adds "b".
    data_.append(v, from, i - from);
    data_ += esc;
    from = i + 1;
  }
  data_.append(v, from, std::string_view::npos);
}

void CopyRows::EndRow() {
  data_ += '\n';
  ++rows_;
  first_ = true;
}

// ---- Rows ----

Rows::Rows(const LibPq* pq, PGresult* res) : pq_(pq), res_(res, pq->PQclear) {}
int Rows::size() const { return pq_->PQntuples(res_.get()); }
bool Rows::IsNull(int row, int col) const { return pq_->PQgetisnull(res_.get(), row, col) != 0; }
std::string Rows::Text(int row, int col) const {
  if (IsNull(row, col)) return "";
  return std::string(pq_->PQgetvalue(res_.get(), row, col),
                     static_cast<size_t>(pq_->PQgetlength(res_.get(), row, col)));
}
int64_t Rows::Int(int row, int col) const {
  if (IsNull(row, col)) return 0;
  // strtoll stops at the first character that is not part of a number, so "12.7" reads as 12.
  return std::strtoll(pq_->PQgetvalue(res_.get(), row, col), nullptr, 10);
}
bool Rows::Bool(int row, int col) const {
  // The server writes booleans in text format as "t" or "f", so the first character decides.
  return !IsNull(row, col) && pq_->PQgetvalue(res_.get(), row, col)[0] == 't';
}

// ---- Conn ----

Conn::~Conn() { pq_->PQfinish(conn_); }

// An open or failed transaction counts as broken too, not just a lost link. The pool relies on
// this to avoid handing one borrower's unfinished transaction to the next.
bool Conn::Broken() const {
  return pq_->PQstatus(conn_) != CONNECTION_OK || pq_->PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

// Both Exec and Query end up here. `types` and `values` stay parallel, one entry per parameter,
// and `values` points into the texts of `params`, which must stay unchanged until PQexecParams
// returns.
base::Result<Rows> Conn::Run(std::string_view sql, const std::vector<Param>& params) {
  std::vector<unsigned> types;
  std::vector<const char*> values;
  types.reserve(params.size());
  values.reserve(params.size());
  for (const Param& p : params) {
    switch (p.kind) {
      case Param::Kind::kNull:
        // Type 0 lets the server infer the NULL's type from the statement. `continue` goes on with
        // the for loop, skipping the push below that would add a second value.
        types.push_back(0);
        values.push_back(nullptr);
        continue;
      case Param::Kind::kText:
        types.push_back(kTextOid);
        break;
      case Param::Kind::kInt:
        types.push_back(kInt8Oid);
        break;
      case Param::Kind::kBool:
        types.push_back(kBoolOid);
        break;
      case Param::Kind::kTime:
        types.push_back(kTimestamptzOid);
        break;
    }
    values.push_back(p.text.c_str());
  }
  const std::string text(sql);
  // The null lengths and formats mean that the values are C strings in text format, and the final
  // 0 asks for text results, which the Rows readers expect.
  PGresult* res = pq_->PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(),
                                    values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = pq_->PQresultStatus(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    base::Status err = ResultError(*pq_, res, conn_);
    pq_->PQclear(res);
    return err;
  }
  const char* affected = pq_->PQcmdTuples(res);
  // PQcmdTuples gives "" for commands without a count, such as BEGIN, which is stored as 0. A
  // failed statement returns earlier and leaves the previous count in place.
  last_affected_ = affected != nullptr && *affected != '\0' ? std::strtoll(affected, nullptr, 10) : 0;
  return Rows(pq_, res);
}

base::Status Conn::Exec(std::string_view sql, const std::vector<Param>& params) {
  return Run(sql, params).status();
}

base::Result<Rows> Conn::Query(std::string_view sql, const std::vector<Param>& params) {
  return Run(sql, params);
}

base::Result<Rows> Conn::Query(const base::Context& ctx, std::string_view sql,
                               const std::vector<Param>& params) {
  if (ctx.Done()) return ctx.Err();
  // PQcancel works on this separate object over its own connection, so the callback can use it
  // while PQexecParams blocks on `conn_`. If PQgetCancel returns null, the statement runs without
  // cancellation.
  std::unique_ptr<PGcancel, void (*)(PGcancel*)> cancel(pq_->PQgetCancel(conn_), pq_->PQfreeCancel);
  uint64_t id = 0;
  if (cancel != nullptr) {
    id = ctx.AddCallback([c = cancel.get(), pq = pq_] {
      char err[256];
      (void)pq->PQcancel(c, err, sizeof err);
    });
  }
  base::Result<Rows> out = Run(sql, params);
  // The callback holds a raw pointer to the cancel object, so it is removed before `cancel` frees
  // that object on return.
  if (cancel != nullptr) ctx.RemoveCallback(id);
  // A cancelled statement comes back as a server error, which the context's own error replaces. A
  // statement that finished before the cancel took effect keeps its rows.
  if (!out.ok() && ctx.Done()) return ctx.Err();
  return out;
}

base::Status Conn::Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  return Query(ctx, sql, params).status();
}

// The server runs the statements of one such string as a single implicit transaction unless the
// text has its own transaction commands, so an error undoes the ones before it.
base::Status Conn::ExecScript(std::string_view sql) {
  const std::string text(sql);
  PGresult* res = pq_->PQexec(conn_, text.c_str());
  const ExecStatusType status = pq_->PQresultStatus(res);
  base::Status out;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) out = ResultError(*pq_, res, conn_);
  pq_->PQclear(res);
  // PQexec hands back only the last result; drain any others.
  while (PGresult* more = pq_->PQgetResult(conn_)) pq_->PQclear(more);
  return out;
}

// Runs in three stages: start the COPY, send the data in pieces, then read results until
// PQgetResult returns null. The last stage runs even after a failed send, because the connection
// takes no new statement before its results are read.
base::Status Conn::CopyIn(std::string_view sql, const CopyRows& rows) {
  // libpq copies each piece into its output buffer and sends as it goes.
  constexpr size_t kPiece = 1 << 20;
  const std::string text(sql);
  PGresult* res = pq_->PQexec(conn_, text.c_str());
  if (pq_->PQresultStatus(res) != PGRES_COPY_IN) {
    base::Status err = ResultError(*pq_, res, conn_);
    pq_->PQclear(res);
    while (PGresult* more = pq_->PQgetResult(conn_)) pq_->PQclear(more);
    return err;
  }
  pq_->PQclear(res);
  const std::string& data = rows.data();
  // A server error ends the copy early: libpq then refuses more data, and
  // the error is the statement's result.
  bool sent = true;
  // Pieces keep each length within the int that PQputCopyData takes. For 2.5 MiB, `at` is 0, 1 MiB
  // and 2 MiB, and the last piece is 0.5 MiB. Empty data skips the loop and the copy ends with no
  // rows.
  for (size_t at = 0; sent && at < data.size(); at += kPiece) {
    const size_t n = std::min(kPiece, data.size() - at);
    sent = pq_->PQputCopyData(conn_, data.data() + at, static_cast<int>(n)) == 1;
  }
  if (sent) sent = pq_->PQputCopyEnd(conn_, nullptr) == 1;
  base::Status out;
  bool ended = sent;
  while (PGresult* r = pq_->PQgetResult(conn_)) {
    const ExecStatusType status = pq_->PQresultStatus(r);
    if (status == PGRES_COPY_IN) {
      // Still copying (the data could not all be sent): give up the copy.
      pq_->PQclear(r);
      // Ending with a message makes the server fail the COPY, and that error arrives as a later
      // result. `ended` allows one attempt; without the break, a connection still in copy state
      // would return PGRES_COPY_IN forever.
      if (ended || pq_->PQputCopyEnd(conn_, "copy abandoned") != 1) break;
      ended = true;
      continue;
    }
    if (status == PGRES_COMMAND_OK) {
      const char* affected = pq_->PQcmdTuples(r);
      last_affected_ = affected != nullptr && *affected != '\0' ? std::strtoll(affected, nullptr, 10) : 0;
    } else if (out.ok()) {
      // The first error is kept; later results do not overwrite it.
      out = ResultError(*pq_, r, conn_);
    }
    pq_->PQclear(r);
  }
  // Covers a failed send for which no result carried an error, so a partial copy is not reported
  // as success.
  if (out.ok() && !sent) {
    std::string msg = TrimNewlines(pq_->PQerrorMessage(conn_));
    out = base::Status::Error(msg.empty() ? "copy failed" : msg);
  }
  return out;
}

// ---- Lease and Tx ----

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, Clock::time_point born)
    : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}

// Moving leaves both pointers of `other` null, so its destructor gives nothing back and the
// connection returns to the pool once.
Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), born_(other.born_) {}

Lease::~Lease() {
  if (pool_ != nullptr && conn_ != nullptr) pool_->Give(std::move(conn_), born_);
}

// The rollback runs before the member `lease_` is destroyed, so the connection goes back outside a
// transaction. If it fails, Conn::Broken makes the pool close the connection.
Tx::~Tx() {
  if (!done_) (void)Rollback();
}

base::Status Tx::Commit() {
  // Set before the statement runs, so a failed COMMIT is not followed by a ROLLBACK from the
  // destructor.
  done_ = true;
  return lease_.conn().Exec("COMMIT");
}

base::Status Tx::Rollback() {
  done_ = true;
  return lease_.conn().Exec("ROLLBACK");
}

// ---- Pool ----

std::shared_ptr<Pool> Pool::New(std::string conninfo, PoolLimits limits, Setup setup,
                                std::function<std::string(std::string_view)> redact) {
  // The constructor is private, which rules out make_shared. The pool must be owned by a
  // shared_ptr because Acquire calls shared_from_this.
  std::shared_ptr<Pool> p(new Pool);
  p->conninfo_ = std::move(conninfo);
  p->limits_ = limits;
  p->setup_ = std::move(setup);
  p->redact_ = std::move(redact);
  return p;
}

// Each Lease holds a shared_ptr to the pool, so no lease is out at this point and Close finds the
// remaining connections in the idle list.
Pool::~Pool() { (void)Close(); }

// Connects with libpq's non-blocking calls so that the context can interrupt the wait. Called
// without `mu_` held; the caller has already counted the connection in `open_`.
base::Result<std::unique_ptr<Conn>> Pool::Connect(const base::Context& ctx) {
  const base::Result<const LibPq*>& lib = LoadLibPq();
  if (!lib.ok()) return lib.status();
  const LibPq* const pq = *lib;
  PGconn* raw = pq->PQconnectStart(conninfo_.c_str());
  if (raw == nullptr) return base::Status::Error("out of memory");
  // From here `conn` owns `raw`, so each early return closes it. `failed` copies the message
  // before that happens.
  auto conn = std::make_unique<Conn>(pq, raw);
  auto failed = [&]() {
    std::string msg = TrimNewlines(pq->PQerrorMessage(raw));
    return base::Status::Error(redact_ ? redact_(msg) : msg);
  };
  if (pq->PQstatus(raw) == CONNECTION_BAD) return failed();
  // libpq's protocol is to behave as if PQconnectPoll had last returned PGRES_POLLING_WRITING, so
  // the first wait is for the socket to become writable.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return failed();
    for (;;) {
      if (ctx.Done()) return base::Status::Wrap(ctx.Err(), "connecting");
      auto wait = std::chrono::milliseconds(100);
      if (ctx.Deadline() != Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() - Clock::now());
        // Waits at most 100 ms so that cancellation is noticed, and less near the deadline: 30 ms
        // left waits 30 ms. A deadline already passed waits 1 ms, since a negative timeout would
        // make poll block indefinitely.
        wait = std::clamp(left, std::chrono::milliseconds(1), wait);
      }
      // The socket is asked for on each turn because libpq may switch to another one during the
      // attempt, for example when it tries the next host.
      struct pollfd pfd = {pq->PQsocket(raw),
                           static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      int n = ::poll(&pfd, 1, static_cast<int>(wait.count()));
      if (n != 0) break;  // ready, or an error that PQconnectPoll reports
    }
    st = pq->PQconnectPoll(raw);
  }
  // Server notices ("already exists, skipping") are not for the console.
  pq->PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  // Comes after the notice processor is set, so notices raised by the setup statements are dropped
  // as well.
  if (setup_) TW_RETURN_IF_ERROR(setup_(*conn));
  return conn;
}

base::Result<Lease> Pool::Acquire(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return base::Status::Error("pool is closed");
    if (ctx.Done()) return ctx.Err();
    const auto now = Clock::now();
    while (!idle_.empty()) {
      // Takes the most recently returned connection first, so under light load the ones at the
      // front stay unused. Their age is checked only when they are reached here.
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      if (now - entry.born > limits_.max_lifetime || now - entry.idle_since > limits_.max_idle_time ||
          entry.conn->Broken()) {
        --open_;
        continue;  // closed by its destructor
      }
      return Lease(shared_from_this(), std::move(entry.conn), entry.born);
    }
    if (open_ < limits_.max_open) break;
    // Give and a failed connect signal `freed_`, but a context that ends does not, so the wait is
    // cut into 100 ms steps to check it again.
    freed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  // The slot is reserved before the lock is released. With max_open 5 and four open, a second
  // caller sees 5 and waits instead of opening a sixth during this connect.
  ++open_;
  lock.unlock();
  base::Result<std::unique_ptr<Conn>> conn = Connect(ctx);
  if (!conn.ok()) {
    std::lock_guard<std::mutex> relock(mu_);
    // Hands the reserved slot back and wakes one waiter, which can then try to connect itself.
    --open_;
    freed_.notify_one();
    return conn.status();
  }
  return Lease(shared_from_this(), std::move(conn).value(), Clock::now());
}

// The connection either joins the idle list, still counted in `open_`, or is closed and uncounted.
// Both outcomes let a waiter proceed, hence the notify in either case.
void Pool::Give(std::unique_ptr<Conn> conn, Clock::time_point born) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Clock::now();
  if (closed_ || conn->Broken() || static_cast<int>(idle_.size()) >= limits_.max_idle ||
      now - born > limits_.max_lifetime) {
    --open_;
    conn.reset();
  } else {
    idle_.push_back(Idle{std::move(conn), born, now});
  }
  freed_.notify_one();
}

base::Status Pool::Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  TW_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
  return lease.conn().Exec(ctx, sql, params);
}

base::Result<Rows> Pool::Query(const base::Context& ctx, std::string_view sql,
                               const std::vector<Param>& params) {
  TW_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
  return lease.conn().Query(ctx, sql, params);
}

// The context bounds only the wait for a connection; the script itself is not cancelled through
// it.
base::Status Pool::ExecScript(const base::Context& ctx, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
  return lease.conn().ExecScript(sql);
}

base::Result<Tx> Pool::Begin(const base::Context& ctx) {
  TW_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
  // If BEGIN fails, the lease goes out of scope here and the connection returns to the pool.
  TW_RETURN_IF_ERROR(lease.conn().Exec("BEGIN"));
  return Tx(std::move(lease));
}

base::Status Pool::Ping(const base::Context& ctx, std::chrono::milliseconds limit) {
  // The limit covers the whole Exec: waiting for a slot, connecting and the query.
  base::WithCancelResult timed = base::WithTimeout(ctx, limit);
  base::Status st = Exec(timed.ctx, "SELECT 1");
  timed.cancel();
  return st;
}

base::Status Pool::Close() {
  std::vector<Idle> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // Only idle connections are uncounted: with three open and two idle, `open_` becomes 1, and
    // Give subtracts that one when its lease ends.
    open_ -= static_cast<int>(idle_.size());
    // The swap moves the connections to a local vector, so they are closed on return, after the
    // lock is released. A second Close finds the list empty.
    drop.swap(idle_);
  }
  // Wakes all waiters in Acquire, which then see `closed_` and return the error.
  freed_.notify_all();
  return base::Status::OK();
}

int Pool::OpenCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

}  // namespace tarnwick::postgres
