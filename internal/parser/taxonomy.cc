/*
 * Maps the tool names that agents use to a small fixed set of category texts. The data is a
 * constant array of name and category pairs. The first lookup copies it into a hash map that later
 * calls share and only read. A lookup tries the whole name in that map, then falls back to a
 * substring test, and ends in a catch-all category, so every input gets an answer and there is no
 * error path.
 */
#include "internal/parser/taxonomy.h"

#include <string_view>
#include <unordered_map>

namespace tarnwick::parser {

namespace {

// One row of the table. Both fields are views, so a row owns nothing and the array can be
// constexpr; the characters must have static storage, as the literals and category constants below
// do.
struct Entry {
  std::string_view name;
  // This field alone decides the category; the group headings in the array have no effect, so
  // moving a row under another heading without changing this value changes nothing.
  std::string_view category;
};

// Whole names, matched case-sensitively. Look-alike pairs deliberately fall in
// different categories ("WebSearch" reads, "web_search" is a tool; "ask_user"
// is a task, "AskUser" a tool); the store and analytics group by these texts.
constexpr Entry kKnownTools[] = {
    // Read
    {"FetchUrl", kCategoryRead},
    {"file_stat", kCategoryRead},
    {"find", kCategoryRead},
    {"find_file_by_name", kCategoryRead},
    {"find_files", kCategoryRead},
    {"list_directory", kCategoryRead},
    {"look_at", kCategoryRead},
    {"LS", kCategoryRead},
    {"lsp_inspect", kCategoryRead},
    {"Read", kCategoryRead},
    {"read", kCategoryRead},
    {"read_file", kCategoryRead},
    {"read_files", kCategoryRead},
    {"read_shell_command_output", kCategoryRead},
    {"read_web_page", kCategoryRead},
    {"view", kCategoryRead},
    {"vision_analyze", kCategoryRead},
    {"WebFetch", kCategoryRead},
    {"WebSearch", kCategoryRead},
    {"zencoder-rag-mcp__web_search", kCategoryRead},
    // Edit
    {"apply_file_diff", kCategoryEdit},
    {"apply_patch", kCategoryEdit},
    {"ast_smart_edit", kCategoryEdit},
    {"Edit", kCategoryEdit},
    {"edit", kCategoryEdit},
    {"edit_file", kCategoryEdit},
    {"MultiEdit", kCategoryEdit},
    {"patch", kCategoryEdit},
    {"replace", kCategoryEdit},
    {"str_replace", kCategoryEdit},
    {"string_replace_lsp", kCategoryEdit},
    {"StrReplace", kCategoryEdit},
    {"undo_edit", kCategoryEdit},
    // Write
    {"Create", kCategoryWrite},
    {"create_file", kCategoryWrite},
    {"delete_file", kCategoryWrite},
    {"mkdir", kCategoryWrite},
    {"NotebookEdit", kCategoryWrite},
    {"Write", kCategoryWrite},
    {"write", kCategoryWrite},
    {"write_file", kCategoryWrite},
    // Bash
    {"Bash", kCategoryBash},
    {"bash", kCategoryBash},
    {"code_interpreter", kCategoryBash},
    {"exec", kCategoryBash},
    {"exec_command", kCategoryBash},
    {"Execute", kCategoryBash},
    {"execute_code", kCategoryBash},
    {"execute_command", kCategoryBash},
    {"get_process_output", kCategoryBash},
    {"kill_process", kCategoryBash},
    {"process", kCategoryBash},
    {"run_command", kCategoryBash},
    {"run_shell_command", kCategoryBash},
    {"Shell", kCategoryBash},
    {"shell", kCategoryBash},
    {"shell_command", kCategoryBash},
    {"terminal", kCategoryBash},
    {"write_stdin", kCategoryBash},
    {"write_to_long_running_shell_command", kCategoryBash},
    // Grep
    {"finder", kCategoryGrep},
    {"Grep", kCategoryGrep},
    {"grep", kCategoryGrep},
    {"grep_search", kCategoryGrep},
    {"search_codebase", kCategoryGrep},
    {"search_content", kCategoryGrep},
    {"search_files", kCategoryGrep},
    // Glob
    {"Glob", kCategoryGlob},
    {"glob", kCategoryGlob},
    // Task
    {"Agent", kCategoryTask},
    {"agents_list", kCategoryTask},
    {"ask_user", kCategoryTask},
    {"delegate_task", kCategoryTask},
    {"session_status", kCategoryTask},
    {"sessions_history", kCategoryTask},
    {"sessions_list", kCategoryTask},
    {"sessions_send", kCategoryTask},
    {"sessions_spawn", kCategoryTask},
    {"spawn_agent", kCategoryTask},
    {"subagent", kCategoryTask},
    {"subagent__ZencoderSubagent", kCategoryTask},
    {"subagents", kCategoryTask},
    {"submit_plan", kCategoryTask},
    {"Task", kCategoryTask},
    {"task", kCategoryTask},
    {"task_check", kCategoryTask},
    {"task_write", kCategoryTask},
    // Tool
    {"AskUser", kCategoryTool},
    {"browser", kCategoryTool},
    {"browser_back", kCategoryTool},
    {"browser_click", kCategoryTool},
    {"browser_close", kCategoryTool},
    {"browser_console", kCategoryTool},
    {"browser_get_images", kCategoryTool},
    {"browser_navigate", kCategoryTool},
    {"browser_press", kCategoryTool},
    {"browser_scroll", kCategoryTool},
    {"browser_snapshot", kCategoryTool},
    {"browser_type", kCategoryTool},
    {"browser_vision", kCategoryTool},
    {"call_mcp_tool", kCategoryTool},
    {"canvas", kCategoryTool},
    {"clarify", kCategoryTool},
    {"cronjob", kCategoryTool},
    {"ExitSpecMode", kCategoryTool},
    {"GenerateDroid", kCategoryTool},
    {"image", kCategoryTool},
    {"memory", kCategoryTool},
    {"message", kCategoryTool},
    {"nodes", kCategoryTool},
    {"read_mcp_resource", kCategoryTool},
    {"report_intent", kCategoryTool},
    {"request_access", kCategoryTool},
    {"session_search", kCategoryTool},
    {"Skill", kCategoryTool},
    {"skill", kCategoryTool},
    {"skill_manage", kCategoryTool},
    {"skill_view", kCategoryTool},
    {"skills_list", kCategoryTool},
    {"suggest_create_plan", kCategoryTool},
    {"suggest_plan", kCategoryTool},
    {"text_to_speech", kCategoryTool},
    {"todo", kCategoryTool},
    {"TodoWrite", kCategoryTool},
    {"tts", kCategoryTool},
    {"use_computer", kCategoryTool},
    {"web_extract", kCategoryTool},
    {"web_fetch", kCategoryTool},
    {"web_search", kCategoryTool},
};

// Builds the map on the first call and returns the same one afterwards. Initialization of a
// function-local static runs once even when several threads arrive together, and nothing modifies
// the map later, so lookups need no lock.
const std::unordered_map<std::string_view, std::string_view>& KnownTools() {
  static const auto* table = [] {
    // Never deleted, so the map has no destructor run at exit and a lookup made during static
    // destruction still finds it intact.
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    // Makes room for every row up front, so the inserts below do not rehash.
    m->reserve(std::size(kKnownTools));
    // emplace leaves an existing key alone: if a name were listed twice, the earlier row would win
    // without any error. The keys are views of the array's literals, not copies.
    for (const Entry& e : kKnownTools) m->emplace(e.name, e.category);
    return m;
  }();
  return *table;
}

}  // namespace

std::string_view NormalizeToolCategory(std::string_view tool_name) {
  const auto& table = KnownTools();
  // The exact match comes first, so a listed name containing "subagent" takes its row's category,
  // not the fallback's. The result views a constant, not the argument, so it outlives tool_name.
  if (auto it = table.find(tool_name); it != table.end()) return it->second;
  // Matches at any position but in lower case only: "mcp__server__subagent_run" is found at offset
  // 13, while "SubAgent" and "Subagent" fall through.
  if (tool_name.find("subagent") != std::string_view::npos) return kCategoryTask;
  // Names are not trimmed or case-folded before the lookup, so "Shell " with its trailing space
  // ends here although "Shell" is listed.
  return kCategoryOther;
}

}  // namespace tarnwick::parser
