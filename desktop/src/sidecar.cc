/*
 * Runs a child program and turns its output and its end into events for a sink. Start() makes the
 * pipes and the child, and a pump thread then reads both streams, cuts them into pieces and reaps
 * the child. The sink runs on that thread. Stop() first silences the sink, then ends the child and
 * joins the thread. SidecarState holds one child and the port it is ready on, each under its own
 * mutex.
 */
#include "desktop/src/sidecar.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "desktop/src/output.h"
#include "internal/base/fd.h"
#include "internal/base/oserror.h"

namespace tarnwick::desktop {

namespace {

// One output stream's bytes cut into pieces: up to and including each line
// feed; where the rest holds no line feed, up to and including each carriage
// return. A rest without either waits for more, unless it has grown past
// the line limit or the stream has ended.
class Splitter {
 public:
  template <typename Emit>
  void Add(std::string_view bytes, Emit emit) {
    pending_.append(bytes);
    size_t start = 0;
    const size_t last_lf = pending_.rfind('\n');
    if (last_lf != std::string::npos) {
      // Carriage returns before the last line feed do not cut: "a\rb\nc\rd" gives "a\rb\n" and
      // "c\r", and "d" waits.
      for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos && nl <= last_lf;
           start = nl + 1) {
        emit(pending_.substr(start, nl + 1 - start));
      }
    }
    for (size_t cr; (cr = pending_.find('\r', start)) != std::string::npos; start = cr + 1) {
      emit(pending_.substr(start, cr + 1 - start));
    }
    pending_.erase(0, start);
    // Bounds the memory held for output that never ends a line.
    if (pending_.size() > kMaxLineBuffer) Flush(emit);
  }
  template <typename Emit>
  void Flush(Emit emit) {
    if (!pending_.empty()) emit(std::move(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

bool ChildEnded(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped, so that Pump() can still collect its status. With
  // WNOHANG the call also succeeds when nothing has ended; si_pid then stays 0.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

}  // namespace

std::vector<std::string> SidecarArgs() {
  return {"serve", "-host", "127.0.0.1", "-port", std::to_string(kSidecarPort)};
}

base::Result<std::unique_ptr<Sidecar>> Sidecar::Start(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& env, Sink sink) {
  int out[2], err[2];
  // O_CLOEXEC keeps these descriptors out of other programs started by this process, where a
  // copied write end would hold the stream open.
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Status::Wrap(base::ErrnoStatus(errno), "pipe");
  base::UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return base::Status::Wrap(base::ErrnoStatus(errno), "pipe");
  base::UniqueFd err_read(err[0]), err_write(err[1]);
  proc::Options options;
  options.stdout_fd = out_write.get();
  options.stderr_fd = err_write.get();
  options.env = env;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  TW_ASSIGN_OR_RETURN(std::shared_ptr<proc::Child> child, proc::Child::Start(argv, options));
  // The pump takes over the read ends. The write ends close when this function returns, so a
  // stream can end once the child's side has closed it.
  return std::unique_ptr<Sidecar>(
      new Sidecar(std::move(child), out_read.release(), err_read.release(), std::move(sink)));
}

Sidecar::Sidecar(std::shared_ptr<proc::Child> child, int out_fd, int err_fd, Sink sink)
    : child_(std::move(child)), sink_(std::move(sink)) {
  // Started in the body, when the members the thread uses are all constructed.
  pump_ = std::thread([this, out_fd, err_fd] { Pump(out_fd, err_fd); });
}

Sidecar::~Sidecar() { Stop(std::chrono::milliseconds(0)); }

// The lock is released before the sink runs, so a sink may take its time without blocking Stop()
// on mu_. One call already past the check can still finish during Stop(), but none follows its
// return.
void Sidecar::Deliver(SidecarEvent event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
  }
  if (sink_) sink_(std::move(event));
}

void Sidecar::Pump(int out_raw, int err_raw) {
  base::UniqueFd out(out_raw), err(err_raw);
  Splitter out_split, err_split;
  auto emit_out = [this](std::string piece) { Deliver({SidecarEvent::kStdout, std::move(piece), {}, {}}); };
  auto emit_err = [this](std::string piece) { Deliver({SidecarEvent::kStderr, std::move(piece), {}, {}}); };
  char buf[16384];
  bool exited = false;
  // Reads until both streams end, or until the child has ended and its
  // pipes hold nothing more (a grandchild may keep them open).
  while (out.valid() || err.valid()) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    // While the child lives, a quiet 200 ms leads to a check whether it has ended. After that the
    // timeout is 0: what is left in the pipes is read, and the first empty poll ends the loop.
    const int n = ::poll(fds, 2, exited ? 0 : 200);
    if (n < 0 && errno != EINTR) {
      Deliver({SidecarEvent::kError, "poll: " + base::CErrnoText(errno), {}, {}});
      break;
    }
    if (n == 0) {
      if (exited) break;
      exited = ChildEnded(child_->pid());
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed stream has descriptor -1, which poll() skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      base::UniqueFd& fd = i == 0 ? out : err;
      Splitter& split = i == 0 ? out_split : err_split;
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        if (got < 0) Deliver({SidecarEvent::kError, "read: " + base::CErrnoText(errno), {}, {}});
        // The stream is over, so a last line without a line feed goes out now.
        if (i == 0)
          split.Flush(emit_out);
        else
          split.Flush(emit_err);
        fd.reset();
        continue;
      }
      if (i == 0)
        split.Add(std::string_view(buf, static_cast<size_t>(got)), emit_out);
      else
        split.Add(std::string_view(buf, static_cast<size_t>(got)), emit_err);
    }
  }
  // Covers the ways out of the loop that saw no end of stream; after a flush at the end this emits
  // nothing.
  out_split.Flush(emit_out);
  err_split.Flush(emit_err);
  int raw = 0;
  (void)child_->Wait(&raw);  // the end is reported from the raw status
  {
    // Set under mu_ so that Stop() cannot miss the change between its test and its wait, and
    // before the last event so that a slow sink does not use up the grace time.
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  ended_cv_.notify_all();
  SidecarEvent end{SidecarEvent::kTerminated, {}, {}, {}};
  if (WIFEXITED(raw)) end.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) end.signal = WTERMSIG(raw);
  Deliver(std::move(end));
}

// Returns true when the child ended within `grace` or had ended before. The grace also covers the
// pump's reading of the remaining output, since ended_ is set after it. A second call finds ended_
// set and the thread joined, so the destructor may follow an explicit stop. The join rules out
// calling this from the sink.
bool Sidecar::Stop(std::chrono::milliseconds grace) {
  bool on_request = true;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    if (!ended_) {
      child_->Terminate();
      if (!ended_cv_.wait_for(lock, grace, [this] { return ended_; })) {
        on_request = false;
        child_->Kill();
      }
    }
  }
  if (pump_.joinable()) pump_.join();
  return on_request;
}

void SidecarState::PutChild(std::unique_ptr<Sidecar> child) {
  std::lock_guard<std::mutex> lock(child_mu_);
  // A child already held is destroyed here, which stops it with no grace time.
  child_ = std::move(child);
}

void SidecarState::StopSidecar(std::chrono::milliseconds grace) {
  // Held for the whole stop, so PutChild() and ChildPid() wait for it, while RecordedPort() does
  // not. SetStatus() takes status_mu_ inside this lock; the opposite order elsewhere could
  // deadlock.
  std::lock_guard<std::mutex> lock(child_mu_);
  std::unique_ptr<Sidecar> child = std::move(child_);
  if (child && !child->Stop(grace)) {
    std::fprintf(stderr, "[tarnwick] sidecar did not stop within %lld ms; killed\n",
                 static_cast<long long>(grace.count()));
  }
  SetStatus(false, 0);
}

void SidecarState::SetStatus(bool ready, uint16_t port) {
  std::lock_guard<std::mutex> lock(status_mu_);
  ready_ = ready;
  // A port is kept only together with readiness, so a stale one cannot remain.
  port_ = ready ? port : 0;
}

pid_t SidecarState::ChildPid() {
  std::lock_guard<std::mutex> lock(child_mu_);
  return child_ ? child_->pid() : 0;
}

std::optional<uint16_t> SidecarState::RecordedPort() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  if (!ready_) return std::nullopt;
  return port_;
}

}  // namespace tarnwick::desktop
