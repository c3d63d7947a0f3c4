// Checkpointer: copies the index's write-ahead log back into the database
// file on a background thread, so that the writer's commits do not pay for
// it.
//
// SQLite normally checkpoints inside the COMMIT that pushes the log past
// 1000 frames, on the committing connection: the page copies and the two
// fsyncs then block the writer. Instead, the writer connection gets Hook()
// as its WAL hook (sql::ConnOptions::wal_hook) and the checkpointer runs
// PASSIVE checkpoints on its own connection when signalled. A passive
// checkpoint never waits for the writer or for readers; once it has copied
// every frame, the writer's next transaction starts the log over from its
// beginning, so the -wal file stops growing.
//
// Policy applied by OnCommit after each commit, with `frames` in the log:
//   frames >= soft limit: signal the thread and return at once.
//   frames >= hard limit: signal, then wait until a checkpoint run that
//     started after this commit has finished. One run always ends, even
//     when a reader's old snapshot keeps it from copying everything, so the
//     writer can never wait for ever; without readers the log is fully
//     copied and restarts with the next transaction.
//   Not running (stopped, or its connection could not be opened): a
//     PASSIVE checkpoint on the writer's own connection from the soft limit
//     on, as SQLite's automatic checkpoint would, so the log stays bounded.
//
// Idle: once the thread runs, a commit also marks the log for truncation.
// When no commit has come for `idle_truncate_after`, the thread runs one
// TRUNCATE checkpoint with no busy wait, which empties the -wal file: a log
// that a burst of writes grew (the writer's own journal_size_limit bounds it
// only when a later transaction starts it over) gives its space back while
// the index is idle. A reader in a transaction or a writer holding its lock
// makes that checkpoint give up at once, never wait; it is tried again after
// another idle period, so readers and the writer are never held up.
//
// The thread starts with the first signal and then opens its connection,
// that is after the writer has committed to the file (an index that never
// reaches the soft limit starts none). Stop() joins it and closes the
// connection; it is final.
//
// Thread-safe: OnCommit runs on whichever thread commits on the writer
// connection; Stop, SetLimits and stats may be called from any thread.
#ifndef TARNWICK_INTERNAL_DB_SQL_CHECKPOINTER_H_
#define TARNWICK_INTERNAL_DB_SQL_CHECKPOINTER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/db/sql/sqlite.h"

struct sqlite3;

namespace tarnwick::db {

// Frames in the log that make the writer signal a checkpoint (SQLite's own
// automatic checkpoint threshold).
inline constexpr int kCheckpointSoftFrames = 1000;
// Bytes of log pages past which the writer waits for a checkpoint.
inline constexpr int64_t kCheckpointHardBytes = int64_t{256} << 20;

// Time without a commit after which the log is truncated.
inline constexpr std::chrono::milliseconds kCheckpointIdleTruncate{30000};

struct CheckpointLimits {
  int soft_frames = kCheckpointSoftFrames;
  int64_t hard_bytes = kCheckpointHardBytes;
  std::chrono::milliseconds idle_truncate_after = kCheckpointIdleTruncate;
};

class Checkpointer {
 public:
  using Limits = CheckpointLimits;

  // What the checkpointer has done so far.
  struct Stats {
    int64_t runs = 0;            // checkpoint runs of the thread, failed ones included
    int64_t writer_waits = 0;    // commits that waited at the hard limit
    int64_t fallback_runs = 0;   // checkpoints run on the writer's connection
    int last_frames = 0;         // log frames after the last commit seen
    bool connection_failed = false;
    int64_t truncate_attempts = 0;  // idle TRUNCATE checkpoints tried
    int64_t truncations = 0;        // of those, the ones that emptied the log
  };

  // The checkpointer of the index file at `path`; its thread starts with
  // the first signal.
  static std::shared_ptr<Checkpointer> Start(std::string path, Limits limits = {});

  ~Checkpointer();  // Stop()
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // A WAL hook for the writer connection that forwards to OnCommit. It keeps
  // the checkpointer alive, so a connection outliving Stop falls back to
  // checkpointing itself.
  static std::function<void(sqlite3*, int)> Hook(std::shared_ptr<Checkpointer> ckpt);

  // Applies the policy above after a commit on `writer` left `frames` frames
  // in the log. Never throws; failures are logged.
  void OnCommit(sqlite3* writer, int frames);

  // Stops and joins the thread and closes its connection. A writer waiting
  // at the hard limit is released. Idempotent.
  void Stop();

  // Closes the thread's connection once no run is in progress, and returns
  // when it is closed; a run requested before is dropped, and the next
  // commit's signal opens it again. (A file leaves WAL mode only when no
  // other connection has it open.)
  void Disconnect();

  // Replaces the limits (small ones let tests reach the hard limit cheaply).
  void SetLimits(Limits limits);
  Stats stats() const;

 private:
  Checkpointer(std::string path, Limits limits);
  void Run();
  // One checkpoint on the thread's connection, opening it when needed.
  // False when the connection could not be opened.
  bool RunOnce();
  // One TRUNCATE checkpoint without waiting, on the thread's connection.
  // True when it emptied the log. REQUIRES: the connection is open.
  bool TruncateOnce();
  // The fallback on the writer's own connection.
  void CheckpointOnWriter(sqlite3* writer);
  // Logs a failed checkpoint once per result code.
  void NoteFailure(int rc, const char* message);
  // REQUIRES: mu_ held.
  bool ActiveLocked() const { return !stopping_ && !connection_failed_; }
  int HardFramesLocked() const;

  const std::string path_;
  sql::Conn conn_;  // used only by the thread

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a run was requested, or Stop
  std::condition_variable done_cv_;  // a run finished, or Stop
  // Guarded by mu_.
  Limits limits_;
  // Read from the file once connected; until then the largest page size
  // SQLite allows, so that the hard limit in frames is never too high.
  int page_size_ = 65536;
  bool requested_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  bool disconnect_ = false;  // Disconnect waits for the thread to clear it
  bool connection_failed_ = false;
  int64_t runs_done_ = 0;
  int64_t writer_waits_ = 0;
  int64_t fallback_runs_ = 0;
  int last_frames_ = 0;
  // A commit came after the last truncation (set only while the thread
  // runs); the idle period counts from the later of the last commit and the
  // last attempt.
  bool truncate_pending_ = false;
  std::chrono::steady_clock::time_point idle_since_;
  int64_t truncate_attempts_ = 0;
  int64_t truncations_ = 0;
  std::set<int> logged_codes_;

  std::mutex join_mu_;  // serialises joining the thread
  std::thread thread_;  // guarded by mu_: started by the first signal, moved out by Stop
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SQL_CHECKPOINTER_H_
