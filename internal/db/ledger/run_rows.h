// Row readers shared by the run ledger's sources (package-internal).
#ifndef TARNWICK_INTERNAL_DB_LEDGER_RUN_ROWS_H_
#define TARNWICK_INTERNAL_DB_LEDGER_RUN_ROWS_H_

#include <optional>
#include <string_view>

#include "internal/base/status.h"
#include "internal/db/runs.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

// The fifteen columns of `runs`, in the table's order.
inline constexpr std::string_view kRunColumns =
    "id, kind, backend, skill_slug, status, title, project, params_json, request_fingerprint, result_json, "
    "error, agent_session_ref, created_at, started_at, completed_at";

// The nine columns of `run_archives`, in the table's order.
inline constexpr std::string_view kRunArchiveColumns =
    "run_id, payload_json, status, attempts, last_error, next_attempt_at, created_at, updated_at, "
    "completed_at";

// Reads the current row of a statement that selected kRunColumns.
base::Status ScanRunRow(const sql::Stmt& stmt, Run* run);
// Reads the current row of a statement that selected kRunArchiveColumns.
base::Status ScanRunArchiveRow(const sql::Stmt& stmt, RunArchive* archive);
// One run by id on `conn`; nullopt when no row has it.
base::Result<std::optional<Run>> ReadRunByID(sql::Conn& conn, std::string_view id);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_LEDGER_RUN_ROWS_H_
