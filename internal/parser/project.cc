#include "internal/parser/project.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"
#include "internal/base/utf8.h"
#include "internal/parser/document.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"

namespace tarnwick::parser {

namespace {

constexpr std::string_view kCwdKeys[] = {"cwd", "payload.cwd", "data.context.cwd"};
constexpr std::string_view kMarkerWords[] = {"code", "projects", "repos", "src", "work", "dev"};
constexpr std::string_view kSystemWords[] = {"users", "home", "var", "tmp", "private"};
constexpr std::string_view kWorktreeLayoutMarkers[] = {"/.superset/worktrees/", "/conductor/workspaces/"};
constexpr std::string_view kLinkedWorktreeMarker = "/.git/worktrees/";
// Claude Code runs sub-agents in worktrees of their own inside the
// repository: <repo>/.claude/worktrees/<name>.
constexpr std::string_view kClaudeWorktreeMarker = "/.claude/worktrees/";
constexpr std::string_view kDefaultBranchTokens[] = {"main", "master", "trunk", "develop", "dev"};
constexpr std::string_view kEncodedSystemPrefixes[] = {"_Users", "_home", "_private", "_tmp", "_var"};
constexpr std::string_view kEncodedSystemInfixes[] = {"_var_folders_", "_var_tmp_"};
constexpr int kCwdScanLines = 20;

std::string Underscored(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}
template <size_t N>
bool OneOf(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// ---- File system probes (no errors: failure reads as absent) ----

enum class PathKind { kNone, kDir, kRegular, kOther };

PathKind StatKind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathKind::kNone;
  if (S_ISDIR(st.st_mode)) return PathKind::kDir;
  if (S_ISREG(st.st_mode)) return PathKind::kRegular;
  return PathKind::kOther;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Reads a whole regular file. Opened non-blocking so that a FIFO or device
// standing where a small pointer file is expected can never stall a parse.
bool ReadSmallFile(const std::string& path, std::string* out) {
  base::Result<std::string> data = ReadDocument(path);
  out->clear();
  if (!data.ok()) return false;
  *out = std::move(data).value();
  return true;
}

struct ListedEntry {
  std::string name;
  bool is_dir;  // a directory itself, not a symbolic link to one
};

// The entries of a directory sorted by name, or nullopt when it cannot be
// listed.
std::optional<std::vector<ListedEntry>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<ListedEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string full = base::JoinPath(path, name);
      is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(ListedEntry{std::string(name), is_dir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return out;
}

// ---- git pointer files ----

// The value of the first "gitdir:" line of a .git file (prefix matched
// without regard to case, value case kept), or "".
std::string readGitDirFromFile(const std::string& path) {
  std::string data;
  if (!ReadSmallFile(path, &data)) return "";
  std::string_view rest = data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() >= 7 && base::AsciiEqualFold(line.substr(0, 7), "gitdir:")) {
      return std::string(base::TrimSpace(line.substr(7)));
    }
  }
  return "";
}

// The common directory a linked worktree's git directory names, cleaned and
// made absolute against the git directory, or "".
std::string readCommonDir(const std::string& git_dir) {
  std::string data;
  if (!ReadSmallFile(base::JoinPath(git_dir, "commondir"), &data)) return "";
  std::string_view v = base::TrimSpace(data);
  if (v.empty()) return "";
  if (base::IsAbsPath(v)) return base::CleanPath(v);
  return base::CleanPath(base::JoinPath(git_dir, v));
}

// The repository root for a directory holding a .git file: through the
// worktree's commondir, else through the ".git/worktrees/" part of its git
// directory, else the directory itself. "" when the file names no gitdir.
std::string repoRootFromGitFile(const std::string& dir, const std::string& git_file) {
  std::string git_dir = readGitDirFromFile(git_file);
  if (git_dir.empty()) return "";
  if (!base::IsAbsPath(git_dir)) git_dir = base::JoinPath(base::DirName(git_file), git_dir);
  git_dir = base::CleanPath(git_dir);
  std::string common = readCommonDir(git_dir);
  if (!common.empty() && base::BaseName(common) == ".git") return base::DirName(common);
  size_t pos = git_dir.find(kLinkedWorktreeMarker);
  if (pos != std::string::npos && pos > 0) return base::CleanPath(std::string_view(git_dir).substr(0, pos));
  return dir;
}

// True when the first element of `deleted` below `ancestor` is a worktree
// that `repo_root` still lists under .git/worktrees.
bool deletedChildIsWorktree(const std::string& ancestor, const std::string& deleted,
                            const std::string& repo_root) {
  std::optional<std::string> rel = base::RelPath(ancestor, deleted);
  if (!rel || *rel == ".") return false;
  std::string_view first = std::string_view(*rel).substr(0, rel->find('/'));
  if (first.empty()) return false;
  auto entries = ListDir(base::JoinPath({repo_root, ".git", "worktrees"}));
  if (!entries) return false;
  for (const ListedEntry& e : *entries) {
    if (e.name == first) return true;
  }
  return false;
}

struct siblingInfo {
  std::string root;
  bool isDir;
};

// For a working directory that no longer exists: the repository that the
// directories beside it (under the nearest existing ancestor) belong to.
std::string repoRootFromSiblings(const std::string& ancestor, const std::string& deleted) {
  if (Exists(base::JoinPath(ancestor, ".git"))) return "";
  auto entries = ListDir(ancestor);
  if (!entries) return "";
  std::vector<siblingInfo> siblings;
  for (const ListedEntry& e : *entries) {
    if (!e.is_dir) continue;
    std::string dir = base::JoinPath(ancestor, e.name);
    std::string git = base::JoinPath(dir, ".git");
    switch (StatKind(git)) {
      case PathKind::kDir:
        siblings.push_back(siblingInfo{dir, true});
        break;
      case PathKind::kRegular: {
        std::string git_dir = readGitDirFromFile(git);
        if (git_dir.empty()) break;
        if (!base::IsAbsPath(git_dir)) git_dir = base::JoinPath({ancestor, e.name, git_dir});
        if (base::CleanPath(git_dir).find(kLinkedWorktreeMarker) == std::string::npos) break;
        std::string root = repoRootFromGitFile(dir, git);
        if (!root.empty()) siblings.push_back(siblingInfo{root, false});
        break;
      }
      default:
        break;
    }
  }
  bool any_worktree =
      std::any_of(siblings.begin(), siblings.end(), [](const siblingInfo& s) { return !s.isDir; });
  if (any_worktree) {
    for (const siblingInfo& s : siblings) {
      if (s.root != siblings.front().root) return "";
    }
    return siblings.front().root;
  }
  if (siblings.size() == 1 && deletedChildIsWorktree(ancestor, deleted, siblings.front().root)) {
    return siblings.front().root;
  }
  return "";
}

// The root of the git repository holding `path` (a directory or file, or a
// directory that was deleted), or "".
std::string findGitRepoRoot(const std::string& path) {
  if (path.empty()) return "";
  std::string start;
  switch (StatKind(path)) {
    case PathKind::kNone: {
      if (path.find('/') == std::string::npos) return "";
      start = base::DirName(path);
      std::string ancestor = start;
      while (StatKind(ancestor) == PathKind::kNone) {
        std::string parent = base::DirName(ancestor);
        if (parent == ancestor) break;
        ancestor = std::move(parent);
      }
      std::string root = repoRootFromSiblings(ancestor, path);
      if (!root.empty()) return root;
      break;
    }
    case PathKind::kDir:
      start = path;
      break;
    default:
      start = base::DirName(path);
      break;
  }
  for (std::string dir = start;;) {
    std::string git = base::JoinPath(dir, ".git");
    switch (StatKind(git)) {
      case PathKind::kDir:
        return dir;
      case PathKind::kRegular: {
        std::string root = repoRootFromGitFile(dir, git);
        return root.empty() ? dir : root;
      }
      default:
        break;
    }
    std::string parent = base::DirName(dir);
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

// ---- Names ----

bool isWindowsDrivePath(std::string_view p) {
  return p.size() >= 3 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':' &&
         p[2] == '\\';
}

bool looksLikeWindowsPath(std::string_view p) { return isWindowsDrivePath(p) || p.starts_with("\\\\"); }

bool isInvalidPathBase(std::string_view base) {
  return base == "." || base == ".." || base.find('/') != std::string_view::npos ||
         base.find('\\') != std::string_view::npos;
}

std::string projectFromWorktreeLayout(std::string_view path) {
  for (std::string_view marker : kWorktreeLayoutMarkers) {
    size_t pos = path.find(marker);
    if (pos == std::string_view::npos) continue;
    std::string_view rest = path.substr(pos + marker.size());
    size_t sep = rest.find('/');
    if (sep != std::string_view::npos && sep > 0) return Underscored(rest.substr(0, sep));
  }
  return "";
}

// Lower-cased letters and digits, every run of anything else as one '-',
// no '-' at either end. Letters beyond ASCII are kept as written.
std::string normalizeBranchToken(std::string_view branch) {
  std::string out;
  bool pending_dash = false;
  for (size_t i = 0; i < branch.size();) {
    unsigned char c = static_cast<unsigned char>(branch[i]);
    size_t len = 1;
    bool letter_or_digit;
    if (c < 0x80) {
      letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    } else {
      char32_t r = base::DecodeRune(branch.substr(i), &len);
      letter_or_digit = r != 0xFFFD && !base::IsSpaceRune(r);
    }
    if (letter_or_digit) {
      if (pending_dash && !out.empty()) out.push_back('-');
      pending_dash = false;
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (len == 1) {
        out.push_back(static_cast<char>(c));
      } else {
        out.append(branch.substr(i, len));
      }
    } else {
      pending_dash = true;
    }
    i += len;
  }
  return out;
}

bool isDefaultBranchToken(std::string_view token) {
  return OneOf(std::string_view(base::AsciiLower(base::TrimSpace(token))), kDefaultBranchTokens);
}

// Removes a "-<branch>" or "_<branch>" suffix (compared without regard to
// case) from a directory name, unless that would leave nothing.
std::string trimBranchSuffix(std::string_view name, std::string_view branch) {
  std::string_view b = base::TrimSpace(branch);
  if (name.empty() || b.empty()) return std::string(name);
  if (b.starts_with("refs/heads/")) b.remove_prefix(11);
  std::string token = normalizeBranchToken(b);
  if (token.empty() || isDefaultBranchToken(token)) return std::string(name);
  std::string lower = base::AsciiLower(name);
  for (char joiner : {'-', '_'}) {
    std::string suffix = joiner + token;
    if (!std::string_view(lower).ends_with(suffix)) continue;
    std::string_view cut = name.substr(0, name.size() - suffix.size());
    while (!cut.empty() && (cut.back() == '-' || cut.back() == '_')) cut.remove_suffix(1);
    if (!cut.empty()) return std::string(cut);
  }
  return std::string(name);
}

// Reads the working-directory keys of one JSON text; "" when none holds a
// non-empty string.
std::string CwdFromJson(JsonDoc* doc, std::string_view text) {
  if (!doc->Parse(text)) return "";
  for (std::string_view key : kCwdKeys) {
    std::string_view v = doc->Get(key).Str();
    if (!v.empty()) return std::string(v);
  }
  return "";
}

}  // namespace

std::string GetProjectName(std::string_view dir_name) {
  if (dir_name.empty()) return "";
  if (dir_name.front() == '-') {
    std::vector<std::string_view> segs;
    for (size_t pos = 0;;) {
      size_t dash = dir_name.find('-', pos);
      segs.push_back(
          dir_name.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
      if (dash == std::string_view::npos) break;
      pos = dash + 1;
    }
    for (std::string_view marker : kMarkerWords) {
      for (size_t i = 0; i + 1 < segs.size(); ++i) {
        if (!base::AsciiEqualFold(segs[i], marker)) continue;
        // The later segments are contiguous in the name: everything after
        // this segment's dash.
        size_t after = static_cast<size_t>(segs[i].data() - dir_name.data()) + segs[i].size() + 1;
        std::string_view rest = dir_name.substr(after);
        if (!rest.empty()) return Underscored(rest);
      }
    }
    for (size_t i = segs.size(); i > 0; --i) {
      std::string_view seg = segs[i - 1];
      if (seg.empty()) continue;
      if (!OneOf(std::string_view(base::AsciiLower(seg)), kSystemWords)) return std::string(seg);
    }
  }
  return Underscored(dir_name);
}

std::string ExtractProjectFromCwdWithBranch(std::string_view cwd, std::string_view branch) {
  if (cwd.empty()) return "";
  std::string path(cwd);
  if (looksLikeWindowsPath(path)) std::replace(path.begin(), path.end(), '\\', '/');
  path = base::CleanPath(path);

  // A relative directory says nothing about this machine's file system (it
  // would be read against this process's own working directory), so only
  // absolute ones are looked up on disk.
  std::string root = base::IsAbsPath(path) ? findGitRepoRoot(path) : std::string();
  if (!root.empty()) {
    std::string base_name = base::BaseName(root);
    if (isInvalidPathBase(base_name)) return "";
    return Underscored(base_name);
  }
  // A Claude Code worktree that is not on this disk (deleted, or recorded
  // on another machine) names the repository it was made in.
  if (size_t pos = path.find(kClaudeWorktreeMarker); pos != std::string::npos && pos > 0) {
    std::string_view name = std::string_view(path).substr(pos + kClaudeWorktreeMarker.size());
    name = name.substr(0, name.find('/'));
    if (!name.empty()) return ExtractProjectFromCwdWithBranch(std::string_view(path).substr(0, pos), "");
  }
  std::string layout = projectFromWorktreeLayout(path);
  if (!layout.empty()) return layout;
  std::string base_name = base::BaseName(path);
  if (isInvalidPathBase(base_name)) return "";
  std::string trimmed = trimBranchSuffix(base_name, branch);
  if (isInvalidPathBase(trimmed)) return "";
  return Underscored(trimmed);
}

std::string ExtractProjectFromCwd(std::string_view cwd) { return ExtractProjectFromCwdWithBranch(cwd, ""); }

bool NeedsProjectReparse(std::string_view project) {
  for (std::string_view p : kEncodedSystemPrefixes) {
    if (project.starts_with(p)) return true;
  }
  for (std::string_view s : kEncodedSystemInfixes) {
    if (project.find(s) != std::string_view::npos) return true;
  }
  return false;
}

std::string ExtractSessionCwd(const std::string& path) {
  JsonDoc doc;
  if (std::string_view(path).ends_with(".jsonl")) {
    std::string companion = path.substr(0, path.size() - 6) + ".json";
    std::string data;
    if (ReadSmallFile(companion, &data)) {
      std::string cwd = CwdFromJson(&doc, data);
      if (!cwd.empty()) return cwd;
    }
  }
  const base::UniqueFd fd_owner = base::OpenRegularFd(path);
  const int fd = fd_owner.get();
  if (fd < 0) return "";
  std::string cwd;
  {
    LineReader reader(fd);
    std::string_view line;
    for (int read = 0; read < kCwdScanLines && reader.Next(&line); ++read) {
      cwd = CwdFromJson(&doc, line);
      if (!cwd.empty()) break;
    }
  }
  return cwd;
}

}  // namespace tarnwick::parser
