// tarnwick_test_keys <file>
//
// Makes the tests' private keys (testutil::GeneratedPrivateKeys) once and
// writes them to <file> (its folder made as needed), for a CTest run whose suites read them from there
// ($TARNWICK_TEST_KEYS_FILE) rather than each making its own.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "internal/testutil/private_keys.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarnwick_test_keys <file>\n");
    return 2;
  }
  const std::filesystem::path file(argv[1]);
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    std::fprintf(stderr, "tarnwick_test_keys: cannot make %s: %s\n", file.parent_path().c_str(),
                 ec.message().c_str());
    return 1;
  }
  tarnwick::base::Status st = tarnwick::testutil::WriteGeneratedPrivateKeys(argv[1]);
  if (!st.ok()) {
    std::fprintf(stderr, "tarnwick_test_keys: %s\n", st.message().c_str());
    return 1;
  }
  return 0;
}
