/*
 * Stores sessions with chosen tool calls and checks the file hotspots report built from them.
 * AddCalls writes one session and one message that carries the given calls, and Hotspots runs the
 * report for a date range. One test compares the whole JSON text, covering classes, tie order and
 * inputs that name no file; the other makes enough files to pass the limits of both lists.
 */
#include <gtest/gtest.h>

#include "internal/db/analytics/reports.h"
#include "internal/db/db_test_util.h"
#include "internal/db/records.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;

class HotspotsTest : public DBTest {
 protected:
  FileHotspotsResponse Hotspots(const AnalyticsFilter& f) {
    auto r = GetAnalyticsFileHotspots(*db_, base::Context::Background(), f);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : FileHotspotsResponse{};
  }
  static AnalyticsFilter January() { return {.from = "2026-01-01", .to = "2026-01-31", .timezone = "UTC"}; }
  // The category doubles as the tool name. ASSERT_TRUE leaves only this helper when the insert
  // fails, and the calling test goes on.
  void AddCalls(const std::string& session, const std::vector<std::pair<std::string, std::string>>& calls) {
    Upsert(MakeSession(session));
    Message m = MakeMessage(session, 1, "working");
    for (const auto& [category, input] : calls)
      m.tool_calls.push_back({.tool_name = category, .category = category, .input_json = input});
    ASSERT_TRUE(db_->InsertMessages({m}).ok());
  }
};

TEST_F(HotspotsTest, CountsClassesAndCandidates) {
  const std::string index = R"({"file_path":"src/app/index.html"})";
  // Ties are settled by path in byte order: b.txt and twice.txt both have 2 uses, and the path on
  // C: comes before p/only.txt. Five paths are read and two edited. The empty path, the input that
  // is not JSON and the Bash call add no row.
  AddCalls("h", {
                    {"Read", index},
                    {"Read", index},
                    {"Read", index},
                    {"Read", R"({"file_path":"twice.txt"})"},
                    {"Read", R"({"file_path":"twice.txt"})"},
                    {"Write", R"({"file_path":"w.txt"})"},
                    {"Read", R"({"file_path":"b.txt"})"},
                    {"Edit", R"({"file_path":"b.txt"})"},
                    {"Read", R"({"path":"p/only.txt"})"},
                    {"Read", R"({"file_path":""})"},
                    {"Read", "*** Begin Patch not json"},  // a free-form input fails nothing
                    {"Read", R"({"file_path":"C:\\repo\\index.html"})"},
                    {"Bash", R"({"file_path":"ignored.txt"})"},
                });
  // A second session shows that reads are summed across sessions: 3 in h and 1 here give 4.
  AddCalls("h2", {{"Read", index}});
  FileHotspotsResponse r = Hotspots(January());
  EXPECT_EQ(
      ToJson(r),
      R"({"top_files":[)"
      R"({"file_path":"src/app/index.html","short_name":"index.html","read_count":4,"edit_count":0,"classification":"read_only"},)"
      R"({"file_path":"b.txt","short_name":"b.txt","read_count":1,"edit_count":1,"classification":"balanced"},)"
      R"({"file_path":"twice.txt","short_name":"twice.txt","read_count":2,"edit_count":0,"classification":"read_only"},)"
      R"({"file_path":"C:\\repo\\index.html","short_name":"C:\\repo\\index.html","read_count":1,"edit_count":0,"classification":"read_only"},)"
      R"({"file_path":"p/only.txt","short_name":"only.txt","read_count":1,"edit_count":0,"classification":"read_only"},)"
      R"({"file_path":"w.txt","short_name":"w.txt","read_count":0,"edit_count":1,"classification":"write_heavy"}],)"
      R"("read_only_candidates":[)"
      R"({"file_path":"src/app/index.html","short_name":"index.html","read_count":4,"edit_count":0,"classification":"read_only"}],)"
      R"("total_files_read":5,"total_files_edited":2})");
  // No session falls in this range, and the report is then empty rather than an error.
  EXPECT_EQ(ToJson(Hotspots({.from = "2027-01-01", .to = "2027-01-02"})),
            R"({"top_files":[],"read_only_candidates":[],"total_files_read":0,"total_files_edited":0})");
}

TEST_F(HotspotsTest, ListsAreCapped) {
  std::vector<std::pair<std::string, std::string>> calls;
  // f00..f24: fNN read NN % 8 + 1 times, never edited.
  for (int i = 0; i < 25; ++i) {
    std::string input = R"({"file_path":"f)" + std::string(i < 10 ? "0" : "") + std::to_string(i) + R"("})";
    // The bound is inclusive, so f00 is read once and f07 eight times.
    for (int k = 0; k <= i % 8; ++k) calls.push_back({"Read", input});
  }
  AddCalls("many", calls);
  FileHotspotsResponse r = Hotspots(January());
  EXPECT_EQ(r.top_files.size(), 20u);
  EXPECT_EQ(r.total_files_read, 25);
  // f22 is read 7 times as well, but it follows f14 in path order and would be the sixth, so the
  // cap drops it.
  ASSERT_EQ(r.read_only_candidates.size(), 5u);
  // Read 8 times: f07, f15, f23; then 7 times: f06, f14.
  std::vector<std::string> got;
  for (const FileHotspot& h : r.read_only_candidates) got.push_back(h.file_path);
  EXPECT_EQ(got, (std::vector<std::string>{"f07", "f15", "f23", "f06", "f14"}));
}

}  // namespace
}  // namespace tarnwick::db
