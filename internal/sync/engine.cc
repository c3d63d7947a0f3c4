// NOTES ON THE DESIGN OF THE SYNC ENGINE
//
// Threads of one full sync (SyncAll):
//   * the syncing thread (the caller) holds sync_mu_ from start to end. It
//     runs provider discovery, consumes every parse result, performs every
//     index write and every skip-cache change, and calls the progress
//     callback;
//   * one short-lived thread per provider discovery, all started at once; the
//     syncing thread takes their answers in the providers' order. None is
//     joined: when one overruns its 10 s limit its context is cancelled, the
//     syncing thread moves on, and the thread finishes on its own, keeping
//     its provider and its result slot alive through shared_ptrs;
//   * one thread that reads the stored file facts while discovery runs, and
//     for a pass over many sources up to N threads that look at the source
//     files (size and time) before the workers start; each is joined before
//     the results are consumed;
//   * N = clamp(usable cores, 2, 8) parse workers, no more than there
//     are sources; the last to finish closes the result queue. A pass of one
//     source (the watcher's) parses it on the syncing thread instead. The
//     workers read the skip maps (read side of skip_mu_), the index through
//     its reader pool, and the files; they write nothing shared except their
//     own result into the result queue and the pass counters (atomics).
//
// Beside the passes, the write-retry thread (RunWriteRetries, write_retry.cc,
// which serve runs for the engine's life) waits on retry_cv_ under
// retry_mu_ alone until some source's write has failed on the index itself
// (or the index could only be opened for reading), then, after a back-off,
// calls RetryFailedWrites, which takes sync_mu_ as every pass does and
// writes those sources again (or runs a whole sync while the index is
// incomplete or read-only). Every pass records its failed writes in
// failed_writes_ (noteWriteOutcomes, under sync_mu_, then retry_mu_).
//
// States of a pass: idle -> discovering -> parsing/collecting -> finishing
// (flush of the pending batch, sub-agent links, "done") -> idle. A cancelled
// context moves discovering straight to idle (nothing written), and
// parsing/collecting to draining: the collector takes and drops the results
// still to come, then finishes as usual, so the pool always ends.
//
// Invariants (checked in debug builds where the note says so):
//   1. Exactly one result arrives per job: a worker that finds the context
//      done still answers its job (with the context's error), so the
//      collector's count of N results always completes and the last worker
//      can close the result queue when it ends. Checked by the queue (no
//      result after its close) and by the collector (the queue does not run
//      dry before the count completes, unless the context ended).
//   2. Every thread the pool starts is joined as soon as collection returns.
//      Checked: once they are joined, the result queue is closed (by the
//      last worker, or at once when no worker was started).
//   3. Only the syncing thread changes the skip maps, the statistics, the
//      progress record and the index (store calls take the write token
//      themselves; no token is ever held across calls). Checked as
//      sync_mu_.AssertHeld() in every function that changes them (the
//      skip-map setters, the collector and the writers).
//   4. Lock order: sync_mu_ before the index's write token, mu_, skip_mu_
//      and retry_mu_; mu_, skip_mu_ and retry_mu_ are never held two at a
//      time; the write token is never taken while skip_mu_ or retry_mu_ is
//      held. retry_mu_ is also taken without sync_mu_ (the retry thread's
//      wait, HasFailedWrites), and then nothing is taken under it. Not
//      checked: the shared mutexes do not know their holders, and the token
//      is the index's; it is kept by every scope under mu_, skip_mu_ or
//      retry_mu_ calling nothing that locks.
//   5. agent_dirs_ is replaced whole, never changed in place: readers that do
//      not hold sync_mu_ see the old map or the new one. Kept by its type (a
//      pointer to a const map).
//   6. last_sync_ and last_sync_stats_ change only at the end of a sync, under
//      the write side of mu_ and inside a hold of sync_mu_: at the end of
//      syncAllLocked and of syncSourcesLocked (the changed-path sync and the
//      retry of failed writes, so the retry loop writes them too), both of
//      which assert sync_mu_, and in the resync, inside its own hold of it.
#include "internal/sync/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "internal/base/memory/allocator.h"
#include "internal/base/check.h"
#include "internal/base/cores.h"
#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/db/fulltext/fts_tokens.h"
#include "internal/parser/discovery.h"
#include "internal/sync/internal.h"

namespace tarnwick::sync {

namespace {

constexpr std::chrono::seconds kDiscoveryTimeout{10};

const base::Status& errDiscoveryTimedOut() {
  static const base::Status* err = new base::Status(base::NewSentinel("provider discovery timed out"));
  return *err;
}

// Sources being parsed, parsed sessions waiting for the syncing thread and
// those it has taken but not yet written may stand for at most this many
// source bytes before the workers pause (a larger file is parsed alone); a
// sync's memory then stays bounded however far the index writes fall behind
// the parses. Room for a batch being written (kBatchSize sessions or
// kBatchBytes of text) and for the parses that fill the next one meanwhile.
constexpr int64_t kMaxWaitingBytes = int64_t{64} << 20;
// Sources from this size on are heavy (one at a time, see JobQueue), and
// lighter ones keep at least this much room beside a heavy one.
constexpr int64_t kHeavyBytes = int64_t{16} << 20;
constexpr int64_t kLightFloorBytes = int64_t{32} << 20;
// A pass over this many sources reads the stored file facts in one scan
// first; a smaller one (a changed-path sync) looks each source up.
constexpr size_t kStoredFactsMinJobs = 32;
// Sources whose files one thread looks at before the workers start, at
// least (a pass over fewer looks at them on the syncing thread alone).
constexpr size_t kLooksPerThread = 256;
// Results with nothing to write that a worker hands over at once.
constexpr size_t kHeldResults = 64;
// A pass whose written sources add up to this many bytes gives the memory
// it freed back to the system at its end, unless an earlier pass did so
// less than kReturnMemoryInterval ago. The return locks each of the
// allocator's arenas in turn while it releases that arena's free pages, and
// every thread that allocates from the arena meanwhile (a request's among
// them) waits: a few hundred megabytes of fragments hold each arena for up
// to a fifth of a second, and longer on a loaded machine. Under a steady
// stream of large appends the passes follow each other, each would pay that
// again, and the next pass would fault the released pages back in; the
// memory the passes free is reused by the next one anyway.
constexpr int64_t kReturnMemoryAfterBytes = int64_t{32} << 20;
constexpr int64_t kReturnMemoryInterval = int64_t{600} * 1000000000;

int workerCount() { return std::clamp(base::UsableCores(), 2, 8); }

std::string roundedDuration(int64_t ns) {
  // Rounded to the millisecond, as the summary lines print it.
  int64_t ms = (ns + 500000) / 1000000;
  return base::FormatDuration(ms * 1000000);
}

}  // namespace

std::string indexFailureWarning(const base::Status& st) {
  if (db::sql::IsDiskFull(st)) return "disk full: the index could not be written: " + st.message();
  return "the index could not be written: " + st.message();
}

int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string firstNonEmptySync(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::TrimSpace(v).empty()) return std::string(v);
  }
  return "";
}

bool JobQueue::Pop(syncJob* out, const base::Context* ctx, bool* ctx_done) {
  std::deque<syncJob> one;
  if (!Take(&one, 1, false, ctx, ctx_done)) return false;
  *out = std::move(one.front());
  return true;
}

bool JobQueue::PopAll(std::deque<syncJob>* out, const base::Context* ctx, bool* ctx_done, bool holding) {
  return Take(out, SIZE_MAX, holding, ctx, ctx_done);
}

bool JobQueue::Take(std::deque<syncJob>* out, size_t max, bool yield_to_room, const base::Context* ctx,
                    bool* ctx_done) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (ctx != nullptr && ctx->Done()) {
      if (ctx_done != nullptr) *ctx_done = true;
      return false;
    }
    if (!items_.empty()) {
      for (size_t i = 0; i < max && !items_.empty(); ++i) {
        // A light result's weight counts on until it is written.
        if (!items_.front().heavy) {
          waiting_weight_ -= items_.front().weight;
          held_weight_ += items_.front().weight;
        }
        out->push_back(std::move(items_.front()));
        items_.pop_front();
      }
      return true;
    }
    if (closed_) return false;
    if (yield_to_room && room_waiters_ > 0 && held_weight_ > 0) return true;
    cv_.wait(lock);
  }
}

void JobQueue::Reserve(int64_t weight, bool heavy, int64_t limit, int64_t floor, const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (heavy) {
    room_cv_.wait(lock, [&] { return heavy_weight_ == 0 || ctx.Done(); });
    heavy_weight_ = std::max<int64_t>(weight, 1);
    return;
  }
  auto fits = [&] {
    const int64_t room = std::max(limit - heavy_weight_, floor);
    return waiting_weight_ + parsing_weight_ + held_weight_ + weight <= room ||
           (parsing_weight_ == 0 && waiting_weight_ == 0 && held_weight_ == 0) || ctx.Done();
  };
  if (!fits()) {
    // The syncing thread may be waiting for results while it holds the room
    // this parse needs: it is woken to write what it holds.
    ++room_waiters_;
    cv_.notify_all();
    room_cv_.wait(lock, fits);
    --room_waiters_;
  }
  parsing_weight_ += weight;
}

// ---- Construction and setters ---------------------------------------------------

std::set<std::string, std::less<>> blockedCategorySet(const std::vector<std::string>& list) {
  std::set<std::string, std::less<>> out;
  for (const std::string& entry : list) {
    std::string name(base::TrimSpace(entry));
    if (name.empty()) continue;
    // Categories are ASCII words ("Bash", "Read"): capitalise the first
    // letter and lower-case the rest.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    out.insert(std::move(name));
  }
  return out;
}

Engine::Engine(db::DB* db, AgentDirs agent_dirs, std::string machine,
               const std::vector<std::string>& blocked_result_categories)
    : db_(db),
      machine_(std::move(machine)),
      blocked_(blockedCategorySet(blocked_result_categories)),
      agent_dirs_(std::make_shared<const AgentDirs>(std::move(agent_dirs))) {}

Engine::~Engine() = default;

std::unique_ptr<Engine> NewEngine(db::DB* db, const AgentDirs& agent_dirs, std::string machine,
                                  const std::vector<std::string>& blocked_result_categories) {
  base::Result<std::map<std::string, int64_t>> loaded = LoadSkippedFiles(*db);
  auto engine =
      std::make_unique<Engine>(db, AgentDirs(agent_dirs), std::move(machine), blocked_result_categories);
  if (!loaded.ok()) {
    base::Logf("loading skip cache: {}", loaded.status().message());
  } else {
    std::unique_lock lock(engine->skip_mu_);
    for (const auto& entry : *loaded) engine->skip_table_paths_.insert(entry.first);
    engine->skip_cache_ = std::move(*loaded);
  }
  return engine;
}

std::shared_ptr<const AgentDirs> Engine::agentDirs() const {
  std::lock_guard<std::mutex> lock(dirs_mu_);
  return agent_dirs_;
}

void Engine::SetAgentDirs(const AgentDirs& dirs) {
  std::lock_guard sync_lock(sync_mu_);
  auto copy = std::make_shared<const AgentDirs>(dirs);
  std::lock_guard<std::mutex> lock(dirs_mu_);
  agent_dirs_ = std::move(copy);
}

void Engine::SetResyncQuiescer(ResyncQuiescer q) {
  std::lock_guard sync_lock(sync_mu_);
  resync_quiescer_ = std::move(q);
}

timeutil::Time Engine::LastSync() const {
  std::shared_lock lock(mu_);
  return last_sync_;
}

SyncStats Engine::LastSyncStats() const {
  std::shared_lock lock(mu_);
  return last_sync_stats_;
}

PassMetrics Engine::LastPassMetrics() const {
  std::shared_lock lock(mu_);
  return last_metrics_;
}

// ---- Providers and discovery -------------------------------------------------------

std::vector<std::shared_ptr<parser::Provider>> Engine::providerInstances() const {
  return parser::NewProvidersForAgentDirs(*agentDirs(), machine_);
}

std::shared_ptr<parser::Provider> Engine::providerForAgent(std::string_view agent) const {
  std::map<parser::AgentType, parser::ProviderMigrationMode> modes = parser::ProviderMigrationModes();
  auto mode = modes.find(std::string(agent));
  if (mode == modes.end() || mode->second != parser::ProviderMigrationMode::kProviderAuthoritative)
    return nullptr;
  std::shared_ptr<const AgentDirs> dirs = agentDirs();
  for (const auto& factory : parser::ProviderFactories()) {
    if (factory->Definition().type != agent) continue;
    parser::ProviderConfig config;
    auto it = dirs->find(std::string(agent));
    if (it != dirs->end()) config.roots = it->second;
    config.machine = machine_;
    return factory->NewProvider(config);
  }
  return nullptr;
}

namespace {

// The discovery of a pass's providers on a few threads of its own. Each
// thread begins the next provider not yet begun, so every provider begins
// as soon as a thread is free, and the answers are taken in the providers'
// order. A provider's limit runs from its own beginning. One that overruns
// it is left to end on its thread (its context cancelled), and a new thread
// takes that thread's place: providers that hang never hold up the rest.
// A thread costs about a millisecond of the processor to start and end,
// while most providers find nothing and answer in microseconds: a thread
// per provider cost a tenth of a sync with nothing to do.
class DiscoveryRun : public std::enable_shared_from_this<DiscoveryRun> {
 public:
  DiscoveryRun(const base::Context& ctx, std::vector<std::shared_ptr<parser::Provider>> providers,
               std::chrono::nanoseconds timeout)
      : providers_(std::move(providers)), timeout_(timeout) {
    slots_.reserve(providers_.size());
    for (size_t i = 0; i < providers_.size(); ++i) slots_.push_back(Slot{base::WithCancel(ctx)});
  }

  // Starts up to `n` threads (fewer when there are fewer providers).
  void Start(size_t n) {
    for (size_t i = 0; i < std::min(n, providers_.size()); ++i) startThread();
  }

  // The answer of provider `i`, waiting for it until it ends, its limit
  // passes or ctx is done; cancels its context on every way out. REQUIRES:
  // the providers before `i` were awaited, one at a time.
  base::Result<std::vector<parser::SourceRef>> Await(const base::Context& ctx, size_t i) {
    std::shared_ptr<DiscoveryRun> self = shared_from_this();
    uint64_t callback = ctx.AddCallback([self] {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->cv_.notify_all();
    });
    base::Result<std::vector<parser::SourceRef>> out{std::vector<parser::SourceRef>{}};
    bool overran = false;
    bool inline_run = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      Slot& slot = slots_[i];
      for (;;) {
        if (slot.done) {
          out = std::move(slot.result);
          break;
        }
        if (ctx.Done()) {
          out = ctx.Err();
          break;
        }
        if (!slot.begun && live_ == 0) {
          // No thread could be started: the provider is asked here, without
          // a limit, as when discovery has none.
          next_ = i + 1;
          slot.begun = true;
          inline_run = true;
          break;
        }
        if (!slot.begun) {
          cv_.wait(lock);
          continue;
        }
        if (std::chrono::steady_clock::now() >= slot.deadline) {
          // The thread left behind no longer counts; another takes its
          // place while providers are left to begin.
          slot.abandoned = true;
          --live_;
          overran = next_ < providers_.size();
          out = base::Status::WrapWithText(errDiscoveryTimedOut(),
                                           fmt::format("{} after {}", errDiscoveryTimedOut().message(),
                                                       base::FormatDuration(timeout_)));
          break;
        }
        cv_.wait_until(lock, slot.deadline);
      }
    }
    if (inline_run) out = providers_[i]->Discover(slots_[i].child.ctx);
    ctx.RemoveCallback(callback);
    slots_[i].child.cancel();
    if (overran) startThread();
    return out;
  }

  // No provider begins any more, and those under way are cancelled.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      next_ = providers_.size();
    }
    for (Slot& slot : slots_) slot.child.cancel();
  }

 private:
  struct Slot {
    base::WithCancelResult child;
    bool begun = false;  // guarded by mu_, as are the fields below
    bool done = false;
    bool abandoned = false;
    std::chrono::steady_clock::time_point deadline{};
    base::Result<std::vector<parser::SourceRef>> result{std::vector<parser::SourceRef>{}};
  };

  void startThread() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++live_;
    }
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(mu_);
      --live_;
      cv_.notify_all();
    }
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (next_ < providers_.size()) {
      const size_t i = next_++;
      Slot& slot = slots_[i];
      slot.begun = true;
      slot.deadline = std::chrono::steady_clock::now() + timeout_;
      const base::Context child = slot.child.ctx;
      cv_.notify_all();
      lock.unlock();
      base::Result<std::vector<parser::SourceRef>> r = providers_[i]->Discover(child);
      lock.lock();
      slot.result = std::move(r);
      slot.done = true;
      cv_.notify_all();
      // A thread that overran was replaced when it was given up on.
      if (slot.abandoned) return;
    }
    --live_;
    cv_.notify_all();
  }

  const std::vector<std::shared_ptr<parser::Provider>> providers_;
  const std::chrono::nanoseconds timeout_;
  std::vector<Slot> slots_;  // made once; each slot's fields under mu_
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;  // guarded by mu_: the first provider not begun
  size_t live_ = 0;  // guarded by mu_: threads that are not given up on
};

// Threads of a pass's discovery: the providers with most files, Claude Code
// and Codex, come first and have one each; the others share the rest.
constexpr size_t kDiscoveryThreads = 4;

}  // namespace

Engine::Discovery Engine::discoverProviderSourcesFrom(
    const base::Context& ctx, const std::vector<std::shared_ptr<parser::Provider>>& providers,
    std::chrono::nanoseconds timeout) const {
  Discovery out;
  // The providers' discoveries run side by side on a few threads, each with
  // its own limit, and their answers are taken in the providers' order: the
  // same answer as one after another, in about the time of the slowest.
  std::shared_ptr<DiscoveryRun> run;
  if (timeout > std::chrono::nanoseconds::zero() && !ctx.Done()) {
    run = std::make_shared<DiscoveryRun>(ctx, providers, timeout);
    run->Start(kDiscoveryThreads);
  }
  struct StopRest {
    DiscoveryRun* run;
    ~StopRest() {
      if (run != nullptr) run->Stop();
    }
  } stop_rest{run.get()};
  // Each provider's sources as listed, by the provider's position.
  std::vector<std::pair<size_t, std::vector<parser::SourceRef>>> found;
  size_t total = 0;
  for (size_t i = 0; i < providers.size(); ++i) {
    const std::shared_ptr<parser::Provider>& provider = providers[i];
    if (ctx.Done()) {
      out.jobs.clear();
      out.err = ctx.Err();
      return out;
    }
    base::Result<std::vector<parser::SourceRef>> sources =
        run != nullptr ? run->Await(ctx, i) : provider->Discover(ctx);
    const std::string agent = provider->Definition().type;
    if (!sources.ok()) {
      if (ctx.Done()) {
        out.jobs.clear();
        out.err = ctx.Err();
        return out;
      }
      std::string warning = fmt::format("discover {}: {}", agent, sources.status().message());
      base::LogLine(warning);
      out.warnings.push_back(std::move(warning));
      ++out.failed_providers;
      continue;
    }
    int64_t& count = out.counts[agent];
    std::vector<parser::SourceRef>& listed = *sources;
    size_t kept = 0;
    for (parser::SourceRef& source : listed) {
      if (auto* unlisted = dynamic_cast<const parser::UnlistedRoot*>(source.opaque.get())) {
        // Logged by the provider; the sessions stored from it stay.
        out.warnings.push_back(unlisted->err.message());
        ++out.failed_roots;
        continue;
      }
      if (&listed[kept] != &source) listed[kept] = std::move(source);
      ++kept;
    }
    listed.resize(kept);
    count += static_cast<int64_t>(kept);
    total += kept;
    found.emplace_back(i, std::move(listed));
  }
  // The job list is made once at its full size: sources are large, and a
  // list grown one by one moves every one of them several times.
  out.jobs.reserve(total);
  for (auto& [i, listed] : found) {
    for (parser::SourceRef& source : listed) out.jobs.emplace_back(providers[i], std::move(source));
  }
  return out;
}

// ---- Workers ------------------------------------------------------------------------

namespace {

// The source's own path, as a view of its string (so it ends where that
// string's text does): its first field that is not blank.
std::string_view sourcePathView(const parser::SourceRef& source) {
  for (const std::string* v : {&source.fingerprint_key, &source.display_path, &source.key}) {
    if (!base::TrimSpace(*v).empty()) return *v;
  }
  return {};
}

// The path a source is known by: its fingerprint's key when it has one,
// else its own path.
std::string providerSourcePath(const parser::SourceFingerprint* fp, const parser::SourceRef& source) {
  if (fp != nullptr && !base::TrimSpace(fp->key).empty()) return fp->key;
  return std::string(sourcePathView(source));
}

// Looks at files listed directory after directory: each file from its
// directory, opened once for all the files after it in the same one, instead
// of a walk of its whole path every time. One per thread.
class SiblingStat {
 public:
  SiblingStat() = default;
  SiblingStat(const SiblingStat&) = delete;
  SiblingStat& operator=(const SiblingStat&) = delete;
  ~SiblingStat() {
    if (fd_ >= 0) ::close(fd_);
  }

  // stat(2) of `path`, which must view the whole text of a string (its name
  // part is handed to the kernel as it stands). False when it fails.
  bool Stat(std::string_view path, struct stat* st) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == path.size()) {
      return ::stat(std::string(path).c_str(), st) == 0;
    }
    const std::string_view dir = slash == 0 ? std::string_view("/") : path.substr(0, slash);
    if (dir != dir_) {
      if (fd_ >= 0) ::close(fd_);
      dir_.assign(dir);
      fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // A directory that cannot be opened leaves the file to a look of its
    // own, which answers as it would have.
    if (fd_ < 0) return ::stat(std::string(path).c_str(), st) == 0;
    return ::fstatat(fd_, path.data() + slash + 1, st, 0) == 0;
  }

 private:
  std::string dir_;
  int fd_ = -1;
};

parser::DiscoveredFile discoveredFileFromProviderSource(const parser::Provider& provider,
                                                        const parser::SourceRef& source,
                                                        const parser::SourceFingerprint* fp) {
  parser::DiscoveredFile file;
  file.path = providerSourcePath(fp, source);
  file.project = source.project_hint;
  file.agent = provider.Definition().type;
  if (auto* s3 = dynamic_cast<const parser::S3DiscoveredSource*>(source.opaque.get())) {
    file.path = firstNonEmptySync({s3->uri, file.path});
    file.source_size = s3->size;
    file.source_mtime = s3->mtime_ns;
    file.source_fingerprint = s3->fingerprint;
  }
  if (parser::IsS3URI(file.path)) {
    if (file.source_size == 0 && fp != nullptr) file.source_size = fp->size;
    if (file.source_mtime == 0) {
      file.source_mtime =
          source.discovery_mtime_ns != 0 ? source.discovery_mtime_ns : (fp ? fp->mtime_ns : 0);
    }
    if (file.source_fingerprint.empty() && fp != nullptr) file.source_fingerprint = fp->hash;
  }
  return file;
}

// Whether the pass's stored facts show the source unchanged, by the same
// test as Engine::shouldSkipProviderSource; false means "ask the index".
bool storedSourceUnchanged(const PassState& pass, const std::string& path,
                           const parser::SourceFingerprint& fp) {
  if (!pass.stored || path.empty()) return false;
  const db::StoredFileFacts::Row* row = pass.stored->ByPath(path);
  if (row == nullptr) return false;
  if (!fp.hash.empty() && fp.hash == row->hash) return true;
  return fp.size == row->size && fp.mtime_ns == row->mtime && (fp.hash.empty() || row->hash.empty());
}

}  // namespace

processResult Engine::processProviderSource(PassState& pass,
                                            const std::shared_ptr<parser::Provider>& provider,
                                            const parser::SourceRef& source, bool force,
                                            const seenFile* seen) {
  const parser::AgentDef def = provider->Definition();
  if (def.file_based) {
    parser::DiscoveredFile file = discoveredFileFromProviderSource(*provider, source, nullptr);
    // What was seen is of the file at the source's own path.
    if (seen != nullptr && file.path != providerSourcePath(nullptr, source)) seen = nullptr;
    processResult r = processFile(pass, file, force ? nullptr : seen);
    r.path = file.path;
    return r;
  }
  processResult out;
  base::Result<parser::SourceFingerprint> fp = provider->Fingerprint(pass.ctx, source);
  out.path = providerSourcePath(fp.ok() ? &*fp : nullptr, source);
  if (!fp.ok()) {
    out.err = fp.status();
    return out;
  }
  if (!force && (providerSkipCached(out.path, *fp) || storedSourceUnchanged(pass, out.path, *fp) ||
                 shouldSkipProviderSource(out.path, *fp))) {
    out.skip = true;
    return out;
  }
  parser::ParseRequest request{source, *fp, machine_, true};
  const int64_t start = MonoNanos();
  base::Result<parser::ParseOutcome> outcome = provider->Parse(pass.ctx, request);
  pass.parse_ns += MonoNanos() - start;
  pass.full_parses += 1;
  out.mtime = fp->mtime_ns;
  out.fingerprint = fp->hash;
  if (!outcome.ok()) {
    out.err = outcome.status();
    return out;
  }
  base::Status remembered;
  for (const parser::SourceError& se : outcome->source_errors) {
    if (se.err.ok()) continue;
    base::Logf("sync {} source {}: {}", def.type,
               firstNonEmptySync({se.display_path, se.source_key, out.path}), se.err.message());
    if (remembered.ok()) remembered = se.err;
  }
  out.orphanExcludeIDs = outcome->excluded_session_ids;
  out.forceReplace = true;
  for (parser::ParseResultOutcome& item : outcome->results) {
    parser::ParseResult& r = item.result;
    if (r.session.id.empty()) {
      if (remembered.ok()) {
        remembered = base::Errorf("{} source {} produced empty session id", def.type, out.path);
      }
      continue;
    }
    if (!out.path.empty()) r.session.file.path = out.path;
    if (fp->size != 0) r.session.file.size = fp->size;
    if (fp->mtime_ns != 0) r.session.file.mtime = fp->mtime_ns;
    if (!fp->hash.empty()) r.session.file.hash = fp->hash;
    out.results.push_back(std::move(r));
  }
  if (out.results.empty() && !remembered.ok()) out.err = remembered;
  return out;
}

StoredFactsPreload::StoredFactsPreload(db::DB& db) {
  auto load = [this, &db] {
    base::Result<db::StoredFileFacts> facts = db::LoadStoredFileFacts(db);
    if (facts.ok()) facts_ = std::move(facts).value();
  };
  try {
    thread_ = std::thread(load);
  } catch (const std::system_error&) {
    load();
  }
}

StoredFactsPreload::~StoredFactsPreload() {
  if (thread_.joinable()) thread_.join();
}

std::optional<db::StoredFileFacts> StoredFactsPreload::Take() {
  if (thread_.joinable()) thread_.join();
  return std::move(facts_);
}

using ProviderJobs = std::vector<std::pair<std::shared_ptr<parser::Provider>, parser::SourceRef>>;

// What the pass found of each job's source file before any worker starts,
// by the job's position.
struct SourceLooks {
  explicit SourceLooks(size_t n) : weights(n, 0), seen(n), seen_ok(n, 0), settled(n, 0) {}
  // Each source weighs its file's size from the start of its parse until the
  // syncing thread takes its result (sources without a file weigh nothing).
  std::vector<int64_t> weights;
  // The same look gives the workers' skip tests their file's size and time.
  std::vector<seenFile> seen;
  std::vector<uint8_t> seen_ok;
  // A local file that the stored facts show unchanged as looked at is
  // settled by the look itself: its result is the skip that its worker's
  // first test would give, and no worker takes it.
  std::vector<uint8_t> settled;
};

namespace {

// Looks at the source files of `jobs`; with `settle`, also settles those
// the pass's stored facts show unchanged. The looks of a large pass are
// shared among threads, each taking a contiguous part of the list (the
// kernel's path walks are most of it).
SourceLooks lookAtSources(PassState& pass, const ProviderJobs& jobs, bool settle) {
  SourceLooks looks(jobs.size());
  auto look = [&](size_t from, size_t to) {
    SiblingStat looker;
    const parser::Provider* known = nullptr;
    parser::AgentDef def;
    for (size_t i = from; i < to; ++i) {
      const auto& [provider, source] = jobs[i];
      const std::string_view path = sourcePathView(source);
      struct stat file_stat;
      if (!looker.Stat(path, &file_stat) || !S_ISREG(file_stat.st_mode)) continue;
      looks.weights[i] = file_stat.st_size;
      looks.seen[i] =
          seenFile{static_cast<int64_t>(file_stat.st_size),
                   static_cast<int64_t>(file_stat.st_mtim.tv_sec) * 1000000000LL + file_stat.st_mtim.tv_nsec};
      looks.seen_ok[i] = 1;
      if (!settle) continue;
      if (provider.get() != known) {
        known = provider.get();
        def = provider->Definition();
      }
      // As processProviderSource hands a file source to processFile: a
      // bucket object is no local file.
      if (!def.file_based || dynamic_cast<const parser::S3DiscoveredSource*>(source.opaque.get()) != nullptr ||
          parser::IsS3URI(path))
        continue;
      looks.settled[i] = storedShowsUnchanged(pass, def.type, path, looks.seen[i]) ? 1 : 0;
    }
  };
  const size_t lookers =
      std::min<size_t>(static_cast<size_t>(workerCount()), jobs.size() / kLooksPerThread + 1);
  if (lookers <= 1) {
    look(0, jobs.size());
  } else {
    std::vector<std::thread> threads;
    const size_t share = (jobs.size() + lookers - 1) / lookers;
    for (size_t t = 1; t < lookers; ++t) {
      const size_t from = std::min(jobs.size(), t * share), to = std::min(jobs.size(), (t + 1) * share);
      try {
        threads.emplace_back(look, from, to);
      } catch (const std::system_error&) {
        look(from, to);
      }
    }
    look(0, std::min(jobs.size(), share));
    for (std::thread& t : threads) t.join();
  }
  return looks;
}

// The order in which the workers take the jobs that the looks left open.
// Heavy sources are fed first, largest first: each is parsed beside the
// lighter ones, and none is left to be parsed alone at the end. The settled
// sources are counted by the syncing thread before it takes any result (a
// skip holds no memory and writes nothing, heavy source or not); the
// workers take the rest.
std::vector<size_t> feedOrder(const SourceLooks& looks) {
  const std::vector<int64_t>& weights = looks.weights;
  std::vector<size_t> order;
  order.reserve(weights.size());
  for (size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] >= kHeavyBytes && !looks.settled[i]) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return weights[a] > weights[b]; });
  for (size_t i = 0; i < weights.size(); ++i) {
    if (!looks.settled[i] && weights[i] < kHeavyBytes) order.push_back(i);
  }
  return order;
}

}  // namespace

// The job list is complete before any worker starts, so feeding the
// workers is a shared cursor over it.
struct ParseFeed {
  ParseFeed(const ProviderJobs& j, const SourceLooks& l, const std::vector<size_t>& o, bool t)
      : jobs(j), looks(l), order(o), tokenize(t) {}
  const ProviderJobs& jobs;
  const SourceLooks& looks;
  const std::vector<size_t>& order;
  // Token streams are made ahead only for an index that keeps full text.
  const bool tokenize;
  std::mutex mu;
  size_t next = 0;  // guarded by mu: the workers take `order` in turn
};

void Engine::parseWorker(PassState& pass, ParseFeed& feed, JobQueue& results) {
  const base::Context& ctx = pass.ctx;
  std::unique_ptr<db::FtsTokenizer> tokenizer;
  bool tokenizer_tried = false;
  // Results with nothing to write, handed over a few at a time.
  std::vector<syncJob> held;
  for (;;) {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(feed.mu);
      if (feed.next >= feed.order.size()) break;
      index = feed.order[feed.next++];
    }
    const auto& [provider, source] = feed.jobs[index];
    syncJob job;
    job.job = index;
    job.fileBased = provider->Definition().file_based;
    std::string path = providerSourcePath(nullptr, source);
    job.weight = feed.looks.weights[index];
    job.heavy = job.weight >= kHeavyBytes;
    // A heavy source may wait for the heavy slot, which a held result
    // might be keeping.
    if (job.heavy) results.PushAll(&held);
    results.Reserve(job.weight, job.heavy, kMaxWaitingBytes, kLightFloorBytes, ctx);
    if (ctx.Done()) {
      job.result.path = path;
      job.result.err = ctx.Err();
    } else {
      job.result = processProviderSource(pass, provider, source, false,
                                         feed.looks.seen_ok[index] ? &feed.looks.seen[index] : nullptr);
      if (job.result.path.empty()) job.result.path = path;
      processResult& r = job.result;
      // What the syncing thread will batch is converted here, in parallel.
      if (r.err.ok() && !r.skip && !r.incremental && !r.forceReplace && !r.results.empty()) {
        if (feed.tokenize && !tokenizer_tried) {
          tokenizer_tried = true;
          auto made = db::FtsTokenizer::New();
          if (made.ok()) tokenizer = std::move(made).value();
        }
        const int64_t start = MonoNanos();
        prepareResults(blocked_, &r, tokenizer.get());
        pass.prepare_ns += MonoNanos() - start;
      } else if (r.err.ok() && !r.skip && r.forceReplace && !r.results.empty()) {
        // A replacement is compared with the stored rows here, in
        // parallel, so that the syncing thread writes only what changed.
        const int64_t start = MonoNanos();
        prepareResults(blocked_, &r, nullptr);
        CompareWithStored(*db_, &r);
        pass.prepare_ns += MonoNanos() - start;
      }
    }
    const processResult& r = job.result;
    if (!job.heavy && (r.skip || !r.err.ok())) {
      results.Unreserve(job.weight);
      job.weight = 0;
      held.push_back(std::move(job));
      if (held.size() >= kHeldResults) results.PushAll(&held);
      continue;
    }
    results.PushAll(&held);
    results.Push(std::move(job));
  }
  results.PushAll(&held);
}

void Engine::returnFreedMemory(const PassState& pass) {
  // What a large pass parsed and wrote is freed by now, but the allocator
  // would keep most of it mapped for good (a serve that ran its own first
  // sync idled at over twice the memory of one started over the same index).
  if (pass.written_bytes >= kReturnMemoryAfterBytes &&
      (last_memory_return_ns_ == 0 || MonoNanos() - last_memory_return_ns_ >= kReturnMemoryInterval)) {
    db_->ReleaseWriterCache();
    base::ReturnFreedMemory();
    last_memory_return_ns_ = MonoNanos();
  }
}

void Engine::recordPassMetrics(const PassState& pass) {
  std::unique_lock lock(mu_);
  last_metrics_.parse_ns = pass.parse_ns.load();
  last_metrics_.hash_ns = pass.hash_ns.load();
  last_metrics_.prepare_ns = pass.prepare_ns.load();
  last_metrics_.write_ns = pass.write_ns;
  last_metrics_.finish_ns = pass.finish_ns;
  last_metrics_.wait_ns = pass.wait_ns;
  last_metrics_.full_parses = pass.full_parses.load();
  last_metrics_.append_parses = pass.append_parses.load();
  last_metrics_.bytes_parsed = pass.bytes_parsed.load();
  last_metrics_.bytes_hashed = pass.bytes_hashed.load();
}

SyncStats Engine::parseAndCollect(
    const base::Context& ctx,
    const std::vector<std::pair<std::shared_ptr<parser::Provider>, parser::SourceRef>>& jobs,
    const ProgressFunc& progress, StoredFactsPreload* preload) {
  sync_mu_.AssertHeld();
  PassState pass(ctx);
  if (jobs.size() >= kStoredFactsMinJobs) {
    if (preload != nullptr) {
      pass.stored = preload->Take();
    } else {
      base::Result<db::StoredFileFacts> facts = db::LoadStoredFileFacts(*db_);
      if (facts.ok()) pass.stored = std::move(facts).value();
    }
  }
  JobQueue results;
  const SourceLooks looks = lookAtSources(pass, jobs, pass.stored.has_value() && !ctx.Done());
  const std::vector<size_t> order = feedOrder(looks);
  const int64_t n_settled = static_cast<int64_t>(jobs.size() - order.size());
  // No more workers than sources left to them: a changed-path sync of one
  // file (the watcher's) starts none (below), not a thread per core, and a
  // pass that the looks settled whole starts none either.
  const int n_workers = static_cast<int>(std::min<size_t>(workerCount(), std::max<size_t>(order.size(), 1)));

  // The result queue has room for every result.
  ParseFeed feed{jobs, looks, order, !order.empty() && db_->HasFTS()};
  const uint64_t wake = ctx.AddCallback([&results] { results.Wake(); });
  // The last worker to finish closes the results. A pass of one source (the
  // watcher's sync of a changed file) parses it on this thread before
  // writing it: nothing would run beside it, and a thread per change is
  // not free (least of all under the sanitizers).
  std::atomic<int> running{n_workers};
  auto run_worker = [&] {
    parseWorker(pass, feed, results);
    if (running.fetch_sub(1) == 1) results.Close();
  };
  std::vector<std::thread> threads;
  if (jobs.size() <= 1) {
    run_worker();
  } else if (order.empty()) {
    results.Close();
  } else {
    threads.reserve(n_workers);
    for (int i = 0; i < n_workers; ++i) threads.emplace_back(run_worker);
  }

  SyncStats stats =
      collectAndBatch(ctx, results, static_cast<int64_t>(jobs.size()), n_settled, progress, pass);
  for (std::thread& t : threads) t.join();
  TW_DCHECK_MSG(results.closed(), "the parse workers ended without closing the result queue");
  ctx.RemoveCallback(wake);
  noteWriteOutcomes(jobs, pass.write_failed, stats.aborted || ctx.Done());
  returnFreedMemory(pass);
  recordPassMetrics(pass);
  return stats;
}

// ---- Full sync ------------------------------------------------------------------------

SyncStats Engine::SyncAll(const base::Context& ctx, const ProgressFunc& progress) {
  std::lock_guard lock(sync_mu_);
  return syncAllLocked(ctx, progress);
}

SyncStats Engine::syncAllLocked(const base::Context& ctx, const ProgressFunc& progress) {
  sync_mu_.AssertHeld();
  SyncStats aborted_only;
  aborted_only.aborted = true;
  if (ctx.Done()) return aborted_only;

  // A first sync that could not complete the index (the disk filled, say)
  // left a file that is completed from the rows it holds before anything
  // else is written, and an index opened for reading only (no room at the
  // start) is opened for writing; the sync then writes what is still
  // missing. While either cannot be done the sync fails at once, saying so.
  if (SyncStats failed; !completeIndexLocked(&failed)) {
    std::unique_lock lock(mu_);
    last_sync_stats_ = failed;
    return failed;
  }

  // What the index holds of its files is read while the providers list
  // theirs.
  StoredFactsPreload stored(*db_);
  const int64_t discovery_start = MonoNanos();
  Discovery discovery = discoverProviderSourcesFrom(ctx, providerInstances(), kDiscoveryTimeout);
  if (!discovery.err.ok()) return aborted_only;
  const int64_t discovery_ns = MonoNanos() - discovery_start;
  {
    std::unique_lock lock(mu_);
    last_metrics_ = PassMetrics{};
    last_metrics_.discovery_ns = discovery_ns;
  }

  const int64_t total = static_cast<int64_t>(discovery.jobs.size());
  if (!progress) {
    auto count = [&](std::string_view agent) {
      auto it = discovery.counts.find(std::string(agent));
      return it == discovery.counts.end() ? int64_t{0} : it->second;
    };
    base::Logf(
        "discovered {} provider sources ({} claude, {} codex, {} copilot, {} gemini, {} cursor, {} amp, {} "
        "zencoder, {} iflow, {} vscode-copilot, {} pi, {} opencode, {} warp, {} mastracode, {} devin) in {}",
        total, count("claude"), count("codex"), count("copilot"), count("gemini"), count("cursor"),
        count("amp"), count("zencoder"), count("iflow"), count("vscode-copilot"), count("pi"),
        count("opencode"), count("warp"), count("mastracode"), count("devin"), roundedDuration(discovery_ns));
  } else {
    Progress p;
    p.phase = std::string(kPhaseSyncing);
    p.sessions_total = total;
    progress(p);
  }

  const int64_t collect_start = MonoNanos();
  SyncStats stats = parseAndCollect(ctx, discovery.jobs, progress, &stored);
  const int64_t collect_ns = MonoNanos() - collect_start;
  {
    std::unique_lock lock(mu_);
    last_metrics_.collect_ns = collect_ns;
  }
  stats.failed += discovery.failed_providers + discovery.failed_roots;
  for (std::string& w : discovery.warnings) stats.warnings.push_back(std::move(w));
  if (!stats.index_error.ok()) stats.warnings.push_back(indexFailureWarning(stats.index_error));

  if (!progress) {
    base::Logf("provider sync: {} synced, {} skipped in {}", stats.synced, stats.skipped,
               roundedDuration(collect_ns));
  }
  if (stats.aborted || ctx.Done()) {
    stats.aborted = true;
    return stats;
  }
  if (discovery.failed_providers == 0 && discovery.failed_roots == 0) {
    const int64_t persist_start = MonoNanos();
    int64_t entries = persistSkipCache();
    if (!progress) {
      base::Logf("persist skip cache ({} entries): {}", entries,
                 roundedDuration(MonoNanos() - persist_start));
    }
    std::unique_lock lock(mu_);
    last_sync_ = timeutil::Time::Now();
    last_sync_stats_ = stats;
  } else {
    std::unique_lock lock(mu_);
    last_sync_stats_ = stats;
  }
  return stats;
}

}  // namespace tarnwick::sync
