#include "internal/db/fulltext/fts_segment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/check.h"

namespace tarnwick::db {
namespace {

#if TW_DCHECK_IS_ON
// Takes every record and keeps none.
class DiscardingSegmentSink : public FtsSegmentSink {
 public:
  base::Status WriteData(int64_t, std::string_view) override { return base::Status::OK(); }
  base::Status WriteIdx(int, std::string_view, int64_t) override { return base::Status::OK(); }
};

// A position list of one position (0: the varint 2).
constexpr std::string_view kOnePosition = "\x02";

// A writer used against the format's rules stops (in the builds that check)
// before it writes a segment that FTS5 would read wrongly or call corrupt.
TEST(FtsSegmentWriterDeathTest, UseAgainstTheFormatAborts) {
  struct Case {
    const char* name;
    std::function<void()> use;
    const char* message;
  };
  DiscardingSegmentSink sink;
  auto writer = [&](int pgsz = 4050) { return std::make_unique<FtsSegmentWriter>(&sink, 1, pgsz); };
  const Case cases[] = {
      {"a term below the one before",
       [&] {
         auto w = writer();
         w->AddTerm("0b");
         w->AddPosting(1, kOnePosition);
         w->AddTerm("0a");
       },
       "terms out of order"},
      {"the same term twice",
       [&] {
         auto w = writer();
         w->AddTerm("0abc");
         w->AddPosting(1, kOnePosition);
         w->AddTerm("0abc");
       },
       "terms out of order"},
      {"a main-index term after a prefix-index one",
       [&] {
         auto w = writer();
         w->AddTerm("1a");
         w->AddPosting(1, kOnePosition);
         w->AddTerm("0a");
       },
       "terms out of order"},
      {"a term without a rowid before the next",
       [&] {
         auto w = writer();
         w->AddTerm("0a");
         w->AddTerm("0b");
       },
       "a term without a rowid"},
      {"a term without a rowid at the end",
       [&] {
         auto w = writer();
         w->AddTerm("0a");
         int last = 0;
         (void)w->Finish(&last);
       },
       "a term without a rowid"},
      {"an empty term", [&] { writer()->AddTerm(""); }, "a term of a length FTS5 does not write"},
      {"a term past FTS5's longest", [&] { writer()->AddTerm("0" + std::string(32769, 'a')); },
       "a term of a length FTS5 does not write"},
      {"a rowid before any term", [&] { writer()->AddPosting(1, kOnePosition); },
       "a rowid before the first term"},
      {"a repeated rowid",
       [&] {
         auto w = writer();
         w->AddTerm("0a");
         w->AddPosting(7, kOnePosition);
         w->AddPosting(7, kOnePosition);
       },
       "rowids out of order"},
      {"a smaller rowid",
       [&] {
         auto w = writer();
         w->AddTerm("0a");
         w->AddPosting(7, kOnePosition);
         w->AddPosting(3, kOnePosition);
       },
       "rowids out of order"},
      {"a repeated rowid copied in place",
       [&] {
         auto w = writer();
         w->AddTerm("0a");
         w->AddPosting(7, kOnePosition);
         // Delta 0, a list of one byte (size field 2), position 2.
         const uint8_t doclist[] = {0x00, 0x02, 0x02};
         uint64_t rowid = 7;
         (void)w->AddPostingsInPlace(doclist, sizeof doclist, &rowid);
       },
       "rowids out of order"},
      {"an empty position list",
       [&] {
         auto w = writer();
         w->AddTerm("0a");
         w->AddPosting(1, "");
       },
       "a position list that is empty or not made of whole varints"},
      {"a position list that ends inside a varint",
       [&] {
         auto w = writer();
         w->AddTerm("0a");
         w->AddPosting(1, "\x02\x81");
       },
       "a position list that is empty or not made of whole varints"},
      {"a page size below FTS5's least", [&] { (void)writer(31); }, "a page size FTS5 does not take"},
      {"a page size above FTS5's most", [&] { (void)writer(64 * 1024 + 1); },
       "a page size FTS5 does not take"},
      {"segment id 0", [&] { FtsSegmentWriter w(&sink, 0, 4050); }, "a segment id out of its 16 bits"},
      {"a segment id past 16 bits", [&] { FtsSegmentWriter w(&sink, 1 << 16, 4050); },
       "a segment id out of its 16 bits"},
      // At the largest page size a position list split on a page's last
      // byte, by a two-byte varint, takes the page to 65536 bytes: its size
      // no longer fits the header's 16-bit field. (The page: the 4-byte
      // header, the term "0a" (3 bytes), rowid 1 and the list's 3-byte size
      // field make 11 bytes, the page index 1; the list: one 1-byte varint,
      // then 2-byte ones, so that the split falls one byte past the page.)
      {"a leaf past 64 KiB",
       [&] {
         auto w = writer(64 * 1024);
         std::string positions = "\x02";
         while (positions.size() < 70000) positions.append("\x81\x00", 2);
         w->AddTerm("0a");
         w->AddPosting(1, std::string_view(positions.data(), positions.size()));
       },
       "a leaf's header field does not fit in 16 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.use(), c.message);
  }
}

TEST(FtsSegmentWriterDeathTest, StructureRecordWithAnOutOfRangeSegmentIdAborts) {
  for (uint64_t id : {uint64_t{0}, uint64_t{1} << 16}) {
    SCOPED_TRACE(id);
    FtsStructure st;
    st.levels.push_back({FtsSegment{id, 1, 1}});
    EXPECT_DEATH((void)EncodeFtsStructure(st), "a segment id out of its 16 bits");
  }
}
#endif

}  // namespace
}  // namespace tarnwick::db
