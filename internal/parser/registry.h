// The registry of the coding agents whose session histories Tarnwick reads.
//
// One static, ordered table of AgentDef rows (AgentRegistry), two import-only
// rows kept apart from it, and the small tables keyed by agent type: the
// parser data capabilities, the provider migration modes, and the capability
// record that providers report. Every table is constant data, complete before
// main() runs and never changed afterwards, so any thread may read it without
// locking. Functions that hand rows out return copies.
#ifndef TARNWICK_INTERNAL_PARSER_REGISTRY_H_
#define TARNWICK_INTERNAL_PARSER_REGISTRY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::parser {

struct LegacyParse;  // provider.h

// An agent's identifier ("claude", "codex", ...), compared byte for byte.
using AgentType = std::string;

inline constexpr std::string_view kAgentClaude = "claude";
inline constexpr std::string_view kAgentCodex = "codex";
inline constexpr std::string_view kAgentCopilot = "copilot";
inline constexpr std::string_view kAgentGemini = "gemini";
inline constexpr std::string_view kAgentOpenCode = "opencode";
inline constexpr std::string_view kAgentCursor = "cursor";
inline constexpr std::string_view kAgentAmp = "amp";
inline constexpr std::string_view kAgentZencoder = "zencoder";
inline constexpr std::string_view kAgentIflow = "iflow";
inline constexpr std::string_view kAgentVSCodeCopilot = "vscode-copilot";
inline constexpr std::string_view kAgentPi = "pi";
inline constexpr std::string_view kAgentOpenClaw = "openclaw";
inline constexpr std::string_view kAgentKimi = "kimi";
inline constexpr std::string_view kAgentKiro = "kiro";
inline constexpr std::string_view kAgentKiroIDE = "kiro-ide";
inline constexpr std::string_view kAgentCortex = "cortex";
inline constexpr std::string_view kAgentHermes = "hermes";
inline constexpr std::string_view kAgentWarp = "warp";
inline constexpr std::string_view kAgentPositron = "positron";
inline constexpr std::string_view kAgentFactory = "factory";
inline constexpr std::string_view kAgentCowork = "cowork";
inline constexpr std::string_view kAgentMastraCode = "mastracode";
inline constexpr std::string_view kAgentDevin = "devin";
// Import-only agents: histories arrive only through an export archive.
inline constexpr std::string_view kAgentClaudeAI = "claude-ai";
inline constexpr std::string_view kAgentChatGPT = "chatgpt";

// The agents above, for the parser's own tables, which are keyed by this enum
// so that a misspelt agent is a compile error. Everywhere else (stored
// sessions, discovered files, the configuration, the API) an agent is its
// text, an AgentType; AgentText and AgentFromText are the one mapping
// between the two, and the text is always one of the kAgent... constants.
enum class Agent : uint8_t {
  kClaude,
  kCodex,
  kCopilot,
  kGemini,
  kOpenCode,
  kCursor,
  kAmp,
  kZencoder,
  kIflow,
  kVSCodeCopilot,
  kPi,
  kOpenClaw,
  kKimi,
  kKiro,
  kKiroIDE,
  kCortex,
  kHermes,
  kWarp,
  kPositron,
  kFactory,
  kCowork,
  kMastraCode,
  kDevin,
  kClaudeAI,
  kChatGPT,
};

// The agent's text ("claude", "vscode-copilot", ...).
std::string_view AgentText(Agent agent);
// The agent a text names, compared byte for byte; nullopt for any other text.
std::optional<Agent> AgentFromText(std::string_view type);

// One session source found by a discover function.
struct DiscoveredFile {
  std::string path;     // the session file (root joined with names below it), or an s3:// URI
  std::string project;  // project hint (Claude Code: the project directory name)
  AgentType agent;
  int64_t source_size = 0;         // bytes; S3 discovery only
  int64_t source_mtime = 0;        // Unix nanoseconds; S3 discovery only
  std::string source_fingerprint;  // S3 objects only

  // The path is an S3 URI.
  bool IsRemote() const;
};

// Lists the session files below one root, sorted by path. Never fails: what
// cannot be listed contributes nothing.
using DiscoverFunc = std::vector<DiscoveredFile> (*)(std::string_view root);
// The file of one session below `root`, or "" when it is not there.
using FindSourceFunc = std::string (*)(std::string_view root, std::string_view raw_session_id);
// Parses one session file with the agent's parser (see
// parseLegacyProviderSource): `project_hint` as discovered, `machine` stored
// on every session.
using ParseFunc = base::Result<LegacyParse> (*)(const std::string& path, std::string_view project_hint,
                                                const std::string& machine);

// One registry row: a plain value.
struct AgentDef {
  AgentType type;
  std::string display_name;
  // When set and not empty, replaces the agent's roots with that one directory.
  std::string env_var;
  // config.toml key holding the agent's list of root directories.
  std::string config_key;
  // Default roots relative to the home directory, '/'-separated, in order.
  std::vector<std::string> default_dirs;
  // Prefix of the agent's session ids ("codex:"); empty for Claude Code.
  std::string id_prefix;
  // Sub-directories of each root the watcher follows; empty = the whole root.
  std::vector<std::string> watch_subdirs;
  // Sessions are files read one by one by the agent's parser.
  bool file_based = false;
  // Absent (null) for rows that are not file-based.
  DiscoverFunc discover_func = nullptr;
  FindSourceFunc find_source_func = nullptr;
  ParseFunc parse_func = nullptr;
};

// The 23 built-in rows, in registry order. Look-ups scan from the first row.
std::span<const AgentDef> AgentRegistry();
// The two import-only rows ("claude-ai", "chatgpt"); not seen by the look-ups.
std::span<const AgentDef> ImportOnlyAgentDefs();

// The first registry row of `type`; the all-empty row and false when none.
// Import-only rows are not searched.
std::pair<AgentDef, bool> AgentByType(std::string_view type);
// The row whose id prefix begins `session_id`; an id without any ':' is
// Claude Code's; otherwise the all-empty row and false.
std::pair<AgentDef, bool> AgentByPrefix(std::string_view session_id);

// A copy whose lists are new lists with the same strings.
AgentDef cloneAgentDef(const AgentDef& def);

// How an agent's sessions reach the index: read from its sources by its
// provider, or only imported from an export archive.
enum class ProviderMigrationMode : uint8_t {
  kProviderAuthoritative,  // "provider-authoritative"
  kImportOnly,             // "import-only"
};

// The mode's text, shown in the comments above; the one mapping in each
// direction. ProviderMigrationModeFromText gives nullopt for any other text.
std::string_view ProviderMigrationModeText(ProviderMigrationMode mode);
std::optional<ProviderMigrationMode> ProviderMigrationModeFromText(std::string_view text);

// A new copy of the migration table (all 25 agent types) on each call.
std::map<AgentType, ProviderMigrationMode> ProviderMigrationModes();

bool isImportOnlyAgentType(std::string_view type);

// How completely a parser fills one kind of session data. The zero value is
// "not stated".
enum class DataGranularity : uint8_t {
  kUnstated,  // ""
  kNone,      // "none"
  kPartial,   // "partial"
  kFull,      // "full"
};

// The granularity's text, shown in the comments above; the one mapping in
// each direction. DataGranularityFromText gives nullopt for any other text.
std::string_view DataGranularityText(DataGranularity g);
std::optional<DataGranularity> DataGranularityFromText(std::string_view text);

// Stated and not kNone.
bool GranularitySupported(DataGranularity g);

struct ParserDataCapabilities {
  DataGranularity messages{};
  DataGranularity tool_calls{};
  DataGranularity tool_results{};
  DataGranularity tool_result_events{};
  DataGranularity token_usage{};
  DataGranularity model{};
  DataGranularity cwd{};
  DataGranularity git_branch{};
  DataGranularity lineage{};
  DataGranularity session_name{};
  DataGranularity summaries{};
  DataGranularity thinking{};
  DataGranularity usage_events{};
  DataGranularity malformed_lines{};
  DataGranularity termination_status{};
  DataGranularity stop_reason{};

  friend bool operator==(const ParserDataCapabilities&, const ParserDataCapabilities&) = default;
};

// The agent's row of the data-capability table; all-empty and false when the
// table lacks the type.
std::pair<ParserDataCapabilities, bool> ParserDataCapabilitiesForAgent(std::string_view type);
ParserDataCapabilities mustParserDataCapabilities(std::string_view type);

// Whether a provider offers something.
enum class CapabilitySupport : uint8_t {
  kUnknown = 0,  // not stated (the zero value)
  kSupported = 1,
  kUnsupported = 2,  // declared not supported
};

struct SourceCapabilities {
  CapabilitySupport discover_sources{};
  CapabilitySupport watch_sources{};
  CapabilitySupport classify_changed_path{};
  CapabilitySupport find_source{};
  CapabilitySupport composite_fingerprint{};
  CapabilitySupport incremental_append{};
  CapabilitySupport multi_session_source{};
  CapabilitySupport per_session_errors{};
  CapabilitySupport excluded_sessions{};
  CapabilitySupport force_replace_on_parse{};

  friend bool operator==(const SourceCapabilities&, const SourceCapabilities&) = default;
};

struct ContentCapabilities {
  CapabilitySupport first_message{};
  CapabilitySupport session_name{};
  CapabilitySupport cwd{};
  CapabilitySupport git_branch{};
  CapabilitySupport relationships{};
  CapabilitySupport subagents{};
  CapabilitySupport thinking{};
  CapabilitySupport tool_calls{};
  CapabilitySupport tool_results{};
  CapabilitySupport tool_result_events{};
  CapabilitySupport per_message_token_usage{};
  CapabilitySupport aggregate_usage_events{};
  CapabilitySupport termination_status{};
  CapabilitySupport malformed_line_count{};
  CapabilitySupport truncation_status{};
  CapabilitySupport model{};
  CapabilitySupport stop_reason{};

  friend bool operator==(const ContentCapabilities&, const ContentCapabilities&) = default;
};

// What a provider and its factory report. Nothing branches on these values.
struct Capabilities {
  SourceCapabilities source;
  ContentCapabilities content;
  ParserDataCapabilities data;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// The capabilities of a provider built from `def`: source support derived
// from the row's functions and kind, content and data from the agent type.
Capabilities capabilitiesForDef(const AgentDef& def);
ContentCapabilities contentCapabilitiesForAgent(std::string_view type);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_REGISTRY_H_
