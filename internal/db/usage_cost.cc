// Token counters of a usage row, the cost of a row at a model's prices, and
// the estimated cost of one session.
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/db/db.h"
#include "internal/db/usage_keys.h"
#include "internal/db/pricing.h"
#include "internal/parser/json_fields.h"
#include "internal/parser/response_usage.h"

namespace tarnwick::db {

namespace {

constexpr int64_t kMaxCounter = 2'000'000;

int64_t ClampCounter(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(kMaxCounter)) return kMaxCounter;
  return static_cast<int64_t>(v);  // truncates toward zero
}

// A counter's value: a number, a text holding an integer, or true as 1;
// anything else counts 0.
int64_t CounterValue(const parser::JsonValue& v) {
  switch (v.type()) {
    case parser::JsonType::kNumber:
      return ClampCounter(v.Double());
    case parser::JsonType::kBool:
      return v.Bool() ? 1 : 0;
    case parser::JsonType::kString: {
      std::string_view s = v.Str();
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      int64_t n = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return 0;
      return ClampCounter(static_cast<double>(n));
    }
    default:
      return 0;
  }
}

}  // namespace

UsageCounters UsageTokenCountersWithPresence(std::string_view usage_json) {
  UsageCounters c;
  parser::JsonDoc doc;
  if (!doc.Parse(usage_json)) return c;
  parser::JsonValue root = doc.Root();
  if (!root.IsObject()) return c;
  // A repeated key: the last occurrence counts, as a map decode would have it.
  for (parser::JsonValue member : root.Children()) {
    std::string_view key = member.Key();
    if (key == "input_tokens") {
      c.has_input = true;
      c.input = CounterValue(member);
    } else if (key == "output_tokens") {
      c.has_output = true;
      c.output = CounterValue(member);
    } else if (key == "cache_creation_input_tokens") {
      c.has_cache_creation = true;
      c.cache_creation = CounterValue(member);
    } else if (key == "cache_read_input_tokens") {
      c.has_cache_read = true;
      c.cache_read = CounterValue(member);
    }
  }
  return c;
}

double RowCost(const UsageCounters& c, const ModelRates& r) {
  return (static_cast<double>(c.input) * r.input + static_cast<double>(c.output) * r.output +
          static_cast<double>(c.cache_creation) * r.cache_creation +
          static_cast<double>(c.cache_read) * r.cache_read) /
         1'000'000.0;
}

base::Result<double> DB::SessionCost(const base::Context& ctx, std::string_view session_id) {
  auto prices = CachedPriceMemo();
  if (!prices.ok()) return base::Status::Wrap(prices.status(), "loading pricing");
  const SharedPriceMemo& price_of = **prices;

  auto lease = AcquireReader(ctx);
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "querying session cost");
  sql::ScopedContext scoped(lease->conn(), ctx);
  // Ordinal order, so that of two rows of one response with equal output
  // the earlier one is the one counted.
  auto stmt = lease->conn().Prepare(R"sql(
SELECT model, token_usage, claude_message_id, claude_request_id FROM messages
WHERE session_id = ? AND token_usage != '' AND model != '' AND model != '<synthetic>'
ORDER BY ordinal)sql");
  base::Status st = stmt.ok() ? stmt->BindAll({session_id}) : stmt.status();
  if (!st.ok()) return base::Status::Wrap(st, "querying session cost");

  // One model response recorded as several messages counts once, by the
  // record with the most output tokens (the earlier one on a tie).
  struct Counted {
    int64_t output = 0;
    double cost = 0;
  };
  std::unordered_map<ResponseKey, Counted, ResponseKeyHash> responses;
  double total = 0;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return base::Status::Wrap(row.status(), "iterating session cost rows");
    if (!*row) break;
    std::string model, usage, message_id, request_id;
    st = stmt->RequiredText(0, &model);
    if (st.ok()) st = stmt->RequiredText(1, &usage);
    if (st.ok()) st = stmt->RequiredText(2, &message_id);
    if (st.ok()) st = stmt->RequiredText(3, &request_id);
    if (!st.ok()) return base::Status::Wrap(st, "scanning session cost row");
    UsageCounters counters = UsageTokenCountersWithPresence(usage);
    PriceLookup price = price_of(model);
    const double cost = RowCost(counters, price.rates);
    std::optional<ResponseKey> key = ResponseKeyOf(message_id, request_id);
    if (!key) {
      total += cost;
      continue;
    }
    auto [it, inserted] = responses.try_emplace(*key, Counted{counters.output, cost});
    if (!inserted && parser::PreferUsage(counters.output, it->second.output))
      it->second = {counters.output, cost};
  }
  for (const auto& [key, counted] : responses) total += counted.cost;
  return total;
}

}  // namespace tarnwick::db
