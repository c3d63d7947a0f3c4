/*
 * Checks events, queues them, and passes them to the analytics client on one worker thread, so
 * that a capture never waits for the client. mu_ guards consent and the closed flag, queue_mu_ the
 * queue and stop_, done_mu_ the worker's finish; Capture takes mu_ before queue_mu_. Closing has a
 * fixed order: refuse new captures, let the worker drain the queue, wait for it or the context,
 * then close the client once.
 */
#include <algorithm>

#include "internal/base/utf8.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::telemetry {

namespace {

template <typename D>
D OrDefault(D v, D fallback) {
  return v.count() > 0 ? v : fallback;
}

}  // namespace

// available_ must be declared before client_, since it reads client before the move empties it.
// Without a client no worker starts, so done_ is set here to keep Close from waiting for one.
Controller::Controller(const TelemetryConfig& cfg, std::unique_ptr<PosthogClient> client)
    : enabled_(cfg.enabled),
      available_(client != nullptr),
      installation_id_(std::string(base::TrimSpace(cfg.installation_id))),
      queue_size_(cfg.queue_size > 0 ? static_cast<size_t>(cfg.queue_size) : 256),
      client_(std::move(client)) {
  if (client_ != nullptr) {
    worker_ = std::thread([this] { run(); });
  } else {
    done_ = true;
  }
}

// Close(nullptr) waits for the drain without a deadline. The join covers the worker's last steps
// after done_, as destroying a joinable thread terminates the process.
Controller::~Controller() {
  (void)Close(nullptr);
  if (worker_.joinable()) worker_.join();
}

bool Controller::Capture(const Event& e) {
  // Validation comes first, so an invalid event counts as dropped even while telemetry is off;
  // refusals for inactivity are not counted.
  std::optional<Properties> props = ValidateEvent(e);
  if (!props) {
    ++dropped_;
    return false;
  }
  // The read lock is held while the event is queued, so that Close (which
  // takes the write lock) waits for captures in progress.
  std::shared_lock lk(mu_);
  if (closed_ || !enabled_ || !available_ || !ValidInstallationID(installation_id_)) return false;
  {
    std::lock_guard q(queue_mu_);
    if (queue_.size() >= queue_size_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(Queued{installation_id_, Event{e.name, std::move(*props)}});
  }
  queue_cv_.notify_one();
  return true;
}

telemetry::Status Controller::Status() const {
  std::shared_lock lk(mu_);
  return telemetry::Status{
      .enabled = enabled_,
      .available = available_,
      .active = enabled_ && available_ && ValidInstallationID(installation_id_) && !closed_,
  };
}

void Controller::SetConsent(bool enabled, std::string_view installation_id) {
  std::unique_lock lk(mu_);
  if (closed_) return;
  enabled_ = enabled;
  installation_id_ = std::string(base::TrimSpace(installation_id));
}

void Controller::enqueue(Queued q) {
  Message m;
  m.distinct_id = std::move(q.installation_id);
  m.event = std::move(q.event.name);
  m.properties = std::move(q.event.properties);
  if (!client_->Enqueue(std::move(m)).ok()) ++dropped_;
}

void Controller::run() {
  for (;;) {
    std::unique_lock lk(queue_mu_);
    queue_cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (stop_) {
      std::deque<Queued> rest = std::move(queue_);
      queue_.clear();
      lk.unlock();
      for (Queued& q : rest) enqueue(std::move(q));
      break;
    }
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    // The client is called without queue_mu_, so a slow Enqueue holds up no Capture.
    lk.unlock();
    enqueue(std::move(q));
  }
  {
    std::lock_guard lk(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

// The first caller's context governs the one close; later callers wait on the lock and get the
// stored status.
base::Status Controller::closeClient(const base::Context* ctx) {
  std::lock_guard lk(client_close_mu_);
  if (client_ == nullptr) return base::Status::OK();
  if (!client_closed_) {
    client_closed_ = true;
    client_close_err_ = client_->CloseWithContext(ctx);
  }
  return client_close_err_;
}

base::Status Controller::Close(const base::Context* ctx) {
  std::call_once(close_once_, [&] {
    {
      // closed_ comes before stop_: once the write lock is held no capture can still push, so the
      // worker's last drain misses nothing.
      std::unique_lock lk(mu_);
      closed_ = true;
    }
    {
      std::lock_guard lk(queue_mu_);
      stop_ = true;
    }
    queue_cv_.notify_all();
  });
  const base::Context background = base::Context::Background();
  const base::Context& c = ctx != nullptr ? *ctx : background;
  const uint64_t wake = c.AddCallback([this] {
    // Taking done_mu_ keeps the notification from falling between the waiter's check of c.Done()
    // and its sleep, where it would be lost.
    std::lock_guard lk(done_mu_);
    done_cv_.notify_all();
  });
  bool done;
  {
    std::unique_lock lk(done_mu_);
    done_cv_.wait(lk, [&] { return done_ || c.Done(); });
    done = done_;
  }
  c.RemoveCallback(wake);
  // If the context ended first, the worker may still be inside Enqueue during this close, and the
  // context's error replaces the client's status.
  base::Status closed = closeClient(&c);
  if (done) return closed;
  return c.Err();
}

ClientConfig ClientConfigFor(const TelemetryConfig& cfg) {
  using std::chrono::milliseconds;
  ClientConfig cc;
  cc.api_key = std::string(base::TrimSpace(cfg.project_api_key));
  cc.endpoint = std::string(base::TrimSpace(cfg.host));
  if (cc.endpoint.empty()) cc.endpoint = kDefaultHost;
  // GeoIP lookup off: the client adds "$geoip_disable". Server mode stays
  // off: its "$is_server" is on no allow-list.
  cc.disable_geoip = true;
  cc.flush_interval = OrDefault(cfg.flush_interval, milliseconds(5000));
  cc.batch_size = cfg.batch_size > 0 ? cfg.batch_size : 20;
  cc.upload_timeout = OrDefault(cfg.upload_timeout, milliseconds(3000));
  cc.shutdown_timeout = OrDefault(cfg.shutdown_timeout, milliseconds(3000));
  cc.max_retries = 1;
  cc.retry_wait = milliseconds(100);
  cc.max_pending_batches = 4;
  cc.default_properties = CommonProperties(cfg);
  cc.before_send = FinalPrivacyFilter;
  return cc;
}

base::Result<std::unique_ptr<Controller>> New(const TelemetryConfig& cfg) {
  // A blank key is no error: the controller works without a client and refuses each capture.
  if (base::TrimSpace(cfg.project_api_key).empty()) return std::make_unique<Controller>(cfg, nullptr);
  ClientConfig cc = ClientConfigFor(cfg);
  cc.transport = NewPrivacyTransport(DefaultTransport());
  base::Result<std::unique_ptr<PosthogClient>> client = NewPosthogClient(std::move(cc));
  if (!client.ok()) return client.status();
  return std::make_unique<Controller>(cfg, std::move(client).value());
}

}  // namespace tarnwick::telemetry
