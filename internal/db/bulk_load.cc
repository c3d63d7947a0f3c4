#include "internal/db/bulk_load.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/fts_tokens.h"
#include "internal/db/schema.h"
#include "internal/db/search_keys.h"

namespace tarnwick::db {

namespace {

// The secondary indexes a bulk load makes at its end. The load's own reads
// need none of them: the highest stored ordinal of a session is read
// through the table's unique key, the risk score of each written session
// through idx_tool_calls_session, and the figures of a session appended to
// within the load through those and idx_tool_result_events_session, which
// stay.
constexpr std::string_view kDeferredIndexes[] = {
    "idx_messages_session_ordinal", "idx_messages_session_role", "idx_messages_usage_time",
    "idx_tool_calls_category",      "idx_tool_calls_skill",      "idx_tool_calls_subagent",
    "idx_tool_calls_file_path",     "idx_tool_calls_message",    "idx_tool_result_events_call",
};

// Sorter threads of the index builds at the end of a load, and the page
// cache of the writer while they run.
constexpr int kIndexBuildThreads = 4;
constexpr int kIndexBuildCacheKiB = 16000;

constexpr std::string_view kBuilderKeysTable =
    "CREATE TABLE bulk_search_keys (message_id INTEGER PRIMARY KEY, session_rowid INTEGER NOT NULL, "
    "ordinal INTEGER NOT NULL, searchable INTEGER NOT NULL)";

// The full-text table's shadow tables (an external-content table has no
// content table of its own).
constexpr std::string_view kFtsShadowTables[] = {"messages_fts_data", "messages_fts_idx",
                                                 "messages_fts_docsize", "messages_fts_config"};

// The full-text table's rows of a file in which nothing was indexed yet: a
// load checks at its end that they are still what they were at its start.
base::Result<std::string> FtsFingerprint(sql::Conn& conn, std::string_view schema) {
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt, conn.PrepareUncached(fmt::format(
                                          "SELECT (SELECT COUNT(*) FROM {0}.messages_fts_docsize), "
                                          "(SELECT group_concat(id || ':' || hex(block), ',') FROM "
                                          "(SELECT id, block FROM {0}.messages_fts_data ORDER BY id))",
                                          schema)));
  TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::string();
  return fmt::format("{}|{}", stmt.Int(0), stmt.Text(1));
}

thread_local bool bulk_batch_scope_active = false;

}  // namespace

BulkBatchScope::BulkBatchScope() : outer_(bulk_batch_scope_active) { bulk_batch_scope_active = true; }
BulkBatchScope::~BulkBatchScope() { bulk_batch_scope_active = outer_; }
bool BulkBatchScope::Active() { return bulk_batch_scope_active; }

// ---- BulkFtsBuilder ----

base::Result<std::unique_ptr<BulkFtsBuilder>> BulkFtsBuilder::Start() {
  // Opened after the index's schema was laid down, so the connection has
  // the replaying tokenizer.
  EnableFtsTokenReplay();
  TW_ASSIGN_OR_RETURN(sql::Conn conn, sql::Conn::Open("", sql::ConnOptions{.scratch = true}));
  TW_RETURN_IF_ERROR(conn.ExecScript(schema::kFtsTable));
  TW_RETURN_IF_ERROR(conn.ExecScript(kBuilderKeysTable));
  std::unique_ptr<BulkFtsBuilder> b(new BulkFtsBuilder(std::move(conn)));
  b->thread_ = std::thread([raw = b.get()] { raw->Run(); });
  return b;
}

BulkFtsBuilder::BulkFtsBuilder(sql::Conn conn) : conn_(std::move(conn)) {}

BulkFtsBuilder::~BulkFtsBuilder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    closing_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  (void)conn_.Close();
}

void BulkFtsBuilder::Add(std::vector<BulkFtsDoc> docs) {
  if (docs.empty()) return;
  int64_t bytes = 0;
  for (const BulkFtsDoc& d : docs) bytes += static_cast<int64_t>(d.text.size() + d.stream.size());
  std::unique_lock lock(mu_);
  // One batch is always taken, however large.
  cv_.wait(lock, [&] { return queued_bytes_ == 0 || queued_bytes_ + bytes <= kQueuedBytes || stopping_; });
  if (stopping_ || !failure_.ok()) return;
  queued_bytes_ += bytes;
  queue_.push_back(std::move(docs));
  cv_.notify_all();
}

base::Status BulkFtsBuilder::Finish() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return failure_;
}

void BulkFtsBuilder::Run() {
  for (;;) {
    std::vector<BulkFtsDoc> docs;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (stopping_ || queue_.empty()) return;
      docs = std::move(queue_.front());
      queue_.pop_front();
    }
    int64_t bytes = 0;
    for (const BulkFtsDoc& d : docs) bytes += static_cast<int64_t>(d.text.size() + d.stream.size());
    base::Status st = IndexBatch(docs);
    // The texts are freed here, on this thread, not on the writer's.
    docs.clear();
    docs.shrink_to_fit();
    std::lock_guard lock(mu_);
    queued_bytes_ -= bytes;
    if (!st.ok() && failure_.ok()) {
      failure_ = st;
      queue_.clear();
      queued_bytes_ = 0;
    }
    cv_.notify_all();
    if (!failure_.ok()) return;
  }
}

base::Status BulkFtsBuilder::IndexBatch(const std::vector<BulkFtsDoc>& docs) {
  TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(conn_));
  TW_ASSIGN_OR_RETURN(sql::Stmt fts, conn_.Prepare("INSERT INTO messages_fts(rowid, content) VALUES (?, ?)"));
  TW_ASSIGN_OR_RETURN(sql::Stmt keys,
                      conn_.Prepare("INSERT INTO bulk_search_keys (message_id, session_rowid, ordinal, "
                                    "searchable) VALUES (?, ?, ?, ?)"));
  FtsTokenReplay replay;
  for (const BulkFtsDoc& d : docs) {
    replay.SetNext(d.text, d.stream);
    TW_RETURN_IF_ERROR(fts.Bind(1, d.id));
    TW_RETURN_IF_ERROR(fts.BindTerminated(2, d.text));
    TW_RETURN_IF_ERROR(fts.Exec());
    TW_RETURN_IF_ERROR(keys.BindAll({d.id, d.session_rowid, d.ordinal, d.searchable}));
    TW_RETURN_IF_ERROR(keys.Exec());
  }
  return tx.Commit();
}

// ---- DB ----

base::Result<bool> DB::BeginBulkLoad() {
  TokenGuard token(token_);
  if (!created_by_open_ || bulk_load_tried_ || closed_) return false;
  bulk_load_tried_ = true;
  TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
  sql::Conn& conn = lease.conn();
  TW_ASSIGN_OR_RETURN(
      std::optional<int64_t> written,
      conn.QueryInt("SELECT EXISTS (SELECT 1 FROM messages) OR EXISTS (SELECT 1 FROM sessions)"));
  if (written.value_or(1) != 0) return false;

  auto bulk = std::make_unique<BulkLoadState>();
  {
    // Other processes that open the index wait until it is complete; when
    // one has it open already, the load is written the usual way.
    std::lock_guard lock(index_lock_mu_);
    if (shared_hold_) {
      if (!index_lock_.TryExclusive(path_).ok()) return false;
      bulk->exclusive = true;
    }
  }
  auto release = [&] {
    if (!bulk->exclusive) return;
    std::lock_guard lock(index_lock_mu_);
    index_lock_.Downgrade();
  };

  base::Status st = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(std::optional<int64_t> fts,
                        conn.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                                      "name = 'messages_fts'"));
    bulk->has_fts = fts.value_or(0) > 0;
    if (bulk->has_fts) {
      TW_ASSIGN_OR_RETURN(bulk->fts_at_start, FtsFingerprint(conn, "main"));
      TW_ASSIGN_OR_RETURN(std::unique_ptr<BulkFtsBuilder> builder, BulkFtsBuilder::Start());
      bulk->builder = std::move(builder);
    }
    TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(conn));
    TW_RETURN_IF_ERROR(
        conn.Exec("INSERT INTO stats (key, value) VALUES (?, 1) ON CONFLICT(key) DO UPDATE SET value = 1",
                  {kBulkLoadMarker}));
    TW_ASSIGN_OR_RETURN(sql::Stmt defs,
                        conn.Prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?"));
    for (std::string_view name : kDeferredIndexes) {
      TW_RETURN_IF_ERROR(defs.BindAll({name}));
      base::Result<bool> row = defs.Step();
      std::optional<std::string> sql = row.ok() && *row ? defs.OptText(0) : std::nullopt;
      defs.Reset();
      if (!row.ok()) return row.status();
      if (!sql || sql->empty()) continue;
      // The name comes from the list above.
      TW_RETURN_IF_ERROR(conn.ExecScript(fmt::format("DROP INDEX {}", name)));
      bulk->deferred_indexes.push_back(std::move(*sql));
    }
    return tx.Commit();
  }();
  if (!st.ok()) {
    release();
    base::Logf("db: bulk load of {} not started: {}", path_, st.message());
    return false;
  }
  bulk_load_ = std::move(bulk);
  return true;
}

bool DB::BulkLoadIncomplete() {
  TokenGuard token(token_);
  return bulk_load_incomplete_;
}

bool DB::BulkLoading() {
  TokenGuard token(token_);
  return bulk_load_ != nullptr;
}

std::shared_ptr<BulkFtsBuilder> DB::BulkFtsBuilderLocked() {
  return bulk_load_ != nullptr ? bulk_load_->builder : nullptr;
}

base::Status DB::FinishBulkLoad() {
  TokenGuard token(token_);
  return FinishBulkLoadLocked();
}

// Completes the file: the dropped indexes made again, the full-text table
// and the search keys copied in from the builder (or, when the builder
// failed or the table changed under the load, made again from the rows),
// and the marker removed, each made durable before the next.
base::Status DB::FinishBulkLoadLocked() {
  if (bulk_load_ == nullptr) return base::Status::OK();
  std::unique_ptr<BulkLoadState> bulk = std::move(bulk_load_);
  auto release = [&] {
    if (!bulk->exclusive) return;
    std::lock_guard lock(index_lock_mu_);
    index_lock_.Downgrade();
  };
  base::Status st = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
    sql::Conn& conn = lease.conn();
    // The indexes first, while the builder still works through its queue.
    if (!bulk->deferred_indexes.empty()) {
      // Each sorter thread fills up to the page cache's size before it
      // writes a sorted run: a smaller cache for the builds bounds their
      // memory to a few times kIndexBuildCacheKiB.
      TW_ASSIGN_OR_RETURN(std::optional<int64_t> cache, conn.QueryInt("PRAGMA cache_size"));
      TW_RETURN_IF_ERROR(conn.ExecScript(fmt::format("PRAGMA threads = {}; PRAGMA cache_size = -{}",
                                                     kIndexBuildThreads, kIndexBuildCacheKiB)));
      base::Status built = [&]() -> base::Status {
        TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(conn));
        for (const std::string& sql : bulk->deferred_indexes) {
          base::Status made = conn.ExecScript(sql);
          if (!made.ok()) return base::Wrapf(made, "making the index again ({})", sql);
        }
        return tx.Commit();
      }();
      (void)conn.ExecScript(fmt::format("PRAGMA threads = 0; PRAGMA cache_size = {}", cache.value_or(-2000)));
      TW_RETURN_IF_ERROR(built);
    }
    if (bulk->builder != nullptr) {
      base::Status copied = bulk->builder->Finish();
      if (copied.ok()) copied = CopyBulkFullText(*bulk->builder, bulk->fts_at_start);
      bulk->builder.reset();
      if (copied.ok()) return base::Status::OK();
      base::Logf("db: bulk load: the full-text index is made from the stored rows: {}", copied.message());
    }
    // The marker goes in a durable transaction; with a full-text table whose
    // builder failed, the table is rebuilt and every key written again from
    // the stored rows first (without one, the batches keyed their messages).
    // (The level may not change inside a transaction.)
    TW_RETURN_IF_ERROR(conn.ExecScript("PRAGMA synchronous = FULL"));
    base::Status committed = [&]() -> base::Status {
      TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(conn));
      if (bulk->has_fts) {
        TW_RETURN_IF_ERROR(conn.Exec(schema::kFtsRebuild));
        TW_RETURN_IF_ERROR(FillSearchKeysStep(conn, 0));
      }
      TW_RETURN_IF_ERROR(conn.Exec("DELETE FROM stats WHERE key = ?", {kBulkLoadMarker}));
      return tx.Commit();
    }();
    (void)conn.ExecScript("PRAGMA synchronous = NORMAL");
    return committed;
  }();
  release();
  if (!st.ok()) {
    // The marker stays: the next open builds the file again.
    base::Logf("db: bulk load of {} could not be completed: {}", path_, st.message());
    bulk_load_incomplete_ = true;
    return base::Status::Wrap(st, "completing the index of the first sync");
  }
  return base::Status::OK();
}

// The builder's full-text table and keys into the index, in one durable
// transaction on the builder's connection, which also removes the marker.
// REQUIRES: the write token (the writer is idle), the builder finished.
base::Status DB::CopyBulkFullText(BulkFtsBuilder& builder, const std::string& fts_at_start) {
  sql::Conn& conn = builder.conn();
  base::Status st = conn.Exec("ATTACH DATABASE ? AS bulk_index", {sql::ReadWriteFileURI(path_)});
  if (!st.ok()) return base::Status::Wrap(st, "attaching the index");
  st = [&]() -> base::Status {
    TW_RETURN_IF_ERROR(conn.ExecScript("PRAGMA bulk_index.synchronous = FULL"));
    TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(conn));
    TW_ASSIGN_OR_RETURN(std::string now, FtsFingerprint(conn, "bulk_index"));
    if (now != fts_at_start)
      return base::Status::Error("the index's full-text table changed during the load");
    for (std::string_view table : kFtsShadowTables) {
      // Both tables are made by this library from one definition.
      TW_RETURN_IF_ERROR(conn.ExecScript(fmt::format(
          "DELETE FROM bulk_index.{0}; INSERT INTO bulk_index.{0} SELECT * FROM main.{0}", table)));
    }
    TW_RETURN_IF_ERROR(conn.ExecScript(
        "INSERT INTO bulk_index.message_search_keys (message_id, session_rowid, ordinal, searchable, "
        "doc_size) SELECT k.message_id, k.session_rowid, k.ordinal, k.searchable, d.sz FROM "
        "main.bulk_search_keys k LEFT JOIN main.messages_fts_docsize d ON d.id = k.message_id "
        "ORDER BY k.message_id"));
    TW_RETURN_IF_ERROR(conn.Exec("DELETE FROM bulk_index.stats WHERE key = ?", {kBulkLoadMarker}));
    return tx.Commit();
  }();
  (void)conn.ExecScript("DETACH DATABASE bulk_index");
  return st;
}

}  // namespace tarnwick::db
