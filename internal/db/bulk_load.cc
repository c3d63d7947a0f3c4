#include "internal/db/bulk_load.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/base/cores.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"
#include "internal/db/db.h"
#include "internal/db/db_impl.h"
#include "internal/db/fulltext/fts_lane.h"
#include "internal/db/fulltext/fts_segment.h"
#include "internal/db/fulltext/fts_tokens.h"
#include "internal/db/leftovers.h"
#include "internal/db/schema.h"
#include "internal/db/search_internal.h"
#include "internal/db/search_keys.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

namespace {

// What the lanes' pending indexes may hold together. More memory a lane
// means fewer runs for it to write and merge, but past a few megabytes a
// lane's lookups leave the processor's cache: many lanes take the least
// each, a few a larger share.
constexpr int64_t kLanesBudget = int64_t{24} << 20;
constexpr int64_t kLaneBudgetMost = int64_t{12} << 20;

int64_t LaneBudget(int lanes) {
  return std::clamp(kLanesBudget / lanes, FtsLaneIndex::kDefaultMemoryBudget, kLaneBudgetMost);
}

// The page cache of each full-text lane, and its file's page size.
constexpr int kLaneCacheKiB = 2000;
constexpr int kLanePageSize = 65536;

constexpr std::string_view kBuilderKeysTable =
    "CREATE TABLE bulk_search_keys (message_id INTEGER PRIMARY KEY, session_rowid INTEGER NOT NULL, "
    "ordinal INTEGER NOT NULL, searchable INTEGER NOT NULL);"
    "CREATE TABLE bulk_message_joins (j INTEGER NOT NULL, first_id INTEGER NOT NULL, last_id INTEGER NOT NULL, "
    "ids BLOB NOT NULL, PRIMARY KEY (j, first_id)) WITHOUT ROWID";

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

// ---- The full-text index's records ----
//
// The lanes' tables are put together at the level of FTS5's own records
// (its file format, version 4): the structure record (id 10) lists the
// segments level by level, the averages record (id 1) holds the row count
// and the token count of each column, and a segment's pages are stored
// under ids that carry its segment id above bit 37 (the %_idx table names
// it in its segid column). Nothing inside a page names its segment, so a
// segment moves to another id by adding to its pages' ids.

namespace {

constexpr int64_t kFirstSegmentPage = int64_t{1} << kFtsSegidShift;

base::Result<std::optional<std::string>> RecordOf(sql::Conn& conn, std::string_view schema, int64_t id) {
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt, conn.PrepareUncached(fmt::format(
                                          "SELECT block FROM {}.messages_fts_data WHERE id = ?", schema)));
  TW_RETURN_IF_ERROR(stmt.BindAll({id}));
  TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.BlobView(0)));
}

// Makes what was written to `path` (a file or a folder) durable.
base::Status SyncPath(base::Env& env, const std::string& path, int flags) {
  base::Result<base::UniqueFd> fd = env.Open(path, flags, 0);
  if (!fd.ok()) return base::Status::Wrap(base::FileErrorCause(fd.status()), "opening " + path);
  if (base::Status st = env.Fsync(fd->get(), path); !st.ok())
    return base::Status::Wrap(base::FileErrorCause(st), "syncing " + path);
  return base::Status::OK();
}

base::Status SyncParentDir(base::Env& env, const std::string& path) {
  std::string dir = base::DirName(path);
  return SyncPath(env, dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
}

base::Status WriteMarkerFile(base::Env& env, const std::string& path) {
  {
    base::Result<base::UniqueFd> fd = env.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd.ok()) return base::Status::Wrap(base::FileErrorCause(fd.status()), "creating " + path);
    if (base::Status st = env.Fsync(fd->get(), path); !st.ok())
      return base::Status::Wrap(base::FileErrorCause(st), "syncing " + path);
  }
  return SyncParentDir(env, path);
}

base::Status RemoveMarkerFile(base::Env& env, const std::string& path) {
  if (base::Status st = base::RemoveIfExists(env, path); !st.ok())
    return base::Status::Wrap(base::FileErrorCause(st), "removing " + path);
  return SyncParentDir(env, path);
}

// The journal mode a PRAGMA journal_mode statement answers with.
base::Result<std::string> SetJournalMode(sql::Conn& conn, std::string_view schema, std::string_view mode) {
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt,
                      conn.PrepareUncached(fmt::format("PRAGMA {}.journal_mode = {}", schema, mode)));
  TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
  return row ? std::string(stmt.Text(0)) : std::string();
}

std::string LaneSchema(size_t lane) { return fmt::format("bulk_lane{}", lane); }

std::string LanePath(const std::string& index_path, int lane) {
  return fmt::format("{}-bulkfts-{}", index_path, lane);
}

// The scratch file of a lane's full-text runs, removed as soon as it is
// made (here only for a crash in between).
std::string RunsPath(const std::string& lane_path) { return lane_path + "-runs"; }
// The scratch file of a lane's segment pages, removed as soon as it is made
// too.
std::string SpoolPath(const std::string& lane_path) { return lane_path + "-segment"; }

// What the copy of the lanes' segments reads at a time, and how many bytes
// of pages it hands SQLite between two starts of the disk writes.
constexpr size_t kCopyChunk = size_t{1} << 20;
constexpr uint64_t kWritebackBytes = uint64_t{64} << 20;

// Doclist-index records carry this bit of their id; leaves do not.
constexpr int64_t kDoclistIndexBit = int64_t{1} << 36;

}  // namespace

std::string BulkLoadMarkerFile(const std::string& index_path) { return index_path + "-bulkload"; }

void RemoveBulkLoadLeftovers(const std::string& index_path, base::Env& env) {
  BulkFtsBuilder::RemoveLeftovers(index_path, env);
  (void)env.Remove(BulkLoadMarkerFile(index_path));
}

// ---- BulkFtsBuilder ----

// A lane's segment on its way into the index: the %_data records its last
// merge writes, each as its id and its length (FtsAppendLeb128) and its
// bytes, appended to a scratch file that the copy reads as it fills (the
// lane publishes what it wrote out after each write). The leaves come in
// ascending id order and go to the file at once; the doclist-index records,
// whose ids are above every leaf's, are a small part and are kept until the
// segment is whole, then appended in id order: the file holds the segment in
// the order of its ids, the order in which the index's b-tree takes them at
// its end, leaving its pages full. The segment's %_idx rows (one a leaf
// page, at most) and the table's records that the merge changes are kept
// for the copy too.
class BulkFtsBuilder::Spool : public FtsSegmentSink {
 public:
  static base::Result<std::unique_ptr<Spool>> Create(BulkFtsBuilder* builder, Lane* lane,
                                                     const std::string& path) {
    base::Env& env = builder->env_;
    // Only the descriptor names the file: its space goes with it.
    base::Result<base::UniqueFd> fd = base::OpenUnnamedScratch(env, path);
    if (!fd.ok()) return fd.status();
    auto spool = std::unique_ptr<Spool>(new Spool(builder, lane, path));
    spool->fd_ = std::move(fd).value();
    spool->buf_.reserve(kCopyChunk + kCopyChunk / 8);
    return spool;
  }

  base::Status WriteData(int64_t id, std::string_view block) override {
    if (builder_->abandoned_.load(std::memory_order_relaxed))
      return base::Status::Error("the full-text builder was stopped");
    if (id < kFirstSegmentPage) return base::Errorf("a segment's page has the id {}", id);
    if ((id & kDoclistIndexBit) != 0) {
      doclist_indexes_.emplace_back(id, std::string(block));
      return base::Status::OK();
    }
    if (id <= last_leaf_) return base::Errorf("a segment's leaf {} comes after {}", id, last_leaf_);
    last_leaf_ = id;
    Append(id, block);
    return buf_.size() >= kCopyChunk ? WriteOut() : base::Status::OK();
  }
  base::Status WriteIdx(int segid, std::string_view term, int64_t pgno) override {
    idx_rows_.push_back(IdxRow{segid, std::string(term), pgno});
    return base::Status::OK();
  }

  struct IdxRow {
    int segid;
    std::string term;
    int64_t pgno;
  };
  // REQUIRES: the lane ended.
  const std::vector<IdxRow>& idx_rows() const { return idx_rows_; }
  // Set by the lane's thread as its merge ends.
  FtsLaneIndex::Records records;

  // The segment is whole: its doclist indexes follow its leaves.
  base::Status Close() {
    std::sort(doclist_indexes_.begin(), doclist_indexes_.end());
    for (const auto& [id, block] : doclist_indexes_) {
      Append(id, block);
      if (buf_.size() >= kCopyChunk) TW_RETURN_IF_ERROR(WriteOut());
    }
    std::vector<std::pair<int64_t, std::string>>().swap(doclist_indexes_);
    return WriteOut();
  }

  // Reads `n` bytes at `offset`. REQUIRES: published (Lane::spooled).
  base::Status ReadAt(uint64_t offset, uint8_t* out, size_t n) const {
    return base::Status::Wrap(base::ReadExactlyAt(fd_.get(), offset, out, n),
                              "reading a lane's full-text segment");
  }

 private:
  Spool(BulkFtsBuilder* builder, Lane* lane, std::string path)
      : builder_(builder), lane_(lane), path_(std::move(path)) {}

  void Append(int64_t id, std::string_view block) {
    FtsAppendLeb128(buf_, static_cast<uint64_t>(id));
    FtsAppendLeb128(buf_, block.size());
    buf_.append(block);
  }

  // One call of the environment per buffer, then what was written is
  // published to the copy.
  base::Status WriteOut() {
    if (buf_.empty()) return base::Status::OK();
    if (base::Status st = builder_->env_.Write(fd_.get(), path_, buf_); !st.ok())
      return base::Status::Wrap(base::FileErrorCause(st), "writing a lane's full-text segment");
    written_ += buf_.size();
    buf_.clear();
    {
      std::lock_guard lock(builder_->mu_);
      lane_->spooled = written_;
    }
    builder_->cv_.notify_all();
    return base::Status::OK();
  }

  BulkFtsBuilder* const builder_;
  Lane* const lane_;
  // The name the file was made under (removed since).
  const std::string path_;
  base::UniqueFd fd_;
  std::string buf_;
  uint64_t written_ = 0;
  int64_t last_leaf_ = 0;
  std::vector<std::pair<int64_t, std::string>> doclist_indexes_;
  std::vector<IdxRow> idx_rows_;
};

BulkFtsBuilder::BulkFtsBuilder(base::Env& env) : env_(env) {}

// Each lane repeats, in its runs and in its segment, the common terms of
// the documents it was given: a lane for every two cores keeps up with the
// parse workers, and sorts, writes and merges fewer terms than a lane per
// core would.
int BulkFtsBuilder::DefaultLanes() { return std::clamp(base::UsableCores() / 2, 2, kMaxLanes); }

void BulkFtsBuilder::RemoveLeftovers(const std::string& index_path, base::Env& env) {
  for (int i = 0; i < kMaxLanes; ++i) {
    (void)env.Remove(LanePath(index_path, i));
    (void)env.Remove(RunsPath(LanePath(index_path, i)));
    (void)env.Remove(SpoolPath(LanePath(index_path, i)));
  }
}

base::Result<std::unique_ptr<BulkFtsBuilder>> BulkFtsBuilder::Start(const std::string& index_path,
                                                                    base::Env& env, int lanes) {
  std::unique_ptr<BulkFtsBuilder> b(new BulkFtsBuilder(env));
  TW_ASSIGN_OR_RETURN(b->conn_, sql::Conn::Open("", sql::ConnOptions{.scratch = true}));
  const int count = std::clamp(lanes, 1, kMaxLanes);
  for (int i = 0; i < count; ++i) {
    auto lane = std::make_unique<Lane>();
    lane->path = LanePath(index_path, i);
    // A file left by a load that never ended is made afresh.
    if (base::Status st = base::RemoveIfExists(env, lane->path); !st.ok())
      return base::Status::Wrap(base::FileErrorCause(st), "removing " + lane->path);
    // Owned by the builder from here on, so that its destructor removes it.
    b->lanes_.push_back(std::move(lane));
    Lane& l = *b->lanes_.back();
    TW_ASSIGN_OR_RETURN(l.conn, sql::Conn::Open(l.path, sql::ConnOptions{.scratch = true}));
    // Large pages: the lane's file is written once, in order, and read
    // once, in order, by the copy into the index, a system call a page.
    TW_RETURN_IF_ERROR(l.conn.ExecScript(fmt::format("PRAGMA page_size = {}", kLanePageSize)));
    TW_RETURN_IF_ERROR(l.conn.ExecScript(schema::kFtsTable));
    TW_RETURN_IF_ERROR(l.conn.ExecScript(kBuilderKeysTable));
    // The table is filled by the lane's own index (FtsLaneIndex), never by
    // FTS5, so that it merges nothing as the lane fills (the setting is
    // kept for the table's records: the index's take its cookie). The lane
    // appends pages in order: a small cache serves it.
    TW_RETURN_IF_ERROR(l.conn.ExecScript(
        fmt::format("PRAGMA cache_size = -{}; INSERT INTO messages_fts(messages_fts, rank) VALUES ('automerge', 0)",
                    kLaneCacheKiB)));
    TW_ASSIGN_OR_RETURN(l.fts, FtsLaneIndex::New(&l.conn, RunsPath(l.path), env, LaneBudget(count)));
    TW_ASSIGN_OR_RETURN(l.spool, Spool::Create(b.get(), &l, SpoolPath(l.path)));
    l.joins = std::make_unique<JoinLists>();
  }
  for (auto& lane : b->lanes_) lane->thread = std::thread([raw = b.get(), l = lane.get()] { raw->Run(*l); });
  return b;
}

BulkFtsBuilder::~BulkFtsBuilder() {
  abandoned_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
  (void)conn_.Close();
  for (auto& lane : lanes_) {
    lane->fts.reset();
    lane->spool.reset();
    (void)lane->conn.Close();
    (void)env_.Remove(lane->path);
  }
}

void BulkFtsBuilder::Add(std::vector<BulkFtsDoc> docs) {
  if (docs.empty()) return;
  int64_t bytes = 0;
  for (const BulkFtsDoc& d : docs) bytes += static_cast<int64_t>(d.text.size() + d.stream.size());
  // Contiguous runs of about equal text, one for each lane.
  const size_t n = lanes_.size();
  std::vector<std::vector<BulkFtsDoc>> runs(n);
  int64_t seen = 0;
  for (BulkFtsDoc& d : docs) {
    const size_t lane =
        std::min(n - 1, static_cast<size_t>(bytes == 0 ? 0 : seen * static_cast<int64_t>(n) / bytes));
    seen += static_cast<int64_t>(d.text.size() + d.stream.size());
    runs[lane].push_back(std::move(d));
  }
  std::unique_lock lock(mu_);
  // One batch is always taken, however large. After a lane's failure
  // nothing is taken any more (Finish reports it).
  cv_.wait(lock, [&] {
    return queued_bytes_ == 0 || queued_bytes_ + bytes <= kQueuedBytes || stopping_ || !failure_.ok();
  });
  if (stopping_ || !failure_.ok()) return;
  queued_bytes_ += bytes;
  for (size_t i = 0; i < n; ++i) {
    if (!runs[i].empty()) lanes_[i]->queue.push_back(std::move(runs[i]));
  }
  cv_.notify_all();
}

void BulkFtsBuilder::EndInput() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
}

base::Status BulkFtsBuilder::Finish() {
  EndInput();
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
  std::lock_guard lock(mu_);
  return failure_;
}

void BulkFtsBuilder::Run(Lane& lane) {
  for (;;) {
    std::vector<BulkFtsDoc> docs;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !lane.queue.empty() || closing_; });
      if (stopping_ || !failure_.ok()) return;
      if (lane.queue.empty()) break;
      docs = std::move(lane.queue.front());
      lane.queue.pop_front();
    }
    int64_t bytes = 0;
    for (const BulkFtsDoc& d : docs) bytes += static_cast<int64_t>(d.text.size() + d.stream.size());
    base::Status st = IndexBatch(lane, docs);
    // The texts are freed here, on this thread, not on the writer's.
    docs.clear();
    docs.shrink_to_fit();
    std::lock_guard lock(mu_);
    queued_bytes_ -= bytes;
    if (!st.ok() && failure_.ok()) {
      failure_ = st;
      // The queued batches are dropped and their bytes with them; the
      // batches other lanes are indexing still count until those lanes
      // take them off, so that the count never goes below zero.
      for (auto& l : lanes_) {
        for (const std::vector<BulkFtsDoc>& queued : l->queue) {
          for (const BulkFtsDoc& d : queued) queued_bytes_ -= static_cast<int64_t>(d.text.size() + d.stream.size());
        }
        l->queue.clear();
      }
    }
    cv_.notify_all();
    if (!failure_.ok()) return;
  }
  // The lane's last joins, then its database is complete: from here on the
  // lane only reads it, and the copy may read it too.
  base::Status written = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(lane.conn));
    TW_RETURN_IF_ERROR(lane.joins->Flush(lane.conn, "bulk_message_joins"));
    return tx.Commit();
  }();
  lane.joins.reset();
  {
    std::lock_guard lock(mu_);
    if (!written.ok()) {
      if (failure_.ok()) failure_ = base::Status::Wrap(written, "writing a lane's symbol joins");
      cv_.notify_all();
      return;
    }
    lane.tables_done = true;
  }
  cv_.notify_all();
  // The lane's runs become its one segment, whose pages go to its spool
  // for the copy into the index, which takes them as they come.
  base::Status st = lane.fts->Finish(lane.spool.get(), &lane.spool->records);
  lane.fts.reset();
  if (st.ok()) st = lane.spool->Close();
  {
    std::lock_guard lock(mu_);
    if (!st.ok() && failure_.ok()) failure_ = base::Status::Wrap(st, "merging a lane of the full-text index");
    lane.spool_done = true;
    lanes_ended_ = std::max(lanes_ended_, std::chrono::steady_clock::now());
  }
  cv_.notify_all();
}

base::Status BulkFtsBuilder::IndexBatch(Lane& lane, const std::vector<BulkFtsDoc>& docs) {
  sql::Conn& conn = lane.conn;
  TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(conn));
  TW_ASSIGN_OR_RETURN(sql::Stmt keys,
                      conn.Prepare("INSERT INTO bulk_search_keys (message_id, session_rowid, ordinal, "
                                   "searchable) VALUES (?, ?, ?, ?)"));
  for (const BulkFtsDoc& d : docs) {
    TW_RETURN_IF_ERROR(lane.fts->Add(d.id, d.text, d.stream));
    TW_RETURN_IF_ERROR(keys.BindAll({d.id, d.session_rowid, d.ordinal, d.searchable}));
    TW_RETURN_IF_ERROR(keys.Exec());
    // The symbols joined to its words, made here rather than on the writer;
    // the lane's lists are written out when large and when it ends.
    lane.joins->Add(d.id, MessageJoins(d.text));
  }
  if (lane.joins->bytes() >= JoinLists::kFlushBytes) TW_RETURN_IF_ERROR(lane.joins->Flush(conn, "bulk_message_joins"));
  return tx.Commit();
}

template <typename Pred>
base::Status BulkFtsBuilder::WaitForLanes(Pred pred) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !failure_.ok() || stopping_ || pred(); });
  if (!failure_.ok()) return failure_;
  if (stopping_) return base::Status::Error("the full-text builder was stopped");
  return base::Status::OK();
}

base::Status BulkFtsBuilder::CopySegment(Lane& lane, sql::Stmt& insert, int64_t shift, int writeback_fd,
                                         bool* any) {
  *any = false;
  std::vector<uint8_t> buf(kCopyChunk);
  size_t head = 0, tail = 0;  // the bytes of buf not yet inserted
  uint64_t read_to = 0;       // the file's offset of buf[tail]
  uint64_t since_writeback = 0;
  for (;;) {
    uint64_t published = 0;
    bool done = false;
    TW_RETURN_IF_ERROR(WaitForLanes([&] {
      published = lane.spooled;
      done = lane.spool_done;
      return published > read_to || done;
    }));
    while (read_to < published) {
      if (head > 0) {
        std::memmove(buf.data(), buf.data() + head, tail - head);
        tail -= head;
        head = 0;
      }
      // A record longer than the buffer.
      if (tail == buf.size()) buf.resize(buf.size() * 2);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size() - tail, published - read_to));
      TW_RETURN_IF_ERROR(lane.spool->ReadAt(read_to, buf.data() + tail, want));
      tail += want;
      read_to += want;
      for (;;) {
        const uint8_t* p = buf.data() + head;
        const uint8_t* const end = buf.data() + tail;
        uint64_t id = 0, n = 0;
        const int a = FtsReadLeb128(p, end, &id);
        const int b = a == 0 ? 0 : FtsReadLeb128(p + a, end, &n);
        if (b == 0 || n > static_cast<uint64_t>(end - p - a - b)) break;
        TW_RETURN_IF_ERROR(
            insert.BindAll({static_cast<int64_t>(id) + shift,
                            sql::Value::Blob(std::string_view(reinterpret_cast<const char*>(p + a + b),
                                                              static_cast<size_t>(n)))}));
        TW_RETURN_IF_ERROR(insert.Exec());
        head += static_cast<size_t>(a + b) + static_cast<size_t>(n);
        since_writeback += n;
        *any = true;
      }
      if (writeback_fd >= 0 && since_writeback >= kWritebackBytes) {
        (void)::sync_file_range(writeback_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        since_writeback = 0;
      }
    }
    if (done) break;
  }
  if (head != tail) return base::Status::Error("a lane's full-text segment ends inside a page");
  return base::Status::OK();
}

base::Status BulkFtsBuilder::WriteInto(std::string_view schema, int writeback_fd) {
  sql::Conn& conn = this->conn();
  for (std::string_view table : kFtsShadowTables)
    TW_RETURN_IF_ERROR(conn.ExecScript(fmt::format("DELETE FROM {}.{}", schema, table)));
  // Each lane's document sizes and search keys, once it indexed its last
  // document (it then only reads its file, as this does), while the lanes
  // merge. The lanes' files stay attached until the connection closes with
  // the builder.
  for (size_t i = 0; i < lanes_.size(); ++i) {
    Lane& l = *lanes_[i];
    TW_RETURN_IF_ERROR(WaitForLanes([&] { return l.tables_done; }));
    const std::string lane = LaneSchema(i);
    TW_RETURN_IF_ERROR(
        conn.Exec(fmt::format("ATTACH DATABASE ? AS {}", lane), {sql::ReadOnlyFileURI(l.path)}));
    TW_RETURN_IF_ERROR(conn.ExecScript(fmt::format(
        "INSERT INTO {0}.messages_fts_docsize (id, sz) SELECT id, sz FROM {1}.messages_fts_docsize ORDER "
        "BY id;"
        "INSERT INTO {0}.message_search_keys (message_id, session_rowid, ordinal, searchable, doc_size) "
        "SELECT k.message_id, k.session_rowid, k.ordinal, k.searchable, d.sz FROM {1}.bulk_search_keys k "
        "LEFT JOIN {1}.messages_fts_docsize d ON d.id = k.message_id ORDER BY k.message_id;"
        "INSERT INTO {0}.message_joins (j, first_id, last_id, ids) SELECT j, first_id, last_id, ids FROM "
        "{1}.bulk_message_joins ORDER BY j, first_id",
        schema, lane)));
  }
  // The lanes looked at every message the load wrote, and the load wrote
  // every message of the file.
  TW_RETURN_IF_ERROR(MarkJoinsComplete(conn, schema));
  if (writeback_fd >= 0) (void)::sync_file_range(writeback_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // The segments' pages, lane after lane, each as its lane's merge writes
  // them: a lane's one segment takes the id after those of the lanes before
  // it that have one.
  std::vector<uint64_t> offsets;
  std::vector<bool> paged;
  {
    TW_ASSIGN_OR_RETURN(sql::Stmt insert,
                        conn.PrepareUncached(fmt::format(
                            "INSERT INTO {}.messages_fts_data (id, block) VALUES (?, ?)", schema)));
    uint64_t offset = 0;
    for (auto& lane : lanes_) {
      offsets.push_back(offset);
      bool any = false;
      TW_RETURN_IF_ERROR(
          CopySegment(*lane, insert, static_cast<int64_t>(offset << kFtsSegidShift), writeback_fd, &any));
      paged.push_back(any);
      if (any) ++offset;
      // What SQLite has handed the file so far goes to the disk while the
      // next lane is copied, rather than all at the sync after the last.
      if (writeback_fd >= 0) (void)::sync_file_range(writeback_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  TW_RETURN_IF_ERROR(Finish());
  // The table's records and %_idx rows, every lane having ended.
  TW_RETURN_IF_ERROR(
      conn.ExecScript(fmt::format("INSERT INTO {}.messages_fts_config (k, v) SELECT k, v FROM "
                                  "{}.messages_fts_config WHERE k <> 'automerge'",
                                  schema, LaneSchema(0))));
  TW_ASSIGN_OR_RETURN(sql::Stmt idx,
                      conn.PrepareUncached(fmt::format(
                          "INSERT INTO {}.messages_fts_idx (segid, term, pgno) VALUES (?, ?, ?)", schema)));
  FtsStructure merged;
  std::vector<uint64_t> totals;
  bool any_totals = false;
  for (size_t i = 0; i < lanes_.size(); ++i) {
    const std::string lane = LaneSchema(i);
    const uint64_t offset = offsets[i];
    const FtsLaneIndex::Records& records = lanes_[i]->spool->records;
    std::optional<std::string> structure = records.structure;
    if (!structure) {
      TW_ASSIGN_OR_RETURN(structure, RecordOf(conn, lane, kFtsStructureId));
    }
    TW_ASSIGN_OR_RETURN(FtsStructure st, DecodeFtsStructure(structure.value_or("")));
    if (i == 0) merged.cookie = st.cookie;
    merged.write_counter += st.write_counter;
    uint64_t highest = 0;
    if (merged.levels.size() < st.levels.size()) merged.levels.resize(st.levels.size());
    for (size_t l = 0; l < st.levels.size(); ++l) {
      for (FtsSegment seg : st.levels[l]) {
        highest = std::max(highest, seg.id);
        seg.id += offset;
        if (seg.id >= (1u << 16)) return base::Status::Error("too many full-text segments to put together");
        merged.levels[l].push_back(seg);
      }
    }
    // The pages were moved by one segment id for each lane before with a
    // segment: the lane's structure must name its one segment, if it wrote
    // one, and nothing else.
    if (highest != (paged[i] ? 1 : 0))
      return base::Status::Error("a lane's full-text segments do not match its pages");
    std::optional<std::string> averages = records.averages;
    if (!averages) {
      TW_ASSIGN_OR_RETURN(averages, RecordOf(conn, lane, kFtsAveragesId));
    }
    if (averages) {
      TW_ASSIGN_OR_RETURN(std::vector<uint64_t> values, DecodeFtsAverages(*averages));
      if (totals.size() < values.size()) totals.resize(values.size());
      for (size_t v = 0; v < values.size(); ++v) totals[v] += values[v];
      any_totals = true;
    }
    for (const Spool::IdxRow& row : lanes_[i]->spool->idx_rows()) {
      TW_RETURN_IF_ERROR(idx.BindAll(
          {int64_t{row.segid} + static_cast<int64_t>(offset), sql::Value::Blob(row.term), row.pgno}));
      TW_RETURN_IF_ERROR(idx.Exec());
    }
  }
  if (any_totals) {
    std::string blob;
    for (uint64_t v : totals) FtsAppendVarint(blob, v);
    TW_RETURN_IF_ERROR(
        conn.Exec(fmt::format("INSERT INTO {}.messages_fts_data (id, block) VALUES (?, ?)", schema),
                  {kFtsAveragesId, sql::Value::Blob(blob)}));
  }
  const std::string structure = EncodeFtsStructure(merged);
  return conn.Exec(fmt::format("INSERT INTO {}.messages_fts_data (id, block) VALUES (?, ?)", schema),
                   {kFtsStructureId, sql::Value::Blob(structure)});
}

// ---- DB ----

base::Result<bool> BeginBulkLoad(DB& db) {
  DB::Impl& impl = db.impl();
  const std::string& path = db.Path();
  TokenGuard token(impl.token);
  if (!impl.created_by_open || impl.bulk_load_tried || impl.closed) return false;
  impl.bulk_load_tried = true;
  TW_ASSIGN_OR_RETURN(Lease lease, db.AcquireWriter());
  sql::Conn& conn = lease.conn();
  TW_ASSIGN_OR_RETURN(
      std::optional<int64_t> written,
      conn.QueryInt("SELECT EXISTS (SELECT 1 FROM messages) OR EXISTS (SELECT 1 FROM sessions)"));
  if (written.value_or(1) != 0) return false;

  auto bulk = std::make_unique<BulkLoadState>();
  {
    // Other processes that open the index wait until it is complete; when
    // one has it open already, the load is written the usual way.
    std::lock_guard lock(impl.index_lock_mu);
    if (impl.shared_hold) {
      if (!impl.index_lock.TryExclusive(path).ok()) return false;
      bulk->exclusive = true;
    }
  }

  base::Status st = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(std::optional<int64_t> fts,
                        conn.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                                      "name = 'messages_fts'"));
    bulk->has_fts = fts.value_or(0) > 0;
    if (bulk->has_fts) {
      TW_ASSIGN_OR_RETURN(bulk->fts_at_start, FtsFingerprint(conn, "main"));
      TW_ASSIGN_OR_RETURN(std::unique_ptr<BulkFtsBuilder> builder, BulkFtsBuilder::Start(path, db.env()));
      bulk->builder = std::move(builder);
    }
    TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(conn));
    TW_RETURN_IF_ERROR(
        conn.Exec("INSERT INTO stats (key, value) VALUES (?, 1) ON CONFLICT(key) DO UPDATE SET value = 1",
                  {kBulkLoadMarker}));
    return tx.Commit();
  }();
  if (!st.ok()) {
    if (bulk->exclusive) {
      std::lock_guard lock(impl.index_lock_mu);
      impl.index_lock.Downgrade();
    }
    base::Logf("db: bulk load of {} not started: {}", path, st.message());
    return false;
  }
  bulk->faults_at_start = conn.file_faults();
  impl.bulk_load = std::move(bulk);
  return true;
}

// Takes the file out of WAL mode for the load when the writer is the only
// connection that has it open (leaving WAL mode needs that): the idle
// readers and the version probe are closed first, and open again when next
// used (a reader opened meanwhile leaves the file's mode alone). The marker
// file is made durable before the first attempt and stays until the load
// completes. Returns whether the file left WAL mode; otherwise the batch
// writes with the log as usual.
bool DB::EnterLoadJournalLocked(sql::Conn& writer) {
  BulkLoadState& bulk = *impl_->bulk_load;
  std::shared_ptr<Pool> readers;
  std::shared_ptr<Checkpointer> checkpointer;
  {
    std::lock_guard lock(impl_->pools_mu);
    readers = impl_->reader;
    checkpointer = impl_->checkpointer;
  }
  // Without the log there is nothing to copy back: the checkpoints' thread
  // lets go of the file (and opens it again once the load has put the file
  // back in WAL mode).
  if (checkpointer != nullptr) checkpointer->Disconnect();
  if (readers == nullptr || readers->CloseIdle() != 0) return false;
  {
    std::lock_guard lock(impl_->probe_mu);
    impl_->probe_stmt.reset();
    if (impl_->probe) (void)impl_->probe->Close();
    impl_->probe.reset();
  }
  if (!bulk.marker_file) {
    base::Status st = WriteMarkerFile(env_, BulkLoadMarkerFile(path_));
    if (!st.ok()) {
      base::Logf("db: bulk load of {} keeps the write-ahead log: {}", path_, st.message());
      // A marker that stays (made, but not made durable) is removed at the end
      // like a durable one: an open that found it would build the completed
      // index again, losing what was written to it after the load.
      if (!base::RemoveIfExists(env_, BulkLoadMarkerFile(path_)).ok()) bulk.marker_file = true;
      bulk.journal_attempts = kBulkJournalAttempts;
      return false;
    }
    bulk.marker_file = true;
  }
  // A connection opened since (a parse worker's reader) keeps the file in
  // WAL mode: the next batch tries again. The journal of the mode chosen is
  // a file beside the index, made for each transaction and removed when it
  // commits: a write that fails is rolled back from it (one kept in memory
  // would be lost with the failure, leaving the pages the transaction had
  // written so far in the file).
  base::Result<std::string> mode = SetJournalMode(writer, "main", "DELETE");
  if (!mode.ok() || *mode != "delete") return false;
  // Syncing waits for the end of the load; the pages read back come from the
  // page cache, not through the memory map, which would keep them resident.
  base::Status st = writer.ExecScript("PRAGMA synchronous = OFF; PRAGMA mmap_size = 0");
  if (!st.ok()) base::Logf("db: bulk load of {}: {}", path_, st.message());
  base::Result<base::UniqueFd> file = env_.Open(path_, O_RDONLY, 0);
  if (file.ok()) bulk.file = std::move(file).value();
  return true;
}

// After the load's last write: a file written without syncing is made
// durable on disk and put back in WAL mode. When that cannot be done (a
// reader inside a read transaction for the whole busy timeout, or no room
// for the change), the writer journals to disk, syncing, from here on, and a
// later completion tries WAL mode again. The marker file stays.
base::Status DB::LeaveLoadJournalLocked(sql::Conn& writer, BulkLoadState& bulk) {
  if (!bulk.rollback_journal) return base::Status::OK();
  if (!bulk.synced) {
    TW_RETURN_IF_ERROR(SyncPath(env_, path_, O_RDONLY));
    bulk.file.reset();
    TW_RETURN_IF_ERROR(writer.ExecScript("PRAGMA synchronous = NORMAL; PRAGMA mmap_size = 268435456"));
    bulk.synced = true;
  }
  base::Result<std::string> mode = SetJournalMode(writer, "main", "WAL");
  if (mode.ok() && *mode == "wal") {
    bulk.rollback_journal = false;
    return base::Status::OK();
  }
  base::Logf("db: the index {} stays out of WAL mode for now: {}", path_,
             mode.ok() ? "the file is busy" : mode.status().message());
  TW_ASSIGN_OR_RETURN(std::string fallback, SetJournalMode(writer, "main", "DELETE"));
  if (fallback != "delete") return base::Status::Error("the index's journal could not be put back on disk");
  return base::Status::OK();
}

// The file is complete and durable: the marker file goes, and with it the
// load (its hold of the index lock back to shared).
base::Status DB::EndLoadLocked(BulkLoadState& bulk) {
  if (bulk.marker_file) {
    TW_RETURN_IF_ERROR(RemoveMarkerFile(env_, BulkLoadMarkerFile(path_)));
    bulk.marker_file = false;
  }
  if (bulk.exclusive) {
    std::lock_guard lock(impl_->index_lock_mu);
    impl_->index_lock.Downgrade();
    bulk.exclusive = false;
  }
  return base::Status::OK();
}

base::Status DB::CompleteFromStoredRowsLocked(sql::Conn& writer, BulkLoadState& bulk) {
  // This read also rolls back a transaction whose write failed, should its
  // journal still be beside the file.
  TW_ASSIGN_OR_RETURN(std::optional<int64_t> marker,
                      writer.QueryInt("SELECT value FROM stats WHERE key = ?", {kBulkLoadMarker}));
  TW_RETURN_IF_ERROR(LeaveLoadJournalLocked(writer, bulk));
  if (marker.value_or(0) != 0) {
    // The marker goes in a durable transaction; with a full-text table, the
    // table is rebuilt and every key written again from the stored rows
    // first (without one, the batches keyed their messages). (The level may
    // not change inside a transaction.)
    TW_RETURN_IF_ERROR(writer.ExecScript("PRAGMA synchronous = FULL"));
    base::Status committed = [&]() -> base::Status {
      TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(writer));
      if (bulk.has_fts) {
        TW_RETURN_IF_ERROR(writer.Exec(schema::kFtsRebuild));
        TW_RETURN_IF_ERROR(FillSearchKeysStep(writer, 0));
      }
      TW_RETURN_IF_ERROR(writer.Exec("DELETE FROM stats WHERE key = ?", {kBulkLoadMarker}));
      return tx.Commit();
    }();
    (void)writer.ExecScript("PRAGMA synchronous = NORMAL");
    TW_RETURN_IF_ERROR(committed);
  }
  return EndLoadLocked(bulk);
}

bool BulkLoadIncomplete(DB& db) {
  DB::Impl& impl = db.impl();
  TokenGuard token(impl.token);
  return impl.bulk_load_incomplete;
}

bool BulkLoading(DB& db) {
  DB::Impl& impl = db.impl();
  TokenGuard token(impl.token);
  return impl.bulk_load != nullptr;
}

std::shared_ptr<BulkFtsBuilder> BulkFtsBuilderLocked(DB& db) {
  DB::Impl& impl = db.impl();
  return impl.bulk_load != nullptr ? impl.bulk_load->builder : nullptr;
}

base::Status FinishBulkLoad(DB& db) {
  TokenGuard token(db.impl().token);
  return db.FinishBulkLoadLocked();
}

// Completes the file: the full-text table and the search keys copied in
// from the builder (or, when a write of the load failed, the builder failed
// or the table changed under the load, made again from the rows), and the
// marker removed, each made durable before the next. Every index of the
// tables is kept up row by row during the load: a secondary index made here
// instead would read the whole messages table back, which by then, written
// once and never read, the kernel's page cache has mostly let go of.
base::Status DB::FinishBulkLoadLocked() {
  if (impl_->bulk_load == nullptr)
    return impl_->bulk_load_incomplete ? IndexIncompleteError(impl_->bulk_load_failure) : base::Status::OK();
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  std::unique_ptr<BulkLoadState> bulk = std::move(impl_->bulk_load);
  base::Status st = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(Lease lease, AcquireWriter());
    sql::Conn& conn = lease.conn();
    // After a failed write the copy is not tried: the lanes' files hold as
    // much as the full-text index they would give, and the disk that had no
    // room for a batch has little for both.
    const bool faulted = conn.file_faults() != bulk->faults_at_start;
    if (bulk->builder != nullptr && !faulted) {
      // The lanes merge their runs while the copy takes their segments'
      // pages; it waits for the last lane, and fails with a lane's failure.
      bulk->builder->EndInput();
      base::Status copied =
          CopyBulkFullText(*bulk->builder, bulk->fts_at_start, bulk->rollback_journal, bulk->file.get());
      const double lanes_s =
          copied.ok() ? std::chrono::duration<double>(bulk->builder->lanes_ended() - started).count() : 0;
      bulk->builder.reset();
      if (copied.ok()) {
        const double copy_s = seconds();
        TW_RETURN_IF_ERROR(LeaveLoadJournalLocked(conn, *bulk));
        TW_RETURN_IF_ERROR(EndLoadLocked(*bulk));
        const double total_s = seconds();
        base::Logf(
            "db: bulk load of {} complete in {:.2f}s (full-text lanes {:.2f}s, the copy after them {:.2f}s, "
            "made durable {:.2f}s)",
            path_, total_s, lanes_s, copy_s - lanes_s, total_s - copy_s);
        return base::Status::OK();
      }
      base::Logf("db: bulk load: the full-text index is made from the stored rows: {}", copied.message());
    }
    bulk->builder.reset();
    return CompleteFromStoredRowsLocked(conn, *bulk);
  }();
  if (!st.ok()) {
    // The marker stays: CompleteIncompleteIndex tries again, and the next
    // open builds the file again.
    base::Logf("db: bulk load of {} could not be completed: {}", path_, st.message());
    impl_->bulk_load_incomplete = true;
    impl_->bulk_load_failure = base::Status::Wrap(st, "completing the index of the first sync");
    bulk->builder.reset();
    bulk->file.reset();
    impl_->incomplete_load = std::move(bulk);
    return impl_->bulk_load_failure;
  }
  return base::Status::OK();
}

base::Status CompleteIncompleteIndex(DB& db) {
  DB::Impl& impl = db.impl();
  TokenGuard token(impl.token);
  if (!impl.bulk_load_incomplete || impl.closed) return base::Status::OK();
  base::Status st = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(Lease lease, db.WriterPool()->Acquire());
    return db.CompleteFromStoredRowsLocked(lease.conn(), *impl.incomplete_load);
  }();
  if (!st.ok()) {
    impl.bulk_load_failure = base::Status::Wrap(st, "completing the index of the first sync");
    return IndexIncompleteError(impl.bulk_load_failure);
  }
  impl.bulk_load_incomplete = false;
  impl.bulk_load_failure = base::Status::OK();
  impl.incomplete_load.reset();
  base::Logf("db: the index {} was completed from the rows its first sync had written", db.Path());
  return base::Status::OK();
}

// The builder's full-text table and keys into the index, in one durable
// transaction on the builder's connection, which also removes the marker.
// REQUIRES: the write token (the writer is idle), the builder's input ended
// (its lanes may still be merging; the copy waits for them).
base::Status DB::CopyBulkFullText(BulkFtsBuilder& builder, const std::string& fts_at_start,
                                  bool rollback_journal, int writeback_fd) {
  sql::Conn& conn = builder.conn();
  base::Status st = conn.Exec("ATTACH DATABASE ? AS bulk_index", {sql::ReadWriteFileURI(path_)});
  if (!st.ok()) return base::Status::Wrap(st, "attaching the index");
  st = [&]() -> base::Status {
    // Written as the load's batches were, the load syncing the file at its
    // end, unless the file went back to WAL mode meanwhile (a connection of
    // another process that opened it to write).
    TW_ASSIGN_OR_RETURN(sql::Stmt mode, conn.PrepareUncached("PRAGMA bulk_index.journal_mode"));
    TW_ASSIGN_OR_RETURN(bool row, mode.Step());
    const bool wal = row && mode.Text(0) == "wal";
    mode.Reset();
    if (rollback_journal && !wal) {
      TW_ASSIGN_OR_RETURN(std::string set, SetJournalMode(conn, "bulk_index", "DELETE"));
      if (set != "delete") return base::Status::Error("the index left the load's journal mode");
      TW_RETURN_IF_ERROR(conn.ExecScript("PRAGMA bulk_index.synchronous = OFF"));
    } else {
      TW_RETURN_IF_ERROR(conn.ExecScript("PRAGMA bulk_index.synchronous = FULL"));
    }
    // Every key names a message a committed batch of the load inserted, and
    // still there: the batches never delete messages, any other write of
    // this handle ends the load before it writes, and a delete by another
    // process reaches the full-text table through its trigger, which the
    // fingerprint below finds. Checking each key against messages, a lookup
    // per key through the whole table, is left out of the copy.
    TW_RETURN_IF_ERROR(conn.ExecScript("PRAGMA foreign_keys = OFF"));
    TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(conn));
    TW_ASSIGN_OR_RETURN(std::string now, FtsFingerprint(conn, "bulk_index"));
    if (now != fts_at_start)
      return base::Status::Error("the index's full-text table changed during the load");
    TW_RETURN_IF_ERROR(builder.WriteInto("bulk_index", writeback_fd));
    TW_RETURN_IF_ERROR(conn.Exec("DELETE FROM bulk_index.stats WHERE key = ?", {kBulkLoadMarker}));
    return tx.Commit();
  }();
  (void)conn.ExecScript("PRAGMA foreign_keys = ON");
  (void)conn.ExecScript("DETACH DATABASE bulk_index");
  return st;
}

}  // namespace tarnwick::db
