// The Claude Code parser: a full parse of the input as a session file, the
// incremental parse of its second half and the project hints.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/parser/claude/claude.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnwick;
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const std::string path = fuzz::ScratchDir() + "/3f1c2a9e-0b7d-4c55-9a43-1d2e3f4a5b6c.jsonl";
  fuzz::WriteFileOrDie(path, data);

  auto full = parser::claudeParseWithExclusions(path, "project", "machine");
  if (!full.ok()) {
    std::fprintf(stderr, "full parse failed on a readable file: %s\n", full.status().message().c_str());
    std::abort();
  }
  std::string last_uuid;
  int64_t next_ordinal = 0;
  for (const auto& r : full->results) {
    for (const auto& m : r.messages) next_ordinal = std::max<int64_t>(next_ordinal, m.ordinal + 1);
  }
  // Resume at the first line break after the middle, as the sync engine
  // would after a write that stopped there.
  size_t mid = data.find('\n', data.size() / 2);
  int64_t offset = mid == std::string_view::npos ? static_cast<int64_t>(size) : static_cast<int64_t>(mid + 1);
  auto inc = parser::ParseClaudeSessionFromWithLastEntryUUID(path, offset, next_ordinal, last_uuid);
  if (inc.ok() && (inc->consumed < 0 || inc->consumed > static_cast<int64_t>(size) - offset)) {
    std::fprintf(stderr, "incremental consumed %lld out of range\n", static_cast<long long>(inc->consumed));
    std::abort();
  }
  (void)parser::ExtractClaudeProjectHints(path);
  return 0;
}
