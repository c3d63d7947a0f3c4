/*
 * Unpacks an untrusted zip into a fresh temporary folder and locates the conversations file in an
 * unpacked export. ExtractZip leaves the reading and writing to unpack::Extract and steers it
 * through options: one callback maps each entry name to a path or refuses it, another words the
 * entry's error. A failed extraction removes the folder before returning. FindConversationsJSON
 * works on a plain folder path and looks there and one level below.
 */
#include "internal/importer/archive.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "internal/base/paths.h"

namespace tarnwick::importer {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The names in `folder` ("." and ".." left out) in byte order; empty when
// the folder cannot be listed.
std::vector<std::string> ListNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<std::unique_ptr<unpack::TempFolder>> ExtractZip(const std::string& archive_path,
                                                             const ZipLimits& limits) {
  // Opened before the temporary folder is made, so a file that is no zip leaves nothing to clean
  // up.
  auto archive = unpack::Archive::Open(archive_path, unpack::Format::kZip);
  if (!archive.ok()) return base::Wrapf(archive.status(), "opening zip {}", archive_path);
  struct stat st;
  // If the size cannot be read it counts as 0, and the byte bound below falls back to min_bytes.
  const int64_t size = ::stat(archive_path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  auto folder = unpack::TempFolder::Make(kExtractFolderPrefix);
  if (!folder.ok()) return base::Wrapf(folder.status(), "creating temp dir");
  const std::string root = base::CleanPath((*folder)->path());

  unpack::ExtractOptions options;
  options.target = [&](std::string_view name) -> base::Result<std::string> {
    std::string target = base::JoinPath(root, name);
    // The length test refuses an entry that resolves to the root itself and keeps
    // target[root.size()] in range. The '/' test is needed because a bare prefix match would let
    // "/tmp/r2/x" pass for root "/tmp/r".
    if (target.size() <= root.size() || target.compare(0, root.size(), root) != 0 ||
        target[root.size()] != '/') {
      return base::Errorf("illegal path in zip: {}", name);
    }
    return target;
  };
  bool entry_failed = false;
  options.entry_error = [&](std::string_view name, const base::Status& cause) {
    entry_failed = true;
    return base::Wrapf(cause, "extracting {}", name);
  };
  options.refuse_links = true;
  options.max_entries = limits.max_entries;
  // With the default limits a 20 MiB archive may unpack to 2000 MiB, while a 1 MiB one gets the 1
  // GiB floor instead of 100 MiB. Dividing INT64_MAX by the ratio detects overflow before
  // multiplying; the inner max avoids dividing by zero.
  options.max_bytes =
      std::max(limits.min_bytes,
               size > INT64_MAX / std::max<int64_t>(limits.ratio, 1) ? INT64_MAX : size * limits.ratio);
  base::Status extracted = unpack::Extract(*archive, options);
  if (!extracted.ok()) {
    // The folder goes before the error is returned, on every failure.
    (*folder)->Remove();
    // A failure outside any entry is the archive's own damage.
    if (!entry_failed) return base::Wrapf(extracted, "reading zip {}", archive_path);
    // The entry_error callback has already named the entry in this message.
    return extracted;
  }
  return folder;
}

base::Result<std::string> FindConversationsJSON(const std::string& folder) {
  const std::string top = base::JoinPath(folder, "conversations.json");
  if (Exists(top)) return top;
  // Plain files are tried too; a path below one cannot exist, so they drop out without a type
  // check.
  for (const std::string& name : ListNames(folder)) {
    const std::string nested = base::JoinPath({folder, name, "conversations.json"});
    if (Exists(nested)) return nested;
  }
  return base::Errorf("no conversations.json found in {}", folder);
}

}  // namespace tarnwick::importer
