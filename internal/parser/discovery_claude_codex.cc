// The shared file tests and listing helpers of discovery, and the discover and
// find functions of Claude Code and Codex.
//
// Claude Code and Codex discovery read directory listings only: no session
// file is opened, and a file's metadata is read only to follow a symbolic link
// to a directory. The listing's own entry types (d_type) answer every other
// question, so a tree of 100,000 sessions costs one getdents per directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unordered_map>

#include "internal/base/fd.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/discovery.h"
#include "internal/parser/discovery_internal.h"
#include "internal/parser/document.h"

namespace tarnwick::parser {

// ---- Listing helpers --------------------------------------------------------

std::optional<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = std::string(name);
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type out of the listing.
      struct stat st;
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
          type = DT_DIR;
        else if (S_ISLNK(st.st_mode))
          type = DT_LNK;
        else if (S_ISREG(st.st_mode))
          type = DT_REG;
      }
    }
    switch (type) {
      case DT_DIR:
        e.kind = EntryKind::kDirectory;
        break;
      case DT_LNK: {
        // A link to a FIFO, a socket or a device is no session file (nor a
        // folder of them): reading it would wait or never end. A link whose
        // target cannot be read stays, and fails where it is read.
        struct stat st;
        if (::fstatat(::dirfd(d), ent->d_name, &st, 0) == 0 && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
          continue;
        e.kind = EntryKind::kSymlink;
        break;
      }
      case DT_REG:
        e.kind = EntryKind::kRegular;
        break;
      case DT_UNKNOWN:
        // The type could not be read at all; the readers refuse it if it is
        // not a regular file.
        e.kind = EntryKind::kOther;
        break;
      default:
        // FIFOs, sockets and devices.
        continue;
    }
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool isDirOrSymlink(const DirEntry& entry, const std::string& dir) {
  if (entry.IsDir()) return true;
  if (entry.kind != EntryKind::kSymlink) return false;
  struct stat st;
  if (::stat(base::JoinPath(dir, entry.name).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool RegularFileAt(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<int64_t> LstatMtimeNS(const std::string& path) {
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return MtimeNS(st);
}

int64_t MtimeNS(const struct ::stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::string FindInSubdirs(const std::string& root, std::string_view file_name) {
  const auto dirs = ReadDirSorted(root);
  if (!dirs) return "";
  for (const DirEntry& d : *dirs) {
    if (!isDirOrSymlink(d, root)) continue;
    if (std::string p = base::JoinPath({root, d.name, file_name}); PathExists(p)) return p;
  }
  return "";
}

void SortDiscovered(std::vector<DiscoveredFile>* files) {
  std::sort(files->begin(), files->end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.path < b.path; });
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  base::Result<std::string> text = ReadDocument(path);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

std::optional<std::string> ResolveSymlinks(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// ---- Shared tests -----------------------------------------------------------

bool DiscoveredFile::IsRemote() const { return IsS3URI(path); }

bool isValidSessionID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

namespace {

// The decimal-digit blocks of Unicode (general category Nd), first and last
// code point of each run.
constexpr char32_t kDigitRanges[][2] = {
    {0x30, 0x39},       {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},
    {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},     {0xB66, 0xB6F},     {0xBE6, 0xBEF},
    {0xC66, 0xC6F},     {0xCE6, 0xCEF},     {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},
    {0xED0, 0xED9},     {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},
    {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},
    {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0xA620, 0xA629},
    {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},
    {0xABF0, 0xABF9},   {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F},
    {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9}, {0x11450, 0x11459},
    {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x11739}, {0x118E0, 0x118E9},
    {0x11950, 0x11959}, {0x11C50, 0x11C59}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11F50, 0x11F59},
    {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149},
    {0x1E2F0, 0x1E2F9}, {0x1E4F0, 0x1E4F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
};

bool IsDigitRune(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  for (const auto& range : kDigitRanges) {
    if (r < range[0]) return false;
    if (r <= range[1]) return true;
  }
  return false;
}

}  // namespace

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  size_t i = 0;
  while (i < text.size()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(text.substr(i), &size);
    // An invalid byte decodes to U+FFFD, which is not a digit.
    if (!IsDigitRune(r)) return false;
    i += size;
  }
  return true;
}

bool isContainedIn(std::string_view path, std::string_view root) {
  const std::optional<std::string> rel = base::RelPath(root, path);
  if (!rel) return false;
  return *rel != "." && *rel != ".." && !rel->starts_with("../");
}

bool IsS3URI(std::string_view text) {
  if (text.size() < 5) return false;
  const std::string scheme = base::AsciiLower(text.substr(0, 5));
  if (scheme != "s3://") return false;
  const std::string_view rest = text.substr(5);
  const size_t end = rest.find_first_of("/?#");
  return end != 0 && !rest.empty();
}

// ---- Claude Code --------------------------------------------------------------

std::vector<DiscoveredFile> DiscoverClaudeProjects(std::string_view root_view) {
  std::vector<DiscoveredFile> out;
  const std::string root(root_view);
  // S3 roots are listed by the provider through the bucket client, not here.
  if (root.empty() || IsS3URI(root)) return out;
  const auto projects = ReadDirSorted(root);
  if (!projects) return out;
  for (const DirEntry& project : *projects) {
    if (!isDirOrSymlink(project, root)) continue;
    const std::string project_dir = base::JoinPath(root, project.name);
    const auto entries = ReadDirSorted(project_dir);
    if (!entries) continue;
    // Session files, and the sub-agent files that Claude Code up to 2.0
    // wrote beside them (agent-<id>.jsonl, whose lines name the parent
    // session): both are sources.
    for (const DirEntry& e : *entries) {
      if (e.IsDir() || !e.name.ends_with(".jsonl")) continue;
      out.push_back(LocalFile(base::JoinPath(project_dir, e.name), project.name, kAgentClaude));
    }
    for (const DirEntry& session : *entries) {
      if (!session.IsDir()) continue;
      const std::string subagents = base::JoinPath({project_dir, session.name, "subagents"});
      const auto agents = ReadDirSorted(subagents);
      if (!agents) continue;
      for (const DirEntry& a : *agents) {
        if (a.IsDir() || !a.name.starts_with("agent-") || !a.name.ends_with(".jsonl")) continue;
        out.push_back(LocalFile(base::JoinPath(subagents, a.name), project.name, kAgentClaude));
      }
    }
  }
  SortDiscovered(&out);
  return out;
}

std::string FindClaudeSourceFile(std::string_view root_view, std::string_view id) {
  if (!isValidSessionID(id)) return "";
  const std::string root(root_view);
  const std::string target = std::string(id) + ".jsonl";
  if (std::string p = FindInSubdirs(root, target); !p.empty() || !id.starts_with("agent-")) return p;
  const auto projects = ReadDirSorted(root);
  if (!projects) return "";
  for (const DirEntry& project : *projects) {
    if (!project.IsDir()) continue;
    const std::string project_dir = base::JoinPath(root, project.name);
    const auto sessions = ReadDirSorted(project_dir);
    if (!sessions) continue;
    for (const DirEntry& session : *sessions) {
      if (!session.IsDir()) continue;
      std::string candidate = base::JoinPath({project_dir, session.name, "subagents", target});
      if (PathExists(candidate)) return candidate;
    }
  }
  return "";
}

// ---- Codex --------------------------------------------------------------------

namespace {

// Calls `visit` with every root/year/month/day directory (all names digits,
// real directories only), in ascending name order, until it answers false.
void walkCodexDayDirs(const std::string& root, const std::function<bool(const std::string&)>& visit) {
  const auto years = ReadDirSorted(root);
  if (!years) return;
  for (const DirEntry& year : *years) {
    if (!year.IsDir() || !IsDigits(year.name)) continue;
    const std::string year_dir = base::JoinPath(root, year.name);
    const auto months = ReadDirSorted(year_dir);
    if (!months) continue;
    for (const DirEntry& month : *months) {
      if (!month.IsDir() || !IsDigits(month.name)) continue;
      const std::string month_dir = base::JoinPath(year_dir, month.name);
      const auto days = ReadDirSorted(month_dir);
      if (!days) continue;
      for (const DirEntry& day : *days) {
        if (!day.IsDir() || !IsDigits(day.name)) continue;
        if (!visit(base::JoinPath(month_dir, day.name))) return;
      }
    }
  }
}

bool IsRolloutName(const DirEntry& e) {
  return !e.IsDir() && e.name.starts_with("rollout-") && e.name.ends_with(".jsonl");
}

}  // namespace

// The name (without ".jsonl") must read "rollout-", any text without a line
// feed, "-", and a UUID of hexadecimal digits in either case that ends the
// name. The UUID has a fixed length, so the match is decided from the end
// without a pattern engine: discovery tests every file name of a day tree.
std::string extractUUIDFromRollout(std::string_view name) {
  if (name.ends_with(".jsonl")) name.remove_suffix(6);
  constexpr size_t kPrefix = 8;  // "rollout-"
  constexpr size_t kUUID = 36;
  if (name.size() < kPrefix + 1 + kUUID || !name.starts_with("rollout-")) return "";
  const size_t dash = name.size() - kUUID - 1;
  if (name[dash] != '-' || name.substr(kPrefix, dash - kPrefix).find('\n') != std::string_view::npos)
    return "";
  const std::string_view uuid = name.substr(dash + 1);
  for (size_t i = 0; i < kUUID; ++i) {
    const char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return "";
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return "";
  }
  return std::string(uuid);
}

std::vector<DiscoveredFile> DiscoverCodexSessions(std::string_view root_view) {
  std::vector<DiscoveredFile> out;
  const std::string root(root_view);
  if (root.empty() || IsS3URI(root)) return out;
  std::unordered_map<std::string, size_t> by_uuid;
  if (const auto top = ReadDirSorted(root)) {
    for (const DirEntry& e : *top) {
      if (!IsRolloutName(e)) continue;
      DiscoveredFile file = LocalFile(base::JoinPath(root, e.name), "", kAgentCodex);
      const std::string uuid = extractUUIDFromRollout(e.name);
      if (!uuid.empty()) {
        if (by_uuid.contains(uuid)) continue;  // the first top-level copy stays
        by_uuid.emplace(uuid, out.size());
      }
      out.push_back(std::move(file));
    }
  }
  walkCodexDayDirs(root, [&](const std::string& day) {
    const auto entries = ReadDirSorted(day);
    if (!entries) return true;
    for (const DirEntry& e : *entries) {
      if (e.IsDir() || !e.name.ends_with(".jsonl")) continue;
      DiscoveredFile file = LocalFile(base::JoinPath(day, e.name), "", kAgentCodex);
      const std::string uuid = extractUUIDFromRollout(e.name);
      if (uuid.empty()) {
        out.push_back(std::move(file));
        continue;
      }
      auto it = by_uuid.find(uuid);
      if (it == by_uuid.end()) {
        by_uuid.emplace(uuid, out.size());
        out.push_back(std::move(file));
      } else {
        // A day-directory copy wins over the top level and over earlier days.
        out[it->second] = std::move(file);
      }
    }
    return true;
  });
  SortDiscovered(&out);
  return out;
}

std::string FindCodexSourceFile(std::string_view root_view, std::string_view id) {
  if (!isValidSessionID(id)) return "";
  const std::string root(root_view);
  std::string top_match;
  if (const auto top = ReadDirSorted(root)) {
    for (const DirEntry& e : *top) {
      if (IsRolloutName(e) && extractUUIDFromRollout(e.name) == id) {
        top_match = base::JoinPath(root, e.name);
        break;
      }
    }
  }
  std::string day_match;
  walkCodexDayDirs(root, [&](const std::string& day) {
    const auto entries = ReadDirSorted(day);
    if (!entries) return true;
    for (const DirEntry& e : *entries) {
      if (IsRolloutName(e) && extractUUIDFromRollout(e.name) == id) {
        day_match = base::JoinPath(day, e.name);
        return false;
      }
    }
    return true;
  });
  return day_match.empty() ? top_match : day_match;
}

}  // namespace tarnwick::parser
