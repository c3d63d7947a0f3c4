// Session-list cursors: decoding whatever a client sends, and the round trip
// of cursors the index signs itself.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"

namespace {

// Each input goes through the index's cursor code twice: raw, as a cursor to decode, and split
// into a total, an activity and an id that are encoded and decoded again. Raw bytes may be
// refused, but only with kErrInvalidCursor. The database is opened on the first call and kept for
// the process, its secret set before any cursor is handled.
tarnwick::db::DB* Index() {
  static std::unique_ptr<tarnwick::db::DB> db = [] {
    auto opened = tarnwick::db::DB::Open(tarnwick::fuzz::ScratchDir() + "/index.db");
    if (!opened.ok()) {
      std::fprintf(stderr, "open index: %s\n", opened.status().message().c_str());
      std::abort();
    }
    (*opened)->SetCursorSecret("fuzz secret");
    return std::move(opened).value();
  }();
  return db.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnwick;
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  db::DB* index = Index();

  auto decoded = index->DecodeCursor(data);
  if (!decoded.ok() && !decoded.status().Is(db::kErrInvalidCursor)) {
    std::fprintf(stderr, "decode error does not wrap the cursor error: %s\n", decoded.status().message().c_str());
    std::abort();
  }

  // "<total bytes><activity>\0<id>": a signed cursor must decode to what it
  // was made from.
  std::string_view rest = data;
  int64_t total = static_cast<int64_t>(fuzz::TakeNumber(&rest, 8));
  // Only the first NUL splits, so the id may itself contain NULs; without one, substr(0, npos)
  // makes all of the rest the activity and the id is empty.
  size_t nul = rest.find('\0');
  std::string_view activity = rest.substr(0, nul);
  std::string_view id = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  // The round trip is demanded only of valid UTF-8; other fields are skipped, not reported.
  if (base::ValidUtf8(activity) && base::ValidUtf8(id)) {
    std::string cursor = index->EncodeCursor(activity, id, total);
    auto back = index->DecodeCursor(cursor);
    if (!back.ok() || back->ended_at != activity || back->id != id || back->total != total) {
      std::fprintf(stderr, "cursor round trip failed: %s -> %s\n", cursor.c_str(),
                   back.ok() ? "different fields" : back.status().message().c_str());
      std::abort();
    }
  }
  return 0;
}
