// Store operations whose code lands with the session list, lookups,
// catalogue, search, trash, stars and pins, insights, the task ledger and the
// analytics reports. Each answers with an error naming itself until then.
#include "internal/db/db.h"

namespace tarnwick::db {

namespace {

base::Status NotImplemented(std::string_view operation) {
  return base::Errorf("{}: not implemented", operation);
}

}  // namespace

std::string DB::EncodeCursor(std::string_view /*activity*/, std::string_view /*id*/, int64_t /*total*/) {
  return std::string();
}

base::Result<SessionCursor> DB::DecodeCursor(std::string_view /*cursor*/) {
  return NotImplemented("DecodeCursor");
}

base::Result<SessionPage> DB::ListSessions(const base::Context& /*ctx*/, const SessionFilter& /*filter*/) {
  return NotImplemented("ListSessions");
}

base::Result<std::optional<Session>> DB::GetSession(const base::Context& /*ctx*/, std::string_view /*id*/) {
  return NotImplemented("GetSession");
}

base::Result<std::optional<Session>> DB::GetSessionFull(const base::Context& /*ctx*/,
                                                        std::string_view /*id*/) {
  return NotImplemented("GetSessionFull");
}

base::Result<std::vector<Session>> DB::GetChildSessions(const base::Context& /*ctx*/,
                                                        std::string_view /*parent_id*/) {
  return NotImplemented("GetChildSessions");
}

base::Status DB::RenameSession(std::string_view /*id*/, const std::optional<std::string>& /*name*/) {
  return NotImplemented("RenameSession");
}

base::Result<std::vector<ProjectInfo>> DB::GetProjects(const base::Context& /*ctx*/,
                                                       bool /*exclude_one_shot*/,
                                                       bool /*exclude_automated*/) {
  return NotImplemented("GetProjects");
}

base::Result<std::vector<ProjectCwd>> DB::GetProjectCwds(const base::Context& /*ctx*/) {
  return NotImplemented("GetProjectCwds");
}

base::Result<std::vector<ProjectFilePath>> DB::GetProjectFilePaths(const base::Context& /*ctx*/) {
  return NotImplemented("GetProjectFilePaths");
}

base::Result<std::vector<AgentInfo>> DB::GetAgents(const base::Context& /*ctx*/, bool /*exclude_one_shot*/,
                                                   bool /*exclude_automated*/) {
  return NotImplemented("GetAgents");
}

base::Result<std::vector<std::string>> DB::GetMachines(const base::Context& /*ctx*/,
                                                       bool /*exclude_one_shot*/,
                                                       bool /*exclude_automated*/) {
  return NotImplemented("GetMachines");
}

base::Result<Stats> DB::GetStats(const base::Context& /*ctx*/, bool /*exclude_one_shot*/,
                                 bool /*exclude_automated*/) {
  return NotImplemented("GetStats");
}

base::Result<SearchPage> DB::Search(const base::Context& /*ctx*/, const SearchFilter& /*filter*/) {
  return NotImplemented("Search");
}

base::Result<std::vector<int64_t>> DB::SearchSession(const base::Context& /*ctx*/,
                                                     std::string_view /*session_id*/,
                                                     std::string_view /*query*/) {
  return NotImplemented("SearchSession");
}

base::Result<ContentSearchPage> DB::SearchContent(const base::Context& /*ctx*/,
                                                  const ContentSearchFilter& /*filter*/) {
  return NotImplemented("SearchContent");
}

base::Status DB::SoftDeleteSession(std::string_view /*id*/) { return NotImplemented("SoftDeleteSession"); }

base::Result<int64_t> DB::RestoreSession(std::string_view /*id*/) { return NotImplemented("RestoreSession"); }

base::Result<std::vector<Session>> DB::ListTrashedSessions(const base::Context& /*ctx*/) {
  return NotImplemented("ListTrashedSessions");
}

base::Result<int64_t> DB::DeleteSessionIfTrashed(std::string_view /*id*/) {
  return NotImplemented("DeleteSessionIfTrashed");
}

base::Result<int64_t> DB::EmptyTrash() { return NotImplemented("EmptyTrash"); }

base::Result<bool> DB::StarSession(std::string_view /*id*/) { return NotImplemented("StarSession"); }

base::Status DB::UnstarSession(std::string_view /*id*/) { return NotImplemented("UnstarSession"); }

base::Result<std::vector<std::string>> DB::ListStarredSessionIDs(const base::Context& /*ctx*/) {
  return NotImplemented("ListStarredSessionIDs");
}

base::Status DB::BulkStarSessions(const std::vector<std::string>& /*ids*/) {
  return NotImplemented("BulkStarSessions");
}

base::Result<int64_t> DB::PinMessage(std::string_view /*session_id*/, int64_t /*message_id*/,
                                     const std::optional<std::string>& /*note*/) {
  return NotImplemented("PinMessage");
}

base::Status DB::UnpinMessage(std::string_view /*session_id*/, int64_t /*message_id*/) {
  return NotImplemented("UnpinMessage");
}

base::Result<std::vector<PinnedMessage>> DB::ListPinnedMessages(const base::Context& /*ctx*/,
                                                                std::string_view /*session_id*/) {
  return NotImplemented("ListPinnedMessages");
}

base::Result<int64_t> DB::InsertInsight(const Insight& /*insight*/) {
  return NotImplemented("InsertInsight");
}

base::Result<std::vector<Insight>> DB::ListInsights(const base::Context& /*ctx*/,
                                                    const InsightFilter& /*filter*/) {
  return NotImplemented("ListInsights");
}

base::Result<std::optional<Insight>> DB::GetInsight(const base::Context& /*ctx*/, int64_t /*id*/) {
  return NotImplemented("GetInsight");
}

base::Status DB::DeleteInsight(int64_t /*id*/) { return NotImplemented("DeleteInsight"); }

base::Result<int64_t> DB::InsertTask(const Task& /*task*/) { return NotImplemented("InsertTask"); }

base::Result<std::optional<Task>> DB::GetTask(const base::Context& /*ctx*/, int64_t /*id*/) {
  return NotImplemented("GetTask");
}

base::Result<std::vector<TaskListItem>> DB::ListTasks(const base::Context& /*ctx*/,
                                                      const TaskFilter& /*filter*/) {
  return NotImplemented("ListTasks");
}

base::Status DB::PatchTask(int64_t /*id*/, const TaskPatch& /*patch*/) { return NotImplemented("PatchTask"); }

base::Result<int64_t> DB::UpsertTaskByDedupeKey(const Task& /*task*/, const TaskPatch& /*patch*/) {
  return NotImplemented("UpsertTaskByDedupeKey");
}

base::Status DB::DeleteTask(int64_t /*id*/) { return NotImplemented("DeleteTask"); }

base::Status DB::CopyTasksFrom(const std::string& /*old_db_path*/) { return NotImplemented("CopyTasksFrom"); }

base::Result<AnalyticsSummary> DB::GetAnalyticsSummary(const base::Context& /*ctx*/,
                                                       const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsSummary");
}

base::Result<ActivityResponse> DB::GetAnalyticsActivity(const base::Context& /*ctx*/,
                                                        const AnalyticsFilter& /*f*/,
                                                        std::string_view /*granularity*/) {
  return NotImplemented("GetAnalyticsActivity");
}

base::Result<HeatmapResponse> DB::GetAnalyticsHeatmap(const base::Context& /*ctx*/,
                                                      const AnalyticsFilter& /*f*/,
                                                      std::string_view /*metric*/) {
  return NotImplemented("GetAnalyticsHeatmap");
}

base::Result<HourOfWeekResponse> DB::GetAnalyticsHourOfWeek(const base::Context& /*ctx*/,
                                                            const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsHourOfWeek");
}

base::Result<ProjectsAnalyticsResponse> DB::GetAnalyticsProjects(const base::Context& /*ctx*/,
                                                                 const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsProjects");
}

base::Result<SessionShapeResponse> DB::GetAnalyticsSessionShape(const base::Context& /*ctx*/,
                                                                const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsSessionShape");
}

base::Result<ToolsAnalyticsResponse> DB::GetAnalyticsTools(const base::Context& /*ctx*/,
                                                           const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsTools");
}

base::Result<SkillsAnalyticsResponse> DB::GetAnalyticsSkills(const base::Context& /*ctx*/,
                                                             const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsSkills");
}

base::Result<SignalsAnalyticsResponse> DB::GetAnalyticsSignals(const base::Context& /*ctx*/,
                                                               const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsSignals");
}

base::Result<VelocityResponse> DB::GetAnalyticsVelocity(const base::Context& /*ctx*/,
                                                        const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsVelocity");
}

base::Result<TopSessionsResponse> DB::GetAnalyticsTopSessions(const base::Context& /*ctx*/,
                                                              const AnalyticsFilter& /*f*/,
                                                              std::string_view /*metric*/) {
  return NotImplemented("GetAnalyticsTopSessions");
}

base::Result<InvestigationRatioResponse> DB::GetAnalyticsInvestigationRatio(const base::Context& /*ctx*/,
                                                                            const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsInvestigationRatio");
}

base::Result<BashPatternsResponse> DB::GetAnalyticsBashPatterns(const base::Context& /*ctx*/,
                                                                const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsBashPatterns");
}

base::Result<TokenEconomicsResponse> DB::GetAnalyticsTokenEconomics(const base::Context& /*ctx*/,
                                                                    const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsTokenEconomics");
}

base::Result<FileHotspotsResponse> DB::GetAnalyticsFileHotspots(const base::Context& /*ctx*/,
                                                                const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsFileHotspots");
}

base::Result<GovernanceResponse> DB::GetAnalyticsGovernance(const base::Context& /*ctx*/,
                                                            const GovernanceFilter& /*f*/) {
  return NotImplemented("GetAnalyticsGovernance");
}

base::Result<SecurityGovernanceResponse> DB::GetAnalyticsSecurityGovernance(const base::Context& /*ctx*/,
                                                                            const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsSecurityGovernance");
}

base::Result<TrustGovernanceResponse> DB::GetAnalyticsTrustGovernance(const base::Context& /*ctx*/,
                                                                      const AnalyticsFilter& /*f*/) {
  return NotImplemented("GetAnalyticsTrustGovernance");
}

base::Result<DailyUsageResult> DB::GetDailyUsage(const base::Context& /*ctx*/, const UsageFilter& /*f*/) {
  return NotImplemented("GetDailyUsage");
}

base::Result<std::vector<TopSessionEntry>> DB::GetTopSessionsByCost(const base::Context& /*ctx*/,
                                                                    const UsageFilter& /*f*/,
                                                                    int64_t /*limit*/) {
  return NotImplemented("GetTopSessionsByCost");
}

base::Result<UsageSessionCounts> DB::GetUsageSessionCounts(const base::Context& /*ctx*/,
                                                           const UsageFilter& /*f*/) {
  return NotImplemented("GetUsageSessionCounts");
}

base::Result<std::optional<SessionUsage>> DB::GetSessionUsage(const base::Context& /*ctx*/,
                                                              std::string_view /*session_id*/) {
  return NotImplemented("GetSessionUsage");
}

base::Result<std::optional<SessionActivityResponse>> DB::GetSessionActivity(const base::Context& /*ctx*/,
                                                                            std::string_view /*session_id*/) {
  return NotImplemented("GetSessionActivity");
}

base::Result<std::optional<SessionTiming>> DB::GetSessionTiming(const base::Context& /*ctx*/,
                                                                std::string_view /*session_id*/) {
  return NotImplemented("GetSessionTiming");
}

}  // namespace tarnwick::db
