// The managed reverse proxy: Caddy run as a child process in front of the
// local server, from a Caddyfile that this program writes from its own
// settings; and the wait for a TCP port to accept connections that the serve
// runtime uses for the server and for the proxy.
//
// Caddy is an outside program, run as a proc::Child: in a process group of
// its own (a terminal's Ctrl-C reaches only tarnwick, which stops the proxy
// in order), killed by the kernel if tarnwick itself dies, so no proxy
// outlives the server it fronts.
#ifndef TARNWICK_CMD_TARNWICK_PROXY_H_
#define TARNWICK_CMD_TARNWICK_PROXY_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/proc/proc.h"

namespace tarnwick::cmd {

// A queue with room for one result: the end of a task (the server's
// listening task, the proxy process). The writer puts once and never blocks;
// a reader takes the value out, after which the slot is empty again.
// Thread-safe.
class ErrorSlot {
 public:
  void Put(base::Status status);
  // The value when one is waiting (and removes it).
  std::optional<base::Status> TryTake();
  // Waits up to `timeout` for a value (and removes it).
  std::optional<base::Status> TakeFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> value_;  // guarded by mu_
};

// A running Caddy. Stop kills it outright; the exit result then arrives in
// exit(), where nobody needs to read it. Stop may be called from any thread,
// any number of times, also while the process ends by itself. Destruction
// stops the process and waits for its waiting task.
class ManagedCaddy {
 public:
  ~ManagedCaddy();
  ManagedCaddy(const ManagedCaddy&) = delete;
  ManagedCaddy& operator=(const ManagedCaddy&) = delete;

  void Stop();
  // Receives the process's exit result once: OK for a clean exit, else
  // "exit status N" or "signal: <name>".
  ErrorSlot& exit() { return *exit_; }
  pid_t pid() const { return pid_; }

 private:
  friend base::Result<std::unique_ptr<ManagedCaddy>> startManagedCaddy(const base::Context& ctx,
                                                                       const std::string& mode,
                                                                       const config::Config& cfg);
  ManagedCaddy() = default;

  std::shared_ptr<proc::Child> proc_;
  std::shared_ptr<ErrorSlot> exit_ = std::make_shared<ErrorSlot>();
  std::thread waiter_;
  pid_t pid_ = 0;
};

// The Caddyfile text for the given settings (see proxy.cc for its lines).
std::string buildManagedCaddyfile(const std::string& public_url, const std::string& bind_host,
                                  const std::string& backend, const std::string& tls_cert,
                                  const std::string& tls_key, const std::vector<std::string>& allowed_subnets);

struct CaddyConfigFile {
  std::string path;  // <data dir>/managed-caddy/<mode>/Caddyfile
  std::string text;
};

// The file path and text of the proxy's configuration for `mode` ("serve",
// "pg-serve"). Errors: "managed caddy mode must not be empty", and a value
// that cannot be written safely into a Caddyfile.
base::Result<CaddyConfigFile> prepareManagedCaddyConfig(const std::string& mode, const std::string& backend,
                                                        const config::Config& cfg);

// Writes the configuration, has Caddy validate it ("validate"), starts
// "caddy run" and returns once the process has stayed up for 300 ms. The
// context bounds the start only: the proxy then runs until Stop. On every
// failure after the start the process is killed again.
base::Result<std::unique_ptr<ManagedCaddy>> startManagedCaddy(const base::Context& ctx, const std::string& mode,
                                                             const config::Config& cfg);

// Waits until host:port accepts a TCP connection ("" and "0.0.0.0" dial
// 127.0.0.1, "::" dials ::1), for at most `limit`. Gives up early when `ctx`
// ends (its error) or when `exit` (may be null) delivers: that error, or
// "service exited before becoming ready on <addr>". At the deadline: the last
// connection error, or "timed out waiting for <addr>".
base::Status waitForLocalPort(const base::Context& ctx, const std::string& host, int port,
                              std::chrono::nanoseconds limit, ErrorSlot* exit);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_PROXY_H_
