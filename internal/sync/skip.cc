// The skip cache: sources that gave nothing to write, remembered with the
// modification time (local) or S3 fingerprint (remote) at which that was
// found, and the stored-facts tests against the sessions table.
//
// Locks: skip_mu_ guards both maps; lookups take the read side for the
// lookup alone, changes the write side. The index's write token is never
// taken while skip_mu_ is held.
#include <mutex>
#include <shared_mutex>

#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"
#include "internal/db/sql/sqlite.h"
#include "internal/parser/discovery.h"
#include "internal/parser/provider.h"
#include "internal/sync/internal.h"

namespace tarnwick::sync {

// ---- Table operations ---------------------------------------------------------

namespace {

// The table keeps, beside its entries, the key of the set of agents the build
// that wrote it could parse, in a row whose path is empty (no source has an
// empty path, and builds that know nothing of the row never look it up). A
// source skipped by a build that could not parse its agent must be parsed by
// one that can: entries written under another key, or under none, are
// dropped when the table is loaded.
constexpr std::string_view kParsersKeyPath = "";

using SkippedRows = std::map<std::string, int64_t>;

// Every row of the table, the parsed-agent key's included.
base::Result<SkippedRows> readSkippedRows(db::sql::Conn& conn) {
  SkippedRows out;
  auto stmt = conn.Prepare("SELECT file_path, file_mtime FROM skipped_files");
  if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "loading skipped files");
  for (;;) {
    base::Result<bool> row = stmt->Step();
    if (!row.ok()) return row.status();
    if (!*row) break;
    out[stmt->Text(0)] = stmt->Int(1);
  }
  return out;
}

}  // namespace

base::Result<std::map<std::string, int64_t>> LoadSkippedFiles(db::DB& db) {
  auto lease = db.Reader()->Acquire();
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "loading skipped files");
  TW_ASSIGN_OR_RETURN(SkippedRows out, readSkippedRows(lease->conn()));
  auto key = out.find(std::string(kParsersKeyPath));
  const bool same_parsers = key != out.end() && key->second == parser::ParsedAgentSetKey();
  if (key != out.end()) out.erase(key);
  if (!same_parsers && !out.empty()) {
    base::Logf("skip cache: {} entries written by a build that parsed other agents; parsing them again",
               out.size());
    out.clear();
  }
  return out;
}

base::Status ReplaceSkippedFiles(db::DB& db, const std::map<std::string, int64_t>& entries) {
  SkippedRows wanted = entries;
  wanted[std::string(kParsersKeyPath)] = parser::ParsedAgentSetKey();
  return db.Update([&](db::sql::Tx& tx) -> base::Status {
    // A table that already holds these rows is left as it is: a pass that
    // changed nothing then writes nothing (no log frame, no sync of the
    // file, and the readers' page caches stay valid).
    base::Result<SkippedRows> held = readSkippedRows(tx.conn());
    if (held.ok() && *held == wanted) return base::Status::OK();
    base::Status st = tx.Exec("DELETE FROM skipped_files");
    if (!st.ok()) return base::Status::Wrap(st, "clearing skipped files");
    auto stmt = tx.Prepare("INSERT INTO skipped_files (file_path, file_mtime) VALUES (?, ?)");
    if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "prepare");
    st = stmt->BindAll({std::string(kParsersKeyPath), parser::ParsedAgentSetKey()});
    if (st.ok()) st = stmt->Exec();
    if (!st.ok()) return base::Status::Wrap(st, "recording the parsed agents");
    for (const auto& [path, mtime] : entries) {
      if (path == kParsersKeyPath) continue;
      stmt->Reset();
      base::Status bound = stmt->BindAll({path, mtime});
      if (bound.ok()) bound = stmt->Exec();
      if (!bound.ok()) return base::Wrapf(bound, "inserting skipped file {}", path);
    }
    return base::Status::OK();
  });
}

base::Status DeleteSkippedFile(db::DB& db, const std::string& path) {
  return db.Update(
      [&](db::sql::Tx& tx) { return tx.Exec("DELETE FROM skipped_files WHERE file_path = ?", {path}); });
}

// ---- Map tests ---------------------------------------------------------------------

bool Engine::localSkipCached(const std::string& path, int64_t mtime) const {
  std::shared_lock lock(skip_mu_);
  auto it = skip_cache_.find(path);
  return it != skip_cache_.end() && it->second == mtime;
}

bool Engine::remoteSkipCached(const std::string& uri, const std::string& fingerprint) const {
  if (fingerprint.empty()) return false;
  std::shared_lock lock(skip_mu_);
  auto it = remote_skip_cache_.find(uri);
  return it != remote_skip_cache_.end() && !it->second.empty() && it->second == fingerprint;
}

bool Engine::providerSkipCached(const std::string& path, const parser::SourceFingerprint& fp) const {
  if (path.empty()) return false;
  if (parser::IsS3URI(path)) return remoteSkipCached(path, fp.hash);
  if (fp.mtime_ns == 0) return false;
  return localSkipCached(path, fp.mtime_ns);
}

// ---- Stored-facts tests ---------------------------------------------------------------

bool Engine::shouldSkipProviderSource(const std::string& path, const parser::SourceFingerprint& fp) const {
  if (path.empty()) return false;
  std::optional<db::SourceFileInfo> stored = db_->GetFileSourceInfoByPath(path);
  if (!stored) return false;
  if (!fp.hash.empty() && fp.hash == stored->hash) return true;
  if (fp.size == stored->size && fp.mtime_ns == stored->mtime) return fp.hash.empty() || stored->hash.empty();
  return false;
}

bool Engine::shouldSkipRemote(const std::string& uri, int64_t size, int64_t mtime,
                              const std::string& fingerprint) const {
  std::optional<db::SourceFileInfo> stored = db_->GetFileSourceInfoByPath(uri);
  if (!stored) return false;
  return stored->size == size && stored->mtime == mtime &&
         (fingerprint.empty() || fingerprint == stored->hash);
}

bool Engine::shouldSkipFile(const std::string& session_id, int64_t size, int64_t mtime) const {
  std::optional<db::SourceFileInfo> stored = db_->GetSessionFileInfo(session_id);
  return stored && stored->size == size && stored->mtime == mtime;
}

bool Engine::shouldSkipByPathSizeMtime(const std::string& path, int64_t size, int64_t mtime) const {
  std::optional<db::SourceFileInfo> stored = db_->GetFileInfoByPath(path);
  return stored && stored->size == size && stored->mtime == mtime;
}

// ---- Changes ----------------------------------------------------------------------------

void Engine::cacheSourceSkip(const std::string& path, int64_t mtime, const std::string& fingerprint) {
  sync_mu_.AssertHeld();
  if (parser::IsS3URI(path)) {
    if (fingerprint.empty()) return;
    std::unique_lock lock(skip_mu_);
    remote_skip_cache_[path] = fingerprint;
    return;
  }
  if (mtime != 0) cacheSkip(path, mtime);
}

void Engine::cacheSkip(const std::string& path, int64_t mtime) {
  sync_mu_.AssertHeld();
  std::unique_lock lock(skip_mu_);
  skip_cache_[path] = mtime;
}

void Engine::clearSkip(const std::string& path) {
  sync_mu_.AssertHeld();
  bool in_table = false;
  {
    std::unique_lock lock(skip_mu_);
    skip_cache_.erase(path);
    remote_skip_cache_.erase(path);
    in_table = skip_table_paths_.erase(path) > 0;
  }
  // Only a path the table may hold costs a write: a cold sync would
  // otherwise issue one delete per written source. The table's paths are
  // known exactly (loaded at start, replaced by every persist). A failed
  // delete is ignored; the next persist rewrites the table without it.
  if (in_table) (void)DeleteSkippedFile(*db_, path);
}

int64_t Engine::persistSkipCache() {
  sync_mu_.AssertHeld();
  std::map<std::string, int64_t> copy;
  {
    std::shared_lock lock(skip_mu_);
    copy = skip_cache_;
  }
  base::Status st = ReplaceSkippedFiles(*db_, copy);
  if (!st.ok()) {
    base::Logf("persisting skip cache: {}", st.message());
  } else {
    std::unique_lock lock(skip_mu_);
    skip_table_paths_.clear();
    for (const auto& entry : copy) skip_table_paths_.insert(entry.first);
  }
  return static_cast<int64_t>(copy.size());
}

std::map<std::string, int64_t> Engine::SkipCacheSnapshot() const {
  std::shared_lock lock(skip_mu_);
  return skip_cache_;
}

}  // namespace tarnwick::sync
