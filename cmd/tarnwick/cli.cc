/*
 * Turns a command line into a call of one command's function, and builds the version line, the
 * help text and the warnings about configured directories. Run compares the first argument with
 * the command words, passes on what follows it and returns the exit status; without a match the
 * whole line goes to the server. HelpText lays out two fixed tables through Row and adds further
 * agent variables from the parser registry, so a new agent with a variable shows up in the help
 * without an edit here. No state is kept between calls.
 */
#include "cmd/tarnwick/cli.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <ostream>
#include <utility>

#include "cmd/tarnwick/auth_cmd.h"
#include "cmd/tarnwick/build_info.h"
#include "cmd/tarnwick/completions.h"
#include "cmd/tarnwick/flags.h"
#include "cmd/tarnwick/import_cmd.h"
#include "cmd/tarnwick/mcp_cmd.h"
#include "cmd/tarnwick/pg_cmd.h"
#include "cmd/tarnwick/projects_cmd.h"
#include "cmd/tarnwick/prune_cmd.h"
#include "cmd/tarnwick/serve.h"
#include "cmd/tarnwick/sync_cmd.h"
#include "cmd/tarnwick/token_use_cmd.h"
#include "cmd/tarnwick/update_cmd.h"
#include "internal/base/oserror.h"
#include "internal/parser/discovery.h"
#include "internal/parser/registry.h"

namespace tarnwick::cmd {

namespace {

// Descriptions start in these columns (1-based) of their lines.
constexpr size_t kCommandColumn = 36;
// The longest names in kEnvVars have 26 characters; after the two-space indent they end in column
// 28, so column 29 holds the one space before the description.
constexpr size_t kEnvColumn = 30;

// Printed in this order. Run also accepts `serve`, `projects` and `import`, which have no row
// here; the help test counts the rows and rejects the word "import", so a change goes together
// with that test.
constexpr std::pair<std::string_view, std::string_view> kCommands[] = {
    {"tarnwick [flags]", "Start the server (default command)"},
    {"tarnwick sync [flags]", "Sync session data without starting the server"},
    {"tarnwick pg push [flags]", "Push local session data to PostgreSQL"},
    {"tarnwick pg status", "Show PostgreSQL sync status"},
    {"tarnwick pg serve [flags]", "Serve read-only UI from PostgreSQL"},
    {"tarnwick mcp [flags]", "Run an MCP server exposing read-only session retrieval tools"},
    {"tarnwick auth login", "Authenticate with the Tarnwick gateway and sync server"},
    {"tarnwick auth logout", "Clear stored credentials"},
    {"tarnwick auth status", "Show current auth status"},
    {"tarnwick token-use <session-id>", "Show token usage for a session (JSON)"},
    {"tarnwick prune [flags]", "Delete sessions matching filters"},
    {"tarnwick update [flags]", "Check for and install updates"},
    {"tarnwick version", "Show version information"},
    {"tarnwick completions <shell>", "Generate shell completion script"},
    {"tarnwick help", "Show this help"},
};

// The order matters: HelpText inserts the registry's further agents ahead of the first name that
// starts with "TARNWICK_", so agent variables belong above that point and settings below it.
// Without such a name nothing would be inserted.
constexpr std::pair<std::string_view, std::string_view> kEnvVars[] = {
    {"CLAUDE_PROJECTS_DIR", "Claude Code projects directory"},
    {"CODEX_SESSIONS_DIR", "Codex sessions directory"},
    {"COPILOT_DIR", "Copilot CLI directory"},
    {"GEMINI_DIR", "Gemini CLI directory"},
    {"OPENCODE_DIR", "OpenCode data directory"},
    {"CURSOR_PROJECTS_DIR", "Cursor projects directory"},
    {"IFLOW_DIR", "iFlow projects directory"},
    {"AMP_DIR", "Amp threads directory"},
    {"TARNWICK_DATA_DIR", "Data directory (database, config)"},
    {"TARNWICK_PRICING_URL", "Model price list fetched at start (default: LiteLLM's on GitHub)"},
    {"TARNWICK_AGENT_SERVICE_URL", "Hosted agent service address"},
    {"TARNWICK_PG_URL", "PostgreSQL connection URL for sync"},
    {"TARNWICK_PG_MACHINE", "Machine name for PG sync"},
    {"TARNWICK_PG_SCHEMA", "PG schema name (default \"tarnwick\")"},
    {"TARNWICK_PG_ALLOW_INSECURE", "Allow plaintext PG connections (true/1)"},
};

// "  <name>" padded so that the description begins in `column`.
std::string Row(std::string_view name, std::string_view description, size_t column) {
  std::string line = "  ";
  line += name;
  // Columns count from 1, so the text before the description must be `column - 1` characters long.
  // "tarnwick [flags]" with column 36 makes 2 + 16 = 18 characters and gets 35 - 18 = 17 spaces.
  // The test also keeps the unsigned subtraction from wrapping.
  if (line.size() + 1 < column) {
    line.append(column - 1 - line.size(), ' ');
  } else {
    // A name too long for its column still gets one space, so the description moves right: a name
    // of 27 characters with column 30 puts it in column 31.
    line += ' ';
  }
  line += description;
  line += '\n';
  return line;
}

}  // namespace

std::string VersionLine() {
  return fmt::format("tarnwick {} (commit {}, built {})", kVersion, kCommit, kBuildDate);
}

std::string HelpText(std::string_view version) {
  std::string s;
  s += fmt::format("tarnwick {} - Local web viewer for AI agent sessions\n", version);
  s += "\n";
  s += "Syncs Claude Code, Codex, Copilot CLI, Gemini CLI, OpenCode, Cursor, Amp, iFlow, and other AI agent "
       "session data into SQLite, serves an analytics dashboard and session browser via a local web UI.\n";
  s += "\n";
  s += "Data is stored in ~/.tarnwick/ by default.\n";
  s += "\n";
  s += "Usage:\n";
  for (const auto& [form, description] : kCommands) s += Row(form, description, kCommandColumn);
  s += "\n";
  s += "Environment variables:\n";
  // The agents' directory variables come first: the eight named above, then
  // every other agent of the registry, so that none is left out.
  bool agents_listed = false;
  for (const auto& [name, description] : kEnvVars) {
    if (!agents_listed && name.starts_with("TARNWICK_")) {
      for (const parser::AgentDef& agent : parser::AgentRegistry()) {
        if (agent.env_var.empty()) continue;
        bool named = false;
        // Looks through the whole table, so an agent listed by hand keeps its own description and
        // is not repeated.
        for (const auto& row : kEnvVars) named = named || row.first == agent.env_var;
        if (!named) s += Row(agent.env_var, agent.display_name + " directory", kEnvColumn);
      }
      agents_listed = true;
    }
    s += Row(name, description, kEnvColumn);
  }
  s += "\n";
  s += "Watcher excludes:\n";
  s += "  Add \"watch_exclude_patterns\" to ~/.tarnwick/config.toml to skip\n";
  s += "  directory names/patterns while recursively watching roots.\n";
  s += "  Example:\n";
  s += "  watch_exclude_patterns = [\".git\", \"node_modules\", \".next\", \"dist\"]\n";
  s += "\n";
  s += "Multiple directories:\n";
  s += "  Add arrays to ~/.tarnwick/config.toml to scan multiple locations:\n";
  s += "  claude_project_dirs = [\"/path/one\", \"/path/two\"]\n";
  s += "  codex_sessions_dirs = [\"/codex/a\", \"/codex/b\"]\n";
  s += "  When set, these override the default directory. Environment variables\n";
  s += "  override config file arrays.\n";
  return s;
}

void WarnMissingDirs(const std::vector<std::string>& dirs, std::string_view agent, std::ostream& err) {
  for (const std::string& dir : dirs) {
    // stat would take the URI for a relative path and report it missing.
    if (parser::IsS3URI(dir)) continue;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) continue;
    // errno is copied at once, because the stream writes below may change it.
    int e = errno;
    // A dangling symbolic link also ends here, since stat follows links. Other failures, such as a
    // parent without search permission, are reported with the system's reason.
    if (e == ENOENT) {
      err << "warning: " << agent << " directory not found: " << dir << "\n";
      continue;
    }
    err << "warning: " << agent << " directory inaccessible: stat " << dir << ": " << base::ErrnoText(e)
        << "\n";
  }
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return RunServeCommand(args, out, err);
  const std::string& first = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "serve") return RunServeCommand(rest, out, err);
  if (first == "sync") return RunSync(rest, out, err);
  if (first == "prune") return RunPrune(rest, std::cin, out, err);
  if (first == "projects") return RunProjects(rest, out, err);
  if (first == "token-use") return RunTokenUse(rest, out, err);
  if (first == "update") return RunUpdate(rest, std::cin, out, err);
  if (first == "pg") return RunPG(rest, out, err);
  if (first == "mcp") return RunMCP(rest, out, err);
  if (first == "import") return RunImport(rest, out, err);
  if (first == "auth") return RunAuth(rest, out, err);
  if (first == "completions") return RunCompletions(rest, out, err);
  // The dash spellings must be caught before the fallback at the end, which would pass them to the
  // server as flags.
  if (first == "version" || first == "--version" || first == "-v") {
    // Help is looked for after the plain word alone: `version -h` prints the usage, while `version
    // extra` and `--version -h` print the version.
    if (first == "version" && !rest.empty() && IsHelpArg(rest[0])) {
      out << CommandUsageText("tarnwick version", "Show version information.");
      return 0;
    }
    out << VersionLine() << "\n";
    return 0;
  }
  // The single-dash `-help` is not matched here; it falls through to the server command, which
  // answers with its own usage.
  if (first == "help" || first == "--help" || first == "-h") {
    out << HelpText(kVersion);
    return 0;
  }
  // Anything else is a serve command line, the first word included.
  return RunServeCommand(args, out, err);
}

}  // namespace tarnwick::cmd
