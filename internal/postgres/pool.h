// A pool of PostgreSQL connections over libpq, and the statements run on
// them. Every value travels as a numbered parameter ($1, $2, ...) of
// PQexecParams, or, for bulk rows, as the same parameter text in the data
// of a COPY ... FROM STDIN (CopyRows); only texts without parameters (the
// schema script, the COPY statements themselves) go through the simple
// protocol.
//
// Errors of the server read "<SEVERITY>: <message> (SQLSTATE <code>)" and
// carry the SQLSTATE as their native code (SqlStateOf); connection failures
// carry libpq's own message, with any password in it masked.
//
// Thread-safety: a Pool may be used from any number of threads; a Lease, a
// Conn and a Tx belong to one thread at a time.
#ifndef TARNWICK_INTERNAL_POSTGRES_POOL_H_
#define TARNWICK_INTERNAL_POSTGRES_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/timeutil/time.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace tarnwick::postgres {

// The SQLSTATE ("42P01") of the server error behind `st`, through any
// wrapping; "" when `st` did not come from the server.
std::string SqlStateOf(const base::Status& st);

// One statement parameter. Times are sent as RFC 3339 text typed
// timestamptz; the zero instant is 0001-01-01 00:00:00 UTC.
struct Param {
  enum class Kind { kNull, kText, kInt, kBool, kTime };
  Kind kind = Kind::kNull;
  std::string text = {};

  static Param Null() { return Param{}; }
  static Param Text(std::string_view v) { return Param{Kind::kText, std::string(v)}; }
  static Param Text(std::string&& v) { return Param{Kind::kText, std::move(v)}; }
  static Param Int(int64_t v) { return Param{Kind::kInt, std::to_string(v)}; }
  static Param Bool(bool v) { return Param{Kind::kBool, v ? "true" : "false"}; }
  static Param Time(timeutil::Time t);
};

// "$n, $n+1, ..." for `texts`, which are appended to `params` as text
// parameters (n follows the parameters already there).
std::string TextPlaceholders(const std::vector<std::string>& texts, std::vector<Param>* params);

// Rows for COPY ... FROM STDIN in its text format, built from the same
// parameters a statement would bind: each value is the text its parameter
// sends (up to its first NUL, where a parameter's text ends too), escaped;
// columns are separated by tabs and rows end with a newline; NULL is \N.
// The server reads each value with its column type's input function, as it
// reads a parameter's text.
class CopyRows {
 public:
  void Add(const Param& p);
  void EndRow();
  const std::string& data() const { return data_; }
  size_t rows() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  void clear() {
    data_.clear();
    rows_ = 0;
    first_ = true;
  }

 private:
  std::string data_;
  size_t rows_ = 0;
  bool first_ = true;  // the next value starts a row
};

struct LibPq;

// A finished query's rows, read as text. `pq`: the library's table the
// result came from.
class Rows {
 public:
  Rows(const LibPq* pq, PGresult* res);
  int size() const;
  bool IsNull(int row, int col) const;
  std::string Text(int row, int col) const;  // "" for NULL
  int64_t Int(int row, int col) const;       // 0 for NULL or unreadable
  bool Bool(int row, int col) const;         // "t"

 private:
  const LibPq* pq_;
  std::shared_ptr<PGresult> res_;
};

// One open connection, made through the library's table `pq`.
class Conn {
 public:
  Conn(const LibPq* pq, PGconn* conn) : pq_(pq), conn_(conn) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Status Exec(std::string_view sql, const std::vector<Param>& params = {});
  base::Result<Rows> Query(std::string_view sql, const std::vector<Param>& params = {});
  // The same, asking the server to cancel the statement when `ctx` is done;
  // a statement ended that way returns ctx.Err().
  base::Status Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& params = {});
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                           const std::vector<Param>& params = {});
  // Several statements, no parameters.
  base::Status ExecScript(std::string_view sql);
  // `sql` (a COPY ... FROM STDIN in text format) with `rows` as its data;
  // the rows count as the statement's changed rows.
  base::Status CopyIn(std::string_view sql, const CopyRows& rows);
  // Statements that changed rows in the last Exec (its command tag).
  int64_t last_rows_affected() const { return last_affected_; }
  bool Broken() const;

 private:
  base::Result<Rows> Run(std::string_view sql, const std::vector<Param>& params);

  const LibPq* const pq_;
  PGconn* conn_;
  int64_t last_affected_ = 0;
};

struct PoolLimits {
  int max_open = 5;
  int max_idle = 5;
  std::chrono::seconds max_lifetime{30 * 60};
  std::chrono::seconds max_idle_time{5 * 60};
};

class Pool;

// A connection borrowed from a pool, given back when the lease goes (a
// broken connection is closed instead).
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn& conn() { return *conn_; }

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  std::chrono::steady_clock::time_point born_;
};

// A transaction on a leased connection; rolled back when it goes without
// Commit.
class Tx {
 public:
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Tx(Tx&& other) noexcept : lease_(std::move(other.lease_)), done_(other.done_) { other.done_ = true; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  base::Status Exec(std::string_view sql, const std::vector<Param>& params = {}) {
    return lease_.conn().Exec(sql, params);
  }
  base::Result<Rows> Query(std::string_view sql, const std::vector<Param>& params = {}) {
    return lease_.conn().Query(sql, params);
  }
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                           const std::vector<Param>& params = {}) {
    return lease_.conn().Query(ctx, sql, params);
  }
  base::Status CopyIn(std::string_view sql, const CopyRows& rows) { return lease_.conn().CopyIn(sql, rows); }
  int64_t last_rows_affected() { return lease_.conn().last_rows_affected(); }
  base::Status Commit();
  base::Status Rollback();

 private:
  Lease lease_;
  bool done_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Runs on every new connection before it is used; an error closes it.
  using Setup = std::function<base::Status(Conn&)>;

  // A pool over `conninfo` (URL or keyword form); no connection is opened
  // yet. `redact` masks secrets in libpq's messages.
  static std::shared_ptr<Pool> New(std::string conninfo, PoolLimits limits, Setup setup,
                                   std::function<std::string(std::string_view)> redact);
  ~Pool();

  // A connection: an idle one, a new one (connecting within the context's
  // deadline), or, when max_open are in use, the next one given back.
  base::Result<Lease> Acquire(const base::Context& ctx);

  base::Status Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& params = {});
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                           const std::vector<Param>& params = {});
  base::Status ExecScript(const base::Context& ctx, std::string_view sql);
  // BEGIN on a leased connection.
  base::Result<Tx> Begin(const base::Context& ctx);
  // Opens (or reuses) a connection and runs an empty query within `limit`.
  base::Status Ping(const base::Context& ctx, std::chrono::milliseconds limit);
  // Closes the idle connections; leases still out are closed when given
  // back. Later Acquire calls fail with "pool is closed".
  base::Status Close();

  // Connections open now (idle and leased), for tests.
  int OpenCount();

 private:
  friend class Lease;
  Pool() = default;
  void Give(std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born);
  base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx);

  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point idle_since;
  };

  std::string conninfo_;
  PoolLimits limits_;
  Setup setup_;
  std::function<std::string(std::string_view)> redact_;

  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Idle> idle_;  // guarded by mu_
  int open_ = 0;            // guarded by mu_
  bool closed_ = false;     // guarded by mu_
};

}  // namespace tarnwick::postgres

#endif  // TARNWICK_INTERNAL_POSTGRES_POOL_H_
