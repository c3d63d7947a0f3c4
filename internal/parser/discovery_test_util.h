// Test helpers for discovery and provider tests: a temporary directory tree
// that removes itself, and small file-writing helpers.
#ifndef TARNWICK_INTERNAL_PARSER_DISCOVERY_TEST_UTIL_H_
#define TARNWICK_INTERNAL_PARSER_DISCOVERY_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/parser/registry.h"

namespace tarnwick::parser::testing {

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes away.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-discovery-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      root_ = tmpl;
      return;
    }
    // Resolved, so that paths built here compare equal to resolved ones.
    root_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  // root/rel
  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Writes root/rel (parents made as needed) and returns its path.
  std::string Write(std::string_view rel, std::string_view content = "{}\n") const {
    const std::string path = Path(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
  }
  std::string Mkdir(std::string_view rel) const {
    const std::string path = Path(rel);
    std::filesystem::create_directories(path);
    return path;
  }
  // A symbolic link root/rel -> target (target as given, absolute or relative).
  std::string Symlink(std::string_view target, std::string_view rel) const {
    const std::string path = Path(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(std::string(target), path);
    return path;
  }
  // Sets the modification time of root/rel (seconds since the epoch).
  void SetMtime(std::string_view rel, int64_t unix_seconds) const {
    struct timeval tv[2] = {{static_cast<time_t>(unix_seconds), 0}, {static_cast<time_t>(unix_seconds), 0}};
    ::utimes(Path(rel).c_str(), tv);
  }
  // Copies a directory tree into root/rel.
  std::string CopyTree(const std::string& from, std::string_view rel) const {
    const std::string to = Path(rel);
    std::filesystem::create_directories(to);
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    return to;
  }

 private:
  std::string root_;
};

// The paths of a discovery result, in order.
inline std::vector<std::string> PathsOf(const std::vector<DiscoveredFile>& files) {
  std::vector<std::string> out;
  for (const DiscoveredFile& f : files) out.push_back(f.path);
  return out;
}

}  // namespace tarnwick::parser::testing

#endif  // TARNWICK_INTERNAL_PARSER_DISCOVERY_TEST_UTIL_H_
