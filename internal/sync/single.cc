// Operations on one stored session by its id: where its source lives now
// (FindSourceFile) and re-reading that one source (SyncSingleSession). Both
// hold the sync lock from start to end, so they never overlap another sync.
//
// For the agents that keep their sessions in a database of their own, a
// session the provider cannot locate is looked up in the agent's database
// files directly (with the readers' own lookups), and the first session a
// database yields is written.
#include <set>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/db/sessions/source_writes.h"
#include "internal/parser/devin/devin.h"
#include "internal/parser/discovery.h"
#include "internal/parser/mastracode/mastracode.h"
#include "internal/parser/opencode/opencode.h"
#include "internal/parser/project.h"
#include "internal/parser/warp/warp.h"
#include "internal/sync/internal.h"
#include "internal/sync/sync_ops.h"

namespace tarnwick::sync {

namespace {

std::string stripPrefix(std::string_view id, std::string_view prefix) {
  if (!prefix.empty() && id.starts_with(prefix)) id.remove_prefix(prefix.size());
  return std::string(id);
}

// The project to give a session that is re-parsed on its own.
std::string singleSessionProjectHint(db::DB& db, const AgentDirs& dirs, std::string_view agent,
                                     const std::string& session_id, const std::string& path,
                                     const std::string& hint) {
  if (!hint.empty()) return hint;
  auto stored = db.GetSession(base::Context::Background(), session_id);
  if (stored.ok() && *stored && !(*stored)->project.empty() &&
      !parser::NeedsProjectReparse((*stored)->project)) {
    return (*stored)->project;
  }
  if (agent == parser::kAgentIflow) return base::BaseName(base::DirName(path));
  if (agent == parser::kAgentClaude) {
    if (parser::IsS3URI(path)) return "unknown";
    return base::BaseName(base::DirName(path));
  }
  if (agent == parser::kAgentCursor) {
    auto roots = dirs.find(std::string(parser::kAgentCursor));
    if (roots != dirs.end()) {
      for (const std::string& root : roots->second) {
        std::optional<std::string> rel = isUnder(root, path);
        if (!rel) continue;
        std::optional<std::string> project_dir = parseCursorTranscriptRelPath(*rel);
        if (!project_dir) continue;
        std::string decoded = parser::DecodeCursorProjectDir(*project_dir);
        if (!decoded.empty()) return decoded;
      }
    }
    return "unknown";
  }
  if (agent == parser::kAgentKimi) return base::BaseName(base::DirName(base::DirName(path)));
  return hint;
}

// One agent of the database-backed family.
struct DBFallback {
  std::string_view agent;
  std::string_view prefix;
  // Database files derived from one configured directory.
  std::vector<std::string> (*paths)(const std::string& dir);
  // Whether "no database was tried" has a text of its own.
  bool reports_missing_db;
};

std::vector<std::string> openCodeDBPaths(const std::string& dir) {
  // Tried whether it exists or not: a missing file is the reader's error.
  return {base::JoinPath(dir, "opencode.db")};
}

std::vector<std::string> foundDBPath(std::string path) {
  if (path.empty()) return {};
  return {std::move(path)};
}

std::vector<std::string> mastracodeDBPaths(const std::string& dir) {
  return foundDBPath(parser::FindMastracodeDBPath(dir));
}
std::vector<std::string> warpDBPaths(const std::string& dir) {
  return foundDBPath(parser::FindWarpDBPath(dir));
}

const DBFallback kOpenCode{parser::kAgentOpenCode, "opencode:", openCodeDBPaths, false};
const DBFallback kMastracode{parser::kAgentMastraCode, "mastracode:", mastracodeDBPaths, true};
const DBFallback kWarp{parser::kAgentWarp, "warp:", warpDBPaths, false};
const DBFallback kDevin{parser::kAgentDevin, "devin:", parser::devinDBPathCandidates, true};

// One session out of an agent's database: nullopt when the database has
// nothing worth keeping for it.
base::Result<std::optional<parser::ParseResult>> readDBSession(const DBFallback& family,
                                                               const std::string& db_path,
                                                               const std::string& raw_id,
                                                               const std::string& machine) {
  if (family.agent == parser::kAgentWarp) return parser::ParseWarpSession(db_path, raw_id, machine);
  if (family.agent == parser::kAgentMastraCode)
    return parser::ParseMastracodeSession(db_path, raw_id, machine);
  if (family.agent == parser::kAgentDevin) return parser::ParseDevinSession(db_path, raw_id, machine);
  return parser::parseOpenCodeDBSession(db_path, raw_id, machine);
}

const DBFallback& dbFallbackFor(std::string_view agent) {
  if (agent == parser::kAgentDevin) return kDevin;
  if (agent == parser::kAgentMastraCode) return kMastracode;
  if (agent == parser::kAgentWarp) return kWarp;
  return kOpenCode;
}

}  // namespace

std::string Engine::FindSourceFile(const std::string& session_id) {
  std::lock_guard lock(sync_mu_);
  auto [def, ok] = parser::AgentByPrefix(session_id);
  if (!ok) return "";
  std::shared_ptr<parser::Provider> provider = providerForAgent(def.type);
  if (provider == nullptr) return "";
  parser::FindSourceRequest request;
  request.full_session_id = session_id;
  request.stored_file_path = db_->GetSessionFilePath(session_id);
  request.require_fresh_source = def.file_based;
  request.prefer_stored_source = true;
  base::Result<std::optional<parser::SourceRef>> found =
      provider->FindSource(base::Context::Background(), request);
  if (!found.ok()) {
    base::Logf("find source {}: {}", session_id, found.status().message());
    return "";
  }
  if (!*found) return "";
  return sourcePathOf(**found);
}

base::Status Engine::SyncSingleSession(const std::string& session_id) {
  std::lock_guard lock(sync_mu_);
  auto [def, ok] = parser::AgentByPrefix(session_id);
  if (!ok) return base::Errorf("unknown agent for session {}", session_id);
  std::shared_ptr<parser::Provider> provider = providerForAgent(def.type);
  if (provider == nullptr) return base::Errorf("provider not available for session {}", session_id);

  parser::FindSourceRequest request;
  request.raw_session_id = stripPrefix(session_id, def.id_prefix);
  request.full_session_id = session_id;
  request.stored_file_path = db_->GetSessionFilePath(session_id);
  request.require_fresh_source = true;
  request.prefer_stored_source = true;
  base::Result<std::optional<parser::SourceRef>> found =
      provider->FindSource(base::Context::Background(), request);
  if (!found.ok()) return base::Wrapf(found.status(), "find source for {}", session_id);

  std::shared_ptr<const AgentDirs> dirs = agentDirs();
  if (!*found) {
    if (def.file_based) return base::Errorf("source not found for {}", session_id);
    return syncSingleFromDB(*dirs, def.type, session_id);
  }

  parser::SourceRef source = std::move(**found);
  const std::string path = sourcePathOf(source);
  source.project_hint =
      singleSessionProjectHint(*db_, *dirs, def.type, session_id, path, source.project_hint);
  if (!path.empty()) clearSkip(path);

  PassState pass(base::Context::Background());
  processResult outcome = processProviderSource(pass, provider, source, /*force=*/true);
  if (!outcome.err.ok()) {
    if (outcome.mtime != 0 && !path.empty() && !parser::IsS3URI(path)) cacheSkip(path, outcome.mtime);
    return outcome.err;
  }
  if (outcome.skip) return base::Status::OK();
  if (outcome.incremental) return applyIncremental(pass, std::move(outcome.incremental), nullptr);

  for (parser::ParseResult& r : outcome.results) {
    pendingWrite w{std::move(r.session), std::move(r.messages)};
    int64_t messages = 0;
    base::Status st = writeSessionFull(w, &messages);
    // A session deleted for good stays deleted, and a later state another
    // writer stored stays; neither is a failure.
    if (st.Is(db::kErrSessionExcluded) || st.Is(db::kErrStoredStateNewer)) continue;
    if (!st.ok()) return base::Wrapf(st, "write session {}", w.sess.id);
  }
  if (!outcome.results.empty()) {
    base::Status st = db_->LinkSubagentSessions();
    if (!st.ok()) base::Logf("link subagent sessions: {}", st.message());
  }
  return base::Status::OK();
}

base::Status Engine::syncSingleFromDB(const AgentDirs& dirs, std::string_view agent,
                                      const std::string& session_id) {
  const DBFallback& family = dbFallbackFor(agent);
  auto configured = dirs.find(std::string(family.agent));
  if (configured == dirs.end()) return base::Errorf("{} dir not configured", family.agent);
  const std::string raw_id = stripPrefix(session_id, family.prefix);
  bool tried = false;
  base::Status last_err;
  std::set<std::string> seen;  // one parse per database file, however many roots lead to it
  for (const std::string& dir : configured->second) {
    if (dir.empty()) continue;
    for (const std::string& db_path : family.paths(dir)) {
      if (!seen.insert(base::CleanPath(db_path)).second) continue;
      tried = true;
      base::Result<std::optional<parser::ParseResult>> parsed =
          readDBSession(family, db_path, raw_id, machine_);
      if (!parsed.ok()) {
        last_err = parsed.status();
        continue;
      }
      if (!*parsed) continue;
      pendingWrite w{std::move((*parsed)->session), std::move((*parsed)->messages)};
      int64_t messages = 0;
      base::Status st = writeSessionFull(w, &messages);
      // A session deleted for good stays deleted; that is not a failure.
      if (!st.ok() && !st.Is(db::kErrSessionExcluded)) return base::Wrapf(st, "write session {}", w.sess.id);
      return base::Status::OK();
    }
  }
  if (family.reports_missing_db && !tried)
    return base::Errorf("{} db not found under configured dirs", family.agent);
  if (!last_err.ok()) return base::Wrapf(last_err, "{} session {}", family.agent, session_id);
  return base::Errorf("{} session {} not found", family.agent, session_id);
}

}  // namespace tarnwick::sync
