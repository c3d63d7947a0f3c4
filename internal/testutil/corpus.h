// The shared corpus of real agents' records, read in place, and temporary
// homes that hold copies of its trees in the agents' own layouts.
#ifndef TARNWICK_INTERNAL_TESTUTIL_CORPUS_H_
#define TARNWICK_INTERNAL_TESTUTIL_CORPUS_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/testutil/paths.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::testutil {

// CorpusDir() (paths.h)/rel.
std::string CorpusPath(std::string_view rel);
// Real record lines: the first `lines` of each of the first `files` .jsonl
// files found below CorpusDir() (none when it has none).
std::vector<std::string> CorpusLines(int files, int lines);

// A temporary home directory. Add copies a corpus tree or file to a place
// below the home, e.g. Add("codex/codemie/sessions", ".codex/sessions");
// a corpus path that does not exist fails the test.
class CorpusHome {
 public:
  CorpusHome() : dir_("tarnwick-home") {}

  const std::string& path() const { return dir_.path(); }
  const TempDir& dir() const { return dir_; }
  // Where the agents keep their records below this home.
  std::string ClaudeProjects() const { return dir_.File(".claude/projects"); }
  std::string CodexSessions() const { return dir_.File(".codex/sessions"); }

  // Copies CorpusPath(from) to home/rel and returns the copy's path.
  std::string Add(std::string_view from, std::string_view rel) const;
  // Copies every Claude Code session file of the corpus below
  // ClaudeProjects(): the real project trees keep their folders (with their
  // sub-agent files, in both layouts), every other corpus folder becomes
  // one project named after its path. A missing corpus fails the test.
  void AddClaudeCodeTrees() const;

 private:
  TempDir dir_;
};

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_CORPUS_H_
