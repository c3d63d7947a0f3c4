// `tarnwick mcp`: the MCP server over the local index (or, with -pg, the
// shared PostgreSQL copy), on standard input and output or, with -http, on
// a streamable HTTP listener.
#ifndef TARNWICK_CMD_TARNWICK_MCP_CMD_H_
#define TARNWICK_CMD_TARNWICK_MCP_CMD_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/config/config.h"

namespace tarnwick::cmd {

// The whole command; returns the exit status (fatal errors end the process).
int RunMCP(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The address to bind for the -http text: a bare port or ":port" binds
// 127.0.0.1; host:port is kept as written when the host is a loopback host
// or `allow_insecure` is set, else refused.
base::Result<std::string> normalizeMCPHTTPAddr(std::string_view text, bool allow_insecure);

// The bearer token the listener on `addr` must demand ("" for none): none
// on a loopback host with remote access off; otherwise the configured
// token, one created and saved when remote access is on, or an error.
base::Result<std::string> mcpListenerAuth(std::string_view addr, config::Config* cfg);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_MCP_CMD_H_
