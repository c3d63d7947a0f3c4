// Providers: the one object through which the sync engine and the command line
// ask an agent's records which sources exist, which source holds a session,
// what to watch, whether a source changed and what it contains.
//
// One factory per agent type is made from the agent registry
// (ProviderFactories); a factory makes providers for a set of configured
// roots. ProviderBase gives every operation a default; the file-based agents
// get the legacy provider over their discover/find functions and parsers, the
// database-backed agents a provider of their own.
//
// Threads: factories and providers hold only copies of their registry row,
// capabilities and configuration and never change them after construction,
// so every const operation may run on any thread, several at once. Providers
// are handed out as shared_ptr so that an abandoned discovery task can keep
// its provider alive after the caller has given up waiting.
#ifndef TARNWICK_INTERNAL_PARSER_PROVIDER_H_
#define TARNWICK_INTERNAL_PARSER_PROVIDER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/parser/model.h"
#include "internal/parser/registry.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

// ---- Errors -----------------------------------------------------------------

// "unsupported provider feature": the cause of every UnsupportedProviderFeature
// error, so that callers can test any of them with Status::Is.
const base::Status& ErrUnsupportedProviderFeature();

// Detail of an error for an operation a provider does not offer. Find it with
// status.As<UnsupportedProviderFeatureError>().
struct UnsupportedProviderFeatureError : base::ErrorDetail {
  UnsupportedProviderFeatureError(AgentType provider_type, std::string feature_name)
      : provider(std::move(provider_type)), feature(std::move(feature_name)) {}
  AgentType provider;
  std::string feature;
  // "<provider>: unsupported provider feature <feature>", or without the
  // provider part when it is empty.
  std::string Text() const;
};

// The error above as a Status: its text is Text(), its cause
// ErrUnsupportedProviderFeature().
base::Status NewUnsupportedProviderFeatureError(std::string_view provider, std::string_view feature);

// The error for an agent whose sessions are found but whose parser is not part
// of this build: "parsing <agent> sessions is not supported yet", wrapping
// ErrUnsupportedProviderFeature() with the detail (agent, "parse").
base::Status NotYetParsedError(std::string_view agent);

// A number that names the set of agents this build parses. It changes
// whenever an agent's parser is added, so that what was remembered as
// unparseable by an earlier build can be forgotten (the sync engine's
// persisted skip cache keeps it beside its entries).
int64_t ParsedAgentSetKey();

// ---- Source records ---------------------------------------------------------

// Provider-private data carried by a SourceRef. Providers recognise their own
// kinds with dynamic_cast.
struct SourceOpaque {
  virtual ~SourceOpaque() = default;
};

// The metadata of an object found in an S3 bucket, taken at discovery so that
// fingerprinting needs no second request.
struct S3DiscoveredSource : SourceOpaque {
  std::string uri;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::string fingerprint;
};

// What a provider gives, in place of its sources, for a root it could not
// list (an S3 bucket that refused or could not be reached): the sync counts
// the root as a failed source, says why, and leaves the sessions stored
// from it as they are. Nothing is parsed for it.
struct UnlistedRoot : SourceOpaque {
  base::Status err;
};

// A local copy of a source, read instead of the source's display path.
struct MaterializedFileSource : SourceOpaque {
  std::string path;
};

// A provider's name for one source.
struct SourceRef {
  AgentType provider;              // agent whose provider made the reference
  std::string key;                 // the provider's key of the source
  std::string display_path;        // path or URI to show and, for files, to read
  std::string fingerprint_key;     // key under which the caller stores the fingerprint
  std::string project_hint;        // project hint from discovery (may be empty)
  int64_t discovery_mtime_ns = 0;  // known at discovery (Unix ns); 0 when not known
  // Provider-private data; null for a plain local file.
  std::shared_ptr<const SourceOpaque> opaque;
};

// What a source looked like when it was fingerprinted. Zero numbers and an
// empty hash mean "not known".
struct SourceFingerprint {
  std::string key;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  std::string hash;

  friend bool operator==(const SourceFingerprint&, const SourceFingerprint&) = default;
};

// Members left out of an initializer are empty.
struct FindSourceRequest {
  std::string raw_session_id{};    // the id without the agent's prefix
  std::string full_session_id{};   // the id as stored, with the prefix
  std::string stored_file_path{};  // the source path stored for the session, may be empty
  std::string fingerprint_key{};
  bool require_fresh_source = false;  // the returned source must exist now
  bool prefer_stored_source = false;  // the stored path is preferred to a search
};

struct ChangedPathRequest {
  std::string path;  // the changed path
  std::string event_kind;
  std::string watch_root;
  std::vector<std::string> stored_source_paths;  // source paths already stored for the agent
};

// Members left out of an initializer are empty.
struct ParseRequest {
  SourceRef source{};
  SourceFingerprint fingerprint{};  // normally the one just taken
  std::string machine{};            // empty: the provider's configured machine
  bool force_parse = false;
};

// Why nothing was parsed.
enum class SkipReason : uint8_t {
  kNone = 0,
  kSessionGone = 1,  // the session no longer exists in its source
  kNoParser = 2,     // the agent type has no parser
  kNoSession = 3,    // the parser produced no session
};

enum class DataVersionState : uint8_t {
  kUnknown = 0,
  kCurrent = 1,
};

struct ParseResultOutcome {
  ParseResult result;
  DataVersionState data_version = DataVersionState::kUnknown;
  std::string retry_reason;
};

// A failure of one session inside a source that holds several.
struct SourceError {
  std::string source_key;
  std::string display_path;
  std::string session_id;
  base::Status err;
  bool retryable = false;
};

struct ParseOutcome {
  std::vector<ParseResultOutcome> results;
  std::vector<std::string> excluded_session_ids;  // to be left out of the index
  std::vector<SourceError> source_errors;
  bool result_set_complete = false;  // results is everything the source holds
  bool force_replace = false;        // replace stored data rather than append
  SkipReason skip_reason = SkipReason::kNone;
};

struct IncrementalRequest {
  SourceRef source;
  SourceFingerprint fingerprint;  // the current fingerprint; its size is compared with offset
  std::string session_id;
  int64_t offset = 0;         // bytes already consumed
  int64_t start_ordinal = 0;  // ordinal of the first new message
  std::string machine;
  std::string last_entry_uuid;  // id of the last stored entry (Claude Code continuity check)
};

struct IncrementalOutcome {
  std::string session_id;
  std::vector<ParsedMessage> messages;
  timeutil::Time ended_at;  // time of the newest entry read
  int64_t consumed_bytes = 0;
  int64_t message_count = 0;       // new messages
  int64_t user_message_count = 0;  // new user messages with text
  int64_t total_output_tokens = 0;
  int64_t peak_context_tokens = 0;
  bool has_total_output_tokens = false;
  bool has_peak_context_tokens = false;
  bool force_replace = false;
};

enum class IncrementalStatus : uint8_t {
  kUnsupported = 0,     // not supported for this source
  kNoChange = 1,        // nothing new since the offset
  kAppended = 2,        // the outcome holds the new messages and their totals
  kNeedsFullParse = 3,  // the outcome's force_replace says whether stored data must go
};

struct WatchRoot {
  std::string path;
  bool recursive = false;
  std::vector<std::string> include_globs;
  std::vector<std::string> exclude_globs;
  std::string debounce_key;

  friend bool operator==(const WatchRoot&, const WatchRoot&) = default;
};

// What a provider asks the file watcher to follow.
struct WatchPlan {
  std::vector<WatchRoot> roots;
};

// ---- Configuration ----------------------------------------------------------

struct ProviderConfig {
  // The agent's root directories or s3:// URIs, as configured.
  std::vector<std::string> roots;
  // Machine name stamped on parsed sessions; may be empty.
  std::string machine;
  // Optional path rewriter; no provider applies it today.
  std::function<std::string(const std::string&)> path_rewriter;

  // A copy with a new roots list (the same strings), machine and rewriter.
  ProviderConfig Clone() const { return *this; }
  std::vector<std::string> RootsCopy() const { return roots; }
};

// ---- Interfaces -------------------------------------------------------------

class Provider {
 public:
  virtual ~Provider() = default;

  virtual parser::Capabilities Capabilities() const = 0;
  // A copy of the provider's registry row.
  virtual AgentDef Definition() const = 0;
  // Every source below the configured roots, newest first.
  virtual base::Result<std::vector<SourceRef>> Discover(const base::Context& ctx) const = 0;
  // The source that holds one session; nullopt when not found.
  virtual base::Result<std::optional<SourceRef>> FindSource(const base::Context& ctx,
                                                            const FindSourceRequest& request) const = 0;
  virtual base::Result<SourceFingerprint> Fingerprint(const base::Context& ctx,
                                                      const SourceRef& source) const = 0;
  virtual base::Result<ParseOutcome> Parse(const base::Context& ctx, const ParseRequest& request) const = 0;
  // Parses what was appended after request.offset. *outcome and *status are
  // always set; the returned error comes with status kNeedsFullParse (a parser
  // failure) or kUnsupported (the context is done).
  virtual base::Status ParseIncremental(const base::Context& ctx, const IncrementalRequest& request,
                                        IncrementalOutcome* outcome, IncrementalStatus* status) const = 0;
  // The sources a changed path stands for.
  virtual base::Result<std::vector<SourceRef>> SourcesForChangedPath(
      const base::Context& ctx, const ChangedPathRequest& request) const = 0;
  virtual base::Result<parser::WatchPlan> WatchPlan(const base::Context& ctx) const = 0;
};

class ProviderFactory {
 public:
  virtual ~ProviderFactory() = default;
  virtual parser::Capabilities Capabilities() const = 0;
  // A copy of the factory's registry row.
  virtual AgentDef Definition() const = 0;
  // Never fails. The provider keeps a clone of `config`.
  virtual std::shared_ptr<Provider> NewProvider(const ProviderConfig& config) const = 0;
};

// The defaults every provider has unless it replaces them: no sources, no
// plan, not found, no incremental support, and an UnsupportedProviderFeature
// error from Fingerprint ("fingerprint") and Parse ("parse").
class ProviderBase : public Provider {
 public:
  ProviderBase(AgentDef def, parser::Capabilities caps, ProviderConfig config)
      : def_(std::move(def)), caps_(std::move(caps)), config_(std::move(config)) {}

  parser::Capabilities Capabilities() const override { return caps_; }
  AgentDef Definition() const override { return cloneAgentDef(def_); }
  base::Result<std::vector<SourceRef>> Discover(const base::Context& ctx) const override;
  base::Result<std::optional<SourceRef>> FindSource(const base::Context& ctx,
                                                    const FindSourceRequest& request) const override;
  base::Result<SourceFingerprint> Fingerprint(const base::Context& ctx,
                                              const SourceRef& source) const override;
  base::Result<ParseOutcome> Parse(const base::Context& ctx, const ParseRequest& request) const override;
  base::Status ParseIncremental(const base::Context& ctx, const IncrementalRequest& request,
                                IncrementalOutcome* outcome, IncrementalStatus* status) const override;
  base::Result<std::vector<SourceRef>> SourcesForChangedPath(
      const base::Context& ctx, const ChangedPathRequest& request) const override;
  base::Result<parser::WatchPlan> WatchPlan(const base::Context& ctx) const override;

  const AgentDef& def() const { return def_; }
  const parser::Capabilities& caps() const { return caps_; }
  const ProviderConfig& config() const { return config_; }

 protected:
  // The UnsupportedProviderFeature error for this provider's agent.
  base::Status unsupported(std::string_view feature) const;

 private:
  // Constant after construction.
  const AgentDef def_;
  const parser::Capabilities caps_;
  const ProviderConfig config_;
};

// ---- Factories --------------------------------------------------------------

// 25 new factories: one per registry row in registry order, then claude-ai and
// chatgpt.
std::vector<std::unique_ptr<ProviderFactory>> ProviderFactories();

// The factory for one row: the database-backed factories for opencode, warp,
// mastracode and devin, the import-only factory for claude-ai and chatgpt, the
// legacy file provider for every other type.
std::unique_ptr<ProviderFactory> providerFactoryForDef(const AgentDef& def);

std::unique_ptr<ProviderFactory> newImportOnlyProviderFactory(const AgentDef& def);
std::unique_ptr<ProviderFactory> newLegacyProviderFactory(const AgentDef& def);
std::unique_ptr<ProviderFactory> newDevinProviderFactory(const AgentDef& def);

// One session listed in an agent's database.
struct sqliteDBSessionMeta {
  std::string session_id;  // the agent's own id, without the agent's prefix
  int64_t mtime_ns = 0;    // the session's update time (Unix ns); 0 when the listing has none

  friend bool operator==(const sqliteDBSessionMeta&, const sqliteDBSessionMeta&) = default;
};

// Sources an agent keeps as files beside its database (sqlite_db_provider.h).
class SQLiteDBFileSources;

// Where a database-backed agent keeps its records and how they are read: a
// constant record per agent, copied by value.
struct sqliteDBProviderSpec {
  AgentType agent;
  std::string db_base_name;  // "opencode.db", "warp.sqlite", "mastra.db"
  // The database under one configured directory, or "" when there is none.
  std::function<std::string(const std::string& dir)> find_db_path;
  // Every session of the database with its update time.
  std::function<base::Result<std::vector<sqliteDBSessionMeta>>(const std::string& db_path)> list_meta;
  // The listing's entry for one session (the listing's own filter, one
  // row), or nullopt. Optional: without it the database is listed and
  // searched.
  std::function<base::Result<std::optional<sqliteDBSessionMeta>>(const std::string& db_path,
                                                                  const std::string& session_id)>
      lookup_meta;
  // One session with its messages; nullopt when it has nothing worth
  // keeping. A session that is not in the database is an error wrapping
  // ErrNoRows() (sqlite_dsn.h), or the agent's own error.
  std::function<base::Result<std::optional<ParseResult>>(const std::string& db_path, const std::string& session_id,
                                                          const std::string& machine)>
      parse_one;
  // Sessions kept as files beside the database (OpenCode's storage tree);
  // null for the other agents.
  std::shared_ptr<const SQLiteDBFileSources> file_sources;
};
sqliteDBProviderSpec sqliteDBProviderSpecForAgent(std::string_view type);
std::unique_ptr<ProviderFactory> newSQLiteDBProviderFactory(const AgentDef& def, sqliteDBProviderSpec spec);

// Capabilities of the database-backed providers.
parser::Capabilities sqliteDBProviderCapabilities(const AgentDef& def);
parser::Capabilities devinProviderCapabilities(const AgentDef& def);

// One provider per agent whose migration mode is "provider-authoritative", in
// registry order, each made with that agent's entry of `agent_dirs` (no roots
// when it has none) and `machine`. Pass Config::agent_dirs.
std::vector<std::shared_ptr<Provider>> NewProvidersForAgentDirs(
    const std::map<AgentType, std::vector<std::string>>& agent_dirs, std::string_view machine);

// ---- Session ids ------------------------------------------------------------

// `request` with raw_session_id filled for the agent `def`: a given raw id
// loses the agent's prefix; otherwise it is derived from full_session_id (an id
// of another agent gives "", and no search by id follows).
FindSourceRequest ProviderFindRequestWithRawSessionID(const AgentDef& def, const FindSourceRequest& request);
std::string ProviderNormalizeRawSessionID(const AgentDef& def, std::string_view raw_id);
std::string ProviderRawSessionIDFromFull(const AgentDef& def, std::string_view full_id);

// ---- Source operations shared by providers ----------------------------------

// The first string that is not blank after trimming, untrimmed; "" when none.
std::string firstNonEmptyJSONLString(std::initializer_list<std::string_view> values);
// Appends `source` unless its key (fingerprint key, key or display path, the
// first that is not blank) is in `seen`.
void addJSONLSource(std::vector<SourceRef>* out, std::unordered_set<std::string>* seen, SourceRef source);
// Newest discovery time first; equal times by display path, ascending bytes.
void sortJSONLSources(std::vector<SourceRef>* sources);
// Roots trimmed, blank ones dropped, local paths cleaned, de-duplicated (S3
// URIs exactly, local paths ignoring letter case), first occurrence kept.
std::vector<std::string> cleanJSONLRoots(const std::vector<std::string>& roots);
// Both non-empty and equal after cleaning (case-sensitive).
bool samePath(std::string_view a, std::string_view b);
// The path relative to `root` when it lies strictly below it.
std::optional<std::string> relUnder(std::string_view root, std::string_view path);
// Copies the known (non-zero, non-empty) fingerprint facts into `file`; the
// path only when `file` has none.
void applyFingerprintToFileInfo(const SourceFingerprint& fingerprint, FileInfo* file);
// Lower-case hex SHA-256 of the whole file. Errors "open %s for hash: %w",
// "hash %s: %w".
base::Result<std::string> fileSHA256(const std::string& path);

// Parses one file-based source with its agent's parser. Returns the results
// and kNone, or no results and kNoParser (no parser for the type) or
// kNoSession (the parser found no session); parser errors come back as they
// are, and agents whose parser is not part of this build give
// NotYetParsedError.
struct LegacyParse {
  std::vector<ParseResult> results;
  SkipReason skip_reason = SkipReason::kNone;
};
base::Result<LegacyParse> parseLegacyProviderSource(std::string_view agent, const std::string& path,
                                                    std::string_view project_hint,
                                                    const std::string& machine);

// True when `err` is, or wraps, the Codex parser's
// errCodexIncrementalNeedsFullParse() or the Claude Code parser's
// errIncrementalNeedsFullParse(). False for every other error, including
// Claude Code's errIncrementalDAGUUID(), which callers test for separately.
bool IsIncrementalFullParseFallback(const base::Status& err);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_PROVIDER_H_
