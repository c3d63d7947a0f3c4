#include "internal/db/sql/checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "internal/base/log.h"

namespace tarnwick::db {

namespace {

// The busy timeout every connection gets at its open (sql::Conn::Open).
constexpr int kConnBusyTimeoutMs = 5000;

}  // namespace

std::shared_ptr<Checkpointer> Checkpointer::Start(std::string path, Limits limits) {
  return std::shared_ptr<Checkpointer>(new Checkpointer(std::move(path), limits));
}

Checkpointer::Checkpointer(std::string path, Limits limits) : path_(std::move(path)), limits_(limits) {}

Checkpointer::~Checkpointer() { Stop(); }

std::function<void(sqlite3*, int)> Checkpointer::Hook(std::shared_ptr<Checkpointer> ckpt) {
  return [ckpt = std::move(ckpt)](sqlite3* writer, int frames) { ckpt->OnCommit(writer, frames); };
}

void Checkpointer::SetLimits(Limits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

Checkpointer::Stats Checkpointer::stats() const {
  std::lock_guard lock(mu_);
  return Stats{.runs = runs_done_,
               .writer_waits = writer_waits_,
               .fallback_runs = fallback_runs_,
               .last_frames = last_frames_,
               .connection_failed = connection_failed_,
               .truncate_attempts = truncate_attempts_,
               .truncations = truncations_};
}

int Checkpointer::HardFramesLocked() const {
  int64_t frames = limits_.hard_bytes / std::max(page_size_, 1);
  return static_cast<int>(std::clamp<int64_t>(frames, limits_.soft_frames, INT32_MAX));
}

void Checkpointer::OnCommit(sqlite3* writer, int frames) {
  std::unique_lock lock(mu_);
  last_frames_ = frames;
  if (thread_.joinable()) {
    // The waiting thread sees the new time when its wait ends; no signal.
    truncate_pending_ = true;
    idle_since_ = std::chrono::steady_clock::now();
  }
  if (frames < limits_.soft_frames) return;
  if (!ActiveLocked()) {
    lock.unlock();
    CheckpointOnWriter(writer);
    return;
  }
  if (!thread_.joinable()) {
    // The first signal starts the thread: an index that is opened, read and
    // closed again (a command, a test) never needs one.
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      connection_failed_ = true;
      base::Logf("warning: index checkpoints fall back to the writer: starting their thread: {}", e.what());
      lock.unlock();
      CheckpointOnWriter(writer);
      return;
    }
  }
  requested_ = true;
  truncate_pending_ = true;
  idle_since_ = std::chrono::steady_clock::now();
  work_cv_.notify_one();
  if (frames < HardFramesLocked()) return;

  // A run in progress started before this commit and may not copy its
  // frames: wait for the one after it.
  ++writer_waits_;
  const int64_t target = runs_done_ + (busy_ ? 2 : 1);
  done_cv_.wait(lock, [&] { return runs_done_ >= target || !ActiveLocked(); });
  if (ActiveLocked()) return;
  // Stopped or disconnected meanwhile: the log must still be copied.
  lock.unlock();
  CheckpointOnWriter(writer);
}

void Checkpointer::Stop() {
  // join_mu_ first: a second Stop returns only once the first has joined.
  std::lock_guard join(join_mu_);
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  work_cv_.notify_all();
  done_cv_.notify_all();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

void Checkpointer::Disconnect() {
  std::unique_lock lock(mu_);
  if (!thread_.joinable() || stopping_) return;
  disconnect_ = true;
  work_cv_.notify_one();
  done_cv_.wait(lock, [&] { return !disconnect_ || stopping_; });
}

void Checkpointer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto ready = [&] { return stopping_ || disconnect_ || (requested_ && !connection_failed_); };
    if (truncate_pending_ && !connection_failed_) {
      const auto due = idle_since_ + limits_.idle_truncate_after;
      if (!work_cv_.wait_until(lock, due, ready)) {
        // A commit during the wait moved the idle time on: wait again.
        if (std::chrono::steady_clock::now() < idle_since_ + limits_.idle_truncate_after) continue;
        // No connection (disconnected for a first sync, or never opened):
        // nothing to empty until a signal opens it, and its commit marks the
        // log again.
        if (!conn_.is_open()) {
          truncate_pending_ = false;
          continue;
        }
        // Not counted as a run (nor marked busy): a writer waiting at the
        // hard limit waits for the passive run that its signal asks for.
        const auto started = std::chrono::steady_clock::now();
        lock.unlock();
        const bool emptied = TruncateOnce();
        lock.lock();
        ++truncate_attempts_;
        if (emptied) ++truncations_;
        // A commit while it ran needs a truncation of its own; a failed try
        // is made again after a whole idle period.
        if (emptied && idle_since_ <= started) {
          truncate_pending_ = false;
        } else {
          idle_since_ = std::chrono::steady_clock::now();
        }
        done_cv_.notify_all();
        continue;
      }
    } else {
      work_cv_.wait(lock, ready);
    }
    if (stopping_) break;
    if (disconnect_) {
      // A request left from before is dropped with the connection: the
      // next commit to the log asks again.
      requested_ = false;
      lock.unlock();
      (void)conn_.Close();
      lock.lock();
      disconnect_ = false;
      done_cv_.notify_all();
      continue;
    }
    requested_ = false;
    busy_ = true;
    lock.unlock();
    const bool connected = RunOnce();
    lock.lock();
    busy_ = false;
    ++runs_done_;
    if (!connected) connection_failed_ = true;
    done_cv_.notify_all();
  }
  lock.unlock();
  (void)conn_.Close();
}

bool Checkpointer::RunOnce() {
  if (!conn_.is_open()) {
    // Opening runs "PRAGMA journal_mode" among its settings: a connection
    // that has read nothing yet would not know the file is in WAL mode and
    // its checkpoint would do nothing.
    auto conn = sql::Conn::Open(path_, sql::ConnOptions{});
    base::Result<std::optional<int64_t>> page_size =
        conn.ok() ? conn->QueryInt("PRAGMA page_size") : base::Result<std::optional<int64_t>>(conn.status());
    if (!page_size.ok()) {
      base::Logf("warning: index checkpoints fall back to the writer: opening {}: {}", path_,
                 page_size.status().message());
      return false;
    }
    conn_ = std::move(conn).value();
    std::lock_guard lock(mu_);
    if (page_size->value_or(0) > 0) page_size_ = static_cast<int>(**page_size);
  }
  int log_frames = -1;
  int copied = -1;
  int rc = sqlite3_wal_checkpoint_v2(conn_.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
  if (rc != SQLITE_OK) NoteFailure(rc, sqlite3_errmsg(conn_.raw()));
  return true;
}

bool Checkpointer::TruncateOnce() {
  // No busy wait: a reader's transaction or the writer's lock makes it give
  // up at once rather than hold either up; it is tried again later.
  sqlite3_busy_timeout(conn_.raw(), 0);
  int log_frames = -1;
  int copied = -1;
  const int rc =
      sqlite3_wal_checkpoint_v2(conn_.raw(), "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
  sqlite3_busy_timeout(conn_.raw(), kConnBusyTimeoutMs);
  if (rc != SQLITE_OK) {
    NoteFailure(rc, sqlite3_errmsg(conn_.raw()));
    return false;
  }
  return true;
}

void Checkpointer::CheckpointOnWriter(sqlite3* writer) {
  {
    std::lock_guard lock(mu_);
    ++fallback_runs_;
  }
  int rc = sqlite3_wal_checkpoint_v2(writer, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) NoteFailure(rc, sqlite3_errmsg(writer));
}

void Checkpointer::NoteFailure(int rc, const char* message) {
  // Another connection's checkpoint or a writer holding its lock: the next
  // signal tries again.
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) return;
  {
    std::lock_guard lock(mu_);
    if (!logged_codes_.insert(rc).second) return;
  }
  base::Logf("warning: index checkpoint failed ({}): {}", rc, message != nullptr ? message : sqlite3_errstr(rc));
}

}  // namespace tarnwick::db
