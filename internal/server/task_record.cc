/*
 * Writes task history on a best-effort basis and converts task payloads between JSON values,
 * stored text and API text. The three writers first ask the store for its writable local database
 * and quietly do nothing without one; database errors end in the log, not with the caller. Both
 * payload directions go through the same canonicaliser.
 */
#include "internal/server/task_record.h"

#include <nlohmann/json.hpp>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/store.h"
#include "internal/db/tasks.h"
#include "internal/runs/fingerprint.h"

namespace tarnwick::server {

std::optional<int64_t> RecordTask(db::Store& store, const db::Task& task) {
  // A read-only store keeps no task history: nothing to log.
  db::DB* local = store.WritableLocal();
  if (local == nullptr) return std::nullopt;
  auto id = db::InsertTask(*local, task);
  if (id.ok()) return *id;
  // A database that was handed out can still refuse the write as read-only; that refusal stays out
  // of the log.
  if (!id.status().Is(db::kErrReadOnly)) base::Logf("tasks: record failed: {}", id.status().message());
  return std::nullopt;
}

void PatchRecordedTask(db::Store& store, int64_t id, const db::TaskPatch& patch) {
  db::DB* local = store.WritableLocal();
  if (id < 1 || local == nullptr) return;
  base::Status st = db::PatchTask(*local, id, patch);
  if (!st.ok() && !st.Is(db::kErrReadOnly)) base::Logf("tasks: patch {} failed: {}", id, st.message());
}

std::optional<int64_t> UpsertRecordedTask(db::Store& store, const db::Task& task,
                                          const db::TaskPatch& patch) {
  db::DB* local = store.WritableLocal();
  if (local == nullptr) return std::nullopt;
  auto id = db::UpsertTaskByDedupeKey(*local, task, patch);
  if (id.ok()) return *id;
  if (!id.status().Is(db::kErrReadOnly)) base::Logf("tasks: upsert failed: {}", id.status().message());
  return std::nullopt;
}

std::optional<std::string> NullIfEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

base::Result<std::string> MarshalTaskPayload(const nlohmann::json& value) {
  std::string text;
  try {
    // Compact output with non-ASCII left as it is. The replace handler substitutes invalid UTF-8,
    // where the default handler would throw.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Errorf("invalid task payload: {}", e.what());
  }
  // Keys sorted by their bytes and strings re-escaped, numbers kept.
  auto canonical = runs::CanonicalJSON(text);
  if (!canonical.ok()) return base::Wrapf(canonical.status(), "invalid task payload");
  return canonical;
}

std::optional<std::string> DecodeTaskJSON(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  auto canonical = runs::CanonicalJSON(*stored);
  if (!canonical.ok()) {
    // Text that is not JSON is wrapped, so the caller still gets a valid JSON document and the
    // stored text stays visible.
    base::JsonWriter w;
    w.BeginObject().KV("raw", *stored).EndObject();
    return w.Take();
  }
  if (*canonical == "null") return std::nullopt;
  return std::move(canonical).value();
}

DiffCounts DiffLineCounts(std::string_view diff) {
  DiffCounts c;
  size_t start = 0;
  for (;;) {
    size_t end = diff.find('\n', start);
    std::string_view line =
        diff.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Headers are tested first because they also start with a single + or -.
    if (line.starts_with("+++") || line.starts_with("---")) {
      // A file header.
    } else if (line.starts_with('+')) {
      ++c.added;
    } else if (line.starts_with('-')) {
      ++c.removed;
    }
    // The piece after the last newline is examined too: "+a\n-b\n" splits into "+a", "-b" and "",
    // giving one added and one removed.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return c;
}

}  // namespace tarnwick::server
