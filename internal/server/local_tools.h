// Local tool execution for the browser-driven road to the hosted agent: the
// page asks the local server to run a tool the agent requested, then posts
// the result to the agent service itself.
//
// LocalToolRegistry is the seam where the server's registry of local
// read-only tools attaches (Server::SetLocalTools); without one every tool
// is unknown. Implementations must be thread-safe: handlers run on request
// threads at once.
#ifndef TARNWICK_INTERNAL_SERVER_LOCAL_TOOLS_H_
#define TARNWICK_INTERNAL_SERVER_LOCAL_TOOLS_H_

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/server/http.h"

namespace tarnwick::server {

class Server;

// A tool's answer: its content (JSON text) and its own failure, each left
// out of the JSON form when empty.
struct LocalToolResult {
  std::string content;
  std::string error;
};

// Runs one tool with the request's context and the argument object as the
// page sent it (compact JSON text; "" when absent or null).
using LocalToolHandler = std::function<LocalToolResult(const base::Context& ctx, std::string_view args_json)>;

class LocalToolRegistry {
 public:
  virtual ~LocalToolRegistry() = default;
  // The handler of the named tool, or an empty function when there is none.
  virtual LocalToolHandler Lookup(std::string_view name) const = 0;
};

// POST /api/v1/local-tools/{call_id}/execute.
void handleLocalToolExecute(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_LOCAL_TOOLS_H_
