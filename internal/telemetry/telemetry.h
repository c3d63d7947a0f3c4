// Opt-in usage telemetry. A fixed set of events, each with the only
// property keys it may carry, goes to the analytics service only when the
// user has opted in, the build (or POSTHOG_API_KEY) has a project key and
// the installation ID is valid. Capturing never waits: events pass through
// a bounded queue to one worker, and what does not fit is dropped and
// counted. The privacy rules (policy.h) are applied at capture, when the
// analytics client queues a message and on the wire.
#ifndef TARNWICK_INTERNAL_TELEMETRY_TELEMETRY_H_
#define TARNWICK_INTERNAL_TELEMETRY_TELEMETRY_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/telemetry/client.h"
#include "internal/telemetry/policy.h"

namespace tarnwick::telemetry {

// The analytics service's default ingestion endpoint.
extern const char kDefaultHost[];

struct ProjectConfig {
  std::string api_key;
  std::string host;
};

// POSTHOG_API_KEY and POSTHOG_HOST (trimmed) when set, else the values the
// build was configured with; without either, an empty key.
ProjectConfig ResolveProjectConfig();

struct TelemetryConfig {
  std::string project_api_key;
  std::string host;
  std::string installation_id;
  bool enabled = false;
  std::string app_version;
  std::string app_commit;
  std::string os;
  std::string arch;
  std::string surface;
  std::string build_kind;
  bool run_runtime_v1 = false;
  // Zero or less selects the default (256, 20, 5 s, 3 s, 3 s).
  int queue_size = 0;
  int batch_size = 0;
  std::chrono::milliseconds flush_interval{0};
  std::chrono::milliseconds upload_timeout{0};
  std::chrono::milliseconds shutdown_timeout{0};
};

struct Status {
  bool enabled = false;
  bool available = false;
  bool active = false;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  // True when the event was queued.
  virtual bool Capture(const Event& e) = 0;
};

class NopRecorder : public Recorder {
 public:
  bool Capture(const Event&) override { return false; }
};

class Controller : public Recorder {
 public:
  // `client` may be absent: the controller is then never active.
  Controller(const TelemetryConfig& cfg, std::unique_ptr<PosthogClient> client);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  bool Capture(const Event& e) override;
  telemetry::Status Status() const;
  // Ignored once closed. Events already queued keep their ID.
  void SetConsent(bool enabled, std::string_view installation_id);
  int64_t Dropped() const { return dropped_.load(); }
  // Stops capturing, drains the queue into the client and closes it, at
  // most until `ctx` (absent: no deadline) ends. Safe to call more than once
  // and from several threads; later calls give the first close's result.
  base::Status Close(const base::Context* ctx);

 private:
  struct Queued {
    std::string installation_id;
    Event event;
  };
  void run();
  void enqueue(Queued q);
  base::Status closeClient(const base::Context* ctx);

  mutable std::shared_mutex mu_;
  bool enabled_ = false;
  const bool available_;
  std::string installation_id_;
  bool closed_ = false;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Queued> queue_;
  const size_t queue_size_;
  bool stop_ = false;

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;

  std::unique_ptr<PosthogClient> client_;
  std::once_flag close_once_;
  std::mutex client_close_mu_;
  bool client_closed_ = false;
  base::Status client_close_err_;
  std::atomic<int64_t> dropped_{0};
  std::thread worker_;
};

// A controller over a PostHog client, or one without a client when the
// project key is blank. Fails only when the client cannot be built.
base::Result<std::unique_ptr<Controller>> New(const TelemetryConfig& cfg);

// The client options New uses for `cfg` (the transport left to the caller).
ClientConfig ClientConfigFor(const TelemetryConfig& cfg);

}  // namespace tarnwick::telemetry

#endif  // TARNWICK_INTERNAL_TELEMETRY_TELEMETRY_H_
