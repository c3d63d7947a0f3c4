// The session watch stream and its change monitor.
//
// Each open stream runs one monitor thread for as long as the request lasts.
// The monitor notices changes of the session's index version and, with a
// sync engine, changes of its source file that the index has not followed:
// those are re-synced at the first check that comes a full re-sync window
// after the change was first seen. The request thread writes the events; the
// two meet only in the unbuffered signal queue below.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/db/store.h"
#include "internal/server/api_json.h"
#include "internal/server/http/respond.h"
#include "internal/server/http/sse.h"
#include "internal/server/server.h"
#include "internal/server/sessions/session_routes.h"
#include "internal/timeutil/time.h"

namespace tarnwick::server {

int64_t statMtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

namespace {

using Clock = std::chrono::steady_clock;

// An unbuffered queue of empty signals: a send waits until the reader has
// taken it. Closed by the monitor when it ends; a done context releases
// both sides.
class SignalQueue {
 public:
  explicit SignalQueue(const base::Context& ctx) : ctx_(ctx) {
    cb_ = ctx_.AddCallback([this] {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~SignalQueue() { ctx_.RemoveCallback(cb_); }

  // False when the context ended before the reader took the signal.
  bool Send() {
    std::unique_lock<std::mutex> lock(mu_);
    if (done_) return false;
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !pending_ || done_; });
    return !pending_;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  enum class Event { kSignal, kTimeout, kClosed };
  // Waits for a signal until `until`; kClosed once closed or done.
  Event Receive(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, until, [&] { return pending_ || closed_ || done_; });
    if (pending_) {
      pending_ = false;
      cv_.notify_all();
      return Event::kSignal;
    }
    if (closed_ || done_) return Event::kClosed;
    return Event::kTimeout;
  }

 private:
  base::Context ctx_;
  uint64_t cb_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  bool done_ = false;     // guarded by mu_
};

// State of one file-aware monitor, owned by its thread.
struct MonitorState {
  db::SessionVersion last;
  std::string source_path;
  int64_t source_mtime = 0;
  std::optional<Clock::time_point> pending_since;
};

bool Differs(const db::SessionVersion& a, const db::SessionVersion& b) {
  return a.message_count != b.message_count || a.file_mtime != b.file_mtime;
}

// One tick of the file-aware monitor: true when the session changed in the
// index since the last signal.
bool checkDBForChanges(db::Store& store, SyncService& sync, const std::string& id, MonitorState& st,
                       Clock::duration window) {
  db::SessionVersion v = store.GetSessionVersion(id);
  if (v.found && Differs(v, st.last)) {
    st.last = v;
    st.pending_since.reset();
    return true;
  }
  if (st.source_path.empty()) {
    st.source_path = sync.FindSourceFile(id);
    if (st.source_path.empty()) return false;
    st.source_mtime = statMtime(st.source_path);
    st.pending_since = Clock::now() - window;  // a newly found file re-syncs at once
  }
  int64_t mtime = statMtime(st.source_path);
  if (mtime == 0) {
    st.source_path.clear();
    st.source_mtime = 0;
    st.pending_since.reset();
    return false;
  }
  if (mtime != st.source_mtime) {
    st.source_mtime = mtime;
    if (!st.pending_since) st.pending_since = Clock::now();
  }
  if (st.pending_since && Clock::now() - *st.pending_since >= window) {
    st.pending_since.reset();
    base::Status err = sync.SyncSingleSession(id);
    if (!err.ok()) {
      base::Logf("watch sync error: {}", err.message());
      return false;
    }
    db::SessionVersion after = store.GetSessionVersion(id);
    if (after.found && Differs(after, st.last)) {
      st.last = after;
      return true;
    }
  }
  return false;
}

// The index-only loop: signals every change of the session's version.
void pollDBOnly(const base::Context& ctx, SignalQueue& q, db::Store& store, const std::string& id,
                db::SessionVersion last, Clock::duration interval) {
  while (!ctx.WaitFor(interval)) {
    db::SessionVersion v = store.GetSessionVersion(id);
    if (!v.found || !Differs(v, last)) continue;
    if (!q.Send()) return;
    last = v;
  }
}

// What the monitor compares its first look with: read before the stream
// opens, so that a change made after the client sees the stream open is
// never taken for the starting state.
struct MonitorStart {
  db::SessionVersion version;
  std::string source_path;
  int64_t source_mtime = 0;
};

MonitorStart monitorStart(db::Store& store, SyncService* sync, const std::string& id) {
  MonitorStart out;
  out.version = store.GetSessionVersion(id);
  if (!out.version.found) out.version = db::SessionVersion{};
  if (sync != nullptr) {
    out.source_path = sync->FindSourceFile(id);
    out.source_mtime = out.source_path.empty() ? 0 : statMtime(out.source_path);
  }
  return out;
}

// The monitor's thread body; closes the queue on every way out.
void RunMonitor(const base::Context& ctx, SignalQueue& q, db::Store& store, std::shared_ptr<SyncService> sync,
                const std::string& id, MonitorStart start, Clock::duration interval, Clock::duration window) {
  if (sync == nullptr) {
    pollDBOnly(ctx, q, store, id, start.version, interval);
    q.Close();
    return;
  }
  MonitorState st;
  st.last = start.version;
  st.source_path = std::move(start.source_path);
  st.source_mtime = start.source_mtime;
  while (!ctx.WaitFor(interval)) {
    if (checkDBForChanges(store, *sync, id, st, window) && !q.Send()) break;
  }
  q.Close();
}

}  // namespace

void handleWatchSession(Server& s, ResponseWriter& w, const Request& r) {
  // Each stream holds a connection and a thread for as long as its page is
  // open: past the bound a client is told to come back.
  if (!s.AcquireWatchStream()) {
    w.header().Set("Retry-After", "5");
    return WriteError(w, 503, "too many watch streams open");
  }
  struct Release {
    Server& s;
    ~Release() { s.ReleaseWatchStream(); }
  } release{s};
  std::string id = r.PathValue("id");
  std::shared_ptr<SyncService> sync = s.sync_service();
  MonitorStart start = monitorStart(*s.store(), sync.get(), id);
  auto stream = SSEStream::New(w);
  if (!stream.ok()) return WriteError(w, 500, "streaming not supported");
  const Options& opts = s.options();
  auto interval = std::chrono::duration_cast<Clock::duration>(opts.watch_check_interval);
  auto window = std::chrono::duration_cast<Clock::duration>(opts.watch_resync_window);
  auto heartbeat = std::chrono::duration_cast<Clock::duration>(opts.watch_heartbeat_interval);

  // The monitor lives within this call: its context ends when the request
  // does or when this handler leaves its loop.
  base::WithCancelResult mctx = base::WithCancel(r.context());
  SignalQueue queue(mctx.ctx);
  std::thread monitor(RunMonitor, mctx.ctx, std::ref(queue), std::ref(*s.store()), std::move(sync), id,
                      std::move(start), interval, window);

  Clock::time_point next_beat = Clock::now() + heartbeat;
  for (;;) {
    SignalQueue::Event ev = queue.Receive(next_beat);
    if (ev == SignalQueue::Event::kClosed) break;
    if (ev == SignalQueue::Event::kSignal) {
      stream->Send("session_updated", id);
      continue;
    }
    if (Clock::now() >= next_beat) {
      next_beat += heartbeat;
      stream->Send("heartbeat", api::LocalRFC3339(timeutil::Time::Now().Unix()));
    }
  }
  mctx.cancel();
  monitor.join();
}

}  // namespace tarnwick::server
