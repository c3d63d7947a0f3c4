// The full-text search of a phrase whose edge symbols the word index drops
// (c++, -C, #include): FTS5 finds every message with the words inside, and
// of those the ones that hold the typed text itself come first.
//
// The statement is the plain query's (search.cc) with one more ordering key
// ahead of the rank: whether the message holds the typed text, ASCII
// letters compared without regard to case (as LIKE compares them). It picks
// each session's best message by that key first, orders the page by it, and
// gives a holding message the substring snippet, which marks the typed text
// whole where FTS5 would mark only its word. A name hit holds the text by
// construction and sorts with the holding messages, after them by its rank
// of 0.0. Recency order is left as it is: only the snippets change.
#include <algorithm>
#include <string>

#include "internal/db/db.h"
#include "internal/db/search_internal.h"

namespace tarnwick::db {

base::Result<SearchPage> DB::LiteralSearch(const base::Context& ctx, const SearchFilter& filter,
                                           const TypedSearch& q, int64_t limit, std::string_view phrase) {
  const bool recency = filter.sort == "recency";
  const std::string sys_m = SystemPrefixCallSQL("m.content", "m.role");
  const std::string sys_m2 = SystemPrefixCallSQL("m2.content", "m2.role");
  const std::string order = recency ? "jd IS NULL, jd DESC, session_id ASC"
                                    : "miss ASC, rank ASC, pos ASC, jd IS NULL, jd DESC, session_id ASC";
  const std::string pos = recency ? "0" : "instr(LOWER(m.content), LOWER(?2))";
  const std::string query = fmt::format(R"sql(
WITH best AS (
  SELECT rid, rank, miss, srow, ord FROM (
    SELECT rid, rank, miss, srow, ord,
           ROW_NUMBER() OVER (PARTITION BY srow ORDER BY miss, rank, ord, rid) AS rn FROM (
      SELECT f.rowid AS rid, f.rank AS rank, (tw_substring_count(m.content) = 0) AS miss,
             s.rowid AS srow, m.ordinal AS ord
      FROM messages_fts f JOIN messages m ON m.id = f.rowid JOIN sessions s ON s.id = m.session_id
      WHERE messages_fts MATCH ?1 AND s.deleted_at IS NULL AND m.is_system = 0 AND {0}
        AND (?4 = '' OR s.project = ?4)))
  WHERE rn = 1
),
page AS MATERIALIZED (
  SELECT * FROM (
    SELECT s.id AS session_id, b.rid AS rid, b.ord AS ordinal, b.rank AS rank, b.miss AS miss, {3} AS pos,
           COALESCE(s.ended_at, s.started_at, '') AS ended,
           julianday(COALESCE(s.ended_at, s.started_at, '')) AS jd
    FROM best b JOIN messages m ON m.id = b.rid JOIN sessions s ON s.rowid = b.srow
    UNION ALL
    SELECT s.id, NULL, -1, 0.0, 0, 0, COALESCE(s.ended_at, s.started_at, ''),
           julianday(COALESCE(s.ended_at, s.started_at, ''))
    FROM sessions s
    WHERE s.deleted_at IS NULL AND (?4 = '' OR s.project = ?4)
      AND (s.display_name LIKE ?3 ESCAPE '\' OR s.first_message LIKE ?3 ESCAPE '\')
      AND s.rowid NOT IN (SELECT srow FROM best)
      AND EXISTS (SELECT 1 FROM messages m2 WHERE m2.session_id = s.id AND m2.is_system = 0 AND {1})
  ) ORDER BY {2} LIMIT ?5 OFFSET ?6
)
SELECT p.session_id, s.project, s.agent, COALESCE(s.display_name, s.first_message, '') AS name, p.ordinal, p.ended,
       CASE WHEN p.rid IS NOT NULL AND p.miss = 0
              THEN tw_substring_snippet((SELECT content FROM messages WHERE id = p.rid))
            WHEN p.rid IS NOT NULL
              THEN (SELECT snippet(messages_fts, 0, '<mark>', '</mark>', '...', 32)
                    FROM messages_fts WHERE messages_fts MATCH ?1 AND messages_fts.rowid = p.rid)
            WHEN s.display_name LIKE ?3 ESCAPE '\' THEN s.display_name
            WHEN s.first_message LIKE ?3 ESCAPE '\' THEN s.first_message
            ELSE COALESCE(s.display_name, s.first_message, '') END AS snip,
       p.rank
FROM page p JOIN sessions s ON s.id = p.session_id
ORDER BY {2})sql",
                                        sys_m, sys_m2, order, pos);

  auto lease = AcquireReader(ctx);
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "searching");
  sql::ScopedContext scoped(lease->conn(), ctx);
  // Only the counting and snippet functions are used: the ranks are FTS5's.
  ScopedSubstringFunctions fns(lease->conn(), SubstringRanking{.needle = q.literal});
  if (!fns.status().ok()) return base::Status::Wrap(fns.status(), "searching");
  const std::string like = LikeContains(phrase);
  auto stmt = lease->conn().Prepare(query);
  base::Status st = stmt.ok() ? stmt->BindAll({q.match, phrase, like, filter.project, limit + 1,
                                               std::max<int64_t>(filter.cursor, 0)})
                              : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "searching");
  SearchPage page;
  bool first = true;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, StepRow(*stmt, first, "searching"));
    if (!row) break;
    SearchResult r;
    st = stmt->RequiredText(0, &r.session_id);
    if (st.ok()) st = stmt->RequiredText(1, &r.project);
    if (st.ok()) st = stmt->RequiredText(2, &r.agent);
    if (!st.ok()) return base::Status::Wrap(st, "scanning result");
    r.name = stmt->Text(3);
    r.ordinal = stmt->Int(4);
    r.session_ended_at = stmt->Text(5);
    r.snippet = stmt->Text(6);
    r.rank = stmt->Double(7);
    page.results.push_back(std::move(r));
  }
  if (static_cast<int64_t>(page.results.size()) > limit) {
    page.results.resize(static_cast<size_t>(limit));
    page.next_cursor = std::max<int64_t>(filter.cursor, 0) + limit;
  }
  return page;
}

}  // namespace tarnwick::db
