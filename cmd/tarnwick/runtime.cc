/*
 * Takes a server from its configuration to an orderly stop in three calls: prepare the config,
 * start with the config that came back, then wait on the same context and server. The serve_err
 * slot links the threads: the listening thread puts the result of ListenAndServe there, and the
 * start-up wait, the main loop and the final wait read it. Every path that gives up shuts the
 * server down first, because destroying the ServeRuntime joins the listening thread and would
 * otherwise block. The server must outlive the runtime, since that thread uses it by reference.
 */
#include "cmd/tarnwick/runtime.h"

#include <fmt/core.h>

#include <ostream>

#include "cmd/tarnwick/console.h"
#include "cmd/tarnwick/serve_config.h"
#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/log_target.h"

namespace tarnwick::cmd {

using base::Errorf;
using base::Status;

// A std::thread destroyed while still joinable ends the process, hence the join. It is skipped if
// no thread was ever started.
ServeRuntime::~ServeRuntime() {
  if (listener.joinable()) listener.join();
}

namespace {

// Shuts the server down within the grace period.
Status ShutdownServer(server::Server& srv) {
  // The deadline hangs on the background context and not on the caller's: that one has often ended
  // by now and would leave no grace at all.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownGrace);
  Status st = srv.Shutdown(ctx);
  cancel();
  return st;
}

// The listening task's result once the server is shutting down: OK for a
// clean end.
Status ListenResult(ServeRuntime& rt) {
  // Waits in slices of one second with no overall limit, so the server must already be shutting
  // down when this is called.
  std::optional<Status> v;
  while (!(v = rt.serve_err->TakeFor(std::chrono::seconds(1))).has_value()) {
  }
  if (v->ok() || v->Is(server::kErrServerClosed)) return Status::OK();
  return Status::Wrap(*v, "server error");
}

}  // namespace

base::Result<config::Config> prepareServeRuntimeConfig(const std::string& mode, int requested_port,
                                                       config::Config cfg, std::ostream& out) {
  (void)mode;
  // Zero means that no port was asked for. This value serves only to recognise the public URL; the
  // search below starts at the configured port. With port 8080 configured, none requested and 8081
  // chosen, a public URL naming 8080 is moved to 8081.
  int requested = requested_port != 0 ? requested_port : cfg.port;
  int configured = cfg.port;
  int chosen = server::FindAvailablePort(cfg.host, configured);
  if (chosen != configured) ConsoleWrite(out, fmt::format("Port {} in use, using {}\n", configured, chosen));
  cfg.port = chosen;
  // With a proxy the public URL names the proxy's port, which stays put when the server behind it
  // moves. The URL is then left alone.
  if (cfg.proxy.mode.empty() && !cfg.public_url.empty()) {
    base::Result<RewrittenPublicURL> moved =
        rewriteConfiguredPublicURLPort(cfg.public_url, cfg.public_origins, requested, chosen);
    if (!moved.ok()) return Status::Wrap(moved.status(), "invalid public url");
    if (moved->changed) {
      cfg.public_url = moved->public_url;
      cfg.public_origins = moved->public_origins;
    }
  }
  return cfg;
}

base::Result<std::unique_ptr<ServeRuntime>> startServerWithOptionalCaddy(const base::Context& ctx,
                                                                         server::Server& srv,
                                                                         const std::string& mode,
                                                                         int requested_port,
                                                                         const config::Config& cfg) {
  (void)requested_port;
  auto rt = std::make_unique<ServeRuntime>();
  // The slot is captured as a shared pointer, so the thread has a place for its result whatever
  // happens to the runtime object.
  rt->listener = std::thread([&srv, slot = rt->serve_err] { slot->Put(srv.ListenAndServe()); });

  // Passing the slot lets the wait end as soon as listening fails, instead of using up the whole
  // limit.
  if (Status st = waitForLocalPort(ctx, cfg.host, cfg.port, kReadyLimit, rt->serve_err.get()); !st.ok()) {
    (void)ShutdownServer(srv);
    // A stop during start-up is handed back unwrapped so that the caller can tell it from a
    // failure.
    if (ctx.Done() && st.Is(ctx.Err())) return st;
    return Status::Wrap(st, "server failed to start");
  }

  if (cfg.proxy.mode == "caddy") {
    base::Result<std::unique_ptr<ManagedCaddy>> caddy = startManagedCaddy(ctx, mode, cfg);
    if (!caddy.ok()) {
      (void)ShutdownServer(srv);
      return Status::Wrap(caddy.status(), "managed caddy error");
    }
    rt->caddy = std::move(caddy).value();
    base::Result<int> public_port = publicURLPort(cfg.public_url);
    if (!public_port.ok()) {
      rt->caddy->Stop();
      (void)ShutdownServer(srv);
      return Status::Wrap(public_port.status(), "invalid public url");
    }
    // Probes the address the proxy binds, since the host in the public URL may lead somewhere
    // else. The proxy's exit slot cuts the wait short if it dies early.
    if (Status st = waitForLocalPort(ctx, cfg.proxy.bind_host, *public_port, kReadyLimit, &rt->caddy->exit());
        !st.ok()) {
      rt->caddy->Stop();
      (void)ShutdownServer(srv);
      if (ctx.Done() && st.Is(ctx.Err())) return st;
      return Status::Wrap(st, "managed caddy error");
    }
  }

  rt->cfg = cfg;
  rt->local_url = "http://" + joinHostPort(cfg.host, cfg.port);
  rt->public_url = browserURL(cfg);
  return rt;
}

base::Status waitForServerRuntime(const base::Context& ctx, server::Server& srv, ServeRuntime& rt,
                                  std::ostream& err) {
  for (;;) {
    // The stop is checked before the two slots, so a proxy or server that ends because of it is
    // not reported as a failure.
    if (ctx.Done()) {
      auto [grace, cancel] = base::WithTimeout(base::Context::Background(), rt.shutdown_grace);
      // The front goes first, so no new requests arrive through the proxy while the server drains.
      if (rt.caddy != nullptr) rt.caddy->Stop();
      Status st = srv.Shutdown(grace);
      cancel();
      // Requests that outlast the grace (writers blocked on clients that
      // read nothing) are cut off: the stop goes on, and says so.
      if (const auto* closed = st.As<server::ConnectionsClosed>(); closed != nullptr) {
        const std::string line = fmt::format("warning: shutdown took longer than {}: closed {} {} still busy",
                                             base::FormatDuration(rt.shutdown_grace), closed->busy,
                                             closed->busy == 1 ? "connection" : "connections");
        base::LogLine(line);
        // Written to err only when the log does not go to standard error already, which keeps the
        // line from showing twice.
        if (!base::LogWritesStandardError()) ConsoleWrite(err, line + "\n");
        st = Status::OK();
      }
      if (!st.ok() && !st.Is(server::kErrServerClosed)) return Status::Wrap(st, "server shutdown error");
      return ListenResult(rt);
    }
    if (rt.caddy != nullptr) {
      if (std::optional<Status> ended = rt.caddy->exit().TryTake(); ended.has_value()) {
        (void)ShutdownServer(srv);
        // The context is checked again because a stop can arrive while the server is shutting
        // down, for instance when one signal reaches both processes. The proxy's exit is then part
        // of the stop.
        if (ctx.Done()) return ListenResult(rt);
        if (!ended->ok()) return Status::Wrap(*ended, "managed caddy error");
        // Even a clean exit is an error here, as the proxy is meant to run for as long as the
        // server does.
        return Errorf("managed caddy exited unexpectedly");
      }
    }
    if (std::optional<Status> ended = rt.serve_err->TryTake(); ended.has_value()) {
      if (rt.caddy != nullptr) rt.caddy->Stop();
      if (ended->ok() || ended->Is(server::kErrServerClosed)) return Status::OK();
      return Status::Wrap(*ended, "server error");
    }
    // Both slots are polled, so an exit is noticed roughly 50 ms late at worst.
    ctx.WaitFor(std::chrono::milliseconds(50));
  }
}

}  // namespace tarnwick::cmd
