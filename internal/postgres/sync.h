// The push engine: copies the local index into the shared schema under this
// machine's name, incrementally.
//
// A watermark in the local index (last_push_at) remembers up to which
// millisecond local changes were pushed; a boundary record of session
// fingerprints makes that millisecond itself safe; unchanged sessions are
// skipped by fingerprint and unchanged messages by their figures, and a
// session that only grew has only its new messages sent. Sessions deleted
// locally for good are deleted remotely first. Work runs in transactions of
// at most 50 consecutive sessions, cut so that the pool's connections share
// the work evenly; a failing run is retried one session at a time. A run
// costs a handful of statements whatever its size: its session rows in one
// statement, the remote figures of its sessions in one query per table,
// and its rows in COPY statements.
//
// Rows are found and deleted by session id whatever machine pushed them:
// the shared schema relies on session ids being unique across machines.
//
// One thread calls Push at a time; the engine's pool is its only shared
// resource.
#ifndef TARNWICK_INTERNAL_POSTGRES_SYNC_H_
#define TARNWICK_INTERNAL_POSTGRES_SYNC_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/records.h"
#include "internal/postgres/pool.h"
#include "internal/postgres/timetext.h"

namespace tarnwick::db {
class DB;
}

namespace tarnwick::secretscan {
class Scanner;
}  // namespace tarnwick::secretscan

namespace tarnwick::postgres {

inline constexpr std::string_view kLastPushAtKey = "last_push_at";
inline constexpr std::string_view kBoundaryStateKey = "last_push_boundary_state";
// Set once a whole push has sent the messages with their response ids; until
// then a push looks at every session again (see Sync::Push).
inline constexpr std::string_view kResponseKeysKey = "pg_push_response_keys";

struct PushResult {
  int64_t sessions_pushed = 0;
  int64_t messages_pushed = 0;
  int64_t sessions_deleted = 0;
  int64_t errors = 0;
  std::chrono::nanoseconds duration{0};
};

struct SyncStatus {
  std::string machine = {};
  std::string last_push_at = {};  // as stored; "" when never pushed or unreadable
  int64_t pg_sessions = 0;        // every machine's rows
  int64_t pg_messages = 0;
};

struct SyncOptions {
  std::string url = {};
  std::string schema = {};
  std::string machine = {};
  bool allow_insecure = false;
  std::string user_id = {};
  std::string email = {};
  std::vector<std::string> projects = {};
  std::vector<std::string> exclude_projects = {};
};

class Sync {
 public:
  // Errors: "postgres URL is required", "machine name must not be empty",
  // "machine name \"local\" is reserved; ...", "local db is required", or
  // Open's error.
  static base::Result<std::unique_ptr<Sync>> New(const SyncOptions& options, db::DB* local);
  ~Sync();

  // Creates and migrates the schema once per engine.
  base::Status EnsureSchema(const base::Context& ctx);
  base::Result<PushResult> Push(const base::Context& ctx, bool full);
  base::Result<SyncStatus> Status(const base::Context& ctx);
  // Closes the pool once; later calls return the first result.
  base::Status Close();

  Pool& pool() { return *pg_; }

  // The text that decides whether a session's row is pushed again.
  static std::string SessionPushFingerprint(const db::Session& s);
  // The latest change time of a session in watermark form.
  static std::string LocalSessionSyncMarker(const db::Session& s);

  // Consecutive sessions of the push order pushed in one transaction, and
  // what they weigh (their rows and the size of their sources).
  struct Run {
    std::vector<const db::Session*> sessions;
    int64_t weight = 0;
  };
  // `order` cut, in order, into runs of at most 50 sessions, each run no
  // heavier than a quarter of one connection's share of `workers` (nor
  // lighter, unless it is the last, than 4 MB of weight), so that the
  // connections finish about together; a session heavier than that is a
  // run of its own.
  static std::vector<Run> SplitRuns(const std::vector<const db::Session*>& order, size_t workers);

 private:
  Sync() = default;

  bool Filtered() const { return !projects_.empty() || !exclude_projects_.empty(); }
  base::Status NormalizeSyncTimestamps(const base::Context& ctx);
  base::Status ClearPushState();
  base::Result<int64_t> PGSessionCount(const base::Context& ctx);
  base::Result<std::vector<std::string>> DeletePGSessions(const base::Context& ctx,
                                                          const std::vector<std::string>& ids,
                                                          base::Status* err);
  struct BatchOutcome {
    bool committed = false;
    int64_t sessions = 0;
    int64_t messages = 0;
  };
  // One transaction for the run: its session rows, then its messages, then
  // the updated_at of the sessions whose messages were written. Appends the
  // run to `pushed` when it is committed.
  base::Result<BatchOutcome> PushBatch(const base::Context& ctx, const std::vector<const db::Session*>& run,
                                       bool full, std::vector<const db::Session*>* pushed);
  // Every run of `order` through PushBatch, adding to `result` and `pushed`.
  base::Status PushRuns(const base::Context& ctx, const std::vector<const db::Session*>& order, bool full,
                        PushResult* result, std::vector<const db::Session*>* pushed);
  std::vector<Param> SessionValues(const db::Session& s) const;
  base::Status UpsertSessions(Tx& tx, const std::vector<const db::Session*>& run);
  // The run's messages, tool calls and result events brought in line with
  // the local index (push_messages.cc); `written[i]` is the number of
  // messages written for run[i].
  base::Status PushRunMessages(const base::Context& ctx, Tx& tx, const std::vector<const db::Session*>& run,
                               bool full, std::vector<int64_t>* written);
  base::Status WriteBoundaryState(std::string_view cutoff, const std::vector<const db::Session*>& pushed,
                                  const std::map<std::string, std::string>* base);
  base::Status FinalizePushState(std::string_view watermark, const std::vector<const db::Session*>& pushed,
                                 const std::map<std::string, std::string>* base);

  std::shared_ptr<Pool> pg_;
  db::DB* local_ = nullptr;
  std::unique_ptr<SyncStateStore> state_;
  std::string machine_;
  std::string schema_;
  std::string user_id_;
  std::string email_;
  std::vector<std::string> projects_;
  std::vector<std::string> exclude_projects_;

  std::once_flag close_once_;
  base::Status close_err_;

  std::mutex schema_mu_;
  bool schema_done_ = false;  // guarded by schema_mu_
};

// NUL characters removed and invalid UTF-8 dropped.
std::string SanitizePG(std::string_view s);
// SanitizePG, then every secret the scanner finds replaced by "<REDACTED>":
// for the free texts a push sends (messages, tool input and output, result
// events, session titles).
std::string SanitizeAndRedactPG(std::string_view s);
// Findings replaced by SanitizeAndRedactPG in this process so far.
int64_t RedactedSoFar();
// Each finding of `scanner` in `text` replaced by "<REDACTED>" (every
// occurrence of its match), counted in *found; after 20 findings a text that
// still holds one is replaced whole.
std::string RedactSecrets(const secretscan::Scanner& scanner, std::string text, int64_t* found);
// Whether the scanner the push relies on could be built.
base::Status PushScannerStatus();
// True when the error is the server's SQLSTATE 42P01 (undefined table).
bool IsUndefinedTable(const base::Status& st);

}  // namespace tarnwick::postgres

#endif  // TARNWICK_INTERNAL_POSTGRES_SYNC_H_
