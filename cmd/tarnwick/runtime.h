// The serve runtime: settles the port (and moves a configured public URL to
// it), starts the server's listening task, waits for the port to answer,
// starts the managed proxy in front when one is configured, and later waits
// for the end (stop signal, proxy exit, server end) and stops the server
// gracefully. Shared by `serve` and the PostgreSQL-backed server.
//
// Threads: the listening task runs on a thread of its own that the
// ServeRuntime owns; everything else runs on the caller's thread.
#ifndef TARNWICK_CMD_TARNWICK_RUNTIME_H_
#define TARNWICK_CMD_TARNWICK_RUNTIME_H_

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>

#include "cmd/tarnwick/proxy.h"
#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/server/server.h"

namespace tarnwick::cmd {

// How long the port (and the proxy's port) may take to answer, and the
// grace of a graceful shutdown.
inline constexpr std::chrono::seconds kReadyLimit{5};
inline constexpr std::chrono::seconds kShutdownGrace{5};

// What a start produced. Destruction waits for the listening task, so the
// server must have been shut down (or never started) by then.
struct ServeRuntime {
  config::Config cfg;     // as finally used: chosen port, moved public URL
  std::string local_url;  // "http://" + host + ":" + port (host bracketed when it holds ":")
  std::string public_url;
  std::shared_ptr<ErrorSlot> serve_err = std::make_shared<ErrorSlot>();
  std::unique_ptr<ManagedCaddy> caddy;  // null without a proxy
  std::thread listener;
  // How long the stop waits for the requests in flight.
  std::chrono::nanoseconds shutdown_grace = kShutdownGrace;

  ServeRuntime() = default;
  ServeRuntime(const ServeRuntime&) = delete;
  ServeRuntime& operator=(const ServeRuntime&) = delete;
  ~ServeRuntime();
};

// Picks the first free port from the configured one (printing
// "Port <a> in use, using <b>" on `out` when it differs) and, without a
// managed proxy, moves a public URL that named the requested port. Errors:
// "invalid public url: <cause>".
base::Result<config::Config> prepareServeRuntimeConfig(const std::string& mode, int requested_port,
                                                       config::Config cfg, std::ostream& out);

// Starts listening and, in "caddy" mode, the proxy; returns once both
// answer. Errors (the server and any proxy stopped again): the stop
// context's cancellation unchanged, "server failed to start: <cause>",
// "managed caddy error: <cause>", "invalid public url: <cause>".
base::Result<std::unique_ptr<ServeRuntime>> startServerWithOptionalCaddy(const base::Context& ctx,
                                                                         server::Server& srv,
                                                                         const std::string& mode,
                                                                         int requested_port,
                                                                         const config::Config& cfg);

// Waits for the stop context, the proxy's exit or the server's end, and
// stops the rest. OK when the service ended in order, also when requests
// outlasted the shutdown's grace: they are cut off and the line "warning:
// shutdown took longer than <grace>: closed <n> connection(s) still busy"
// goes to the process log and, when that is a file, to `err`. Else "server
// shutdown error: ...", "server error: ...", "managed caddy error: ..." or
// "managed caddy exited unexpectedly".
base::Status waitForServerRuntime(const base::Context& ctx, server::Server& srv, ServeRuntime& rt,
                                  std::ostream& err);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_RUNTIME_H_
