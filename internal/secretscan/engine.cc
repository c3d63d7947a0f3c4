#include "internal/secretscan/engine.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>

namespace tarnwick::secretscan {

namespace {

constexpr std::array<unsigned char, 256> kLower = [] {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return t;
}();

bool EqualsLower(const unsigned char* p, std::string_view lower_kw) {
  for (size_t i = 0; i < lower_kw.size(); ++i) {
    if (kLower[p[i]] != static_cast<unsigned char>(lower_kw[i])) return false;
  }
  return true;
}

// How much of the text after a keyword a rule's precheck sees.
constexpr size_t kPrecheckSpan = 200;

bool isStopword(const RuleDef& def, std::string_view secret) {
  for (const std::string& w : def.stopwords) {
    if (w.size() != secret.size()) continue;
    if (EqualsLower(reinterpret_cast<const unsigned char*>(secret.data()), w)) return true;
  }
  return false;
}

size_t Bigram(unsigned char a, unsigned char b) { return (static_cast<size_t>(kLower[a]) << 8) | kLower[b]; }

// A line break or tab written as an escape ("\n", "\r", "\t"), as JSON
// records, quoted strings and source code hold them: the escape's letter
// would join the word after it ("\nmysql://" reads as the word "nmysql"),
// so no rule's word boundary, and no line end, would be seen there. Any
// number of backslashes counts, so that a text quoted twice (a tool's JSON
// arguments inside a JSON record) reads the same.
bool IsEscapedBreak(std::string_view text, size_t i) {
  const char c = text[i];
  return (c == 'n' || c == 'r' || c == 't') && i > 0 && text[i - 1] == '\\';
}

// True when text[from, to) holds the letter of such an escape.
bool HoldsLineEscape(std::string_view text, size_t from, size_t to) {
  if (from < to && IsEscapedBreak(text, from)) return true;
  for (size_t i = from; i + 1 < to; ++i) {
    const void* at = std::memchr(text.data() + i, '\\', to - 1 - i);
    if (at == nullptr) return false;
    i = static_cast<size_t>(static_cast<const char*>(at) - text.data());
    if (IsEscapedBreak(text, i + 1)) return true;
  }
  return false;
}

// text[from, to) with the letter of each such escape replaced by the
// character it stands for, the backslashes kept: same length, same offsets.
std::string UnescapedLineBreaks(std::string_view text, size_t from, size_t to) {
  std::string out(text.substr(from, to - from));
  for (size_t i = from; i < to; ++i) {
    if (!IsEscapedBreak(text, i)) continue;
    out[i - from] = text[i] == 'n' ? '\n' : text[i] == 'r' ? '\r' : '\t';
  }
  return out;
}

// The first position in [i, to) whose two bytes have their bit in
// `bits`, or `to`. The raw two bytes index the table (every case of a
// keyword's first two bytes has its bit), so a miss, the common case,
// costs one load and a test; kept apart from the work on a hit so that
// its few values stay in registers.
inline size_t NextCandidate(const unsigned char* p, size_t i, size_t to, const uint64_t* bits) {
  for (; i < to; ++i) {
    uint16_t raw;
    std::memcpy(&raw, p + i, 2);
    if ((bits[raw >> 6] >> (raw & 63) & 1) != 0) return i;
  }
  return to;
}

}  // namespace

float ShannonEntropy(std::string_view s) {
  if (s.empty()) return 0;
  std::array<uint32_t, 256> counts{};
  for (unsigned char c : s) ++counts[c];
  double h = 0;
  const double n = static_cast<double>(s.size());
  for (uint32_t c : counts) {
    if (c == 0) continue;
    const double p = c / n;
    h -= p * std::log2(p);
  }
  return static_cast<float>(h);
}

bool LooksLikePlaceholder(std::string_view secret) {
  std::string lower(secret.size(), '\0');
  for (size_t i = 0; i < secret.size(); ++i)
    lower[i] = static_cast<char>(kLower[static_cast<unsigned char>(secret[i])]);
  // "***" stands for a hidden value in notes and examples, and it is the
  // mask that the governance report's masking writes: were it a finding,
  // masking with it would find it again and again.
  static constexpr std::string_view kMarkers[] = {
      "xxxx", "***", "....", "example",  "placeholder", "your_",    "your-",  "yourkey", "<",
      ">",    "${",  "{{",   "redacted", "dummy",       "changeme", "insert", "replace"};
  for (std::string_view m : kMarkers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  // Six or more of one character in a row ("000000", "aaaaaa").
  int run = 1;
  for (size_t i = 1; i < lower.size(); ++i) {
    run = lower[i] == lower[i - 1] ? run + 1 : 1;
    if (run >= 6) return true;
  }
  return false;
}

base::Result<std::unique_ptr<Engine>> Engine::Build(const std::vector<RuleDef>& defs) {
  auto e = std::unique_ptr<Engine>(new Engine());
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(64 << 20);
  for (const RuleDef& def : defs) {
    auto re = std::make_unique<RE2>(def.pattern, opts);
    if (!re->ok()) return base::Errorf("compiling rule {}: {}", def.id, re->error());
    const int last_secret = def.secret_group + std::max(def.secret_alternatives, 1) - 1;
    const int top_group = std::max({last_secret, def.match_group, def.check_group});
    if (top_group > re->NumberOfCapturingGroups() || top_group >= kMaxGroups) {
      return base::Errorf("rule {}: no capture group {}", def.id, top_group);
    }
    if (def.keywords.empty()) return base::Errorf("rule {}: no keywords", def.id);
    const auto rule_index = static_cast<uint16_t>(e->rules_.size());
    for (const std::string& kw : def.keywords) {
      if (kw.size() < 2) return base::Errorf("rule {}: keyword {:?} shorter than two bytes", def.id, kw);
      auto it = std::find_if(e->keywords_.begin(), e->keywords_.end(), [&](const Keyword& k) {
        return k.text == kw && k.exact == def.exact_keywords;
      });
      if (it == e->keywords_.end()) {
        e->keywords_.push_back(Keyword{kw, def.exact_keywords, {}});
        it = e->keywords_.end() - 1;
      }
      it->rules.push_back(rule_index);
    }
    e->max_back_ = std::max(e->max_back_, static_cast<size_t>(def.back));
    size_t longest_kw = 0;
    for (const std::string& kw : def.keywords) longest_kw = std::max(longest_kw, kw.size());
    e->max_after_ = std::max(e->max_after_, longest_kw + std::max<size_t>(def.forward, kPrecheckSpan));
    e->rules_.push_back(Rule{def, std::move(re)});
  }
  e->raw_bigram_bits_.assign(65536 / 64, 0);
  e->by_bigram_.resize(65536);
  auto set_raw = [&](unsigned char a, unsigned char b) {
    uint16_t raw;
    const unsigned char pair[2] = {a, b};
    std::memcpy(&raw, pair, 2);
    e->raw_bigram_bits_[raw >> 6] |= uint64_t{1} << (raw & 63);
  };
  for (size_t k = 0; k < e->keywords_.size(); ++k) {
    const std::string& t = e->keywords_[k].text;
    const auto a = static_cast<unsigned char>(t[0]), b = static_cast<unsigned char>(t[1]);
    if (e->keywords_[k].exact) {
      set_raw(a, b);
    } else {
      for (unsigned char x : {a, static_cast<unsigned char>(std::toupper(a))}) {
        for (unsigned char y : {b, static_cast<unsigned char>(std::toupper(b))}) set_raw(x, y);
      }
    }
    e->by_bigram_[Bigram(a, b)].push_back(static_cast<uint16_t>(k));
  }
  return e;
}

std::optional<Engine::Found> Engine::tryRule(std::string_view text, size_t r, size_t kw_pos,
                                             size_t kw_len) const {
  const Rule& rule = rules_[r];
  const RuleDef& def = rule.def;
  if (def.precheck != nullptr && !def.precheck(text.substr(kw_pos + kw_len, kPrecheckSpan)))
    return std::nullopt;
  size_t begin = kw_pos >= static_cast<size_t>(def.back) ? kw_pos - def.back : 0;
  size_t end = std::min(text.size(), kw_pos + kw_len + def.forward);
  if (def.single_line) {
    for (size_t i = kw_pos; i > begin; --i) {
      if (text[i - 1] == '\n') {
        begin = i;
        break;
      }
    }
    const size_t nl = text.substr(0, end).find('\n', kw_pos);
    // The line break itself stays in the window, so that a rule's "not a
    // key character" after the secret can see it.
    if (nl != std::string_view::npos) end = nl + 1;
  }
  const int alternatives = std::max(def.secret_alternatives, 1);
  const int ngroups =
      std::max({def.secret_group + alternatives - 1, def.match_group, def.check_group}) + 1;
  std::array<re2::StringPiece, kMaxGroups> groups;
  // The rules read `subject`, which is the text itself unless the window
  // holds an escaped line break; then it is a copy of the window and the
  // byte on either side of it (all the regex engine looks at outside a
  // window), with the same offsets from `shift` on. What a rule finds is
  // always taken from the text itself.
  std::string unescaped;
  std::string_view subject = text;
  size_t shift = 0;
  {
    const size_t from = begin > 0 ? begin - 1 : 0;
    const size_t to = std::min(text.size(), end + 1);
    if (HoldsLineEscape(text, from, to)) {
      unescaped = UnescapedLineBreaks(text, from, to);
      subject = unescaped;
      shift = from;
    }
  }
  auto in_text = [&](const re2::StringPiece& g) {
    if (g.data() == nullptr) return std::string_view();  // a group that took no part
    return text.substr(static_cast<size_t>(g.data() - subject.data()) + shift, g.size());
  };
  // Every match in the window is tried in order, so a placeholder right
  // before a real secret does not hide it.
  size_t from = begin;
  while (from < end) {
    if (!rule.re->Match(re2::StringPiece(subject.data(), subject.size()), from - shift, end - shift,
                        RE2::UNANCHORED, groups.data(), ngroups)) {
      return std::nullopt;
    }
    const std::string_view whole = in_text(groups[def.match_group]);
    std::string_view sv;
    for (int g = def.secret_group; g < def.secret_group + alternatives && sv.data() == nullptr; ++g)
      sv = in_text(groups[g]);
    const size_t start = static_cast<size_t>(whole.data() - text.data());
    const bool has_digit = std::any_of(sv.begin(), sv.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool plausible =
        def.check == nullptr
            ? !LooksLikePlaceholder(sv)
            : def.check(def.check_group == RuleDef::kSecretPart ? sv : in_text(groups[def.check_group]));
    if (!sv.empty() && plausible && !isStopword(def, sv) && ShannonEntropy(sv) >= def.min_entropy &&
        (!def.needs_digit || has_digit)) {
      return Found{start, r, whole, sv};
    }
    from = static_cast<size_t>(in_text(groups[0]).data() - text.data()) + 1;
  }
  return std::nullopt;
}

std::optional<ScanHit> Engine::Detect(std::string_view text) const {
  std::optional<Best> best;
  ScanRange(text, 0, text.size(), 0, 0, &best);
  if (!best) return std::nullopt;
  return std::move(best->hit);
}

bool Engine::ScanRange(std::string_view text, size_t from, size_t to, size_t base, int64_t lines_before,
                       std::optional<Best>* best) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  to = std::min(to, n > 0 ? n - 1 : 0);
  const uint64_t* bits = raw_bigram_bits_.data();
  for (size_t i = from; i < to; ++i) {
    i = NextCandidate(p, i, to, bits);
    if (i == to) break;
    // A finding can still be beaten by one whose secret begins before its
    // own, which only a keyword at most max_back_ bytes later can give.
    if (*best && base + i > (*best)->secret_start + max_back_) return true;
    const size_t bg = Bigram(p[i], p[i + 1]);
    for (uint16_t k : by_bigram_[bg]) {
      const Keyword& kw = keywords_[k];
      if (n - i < kw.text.size()) continue;
      if (kw.exact ? std::memcmp(p + i, kw.text.data(), kw.text.size()) != 0 : !EqualsLower(p + i, kw.text))
        continue;
      for (uint16_t r : kw.rules) {
        std::optional<Found> f = tryRule(text, r, i, kw.text.size());
        if (!f) continue;
        // Findings are ordered by where their secret begins, so that a
        // specific rule's token inside a generic assignment is reported as
        // what it is.
        const size_t fs = base + static_cast<size_t>(f->secret.data() - text.data());
        if (*best &&
            !(fs < (*best)->secret_start || (fs == (*best)->secret_start && f->rule < (*best)->rule)))
          continue;
        Best b;
        b.secret_start = fs;
        b.rule = f->rule;
        b.hit.rule_id = rules_[f->rule].def.id;
        b.hit.line = lines_before +
                     std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(f->start), '\n');
        b.hit.match = std::string(f->match);
        b.hit.secret = std::string(f->secret);
        b.hit.entropy = ShannonEntropy(f->secret);
        *best = std::move(b);
      }
    }
  }
  return *best && base + to > (*best)->secret_start + max_back_;
}

}  // namespace tarnwick::secretscan
