/*
 * Starts programs with fork and exec and turns the way they end into Status values. Start and
 * LaunchDetached build an Exec first, fork, and let ExecChild set up descriptors and directory in
 * the new process. A close-on-exec pipe carries an errno back, so the caller learns of a failed
 * exec before the start returns. StartPiped and Run build on Start with pipes of their own.
 * Child's mutex and reaped_ flag tie Kill and Terminate to Wait, so that a process id is signalled
 * only while it still belongs to the child.
 */
#include "internal/proc/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/base/gotext.h"
#include "internal/base/oserror.h"

extern char** environ;

namespace tarnwick::proc {

namespace {

// "killed", "interrupt": the signal's description with a lower-case first
// letter, as process errors read elsewhere.
std::string SignalName(int sig) {
  std::string name = ::strsignal(sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

// Closes every descriptor from `first` on except `keep` (in the child,
// before exec).
void CloseFdsFrom(int first, int keep) {
  // close_range(2) where the kernel has it, else one by one.
  if ((keep <= first || ::syscall(SYS_close_range, first, keep - 1, 0) == 0) &&
      ::syscall(SYS_close_range, keep < first ? first : keep + 1, ~0U, 0) == 0) {
    return;
  }
  long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = first; fd < max; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Everything the child needs, built before fork: after it only
// async-signal-safe calls are made.
struct Exec {
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;

  Exec(const std::vector<std::string>& args, const Options& options) {
    // The pointers lead into the caller's strings, so `args` has to outlive this object. The
    // const_cast only suits execve's signature.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      // An entry without '=' counts as a name as a whole, since substr takes npos as "to the end".
      const std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& prefix : options.drop_env_prefixes) {
        if (name.starts_with(prefix)) replaced = true;
      }
      for (const std::string& dropped : options.drop_env_names) {
        if (name == dropped) replaced = true;
      }
      for (const std::string& set : options.env) {
        size_t eq = set.find('=');
        // The '=' is part of the comparison: "HOME=/x" compares the five characters "HOME=", so an
        // inherited HOMEDIR stays. A text without '=' replaces nothing but is still appended
        // below.
        if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(set).substr(0, eq + 1)) {
          replaced = true;
        }
      }
      if (!replaced) env_storage.emplace_back(entry);
    }
    for (const std::string& set : options.env) env_storage.push_back(set);
    // Pointers are taken only once env_storage is complete. Growing the vector moves its strings,
    // and a short string keeps its text inside the object, so earlier pointers would dangle.
    for (std::string& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// In the child: standard descriptors, nothing else inherited, then exec. On
// failure the errno goes to `report` and the child ends with 127.
[[noreturn]] void ExecChild(const Exec& exec, const Options& options, int report) {
  // A blocked signal stays blocked across exec, so a mask inherited from the forking thread would
  // leave the program deaf to SIGTERM, for instance.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int devnull = ::open("/dev/null", O_RDWR);
  // The given descriptors are moved above the standard three first, so that
  // one of them sitting at 0, 1 or 2 is not overwritten before it is used.
  auto lift = [](int fd) { return fd >= 0 && fd <= 2 ? ::fcntl(fd, F_DUPFD, 3) : fd; };
  const int in = lift(options.stdin_fd), out = lift(options.stdout_fd), err = lift(options.stderr_fd);
  ::dup2(in >= 0 ? in : devnull, 0);
  ::dup2(out >= 0 ? out : devnull, 1);
  ::dup2(err >= 0 ? err : devnull, 2);
  // dup2's copies at 0 to 2 do not carry close-on-exec and so survive exec. `report` is kept for
  // the two writes below; its close-on-exec flag closes it when exec succeeds.
  CloseFdsFrom(3, report);
  // The directory changes before exec, so a relative argv[0] is looked up from the new directory.
  if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) {
    // A negative number tells the parent that the directory failed.
    int e = -errno;
    ssize_t ignored = ::write(report, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
  int e = errno;
  ssize_t ignored = ::write(report, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// The errno a child reported before exec, or 0 once its exec closed the
// pipe.
int ReadExecError(int fd) {
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // End of file gives n = 0 and so the result 0, which callers take as a successful start. Only a
  // complete int counts as a report.
  return n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : 0;
}

void Reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

base::Status StartError(const std::vector<std::string>& argv, int err, const Options& options = {}) {
  if (err < 0) return base::Status::Wrap(base::ErrnoStatus(-err), "chdir " + options.dir);
  return base::Status::Wrap(base::ErrnoStatus(err), "fork/exec " + (argv.empty() ? std::string() : argv[0]));
}

}  // namespace

// On Linux a raw status of 768 (3 << 8) gives "exit status 3", and 9 gives "signal: killed".
base::Status WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Status::OK();
    return base::Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return base::Errorf("signal: {}", SignalName(WTERMSIG(status)));
  return base::Errorf("wait status {}", status);
}

base::Result<std::shared_ptr<Child>> Child::Start(const std::vector<std::string>& argv,
                                                  const Options& options) {
  if (argv.empty()) return StartError(argv, ENOENT);
  int report[2];
  // With close-on-exec on both ends, a program started by another thread meanwhile does not hold
  // the write end past its exec, which would delay the end of file awaited below.
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Status::Wrap(base::ErrnoStatus(errno), "pipe");
  base::UniqueFd report_read(report[0]), report_write(report[1]);
  // Built before the fork because it allocates: in a threaded process the child may inherit a heap
  // lock that another thread held, and would wait for it forever.
  const Exec exec(argv, options);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return StartError(argv, errno);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl took effect, no death signal would ever come. A changed
    // parent id shows this, and the child ends itself.
    if (::getppid() != parent) ::_exit(127);
    ExecChild(exec, options, report[1]);
  }
  // Set from both sides, so that a Kill right after Start finds the group.
  ::setpgid(pid, pid);
  // Without this the read below would never see end of file, since this process would itself hold
  // a write end.
  report_write.reset();
  if (int err = ReadExecError(report_read.get()); err != 0) {
    int status;
    // The failed child exits with 127 right after its report. It is reaped here because no Child
    // is made that could wait for it.
    Reap(pid, &status);
    return StartError(argv, err, options);
  }
  return std::shared_ptr<Child>(new Child(pid));
}

void Child::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_) return;
  // The group's id equals the child's pid, as setpgid made it. The child alone is the fallback
  // when the group cannot be signalled.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

void Child::Terminate() {
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_) return;
  ::kill(pid_, SIGTERM);
}

base::Status Child::Wait(int* wait_status) {
  // Waits without reaping, so that Kill never signals an id that another
  // process may have taken; the child is reaped under the lock.
  siginfo_t info{};
  // The lock is not held during this wait, which may last as long as the child runs; Kill needs
  // the lock to cut it short.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    reaped_ = true;
    return base::Status::Wrap(base::ErrnoStatus(errno), "wait");
  }
  std::lock_guard<std::mutex> lock(mu_);
  int status = 0;
  // The child has already ended, so this returns promptly and holds up Kill and Terminate only
  // briefly.
  Reap(pid_, &status);
  reaped_ = true;
  if (wait_status != nullptr) *wait_status = status;
  return WaitStatusError(status);
}

base::Result<PipedChild> StartPiped(const std::vector<std::string>& argv, Options options) {
  base::UniqueFd ends[3][2];
  constexpr const char* kNames[3] = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 3; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return base::Status::Wrap(base::ErrnoStatus(errno), std::string("create ") + kNames[i] + " pipe");
    }
    ends[i][0].reset(fds[0]);
    ends[i][1].reset(fds[1]);
  }
  // Index 0 is a pipe's read end and 1 its write end. The child reads from the first pipe and
  // writes to the other two; the opposite ends go to the caller.
  options.stdin_fd = ends[0][0].get();
  options.stdout_fd = ends[1][1].get();
  options.stderr_fd = ends[2][1].get();
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Child> child, Child::Start(argv, options));
  // The child's ends stay in `ends` and are closed on return. A write end kept here would stop the
  // caller from ever reading `out` or `err` to the end.
  PipedChild out;
  out.child = std::move(child);
  out.in = std::move(ends[0][1]);
  out.out = std::move(ends[1][0]);
  out.err = std::move(ends[2][0]);
  return out;
}

base::Status Run(const base::Context& ctx, const std::vector<std::string>& argv, std::string* output,
                 std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Status::Wrap(base::ErrnoStatus(errno), "pipe");
  base::UniqueFd read_end(fds[0]), write_end(fds[1]);
  Options options;
  // One pipe serves both streams, so the output keeps the order in which it was written.
  options.stdout_fd = write_end.get();
  options.stderr_fd = write_end.get();
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Child> child, Child::Start(argv, options));
  // The loop below ends only when no write end is left open, this process's own included.
  write_end.reset();

  const base::WithCancelResult bounded =
      limit.count() > 0 ? base::WithTimeout(ctx, limit) : base::WithCancel(ctx);
  // The callback holds its own reference to the child. Killing the group closes its write ends,
  // which in turn ends the read loop.
  const uint64_t cb = bounded.ctx.AddCallback([child] { child->Kill(); });
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output->append(buf, static_cast<size_t>(n));
  }
  read_end.reset();
  base::Status st = child->Wait();
  bounded.ctx.RemoveCallback(cb);
  // Taken before bounded.cancel(), after which the bounded context would be done in any case. A
  // caller's context that is done as well takes precedence over the limit.
  const bool timed_out = bounded.ctx.Done() && !ctx.Done();
  bounded.cancel();
  // A child that exited with 0 is reported as OK even if the context or the limit ended at the
  // same moment.
  if (ctx.Done() && !st.ok()) return ctx.Err();
  if (timed_out && !st.ok()) return base::Errorf("{}: killed after {}", argv[0], base::FormatDuration(limit));
  return st;
}

base::Status LaunchDetached(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return StartError(argv, ENOENT);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Status::Wrap(base::ErrnoStatus(errno), "pipe");
  base::UniqueFd report_read(report[0]), report_write(report[1]);
  const Exec exec(argv, options);
  pid_t middle = ::fork();
  if (middle < 0) return StartError(argv, errno);
  if (middle == 0) {
    // A new session, then a second fork: the program is nobody's child but
    // init's, and no terminal's.
    ::setsid();
    // This process is not the session's leader, so opening a terminal does not make it the
    // controlling one. No death signal is set, which lets it outlive this program.
    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      ssize_t ignored = ::write(report[1], &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    }
    if (pid == 0) ExecChild(exec, options, report[1]);
    ::_exit(0);
  }
  report_write.reset();
  int status = 0;
  // The middle process exits at once after its fork, so this wait is short. Its status is not
  // looked at: the result comes through the pipe.
  Reap(middle, &status);
  // The pipe closes when the program's exec succeeds, or carries the errno.
  if (int err = ReadExecError(report_read.get()); err != 0) return StartError(argv, err, options);
  return base::Status::OK();
}

base::Result<std::string> LookPath(std::string_view name) {
  auto executable = [](const std::string& path) {
    struct stat st;
    // The regular-file test is needed because a directory with search permission also passes X_OK.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    if (executable(std::string(name))) return std::string(name);
    return base::Errorf("exec: \"{}\": executable file not found", name);
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "";
  while (!name.empty()) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty element stands for the current directory: "/bin::/usr/bin" tries "./name" second.
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append(1, '/').append(name);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Errorf("exec: \"{}\": executable file not found in $PATH", name);
}

}  // namespace tarnwick::proc
