// The JSON Lines reader: line splitting, offsets, the JSON filter of
// ReadJSONLFrom, the time-text parser and the virtual source paths.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/parser/json/jsonl.h"

namespace {

// Aborting is what makes the fuzzer record the input as a finding; a plain return would let the
// broken rule pass.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnwick;
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const std::string path = fuzz::ScratchDir() + "/input.jsonl";
  fuzz::WriteFileOrDie(path, data);
  const int64_t total = static_cast<int64_t>(size);

  auto fd = parser::OpenNoFollow(path);
  Check(fd.ok(), "open");
  {
    parser::LineReader reader(*fd);
    std::string_view line;
    int64_t last = 0;
    while (reader.Next(&line)) {
      Check(!line.empty(), "empty line returned");
      Check(line.find('\n') == std::string_view::npos, "line holds a newline");
      Check(line.size() <= parser::kMaxLineLength, "line over the limit");
      // The offset may stand still between lines but not go back or pass the end of the file.
      Check(reader.offset() >= last && reader.offset() <= total, "offset out of range");
      last = reader.offset();
      (void)parser::ParseTimestamp(line.substr(0, 64));
    }
    // The loop also ends when Next fails, so a read error shows only here.
    Check(reader.error().ok(), "read error on a regular file");
    Check(reader.offset() <= total, "final offset");
  }
  ::close(*fd);

  // From the start and from a point inside the input.
  for (int64_t start : {int64_t{0}, total / 2}) {
    // Starting at -1 makes a successful call that leaves the count unset fail the range check
    // below.
    int64_t consumed = -1;
    int64_t seen = 0;
    base::Status st = parser::ReadJSONLFrom(path, start, [&](std::string_view l) { seen += l.size(); }, &consumed);
    Check(st.ok(), "ReadJSONLFrom failed on a regular file");
    Check(consumed >= 0 && consumed <= total - start, "consumed out of range");
    // Line feeds and lines the filter drops count as consumed but not as seen. With the 3-byte
    // input "{}" plus a line feed, start 0 allows 3 bytes consumed and start 1, in mid-line, only
    // 2.
    Check(seen <= consumed, "more line bytes than consumed");
  }

  (void)parser::ParseTimestamp(data.substr(0, 256));
  parser::VirtualSourcePath vp;
  if (parser::ParseVirtualSourcePath(data, &vp)) {
    Check(!vp.db_path.empty() && !vp.session_id.empty(), "empty virtual path part");
  }
  (void)parser::ParseVirtualSourcePathForBase(data, "state.vscdb", &vp);
  return 0;
}
