#include "internal/db/sessions/sync_reads.h"

#include <algorithm>

#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/parser/response_usage.h"

namespace tarnwick::db {

base::Result<std::optional<std::string>> StoredSessionProject(DB& db, std::string_view id) {
  std::shared_ptr<Pool> pool = db.Reader();
  if (pool == nullptr) return base::Status::Error("database is closed");
  TW_ASSIGN_OR_RETURN(Lease lease, pool->Acquire());
  TW_ASSIGN_OR_RETURN(
      sql::Stmt stmt,
      lease.conn().Prepare("SELECT project FROM sessions WHERE id = ?"));
  TW_RETURN_IF_ERROR(stmt.BindAll({id}));
  TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.Text(0));
}

base::Result<StoredFileFacts> LoadStoredFileFacts(DB& db) {
  std::shared_ptr<Pool> pool = db.Reader();
  if (pool == nullptr) return base::Status::Error("database is closed");
  TW_ASSIGN_OR_RETURN(Lease lease, pool->Acquire());
  TW_ASSIGN_OR_RETURN(sql::Stmt stmt,
                      lease.conn().Prepare("SELECT id, file_path, file_size, file_mtime, file_hash, project "
                                           "FROM sessions"));
  StoredFileFacts out;
  // Per path: the newest row, and whether another row has the same mtime.
  std::unordered_map<std::string, std::pair<StoredFileFacts::Row, bool>> newest;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    StoredFileFacts::Row r;
    r.size = stmt.Int(2);
    r.mtime = stmt.Int(3);
    r.hash = stmt.Text(4);
    r.project = stmt.Text(5);
    if (!stmt.IsNull(1)) {
      auto [it, fresh] = newest.try_emplace(stmt.Text(1), r, false);
      if (!fresh) {
        if (r.mtime > it->second.first.mtime) {
          it->second = {r, false};
        } else if (r.mtime == it->second.first.mtime) {
          it->second.second = true;
        }
      }
    }
    out.by_id.emplace(stmt.Text(0), std::move(r));
  }
  out.by_path.reserve(newest.size());
  for (auto& [path, entry] : newest) {
    if (entry.second) {
      out.by_path.emplace(path, std::nullopt);
    } else {
      out.by_path.emplace(path, std::move(entry.first));
    }
  }
  return out;
}

base::Result<std::unordered_map<std::string, int64_t>> StoredResponseOutputs(
    DB& db, std::string_view id, std::span<const ResponseIds> responses) {
  std::unordered_map<std::string, int64_t> out;
  if (responses.empty()) return out;
  std::shared_ptr<Pool> pool = db.Reader();
  if (pool == nullptr) return base::Status::Error("database is closed");
  TW_ASSIGN_OR_RETURN(Lease lease, pool->Acquire());
  // The message ids go into one IN list per 500; the request id is matched
  // on the rows found.
  std::vector<std::string> ids;
  for (const ResponseIds& r : responses) {
    if (!r.first.empty()) ids.push_back(r.first);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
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
      std::optional<std::string> key = parser::ResponseUsageKey(stmt.Text(0), stmt.Text(1));
      if (key) out[*key] = stmt.Int(2);
    }
  }
  return out;
}

base::Result<std::vector<StoredCall>> StoredLastReplyCalls(DB& db, std::string_view id) {
  std::shared_ptr<Pool> pool = db.Reader();
  if (pool == nullptr) return base::Status::Error("database is closed");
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
