/*
 * Runs upload passes one after another on a loop thread, or on the caller's own thread through
 * RunOnce. Start, Trigger and Stop steer the loop with flags under mu_ and the wake_ condition
 * variable, while cancellation reaches it and its passes through nested contexts. A pass records
 * what the walker finds in the manifest, then uploads the rows the manifest lists as pending, not
 * the walk's own list. The walker and its directories sit behind walker_mu_, the uploader made on
 * demand behind uploader_mu_.
 */
#include "internal/cloudsync/engine.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/secretscan/scanner.h"

namespace tarnwick::cloudsync {

namespace {

AgentDirs cloneAgentDirs(const AgentDirs& dirs) {
  AgentDirs out;
  for (const auto& [k, v] : dirs) out[k] = std::vector<std::string>(v.begin(), v.end());
  return out;
}

constexpr std::chrono::milliseconds kDefaultInterval = std::chrono::seconds(30);

}  // namespace

base::Result<std::unique_ptr<Engine>> Engine::New(db::DB* db, EngineConfig cfg) {
  // With an identity function both ids may be empty here: the first walker is then built with
  // empty ids, and runOnce replaces it before any walk.
  if (!cfg.identity && (cfg.org_id.empty() || cfg.user_id.empty())) {
    return base::Status::Error("cloudsync: org_id and user_id required");
  }
  if (cfg.tokens == nullptr && cfg.client == nullptr)
    return base::Status::Error("cloudsync: tokens required");
  if (cfg.corvane_url.empty()) return base::Status::Error("cloudsync: corvane_url required");
  std::unique_ptr<Engine> e(new Engine());
  e->corvane_url_ = cfg.corvane_url;
  while (!e->corvane_url_.empty() && e->corvane_url_.back() == '/') e->corvane_url_.pop_back();
  // The bearer token goes to this address: never in the clear to another
  // host.
  if (base::Status st = CheckSecureURL(e->corvane_url_); !st.ok())
    return base::Wrapf(st, "cloudsync: corvane_url");
  e->manifest_ = std::make_unique<Manifest>(db);
  if (base::Status st = e->manifest_->Init(base::Context::Background()); !st.ok()) {
    return base::Wrapf(st, "cloudsync: manifest init");
  }
  // The client gets only a bare pointer to the token provider. cfg_ takes over the owning pointer
  // below and, being the engine's first member, is destroyed after client_.
  e->client_ = cfg.client ? cfg.client : std::make_shared<Client>(e->corvane_url_, cfg.tokens.get());
  e->status_ = std::make_unique<Status>();
  e->status_->SetEnabled(cfg.enabled);
  e->walker_ = std::make_shared<const Walker>(cloneAgentDirs(cfg.agent_dirs), cfg.org_id, cfg.user_id,
                                              e->manifest_.get(), cfg.registry);
  e->enabled_ = cfg.enabled;
  e->cfg_ = std::move(cfg);
  return e;
}

Engine::~Engine() { Stop(); }

// Made at the first upload: compiling the secret scanner's rules took a good
// part of serve's start, and most starts upload nothing.
base::Result<Uploader*> Engine::uploader() {
  std::lock_guard lock(uploader_mu_);
  if (uploader_ == nullptr) {
    // If the scanner can't be built, uploader_ stays null, so the next pass with queued rows tries
    // again.
    base::Result<std::unique_ptr<secretscan::Scanner>> scanner = secretscan::NewScanner();
    if (!scanner.ok()) return base::Wrapf(scanner.status(), "cloudsync: scanner");
    scanner_ = std::move(scanner).value();
    // The check looks up the walker each time it runs, so directories changed by SetAgentDirs
    // during a batch count for the uploads still to be checked.
    uploader_ = std::make_unique<Uploader>(
        manifest_.get(), scanner_.get(), client_.get(), status_.get(),
        [this](const Candidate& c) { return currentWalker()->Confine(c.agent_type, c.path); });
    if (cfg_.wait) uploader_->wait = cfg_.wait;
  }
  return uploader_.get();
}

// Hands out a shared reference, so a pass can go on using its walker after SetAgentDirs or an
// identity change has put another in its place.
std::shared_ptr<const Walker> Engine::currentWalker() {
  std::shared_lock lock(walker_mu_);
  return walker_;
}

void Engine::Start(const base::Context& ctx) {
  std::chrono::milliseconds interval;
  base::Context loop_ctx = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    // Only Stop clears running_, and it moves thread_ out in the same step, so the assignment
    // below never meets a joinable thread, which would end the program. A loop ended by its parent
    // context still counts as running: call Stop before another Start.
    if (running_) return;
    base::WithCancelResult child = base::WithCancel(ctx);
    loop_ctx = child.ctx;
    cancel_ = child.cancel;
    trigger_ = false;
    accept_trigger_ = true;
    running_ = true;
    interval = cfg_.scan_interval.count() > 0 ? cfg_.scan_interval : kDefaultInterval;
    thread_ = std::thread([this, loop_ctx, interval] { loop(loop_ctx, interval); });
  }
}

void Engine::Stop() {
  base::CancelFunc cancel;
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    cancel = cancel_;
    t = std::move(thread_);
  }
  // Called without mu_, because the callback that loop registers on this context locks mu_ itself.
  cancel();
  {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  }
  if (t.joinable()) t.join();
}

void Engine::Trigger() {
  std::lock_guard lock(mu_);
  if (!accept_trigger_) return;
  trigger_ = true;
  wake_.notify_all();
}

// The flag is set before Trigger, so the loop it wakes already sees the new value. Turning sync
// off doesn't cancel a pass under way; it only keeps the loop from beginning another.
void Engine::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
  }
  status_->SetEnabled(enabled);
  if (enabled) Trigger();
}

bool Engine::IsEnabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

void Engine::CancelCurrent() {
  std::optional<base::CancelFunc> c;
  {
    std::lock_guard lock(mu_);
    c = op_cancel_;
  }
  if (c) (*c)();
}

void Engine::SetAgentDirs(const AgentDirs& dirs) {
  {
    std::unique_lock lock(walker_mu_);
    cfg_.agent_dirs = cloneAgentDirs(dirs);
    // The old walker's ids carry over, since only runOnce changes the owner.
    walker_ = std::make_shared<const Walker>(cloneAgentDirs(cfg_.agent_dirs), walker_->org_id(),
                                             walker_->user_id(), manifest_.get(), cfg_.registry);
  }
  if (IsEnabled()) Trigger();
}

void Engine::RunOnce(const base::Context& ctx) { runOnce(ctx); }

void Engine::RefreshCounts(const base::Context& ctx) {
  base::Result<std::map<std::string, int64_t>> counts = manifest_->CountsByStatus(ctx);
  // On a failed query the last known counts stay. A status with no rows is absent from the map and
  // counts as zero.
  if (!counts.ok()) return;
  auto count = [&](std::string_view s) {
    auto it = counts->find(std::string(s));
    return it == counts->end() ? int64_t{0} : it->second;
  };
  status_->SetPending(count(kStatusPending));
  status_->SetFailed(count(kStatusFailed));
}

void Engine::loop(base::Context ctx, std::chrono::milliseconds interval) {
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + interval;
  status_->SetNextRun(timeutil::Time::Now().Add(std::chrono::nanoseconds(interval).count()));
  // The condition variable can't see the context, so cancellation has to notify it. Taking mu_
  // first closes the gap between the loop's check of Done and its going to sleep, where a
  // notification would be lost.
  const uint64_t wake_id = ctx.AddCallback([this] {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  for (;;) {
    if (IsEnabled()) runOnce(ctx);
    std::unique_lock lock(mu_);
    // A trigger set during the pass makes this return at once, and several leave just one further
    // pass. Ticks keep to their grid: with a 30 s interval and a pass ending at 95 s, the wait
    // ends at once and next_tick moves from 30 to 120.
    wake_.wait_until(lock, next_tick, [&] { return trigger_ || ctx.Done(); });
    if (ctx.Done()) break;
    if (trigger_) {
      trigger_ = false;
      continue;
    }
    // A tick. Ticks missed during a long pass are not made up: one is
    // taken, the next falls one interval on.
    const auto now = Clock::now();
    while (next_tick <= now) next_tick += interval;
    lock.unlock();
    status_->SetNextRun(timeutil::Time::Now().Add(std::chrono::nanoseconds(interval).count()));
  }
  ctx.RemoveCallback(wake_id);
  std::lock_guard lock(mu_);
  // Copies running_ instead of writing false: after Stop has let go of mu_, a new Start may
  // already have its own loop waiting for triggers.
  accept_trigger_ = running_;
}

void Engine::runOnce(const base::Context& parent) {
  std::shared_ptr<const Walker> walker = currentWalker();
  if (cfg_.identity) {
    // Signed out: nothing is sent, under no one's name.
    const Identity id = cfg_.identity();
    if (!id.signed_in || id.org_id.empty() || id.user_id.empty()) return;
    if (id.org_id != walker->org_id() || id.user_id != walker->user_id()) {
      std::unique_lock lock(walker_mu_);
      walker_ = std::make_shared<const Walker>(cloneAgentDirs(cfg_.agent_dirs), id.org_id, id.user_id,
                                               manifest_.get(), cfg_.registry);
      walker = walker_;
    }
  }
  // A context of its own lets CancelCurrent end this pass while the loop lives on.
  base::WithCancelResult pass = base::WithCancel(parent);
  {
    std::lock_guard lock(mu_);
    op_cancel_ = pass.cancel;
  }
  const auto started = std::chrono::steady_clock::now();
  base::Status pass_err;
  status_->BeginRun();
  // The steps run inside a lambda so that each early return still reaches EndRun and the reset of
  // op_cancel_.
  [&] {
    std::vector<Candidate> candidates;
    if (base::Status st = walker->Walk(pass.ctx, &candidates); !st.ok()) {
      pass_err = st;
      base::Logf("cloudsync: walk: {}", st.message());
      return;
    }
    for (const Candidate& c : candidates) {
      if (pass.ctx.Done()) {
        pass_err = pass.ctx.Err();
        return;
      }
      Entry e;
      e.file_path = c.path;
      e.sha256 = c.sha256;
      e.size = c.size;
      e.mtime_nanos = c.mtime_nanos;
      e.agent_type = c.agent_type;
      e.session_id = c.session_id;
      e.bucket_key = c.bucket_key;
      if (base::Status st = manifest_->Upsert(pass.ctx, e); !st.ok()) {
        pass_err = st;
        base::Logf("cloudsync: manifest upsert: {}", st.message());
        return;
      }
    }
    RefreshCounts(pass.ctx);
    base::Result<std::vector<Entry>> rows =
        manifest_->ListPending(pass.ctx, cfg_.batch_size < 1 ? 100 : cfg_.batch_size);
    if (!rows.ok()) {
      pass_err = rows.status();
      base::Logf("cloudsync: list pending: {}", rows.status().message());
      return;
    }
    if (!rows->empty()) {
      base::Result<Uploader*> made = uploader();
      if (!made.ok()) {
        pass_err = made.status();
        base::Logf("cloudsync: {}", made.status().message());
        return;
      }
      Uploader* const uploading = *made;
      const size_t workers =
          std::min(rows->size(), static_cast<size_t>(cfg_.upload_workers < 1 ? 4 : cfg_.upload_workers));
      std::atomic<size_t> next{0};
      std::atomic<bool> stop{false};
      std::mutex refused_mu;
      std::string refused;  // guarded by refused_mu: why the token was refused
      auto work = [&] {
        for (;;) {
          if (pass.ctx.Done() || stop.load()) return;
          // Each index goes to one worker. Every worker that runs off the end adds one more, so 3
          // rows and 2 workers can leave next at 5.
          const size_t i = next.fetch_add(1);
          if (i >= rows->size()) return;
          const Entry& r = (*rows)[i];
          Candidate c{r.file_path, r.agent_type, r.session_id, r.bucket_key, r.sha256, r.size, r.mtime_nanos};
          UploadResult res = uploading->UploadOne(pass.ctx, c);
          // A failed upload is logged but doesn't become the pass's error.
          if (!res.err.ok()) base::Logf("cloudsync: upload {}: {}", c.path, res.err.message());
          // The token was refused even after a renewal: the rest of the
          // batch would only be refused too.
          if (res.auth_refused) {
            std::lock_guard lock(refused_mu);
            if (refused.empty()) refused = res.err.message();
            stop = true;
          }
        }
      };
      std::vector<std::thread> threads;
      threads.reserve(workers);
      for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
      for (std::thread& t : threads) t.join();
      // The rows the refusal kept from being sent fail with its reason (and
      // wait like the refused one), rather than stay pending as if nothing
      // had been tried.
      if (stop.load() && !pass.ctx.Done()) {
        const std::string reason = "not sent: " + refused;
        // All workers have joined, so next is final and rows below it were claimed. With 10 rows
        // and next at 6, rows 6 to 9 are marked failed; min covers a next beyond the end.
        for (size_t i = std::min(next.load(), rows->size()); i < rows->size(); ++i) {
          const Entry& r = (*rows)[i];
          if (base::Status st = manifest_->MarkFailed(pass.ctx, r.file_path, r.sha256, reason); !st.ok()) {
            base::Logf("cloudsync: mark failed: {}", st.message());
          }
        }
      }
    }
    RefreshCounts(pass.ctx);
  }();
  status_->EndRun(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
          .count(),
      pass_err);
  {
    std::lock_guard lock(mu_);
    op_cancel_.reset();
  }
  pass.cancel();
}

}  // namespace tarnwick::cloudsync
