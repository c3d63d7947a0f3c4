/*
 * Gives a test a scratch directory that lasts as long as its TempDir object, plus helpers that
 * read or patch a file at any path. The constructor fixes path_, and the other methods resolve
 * their relative names against it through File. Those that create an entry make its missing parent
 * directories first and return the full path. Failed system calls are recorded as test failures
 * without stopping the test, while the std::filesystem calls made without an error code throw.
 */
#include "internal/testutil/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnwick::testutil {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so from here on `tmpl` holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
    path_ = tmpl;
    return;
  }
  std::error_code ec;
  // Resolves symbolic links in the temporary folder's own path, so that paths built from path_
  // match those a program reports after resolving them.
  fs::path resolved = fs::canonical(tmpl, ec);
  path_ = ec ? tmpl : resolved.string();
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::Write(std::string_view rel, std::string_view content) const {
  const std::string path = File(rel);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) ADD_FAILURE() << "writing " << path << " failed";
  return path;
}

std::string TempDir::Mkdir(std::string_view rel) const {
  const std::string path = File(rel);
  fs::create_directories(path);
  return path;
}

std::string TempDir::Symlink(std::string_view target, std::string_view rel) const {
  const std::string path = File(rel);
  fs::create_directories(fs::path(path).parent_path());
  // The target is stored as given: it need not exist, and a relative one is resolved from the
  // link's own folder.
  fs::create_symlink(std::string(target), path);
  return path;
}

std::string TempDir::Copy(const std::string& from, std::string_view rel) const {
  const std::string to = File(rel);
  if (fs::is_directory(from)) {
    fs::create_directories(to);
    // Copies the contents of `from` straight into `to`; a file already there makes this throw,
    // whereas the single-file branch overwrites.
    fs::copy(from, to, fs::copy_options::recursive);
  } else {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }
  return to;
}

void TempDir::SetMtime(std::string_view rel, int64_t unix_seconds) const {
  struct timeval tv[2] = {{static_cast<time_t>(unix_seconds), 0}, {static_cast<time_t>(unix_seconds), 0}};
  if (::utimes(File(rel).c_str(), tv) != 0) ADD_FAILURE() << "utimes " << File(rel) << " failed";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void OverwriteKeepingTimes(const std::string& path, int64_t offset, std::string_view bytes) {
  // Taken before the write, which would itself change the modification time.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path << " failed";
    return;
  }
  // Opened without O_TRUNC, so bytes outside the written range stay: 3 bytes at offset 10 replace
  // only bytes 10 to 12.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << " failed";
    return;
  }
  if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
    ADD_FAILURE() << "writing " << path << " failed";
  ::close(fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ADD_FAILURE() << "utimensat " << path << " failed";
}

}  // namespace tarnwick::testutil
