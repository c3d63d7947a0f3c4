// Token counters of a usage row, the cost of a row at a model's prices, and
// the estimated cost of one session.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/db/analytics/usage_keys.h"
#include "internal/db/db.h"
#include "internal/db/pricing.h"
#include "internal/db/sql/pool.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/response_usage.h"

namespace tarnwick::db {

namespace {

constexpr int64_t kMaxCounter = 2'000'000;

int64_t ClampCounter(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(kMaxCounter)) return kMaxCounter;
  return static_cast<int64_t>(v);  // truncates toward zero
}

// A counter given as text: an integer, optionally after a "+".
int64_t CounterFromText(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return 0;
  return ClampCounter(static_cast<double>(n));
}

// A counter's value: a number, a text holding an integer, or true as 1;
// anything else counts 0.
int64_t CounterValue(const parser::JsonValue& v) {
  switch (v.type()) {
    case parser::JsonType::kNumber:
      return ClampCounter(v.Double());
    case parser::JsonType::kBool:
      return v.Bool() ? 1 : 0;
    case parser::JsonType::kString:
      return CounterFromText(v.Str());
    default:
      return 0;
  }
}

// Which of the four counters a member key names; kSplit is the object that
// splits the cache writes by how long they are kept.
enum class CounterKey { kNone, kInput, kOutput, kCacheCreation, kCacheRead, kSplit };

CounterKey CounterKeyOf(std::string_view key) {
  if (key == "input_tokens") return CounterKey::kInput;
  if (key == "output_tokens") return CounterKey::kOutput;
  if (key == "cache_creation_input_tokens") return CounterKey::kCacheCreation;
  if (key == "cache_read_input_tokens") return CounterKey::kCacheRead;
  if (key == "cache_creation") return CounterKey::kSplit;
  return CounterKey::kNone;
}

// The member of the split that counts the one-hour writes.
constexpr std::string_view kOneHourKey = "ephemeral_1h_input_tokens";

// The one-hour writes never exceed the writes recorded in all.
void ClampOneHour(UsageCounters& c) { c.cache_creation_1h = std::min(c.cache_creation_1h, c.cache_creation); }

void SetCounter(UsageCounters& c, CounterKey key, int64_t value) {
  switch (key) {
    case CounterKey::kInput:
      c.has_input = true;
      c.input = value;
      break;
    case CounterKey::kOutput:
      c.has_output = true;
      c.output = value;
      break;
    case CounterKey::kCacheCreation:
      c.has_cache_creation = true;
      c.cache_creation = value;
      break;
    case CounterKey::kCacheRead:
      c.has_cache_read = true;
      c.cache_read = value;
      break;
    case CounterKey::kSplit:
    case CounterKey::kNone:
      break;
  }
}

// Reads the usual shape of a usage text without building a document: one
// object whose keys and strings have no escapes, whose numbers are integers
// of at most 18 digits, nested at most 32 deep. Anything else (escapes,
// fractions, exponents, control bytes, malformed text) makes Read return
// false, and the caller parses the text in full; so the answer is always
// the full parser's.
class QuickUsageReader {
 public:
  explicit QuickUsageReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Read(UsageCounters* out) {
    UsageCounters c;
    SkipSpace();
    if (!Eat('{')) return false;
    SkipSpace();
    if (!Eat('}')) {
      for (;;) {
        std::string_view key;
        if (!String(&key)) return false;
        SkipSpace();
        if (!Eat(':')) return false;
        SkipSpace();
        const CounterKey which = CounterKeyOf(key);
        if (which == CounterKey::kSplit) {
          if (!Split(&c)) return false;
        } else if (which == CounterKey::kNone) {
          if (!Skip(1)) return false;
        } else {
          int64_t value = 0;
          if (!Counter(&value)) return false;
          SetCounter(c, which, value);
        }
        SkipSpace();
        if (Eat(',')) {
          SkipSpace();
          continue;
        }
        if (Eat('}')) break;
        return false;
      }
    }
    SkipSpace();
    if (p_ != end_) return false;
    ClampOneHour(c);
    *out = c;
    return true;
  }

 private:
  static constexpr int kMaxDepth = 32;
  static constexpr size_t kMaxDigits = 18;

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Eat(char ch) {
    if (p_ == end_ || *p_ != ch) return false;
    ++p_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }
  // A string without escapes or control bytes; bytes from 0x80 on pass as
  // they are (no key of ours has them, and no integer text either).
  bool String(std::string_view* out) {
    if (!Eat('"')) return false;
    const char* start = p_;
    while (p_ != end_) {
      const auto ch = static_cast<unsigned char>(*p_);
      if (ch == '"') {
        *out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (ch == '\\' || ch < 0x20) return false;
      ++p_;
    }
    return false;
  }
  // An integer literal of at most kMaxDigits digits; a fraction or an
  // exponent is left to the full parser.
  bool Integer(int64_t* out) {
    bool negative = Eat('-');
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const size_t digits = static_cast<size_t>(p_ - start);
    if (digits == 0 || digits > kMaxDigits || (digits > 1 && *start == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    int64_t n = 0;
    for (const char* d = start; d != p_; ++d) n = n * 10 + (*d - '0');
    *out = negative ? -n : n;
    return true;
  }
  // A counter's value, as CounterValue reads it.
  bool Counter(int64_t* out) {
    if (p_ == end_) return false;
    if (*p_ == '"') {
      std::string_view text;
      if (!String(&text)) return false;
      *out = CounterFromText(text);
      return true;
    }
    if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
      int64_t n = 0;
      if (!Integer(&n)) return false;
      *out = std::clamp<int64_t>(n, 0, kMaxCounter);
      return true;
    }
    // true counts 1; false, null, objects and arrays 0.
    *out = *p_ == 't' ? 1 : 0;
    return Skip(1);
  }
  // The value of "cache_creation": an object whose one-hour member sets
  // the one-hour writes (the last occurrence counts); any other value is
  // skipped as an unknown member would be, and then counts as no split.
  bool Split(UsageCounters* c) {
    if (p_ == end_ || *p_ != '{') {
      c->cache_creation_1h = 0;
      return Skip(1);
    }
    ++p_;
    c->cache_creation_1h = 0;
    SkipSpace();
    if (Eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!String(&key)) return false;
      SkipSpace();
      if (!Eat(':')) return false;
      SkipSpace();
      if (key == kOneHourKey) {
        int64_t value = 0;
        if (!Counter(&value)) return false;
        c->cache_creation_1h = value;
      } else if (!Skip(2)) {
        return false;
      }
      SkipSpace();
      if (Eat(',')) {
        SkipSpace();
        continue;
      }
      return Eat('}');
    }
  }
  // Any value, checked as strictly as the full parser would.
  bool Skip(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view text;
        return String(&text);
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      case '{':
      case '[': {
        if (depth >= kMaxDepth) return false;
        const char close = *p_ == '{' ? '}' : ']';
        const bool object = close == '}';
        ++p_;
        SkipSpace();
        if (Eat(close)) return true;
        for (;;) {
          if (object) {
            std::string_view key;
            if (!String(&key)) return false;
            SkipSpace();
            if (!Eat(':')) return false;
            SkipSpace();
          }
          if (!Skip(depth + 1)) return false;
          SkipSpace();
          if (Eat(',')) {
            SkipSpace();
            continue;
          }
          return Eat(close);
        }
      }
      default: {
        int64_t n = 0;
        return Integer(&n);
      }
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

UsageCounters UsageTokenCountersWithPresence(std::string_view usage_json) {
  UsageCounters c;
  if (QuickUsageReader(usage_json).Read(&c)) return c;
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
    } else if (key == "cache_creation") {
      c.cache_creation_1h = 0;
      if (!member.IsObject()) continue;
      for (parser::JsonValue part : member.Children()) {
        if (part.Key() == kOneHourKey) c.cache_creation_1h = CounterValue(part);
      }
    }
  }
  ClampOneHour(c);
  return c;
}

double OneHourRate(const ModelRates& r) {
  return r.cache_creation_1h > 0 ? r.cache_creation_1h : r.cache_creation;
}

double CacheWriteCost(int64_t writes, int64_t one_hour, const ModelRates& r) {
  return (static_cast<double>(writes - one_hour) * r.cache_creation +
          static_cast<double>(one_hour) * OneHourRate(r)) /
         1'000'000.0;
}

double RowCost(const UsageCounters& c, const ModelRates& r) {
  return (static_cast<double>(c.input) * r.input + static_cast<double>(c.output) * r.output +
          static_cast<double>(c.cache_read) * r.cache_read) /
             1'000'000.0 +
         CacheWriteCost(c.cache_creation, c.cache_creation_1h, r);
}

base::Result<double> SessionCost(DB& db, const base::Context& ctx, std::string_view session_id) {
  auto prices = CachedPriceMemo(db);
  if (!prices.ok()) return base::Status::Wrap(prices.status(), "loading pricing");
  const SharedPriceMemo& price_of = **prices;

  auto lease = db.AcquireReader(ctx);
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
