// The configuration loader: config.toml and tarnwick.toml as a user (or a
// broken editor) may leave them. Loading never crashes, and a tarnwick.toml
// that loads is written back into a file that loads to the same record.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/config/config.h"
#include "internal/config/tarnwick_toml.h"

namespace {

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = tarnwick::fuzz::ScratchDir();
  // Keep the loader away from the real home and data directories.
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("TARNWICK_DATA_DIR", dir.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnwick;
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const std::string& dir = fuzz::ScratchDir();

  fuzz::WriteFileOrDie(dir + "/config.toml", data);
  (void)config::LoadMinimal();

  fuzz::WriteFileOrDie(dir + "/" + std::string(config::kTarnwickFileName), data);
  auto loaded = config::LoadTarnwick(dir);
  if (loaded.ok()) {
    std::string encoded = config::EncodeTarnwick(*loaded);
    fuzz::WriteFileOrDie(dir + "/" + std::string(config::kTarnwickFileName), encoded);
    auto again = config::LoadTarnwick(dir);
    if (!again.ok()) Fail("written tarnwick.toml does not load", again.status().message());
    if (!(*again == *loaded)) Fail("tarnwick.toml round trip changed the record", encoded);
  }
  return 0;
}
