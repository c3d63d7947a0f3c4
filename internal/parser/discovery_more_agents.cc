// Discover and find functions of Zencoder, Kimi, Kiro, Kiro IDE, Cortex Code,
// Hermes Agent, Positron Assistant, Factory Droid and Claude Cowork.
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "internal/base/paths.h"
#include "internal/parser/discovery.h"
#include "internal/parser/discovery_internal.h"
#include "internal/parser/hermes/hermes.h"
#include "internal/parser/project.h"

namespace tarnwick::parser {
namespace {

// The non-directory entries of `root` whose names end with `suffix`.
std::vector<DiscoveredFile> FlatFiles(std::string_view root_view, std::string_view suffix,
                                      std::string_view agent) {
  // The lambda holds only a view of the suffix, which is enough because FlatFilesIf runs it before
  // returning and does not keep it.
  return FlatFilesIf(std::string(root_view), agent, [suffix](std::string_view name) { return name.ends_with(suffix); });
}

// root/<id><suffix> when the id is acceptable and the file can be examined.
std::string FlatFile(std::string_view root, std::string_view id, std::string_view suffix) {
  // The id is checked before it is joined to the root. Valid ids hold only ASCII letters, digits,
  // '-' and '_', so neither a slash nor ".." can get into the path.
  if (root.empty() || !isValidSessionID(id)) return "";
  std::string path = base::JoinPath(root, std::string(id) + std::string(suffix));
  return PathExists(path) ? path : "";
}

// Splits "<a>:<b>" at the first ':' when both halves are acceptable ids.
bool SplitPairID(std::string_view id, std::string_view* first, std::string_view* second) {
  // Only the first ':' splits. "a:b:c" gives "a" and "b:c", and the second half is then refused
  // because ':' is not allowed in an id. ":b" fails on its empty first half.
  const size_t colon = id.find(':');
  if (colon == std::string_view::npos) return false;
  *first = id.substr(0, colon);
  *second = id.substr(colon + 1);
  // Both outputs are already written when this answers false, so callers must use them only after
  // true. They are views into `id` and live only as long as its characters do.
  return isValidSessionID(*first) && isValidSessionID(*second);
}

// `path` made absolute against the working directory and cleaned.
std::string AbsPath(std::string_view path) {
  if (base::IsAbsPath(path)) return base::CleanPath(path);
  char buf[4096];
  // When the working directory cannot be read, or does not fit the buffer, the path is cleaned but
  // stays relative. The containment tests still compare like with like, since root and candidate
  // both come through here.
  if (::getcwd(buf, sizeof buf) == nullptr) return base::CleanPath(path);
  return base::JoinPath(buf, path);
}

}  // namespace

// ---- Zencoder, Kiro -----------------------------------------------------------

std::vector<DiscoveredFile> DiscoverZencoderSessions(std::string_view root) {
  return FlatFiles(root, ".jsonl", kAgentZencoder);
}

// The id is the file name without its suffix: "abc" looks for root/abc.jsonl, directly in the
// root. The result is "" when the id is refused or nothing is there.
std::string FindZencoderSourceFile(std::string_view root, std::string_view id) {
  return FlatFile(root, id, ".jsonl");
}

// Only the root's own entries are listed; folders below it are not entered. A root that cannot be
// listed gives an empty result.
std::vector<DiscoveredFile> DiscoverKiroSessions(std::string_view root) {
  return FlatFiles(root, ".jsonl", kAgentKiro);
}

std::string FindKiroSourceFile(std::string_view root, std::string_view id) {
  return FlatFile(root, id, ".jsonl");
}

// ---- Kimi ---------------------------------------------------------------------

std::vector<DiscoveredFile> DiscoverKimiSessions(std::string_view root_view) {
  std::vector<DiscoveredFile> out;
  const std::string root(root_view);
  const auto projects = ReadDirSorted(root);
  if (!projects) return out;
  for (const DirEntry& p : *projects) {
    // Links to directories are followed at this level and at the session level below.
    if (!isDirOrSymlink(p, root)) continue;
    const std::string project_dir = base::JoinPath(root, p.name);
    const auto sessions = ReadDirSorted(project_dir);
    if (!sessions) continue;
    for (const DirEntry& s : *sessions) {
      if (!isDirOrSymlink(s, project_dir)) continue;
      std::string wire = base::JoinPath({project_dir, s.name, "wire.jsonl"});
      // "wire.jsonl" is a fixed name, not an entry taken from a listing, so the filter in
      // ReadDirSorted has not seen it. This test keeps out a folder, FIFO or device of that name,
      // while a link to a regular file still counts.
      if (RegularFileAt(wire)) out.push_back(LocalFile(std::move(wire), p.name, kAgentKimi));
    }
  }
  // The walk's name order is not path order. Folder "a" is listed before "a-b", yet "a-b/..."
  // sorts before "a/..." because '-' is a smaller byte than '/'.
  SortDiscovered(&out);
  return out;
}

std::string FindKimiSourceFile(std::string_view root, std::string_view id) {
  std::string_view project, session;
  // The id carries both folder names: "proj:sess" leads to root/proj/sess/wire.jsonl. Each half is
  // checked on its own, so neither can add a path element.
  if (root.empty() || !SplitPairID(id, &project, &session)) return "";
  std::string path = base::JoinPath({root, project, session, "wire.jsonl"});
  return PathExists(path) ? path : "";
}

// ---- Kiro IDE -----------------------------------------------------------------

std::vector<DiscoveredFile> DiscoverKiroIDESessions(std::string_view root_view) {
  std::vector<DiscoveredFile> out;
  const std::string root(root_view);
  const auto dirs = ReadDirSorted(root);
  if (!dirs) return out;
  // Directories only: a link in the root or among the workspace folders is
  // passed over.
  for (const DirEntry& d : *dirs) {
    // "workspace-sessions" is left out here because the second pass below reads it by other rules,
    // taking ".json" instead of ".chat" files. Hidden folders and the other fixed names are not
    // searched at all.
    if (d.name == "default" || d.name == "dev_data" || d.name == "index" || d.name == "workspace-sessions" ||
        d.name.starts_with('.') || !d.IsDir()) {
      continue;
    }
    const std::string dir = base::JoinPath(root, d.name);
    const auto files = ReadDirSorted(dir);
    if (!files) continue;
    for (const DirEntry& f : *files) {
      if (!f.IsDir() && f.name.ends_with(".chat")) {
        out.push_back(LocalFile(base::JoinPath(dir, f.name), "", kAgentKiroIDE));
      }
    }
  }
  const std::string sessions_root = base::JoinPath(root, "workspace-sessions");
  // A missing "workspace-sessions" folder is no failure: the ".chat" files found so far are still
  // sorted and returned.
  if (const auto workspaces = ReadDirSorted(sessions_root)) {
    for (const DirEntry& w : *workspaces) {
      if (!w.IsDir()) continue;
      const std::string dir = base::JoinPath(sessions_root, w.name);
      const auto files = ReadDirSorted(dir);
      if (!files) continue;
      // Entries are taken by name alone, as Kiro IDE names its documents.
      for (const DirEntry& f : *files) {
        // Only the exact name "sessions.json" is dropped; a longer name with that ending is still
        // listed.
        if (f.name.ends_with(".json") && f.name != "sessions.json") {
          out.push_back(LocalFile(base::JoinPath(dir, f.name), "", kAgentKiroIDE));
        }
      }
    }
  }
  SortDiscovered(&out);
  return out;
}

std::string FindKiroIDESourceFile(std::string_view root, std::string_view id) {
  if (root.empty()) return "";
  const std::string abs_root = AbsPath(root);
  std::string_view workspace, session;
  // An id with two valid halves names a ".chat" file: "ws:s1" leads to root/ws/s1.chat. Any other
  // id goes on to the "workspace-sessions" search.
  if (SplitPairID(id, &workspace, &session)) {
    std::string path = base::JoinPath({root, workspace, std::string(session) + ".chat"});
    // Both sides are made absolute first, so a relative root compares correctly. The path returned
    // is still the one built from the root as given, not the absolute one.
    if (isContainedIn(AbsPath(path), abs_root) && PathExists(path)) return path;
    return "";
  }
  // An id with a ':' whose halves were refused also gets here, and is refused again because of the
  // ':'.
  if (!isValidSessionID(id)) return "";
  const std::string sessions_root = base::JoinPath(root, "workspace-sessions");
  const auto workspaces = ReadDirSorted(sessions_root);
  if (!workspaces) return "";
  // The workspace is not part of this kind of id, so each folder is tried in name order and the
  // first match is returned.
  for (const DirEntry& w : *workspaces) {
    if (!isDirOrSymlink(w, sessions_root)) continue;
    std::string path = base::JoinPath({sessions_root, w.name, std::string(id) + ".json"});
    if (isContainedIn(AbsPath(path), abs_root) && PathExists(path)) return path;
  }
  return "";
}

// ---- Cortex Code --------------------------------------------------------------

bool IsCortexSessionFile(std::string_view name) {
  // "<id>.json" only: "<id>.history.jsonl" and backup copies such as
  // "<id>.json.bak" or "<id>.backup.json" carry a second dot or another ending.
  return name.ends_with(".json") && isValidSessionID(name.substr(0, name.size() - 5));
}

std::vector<DiscoveredFile> DiscoverCortexSessions(std::string_view root_view) {
  // The test checks the whole stem as an id, so a file named just ".json" is dropped too, its stem
  // being empty.
  return FlatFilesIf(std::string(root_view), kAgentCortex, IsCortexSessionFile);
}

std::string FindCortexSourceFile(std::string_view root, std::string_view id) {
  // The prefix has to go before FlatFile checks the id, since ':' is not allowed there.
  // "cortex:abc" and "abc" both lead to root/abc.json, and "cortex:" alone leaves an empty id,
  // which finds nothing.
  if (id.starts_with("cortex:")) id.remove_prefix(7);
  return FlatFile(root, id, ".json");
}

// ---- Hermes Agent -------------------------------------------------------------

std::vector<DiscoveredFile> DiscoverHermesSessions(std::string_view root_view) {
  std::vector<DiscoveredFile> out;
  const std::string root(root_view);
  const auto entries = ReadDirSorted(root);
  if (!entries) return out;
  // Session ids as the parser names them: "session_<id>.jsonl" and
  // "<id>.jsonl" both hide "session_<id>.json".
  std::set<std::string> jsonl_ids;
  // This pass must finish before the next one starts. "session_1.json" sorts before
  // "session_1.jsonl", so a single pass would list the JSON file before learning that a JSON Lines
  // form exists.
  for (const DirEntry& e : *entries) {
    if (e.IsDir() || !e.name.ends_with(".jsonl")) continue;
    jsonl_ids.insert(HermesSessionID(e.name));
    out.push_back(LocalFile(base::JoinPath(root, e.name), "", kAgentHermes));
  }
  for (const DirEntry& e : *entries) {
    // A name ending in ".jsonl" does not end in ".json", so no file is listed by both passes.
    if (e.IsDir() || !e.name.starts_with("session_") || !e.name.ends_with(".json")) continue;
    if (jsonl_ids.contains(HermesSessionID(e.name))) continue;  // the JSON Lines form is listed already
    out.push_back(LocalFile(base::JoinPath(root, e.name), "", kAgentHermes));
  }
  SortDiscovered(&out);
  return out;
}

std::string FindHermesSourceFile(std::string_view root, std::string_view id) {
  // The id becomes part of a file name: only plain ids, so that it cannot
  // name a file outside the root.
  if (root.empty() || !isValidSessionID(id)) return "";
  // The JSON Lines form is tried first, in line with discovery, which hides the JSON form behind
  // it. For "42" the order is root/42.jsonl, then root/session_42.json.
  if (std::string p = FlatFile(root, id, ".jsonl"); !p.empty()) return p;
  std::string path = base::JoinPath(root, "session_" + std::string(id) + ".json");
  return PathExists(path) ? path : "";
}

// ---- Positron Assistant -------------------------------------------------------

std::vector<DiscoveredFile> DiscoverPositronSessions(std::string_view root) {
  std::vector<DiscoveredFile> out;
  // This must come before the join: the joined path is not empty, so the empty-path check in
  // ReadDirSorted would no longer stop it.
  if (root.empty()) return out;
  const std::string storage = base::JoinPath(root, "workspaceStorage");
  const auto workspaces = ReadDirSorted(storage);
  if (!workspaces) return out;
  for (const DirEntry& w : *workspaces) {
    if (!w.IsDir()) continue;
    const std::string workspace_dir = base::JoinPath(storage, w.name);
    const std::string chat = base::JoinPath(workspace_dir, "chatSessions");
    const auto files = ReadDirSorted(chat);
    if (!files) continue;
    // The manifest is read once per workspace, and only after its chat folder could be listed. All
    // files of the workspace share the result.
    std::string project = ReadVSCodeWorkspaceManifest(workspace_dir);
    if (project.empty()) project = "unknown";
    for (const DirEntry& f : *files) {
      if (f.IsDir() || !(f.name.ends_with(".json") || f.name.ends_with(".jsonl"))) continue;
      out.push_back(LocalFile(base::JoinPath(chat, f.name), project, kAgentPositron));
    }
  }
  // In the order found (workspace folders, then files, each by name), not
  // sorted by path.
  return out;
}

std::string FindPositronSourceFile(std::string_view root, std::string_view id) {
  if (root.empty() || !isValidSessionID(id)) return "";
  const std::string storage = base::JoinPath(root, "workspaceStorage");
  const auto workspaces = ReadDirSorted(storage);
  if (!workspaces) return "";
  for (const DirEntry& w : *workspaces) {
    if (!w.IsDir()) continue;
    const std::string chat = base::JoinPath({storage, w.name, "chatSessions"});
    // Within one workspace ".jsonl" wins over ".json", but workspace order comes first: a ".json"
    // in an earlier folder is returned before a ".jsonl" in a later one.
    if (std::string p = base::JoinPath(chat, std::string(id) + ".jsonl"); PathExists(p)) return p;
    if (std::string p = base::JoinPath(chat, std::string(id) + ".json"); PathExists(p)) return p;
  }
  return "";
}

// ---- Factory Droid ------------------------------------------------------------

std::vector<DiscoveredFile> DiscoverFactorySessions(std::string_view root_view) {
  std::vector<DiscoveredFile> out;
  ForEachFileInSubdirs(std::string(root_view), [&](const DirEntry& d, const std::string& dir, const DirEntry& f) {
    // Returning here skips this one file; the walk itself goes on, as its visitor has no way to
    // stop it.
    if (!f.name.ends_with(".jsonl")) return;
    // The project is derived from the folder's name, not from anything inside the session file.
    out.push_back(LocalFile(base::JoinPath(dir, f.name), GetProjectName(d.name), kAgentFactory));
  });
  SortDiscovered(&out);
  return out;
}

std::string FindFactorySourceFile(std::string_view root_view, std::string_view id) {
  if (!isValidSessionID(id)) return "";
  // One level of folders is searched, links to directories included, and the first match in folder
  // name order is returned.
  return FindInSubdirs(std::string(root_view), std::string(id) + ".jsonl");
}

// ---- Claude Cowork ------------------------------------------------------------

namespace {

// Calls `visit` with every second-level directory below the root (links to
// directories count at both levels), in listing order, until it answers false.
template <typename Visit>
void ForEachCoworkSpace(const std::string& root, Visit visit) {
  const auto level1 = ReadDirSorted(root);
  if (!level1) return;
  for (const DirEntry& a : *level1) {
    if (!isDirOrSymlink(a, root)) continue;
    const std::string dir1 = base::JoinPath(root, a.name);
    const auto level2 = ReadDirSorted(dir1);
    if (!level2) continue;
    for (const DirEntry& b : *level2) {
      if (!isDirOrSymlink(b, dir1)) continue;
      // A false answer leaves both loops at once, so no later first-level folder is listed either.
      if (!visit(base::JoinPath(dir1, b.name))) return;
    }
  }
}

}  // namespace

std::vector<DiscoveredFile> DiscoverCoworkSessions(std::string_view root_view) {
  std::vector<DiscoveredFile> out;
  const std::string root(root_view);
  ForEachCoworkSpace(root, [&](const std::string& space) {
    const auto sessions = ReadDirSorted(space);
    // True means "go on": a space that cannot be listed must not end the search of the others.
    if (!sessions) return true;
    for (const DirEntry& s : *sessions) {
      if (!s.IsDir() || !s.name.starts_with("local_")) continue;
      const std::string session_dir = base::JoinPath(space, s.name);
      std::string audit = base::JoinPath(session_dir, "audit.jsonl");
      // The session's metadata document sits beside its directory.
      if (IsRegularFile(audit) && IsRegularFile(session_dir + ".json")) {
        out.push_back(LocalFile(std::move(audit), "", kAgentCowork));
      }
    }
    return true;
  });
  SortDiscovered(&out);
  return out;
}

std::string FindCoworkSourceFile(std::string_view root, std::string_view id) {
  if (root.empty() || !isValidSessionID(id)) return "";
  std::string found;
  // Callers pass the id without the folder prefix: "7" looks for a folder "local_7" in each space.
  const std::string session = "local_" + std::string(id);
  ForEachCoworkSpace(std::string(root), [&](const std::string& space) {
    std::string audit = base::JoinPath({space, session, "audit.jsonl"});
    if (!IsRegularFile(audit)) return true;
    // The path is stored before false ends the walk, so the first space that has the session
    // decides. If none has it, `found` stays empty, which is the "not found" answer.
    found = std::move(audit);
    return false;
  });
  return found;
}

}  // namespace tarnwick::parser
