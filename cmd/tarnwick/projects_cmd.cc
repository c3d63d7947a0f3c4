/*
 * Prints the projects of the local index as a table or as JSON. RunProjects parses the flags,
 * loads the configuration, opens the database and reads the list, and a failing step ends the
 * command before the next begins. WriteProjects gets the finished list and does only the
 * formatting, so no partial list reaches `out` when the index cannot be read.
 */
#include "cmd/tarnwick/projects_cmd.h"

#include <fmt/core.h>

#include <ostream>

#include "cmd/tarnwick/cmds_shared.h"
#include "cmd/tarnwick/flags.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/db/db.h"

namespace tarnwick::cmd {

void WriteProjects(const std::vector<db::ProjectInfo>& projects, bool json, std::ostream& out) {
  if (json) {
    // The general path would print an empty list as two lines, so it is written here as a plain
    // [].
    if (projects.empty()) {
      out << "[]\n";
      return;
    }
    out << "[\n";
    for (size_t i = 0; i < projects.size(); ++i) {
      // The comma follows each element but the last: with two projects, i = 0 gets one since 1 <
      // 2, and i = 1 gets none.
      out << "  {\n    \"name\": " << oneshot::ConsoleJsonText(projects[i].name)
          << ",\n    \"session_count\": " << projects[i].session_count << "\n  }"
          << (i + 1 < projects.size() ? "," : "") << "\n";
    }
    out << "]\n";
    return;
  }
  if (projects.empty()) {
    out << "No projects found.\n";
    return;
  }
  out << oneshot::ConsoleColumn("PROJECT", 40) << " SESSIONS\n";
  for (const db::ProjectInfo& p : projects) {
    // Only the table shows (none); the JSON form keeps the empty name.
    out << oneshot::ConsoleColumn(p.name.empty() ? "(none)" : p.name, 40) << " " << p.session_count << "\n";
  }
}

int RunProjects(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("projects", ErrorHandling::kExitOnError);
  fs.SetOutput(&err);
  fs.SetHelpOutput(&out);
  fs.SetUsage(CommandUsage("tarnwick projects [flags]", "List all projects with session counts."));
  bool* json = fs.Bool("json", false, "Output as JSON array");
  if (base::Status st = fs.Parse(args); !st.ok()) return FlagSet::ExitCode(st);
  std::optional<config::Config> cfg = oneshot::LoadConfigOrSay(err);
  if (!cfg) return 1;
  // Only reads the list, also from an index that a full disk leaves no
  // room to write.
  auto db = db::DB::Open(cfg->db_path, {.hold_index_lock = false, .read_only_when_full = true});
  if (!db.ok()) {
    err << "fatal: opening database: " << db.status().message() << "\n";
    return 1;
  }
  auto projects = (*db)->GetProjects(base::Context::Background(), false, false);
  if (!projects.ok()) {
    err << "fatal: listing projects: " << projects.status().message() << "\n";
    return 1;
  }
  WriteProjects(*projects, *json, out);
  out << std::flush;
  (void)(*db)->Close();
  return 0;
}

}  // namespace tarnwick::cmd
