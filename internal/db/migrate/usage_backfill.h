// Fills in the usage of Claude Code assistant messages stored before the
// usage columns existed: from the session files themselves, and from the
// earlier edition's database. Both run on the writer connection while the
// index is opened and REQUIRE that the caller holds the write token.
#ifndef TARNWICK_INTERNAL_DB_MIGRATE_USAGE_BACKFILL_H_
#define TARNWICK_INTERNAL_DB_MIGRATE_USAGE_BACKFILL_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/db/sql/sqlite.h"
#include "internal/parser/model.h"

namespace tarnwick::db {

base::Status backfillClaudeMessageUsageLocked(sql::Conn& conn);
base::Status backfillClaudeUsageFromVantorelLocked(sql::Conn& conn);
base::Status backfillClaudeUsageFromVantorelPathLocked(sql::Conn& conn, const std::string& path,
                                                       std::string_view marker_key);
// ~/.vantorel/sessions.db, or "" when the home directory is unknown.
std::string vantorelSessionsDBPath();

base::Result<int64_t> backfillOneClaudeUsageSession(sql::Conn& conn, const parser::ParseResult& result);
// The session's output total and context peak from its messages' known
// counts; a roll-up with no known message keeps the stored value and flag.
base::Status recomputeSessionTokenRollup(sql::Conn& conn, std::string_view session_id);
base::Result<std::set<std::string>> attachedTableColumns(sql::Conn& conn, std::string_view alias,
                                                         std::string_view table);
std::string vantorelClaudeUsageQuery(const std::set<std::string>& message_columns,
                                     const std::set<std::string>& session_columns);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_MIGRATE_USAGE_BACKFILL_H_
