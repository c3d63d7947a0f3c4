// The run runtime's health query: four kinds of stuck or contradictory rows
// in the run ledger and the archive outbox, counted in one read.
//
// The tables mix time forms (the database's own three-digit texts and the
// program's texts with up to nine fraction digits), so every comparison and
// the choice of the oldest row go through julianday: texts compare by the
// instant they denote, not by their characters.
#include "internal/db/ledger/run_health.h"

#include "internal/db/db.h"
#include "internal/db/runs.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

namespace {

// One single-row aggregate per category. The reference text is a bare column
// beside MIN(julianday(...)): SQLite takes it from the row holding that
// minimum, so the text of the oldest instant comes back as it is stored.
constexpr std::string_view kRunHealthSQL = R"sql(
SELECT 'archive_delivery_failed', COUNT(*), COALESCE(updated_at, ''), MIN(julianday(updated_at))
  FROM run_archives WHERE status = ?1
UNION ALL
SELECT 'archive_delivery_overdue', COUNT(*), COALESCE(COALESCE(next_attempt_at, created_at), ''),
       MIN(julianday(COALESCE(next_attempt_at, created_at)))
  FROM run_archives
 WHERE status = ?2 AND julianday(COALESCE(next_attempt_at, created_at)) <= julianday(?3)
UNION ALL
SELECT 'run_state_inconsistent', COUNT(*), COALESCE(COALESCE(completed_at, started_at, created_at), ''),
       MIN(julianday(COALESCE(completed_at, started_at, created_at)))
  FROM runs
 WHERE (status IN (?4, ?5, ?6, ?7) AND completed_at IS NULL)
    OR (status IN (?8, ?9) AND completed_at IS NOT NULL)
UNION ALL
SELECT 'stale_active_runs', COUNT(*), COALESCE(COALESCE(started_at, created_at), ''),
       MIN(julianday(COALESCE(started_at, created_at)))
  FROM runs
 WHERE status IN (?8, ?9) AND julianday(COALESCE(started_at, created_at)) <= julianday(?10)
ORDER BY 1
)sql";

constexpr int64_t kNanosPerMinute = 60LL * 1000000000LL;

}  // namespace

base::Result<std::vector<RunHealthCondition>> GetRunRuntimeHealth(DB& db, timeutil::Time now) {
  const std::string stale_cutoff = timeutil::Format(now.Add(-60 * kNanosPerMinute));
  const std::string overdue_cutoff = timeutil::Format(now.Add(-10 * kNanosPerMinute));
  auto lease = db.Reader()->Acquire(base::Context::Background());
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "get run runtime health");
  auto stmt = lease->conn().Prepare(kRunHealthSQL);
  base::Status st =
      stmt.ok() ? stmt->BindAll({kRunArchiveFailed, kRunArchivePending, overdue_cutoff, kRunStatusCompleted,
                                 kRunStatusFailed, kRunStatusAborted, kRunStatusInterrupted,
                                 kRunStatusPending, kRunStatusRunning, stale_cutoff})
                : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "get run runtime health");
  std::vector<RunHealthCondition> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return base::Status::Wrap(row.status(), "iterate run runtime health");
    if (!*row) break;
    RunHealthCondition c;
    std::string oldest;
    st = stmt->RequiredText(0, &c.category);
    if (st.ok()) st = stmt->RequiredText(2, &oldest);
    if (!st.ok()) return base::Status::Wrap(st, "scan run runtime health");
    c.count = stmt->Int(1);
    if (!oldest.empty()) {
      const timeutil::Time t = timeutil::ParseRFC3339(oldest);
      if (t.IsZero()) {
        return base::Status::Wrap(base::Errorf("cannot parse {} as RFC 3339", oldest),
                                  "parse run runtime health timestamp");
      }
      const int64_t age_ms = now.Sub(t) / 1000000;
      if (age_ms > 0) c.oldest_age_ms = age_ms;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tarnwick::db
