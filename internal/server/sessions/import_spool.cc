/*
 * Sweeps away the temporary files and folders of interrupted imports, one pass for each kind of
 * leftover, collecting what was removed into a single list.
 */
#include "internal/server/sessions/import_spool.h"

#include "internal/base/log.h"
#include "internal/importer/archive.h"
#include "internal/unpack/unpack.h"

namespace tarnwick::server {

std::vector<std::string> RemoveImportLeftovers() {
  std::vector<std::string> removed;
  // Shared by the three passes below; `removed` is captured by reference, so their paths add up in
  // call order.
  auto sweep = [&removed](const std::string& dir, std::string_view prefix, std::string_view suffix,
                          unpack::TempKind kind) {
    for (std::string& path : unpack::RemoveUnheldTemps(dir, prefix, suffix, kind)) {
      // Logged before the path is moved into the list.
      base::Logf("removed {}, left by an import that was cut off", path);
      removed.push_back(std::move(path));
    }
  };
  const std::string files = unpack::TempFileDir();
  sweep(files, kClaudeAISpoolPrefix, kSpoolSuffix, unpack::TempKind::kFile);
  sweep(files, kChatGPTSpoolPrefix, kSpoolSuffix, unpack::TempKind::kFile);
  sweep(unpack::TempFolderDir(), importer::kExtractFolderPrefix, "", unpack::TempKind::kFolder);
  return removed;
}

}  // namespace tarnwick::server
