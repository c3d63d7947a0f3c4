// The Devin provider: every session of a configured Devin directory's
// sessions.db is a virtual source (<db path>#<raw id>). Each root has two
// directories, root/cli and root; both are watched (the database and its
// companions, and transcripts/*.json as a change signal for one session).
//
// Invariants:
//   1. No cache and no open database: each listing and parse opens the
//      database read-only and closes it before it returns.
//   2. What a discovery learned travels only in the source reference (the
//      session's update time, its metadata hash and the container time at
//      listing). Fingerprint trusts it while the database and its -wal and
//      -shm are not newer than at listing, and so does not open the
//      database then.
//   3. A database that devinDBPathCandidates finds in the parent of a root
//      ending in "cli" is discovered and parsed, but is neither watched nor a
//      member of the root: a change there reaches the index through the next
//      full sync.
#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>
#include <utility>

#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/parser/devin/devin.h"
#include "internal/parser/discovery.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/registry.h"
#include "internal/parser/sqlite_db_provider.h"
#include "internal/parser/sqlite_dsn.h"

namespace tarnwick::parser {

namespace {

constexpr std::string_view kTranscripts = "transcripts";

struct devinSource : SourceOpaque {
  std::string root;
  std::string db_path;
  std::string session_id;
  int64_t file_mtime = 0;          // the session's update time at listing (Unix ns); 0 when not known
  std::string meta_hash;           // devinMetaHash at listing; "" when not known
  int64_t container_mtime_ns = 0;  // sqliteContainerMTime at listing; 0 when not known
};

SourceRef refFor(std::shared_ptr<devinSource> source, int64_t discovery_mtime_ns) {
  SourceRef ref;
  ref.provider = std::string(kAgentDevin);
  ref.key = source->db_path + "#" + source->session_id;
  ref.display_path = ref.key;
  ref.fingerprint_key = ref.key;
  ref.discovery_mtime_ns = discovery_mtime_ns;
  ref.opaque = std::move(source);
  return ref;
}

SourceRef newSourceRefWithMeta(const std::string& root, const std::string& db_path, int64_t container,
                               const DevinSessionMeta& meta) {
  auto source = std::make_shared<devinSource>();
  source->root = root;
  source->db_path = db_path;
  source->session_id = meta.session_id;
  source->file_mtime = meta.file_mtime;
  source->meta_hash = devinMetaHash(meta);
  source->container_mtime_ns = container;
  return refFor(std::move(source), meta.file_mtime);
}

const devinSource& sourceOf(const SourceRef& ref) {
  return *static_cast<const devinSource*>(ref.opaque.get());
}

class DevinSourceSet {
 public:
  explicit DevinSourceSet(std::vector<std::string> roots) : roots_(std::move(roots)) {}

  base::Result<std::vector<SourceRef>> Discover(const base::Context& ctx) const {
    std::vector<SourceRef> out;
    std::unordered_set<std::string> seen_keys;
    std::unordered_set<std::string> listed;
    for (const std::string& root : roots_) {
      TW_RETURN_IF_ERROR(ctx.Err());
      for (const std::string& db_path : devinDBPathCandidates(root)) {
        if (!listed.insert(base::CleanPath(db_path)).second) continue;
        const int64_t container = sqliteContainerMTime(db_path);
        TW_ASSIGN_OR_RETURN(std::vector<DevinSessionMeta> metas, ListDevinSessionMeta(db_path));
        for (const DevinSessionMeta& meta : metas)
          addJSONLSource(&out, &seen_keys, newSourceRefWithMeta(root, db_path, container, meta));
      }
    }
    sortJSONLSources(&out);
    return out;
  }

  parser::WatchPlan WatchPlan() const {
    parser::WatchPlan plan;
    for (const std::string& root : roots_) {
      if (root.empty()) continue;
      for (const std::string& dir : directories(root)) {
        WatchRoot db;
        db.path = dir;
        db.include_globs = {std::string(kDevinDBName), std::string(kDevinDBName) + "-*"};
        db.debounce_key = "devin:db:" + dir;
        plan.roots.push_back(std::move(db));
        WatchRoot transcripts;
        transcripts.path = base::JoinPath(dir, kTranscripts);
        transcripts.include_globs = {"*.json"};
        transcripts.debounce_key = "devin:transcripts:" + dir;
        plan.roots.push_back(std::move(transcripts));
      }
    }
    return plan;
  }

  base::Result<std::vector<SourceRef>> SourcesForChangedPath(const base::Context& ctx,
                                                             const ChangedPathRequest& request) const {
    TW_RETURN_IF_ERROR(ctx.Err());
    for (const std::string& root : roots_) {
      if (std::optional<SourceRef> ref = sourceRef(root, request.path)) return std::vector<SourceRef>{*ref};
      if (std::optional<std::string> db_path = dbPathForEvent(root, request.path)) {
        std::vector<SourceRef> out;
        std::unordered_set<std::string> seen;
        const int64_t container = sqliteContainerMTime(*db_path);
        TW_ASSIGN_OR_RETURN(std::vector<DevinSessionMeta> metas, ListDevinSessionMeta(*db_path));
        for (const DevinSessionMeta& meta : metas)
          addJSONLSource(&out, &seen, newSourceRefWithMeta(root, *db_path, container, meta));
        for (const std::string& stored : request.stored_source_paths) {
          if (std::optional<SourceRef> ref = sourceRef(root, stored))
            addJSONLSource(&out, &seen, std::move(*ref));
        }
        sortJSONLSources(&out);
        return out;
      }
      if (std::optional<std::string> id = transcriptSessionIDForEvent(root, request.path)) {
        TW_ASSIGN_OR_RETURN(std::optional<SourceRef> hit, findByRawSessionID(root, *id, false));
        if (hit) return std::vector<SourceRef>{std::move(*hit)};
      }
    }
    return std::vector<SourceRef>{};
  }

  base::Result<std::optional<SourceRef>> FindSource(const base::Context& ctx,
                                                    const FindSourceRequest& request) const {
    TW_RETURN_IF_ERROR(ctx.Err());
    const std::string& raw_id = request.raw_session_id;
    for (const std::string* path : {&request.stored_file_path, &request.fingerprint_key}) {
      if (path->empty()) continue;
      for (const std::string& root : roots_) {
        std::optional<SourceRef> ref = sourceRef(root, *path);
        if (!ref) continue;
        if (!raw_id.empty() && sourceOf(*ref).session_id != raw_id) continue;
        if (request.require_fresh_source) {
          // The first stored candidate decides: a stale one is not found,
          // without a look at other candidates or the raw id.
          TW_ASSIGN_OR_RETURN(bool exists, sourceExists(sourceOf(*ref)));
          if (!exists) return std::optional<SourceRef>();
        }
        return ref;
      }
    }
    if (!raw_id.empty()) {
      for (const std::string& root : roots_) {
        TW_ASSIGN_OR_RETURN(std::optional<SourceRef> hit,
                            findByRawSessionID(root, raw_id, request.require_fresh_source));
        if (hit) return hit;
      }
    }
    return std::optional<SourceRef>();
  }

  base::Result<SourceFingerprint> Fingerprint(const base::Context& ctx, const SourceRef& ref) const {
    TW_RETURN_IF_ERROR(ctx.Err());
    std::optional<devinSource> source = sourceFromRef(ref);
    if (!source) return base::Errorf("{} source path unavailable", kAgentDevin);
    SourceFingerprint fp;
    fp.key =
        firstNonEmptyJSONLString({ref.fingerprint_key, ref.key, source->db_path + "#" + source->session_id});
    const int64_t t =
        source->file_mtime > 0 ? source->file_mtime : std::max<int64_t>(ref.discovery_mtime_ns, 0);
    struct stat st;
    if (::stat(source->db_path.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) return fp;  // the database is gone: the key alone
      return base::Wrapf(base::ErrnoStatus(err), "stat {}", source->db_path);
    }
    fp.size = st.st_size;
    const int64_t container = sqliteContainerMTime(source->db_path);
    if (t != 0 && !source->meta_hash.empty() && source->container_mtime_ns != 0 &&
        container <= source->container_mtime_ns) {
      fp.mtime_ns = t;
      fp.hash = source->meta_hash;
    } else {
      TW_ASSIGN_OR_RETURN(std::optional<DevinSessionMeta> meta,
                          lookupDevinSessionMeta(source->db_path, source->session_id));
      if (!meta) {
        fp.mtime_ns = container;  // deleted or hidden: no hash
        return fp;
      }
      fp.mtime_ns = meta->file_mtime;
      fp.hash = devinMetaHash(*meta);
    }
    fp.mtime_ns = std::max(fp.mtime_ns, container);
    return fp;
  }

  base::Result<ParseOutcome> Parse(const base::Context& ctx, const ParseRequest& request,
                                   const std::string& machine) const {
    TW_RETURN_IF_ERROR(ctx.Err());
    std::optional<devinSource> source = sourceFromRef(request.source);
    if (!source) return base::Errorf("{} source path unavailable", kAgentDevin);
    base::Result<std::optional<ParseResult>> parsed =
        ParseDevinSession(source->db_path, source->session_id, machine);
    if (!parsed.ok()) {
      if (parsed.status().Is(ErrNoRows())) return sqliteDBParseOutcome(std::nullopt, request.fingerprint);
      return parsed.status();
    }
    return sqliteDBParseOutcome(std::move(*parsed), request.fingerprint);
  }

 private:
  // root/cli, then root.
  static std::vector<std::string> directories(const std::string& root) {
    const std::string clean = base::CleanPath(root);
    return {base::JoinPath(clean, "cli"), clean};
  }

  static bool belongsToRoot(const std::string& root, const std::string& db_path) {
    for (const std::string& dir : directories(root)) {
      if (samePath(db_path, base::JoinPath(dir, kDevinDBName))) return true;
    }
    return false;
  }

  std::optional<SourceRef> sourceRef(const std::string& root, const std::string& path) const {
    if (root.empty() || path.empty()) return std::nullopt;
    VirtualSourcePath parsed;
    if (!ParseVirtualSourcePathForBase(base::CleanPath(path), kDevinDBName, &parsed)) return std::nullopt;
    if (parsed.session_id.empty() || !belongsToRoot(root, parsed.db_path)) return std::nullopt;
    auto source = std::make_shared<devinSource>();
    source->root = base::CleanPath(root);
    source->db_path = parsed.db_path;
    source->session_id = parsed.session_id;
    return refFor(std::move(source), 0);
  }

  std::optional<devinSource> sourceFromRef(const SourceRef& ref) const {
    if (const auto* own = dynamic_cast<const devinSource*>(ref.opaque.get())) {
      if (own->db_path.empty() || own->session_id.empty()) return std::nullopt;
      return *own;
    }
    for (const std::string* path : {&ref.display_path, &ref.fingerprint_key, &ref.key}) {
      for (const std::string& root : roots_) {
        if (std::optional<SourceRef> found = sourceRef(root, *path)) return sourceOf(*found);
      }
    }
    return std::nullopt;
  }

  // The sessions.db that a changed file directly in one of the root's two
  // directories belongs to: the database itself, its -wal or its -shm.
  static std::optional<std::string> dbPathForEvent(const std::string& root, const std::string& path) {
    const std::string base_name(kDevinDBName);
    for (const std::string& dir : directories(root)) {
      std::optional<std::string> rel = relUnder(dir, path);
      if (!rel || rel->find('/') != std::string::npos) continue;
      if (*rel == base_name || *rel == base_name + "-wal" || *rel == base_name + "-shm")
        return base::JoinPath(dir, base_name);
    }
    return std::nullopt;
  }

  // The raw id of a transcripts/<id>.json file directly in one of the root's
  // two directories.
  static std::optional<std::string> transcriptSessionIDForEvent(const std::string& root,
                                                                const std::string& path) {
    for (const std::string& dir : directories(root)) {
      std::optional<std::string> rel = relUnder(base::JoinPath(dir, kTranscripts), path);
      if (!rel || rel->find('/') != std::string::npos) continue;
      if (rel->size() > 5 && rel->ends_with(".json")) return rel->substr(0, rel->size() - 5);
    }
    return std::nullopt;
  }

  base::Result<bool> sourceExists(const devinSource& source) const {
    if (!IsRegularFile(source.db_path)) return false;
    TW_ASSIGN_OR_RETURN(std::optional<DevinSessionMeta> meta,
                        lookupDevinSessionMeta(source.db_path, source.session_id));
    return meta.has_value();
  }

  base::Result<std::optional<SourceRef>> findByRawSessionID(const std::string& root,
                                                            const std::string& raw_id,
                                                            bool require_fresh) const {
    if (root.empty() || raw_id.empty()) return std::optional<SourceRef>();
    for (const std::string& db_path : devinDBPathCandidates(root)) {
      const int64_t container = sqliteContainerMTime(db_path);
      TW_ASSIGN_OR_RETURN(std::optional<DevinSessionMeta> meta, lookupDevinSessionMeta(db_path, raw_id));
      if (!meta) continue;
      SourceRef ref = newSourceRefWithMeta(root, db_path, container, *meta);
      if (require_fresh) {
        TW_ASSIGN_OR_RETURN(bool exists, sourceExists(sourceOf(ref)));
        if (!exists) return std::optional<SourceRef>();
      }
      return std::optional<SourceRef>(std::move(ref));
    }
    return std::optional<SourceRef>();
  }

  // Constant after construction.
  const std::vector<std::string> roots_;
};

using DevinProvider = SourceSetProvider<DevinSourceSet>;

class DevinProviderFactory : public ProviderFactory {
 public:
  explicit DevinProviderFactory(AgentDef def)
      : def_(std::move(def)), caps_(devinProviderCapabilities(def_)) {}
  parser::Capabilities Capabilities() const override { return caps_; }
  AgentDef Definition() const override { return cloneAgentDef(def_); }
  std::shared_ptr<Provider> NewProvider(const ProviderConfig& config) const override {
    return std::make_shared<DevinProvider>(cloneAgentDef(def_), caps_, config.Clone(),
                                           DevinSourceSet(cleanJSONLRoots(config.roots)));
  }

 private:
  // Constant after construction.
  const AgentDef def_;
  const parser::Capabilities caps_;
};

}  // namespace

std::unique_ptr<ProviderFactory> newDevinReaderFactory(const AgentDef& def) {
  return std::make_unique<DevinProviderFactory>(cloneAgentDef(def));
}

}  // namespace tarnwick::parser
