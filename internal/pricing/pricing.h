// The model price table of the index: the built-in fallback prices, written
// once per table version, and the background refresh from the public
// LiteLLM price list that `serve` and `sync` start once each.
//
// Prices are US dollars per million tokens. The price list's address is a
// setting: TARNWICK_PRICING_URL when set, else the LiteLLM project's
// published file (SetPriceListURLForTest overrides both).
//
// Thread safety: every function may be called from any thread. A refresh
// runs on a detached thread of its own and shares the index handle with its
// caller; see PriceRefresh for how the caller lets it go.
#ifndef TARNWICK_INTERNAL_PRICING_PRICING_H_
#define TARNWICK_INTERNAL_PRICING_PRICING_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::db {
class DB;
}

namespace tarnwick::pricing {

// Version of the built-in table, kept in the pricing meta row below, and
// where its prices come from: the price data set's package and release
// ("@pydantic/genai-prices 0.1.13") and the day its prices were in force
// ("2026-10-15"). All three are written with the table (fallback.cc).
extern const std::string_view kFallbackVersion;
extern const std::string_view kFallbackSource;
extern const std::string_view kFallbackPriceDate;
inline constexpr std::string_view kFallbackVersionKey = "_fallback_version";
inline constexpr std::string_view kDefaultPriceListURL =
    "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json";
// Overall limit of one price-list fetch.
inline constexpr std::chrono::seconds kFetchTimeout{30};

// One price-list entry.
struct ModelPricing {
  std::string model_pattern;
  double input_per_mtok = 0;
  double output_per_mtok = 0;
  double cache_creation_per_mtok = 0;
  double cache_read_per_mtok = 0;
  // Cache writes kept for one hour; 0 when the list gives no such rate.
  double cache_creation_1h_per_mtok = 0;

  friend bool operator==(const ModelPricing&, const ModelPricing&) = default;
};

// A fresh copy of the built-in entries in table order.
std::vector<ModelPricing> FallbackPricing();

// The entries of a LiteLLM price document. Any decoding error, one member
// of the wrong type included, refuses the whole document with
// "parsing litellm JSON: <reason>". Members with neither an input nor an
// output cost are skipped; absent costs are 0. Order unspecified.
base::Result<std::vector<ModelPricing>> ParseLiteLLMPricing(std::string_view body);

// The address fetched: the test override, TARNWICK_PRICING_URL, or the default.
std::string PriceListURL();
// Tests point the fetch at a loopback fake; "" removes the override.
void SetPriceListURLForTest(std::string url);

// GET of the price list (30 s overall) and ParseLiteLLMPricing. Errors
// "fetching litellm pricing: <cause>", "fetching litellm pricing: status
// <code>", "reading litellm response: <cause>".
base::Result<std::vector<ModelPricing>> FetchLiteLLMPricing(const std::atomic<bool>* cancel = nullptr);

// Writes the entries with the index's UpsertModelPricing (one transaction).
base::Status upsertPricing(db::DB* db, const std::vector<ModelPricing>& entries);

// The background refresh started by SeedPricing. The refresh thread keeps
// this state alive by itself; the caller's handle is only for letting it go.
class PriceRefresh {
 public:
  PriceRefresh() = default;
  PriceRefresh(const PriceRefresh&) = delete;
  PriceRefresh& operator=(const PriceRefresh&) = delete;

  // Waits up to `limit` for the refresh to end; true when it has.
  bool Wait(std::chrono::milliseconds limit);
  // Stops the refresh: a fetch in flight is cut off and nothing is written
  // or logged after it; waits up to `limit` for the thread to notice. Call
  // it before the index handle is closed or destroyed.
  void Abandon(std::chrono::milliseconds limit = std::chrono::seconds(2));

  // Used by the refresh thread.
  struct State;
  std::shared_ptr<State> state_;
};

// Fetches the price list and writes it over the table. Failures are logged
// ("pricing refresh: litellm fetch failed: ...", "pricing refresh: upsert
// failed: ..."); nothing is logged on success.
void refreshPricingFromLiteLLM(db::DB* db, const std::atomic<bool>* cancel = nullptr);

// Writes the built-in table when the recorded table version differs from
// kFallbackVersion (then records it), and starts one background refresh.
// Never fails; failures are logged as "pricing seed: ...". The index must
// stay open until the returned refresh has ended or been abandoned.
std::shared_ptr<PriceRefresh> SeedPricing(db::DB* db);

}  // namespace tarnwick::pricing

#endif  // TARNWICK_INTERNAL_PRICING_PRICING_H_
