// The transcript append route of the browser-driven road to the hosted
// agent: the page posts a finished turn, the server appends it to the
// session's transcript (internal/agent) and records the append in the task
// history as an "agent_session" task, one per assistant message.
#ifndef TARNWICK_INTERNAL_SERVER_RUNS_AGENT_APPEND_H_
#define TARNWICK_INTERNAL_SERVER_RUNS_AGENT_APPEND_H_

#include "internal/server/http/http.h"

namespace tarnwick::server {

class Server;

// POST /api/v1/agent-sessions/append.
void handleAgentAppend(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_RUNS_AGENT_APPEND_H_
