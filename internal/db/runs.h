// The run ledger's records: one row of `runs` (Run), the terminal values of
// a completion (RunCompletion), one row of the archive outbox `run_archives`
// (RunArchive), and the listing's filter, page and cursor. Plain values; copy
// freely. The operations are methods of DB (db.h), in runs.cc,
// run_archives.cc and run_list.cc.
//
// Every time of both tables is written by the database's clock as
// strftime('%Y-%m-%dT%H:%M:%fZ','now') (fixed width, three fraction digits),
// except run_archives.next_attempt_at, which the program writes with
// timeutil::Format (up to nine fraction digits).
#ifndef TARNWICK_INTERNAL_DB_RUNS_H_
#define TARNWICK_INTERNAL_DB_RUNS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::db {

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

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_RUNS_H_
