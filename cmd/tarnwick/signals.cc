#include "cmd/tarnwick/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal/base/oserror.h"

namespace tarnwick::cmd {

namespace {

// The write end of the running StopSignals' pipe, for the handler.
std::atomic<int> g_signal_fd{-1};

void OnSignal(int sig) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

// The byte that tells the thread to end (no signal has number 0).
constexpr char kQuit = 0;

}  // namespace

StopSignals::StopSignals() : scope_(base::WithCancel(base::Context::Background())) {}

StopSignals::~StopSignals() { Release(); }

base::Status StopSignals::Start() {
  if (installed_) return base::Status::OK();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return base::Status::Wrap(base::ErrnoStatus(errno), "signal pipe");
  read_end_.reset(ends[0]);
  write_end_.reset(ends[1]);
  // The handler must never block on a full pipe.
  ::fcntl(write_end_.get(), F_SETFL, ::fcntl(write_end_.get(), F_GETFL) | O_NONBLOCK);
  g_signal_fd.store(write_end_.get());
  thread_ = std::thread([this] {
    for (;;) {
      char b;
      ssize_t n = ::read(read_end_.get(), &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kQuit) return;
      scope_.cancel();  // later signals only land here again
    }
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
  // Threads started from here on inherit a mask that keeps the two signals
  // away from them (no EINTR in their waits); the reader thread above and
  // threads that already exist still take them.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_set, &old_mask_);
  installed_ = true;
  return base::Status::OK();
}

void StopSignals::Release() {
  if (!installed_) return;
  installed_ = false;
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  g_signal_fd.store(-1);
  char quit = kQuit;
  while (::write(write_end_.get(), &quit, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  read_end_.reset();
  write_end_.reset();
}

}  // namespace tarnwick::cmd
