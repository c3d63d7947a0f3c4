#include "internal/testutil/corpus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tarnwick::testutil {

std::string CorpusDir() {
  if (const char* dir = std::getenv("TARNWICK_CORPUS_DIR"); dir != nullptr && *dir != '\0') return dir;
  return TARNWICK_TESTUTIL_CORPUS_DIR;
}

std::string CorpusPath(std::string_view rel) { return CorpusDir() + "/" + std::string(rel); }

std::string CorpusHome::Add(std::string_view from, std::string_view rel) const {
  const std::string source = CorpusPath(from);
  if (!std::filesystem::exists(source)) {
    ADD_FAILURE() << "corpus path not found: " << source;
    return dir_.File(rel);
  }
  return dir_.Copy(source, rel);
}

}  // namespace tarnwick::testutil
