// CloudRunner: the runner of chat turns through the hosted agent service.
// For each run it posts the user's message to the service's prompt stream,
// hands every event of the answer on to the run's Emitter, executes the
// local read-only tools the agent asks for and posts their results back, and
// returns the turn's result document (camel-case keys) and the archive
// payload from which the turn reaches the agent transcript.
//
// One runner serves every chat run; it holds configuration only and may run
// any number of turns at once from different threads. The token provider,
// the tool executor and the recorder must be safe for concurrent use.
//
// Bounds of one turn (CloudLimits): connecting at most 30 s; no byte from
// the service for 5 min ends it; the whole turn at most 1 h; one event's data
// at most 8 MiB; the assistant text plus the trace at most 32 MiB; one line
// of the stream at most 4 MiB (SSEScanner). Each breach ends the turn failed
// and keeps what arrived.
#ifndef TARNWICK_INTERNAL_RUNS_CLOUD_RUNNER_H_
#define TARNWICK_INTERNAL_RUNS_CLOUD_RUNNER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/runs/runs.h"

namespace tarnwick::telemetry {
class Recorder;
}

namespace tarnwick::runs {

// The kind and backend the runner serves.
inline constexpr std::string_view kChatKind = "chat";
inline constexpr std::string_view kCloudBackend = "cloud";

struct CloudLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds idle = std::chrono::minutes(5);
  std::chrono::milliseconds turn = std::chrono::hours(1);
  size_t event_bytes = 8u << 20;
  size_t turn_bytes = 32u << 20;
};

// Fixed bounds of the service's answers and of a late tool-result delivery.
inline constexpr size_t kPromptErrorBodyBytes = 64 * 1024;
inline constexpr size_t kRejectedAuthBodyBytes = 4096;
inline constexpr size_t kToolResultBodyBytes = 4096;
inline constexpr std::chrono::seconds kLateDeliveryDeadline{10};
inline constexpr int kToolResultAttempts = 3;

// The bearer token of the signed-in account.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual base::Result<std::string> Token(const base::Context& ctx) = 0;
  // Whether Invalidate is offered: with it a rejected token is retried once.
  virtual bool CanInvalidate() const { return false; }
  // Marks the cached token expired so that the next Token refreshes it.
  virtual void Invalidate(const base::Context&) {}
};

// What a local tool answers; both texts travel to the service.
struct ToolResult {
  std::string content = {};
  std::string error = {};
};
// Called with the run's context and the argument object as JSON text.
using ToolHandler = std::function<ToolResult(const base::Context& ctx, std::string_view args_json)>;

// The local tools the agent may call.
class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // The handler of tool `name`; an empty function when there is none.
  virtual ToolHandler Lookup(std::string_view name) = 0;
};

// Marks an error of getting a token ("<operation>: <cause>"); the cause, a
// sign-in error included, stays findable.
struct TokenAcquisitionError : base::ErrorDetail {};
// The service refused the credentials (401).
struct UpstreamAuthenticationError : base::ErrorDetail {
  explicit UpstreamAuthenticationError(bool after) : after_refresh(after) {}
  bool after_refresh;
};

// "not_authenticated", "session_expired", "auth_unavailable" or "" for a
// turn's error: the code the web application acts on.
std::string ChatAuthErrorCode(const base::Status& err);

struct CloudRunnerOptions {
  // The service's base URL; a trailing "/" is dropped.
  std::string base_url = {};
  std::shared_ptr<TokenProvider> token = {};
  // May be null: every tool call is answered "local tool registry unavailable".
  std::shared_ptr<ToolExecutor> tools = {};
  // Borrowed, may be null (nothing captured); must outlive the runner.
  telemetry::Recorder* telemetry = nullptr;
  // Null: the process-wide logger.
  LogSink log = {};
  CloudLimits limits = {};
  // The wait before a tool-result retry; false when `ctx` ended first.
  // Null: a plain wait on the context.
  std::function<bool(const base::Context& ctx, std::chrono::milliseconds wait)> retry_wait = {};
};

class CloudRunner final : public Runner {
 public:
  explicit CloudRunner(CloudRunnerOptions options);
  base::Status Run(const base::Context& ctx, const Params& params, Emitter& emitter, Result* result) override;

  const CloudRunnerOptions& options() const { return opts_; }

 private:
  CloudRunnerOptions opts_;
};

}  // namespace tarnwick::runs

#endif  // TARNWICK_INTERNAL_RUNS_CLOUD_RUNNER_H_
