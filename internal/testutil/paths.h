// Where the tests find the source tree and the shared corpus.
//
// The folder a tree was cloned into is named in one small source that the
// build writes (see this package's CMakeLists.txt), never in the test
// sources themselves: a test compiled in one clone folder is then the same
// object as in another, and the compiler cache serves both.
#ifndef TARNWICK_INTERNAL_TESTUTIL_PATHS_H_
#define TARNWICK_INTERNAL_TESTUTIL_PATHS_H_

#include <string>

namespace tarnwick::testutil {

// The root of the source tree the tests were built from (no trailing '/').
std::string SourceDir();
// The corpus root: $TARNWICK_CORPUS_DIR when set, else the shared corpus
// beside the source tree (SourceDir()/../shared/corpus).
std::string CorpusDir();

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_PATHS_H_
