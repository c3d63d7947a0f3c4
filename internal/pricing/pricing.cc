/*
 * Turns a published JSON price list into per-million-token rows and keeps the index's price table
 * filled from it. SeedPricing first writes the built-in rows if the recorded version differs, then
 * starts a detached thread that fetches, parses and upserts the list over them. Fetching and
 * parsing finish before the database is touched, so a bad list changes no row. The thread and the
 * caller's handle share one State, through which the caller waits for the end or cancels.
 */
#include "internal/pricing/pricing.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/pricing.h"
#include "internal/fetch/fetch.h"

namespace tarnwick::pricing {

namespace {

using json = nlohmann::json;

// The published list is a few MiB; anything far larger is not a price list.
constexpr size_t kMaxDocumentBytes = 256u << 20;

// Guards UrlOverride, which a refresh thread may read while a test replaces it.
std::mutex& UrlMu() {
  static std::mutex mu;
  return mu;
}
std::string& UrlOverride() {
  static std::string url;
  return url;
}

// The default covers the signed, unsigned and floating kinds that the JSON library keeps apart.
const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

// A cost member: absent and null leave *present false; anything but a
// number is a decoding error.
base::Status ReadCost(const std::string& model, const json& entry, const char* key, double* value,
                      bool* present) {
  *present = false;
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return base::Status();
  if (!it->is_number()) {
    return base::Errorf("cannot unmarshal {} into field {} of model {} (want a number)", TypeName(*it), key,
                        base::Quote(model));
  }
  *value = it->get<double>();
  *present = true;
  return base::Status();
}

}  // namespace

base::Result<std::vector<ModelPricing>> ParseLiteLLMPricing(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    return base::Errorf("parsing litellm JSON: {}", e.what());
  }
  if (!doc.is_object()) {
    return base::Errorf("parsing litellm JSON: cannot unmarshal {} into a map of model entries", TypeName(doc));
  }
  std::vector<ModelPricing> out;
  out.reserve(doc.size());
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& model = it.key();
    const json& entry = it.value();
    if (entry.is_null()) continue;  // decodes as an entry without prices
    if (!entry.is_object()) {
      return base::Errorf("parsing litellm JSON: cannot unmarshal {} into the entry of model {}", TypeName(entry),
                          base::Quote(model));
    }
    // The provider's value is not used further; only its type is checked, and a wrong one refuses
    // the list.
    if (auto p = entry.find("litellm_provider"); p != entry.end() && !p->is_null() && !p->is_string()) {
      return base::Errorf("parsing litellm JSON: cannot unmarshal {} into field litellm_provider of model {}",
                          TypeName(*p), base::Quote(model));
    }
    double in = 0, outc = 0, create = 0, read = 0;
    bool has_in = false, has_out = false, has_create = false, has_read = false;
    // The tuples carry pointers, so ReadCost fills the locals above. All four costs are checked
    // before the skip below, so a wrongly typed cache cost refuses the list even in an entry that
    // would be dropped.
    for (auto [key, value, present] : {std::tuple{"input_cost_per_token", &in, &has_in},
                                       std::tuple{"output_cost_per_token", &outc, &has_out},
                                       std::tuple{"cache_creation_input_token_cost", &create, &has_create},
                                       std::tuple{"cache_read_input_token_cost", &read, &has_read}}) {
      if (base::Status st = ReadCost(model, entry, key, value, present); !st.ok()) {
        return base::Wrapf(st, "parsing litellm JSON");
      }
    }
    // Presence counts, not value: an entry with both costs at 0.0 is kept as free, while one
    // priced only per image is dropped.
    if (!has_in && !has_out) continue;
    // The rate of cache writes kept for one hour is read where it is a
    // number; unlike the four above, a value of another type leaves it
    // unknown rather than refusing the list (the lookup then derives it).
    double one_hour = 0;
    if (auto h = entry.find("cache_creation_input_token_cost_above_1hr");
        h != entry.end() && h->is_number()) {
      one_hour = h->get<double>();
    }
    // Per-token dollars become dollars per million: 0.000003 gives 3. The initialisers are
    // positional and must follow the field order of ModelPricing.
    out.push_back({model, in * 1e6, outc * 1e6, create * 1e6, read * 1e6, one_hour * 1e6});
  }
  return out;
}

std::string PriceListURL() {
  {
    std::lock_guard<std::mutex> lock(UrlMu());
    // The copy returned is made while the lock is still held.
    if (!UrlOverride().empty()) return UrlOverride();
  }
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TARNWICK_PRICING_URL"); env != nullptr && *env != '\0') return env;
  return std::string(kDefaultPriceListURL);
}

void SetPriceListURLForTest(std::string url) {
  std::lock_guard<std::mutex> lock(UrlMu());
  UrlOverride() = std::move(url);
}

base::Result<std::vector<ModelPricing>> FetchLiteLLMPricing(const std::atomic<bool>* cancel) {
  fetch::Request req;
  req.url = PriceListURL();
  req.timeout = kFetchTimeout;
  req.cancel = cancel;
  std::string body;
  bool status_ok = false;
  long status = 0;
  base::Status read_err;
  auto r = fetch::Stream(
      req,
      [&](const fetch::Response& resp) {
        // Kept outside the callback so that the error branches below can tell how far the fetch
        // got.
        status = resp.status;
        status_ok = resp.status == 200;
        return status_ok ? base::Status() : base::Errorf("status");
      },
      [&](std::string_view chunk) {
        // Tested before appending, so the body never grows past the limit; a chunk that exactly
        // reaches it is accepted.
        if (body.size() + chunk.size() > kMaxDocumentBytes) {
          return base::Errorf("price list larger than {} bytes", kMaxDocumentBytes);
        }
        body.append(chunk);
        return base::Status();
      });
  if (!r.ok()) {
    // A status other than 200 is reported by its number, such as "status 503". After a 200 the
    // failure lies in reading the body; with status still 0, no response arrived at all.
    if (status != 0 && !status_ok) return base::Errorf("fetching litellm pricing: status {}", status);
    if (status_ok) return base::Wrapf(r.status(), "reading litellm response");
    return base::Wrapf(r.status(), "fetching litellm pricing");
  }
  return ParseLiteLLMPricing(body);
}

// Copies field by field into the database's row type; a field added to ModelPricing must be added
// here too or it is silently dropped.
base::Status upsertPricing(db::DB* db, const std::vector<ModelPricing>& entries) {
  std::vector<db::ModelPricing> rows;
  rows.reserve(entries.size());
  for (const ModelPricing& e : entries) {
    db::ModelPricing row;
    row.model_pattern = e.model_pattern;
    row.input_per_mtok = e.input_per_mtok;
    row.output_per_mtok = e.output_per_mtok;
    row.cache_creation_per_mtok = e.cache_creation_per_mtok;
    row.cache_read_per_mtok = e.cache_read_per_mtok;
    row.cache_creation_1h_per_mtok = e.cache_creation_1h_per_mtok;
    rows.push_back(std::move(row));
  }
  return db::UpsertModelPricing(*db, rows);
}

namespace {

// The refresh; `db_mu`, when given, is held around the write, and the write
// is skipped once `cancel` is set.
void Refresh(db::DB* db, const std::atomic<bool>* cancel, std::mutex* db_mu) {
  auto cancelled = [&] { return cancel != nullptr && cancel->load(); };
  auto entries = FetchLiteLLMPricing(cancel);
  // Comes before the error check because a cancelled fetch may also return an error, which should
  // not be logged.
  if (cancelled()) return;
  if (!entries.ok()) {
    base::Logf("pricing refresh: litellm fetch failed: {}", entries.status().message());
    return;
  }
  std::unique_lock<std::mutex> lock;
  if (db_mu != nullptr) lock = std::unique_lock<std::mutex>(*db_mu);
  // Checked again under the lock: if Abandon got the mutex first, its flag is seen here; if this
  // thread did, Abandon waits until the write is over.
  if (cancelled()) return;
  if (base::Status st = upsertPricing(db, *entries); !st.ok()) {
    base::Logf("pricing refresh: upsert failed: {}", st.message());
  }
}

}  // namespace

// Runs on the caller's thread and takes no lock around the write.
void refreshPricingFromLiteLLM(db::DB* db, const std::atomic<bool>* cancel) { Refresh(db, cancel, nullptr); }

struct PriceRefresh::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> cancel{false};
  // Held while the thread may touch the index; Abandon takes it after
  // setting `cancel`, so once Abandon has it no write is in flight.
  std::mutex db_mu;
};

bool PriceRefresh::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mu);
  // Returns at once if the refresh has already ended; on timeout the result is the current value
  // of done.
  return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
}

void PriceRefresh::Abandon(std::chrono::milliseconds limit) {
  state_->cancel.store(true);
  // A write that already began finishes (one transaction); none starts later.
  { std::lock_guard<std::mutex> lock(state_->db_mu); }
  // The result is ignored: a thread still running after the limit owns its State and no longer
  // uses the index.
  Wait(limit);
}

std::shared_ptr<PriceRefresh> SeedPricing(db::DB* db) {
  auto version = db::GetPricingMeta(*db, kFallbackVersionKey);
  std::string current;
  if (!version.ok()) {
    base::Logf("pricing seed: {}", version.status().message());
  } else {
    current = *version;
  }
  // With an equal version the table is left alone, so prices fetched by an earlier run survive a
  // restart.
  if (current != kFallbackVersion) {
    if (base::Status st = upsertPricing(db, FallbackPricing()); !st.ok()) {
      // The version is recorded only after the rows are written, so a failed write is tried again
      // at the next seed.
      base::Logf("pricing seed: {}", st.message());
    } else if (base::Status st2 = db::SetPricingMeta(*db, kFallbackVersionKey, kFallbackVersion); !st2.ok()) {
      base::Logf("pricing seed: {}", st2.message());
    }
  }
  auto handle = std::make_shared<PriceRefresh>();
  handle->state_ = std::make_shared<PriceRefresh::State>();
  // The lambda holds its own reference to the State and may outlive the handle, but db is a plain
  // pointer that the caller must keep valid.
  std::thread([db, state = handle->state_] {
    Refresh(db, &state->cancel, &state->db_mu);
    // Setting done under the mutex keeps a waiter from missing the notification between its check
    // and its sleep.
    std::lock_guard<std::mutex> lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  return handle;
}

}  // namespace tarnwick::pricing
