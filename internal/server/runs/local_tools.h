// Local tool execution for the browser-driven road to the hosted agent: the
// page asks the local server to run a tool the agent requested (from the
// server's registry, Server::local_tools()), then posts the result to the
// agent service itself.
#ifndef TARNWICK_INTERNAL_SERVER_RUNS_LOCAL_TOOLS_H_
#define TARNWICK_INTERNAL_SERVER_RUNS_LOCAL_TOOLS_H_

#include "internal/server/http/http.h"

namespace tarnwick::server {

class Server;

// POST /api/v1/local-tools/{call_id}/execute.
void handleLocalToolExecute(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_RUNS_LOCAL_TOOLS_H_
