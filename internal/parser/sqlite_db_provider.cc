// The SQLite-backed provider: one generic provider for the agents that keep
// their sessions in a database of their own, driven by the agent's spec.
//
// Invariants:
//   1. The provider holds no cache and no open database: each listing and
//      parse opens the database read-only (sqlite_dsn.h) and closes it
//      before it returns.
//   2. The only memory of an earlier call is what a source reference
//      carries: the session's update time and the database's container
//      modification time at listing. Fingerprint reads the session's entry
//      again only when one of them is unknown or the database has changed
//      since, so an unchanged database is fingerprinted without being
//      opened.
//   3. A fingerprint's hash depends on the session's own update time alone;
//      a write to the database, its -wal or its -shm moves only the size and
//      the time, so the sync engine can skip the sessions that did not
//      change.
//   4. With file sources (OpenCode's storage tree) they are asked first, root
//      by root, and a session present in both places is served from its
//      files.
#include "internal/parser/sqlite_db_provider.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/parser/discovery.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/sqlite_dsn.h"

namespace tarnwick::parser {

namespace {

std::string virtualPath(const std::string& db_path, const std::string& session_id) {
  return db_path + "#" + session_id;
}

// Uses one virtual path as key, display path and fingerprint key, so that sourceFromRef can
// rebuild the source from any of the three when the opaque record is not a database source.
SourceRef refFor(const AgentType& agent, std::shared_ptr<sqliteDBSource> source, int64_t discovery_mtime_ns) {
  SourceRef ref;
  ref.provider = agent;
  ref.key = virtualPath(source->db_path, source->session_id);
  ref.display_path = ref.key;
  ref.fingerprint_key = ref.key;
  ref.discovery_mtime_ns = discovery_mtime_ns;
  // Moved last, because the key above is built from the record's fields and `source` is null after
  // the move.
  ref.opaque = std::move(source);
  return ref;
}

using SQLiteDBProvider = SourceSetProvider<SQLiteDBSourceSet>;

// Holds one agent's definition, capabilities and spec, and gives each new provider its own copies
// together with a source set over the cleaned roots of its configuration.
class SQLiteDBReaderFactory : public ProviderFactory {
 public:
  SQLiteDBReaderFactory(AgentDef def, sqliteDBProviderSpec spec)
      : def_(std::move(def)), caps_(sqliteDBProviderCapabilities(def_)), spec_(std::move(spec)) {}
  parser::Capabilities Capabilities() const override { return caps_; }
  AgentDef Definition() const override { return cloneAgentDef(def_); }
  std::shared_ptr<Provider> NewProvider(const ProviderConfig& config) const override {
    return std::make_shared<SQLiteDBProvider>(cloneAgentDef(def_), caps_, config.Clone(),
                                              SQLiteDBSourceSet(spec_, cleanJSONLRoots(config.roots)));
  }

 private:
  // Constant after construction.
  const AgentDef def_;
  // Must stay declared after def_: members are initialized in declaration order, and the
  // constructor computes the capabilities from def_, the parameter having been moved from by then.
  const parser::Capabilities caps_;
  const sqliteDBProviderSpec spec_;
};

}  // namespace

std::unique_ptr<ProviderFactory> newSQLiteDBReaderFactory(const AgentDef& def, sqliteDBProviderSpec spec) {
  return std::make_unique<SQLiteDBReaderFactory>(cloneAgentDef(def), std::move(spec));
}

std::string findDBPathIn(const std::string& dir, std::string_view base_name) {
  if (dir.empty()) return "";
  std::string path = base::JoinPath(dir, base_name);
  struct stat st;
  // Any stat failure counts as no database, so a dangling link or a directory that may not be
  // searched gives "" just as a missing file does.
  if (::stat(path.c_str(), &st) != 0) return "";
  return path;
}

ParseOutcome sqliteDBParseOutcome(std::optional<ParseResult> parsed, const SourceFingerprint& fingerprint) {
  ParseOutcome out;
  out.result_set_complete = true;
  out.force_replace = true;
  // A vanished session is an outcome, not an error: the result list stays empty while the set
  // still counts as complete.
  if (!parsed) {
    out.skip_reason = SkipReason::kSessionGone;
    return out;
  }
  // Has to come before the move below, since it writes into the session that the move hands over.
  applyFingerprintToFileInfo(fingerprint, &parsed->session.file);
  ParseResultOutcome item;
  item.result = std::move(*parsed);
  item.data_version = DataVersionState::kCurrent;
  out.results.push_back(std::move(item));
  return out;
}

// ---- Sources from paths -----------------------------------------------------

SourceRef SQLiteDBSourceSet::listedRef(const std::string& root, const std::string& db_path,
                                       const sqliteDBSessionMeta& meta, int64_t container_mtime_ns) const {
  // The session's own time goes into both the record and the reference, while the container time
  // goes into the record alone. Fingerprint later compares the two kinds separately.
  auto source = std::make_shared<sqliteDBSource>();
  source->root = root;
  source->db_path = db_path;
  source->session_id = meta.session_id;
  source->mtime_ns = meta.mtime_ns;
  source->container_mtime_ns = container_mtime_ns;
  return refFor(spec_.agent, std::move(source), meta.mtime_ns);
}

SourceRef SQLiteDBSourceSet::pathRef(const std::string& root, const std::string& db_path,
                                     const std::string& session_id) const {
  // Both times stay 0, which means unknown, so Fingerprint reads the session's entry instead of
  // relying on a listing that never took place.
  auto source = std::make_shared<sqliteDBSource>();
  source->root = root;
  source->db_path = db_path;
  source->session_id = session_id;
  return refFor(spec_.agent, std::move(source), 0);
}

std::optional<SourceRef> SQLiteDBSourceSet::sourceRef(const std::string& root, const std::string& path,
                                                      bool allow_missing) const {
  if (root.empty() || path.empty()) return std::nullopt;
  const std::string clean_root = base::CleanPath(root);
  VirtualSourcePath parsed;
  if (!ParseVirtualSourcePathForBase(base::CleanPath(path), spec_.db_base_name, &parsed)) return std::nullopt;
  // A path without a session id names the database as a whole, which is not a source.
  if (parsed.session_id.empty()) return std::nullopt;
  // Ties the path to this one root. With root "/data/" and base name "x.db", "/data/x.db#s1" is
  // accepted and "/other/x.db#s1" is refused, so a caller looping over the roots gets the root
  // that really holds the database.
  if (base::CleanPath(parsed.db_path) != base::JoinPath(clean_root, spec_.db_base_name)) return std::nullopt;
  // The lookups in this class pass allow_missing as true, so a session of a deleted database can
  // still be named and then reported as gone.
  if (!allow_missing && !IsRegularFile(parsed.db_path)) return std::nullopt;
  return pathRef(clean_root, parsed.db_path, parsed.session_id);
}

std::optional<sqliteDBSource> SQLiteDBSourceSet::sourceFromRef(const SourceRef& ref) const {
  // The reference's own record decides when it has one.
  if (const auto* own = dynamic_cast<const sqliteDBSource*>(ref.opaque.get())) {
    // An incomplete record ends the search here; the reference's paths are not tried in its place.
    if (own->db_path.empty() || own->session_id.empty()) return std::nullopt;
    return *own;
  }
  // Tries the display path against every root before the fingerprint key, and the key last. A
  // source rebuilt this way carries no times.
  for (const std::string* path : {&ref.display_path, &ref.fingerprint_key, &ref.key}) {
    for (const std::string& root : roots_) {
      if (std::optional<SourceRef> found = sourceRef(root, *path, true)) {
        // The cast holds because sourceRef makes its references through pathRef, whose opaque
        // record is a sqliteDBSource.
        return *static_cast<const sqliteDBSource*>(found->opaque.get());
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> SQLiteDBSourceSet::dbPathForEvent(const std::string& root,
                                                             const std::string& path) const {
  std::optional<std::string> rel = relUnder(root, path);
  // A slash in the relative path means the file lies in a subdirectory, where a file of the same
  // name is not this root's database.
  if (!rel || rel->find('/') != std::string::npos) return std::nullopt;
  const std::string& base_name = spec_.db_base_name;
  if (*rel != base_name && *rel != base_name + "-wal" && *rel != base_name + "-shm") return std::nullopt;
  // An event on the log or the index is answered with the main file: "/data/x.db-wal" gives
  // "/data/x.db".
  return base::JoinPath(base::CleanPath(root), base_name);
}

// ---- Session entries --------------------------------------------------------

base::Result<std::optional<sqliteDBSessionMeta>> SQLiteDBSourceSet::getSessionMeta(
    const std::string& db_path, const std::string& session_id) const {
  // One row instead of the whole listing: while the agent writes, the
  // container time moves under every fingerprint, and a listing per
  // session would make a pass over n sessions cost n listings.
  if (spec_.lookup_meta) return spec_.lookup_meta(db_path, session_id);
  // Without a single-row lookup the whole listing is read and searched, so each call costs time in
  // proportion to the number of sessions.
  TW_ASSIGN_OR_RETURN(std::vector<sqliteDBSessionMeta> metas, spec_.list_meta(db_path));
  for (sqliteDBSessionMeta& meta : metas) {
    if (meta.session_id == session_id) return std::optional<sqliteDBSessionMeta>(std::move(meta));
  }
  // Absence is a successful empty result; an error status means that the database could not be
  // read.
  return std::optional<sqliteDBSessionMeta>();
}

base::Result<bool> SQLiteDBSourceSet::sourceExists(const sqliteDBSource& source) const {
  // Settled without opening anything, so a deleted database means "does not exist" rather than an
  // error.
  if (!IsRegularFile(source.db_path)) return false;
  TW_ASSIGN_OR_RETURN(std::optional<sqliteDBSessionMeta> meta,
                      getSessionMeta(source.db_path, source.session_id));
  return meta.has_value();
}

base::Result<std::optional<SourceRef>> SQLiteDBSourceSet::findByRawSessionID(const std::string& root,
                                                                             const std::string& raw_id,
                                                                             bool require_fresh) const {
  if (root.empty() || raw_id.empty() || !spec_.find_db_path) return std::optional<SourceRef>();
  const std::string db_path = spec_.find_db_path(root);
  if (db_path.empty()) return std::optional<SourceRef>();
  // Read before the session's entry on purpose. A write landing between the two steps then leaves
  // the recorded time older than the database, and Fingerprint looks again; in the opposite order
  // that write could go unnoticed.
  const int64_t container = sqliteContainerMTime(db_path);
  TW_ASSIGN_OR_RETURN(std::optional<sqliteDBSessionMeta> meta, getSessionMeta(db_path, raw_id));
  if (!meta) return std::optional<SourceRef>();
  // The reference carries the id that was asked for, whatever the lookup put in its entry.
  meta->session_id = raw_id;
  SourceRef ref = listedRef(root, db_path, *meta, container);
  // The entry was found a moment ago; this adds the demand that the database be a regular file and
  // reads the entry once more.
  if (require_fresh) {
    TW_ASSIGN_OR_RETURN(bool exists, sourceExists(*static_cast<const sqliteDBSource*>(ref.opaque.get())));
    if (!exists) return std::optional<SourceRef>();
  }
  return std::optional<SourceRef>(std::move(ref));
}

// ---- Provider operations ----------------------------------------------------

base::Result<std::vector<SourceRef>> SQLiteDBSourceSet::Discover(const base::Context& ctx) const {
  std::vector<SourceRef> out;
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> listed;  // a database reached through several roots is listed once
  const SQLiteDBFileSources* files = spec_.file_sources.get();
  for (const std::string& root : roots_) {
    TW_RETURN_IF_ERROR(ctx.Err());
    const std::string db_path = spec_.find_db_path ? spec_.find_db_path(root) : "";
    // Compared after cleaning, so "/data/x.db" and "/data/./x.db" count as one database.
    if (!db_path.empty() && listed.insert(base::CleanPath(db_path)).second) {
      // Taken before the listing, so that a write during the listing makes the container look
      // newer at the next fingerprint.
      const int64_t container = sqliteContainerMTime(db_path);
      // A listing that fails ends the discovery with its error, and the sources gathered so far
      // are dropped.
      TW_ASSIGN_OR_RETURN(std::vector<sqliteDBSessionMeta> metas, spec_.list_meta(db_path));
      for (const sqliteDBSessionMeta& meta : metas)
        addJSONLSource(&out, &seen, listedRef(root, db_path, meta, container));
    }
    // Stands outside the check above: a root whose database was already listed through another
    // root is still walked for its files.
    if (files != nullptr) {
      for (SourceRef& ref : files->Discover(*this, root, nullptr))
        addJSONLSource(&out, &seen, std::move(ref));
    }
  }
  // Runs once over the complete list, because a session's files may turn up under a later root
  // than its database entry.
  if (files != nullptr) files->Prefer(&out);
  sortJSONLSources(&out);
  return out;
}

parser::WatchPlan SQLiteDBSourceSet::WatchPlan() const {
  parser::WatchPlan plan;
  const SQLiteDBFileSources* files = spec_.file_sources.get();
  for (const std::string& root : roots_) {
    if (root.empty()) continue;
    WatchRoot watch;
    watch.path = root;
    // The database and its side files lie directly in the root, so only file sources need the
    // subdirectories watched.
    watch.recursive = files != nullptr;
    // For "x.db" the second glob is "x.db-*", which takes in the -wal and the -shm.
    watch.include_globs = {spec_.db_base_name, spec_.db_base_name + "-*"};
    if (files != nullptr) {
      for (std::string& glob : files->WatchGlobs()) watch.include_globs.push_back(std::move(glob));
    }
    // One key per agent and root, so changes to the database, its log and the session files under
    // a root share it.
    watch.debounce_key = spec_.agent + ":db:" + root;
    plan.roots.push_back(std::move(watch));
  }
  return plan;
}

// Asks each root three questions in turn: does the path name one session, does it belong to a file
// source, is it the database or a side file. The first two answer with a single source at once;
// the third leaves the loop and returns the sessions of that database.
base::Result<std::vector<SourceRef>> SQLiteDBSourceSet::SourcesForChangedPath(
    const base::Context& ctx, const ChangedPathRequest& request) const {
  TW_RETURN_IF_ERROR(ctx.Err());
  const SQLiteDBFileSources* files = spec_.file_sources.get();
  const std::string* matched_root = nullptr;
  std::string db_path;
  for (const std::string& root : roots_) {
    if (std::optional<SourceRef> ref = sourceRef(root, request.path, true))
      return std::vector<SourceRef>{*ref};
    if (files != nullptr) {
      TW_ASSIGN_OR_RETURN(std::optional<SourceRef> hit, files->ForChangedPath(*this, root, request.path));
      if (hit) return std::vector<SourceRef>{std::move(*hit)};
    }
    if (std::optional<std::string> db = dbPathForEvent(root, request.path)) {
      // Pointing into roots_ is sound because the vector is constant for the life of the set.
      matched_root = &root;
      db_path = std::move(*db);
      break;
    }
  }
  // A path that belongs to no root is no error, just a change that concerns no session.
  if (matched_root == nullptr) return std::vector<SourceRef>{};
  const std::string& root = *matched_root;

  // Any write to the database, its log or its index marks every session of
  // it (and every stored one) for a fingerprint check, which then tells
  // which of them really changed.
  std::vector<SourceRef> out;
  std::unordered_set<std::string> seen;
  // Session ids from the listing and from the stored paths; they limit the file walk below to
  // sessions of this database.
  std::unordered_set<std::string> present;
  const int64_t container = sqliteContainerMTime(db_path);
  TW_ASSIGN_OR_RETURN(std::vector<sqliteDBSessionMeta> metas, spec_.list_meta(db_path));
  for (const sqliteDBSessionMeta& meta : metas) {
    present.insert(meta.session_id);
    addJSONLSource(&out, &seen, listedRef(root, db_path, meta, container));
  }
  // A stored session that has vanished from the database is still returned;
  // its parse reports it gone.
  for (const std::string& stored : request.stored_source_paths) {
    std::optional<SourceRef> ref = sourceRef(root, stored, true);
    // Stored paths of another root or of a file source do not parse as this database's virtual
    // paths and are passed over.
    if (!ref) continue;
    // Counted as present although its row may be gone, so that the walk can still find a session
    // that now exists only as files.
    present.insert(static_cast<const sqliteDBSource*>(ref->opaque.get())->session_id);
    addJSONLSource(&out, &seen, std::move(*ref));
  }
  if (files != nullptr && !present.empty()) {
    for (SourceRef& ref : files->Discover(*this, root, &present)) addJSONLSource(&out, &seen, std::move(ref));
    files->Prefer(&out);
  }
  sortJSONLSources(&out);
  return out;
}

// Tries the stored path, then the fingerprint key, each under every root, and searches by raw id
// only when neither leads to a source. Within each root the file sources answer first.
base::Result<std::optional<SourceRef>> SQLiteDBSourceSet::FindSource(const base::Context& ctx,
                                                                     const FindSourceRequest& request) const {
  TW_RETURN_IF_ERROR(ctx.Err());
  const SQLiteDBFileSources* files = spec_.file_sources.get();
  const std::string& raw_id = request.raw_session_id;
  const bool fresh = request.require_fresh_source;
  for (const std::string* path : {&request.stored_file_path, &request.fingerprint_key}) {
    if (path->empty()) continue;
    for (const std::string& root : roots_) {
      if (files != nullptr) {
        if (std::optional<SourceRef> hit = files->ForStoredPath(*this, root, *path, raw_id, fresh))
          return hit;
      }
      std::optional<SourceRef> ref = sourceRef(root, *path, true);
      if (!ref) continue;
      const auto& source = *static_cast<const sqliteDBSource*>(ref->opaque.get());
      // A path that names a different session than the one asked for does not fail the search; the
      // next root or path gets its turn. An empty raw id accepts any session.
      if (!raw_id.empty() && raw_id != source.session_id) continue;
      // Only a fresh request opens the database here. Otherwise the path alone is enough, even for
      // a session that has since been deleted.
      if (fresh) {
        TW_ASSIGN_OR_RETURN(bool exists, sourceExists(source));
        if (!exists) continue;
      }
      return ref;
    }
  }
  if (!raw_id.empty()) {
    for (const std::string& root : roots_) {
      if (files != nullptr) {
        if (std::optional<SourceRef> hit = files->ByRawSessionID(*this, root, raw_id, fresh)) return hit;
      }
      // An error from one root's database ends the search, so a session is not reported as missing
      // when a database could not be read.
      TW_ASSIGN_OR_RETURN(std::optional<SourceRef> hit, findByRawSessionID(root, raw_id, fresh));
      if (hit) return hit;
    }
  }
  return std::optional<SourceRef>();
}

// Combines the database's size and times with the session's own update time, opening the database
// only if the times remembered from the listing no longer settle the matter.
base::Result<SourceFingerprint> SQLiteDBSourceSet::Fingerprint(const base::Context& ctx,
                                                               const SourceRef& ref) const {
  TW_RETURN_IF_ERROR(ctx.Err());
  const SQLiteDBFileSources* files = spec_.file_sources.get();
  if (files != nullptr && files->Owns(*this, ref)) return files->Fingerprint(*this, ref);
  std::optional<sqliteDBSource> source = sourceFromRef(ref);
  if (!source) return base::Errorf("{} source path unavailable", spec_.agent);

  SourceFingerprint fp;
  fp.key = firstNonEmptyJSONLString(
      {ref.fingerprint_key, ref.key, virtualPath(source->db_path, source->session_id)});
  // Prefers the time in the record, then the one in the reference; a negative value becomes 0, the
  // mark for unknown.
  int64_t t = source->mtime_ns > 0 ? source->mtime_ns : std::max<int64_t>(ref.discovery_mtime_ns, 0);
  struct stat st;
  if (::stat(source->db_path.c_str(), &st) != 0) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return fp;  // the database is gone: the key alone
    return base::Wrapf(base::ErrnoStatus(err), "stat {}", source->db_path);
  }
  fp.size = st.st_size;
  const int64_t container = sqliteContainerMTime(source->db_path);
  // Say a session of time 300 was listed at container time 500. While the container stays at 500,
  // nothing is read, and the result is time 500 with a hash over 300. At 700 the entry is read
  // again; if it still says 300, the time becomes 700 and the hash stays the same. A source made
  // from a path has container time 0 and always takes this branch.
  if (t == 0 || source->container_mtime_ns == 0 || container > source->container_mtime_ns) {
    TW_ASSIGN_OR_RETURN(std::optional<sqliteDBSessionMeta> meta,
                        getSessionMeta(source->db_path, source->session_id));
    if (!meta) {
      fp.mtime_ns = container;  // the session is gone: no hash
      return fp;
    }
    t = meta->mtime_ns;
  }
  // The session's time can be later than the container's, so the larger of the two is reported.
  fp.mtime_ns = std::max(t, container);
  fp.hash = sqliteDBSourceHash(spec_.agent, source->session_id, 0, t);
  return fp;
}

// Hands a file source to its owner and a database source to the spec's reader, then turns either
// result into the same kind of outcome.
base::Result<ParseOutcome> SQLiteDBSourceSet::Parse(const base::Context& ctx, const ParseRequest& request,
                                                    const std::string& machine) const {
  TW_RETURN_IF_ERROR(ctx.Err());
  const SQLiteDBFileSources* files = spec_.file_sources.get();
  if (files != nullptr && files->Owns(*this, request.source)) {
    TW_ASSIGN_OR_RETURN(std::optional<ParseResult> parsed, files->Parse(*this, request.source, machine));
    return sqliteDBParseOutcome(std::move(parsed), request.fingerprint);
  }
  std::optional<sqliteDBSource> source = sourceFromRef(request.source);
  if (!source) return base::Errorf("{} source path unavailable", spec_.agent);
  // Kept as a Result instead of being passed through the returning macro, because one of its
  // errors is an ordinary outcome here.
  base::Result<std::optional<ParseResult>> parsed =
      spec_.parse_one(source->db_path, source->session_id, machine);
  if (!parsed.ok()) {
    // The session is no longer in its database.
    if (parsed.status().Is(ErrNoRows())) return sqliteDBParseOutcome(std::nullopt, request.fingerprint);
    return parsed.status();
  }
  // The reader may also succeed with nullopt, which ends in the same skipped outcome as a missing
  // row.
  return sqliteDBParseOutcome(std::move(*parsed), request.fingerprint);
}

}  // namespace tarnwick::parser
