// Temporary directories for tests: made fresh under $TMPDIR (or /tmp) and
// removed with everything in them when the object goes.
#ifndef TARNWICK_INTERNAL_TESTUTIL_TEMPDIR_H_
#define TARNWICK_INTERNAL_TESTUTIL_TEMPDIR_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::testutil {

class TempDir {
 public:
  // The directory's name starts with `prefix`; its path is resolved (no
  // symbolic links), so that paths built here compare equal to resolved ones.
  explicit TempDir(std::string_view prefix = "tarnwick-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path/rel, made of nothing.
  std::string File(std::string_view rel) const;
  // Writes path/rel (parent directories made as needed) and returns its path.
  std::string Write(std::string_view rel, std::string_view content) const;
  // Makes path/rel and its parents; returns its path.
  std::string Mkdir(std::string_view rel) const;
  // A symbolic link path/rel -> target (as given, absolute or relative).
  std::string Symlink(std::string_view target, std::string_view rel) const;
  // Copies a directory tree (or one file) to path/rel; returns its path.
  std::string Copy(const std::string& from, std::string_view rel) const;
  // Sets the modification time of path/rel (seconds since the epoch).
  void SetMtime(std::string_view rel, int64_t unix_seconds) const;

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// Writes `bytes` over the file at `path` from `offset`, in place, and gives
// the file back its access and modification times: a change that only a
// read of those bytes can see, as a writer in another process makes it
// between a reader's look at the file and its read. A failure fails the
// test.
void OverwriteKeepingTimes(const std::string& path, int64_t offset, std::string_view bytes);

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_TEMPDIR_H_
