// The stdio transport: one JSON-RPC message per line in each direction.
//
// The reading thread handles every message itself except tool calls, which
// run on threads of their own (at most kMaxCallThreads at once; beyond that
// the reader runs the call itself, which holds further input back), so that
// a notifications/cancelled can reach a running call. Replies are written
// whole, one line each, under one lock.
//
// Ends: end of input waits for the running calls and their replies; the
// context's end (a signal) cancels them first; a broken output ends like a
// closed connection. All three are clean ends.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/protocol.h"

namespace tarnwick::mcp {

namespace {

constexpr size_t kMaxLineBytes = size_t{64} << 20;
constexpr size_t kMaxCallThreads = 16;

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  // False once the output is closed (then every later write is dropped).
  bool WriteLine(std::string line) {
    line += '\n';
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_) return false;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken_ = true;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool broken() const {
    std::lock_guard<std::mutex> lock(mu_);
    return broken_;
  }

 private:
  const int fd_;
  mutable std::mutex mu_;
  bool broken_ = false;  // guarded by mu_
};

struct CallThread {
  std::thread thread;
  bool done = false;  // guarded by the server's calls_mu
};

}  // namespace

base::Status ServeStdio(const base::Context& ctx, db::Store* store, const std::string& version, Clock clock,
                        int in_fd, int out_fd) {
  Protocol protocol(store, version, std::move(clock));
  Connection conn;
  LineWriter out(out_fd);

  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return base::Status::Wrap(base::CErrnoStatus(errno), "serve MCP over stdio: eventfd");
  const int wake_fd = wake.get();
  uint64_t callback = ctx.AddCallback([wake_fd] {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });

  std::mutex calls_mu;
  std::list<CallThread> calls;
  // Finished calls (or all of them) are moved out of the list and joined. A
  // moved list node stays where it is, so a call still running keeps a valid
  // slot to mark done until its thread is joined.
  auto reap = [&](bool all) {
    std::list<CallThread> ending;
    {
      std::lock_guard<std::mutex> lock(calls_mu);
      for (auto it = calls.begin(); it != calls.end();) {
        auto next = std::next(it);
        if (all || it->done) ending.splice(ending.end(), calls, it);
        it = next;
      }
    }
    for (CallThread& c : ending) c.thread.join();
  };

  auto handle = [&](std::string_view line) {
    MessageInfo info = Classify(line);
    bool spawn = false;
    if (info.kind == MessageKind::kRequest && info.method == "tools/call") {
      reap(false);
      std::lock_guard<std::mutex> lock(calls_mu);
      spawn = calls.size() < kMaxCallThreads;
    }
    if (!spawn) {
      if (auto reply = protocol.Handle(ctx, line, conn)) out.WriteLine(std::move(*reply));
      return;
    }
    std::lock_guard<std::mutex> lock(calls_mu);
    CallThread& slot = calls.emplace_back();
    slot.thread = std::thread([&, message = std::string(line)] {
      if (auto reply = protocol.Handle(ctx, message, conn)) out.WriteLine(std::move(*reply));
      std::lock_guard<std::mutex> done_lock(calls_mu);
      slot.done = true;
    });
  };

  base::Status result;
  std::string buf;
  bool skipping = false;  // inside a line longer than the limit
  char chunk[64 * 1024];
  while (!ctx.Done() && !out.broken()) {
    struct pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result = base::Status::Wrap(base::CErrnoStatus(errno), "serve MCP over stdio: poll");
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = base::Status::Wrap(base::CErrnoStatus(errno), "serve MCP over stdio: read");
      break;
    }
    if (n == 0) {
      // The client closed its side; a last line without its line feed counts.
      if (!skipping && buf.find_first_not_of(" \t\r") != std::string::npos) handle(buf);
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping) {
        skipping = false;
        continue;
      }
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      handle(line);
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLineBytes) {
      // Answered as unreadable; the rest of the line up to its end is dropped.
      if (!skipping) handle("\x01");
      skipping = true;
      buf.clear();
    }
  }
  ctx.RemoveCallback(callback);
  if (ctx.Done()) conn.CancelAll();
  reap(true);
  return result;
}

}  // namespace tarnwick::mcp
