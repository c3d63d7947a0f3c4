// A bounded pool of connections to one database file.
//
// Making a pool touches nothing: connections are opened on first demand, so
// a file that cannot be reached shows its error at the first statement. At
// most `limit` connections are open at once; a borrower beyond that waits
// for a connection to come back (or for its context to be done). Closing
// the pool closes the idle connections at once and every borrowed one when it
// is returned; afterwards every Acquire fails with "database is closed".
//
// Thread-safe: any number of threads may acquire and return connections.
// Pools are shared through shared_ptr so that a borrower that loaded a pool
// just before the handle replaced it can finish with it (see DB::Reopen).
#ifndef TARNWICK_INTERNAL_DB_SQL_POOL_H_
#define TARNWICK_INTERNAL_DB_SQL_POOL_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

class Pool;

// A borrowed connection, returned to its pool on destruction. Move-only.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  sql::Conn& conn() { return conn_; }
  sql::Conn* operator->() { return &conn_; }

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, sql::Conn conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void Release();

  std::shared_ptr<Pool> pool_;
  sql::Conn conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> New(std::string path, sql::ConnOptions options, int limit);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Borrows a connection, opening one when none is idle and the limit allows.
  // Fails with the context's error when it is done before a connection is
  // free, with "database is closed" after Close, or with the open's error.
  base::Result<Lease> Acquire(const base::Context& ctx);
  base::Result<Lease> Acquire() { return Acquire(base::Context::Background()); }
  // A connection when one is idle or may be opened without waiting; nullopt
  // otherwise (also when closed or when opening fails).
  std::optional<Lease> TryAcquire();

  // Closes the pool; closing twice succeeds.
  base::Status Close();
  // Closes the idle connections and keeps the pool open: later borrowers
  // open new ones. Returns how many connections are still borrowed (or
  // being opened).
  int CloseIdle();
  // Frees what the idle connections hold for later reads, their page
  // caches and their mapped pages (sql::Conn::ReleaseMemory; they read the
  // pages again when next borrowed); borrowed ones are left alone.
  void ReleaseIdleMemory();
  bool closed() const;

  const std::string& path() const { return path_; }

 private:
  friend class Lease;
  Pool(std::string path, sql::ConnOptions options, int limit)
      : path_(std::move(path)), options_(options), limit_(limit) {}
  void Return(sql::Conn conn);

  // Constant after construction.
  const std::string path_;
  const sql::ConnOptions options_;
  const int limit_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<sql::Conn> idle_;
  int open_ = 0;  // idle + borrowed + being opened
  bool closed_ = false;
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SQL_POOL_H_
