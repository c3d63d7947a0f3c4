// A read-only view of an index for tests of the server's read-only mode: it
// reads through the wrapped store and refuses every write with
// db::kErrReadOnly, as the shared team view's store does. Like that store it
// answers the reports it does not compute (investigation ratio, shell
// patterns, token economics, file hotspots, the three governance reports)
// with empty records, and the usage reports with db::kErrReadOnly. As thread-safe as
// the wrapped store.
#ifndef TARNWICK_INTERNAL_SERVER_READ_ONLY_STORE_TEST_UTIL_H_
#define TARNWICK_INTERNAL_SERVER_READ_ONLY_STORE_TEST_UTIL_H_

#include "internal/db/store.h"

namespace tarnwick::server::testing {
namespace read_only_detail {

using namespace ::tarnwick::db;  // the store's own record names

class ReadOnlyStore final : public db::Store {
 public:
  // `fts` false: the view also lacks full-text search.
  explicit ReadOnlyStore(db::Store* inner, bool fts = true) : inner_(inner), fts_(fts) {}

  bool ReadOnly() const override { return true; }
  bool HasFTS() override { return fts_ && inner_->HasFTS(); }
  void SetCursorSecret(std::string_view key) override { return inner_->SetCursorSecret(key); }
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
  base::Status UpsertSession(const Session&) override { return db::kErrReadOnly; }
  base::Status RenameSession(std::string_view, const std::optional<std::string>&) override {
    return db::kErrReadOnly;
  }
  base::Result<std::vector<ProjectInfo>> GetProjects(const base::Context& ctx, bool exclude_one_shot,
                                                     bool exclude_automated) override {
    return inner_->GetProjects(ctx, exclude_one_shot, exclude_automated);
  }
  base::Result<std::vector<ProjectCwd>> GetProjectCwds(const base::Context& ctx) override {
    return inner_->GetProjectCwds(ctx);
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
  base::Status ReplaceSessionMessages(std::string_view, const std::vector<Message>&) override {
    return db::kErrReadOnly;
  }
  base::Status WriteSessionWithMessages(const Session&, const std::vector<Message>&) override {
    return db::kErrReadOnly;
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
  base::Status SoftDeleteSession(std::string_view) override { return db::kErrReadOnly; }
  base::Result<int64_t> RestoreSession(std::string_view) override { return db::kErrReadOnly; }
  base::Result<std::vector<Session>> ListTrashedSessions(const base::Context& ctx) override {
    return inner_->ListTrashedSessions(ctx);
  }
  base::Result<int64_t> DeleteSessionIfTrashed(std::string_view) override { return db::kErrReadOnly; }
  base::Result<int64_t> EmptyTrash() override { return db::kErrReadOnly; }
  base::Result<bool> StarSession(std::string_view) override { return db::kErrReadOnly; }
  base::Status UnstarSession(std::string_view) override { return db::kErrReadOnly; }
  base::Result<std::vector<std::string>> ListStarredSessionIDs(const base::Context& ctx) override {
    return inner_->ListStarredSessionIDs(ctx);
  }
  base::Status BulkStarSessions(const std::vector<std::string>&) override { return db::kErrReadOnly; }
  base::Result<int64_t> PinMessage(std::string_view, int64_t, const std::optional<std::string>&) override {
    return db::kErrReadOnly;
  }
  base::Status UnpinMessage(std::string_view, int64_t) override { return db::kErrReadOnly; }
  base::Result<std::vector<PinnedMessage>> ListPinnedMessages(const base::Context& ctx,
                                                              std::string_view session_id) override {
    return inner_->ListPinnedMessages(ctx, session_id);
  }
  base::Result<int64_t> InsertInsight(const Insight&) override { return db::kErrReadOnly; }
  base::Result<std::vector<Insight>> ListInsights(const base::Context& ctx,
                                                  const InsightFilter& filter) override {
    return inner_->ListInsights(ctx, filter);
  }
  base::Result<std::optional<Insight>> GetInsight(const base::Context& ctx, int64_t id) override {
    return inner_->GetInsight(ctx, id);
  }
  base::Status DeleteInsight(int64_t) override { return db::kErrReadOnly; }
  base::Result<int64_t> InsertTask(const Task&) override { return db::kErrReadOnly; }
  base::Result<std::optional<Task>> GetTask(const base::Context& ctx, int64_t id) override {
    return inner_->GetTask(ctx, id);
  }
  base::Result<std::vector<TaskListItem>> ListTasks(const base::Context& ctx,
                                                    const TaskFilter& filter) override {
    return inner_->ListTasks(ctx, filter);
  }
  base::Status PatchTask(int64_t, const TaskPatch&) override { return db::kErrReadOnly; }
  base::Result<int64_t> UpsertTaskByDedupeKey(const Task&, const TaskPatch&) override {
    return db::kErrReadOnly;
  }
  base::Status DeleteTask(int64_t) override { return db::kErrReadOnly; }
  base::Status CopyTasksFrom(const std::string&) override { return db::kErrReadOnly; }
  base::Status BackfillInsightTasks() override { return db::kErrReadOnly; }
  base::Result<AnalyticsSummary> GetAnalyticsSummary(const base::Context& ctx,
                                                     const AnalyticsFilter& f) override {
    return inner_->GetAnalyticsSummary(ctx, f);
  }
  base::Result<ActivityResponse> GetAnalyticsActivity(const base::Context& ctx, const AnalyticsFilter& f,
                                                      std::string_view granularity) override {
    return inner_->GetAnalyticsActivity(ctx, f, granularity);
  }
  base::Result<HeatmapResponse> GetAnalyticsHeatmap(const base::Context& ctx, const AnalyticsFilter& f,
                                                    std::string_view metric) override {
    return inner_->GetAnalyticsHeatmap(ctx, f, metric);
  }
  base::Result<HourOfWeekResponse> GetAnalyticsHourOfWeek(const base::Context& ctx,
                                                          const AnalyticsFilter& f) override {
    return inner_->GetAnalyticsHourOfWeek(ctx, f);
  }
  base::Result<ProjectsAnalyticsResponse> GetAnalyticsProjects(const base::Context& ctx,
                                                               const AnalyticsFilter& f) override {
    return inner_->GetAnalyticsProjects(ctx, f);
  }
  base::Result<SessionShapeResponse> GetAnalyticsSessionShape(const base::Context& ctx,
                                                              const AnalyticsFilter& f) override {
    return inner_->GetAnalyticsSessionShape(ctx, f);
  }
  base::Result<ToolsAnalyticsResponse> GetAnalyticsTools(const base::Context& ctx,
                                                         const AnalyticsFilter& f) override {
    return inner_->GetAnalyticsTools(ctx, f);
  }
  base::Result<SkillsAnalyticsResponse> GetAnalyticsSkills(const base::Context& ctx,
                                                           const AnalyticsFilter& f) override {
    return inner_->GetAnalyticsSkills(ctx, f);
  }
  base::Result<SignalsAnalyticsResponse> GetAnalyticsSignals(const base::Context& ctx,
                                                             const AnalyticsFilter& f) override {
    return inner_->GetAnalyticsSignals(ctx, f);
  }
  base::Result<VelocityResponse> GetAnalyticsVelocity(const base::Context& ctx,
                                                      const AnalyticsFilter& f) override {
    return inner_->GetAnalyticsVelocity(ctx, f);
  }
  base::Result<TopSessionsResponse> GetAnalyticsTopSessions(const base::Context& ctx,
                                                            const AnalyticsFilter& f,
                                                            std::string_view metric) override {
    return inner_->GetAnalyticsTopSessions(ctx, f, metric);
  }
  base::Result<InvestigationRatioResponse> GetAnalyticsInvestigationRatio(const base::Context&,
                                                                          const AnalyticsFilter&) override {
    return InvestigationRatioResponse{};
  }
  base::Result<BashPatternsResponse> GetAnalyticsBashPatterns(const base::Context&,
                                                              const AnalyticsFilter&) override {
    return BashPatternsResponse{};
  }
  base::Result<TokenEconomicsResponse> GetAnalyticsTokenEconomics(const base::Context&,
                                                                  const AnalyticsFilter&) override {
    return TokenEconomicsResponse{};
  }
  base::Result<FileHotspotsResponse> GetAnalyticsFileHotspots(const base::Context&,
                                                              const AnalyticsFilter&) override {
    return FileHotspotsResponse{};
  }
  base::Result<GovernanceResponse> GetAnalyticsGovernance(const base::Context&,
                                                          const GovernanceFilter&) override {
    return GovernanceResponse{};
  }
  base::Result<SecurityGovernanceResponse> GetAnalyticsSecurityGovernance(const base::Context&,
                                                                          const AnalyticsFilter&) override {
    return SecurityGovernanceResponse{};
  }
  base::Result<TrustGovernanceResponse> GetAnalyticsTrustGovernance(const base::Context&,
                                                                    const AnalyticsFilter&) override {
    return TrustGovernanceResponse{};
  }
  base::Result<DailyUsageResult> GetDailyUsage(const base::Context&, const UsageFilter&) override {
    return db::kErrReadOnly;
  }
  base::Result<std::vector<TopSessionEntry>> GetTopSessionsByCost(const base::Context&, const UsageFilter&,
                                                                  int64_t) override {
    return db::kErrReadOnly;
  }
  base::Result<UsageSessionCounts> GetUsageSessionCounts(const base::Context&, const UsageFilter&) override {
    return db::kErrReadOnly;
  }
  base::Result<std::optional<SessionUsage>> GetSessionUsage(const base::Context& ctx,
                                                            std::string_view session_id) override {
    return inner_->GetSessionUsage(ctx, session_id);
  }
  base::Result<std::optional<SessionActivityResponse>> GetSessionActivity(
      const base::Context& ctx, std::string_view session_id) override {
    return inner_->GetSessionActivity(ctx, session_id);
  }
  base::Result<std::optional<SessionTiming>> GetSessionTiming(const base::Context& ctx,
                                                              std::string_view session_id) override {
    return inner_->GetSessionTiming(ctx, session_id);
  }

 private:
  db::Store* inner_;
  bool fts_;
};

}  // namespace read_only_detail

using read_only_detail::ReadOnlyStore;

}  // namespace tarnwick::server::testing

#endif  // TARNWICK_INTERNAL_SERVER_READ_ONLY_STORE_TEST_UTIL_H_
