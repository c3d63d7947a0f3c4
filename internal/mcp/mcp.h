// The MCP server: the recorded session history offered to other AI agents
// as six read-only tools, over standard input and output (one JSON-RPC
// message per line) or over the streamable HTTP transport.
//
// Both entry points run until their context ends or (stdio) the client
// leaves, and may be called from any thread; each call builds its own
// server, which shares `store` read-only among concurrent tool calls (the
// store must allow concurrent reads and outlive the call).
#ifndef TARNWICK_INTERNAL_MCP_MCP_H_
#define TARNWICK_INTERNAL_MCP_MCP_H_

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/store.h"
#include "internal/timeutil/time.h"

namespace tarnwick::mcp {

// The time the tools measure activity against; empty means the system clock.
using Clock = std::function<timeutil::Time()>;

// Serves one client on the given descriptors until it closes its side
// (end of input, a clean end: OK) or `ctx` ends (OK as well: running calls
// are cancelled and waited for). Other failures are "serve MCP over stdio: ...".
// Protocol messages are the only bytes written to `out_fd`.
base::Status ServeStdio(const base::Context& ctx, db::Store* store, const std::string& version, Clock clock,
                        int in_fd = 0, int out_fd = 1);

struct HTTPOptions {
  // "host:port" to listen on; port 0 picks a free one (see `on_listening`).
  std::string addr;
  // Empty: no bearer check.
  std::string token;
  // How long open requests may run on after `ctx` ends.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(10);
  // Called once the socket is bound, with the port actually bound.
  std::function<void(int port)> on_listening;
};

// Writes "tarnwick mcp: serving on <addr>\n" on standard error, then serves
// the streamable HTTP transport on every path until `ctx` ends: then stops
// accepting, lets open requests finish for the grace period, cancels what
// is left and returns ctx's error. A failure to bind or serve is returned
// at once.
base::Status ServeHTTP(const base::Context& ctx, db::Store* store, const std::string& version, Clock clock,
                       const HTTPOptions& options);

}  // namespace tarnwick::mcp

#endif  // TARNWICK_INTERNAL_MCP_MCP_H_
