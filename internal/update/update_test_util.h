// Test helpers: temporary directories and release archives.
#ifndef TARNWICK_INTERNAL_UPDATE_UPDATE_TEST_UTIL_H_
#define TARNWICK_INTERNAL_UPDATE_UPDATE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testutil/archive.h"

namespace tarnwick::update::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-update-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so tmpl then holds the real name. ASSERT macros
    // cannot be used in a constructor, hence ADD_FAILURE, which lets the test run on.
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as "", the same as an empty one; use Exists-style checks to
// tell them apart.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces earlier content; the directory must already exist.
inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Release archives are written by the shared test writer.
using Entry = testutil::ArchiveEntry;
using testutil::WriteArchive;

}  // namespace tarnwick::update::testing

#endif  // TARNWICK_INTERNAL_UPDATE_UPDATE_TEST_UTIL_H_
