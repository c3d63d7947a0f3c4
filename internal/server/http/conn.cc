/*
 * Moves bytes over one accepted socket without blocking in recv or send: each is tried first, and
 * only when the kernel has nothing to give or no room does the thread sleep in Wait, which polls
 * the socket together with an eventfd. Other threads steer that sleep by storing a new deadline or
 * the abort flag and then signalling the eventfd, and Wait re-reads both on every turn. Failed
 * writes and aborts meet in Fail, which keeps the first reason and hands the hook out once. The
 * mutex orders shutdowns against MarkClosed, which has to come before the descriptor is closed.
 */
#include "internal/server/http/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/oserror.h"

namespace tarnwick::server::internal {

namespace {

// Zero is also the "no wait" mark in client_wait_since_ns_, so a time of exactly 0 is moved to 1
// ns.
int64_t ToNanos(Clock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;  // 0 means "no deadline"
}

// For any other address family the text comes out empty and the port keeps its old value.
void AddressText(const sockaddr_storage& ss, std::string* ip, int* port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    *port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    *port = ntohs(in6->sin6_port);
  }
  *ip = buf;
}

}  // namespace

Conn::Conn(int fd, base::MonotonicClock& clock) : fd_(fd), clock_(clock) {
  wake_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    AddressText(ss, &remote_ip_, &remote_port_);
  // getpeername overwrote len with the size of the address it returned, so the full size is set
  // again.
  len = sizeof(ss);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    AddressText(ss, &local_ip_, &local_port_);
}

Conn::~Conn() = default;

std::string Conn::RemoteAddr() const {
  if (remote_ip_.find(':') != std::string::npos)
    return "[" + remote_ip_ + "]:" + std::to_string(remote_port_);
  return remote_ip_ + ":" + std::to_string(remote_port_);
}

void Conn::Wake() {
  if (!wake_fd_.valid()) return;
  uint64_t one = 1;
  ssize_t n = write(wake_fd_.get(), &one, sizeof(one));
  (void)n;
}

int Conn::Wait(short events, const std::atomic<int64_t>& deadline_ns) {
  // Counted before the deadline is read: a setter that finds no waiter
  // stored its deadline before this count went up (both sequentially
  // consistent), so the deadline read below is the new one.
  waiters_.fetch_add(1);
  // Takes the count back on every return path below.
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{waiters_};
  while (true) {
    // Abort stores the flag before it signals, so an abort landing after this check still leaves
    // the eventfd readable and ends the poll.
    if (aborted_.load()) return -1;
    int64_t deadline = deadline_ns.load();
    int timeout_ms = -1;
    if (deadline != 0) {
      const int64_t left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               clock_.PollFor(Clock::time_point(std::chrono::nanoseconds(deadline))))
                               .count();
      // Decided before polling, so a deadline already passed gives 0 even when the socket is
      // ready.
      if (left <= 0) return 0;
      // Rounded up to whole milliseconds: 1,200,000 ns left gives 2, and 1 ns gives 1 instead of a
      // zero timeout that would spin. The cap keeps the value inside an int; a longer wait just
      // takes another turn of the loop.
      timeout_ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1 << 30));
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_.get(), POLLIN, 0}};
    int n = poll(fds, wake_fd_.valid() ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The eventfd stays readable until its counter is read, so without this read each later poll
    // would return at once.
    if (n > 0 && wake_fd_.valid() && (fds[1].revents & POLLIN)) {
      uint64_t count;
      ssize_t r = read(wake_fd_.get(), &count, sizeof(count));
      (void)r;
    }
    // Errors and hang-ups count as ready too; the caller's next recv or send then reports what
    // happened.
    if (fds[0].revents != 0) return aborted_.load() ? -1 : 1;
    // Woken or timed out: loop to re-read the deadline and the abort flag.
  }
}

int Conn::WaitOnClient(short events, const std::atomic<int64_t>& deadline_ns) {
  client_wait_since_ns_.store(ToNanos(clock_.Now()));
  const int ready = Wait(events, deadline_ns);
  client_wait_since_ns_.store(0);
  return ready;
}

std::chrono::nanoseconds Conn::client_wait() const {
  const int64_t since = client_wait_since_ns_.load();
  if (since == 0) return std::chrono::nanoseconds(0);
  const int64_t now = ToNanos(clock_.Now());
  // At least 1 ns, so that a wait begun this very instant is not taken for none.
  return std::chrono::nanoseconds(std::max<int64_t>(now - since, 1));
}

bool Conn::WaitReadable(Clock::time_point deadline) {
  if (HasBuffered()) return true;
  // The deadline is a local one, which SetReadDeadline does not change, and plain Wait keeps this
  // time out of client_wait.
  std::atomic<int64_t> d{ToNanos(deadline)};
  return Wait(POLLIN, d) == 1;
}

void Conn::WakeWaiter() {
  if (waiters_.load() > 0) Wake();
}

void Conn::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  // Stored before waiters_ is looked at; the reverse order could miss a thread that is just
  // entering Wait with the old deadline.
  read_deadline_ns_.store(deadline ? ToNanos(*deadline) : 0);
  WakeWaiter();  // a read blocked now sees the new deadline
}

ssize_t Conn::Read(char* buf, size_t n) {
  if (!HasBuffered()) {
    rbuf_.clear();
    rpos_ = 0;
    char tmp[16384];
    while (true) {
      ssize_t got = recv(fd_, tmp, sizeof(tmp), MSG_DONTWAIT);
      if (got > 0) {
        rbuf_.assign(tmp, static_cast<size_t>(got));
        break;
      }
      if (got == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (WaitOnClient(POLLIN, read_deadline_ns_) != 1) return -1;
    }
  }
  // Serves what is buffered without touching the socket: after 1000 bytes arrive, calls with n =
  // 400 return 400, 400 and 200.
  size_t take = std::min(n, rbuf_.size() - rpos_);
  std::memcpy(buf, rbuf_.data() + rpos_, take);
  rpos_ += take;
  return static_cast<ssize_t>(take);
}

void Conn::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  write_deadline_ns_.store(deadline ? ToNanos(*deadline) : 0);
  WakeWaiter();
}

void Conn::set_broken_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any earlier hook; a failure that has already happened does not run the new one.
  hook_ = std::move(hook);
}

base::Status Conn::write_error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base::Errorf("write tcp {}:{}->{}: {}", local_ip_, local_port_, RemoteAddr(),
                      write_error_.empty() ? "write failed" : write_error_);
}

void Conn::Fail(std::string reason) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (write_error_.empty()) write_error_ = std::move(reason);
    // Moved out under the lock, so two threads failing together cannot both run it.
    hook = std::move(hook_);
    hook_ = nullptr;
  }
  broken_.store(true);
  // Called without mu_, so the hook may use methods that lock it, such as write_error.
  if (hook) hook();
}

bool Conn::WriteAll(std::string_view data) {
  if (broken_.load()) return false;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE. A
    // partial send only shortens data, and the deadline matters only once the socket is full.
    ssize_t sent = send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Fail(base::CErrnoText(errno));
      return false;
    }
    int ready = WaitOnClient(POLLOUT, write_deadline_ns_);
    if (ready == 0) {
      Fail("i/o timeout");
      return false;
    }
    if (ready < 0) {
      Fail(aborted_.load() ? "use of closed network connection" : "poll failed");
      return false;
    }
  }
  return true;
}

void Conn::ShutdownLocked() {
  if (!reset_on_close_.load()) {
    shutdown(fd_, SHUT_RDWR);
    return;
  }
  // Unsent bytes are dropped and the peer gets a reset at the close.
  linger lg{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  shutdown(fd_, SHUT_RD);
}

void Conn::Abort() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    aborted_.store(true);
    if (!closed_) ShutdownLocked();
  }
  // With a reset pending only the reading side was shut down, which need not end a wait for room
  // to send; the eventfd does.
  Wake();
  // Outside the block above because Fail locks mu_ itself. If a write failed earlier, its reason
  // stays.
  Fail("use of closed network connection");
}

uint64_t Conn::request() const {
  std::lock_guard<std::mutex> lock(mu_);
  return request_;
}

void Conn::NextRequest() {
  std::lock_guard<std::mutex> lock(mu_);
  ++request_;
}

void Conn::AbortRequest(uint64_t request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A late call for request 3 does nothing once NextRequest has moved the connection to 4.
    if (request != request_) return;
    // Marked under the lock: the connection thread, which checks the mark
    // before it starts its next request, cannot have moved on meanwhile.
    aborted_.store(true);
    // Set before ShutdownLocked, which chooses between reset and plain end by this flag.
    reset_on_close_.store(true);
    if (!closed_) ShutdownLocked();
  }
  Wake();
  Fail("use of closed network connection");
}

void Conn::ShutdownForClose() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_) ShutdownLocked();
}

void Conn::DrainBeforeClose(Clock::time_point deadline, size_t most) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || aborted_.load()) return;
    shutdown(fd_, SHUT_WR);  // the reply is complete: the client sees its end
  }
  SetReadDeadline(deadline);
  char buf[16384];
  size_t read = 0;
  // Checked between reads, so the total can pass `most` by less than one buffer: with 20000, two
  // full reads take 32768. Bytes already buffered count as well.
  while (read < most) {
    ssize_t n = Read(buf, sizeof(buf));
    if (n <= 0) break;
    read += static_cast<size_t>(n);
  }
  SetReadDeadline(std::nullopt);
}

void Conn::MarkClosed() {
  // Waits for a shutdown in progress on another thread; later ones see closed_ and leave the
  // descriptor alone.
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

}  // namespace tarnwick::server::internal
