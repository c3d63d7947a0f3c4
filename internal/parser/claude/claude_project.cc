// Project names of Claude Code session files.
//
// A session's project comes from the working directory its records name;
// a sub-agent's comes from its parent's records instead. A sub-agent can run
// in another directory than the one its parent was started in (a compaction
// run after the user moved into a subfolder, a worktree of its own), and a
// sub-agent of the older releases can hold a single reply that names no
// directory on a user line: its own records would file it elsewhere.
#include <utility>

#include "internal/base/paths.h"
#include "internal/parser/claude/claude.h"
#include "internal/parser/discovery.h"
#include "internal/parser/project.h"

namespace tarnwick::parser {

std::string ClaudeRecordsProject(const std::string& path) {
  ClaudeProjectHints hints = ExtractClaudeProjectHints(path);
  if (hints.cwd.empty()) return "";
  return ExtractProjectFromCwdWithBranch(hints.cwd, hints.git_branch);
}

std::string ClaudeParentSessionFile(const std::string& subagent_path, std::string_view parent_id) {
  if (!isValidSessionID(parent_id)) return "";
  std::string dir = base::DirName(subagent_path);
  if (base::BaseName(dir) == "subagents") dir = base::DirName(base::DirName(dir));
  return base::JoinPath(dir, std::string(parent_id) + ".jsonl");
}

std::string ClaudeProjectCache::RecordsProject(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = projects_.find(path); it != projects_.end()) return it->second;
  }
  // Read outside the lock: two workers asking for one file at once both read
  // it and store the same answer.
  std::string project = ClaudeRecordsProject(path);
  std::lock_guard<std::mutex> lock(mu_);
  return projects_.try_emplace(path, std::move(project)).first->second;
}

std::string ClaudeSessionProject(const std::string& path, std::string_view dir_name,
                                 std::string_view session_id, std::string_view parent_id,
                                 ClaudeProjectCache* cache) {
  auto records = [cache](const std::string& file) {
    return cache != nullptr ? cache->RecordsProject(file) : ClaudeRecordsProject(file);
  };
  if (session_id.starts_with("agent-") && !parent_id.empty()) {
    std::string parent = ClaudeParentSessionFile(path, parent_id);
    if (!parent.empty() && IsRegularFile(parent)) {
      std::string project = records(parent);
      if (!project.empty()) return project;
    }
  }
  std::string project = records(path);
  if (!project.empty()) return project;
  return GetProjectName(dir_name);
}

}  // namespace tarnwick::parser
