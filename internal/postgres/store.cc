#include "internal/postgres/store.h"

#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/utf8.h"
#include "internal/postgres/conn.h"
#include "internal/postgres/timetext.h"

namespace tarnwick::postgres {

namespace {

constexpr size_t kCursorKeyBytes = 32;

}  // namespace

int64_t VersionHash(std::string_view text) {
  uint64_t v = 0;  // unsigned, so that the wrap-around is defined
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1;
    v = v * 31 + static_cast<uint64_t>(base::DecodeRune(text.substr(i), &n));
    i += n;
  }
  return static_cast<int64_t>(v);
}

base::Result<std::unique_ptr<Store>> Store::New(std::string_view url, std::string_view schema,
                                                bool allow_insecure) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Pool> pool, Open(url, schema, allow_insecure));
  std::unique_ptr<Store> s(new Store);
  s->pg_ = std::move(pool);
  // No command sets a key, so each process signs its cursors with its own.
  base::Result<std::string> key = base::RandomBytes(kCursorKeyBytes);
  if (!key.ok()) {
    (void)s->pg_->Close();
    return base::Status::Wrap(key.status(), "generating cursor key");
  }
  s->cursor_secret_ = std::move(key).value();
  return s;
}

Store::~Store() { (void)Close(); }

base::Status Store::Close() { return pg_ != nullptr ? pg_->Close() : base::Status::OK(); }

void Store::SetCursorSecret(std::string_view key) {
  std::unique_lock<std::shared_mutex> lock(cursor_mu_);
  cursor_secret_.assign(key.data(), key.size());
}

std::string Store::CursorSecret() const {
  std::shared_lock<std::shared_mutex> lock(cursor_mu_);
  return cursor_secret_;
}

db::SessionVersion Store::GetSessionVersion(std::string_view id) {
  base::Result<Rows> rows = pg_->Query(
      base::Context::Background(),
      "SELECT message_count, (EXTRACT(EPOCH FROM COALESCE(updated_at, created_at)) * 1000000)::bigint, "
      "COALESCE(updated_at, created_at) IS NULL FROM sessions WHERE id = $1 AND deleted_at IS NULL",
      {Param::Text(id)});
  if (!rows.ok() || rows->size() == 0 || rows->Bool(0, 2)) return db::SessionVersion{};
  const timeutil::Time t = timeutil::Time::FromUnixNanos(rows->Int(0, 1) * 1000);
  return db::SessionVersion{rows->Int(0, 0), VersionHash(FormatISO8601(t)), true};
}

// ---- Refused ----

base::Status Store::UpsertSession(const db::Session&) { return db::kErrReadOnly; }
base::Status Store::RenameSession(std::string_view, const std::optional<std::string>&) {
  return db::kErrReadOnly;
}
base::Status Store::ReplaceSessionMessages(std::string_view, const std::vector<db::Message>&) {
  return db::kErrReadOnly;
}
base::Status Store::WriteSessionWithMessages(const db::Session&, const std::vector<db::Message>&) {
  return db::kErrReadOnly;
}
base::Status Store::SoftDeleteSession(std::string_view) { return db::kErrReadOnly; }
base::Result<int64_t> Store::RestoreSession(std::string_view) { return db::kErrReadOnly; }
base::Result<int64_t> Store::DeleteSessionIfTrashed(std::string_view) { return db::kErrReadOnly; }
base::Result<int64_t> Store::EmptyTrash() { return db::kErrReadOnly; }
base::Result<bool> Store::StarSession(std::string_view) { return db::kErrReadOnly; }
base::Status Store::UnstarSession(std::string_view) { return db::kErrReadOnly; }
base::Status Store::BulkStarSessions(const std::vector<std::string>&) { return db::kErrReadOnly; }
base::Result<int64_t> Store::PinMessage(std::string_view, int64_t, const std::optional<std::string>&) {
  return db::kErrReadOnly;
}
base::Status Store::UnpinMessage(std::string_view, int64_t) { return db::kErrReadOnly; }
base::Result<int64_t> Store::InsertInsight(const db::Insight&) { return db::kErrReadOnly; }
base::Status Store::DeleteInsight(int64_t) { return db::kErrReadOnly; }
base::Result<int64_t> Store::InsertTask(const db::Task&) { return db::kErrReadOnly; }
base::Status Store::PatchTask(int64_t, const db::TaskPatch&) { return db::kErrReadOnly; }
base::Result<int64_t> Store::UpsertTaskByDedupeKey(const db::Task&, const db::TaskPatch&) {
  return db::kErrReadOnly;
}
base::Status Store::DeleteTask(int64_t) { return db::kErrReadOnly; }
base::Status Store::CopyTasksFrom(const std::string&) { return db::kErrReadOnly; }
base::Status Store::BackfillInsightTasks() { return db::kErrReadOnly; }

// ---- Empty ----

std::string Store::GetSessionFilePath(std::string_view) { return ""; }
base::Result<std::vector<db::ProjectCwd>> Store::GetProjectCwds(const base::Context&, std::string_view) {
  return std::vector<db::ProjectCwd>{};
}
base::Result<std::vector<db::ProjectFilePath>> Store::GetProjectFilePaths(const base::Context&) {
  return std::vector<db::ProjectFilePath>{};
}
base::Result<std::vector<db::Session>> Store::ListTrashedSessions(const base::Context&) {
  return std::vector<db::Session>{};
}
base::Result<std::vector<std::string>> Store::ListStarredSessionIDs(const base::Context&) {
  return std::vector<std::string>{};
}
base::Result<std::vector<db::PinnedMessage>> Store::ListPinnedMessages(const base::Context&,
                                                                       std::string_view) {
  return std::vector<db::PinnedMessage>{};
}
base::Result<std::vector<db::Insight>> Store::ListInsights(const base::Context&, const db::InsightFilter&) {
  return std::vector<db::Insight>{};
}
base::Result<std::optional<db::Insight>> Store::GetInsight(const base::Context&, int64_t) {
  return std::optional<db::Insight>{};
}
base::Result<std::optional<db::Task>> Store::GetTask(const base::Context&, int64_t) {
  return std::optional<db::Task>{};
}
base::Result<std::vector<db::TaskListItem>> Store::ListTasks(const base::Context&, const db::TaskFilter&) {
  return std::vector<db::TaskListItem>{};
}
}  // namespace tarnwick::postgres
