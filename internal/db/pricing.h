// Model prices: the rows of `model_pricing`, the in-memory price map built
// from them, and the lookup that finds the prices of a model name as agents
// spell it (claude-3.5-sonnet, anthropic/claude-opus-4, "Claude Opus 4
// (Thinking)") although the table's patterns are spelled differently.
//
// A PricingMap is never changed once built; any number of threads may look
// prices up in one without locking. The functions here are pure, except the
// table's reads and writes at the end, which go through an open index (the
// handle keeps the cached map, CachedPricingMap) and are thread-safe
// like it.
#ifndef TARNWICK_INTERNAL_DB_PRICING_H_
#define TARNWICK_INTERNAL_DB_PRICING_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"

namespace tarnwick::db {

class DB;

// One row of `model_pricing`: USD per million tokens. For meta rows (pattern
// beginning with "_") the four prices are 0 and updated_at holds the value.
struct ModelPricing {
  std::string model_pattern = {};
  double input_per_mtok = 0;
  double output_per_mtok = 0;
  double cache_creation_per_mtok = 0;
  double cache_read_per_mtok = 0;
  std::string updated_at = {};
  // The rate of cache writes kept for one hour; 0 when the price source
  // gives none (see ModelRates::cache_creation_1h for what is used then).
  double cache_creation_1h_per_mtok = 0;
};

// The prices of one pattern. Note the order: cache reads before cache
// creation.
struct ModelRates {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_creation = 0;
  // Cache writes kept for one hour (Claude's "ephemeral_1h_input_tokens"):
  // the price row's own rate, else twice the input rate for Anthropic's
  // models, else the one cache-write rate. Filled by LoadPricingMap.
  double cache_creation_1h = 0;
  bool operator==(const ModelRates&) const = default;
};

// The one-hour cache-write rate of a price row: its own when it has one,
// twice the input rate when the pattern names an Anthropic model, else the
// row's one cache-write rate.
double OneHourCacheWriteRate(std::string_view pattern, double input, double cache_creation,
                             double cache_creation_1h);

// Pattern -> rates, meta rows excluded.
using PricingMap = std::unordered_map<std::string, ModelRates>;

// The result of a lookup: all rates 0 when not found.
struct PriceLookup {
  bool found = false;
  ModelRates rates;
};

// The prices of a model name; passes in order, first hit wins: exact; dots
// to dashes; case-insensitive; longest "-"-bounded prefix of the name, then
// of the dashed name; the canonical pass for names that need it. A Bedrock
// id that none of these finds ("converse/jp.anthropic.claude-haiku-4-5-
// 20251001-v1:0") is looked up again the same way without its route, then
// under its endpoint's kind ("regional.anthropic.claude-haiku-4-5-20251001-
// v1:0": one region or a geographic profile; "global.anthropic...": the
// global profile), then with its region, vendor and version suffix taken off
// in turn, the first hit winning.
PriceLookup LookupOK(const PricingMap& prices, std::string_view model);
// LookupOK memoised per model name for as long as one price map lives.
// Shared by every thread that holds it; a lookup takes the memo's own lock.
// Past kMaxModels distinct names the lookups are no longer remembered.
class SharedPriceMemo {
 public:
  static constexpr size_t kMaxModels = 4096;

  explicit SharedPriceMemo(std::shared_ptr<const PricingMap> map) : map_(std::move(map)) {}
  PriceLookup operator()(std::string_view model) const;
  const std::shared_ptr<const PricingMap>& map() const { return map_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::shared_ptr<const PricingMap> map_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, PriceLookup, Hash, std::equal_to<>> memo_;  // guarded by mu_
};

// The canonical pass alone: provider-aware comparison of names reduced to
// lower-case letters and digits.
PriceLookup LookupCanonical(const PricingMap& prices, std::string_view model);

// Name normalisers of the canonical pass.
bool ShouldUseCanonicalPricingLookup(std::string_view name);
std::vector<std::string> CanonicalCandidates(std::string_view name);
std::string CanonicalProvider(std::string_view name);
std::string CanonicalizeProvider(std::string_view text);
std::string CanonicalizeModel(std::string_view text);
std::string StripTrailingGroup(std::string_view text);
std::string StripTrailingDate(std::string_view text);

// The four token counters of a message's raw usage JSON, each with a flag
// telling whether its key was present. Lenient: text that is not a JSON
// object yields nothing.
//
// cache_creation is every cache write; cache_creation_1h is the part of it
// kept for one hour, read from the split "cache_creation" object
// ({"ephemeral_5m_input_tokens", "ephemeral_1h_input_tokens"}) and never
// more than cache_creation. A record without the split has 0 there, and all
// its writes are priced at the one cache-write rate.
struct UsageCounters {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_creation = 0;
  int64_t cache_read = 0;
  bool has_input = false;
  bool has_output = false;
  bool has_cache_creation = false;
  bool has_cache_read = false;
  int64_t cache_creation_1h = 0;
};
UsageCounters UsageTokenCountersWithPresence(std::string_view usage_json);

// Cost in USD of one usage row at the given rates: the one-hour cache
// writes at cache_creation_1h, the other writes at cache_creation.
double RowCost(const UsageCounters& c, const ModelRates& r);
// The one-hour rate RowCost uses: cache_creation_1h, or cache_creation for
// rates made without it.
double OneHourRate(const ModelRates& r);
// Cost in USD of `writes` cache-write tokens of which `one_hour` were kept
// for one hour (REQUIRES: one_hour <= writes).
double CacheWriteCost(int64_t writes, int64_t one_hour, const ModelRates& r);

// ---- The table, through an open index ----
// Upserts the rows in one transaction under the write token, then drops
// the handle's cached map and memo.
base::Status UpsertModelPricing(DB& db, const std::vector<ModelPricing>& rows);
// The meta rows ("_"-prefixed patterns): the value is kept in updated_at; a
// key never set reads "".
base::Result<std::string> GetPricingMeta(DB& db, std::string_view key);
base::Status SetPricingMeta(DB& db, std::string_view key, std::string_view value);
base::Result<std::optional<ModelPricing>> GetModelPricing(DB& db, std::string_view pattern);
// Estimated cost of a session's priced usage in US dollars; 0 without usage
// (analytics/usage_cost.cc).
base::Result<double> SessionCost(DB& db, const base::Context& ctx, std::string_view session_id);

// ---- The handle's cached prices ----
// A fresh map read from the table.
base::Result<std::shared_ptr<const PricingMap>> LoadPricingMap(DB& db);
// The cached map, loaded on first use and after UpsertModelPricing.
base::Result<std::shared_ptr<const PricingMap>> CachedPricingMap(DB& db);
// The lookups over the cached map, remembered until prices change.
base::Result<std::shared_ptr<const SharedPriceMemo>> CachedPriceMemo(DB& db);
void InvalidatePricingCache(DB& db);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_PRICING_H_
