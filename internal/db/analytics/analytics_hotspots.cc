// The file hotspots report: which files the agents read and changed most,
// and which were read again and again without a change.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/db/analytics/analytics_filter.h"
#include "internal/db/analytics/reports.h"
#include "internal/db/analytics/session_facts.h"
#include "internal/db/db.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

namespace {

constexpr size_t kTopFiles = 20;
constexpr size_t kReadOnlyCandidates = 5;
// A file read twice and never edited is left out of the candidates; one read three times gets in.
constexpr int64_t kReadOnlyMinReads = 3;

// The short name is what follows the last slash, so src/app/index.html gives index.html, while a
// path with only backslashes stays whole. Edits are tested before reads: 4 reads and 0 edits is
// read_only, 0 and 1 is write_heavy, 1 and 1 is balanced.
FileHotspot MakeHotspot(const std::string& path, int64_t reads, int64_t edits) {
  FileHotspot h;
  h.file_path = path;
  size_t slash = path.rfind('/');
  h.short_name = slash == std::string::npos ? path : path.substr(slash + 1);
  h.read_count = reads;
  h.edit_count = edits;
  h.classification = edits == 0 ? "read_only" : reads == 0 ? "write_heavy" : "balanced";
  return h;
}

}  // namespace

// Works in three passes: the matching session ids, the summed reads and edits per path, then the
// sorted and cut lists. The two totals are counted before the cut, so 25 files read give a total
// of 25 beside 20 rows.
base::Result<FileHotspotsResponse> GetAnalyticsFileHotspots(DB& handle, const base::Context& ctx,
                                                            const AnalyticsFilter& f) {
  TW_ASSIGN_OR_RETURN(Lease lease, handle.Reader()->Acquire(ctx));
  sql::ScopedContext scoped(lease.conn(), ctx);
  TW_ASSIGN_OR_RETURN(AnalyticsScope scope, AnalyticsScope::Open(lease.conn(), f, kSessionDateExpr));
  std::vector<std::string> ids;
  std::vector<sql::Value> args = scope.args();
  TW_RETURN_IF_ERROR(ForEachRow(
      lease.conn(),
      fmt::format("SELECT id, {0} FROM sessions WHERE {1}", kSessionDateExpr, scope.where().where), args,
      {"querying hotspot sessions", "scanning hotspot session", "iterating hotspot sessions"},
      [&](sql::Stmt& stmt) {
        // A row that meets the SQL condition still has to pass Keep, which gets the id and the
        // date expression of that row.
        if (scope.Keep(stmt.TextView(0), stmt.TextView(1))) ids.push_back(stmt.Text(0));
        return base::Status::OK();
      }));

  FileHotspotsResponse out;
  struct Counts {
    int64_t reads = 0, edits = 0;
  };
  // The ordered map gives the path order that the stable sorts rely on to settle ties.
  std::map<std::string, Counts> by_path;
  // Each session's reads and edits per path, from its analytics figures.
  for (size_t i = 0; i < ids.size(); i += kAnalyticsChunk) {
    // The last chunk may be shorter, so its length is capped by the ids left; without the cap the
    // span would run past the vector.
    std::span<const std::string> chunk(ids.data() + i, std::min(kAnalyticsChunk, ids.size() - i));
    base::Status st =
        ForEachSessionFacts(lease.conn(), chunk, FactsPart::kCalls, [&](size_t, const SessionFacts& facts) {
          for (const CallFigures::PathUse& use : facts.calls.paths) {
            Counts& c = by_path[use.path];
            c.reads += use.reads;
            c.edits += use.edits;
          }
        });
    if (!st.ok()) return base::Status::Wrap(st, "querying hotspot tool_calls");
  }

  std::vector<FileHotspot> all;
  all.reserve(by_path.size());
  for (const auto& [path, c] : by_path) {
    if (c.reads > 0) ++out.total_files_read;
    if (c.edits > 0) ++out.total_files_edited;
    all.push_back(MakeHotspot(path, c.reads, c.edits));
  }
  // Equal figures keep the path order.
  std::stable_sort(all.begin(), all.end(), [](const FileHotspot& a, const FileHotspot& b) {
    return a.read_count + a.edit_count > b.read_count + b.edit_count;
  });
  // Candidates are taken from the full list before it is cut to the top files; otherwise a file
  // outside the first 20 could not become one.
  for (const FileHotspot& h : all) {
    if (h.edit_count == 0 && h.read_count >= kReadOnlyMinReads) out.read_only_candidates.push_back(h);
  }
  std::stable_sort(out.read_only_candidates.begin(), out.read_only_candidates.end(),
                   [](const FileHotspot& a, const FileHotspot& b) { return a.read_count > b.read_count; });
  if (out.read_only_candidates.size() > kReadOnlyCandidates)
    out.read_only_candidates.resize(kReadOnlyCandidates);
  if (all.size() > kTopFiles) all.resize(kTopFiles);
  out.top_files = std::move(all);
  return out;
}

}  // namespace tarnwick::db
