// The insight routes: stored insights, the session previews of a date range
// and report generation as a server-sent event stream.
#include "internal/server/insights/insight_routes.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/db/ledger/insights.h"
#include "internal/db/store.h"
#include "internal/insights/generate.h"
#include "internal/insights/prompt.h"
#include "internal/insights/skills.h"
#include "internal/server/api_json.h"
#include "internal/server/http/params.h"
#include "internal/server/http/respond.h"
#include "internal/server/http/sse.h"
#include "internal/server/local/local_launch.h"
#include "internal/server/server.h"
#include "internal/server/task_record.h"
#include "internal/timeutil/time.h"

namespace tarnwick::server {

// List, get and the "done" event share this shape, so a field added here reaches all three.
void WriteInsight(base::JsonWriter& j, const db::Insight& in) {
  j.BeginObject()
      .KV("id", in.id)
      .KV("type", in.type)
      .KV("date_from", in.date_from)
      .KV("date_to", in.date_to)
      .KV("project", in.project)
      .KV("agent", in.agent)
      .KV("model", in.model)
      .KV("prompt", in.prompt)
      .KV("content", in.content)
      .KV("created_at", in.created_at)
      .EndObject();
}

namespace {

using Clock = std::chrono::steady_clock;

// The accepted types are the slugs of the server's skill definitions, matched exactly, so a new
// definition makes a new type valid without a change here.
bool ValidInsightType(const Server& s, std::string_view type) {
  for (const config::SkillDef& d : s.SkillDefs()) {
    if (d.slug == type) return true;
  }
  return false;
}

// When HandleContextError returns true, nothing more may be written; other errors become a 500
// with the store's message.
void StoreFailed(ResponseWriter& w, const base::Status& st) {
  if (HandleContextError(w, st)) return;
  WriteError(w, 500, st.message());
}

// On nullopt the 400 has already been written, so the caller must simply return.
std::optional<int64_t> InsightID(ResponseWriter& w, const Request& r) {
  std::optional<int64_t> id = ParseDecimalInt(r.PathValue("id"));
  if (!id) WriteError(w, 400, "invalid id");
  return id;
}

std::string Now() { return timeutil::Format(timeutil::Time::Now()); }

// ---- One generation ----

// The log lines on their way to the client: a queue of at most 256 events
// that the generator fills without waiting, and the forwarder that sends
// them. Every event write to the stream takes `send_mu`.
class LogRelay {
 public:
  // Bounds the memory held when the client reads more slowly than the agent logs.
  static constexpr size_t kCapacity = 256;

  // Both references must outlive the relay. The thread starts in the constructor's body, when the
  // members it uses have been initialised.
  LogRelay(SSEStream& stream, std::mutex& send_mu) : stream_(stream), send_mu_(send_mu) {
    forwarder_ = std::thread([this] { Forward(); });
  }
  ~LogRelay() {
    // Without Stop, join would wait forever on a queue that was never closed. The join still waits
    // for a send in progress.
    Stop();
    forwarder_.join();
  }

  // The generator's callback: never blocks; a full queue counts a drop,
  // a closed one ignores the event.
  void Offer(const insights::LogEvent& e) {
    // The forwarder lets go of mu_ while it sends, so a slow client does not hold up the generator
    // here.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    // If the forwarder is stuck sending the first event, the next 256 wait here and the one after
    // those is counted as dropped.
    if (queue_.size() >= kCapacity) {
      ++dropped_;
      return;
    }
    queue_.push_back(e);
    // One condition variable serves both the forwarder and WaitDone, so waking a single waiter
    // could pick the wrong one.
    cv_.notify_all();
  }
  // Closes the queue; answers the drops so far.
  int64_t Close() {
    std::lock_guard<std::mutex> lock(mu_);
    // Events already queued are still sent: Forward leaves a closed queue only once it is empty.
    // The returned count is final, because Offer turns later events away before it counts.
    closed_ = true;
    cv_.notify_all();
    return dropped_;
  }
  size_t Queued() {
    std::lock_guard<std::mutex> lock(mu_);
    // Leaves out the event being sent, which has already been taken off the queue.
    return queue_.size();
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    // Unlike Close, this abandons the queued events. It does not interrupt a send in progress;
    // that takes ForceWriteDeadlineNow.
    stop_ = true;
    cv_.notify_all();
  }
  bool WaitDone(Clock::duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns at once when the forwarder has already finished; false means that it was still
    // running after `d`.
    return cv_.wait_for(lock, d, [this] { return done_; });
  }

 private:
  void Forward() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty() || closed_; });
      // An empty queue at this point means the queue was closed and has drained, since the wait
      // does not end on an empty open queue.
      if (stop_ || queue_.empty()) break;
      insights::LogEvent e = std::move(queue_.front());
      queue_.pop_front();
      // The event is moved out first, so the write, which can last until the stream's deadline,
      // runs without mu_ and Offer stays quick.
      lock.unlock();
      bool sent;
      {
        std::lock_guard<std::mutex> send(send_mu_);
        sent = stream_.SendJSON("log", [&](base::JsonWriter& j) {
          j.BeginObject().KV("stream", e.stream).KV("line", e.line).EndObject();
        });
      }
      lock.lock();
      // A failed send ends the forwarder, and events still queued are not sent. Offer does not
      // look at stop_, so it goes on filling the queue and then counts drops.
      if (!sent) {
        stop_ = true;
        break;
      }
    }
    // From here on the forwarder no longer touches the stream; once WaitDone returns true, the
    // request thread can send its own events.
    done_ = true;
    cv_.notify_all();
  }

  SSEStream& stream_;
  std::mutex& send_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<insights::LogEvent> queue_;  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  bool stop_ = false;                     // guarded by mu_
  bool done_ = false;                     // guarded by mu_
  int64_t dropped_ = 0;                   // guarded by mu_
  std::thread forwarder_;
};

// handleGenerateInsight fills these by position. As they are all strings, a change of order would
// still compile and swap values silently.
struct GenerateRequest {
  std::string type, date_from, date_to, project, prompt, agent;
};

// The prompt's text stays out of the task record; has_prompt says just whether one was given.
std::string TaskParams(const GenerateRequest& req) {
  base::JsonWriter j;  // keys in byte order
  j.BeginObject()
      .KV("agent", req.agent)
      .KV("date_from", req.date_from)
      .KV("date_to", req.date_to)
      .KV("has_prompt", !req.prompt.empty())
      .KV("project", NullIfEmpty(req.project))
      .KV("type", req.type)
      .EndObject();
  return j.Take();
}

// content_length counts bytes, not characters: a two-byte UTF-8 letter adds 2.
std::string TaskSummary(const db::Insight& in) {
  base::JsonWriter j;  // keys in byte order
  j.BeginObject()
      .KV("agent", in.agent)
      .KV("content_length", static_cast<int64_t>(in.content.size()))
      .KV("date_from", in.date_from)
      .KV("date_to", in.date_to)
      .KV("model", in.model)
      .KV("type", in.type)
      .EndObject();
  return j.Take();
}

class Generation {
 public:
  // Carries one request from the task record to the last event. It holds references to the
  // handler's arguments, so it must not outlive the handler call.
  Generation(Server& s, ResponseWriter& w, const Request& r, GenerateRequest req)
      : s_(s), w_(w), r_(r), store_(*s.store()), req_(std::move(req)) {}

  // Records a running task, opens the stream, builds the prompt, runs the agent while the relay
  // forwards its log lines, then stores the insight. Each return after the task is recorded must
  // first end it, through Fail, FailWithEvent or the success patch; otherwise the task would stay
  // running.
  void Run() {
    db::Task task;
    task.kind = std::string(db::kTaskKindInsight);
    task.status = std::string(db::kTaskStatusRunning);
    task.title = internal::InsightTaskTitle(req_.type, req_.date_from, req_.date_to);
    task.project = NullIfEmpty(req_.project);
    task.agent = req_.agent;
    task.params_json = TaskParams(req_);
    task.started_at = Now();
    // Recorded before the stream opens, so that a failure to open it shows in the task too. If
    // recording fails, the id is 0 and the generation goes on.
    task_id_ = RecordTask(store_, task).value_or(0);

    base::Result<SSEStream> opened = SSEStream::New(w_);
    if (!opened.ok()) {
      // New has written no header in this case, so a plain 500 is still possible. Once it succeeds
      // the status is sent, and later failures can reach the client only as events.
      Fail("streaming not supported");
      return WriteError(w_, 500, "streaming not supported");
    }
    SSEStream& stream = *opened;
    // Also a first test of the connection: if the client is already gone, neither the prompt nor
    // the agent run is started.
    if (!Send(stream, "status",
              [](base::JsonWriter& j) { j.BeginObject().KV("phase", "generating").EndObject(); })) {
      return Fail("stream closed before generation started");
    }

    std::string instruction;
    // A skill that cannot be loaded does not end the run; BuildPrompt then gets an empty
    // instruction.
    if (base::Result<insights::Skill> skill = insights::GetSkill(s_.data_dir(), s_.SkillDefs(), req_.type);
        skill.ok()) {
      instruction = std::move(skill->instruction);
    }
    base::Result<std::string> prompt = insights::BuildPrompt(
        r_.context(), store_, instruction, req_.date_from, req_.date_to, req_.project, req_.prompt);
    if (!prompt.ok()) {
      // The detail goes to the log, while the client gets a fixed message.
      base::Logf("insight prompt error: {}", prompt.status().message());
      return FailWithEvent(stream, "failed to build prompt");
    }

    // The time limit starts here, so building the prompt does not use it up.
    auto [gen_ctx, release] = base::WithTimeout(r_.context(), s_.options().insight_timeout);
    // Declared outside the relay's block because it is read after the relay is gone; the
    // generator's answer replaces this value.
    base::Result<insights::Result> result = base::Status::Error("not run");
    int64_t dropped = 0;
    bool drain_timed_out = false;
    {
      // The block sets the relay's lifetime: leaving it joins the forwarder, after which this
      // thread alone writes to the stream.
      LogRelay relay(stream, send_mu_);
      // Runs on this thread until the agent is done. The callback holds the relay by reference, so
      // the generator must not call it after the block ends.
      result = s_.generator()(gen_ctx, req_.agent, *prompt,
                              [&relay](const insights::LogEvent& e) { relay.Offer(e); });
      dropped = relay.Close();
      bool stopped = true;
      // Shuts down in steps: 2 s to drain the queue, 500 ms after Stop, and 500 ms more after the
      // forced deadline, so about 3 s of waiting before this thread gives up on the forwarder.
      if (!relay.WaitDone(std::chrono::seconds(2))) {
        drain_timed_out = true;
        base::Logf("insight log stream drain timed out after {}",
                   base::FormatDuration(std::chrono::seconds(2)));
        // Lines still waiting count as dropped too: 3 turned away by a full queue and 40 left in
        // it make 43. Read before Stop, while the forwarder may still be taking events.
        dropped += static_cast<int64_t>(relay.Queued());
        // Keeps the forwarder from starting another send; the one in progress gets 500 ms to end
        // by itself.
        relay.Stop();
        if (!relay.WaitDone(std::chrono::milliseconds(500))) {
          base::Logf("insight log sender stop timed out after {}",
                     base::FormatDuration(std::chrono::milliseconds(500)));
          // The one stream call allowed from another thread during a send; it makes the blocked
          // write fail.
          stream.ForceWriteDeadlineNow();
          if (!relay.WaitDone(std::chrono::milliseconds(500))) {
            base::Logf("insight log sender did not stop after forced deadline");
            stopped = false;
          }
        }
      }
      // No closing event is sent on this path: the forwarder may still hold send_mu_, and Send
      // would wait for it. The outcome is kept in the task record alone.
      if (!stopped) {
        stream.ForceWriteDeadlineNow();
        base::Logf("insight log stream sender did not stop; aborting terminal SSE events");
        Fail("insight log stream did not stop before completion");
        // The relay's destructor still joins the forwarder: its blocked
        // write ends with the stream's own write deadline.
        release();
        return;
      }
    }
    release();

    // Sent as a "stderr" log line ahead of the closing event, so the client learns of the gap in
    // the log before the stream ends.
    if (dropped > 0) {
      const std::string line =
          fmt::format("dropped {} log line(s) {}", dropped,
                      drain_timed_out ? "due to slow client and log stream timeout" : "due to slow client");
      Send(stream, "log",
           [&](base::JsonWriter& j) { j.BeginObject().KV("stream", "stderr").KV("line", line).EndObject(); });
    }
    // Checked before the result: when the log did not drain, the run fails even if the agent
    // succeeded, and nothing is stored.
    if (drain_timed_out) {
      base::Logf("insight log stream did not fully drain before completion");
      return FailWithEvent(stream, "insight log stream timed out before completion");
    }
    if (!result.ok()) {
      base::Logf("insight generate error: {}", result.status().message());
      return FailWithEvent(stream, internal::InsightClientMessage(req_.agent, result.status()));
    }
    // Content made up of white space alone counts as a failure, so no blank insight is stored.
    if (base::TrimSpace(result->content).empty())
      return FailWithEvent(stream, "agent returned empty content");

    db::Insight in;
    in.type = req_.type;
    in.date_from = req_.date_from;
    in.date_to = req_.date_to;
    in.project = NullIfEmpty(req_.project);
    // Agent and model come from the result, not from the request, so the record names what the
    // generator reports having used.
    in.agent = result->agent;
    in.model = NullIfEmpty(result->model);
    in.prompt = NullIfEmpty(req_.prompt);
    in.content = result->content;
    db::DB* local = store_.WritableLocal();
    // Without a writable database the id holds the read-only error, and the check below returns
    // before `local` is dereferenced.
    base::Result<int64_t> id =
        local != nullptr ? db::InsertInsight(*local, in) : base::Result<int64_t>(db::kErrReadOnly);
    if (!id.ok()) {
      base::Logf("insight insert error: {}", id.status().message());
      return FailWithEvent(stream, "failed to save insight");
    }
    // Read back because `in` has neither id nor created_at; the task summary and the "done" event
    // are built from the stored row.
    base::Result<std::optional<db::Insight>> saved = db::GetInsight(*local, r_.context(), *id);
    if (!saved.ok() || !saved->has_value()) {
      // "<nil>" in the log means that the read worked but found no row.
      base::Logf("insight get error: id={} err={}", *id, saved.ok() ? "<nil>" : saved.status().message());
      return FailWithEvent(stream, "failed to retrieve saved insight");
    }
    // The first * opens the Result, the second the optional. The reference is valid as long as
    // `saved` lives.
    const db::Insight& stored = **saved;
    db::TaskPatch patch;
    patch.status = std::string(db::kTaskStatusSucceeded);
    // The leading true marks a field as part of the patch; error is thus set to null instead of
    // being left alone.
    patch.completed_at = {true, Now()};
    patch.error = {true, std::nullopt};
    patch.ref_id = {true, std::to_string(stored.id)};
    // Insight 12 gives the ref_id "12" and the key "insight:12".
    patch.dedupe_key = {true, "insight:" + std::to_string(stored.id)};
    patch.summary_json = {true, TaskSummary(stored)};
    if (stored.model) patch.model = {true, stored.model};
    patch.agent = {true, stored.agent};
    PatchRecordedTask(store_, task_id_, patch);
    // The task is closed first, so a client that reloads its tasks on "done" finds this one
    // finished. The send's result is ignored, as the insight is already stored.
    Send(stream, "done", [&](base::JsonWriter& j) { WriteInsight(j, stored); });
  }

 private:
  template <typename F>
  bool Send(SSEStream& stream, std::string_view event, F&& encode) {
    // While the relay lives, its forwarder may be sending as well; the stream allows one sender at
    // a time.
    std::lock_guard<std::mutex> lock(send_mu_);
    return stream.SendJSON(event, std::forward<F>(encode));
  }

  // Ends the task as failed, or canceled when the request has ended.
  void Fail(const std::string& message) {
    db::TaskPatch patch;
    // Looks at the request's context, not at the one with the time limit: an agent that runs out
    // of time ends as failed, while a request that has ended gives canceled.
    patch.status = std::string(r_.context().Done() ? db::kTaskStatusCanceled : db::kTaskStatusFailed);
    patch.completed_at = {true, Now()};
    patch.error = {true, NullIfEmpty(message)};
    PatchRecordedTask(store_, task_id_, patch);
  }
  void FailWithEvent(SSEStream& stream, const std::string& message) {
    // The record is written before the event, so a slow or absent client cannot delay it.
    Fail(message);
    Send(stream, "error", [&](base::JsonWriter& j) { j.BeginObject().KV("message", message).EndObject(); });
  }

  Server& s_;
  ResponseWriter& w_;
  const Request& r_;
  db::Store& store_;
  GenerateRequest req_;
  int64_t task_id_ = 0;
  std::mutex send_mu_;
};

}  // namespace

namespace internal {

// Cuts the agent's raw output from the text shown to the client. "exit 1\nstderr: boom\nraw: {}"
// becomes "exit 1", and the result is the same with the two sections swapped, since both markers
// are tried in turn.
std::string InsightClientMessage(std::string_view agent, const base::Status& err) {
  std::string msg = err.message();
  if (msg.empty()) return std::string(agent) + " generation failed";
  for (std::string_view marker : {"\nstderr:", "\nraw:"}) {
    // The search starts at 1, so a message that begins with a marker is not cut down to nothing.
    if (size_t at = msg.find(marker, 1); at != std::string::npos) msg.resize(at);
  }
  return msg;
}

// Two different dates are joined by an en dash; equal ones appear once. An agent analysis leaves
// its dates out of the title.
std::string InsightTaskTitle(std::string_view type, std::string_view date_from, std::string_view date_to) {
  if (type == "agent_analysis") return "Generate agent analysis insight";
  if (!date_from.empty() && date_from != date_to) {
    return "Generate activity insight " + std::string(date_from) + " \u2013 " + std::string(date_to);
  }
  if (!date_from.empty()) return "Generate activity insight " + std::string(date_from);
  return "Generate insight";
}

}  // namespace internal

void handleListInsights(Server& s, ResponseWriter& w, const Request& r) {
  db::InsightFilter filter;
  filter.type = r.Query("type");
  filter.project = r.Query("project");
  // An empty type means no filter, so it passes without the check.
  if (!filter.type.empty() && !ValidInsightType(s, filter.type)) {
    return WriteError(w, 400, "invalid type: no prompt template found for " + filter.type);
  }
  // A store without a local index keeps no insights.
  db::DB* local = s.store()->Local();
  base::Result<std::vector<db::Insight>> list =
      local != nullptr ? db::ListInsights(*local, r.context(), filter) : std::vector<db::Insight>{};
  if (!list.ok()) return StoreFailed(w, list.status());
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    // The array is opened before the loop, so an empty list gives [] rather than null.
    j.BeginObject().Key("insights").BeginArray();
    for (const db::Insight& in : *list) WriteInsight(j, in);
    j.EndArray().EndObject();
  });
}

void handleGetInsight(Server& s, ResponseWriter& w, const Request& r) {
  std::optional<int64_t> id = InsightID(w, r);
  if (!id) return;
  db::DB* local = s.store()->Local();
  // The Result tells a store failure from a missing row, which the optional inside it reports: the
  // first goes to StoreFailed, the second gives 404.
  base::Result<std::optional<db::Insight>> got =
      local != nullptr ? db::GetInsight(*local, r.context(), *id) : std::optional<db::Insight>();
  if (!got.ok()) return StoreFailed(w, got.status());
  if (!got->has_value()) return WriteError(w, 404, "insight not found");
  WriteJSON(w, 200, [&](base::JsonWriter& j) { WriteInsight(j, **got); });
}

void handleDeleteInsight(Server& s, ResponseWriter& w, const Request& r) {
  std::optional<int64_t> id = InsightID(w, r);
  if (!id) return;
  // A store without a local index keeps no insights: none is found.
  db::DB* local = s.store()->Local();
  // Looking the row up first makes an unknown id answer 404, also on a read-only store.
  base::Result<std::optional<db::Insight>> got =
      local != nullptr ? db::GetInsight(*local, r.context(), *id) : std::optional<db::Insight>();
  if (!got.ok()) return StoreFailed(w, got.status());
  if (!got->has_value()) return WriteError(w, 404, "insight not found");
  // Can be null although Local() was not; the read-only error then takes the same path as a failed
  // delete.
  db::DB* writable = s.store()->WritableLocal();
  if (base::Status st = writable != nullptr ? db::DeleteInsight(*writable, *id) : db::kErrReadOnly;
      !st.ok()) {
    // The specific answers come first. A helper that returns true ends the handling, so the
    // general 500 must stay last.
    if (HandleReadOnly(w, st)) return;
    if (HandleDiskFull(w, "delete insight", st)) return;
    return WriteError(w, 500, st.message());
  }
  w.WriteHeader(204);
}

namespace {

// The filter of the two preview routes; answers 400 and nullopt when a date
// is missing.
std::optional<db::SessionFilter> PreviewFilter(ResponseWriter& w, const Request& r, int64_t limit) {
  db::SessionFilter f;
  f.date_from = r.Query("date_from");
  f.date_to = r.Query("date_to");
  // Checks just that both dates are present, not their format, unlike the generate route.
  if (f.date_from.empty() || f.date_to.empty()) {
    WriteError(w, 400, "date_from and date_to are required");
    return std::nullopt;
  }
  f.project = r.Query("project");
  f.limit = limit;
  return f;
}

}  // namespace

void handleInsightSessionCount(Server& s, ResponseWriter& w, const Request& r) {
  // Only the page's total is used, so one row is enough.
  std::optional<db::SessionFilter> f = PreviewFilter(w, r, 1);
  if (!f) return;
  base::Result<db::SessionPage> page = s.store()->ListSessions(r.context(), *f);
  if (!page.ok()) return WriteError(w, 500, "failed to count sessions");
  WriteJSON(w, 200, [&](base::JsonWriter& j) { j.BeginObject().KV("count", page->total).EndObject(); });
}

void handleInsightSessions(Server& s, ResponseWriter& w, const Request& r) {
  // Limits the preview to 100 sessions.
  std::optional<db::SessionFilter> f = PreviewFilter(w, r, 100);
  if (!f) return;
  base::Result<db::SessionPage> page = s.store()->ListSessions(r.context(), *f);
  if (!page.ok()) return WriteError(w, 500, "failed to list sessions");
  WriteJSON(w, 200, [&](base::JsonWriter& j) { api::WriteSessionPage(j, *page); });
}

void handleGenerateInsight(Server& s, ResponseWriter& w, const Request& r) {
  // Refused before the body is read, so a read-only server answers 501 whatever was posted.
  if (s.store()->ReadOnly()) {
    return WriteError(w, 501, "insight generation is not available in read-only mode");
  }
  std::optional<internal::BodyFields> body = internal::DecodeBody(
      r, /*empty_ok=*/false, {"type", "date_from", "date_to", "project", "prompt", "agent"});
  if (!body) return WriteError(w, 400, "invalid JSON body");
  GenerateRequest req{body->Text("type"),    body->Text("date_from"), body->Text("date_to"),
                      body->Text("project"), body->Text("prompt"),    body->Text("agent")};
  // This check and the ones below run before the stream opens, while an ordinary 400 can still be
  // sent.
  if (!ValidInsightType(s, req.type)) {
    return WriteError(w, 400, "invalid type: no prompt template found for " + req.type);
  }
  if (!IsValidDate(req.date_from)) return WriteError(w, 400, "invalid date_from: use YYYY-MM-DD");
  if (!IsValidDate(req.date_to)) return WriteError(w, 400, "invalid date_to: use YYYY-MM-DD");
  // Comparing as text works because both have passed the YYYY-MM-DD check: with fixed widths and
  // leading zeros, month "09" sorts before "10". Equal dates are allowed and mean one day.
  if (req.date_to < req.date_from) return WriteError(w, 400, "date_to must be >= date_from");
  // The default is filled in before the check below, so it must itself be a supported agent.
  if (req.agent.empty()) req.agent = "claude";
  if (!insights::SupportedAgent(req.agent)) {
    return WriteError(w, 400, "invalid agent: must be claude, codex, or gemini");
  }
  // Blocks the handler until the generation has ended; from here on, Run writes the whole reply.
  Generation(s, w, r, std::move(req)).Run();
}

}  // namespace tarnwick::server
