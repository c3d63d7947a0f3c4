// The first sync into a new index file, written the fast way.
//
// A sync that fills a file this handle has just created (it did not exist,
// or the open rebuilt it) leaves nothing behind that a crash could lose: the
// next start builds the file again from the agents' records. Such a load
// (BeginBulkLoad ... FinishBulkLoad below) writes the same rows as any
// other sync, but
//
//   - the full-text index, the search keys and the symbol joins of the
//     batched messages are built beside the writer, on several threads, each with a connection
//     and a private database of its own beside the index file, all with the
//     same message ids as the index (BulkFtsBuilder); at the end their
//     full-text tables are put together into the index's and the keys
//     copied in, in one transaction, the segments' pages taken as the lanes'
//     last merges write them. The result is what indexing each
//     message on the writer would have given: the same tokens for the same
//     ids, the same matches and ranks, checked by FTS5's integrity-check in
//     the tests.
//
// Journal: when nothing else of the process has the file open, the load
// takes it out of WAL mode and writes with a rollback journal beside it and
// without syncing, so that every page is written once, into the file,
// rather than into the log and again by its checkpoints; only the pages a
// transaction changes that were there before it go to the journal first,
// which for a file that grows at its end is a small part. The marker file
// beside the index is made durable before the first such write and removed
// only once the completed file has been synced and put back in WAL mode.
// When some other connection holds the file, the load keeps the log.
//
// Failure safety: a write that fails (a full disk, an I/O error:
// sql::IsFileFault) is rolled back by SQLite from the journal, which is on
// disk whatever the mode: the file on disk, with its journal, always holds
// the batches committed before the failure and nothing of the one that
// failed. The load then ends at its next write: the lanes' files go (giving
// back their room), and the index is completed from the stored rows (the
// full-text table rebuilt and the search keys written from them). When that
// cannot be done either (the disk is still full), the load is incomplete:
// the file answers every read with the rows it holds, every write is
// refused with the cause in its chain (a write acknowledged now would be
// lost to the rebuild of the next open), and CompleteIncompleteIndex
// tries the completion again, once there may be room (the sync engine
// calls it before it writes). The index lock stays exclusive until then.
//
// Crash safety: the stats row "bulk_load_pending" is written in the
// transaction that begins the load and removed in the transaction that
// completes the index (made durable before it returns). An open that finds
// it set, or the marker file, (by a handle that holds the index lock, so no
// live load can be holding it) deletes the file, and the lanes' files beside
// it ("<index>-bulkfts-<n>", otherwise removed when the builder goes), and
// starts afresh. While the load runs the
// handle holds the index lock exclusively: other processes that open the
// index wait until it is complete. Every write of the handle made under the
// write token, other than the batched writer's, ends the load first (the
// writer's acquisition completes it), so that such writes find the file in
// its usual form and are never lost to the rebuild of a load cut short.
//
// The load's steps over a handle (BeginBulkLoad ... CompleteIncompleteIndex)
// are for the sync engine; the rest is private to the db package.
#ifndef TARNWICK_INTERNAL_DB_BULK_LOAD_H_
#define TARNWICK_INTERNAL_DB_BULK_LOAD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/fd.h"
#include "internal/base/status.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

class DB;
class FtsLaneIndex;
class BulkFtsBuilder;
class JoinLists;

// ---- The load's steps over a handle ----
// Starts a load when the handle's open created the file (it did not exist or
// was rebuilt), nothing was written to it yet and no other process has the
// index open; at most once per handle. False, changing nothing, otherwise
// (and when it cannot start: logged).
base::Result<bool> BeginBulkLoad(DB& db);
bool BulkLoading(DB& db);
// Ends it: the file holds what the usual writes would have made. Nothing
// without a bulk load. A failure (the index cannot be completed for now)
// is remembered (BulkLoadIncomplete): the file keeps the rows committed,
// readable, and its marker, so that the next open builds it again. A load
// that a failed write ended already answers with that failure.
base::Status FinishBulkLoad(DB& db);
// True while a bulk load of this handle could not be completed.
bool BulkLoadIncomplete(DB& db);
// After a bulk load that could not be completed: completes the index from
// the rows it holds (the full-text table and the search keys made from
// them, the file synced and back in WAL mode, the marker removed), so that
// the next sync writes what is still missing the usual way and later
// writes are taken again. Nothing when the load did not fail. On failure
// (IndexIncompleteDetail, with the cause in the chain) the handle stays
// incomplete and the next call tries again.
base::Status CompleteIncompleteIndex(DB& db);

// The running load's full-text builder, or null. The batched writer hands
// it the messages it has committed. REQUIRES: the write token.
std::shared_ptr<BulkFtsBuilder> BulkFtsBuilderLocked(DB& db);

// ---- The load's parts ----

// The stats row that marks a file whose bulk load has not completed.
inline constexpr std::string_view kBulkLoadMarker = "bulk_load_pending";

// The file beside the index (its path followed by "-bulkload") that a load
// writing without the write-ahead log leaves while the index file is not yet
// durable and consistent on disk; an open that finds it (holding the index
// lock) builds the file again.
std::string BulkLoadMarkerFile(const std::string& index_path);

// One message for the full-text builder: its id, what its search key holds
// besides the document size, its text and the token stream made for that
// text ahead (empty: tokenized afresh).
struct BulkFtsDoc {
  int64_t id = 0;
  int64_t session_rowid = 0;
  int64_t ordinal = 0;
  bool searchable = true;
  std::string text;
  std::string stream;
};

// Builds the full-text index (the table of the schema's definition) and the
// search keys of the documents handed to it, into private databases beside
// the index file, one per lane, each lane on its own thread: every batch
// handed over is split into contiguous runs of ids, one run per lane, so the
// lanes share the indexing of each batch. Each lane indexes its documents
// itself (FtsLaneIndex) into its database, and at the end merges them into
// one segment, whose pages it appends, in the order of their ids, to a
// scratch file of its own, without writing its database any more. WriteInto
// puts the lanes' tables together as one full-text index while the lanes
// merge: the document sizes and search keys of each lane as soon as it
// indexed its last document, then the segments, lane after lane, their
// pages copied from the scratch files as they are written (the segments of
// lane n renumbered after those of the lanes before it), and last the
// table's records, its totals summed. Add is called by one thread
// (the index's writer); Finish ends the threads, after which the
// connections are the caller's alone.
class BulkFtsBuilder {
 public:
  // Opens the lanes' databases (`index_path` + "-bulkfts-<n>", made afresh),
  // creates their tables and starts their threads. The lanes' files beside
  // the index (made, removed, and the runs written) go through `env`, which
  // must outlive the builder.
  static base::Result<std::unique_ptr<BulkFtsBuilder>> Start(const std::string& index_path, base::Env& env,
                                                             int lanes = DefaultLanes());
  // A lane per two cores the process may run on: at least two, at most
  // kMaxLanes.
  static int DefaultLanes();
  // At the end the builder's own connection has every lane and the index
  // attached, and SQLite attaches at most ten databases.
  static constexpr int kMaxLanes = 8;
  // Removes the lanes' files a load cut short left beside `index_path`.
  static void RemoveLeftovers(const std::string& index_path, base::Env& env);
  // Stops the threads (queued documents are dropped), closes the databases
  // and removes their files.
  ~BulkFtsBuilder();
  BulkFtsBuilder(const BulkFtsBuilder&) = delete;
  BulkFtsBuilder& operator=(const BulkFtsBuilder&) = delete;

  // Queues documents, in ascending id order across calls; waits while more
  // than kQueuedBytes of text are queued, so that the builder bounds what it
  // holds. Documents after a failure are dropped (Finish reports it).
  void Add(std::vector<BulkFtsDoc> docs);
  // No more documents: each lane indexes what it has queued, writes its
  // segment and ends. Returns at once; Add may not be called after it.
  void EndInput();
  // EndInput, then waits for the lanes to end. Returns the first failure.
  base::Status Finish();
  // When the last lane ended. REQUIRES: Finish returned.
  std::chrono::steady_clock::time_point lanes_ended() const { return lanes_ended_; }

  // The builder's own connection (a private scratch database): WriteInto
  // attaches the lanes to it. Never used by the lanes' threads.
  sql::Conn& conn() { return conn_; }
  // Replaces the full-text shadow tables of the database attached to conn()
  // as `schema` with the lanes' index, and adds the lanes' search keys and
  // symbol joins to its message_search_keys and message_joins, inside the caller's transaction on conn(), as
  // the lanes get there (see above): it calls Finish, and fails with a
  // lane's failure. Every 64 MiB of pages and after each lane, the disk
  // writes of what SQLite handed `writeback_fd` (the file of `schema`, or -1
  // for none) are started.
  // REQUIRES: EndInput or Finish was called; WriteInto was not.
  base::Status WriteInto(std::string_view schema, int writeback_fd = -1);

  // Text queued or being indexed before Add waits: room for the next batch
  // beside the one the lanes index, so that neither waits for the other.
  static constexpr int64_t kQueuedBytes = int64_t{32} << 20;

 private:
  class Spool;
  struct Lane {
    std::string path;
    sql::Conn conn;                     // used by the lane's thread until Finish
    std::unique_ptr<FtsLaneIndex> fts;  // the lane's full-text index, on conn
    std::unique_ptr<Spool> spool;       // its segment's pages, written by its thread
    std::unique_ptr<JoinLists> joins;   // the symbol joins of its documents, by its thread
    // Guarded by the builder's mu_.
    std::deque<std::vector<BulkFtsDoc>> queue;
    bool tables_done = false;  // the lane indexed its last document
    uint64_t spooled = 0;      // bytes of the spool's file that may be read
    bool spool_done = false;   // the lane's segment is whole in its spool
    std::thread thread;
  };

  explicit BulkFtsBuilder(base::Env& env);
  void Run(Lane& lane);
  static base::Status IndexBatch(Lane& lane, const std::vector<BulkFtsDoc>& docs);
  // Waits until `pred` holds (under mu_), or fails with a lane's failure.
  template <typename Pred>
  base::Status WaitForLanes(Pred pred);
  // Copies the pages of `lane`'s segment into `insert` as its spool fills,
  // each id moved up by `shift`; `*any`: whether there was one.
  base::Status CopySegment(Lane& lane, sql::Stmt& insert, int64_t shift, int writeback_fd, bool* any);

  base::Env& env_;  // constant after construction
  sql::Conn conn_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  // Set when the builder goes: a lane's merge ends at its next page.
  std::atomic<bool> abandoned_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  int64_t queued_bytes_ = 0;
  bool closing_ = false;
  bool stopping_ = false;
  base::Status failure_;
  std::chrono::steady_clock::time_point lanes_ended_;
};

// Marks the calling thread, for its scope, as writing a batch of the load:
// its acquisition of the writer does not end the load (DB::AcquireWriter).
class BulkBatchScope {
 public:
  BulkBatchScope();
  ~BulkBatchScope();
  BulkBatchScope(const BulkBatchScope&) = delete;
  BulkBatchScope& operator=(const BulkBatchScope&) = delete;
  static bool Active();

 private:
  bool outer_;
};

// The error of a write refused after a load that could not be completed:
// carries IndexIncompleteDetail, with `cause` (the load's failure) in its
// chain.
base::Status IndexIncompleteError(const base::Status& cause);

// Batches of a load that try to take the file out of WAL mode, at most.
inline constexpr int kBulkJournalAttempts = 16;

// What a DB holds while a bulk load runs.
struct BulkLoadState {
  bool has_fts = false;
  // With a full-text table; the batches then hand it their messages.
  std::shared_ptr<BulkFtsBuilder> builder;
  // The full-text table's rows when the load began (nothing indexed).
  std::string fts_at_start;
  // Whether the load made the handle's hold of the index lock exclusive.
  bool exclusive = false;
  // Whether the load writes the file out of WAL mode (with the rollback
  // journal and without syncing; the marker file stands beside the index),
  // and how often it tried to.
  bool rollback_journal = false;
  int journal_attempts = 0;
  // Whether what the load wrote without syncing has been made durable.
  bool synced = false;
  // Whether the marker file may stand beside the index (it was written, or
  // its write failed and it could not be removed); it is removed on
  // completion.
  bool marker_file = false;
  // The writer connection's file faults (sql::Conn::file_faults) when the
  // load began: one more since means a write of the load failed.
  uint64_t faults_at_start = 0;
  // The index file, while the load writes it without the log: each batch
  // starts the disk writes of what the ones before it wrote, so that the
  // sync at the end finds little left to write.
  base::UniqueFd file;
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_BULK_LOAD_H_
