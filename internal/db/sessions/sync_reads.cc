/*
 * Answers questions about stored sessions from the reader pool, one at a time or for a whole pass.
 * Each database read takes a share of the pool, leases a connection and steps a statement, and a
 * missing pool is reported as a closed database. For a pass, LoadStoredFileFacts copies all rows
 * into a StoredFileFacts: keep() places their text in blocks, the rows hold views into those, and
 * index() builds the id and path tables once the last row is in. ById and ByPath then search these
 * tables without the database.
 */
#include "internal/db/sessions/sync_reads.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "internal/db/db.h"
#include "internal/db/schema.h"
#include "internal/db/sql/pool.h"
#include "internal/parser/response_usage.h"

namespace tarnwick::db {

base::Result<std::optional<std::string>> StoredSessionProject(DB& db, std::string_view id) {
  // The local share keeps the pool alive for the lease, which is declared later and so destroyed
  // first.
  std::shared_ptr<Pool> pool = db.Reader();
  if (pool == nullptr) return sql::kErrDatabaseClosed;
  TW_ASSIGN_OR_RETURN(Lease lease, pool->Acquire());
  TW_ASSIGN_OR_RETURN(
      sql::Stmt stmt,
      lease.conn().Prepare("SELECT project FROM sessions WHERE id = ?"));
  TW_RETURN_IF_ERROR(stmt.BindAll({id}));
  TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.Text(0));
}

namespace {

// The rows' text goes into blocks of this size; a longer text gets a block
// of its own.
constexpr size_t kFactsBlock = 64 * 1024;

// Works as a remainder because the number of slots is a power of two and `mask` is one less.
size_t factsSlot(std::string_view key, size_t mask) { return std::hash<std::string_view>{}(key) & mask; }

}  // namespace

// Copies the text because a column's text lasts only until the statement steps on. The returned
// views survive a move of the object: the blocks stay where they are on the heap and just their
// owners move.
std::string_view StoredFileFacts::keep(std::string_view text) {
  if (text.empty()) return {};
  // The cut is a quarter block, 16,384 bytes. A longer text leaves the block being filled as it
  // is, and opening a new block for a shorter one wastes less than 16,384 bytes of the old.
  if (text.size() > kFactsBlock / 4) {
    blocks_.push_back(std::make_unique<char[]>(text.size()));
    std::memcpy(blocks_.back().get(), text.data(), text.size());
    return {blocks_.back().get(), text.size()};
  }
  if (text.size() > block_left_) {
    blocks_.push_back(std::make_unique<char[]>(kFactsBlock));
    block_at_ = blocks_.back().get();
    block_left_ = kFactsBlock;
  }
  char* at = block_at_;
  std::memcpy(at, text.data(), text.size());
  block_at_ += text.size();
  block_left_ -= text.size();
  return {at, text.size()};
}

void StoredFileFacts::index() {
  // At least twice as many slots as rows, so a probe is sure to meet an empty slot and end. With
  // 508 rows the doubling stops at 1024, the first size not below 1016.
  size_t slots = 16;
  while (slots < rows_.size() * 2) slots *= 2;
  const size_t mask = slots - 1;
  by_id_.assign(slots, 0);
  by_path_.assign(slots, 0);
  for (uint32_t i = 0; i < rows_.size(); ++i) {
    Stored& r = rows_[i];
    // Ids are the table's key; were one there twice, the first row read
    // would answer, as a map filled in order keeps its first entry.
    for (size_t s = factsSlot(r.id, mask);; s = (s + 1) & mask) {
      if (by_id_[s] == 0) {
        by_id_[s] = i + 1;
        break;
      }
      if (rows_[by_id_[s] - 1].id == r.id) break;
    }
    // Left out of the path table, so a lookup of "" does not find rows whose path is NULL.
    if (!r.has_path) continue;
    for (size_t s = factsSlot(r.path, mask);; s = (s + 1) & mask) {
      if (by_path_[s] == 0) {
        by_path_[s] = i + 1;
        break;
      }
      Stored& held = rows_[by_path_[s] - 1];
      if (held.path != r.path) continue;
      // The larger mtime takes the slot, and its own `tied` is still false, so an older tie no
      // longer counts. With mtimes 50, 50, 60 the second row marks the first as tied and the third
      // replaces it.
      if (r.row.mtime > held.row.mtime) {
        by_path_[s] = i + 1;
      } else if (r.row.mtime == held.row.mtime) {
        held.tied = true;
      }
      break;
    }
  }
}

const StoredFileFacts::Stored* StoredFileFacts::find(const std::vector<uint32_t>& slots, std::string_view key,
                                                     bool by_path) const {
  // Empty until index() has run; the mask would otherwise wrap round. After index() there are at
  // least 16 slots, even with no rows.
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t s = factsSlot(key, mask);; s = (s + 1) & mask) {
    if (slots[s] == 0) return nullptr;
    const Stored& r = rows_[slots[s] - 1];
    if ((by_path ? r.path : r.id) == key) return &r;
  }
}

const StoredFileFacts::Row* StoredFileFacts::ById(std::string_view id) const {
  const Stored* r = find(by_id_, id, false);
  return r != nullptr ? &r->row : nullptr;
}

const StoredFileFacts::Row* StoredFileFacts::ByPath(std::string_view path) const {
  const Stored* r = find(by_path_, path, true);
  return r != nullptr && !r->tied ? &r->row : nullptr;
}

base::Result<StoredFileFacts> LoadStoredFileFacts(DB& db) {
  std::shared_ptr<Pool> pool = db.Reader();
  if (pool == nullptr) return sql::kErrDatabaseClosed;
  TW_ASSIGN_OR_RETURN(Lease lease, pool->Acquire());
  constexpr std::string_view kColumns = "SELECT id, file_path, file_size, file_mtime, file_hash, project ";
  // Through the index of the small columns (made by the open), else the
  // table itself.
  base::Result<sql::Stmt> indexed =
      lease.conn().Prepare(std::string(kColumns) + "FROM sessions INDEXED BY idx_sessions_scan WHERE " +
                           std::string(schema::kSessionsScanCondition));
  // Preparing with INDEXED BY fails when the index does not exist, and that failure selects the
  // plain scan. If this one fails too, its error is the one returned.
  if (!indexed.ok()) indexed = lease.conn().Prepare(std::string(kColumns) + "FROM sessions");
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt, std::move(indexed));
  StoredFileFacts out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    // The reference holds for this round because keep() adds blocks, not rows. Later growth of
    // `rows_` moves the row, but its views point into the blocks.
    StoredFileFacts::Stored& r = out.rows_.emplace_back();
    r.row.size = stmt.Int(2);
    r.row.mtime = stmt.Int(3);
    r.row.hash = out.keep(stmt.TextView(4));
    r.row.project = out.keep(stmt.TextView(5));
    r.has_path = !stmt.IsNull(1);
    if (r.has_path) r.path = out.keep(stmt.TextView(1));
    r.row.path = r.path;
    r.id = out.keep(stmt.TextView(0));
  }
  out.index();
  return out;
}

base::Result<std::unordered_map<std::string, int64_t>> StoredResponseOutputs(
    DB& db, std::string_view id, std::span<const ResponseIds> responses) {
  std::unordered_map<std::string, int64_t> out;
  if (responses.empty()) return out;
  std::shared_ptr<Pool> pool = db.Reader();
  if (pool == nullptr) return sql::kErrDatabaseClosed;
  TW_ASSIGN_OR_RETURN(Lease lease, pool->Acquire());
  // The message ids go into one IN list per 500; the request id is matched
  // on the rows found.
  std::vector<std::string> ids;
  for (const ResponseIds& r : responses) {
    if (!r.first.empty()) ids.push_back(r.first);
  }
  // Without repeats an id falls into a single batch, so MAX sees all its rows at once and a later
  // batch cannot overwrite the entry.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Bounds the parameters of one statement to 501 with the session id. 1200 ids run as 500, 500
  // and 200.
  constexpr size_t kBatch = 500;
  for (size_t begin = 0; begin < ids.size(); begin += kBatch) {
    const size_t end = std::min(ids.size(), begin + kBatch);
    std::string sql =
        "SELECT claude_message_id, claude_request_id, MAX(output_tokens) FROM messages WHERE session_id = ? "
        "AND has_output_tokens != 0 AND claude_message_id IN (";
    std::vector<sql::Value> args;
    args.reserve(end - begin + 1);
    args.emplace_back(id);
    for (size_t i = begin; i < end; ++i) {
      sql += i == begin ? "?" : ", ?";
      args.emplace_back(std::string_view(ids[i]));
    }
    sql += ") GROUP BY claude_message_id, claude_request_id";
    TW_ASSIGN_OR_RETURN(sql::Stmt stmt, lease.conn().Prepare(sql));
    TW_RETURN_IF_ERROR(stmt.BindAll(args));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) break;
      // Rows come per pair of message and request id, so one message id can give several. A row
      // for which no key can be formed is skipped.
      std::optional<std::string> key = parser::ResponseUsageKey(stmt.Text(0), stmt.Text(1));
      if (key) out[*key] = stmt.Int(2);
    }
  }
  return out;
}

// Without an assistant message the subquery is NULL, which equals no message id, so the list is
// empty. A result counts as stored when either its length or its text says so; COALESCE keeps a
// NULL in one from hiding the other.
base::Result<std::vector<StoredCall>> StoredLastReplyCalls(DB& db, std::string_view id) {
  std::shared_ptr<Pool> pool = db.Reader();
  if (pool == nullptr) return sql::kErrDatabaseClosed;
  TW_ASSIGN_OR_RETURN(Lease lease, pool->Acquire());
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt, lease.conn().Prepare(R"sql(
SELECT COALESCE(t.tool_use_id, ''), COALESCE(t.result_content_length, 0) > 0 OR COALESCE(t.result_content, '') != ''
FROM tool_calls t
WHERE t.message_id = (SELECT id FROM messages WHERE session_id = ? AND role = 'assistant'
                      ORDER BY ordinal DESC LIMIT 1)
ORDER BY t.id)sql"));
  TW_RETURN_IF_ERROR(stmt.BindAll({id}));
  std::vector<StoredCall> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    out.push_back(StoredCall{stmt.Text(0), stmt.Int(1) != 0});
  }
  return out;
}

}  // namespace tarnwick::db
