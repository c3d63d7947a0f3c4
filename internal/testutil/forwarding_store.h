// A store for tests: every operation goes through to the wrapped store, and
// a test (or a test store such as a read-only view) overrides the few it
// needs to watch, slow down or refuse; reports it answers with report hooks
// (reports/report_table.h). As thread-safe as the wrapped store.
#ifndef TARNWICK_INTERNAL_TESTUTIL_FORWARDING_STORE_H_
#define TARNWICK_INTERNAL_TESTUTIL_FORWARDING_STORE_H_

#include "internal/db/store.h"
#include "internal/reports/report_table.h"

namespace tarnwick::testutil {
namespace forwarding_detail {

using namespace ::tarnwick::db;  // the store's own record names

class ForwardingStore : public db::Store, public reports::ReportHooks {
 public:
  explicit ForwardingStore(db::Store* inner) : inner_(inner) {}

  bool ReadOnly() const override { return inner_->ReadOnly(); }
  bool HasFTS() override { return inner_->HasFTS(); }
  void SetCursorSecret(std::string_view key) override { inner_->SetCursorSecret(key); }
  std::string EncodeCursor(std::string_view activity, std::string_view id, int64_t total) override {
    return inner_->EncodeCursor(activity, id, total);
  }
  base::Result<SessionCursor> DecodeCursor(std::string_view cursor) override {
    return inner_->DecodeCursor(cursor);
  }
  base::Result<SessionPage> ListSessions(const base::Context& ctx, const SessionFilter& filter) override {
    return inner_->ListSessions(ctx, filter);
  }
  base::Result<std::optional<Session>> GetSession(const base::Context& ctx, std::string_view id) override {
    return inner_->GetSession(ctx, id);
  }
  base::Result<std::optional<Session>> GetSessionFull(const base::Context& ctx,
                                                      std::string_view id) override {
    return inner_->GetSessionFull(ctx, id);
  }
  base::Result<std::vector<Session>> GetChildSessions(const base::Context& ctx,
                                                      std::string_view parent_id) override {
    return inner_->GetChildSessions(ctx, parent_id);
  }
  std::string GetSessionFilePath(std::string_view id) override { return inner_->GetSessionFilePath(id); }
  SessionVersion GetSessionVersion(std::string_view id) override { return inner_->GetSessionVersion(id); }
  base::Status UpsertSession(const Session& session) override { return inner_->UpsertSession(session); }
  base::Status RenameSession(std::string_view id, const std::optional<std::string>& name) override {
    return inner_->RenameSession(id, name);
  }
  base::Result<std::vector<ProjectInfo>> GetProjects(const base::Context& ctx, bool exclude_one_shot,
                                                     bool exclude_automated) override {
    return inner_->GetProjects(ctx, exclude_one_shot, exclude_automated);
  }
  base::Result<std::vector<ProjectCwd>> GetProjectCwds(const base::Context& ctx,
                                                       std::string_view exclude_under) override {
    return inner_->GetProjectCwds(ctx, exclude_under);
  }
  base::Result<std::vector<ProjectFilePath>> GetProjectFilePaths(const base::Context& ctx) override {
    return inner_->GetProjectFilePaths(ctx);
  }
  base::Result<std::vector<AgentInfo>> GetAgents(const base::Context& ctx, bool exclude_one_shot,
                                                 bool exclude_automated) override {
    return inner_->GetAgents(ctx, exclude_one_shot, exclude_automated);
  }
  base::Result<std::vector<std::string>> GetMachines(const base::Context& ctx, bool exclude_one_shot,
                                                     bool exclude_automated) override {
    return inner_->GetMachines(ctx, exclude_one_shot, exclude_automated);
  }
  base::Result<Stats> GetStats(const base::Context& ctx, bool exclude_one_shot,
                               bool exclude_automated) override {
    return inner_->GetStats(ctx, exclude_one_shot, exclude_automated);
  }
  base::Result<std::vector<Message>> GetMessages(const base::Context& ctx, std::string_view session_id,
                                                 int64_t from, int64_t limit, bool ascending) override {
    return inner_->GetMessages(ctx, session_id, from, limit, ascending);
  }
  base::Result<std::vector<Message>> GetAllMessages(const base::Context& ctx,
                                                    std::string_view session_id) override {
    return inner_->GetAllMessages(ctx, session_id);
  }
  base::Result<std::vector<SessionToolCall>> GetSessionToolCalls(const base::Context& ctx,
                                                                 std::string_view session_id) override {
    return inner_->GetSessionToolCalls(ctx, session_id);
  }
  base::Status ReplaceSessionMessages(std::string_view session_id,
                                      const std::vector<Message>& messages) override {
    return inner_->ReplaceSessionMessages(session_id, messages);
  }
  base::Status WriteSessionWithMessages(const Session& session,
                                        const std::vector<Message>& messages) override {
    return inner_->WriteSessionWithMessages(session, messages);
  }
  base::Result<SearchPage> Search(const base::Context& ctx, const SearchFilter& filter) override {
    return inner_->Search(ctx, filter);
  }
  base::Result<std::vector<int64_t>> SearchSession(const base::Context& ctx, std::string_view session_id,
                                                   std::string_view query) override {
    return inner_->SearchSession(ctx, session_id, query);
  }
  base::Result<ContentSearchPage> SearchContent(const base::Context& ctx,
                                                const ContentSearchFilter& filter) override {
    return inner_->SearchContent(ctx, filter);
  }
  base::Status SoftDeleteSession(std::string_view id) override { return inner_->SoftDeleteSession(id); }
  base::Result<int64_t> RestoreSession(std::string_view id) override { return inner_->RestoreSession(id); }
  base::Result<std::vector<Session>> ListTrashedSessions(const base::Context& ctx) override {
    return inner_->ListTrashedSessions(ctx);
  }
  base::Result<int64_t> DeleteSessionIfTrashed(std::string_view id) override {
    return inner_->DeleteSessionIfTrashed(id);
  }
  base::Result<int64_t> EmptyTrash() override { return inner_->EmptyTrash(); }
  base::Result<bool> StarSession(std::string_view id) override { return inner_->StarSession(id); }
  base::Status UnstarSession(std::string_view id) override { return inner_->UnstarSession(id); }
  base::Result<std::vector<std::string>> ListStarredSessionIDs(const base::Context& ctx) override {
    return inner_->ListStarredSessionIDs(ctx);
  }
  base::Status BulkStarSessions(const std::vector<std::string>& ids) override {
    return inner_->BulkStarSessions(ids);
  }
  base::Result<int64_t> PinMessage(std::string_view session_id, int64_t message_id,
                                   const std::optional<std::string>& note) override {
    return inner_->PinMessage(session_id, message_id, note);
  }
  base::Status UnpinMessage(std::string_view session_id, int64_t message_id) override {
    return inner_->UnpinMessage(session_id, message_id);
  }
  base::Result<std::vector<PinnedMessage>> ListPinnedMessages(const base::Context& ctx,
                                                              std::string_view session_id) override {
    return inner_->ListPinnedMessages(ctx, session_id);
  }
  base::Result<int64_t> InsertInsight(const Insight& insight) override {
    return inner_->InsertInsight(insight);
  }
  base::Result<std::vector<Insight>> ListInsights(const base::Context& ctx,
                                                  const InsightFilter& filter) override {
    return inner_->ListInsights(ctx, filter);
  }
  base::Result<std::optional<Insight>> GetInsight(const base::Context& ctx, int64_t id) override {
    return inner_->GetInsight(ctx, id);
  }
  base::Status DeleteInsight(int64_t id) override { return inner_->DeleteInsight(id); }
  base::Result<int64_t> InsertTask(const Task& task) override { return inner_->InsertTask(task); }
  base::Result<std::optional<Task>> GetTask(const base::Context& ctx, int64_t id) override {
    return inner_->GetTask(ctx, id);
  }
  base::Result<std::vector<TaskListItem>> ListTasks(const base::Context& ctx,
                                                    const TaskFilter& filter) override {
    return inner_->ListTasks(ctx, filter);
  }
  base::Status PatchTask(int64_t id, const TaskPatch& patch) override { return inner_->PatchTask(id, patch); }
  base::Result<int64_t> UpsertTaskByDedupeKey(const Task& task, const TaskPatch& patch) override {
    return inner_->UpsertTaskByDedupeKey(task, patch);
  }
  base::Status DeleteTask(int64_t id) override { return inner_->DeleteTask(id); }
  base::Status CopyTasksFrom(const std::string& old_db_path) override {
    return inner_->CopyTasksFrom(old_db_path);
  }
  base::Status BackfillInsightTasks() override { return inner_->BackfillInsightTasks(); }

  // Reports go through the report table to the wrapped store, but for those
  // a test answers itself with SetReportHook.
  db::Store* ReportTarget() override { return inner_; }

 protected:
  db::Store* const inner_;
};

// A store whose full-text search fails with the given error.
class FailingSearchStore final : public ForwardingStore {
 public:
  FailingSearchStore(db::Store* inner, base::Status error)
      : ForwardingStore(inner), error_(std::move(error)) {}
  base::Result<SearchPage> Search(const base::Context&, const SearchFilter&) override { return error_; }

 private:
  base::Status error_;
};

}  // namespace forwarding_detail

using forwarding_detail::FailingSearchStore;
using forwarding_detail::ForwardingStore;

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_FORWARDING_STORE_H_
