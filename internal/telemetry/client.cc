/*
 * Queues telemetry events in memory and posts them in JSON batches from a background thread, so
 * that a caller pays for encoding an event but not for the network. Enqueue encodes an event and
 * adds it to the open batch; a full batch, an expired flush interval or a close moves that batch
 * to a bounded queue, from which the uploader takes one at a time. One mutex and one condition
 * variable join the callers, the flusher, the uploader and the close. The transport that does the
 * sending is pluggable, and one kind filters the body of batch posts before passing them on.
 */
#include "internal/telemetry/client.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/json_writer.h"
#include "internal/timeutil/time.h"

namespace tarnwick::telemetry {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr char kLibName[] = "tarnwick-posthog";
constexpr char kLibVersion[] = "1.0.0";

class FetchTransport : public Transport {
 public:
  base::Result<fetch::Reply> RoundTrip(const fetch::Call& call) override { return fetch::Send(call); }
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The path of a URL, without its query or fragment.
std::string_view UrlPath(std::string_view url) {
  const size_t scheme = url.find("://");
  // Skipping the three characters of "://" keeps the search below from stopping at the scheme's
  // own slashes.
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', from);
  if (slash == std::string_view::npos) return "";
  std::string_view path = url.substr(slash);
  // With neither mark present the search gives npos and the whole path is kept; "/batch/?v=1"
  // becomes "/batch/".
  return path.substr(0, path.find_first_of("?#"));
}

// Wraps another transport and rewrites batch posts through FilterWireBatch. A body the filter
// refuses is not sent at all: the filter's error is returned and the wrapped transport is not
// called.
class PrivacyTransport : public Transport {
 public:
  explicit PrivacyTransport(std::shared_ptr<Transport> base) : base_(std::move(base)) {}
  base::Result<fetch::Reply> RoundTrip(const fetch::Call& call) override {
    if (call.method != "POST" || !EndsWith(UrlPath(call.url), "/batch/")) return base_->RoundTrip(call);
    base::Result<std::string> filtered = FilterWireBatch(call.body);
    if (!filtered.ok()) return filtered.status();
    // The caller keeps its call and may send it again on a retry, so the filtered body goes into a
    // copy.
    fetch::Call copy = call;
    copy.body = std::move(filtered).value();
    // The sender sets the length of the new body itself.
    std::erase_if(copy.headers, [](const std::string& h) {
      // The name is in lower case because only the header's side is lowered; the colon is part of
      // it, so a longer header name that merely starts the same way is kept.
      constexpr std::string_view kName = "content-length:";
      if (h.size() < kName.size()) return false;
      for (size_t i = 0; i < kName.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(h[i])) != kName[i]) return false;
      }
      return true;
    });
    return base_->RoundTrip(copy);
  }

 private:
  std::shared_ptr<Transport> base_;
};

// Replaces `*out` with the JSON form of `v`, calling itself for the items of lists and objects.
void WriteValue(const Value& v, json* out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          *out = nullptr;
        } else if constexpr (std::is_same_v<T, Value::List>) {
          *out = json::array();
          for (const Value& item : x) {
            json j;
            WriteValue(item, &j);
            out->push_back(std::move(j));
          }
        } else if constexpr (std::is_same_v<T, Value::Object>) {
          *out = json::object();
          // A null object pointer is written as an empty object, not as null.
          if (x != nullptr) {
            for (const auto& [k, item] : *x) WriteValue(item, &(*out)[k]);
          }
        } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t>) {
          *out = static_cast<int64_t>(x);
        } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>) {
          *out = static_cast<uint64_t>(x);
        } else {
          *out = x;
        }
      },
      v.v);
}

std::string NewUUID() {
  base::Result<std::string> raw = base::RandomBytes(16);
  std::string b = raw.ok() ? *raw : std::string(16, '\0');
  // Sets the version (4) and, in the next line, the variant bits of a random UUID. A byte 0xab
  // here becomes 0x4b; a byte 0xff at index 8 becomes 0xbf.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

class Client : public PosthogClient {
 public:
  explicit Client(ClientConfig cfg) : cfg_(std::move(cfg)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    while (!cfg_.endpoint.empty() && cfg_.endpoint.back() == '/') cfg_.endpoint.pop_back();
    // The threads start last, since both read the configuration and the context without a lock.
    flusher_ = std::thread([this] { flushLoop(); });
    uploader_ = std::thread([this] { uploadLoop(); });
  }

  ~Client() override {
    (void)CloseWithContext(nullptr);
    // Matters after a close that timed out: with the context done, upload returns at once for each
    // batch still queued, so the joins below do not wait for retries.
    cancel_();
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    if (uploader_.joinable()) uploader_.join();
  }

  base::Status Enqueue(Message m) override {
    // Later assignments win: a default replaces the event's own property of that name, and the
    // library's fields replace both. The before_send hook sees the merged result; when it returns
    // false the event is dropped and the caller still gets OK.
    for (const auto& [k, v] : cfg_.default_properties) m.properties[k] = v;
    m.properties["$lib"] = kLibName;
    m.properties["$lib_version"] = kLibVersion;
    if (cfg_.disable_geoip) m.properties["$geoip_disable"] = true;
    if (cfg_.before_send && !cfg_.before_send(m)) return base::Status::OK();
    json props = json::object();
    for (const auto& [k, v] : m.properties) WriteValue(v, &props[k]);
    // The uuid and timestamp are fixed here, once, so a retried batch carries the same ones.
    json ev = {{"type", m.type},
               {"event", m.event},
               {"distinct_id", m.distinct_id},
               {"properties", std::move(props)},
               {"uuid", NewUUID()},
               {"timestamp", timeutil::Format(timeutil::Time::Now())},
               {"library", kLibName},
               {"library_version", kLibVersion}};
    std::string raw;
    try {
      // Throws on text that is not valid UTF-8. Encoding before the event joins a batch confines
      // that failure to this one event.
      raw = ev.dump();
    } catch (const json::exception& e) {
      return base::Status::Wrap(base::Status::Error(e.what()), "encoding telemetry event");
    }
    {
      std::lock_guard lk(mu_);
      // Checked under the lock, so no event can enter the batch after the close has handed over
      // the last one.
      if (closed_) return base::Errorf("telemetry client is closed");
      if (current_.empty()) current_since_ = Clock::now();
      current_.push_back(std::move(raw));
      if (static_cast<int>(current_.size()) >= cfg_.batch_size) submitLocked();
    }
    cv_.notify_all();
    return base::Status::OK();
  }

  base::Status CloseWithContext(const base::Context* ctx) override {
    std::unique_lock lk(mu_);
    if (closed_) return base::Status::OK();
    closed_ = true;
    submitLocked();
    Clock::time_point deadline = Clock::now() + cfg_.shutdown_timeout;
    // The earlier of the configured timeout and the caller's deadline applies.
    if (ctx != nullptr && ctx->Deadline() < deadline) deadline = ctx->Deadline();
    shutdown_deadline_ = deadline;
    stopping_ = true;
    cv_.notify_all();
    for (;;) {
      // A batch being sent has already left the queue, so an empty queue alone does not mean that
      // all is done.
      if (pending_.empty() && !uploading_) break;
      const auto now = Clock::now();
      if (now >= deadline || (ctx != nullptr && ctx->Done())) {
        const size_t unsent = pending_.size() + (uploading_ ? 1 : 0);
        lk.unlock();
        // Whatever is still in flight ends now; the threads are joined when
        // the client goes.
        cancel_();
        return base::Errorf("telemetry client: shutdown timed out with {} batch(es) unsent", unsent);
      }
      // Nothing signals `cv_` when the caller's context is cancelled, so the wait wakes at least
      // every 20 ms to look.
      cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(20)));
    }
    // Both threads need the mutex to leave their loops; joining with it held would deadlock.
    lk.unlock();
    cv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    if (uploader_.joinable()) uploader_.join();
    return base::Status::OK();
  }

 private:
  // Hands the partial batch to the uploader, or drops it when all waiting
  // places are taken.
  void submitLocked() {
    if (current_.empty()) return;
    if (static_cast<int>(pending_.size()) < cfg_.max_pending_batches) pending_.push_back(std::move(current_));
    current_.clear();
    cv_.notify_all();
  }

  void flushLoop() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (current_.empty()) {
        cv_.wait(lk, [&] { return stopping_ || !current_.empty(); });
        continue;
      }
      // Counted from the batch's first event, so later events do not postpone it: with an interval
      // of 5 s, events at 0 s and 4 s both leave at 5 s.
      const auto due = current_since_ + cfg_.flush_interval;
      if (Clock::now() >= due) {
        submitLocked();
        continue;
      }
      cv_.wait_until(lk, due);
    }
  }

  void uploadLoop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopping_ || !pending_.empty(); });
      // Empty here means stopping; batches still queued at a close are taken first.
      if (pending_.empty()) return;
      std::vector<std::string> batch = std::move(pending_.front());
      pending_.pop_front();
      uploading_ = true;
      const Clock::time_point deadline = shutdown_deadline_;
      lk.unlock();
      upload(batch, deadline);
      lk.lock();
      uploading_ = false;
      cv_.notify_all();
    }
  }

  // Must be called without `mu_`, which it locks itself. Success and giving up look the same to
  // the caller: the batch is gone either way.
  void upload(const std::vector<std::string>& batch, Clock::time_point shutdown_deadline) {
    base::JsonWriter w;
    w.BeginObject().KV("api_key", cfg_.api_key).Key("batch").BeginArray();
    for (const std::string& raw : batch) w.Raw(raw);
    w.EndArray().EndObject();
    fetch::Call call;
    call.method = "POST";
    call.url = cfg_.endpoint + "/batch/";
    call.headers = {"Content-Type: application/json",
                    std::string("User-Agent: ") + kLibName + "/" + kLibVersion};
    call.body = w.Take();
    call.max_body = 64 << 10;
    call.context = &ctx_;
    // With max_retries at 2 there are up to three attempts. A transport error and any status
    // outside 200 to 299 are retried alike.
    for (int attempt = 0; attempt <= cfg_.max_retries; ++attempt) {
      if (attempt > 0 && ctx_.WaitFor(cfg_.retry_wait)) return;
      if (ctx_.Done()) return;
      auto timeout = cfg_.upload_timeout;
      {
        std::lock_guard lk(mu_);
        // Read again before each attempt, since a close may have begun after this batch was taken.
        shutdown_deadline = std::min(shutdown_deadline, shutdown_deadline_);
      }
      if (shutdown_deadline != Clock::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(shutdown_deadline - Clock::now());
        if (left.count() <= 0) return;
        // With 3 s left before the shutdown deadline, an upload timeout of 10 s is cut to 3 s.
        timeout = std::min(timeout, left);
      }
      call.timeout = timeout;
      base::Result<fetch::Reply> reply = cfg_.transport->RoundTrip(call);
      if (reply.ok() && reply->status >= 200 && reply->status < 300) return;
    }
  }

  ClientConfig cfg_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  // The state from here to `shutdown_deadline_` is guarded by `mu_`.
  bool closed_ = false;
  bool stopping_ = false;
  bool uploading_ = false;
  std::vector<std::string> current_;
  Clock::time_point current_since_{};
  std::deque<std::vector<std::string>> pending_;
  // The maximum stands for no deadline, until a close sets one.
  Clock::time_point shutdown_deadline_ = Clock::time_point::max();
  std::thread flusher_;
  std::thread uploader_;
};

}  // namespace

std::shared_ptr<Transport> DefaultTransport() { return std::make_shared<FetchTransport>(); }

std::shared_ptr<Transport> NewPrivacyTransport(std::shared_ptr<Transport> base) {
  return std::make_shared<PrivacyTransport>(std::move(base));
}

// Rejects a bad configuration before a Client exists, as its constructor already starts the
// threads.
base::Result<std::unique_ptr<PosthogClient>> NewPosthogClient(ClientConfig cfg) {
  if (cfg.api_key.empty()) return base::Errorf("telemetry client: no project key");
  if (cfg.endpoint.rfind("http://", 0) != 0 && cfg.endpoint.rfind("https://", 0) != 0) {
    return base::Errorf("telemetry client: endpoint {:?} is not an http or https URL", cfg.endpoint);
  }
  if (cfg.transport == nullptr) return base::Errorf("telemetry client: no transport");
  if (cfg.batch_size <= 0 || cfg.max_pending_batches <= 0)
    return base::Errorf("telemetry client: bad batch limits");
  return std::unique_ptr<PosthogClient>(new Client(std::move(cfg)));
}

}  // namespace tarnwick::telemetry
