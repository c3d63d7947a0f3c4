// The task history's routes: list, detail and delete, and the reports of
// the two jobs that run in the browser (a context-file analysis and a chat
// session with the hosted agent). Handlers keep no state; every write goes
// through the store's task ledger.
#ifndef TARNWICK_INTERNAL_SERVER_RUNS_TASK_ROUTES_H_
#define TARNWICK_INTERNAL_SERVER_RUNS_TASK_ROUTES_H_

#include <cstddef>

#include "internal/server/http/http.h"

namespace tarnwick::server {

class Server;

// The most a context-analysis report's body may hold: two versions of a
// file that the content route serves at 1 MiB at most, and their diff.
inline constexpr size_t kMaxContextAnalysisBody = size_t{8} << 20;
// The most the other bodies of the task and local-tool routes may hold.
inline constexpr size_t kMaxTaskRouteBody = size_t{1} << 20;
// The largest artifact (diff plus proposed content) a task keeps.
inline constexpr size_t kMaxContextAnalysisResultBytes = 256000;

void handleListTasks(Server& s, ResponseWriter& w, const Request& r);
void handleGetTask(Server& s, ResponseWriter& w, const Request& r);
void handleDeleteTask(Server& s, ResponseWriter& w, const Request& r);
void handleRecordContextAnalysisTask(Server& s, ResponseWriter& w, const Request& r);
void handleRecordAgentSessionTask(Server& s, ResponseWriter& w, const Request& r);

// 413 {"error":"request body too large","limit_bytes":<limit>} when the body
// holds more than `limit` bytes; true when it did.
bool RefuseLargeBody(ResponseWriter& w, const Request& r, size_t limit);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_RUNS_TASK_ROUTES_H_
