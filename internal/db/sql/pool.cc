#include "internal/db/sql/pool.h"


#include <utility>

namespace tarnwick::db {

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (pool_ == nullptr) return;
  std::shared_ptr<Pool> pool = std::move(pool_);
  pool_ = nullptr;
  // A borrower may leave its context on the connection; the next one must
  // not inherit it.
  conn_.set_context(nullptr);
  pool->Return(std::move(conn_));
}

std::shared_ptr<Pool> Pool::New(std::string path, sql::ConnOptions options, int limit) {
  return std::shared_ptr<Pool>(new Pool(std::move(path), options, limit < 1 ? 1 : limit));
}

base::Result<Lease> Pool::Acquire(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || !idle_.empty() || open_ < limit_; };
    while (!ready()) {
      // Wake the wait when the context ends. The callback takes the lock so
      // that a notification cannot slip in between the test and the wait.
      lock.unlock();
      uint64_t cb = ctx.AddCallback([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      lock.lock();
      cv_.wait(lock, [&] { return ready() || ctx.Done(); });
      lock.unlock();
      ctx.RemoveCallback(cb);
      lock.lock();
      // The wait may have ended for the context only, or another borrower
      // may have taken the connection while the lock was dropped to remove
      // the callback: look again, and wait again unless the context ended.
      if (!ready() && ctx.Done()) return ctx.Err();
    }
    if (closed_) return sql::kErrDatabaseClosed;
    if (!idle_.empty()) {
      sql::Conn conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(conn));
    }
    ++open_;
  }
  auto conn = sql::Conn::Open(path_, options_);
  if (!conn.ok()) {
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_one();
    return conn.status();
  }
  return Lease(shared_from_this(), std::move(conn).value());
}

std::optional<Lease> Pool::TryAcquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    if (!idle_.empty()) {
      sql::Conn conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(conn));
    }
    if (open_ >= limit_) return std::nullopt;
    ++open_;
  }
  auto conn = sql::Conn::Open(path_, options_);
  if (!conn.ok()) {
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_one();
    return std::nullopt;
  }
  return Lease(shared_from_this(), std::move(conn).value());
}

void Pool::Return(sql::Conn conn) {
  std::unique_lock lock(mu_);
  if (closed_ || !conn.is_open()) {
    --open_;
    lock.unlock();
    (void)conn.Close();
    cv_.notify_all();
    return;
  }
  idle_.push_back(std::move(conn));
  lock.unlock();
  cv_.notify_one();
}

base::Status Pool::Close() {
  std::vector<sql::Conn> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Status::OK();
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  std::string errors;
  for (auto& c : idle) {
    base::Status st = c.Close();
    if (!st.ok()) {
      if (!errors.empty()) errors += "\n";
      errors += st.message();
    }
  }
  if (!errors.empty()) return base::Status::Error(errors);
  return base::Status::OK();
}

int Pool::CloseIdle() {
  std::vector<sql::Conn> idle;
  int busy = 0;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    busy = open_;
  }
  cv_.notify_all();
  for (auto& c : idle) (void)c.Close();
  return busy;
}

void Pool::ReleaseIdleMemory() {
  // Under the lock, so that no borrower takes a connection meanwhile;
  // freeing a cache's pages is quick.
  std::lock_guard lock(mu_);
  for (sql::Conn& c : idle_) c.ReleaseMemory();
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace tarnwick::db
