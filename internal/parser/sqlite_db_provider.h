// The provider of the agents that keep their whole history in one SQLite
// database of their own (OpenCode's opencode.db, and agents read the same
// way), driven by the agent's sqliteDBProviderSpec (provider.h).
//
// One database holds many sessions, so every session is a virtual source:
// the database path, "#" and the agent's own session id. The provider lists
// those sources, tells the watcher which files to follow, maps a changed
// database file (or its -wal or -shm) back to the sessions that may have
// changed, finds one session's source, fingerprints a source without opening
// the database while the database is unchanged since it was listed, and
// parses one source into one session. Every result replaces the stored
// session whole; nothing is parsed incrementally.
//
// An agent may in addition keep sessions as files beside its database
// (OpenCode's storage tree); its spec then carries a SQLiteDBFileSources,
// which the provider asks at fixed points of each operation. A session found
// in both places is served from its files.
//
// Threads: sources sets and providers are constant after construction and
// hold no cache and no open database, so any number of threads may call
// them at once; every listing and parse opens its own read-only handle.
#ifndef TARNWICK_INTERNAL_PARSER_SQLITE_DB_PROVIDER_H_
#define TARNWICK_INTERNAL_PARSER_SQLITE_DB_PROVIDER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/parser/provider.h"

namespace tarnwick::parser {

// The opaque record of a database session's SourceRef.
struct sqliteDBSource : SourceOpaque {
  std::string root;        // the cleaned configured directory it was found through
  std::string db_path;     // the database file
  std::string session_id;  // the agent's session id
  // The session's update time from the listing (Unix ns); 0 when the source
  // was derived from a path.
  int64_t mtime_ns = 0;
  // sqliteContainerMTime of the database when the source was listed; 0 when
  // derived from a path.
  int64_t container_mtime_ns = 0;
};

// The sessions of one spec under one list of cleaned roots. Every source
// operation of the provider is an operation of this set.
class SQLiteDBSourceSet {
 public:
  SQLiteDBSourceSet(sqliteDBProviderSpec spec, std::vector<std::string> cleaned_roots)
      : spec_(std::move(spec)), roots_(std::move(cleaned_roots)) {}

  const sqliteDBProviderSpec& spec() const { return spec_; }
  const std::vector<std::string>& roots() const { return roots_; }

  // ---- Provider operations ----
  base::Result<std::vector<SourceRef>> Discover(const base::Context& ctx) const;
  parser::WatchPlan WatchPlan() const;
  base::Result<std::vector<SourceRef>> SourcesForChangedPath(const base::Context& ctx,
                                                             const ChangedPathRequest& request) const;
  // REQUIRES: request.raw_session_id already filled from the full id.
  base::Result<std::optional<SourceRef>> FindSource(const base::Context& ctx,
                                                    const FindSourceRequest& request) const;
  base::Result<SourceFingerprint> Fingerprint(const base::Context& ctx, const SourceRef& source) const;
  // `machine` is the machine name already chosen for the request.
  base::Result<ParseOutcome> Parse(const base::Context& ctx, const ParseRequest& request,
                                   const std::string& machine) const;

  // ---- Pieces shared with the file sources ----

  // The source a virtual path names when its database is root/db_base_name
  // (both compared after cleaning). Without allow_missing the database must
  // be a regular file.
  std::optional<SourceRef> sourceRef(const std::string& root, const std::string& path,
                                     bool allow_missing) const;
  // The database source behind a reference: its own record, else its
  // display path, fingerprint key or key read against every root.
  std::optional<sqliteDBSource> sourceFromRef(const SourceRef& ref) const;
  // root/db_base_name when `path` is that file, its -wal or its -shm, lying
  // directly in root.
  std::optional<std::string> dbPathForEvent(const std::string& root, const std::string& path) const;
  // The listing's entry for one session, or nullopt.
  base::Result<std::optional<sqliteDBSessionMeta>> getSessionMeta(const std::string& db_path,
                                                                  const std::string& session_id) const;
  base::Result<bool> sourceExists(const sqliteDBSource& source) const;
  base::Result<std::optional<SourceRef>> findByRawSessionID(const std::string& root,
                                                            const std::string& raw_id,
                                                            bool require_fresh) const;

 private:
  SourceRef listedRef(const std::string& root, const std::string& db_path, const sqliteDBSessionMeta& meta,
                      int64_t container_mtime_ns) const;
  SourceRef pathRef(const std::string& root, const std::string& db_path, const std::string& session_id) const;

  // Constant after construction.
  const sqliteDBProviderSpec spec_;
  const std::vector<std::string> roots_;
};

// Sessions that an agent keeps as files beside its database, each a source
// of its own. The provider consults them, for each root, before its own
// answer; see sqlite_db_provider.cc for the exact points. Implementations
// are constant and safe from any thread.
class SQLiteDBFileSources {
 public:
  virtual ~SQLiteDBFileSources() = default;

  // Globs added to every watch root after the database's two; roots of a
  // spec with file sources are watched recursively.
  virtual std::vector<std::string> WatchGlobs() const = 0;
  // The file sources under `root` in walk order; with `only`, just those
  // whose session id is in it. Unreadable entries are passed over.
  virtual std::vector<SourceRef> Discover(const SQLiteDBSourceSet& set, const std::string& root,
                                          const std::unordered_set<std::string>* only) const = 0;
  // The file source a changed path under `root` belongs to, if any.
  virtual base::Result<std::optional<SourceRef>> ForChangedPath(const SQLiteDBSourceSet& set,
                                                                const std::string& root,
                                                                const std::string& path) const = 0;
  // The file source behind a stored path under `root`: the file itself, or
  // the files of a database session named by its virtual path. `raw_id`
  // ("" for any) must match the session.
  virtual std::optional<SourceRef> ForStoredPath(const SQLiteDBSourceSet& set, const std::string& root,
                                                 const std::string& path, const std::string& raw_id,
                                                 bool require_fresh) const = 0;
  virtual std::optional<SourceRef> ByRawSessionID(const SQLiteDBSourceSet& set, const std::string& root,
                                                  const std::string& raw_id, bool require_fresh) const = 0;
  // Whether `ref` is one of these sources.
  virtual bool Owns(const SQLiteDBSourceSet& set, const SourceRef& ref) const = 0;
  // REQUIRES: Owns(set, ref).
  virtual base::Result<SourceFingerprint> Fingerprint(const SQLiteDBSourceSet& set,
                                                      const SourceRef& ref) const = 0;
  // The session of a source that Owns; nullopt when its files are gone or
  // hold nothing worth keeping.
  virtual base::Result<std::optional<ParseResult>> Parse(const SQLiteDBSourceSet& set, const SourceRef& ref,
                                                         const std::string& machine) const = 0;
  // The session a reference (a database or a file source of this agent)
  // names, or nullopt.
  virtual std::optional<std::string> SessionOf(const SourceRef& ref) const = 0;
  // At most one reference per session, a file source before a database
  // one, each session at its first place.
  virtual void Prefer(std::vector<SourceRef>* refs) const = 0;
};

// The provider factory over a spec with a reader (spec.parse_one set).
std::unique_ptr<ProviderFactory> newSQLiteDBReaderFactory(const AgentDef& def, sqliteDBProviderSpec spec);

// dir/base_name when that path exists (any kind of entry), else "".
std::string findDBPathIn(const std::string& dir, std::string_view base_name);

// The provider's two parse outcomes: nullopt gives the empty outcome
// (SkipReason 1); a session gives one result with DataVersion 1, its file
// facts completed from `fingerprint`. Both are complete and force-replace.
ParseOutcome sqliteDBParseOutcome(std::optional<ParseResult> parsed, const SourceFingerprint& fingerprint);

// A provider that is its source set: every source operation is the set's,
// and a blank request machine falls back to the configured one. `Set` has
// Discover, WatchPlan, SourcesForChangedPath, FindSource, Fingerprint and
// Parse(ctx, request, machine).
template <typename Set>
class SourceSetProvider : public ProviderBase {
 public:
  SourceSetProvider(AgentDef def, parser::Capabilities caps, ProviderConfig config, Set sources)
      : ProviderBase(std::move(def), std::move(caps), std::move(config)), sources_(std::move(sources)) {}

  base::Result<std::vector<SourceRef>> Discover(const base::Context& ctx) const override {
    return sources_.Discover(ctx);
  }
  base::Result<parser::WatchPlan> WatchPlan(const base::Context&) const override {
    return sources_.WatchPlan();
  }
  base::Result<std::vector<SourceRef>> SourcesForChangedPath(
      const base::Context& ctx, const ChangedPathRequest& request) const override {
    return sources_.SourcesForChangedPath(ctx, request);
  }
  base::Result<std::optional<SourceRef>> FindSource(const base::Context& ctx,
                                                    const FindSourceRequest& request) const override {
    return sources_.FindSource(ctx, ProviderFindRequestWithRawSessionID(def(), request));
  }
  base::Result<SourceFingerprint> Fingerprint(const base::Context& ctx,
                                              const SourceRef& source) const override {
    return sources_.Fingerprint(ctx, source);
  }
  base::Result<ParseOutcome> Parse(const base::Context& ctx, const ParseRequest& request) const override {
    return sources_.Parse(ctx, request, firstNonEmptyJSONLString({request.machine, config().machine}));
  }

 private:
  // Constant after construction.
  const Set sources_;
};

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_SQLITE_DB_PROVIDER_H_
