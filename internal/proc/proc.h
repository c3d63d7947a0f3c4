// Child processes: programs this one starts (the managed proxy, tools it
// validates a configuration with).
//
// A waited child (Child) runs in a process group of its own, so a terminal's
// Ctrl-C reaches only this program, which then stops its children in order;
// Kill ends the whole group, and the kernel kills the child when this
// program dies. Run starts a child, collects what it prints and waits for
// it, within a time limit and the caller's context. LaunchDetached starts a
// program that outlives this one and is never waited for.
//
// Start errors read "fork/exec <path>: <cause>"; a child's end reads "exit
// status <n>" or "signal: <name>" (for example "signal: killed").
#ifndef TARNWICK_INTERNAL_PROC_PROC_H_
#define TARNWICK_INTERNAL_PROC_PROC_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/status.h"

namespace tarnwick::proc {

struct Options {
  // Descriptors the child gets as its standard input, output and error; -1
  // gives /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Variables of this process's environment whose names begin with one of
  // these texts are not passed on (say, the program's own secrets).
  std::vector<std::string> drop_env_prefixes;
  // Variables of this process's environment with exactly these names are
  // not passed on either.
  std::vector<std::string> drop_env_names;
  // Variables set ("NAME=value") on top of this process's environment, in
  // this order after every inherited one.
  std::vector<std::string> env;
  // The child's working directory; empty: this process's. A directory that
  // cannot be entered fails the start ("chdir <dir>: <cause>").
  std::string dir;
};

// A started child. Kill and Wait may be called from any thread; the group
// is never signalled once the child has been reaped (its id may then belong
// to another process).
class Child {
 public:
  // Starts argv (argv[0] a path to the program).
  static base::Result<std::shared_ptr<Child>> Start(const std::vector<std::string>& argv,
                                                    const Options& options = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL to the child's process group. Does nothing after Wait returned.
  void Kill();
  // SIGTERM to the child alone, so that it can shut down in order and stop
  // its own children. Does nothing after Wait returned.
  void Terminate();
  // Blocks until the child ends and returns its end: OK for exit status 0.
  // The raw wait status goes to *wait_status when given. Called once.
  base::Status Wait(int* wait_status = nullptr);

 private:
  explicit Child(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
};

// A started child whose standard input, output and error are pipes to
// this process. The caller writes and closes `in`, reads `out` and `err`
// to their ends and then must Wait for the child.
struct PipedChild {
  std::shared_ptr<Child> child;
  base::UniqueFd in;   // the child's standard input (write end)
  base::UniqueFd out;  // its standard output (read end)
  base::UniqueFd err;  // its standard error (read end)
};
// Starts argv with `options` (its descriptors are replaced by the pipes).
// Errors: "create stdin pipe: ...", "create stdout pipe: ...", "create
// stderr pipe: ...", and Child::Start's.
base::Result<PipedChild> StartPiped(const std::vector<std::string>& argv, Options options);

// Runs argv to its end with its standard output and error collected
// together in *output. The child is killed when `ctx` ends (the result is
// then the context's error) or when `limit` passes (zero: no limit; the
// result is then "<path>: killed after <limit>").
base::Status Run(const base::Context& ctx, const std::vector<std::string>& argv, std::string* output,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(0));

// Starts argv in a session of its own, detached from this process: it is
// not this process's child (no zombie is left), keeps running when this
// process ends, and is never waited for. Returns once it has been started
// (or failed to).
base::Status LaunchDetached(const std::vector<std::string>& argv, const Options& options = {});

// The path of the executable `name` found in the directories of $PATH (a
// name with a "/" is used as it is); "exec: \"<name>\": executable file not
// found in $PATH" when there is none.
base::Result<std::string> LookPath(std::string_view name);

// A wait status as an error: OK for exit status 0, else "exit status <n>",
// "signal: <name>".
base::Status WaitStatusError(int status);

}  // namespace tarnwick::proc

#endif  // TARNWICK_INTERNAL_PROC_PROC_H_
