// The insight and skill routes: stored insights, the session previews of a
// date range, report generation through an agent's command-line tool as a
// server-sent event stream, and the skill library.
#ifndef TARNWICK_INTERNAL_SERVER_INSIGHTS_INSIGHT_ROUTES_H_
#define TARNWICK_INTERNAL_SERVER_INSIGHTS_INSIGHT_ROUTES_H_

#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/server/http/http.h"

namespace tarnwick::base {
class JsonWriter;
}  // namespace tarnwick::base
namespace tarnwick::db {
struct Insight;
}  // namespace tarnwick::db

namespace tarnwick::server {

class Server;

// An insight as the API sends it (also inside a task's detail).
void WriteInsight(base::JsonWriter& j, const db::Insight& in);

void handleListInsights(Server& s, ResponseWriter& w, const Request& r);
void handleGetInsight(Server& s, ResponseWriter& w, const Request& r);
void handleDeleteInsight(Server& s, ResponseWriter& w, const Request& r);
void handleInsightSessionCount(Server& s, ResponseWriter& w, const Request& r);
void handleInsightSessions(Server& s, ResponseWriter& w, const Request& r);
void handleGenerateInsight(Server& s, ResponseWriter& w, const Request& r);

void handleListSkills(Server& s, ResponseWriter& w, const Request& r);
void handleGetSkill(Server& s, ResponseWriter& w, const Request& r);
void handleSaveSkill(Server& s, ResponseWriter& w, const Request& r);
void handleDeleteSkill(Server& s, ResponseWriter& w, const Request& r);
void handlePreviewSkill(Server& s, ResponseWriter& w, const Request& r);
void handleResetSkillDefaults(Server& s, ResponseWriter& w, const Request& r);

namespace internal {
// What the client is shown of a failed generation: its first part, before
// "\nstderr:" or "\nraw:" (the tool's own output, which only the log keeps);
// "<agent> generation failed" when the failure has no text.
std::string InsightClientMessage(std::string_view agent, const base::Status& err);
// The task title of a generation.
std::string InsightTaskTitle(std::string_view type, std::string_view date_from, std::string_view date_to);
}  // namespace internal

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_INSIGHTS_INSIGHT_ROUTES_H_
