/*
 * Keeps the facts about each agent in constant tables and answers lookups by type text, by session
 * id prefix and by capability. The tables are joined at run time: an agent's text is turned into
 * its enum value through kAgentTexts, and that value selects its row of parser functions and its
 * row of data granularities. The first call to Registry() builds the definitions and attaches the
 * functions; later calls reuse that one vector. Capabilities run from text cells to granularities,
 * then to content flags, and capabilitiesForDef adds source flags taken from the definition
 * itself. An agent therefore has to be entered consistently in several tables.
 */
#include "internal/parser/registry.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>

#include "internal/parser/amp/amp.h"
#include "internal/parser/claude/claude.h"
#include "internal/parser/codex/codex.h"
#include "internal/parser/copilot/copilot.h"
#include "internal/parser/cortex/cortex.h"
#include "internal/parser/cowork/cowork.h"
#include "internal/parser/cursor/cursor.h"
#include "internal/parser/discovery.h"
#include "internal/parser/factory/factory.h"
#include "internal/parser/gemini/gemini.h"
#include "internal/parser/hermes/hermes.h"
#include "internal/parser/iflow/iflow.h"
#include "internal/parser/kimi/kimi.h"
#include "internal/parser/kiro/kiro.h"
#include "internal/parser/kiro_ide/kiro_ide.h"
#include "internal/parser/openclaw/openclaw.h"
#include "internal/parser/pi/pi.h"
#include "internal/parser/positron/positron.h"
#include "internal/parser/project.h"
#include "internal/parser/provider.h"
#include "internal/parser/vscode_copilot/vscode_copilot.h"
#include "internal/parser/zencoder/zencoder.h"

namespace tarnwick::parser {
namespace {

// Builds one row. Discover and find functions are filled in per row where the
// agent's discovery exists; rows without them are not discoverable.
AgentDef Row(std::string_view type, std::string_view display_name, std::string_view env_var,
             std::string_view config_key, std::vector<std::string> default_dirs, std::string_view id_prefix,
             std::vector<std::string> watch_subdirs, bool file_based, DiscoverFunc discover = nullptr,
             FindSourceFunc find = nullptr) {
  // parse_func is not a parameter and stays at its default here. WithFileFunctions sets it later,
  // together with the discover and find functions, for agents that have a row in kFileAgentRows.
  AgentDef def;
  def.type = std::string(type);
  def.display_name = std::string(display_name);
  def.env_var = std::string(env_var);
  def.config_key = std::string(config_key);
  def.default_dirs = std::move(default_dirs);
  def.id_prefix = std::string(id_prefix);
  def.watch_subdirs = std::move(watch_subdirs);
  def.file_based = file_based;
  def.discover_func = discover;
  def.find_source_func = find;
  return def;
}

// A parse that yields one session or none: no session is a skip, not an
// empty list.
base::Result<LegacyParse> OneParsedSession(base::Result<std::optional<ParseResult>> parsed) {
  // A failed parse goes back as its status and must be tested first, so that an error is not
  // mistaken for a file without a session.
  if (!parsed.ok()) return parsed.status();
  LegacyParse out;
  // One star reaches the optional inside the Result, so this asks whether a session is present,
  // not whether the parse succeeded. The double star further down reaches the session itself.
  if (!*parsed) {
    out.skip_reason = SkipReason::kNoSession;
    return out;
  }
  out.results.push_back(std::move(**parsed));
  return out;
}

// A parse that always gives a session when it does not fail.
base::Result<LegacyParse> OneParsedSession(base::Result<ParseResult> parsed) {
  if (!parsed.ok()) return parsed.status();
  LegacyParse out;
  // No test for emptiness is needed in this overload. The parser's return type alone picks between
  // the two overloads, so changing a parser to return an optional also changes how its result is
  // treated.
  out.results.push_back(std::move(*parsed));
  return out;
}

// A parse that yields a list: an empty list is still a parse, not a skip.
base::Result<LegacyParse> ParsedSessionList(base::Result<std::vector<ParseResult>> parsed) {
  if (!parsed.ok()) return parsed.status();
  LegacyParse out;
  // The whole vector is taken over in the parser's order. Three sessions in a file give three
  // results, and none gives empty results with skip_reason left at its default.
  out.results = std::move(parsed).value();
  return out;
}

// The discover, find and parse functions of the file-based agents: each
// agent registers itself with one row here.
struct FileAgentRow {
  // The join key: WithFileFunctions compares its AgentText with AgentDef::type.
  Agent agent;
  // Also decides source capabilities: capabilitiesForDef reads a non-null value as proof that
  // sources can be discovered, classified and found.
  DiscoverFunc discover;
  FindSourceFunc find;
  // Adapts the agent's own parser to one common signature of path, hint and machine, and wraps its
  // result as a LegacyParse.
  ParseFunc parse;
};
using RowPath = const std::string&;
using RowHint = std::string_view;
using RowMachine = const std::string&;
// The hint is treated differently per agent, so check the parser before copying a row. Claude and
// iFlow turn it into a project name with GetProjectName, others such as Gemini and Cursor pass it
// on as it is, and others such as Codex and Amp leave it unnamed because their parser does not
// take it. Claude and iFlow are also the two whose parsers return a list and so go through
// ParsedSessionList.
constexpr FileAgentRow kFileAgentRows[] = {
    {Agent::kClaude, DiscoverClaudeProjects, FindClaudeSourceFile,
     [](RowPath path, RowHint hint, RowMachine machine) {
       return ParsedSessionList(ParseClaudeSession(path, GetProjectName(hint), machine));
     }},
    {Agent::kCodex, DiscoverCodexSessions, FindCodexSourceFile,
     [](RowPath path, RowHint, RowMachine machine) {
       return OneParsedSession(ParseCodexSession(path, machine, false));
     }},
    {Agent::kCopilot, DiscoverCopilotSessions, FindCopilotSourceFile,
     [](RowPath path, RowHint, RowMachine machine) {
       return OneParsedSession(ParseCopilotSession(path, machine));
     }},
    {Agent::kGemini, DiscoverGeminiSessions, FindGeminiSourceFile,
     [](RowPath path, RowHint hint, RowMachine machine) {
       return OneParsedSession(ParseGeminiSession(path, hint, machine));
     }},
    {Agent::kCursor, DiscoverCursorSessions, FindCursorSourceFile,
     [](RowPath path, RowHint hint, RowMachine machine) {
       return OneParsedSession(ParseCursorSession(path, hint, machine));
     }},
    {Agent::kAmp, DiscoverAmpSessions, FindAmpSourceFile,
     [](RowPath path, RowHint, RowMachine machine) {
       return OneParsedSession(ParseAmpSession(path, machine));
     }},
    {Agent::kZencoder, DiscoverZencoderSessions, FindZencoderSourceFile,
     [](RowPath path, RowHint, RowMachine machine) {
       return OneParsedSession(ParseZencoderSession(path, machine));
     }},
    {Agent::kIflow, DiscoverIflowProjects, FindIflowSourceFile,
     [](RowPath path, RowHint hint, RowMachine machine) {
       return ParsedSessionList(ParseIflowSession(path, GetProjectName(hint), machine));
     }},
    {Agent::kVSCodeCopilot, DiscoverVSCodeCopilotSessions, FindVSCodeCopilotSourceFile,
     [](RowPath path, RowHint hint, RowMachine machine) {
       return OneParsedSession(ParseVSCodeCopilotSession(path, hint, machine));
     }},
    {Agent::kPi, DiscoverPiSessions, FindPiSourceFile,
     [](RowPath path, RowHint hint, RowMachine machine) {
       return OneParsedSession(ParsePiSession(path, hint, machine));
     }},
    {Agent::kOpenClaw, DiscoverOpenClawSessions, FindOpenClawSourceFile,
     [](RowPath path, RowHint hint, RowMachine machine) {
       return OneParsedSession(ParseOpenClawSession(path, hint, machine));
     }},
    {Agent::kKimi, DiscoverKimiSessions, FindKimiSourceFile,
     [](RowPath path, RowHint hint, RowMachine machine) {
       return OneParsedSession(ParseKimiSession(path, std::string(hint), machine));
     }},
    {Agent::kKiro, DiscoverKiroSessions, FindKiroSourceFile,
     [](RowPath path, RowHint, RowMachine machine) {
       return OneParsedSession(ParseKiroSession(path, machine));
     }},
    {Agent::kKiroIDE, DiscoverKiroIDESessions, FindKiroIDESourceFile,
     [](RowPath path, RowHint, RowMachine machine) {
       return OneParsedSession(ParseKiroIDESession(path, machine));
     }},
    {Agent::kCortex, DiscoverCortexSessions, FindCortexSourceFile,
     [](RowPath path, RowHint, RowMachine machine) {
       return OneParsedSession(ParseCortexSession(path, machine));
     }},
    {Agent::kHermes, DiscoverHermesSessions, FindHermesSourceFile,
     [](RowPath path, RowHint hint, RowMachine machine) {
       return OneParsedSession(ParseHermesSession(path, std::string(hint), machine));
     }},
    {Agent::kPositron, DiscoverPositronSessions, FindPositronSourceFile,
     [](RowPath path, RowHint hint, RowMachine machine) {
       return OneParsedSession(ParsePositronSession(path, hint, machine));
     }},
    {Agent::kFactory, DiscoverFactorySessions, FindFactorySourceFile,
     [](RowPath path, RowHint hint, RowMachine machine) {
       return OneParsedSession(ParseFactorySession(path, hint, machine));
     }},
    {Agent::kCowork, DiscoverCoworkSessions, FindCoworkSourceFile,
     [](RowPath path, RowHint hint, RowMachine machine) {
       return OneParsedSession(ParseCoworkSession(path, hint, machine));
     }},
};

// Joins the function table onto the registry rows by agent text, changing them in place. It
// returns the pointer it was given so that the call can wrap the allocation in Registry()'s static
// initializer. Rows without a match, such as OpenCode, Warp, Mastra Code and Devin, keep null
// discover and find functions.
std::vector<AgentDef>* WithFileFunctions(std::vector<AgentDef>* rows) {
  for (AgentDef& def : *rows) {
    for (const FileAgentRow& f : kFileAgentRows) {
      // An agent missing from kAgentTexts gets no useful text from AgentText, so its functions
      // would silently not be attached. The loop does not stop at a match, so if an agent had two
      // function rows the later one would win.
      if (AgentText(f.agent) != def.type) continue;
      def.discover_func = f.discover;
      def.find_source_func = f.find;
      def.parse_func = f.parse;
    }
  }
  return rows;
}

// The rows are built once, on the first call, and C++ makes that initialization thread-safe. The
// vector is allocated with new and not deleted, so references and spans to it stay usable even
// while other static objects are being destroyed. Building it reads only constexpr tables, so a
// call made during static initialization elsewhere works too.
const std::vector<AgentDef>& Registry() {
  // Each row's type must equal the text in kAgentTexts, or the join finds nothing. Default
  // directories are relative paths, and an agent with different locations per platform lists them
  // all in one row. The first Warp directory is two adjacent literals that the compiler joins into
  // one path; a comma between them would make two wrong entries. The rows with file_based set are
  // the same agents that have a row in kFileAgentRows, and the two should be kept in step.
  static const std::vector<AgentDef>* const rows = WithFileFunctions(new std::vector<AgentDef>{
      Row(kAgentClaude, "Claude Code", "CLAUDE_PROJECTS_DIR", "claude_project_dirs", {".claude/projects"}, "",
          {}, true),
      Row(kAgentCodex, "Codex", "CODEX_SESSIONS_DIR", "codex_sessions_dirs", {".codex/sessions"},
          "codex:", {}, true),
      Row(kAgentCopilot, "Copilot", "COPILOT_DIR", "copilot_dirs", {".copilot"},
          "copilot:", {"session-state"}, true),
      Row(kAgentGemini, "Gemini", "GEMINI_DIR", "gemini_dirs", {".gemini"}, "gemini:", {"tmp"}, true),
      Row(kAgentOpenCode, "OpenCode", "OPENCODE_DIR", "opencode_dirs", {".local/share/opencode"},
          "opencode:", {}, false),
      Row(kAgentCursor, "Cursor", "CURSOR_PROJECTS_DIR", "cursor_project_dirs", {".cursor/projects"},
          "cursor:", {}, true),
      Row(kAgentAmp, "Amp", "AMP_DIR", "amp_dirs", {".local/share/amp/threads"}, "amp:", {}, true),
      Row(kAgentZencoder, "Zencoder", "ZENCODER_DIR", "zencoder_dirs", {".zencoder/sessions"},
          "zencoder:", {}, true),
      Row(kAgentIflow, "iFlow", "IFLOW_DIR", "iflow_dirs", {".iflow/projects"}, "iflow:", {}, true),
      Row(kAgentVSCodeCopilot, "VSCode Copilot", "VSCODE_COPILOT_DIR", "vscode_copilot_dirs",
          {
              "AppData/Roaming/Code/User",
              "AppData/Roaming/Code - Insiders/User",
              "AppData/Roaming/VSCodium/User",
              "Library/Application Support/Code/User",
              "Library/Application Support/Code - Insiders/User",
              "Library/Application Support/VSCodium/User",
              ".config/Code/User",
              ".config/Code - Insiders/User",
              ".config/VSCodium/User",
          },
          "vscode-copilot:", {"workspaceStorage", "globalStorage"}, true),
      Row(kAgentPi, "Pi", "PI_DIR", "pi_dirs", {".pi/agent/sessions"}, "pi:", {}, true),
      Row(kAgentOpenClaw, "OpenClaw", "OPENCLAW_DIR", "openclaw_dirs", {".openclaw/agents"}, "openclaw:", {},
          true),
      Row(kAgentKimi, "Kimi", "KIMI_DIR", "kimi_dirs", {".kimi/sessions"}, "kimi:", {}, true),
      Row(kAgentKiro, "Kiro", "KIRO_SESSIONS_DIR", "kiro_dirs", {".kiro/sessions/cli"}, "kiro:", {}, true),
      Row(kAgentKiroIDE, "Kiro IDE", "KIRO_IDE_DIR", "kiro_ide_dirs",
          {
              "Library/Application Support/Kiro/User/globalStorage/kiro.kiroagent",
              "AppData/Roaming/Kiro/User/globalStorage/kiro.kiroagent",
              ".config/Kiro/User/globalStorage/kiro.kiroagent",
          },
          "kiro-ide:", {}, true),
      Row(kAgentCortex, "Cortex Code", "CORTEX_DIR", "cortex_dirs", {".snowflake/cortex/conversations"},
          "cortex:", {}, true),
      Row(kAgentHermes, "Hermes Agent", "HERMES_SESSIONS_DIR", "hermes_sessions_dirs", {".hermes/sessions"},
          "hermes:", {}, true),
      Row(kAgentWarp, "Warp", "WARP_DIR", "warp_dirs",
          {
              "Library/Group Containers/2BBY89MBSN.dev.warp/Library/Application "
              "Support/dev.warp.Warp-Stable",
              ".local/state/warp-terminal",
              "AppData/Local/warp/Warp/data",
          },
          "warp:", {}, false),
      Row(kAgentPositron, "Positron Assistant", "POSITRON_DIR", "positron_dirs",
          {"Library/Application Support/Positron/User"}, "positron:", {"workspaceStorage"}, true),
      Row(kAgentFactory, "Factory Droid", "FACTORY_SESSIONS_DIR", "factory_sessions_dirs",
          {".factory/sessions"}, "factory:", {}, true),
      Row(kAgentCowork, "Claude Cowork", "CLAUDE_COWORK_DIR", "claude_cowork_dirs",
          {"Library/Application Support/Claude/local-agent-mode-sessions"}, "cowork:", {}, true),
      Row(kAgentMastraCode, "Mastra Code", "MASTRACODE_DIR", "mastracode_dirs",
          {"Library/Application Support/mastracode"}, "mastracode:", {}, false),
      Row(kAgentDevin, "Devin", "DEVIN_DIR", "devin_dirs", {".local/share/devin/cli"}, "devin:", {}, false),
  });
  return *rows;
}

// Kept apart from Registry() so that AgentByType, AgentByPrefix and AgentRegistry do not return
// these agents. They have no directories and no functions, and their ids still carry a prefix.
// isImportOnlyAgentType lists the same two agents on its own, so a new row here needs a change
// there as well.
const std::vector<AgentDef>& ImportOnlyRows() {
  static const std::vector<AgentDef>* const rows = new std::vector<AgentDef>{
      Row(kAgentClaudeAI, "Claude.ai", "", "", {}, "claude-ai:", {}, false),
      Row(kAgentChatGPT, "ChatGPT", "", "", {}, "chatgpt:", {}, false),
  };
  return *rows;
}

// One agent's granularities as text. FromRow reads the cells purely by position, so swapping two
// of them changes the meaning without any compile error. In the Claude row, for example, the
// fourth cell "-" leaves tool_result_events unstated and the tenth, "partial", becomes
// session_name.
struct DataRow {
  Agent agent;
  // The 16 granularities in field order; "-" is not stated.
  std::array<std::string_view, 16> cells;
};

// clang-format off
constexpr DataRow kDataCapabilities[] = {
    {Agent::kClaude,        {"full", "full",    "full",    "-",       "partial", "partial", "full",    "partial", "partial", "partial", "partial", "full",    "-", "partial", "partial", "partial"}},
    {Agent::kCodex,         {"full", "full",    "partial", "partial", "partial", "full",    "full",    "partial", "partial", "partial", "partial", "-",       "-", "partial", "full",    "partial"}},
    {Agent::kCopilot,       {"full", "partial", "partial", "-",       "-",       "partial", "-",       "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kGemini,        {"full", "partial", "partial", "-",       "-",       "-",       "partial", "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kOpenCode,      {"full", "partial", "partial", "-",       "partial", "partial", "partial", "-",       "partial", "partial", "partial", "partial", "-", "-",       "-",       "-"}},
    {Agent::kCursor,        {"full", "partial", "partial", "-",       "-",       "-",       "partial", "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kAmp,           {"full", "full",    "partial", "-",       "-",       "partial", "partial", "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kZencoder,      {"full", "partial", "partial", "-",       "-",       "partial", "partial", "-",       "partial", "-",       "partial", "-",       "-", "-",       "-",       "-"}},
    {Agent::kIflow,         {"full", "full",    "full",    "-",       "partial", "partial", "full",    "partial", "partial", "-",       "partial", "-",       "-", "-",       "-",       "-"}},
    {Agent::kVSCodeCopilot, {"full", "partial", "partial", "-",       "-",       "partial", "partial", "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kPi,            {"full", "partial", "partial", "-",       "partial", "partial", "partial", "-",       "partial", "partial", "partial", "partial", "-", "-",       "-",       "full"}},
    {Agent::kOpenClaw,      {"full", "partial", "partial", "-",       "-",       "partial", "partial", "-",       "-",       "-",       "partial", "-",       "-", "-",       "-",       "-"}},
    {Agent::kKimi,          {"full", "partial", "partial", "-",       "-",       "partial", "partial", "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kKiro,          {"full", "partial", "partial", "-",       "-",       "partial", "partial", "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kKiroIDE,       {"full", "partial", "partial", "-",       "-",       "partial", "partial", "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kCortex,        {"full", "partial", "partial", "-",       "-",       "partial", "partial", "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kHermes,        {"full", "full",    "partial", "-",       "-",       "partial", "partial", "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kWarp,          {"full", "partial", "partial", "-",       "-",       "partial", "partial", "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kPositron,      {"full", "partial", "partial", "-",       "-",       "partial", "partial", "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kFactory,       {"full", "full",    "full",    "-",       "partial", "partial", "full",    "-",       "partial", "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kCowork,        {"full", "full",    "full",    "-",       "partial", "partial", "full",    "-",       "partial", "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kMastraCode,    {"full", "partial", "partial", "-",       "-",       "partial", "partial", "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kDevin,         {"full", "full",    "full",    "-",       "partial", "full",    "full",    "-",       "partial", "-",       "-",       "partial", "-", "-",       "-",       "-"}},
    {Agent::kClaudeAI,      {"full", "none",    "none",    "-",       "-",       "partial", "-",       "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
    {Agent::kChatGPT,       {"full", "none",    "none",    "-",       "-",       "partial", "-",       "-",       "-",       "-",       "-",       "-",       "-", "-",       "-",       "-"}},
};
// clang-format on

DataGranularity Cell(std::string_view cell) {
  // The dash is a table shorthand that DataGranularityFromText does not know, so it has to be
  // handled before the lookup.
  if (cell == "-") return DataGranularity::kUnstated;
  // The table holds only the texts of the granularities; a cell that names
  // none is a mistake in the table above.
  const std::optional<DataGranularity> g = DataGranularityFromText(cell);
  // The assert stops a debug build on a misspelt cell such as "ful". With NDEBUG defined the check
  // is gone, and the next line turns the same cell into kUnstated instead of reading an empty
  // optional.
  assert(g.has_value() && *g != DataGranularity::kUnstated);
  return g.value_or(DataGranularity::kUnstated);
}

// The index order here and the column order of kDataCapabilities are one contract. A new
// granularity needs a new index, a larger array and a cell in each row.
ParserDataCapabilities FromRow(const DataRow& row) {
  const auto& c = row.cells;
  ParserDataCapabilities d;
  d.messages = Cell(c[0]);
  d.tool_calls = Cell(c[1]);
  d.tool_results = Cell(c[2]);
  d.tool_result_events = Cell(c[3]);
  d.token_usage = Cell(c[4]);
  d.model = Cell(c[5]);
  d.cwd = Cell(c[6]);
  d.git_branch = Cell(c[7]);
  d.lineage = Cell(c[8]);
  d.session_name = Cell(c[9]);
  d.summaries = Cell(c[10]);
  d.thinking = Cell(c[11]);
  d.usage_events = Cell(c[12]);
  d.malformed_lines = Cell(c[13]);
  d.termination_status = Cell(c[14]);
  d.stop_reason = Cell(c[15]);
  return d;
}

// An empty optional belongs to no set, so callers can pass the result of AgentFromText directly
// and an unknown type simply gives false.
bool OneOf(std::optional<Agent> agent, std::initializer_list<Agent> agents) {
  return agent && std::find(agents.begin(), agents.end(), *agent) != agents.end();
}

// The one table between an agent and its text.
struct AgentTextRow {
  Agent agent;
  std::string_view text;
};
// Used in both directions, so agents and texts must each be unique; with a duplicate, the first
// row would win. An agent left out here cannot be reached by its text, and so gets no parser
// functions and no capabilities even if the other tables list it.
constexpr AgentTextRow kAgentTexts[] = {
    {Agent::kClaude, kAgentClaude},
    {Agent::kCodex, kAgentCodex},
    {Agent::kCopilot, kAgentCopilot},
    {Agent::kGemini, kAgentGemini},
    {Agent::kOpenCode, kAgentOpenCode},
    {Agent::kCursor, kAgentCursor},
    {Agent::kAmp, kAgentAmp},
    {Agent::kZencoder, kAgentZencoder},
    {Agent::kIflow, kAgentIflow},
    {Agent::kVSCodeCopilot, kAgentVSCodeCopilot},
    {Agent::kPi, kAgentPi},
    {Agent::kOpenClaw, kAgentOpenClaw},
    {Agent::kKimi, kAgentKimi},
    {Agent::kKiro, kAgentKiro},
    {Agent::kKiroIDE, kAgentKiroIDE},
    {Agent::kCortex, kAgentCortex},
    {Agent::kHermes, kAgentHermes},
    {Agent::kWarp, kAgentWarp},
    {Agent::kPositron, kAgentPositron},
    {Agent::kFactory, kAgentFactory},
    {Agent::kCowork, kAgentCowork},
    {Agent::kMastraCode, kAgentMastraCode},
    {Agent::kDevin, kAgentDevin},
    {Agent::kClaudeAI, kAgentClaudeAI},
    {Agent::kChatGPT, kAgentChatGPT},
};

// False becomes kUnknown, not kUnsupported: the lack of a positive statement is not a claim that
// the feature is absent. Even a "none" cell ends up this way, so tool_calls for Claude.ai is
// kUnknown in the content flags, while the data capabilities still say kNone.
CapabilitySupport Flag(bool on) { return on ? CapabilitySupport::kSupported : CapabilitySupport::kUnknown; }

}  // namespace

// The returned view refers to the constant table, so it does not depend on the lifetime of
// anything the caller holds. An agent without a row gives an empty text, not an error.
std::string_view AgentText(Agent agent) {
  for (const AgentTextRow& row : kAgentTexts) {
    if (row.agent == agent) return row.text;
  }
  return "";
}

// The match is exact and case-sensitive. Import-only agents are found too, since kAgentTexts holds
// them next to the registry agents.
std::optional<Agent> AgentFromText(std::string_view type) {
  for (const AgentTextRow& row : kAgentTexts) {
    if (row.text == type) return row.agent;
  }
  return std::nullopt;
}

std::string_view ProviderMigrationModeText(ProviderMigrationMode mode) {
  switch (mode) {
    case ProviderMigrationMode::kProviderAuthoritative:
      return "provider-authoritative";
    case ProviderMigrationMode::kImportOnly:
      return "import-only";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new mode is not handled.
  return "";
}

// Inverts ProviderMigrationModeText by trying each mode, so the spellings exist in one place. A
// new mode must be added to this list too, or its text would not be recognized.
std::optional<ProviderMigrationMode> ProviderMigrationModeFromText(std::string_view text) {
  for (ProviderMigrationMode mode :
       {ProviderMigrationMode::kProviderAuthoritative, ProviderMigrationMode::kImportOnly}) {
    if (ProviderMigrationModeText(mode) == text) return mode;
  }
  return std::nullopt;
}

std::string_view DataGranularityText(DataGranularity g) {
  switch (g) {
    case DataGranularity::kUnstated:
      return "";
    case DataGranularity::kNone:
      return "none";
    case DataGranularity::kPartial:
      return "partial";
    case DataGranularity::kFull:
      return "full";
  }
  return "";
}

// Works by trying each value against DataGranularityText, so parsing and printing cannot drift
// apart. Cell depends on it for the table texts, and a granularity missing from this list would
// trip the assert there.
std::optional<DataGranularity> DataGranularityFromText(std::string_view text) {
  for (DataGranularity g : {DataGranularity::kUnstated, DataGranularity::kNone, DataGranularity::kPartial,
                            DataGranularity::kFull}) {
    if (DataGranularityText(g) == text) return g;
  }
  return std::nullopt;
}

// The span views the shared vector and copies nothing. It stays valid because that vector is
// neither resized nor freed after it is built.
std::span<const AgentDef> AgentRegistry() { return Registry(); }

std::span<const AgentDef> ImportOnlyAgentDefs() { return ImportOnlyRows(); }

// Returns a copy, so a caller can change the definition without touching the shared registry. The
// bool tells a hit from a miss; on a miss the definition is default-constructed. Import-only types
// such as ChatGPT's count as a miss.
std::pair<AgentDef, bool> AgentByType(std::string_view type) {
  for (const AgentDef& def : Registry()) {
    if (def.type == type) return {cloneAgentDef(def), true};
  }
  return {AgentDef{}, false};
}

// Maps a session id to its agent. "codex:abc" gives Codex, "abc" gives Claude, and "chatgpt:abc"
// gives no agent, because its prefix is not in the registry and the colon rules out the Claude
// fallback.
std::pair<AgentDef, bool> AgentByPrefix(std::string_view session_id) {
  for (const AgentDef& def : Registry()) {
    // A row with an empty prefix must be passed over, because starts_with is true for an empty
    // prefix on any id and that row would claim them all. The other prefixes end in a colon, which
    // keeps "kiro:" from matching an id that starts with "kiro-ide:", so row order does not affect
    // the result.
    if (!def.id_prefix.empty() && session_id.starts_with(def.id_prefix)) {
      return {cloneAgentDef(def), true};
    }
  }
  // Claude ids carry no prefix, so an id without a colon is taken as Claude's. An id with an
  // unknown prefix must not get this far, or it would be credited to the wrong agent.
  if (session_id.find(':') == std::string_view::npos) return AgentByType(kAgentClaude);
  return {AgentDef{}, false};
}

AgentDef cloneAgentDef(const AgentDef& def) { return def; }  // vectors copy deeply

// Builds a new map on each call, covering both row sets. emplace does not overwrite, so a type
// present in both would keep the authoritative mode from the first loop.
std::map<AgentType, ProviderMigrationMode> ProviderMigrationModes() {
  std::map<AgentType, ProviderMigrationMode> modes;
  for (const AgentDef& def : Registry()) {
    modes.emplace(def.type, ProviderMigrationMode::kProviderAuthoritative);
  }
  for (const AgentDef& def : ImportOnlyRows()) {
    modes.emplace(def.type, ProviderMigrationMode::kImportOnly);
  }
  return modes;
}

// Decides by agent value, not by searching ImportOnlyRows(). An unknown type gives false, which
// means "not known to be import-only" and does not prove that the type is registered.
bool isImportOnlyAgentType(std::string_view type) {
  return OneOf(AgentFromText(type), {Agent::kClaudeAI, Agent::kChatGPT});
}

// Partial counts as supported just like full; the difference is visible only in the data
// capabilities. The test excludes two values, so a granularity added later would count as
// supported unless it is excluded here.
bool GranularitySupported(DataGranularity g) {
  return g != DataGranularity::kUnstated && g != DataGranularity::kNone;
}

// The bool is false both for a text that names no agent and for an agent without a row in
// kDataCapabilities. Callers cannot tell the two cases apart.
std::pair<ParserDataCapabilities, bool> ParserDataCapabilitiesForAgent(std::string_view type) {
  const std::optional<Agent> agent = AgentFromText(type);
  if (!agent) return {ParserDataCapabilities{}, false};
  for (const DataRow& row : kDataCapabilities) {
    if (row.agent == *agent) return {FromRow(row), true};
  }
  return {ParserDataCapabilities{}, false};
}

// Despite its name it does not fail on an unknown type: it drops the bool and returns
// default-constructed capabilities. Callers that need to notice a missing agent must use
// ParserDataCapabilitiesForAgent.
ParserDataCapabilities mustParserDataCapabilities(std::string_view type) {
  return ParserDataCapabilitiesForAgent(type).first;
}

// Reduces the granularities to supported or unknown flags. Most come straight from one cell;
// session_name, subagents and truncation_status also depend on agent lists written here, which
// must be looked at when an agent is added.
ContentCapabilities contentCapabilitiesForAgent(std::string_view type) {
  const ParserDataCapabilities d = mustParserDataCapabilities(type);
  const std::optional<Agent> agent = AgentFromText(type);
  ContentCapabilities c;
  c.first_message = Flag(GranularitySupported(d.messages));
  // Either a stated name or a summary is enough: Zencoder has no session_name cell value but a
  // partial summaries cell, so it is supported. Devin, Factory and Mastra Code have a dash in both
  // cells and are supported only through the list.
  c.session_name = Flag(GranularitySupported(d.session_name) || GranularitySupported(d.summaries) ||
                        OneOf(agent, {Agent::kDevin, Agent::kFactory, Agent::kMastraCode}));
  c.cwd = Flag(GranularitySupported(d.cwd));
  c.git_branch = Flag(GranularitySupported(d.git_branch));
  c.relationships = Flag(GranularitySupported(d.lineage));
  // The capability table has no column for subagents, so the agents are named directly. The same
  // holds for truncation_status below.
  c.subagents = Flag(OneOf(agent, {Agent::kClaude, Agent::kCodex, Agent::kFactory, Agent::kCowork}));
  c.thinking = Flag(GranularitySupported(d.thinking));
  c.tool_calls = Flag(GranularitySupported(d.tool_calls));
  c.tool_results = Flag(GranularitySupported(d.tool_results));
  c.tool_result_events = Flag(GranularitySupported(d.tool_result_events));
  c.per_message_token_usage = Flag(GranularitySupported(d.token_usage));
  // Separate from the per-message flag above and read from its own column. That column is a dash
  // in each row of the table, so this flag is currently kUnknown for all agents.
  c.aggregate_usage_events = Flag(GranularitySupported(d.usage_events));
  c.termination_status = Flag(GranularitySupported(d.termination_status));
  c.malformed_line_count = Flag(GranularitySupported(d.malformed_lines));
  c.truncation_status = Flag(OneOf(agent, {Agent::kClaude, Agent::kCodex}));
  c.model = Flag(GranularitySupported(d.model));
  c.stop_reason = Flag(GranularitySupported(d.stop_reason));
  return c;
}

// Data and content follow from the type alone, while the source flags also read the definition's
// discover function and file_based. A definition that was altered or built by hand can therefore
// get different source flags from the registry's row of the same type.
Capabilities capabilitiesForDef(const AgentDef& def) {
  using enum CapabilitySupport;
  Capabilities caps;
  caps.data = mustParserDataCapabilities(def.type);
  caps.content = contentCapabilitiesForAgent(def.type);
  SourceCapabilities& s = caps.source;
  // Handled first and set by hand, because Flag would report these as kUnknown, whereas for an
  // import-only agent the answer is a definite no. The early return also keeps
  // composite_fingerprint from being set to kSupported below.
  if (isImportOnlyAgentType(def.type)) {
    s.discover_sources = kUnsupported;
    s.watch_sources = kUnsupported;
    s.classify_changed_path = kUnsupported;
    s.find_source = kUnsupported;
    s.composite_fingerprint = kUnsupported;
    // The remaining five stay not stated.
    return caps;
  }
  // One pointer stands for discovery, path classification and source lookup, which holds because
  // WithFileFunctions sets the discover and find functions together. Watching depends on
  // file_based instead. Warp, with no functions and file_based false, gets kUnknown for all four.
  const bool discoverable = def.discover_func != nullptr;
  s.discover_sources = Flag(discoverable);
  s.watch_sources = Flag(def.file_based);
  s.classify_changed_path = Flag(discoverable);
  s.find_source = Flag(discoverable);
  // Set without a condition, so it holds even for agents that have no discover function, such as
  // OpenCode.
  s.composite_fingerprint = kSupported;
  // Claude and Codex are the two agents marked as supporting this; the rest become kUnknown, not
  // kUnsupported.
  s.incremental_append = Flag(OneOf(AgentFromText(def.type), {Agent::kClaude, Agent::kCodex}));
  // These four are the same for each definition that gets past the import-only branch, and are
  // stated as a definite no instead of being left unknown.
  s.multi_session_source = kUnsupported;
  s.per_session_errors = kUnsupported;
  s.excluded_sessions = kUnsupported;
  s.force_replace_on_parse = kUnsupported;
  return caps;
}

}  // namespace tarnwick::parser
