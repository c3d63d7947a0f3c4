#include "internal/testutil/prereq.h"

#include <cstdlib>

namespace tarnwick::testutil {

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace tarnwick::testutil
