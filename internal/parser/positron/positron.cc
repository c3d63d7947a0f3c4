/*
 * Delegates the whole parse to the VS Code chat loader, then relabels the resulting session in
 * place, leaving the rest of the result untouched.
 */
#include "internal/parser/positron/positron.h"

#include <utility>

#include "internal/parser/registry.h"
#include "internal/parser/vscode_copilot/vscode_copilot.h"

namespace tarnwick::parser {

base::Result<std::optional<ParseResult>> ParsePositronSession(const std::string& path,
                                                              std::string_view project,
                                                              std::string_view machine) {
  TW_ASSIGN_OR_RETURN(std::optional<ParseResult> parsed, loadVSCodeChatSession(path, project, machine));
  // Errors have already returned through the macro; an empty result must leave here, before the
  // dereferences below.
  if (!parsed) return parsed;
  parsed->session.id = "positron:" + parsed->session.id;
  parsed->session.agent = std::string(kAgentPositron);
  return parsed;
}

}  // namespace tarnwick::parser
