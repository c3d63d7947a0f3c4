// What one session consumed: its token sums by kind, its models and its cost
// at the cached prices, with a status telling whether that cost is complete.
#include <algorithm>
#include <set>
#include <string>

#include "internal/db/analytics/reports.h"
#include "internal/db/analytics/usage_keys.h"
#include "internal/db/analytics/usage_rows.h"
#include "internal/db/db.h"
#include "internal/db/pricing.h"
#include "internal/db/sql/pool.h"

namespace tarnwick::db {

// Reads the session row first, and a missing or trashed id ends the call there with an ok but
// empty optional. The usage rows are then offered to CountedResponses one by one, and sums, models
// and cost are built only after the last row, because a later copy of a response can still replace
// an earlier one. Both queries run on the one leased connection.
base::Result<std::optional<SessionUsage>> GetSessionUsage(DB& handle, const base::Context& ctx,
                                                          std::string_view session_id) {
  auto lease = handle.Reader()->Acquire(ctx);
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "querying session usage");
  sql::ScopedContext scoped(lease->conn(), ctx);
  // The session's own fields that the usage needs (not GetSession, which
  // also prices every usage row of the session once more).
  SessionUsage u;
  // Kept beside the stored totals so that a session whose rows add nothing can still report token
  // data at the end.
  bool has_total_output = false, has_peak_context = false;
  {
    auto stmt = lease->conn().Prepare(
        "SELECT id, agent, COALESCE(project, ''), total_output_tokens, peak_context_tokens, "
        "has_total_output_tokens, has_peak_context_tokens FROM sessions WHERE id = ? AND deleted_at IS NULL");
    base::Status st = stmt.ok() ? stmt->BindAll({session_id}) : stmt.status();
    // A failed prepare or bind is carried into `row`, so the one check below covers all three
    // steps.
    auto row = st.ok() ? stmt->Step() : base::Result<bool>(st);
    if (!row.ok()) return base::Wrapf(row.status(), "getting session {}", session_id);
    if (!*row) return std::optional<SessionUsage>();
    u.session_id = stmt->Text(0);
    u.agent = stmt->Text(1);
    u.project = stmt->Text(2);
    u.total_output_tokens = stmt->Int(3);
    u.peak_context_tokens = stmt->Int(4);
    has_total_output = stmt->Int(5) != 0;
    has_peak_context = stmt->Int(6) != 0;
  }

  auto prices = CachedPriceMemo(handle);
  if (!prices.ok()) return base::Status::Wrap(prices.status(), "loading pricing");
  const SharedPriceMemo& price_of = **prices;
  u.cost_status = "unavailable";

  // The ordinal order matters: among copies with equal output the first one offered stays the
  // counted one.
  auto stmt = lease->conn().Prepare(R"sql(
SELECT model, token_usage, claude_message_id, claude_request_id FROM messages
WHERE session_id = ? AND token_usage != '' AND model != '' AND model != '<synthetic>'
ORDER BY ordinal)sql");
  base::Status st = stmt.ok() ? stmt->BindAll({session_id}) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying session usage");

  struct Row {
    std::string model;
    UsageCounters c;
  };
  // Holds this session's rows alone, so the same message and request ids in another session take
  // nothing away here.
  CountedResponses<Row> rows;
  std::string model, usage, message_id, request_id;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return base::Status::Wrap(row.status(), "iterating session usage rows");
    if (!*row) break;
    st = stmt->RequiredText(0, &model);
    if (st.ok()) st = stmt->RequiredText(1, &usage);
    if (st.ok()) st = stmt->RequiredText(2, &message_id);
    if (st.ok()) st = stmt->RequiredText(3, &request_id);
    if (!st.ok()) return base::Status::Wrap(st, "scanning session usage row");
    UsageCounters c = UsageTokenCountersWithPresence(usage);
    rows.Add(message_id, request_id, c.output, Row{model, c});
  }

  std::set<std::string> models, unpriced;
  int64_t with_tokens = 0, priced_rows = 0, unpriced_rows = 0;
  rows.ForEach([&](const Row& r) {
    const UsageCounters& c = r.c;
    // A counted copy with all counters 0 adds nothing, not even its model.
    if (c.input == 0 && c.output == 0 && c.cache_creation == 0 && c.cache_read == 0) return;
    u.input_tokens += c.input;
    u.output_tokens += c.output;
    u.cache_creation_input_tokens += c.cache_creation;
    u.cache_read_input_tokens += c.cache_read;
    models.insert(r.model);
    // Counts rows with tokens whether or not they have a price; zero means there is nothing to put
    // a cost on.
    ++with_tokens;
    // With an empty price table the tokens are still summed, but the row is counted neither as
    // priced nor as unpriced, so unpriced_models stays empty.
    if (price_of.map()->empty()) return;
    const PriceLookup& price = price_of(r.model);
    if (price.found) {
      ++priced_rows;
      // Sums priced rows only, so a "partial" session carries the cost of its priced part while
      // has_cost stays false.
      u.cost_usd += RowCost(c, price.rates);
    } else {
      unpriced.insert(r.model);
      ++unpriced_rows;
    }
  });

  u.total_tokens =
      u.input_tokens + u.output_tokens + u.cache_creation_input_tokens + u.cache_read_input_tokens;
  u.has_token_data = u.total_tokens > 0 || has_total_output || has_peak_context;
  u.models.assign(models.begin(), models.end());
  u.unpriced_models.assign(unpriced.begin(), unpriced.end());
  // Must be tested first: with an empty table unpriced_rows is 0 too, and the next branch would
  // call the session "priced" at no cost.
  if (with_tokens == 0 || price_of.map()->empty()) {
    u.cost_status = "unavailable";
  } else if (unpriced_rows == 0) {
    u.cost_status = "priced";
    u.has_cost = true;
  } else if (priced_rows > 0) {
    u.cost_status = "partial";
  } else {
    u.cost_status = "unpriced";
  }
  return std::optional<SessionUsage>(std::move(u));
}

}  // namespace tarnwick::db
