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
#include "internal/testutil/tempdir.h"

namespace tarnwick::parser::testing {

// A temporary tree (testutil::TempDir) under the names the discovery tests
// use.
class TempTree : public testutil::TempDir {
 public:
  TempTree() : TempDir("tarnwick-discovery") {}

  const std::string& root() const { return path(); }
  // root/rel
  std::string Path(std::string_view rel) const { return File(rel); }
  // Writes root/rel (parents made as needed) and returns its path.
  std::string Write(std::string_view rel, std::string_view content = "{}\n") const {
    return TempDir::Write(rel, content);
  }
  // Copies a directory tree into root/rel.
  std::string CopyTree(const std::string& from, std::string_view rel) const { return Copy(from, rel); }
};

// The paths of a discovery result, in order.
inline std::vector<std::string> PathsOf(const std::vector<DiscoveredFile>& files) {
  std::vector<std::string> out;
  for (const DiscoveredFile& f : files) out.push_back(f.path);
  return out;
}

}  // namespace tarnwick::parser::testing

#endif  // TARNWICK_INTERNAL_PARSER_DISCOVERY_TEST_UTIL_H_
