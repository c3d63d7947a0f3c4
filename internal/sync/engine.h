// The sync engine: turns the agents' session sources into rows of the index.
//
// One Engine is built per process over the open index (NewEngine) and lives
// as long as the process. SyncAll discovers every provider's sources, skips
// what has not changed, parses the rest on a small worker pool and writes the
// results on the calling thread. SyncStats and Progress carry a sync's outcome
// and its progress; both have a fixed snake-case JSON form (WriteJson).
//
// Threads: every public method may be called from any thread. Sync operations
// are serialised by one lock (sync_mu(), held for a whole sync); a second
// caller waits. LastSync and LastSyncStats never wait for a running sync. The
// progress callback runs on the syncing thread with the sync lock held, so it
// must not start another sync on the same engine.
#ifndef TARNWICK_INTERNAL_SYNC_ENGINE_H_
#define TARNWICK_INTERNAL_SYNC_ENGINE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/checked_mutex.h"
#include "internal/base/context.h"
#include "internal/base/json_writer.h"
#include "internal/base/status.h"
#include "internal/db/records.h"
#include "internal/parser/model.h"
#include "internal/parser/provider.h"
#include "internal/parser/registry.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {
class DB;
struct SessionFacts;
struct SessionRowChanges;
}

namespace tarnwick::sync {

// ---- Outcome and progress records -------------------------------------------

// The outcome of one sync. A value: copies are independent snapshots.
struct SyncStats {
  int64_t total_sessions = 0;              // sources handed to the parse workers
  int64_t synced = 0;                      // sessions written
  int64_t skipped = 0;                     // sources skipped as unchanged or known-bad
  int64_t failed = 0;                      // failed sources and writes, failed discoveries
  int64_t orphaned_copied = 0;             // set only by the full resync
  std::vector<std::string> warnings = {};  // failed providers and roots, unreadable S3 objects
  bool aborted = false;
  // Sources read without error that gave no session (a format the agent's
  // reader does not take, a file without a conversation), and the first
  // kMaxNamedNoSession of them by path. Each is also named in the log.
  int64_t no_session = 0;
  std::vector<std::string> no_session_sources = {};

  // Not written to JSON; kept so that a rebuild of the index can be judged.
  int64_t files_ok = 0;                              // file-based sources that produced something
  int64_t files_failed = 0;                          // file-based sources that failed
  int64_t sources_ok = 0;                            // all sources counted as in files_ok
  int64_t files_discovered = 0;                      // results that came from file-based sources
  std::vector<std::string> orphan_exclude_ids = {};  // excluded ids reported by parses
  // The first failure to write the index itself (db::IsIndexFailure: a full
  // disk, a damaged or incomplete file), OK when there was none: a sync
  // that met one did not do its job, whatever it counted.
  base::Status index_error = {};

  void RecordSkip() { ++skipped; }
  void RecordSynced(int64_t n) { synced += n; }
  void RecordFailed() { ++failed; }
  void RecordNoSession(std::string source);
};

inline constexpr size_t kMaxNamedNoSession = 20;

// {"total_sessions","synced","skipped","failed"} always; "orphaned_copied"
// when not 0, "warnings" when not empty, "aborted" when true, "no_session"
// and "no_session_sources" when some source gave no session.
void WriteJson(base::JsonWriter& w, const SyncStats& s);

using Phase = std::string;
inline constexpr std::string_view kPhaseSyncing = "syncing";
inline constexpr std::string_view kPhaseDone = "done";

// Where a sync stands; handed to the progress callback by value.
struct Progress {
  Phase phase = {};
  std::string current_project = {};  // never set by the engine; omitted when empty
  int64_t projects_total = 0;
  int64_t projects_done = 0;
  int64_t sessions_total = 0;  // sources of this sync
  int64_t sessions_done = 0;   // sources finished without error
  int64_t messages_indexed = 0;

  // sessions_done / sessions_total * 100; 0 when there are no sources.
  double Percent() const;
};

void WriteJson(base::JsonWriter& w, const Progress& p);

// Called synchronously on the syncing thread; may be empty.
using ProgressFunc = std::function<void(Progress)>;

// Pauses other writers of the index during a full resync; returns the
// release operation. Installed by the serve command.
using ResyncQuiescer = std::function<base::Result<std::function<void()>>(const base::Context&)>;

// Where the time of the last sync pass went, for benchmarks and tests. Times
// are summed over the parse workers, so parse and hash can exceed the wall
// time of the pass.
struct PassMetrics {
  int64_t discovery_ns = 0;   // wall time of provider discovery
  int64_t collect_ns = 0;     // wall time from the first worker to the last write
  int64_t parse_ns = 0;       // summed over workers: full and append parses
  int64_t hash_ns = 0;        // summed over workers: content hashes
  int64_t prepare_ns = 0;     // summed over workers: records and token streams for the batches
  int64_t write_ns = 0;       // syncing thread: index writes
  int64_t finish_ns = 0;      // syncing thread, part of write_ns: the end of a first sync's bulk load
  int64_t wait_ns = 0;        // syncing thread: waiting for parsed results
  int64_t full_parses = 0;    // files parsed in full
  int64_t append_parses = 0;  // append parses tried
  int64_t bytes_parsed = 0;   // bytes of the files parsed in full
  int64_t bytes_hashed = 0;
};

// ---- Content hashes -----------------------------------------------------------

// SHA-256 of everything `in` yields, as 64 lower-case hex digits. A read
// error is returned as it is.
base::Result<std::string> ComputeHash(std::istream& in);
// ComputeHash of a file. Errors: "opening <path>: <cause>",
// "hashing <path>: <cause>".
base::Result<std::string> ComputeFileHash(const std::string& path);
// ComputeHash of the file's first `size` bytes (>= 0). Errors: "opening
// <path>: <cause>", "hashing <path>: <cause>", and "hashing <path>: the
// file ends before <size> bytes".
base::Result<std::string> ComputeFilePrefixHash(const std::string& path, int64_t size);

// ---- Path helpers --------------------------------------------------------------

// The path relative to `root` when `path` lies strictly below it (both
// cleaned lexically first); nullopt for the root itself, for "..", or for
// anything outside.
std::optional<std::string> isUnder(std::string_view root, std::string_view path);
// The first non-empty root that `path` lies under; "" when none.
std::string findContainingDir(const std::vector<std::string>& roots, std::string_view path);

// ---- The engine ----------------------------------------------------------------

using AgentDirs = std::map<parser::AgentType, std::vector<std::string>>;

struct PassState;
struct processResult;
struct syncJob;
struct seenFile;
struct FileStatus;
struct StoredFactsPreload;
struct pendingWrite;
struct preparedWrite;
struct incrementalUpdate;
class JobQueue;
class Disposer;
struct ParseFeed;

class Engine {
 public:
  // Use NewEngine.
  Engine(db::DB* db, AgentDirs agent_dirs, std::string machine,
         const std::vector<std::string>& blocked_result_categories);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Replaces the agents' roots (waits for a running sync). Nothing is
  // re-synced; the next sync uses the new roots.
  void SetAgentDirs(const AgentDirs& dirs);
  void SetResyncQuiescer(ResyncQuiescer q);

  // End of the last full sync that completed cleanly; zero until then.
  timeutil::Time LastSync() const;
  // The outcome of the last sync as recorded at its end.
  SyncStats LastSyncStats() const;

  // The full sync: takes the sync lock, discovers, parses, writes, persists
  // the skip cache and records the last sync (see engine.cc).
  SyncStats SyncAll(const base::Context& ctx, const ProgressFunc& progress);
  // Syncs the sources behind a batch of changed paths (the watcher's
  // callback): classifies them by agent layout, then parses and writes them
  // like a full sync. Takes the sync lock.
  void SyncPaths(const std::vector<std::string>& paths);
  // Where a stored session's source lives now; "" when unknown. Takes the
  // sync lock.
  std::string FindSourceFile(const std::string& session_id);
  // Re-reads one stored session's source and rewrites that session. Takes
  // the sync lock.
  base::Status SyncSingleSession(const std::string& session_id);
  // Rebuilds the whole index in a file beside the live one, carries the
  // user's data over and swaps it in. Takes the sync lock.
  SyncStats ResyncAll(const base::Context& ctx, const ProgressFunc& progress);

  // ---- Writes that failed on the index itself (write_retry.cc) ----
  // A source whose write failed for a fault of the index itself
  // (db::IsIndexFailure: a full disk, an I/O error, a first sync's index
  // not complete) is remembered until a later pass writes it (or finds it
  // written, gone or failing for another cause); a pass that looks at it
  // again and fails the same way keeps it.
  //
  // True while some such source waits, the first sync's index could not be
  // completed, or the index is open for reading only (db::DB::ReadingOnly)
  // and a sync has found it so.
  bool HasFailedWrites() const;
  // Blocks until HasFailedWrites() holds (true) or `ctx` is done (false).
  bool WaitForFailedWrites(const base::Context& ctx) const;
  // Writes the sources that wait: opens the index for writing and completes
  // it first when it is open for reading only or the first sync could not
  // complete it (and then syncs everything as SyncAll does), else parses
  // and writes just those sources as SyncPaths does. Records the last sync
  // as those do. Takes the sync lock.
  SyncStats RetryFailedWrites(const base::Context& ctx);
  // SyncAll without taking the lock. REQUIRES: sync_mu() is held.
  SyncStats syncAllLocked(const base::Context& ctx, const ProgressFunc& progress);

  // The one lock of all sync operations (full, changed-path, single-session,
  // resync, setters). Taken before the index's write token, and before the
  // engine's other locks.
  base::CheckedMutex& sync_mu() { return sync_mu_; }

  // Diagnostics of the last sync pass (benchmarks and tests).
  PassMetrics LastPassMetrics() const;

  // The blocked result categories ("Bash", "Read", ...); empty: none.
  const std::set<std::string, std::less<>>& blocked_result_categories() const { return blocked_; }

  // A copy of the local skip map (path -> modification time, Unix ns).
  std::map<std::string, int64_t> SkipCacheSnapshot() const;

  // ---- Building blocks shared with the changed-path and single-session
  // syncs (engine_*.cc). ----

  // One provider per provider-authoritative agent, made with the current roots.
  std::vector<std::shared_ptr<parser::Provider>> providerInstances() const;
  // The provider of one agent; null when the agent has none.
  std::shared_ptr<parser::Provider> providerForAgent(std::string_view agent) const;

  struct Discovery {
    std::vector<std::pair<std::shared_ptr<parser::Provider>, parser::SourceRef>> jobs;
    std::map<parser::AgentType, int64_t> counts;
    std::vector<std::string> warnings;
    int64_t failed_providers = 0;
    int64_t failed_roots = 0;  // roots a provider could not list (parser::UnlistedRoot)
    base::Status err;          // set only when ctx is done
  };
  Discovery discoverProviderSourcesFrom(const base::Context& ctx,
                                        const std::vector<std::shared_ptr<parser::Provider>>& providers,
                                        std::chrono::nanoseconds timeout) const;

  // Parses every job on the worker pool and consumes every result on this
  // thread, writing as it goes. `preload`, when given, is the read of the
  // stored file facts a full sync began beside its discovery.
  // REQUIRES: sync_mu() is held.
  SyncStats parseAndCollect(
      const base::Context& ctx,
      const std::vector<std::pair<std::shared_ptr<parser::Provider>, parser::SourceRef>>& jobs,
      const ProgressFunc& progress, StoredFactsPreload* preload = nullptr);

  // Writes the skip map to the index; returns the number of entries.
  int64_t persistSkipCache();

 private:
  friend struct EngineTestPeer;
  friend std::unique_ptr<Engine> NewEngine(db::DB* db, const AgentDirs& agent_dirs, std::string machine,
                                           const std::vector<std::string>& blocked_result_categories);

  // ---- Workers (engine.cc) ----
  // `seen`: what the pass found of the source's file when it ordered the
  // jobs, or null.
  processResult processProviderSource(PassState& pass, const std::shared_ptr<parser::Provider>& provider,
                                      const parser::SourceRef& source, bool force,
                                      const seenFile* seen = nullptr);
  // One parse worker: takes jobs from `feed` until none is left and hands
  // every result to `results`.
  void parseWorker(PassState& pass, ParseFeed& feed, JobQueue& results);
  // After a pass that wrote much, gives the memory it freed back to the
  // system (not more often than every kReturnMemoryInterval).
  // REQUIRES: sync_mu() is held.
  void returnFreedMemory(const PassState& pass);
  // The pass's figures become LastPassMetrics.
  void recordPassMetrics(const PassState& pass);

  // ---- Per-file parsing (process_file.cc) ----
  processResult processFile(PassState& pass, const parser::DiscoveredFile& file,
                            const seenFile* seen = nullptr);
  processResult processRemoteFile(PassState& pass, const parser::DiscoveredFile& file);
  // processFile's step for one agent's local file, `st` as just read: the
  // skip tests of that agent, then its append or its parse. The result's
  // mtime is left to processFile.
  processResult processClaudeFile(PassState& pass, const parser::DiscoveredFile& file, const FileStatus& st);
  processResult processCodexFile(PassState& pass, const parser::DiscoveredFile& file, const FileStatus& st);
  processResult processCursorFile(PassState& pass, const parser::DiscoveredFile& file, const FileStatus& st);
  processResult processIflowFile(PassState& pass, const parser::DiscoveredFile& file, const FileStatus& st);
  // Every other file-based agent of the common step.
  processResult processOtherFile(PassState& pass, const parser::DiscoveredFile& file, const FileStatus& st);

  // ---- Collection and writes (collect.cc) ----
  // Takes the results of `n` sources: first `settled` skipped file sources
  // whose looks settled them (no result of theirs is queued), then the rest
  // from `results`.
  SyncStats collectAndBatch(const base::Context& ctx, JobQueue& results, int64_t n, int64_t settled,
                            const ProgressFunc& progress, PassState& pass);
  // The collector's step for a source that failed: counted, remembered in
  // the skip cache unless the failure may pass, logged, and (for the first
  // few objects of a bucket, counted in `remote_failures`) warned of.
  void recordFailedSource(const syncJob& job, SyncStats& stats, int64_t& remote_failures);
  // The collector's step for a source whose sessions replace what is
  // stored: writes each session on its own; returns the number written and
  // adds their messages to *messages_indexed.
  // A failure of the index itself adds `job`, the result's place in the
  // pass's list, to *failed_jobs.
  int64_t writeReplacement(processResult& r, SyncStats& stats, int64_t* messages_indexed, size_t job,
                           std::set<size_t>* failed_jobs);
  // Returns the number of sessions written and adds the failures to *failed
  // and the messages written to *messages; the first failure of the index
  // itself (db::IsIndexFailure) goes to *index_error when that is still OK,
  // and the job of every session failing so (preparedWrite::job) to
  // *failed_jobs, when given.
  int64_t writeBatch(std::vector<preparedWrite>& batch, int64_t* failed, int64_t* messages,
                     Disposer& disposer, base::Status* index_error, std::set<size_t>* failed_jobs = nullptr);
  // The session and all its messages, replacing what is stored. For a
  // Claude Code or Codex file, kErrStoredStateNewer (nothing written) when
  // the stored row holds a later look at the same file; a session stored
  // before is compared with what is stored first, and only the rows that
  // changed are written.
  base::Status writeSessionFull(const pendingWrite& w, int64_t* messages);
  // The same for a session already converted for the index; `facts`
  // (optional) are the analytics figures of `msgs`, and `changes`
  // (optional) what `msgs` change of the stored rows, compared before.
  base::Status writeConvertedFull(const parser::ParsedSession& sess, const db::Session& session,
                                  const std::vector<db::Message>& msgs, int64_t* messages,
                                  const db::SessionFacts* facts = nullptr,
                                  const db::SessionRowChanges* changes = nullptr);
  // One try of the append: kErrStoredStateMoved (nothing written) when the
  // session's stored state is no longer the one it was parsed from.
  // `messages` (optional) grows by the number of messages converted for the index.
  base::Status writeIncremental(const incrementalUpdate& u, int64_t* messages = nullptr);
  // Applies the append; while another writer has moved the stored state
  // under it, the source is processed again from the stored state and what
  // that gives is written instead (a skip, another append, or the full
  // sessions). *written (optional) counts the sessions written.
  base::Status applyIncremental(PassState& pass, std::shared_ptr<incrementalUpdate> u, int64_t* messages,
                                int64_t* written = nullptr);
  base::Status writeMessages(const std::string& id, const std::vector<db::Message>& msgs);

  // ---- Single-session sync (single.cc) ----
  // Reads one session of a database-backed agent straight from the agent's
  // databases under its configured directories and writes the first one
  // found.
  base::Status syncSingleFromDB(const AgentDirs& dirs, std::string_view agent, const std::string& session_id);

  // ---- Writes that failed on the index itself (write_retry.cc) ----
  // After a pass over `jobs`: those in `failed` are remembered; the others
  // are forgotten, unless the pass was cut short (`aborted`).
  // REQUIRES: sync_mu() is held.
  void noteWriteOutcomes(
      const std::vector<std::pair<std::shared_ptr<parser::Provider>, parser::SourceRef>>& jobs,
      const std::set<size_t>& failed, bool aborted);
  // An index open for reading only is opened for writing, and a first
  // sync's index that could not be completed is completed, now; false, with
  // the failure in *failed (a failed source, the index error and its
  // warning), when that still cannot be done. REQUIRES: sync_mu() is held.
  bool completeIndexLocked(SyncStats* failed);
  // A pass over some sources (the watcher's changed paths, the retry of
  // failed writes): parsed and written, its index failure turned into a
  // warning, the skip map stored, and the figures kept as the last sync's.
  // REQUIRES: sync_mu() is held.
  SyncStats syncSourcesLocked(
      const base::Context& ctx,
      const std::vector<std::pair<std::shared_ptr<parser::Provider>, parser::SourceRef>>& jobs);

  // ---- Full resync (resync.cc) ----
  // The full sync into `fresh` by an engine of its own whose skip caches
  // start empty; that engine's caches are handed back through the three
  // maps, and its last sync and pass figures become this engine's.
  // REQUIRES: sync_mu() is held.
  SyncStats syncRebuild(const base::Context& ctx, const ProgressFunc& progress, db::DB& fresh,
                        std::map<std::string, int64_t>* skip, std::map<std::string, std::string>* remote_skip,
                        std::set<std::string, std::less<>>* skip_table);

 public:
  // ---- Skip cache (skip.cc) ----
  bool providerSkipCached(const std::string& path, const parser::SourceFingerprint& fp) const;
  bool shouldSkipProviderSource(const std::string& path, const parser::SourceFingerprint& fp) const;
  bool remoteSkipCached(const std::string& uri, const std::string& fingerprint) const;
  bool shouldSkipRemote(const std::string& uri, int64_t size, int64_t mtime,
                        const std::string& fingerprint) const;
  bool shouldSkipFile(const std::string& session_id, int64_t size, int64_t mtime) const;
  bool shouldSkipByPathSizeMtime(const std::string& path, int64_t size, int64_t mtime) const;
  bool localSkipCached(const std::string& path, int64_t mtime) const;
  void cacheSourceSkip(const std::string& path, int64_t mtime, const std::string& fingerprint);
  void cacheSkip(const std::string& path, int64_t mtime);
  void clearSkip(const std::string& path);

 private:
  // Constant after construction.
  db::DB* const db_;
  const std::string machine_;
  const std::set<std::string, std::less<>> blocked_;

  base::CheckedMutex sync_mu_;

  // Replaced whole under sync_mu_ (SetAgentDirs); read through the pointer
  // by code that does not hold sync_mu_.
  mutable std::mutex dirs_mu_;
  std::shared_ptr<const AgentDirs> agent_dirs_;  // guarded by dirs_mu_

  ResyncQuiescer resync_quiescer_;  // guarded by sync_mu_
  // When a pass last gave freed memory back to the system (monotonic
  // nanoseconds; 0 before the first). Guarded by sync_mu_.
  int64_t last_memory_return_ns_ = 0;

  mutable std::shared_mutex mu_;
  timeutil::Time last_sync_;   // guarded by mu_
  SyncStats last_sync_stats_;  // guarded by mu_
  PassMetrics last_metrics_;   // guarded by mu_

  // The sources whose write failed on the index itself, by
  // "<agent>:<source path>"; guarded by retry_mu_, which is taken after
  // sync_mu_ and never together with mu_ or skip_mu_.
  struct FailedWrite {
    parser::AgentType agent;
    parser::SourceRef source;
  };
  mutable std::mutex retry_mu_;
  mutable std::condition_variable retry_cv_;
  std::map<std::string, FailedWrite> failed_writes_;  // guarded by retry_mu_
  bool index_incomplete_ = false;                     // guarded by retry_mu_

  mutable std::shared_mutex skip_mu_;
  std::map<std::string, int64_t> skip_cache_;             // guarded by skip_mu_
  std::map<std::string, std::string> remote_skip_cache_;  // guarded by skip_mu_
  // Paths that skipped_files may hold (a superset after a failed delete).
  std::set<std::string, std::less<>> skip_table_paths_;  // guarded by skip_mu_

  std::shared_ptr<const AgentDirs> agentDirs() const;
};

// Builds an engine over the open index (borrowed: it must outlive the
// engine). Loads the persisted skip cache (a failure is logged as "loading
// skip cache: <err>" and the cache starts empty).
std::unique_ptr<Engine> NewEngine(db::DB* db, const AgentDirs& agent_dirs, std::string machine,
                                  const std::vector<std::string>& blocked_result_categories);

// " bash", "BASH" -> "Bash"; blank entries dropped.
std::set<std::string, std::less<>> blockedCategorySet(const std::vector<std::string>& list);

}  // namespace tarnwick::sync

#endif  // TARNWICK_INTERNAL_SYNC_ENGINE_H_
