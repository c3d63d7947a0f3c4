// Project names from working directories and agents' project-directory
// names, and a session's working directory recovered from its file.
//
// All functions read the local file system (directory listings, metadata,
// git's small pointer files, the first lines of a session file) and never
// write, fail or log: the empty text means "no answer" and every caller
// supplies its own fallback (as a rule "unknown"). Every non-empty project
// name has each '-' replaced by '_'. Safe from any number of threads.
#ifndef TARNWICK_INTERNAL_PARSER_PROJECT_H_
#define TARNWICK_INTERNAL_PARSER_PROJECT_H_

#include <string>
#include <string_view>

namespace tarnwick::parser {

// The project name for a directory name as an agent wrote it. Names that
// begin with '-' are encoded paths (every separator turned into '-'): the part
// after a project marker word ("code", "projects", "repos", "src", "work",
// "dev"; tried in that order, case ignored) wins, else the last segment that
// is not a system directory word; other names are kept whole. "" only for "".
std::string GetProjectName(std::string_view dir_name);

// The project name for a working directory: the name of the git repository
// that holds it (also through linked or deleted worktrees), else the project
// folder of a worktree manager's layout, else the directory's own name with a
// suffix naming `branch` removed (default branches are never trimmed).
// Windows forms ("C:\x", "\\host\x") are read with '/' separators. "" when
// nothing usable is found, including a repository root that is "/".
std::string ExtractProjectFromCwdWithBranch(std::string_view cwd, std::string_view branch);

// ExtractProjectFromCwdWithBranch(cwd, "").
std::string ExtractProjectFromCwd(std::string_view cwd);

// True when a stored project name is an encoded system path (it begins with
// "_Users", "_home", "_private", "_tmp" or "_var", or contains "_var_folders_"
// or "_var_tmp_"), which a new parse would name better.
bool NeedsProjectReparse(std::string_view project);

// The working directory recorded for a session file: for "x.jsonl" first the
// companion document "x.json", then the first 20 lines of the file itself,
// each read at the keys "cwd", "payload.cwd", "data.context.cwd" in that
// order; the first non-empty JSON string wins. "" when none is found or the
// file cannot be read.
std::string ExtractSessionCwd(const std::string& path);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_PROJECT_H_
