/*
 * Pins the contents of the agent registry and of the tables keyed by agent type, so that an edit
 * to a row, a text or a derived capability fails here until the expected values are changed with
 * it. The registry tests go from the exact rows and their order to the uniqueness the look-ups
 * rely on, then to the look-ups themselves and the independence of the copies they return. The
 * remaining tests check the data-capability table, the enum texts in both directions, and the
 * capability record computed from a row. Rows come from the real registry, and tests that change
 * one work on their own copy, so the tests need no order among themselves.
 */
#include "internal/parser/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/parser/provider.h"  // LegacyParse, what the parse functions give

namespace tarnwick::parser {
namespace {

// The stubs serve only as non-null pointers for capabilitiesForDef; their empty results are not
// looked at by these tests.
std::vector<DiscoveredFile> StubDiscover(std::string_view) { return {}; }
std::string StubFind(std::string_view, std::string_view) { return ""; }

// The expected table is matched to the registry by position, not by type. A new agent therefore
// needs its entry at the same index in both, and moving a row fails at every index that shifts.
TEST(AgentRegistryTest, RowsInOrder) {
  struct {
    const char* type;
    const char* display_name;
    const char* env_var;
    const char* config_key;
    const char* first_dir;
    // The full length of the list, of which this table holds only the first entry. The three lists
    // longer than one (9, 3 and 3 directories) are compared in full by the next test.
    size_t dir_count;
    const char* id_prefix;
    std::vector<std::string> watch_subdirs;
    bool file_based;
  } want[] = {
      {"claude",
       "Claude Code",
       "CLAUDE_PROJECTS_DIR",
       "claude_project_dirs",
       ".claude/projects",
       1,
       "",
       {},
       true},
      {"codex",
       "Codex",
       "CODEX_SESSIONS_DIR",
       "codex_sessions_dirs",
       ".codex/sessions",
       1,
       "codex:",
       {},
       true},
      {"copilot",
       "Copilot",
       "COPILOT_DIR",
       "copilot_dirs",
       ".copilot",
       1,
       "copilot:",
       {"session-state"},
       true},
      {"gemini", "Gemini", "GEMINI_DIR", "gemini_dirs", ".gemini", 1, "gemini:", {"tmp"}, true},
      {"opencode",
       "OpenCode",
       "OPENCODE_DIR",
       "opencode_dirs",
       ".local/share/opencode",
       1,
       "opencode:",
       {},
       false},
      {"cursor",
       "Cursor",
       "CURSOR_PROJECTS_DIR",
       "cursor_project_dirs",
       ".cursor/projects",
       1,
       "cursor:",
       {},
       true},
      {"amp", "Amp", "AMP_DIR", "amp_dirs", ".local/share/amp/threads", 1, "amp:", {}, true},
      {"zencoder",
       "Zencoder",
       "ZENCODER_DIR",
       "zencoder_dirs",
       ".zencoder/sessions",
       1,
       "zencoder:",
       {},
       true},
      {"iflow", "iFlow", "IFLOW_DIR", "iflow_dirs", ".iflow/projects", 1, "iflow:", {}, true},
      {"vscode-copilot",
       "VSCode Copilot",
       "VSCODE_COPILOT_DIR",
       "vscode_copilot_dirs",
       "AppData/Roaming/Code/User",
       9,
       "vscode-copilot:",
       {"workspaceStorage", "globalStorage"},
       true},
      {"pi", "Pi", "PI_DIR", "pi_dirs", ".pi/agent/sessions", 1, "pi:", {}, true},
      {"openclaw", "OpenClaw", "OPENCLAW_DIR", "openclaw_dirs", ".openclaw/agents", 1, "openclaw:", {}, true},
      {"kimi", "Kimi", "KIMI_DIR", "kimi_dirs", ".kimi/sessions", 1, "kimi:", {}, true},
      {"kiro", "Kiro", "KIRO_SESSIONS_DIR", "kiro_dirs", ".kiro/sessions/cli", 1, "kiro:", {}, true},
      {"kiro-ide",
       "Kiro IDE",
       "KIRO_IDE_DIR",
       "kiro_ide_dirs",
       "Library/Application Support/Kiro/User/globalStorage/kiro.kiroagent",
       3,
       "kiro-ide:",
       {},
       true},
      {"cortex",
       "Cortex Code",
       "CORTEX_DIR",
       "cortex_dirs",
       ".snowflake/cortex/conversations",
       1,
       "cortex:",
       {},
       true},
      {"hermes",
       "Hermes Agent",
       "HERMES_SESSIONS_DIR",
       "hermes_sessions_dirs",
       ".hermes/sessions",
       1,
       "hermes:",
       {},
       true},
      {"warp",
       "Warp",
       "WARP_DIR",
       "warp_dirs",
       "Library/Group Containers/2BBY89MBSN.dev.warp/Library/Application Support/dev.warp.Warp-Stable",
       3,
       "warp:",
       {},
       false},
      {"positron",
       "Positron Assistant",
       "POSITRON_DIR",
       "positron_dirs",
       "Library/Application Support/Positron/User",
       1,
       "positron:",
       {"workspaceStorage"},
       true},
      {"factory",
       "Factory Droid",
       "FACTORY_SESSIONS_DIR",
       "factory_sessions_dirs",
       ".factory/sessions",
       1,
       "factory:",
       {},
       true},
      {"cowork",
       "Claude Cowork",
       "CLAUDE_COWORK_DIR",
       "claude_cowork_dirs",
       "Library/Application Support/Claude/local-agent-mode-sessions",
       1,
       "cowork:",
       {},
       true},
      {"mastracode",
       "Mastra Code",
       "MASTRACODE_DIR",
       "mastracode_dirs",
       "Library/Application Support/mastracode",
       1,
       "mastracode:",
       {},
       false},
      {"devin", "Devin", "DEVIN_DIR", "devin_dirs", ".local/share/devin/cli", 1, "devin:", {}, false},
  };
  auto rows = AgentRegistry();
  // Fatal on a mismatch, because the loop runs over the registry's size and would index past the
  // end of the expected table if the registry were longer.
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    const AgentDef& got = rows[i];
    const auto& w = want[i];
    SCOPED_TRACE(w.type);
    EXPECT_EQ(got.type, w.type);
    EXPECT_EQ(got.display_name, w.display_name);
    EXPECT_EQ(got.env_var, w.env_var);
    EXPECT_EQ(got.config_key, w.config_key);
    // Also fatal: every expected count is at least 1, so passing this makes the [0] on the next
    // line valid.
    ASSERT_EQ(got.default_dirs.size(), w.dir_count);
    EXPECT_EQ(got.default_dirs[0], w.first_dir);
    EXPECT_EQ(got.id_prefix, w.id_prefix);
    EXPECT_EQ(got.watch_subdirs, w.watch_subdirs);
    EXPECT_EQ(got.file_based, w.file_based);
    // The rows that are not file-based (opencode, warp, mastracode and devin) must leave all three
    // functions null. For a file-based row only the parser is required here.
    if (!got.file_based) {
      EXPECT_EQ(got.discover_func, nullptr);
      EXPECT_EQ(got.find_source_func, nullptr);
      EXPECT_EQ(got.parse_func, nullptr);
    } else {
      // Every file-based agent registers its parser with its row.
      EXPECT_NE(got.parse_func, nullptr);
    }
  }
}

// Vector equality compares length, order and text together. The order is particular to each agent
// and not one platform order for all: vscode-copilot begins with the AppData directories, kiro-ide
// and warp with the Library ones.
TEST(AgentRegistryTest, LongDefaultDirListsKeepTheirOrder) {
  EXPECT_EQ(
      AgentByType("vscode-copilot").first.default_dirs,
      (std::vector<std::string>{"AppData/Roaming/Code/User", "AppData/Roaming/Code - Insiders/User",
                                "AppData/Roaming/VSCodium/User", "Library/Application Support/Code/User",
                                "Library/Application Support/Code - Insiders/User",
                                "Library/Application Support/VSCodium/User", ".config/Code/User",
                                ".config/Code - Insiders/User", ".config/VSCodium/User"}));
  EXPECT_EQ(AgentByType("kiro-ide").first.default_dirs,
            (std::vector<std::string>{"Library/Application Support/Kiro/User/globalStorage/kiro.kiroagent",
                                      "AppData/Roaming/Kiro/User/globalStorage/kiro.kiroagent",
                                      ".config/Kiro/User/globalStorage/kiro.kiroagent"}));
  // The first two literals have no comma between them and join into one path, so the four literals
  // make three directories, the count given for warp in the row table.
  EXPECT_EQ(AgentByType("warp").first.default_dirs,
            (std::vector<std::string>{"Library/Group Containers/2BBY89MBSN.dev.warp/Library/Application "
                                      "Support/dev.warp.Warp-Stable",
                                      ".local/state/warp-terminal", "AppData/Local/warp/Warp/data"}));
}

// Look-ups take the first row that matches, so a duplicate type would hide the later row. A
// repeated config key or environment variable would make one setting apply to two agents.
TEST(AgentRegistryTest, TypesKeysAndPrefixesAreUnambiguous) {
  std::set<std::string> types, keys, envs;
  std::vector<std::string> prefixes;
  for (const AgentDef& def : AgentRegistry()) {
    // insert() returns false in its second member when the value is already in the set, which is
    // how a duplicate shows up, named by the streamed text.
    EXPECT_TRUE(types.insert(def.type).second) << def.type;
    EXPECT_TRUE(keys.insert(def.config_key).second) << def.config_key;
    EXPECT_TRUE(envs.insert(def.env_var).second) << def.env_var;
    // Claude Code's empty prefix is left out because every string starts with the empty string, so
    // it would fail against all the others.
    if (!def.id_prefix.empty()) prefixes.push_back(def.id_prefix);
  }
  // Each pair is tried both ways round, since starts_with is not symmetric. The closing colon is
  // what keeps related names apart: "kiro:" and "kiro-ide:" differ at index 4, ':' against '-',
  // whereas a bare "kiro" would begin both. With no prefix beginning another, the row found for an
  // id does not depend on registry order.
  for (const auto& a : prefixes) {
    for (const auto& b : prefixes) {
      if (a != b) {
        EXPECT_FALSE(b.starts_with(a)) << a << " prefixes " << b;
      }
    }
  }
}

TEST(AgentRegistryTest, ImportOnlyRowsAreApart) {
  auto rows = ImportOnlyAgentDefs();
  // Fatal, because the lines below index both rows directly.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].type, "claude-ai");
  EXPECT_EQ(rows[0].display_name, "Claude.ai");
  EXPECT_EQ(rows[0].id_prefix, "claude-ai:");
  EXPECT_EQ(rows[1].type, "chatgpt");
  EXPECT_EQ(rows[1].display_name, "ChatGPT");
  EXPECT_EQ(rows[1].id_prefix, "chatgpt:");
  for (const AgentDef& def : rows) {
    EXPECT_TRUE(def.env_var.empty());
    EXPECT_TRUE(def.config_key.empty());
    EXPECT_TRUE(def.default_dirs.empty());
    EXPECT_FALSE(def.file_based);
    // The type exists as a row, yet the look-up must miss it: import-only rows are reached through
    // ImportOnlyAgentDefs() and recognised by isImportOnlyAgentType().
    EXPECT_FALSE(AgentByType(def.type).second) << def.type;
    EXPECT_TRUE(isImportOnlyAgentType(def.type));
  }
  EXPECT_FALSE(isImportOnlyAgentType("claude"));
}

// The cases cover the three outcomes: a known prefix, an id with no colon (the empty id included),
// which falls to Claude Code, and a colon behind an unregistered prefix, which finds nothing. So
// "unknown:abc" must not fall back to Claude Code, and "claude-ai:abc" misses although an
// import-only row has that prefix.
TEST(AgentRegistryTest, AgentByPrefix) {
  struct {
    const char* id;
    const char* want_type;  // "" = not found
  } cases[] = {
      {"codex:019a-uuid", "codex"},
      {"5f1e2c3a-aaaa-bbbb", "claude"},
      {"", "claude"},
      {"kiro-ide:abc", "kiro-ide"},
      {"kiro:abc", "kiro"},
      {"vscode-copilot:x", "vscode-copilot"},
      {"copilot:x", "copilot"},
      {"devin:1", "devin"},
      {"unknown:abc", ""},
      {"claude-ai:abc", ""},
      {"chatgpt:abc", ""},
      {"Codex:abc", ""},  // prefixes compare case-sensitively
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto [def, found] = AgentByPrefix(c.id);
    EXPECT_EQ(found, c.want_type[0] != '\0');
    // Holds for misses too: the row returned then is all-empty, so its type equals the "" that
    // marks a miss in the table.
    EXPECT_EQ(def.type, c.want_type);
    if (!found) {
      EXPECT_TRUE(def.display_name.empty() && def.default_dirs.empty());
    }
  }
}

// Covers two separations: the row handed out from the registry, and a clone from the row it was
// made from. The same is then checked for the migration table.
TEST(AgentRegistryTest, CopiesDoNotTouchTheRegistry) {
  auto [def, found] = AgentByType("copilot");
  ASSERT_TRUE(found);
  def.default_dirs.push_back("elsewhere");
  def.watch_subdirs.clear();
  AgentDef clone = cloneAgentDef(def);
  clone.default_dirs.clear();
  // The list had one directory and gained "elsewhere", making two. Clearing the clone's list must
  // leave both in place.
  EXPECT_EQ(def.default_dirs.size(), 2u);
  // A fresh look-up must still show the single original directory and, below, the watch
  // sub-directory that was cleared in the copy.
  EXPECT_EQ(AgentByType("copilot").first.default_dirs, std::vector<std::string>{".copilot"});
  EXPECT_EQ(AgentByType("copilot").first.watch_subdirs, std::vector<std::string>{"session-state"});

  using enum ProviderMigrationMode;
  auto modes = ProviderMigrationModes();
  // The 23 registry rows plus the 2 import-only ones.
  ASSERT_EQ(modes.size(), 25u);
  // at(): a missing type fails instead of reading as the zero mode.
  EXPECT_EQ(modes.at("claude"), kProviderAuthoritative);
  EXPECT_EQ(modes.at("devin"), kProviderAuthoritative);
  EXPECT_EQ(modes.at("claude-ai"), kImportOnly);
  EXPECT_EQ(modes.at("chatgpt"), kImportOnly);
  // Overwrites one entry and removes another in the local map; the second call below must show
  // neither change.
  modes["claude"] = kImportOnly;
  modes.erase("codex");
  auto again = ProviderMigrationModes();
  EXPECT_EQ(again.at("claude"), kProviderAuthoritative);
  EXPECT_EQ(again.count("codex"), 1u);
}

// An agent added to either list of rows also needs a row in the data-capability table, or this
// fails with its type as the message.
TEST(AgentRegistryTest, DataCapabilityTableCoversEveryAgent) {
  for (const AgentDef& def : AgentRegistry()) {
    EXPECT_TRUE(ParserDataCapabilitiesForAgent(def.type).second) << def.type;
  }
  for (const AgentDef& def : ImportOnlyAgentDefs()) {
    EXPECT_TRUE(ParserDataCapabilitiesForAgent(def.type).second) << def.type;
  }
  auto [missing, found] = ParserDataCapabilitiesForAgent("nope");
  EXPECT_FALSE(found);
  EXPECT_EQ(missing, ParserDataCapabilities{});

  using enum DataGranularity;
  ParserDataCapabilities codex = mustParserDataCapabilities("codex");
  EXPECT_EQ(codex.messages, kFull);
  EXPECT_EQ(codex.tool_result_events, kPartial);
  // Unstated is a different value from kNone, which chatgpt has for tool calls below.
  // GranularitySupported gives false for both, so only a direct comparison tells them apart.
  EXPECT_EQ(codex.thinking, kUnstated);
  EXPECT_EQ(codex.termination_status, kFull);
  EXPECT_EQ(mustParserDataCapabilities("pi").stop_reason, kFull);
  EXPECT_EQ(mustParserDataCapabilities("chatgpt").tool_calls, kNone);

  EXPECT_TRUE(GranularitySupported(kFull));
  EXPECT_TRUE(GranularitySupported(kPartial));
  EXPECT_FALSE(GranularitySupported(kNone));
  EXPECT_FALSE(GranularitySupported(kUnstated));
}

// The enums' texts: each value has exactly its one text, and every other text
// (letter case and white space count) names no value.
TEST(AgentRegistryTest, EnumTexts) {
  const struct {
    DataGranularity g;
    std::string_view text;
  } granularities[] = {
      {DataGranularity::kUnstated, ""},
      {DataGranularity::kNone, "none"},
      {DataGranularity::kPartial, "partial"},
      {DataGranularity::kFull, "full"},
  };
  for (const auto& c : granularities) {
    SCOPED_TRACE(c.text);
    // Checking both directions on each entry catches a text that is changed in only one of the two
    // mappings. The second comparison is with an optional, so nullopt fails it as well.
    EXPECT_EQ(DataGranularityText(c.g), c.text);
    EXPECT_EQ(DataGranularityFromText(c.text), c.g);
  }
  const struct {
    ProviderMigrationMode mode;
    std::string_view text;
  } modes[] = {
      {ProviderMigrationMode::kProviderAuthoritative, "provider-authoritative"},
      {ProviderMigrationMode::kImportOnly, "import-only"},
  };
  for (const auto& c : modes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ProviderMigrationModeText(c.mode), c.text);
    EXPECT_EQ(ProviderMigrationModeFromText(c.text), c.mode);
  }
  // A sample that spells out the hyphenated and run-together names; the loop further down takes in
  // all 25 rows.
  const struct {
    Agent agent;
    std::string_view text;
  } agents[] = {
      {Agent::kClaude, "claude"},
      {Agent::kVSCodeCopilot, "vscode-copilot"},
      {Agent::kKiro, "kiro"},
      {Agent::kKiroIDE, "kiro-ide"},
      {Agent::kMastraCode, "mastracode"},
      {Agent::kClaudeAI, "claude-ai"},
      {Agent::kChatGPT, "chatgpt"},
  };
  for (const auto& c : agents) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AgentText(c.agent), c.text);
    EXPECT_EQ(AgentFromText(c.text), c.agent);
  }
  // Every agent of the registry and the import-only rows has a value whose
  // text is its type, and no two share one.
  std::set<Agent> seen;
  for (std::span<const AgentDef> rows : {AgentRegistry(), ImportOnlyAgentDefs()}) {
    for (const AgentDef& def : rows) {
      SCOPED_TRACE(def.type);
      const std::optional<Agent> agent = AgentFromText(def.type);
      // Fatal, because the optional is dereferenced on the next lines.
      ASSERT_TRUE(agent.has_value());
      EXPECT_EQ(AgentText(*agent), def.type);
      EXPECT_TRUE(seen.insert(*agent).second);
    }
  }
  // Each text goes through all three parsers, so a text that is valid for any one of them cannot
  // be added to this list.
  for (std::string_view text : {"Full", " full", "none ", "-", "provider_authoritative", "Import-Only",
                                "Claude", "claude ", "vscode_copilot", "kiro_ide", "unknown"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DataGranularityFromText(text), std::nullopt);
    EXPECT_EQ(ProviderMigrationModeFromText(text), std::nullopt);
    EXPECT_EQ(AgentFromText(text), std::nullopt);
  }
  // The empty text is checked apart from the list above because it is a valid granularity, the
  // text of kUnstated.
  EXPECT_EQ(ProviderMigrationModeFromText(""), std::nullopt);
  EXPECT_EQ(AgentFromText(""), std::nullopt);
}

// Flattens the record in field declaration order, which the expected lists below must follow. The
// numbers are the enum's values: 0 unknown, 1 supported, 2 unsupported.
std::vector<int> SourceVector(const SourceCapabilities& s) {
  return {int(s.discover_sources),      int(s.watch_sources),         int(s.classify_changed_path),
          int(s.find_source),           int(s.composite_fingerprint), int(s.incremental_append),
          int(s.multi_session_source),  int(s.per_session_errors),    int(s.excluded_sessions),
          int(s.force_replace_on_parse)};
}

// Shows which inputs drive the source flags by changing one part of a row at a time. Claude
// without a discover function loses positions 1, 3 and 4 (discover, classify, find) but keeps
// watching and fingerprints. Position 6, incremental append, stays 1 for it and is 0 for gemini,
// which has discovery. Import-only rows declare the first five unsupported and leave the rest
// unknown.
TEST(AgentRegistryTest, SourceCapabilitiesForDef) {
  // Puts known non-null functions into a copy of the row, so that these cases do not depend on
  // what the registry holds there.
  auto with_discovery = [](std::string_view type) {
    AgentDef def = AgentByType(type).first;
    def.discover_func = StubDiscover;
    def.find_source_func = StubFind;
    return def;
  };
  AgentDef no_find = with_discovery("codex");
  no_find.find_source_func = nullptr;  // the find function is not consulted
  AgentDef claude_undiscovered = AgentByType("claude").first;
  claude_undiscovered.discover_func = nullptr;

  struct {
    const char* name;
    AgentDef def;
    std::vector<int> want;
  } cases[] = {
      {"claude", with_discovery("claude"), {1, 1, 1, 1, 1, 1, 2, 2, 2, 2}},
      {"gemini", with_discovery("gemini"), {1, 1, 1, 1, 1, 0, 2, 2, 2, 2}},
      {"codex without find", no_find, {1, 1, 1, 1, 1, 1, 2, 2, 2, 2}},
      {"claude without discovery", claude_undiscovered, {0, 1, 0, 0, 1, 1, 2, 2, 2, 2}},
      {"opencode", AgentByType("opencode").first, {0, 0, 0, 0, 1, 0, 2, 2, 2, 2}},
      {"chatgpt", ImportOnlyAgentDefs()[1], {2, 2, 2, 2, 2, 0, 0, 0, 0, 0}},
      {"claude-ai", ImportOnlyAgentDefs()[0], {2, 2, 2, 2, 2, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capabilities caps = capabilitiesForDef(c.def);
    EXPECT_EQ(SourceVector(caps.source), c.want);
    // Content and data must equal what the agent type alone gives, even for the rows whose
    // functions were replaced above.
    EXPECT_EQ(caps.content, contentCapabilitiesForAgent(c.def.type));
    EXPECT_EQ(caps.data, mustParserDataCapabilities(c.def.type));
  }
}

TEST(AgentRegistryTest, ContentCapabilities) {
  using enum CapabilitySupport;
  ContentCapabilities devin = contentCapabilitiesForAgent("devin");
  EXPECT_EQ(devin.session_name, kSupported);  // by the fixed list, not by its granularities
  EXPECT_EQ(devin.thinking, kSupported);
  EXPECT_EQ(devin.subagents, kUnknown);
  EXPECT_EQ(contentCapabilitiesForAgent("pi").stop_reason, kSupported);
  EXPECT_EQ(contentCapabilitiesForAgent("claude-ai").tool_calls, kUnknown);
  EXPECT_EQ(contentCapabilitiesForAgent("claude-ai").first_message, kSupported);
  // Set against openclaw on the next line: a session name is not assumed for every agent.
  EXPECT_EQ(contentCapabilitiesForAgent("copilot").session_name, kUnknown);
  EXPECT_EQ(contentCapabilitiesForAgent("openclaw").session_name, kSupported);  // via summaries

  ContentCapabilities claude = contentCapabilitiesForAgent("claude");
  EXPECT_EQ(claude.subagents, kSupported);
  EXPECT_EQ(claude.truncation_status, kSupported);
  EXPECT_EQ(claude.tool_result_events, kUnknown);
  EXPECT_EQ(claude.malformed_line_count, kSupported);
  // Codex has only kPartial for tool result events in the data table, and that still counts as
  // supported.
  EXPECT_EQ(contentCapabilitiesForAgent("codex").tool_result_events, kSupported);
  EXPECT_EQ(contentCapabilitiesForAgent("cowork").subagents, kSupported);

  // An unknown type: zeros except the fixed lists.
  ContentCapabilities want{};
  EXPECT_EQ(contentCapabilitiesForAgent("nope"), want);
  // Apart from its type this row is all defaults: no functions and not file-based. Building its
  // capabilities must still return normally, with empty data.
  AgentDef unknown;
  unknown.type = "nope";
  Capabilities caps = capabilitiesForDef(unknown);
  EXPECT_EQ(caps.data, ParserDataCapabilities{});
  EXPECT_EQ(caps.content, want);
}

}  // namespace
}  // namespace tarnwick::parser
