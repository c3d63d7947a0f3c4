// The detection engine behind Scanner: rules are regular expressions that
// are only tried near one of their keywords. One pass over the text finds
// keyword occurrences (case-insensitively, or for a few in their case)
// through a hashed table of their first four bytes; each occurrence runs
// its rules over a bounded window around it, so the cost of a scan grows
// with the text and the number of keyword occurrences, never with the
// text times the number of rules.
#ifndef TARNWICK_INTERNAL_SECRETSCAN_ENGINE_H_
#define TARNWICK_INTERNAL_SECRETSCAN_ENGINE_H_

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/secretscan/scanner.h"

namespace tarnwick::secretscan {

struct RuleDef {
  const char* id;
  // RE2 syntax. The whole match is the finding's Match; capture group
  // `secret_group` (0: the whole match) is the secret part.
  std::string pattern;
  // Keywords, in lower case unless `exact_keywords`; the rule is tried
  // only around one of them. The pass over the text stops wherever four
  // bytes of a keyword occur (of a longer keyword, the four least common
  // in prose), so those must be rare in harmless text; a keyword of three
  // bytes names the bytes that may follow it (`keyword_next`), which make
  // its four-byte forms, and a shorter one is none.
  std::vector<std::string> keywords;
  // The bytes that may follow a keyword (in lower case unless
  // `exact_keywords`; empty: any). The rule still sees the text from the
  // keyword's end.
  std::string_view keyword_next = {};
  // The bytes that may follow the blanks after a keyword, when blanks
  // follow it (the sign of an assignment: "KEY = …", not prose's "the key
  // is").
  std::string_view keyword_after_blanks = {};
  int secret_group = 1;
  // Groups secret_group .. secret_group + secret_alternatives - 1 are
  // alternatives of one another (a value in single quotes, in double
  // quotes, bare): the secret is the one that took part in the match.
  int secret_alternatives = 1;
  // A secret part below this entropy is not a finding.
  float min_entropy = 0;
  // Capture group that is the finding's Match (0: the whole match), for
  // rules that need a character of context on either side.
  int match_group = 0;
  // Lower-case secret parts that are known stand-ins, never findings.
  std::vector<std::string> stopwords{};
  // Lower-case words that make a match no finding when what it matched
  // before its secret, or the 16 bytes of its line before it, hold one
  // (the name of a public key, of a hash: "Public key: …").
  std::vector<std::string> name_stopwords{};
  // How far before a keyword's start a match may begin, and how far after
  // it it may end (bytes).
  int back = 0;
  int forward = 256;
  // The window ends at a line break.
  bool single_line = true;
  // Secrets that must hold a digit (generic assignments, where words are
  // common).
  bool needs_digit = false;
  // A cheap test at the keyword's end that must pass before the regex runs.
  bool (*precheck)(std::string_view after_keyword) = nullptr;
  // For secrets with a form of their own, a test of capture group
  // `check_group` (kSecretPart: the secret) that takes the place of the
  // placeholder test: a private key's body holds long runs of one byte,
  // which the placeholder test takes for a stand-in, and any short word,
  // which it takes for a marker.
  bool (*check)(std::string_view group) = nullptr;
  int check_group = 0;
  // The keywords are matched in the case they are written in, for rules
  // whose only fixed bytes are two letters of a case-sensitive encoding
  // (which, case-insensitively, would stop at every second word).
  bool exact_keywords = false;

  static constexpr int kSecretPart = -1;
};

// The default rule set, in the order rules win ties.
const std::vector<RuleDef>& DefaultRules();

// True when the secret part looks like a placeholder ("XXXX", "<your-key>",
// "example", a long run of one character, "[MASKED]").
bool LooksLikePlaceholder(std::string_view secret);

class Engine {
 public:
  // The best finding so far of a scan, in absolute offsets of the scanned
  // text, so that it outlives the piece of text it was found in.
  struct Best {
    size_t secret_start = 0;
    size_t rule = 0;
    ScanHit hit;
  };

  // `vector_pass`: the pass over the text tests eight positions at a time
  // where the CPU can (false: one at a time everywhere, as on a CPU
  // without AVX2).
  static base::Result<std::unique_ptr<Engine>> Build(const std::vector<RuleDef>& defs, bool vector_pass = true);
  std::optional<ScanHit> Detect(std::string_view text) const;

  // Tries the keywords that begin at positions [from, to) of `piece`, a
  // piece of a longer text that starts at offset `base` of it, with
  // `lines_before` line breaks before it. The piece must hold ContextBefore()
  // bytes before `from` (unless it starts the text) and ContextAfter() bytes
  // after `to` (unless it ends the text). Returns true when no keyword at or
  // after `to` can give a better finding than `*best`.
  bool ScanRange(std::string_view piece, size_t from, size_t to, size_t base, int64_t lines_before,
                 std::optional<Best>* best) const;
  // How far a rule may look before and after a keyword's start (found at
  // its anchor, up to max_anchor_ bytes after its start).
  size_t ContextBefore() const { return max_back_ + max_anchor_ + kContextMargin; }
  size_t ContextAfter() const { return max_after_ + kContextMargin; }

 private:
  struct Rule {
    RuleDef def;
    std::shared_ptr<const RE2> re;
  };
  struct Keyword {
    std::string text;
    bool exact = false;
    // Bit per byte that may follow the keyword; all set when any may.
    std::array<uint64_t, 4> next{~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
    std::string next_text;
    // Bit per byte that may follow the blanks after it; none set when
    // blanks are as any other byte.
    std::array<uint64_t, 4> after_blanks{};
    bool has_after_blanks = false;
    // Where the four bytes that route the text to it begin in the keyword.
    uint8_t anchor = 0;
    // The keyword's rules, each with its precheck, so that a keyword
    // whose prechecks fail touches no rule.
    struct KeywordRule {
      uint16_t rule;
      bool (*precheck)(std::string_view after_keyword);
    };
    std::vector<KeywordRule> rules;
  };
  struct Found {
    size_t start = 0;
    size_t rule = 0;
    std::string_view match;
    std::string_view secret;
  };
  // The rule's finding around a keyword, once its precheck has passed.
  std::optional<Found> tryRule(std::string_view text, size_t rule, size_t kw_pos, size_t kw_len) const;
  // The rules of a keyword found at text[i], their prechecks first; a
  // better finding goes to `*best`. Out of line, so that the pass over the
  // text, which mostly finds no keyword at a candidate, stays small.
  [[gnu::noinline]] void runKeyword(std::string_view text, const Keyword& kw, size_t i, size_t base,
                                    int64_t lines_before, std::optional<Best>* best) const;

  std::vector<Rule> rules_;
  std::vector<Keyword> keywords_;
  // Bit per hash of the first four bytes, case folded (Fold4), of some
  // keyword of four bytes or more.
  std::vector<uint64_t> gram4_bits_;
  // The keywords of each four folded bytes that begin one: an open
  // addressing table (a slot with no keywords ends a probe) of the indices
  // gram_keywords_[first .. first + count). A few KiB, so that a candidate
  // costs a cache line or two.
  struct GramSlot {
    uint32_t gram = 0;
    uint16_t first = 0;
    uint16_t count = 0;
  };
  std::vector<GramSlot> slots_;
  int slot_bits_ = 0;
  // A keyword as its four bytes' slot lists it: its first eight bytes (in
  // lower case unless exact) with the bits that fold a letter's case and
  // the lanes it fills, so that a keyword that does not begin there costs
  // one load and one comparison, never a look at the keyword itself.
  struct GramKeyword {
    uint64_t bytes = 0;
    uint64_t fold = 0;
    uint64_t lanes = 0;
    uint16_t keyword = 0;
    uint8_t anchor = 0;
    uint8_t size = 0;
  };
  std::vector<GramKeyword> gram_keywords_;
  // The furthest any rule's match may begin before its keyword.
  size_t max_back_ = 0;
  // The furthest a keyword's anchor lies after its start.
  size_t max_anchor_ = 0;
  // The furthest any rule (its window or its precheck) reads after a
  // keyword's start.
  size_t max_after_ = 0;
  // Bytes past a window that the regex engine may look at (word
  // boundaries, the kept line break).
  static constexpr size_t kContextMargin = 16;
  // Capture groups a rule may use, the whole match included.
  static constexpr int kMaxGroups = 8;
  // Bits of the hash of four bytes: a table of 16 KiB, which stays in the
  // first-level cache.
  static constexpr int kGram4Bits = 17;
  // The pass over the text tests eight positions at a time (the CPU has
  // AVX2).
  bool avx2_ = false;
};

}  // namespace tarnwick::secretscan

#endif  // TARNWICK_INTERNAL_SECRETSCAN_ENGINE_H_
