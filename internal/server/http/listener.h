// Listener: the HTTP/1.1 server below Server, built on cpp-httplib's request
// parser with a connection loop of its own.
//
// Each accepted connection runs on a thread of its own (event streams
// included), so no number of open streams can starve other requests. The
// loop gives a new connection 10 s for its first request and a kept-alive
// one 30 s of idleness; each request must arrive whole within 10 s, and
// its body, from the end of its head on, no slower than a floor rate once
// a grace period has passed. The connections open at once are bounded. At
// the bound a new connection takes the place of one that holds a thread
// for nothing: the kept-alive connection idle longest, else the one whose
// request (its head, or its body still unread) has been coming in
// longest, else the one whose client has left its reply unread longest
// (for the memory stall time at least), is closed. Only when every
// connection is busy with a request whose body has come (a handler
// running, a stream) and read by its client is the new one answered 503
// and closed. A request head that could be read two ways
// (CheckRequestHead) is answered 400 and its connection closed. Replies
// are buffered until the handler returns, unless it flushes (or writes more
// than a quarter MiB): then the reply takes the connection over and is sent
// as it is written, chunked, with the write deadlines a handler sets, a
// long write a piece at a time rather than copied whole.
//
// The memory that replies and bodies in flight hold is bounded across the
// connections (MemoryBudget, budget.h): each request has an account that
// its buffered reply, its compressor, its body and the sources its handler
// declares are charged to, and when the budget is used up the requests
// over their share whose clients stalled them longest (clients that read
// nothing, or send nothing more) have their connections closed.
//
// Life cycle: Bind -> Serve (blocks) ... BeginShutdown (any thread: stop
// accepting, close idle connections; busy ones close after their reply) ->
// WaitIdle (-> AbortConnections when it gave up) -> destructor (aborts what
// is left and waits for every connection thread). All methods are
// thread-safe.
//
// Request bodies are read whole before the handler runs, except for the
// requests that `stream_body` selects: their handler reads the body from
// the connection (see ListenerSettings). A body read whole that is long, or
// that the budget has no room for as it comes, goes to a temporary file
// without a name as it arrives, and is read back for its handler once it
// has all come.
//
// Internal to the server package.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_LISTENER_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_LISTENER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/server/http/compress.h"
#include "internal/server/http/http.h"

namespace tarnwick::server {
class MemoryBudget;
}  // namespace tarnwick::server

namespace tarnwick::server::internal {

class Conn;
class HttpLibServer;
class DisconnectMonitor;
class OverflowRefuser;

struct ListenerSettings {
  std::string host;
  int port = 0;
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(10);
  // A kept-alive connection with no request for this long is closed.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  // Most connections open at once, idle and streaming ones included; never
  // more than a quarter of the process's descriptor limit, whatever this
  // says (each connection holds two descriptors, so connections take at
  // most half of them). At it a new connection closes an idle one, one
  // still sending its request (head or body), or one whose client has left
  // its reply unread for `memory_stall`, to take its place; when there is
  // none, it is answered 503 with Retry-After and closed, so that held
  // streams cannot use up the descriptors and threads of the process.
  size_t max_connections = 1024;
  // A request body, whether read whole or by its handler, must arrive at
  // `min_body_rate` bytes a second on average, counted from the end of its
  // head once `body_rate_grace` has passed (within `read_timeout` all the
  // same); one that falls behind is cut off as one past the read limit is.
  // 0: no floor. At most 1 GiB a second is kept.
  size_t min_body_rate = 1024;
  std::chrono::nanoseconds body_rate_grace = std::chrono::seconds(2);
  base::Context base_context = base::Context::Background();
  HandlerFunc handler;
  // Requests (method, decoded path) whose body the handler reads itself as
  // it arrives (Request::Body()) instead of having it read whole first.
  // Their read deadline and rate floor stay in force while the handler
  // reads; a body that the handler leaves unread closes the connection
  // after the reply.
  std::function<bool(std::string_view method, std::string_view path)> stream_body;
  // Largest body read whole before the request is handled; a larger one is
  // refused with 413 without being read, so no client can make the server
  // hold more than this per request. Streamed bodies have their own limits.
  size_t max_body_bytes = size_t{64} << 20;
  // The memory that replies and bodies in flight may hold, over every
  // connection (budget.h); each request's share is this divided by the
  // connection bound in force.
  size_t memory_budget = size_t{256} << 20;
  // When the budget is used up, a request over its share whose client has
  // kept its reply waiting to be read, or its body waiting to be sent, for
  // this long has its connection closed to make room; at the connection
  // bound, so does one whose reply has waited so long to be read.
  std::chrono::nanoseconds memory_stall = std::chrono::seconds(1);
  // How long a charge that finds no room waits for some (a request that
  // finishes, a stalled one closed) before it is refused: a body with 413,
  // a reply with 503.
  std::chrono::nanoseconds memory_wait = std::chrono::seconds(5);
  // A body read whole is kept in memory up to this length, while the
  // budget has room for it; a longer one goes to a file in `spool_dir` as
  // it arrives, and is read back into memory for its handler once it has
  // all come and the budget has room for it (413 with Retry-After while it
  // has none).
  size_t memory_body_bytes = size_t{1} << 20;
  // Where those files are made (created when missing); "": the system's
  // temporary folder. They have no name, so nothing is left behind.
  std::string spool_dir;
  // Makes the compressor of a reply compressed as it goes out (a long one);
  // none: StreamCompressor::New. A compressor that fails mid-reply aborts
  // the connection, so that the client sees a cut reply, never a whole one.
  std::function<std::unique_ptr<StreamCompressor>(ContentCoding coding, int quality)> new_compressor;
  // The clock that the connections' deadlines (the time limits above, the
  // handlers' write deadlines) are read on; none: the real clock. Must
  // outlive the listener.
  base::MonotonicClock* clock = nullptr;
};

class Listener {
 public:
  explicit Listener(ListenerSettings settings);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the listening socket on host:port. Errors name the address.
  base::Status Bind();
  // The port actually bound (useful with port 0).
  int port() const { return bound_port_.load(); }
  // The connection bound in force (see ListenerSettings::max_connections).
  size_t max_connections() const { return max_connections_; }
  // Accepts and serves until BeginShutdown; then returns OK.
  base::Status Serve();

  void BeginShutdown();
  // Waits until no request is being handled, or `ctx` ends (its error).
  base::Status WaitIdle(const base::Context& ctx);
  // Aborts every connection still open (its client sees the connection
  // reset, its handler's next read or write fails) and returns how many of
  // them were busy with a request. For a shutdown whose time ran out.
  size_t AbortConnections();

  // The memory that replies and bodies in flight hold now (the budget's
  // count), for tests and figures.
  size_t memory_held() const;

 private:
  friend class HttpLibServer;
  friend class ThreadPerConnection;

  // Where a registered connection is, as far as the connection bound is
  // concerned: the first three may be closed to make room for a new one.
  enum class Phase {
    kIdle,  // kept alive between requests
    kHead,  // waiting for the first request, or reading a request's head
    kBody,  // its request's body is still coming in (read whole, or by its handler)
    kBusy,  // its request has come: handler, reply
  };
  struct ConnEntry {
    std::shared_ptr<Conn> conn;
    Phase phase = Phase::kHead;
    // Orders the entries by when they entered their phase (the first
    // request's head by when the connection was accepted).
    uint64_t since = 0;
    bool evicted = false;  // closed to make room: serves no further request
  };
  enum class Admission { kServe, kRefuse, kClose };

  // On the accepting thread: registers a connection and counts its thread,
  // making room at the bound; kRefuse when every connection is busy, kClose
  // while shutting down.
  Admission Admit(const std::shared_ptr<Conn>& conn);
  // REQUIRES: `lock` holds mu_. Closes the longest idle connection, else the
  // oldest one still sending a head, and waits until its thread has ended.
  // False when there was none, or its thread did not end in time.
  bool MakeRoom(std::unique_lock<std::mutex>& lock);
  // Takes `fd` over from the library's accept loop.
  void Accept(int fd);
  void ServeConnection(const std::shared_ptr<Conn>& conn, base::MonotonicClock::TimePoint accepted);
  void Unregister(Conn* conn);
  bool MarkActive(Conn* conn, bool first);
  // The request's head has been read, and it declares a body (`body`) or
  // not; false when the connection was closed to make room meanwhile (the
  // request must not be handled).
  bool MarkHeadRead(Conn* conn, bool body);
  // The request's body has been read to its end; false as above.
  bool MarkBodyRead(Conn* conn);
  void MarkIdle(Conn* conn);
  bool shutting_down() const;
  void StopAccepting();
  // REQUIRES: mu_ held.
  void AssertInvariants() const;

  // Constant after construction.
  const ListenerSettings settings_;
  std::unique_ptr<HttpLibServer> lib_;
  std::unique_ptr<DisconnectMonitor> monitor_;
  std::unique_ptr<OverflowRefuser> refuser_;
  const size_t max_connections_;  // the bound in force
  std::unique_ptr<MemoryBudget> budget_;
  std::atomic<int> bound_port_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;        // guarded by mu_
  bool serving_ = false;              // guarded by mu_: Serve is inside the accept loop
  bool served_ = false;               // guarded by mu_: Serve has returned
  int active_ = 0;                    // guarded by mu_: requests being handled
  int threads_ = 0;                   // guarded by mu_: connection threads alive
  uint64_t phase_seq_ = 0;            // guarded by mu_: the last ConnEntry::since given
  std::map<Conn*, ConnEntry> conns_;  // guarded by mu_
  std::set<Conn*> active_conns_;      // guarded by mu_
};

}  // namespace tarnwick::server::internal

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_LISTENER_H_
