// `tarnwick projects [-json]`: the project names of the local index with
// their session counts.
#ifndef TARNWICK_CMD_TARNWICK_PROJECTS_CMD_H_
#define TARNWICK_CMD_TARNWICK_PROJECTS_CMD_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/store_types.h"

namespace tarnwick::cmd {

// The table ("PROJECT"/"SESSIONS", "(none)" for an empty name) or "No
// projects found."; with `json` an indented JSON array.
void WriteProjects(const std::vector<db::ProjectInfo>& projects, bool json, std::ostream& out);

// The projects command; returns the exit status.
int RunProjects(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_PROJECTS_CMD_H_
