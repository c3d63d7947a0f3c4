/*
 * Maps the asset pointers of an export to files on disk and copies image files into an assets
 * folder under names made from their content. BuildAssetIndex scans the export's folders in a
 * fixed order and reduces each file name to an id, which Resolve later looks up after stripping
 * the pointer's scheme. CopyAsset reads the source twice, first to hash it for the name and then
 * to copy it through a temporary file that is renamed into place. The two halves share no state; a
 * path from Resolve can serve as the source of a copy.
 */
#include "internal/importer/assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/unpack/unpack.h"

namespace tarnwick::importer {

namespace {

constexpr std::string_view kSchemes[] = {"file-service://", "sediment://"};
// Matched against a lower-cased extension that includes its dot, so entries here must be lower
// case.
constexpr std::string_view kImageExtensions[] = {".png", ".jpg", ".jpeg", ".webp", ".gif"};
// A hyphen and a 36-character identifier that exports append to a file id.
constexpr size_t kIdSuffixLen = 37;
constexpr size_t kChunk = 64 * 1024;

base::Status Errno(std::string_view op, const std::string& path, int e) {
  return base::Wrapf(base::CErrnoStatus(e), "{} {}", op, path);
}

struct Listed {
  std::string name;
  std::string path;
};

// Entries of `folder` that are not folders themselves (a link counts by
// itself, not by what it points to), in byte order of their names.
std::vector<Listed> ListFiles(const std::string& folder) {
  std::vector<Listed> out;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string path = base::JoinPath(folder, n);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back({std::string(n), std::move(path)});
  }
  ::closedir(d);
  // AddFiles lets a later file replace an earlier one with the same id, so sorting makes the
  // winner independent of the order readdir returns.
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

// Adds each file under its id, overwriting an id already present. A null `keep` accepts every
// name.
void AddFiles(const std::vector<Listed>& files, std::map<std::string, std::string, std::less<>>* entries,
              bool (*keep)(std::string_view name)) {
  for (const Listed& f : files) {
    if (keep != nullptr && !keep(f.name)) continue;
    std::string id = extractAssetPrefix(f.name);
    // A name such as ".png" is all extension and leaves no id.
    if (id.empty()) continue;
    (*entries)[std::move(id)] = f.path;
  }
}
// Reads all of `fd` through `sink`; the first read error is returned bare.
template <typename Sink>
base::Status ReadChunks(int fd, const std::string& path, Sink&& sink) {
  std::vector<char> buf(kChunk);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried; it is neither an error nor the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read", path, errno);
    if (n == 0) return base::Status();
    // An error from the sink ends the reading and is passed on unchanged.
    TW_RETURN_IF_ERROR(sink(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
}

// A name no other writer picks: ".<name>.tmp-<16 hex digits>".
std::string TempName(const std::string& name) {
  auto random = base::RandomBytes(8);
  // Without random bytes the decimal process id is hex-encoded instead, so the suffix is then
  // shorter: 1234 gives "31323334".
  return "." + name + ".tmp-" + base::HexEncode(random.ok() ? *random : std::to_string(::getpid()));
}

}  // namespace

// Returns nullopt both for an unknown scheme and for an id that is not indexed. Once a scheme
// matches, its lookup is final.
std::optional<std::string> AssetIndex::Resolve(std::string_view pointer) const {
  for (std::string_view scheme : kSchemes) {
    if (pointer.substr(0, scheme.size()) != scheme) continue;
    auto it = entries_.find(pointer.substr(scheme.size()));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

// Returns the part from the last dot of the last path component, dot included: "a/b.tar.gz" gives
// ".gz", "dir.d/file" gives nothing. Both kinds of slash end the search.
std::string assetExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// The extension goes first because the suffix is counted from the end. "file-abc-" plus 36
// characters plus ".webp" becomes "file-abc". An id of 37 characters or fewer is kept whole, so
// stripping cannot leave it empty.
std::string extractAssetPrefix(std::string_view name) {
  std::string_view id = name.substr(0, name.size() - assetExtension(name).size());
  if (id.size() > kIdSuffixLen && id[id.size() - kIdSuffixLen] == '-') id.remove_suffix(kIdSuffixLen);
  return std::string(id);
}

// The order of the passes is the precedence: a file in a "user-" folder replaces one with the same
// id from dalle-generations, and a file at the top of the export replaces both.
AssetIndex BuildAssetIndex(const std::string& export_folder) {
  AssetIndex index;
  AddFiles(ListFiles(base::JoinPath(export_folder, "dalle-generations")), &index.entries_, nullptr);
  std::vector<std::string> user_folders;
  if (DIR* d = ::opendir(export_folder.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.substr(0, 5) == "user-") user_folders.emplace_back(n);
    }
    ::closedir(d);
  }
  std::sort(user_folders.begin(), user_folders.end());
  for (const std::string& name : user_folders) {
    const std::string folder = base::JoinPath(export_folder, name);
    struct stat st;
    // stat follows links, so a link to a folder is scanned as well, whereas ListFiles judges a
    // link by itself.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    AddFiles(ListFiles(folder), &index.entries_, nullptr);
  }
  // Only this pass filters by name, as the top folder also holds files that are not assets, such
  // as conversations.json.
  AddFiles(ListFiles(export_folder), &index.entries_,
           [](std::string_view n) { return n.substr(0, 5) == "file-" || n.substr(0, 5) == "file_"; });
  return index;
}

base::Result<std::string> CopyAsset(const std::string& source, const std::string& assets_folder) {
  return copyAssetWith(source, assets_folder, unpack::WriteAll);
}

base::Result<std::string> copyAssetWith(const std::string& source, const std::string& assets_folder,
                                        const AssetWriteFunc& write) {
  // Lower-casing makes "A.PNG" and "a.png" with equal bytes share one target. ".jpg" and ".jpeg"
  // stay distinct, so the same bytes can be stored once under each.
  const std::string ext = base::AsciiLower(assetExtension(source));
  if (std::find(std::begin(kImageExtensions), std::end(kImageExtensions), ext) ==
      std::end(kImageExtensions)) {
    return base::Errorf("unsupported asset type: {}", ext);
  }
  std::string digest;
  {
    base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return base::Wrapf(Errno("open", source, errno), "reading asset");
    base::Sha256Hasher hasher;
    base::Status st = ReadChunks(in.get(), source, [&](std::string_view chunk) {
      hasher.Update(chunk);
      return base::Status();
    });
    if (!st.ok()) return base::Wrapf(st, "hashing asset");
    digest = hasher.FinishHex();
  }
  const std::string name = digest + ext;
  const std::string ref = "asset://" + name;
  const std::string target = base::JoinPath(assets_folder, name);
  struct stat st;
  // The name is derived from the content, so an existing target counts as already copied and
  // nothing is written.
  if (::stat(target.c_str(), &st) == 0) return ref;

  if (base::Status made = unpack::MkdirAll(assets_folder, 0755); !made.ok()) {
    return base::Wrapf(made, "creating assets dir");
  }
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Wrapf(Errno("open", source, errno), "reopening asset");
  const std::string temp = base::JoinPath(assets_folder, TempName(name));
  // O_EXCL makes the open fail if the name is taken, so an existing file is not overwritten.
  base::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return base::Wrapf(Errno("open", temp, errno), "writing asset");
  base::Status copied =
      ReadChunks(in.get(), source, [&](std::string_view chunk) { return write(out.get(), chunk, temp); });
  if (!copied.ok()) copied = base::Wrapf(copied, "copying asset");
  // The file is closed even after a failed copy, but a close error is reported only if nothing
  // failed earlier. It must be checked before the rename, since some file systems report write
  // errors only on close.
  if (int err = out.Close(); err != 0 && copied.ok())
    copied = base::Wrapf(Errno("close", temp, err), "closing asset");
  // Both names lie in the same folder, so the rename is atomic and the target name appears only
  // once the copy is complete.
  if (copied.ok() && ::rename(temp.c_str(), target.c_str()) != 0) {
    copied = base::Wrapf(Errno("rename", temp, errno), "writing asset");
  }
  if (!copied.ok()) {
    ::unlink(temp.c_str());
    return copied;
  }
  return ref;
}

}  // namespace tarnwick::importer
