// Discovery of the agents' context files, the project directories, and the
// routes that list and serve them.
#include "internal/server/local/context_files.h"

#include <dirent.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"
#include "internal/db/db.h"
#include "internal/db/risky.h"
#include "internal/db/store.h"
#include "internal/secretscan/scanner.h"
#include "internal/server/http/respond.h"
#include "internal/server/local/served_file.h"
#include "internal/server/server.h"

namespace tarnwick::server {

namespace {

struct PatternRow {
  const char* pattern;
  const char* agent;
  const char* type;
};

constexpr PatternRow kGlobalPatterns[] = {
    {".claude/settings.json", "claude", "config"},
    {".claude/plans/**/*.md", "claude", "plan"},
    {".claude/agents/**/*.md", "claude", "agent-definition"},
    {".claude/skills/*/SKILL.md", "claude", "skill"},
    {".claude/commands/**/*.md", "claude", "command"},
    {".codex/instructions.md", "codex", "context"},
    {".gemini/settings.json", "gemini", "config"},
    {".config/opencode/config.json", "opencode", "config"},
    {".opencode/config.json", "opencode", "config"},
};

constexpr PatternRow kProjectPatterns[] = {
    {"CLAUDE.md", "claude", "context"},
    {".claude/settings.json", "claude", "config"},
    {".claude/settings.local.json", "claude", "config"},
    {".mcp.json", "claude", "config"},
    {".claude/agents/*.md", "claude", "agent-definition"},
    {".claude/skills/*/SKILL.md", "claude", "skill"},
    {".claude/commands/**/*.md", "claude", "command"},
    {"codex.md", "codex", "context"},
    {".codex/config.json", "codex", "config"},
    {"GEMINI.md", "gemini", "context"},
    {".gemini/settings.json", "gemini", "config"},
    {".github/copilot-instructions.md", "copilot", "context"},
    {".cursorrules", "cursor", "rules"},
    {".cursor/rules/*.mdc", "cursor", "rules"},
    {"AGENTS.md", "amp", "context"},
    {".opencode/config.json", "opencode", "config"},
    {"ARCHITECTURE.md", "", "architecture"},
    {"TESTING.md", "", "architecture"},
    {"HANDOFF.md", "", "architecture"},
    {"PLAN.md", "", "standard"},
    {"SOUL.md", "", "standard"},
    {"llms.txt", "", "standard"},
    {"llms-full.txt", "", "standard"},
};

// The home directory's agent folders whose files the content route serves.
constexpr const char* kGlobalAgentDirs[] = {".claude", ".codex", ".gemini", ".config/opencode", ".opencode"};

// The agents' own credentials, never served although they lie in those
// folders, and the home directory's login files (curl's and git's ~/.netrc,
// psql's ~/.pgpass, Docker's registry logins in ~/.docker/config.json,
// Vault's token, Cargo's registry tokens beside its caches). Compared by
// device and inode, so that no other name reaches them: a hard link, or the
// file bind-mounted into an agent's folder (a container's usual way of
// handing it over), is the same file.
constexpr const char* kCredentialFiles[] = {".claude/.credentials.json",
                                            ".codex/auth.json",
                                            ".gemini/oauth_creds.json",
                                            ".netrc",
                                            ".pgpass",
                                            ".docker/config.json",
                                            ".vault-token",
                                            ".cargo/credentials",
                                            ".cargo/credentials.toml"};

// Folders of the home directory that hold keys and tokens (the user's own,
// the agents' and their tools' logins: Kubernetes, the GitHub CLI,
// Terraform, Azure, Docker): never a project directory, and nothing in them
// is served, whatever directory a path goes through.
constexpr const char* kCredentialDirs[] = {".ssh",
                                           ".gnupg",
                                           ".aws",
                                           ".azure",
                                           ".kube",
                                           ".docker",
                                           ".terraform.d",
                                           ".config/gcloud",
                                           ".config/gh",
                                           ".config/github-copilot",
                                           ".local/share/opencode",
                                           ".local/share/amp",
                                           ".snowflake"};

constexpr int64_t kMaxContentBytes = 1 << 20;

// One discovery run: the filters' outcome, the set of paths already listed,
// and the context whose end stops the walks.
struct Run {
  const base::Context& ctx;
  std::unordered_set<std::string> seen;
  std::vector<ContextFile> files;
};

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

std::optional<std::string> RealPath(const std::string& path) {
  base::Result<std::string> real = RealPathOf(path);
  if (!real.ok()) return std::nullopt;
  return std::move(real).value();
}

std::vector<std::string> SplitSlash(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    if (slash > start) out.emplace_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The names in `dir`, sorted bytewise; "." and ".." left out.
std::vector<std::string> ReadDirNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A glob of "*", "?" and "[...]" within path elements over an absolute
// cleaned pattern, matches in sorted order per directory.
// A wildcard matches a leading dot too.
void GlobInto(const std::string& dir, const std::vector<std::string>& elems, size_t i,
              std::vector<std::string>& out) {
  if (i == elems.size()) {
    out.push_back(dir);
    return;
  }
  const std::string& elem = elems[i];
  std::string prefix = dir == "/" ? "/" : dir + "/";
  if (!HasMeta(elem)) {
    std::string next = prefix + elem;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return;
    GlobInto(next, elems, i + 1, out);
    return;
  }
  for (const std::string& name : ReadDirNames(dir)) {
    if (::fnmatch(elem.c_str(), name.c_str(), 0) == 0) GlobInto(prefix + name, elems, i + 1, out);
  }
}

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  if (!base::IsAbsPath(pattern)) return out;
  GlobInto("/", SplitSlash(pattern), 0, out);
  return out;
}

std::string DisplayName(const std::string& base, const std::string& path) {
  if (base.empty() || !base::IsAbsPath(base)) return base::BaseName(path);
  std::optional<std::string> rel = base::RelPath(base, path);
  if (!rel) return base::BaseName(path);
  std::replace(rel->begin(), rel->end(), '\\', '/');
  return *rel;
}

struct Target {
  std::string base;
  std::string agent;
  std::string type;
  std::string project;
  std::string scope;
};

void AddFile(Run& run, const Target& t, const std::string& path, const struct stat& st) {
  if (!run.seen.insert(path).second) return;
  ContextFile f;
  f.name = DisplayName(t.base, path);
  f.path = path;
  f.size = static_cast<int64_t>(st.st_size);
  f.mod_time = static_cast<int64_t>(st.st_mtim.tv_sec);
  f.agent = t.agent;
  f.type = t.type;
  f.project = t.project;
  f.scope = t.scope;
  if (t.type == "agent-definition" || t.type == "skill") f.frontmatter = ParseFrontmatter(path);
  run.files.push_back(std::move(f));
}

// The walk of a "**" pattern: every non-directory below the root whose base
// name matches the tail, in lexical order. Directory links are not
// followed (a loop would never end); the walk stops when the context ends.
void WalkInto(Run& run, const Target& t, const std::string& dir, const std::string& file_pattern) {
  for (const std::string& name : ReadDirNames(dir)) {
    if (run.ctx.Done()) return;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      WalkInto(run, t, path, file_pattern);
      continue;
    }
    if (::fnmatch(file_pattern.c_str(), name.c_str(), 0) == 0) AddFile(run, t, path, st);
  }
}

void MatchDoublestar(Run& run, const Target& t, const std::string& base, std::string_view pattern) {
  size_t at = pattern.find("**");
  std::string head(pattern.substr(0, at));
  std::string_view tail = pattern.substr(at + 2);
  while (!tail.empty() && (tail.front() == '/' || tail.front() == '\\')) tail.remove_prefix(1);
  std::string file_pattern = tail.empty() ? "*" : std::string(tail);
  // A tail that still holds a separator never matches a base name.
  if (file_pattern.find('/') != std::string::npos) return;
  std::string root = base::JoinPath(base, head);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  WalkInto(run, t, root, file_pattern);
}

void MatchPattern(Run& run, const Target& t, const std::string& base, std::string_view pattern) {
  if (run.ctx.Done()) return;
  if (pattern.find("**") != std::string_view::npos) {
    MatchDoublestar(run, t, base, pattern);
    return;
  }
  for (const std::string& match : Glob(base::JoinPath(base, pattern))) {
    struct stat st {};
    if (::stat(match.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    AddFile(run, t, match, st);
  }
}

bool RowPasses(const PatternRow& row, std::string_view agent, std::string_view type) {
  return (agent.empty() || agent == row.agent) && (type.empty() || type == row.type);
}

enum class PatternScope { kGlobal, kAbsolute, kProject };

PatternScope Classify(std::string_view p) {
  if (p == "~" || p.starts_with("~/")) return PatternScope::kGlobal;
  if (base::IsAbsPath(p)) return PatternScope::kAbsolute;
  return PatternScope::kProject;
}

// A user pattern of the global or absolute form, matched with an empty base.
void MatchUserPattern(Run& run, const std::string& home, const std::string& pattern) {
  std::string expanded = pattern;
  Target t{"", "", "custom", "", "absolute"};
  if (Classify(pattern) == PatternScope::kGlobal) {
    if (home.empty()) return;
    expanded = base::JoinPath(home, pattern.size() > 2 ? std::string_view(pattern).substr(2) : "");
    t.scope = "global";
  }
  MatchPattern(run, t, "", expanded);
}

// The folders `rels` of the home directory, as written and (when it
// differs) as their real path.
std::vector<std::string> HomeFolders(const std::string& home, const char* const* rels, size_t n) {
  std::vector<std::string> out;
  if (home.empty()) return out;
  for (size_t i = 0; i < n; ++i) {
    std::string dir = base::JoinPath(home, rels[i]);
    out.push_back(dir);
    if (std::optional<std::string> real = RealPath(dir); real && *real != dir) out.push_back(*real);
  }
  return out;
}

// The agent folders of `home` and their real paths.
std::vector<std::string> AllowedGlobalDirs(const std::string& home) {
  return HomeFolders(home, kGlobalAgentDirs, std::size(kGlobalAgentDirs));
}

bool InOrUnder(const std::string& path, const std::vector<std::string>& dirs) {
  return std::any_of(dirs.begin(), dirs.end(),
                     [&](const std::string& d) { return path == d || PathUnder(path, d); });
}

// "/", the home directory and every ancestor of it, and any folder in or
// under the credential folders or the agents' own folders.
bool RefusedRoot(const std::string& real, const std::string& real_home,
                 const std::vector<std::string>& secret) {
  if (real == "/") return true;
  if (InOrUnder(real, secret)) return true;
  if (real_home.empty()) return false;
  return real == real_home || PathUnder(real_home, real);
}

// Whether some file in the key folders is the file (device, inode): a hard
// link's real path is the link itself, so only its identity tells that it
// is ~/.ssh/id_ed25519 under another name. The walk follows no directory
// link; a link to a file counts as its target. A tree too large to walk
// whole (more than kMaxKeyFolderEntries names) counts as holding the file:
// the caller refuses what it cannot clear.
enum class KeyFolderMatch { kNo, kYes, kUnknown };

constexpr int kMaxKeyFolderEntries = 100000;
constexpr int kMaxKeyFolderDepth = 16;

KeyFolderMatch FindInKeyFolder(const std::string& dir, dev_t dev, ino_t ino, int depth, int* budget) {
  if (depth > kMaxKeyFolderDepth) return KeyFolderMatch::kUnknown;
  for (const std::string& name : ReadDirNames(dir)) {
    if (--*budget < 0) return KeyFolderMatch::kUnknown;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      KeyFolderMatch m = FindInKeyFolder(path, dev, ino, depth + 1, budget);
      if (m != KeyFolderMatch::kNo) return m;
      continue;
    }
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino) return KeyFolderMatch::kYes;
  }
  return KeyFolderMatch::kNo;
}

KeyFolderMatch FindInKeyFolders(const std::string& home, const struct stat& file) {
  int budget = kMaxKeyFolderEntries;
  std::unordered_set<std::string> walked;
  for (const std::string& dir : HomeFolders(home, kCredentialDirs, std::size(kCredentialDirs))) {
    if (!walked.insert(RealPath(dir).value_or(dir)).second) continue;
    KeyFolderMatch m = FindInKeyFolder(dir, file.st_dev, file.st_ino, 0, &budget);
    if (m != KeyFolderMatch::kNo) return m;
  }
  return KeyFolderMatch::kNo;
}

}  // namespace

std::string ContextFilesCacheKey(std::string_view project, std::string_view agent, std::string_view type,
                                 const std::vector<std::string>& patterns,
                                 const std::vector<ResolvedProject>& projects) {
  std::string joined_patterns;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) joined_patterns.push_back('\x1f');
    joined_patterns += patterns[i];
  }
  std::string joined_projects;
  for (size_t i = 0; i < projects.size(); ++i) {
    if (i > 0) joined_projects.push_back('\x1f');
    joined_projects += projects[i].name + "=" + projects[i].dir;
  }
  const std::string_view parts[] = {"v1", "project",  project,         "agent",    agent,          "type",
                                    type, "patterns", joined_patterns, "projects", joined_projects};
  std::string key;
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) key.push_back('\0');
    key += parts[i];
  }
  return key;
}

std::vector<ResolvedProject> ResolveProjects(Server& s, const base::Context& ctx) {
  std::vector<ResolvedProject> out;
  if (s.store() == nullptr) return out;
  // Uploaded session files name whatever directory they like; they never
  // make a directory readable.
  std::string uploads = base::JoinPath(s.data_dir(), "uploads") + "/";
  // A store without a local index knows no working directories.
  db::DB* local = s.store()->Local();
  if (local == nullptr) return out;
  auto cwds = local->GetProjectCwds(ctx, s.data_dir().empty() ? "" : uploads);
  if (!cwds.ok()) {
    base::Logf("resolveProjects: GetProjectCwds: {}", cwds.status().message());
    return out;
  }
  std::string home = base::HomeDir();
  std::string real_home = home.empty() ? "" : RealPath(home).value_or(base::CleanPath(home));
  std::vector<std::string> secret = HomeFolders(home, kCredentialDirs, std::size(kCredentialDirs));
  for (std::string& d : AllowedGlobalDirs(home)) {
    secret.push_back(std::move(d));
  }
  std::unordered_set<std::string> seen;
  for (const db::ProjectCwd& pc : *cwds) {
    if (pc.cwd.empty() || !seen.insert(pc.cwd).second) continue;
    if (!base::IsAbsPath(pc.cwd)) continue;
    std::optional<std::string> real = RealPath(pc.cwd);
    if (!real) continue;
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (RefusedRoot(*real, real_home, secret)) continue;
    if (*real != pc.cwd && !seen.insert(*real).second) continue;
    bool dup = std::any_of(out.begin(), out.end(), [&](const ResolvedProject& p) { return p.dir == *real; });
    if (dup) continue;
    out.push_back(ResolvedProject{pc.project, *real});
  }
  return out;
}

base::Result<std::vector<ContextFile>> DiscoverContextFilesUncached(
    const base::Context& ctx, const std::string& home, std::string_view project, std::string_view agent,
    std::string_view type, const std::vector<std::string>& patterns,
    const std::vector<ResolvedProject>& projects) {
  Run run{ctx, {}, {}};
  if (!home.empty()) {
    for (const PatternRow& row : kGlobalPatterns) {
      if (!RowPasses(row, agent, type)) continue;
      MatchPattern(run, Target{home, row.agent, row.type, "", "global"}, home, row.pattern);
    }
  }
  std::vector<std::string> project_patterns;
  if (agent.empty() && (type.empty() || type == "custom")) {
    for (const std::string& p : patterns) {
      if (Classify(p) == PatternScope::kProject) {
        project_patterns.push_back(p);
      } else {
        MatchUserPattern(run, home, p);
      }
    }
  }
  for (const ResolvedProject& proj : projects) {
    if (!project.empty() && project != proj.name) continue;
    for (const PatternRow& row : kProjectPatterns) {
      if (!RowPasses(row, agent, type)) continue;
      MatchPattern(run, Target{proj.dir, row.agent, row.type, proj.name, "project"}, proj.dir, row.pattern);
    }
    for (const std::string& p : project_patterns) {
      MatchPattern(run, Target{proj.dir, "", "custom", proj.name, "project"}, proj.dir, p);
    }
  }
  if (ctx.Done()) return ctx.Err();
  if (!agent.empty() || !type.empty()) {
    std::erase_if(run.files, [&](const ContextFile& f) {
      return (!agent.empty() && f.agent != agent) || (!type.empty() && f.type != type);
    });
  }
  return std::move(run.files);
}

base::Result<std::vector<ContextFile>> DiscoverContextFiles(Server& s, const base::Context& ctx,
                                                            std::string_view project, std::string_view agent,
                                                            std::string_view type) {
  std::vector<std::string> patterns = s.ContextFilePatterns();
  std::vector<ResolvedProject> projects = ResolveProjects(s, ctx);
  std::string home = base::HomeDir();
  auto compute = [&](const base::Context& c) {
    return DiscoverContextFilesUncached(c, home, project, agent, type, patterns, projects);
  };
  ContextFilesCache* cache = s.context_files_cache();
  if (cache == nullptr) return compute(ctx);
  return cache->Get(ctx, ContextFilesCacheKey(project, agent, type, patterns, projects), compute);
}

void handleListContextFiles(Server& s, ResponseWriter& w, const Request& r) {
  auto files = DiscoverContextFiles(s, r.context(), r.Query("project"), r.Query("agent"), r.Query("type"));
  if (!files.ok() && r.context().Done()) return;  // the client is gone
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().Key("files").BeginArray();
    if (files.ok()) {
      for (const ContextFile& f : *files) {
        j.BeginObject()
            .KV("name", f.name)
            .KV("path", f.path)
            .KV("size", f.size)
            .KV("mod_time", f.mod_time)
            .KV("agent", f.agent)
            .KV("type", f.type)
            .KV("project", f.project)
            .KV("scope", f.scope);
        if (f.frontmatter) j.Key("frontmatter").Raw(*f.frontmatter);
        j.EndObject();
      }
    }
    j.EndArray().EndObject();
  });
}

void handleListProjectDirs(Server& s, ResponseWriter& w, const Request& r) {
  std::vector<ResolvedProject> projects = ResolveProjects(s, r.context());
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().Key("projects").BeginArray();
    for (const ResolvedProject& p : projects) j.BeginObject().KV("name", p.name).KV("dir", p.dir).EndObject();
    j.EndArray().EndObject();
  });
}

void handleGetContextFileContent(Server& s, ResponseWriter& w, const Request& r) {
  const std::string raw = r.Query("path");
  if (raw.empty()) return WriteError(w, 400, "path parameter required");
  // No file name holds a NUL byte; cutting the path there would serve
  // another file than the one asked for.
  if (raw.find('\0') != std::string::npos) return WriteError(w, 400, "invalid path");
  const std::string path = base::CleanPath(raw);
  if (!base::IsAbsPath(path)) return WriteError(w, 403, "absolute path required");
  constexpr char kOutside[] = "path not within a known project or config directory";

  const std::string home = base::HomeDir();
  std::vector<std::string> roots = AllowedGlobalDirs(home);
  for (const ResolvedProject& p : ResolveProjects(s, r.context())) roots.push_back(p.dir);
  auto within = [&](const std::string& p) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& root) { return PathUnder(p, root); });
  };
  if (!within(path)) return WriteError(w, 403, kOutside);

  // Links are followed before the check: the file itself must lie inside a
  // root, whatever the path says.
  base::Result<std::string> resolved = RealPathOf(path);
  if (!resolved.ok()) {
    const int err = base::ErrnoOf(resolved.status());
    if (err == ENOENT || err == ENOTDIR) return WriteError(w, 404, "file not found");
    return WriteError(w, 500, "read error");
  }
  const std::string& real = *resolved;
  if (!within(real)) return WriteError(w, 403, kOutside);
  if (InOrUnder(real, HomeFolders(home, kCredentialDirs, std::size(kCredentialDirs)))) {
    return WriteError(w, 403, kOutside);
  }
  // Environment files hold keys by their nature, whatever they are called
  // through.
  if (db::classifySensitivePath(base::BaseName(path)) == "dotenv" ||
      db::classifySensitivePath(base::BaseName(real)) == "dotenv") {
    return WriteError(w, 403, kOutside);
  }

  // Only regular files are served, and a FIFO, a socket or a device is
  // refused before it is opened (served_file.h).
  base::Result<ServedFile> opened = OpenServedFile(real);
  if (!opened.ok()) {
    const base::Status& err = opened.status();
    if (base::IsNotExist(err)) return WriteError(w, 404, "file not found");
    if (err.Is(base::ErrNotRegularFile())) return WriteError(w, 400, "not a regular file");
    if (err.Is(ErrServedFileMoved())) return WriteError(w, 403, kOutside);
    return WriteError(w, 500, "read error");
  }
  const struct stat& st = opened->st;
  // The agents' credential files under any name: a hard link is the same
  // file as much as a symbolic one.
  if (!home.empty()) {
    for (const char* cred : kCredentialFiles) {
      struct stat cst {};
      if (::stat(base::JoinPath(home, cred).c_str(), &cst) == 0 && cst.st_dev == st.st_dev &&
          cst.st_ino == st.st_ino) {
        return WriteError(w, 403, kOutside);
      }
    }
  }
  // A file of several names may be a key under a harmless one. One found
  // in the key folders is refused wherever it lies; in the agents' folders,
  // where the agents write their files by name and link none, only a file
  // the list offers is served.
  if (st.st_nlink > 1) {
    if (FindInKeyFolders(home, st) != KeyFolderMatch::kNo) return WriteError(w, 403, kOutside);
    if (InOrUnder(real, AllowedGlobalDirs(home))) {
      auto listed = DiscoverContextFiles(s, r.context(), "", "", "");
      const bool offered =
          listed.ok() && std::any_of(listed->begin(), listed->end(),
                                     [&](const ContextFile& f) { return f.path == path || f.path == real; });
      if (!offered) return WriteError(w, 403, kOutside);
    }
  }
  auto too_large = [&](int64_t size) {
    WriteError(w, 413, fmt::format("file too large ({} bytes, max 1MB)", size));
  };
  if (st.st_size > kMaxContentBytes) return too_large(st.st_size);
  base::Result<std::string> read = ReadServedFile(*opened, kMaxContentBytes);
  if (!read.ok()) {
    if (!read.status().Is(ErrServedFileTooLarge())) return WriteError(w, 500, "read error");
    // It grew since it was opened: its size now.
    struct stat now {};
    return too_large(::fstat(opened->fd.get(), &now) == 0 ? now.st_size : kMaxContentBytes + 1);
  }
  std::string body = std::move(read).value();
  // Settings files hold API keys often enough: what the secret scanner
  // finds is shown masked.
  const secretscan::Scanner* scanner = secretscan::SharedScanner();
  if (scanner == nullptr) return WriteError(w, 500, "read error");
  body = secretscan::MaskSecrets(scanner, std::move(body), "<REDACTED>").text;
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace tarnwick::server
