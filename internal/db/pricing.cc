// The model price table's operations on DB, the price cache, and the lookup
// of a model name in a price map.
#include "internal/db/pricing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "internal/base/gotext.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/db/db_impl.h"

namespace tarnwick::db {

namespace {

// Simple lower-case mapping of one code point for the letters model names
// can plausibly hold (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and
// the two letter-like symbols that lower to ASCII or Latin-1).
void AppendLowerRune(std::string* out, char32_t r) {
  if (r >= 'A' && r <= 'Z') {
    out->push_back(static_cast<char>(r + 32));
    return;
  }
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
    return;
  }
  char32_t lower = r;
  // These blocks keep a fixed distance between capital and small letter, so U+00C9 plus 0x20 gives
  // U+00E9. The code points left out, U+00D7 (the multiplication sign) and U+03A2 (unassigned),
  // have no small form at that distance.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
      (r >= 0x410 && r <= 0x42F)) {
    lower = r + 0x20;
  } else if (r >= 0x400 && r <= 0x40F) {
    lower = r + 0x50;
  } else if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) {  // capital I with dot above: "i" + combining dot
      out->push_back('i');
      base::AppendRune(out, 0x307);
      return;
    }
    if (r == 0x178) {
      // The small form of U+0178 lies outside this block, in Latin-1, so the pairing by parity
      // below would give a wrong letter.
      lower = 0xFF;
    } else if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) {
      // In these two stretches the capitals sit on odd code points, so U+0139 becomes U+013A. In
      // the rest of the block they sit on even ones, so U+0100 becomes U+0101.
      if (r % 2 == 1) lower = r + 1;
    } else if (r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F && r % 2 == 0) {
      lower = r + 1;
    }
  } else if (r == 0x212A) {  // Kelvin sign
    lower = 'k';
  } else if (r == 0x212B) {  // Angstrom sign
    lower = 0xE5;
  }
  base::AppendRune(out, lower);
}

// Lowers ASCII bytes directly and decodes only the other characters. The result can differ in
// length from the input: the three-byte Kelvin sign becomes the single byte "k".
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      char c = s[i++];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      continue;
    }
    size_t size = 0;
    char32_t r = base::DecodeRune(s.substr(i), &size);
    // Without a step of at least one byte the loop would not end on input the decoder reports as
    // size 0.
    if (size == 0) size = 1;
    AppendLowerRune(&out, r);  // an invalid byte becomes U+FFFD
    i += size;
  }
  return out;
}

// Keeps a-z and 0-9 of the lower-cased text.
std::string KeepAlnum(std::string_view lowered) {
  std::string out;
  // The bytes of a multi-byte UTF-8 character fall outside both ranges, so accented letters vanish
  // rather than being reduced to a base letter.
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// The longest key K with name == K, or name starting with K followed by "-".
const ModelRates* LongestPrefix(const PricingMap& prices, std::string_view name) {
  const ModelRates* best = nullptr;
  size_t best_len = 0;
  for (const auto& [key, rates] : prices) {
    // An empty key would otherwise match any name that starts with "-". Two keys of the same
    // length that both prefix the name are the same string, so the winner does not depend on the
    // map's iteration order.
    if (key.empty() || key.size() < best_len || key.size() > name.size()) continue;
    if (!name.starts_with(key)) continue;
    // The index is in range because the key is shorter than the name here. The dash rule keeps
    // "gpt-4" from pricing "gpt-4o", while "claude-sonnet-4" does price
    // "claude-sonnet-4-20250514".
    if (key.size() != name.size() && name[key.size()] != '-') continue;
    if (best == nullptr || key.size() > best_len) {
      best = &rates;
      best_len = key.size();
    }
  }
  return best;
}

std::string RTrimBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// The names a Bedrock model id reduces to, shortest last: without the
// route ("converse/", "bedrock/"); then its endpoint's kind, which AWS
// prices apart: "regional." for a model reached in its own region or
// through a geographic cross-region profile ("us.", "eu.", "jp.", "apac.",
// "au.", "in.", "us-gov."), "global." for the global profile; then without
// that region, without the vendor ("anthropic."), without the version
// suffix ("-v1:0"). Each step is taken only where its part is there; an id
// of another shape gives nothing.
std::vector<std::string> BedrockReductions(std::string_view name) {
  // "converse/jp.anthropic.claude-haiku-4-5-20251001-v1:0" yields, in order:
  // "jp.anthropic.claude-haiku-4-5-20251001-v1:0", the same with "regional." for "jp.", then from
  // "anthropic." on, then from "claude-" on, and last "claude-haiku-4-5-20251001". The caller
  // takes the first that has a price, so the order decides which price wins.
  std::vector<std::string> out;
  std::string_view s = name;
  auto take = [&](std::string_view part) {
    // A part that makes up the whole remainder is not taken, so the remainder cannot become empty:
    // "converse/" alone yields no reductions.
    if (!s.starts_with(part) || s.size() == part.size()) return false;
    s.remove_prefix(part.size());
    return true;
  };
  bool routed = false;
  while (take("converse/") || take("bedrock/")) routed = true;
  if (routed) out.emplace_back(s);
  bool global = take("global.");
  if (!global) {
    for (std::string_view region : {"us-gov.", "us.", "eu.", "jp.", "apac.", "au.", "in."}) {
      if (take(region)) break;
    }
  }
  // The endpoint's kind is added only for names of this vendor. An id with no region, such as
  // "anthropic.claude-...", counts as regional too.
  if (s.starts_with("anthropic.") && s.size() > std::string_view("anthropic.").size()) {
    std::string endpoint = std::string(global ? "global." : "regional.") + std::string(s);
    // "converse/global.anthropic.x" has already put "global.anthropic.x" in the list when its
    // route came off, and a bare "global.anthropic.x" is the name itself; neither is added again.
    if (endpoint != name && (out.empty() || out.back() != endpoint)) out.push_back(std::move(endpoint));
  }
  if (s.size() != name.size() && (out.empty() || out.back() != s)) out.emplace_back(s);
  if (take("anthropic.")) out.emplace_back(s);
  // "-v<digits>:<digits>" at the end.
  size_t dash = s.rfind("-v");
  // With the version gone, a date stands at the end again, where StripTrailingDate can find it in
  // the canonical pass. A suffix without a colon, as in "claude-opus-4-6-v1", stays on; the prefix
  // pass gets past it, since "claude-opus-4-6" is followed by a dash.
  if (dash != std::string_view::npos && dash > 0) {
    std::string_view tail = s.substr(dash + 2);
    size_t colon = tail.find(':');
    auto digits = [](std::string_view d) {
      return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (colon != std::string_view::npos && digits(tail.substr(0, colon)) && digits(tail.substr(colon + 1))) {
      out.emplace_back(s.substr(0, dash));
    }
  }
  return out;
}

// LookupOK without the Bedrock pass.
PriceLookup LookupPlain(const PricingMap& prices, std::string_view name);

}  // namespace

double OneHourCacheWriteRate(std::string_view pattern, double input, double cache_creation,
                             double cache_creation_1h) {
  // A rate of 0 means the row has none of its own. For "claude-sonnet-4-5" at input 3 and cache
  // write 3.75 the result is then 6, while an own rate of 6.6 is returned unchanged.
  if (cache_creation_1h > 0) return cache_creation_1h;
  // Anthropic bills a one-hour cache write at twice the input rate (a
  // five-minute one at 1.25 times). Its models are named "claude-..." by
  // every provider that resells them.
  const std::string lower = ToLower(pattern);
  if (lower.find("claude") != std::string::npos || lower.find("anthropic") != std::string::npos) {
    return 2 * input;
  }
  return cache_creation;
}

// Gate for the canonical pass, which ignores punctuation and would match loosely. A plain
// lower-case name without a date is kept out, so "gpt4o" does not find the key "gpt-4o".
bool ShouldUseCanonicalPricingLookup(std::string_view name) {
  if (name.find_first_of("/.([])") != std::string_view::npos) return true;
  if (ToLower(name) != name) return true;
  return StripTrailingDate(name) != name;
}

// Drops everything up to the last slash, so "openrouter/Claude-3.5 Sonnet" becomes
// "claude35sonnet". The result is empty when nothing after the slash is an ASCII letter or digit;
// callers skip such results.
std::string CanonicalizeModel(std::string_view text) {
  size_t slash = text.rfind('/');
  std::string_view model = slash == std::string_view::npos ? text : text.substr(slash + 1);
  return KeepAlnum(ToLower(model));
}

std::string CanonicalizeProvider(std::string_view text) { return KeepAlnum(ToLower(text)); }

// Everything before the last slash counts as the provider: "openrouter/anthropic/claude-3" gives
// "openrouteranthropic", which does not equal "anthropic". No slash, or one only at the start,
// gives an empty string, meaning no provider.
std::string CanonicalProvider(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::string();
  return CanonicalizeProvider(name.substr(0, slash));
}

// Takes off one group per call: "a (b) (c)" becomes "a (b)". When nothing is stripped the text
// comes back as given, trailing blanks included.
std::string StripTrailingGroup(std::string_view text) {
  std::string trimmed = RTrimBlanks(text);
  if (trimmed.empty()) return std::string(text);
  char open;
  if (trimmed.back() == ')') {
    open = '(';
  } else if (trimmed.back() == ']') {
    open = '[';
  } else {
    return std::string(text);
  }
  size_t pos = trimmed.rfind(open);
  // A name that is nothing but a group, like "(only)", is kept, since stripping it would leave an
  // empty name.
  if (pos == std::string::npos || pos == 0) return std::string(text);
  return RTrimBlanks(std::string_view(trimmed).substr(0, pos));
}

// Tests for eight digits after the last dash, not for a real calendar date.
// "claude-opus-4-20250514" becomes "claude-opus-4"; seven digits, or a dash at the start, leave
// the text alone.
std::string StripTrailingDate(std::string_view text) {
  size_t dash = text.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::string(text);
  std::string_view tail = text.substr(dash + 1);
  if (tail.size() != 8) return std::string(text);
  for (char c : tail) {
    if (c < '0' || c > '9') return std::string(text);
  }
  return std::string(text.substr(0, dash));
}

std::vector<std::string> CanonicalCandidates(std::string_view name) {
  std::vector<std::string> out;
  // The group comes off before the date is looked for, because a date followed by "(Thinking)" is
  // not at the end of the text.
  std::string grouped = StripTrailingGroup(name);
  for (const std::string& c :
       {CanonicalizeModel(name), CanonicalizeModel(grouped), CanonicalizeModel(StripTrailingDate(grouped))}) {
    // The steps often change nothing, so repeats are dropped and the fullest form stays first.
    // "claude-opus-4-20250514" gives "claudeopus420250514", then "claudeopus4".
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(c);
  }
  return out;
}

// Goes through the map once, sorting matching keys into slots by candidate and provider relation,
// and picks the winner afterwards. The choice therefore rests on the slots' order and not on the
// hash map's iteration order.
PriceLookup LookupCanonical(const PricingMap& prices, std::string_view name) {
  std::vector<std::string> candidates = CanonicalCandidates(name);
  if (candidates.empty()) return {};
  std::string name_provider = CanonicalProvider(name);

  struct Match {
    bool seen = false;
    bool ambiguous = false;
    std::string provider;
    ModelRates rates;
  };
  // Slot 0: the key's provider is the name's; 1: the key has none; 2: the key
  // has one and the name has none.
  std::vector<std::array<Match, 3>> slots(candidates.size());
  for (const auto& [key, rates] : prices) {
    std::string key_provider = CanonicalProvider(key);
    if (!key_provider.empty() && !name_provider.empty() && key_provider != name_provider) continue;
    std::string key_model = CanonicalizeModel(key);
    if (key_model.empty()) continue;
    // Keys with a provider that conflicts with the name's were skipped above, so a provider that
    // is present but unequal here means the name has none.
    int slot = key_provider.empty() ? 1 : (key_provider == name_provider ? 0 : 2);
    auto it = std::find(candidates.begin(), candidates.end(), key_model);
    if (it == candidates.end()) continue;
    Match& m = slots[static_cast<size_t>(it - candidates.begin())][static_cast<size_t>(slot)];
    if (!m.seen) {
      m.seen = true;
      m.provider = key_provider;
      m.rates = rates;
    } else if (m.provider != key_provider || !(m.rates == rates)) {
      m.ambiguous = true;
    }
  }
  for (const auto& candidate_slots : slots) {
    for (const Match& m : candidate_slots) {
      if (!m.seen) continue;
      // Ambiguity in the best filled slot ends the lookup. Going on to a weaker slot or a shorter
      // candidate would hide the conflict behind a less fitting price.
      if (m.ambiguous) return {};
      return PriceLookup{true, m.rates};
    }
  }
  return {};
}

PriceLookup LookupOK(const PricingMap& prices, std::string_view name) {
  if (PriceLookup found = LookupPlain(prices, name); found.found) return found;
  // A Bedrock id the table does not spell: its reductions, the fullest
  // first, so that a regional price the table has wins over the base one.
  for (const std::string& reduced : BedrockReductions(name)) {
    // A reduction goes through the whole series of plain passes before the next is tried, so a
    // prefix match on a fuller form beats an exact match on a shorter one.
    if (PriceLookup found = LookupPlain(prices, reduced); found.found) return found;
  }
  return {};
}

namespace {

// Only the name's dots are turned into dashes, not those of the keys. The name "claude-3.5-sonnet"
// finds the key "claude-3-5-sonnet" here, but not the other way round.
PriceLookup LookupPlain(const PricingMap& prices, std::string_view name) {
  std::string key(name);
  if (auto it = prices.find(key); it != prices.end()) return {true, it->second};

  std::string dashed = key;
  std::replace(dashed.begin(), dashed.end(), '.', '-');
  bool has_dots = dashed != key;
  if (has_dots) {
    if (auto it = prices.find(dashed); it != prices.end()) return {true, it->second};
  }

  std::string lower = ToLower(name);
  std::string lower_dashed = ToLower(dashed);
  // Lowers the table's keys again on each call that gets this far, a linear scan whose cost
  // SharedPriceMemo saves for repeated names.
  for (const auto& [k, rates] : prices) {
    std::string lk = ToLower(k);
    if (lk == lower || lk == lower_dashed) return {true, rates};
  }

  // Prefixes are compared with case intact, so a name with capitals that gets no hit here is left
  // to the canonical pass.
  if (const ModelRates* r = LongestPrefix(prices, name)) return {true, *r};
  if (has_dots) {
    if (const ModelRates* r = LongestPrefix(prices, dashed)) return {true, *r};
  }
  if (ShouldUseCanonicalPricingLookup(name)) return LookupCanonical(prices, name);
  return {};
}

}  // namespace

// ---- The table and the cache ----

base::Status UpsertModelPricing(DB& db, const std::vector<ModelPricing>& rows) {
  {
    // The enclosing block ends before the cache is cleared, so the statement, transaction, lease
    // and token are released before InvalidatePricingCache takes the cache's mutex.
    TokenGuard token(db.WriteToken());
    auto lease = db.AcquireWriter();
    if (!lease.ok()) return base::Status::Wrap(lease.status(), "beginning pricing upsert");
    auto tx = sql::Tx::Begin(lease->conn());
    if (!tx.ok()) return base::Status::Wrap(tx.status(), "beginning pricing upsert");
    auto stmt = tx->Prepare(R"sql(
INSERT INTO model_pricing (model_pattern, input_per_mtok, output_per_mtok, cache_creation_per_mtok,
                           cache_read_per_mtok, cache_creation_1h_per_mtok, updated_at)
VALUES (?, ?, ?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%fZ','now'))
ON CONFLICT(model_pattern) DO UPDATE SET
  input_per_mtok = excluded.input_per_mtok,
  output_per_mtok = excluded.output_per_mtok,
  cache_creation_per_mtok = excluded.cache_creation_per_mtok,
  cache_read_per_mtok = excluded.cache_read_per_mtok,
  cache_creation_1h_per_mtok = excluded.cache_creation_1h_per_mtok,
  updated_at = excluded.updated_at)sql");
    if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "preparing pricing upsert");
    for (const ModelPricing& row : rows) {
      // The values are bound by position and must follow the column list of the INSERT, where
      // cache creation comes before cache reads, unlike in ModelRates.
      base::Status st = stmt->BindAll({row.model_pattern, row.input_per_mtok, row.output_per_mtok,
                                       row.cache_creation_per_mtok, row.cache_read_per_mtok,
                                       row.cache_creation_1h_per_mtok});
      if (st.ok()) st = stmt->Exec();
      // Returning here skips Commit, so one bad row keeps the whole batch from being committed.
      if (!st.ok()) return base::Wrapf(st, "upserting pricing {}", base::Quote(row.model_pattern));
    }
    TW_RETURN_IF_ERROR(tx->Commit());
  }
  // Must follow the commit: if the cache were cleared earlier, a reader could load the old rows in
  // between and they would stay cached.
  InvalidatePricingCache(db);
  return base::Status::OK();
}

base::Result<std::string> GetPricingMeta(DB& db, std::string_view key) {
  auto lease = db.AcquireReader(base::Context::Background());
  if (!lease.ok()) return base::Wrapf(lease.status(), "reading pricing meta {}", base::Quote(key));
  auto stmt = lease->conn().Prepare("SELECT updated_at FROM model_pricing WHERE model_pattern = ?");
  // Carries a failure from preparing, binding or stepping in one result, so the three share the
  // error message below.
  base::Result<bool> row = stmt.ok() ? base::Result<bool>(false) : base::Result<bool>(stmt.status());
  if (row.ok()) {
    base::Status st = stmt->BindAll({key});
    row = st.ok() ? stmt->Step() : base::Result<bool>(st);
  }
  if (!row.ok()) return base::Wrapf(row.status(), "reading pricing meta {}", base::Quote(key));
  if (!*row) return std::string();
  return stmt->Text(0);
}

// The key should begin with "_", or LoadPricingMap would take the row for a model priced at 0.
// Because it leaves such rows out, the cached map stays valid and is not cleared here. On an
// existing row only updated_at changes.
base::Status SetPricingMeta(DB& db, std::string_view key, std::string_view value) {
  TokenGuard token(db.WriteToken());
  auto lease = db.AcquireWriter();
  base::Status st = lease.ok() ? lease->conn().Exec(R"sql(
INSERT INTO model_pricing (model_pattern, input_per_mtok, output_per_mtok, cache_creation_per_mtok,
                           cache_read_per_mtok, updated_at)
VALUES (?, 0, 0, 0, 0, ?)
ON CONFLICT(model_pattern) DO UPDATE SET updated_at = excluded.updated_at)sql",
                                                    {key, value})
                               : lease.status();
  if (!st.ok()) return base::Wrapf(st, "setting pricing meta {}", base::Quote(key));
  return base::Status::OK();
}

base::Result<std::optional<ModelPricing>> GetModelPricing(DB& db, std::string_view pattern) {
  auto fail = [&](const base::Status& st) {
    return base::Wrapf(st, "getting pricing {}", base::Quote(pattern));
  };
  auto lease = db.AcquireReader(base::Context::Background());
  if (!lease.ok()) return fail(lease.status());
  auto stmt = lease->conn().Prepare(
      "SELECT model_pattern, input_per_mtok, output_per_mtok, cache_creation_per_mtok, cache_read_per_mtok, "
      "updated_at, cache_creation_1h_per_mtok FROM model_pricing WHERE model_pattern = ?");
  if (!stmt.ok()) return fail(stmt.status());
  base::Status st = stmt->BindAll({pattern});
  if (!st.ok()) return fail(st);
  auto row = stmt->Step();
  if (!row.ok()) return fail(row.status());
  if (!*row) return std::optional<ModelPricing>();
  ModelPricing p;
  // Columns are read by position: updated_at is 5 and the one-hour rate 6, the reverse of how a
  // later-added field might suggest. The one-hour rate is the stored one, 0 if the source gave
  // none.
  p.model_pattern = stmt->Text(0);
  p.input_per_mtok = stmt->Double(1);
  p.output_per_mtok = stmt->Double(2);
  p.cache_creation_per_mtok = stmt->Double(3);
  p.cache_read_per_mtok = stmt->Double(4);
  p.updated_at = stmt->Text(5);
  p.cache_creation_1h_per_mtok = stmt->Double(6);
  return std::optional<ModelPricing>(std::move(p));
}

base::Result<std::shared_ptr<const PricingMap>> LoadPricingMap(DB& db) {
  auto lease = db.AcquireReader(base::Context::Background());
  if (!lease.ok()) return base::Status::Wrap(lease.status(), "loading pricing map");
  // The underscore is a literal here (meta rows begin with "_").
  auto stmt = lease->conn().Prepare(
      "SELECT model_pattern, input_per_mtok, output_per_mtok, cache_read_per_mtok, cache_creation_per_mtok, "
      "cache_creation_1h_per_mtok FROM model_pricing WHERE model_pattern NOT LIKE '\\_%' ESCAPE '\\'");
  if (!stmt.ok()) return base::Status::Wrap(stmt.status(), "loading pricing map");
  auto map = std::make_shared<PricingMap>();
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    std::string pattern;
    base::Status st = stmt->RequiredText(0, &pattern);
    if (!st.ok()) return base::Status::Wrap(st, "scanning pricing row");
    // Filled by position, which works because the SELECT names cache reads before cache creation,
    // as ModelRates does. The stored one-hour rate is passed on separately, so that a 0 is
    // replaced: a Claude row with input 3 gets 6.
    ModelRates rates{stmt->Double(1), stmt->Double(2), stmt->Double(3), stmt->Double(4)};
    rates.cache_creation_1h =
        OneHourCacheWriteRate(pattern, rates.input, rates.cache_creation, stmt->Double(5));
    (*map)[pattern] = rates;
  }
  return std::shared_ptr<const PricingMap>(std::move(map));
}

base::Result<std::shared_ptr<const PricingMap>> CachedPricingMap(DB& db) {
  PricingCache& cache = db.pricing_cache();
  if (auto cached = cache.map.load()) return cached;
  std::lock_guard lock(cache.mu);
  // Another thread may have loaded the map while this one waited for the mutex. Holding it during
  // the load keeps several threads from reading the table at once; a failed load stores nothing,
  // so the next call tries again.
  if (auto cached = cache.map.load()) return cached;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const PricingMap> map, LoadPricingMap(db));
  cache.map.store(map);
  return map;
}

base::Result<std::shared_ptr<const SharedPriceMemo>> CachedPriceMemo(DB& db) {
  PricingCache& cache = db.pricing_cache();
  if (auto memo = cache.memo.load()) return memo;
  // Called before the lock below because CachedPricingMap may take the same mutex itself.
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const PricingMap> map, CachedPricingMap(db));
  std::lock_guard lock(cache.mu);
  // A memo is reused only if it was built over the map just obtained; one over another map would
  // answer with other prices.
  if (auto memo = cache.memo.load(); memo && memo->map() == map) return memo;
  auto memo = std::make_shared<const SharedPriceMemo>(map);
  // Prices changed meanwhile: this call uses the map it got, and the next
  // one builds the memo of the new map.
  if (cache.map.load() == map) cache.memo.store(memo);
  return memo;
}

// Waiting for the mutex lets a load in progress finish first, so a map it stores from older rows
// is cleared as well. Maps and memos already handed out live on through their shared pointers.
void InvalidatePricingCache(DB& db) {
  PricingCache& cache = db.pricing_cache();
  std::lock_guard lock(cache.mu);
  cache.map.store(nullptr);
  cache.memo.store(nullptr);
}

PriceLookup SharedPriceMemo::operator()(std::string_view model) const {
  {
    // The lock is not held during LookupOK, so a slow scan does not hold up other threads. Two
    // threads may work out the same name; both get the same answer, as the map does not change,
    // and emplace keeps the first.
    std::lock_guard lock(mu_);
    auto it = memo_.find(model);
    if (it != memo_.end()) return it->second;
  }
  PriceLookup found = LookupOK(*map_, model);
  std::lock_guard lock(mu_);
  // Misses are remembered as well as hits. Once the memo is full, names already in it are still
  // served from it, and new ones are looked up afresh.
  if (memo_.size() < kMaxModels) memo_.emplace(std::string(model), found);
  return found;
}

}  // namespace tarnwick::db
