/*
 * Checks the category lookup against one table of names and expected texts. The cases concentrate
 * on near misses: case variants, a trailing space, an embedded NUL, look-alike names in different
 * categories, and the substring fallback.
 */
#include "internal/parser/taxonomy.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::parser {
namespace {

TEST(NormalizeToolCategoryTest, Table) {
  struct {
    // An owning string, so a case can carry its own length: the five-character "Bash" plus NUL
    // stays distinct from the listed "Bash", where a plain C string would stop at four.
    std::string name;
    // Spelled as literal text, not through the category constants, so changing a constant's text
    // fails here.
    std::string_view want;
  } cases[] = {
      {"Bash", "Bash"},
      {"bash", "Bash"},
      {"BASH", "Other"},
      {"Shell ", "Other"},
      {"exec_command", "Bash"},
      {"code_interpreter", "Bash"},
      {"write_to_long_running_shell_command", "Bash"},
      {"mcp__server__subagent_run", "Task"},
      {"SubAgent", "Other"},
      {"Subagent", "Other"},
      {"subagent__ZencoderSubagent", "Task"},
      {"subagents", "Task"},
      {"", "Other"},
      {"NotebookEdit", "Write"},
      {"delete_file", "Write"},
      {"mkdir", "Write"},
      {"read_mcp_resource", "Tool"},
      {"zencoder-rag-mcp__web_search", "Read"},
      {"WebSearch", "Read"},
      {"WebFetch", "Read"},
      {"web_search", "Tool"},
      {"web_fetch", "Tool"},
      {"ask_user", "Task"},
      {"AskUser", "Tool"},
      {"find", "Read"},
      {"finder", "Grep"},
      {"session_status", "Task"},
      {"session_search", "Tool"},
      {"submit_plan", "Task"},
      {"suggest_plan", "Tool"},
      {"LS", "Read"},
      {"ls", "Other"},
      {"Glob", "Glob"},
      {"glob", "Glob"},
      {"MultiEdit", "Edit"},
      {"StrReplace", "Edit"},
      {"TodoWrite", "Tool"},
      {"Skill", "Tool"},
      {"Agent", "Task"},
      {"mcp__github__create_issue", "Other"},
      {std::string("Bash\0", 5), "Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeToolCategory(c.name), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::parser
