// Records passed between the parse workers and the syncing thread, and the
// per-pass state the workers share. Private to the sync package.
#ifndef TARNWICK_INTERNAL_SYNC_INTERNAL_H_
#define TARNWICK_INTERNAL_SYNC_INTERNAL_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/check.h"
#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/records.h"
#include "internal/db/sessions/source_writes.h"
#include "internal/db/sessions/sync_reads.h"
#include "internal/parser/claude/claude.h"
#include "internal/parser/codex/codex.h"
#include "internal/parser/model.h"
#include "internal/sync/engine.h"
#include "internal/sync/pairing.h"

namespace tarnwick::db {
class FtsTokenizer;
}

namespace tarnwick::sync {

// The text of a failed source's log line: the error, behind the source's
// path when the error does not name it.
std::string sourceErrorText(std::string_view path, const base::Status& err);

// The warning of a sync that could not write the index: a full disk says
// so first ("disk full: ..."), whatever text the layer below gave it.
std::string indexFailureWarning(const base::Status& st);

// An append to one stored session.
struct incrementalUpdate {
  std::string sessionID;
  std::vector<parser::ParsedMessage> msgs;  // new messages; may be empty
  timeutil::Time startedAt;                 // zero: keep the stored start
  timeutil::Time endedAt;                   // zero: keep the stored end
  int64_t msgCount = 0;                     // stored + new
  int64_t userMsgCount = 0;                 // stored + new with role "user"
  int64_t fileSize = 0;                     // stored + consumed bytes
  int64_t fileMtime = 0;                    // the file's own time now (Unix ns)
  int64_t totalOutputTokens = 0;
  int64_t peakContextTokens = 0;
  bool hasTotalOutputTokens = false;
  bool hasPeakContextTokens = false;
  std::string terminationStatus;  // "" keeps the stored status
  std::string fileHash;           // hash of the first fileSize bytes; "" keeps the stored one
  // >= 0: the stored messages from this ordinal on are replaced by `msgs`
  // (a reply continued across the stored end); -1: `msgs` are appended.
  int64_t replacesFrom = -1;
  // The stored state the append was parsed from; it is written only while
  // the index still holds that state.
  int64_t fromSize = 0;
  std::string fromHash;
  int64_t fromMaxOrdinal = -1;
  // The source, to be processed again when another writer moved that state.
  parser::DiscoveredFile source;
};

// A session converted to its index records, waiting for a batch write. The
// parse workers convert (and tokenize) what the syncing thread will batch,
// so that the one writer only writes.
struct preparedWrite {
  parser::ParsedSession sess;  // its messages are converted into `messages`
  db::Session session;
  std::vector<db::Message> messages;
  std::vector<std::string> fts_tokens;    // empty, or one stream per message
  std::optional<db::SessionFacts> facts;  // the analytics figures of `messages`, when made
  int64_t parsed_messages = 0;            // messages the parser gave
  int64_t bytes = 0;                      // text it brings to the index, roughly
  // For a session that replaces its stored rows: what it changes of them,
  // compared on the worker (CompareWithStored); the writer checks that the
  // stored state is still the one compared with.
  std::optional<db::SessionRowChanges> changes;
  // The pass's job the session came from (syncJob::job).
  size_t job = 0;
};

// Converts one parsed session for the batch write; tokenizes its messages'
// text when `tokenizer` is given (a failed tokenization only leaves the
// streams out). Safe on any thread.
preparedWrite prepareForBatch(const CategorySet& blocked, parser::ParseResult result,
                              db::FtsTokenizer* tokenizer);

struct processResult;
// Moves every result of `r` into its prepared list, converted.
void prepareResults(const CategorySet& blocked, processResult* r, db::FtsTokenizer* tokenizer);
// For the prepared sessions of `r` read from a Claude Code or Codex file
// and stored before: reads their stored rows and compares them with the
// parse (`changes`), so that the writer only writes what changed. A session
// whose rows cannot be read or compared is left to be written whole. Safe
// on any thread (it reads through the index's reader pool).
void CompareWithStored(db::DB& db, processResult* r);

// The outcome of one source. At most one of skip, non-empty results,
// incremental and err describes it; none of them is an empty result.
struct processResult {
  std::vector<parser::ParseResult> results;
  // The results converted on the worker for a batch write (results is then
  // empty).
  std::vector<preparedWrite> prepared;
  bool skip = false;
  std::string path;
  int64_t mtime = 0;  // Unix ns; 0 when unknown
  std::string fingerprint;
  base::Status err;
  // The source could not be fetched (an object store's failure): the error
  // is not remembered in the skip cache.
  bool transient = false;
  std::shared_ptr<incrementalUpdate> incremental;
  bool forceReplace = false;
  std::vector<std::string> orphanExcludeIDs;
};

// What a worker hands back for one job.
// The size and modification time (Unix ns) of a source's file as the pass
// read them when it ordered its jobs.
struct seenFile {
  int64_t size = 0;
  int64_t mtime = 0;
};

struct syncJob {
  processResult result;
  bool fileBased = false;
  // Source bytes the result stands for while it waits in the queue.
  int64_t weight = 0;
  // A heavy source holds the queue's one heavy slot until the syncing thread
  // has written it (ReleaseHeavy).
  bool heavy = false;
  // The job's place in the pass's list of jobs.
  size_t job = 0;
};

// A session waiting for a batch write.
struct pendingWrite {
  parser::ParsedSession sess;
  std::vector<parser::ParsedMessage> msgs;
};

// A queue with room for every job of a pass, so that putting never waits.
// Closed by the last worker; Pop returns false once closed and empty. It also
// sums the weights of the sources being parsed, of the results waiting in it
// and of those the syncing thread has taken but not yet written (Written), so
// that workers hold off starting new parses while the syncing thread is
// behind (Reserve): the memory of parsed, unwritten sessions stays within the
// bound however far the writes fall behind, rather than the bound again for
// each batch the syncing thread has taken.
//
// A heavy source (one of tens of megabytes) would leave little room under
// the bound for anything else, and the syncing thread would sit idle while
// it is parsed. So heavy sources are counted apart: at most one is admitted
// at a time, from the start of its parse until the syncing thread has
// written it, and lighter sources keep a floor of room beside it. Memory
// then stays within the larger of the bound and one heavy source plus the
// floor, while the writes go on.
class JobQueue {
 public:
  // The job's weight moves from "being parsed" (when reserved) to waiting;
  // a heavy job keeps the heavy slot.
  void Push(syncJob job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The collector counts one result per job (engine.cc, invariant 1):
      // one pushed after the close would never be taken.
      TW_DCHECK_MSG(!closed_, "a result is pushed after the result queue was closed");
      if (!job.heavy) {
        parsing_weight_ = std::max<int64_t>(0, parsing_weight_ - job.weight);
        waiting_weight_ += job.weight;
      }
      items_.push_back(std::move(job));
    }
    cv_.notify_one();
    room_cv_.notify_all();
  }
  // Results that hold nothing to write (skips, failures), handed over
  // together: a pass over unchanged sources would otherwise wake the
  // syncing thread once per source. Their weights must have been released
  // (Unreserve) and none may be heavy.
  void PushAll(std::vector<syncJob>* jobs) {
    if (jobs->empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      TW_DCHECK_MSG(!closed_, "a result is pushed after the result queue was closed");
      for (syncJob& job : *jobs) items_.push_back(std::move(job));
    }
    jobs->clear();
    cv_.notify_one();
  }
  // A light source that was reserved and holds nothing any more (it was
  // skipped or failed) gives its weight back at once.
  void Unreserve(int64_t weight) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      parsing_weight_ = std::max<int64_t>(0, parsing_weight_ - weight);
    }
    room_cv_.notify_all();
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Waits for an item; returns false when closed and drained, or when `ctx`
  // is done first (then *ctx_done is set).
  bool Pop(syncJob* out, const base::Context* ctx, bool* ctx_done);
  // The results waiting now, in order (none when closed and drained, or
  // when `ctx` is done first); waits like Pop while there are none, except
  // that a caller `holding` taken, unwritten results (a batch it is still
  // filling) gets true with nothing added to `out` once a parse waits for
  // room they hold: it then writes them (and calls Written) before it asks
  // again, so that the batch never keeps the workers waiting for good.
  bool PopAll(std::deque<syncJob>* out, const base::Context* ctx, bool* ctx_done, bool holding = false);
  // The syncing thread wrote (or gave up) light results of this much weight
  // that it had taken: their room is free again.
  void Written(int64_t weight) {
    if (weight <= 0) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_weight_ = std::max<int64_t>(0, held_weight_ - weight);
    }
    room_cv_.notify_all();
  }
  // Before a parse. A light source waits until `weight` more fits, with the
  // light sources being parsed, the results waiting and those taken but not
  // yet written, under `limit` less the heavy source admitted (but at least
  // `floor`), or until no light source is in any of those states (so a
  // heavier one still runs); a heavy source waits until no other heavy
  // source is admitted. Either also stops waiting once `ctx` is done. The
  // weight then counts until the syncing thread has written the job (light:
  // Written) or released it (heavy). Progress is certain: every reserved
  // source is pushed, every pushed result is taken by the syncing thread,
  // which writes what it holds whenever it would otherwise wait while a
  // parse waits for room (PopAll), and releases a heavy job once it has
  // handled it.
  void Reserve(int64_t weight, bool heavy, int64_t limit, int64_t floor, const base::Context& ctx);
  // The syncing thread is done with the heavy job it took.
  void ReleaseHeavy() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      heavy_weight_ = 0;
    }
    room_cv_.notify_all();
  }
  // Wakes a waiting Pop or Reserve (the context's end).
  void Wake() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
    room_cv_.notify_all();
  }

 private:
  // Moves up to `max` waiting results to `out`, waiting as Pop does; with
  // `yield_to_room`, returns true with none moved where PopAll says so.
  bool Take(std::deque<syncJob>* out, size_t max, bool yield_to_room, const base::Context* ctx,
            bool* ctx_done);

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_cv_;
  std::deque<syncJob> items_;   // guarded by mu_
  int64_t waiting_weight_ = 0;  // guarded by mu_
  int64_t parsing_weight_ = 0;  // guarded by mu_
  int64_t held_weight_ = 0;     // guarded by mu_: taken by the syncing thread, not yet written
  int room_waiters_ = 0;        // guarded by mu_: light sources waiting in Reserve
  int64_t heavy_weight_ = 0;    // guarded by mu_: the admitted heavy source's, or 0
  bool closed_ = false;         // guarded by mu_
};

// State shared by the workers of one pass.
struct PassState {
  explicit PassState(base::Context c) : ctx(std::move(c)) {}
  base::Context ctx;
  // One read of each Codex session index per pass.
  parser::CodexSessionIndexCache codex_index;
  // One read of the records of each Claude Code session file that names a
  // project, however many of its sub-agents ask for it.
  parser::ClaudeProjectCache claude_projects;
  std::atomic<int64_t> parse_ns{0};
  std::atomic<int64_t> hash_ns{0};
  std::atomic<int64_t> prepare_ns{0};  // converting and tokenizing for the batch
  std::atomic<int64_t> full_parses{0};
  std::atomic<int64_t> append_parses{0};
  std::atomic<int64_t> bytes_parsed{0};
  std::atomic<int64_t> bytes_hashed{0};
  // The stored file facts as the pass began, for a pass over many sources
  // (read-only once the workers start). A source they show unchanged is
  // skipped without a statement of its own; any other answer is checked
  // against the index itself, so they can only save work, never change a
  // verdict to "parse" or let a changed file pass.
  std::optional<db::StoredFileFacts> stored;
  int64_t write_ns = 0;  // syncing thread only
  // Syncing thread only, part of write_ns: the end of a first sync's bulk
  // load (its full-text index put in place, the file made durable).
  int64_t finish_ns = 0;
  // Syncing thread only: source bytes of the results that were written.
  int64_t written_bytes = 0;
  int64_t wait_ns = 0;   // syncing thread only: waiting for the workers' results
  // Syncing thread only: the jobs (by their place in the pass's list) a
  // write of which failed for a fault of the index itself
  // (db::IsIndexFailure), to be tried again (write_retry.cc).
  std::set<size_t> write_failed;
};

// The stored file facts, read on a thread of their own while a full sync's
// discovery runs (the read and the discovery each take a good part of a
// sync that finds nothing to do). Take joins the thread.
struct StoredFactsPreload {
  explicit StoredFactsPreload(db::DB& db);
  ~StoredFactsPreload();
  StoredFactsPreload(const StoredFactsPreload&) = delete;
  StoredFactsPreload& operator=(const StoredFactsPreload&) = delete;
  // The facts, or nothing when they could not be read.
  std::optional<db::StoredFileFacts> Take();

 private:
  std::optional<db::StoredFileFacts> facts_;
  std::thread thread_;
};

// Nanoseconds of a steady clock, for the pass metrics.
int64_t MonoNanos();

// Parent sessions without a relationship type become "subagent" (id
// starting "agent-") or "continuation".
void InferRelationshipTypes(std::vector<parser::ParseResult>* results);

// Skip-cache table operations on the index (skipped_files).
base::Result<std::map<std::string, int64_t>> LoadSkippedFiles(db::DB& db);
base::Status ReplaceSkippedFiles(db::DB& db, const std::map<std::string, int64_t>& entries);
base::Status DeleteSkippedFile(db::DB& db, const std::string& path);

// The first text that is not blank after trimming, untrimmed; "" when none.
std::string firstNonEmptySync(std::initializer_list<std::string_view> values);

// The path a source is known by: its fingerprint key, else its display
// path, else its key.
std::string sourcePathOf(const parser::SourceRef& source);

// Whether the pass's stored facts show this local file of `agent` unchanged
// as `seen`: a Claude Code session by its id (under a project that needs no
// new parse), a Codex rollout by its path (and its thread-name index's
// time). Other agents' files are always looked at again (false).
bool storedShowsUnchanged(PassState& pass, std::string_view agent, std::string_view path, const seenFile& seen);

}  // namespace tarnwick::sync

#endif  // TARNWICK_INTERNAL_SYNC_INTERNAL_H_
