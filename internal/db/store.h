// Store: the storage operations through which the HTTP server, the MCP
// server, the chat-export importers, insight prompt building, the local
// read-only tools and the run runtime reach the index.
//
// Two implementations: DB (the local SQLite index, which performs every
// operation) and the read-only PostgreSQL store of the shared team view,
// which refuses writes with kErrReadOnly. Implementations are thread-safe:
// any number of threads may call any operation at once. The reports are not
// operations of a store: each is a function of its own, and the report table
// (internal/reports/report_table.h) asks the one that serves a store.
//
// Conventions: operations that take a Context only read, and honour it;
// operations that change data take none and run to their end. Failures are
// errors wrapping their cause behind a lower-case context. A lookup of one
// row that finds nothing answers nullopt (or not found) without an error.
#ifndef TARNWICK_INTERNAL_DB_STORE_H_
#define TARNWICK_INTERNAL_DB_STORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/records.h"
#include "internal/db/store_types.h"
#include "internal/db/tasks.h"

namespace tarnwick::db {

// The one error by which a read-only store refuses an operation ("not
// available in remote mode"); compare with Status::Is. DB never returns it.
extern const base::Status kErrReadOnly;

// True when `st` is Store::WriteSessionWithMessages' failure of the
// messages ("replacing messages: ..."), after the session row was written.
bool IsMessagesWriteFailure(const base::Status& st);

class Store {
 public:
  virtual ~Store() = default;

  // ---- Handle, paging and capabilities ----
  virtual bool ReadOnly() const = 0;
  virtual bool HasFTS() = 0;
  virtual void SetCursorSecret(std::string_view key) = 0;
  // total: 0 when not carried.
  virtual std::string EncodeCursor(std::string_view activity, std::string_view id, int64_t total) = 0;
  // Errors wrap kErrInvalidCursor.
  virtual base::Result<SessionCursor> DecodeCursor(std::string_view cursor) = 0;

  // ---- Sessions ----
  virtual base::Result<SessionPage> ListSessions(const base::Context& ctx, const SessionFilter& filter) = 0;
  virtual base::Result<std::optional<Session>> GetSession(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<std::optional<Session>> GetSessionFull(const base::Context& ctx,
                                                              std::string_view id) = 0;
  virtual base::Result<std::vector<Session>> GetChildSessions(const base::Context& ctx,
                                                              std::string_view parent_id) = 0;
  // "" when the session is unknown or has no source path.
  virtual std::string GetSessionFilePath(std::string_view id) = 0;
  virtual SessionVersion GetSessionVersion(std::string_view id) = 0;
  // kErrSessionExcluded (returned as it is) for a permanently deleted id.
  virtual base::Status UpsertSession(const Session& session) = 0;
  // nullopt clears the name.
  virtual base::Status RenameSession(std::string_view id, const std::optional<std::string>& name) = 0;

  // ---- Catalogue and totals ----
  virtual base::Result<std::vector<ProjectInfo>> GetProjects(const base::Context& ctx, bool exclude_one_shot,
                                                             bool exclude_automated) = 0;
  // The (project, working directory) pairs of live sessions, most recently
  // active first. Sessions whose file path begins with `exclude_under` (when
  // not empty) count as absent, so that files from outside, such as
  // uploaded ones, cannot name a directory.
  virtual base::Result<std::vector<ProjectCwd>> GetProjectCwds(const base::Context& ctx,
                                                               std::string_view exclude_under) = 0;
  virtual base::Result<std::vector<ProjectFilePath>> GetProjectFilePaths(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<AgentInfo>> GetAgents(const base::Context& ctx, bool exclude_one_shot,
                                                         bool exclude_automated) = 0;
  virtual base::Result<std::vector<std::string>> GetMachines(const base::Context& ctx, bool exclude_one_shot,
                                                             bool exclude_automated) = 0;
  virtual base::Result<Stats> GetStats(const base::Context& ctx, bool exclude_one_shot,
                                       bool exclude_automated) = 0;

  // ---- Messages ----
  // One page from ordinal `from` (inclusive), upwards or downwards; limit
  // outside 1..1000 means 100. Tool calls and their events are attached. An
  // empty result means "no messages" (the API writes it as null).
  virtual base::Result<std::vector<Message>> GetMessages(const base::Context& ctx,
                                                         std::string_view session_id, int64_t from,
                                                         int64_t limit, bool ascending) = 0;
  virtual base::Result<std::vector<Message>> GetAllMessages(const base::Context& ctx,
                                                            std::string_view session_id) = 0;
  virtual base::Result<std::vector<SessionToolCall>> GetSessionToolCalls(const base::Context& ctx,
                                                                         std::string_view session_id) = 0;
  virtual base::Status ReplaceSessionMessages(std::string_view session_id,
                                              const std::vector<Message>& messages) = 0;
  // UpsertSession and ReplaceSessionMessages in one transaction: nothing is
  // written when either fails. A failure of the messages, after the row,
  // is one for which IsMessagesWriteFailure is true.
  virtual base::Status WriteSessionWithMessages(const Session& session,
                                                const std::vector<Message>& messages) = 0;

  // ---- Search ----
  virtual base::Result<SearchPage> Search(const base::Context& ctx, const SearchFilter& filter) = 0;
  virtual base::Result<std::vector<int64_t>> SearchSession(const base::Context& ctx,
                                                           std::string_view session_id,
                                                           std::string_view query) = 0;
  virtual base::Result<ContentSearchPage> SearchContent(const base::Context& ctx,
                                                        const ContentSearchFilter& filter) = 0;

  // ---- Trash ----
  virtual base::Status SoftDeleteSession(std::string_view id) = 0;
  virtual base::Result<int64_t> RestoreSession(std::string_view id) = 0;
  virtual base::Result<std::vector<Session>> ListTrashedSessions(const base::Context& ctx) = 0;
  virtual base::Result<int64_t> DeleteSessionIfTrashed(std::string_view id) = 0;
  virtual base::Result<int64_t> EmptyTrash() = 0;

  // ---- Stars and pins ----
  virtual base::Result<bool> StarSession(std::string_view id) = 0;
  virtual base::Status UnstarSession(std::string_view id) = 0;
  virtual base::Result<std::vector<std::string>> ListStarredSessionIDs(const base::Context& ctx) = 0;
  virtual base::Status BulkStarSessions(const std::vector<std::string>& ids) = 0;
  // 0 when the message is not in that session.
  virtual base::Result<int64_t> PinMessage(std::string_view session_id, int64_t message_id,
                                           const std::optional<std::string>& note) = 0;
  virtual base::Status UnpinMessage(std::string_view session_id, int64_t message_id) = 0;
  // session_id "" lists pins across sessions.
  virtual base::Result<std::vector<PinnedMessage>> ListPinnedMessages(const base::Context& ctx,
                                                                      std::string_view session_id) = 0;

  // ---- Insights ----
  virtual base::Result<int64_t> InsertInsight(const Insight& insight) = 0;
  virtual base::Result<std::vector<Insight>> ListInsights(const base::Context& ctx,
                                                          const InsightFilter& filter) = 0;
  virtual base::Result<std::optional<Insight>> GetInsight(const base::Context& ctx, int64_t id) = 0;
  virtual base::Status DeleteInsight(int64_t id) = 0;

  // ---- Task history ----
  virtual base::Result<int64_t> InsertTask(const Task& task) = 0;
  virtual base::Result<std::optional<Task>> GetTask(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<std::vector<TaskListItem>> ListTasks(const base::Context& ctx,
                                                            const TaskFilter& filter) = 0;
  virtual base::Status PatchTask(int64_t id, const TaskPatch& patch) = 0;
  virtual base::Result<int64_t> UpsertTaskByDedupeKey(const Task& task, const TaskPatch& patch) = 0;
  virtual base::Status DeleteTask(int64_t id) = 0;
  virtual base::Status CopyTasksFrom(const std::string& old_db_path) = 0;
  virtual base::Status BackfillInsightTasks() = 0;
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_STORE_H_
