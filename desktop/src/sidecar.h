// The main program as the wrapper's child: started with pipes on its
// standard output and error, its output cut into pieces (at line feeds, or
// at carriage returns where no line feed follows) and handed on as events
// with its end, and stopped with a request to shut down before a kill.
#ifndef TARNWICK_DESKTOP_SRC_SIDECAR_H_
#define TARNWICK_DESKTOP_SRC_SIDECAR_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/status.h"
#include "internal/proc/proc.h"

namespace tarnwick::desktop {

inline constexpr uint16_t kSidecarPort = 3815;
// The main program's serve arguments; nothing changes them.
std::vector<std::string> SidecarArgs();

// Long enough for `serve` to finish its own bounded shutdown (5 s of
// request grace, 10 s for its runtime, 3 s of telemetry flush).
inline constexpr std::chrono::milliseconds kStopGrace{18000};

struct SidecarEvent {
  enum Kind { kStdout, kStderr, kError, kTerminated } kind;
  std::string data;  // the piece's bytes, or the error text
  std::optional<int> code;
  std::optional<int> signal;
};

class Sidecar {
 public:
  using Sink = std::function<void(SidecarEvent)>;

  // Starts `program` with `args` and `env` (entries set on top of this
  // process's environment). `sink` is called from the sidecar's own thread,
  // one event at a time, in order; the termination comes last.
  static base::Result<std::unique_ptr<Sidecar>> Start(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& env, Sink sink);
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  pid_t pid() const { return child_->pid(); }
  // Asks the child to shut down (SIGTERM), waits up to `grace` for it to
  // end, then kills its process group. True when it ended on the request
  // (or had already ended). No event is delivered once Stop has begun.
  bool Stop(std::chrono::milliseconds grace = kStopGrace);

 private:
  Sidecar(std::shared_ptr<proc::Child> child, int out_fd, int err_fd, Sink sink);
  void Pump(int out_fd, int err_fd);
  void Deliver(SidecarEvent event);

  std::shared_ptr<proc::Child> child_;
  Sink sink_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;     // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread pump_;
};

// The state the wrapper's parts share: the running sidecar, and whether it
// has announced its port. Each has its own lock; only StopSidecar holds
// both, the child's first.
class SidecarState {
 public:
  void PutChild(std::unique_ptr<Sidecar> child);
  // Takes the child out, stops it, and marks the state not ready. Later
  // calls find no child and only mark the state not ready.
  void StopSidecar(std::chrono::milliseconds grace = kStopGrace);
  void SetStatus(bool ready, uint16_t port);
  // The announced port while the state is ready.
  std::optional<uint16_t> RecordedPort() const;
  // The child's pid while one is held, else 0.
  pid_t ChildPid();

 private:
  std::mutex child_mu_;
  std::unique_ptr<Sidecar> child_;  // guarded by child_mu_
  mutable std::mutex status_mu_;
  bool ready_ = false;  // guarded by status_mu_
  uint16_t port_ = 0;   // guarded by status_mu_
};

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_SIDECAR_H_
