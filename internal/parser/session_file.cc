#include "internal/parser/session_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/oserror.h"
#include "internal/parser/claude/claude.h"

namespace tarnwick::parser {

namespace {

base::Status FillFromStat(int rc, const struct stat& st, const std::string& path, FileInfo* file) {
  if (rc != 0) return base::Wrapf(base::ErrnoStatus(errno), "stat {}", path);
  file->path = path;
  file->size = static_cast<int64_t>(st.st_size);
  file->mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return base::Status::OK();
}

}  // namespace

base::Status StatSessionFile(const std::string& path, FileInfo* file) {
  struct stat st;
  const int rc = ::stat(path.c_str(), &st);
  return FillFromStat(rc, st, path, file);
}

base::Status LstatSessionFile(const std::string& path, FileInfo* file) {
  struct stat st;
  const int rc = ::lstat(path.c_str(), &st);
  return FillFromStat(rc, st, path, file);
}

std::string FirstMessagePreview(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  return truncate(flat, 300);
}

int64_t CountUserMessages(std::span<const ParsedMessage> messages) {
  int64_t n = 0;
  for (const ParsedMessage& m : messages) {
    if (m.role == kRoleUser && !m.content.empty()) ++n;
  }
  return n;
}

}  // namespace tarnwick::parser
