// The Codex rollout parser: a full parse of the input as a rollout, the
// incremental parse of its second half and the thread-name index reader.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/parser/codex/codex.h"

// Each input overwrites one rollout file, which is parsed whole and then again from an offset near
// its middle. The full parse must succeed whatever the bytes are; the incremental one may fail,
// but on success it must not report more bytes consumed than lie past its offset.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnwick;
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  static const std::string dir = [] {
    std::string d = fuzz::ScratchDir() + "/sessions/2025/01/02";
    std::filesystem::create_directories(d);
    return d;
  }();
  const std::string path = dir + "/rollout-2025-01-02T03-04-05-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
  fuzz::WriteFileOrDie(path, data);

  auto full = parser::ParseCodexSession(path, "machine", false);
  if (!full.ok()) {
    std::fprintf(stderr, "full parse failed on a readable file: %s\n", full.status().message().c_str());
    std::abort();
  }
  // Resuming just after a newline keeps the tail on a line boundary: for "ab\ncd\n" (6 bytes) the
  // search from 3 finds the newline at 5, so the offset is 6 and consumed must be 0.
  size_t mid = data.find('\n', data.size() / 2);
  int64_t offset = mid == std::string_view::npos ? static_cast<int64_t>(size) : static_cast<int64_t>(mid + 1);
  auto inc = parser::ParseCodexSessionFrom(path, offset, 1, false);
  if (inc.ok() && (inc->consumed < 0 || inc->consumed > static_cast<int64_t>(size) - offset)) {
    std::fprintf(stderr, "incremental consumed %lld out of range\n", static_cast<long long>(inc->consumed));
    std::abort();
  }

  std::istringstream in{std::string(data)};
  (void)parser::ParseCodexSessionIndexTitles(in);
  return 0;
}
