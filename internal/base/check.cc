#include "internal/base/check.h"

#include <cstdio>
#include <cstdlib>

namespace tarnwick::base {

void DcheckFailed(const char* file, int line, const char* cond, const char* msg) {
  // One write of the whole line, straight to the descriptor's stream: the
  // logger may be the very state that is broken, and its lock may be held.
  if (msg != nullptr && *msg != '\0') {
    std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", file, line, cond, msg);
  } else {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, cond);
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace tarnwick::base
