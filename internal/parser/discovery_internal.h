// Directory-listing helpers shared by the discover and find functions (and the
// other agents' discovery code in this package). Not for use elsewhere.
//
// All functions are stateless and safe from any thread; none writes, fails
// or logs.
#ifndef TARNWICK_INTERNAL_PARSER_DISCOVERY_INTERNAL_H_
#define TARNWICK_INTERNAL_PARSER_DISCOVERY_INTERNAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/paths.h"
#include "internal/parser/registry.h"

struct stat;

namespace tarnwick::parser {

// The kind of a listing entry as the listing itself reports it (a symbolic
// link is kSymlink whatever it points at; kOther: the kind is not known).
enum class EntryKind : uint8_t { kDirectory, kSymlink, kRegular, kOther };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
  // A real directory (not a link to one).
  bool IsDir() const { return kind == EntryKind::kDirectory; }
};

// The entries of `dir` (without "." and ".."), sorted by name; nullopt when
// the directory cannot be listed. An empty `dir` cannot be listed. FIFOs,
// sockets and devices, and symbolic links to them, are left out: no agent
// keeps a session in one, and reading one would wait or never end.
std::optional<std::vector<DirEntry>> ReadDirSorted(const std::string& dir);

// The entry is a directory, or a symbolic link whose target (reached as
// dir/name) is a directory.
bool isDirOrSymlink(const DirEntry& entry, const std::string& dir);

// The path's metadata can be read, following links (its kind is not examined).
bool PathExists(const std::string& path);

// The path names a regular file, following links: a FIFO, a socket or a
// device (or a link to one) where discovery looks for a session file is
// none.
bool RegularFileAt(const std::string& path);

// Modification time in Unix nanoseconds from the path's own metadata (links
// not followed); nullopt when it cannot be read.
std::optional<int64_t> LstatMtimeNS(const std::string& path);

// Modification time in Unix nanoseconds of metadata already read.
int64_t MtimeNS(const struct ::stat& st);

// A discovered local file (no S3 facts).
inline DiscoveredFile LocalFile(std::string path, std::string project, std::string_view agent) {
  DiscoveredFile f;
  f.path = std::move(path);
  f.project = std::move(project);
  f.agent = std::string(agent);
  return f;
}

// The first existing root/<dir>/<file_name>, over root's directories (and
// links to directories) in name order; "" when there is none or root cannot be
// listed.
std::string FindInSubdirs(const std::string& root, std::string_view file_name);

// Calls visit(dir, dir_path, file) for every entry that is not a directory in
// each of root's directories (and links to directories), both in name order;
// dir_path is root/<dir.name>. Directories that cannot be listed are skipped.
template <typename Visit>
void ForEachFileInSubdirs(const std::string& root, Visit visit) {
  const auto dirs = ReadDirSorted(root);
  if (!dirs) return;
  for (const DirEntry& d : *dirs) {
    if (!isDirOrSymlink(d, root)) continue;
    const std::string dir = base::JoinPath(root, d.name);
    const auto files = ReadDirSorted(dir);
    if (!files) continue;
    for (const DirEntry& f : *files) {
      if (!f.IsDir()) visit(d, dir, f);
    }
  }
}

// Sorts discovery results by path, ascending bytes.
void SortDiscovered(std::vector<DiscoveredFile>* files);

// The non-directory entries of `root` whose names keep(name) accepts, as
// files of `agent` with no project, sorted by path.
template <typename Keep>
std::vector<DiscoveredFile> FlatFilesIf(const std::string& root, std::string_view agent, Keep keep) {
  std::vector<DiscoveredFile> out;
  const auto entries = ReadDirSorted(root);
  if (!entries) return out;
  for (const DirEntry& e : *entries) {
    if (!e.IsDir() && keep(std::string_view(e.name))) out.push_back(LocalFile(base::JoinPath(root, e.name), "", agent));
  }
  SortDiscovered(&out);
  return out;
}

// The file's whole content, read as ReadDocument reads it (a regular file
// only); nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// filepath.EvalSymlinks: the path with every symbolic link resolved;
// nullopt when any element cannot be resolved.
std::optional<std::string> ResolveSymlinks(const std::string& path);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_DISCOVERY_INTERNAL_H_
