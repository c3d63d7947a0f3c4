// The first sync into a new index file, written the fast way.
//
// A sync that fills a file this handle has just created (it did not exist,
// or the open rebuilt it) leaves nothing behind that a crash could lose: the
// next start builds the file again from the agents' records. Such a load
// (DB::BeginBulkLoad ... DB::FinishBulkLoad) writes the same rows as any
// other sync, but
//
//   - the secondary indexes of messages, tool calls and result events that
//     the load's own reads do not need are dropped and made again at its
//     end, sorted at once (on several threads) instead of growing with
//     every row;
//   - the full-text index and the search keys of the batched messages are
//     built beside the writer, on a thread and connection of their own, into
//     a private temporary database that receives the same message ids
//     (BulkFtsBuilder); at the end the full-text table's shadow tables and
//     the keys are copied into the index in one transaction. The copy is
//     what indexing each message on the writer would have given: the same
//     tokens for the same ids, checked by FTS5's integrity-check in the
//     tests.
//
// Crash safety: the stats row "bulk_load_pending" is written in the
// transaction that drops the indexes and removed in the transaction that
// completes the index (made durable before it returns). An open that finds
// it set (by a handle that holds the index lock, so no live load can be
// holding it) deletes the file and starts afresh. While the load runs the
// handle holds the index lock exclusively: other processes that open the
// index wait until it is complete. Every write of the handle made under the
// write token, other than the batched writer's, ends the load first (the
// writer's acquisition completes it), so that such writes find the file in
// its usual form and are never lost to the rebuild of a load cut short.
//
// Private to the db package.
#ifndef TARNWICK_INTERNAL_DB_BULK_LOAD_H_
#define TARNWICK_INTERNAL_DB_BULK_LOAD_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

// The stats row that marks a file whose bulk load has not completed.
inline constexpr std::string_view kBulkLoadMarker = "bulk_load_pending";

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
// search keys of the documents handed to it, on its own thread, into a
// private temporary database. Add is called by one thread (the index's
// writer); Finish ends the thread, after which the connection is the
// caller's alone.
class BulkFtsBuilder {
 public:
  // Opens the temporary database, creates its tables and starts the thread.
  static base::Result<std::unique_ptr<BulkFtsBuilder>> Start();
  // Stops the thread (queued documents are dropped) and closes the database.
  ~BulkFtsBuilder();
  BulkFtsBuilder(const BulkFtsBuilder&) = delete;
  BulkFtsBuilder& operator=(const BulkFtsBuilder&) = delete;

  // Queues documents, in ascending id order across calls; waits while more
  // than kQueuedBytes of text are queued, so that the builder bounds what it
  // holds. Documents after a failure are dropped (Finish reports it).
  void Add(std::vector<BulkFtsDoc> docs);
  // Indexes what is queued and ends the thread. Returns the first failure.
  base::Status Finish();

  // The builder's connection: its main database holds messages_fts (with its
  // shadow tables) and bulk_search_keys (message_id, session_rowid, ordinal,
  // searchable). REQUIRES: Finish returned.
  sql::Conn& conn() { return conn_; }

  // Text queued before Add waits.
  static constexpr int64_t kQueuedBytes = int64_t{4} << 20;

 private:
  explicit BulkFtsBuilder(sql::Conn conn);
  void Run();
  base::Status IndexBatch(const std::vector<BulkFtsDoc>& docs);

  sql::Conn conn_;  // used by the thread until Finish
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<std::vector<BulkFtsDoc>> queue_;
  int64_t queued_bytes_ = 0;
  bool closing_ = false;
  bool stopping_ = false;
  base::Status failure_;
  std::thread thread_;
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

// What a DB holds while a bulk load runs.
struct BulkLoadState {
  // The CREATE statements of the dropped indexes, as the file held them.
  std::vector<std::string> deferred_indexes;
  bool has_fts = false;
  // With a full-text table; the batches then hand it their messages.
  std::shared_ptr<BulkFtsBuilder> builder;
  // The full-text table's rows when the load began (nothing indexed).
  std::string fts_at_start;
  // Whether the load made the handle's hold of the index lock exclusive.
  bool exclusive = false;
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_BULK_LOAD_H_
