// The analytics client: a small PostHog capture client. Messages are
// batched (a batch is sent when it holds `batch_size` messages or
// `flush_interval` after its first), each batch is uploaded as plain JSON to
// <endpoint>/batch/ within `upload_timeout` and tried at most
// 1 + `max_retries` times, `retry_wait` apart. At most
// `max_pending_batches` wait for upload; a batch that finds them all taken
// is dropped, never waited for. Enqueue never blocks on the network.
#ifndef TARNWICK_INTERNAL_TELEMETRY_CLIENT_H_
#define TARNWICK_INTERNAL_TELEMETRY_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/fetch/fetch.h"
#include "internal/telemetry/policy.h"

namespace tarnwick::telemetry {

// Sends one HTTP request; replaceable so that a filter can sit in front of
// the real sender.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<fetch::Reply> RoundTrip(const fetch::Call& call) = 0;
};

// The process's HTTP client (fetch::Send).
std::shared_ptr<Transport> DefaultTransport();

// Runs every batch request through FilterWireBatch before `base` sends it;
// other requests pass unchanged.
std::shared_ptr<Transport> NewPrivacyTransport(std::shared_ptr<Transport> base);

// What the controller needs of an analytics client.
class PosthogClient {
 public:
  virtual ~PosthogClient() = default;
  // An error when the client refuses the message (closed).
  virtual base::Status Enqueue(Message m) = 0;
  // Flushes what is held within the shutdown timeout (and the context's
  // deadline) and stops.
  virtual base::Status CloseWithContext(const base::Context* ctx) = 0;
};

struct ClientConfig {
  std::string api_key;
  std::string endpoint;
  bool disable_geoip = true;
  std::chrono::milliseconds flush_interval{5000};
  int batch_size = 20;
  std::chrono::milliseconds upload_timeout{3000};
  std::chrono::milliseconds shutdown_timeout{3000};
  int max_retries = 1;
  std::chrono::milliseconds retry_wait{100};
  int max_pending_batches = 4;
  // Added to every message's properties.
  Properties default_properties;
  // Sees every message (default properties included) before it is queued;
  // false drops it.
  std::function<bool(const Message&)> before_send;
  std::shared_ptr<Transport> transport;
};

base::Result<std::unique_ptr<PosthogClient>> NewPosthogClient(ClientConfig cfg);

}  // namespace tarnwick::telemetry

#endif  // TARNWICK_INTERNAL_TELEMETRY_CLIENT_H_
