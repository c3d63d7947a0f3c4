/*
 * Reads the CI environment variable, lowering its case first so that "False" counts as not set,
 * like "0".
 */
#include "internal/testutil/prereq.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace tarnwick::testutil {

bool InCI() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string value(ci);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !value.empty() && value != "0" && value != "false";
}

}  // namespace tarnwick::testutil
