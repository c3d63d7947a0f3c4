// One-time backfills run while the index is opened, after the column
// migrations: each derives values that older editions did not store. All
// run on the writer connection and REQUIRE that the caller holds the write
// token; none takes a lock of its own. A marked backfill records a stats
// marker once it has completed and returns at once afterwards.
#ifndef TARNWICK_INTERNAL_DB_MIGRATE_BACKFILLS_H_
#define TARNWICK_INTERNAL_DB_MIGRATE_BACKFILLS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/markers.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

// The GROUP BY terms (over `messages`) that put the rows of one model
// response together, as parser::ResponseUsageKey keys them: the message id
// with the request id; a row without a message id is a group of its own.
// With MAX(output_tokens) per group each response counts once, by its
// largest record (parser::PreferUsage).
inline constexpr std::string_view kResponseGroupTerms =
    "CASE WHEN claude_message_id = '' THEN id END, claude_message_id, claude_request_id";

// Every backfill, in its fixed order; the first error ends the run.
base::Status RunBackfillsLocked(sql::Conn& conn);


base::Status backfillIsAutomatedLocked(sql::Conn& conn);
base::Status batchUpdateAutomated(sql::Conn& conn, const std::vector<std::string>& ids, int value);
base::Status backfillFactoryAggregateUsageLocked(sql::Conn& conn);
base::Status backfillSessionTokenRollupsLocked(sql::Conn& conn);

struct factoryUsageBackfillTokenUsage {
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cache_creation_tokens;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> thinking_tokens;
};

struct factoryUsageBackfillSettings {
  std::string model;
  std::optional<factoryUsageBackfillTokenUsage> token_usage;
};

// The settings file beside a Factory session file ("a.jsonl" ->
// "a.settings.json"); nullopt when it does not exist.
base::Result<std::optional<factoryUsageBackfillSettings>> readFactoryUsageBackfillSettings(
    std::string_view session_path);
base::Result<bool> backfillOneFactoryAggregateUsage(sql::Conn& conn, const std::string& id,
                                                    const std::string& path);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_MIGRATE_BACKFILLS_H_
