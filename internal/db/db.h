// DB: the open local index, `sessions.db`.
//
// One writer connection behind a single write token, a pool of up to four
// read-only connections beside it, the data-stale flag and the key that
// signs session cursors. The command line opens one handle per process and
// owns it; everything else borrows it. DB is thread-safe: every operation
// may be called from any thread. Writes are serialised by the write token
// (each write holds it for its whole run: one statement, one transaction or
// one batch); reads run on the reader pool without it and see the last
// committed state.
//
// DB itself holds the life cycle, the connections and the write token, and
// the session reads and writes (sessions, messages, tool calls, search, the
// catalogue, stars, pins, trash, names). The other parts of the index are
// free functions or classes over a DB beside it, each taking the write token
// and a connection as these do: the run ledger (runs.h), tasks (tasks.h),
// insights (insights.h), the price table and its cache (pricing.h), the
// push feed (sessions/pushfeed.h), the carry-over of an old file
// (carryover.h) and the first sync's bulk load (bulk_load.h). The state
// behind all of it (pools, token, checkpointer, index lock, caches) is
// DB::Impl (db_impl.h), which only the package's own sources see; the
// knobs tests turn are DBTesting's (db_testing.h, in a library that only
// test programs link).
//
// Life cycle: Open -> (CloseConnections -> Reopen)* -> Close. Between
// CloseConnections and Reopen, and for good after Close, every operation
// fails with "database is closed"; nothing touches freed memory.
#ifndef TARNWICK_INTERNAL_DB_DB_H_
#define TARNWICK_INTERNAL_DB_DB_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// std::function alone (libstdc++'s own header for it) rather than all of
// <functional>: this header is included nearly everywhere.
#if __has_include(<bits/std_function.h>)
#include <bits/std_function.h>
#else
#include <functional>
#endif

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/status.h"
#include "internal/db/store.h"

namespace tarnwick::db {

// The machinery of a handle lives behind it (db_impl.h); callers that use
// these types include their headers (sql/pool.h, sql/context_mutex.h,
// sql/sqlite.h, sql/index_lock.h) themselves.
class Pool;
class Lease;
class ContextMutex;
class IndexLock;
class BulkFtsBuilder;
struct BulkLoadState;
struct ReportCaches;
struct PricingCache;
struct DBTesting;
namespace sql {
class Conn;
class Tx;
}  // namespace sql

// The data version this edition writes (PRAGMA user_version). It rises
// whenever what the parsers store changes, so that an index written by an
// earlier edition is re-parsed in full (a resync that keeps the user's
// stars, pins, renames and trash). 12: the first release; 13: usage of
// Gemini, Pi, Amp, OpenClaw, Devin and Cowork sessions in the usage fields,
// VS Code tool calls with a confirmation record, Claude Code's top-level
// sub-agent files; 14: the full-text table keeps prefix indexes of one and
// two characters (its definition is read only when a file is made); 15: a
// Claude Code sub-agent is filed under its parent's project.
inline constexpr int64_t kDataVersion = 15;

// Carried by the error of every write refused because the handle's first
// sync could not be completed (its cause follows in the chain).
struct IndexIncompleteDetail : base::ErrorDetail {};
// True when `st` is such a refusal.
bool IsIndexIncomplete(const base::Status& st);
// Carried by the error of a read of a handle that reads only (ReadingOnly)
// that could not read the index as it stood: a page it could not read, or a
// log file gone, most often because another process wrote the file (or
// removed its log files) while this handle could not take SQLite's locks in
// it. The handle opens its connections again before its next read, which
// answers from the file as it is then: the read may be tried again at once.
struct IndexChangedDetail : base::ErrorDetail {};
// True when `st` is such an error.
bool IsIndexChanged(const base::Status& st);
// True when `st` says the index itself could not be written or read: a full
// disk, an I/O fault, a damaged file (sql::IsFileFault), a read-only or
// unopenable file, or an incomplete first sync. A sync that meets one did
// not do its job.
bool IsIndexFailure(const base::Status& st);

// "session excluded": UpsertSession of an id the user deleted for good.
// Returned as it is; callers count the session as skipped, not failed.
extern const base::Status kErrSessionExcluded;

// Where an incremental append of a session file starts from.
struct IncrementalInfo {
  std::string id = {};
  int64_t file_size = 0;
  int64_t msg_count = 0;
  int64_t user_msg_count = 0;
  int64_t total_output_tokens = 0;
  int64_t peak_context_tokens = 0;
  bool has_total_output_tokens = false;
  bool has_peak_context_tokens = false;
  // source_uuid of the highest-ordinal message that has one; "" when none.
  std::string last_source_uuid = {};
  std::string termination_status = {};  // "" when NULL
  std::optional<std::string> started_at = {};
  std::optional<std::string> ended_at = {};
  std::string file_hash = {};      // "" when NULL
  std::string first_message = {};  // "" when NULL
};

// The counters of a session after new lines were appended to its file.
struct SessionIncrementalUpdate {
  std::string id = {};
  std::optional<std::string> started_at = {};  // kept when absent
  std::optional<std::string> ended_at = {};    // kept when absent
  int64_t message_count = 0;
  int64_t user_message_count = 0;
  int64_t file_size = 0;
  int64_t file_mtime = 0;  // Unix nanoseconds
  int64_t total_output_tokens = 0;
  int64_t peak_context_tokens = 0;
  bool has_total_output_tokens = false;
  bool has_peak_context_tokens = false;
  std::string termination_status = {};  // kept when empty
  std::string file_hash = {};           // kept when empty
};

// Size and modification time of a session's source.
struct SourceFileInfo {
  int64_t size = 0;
  int64_t mtime = 0;
  std::string hash = {};  // "" when NULL
  bool operator==(const SourceFileInfo&) const = default;
};

// How a handle opens the index.
struct OpenOptions {
  // Hold the index lock (index_lock.h) from before the first connection
  // until Close, so that no full resync replaces the file under this
  // handle. Off only for a handle that never writes what the user sees (a
  // reader of the index, the private file a resync builds).
  bool hold_index_lock = true;
  // Called once before the open waits for another handle's full resync
  // (an IndexLockWait, index_lock.h).
  std::function<void(std::string_view holders)> on_lock_wait = nullptr;
  // When the index cannot be opened for writing for lack of space (a disk
  // with no room left for its write-ahead log and shared-memory files, or
  // no inode left to make them), open it for reading only instead, where
  // the file can be read as it is (see ReadingOnly). Off, such an open
  // fails with an error of kind kNoSpace that says "disk full".
  bool read_only_when_full = false;
  // The file operations on the handle's own files beside the index: the
  // lock file, the side files it removes, the file moved aside and its
  // note, and a first sync's marker, lane and runs files (SQLite reads and
  // writes the index itself). Never null; must outlive the handle.
  base::Env* env = &base::DefaultEnv();
};

struct TypedSearch;

class DB final : public Store {
 public:
  // Opens (creating, rebuilding or marking stale) the index at `path`; see
  // db.cc for the steps and their error texts.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path, const OpenOptions& options = {});

  // Closes the handle when it is still open.
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // ---- Handle ----
  const std::string& Path() const { return path_; }
  // The file operations the handle was opened with (OpenOptions::env).
  base::Env& env() const { return env_; }
  bool ReadOnly() const override { return false; }
  const DB* Local() const override { return this; }
  DB* Local() override { return this; }
  // True when the file's data version was below kDataVersion and the file was
  // kept: a full resync must rebuild it. Never cleared.
  bool NeedsResync() const;
  // Stores a copy of the key that signs session cursors (any length).
  void SetCursorSecret(std::string_view key) override;
  std::string CursorSecret() const;
  // The current reader pool (used only for reads).
  std::shared_ptr<Pool> Reader() const;
  // Runs `fn` inside one write transaction under the write token. An error
  // from fn rolls back and is returned as it is; otherwise the commit's
  // result. fn must use only the transaction it is given.
  base::Status Update(const std::function<base::Status(sql::Tx&)>& fn);
  // The write token itself, for callers that admit work under it (run
  // admission uses LockContext). Not re-entrant.
  ContextMutex& WriteToken();
  // A connection of the writer pool, for the writes kept beside the handle
  // (the run ledger, tasks, prices, ...). REQUIRES: the write token is held,
  // except for the late tool-result back-fill.
  base::Result<Lease> AcquireWriter();
  // A reader connection; installing `ctx` on it for the lease's lifetime is
  // the caller's job (sql::ScopedContext).
  base::Result<Lease> AcquireReader(const base::Context& ctx);

  // A number that changes whenever a change was committed to the index file
  // since the previous call, by this process or another (PRAGMA
  // data_version on a connection of its own), when the handle reopens and
  // when the cursor secret changes.
  // Equal numbers from two calls mean nothing was committed in between; the
  // number never goes down.
  base::Result<uint64_t> IndexVersion();

  // Whether Search may answer through the search keys (on by default). Off,
  // every search runs the plain query: tests and the benchmark's answer
  // check compare the two.
  void SetRankedSearchEnabled(bool on);
  // How many searches were answered through the search keys.
  uint64_t RankedSearchCount() const;

  // True when the full-text table answers a query.
  bool HasFTS() override;
  // Removes the full-text table and its triggers, in one transaction.
  base::Status DropFTS();
  // Recreates and refills them, in one transaction; a missing FTS5 module
  // is an error here.
  base::Status RebuildFTS();
  // The full-text table of a first import (importer.h): while the index
  // holds no message, writing each message's entries as it lands costs far
  // more than one fill from the rows at the end. True when the full-text
  // entries of the messages written from now on are left to
  // CompleteDeferredFullText: the index has a full-text table and holds no
  // message, and its three triggers were dropped (in one transaction), or it
  // lacks them already (such an import under way in another process, or one
  // whose fill could not be completed). The table stays, empty: a search
  // answers meanwhile and finds none of those messages. False, changing
  // nothing, otherwise. A crash before the fill leaves a file whose open
  // fills the table again (it checks the triggers and the row count).
  base::Result<bool> DeferFullTextWhileEmpty();
  // Fills the full-text table from the messages and creates its triggers
  // again, in one transaction, when the table does not index every message
  // through them (as the open checks); `before_fill`, when set, is called
  // first, without the write token. Returns whether it filled. On failure (a
  // full disk) the table is left as it was and the error returned; the next
  // open, or the next call, fills it.
  base::Result<bool> CompleteDeferredFullText(const std::function<void()>& before_fill);

  // Closes every pool; final. Closing twice succeeds.
  base::Status Close();
  // Closes every pool but keeps the handle for Reopen.
  base::Status CloseConnections();
  // New pools on the same path; the replaced ones are closed by the next
  // Reopen, CloseConnections or Close.
  base::Status Reopen();
  // A full resync's swap window: CloseConnections that keeps the write
  // token until ReopenAfterSwap or ReleaseSwapHold, so that a write arriving
  // in between (a task finishing) waits and lands in the file reopened then
  // instead of failing with "database is closed". Between the two calls the
  // holder must not write through this handle.
  base::Status CloseForSwap();
  // Reopen, then the token goes back (also when the reopen fails). Without
  // a preceding CloseForSwap it is Reopen.
  base::Status ReopenAfterSwap();
  // Gives the token back and leaves the handle closed; nothing without a
  // preceding CloseForSwap.
  void ReleaseSwapHold();
  // Takes the index for this handle alone, as a full resync must before it
  // replaces the file: the handle's shared hold of the index lock becomes
  // exclusive when no other handle (of any process) holds it. Fails, without
  // waiting and keeping the shared hold, with "the index is open in another
  // process (<pid and command line of each>)". Until EndExclusiveUse, other
  // handles that open the index wait.
  base::Status BeginExclusiveUse();
  // Back to the shared hold (none when the handle was opened without one).
  void EndExclusiveUse();

  // True while the handle reads the index but cannot write it: it was
  // opened (OpenOptions::read_only_when_full) on a disk with no room for the
  // index's write-ahead log files. Every write fails meanwhile with
  // WriteRefusal(), of kind kNoSpace (sql::IsDiskFull), without touching the
  // file; reads answer from what the file holds, and follow what another
  // process writes to it meanwhile (a read that meets such a change before
  // the handle has seen it fails with IsIndexChanged).
  bool ReadingOnly() const;
  // The error every write fails with while ReadingOnly(); OK otherwise.
  base::Status WriteRefusal() const;
  // Leaves ReadingOnly() once the index can be opened for writing again:
  // the pools are replaced by ones that write, and the open's schema steps
  // that reading only passed over run (on a file that needs none of them,
  // they write nothing). OK at once when the handle writes already. While
  // there is still no room, WriteRefusal() and nothing changes; another
  // failure is returned as it is, and the handle stays as it was.
  base::Status ReopenForWriting();

  // The file Open found unreadable (not a database, or malformed) and moved
  // aside before it made the index afresh: "<path>.unreadable-<UTC stamp>",
  // "" when it found none. The move is also named in the log.
  std::string RecoveredFrom() const;

  // Frees the pages the writer's connection keeps cached (after a large
  // write, its cache is full of pages nobody reads soon) and those of the
  // file it has mapped (sql::Conn::ReleaseMemory); they are read again when
  // needed. Under the write token.
  void ReleaseWriterCache();

  // ---- Session writes (each under the write token) ----
  // kErrSessionExcluded (returned as it is) for a permanently deleted id.
  base::Status UpsertSession(const Session& session);
  base::Status UpdateSessionIncremental(const SessionIncrementalUpdate& update);
  // Applies or withdraws a parser-given title without overwriting a name the
  // user typed; `adopt` lets a matching current name become parser-owned.
  base::Status RefreshParserDisplayName(std::string_view id, std::string_view title, bool adopt);
  base::Status LinkSubagentSessions();
  base::Status PurgeExcludedSessions();
  base::Status ResetAllMtimes();

  // ---- Session reads (a failed read answers "not found") ----
  bool IsSessionExcluded(std::string_view id);
  std::optional<SourceFileInfo> GetSessionFileInfo(std::string_view id);  // hash not read
  // "" when the session is unknown or has no source path.
  std::string GetSessionFilePath(std::string_view id);
  std::optional<int64_t> GetSessionMessageCount(std::string_view id);
  SessionVersion GetSessionVersion(std::string_view id) override;
  // Not found unless exactly one session has this file path.
  std::optional<IncrementalInfo> GetSessionForIncremental(std::string_view file_path);
  // The row with this file path and the newest file_mtime.
  std::optional<SourceFileInfo> GetFileSourceInfoByPath(std::string_view file_path);
  std::optional<SourceFileInfo> GetFileInfoByPath(std::string_view file_path);  // hash not read

  // ---- Message writes ----
  // Appends messages with their tool calls and events in one transaction.
  base::Status InsertMessages(const std::vector<Message>& messages);
  // Replaces the session's messages, calls and events in one transaction and
  // carries its pins over by ordinal.
  base::Status ReplaceSessionMessages(std::string_view session_id, const std::vector<Message>& messages);
  // Upserts the session row (as UpsertSession) and replaces its messages
  // (as ReplaceSessionMessages) in one transaction: on any failure neither
  // is written. kErrSessionExcluded as it is; a failure of the messages
  // reads "replacing messages: ...".
  base::Status WriteSessionWithMessages(const Session& session, const std::vector<Message>& messages);
  // The same for the messages from `from_ordinal` on: those are replaced by
  // `messages`, the ones before are kept.
  base::Status ReplaceSessionMessagesFrom(std::string_view session_id, int64_t from_ordinal,
                                          const std::vector<Message>& messages);
  // Highest stored ordinal of the session; -1 when none (or on failure).
  int64_t MaxOrdinal(std::string_view session_id);

  // ---- Message reads ----
  base::Result<std::vector<Message>> GetMessages(const base::Context& ctx, std::string_view session_id,
                                                 int64_t from, int64_t limit, bool ascending) override;
  base::Result<std::vector<Message>> GetAllMessages(const base::Context& ctx,
                                                    std::string_view session_id) override;
  // The message alone (no calls); nullopt when missing.
  base::Result<std::optional<Message>> GetMessageByOrdinal(std::string_view session_id, int64_t ordinal);
  base::Result<std::vector<SessionToolCall>> GetSessionToolCalls(const base::Context& ctx,
                                                                 std::string_view session_id) override;

  // ---- Lookups, deletion, pins and risk ----
  // Root sessions with messages, out of the trash, of agents that keep plain
  // session files.
  base::Result<int64_t> FileBackedSessionCount(const base::Context& ctx);
  // Deletes for good (trashed or not), excluding the id from later syncs.
  base::Status DeleteSession(std::string_view id);
  // Fails with "at least one filter is required" when no field is set.
  base::Result<std::vector<Session>> FindPruneCandidates(const PruneFilter& filter);
  // Deletes for good in 500-id batches inside one transaction.
  base::Result<int64_t> DeleteSessions(const std::vector<std::string>& ids);
  // Recomputes and stores the session's risk score, grade and factors.
  base::Status RecomputeSessionRisk(std::string_view id);
  // Reads the session's rows again and stores its analytics figures
  // (session_facts.h): the step after an append, a partial replacement or a
  // late tool result, which leave them to be read again.
  base::Status RefreshSessionFacts(std::string_view id);

  // ---- Sessions, catalogue, search, trash, stars and pins (other parts of
  // the package) ----
  std::string EncodeCursor(std::string_view activity, std::string_view id, int64_t total) override;
  base::Result<SessionCursor> DecodeCursor(std::string_view cursor) override;
  base::Result<SessionPage> ListSessions(const base::Context& ctx, const SessionFilter& filter) override;
  base::Result<std::optional<Session>> GetSession(const base::Context& ctx, std::string_view id) override;
  base::Result<std::optional<Session>> GetSessionFull(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<Session>> GetChildSessions(const base::Context& ctx,
                                                      std::string_view parent_id) override;
  // nullopt clears the name.
  base::Status RenameSession(std::string_view id, const std::optional<std::string>& name);
  base::Result<std::vector<ProjectInfo>> GetProjects(const base::Context& ctx, bool exclude_one_shot,
                                                     bool exclude_automated) override;
  // The (project, working directory) pairs of live sessions, most recently
  // active first. Sessions whose file path begins with `exclude_under` (when
  // not empty) count as absent, so that files from outside, such as
  // uploaded ones, cannot name a directory.
  base::Result<std::vector<ProjectCwd>> GetProjectCwds(const base::Context& ctx,
                                                       std::string_view exclude_under);
  base::Result<std::vector<ProjectFilePath>> GetProjectFilePaths(const base::Context& ctx);
  base::Result<std::vector<AgentInfo>> GetAgents(const base::Context& ctx, bool exclude_one_shot,
                                                 bool exclude_automated) override;
  base::Result<std::vector<std::string>> GetMachines(const base::Context& ctx, bool exclude_one_shot,
                                                     bool exclude_automated) override;
  base::Result<Stats> GetStats(const base::Context& ctx, bool exclude_one_shot,
                               bool exclude_automated) override;
  base::Result<SearchPage> Search(const base::Context& ctx, const SearchFilter& filter) override;
  base::Result<std::vector<int64_t>> SearchSession(const base::Context& ctx, std::string_view session_id,
                                                   std::string_view query) override;
  base::Result<ContentSearchPage> SearchContent(const base::Context& ctx,
                                                const ContentSearchFilter& filter) override;
  base::Status SoftDeleteSession(std::string_view id);
  base::Result<int64_t> RestoreSession(std::string_view id);
  base::Result<std::vector<Session>> ListTrashedSessions(const base::Context& ctx);
  base::Result<int64_t> DeleteSessionIfTrashed(std::string_view id);
  base::Result<int64_t> EmptyTrash();
  base::Result<bool> StarSession(std::string_view id);
  base::Status UnstarSession(std::string_view id);
  base::Result<std::vector<std::string>> ListStarredSessionIDs(const base::Context& ctx);
  base::Status BulkStarSessions(const std::vector<std::string>& ids);
  // 0 when the message is not in that session.
  base::Result<int64_t> PinMessage(std::string_view session_id, int64_t message_id,
                                   const std::optional<std::string>& note);
  base::Status UnpinMessage(std::string_view session_id, int64_t message_id);
  // session_id "" lists pins across sessions.
  base::Result<std::vector<PinnedMessage>> ListPinnedMessages(const base::Context& ctx,
                                                              std::string_view session_id);

  // What the handle holds behind this face (db_impl.h).
  struct Impl;
  // The state that parts of the index beside the handle keep in it (their
  // types are db_impl.h's): the reports' caches (analytics/reports.h) and
  // the cached prices (pricing.h). Each says how threads share it.
  ReportCaches& report_caches();
  PricingCache& pricing_cache();

 private:
  friend struct DBTesting;
  // The bulk load's steps (bulk_load.h).
  friend base::Result<bool> BeginBulkLoad(DB& db);
  friend bool BulkLoading(DB& db);
  friend base::Status FinishBulkLoad(DB& db);
  friend bool BulkLoadIncomplete(DB& db);
  friend std::shared_ptr<BulkFtsBuilder> BulkFtsBuilderLocked(DB& db);
  friend base::Status CompleteIncompleteIndex(DB& db);

  // For the friends above, which reach into the handle's state.
  Impl& impl() { return *impl_; }

  DB(std::string path, base::Env& env);

  // The pools as loaded now; an operation keeps the pool it loaded for its
  // whole run.
  std::shared_ptr<Pool> WriterPool() const;
  std::shared_ptr<Pool> ReaderPool() const;

  // Steps of Open (db.cc) and of the schema (schema.cc, migrations.cc).
  // `readers` becomes the reader pool (connections it holds stay open).
  static base::Result<std::unique_ptr<DB>> OpenAndInit(const std::string& path, base::Env& env,
                                                       IndexLock lock, std::shared_ptr<Pool> readers);
  base::Status Init();
  // The open's steps after Init: the migrations, the data version (or, for
  // a `stale` file, the data-stale flag and its log line) and the task
  // history's backfill. Each error carries its step's context. Open runs
  // them, and ReopenForWriting for a handle that could only read at its
  // open: a step every open needs belongs here.
  base::Status FinishOpenSteps(bool stale);
  base::Status SetDataVersion();
  base::Status MigrateColumns();
  base::Status ReopenLocked();
  // Steps of a bulk load (bulk_load.cc). REQUIRES: the write token.
  base::Status FinishBulkLoadLocked();
  // `writeback_fd`: the index file opened for starting its disk writes
  // early, or -1.
  base::Status CopyBulkFullText(BulkFtsBuilder& builder, const std::string& fts_at_start,
                                bool rollback_journal, int writeback_fd);
  bool EnterLoadJournalLocked(sql::Conn& writer);
  // The file written without syncing made durable and back in WAL mode.
  base::Status LeaveLoadJournalLocked(sql::Conn& writer, BulkLoadState& bulk);
  // The index completed from its stored rows, after a load whose lanes
  // could not give its full-text index: each step is done once, so that a
  // call after a failed one takes up where that one stopped.
  base::Status CompleteFromStoredRowsLocked(sql::Conn& writer, BulkLoadState& bulk);
  // The load's end, once the file is complete (the marker file removed).
  base::Status EndLoadLocked(BulkLoadState& bulk);
  // Open's steps after it has decided what to do with the file.
  static base::Result<std::unique_ptr<DB>> OpenChecked(const std::string& path, const OpenOptions& options,
                                                       IndexLock lock);
  // The open for reading only of a file that could not be opened for
  // writing for lack of space (`why`); an error when the file cannot be
  // read as it is without writing it.
  static base::Result<std::unique_ptr<DB>> OpenForReading(const std::string& path, const OpenOptions& options,
                                                          const base::Status& why);
  // Whether the file holds every column the migrations add, read without
  // writing (migrations.cc).
  static base::Result<bool> HasMigratedColumns(sql::Conn& conn);
  // What the reader pools and the version probe open: the path, or while
  // ReadingOnly() the read-only URI of the file.
  std::string ReadTarget() const;
  // While ReadingOnly(): when the file changed since the pools were made
  // for it, or a read met it changed, the pools are made again for the file
  // as it is now (db.cc). Called before a read takes a pool or the version
  // probe; nothing for a caller that holds the write token.
  void FollowFile() const;
  // The full-text search of one word or phrase ranked on the search keys
  // (search_ranked.cc); nullopt when the query or the index needs the plain
  // query instead.
  base::Result<std::optional<SearchPage>> RankedSearch(const base::Context& ctx, const SearchFilter& filter,
                                                       const TypedSearch& q, int64_t limit,
                                                       std::string_view phrase);
  // The same search as one statement (search.cc): any query, any index.
  base::Result<SearchPage> PlainSearch(const base::Context& ctx, const SearchFilter& filter,
                                       const TypedSearch& q, int64_t limit, std::string_view phrase);
  // Closes the connection of IndexVersion (with the pools); unless
  // `for_good`, the next IndexVersion opens another.
  void CloseVersionProbe(bool for_good = true);
  base::Status ClosePools(bool final);
  // A new checkpointer and the writer pool whose connection signals it.
  std::shared_ptr<Pool> StartWriterLocked();
  void StopCheckpointerLocked();
  void AssertInvariants() const;

  // Constant after construction.
  const std::string path_;
  base::Env& env_;

  // Everything else; never null.
  const std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_DB_H_
