// Conn: one accepted TCP connection of the listener, with the read and write
// deadlines the server's time limits and event streams need.
//
// The connection thread owns reading and (outside event streams) writing;
// SetWriteDeadline, Abort and the accessors may be called from any thread.
// The socket itself is closed by the listener after it has unregistered the
// connection, so no other thread ever touches a closed or reused descriptor.
//
// Internal to the server package.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_CONN_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_CONN_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/fd.h"
#include "internal/base/status.h"

namespace tarnwick::server::internal {

using Clock = std::chrono::steady_clock;

class Conn {
 public:
  // Takes a connected socket; does not own it (the listener closes it).
  // Deadlines are read on `clock`, which must outlive the connection.
  Conn(int fd, base::MonotonicClock& clock);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  base::MonotonicClock& clock() const { return clock_; }
  const std::string& remote_ip() const { return remote_ip_; }
  int remote_port() const { return remote_port_; }
  const std::string& local_ip() const { return local_ip_; }
  int local_port() const { return local_port_; }
  // "ip:port", the IP in brackets when it holds a colon.
  std::string RemoteAddr() const;

  // Waits until a byte (or the end of the stream) can be read, `deadline`
  // passes or the connection is aborted. True only in the first case.
  bool WaitReadable(Clock::time_point deadline);
  // Reads up to n bytes: > 0 bytes read, 0 end of stream, -1 failure (read
  // deadline passed, connection aborted, socket error).
  ssize_t Read(char* buf, size_t n);
  bool HasBuffered() const { return rpos_ < rbuf_.size(); }
  // Any thread; wakes a read blocked now so that it sees the new deadline.
  void SetReadDeadline(std::optional<Clock::time_point> deadline);
  // How long the read or write going on now has waited on the client (for
  // bytes to come, for room to send them); zero while none waits. Any
  // thread.
  std::chrono::nanoseconds client_wait() const;

  // Writes all of `data` before the write deadline. A failure is final: the
  // connection is broken, later writes fail at once, and the broken hook runs.
  bool WriteAll(std::string_view data);
  // Any thread; wakes a write blocked now so that it sees the new deadline.
  void SetWriteDeadline(std::optional<Clock::time_point> deadline);
  bool broken() const { return broken_.load(); }
  base::Status write_error() const;
  // Runs once when a write fails (the request's context is cancelled so).
  void set_broken_hook(std::function<void()> hook);

  // Before the connection is closed with a request still being sent: ends
  // the sending side (the reply is complete) and reads and drops what the
  // client sends until it closes, `deadline` passes or `most` bytes came.
  // Closing a socket with unread bytes resets the connection, and a reset
  // can destroy the reply before the client has read it.
  void DrainBeforeClose(Clock::time_point deadline, size_t most);

  // Any thread: ends every read and write now (shuts the socket down, runs
  // the broken hook). Does nothing to the socket after MarkClosed.
  void Abort();
  bool aborted() const { return aborted_.load(); }
  // The requests on the connection are numbered from 0; the connection
  // thread moves to the next number once a request has ended.
  uint64_t request() const;
  void NextRequest();
  // Any thread: Abort, if request number `request` is still the one on
  // the connection (a request that has ended leaves the next one alone),
  // with a reset: what its client has not read yet is dropped at once,
  // where a plain end would leave it queued in the kernel, ahead of the
  // end, for as long as a client that reads nothing keeps the socket.
  void AbortRequest(uint64_t request);
  // While a reply that ends where the connection ends (no length, no
  // chunks: HTTP/1.0) goes out, every end of the connection before the
  // reply is whole (an abort, a failed write, the close after a handler
  // that gave up) resets it (SO_LINGER 0) instead of closing it: a client
  // that saw the connection close would take what came for the whole
  // reply. Set by the connection thread; off again once the reply is whole.
  void set_reset_on_close(bool on) { reset_on_close_.store(on); }
  // The listener is about to close the socket: no thread may use it now.
  void MarkClosed();
  // Ends both directions before the socket is closed (a reset when
  // set_reset_on_close is on, a plain end otherwise).
  void ShutdownForClose();

  // While a handler's reply has taken over the connection, the writes of the
  // HTTP library's own reply are dropped.
  void set_discard_writes(bool on) { discard_writes_ = on; }
  bool discard_writes() const { return discard_writes_; }
  // The connection must be closed after the current request.
  void set_close_after(bool on) { close_after_ = on; }
  bool close_after() const { return close_after_; }

 private:
  // Waits for `events` on the socket until the deadline held in `deadline_ns`
  // (0 = none) passes; re-reads it whenever woken. 1 ready, 0 deadline
  // passed, -1 aborted or failed.
  int Wait(short events, const std::atomic<int64_t>& deadline_ns);
  // Wait, counted as a wait on the client (client_wait).
  int WaitOnClient(short events, const std::atomic<int64_t>& deadline_ns);
  void Wake();
  // Wakes a wait in progress, if any. A deadline set while no thread waits
  // is read by the next wait, so the connection thread setting its own
  // deadlines (several times a request) costs no wake-up and no spurious
  // return of its next poll.
  void WakeWaiter();
  void Fail(std::string reason);
  // REQUIRES: mu_ held, socket not closed. Shuts the socket down for
  // Abort and ShutdownForClose; without its sending side when the
  // connection is to be reset, so that no end of the stream goes out
  // before the reset does.
  void ShutdownLocked();

  // Constant after construction.
  const int fd_;
  base::MonotonicClock& clock_;
  base::UniqueFd wake_fd_;  // eventfd: wakes blocked waits (deadline change, abort)
  std::string remote_ip_;
  int remote_port_ = 0;
  std::string local_ip_;
  int local_port_ = 0;

  std::atomic<int64_t> read_deadline_ns_{0};
  std::atomic<int64_t> write_deadline_ns_{0};
  std::atomic<bool> broken_{false};
  std::atomic<bool> aborted_{false};
  std::atomic<int> waiters_{0};  // threads inside Wait
  std::atomic<bool> reset_on_close_{false};
  // When the current wait on the client began (ToNanos), 0 when none.
  std::atomic<int64_t> client_wait_since_ns_{0};

  // Connection thread only.
  std::string rbuf_;
  size_t rpos_ = 0;
  bool discard_writes_ = false;
  bool close_after_ = false;

  mutable std::mutex mu_;
  bool closed_ = false;         // guarded by mu_
  uint64_t request_ = 0;        // guarded by mu_
  std::string write_error_;     // guarded by mu_
  std::function<void()> hook_;  // guarded by mu_
};

}  // namespace tarnwick::server::internal

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_CONN_H_
