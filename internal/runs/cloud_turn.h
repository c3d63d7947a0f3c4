// The state of one cloud runner turn, shared by cloud_runner.cc (stream,
// events, result) and cloud_tools.cc (local tools). Lives only while
// CloudRunner::Run executes, on the run's task; only the watchdog thread
// touches it besides, through the atomics and watch_mu.
#ifndef TARNWICK_INTERNAL_RUNS_CLOUD_TURN_H_
#define TARNWICK_INTERNAL_RUNS_CLOUD_TURN_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/runs/cloud_runner.h"
#include "internal/telemetry/value.h"

namespace tarnwick::runs {

struct ChatPayload {
  std::string session_id = {};  // trimmed
  std::string user_message_id = {};
  std::string user_message = {};
  std::string agent_context = {};
  std::optional<std::string> model = {};
  bool is_analysis = false;
  std::string title = {};
};

struct GeneratedUI {
  std::string payload = {};  // JSON, or empty
  std::string outcome = {};  // "accepted", "absent", "rejected"
  std::string category = {};
};

// The accepted finish event.
struct Finish {
  std::string session_id = {};
  std::optional<std::string> message_id = {};  // never an empty text
  std::optional<std::vector<std::string>> suggested_actions = {};
  std::optional<std::string> error = {};
  bool aborted = false;
  std::optional<bool> history_persisted = {};
  GeneratedUI ui = {};
};

GeneratedUI ResolveGeneratedUI(std::string_view payload, std::string_view status, std::string_view category);
// One trace object: the event's data object with "type" set to the name,
// keys sorted, numbers as written; an error for data that is no object.
base::Result<std::string> TraceEntry(std::string_view name, std::string_view data);
// "<op>: <cause>" marked as TokenAcquisitionError.
base::Status TokenError(std::string op, const base::Status& cause);
// The tool-result path of a session and call, each escaped as one segment.
std::string ToolResultPath(std::string_view session_id, std::string_view call_id);
// The arguments a tool receives: the object (absent or null: {}), with
// _project_scope set to `project` or, when that is empty, removed.
base::Result<std::string> ToolArguments(std::string_view args, std::string_view project);

class Turn {
 public:
  using Clock = std::chrono::steady_clock;

  Turn(const CloudRunner& runner, const base::Context& ctx, const Params& params, Emitter& emitter);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  base::Status Run(Result* result);

 private:
  void Log(const std::string& line) const;
  void Capture(std::string name, telemetry::Properties props) const;

  void StartWatchdog();
  void StopWatchdog();
  void Touch();
  base::Status LimitErr();
  base::Status Grow(size_t more);

  std::string PromptBody() const;
  base::Status Stream(const std::string& body);
  base::Status OnEvent(std::string_view name, std::string_view data);
  base::Status AddTrace(std::string_view name, std::string_view data);
  base::Status OnFinish(std::string_view data);
  base::Status OnToolRequest(std::string_view data);

  // cloud_tools.cc
  base::Status ExecuteLocalTool(const std::string& call_id, const std::string& tool, const std::string& args);
  struct Delivery {
    int attempts = 0;
    std::string category = {};
    base::Status err = {};
  };
  Delivery DeliverToolResult(const base::Context& ctx, const std::string& call_id, const ToolResult& r);

  std::optional<ArchiveRequest> BuildArchive() const;
  base::Status Terminal(base::Status err, Result* result) const;

  const CloudRunnerOptions& opts;
  const base::Context run_ctx;
  const std::string project;  // trimmed
  const Params& params;
  Emitter& emitter;
  // The run's context, also ended by the watchdog when a limit is hit.
  base::WithCancelResult turn;
  const Clock::time_point started;
  std::string base_url;

  ChatPayload payload;
  std::string text;
  std::vector<std::string> trace;
  size_t trace_bytes = 0;
  std::optional<Finish> finish;
  bool stream_opened = false;

  std::thread watchdog;
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool watch_stop = false;           // guarded by watch_mu
  base::Status limit_err;            // guarded by watch_mu
  std::atomic<bool> reading{false};  // waiting on the service (not in a handler)
  std::atomic<Clock::rep> last_byte{0};
};

}  // namespace tarnwick::runs

#endif  // TARNWICK_INTERNAL_RUNS_CLOUD_TURN_H_
