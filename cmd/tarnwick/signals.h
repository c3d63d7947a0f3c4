// The stop signal of a long-running command: a context cancelled by the
// first interrupt (SIGINT) or terminate (SIGTERM). Further signals are
// absorbed until Release, after which they have their default effect again.
//
// One StopSignals at a time per process. The signal handler only writes to a
// pipe; a thread of the StopSignals cancels the context. Start blocks the two
// signals in the calling thread, so threads it starts afterwards inherit
// that and the signals reach the StopSignals' own thread. Start and Release
// belong to the owning thread; the context may be used from any thread.
#ifndef TARNWICK_CMD_TARNWICK_SIGNALS_H_
#define TARNWICK_CMD_TARNWICK_SIGNALS_H_

#include <signal.h>

#include <thread>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/status.h"

namespace tarnwick::cmd {

class StopSignals {
 public:
  StopSignals();
  // Release.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Installs the handlers; from now on the first signal cancels ctx().
  base::Status Start();
  // Restores the previous handling and ends the thread. Idempotent.
  void Release();

  const base::Context& ctx() const { return scope_.ctx; }
  // Cancels ctx() as a signal would (tests, and the command's own ends).
  void Cancel() const { scope_.cancel(); }

 private:
  const base::WithCancelResult scope_;
  base::UniqueFd read_end_, write_end_;  // the handler writes, the thread reads
  bool installed_ = false;
  struct sigaction old_int_{};
  struct sigaction old_term_{};
  sigset_t old_mask_{};
  std::thread thread_;
};

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_SIGNALS_H_
