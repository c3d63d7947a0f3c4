// The run ledger's records: one row of `runs` (Run), the terminal values of
// a completion (RunCompletion), one row of the archive outbox `run_archives`
// (RunArchive), and the listing's filter, page and cursor (plain values; copy
// freely), and RunLedger, the operations over an open index (runs.cc,
// run_archives.cc and run_list.cc in ledger/).
//
// Every time of both tables is written by the database's clock as
// strftime('%Y-%m-%dT%H:%M:%fZ','now') (fixed width, three fraction digits),
// except run_archives.next_attempt_at, which the program writes with
// timeutil::Format (up to nine fraction digits).
#ifndef TARNWICK_INTERNAL_DB_RUNS_H_
#define TARNWICK_INTERNAL_DB_RUNS_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {

class DB;

// Run statuses: the two active ones and the four terminal ones.
inline constexpr std::string_view kRunStatusPending = "pending";
inline constexpr std::string_view kRunStatusRunning = "running";
inline constexpr std::string_view kRunStatusCompleted = "completed";
inline constexpr std::string_view kRunStatusFailed = "failed";
inline constexpr std::string_view kRunStatusAborted = "aborted";
inline constexpr std::string_view kRunStatusInterrupted = "interrupted";

// Outbox statuses.
inline constexpr std::string_view kRunArchivePending = "pending";
inline constexpr std::string_view kRunArchiveCompleted = "completed";
inline constexpr std::string_view kRunArchiveFailed = "failed";

// The error ReconcileStaleRuns stores on a run that had none.
inline constexpr std::string_view kRunInterruptedByRestart = "run interrupted by process restart";

// Fixed errors of the ledger, compared with Status::Is through any wrapping.
extern const base::Status kErrRunNotFound;             // "run not found"
extern const base::Status kErrRunIdempotencyConflict;  // "run idempotency key conflicts with persisted input"
extern const base::Status kErrAgentSessionActiveRun;   // "agent session already has an active run"
extern const base::Status kErrRunCompletionConflict;   // "run completion conflicts with persisted state"
extern const base::Status kErrRunArchiveNotFound;      // "run archive not found"
extern const base::Status kErrRunArchiveNotPending;    // "run archive is not pending"

// One row of `runs`. A NULL column reads as nullopt, an empty text as a
// present empty value.
struct Run {
  std::string id = {};
  std::string kind = {};
  std::string backend = {};
  std::optional<std::string> skill_slug = {};
  std::string status = {};
  std::optional<std::string> title = {};
  std::optional<std::string> project = {};
  std::optional<std::string> params_json = {};
  std::optional<std::string> request_fingerprint = {};  // never in the JSON form
  std::optional<std::string> result_json = {};
  std::optional<std::string> error = {};
  std::optional<std::string> agent_session_ref = {};
  std::string created_at = {};
  std::optional<std::string> started_at = {};
  std::optional<std::string> completed_at = {};
  bool operator==(const Run&) const = default;
};

// The JSON form of a run: every key present, absent fields as null, no
// fingerprint.
std::string RunJSON(const Run& run);

// The terminal values of CompleteRun; an empty text means none.
struct RunCompletion {
  std::string status = {};
  std::string result_json = {};
  std::string error = {};
  std::string archive_json = {};
};

// One row of `run_archives`.
struct RunArchive {
  std::string run_id = {};
  std::string payload_json = {};
  std::string status = {};
  int64_t attempts = 0;
  std::optional<std::string> last_error = {};
  std::optional<std::string> next_attempt_at = {};
  std::string created_at = {};
  std::string updated_at = {};
  std::optional<std::string> completed_at = {};
  bool operator==(const RunArchive&) const = default;
};

// The JSON form of an outbox row: every key present, absent fields as null.
std::string RunArchiveJSON(const RunArchive& archive);

// The listing's filter; empty texts filter nothing.
struct RunFilter {
  std::string kind = {};
  std::string status = {};
  std::string agent_session_ref = {};
  int64_t limit = 0;        // below 1: 50; above 500: 500
  std::string cursor = {};  // "" for the first page
};

struct RunPage {
  std::vector<Run> runs = {};
  std::string next_cursor = {};  // "" on the last page
};

// The signed content of a run cursor: {"s":"runs","c":created_at,"i":id}.
struct RunCursor {
  std::string scope = {};
  std::string created_at = {};
  std::string id = {};
};

// The run ledger and its archive outbox over an open index: writes under the
// index's write token on its writer connection, reads on its reader pool
// without the token. A RunLedger borrows the DB, which must outlive it; it
// is cheap to make one per call. Thread-safe, like DB.
class RunLedger {
 public:
  explicit RunLedger(DB& db) : db_(db) {}
  RunLedger(const RunLedger&) = delete;
  RunLedger& operator=(const RunLedger&) = delete;

  // Validated plain insert without idempotency (waits for the token).
  base::Status InsertRun(const Run& run);
  struct AdmitResult {
    Run run;
    bool created = false;
  };
  // Idempotent admission under the write token, taken with `ctx`: a replay of
  // an id with a byte-equal fingerprint returns the stored run (created
  // false) whatever its state; another or no stored fingerprint is
  // kErrRunIdempotencyConflict; a pending or running run of the same kind on
  // the same non-empty agent session is kErrAgentSessionActiveRun. A new run
  // is returned as given (created true). When the context ends before the
  // token is taken its own error is returned; when it ends during the insert
  // and the row landed anyway, the stored row is returned as created.
  base::Result<AdmitResult> AdmitRun(const base::Context& ctx, const Run& candidate);
  // Status "running" and started_at now, whatever the status; unknown id:
  // kErrRunNotFound.
  base::Status MarkRunStarted(std::string_view id);
  // Stores a terminal state of a pending or running run and, with an archive
  // payload, its outbox row, in one transaction. A repeat identical to the
  // stored state (outbox included) succeeds and writes nothing; any other
  // completion of a finished run is kErrRunCompletionConflict.
  base::Status CompleteRun(std::string_view id, const RunCompletion& completion);
  // Each stores the text as given (an empty text stays empty, not NULL).
  base::Status SetRunAgentSessionRef(std::string_view id, std::string_view ref);
  base::Status SetRunTitle(std::string_view id, std::string_view title);
  // Through the reader pool; kErrRunNotFound when no row has the id.
  base::Result<Run> GetRun(std::string_view id);
  // Every pending or running run becomes "interrupted" (error "run
  // interrupted by process restart" where it had none), in one statement.
  base::Result<int64_t> ReconcileStaleRuns();
  // Newest first by (created_at, id), keyset paged with cursors signed with
  // the index's cursor secret.
  base::Result<RunPage> ListRuns(const RunFilter& filter);
  std::string EncodeRunCursor(std::string_view created_at, std::string_view id);
  // Every failure wraps kErrInvalidCursor.
  base::Result<RunCursor> DecodeRunCursor(std::string_view cursor);
  // The archive outbox. Due pending rows, earliest instant first (limit
  // below 1: 50; above 500: 500), read without the write token.
  base::Result<std::vector<RunArchive>> ListPendingRunArchives(int64_t limit);
  base::Result<RunArchive> GetRunArchive(std::string_view run_id);
  // A pending or failed row becomes pending and due now (attempts kept); a
  // completed row is returned unchanged.
  base::Result<RunArchive> RetryRunArchive(std::string_view run_id);
  // One more attempt on a pending row, due again at `next_attempt`.
  base::Status RecordRunArchiveFailure(std::string_view run_id, std::string_view error,
                                       timeutil::Time next_attempt);
  // A pending row becomes completed or failed; repeating the same target
  // succeeds without counting an attempt.
  base::Status MarkRunArchiveCompleted(std::string_view run_id);
  base::Status MarkRunArchiveFailed(std::string_view run_id, std::string_view error);
  // Runs after a successful run insert inside this ledger's AdmitRun; an
  // error it returns is taken as the insert's (tests cancel the caller's
  // context there).
  void SetRunInsertHookForTesting(std::function<base::Status()> hook);

 private:
  DB& db_;
  std::mutex hook_mu_;
  std::function<base::Status()> insert_hook_;  // guarded by hook_mu_
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_RUNS_H_
