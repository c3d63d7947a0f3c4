/*
 * Finds real record files on disk, samples their lines and copies them into a temporary home. The
 * corpus root is looked up afresh on each call, so a change of the environment variable takes
 * effect at once. When a copy step finds its source missing, it records a test failure and returns
 * normally, so the calling test keeps running.
 */
#include "internal/testutil/corpus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarnwick::testutil {

std::string CorpusDir() {
  // A variable set to the empty string counts as unset.
  if (const char* dir = std::getenv("TARNWICK_CORPUS_DIR"); dir != nullptr && *dir != '\0') return dir;
  return SourceDir() + "/../shared/corpus";
}

std::string CorpusPath(std::string_view rel) { return CorpusDir() + "/" + std::string(rel); }

std::vector<std::string> CorpusLines(int files, int lines) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  int read = 0;
  // A directory that cannot be opened sets ec, which ends the loop before its first pass and
  // leaves the result empty.
  for (auto it = fs::recursive_directory_iterator(CorpusDir(), ec);
       !ec && it != fs::recursive_directory_iterator() && read < files; it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".jsonl") continue;
    ++read;
    std::ifstream in(it->path());
    std::string line;
    for (int n = 0; n < lines && std::getline(in, line); ++n) out.push_back(line);
  }
  return out;
}

std::string CorpusHome::Add(std::string_view from, std::string_view rel) const {
  const std::string source = CorpusPath(from);
  if (!std::filesystem::exists(source)) {
    ADD_FAILURE() << "corpus path not found: " << source;
    return dir_.File(rel);
  }
  return dir_.Copy(source, rel);
}

void CorpusHome::AddClaudeCodeTrees() const {
  namespace fs = std::filesystem;
  const fs::path root = CorpusPath("claude-code");
  if (!fs::is_directory(root)) {
    ADD_FAILURE() << "corpus path not found: " << root;
    return;
  }
  const fs::path projects = ClaudeProjects();
  const std::string marker = "real_projects/";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    const std::string rel = fs::relative(e.path(), root).string();
    fs::path to;
    // For example, a/real_projects/p/s.jsonl goes to p/s.jsonl below projects; what stands before
    // the marker is dropped.
    if (auto at = rel.find(marker); at != std::string::npos) {
      to = projects / rel.substr(at + marker.size());
    } else {
      std::string dir = fs::relative(e.path().parent_path(), root).string();
      // A file x/y/s.jsonl lands in the single folder x-y.
      std::replace(dir.begin(), dir.end(), '/', '-');
      to = projects / dir / e.path().filename();
    }
    fs::create_directories(to.parent_path());
    fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
  }
}

}  // namespace tarnwick::testutil
