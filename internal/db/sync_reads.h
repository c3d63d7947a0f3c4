// Small reads of the stored sessions that the sync engine's skip checks run
// once per source file: one indexed lookup each, on the reader pool, without
// the derived values (tool-call count, cost) of the full session lookup.
// Thread-safe, like DB.
#ifndef TARNWICK_INTERNAL_DB_SYNC_READS_H_
#define TARNWICK_INTERNAL_DB_SYNC_READS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::db {

class DB;

// The project of the session with this id when it is stored and not in the
// trash (the rows the full session lookup answers); nullopt otherwise.
base::Result<std::optional<std::string>> StoredSessionProject(DB& db, std::string_view id);

// (message id, request id) of a model response.
using ResponseIds = std::pair<std::string, std::string>;

// For each of `responses` that stored messages of session `id` already carry
// output tokens for: the largest such count, keyed by
// parser::ResponseUsageKey. An append continues the session's totals from
// these (a response split across the stored end counts once).
base::Result<std::unordered_map<std::string, int64_t>> StoredResponseOutputs(
    DB& db, std::string_view id, std::span<const ResponseIds> responses);

// One tool call of the session's last assistant message, and whether a
// result is stored for it (one with an empty text cannot be told from none:
// `has_result` is then false).
struct StoredCall {
  std::string tool_use_id;
  bool has_result = false;
};
// The calls of the last assistant message of session `id` (by ordinal);
// empty when it has none or the session has no assistant message.
base::Result<std::vector<StoredCall>> StoredLastReplyCalls(DB& db, std::string_view id);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SYNC_READS_H_
