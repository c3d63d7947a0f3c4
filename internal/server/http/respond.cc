#include "internal/server/http/respond.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/sql/sqlite.h"
#include "internal/db/store.h"
#include "internal/server/http/budget.h"

namespace tarnwick::server {

void WriteJSON(ResponseWriter& w, int status, const base::JsonWriter& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!value.status().ok()) {
    base::Logf("writeJSON: encoding response: {}", value.status().message());
    return;
  }
  // Two writes rather than a copy of the document with its newline: the
  // writers below buffer, so the bytes on the wire are the same.
  if (w.Write(value.str())) w.Write("\n");
}

void WriteJSONBytes(ResponseWriter& w, int status, std::string_view json) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (w.Write(json)) w.Write("\n");
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  base::JsonWriter j;
  j.BeginObject().KV("error", message).EndObject();
  WriteJSON(w, status, j);
}

void WriteBusy(ResponseWriter& w) {
  w.header().Set("Retry-After", "1");
  WriteError(w, 503, kBusyError);
}

void WriteTooLarge(ResponseWriter& w, std::string_view message, uint64_t limit) {
  base::JsonWriter j;
  j.BeginObject().KV("error", message).KV("limit_bytes", limit).EndObject();
  WriteJSON(w, 413, j);
}

std::optional<int64_t> ParseDecimalInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars alone would accept a second sign or stop at the first bad byte.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string signed_text;
  if (negative) signed_text.push_back('-');
  signed_text.append(text);
  int64_t parsed = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), parsed);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return parsed;
}

bool ParseIntParam(ResponseWriter& w, const Request& r, std::string_view name, int64_t* value) {
  *value = 0;
  std::string text = r.Query(name);
  if (text.empty()) return true;
  std::optional<int64_t> parsed = ParseDecimalInt(text);
  if (!parsed) {
    WriteError(w, 400, "invalid " + std::string(name) + " parameter");
    return false;
  }
  *value = *parsed;
  return true;
}

bool HandleReadOnly(ResponseWriter& w, const base::Status& err) {
  if (err.ok() || !err.Is(db::kErrReadOnly)) return false;
  WriteError(w, 501, "not available in remote mode");
  return true;
}

bool HandleDiskFull(ResponseWriter& w, std::string_view what, const base::Status& err) {
  if (!db::sql::IsDiskFull(err)) return false;
  base::Logf("{}: {}", what, err.message());
  // The store's text stays in the log, as for every other failed write.
  WriteError(w, 507, kDiskFullError);
  return true;
}

bool HandleContextError(ResponseWriter& w, const base::Status& err) {
  if (err.ok()) return false;
  if (err.IsCancelled()) return true;
  if (err.IsDeadlineExceeded()) {
    WriteError(w, 504, "gateway timeout");
    return true;
  }
  if (db::IsIndexChanged(err)) {
    // The store's text, which names SQLite's view of the page it met, stays
    // in the log: the file itself is whole.
    base::Logf("reading the index: {}", err.message());
    WriteError(w, 503, kIndexChangedError);
    return true;
  }
  return false;
}

// ---- ContentTypeWrapper ----

void ContentTypeWrapper::WriteHeader(int status) {
  if (wrote_header_) return;
  if (status == trigger_status_ && !inner_->header().Has("Content-Type")) {
    inner_->header().Set("Content-Type", content_type_);
  }
  inner_->WriteHeader(status);
  wrote_header_ = true;
}

bool ContentTypeWrapper::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  return inner_->Write(data);
}

// ---- TaskTracker ----

void TaskTracker::Add() {
  std::lock_guard<std::mutex> lock(mu_);
  ++running_;
}

void TaskTracker::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--running_ == 0) cv_.notify_all();
}

void TaskTracker::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

// ---- WithTimeout ----

namespace {

// The reply of one time-limited request, shared by the request thread and the
// inner handler's thread. Exactly one of the two endings is chosen under mu:
// the request thread takes the finished reply (done) or writes the time-out
// reply; either way it sets `closed`, after which the inner handler's writes
// fail. The reply goes out after mu is let go: a write that fails cancels
// the request, whose callback takes mu.
struct TimeoutState {
  std::mutex mu;
  std::condition_variable cv;
  Headers header;              // the inner handler's own header map
  int status = 0;              // guarded by mu
  std::string body;            // guarded by mu
  size_t charged = 0;          // guarded by mu: what body's growth was charged for
  bool done = false;           // guarded by mu
  bool closed = false;         // guarded by mu
  bool no_room = false;        // guarded by mu: a write found no room in the memory budget
  std::exception_ptr failure;  // set before done
  // The request's memory account, charged for the buffered body; constant
  // after construction (may be null).
  std::shared_ptr<MemoryAccount> account;
};

class TimeoutWriter : public ResponseWriter {
 public:
  explicit TimeoutWriter(std::shared_ptr<TimeoutState> state) : state_(std::move(state)) {}

  Headers& header() override { return state_->header; }
  void WriteHeader(int status) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed || state_->status != 0) return;
    state_->status = status;
  }
  bool Write(std::string_view data) override {
    size_t capacity;
    size_t grow;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->closed || state_->no_room) return false;
      if (state_->status == 0) state_->status = 200;
      std::string& body = state_->body;
      if (body.size() + data.size() <= body.capacity()) {
        body.append(data);
        return true;
      }
      // Room for a short tail (a JSON document's newline) without growing a
      // large first write by half again; later growth as a string grows.
      capacity = body.empty() ? data.size() + 64 : std::max(body.size() + data.size(), 2 * body.capacity());
      grow = capacity - (body.empty() ? 0 : body.capacity());
    }
    // Charged without the lock: a charge may wait for others to let go.
    const std::shared_ptr<MemoryAccount>& account = state_->account;
    if (account != nullptr && !account->Charge(grow)) {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->no_room = true;
      return false;
    }
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) {
      if (account != nullptr) account->Release(grow);
      return false;
    }
    state_->body.reserve(capacity);
    state_->body.append(data);
    state_->charged += grow;
    return true;
  }
  std::shared_ptr<MemoryAccount> memory() override { return state_->account; }

 private:
  std::shared_ptr<TimeoutState> state_;
};

// The threads that run time-limited handlers. A request used to start a
// thread of its own (its stack mapped, faulted in and unmapped again, a
// process-wide lock taken twice); idle threads now wait for the next
// handler instead. A handler always gets a thread at once: when none is
// idle another is started, as before, so a slow handler never delays
// another. Threads beyond kKeepIdle end when they find no work.
class HandlerThreads {
 public:
  static HandlerThreads& Get() {
    static HandlerThreads* pool = new HandlerThreads();  // lives until exit
    return *pool;
  }

  // Runs `task` on a pool thread; false when no thread could be had.
  bool Run(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_ > 0) {
        --idle_;
        tasks_.push_back(std::move(task));
        cv_.notify_one();
        return true;
      }
    }
    try {
      std::thread([this, first = std::move(task)]() mutable { Loop(std::move(first)); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  static constexpr int kKeepIdle = 32;
  static constexpr auto kIdleWait = std::chrono::seconds(30);

  void Loop(std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;
      std::unique_lock<std::mutex> lock(mu_);
      if (idle_ >= kKeepIdle) return;
      ++idle_;
      // A task handed to an idle thread is counted off idle_ by Run.
      if (!cv_.wait_for(lock, kIdleWait, [&] { return !tasks_.empty(); })) {
        --idle_;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  int idle_ = 0;                             // guarded by mu_; threads waiting for a task
};

const std::string& TimeoutBody() {
  static const std::string* body = [] {
    base::JsonWriter j;
    j.BeginObject().KV("error", "request timed out").EndObject();
    return new std::string(j.Take());
  }();
  return *body;
}

}  // namespace

HandlerFunc WithTimeout(HandlerFunc inner, std::chrono::nanoseconds limit,
                        std::shared_ptr<TaskTracker> tracker) {
  auto handler = std::make_shared<const HandlerFunc>(std::move(inner));
  (void)TimeoutBody();
  return [handler, limit, tracker](ResponseWriter& w, const Request& r) {
    auto state = std::make_shared<TimeoutState>();
    state->account = w.memory();
    auto [ctx, cancel] = base::WithTimeout(r.context(), limit);
    Request inner_request = r;
    inner_request.set_context(ctx);

    auto run = [handler, state, inner_request] {
      TimeoutWriter tw(state);
      std::exception_ptr failure;
      try {
        (*handler)(tw, inner_request);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(state->mu);
      state->failure = failure;
      state->done = true;
      state->cv.notify_all();
    };
    tracker->Add();
    if (!HandlerThreads::Get().Run([run, tracker] {
          run();
          tracker->Done();
        })) {
      // No thread to be had: run the handler here, without its time limit.
      tracker->Done();
      run();
    }

    uint64_t callback = ctx.AddCallback([state] {
      std::lock_guard<std::mutex> lock(state->mu);
      state->cv.notify_all();
    });
    std::exception_ptr failure;
    bool finished = false;
    bool no_room = false;
    int status = 0;
    std::string body;
    size_t charged = 0;
    base::Status err;
    {
      std::unique_lock<std::mutex> lock(state->mu);
      state->cv.wait(lock, [&] { return state->done || ctx.Done(); });
      // A client that went away gets no reply of the handler, even when the
      // cancellation is what made the handler finish.
      finished = state->done && !ctx.Err().IsCancelled();
      if (finished) {
        failure = state->failure;
        no_room = state->no_room;
        status = state->status;
      } else {
        err = ctx.Err();
      }
      state->closed = true;
      body.swap(state->body);
      charged = std::exchange(state->charged, 0);
    }
    ContentTypeWrapper cw(&w, "application/json", 503);
    if (finished && !failure && no_room) {
      // Part of the reply found no room: none of it goes out.
      WriteBusy(cw);
    } else if (finished && !failure) {
      // The inner handler has returned: its header map is no longer used.
      Headers& dst = w.header();
      for (const auto& [key, value] : state->header.entries()) dst.Del(key);
      for (const auto& [key, value] : state->header.entries()) dst.Add(key, value);
      cw.WriteHeader(status == 0 ? 200 : status);
      if (!body.empty()) cw.Write(body);
    } else if (!finished) {
      cw.WriteHeader(503);
      if (err.IsDeadlineExceeded()) cw.Write(TimeoutBody());
    }
    std::string().swap(body);
    if (state->account != nullptr) state->account->Release(charged);
    ctx.RemoveCallback(callback);
    cancel();
    if (failure) std::rethrow_exception(failure);
  };
}

}  // namespace tarnwick::server
