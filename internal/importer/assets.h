// The image files of a chat export: an index of a ChatGPT export's images by
// file id, and the copy of one image into the assets folder under the
// SHA-256 of its content, from which the server serves it by name.
//
// An AssetIndex is built once per import and then only read; const methods
// may be called from several threads. The free functions keep no state.
#ifndef TARNWICK_INTERNAL_IMPORTER_ASSETS_H_
#define TARNWICK_INTERNAL_IMPORTER_ASSETS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::importer {

// Export file ids mapped to the image files of one unpacked export.
class AssetIndex {
 public:
  // The file for an asset pointer "file-service://<id>" or "sediment://<id>";
  // nullopt for any other pointer or an id without a file.
  std::optional<std::string> Resolve(std::string_view pointer) const;

  // id -> full path.
  const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

 private:
  friend AssetIndex BuildAssetIndex(const std::string& export_folder);
  std::map<std::string, std::string, std::less<>> entries_;
};

// Indexes, in this order, every non-folder entry of "dalle-generations", of
// each "user-*" folder (in byte order of the names) and the entries of the
// export folder itself whose names begin with "file-" or "file_". A later
// file replaces an earlier one of the same id, so the export's root wins.
// Folders that cannot be read are passed over; never fails.
AssetIndex BuildAssetIndex(const std::string& export_folder);

// The id a file name stands for: the name without its extension and, when
// what remains is longer than 37 bytes and its 37th byte from the end is
// "-", without that hyphen and the 36-character identifier after it.
std::string extractAssetPrefix(std::string_view name);

// The extension of a path from its last "." (none when a "/" or "\" comes
// first, looking back from the end), "." included.
std::string assetExtension(std::string_view path);

// Copies the image at `source` into `assets_folder` as
// "<lower-case hex SHA-256><lower-case extension>" and returns
// "asset://<that name>". Nothing is copied when a file of that name exists.
// The copy is written under a temporary name in the assets folder and
// renamed into place, so a failed copy never leaves a partial file under the
// final name.
//
// Errors: "unsupported asset type: <ext>" (not .png, .jpg, .jpeg, .webp,
// .gif), "reading asset: ...", "hashing asset: ...", "creating assets dir:
// ...", "reopening asset: ...", "writing asset: ...", "copying asset: ...",
// "closing asset: ...".
base::Result<std::string> CopyAsset(const std::string& source, const std::string& assets_folder);

// CopyAsset with the copy's writes going through `write` (data, target
// path): the seam for tests that fail a copy half-way.
using AssetWriteFunc = std::function<base::Status(int fd, std::string_view data, const std::string& path)>;
base::Result<std::string> copyAssetWith(const std::string& source, const std::string& assets_folder,
                                        const AssetWriteFunc& write);

}  // namespace tarnwick::importer

#endif  // TARNWICK_INTERNAL_IMPORTER_ASSETS_H_
