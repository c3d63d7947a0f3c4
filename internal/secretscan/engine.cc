#include "internal/secretscan/engine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

#include <immintrin.h>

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

// How many blanks may stand between a keyword and the byte after them
// (a column of aligned assignments pads the names).
constexpr size_t kMaxAlignment = 40;

// How far before a match a rule's name stopwords are looked for.
constexpr size_t kNameContext = 16;

// True when `text` holds `lower_word` in any case.
bool ContainsLower(std::string_view text, std::string_view lower_word) {
  if (lower_word.empty() || text.size() < lower_word.size()) return false;
  for (size_t i = 0; i + lower_word.size() <= text.size(); ++i) {
    if (EqualsLower(reinterpret_cast<const unsigned char*>(text.data() + i), lower_word)) return true;
  }
  return false;
}

bool isStopword(const RuleDef& def, std::string_view secret) {
  for (const std::string& w : def.stopwords) {
    if (w.size() != secret.size()) continue;
    if (EqualsLower(reinterpret_cast<const unsigned char*>(secret.data()), w)) return true;
  }
  return false;
}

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

// Four bytes of the text (or of a keyword) with every ASCII letter in
// lower case, as they are loaded; other bytes change too ('\n' reads as
// '*'), which only adds a candidate that the keyword's comparison drops.
inline uint32_t Fold4(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v | 0x20202020u;
}

template <int kBits>
inline uint32_t Hash4(uint32_t folded) {
  return (folded * 0x9E3779B1u) >> (32 - kBits);
}

// The slot of four folded bytes in the table of keywords by their first
// four bytes (another hash than the bit table's, so that the bits' own
// collisions spread over the slots).
inline size_t SlotOf(uint32_t folded, int bits) { return (folded * 0x85EBCA6Bu) >> (32 - bits); }

// How common a byte is in English prose and code, roughly: letters by
// their frequency in English text (per mille), blanks the most common.
int ByteCommonness(unsigned char c) {
  static constexpr int kLetters[26] = {82, 15, 28, 43, 127, 22, 20, 61, 70, 2,  8, 40, 24,
                                       67, 75, 19, 1,  60,  63, 91, 28, 10, 24, 2, 20, 1};
  c = kLower[c];
  if (c >= 'a' && c <= 'z') return kLetters[c - 'a'];
  if (c == ' ' || c == '\t' || c == '\n') return 150;
  if (c == '.' || c == '"') return 40;
  if (c == '_' || c == '-' || c == '/' || c == ':') return 30;
  return 10;
}

// The offset of a keyword's four bytes that are least likely in harmless
// text ("nflu" of "confluent", not "conf" of every "config"): the pass over
// the text stops where a keyword's four bytes occur, and checks the rest
// of it there.
uint8_t RarestFour(std::string_view kw) {
  size_t best = 0;
  int best_score = 1 << 30;
  for (size_t o = 0; o + 4 <= kw.size() && o < 256; ++o) {
    int score = 0;
    for (size_t k = 0; k < 4; ++k) score += ByteCommonness(static_cast<unsigned char>(kw[o + k]));
    if (score < best_score) {
      best_score = score;
      best = o;
    }
  }
  return static_cast<uint8_t>(best);
}

inline bool BitSet(const uint64_t* bits, uint32_t i) { return (bits[i >> 6] >> (i & 63) & 1) != 0; }

// Positions that may begin a keyword: their four bytes, case folded, have
// their hash's bit in `bits`. The block [i, i + 60) of the text (or up to
// `to`) is tested with no branch on what it holds, bit k of the result
// for position i + k, so that a candidate, which keyword-heavy text has
// every dozen bytes, costs no mispredicted jump out of the pass: one load
// of eight bytes gives five positions, each position's four as Fold4
// loads them (the four bytes at each position up to `to` are in the text,
// so these eight are).
constexpr size_t kBlock = 40;

template <int kBits>
inline uint64_t CandidateMask(const unsigned char* p, size_t i, size_t to, const uint64_t* bits) {
  static_assert(std::endian::native == std::endian::little);
  uint64_t mask = 0;
  if (i + kBlock <= to) {
    for (size_t k = 0; k < kBlock; k += 5) {
      uint64_t v;
      std::memcpy(&v, p + i + k, 8);
      v |= 0x2020202020202020u;
      for (size_t j = 0; j < 5; ++j) {
        const uint32_t h = Hash4<kBits>(static_cast<uint32_t>(v >> (8 * j)));
        mask |= ((bits[h >> 6] >> (h & 63)) & 1) << (k + j);
      }
    }
    return mask;
  }
  for (size_t k = 0; i + k < to; ++k) {
    const uint32_t h = Hash4<kBits>(Fold4(p + i + k));
    mask |= ((bits[h >> 6] >> (h & 63)) & 1) << k;
  }
  return mask;
}

// CandidateMask eight positions at a time, with AVX2: the eight positions'
// four bytes from one load of sixteen, their hashes in one multiplication
// and their bits in one gather. The block's sixteen-byte loads need eight
// bytes past it, so a block nearer `to` takes the scalar pass.
template <int kBits>
[[gnu::target("avx2")]] uint64_t CandidateMaskAvx2(const unsigned char* p, size_t i, size_t to,
                                                    const uint64_t* bits) {
  if (i + kBlock + 8 > to) return CandidateMask<kBits>(p, i, to, bits);
  // Bytes k .. k + 3 into 32-bit lane k, for k of 0 .. 3 in the low half
  // and 4 .. 7 in the high one.
  const __m256i windows = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6,  //
                                           4, 5, 6, 7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8, 9, 10);
  const __m256i fold = _mm256_set1_epi32(0x20202020);
  const __m256i mul = _mm256_set1_epi32(static_cast<int>(0x9E3779B1u));
  const __m256i low5 = _mm256_set1_epi32(31);
  const __m256i one = _mm256_set1_epi32(1);
  const auto* words = reinterpret_cast<const int*>(bits);
  uint64_t mask = 0;
  for (size_t k = 0; k < kBlock; k += 8) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k));
    __m256i v = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(raw), windows);
    v = _mm256_or_si256(v, fold);
    const __m256i h = _mm256_srli_epi32(_mm256_mullo_epi32(v, mul), 32 - kBits);
    const __m256i word = _mm256_i32gather_epi32(words, _mm256_srli_epi32(h, 5), 4);
    const __m256i bit = _mm256_and_si256(_mm256_srlv_epi32(word, _mm256_and_si256(h, low5)), one);
    const int set = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(bit, one)));
    mask |= static_cast<uint64_t>(static_cast<unsigned>(set)) << k;
  }
  return mask;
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
      "***", "....", "example", "placeholder", "your_",    "your-", "yourkey",  "<",      ">",
      "${",  "{{",   "%(",      "%{",          "redacted", "dummy", "changeme", "insert", "replace"};
  for (std::string_view m : kMarkers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  // A variable of Windows' shell or a template ("%DB_PASSWORD%").
  if (lower.size() > 2 && lower.front() == '%' && lower.back() == '%' &&
      std::all_of(lower.begin() + 1, lower.end() - 1,
                  [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; })) {
    return true;
  }
  // "XXXX" or "xxxx", not a random token's "xXxx".
  if (secret.find("xxxx") != std::string_view::npos || secret.find("XXXX") != std::string_view::npos)
    return true;
  // A redaction mark in brackets ("[MASKED]", "[hidden]").
  if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']' &&
      std::all_of(lower.begin() + 1, lower.end() - 1,
                  [](char c) { return (c >= 'a' && c <= 'z') || c == ' ' || c == '_' || c == '-'; })) {
    return true;
  }
  // A run of one character ("000000", "aaaaaa"): six or more in a row,
  // or in a long value, a quarter of it (a long random token holds six
  // of one hex digit in a row now and then).
  const size_t long_run = std::max<size_t>(6, lower.size() / 4);
  size_t run = 1;
  for (size_t i = 1; i < lower.size(); ++i) {
    run = lower[i] == lower[i - 1] ? run + 1 : 1;
    if (run >= long_run) return true;
  }
  return false;
}

base::Result<std::unique_ptr<Engine>> Engine::Build(const std::vector<RuleDef>& defs, bool vector_pass) {
  auto e = std::unique_ptr<Engine>(new Engine());
  __builtin_cpu_init();
  e->avx2_ = vector_pass && __builtin_cpu_supports("avx2") != 0;
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(64 << 20);
  // Keyword indices by text, case and following bytes.
  std::map<std::tuple<std::string, bool, std::string, std::string>, size_t> index;
  // Rules that differ only in their keywords share their compiled pattern.
  std::map<std::string, std::shared_ptr<const RE2>> compiled;
  for (const RuleDef& def : defs) {
    std::shared_ptr<const RE2>& re = compiled[def.pattern];
    if (re == nullptr) re = std::make_shared<const RE2>(def.pattern, opts);
    if (!re->ok()) return base::Errorf("compiling rule {}: {}", def.id, re->error());
    const int last_secret = def.secret_group + std::max(def.secret_alternatives, 1) - 1;
    const int top_group = std::max({last_secret, def.match_group, def.check_group});
    if (top_group > re->NumberOfCapturingGroups() || top_group >= kMaxGroups) {
      return base::Errorf("rule {}: no capture group {}", def.id, top_group);
    }
    if (def.keywords.empty()) return base::Errorf("rule {}: no keywords", def.id);
    const auto rule_index = static_cast<uint16_t>(e->rules_.size());
    for (const std::string& kw : def.keywords) {
      const std::string_view next = def.keyword_next;
      if (kw.size() < 3 || (kw.size() == 3 && next.empty())) {
        return base::Errorf("rule {}: keyword {:?} shorter than four bytes names no bytes that follow it",
                            def.id, kw);
      }
      const auto key =
          std::make_tuple(kw, def.exact_keywords, std::string(next), std::string(def.keyword_after_blanks));
      auto [it, added] = index.try_emplace(key, e->keywords_.size());
      if (added) {
        Keyword k;
        k.text = kw;
        k.exact = def.exact_keywords;
        k.anchor = kw.size() >= 4 ? RarestFour(kw) : 0;
        e->max_anchor_ = std::max<size_t>(e->max_anchor_, k.anchor);
        auto set_bytes = [&](std::string_view bytes, std::array<uint64_t, 4>* bits) {
          bits->fill(0);
          for (char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            (*bits)[b >> 6] |= uint64_t{1} << (b & 63);
            if (!def.exact_keywords) {
              const auto u = static_cast<unsigned char>(std::toupper(b));
              (*bits)[u >> 6] |= uint64_t{1} << (u & 63);
            }
          }
        };
        if (!next.empty()) {
          k.next_text = std::string(next);
          // Blanks that the bytes after them may follow open four-byte forms
          // of a keyword of three bytes too.
          if (!def.keyword_after_blanks.empty()) k.next_text += " \t";
          set_bytes(next, &k.next);
        }
        if (!def.keyword_after_blanks.empty()) {
          set_bytes(def.keyword_after_blanks, &k.after_blanks);
          k.has_after_blanks = true;
        }
        e->keywords_.push_back(std::move(k));
      }
      e->keywords_[it->second].rules.push_back({rule_index, def.precheck});
    }
    e->max_back_ = std::max(e->max_back_, static_cast<size_t>(def.back));
    size_t longest_kw = 0;
    for (const std::string& kw : def.keywords) longest_kw = std::max(longest_kw, kw.size());
    e->max_after_ = std::max(e->max_after_, longest_kw + std::max<size_t>(def.forward, kPrecheckSpan));
    e->rules_.push_back(Rule{def, re});
  }
  // Keyword indices by their first four bytes, case folded.
  std::map<uint32_t, std::vector<uint16_t>> grams;
  for (size_t k = 0; k < e->keywords_.size(); ++k) {
    const Keyword& kw = e->keywords_[k];
    const auto* bytes = reinterpret_cast<const unsigned char*>(kw.text.data());
    auto add = [&](const unsigned char* four) {
      std::vector<uint16_t>& list = grams[Fold4(four)];
      if (list.empty() || list.back() != k) list.push_back(static_cast<uint16_t>(k));
    };
    if (kw.text.size() >= 4) {
      add(bytes + kw.anchor);
      continue;
    }
    // Every byte that may follow a keyword of three bytes gives it a
    // four-byte form.
    unsigned char four[4] = {bytes[0], bytes[1], bytes[2], 0};
    for (char c : kw.next_text) {
      four[3] = static_cast<unsigned char>(c);
      add(four);
    }
  }
  e->gram4_bits_.assign((size_t{1} << kGram4Bits) / 64, 0);
  int slot_bits = 10;
  while ((size_t{1} << slot_bits) < 4 * grams.size()) ++slot_bits;
  e->slot_bits_ = slot_bits;
  e->slots_.assign(size_t{1} << slot_bits, GramSlot{});
  const size_t mask = e->slots_.size() - 1;
  for (const auto& [gram, list] : grams) {
    const uint32_t h = Hash4<kGram4Bits>(gram);
    e->gram4_bits_[h >> 6] |= uint64_t{1} << (h & 63);
    size_t slot = SlotOf(gram, slot_bits);
    while (e->slots_[slot].count != 0) slot = (slot + 1) & mask;
    if (e->gram_keywords_.size() + list.size() > 0xffff) return base::Errorf("too many keywords");
    e->slots_[slot] =
        GramSlot{gram, static_cast<uint16_t>(e->gram_keywords_.size()), static_cast<uint16_t>(list.size())};
    for (uint16_t k : list) {
      const Keyword& kw = e->keywords_[k];
      GramKeyword g;
      g.keyword = k;
      g.anchor = kw.anchor;
      g.size = static_cast<uint8_t>(std::min<size_t>(kw.text.size(), 255));
      for (size_t b = 0; b < 8 && b < kw.text.size(); ++b) {
        const auto c = static_cast<unsigned char>(kw.text[b]);
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const uint64_t folded = !kw.exact && letter ? (c | 0x20u) : c;
        g.bytes |= folded << (8 * b);
        if (!kw.exact && letter) g.fold |= uint64_t{0x20} << (8 * b);
        g.lanes |= uint64_t{0xff} << (8 * b);
      }
      e->gram_keywords_.push_back(g);
    }
  }
  return e;
}

std::optional<Engine::Found> Engine::tryRule(std::string_view text, size_t r, size_t kw_pos,
                                             size_t kw_len) const {
  const Rule& rule = rules_[r];
  const RuleDef& def = rule.def;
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
  const int ngroups = std::max({def.secret_group + alternatives - 1, def.match_group, def.check_group}) + 1;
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
    // What the match holds before its secret, and the few bytes of its
    // line before the match ("Public key: …" names a public key).
    size_t context = start;
    while (context > begin && start - context < kNameContext && text[context - 1] != '\n') --context;
    const std::string_view before_secret =
        sv.data() > text.data() + context
            ? text.substr(context, static_cast<size_t>(sv.data() - text.data()) - context)
            : std::string_view();
    const bool named_off = std::any_of(def.name_stopwords.begin(), def.name_stopwords.end(),
                                       [&](const std::string& w) { return ContainsLower(before_secret, w); });
    if (!sv.empty() && plausible && !named_off && !isStopword(def, sv) &&
        ShannonEntropy(sv) >= def.min_entropy && (!def.needs_digit || has_digit)) {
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

void Engine::runKeyword(std::string_view text, const Keyword& kw, size_t i, size_t base, int64_t lines_before,
                        std::optional<Best>* best) const {
  const size_t len = kw.text.size();
  // Rules of one keyword often share their precheck (a provider's
  // values of one length): it runs once for them.
  bool (*last_precheck)(std::string_view) = nullptr;
  bool last_passed = false;
  for (const auto [r, precheck] : kw.rules) {
    if (precheck != nullptr) {
      if (precheck != last_precheck) {
        last_precheck = precheck;
        last_passed = precheck(text.substr(i + len, kPrecheckSpan));
      }
      if (!last_passed) continue;
    }
    std::optional<Found> f = tryRule(text, r, i, len);
    if (!f) continue;
    // Findings are ordered by where their secret begins, so that a
    // specific rule's token inside a generic assignment is reported as
    // what it is.
    const size_t fs = base + static_cast<size_t>(f->secret.data() - text.data());
    if (*best && !(fs < (*best)->secret_start || (fs == (*best)->secret_start && f->rule < (*best)->rule)))
      continue;
    Best b;
    b.secret_start = fs;
    b.rule = f->rule;
    b.hit.rule_id = rules_[f->rule].def.id;
    b.hit.line =
        lines_before + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(f->start), '\n');
    b.hit.match = std::string(f->match);
    b.hit.secret = std::string(f->secret);
    b.hit.entropy = ShannonEntropy(f->secret);
    *best = std::move(b);
  }
}

bool Engine::ScanRange(std::string_view text, size_t from, size_t to, size_t base, int64_t lines_before,
                       std::optional<Best>* best) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const uint64_t* bits = gram4_bits_.data();
  // A keyword whose anchor (its four bytes that the table holds) is at
  // `at`.
  auto try_keyword = [&](size_t at, const GramKeyword& g) {
    if (at < g.anchor) return;
    const size_t i = at - g.anchor;
    if (n - i < g.size) return;
    // The keyword's first eight bytes, where the text holds eight: a
    // letter's case bit is set on both sides, other bytes compare as they
    // are, so this is the keyword's whole comparison up to eight bytes.
    if (n - i >= 8) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      if (((v | g.fold) & g.lanes) != g.bytes) return;
    }
    const Keyword& kw = keywords_[g.keyword];
    const size_t len = kw.text.size();
    if (len > 8 || n - i < 8) {
      if (kw.exact ? std::memcmp(p + i, kw.text.data(), len) != 0 : !EqualsLower(p + i, kw.text)) return;
    }
    if (!kw.next_text.empty() && (n - i == len || !BitSet(kw.next.data(), p[i + len]))) {
      // Blanks, then a byte that may follow them.
      if (!kw.has_after_blanks || n - i == len) return;
      size_t b = i + len;
      for (size_t most = b + kMaxAlignment; b < n && b < most && (p[b] == ' ' || p[b] == '\t');) ++b;
      if (b == i + len || b == n || !BitSet(kw.after_blanks.data(), p[b])) return;
    }
    runKeyword(text, kw, i, base, lines_before, best);
  };
  // Four bytes are read at each position, so the last three of the text
  // begin no keyword.
  to = std::min(to, n >= 4 ? n - 3 : 0);
  // Held in locals: a finding written through `best` would otherwise make
  // the compiler reload them at every candidate.
  const GramSlot* const slots = slots_.data();
  const GramKeyword* const gram_keywords = gram_keywords_.data();
  const size_t mask = slots_.size() - 1;
  const int slot_bits = slot_bits_;
  for (size_t block = from; block < to; block += kBlock) {
    const uint64_t candidates =
        avx2_ ? CandidateMaskAvx2<kGram4Bits>(p, block, to, bits) : CandidateMask<kGram4Bits>(p, block, to, bits);
    for (uint64_t m = candidates; m != 0; m &= m - 1) {
      const size_t i = block + static_cast<size_t>(std::countr_zero(m));
      // A finding can still be beaten by one whose secret begins before its
      // own, which only a keyword at most max_back_ bytes later can give
      // (and its anchor max_anchor_ bytes after its start).
      if (*best && base + i > (*best)->secret_start + max_back_ + max_anchor_) return true;
      // The keywords of these four bytes, if the bit was none of another's.
      const uint32_t gram = Fold4(p + i);
      for (size_t slot = SlotOf(gram, slot_bits); slots[slot].count != 0; slot = (slot + 1) & mask) {
        if (slots[slot].gram != gram) continue;
        const uint32_t first = slots[slot].first, last = first + slots[slot].count;
        for (uint32_t j = first; j < last; ++j) try_keyword(i, gram_keywords[j]);
        break;
      }
    }
  }
  return *best && base + to > (*best)->secret_start + max_back_ + max_anchor_;
}

}  // namespace tarnwick::secretscan
