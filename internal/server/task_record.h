// Recording long jobs in the task history, for any handler: the writes
// never fail the job that makes them. A refusal of the read-only store is
// silent; any other failure is logged and reported only as "no task".
// Stateless; safe from any thread (the store serialises its own writes).
#ifndef TARNWICK_INTERNAL_SERVER_TASK_RECORD_H_
#define TARNWICK_INTERNAL_SERVER_TASK_RECORD_H_

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/db/tasks.h"

namespace tarnwick::db {
class Store;
}  // namespace tarnwick::db

namespace tarnwick::server {

// Inserts the task; its id, or nullopt after logging "tasks: record
// failed: <error>".
std::optional<int64_t> RecordTask(db::Store& store, const db::Task& task);
// Does nothing for an id below 1 (a task that RecordTask failed to make);
// a failure is logged "tasks: patch <id> failed: <error>".
void PatchRecordedTask(db::Store& store, int64_t id, const db::TaskPatch& patch);
// Upsert by the task's kind and dedupe key; failures are logged "tasks:
// upsert failed: <error>".
std::optional<int64_t> UpsertRecordedTask(db::Store& store, const db::Task& task, const db::TaskPatch& patch);

// A text column's value: nullopt (NULL) for the empty text.
std::optional<std::string> NullIfEmpty(std::string_view text);

// The stored form of a params, summary or result object: compact, keys in
// ascending byte order, numbers as written, <, > and & as \u escapes,
// invalid UTF-8 replaced. Failure: "invalid task payload: <cause>".
base::Result<std::string> MarshalTaskPayload(const nlohmann::json& value);

// A stored JSON column as the API sends it: nullopt when absent, empty or
// the JSON null; the canonical form above when it is JSON; else the object
// {"raw": text}.
std::optional<std::string> DecodeTaskJSON(const std::optional<std::string>& stored);

// Added and removed lines of a unified diff; "+++" and "---" file headers
// are not counted.
struct DiffCounts {
  int64_t added = 0;
  int64_t removed = 0;
  bool operator==(const DiffCounts&) const = default;
};
DiffCounts DiffLineCounts(std::string_view diff);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_TASK_RECORD_H_
