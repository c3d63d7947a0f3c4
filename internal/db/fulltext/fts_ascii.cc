#include "internal/db/fulltext/fts_ascii.h"

#include <cstring>

namespace tarnwick::db {

namespace {

// The porter tokenizer's stemmer, rule for rule. Its measures read the
// stem as runs of vowels and consonants, where a 'y' counts as a vowel
// after a consonant (and, for the *v* test, anywhere but first).
//
// Where a rule looks at the byte before the last (the rules are chosen by
// it) the stem may be a single byte; that byte is then none of the rules'
// keys, as nothing precedes the token in the tokenizer's buffer but the
// high byte of a pointer.

inline bool IsVowel(char c, bool y_is_vowel) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || (y_is_vowel && c == 'y');
}

// After the first vowel-consonant pair from the start of `stem`, the index
// past it; 0 when there is none. `prev_cons`: whether a consonant precedes.
int GobbleVC(const char* stem, int n, bool prev_cons) {
  bool cons = prev_cons;
  int i = 0;
  for (; i < n; ++i) {
    cons = !IsVowel(stem[i], cons);
    if (!cons) break;
  }
  for (++i; i < n; ++i) {
    cons = !IsVowel(stem[i], cons);
    if (cons) return i + 1;
  }
  return 0;
}

// m > 0
bool MGt0(const char* stem, int n) { return GobbleVC(stem, n, false) != 0; }

// m > 1
bool MGt1(const char* stem, int n) {
  const int k = GobbleVC(stem, n, false);
  return k != 0 && GobbleVC(stem + k, n - k, true) != 0;
}

// m = 1
bool MEq1(const char* stem, int n) {
  const int k = GobbleVC(stem, n, false);
  return k != 0 && GobbleVC(stem + k, n - k, true) == 0;
}

// *o: the stem ends consonant-vowel-consonant, the last not w, x or y.
bool OStar(const char* stem, int n) {
  const char last = stem[n - 1];
  if (last == 'w' || last == 'x' || last == 'y') return false;
  unsigned mask = 0;
  bool cons = false;
  for (int i = 0; i < n; ++i) {
    cons = !IsVowel(stem[i], cons);
    mask = (mask << 1) + (cons ? 1u : 0u);
  }
  return (mask & 7u) == 5u;
}

// m > 1 and (*s or *t)
bool MGt1SorT(const char* stem, int n) { return (stem[n - 1] == 's' || stem[n - 1] == 't') && MGt1(stem, n); }

// *v*: the stem holds a vowel.
bool HasVowel(const char* stem, int n) {
  for (int i = 0; i < n; ++i) {
    if (IsVowel(stem[i], i > 0)) return true;
  }
  return false;
}

using Cond = bool (*)(const char*, int);

// The byte before the last, or 0 before the start.
inline char Penult(const char* buf, int n) { return n >= 2 ? buf[n - 2] : '\0'; }

// Suffixes are a few bytes: compared in place, from their last byte, which
// differs most often.
inline bool EndsWith(const char* buf, int n, const char* suffix, int len) {
  if (n <= len) return false;
  const char* tail = buf + n - len;
  for (int i = len - 1; i >= 0; --i) {
    if (tail[i] != suffix[i]) return false;
  }
  return true;
}

// A rule: when the word is longer than `suffix` and ends with it, and the
// stem before it meets `cond`, the suffix becomes `out`. The rules of one
// step are tried in order up to the first whose suffix matches, whether or
// not its condition holds. Returns whether a suffix matched.
struct Rule {
  const char* suffix;
  int len;
  Cond cond;
  const char* out;
  int out_len;
};

bool Apply(char* buf, int* n, const Rule* rules, int count) {
  for (int i = 0; i < count; ++i) {
    const Rule& r = rules[i];
    if (!EndsWith(buf, *n, r.suffix, r.len)) continue;
    const int stem = *n - r.len;
    if (r.cond(buf, stem)) {
      std::memcpy(buf + stem, r.out, static_cast<size_t>(r.out_len));
      *n = stem + r.out_len;
    }
    return true;
  }
  return false;
}

#define TW_RULE(suffix, cond, out) Rule{suffix, sizeof(suffix) - 1, cond, out, sizeof(out) - 1}
#define TW_APPLY(rules) Apply(buf, n, rules, static_cast<int>(sizeof(rules) / sizeof(rules[0])))

void Step1A(char* buf, int* n) {
  const int k = *n;
  if (buf[k - 1] != 's') return;
  if (buf[k - 2] == 'e') {
    const bool sses_or_ies = (k > 4 && buf[k - 4] == 's' && buf[k - 3] == 's') || (k > 3 && buf[k - 3] == 'i');
    *n = sses_or_ies ? k - 2 : k - 1;
  } else if (buf[k - 2] != 's') {
    *n = k - 1;
  }
}

// Returns whether "ed" or "ing" was taken off.
bool Step1B(char* buf, int* n) {
  const int k = *n;
  switch (Penult(buf, k)) {
    case 'e':
      if (EndsWith(buf, k, "eed", 3)) {
        if (MGt0(buf, k - 3)) *n = k - 1;
      } else if (EndsWith(buf, k, "ed", 2)) {
        if (HasVowel(buf, k - 2)) {
          *n = k - 2;
          return true;
        }
      }
      return false;
    case 'n':
      if (EndsWith(buf, k, "ing", 3) && HasVowel(buf, k - 3)) {
        *n = k - 3;
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool Always(const char*, int) { return true; }

// Returns whether "at", "bl" or "iz" became "ate", "ble" or "ize".
bool Step1B2(char* buf, int* n) {
  static const Rule kA[] = {TW_RULE("at", Always, "ate")};
  static const Rule kB[] = {TW_RULE("bl", Always, "ble")};
  static const Rule kI[] = {TW_RULE("iz", Always, "ize")};
  switch (Penult(buf, *n)) {
    case 'a':
      return TW_APPLY(kA);
    case 'b':
      return TW_APPLY(kB);
    case 'i':
      return TW_APPLY(kI);
    default:
      return false;
  }
}

void Step2(char* buf, int* n) {
  static const Rule kA[] = {TW_RULE("ational", MGt0, "ate"), TW_RULE("tional", MGt0, "tion")};
  static const Rule kC[] = {TW_RULE("enci", MGt0, "ence"), TW_RULE("anci", MGt0, "ance")};
  static const Rule kE[] = {TW_RULE("izer", MGt0, "ize")};
  static const Rule kG[] = {TW_RULE("logi", MGt0, "log")};
  static const Rule kL[] = {TW_RULE("bli", MGt0, "ble"), TW_RULE("alli", MGt0, "al"),
                            TW_RULE("entli", MGt0, "ent"), TW_RULE("eli", MGt0, "e"),
                            TW_RULE("ousli", MGt0, "ous")};
  static const Rule kO[] = {TW_RULE("ization", MGt0, "ize"), TW_RULE("ation", MGt0, "ate"),
                            TW_RULE("ator", MGt0, "ate")};
  static const Rule kS[] = {TW_RULE("alism", MGt0, "al"), TW_RULE("iveness", MGt0, "ive"),
                            TW_RULE("fulness", MGt0, "ful"), TW_RULE("ousness", MGt0, "ous")};
  static const Rule kT[] = {TW_RULE("aliti", MGt0, "al"), TW_RULE("iviti", MGt0, "ive"),
                            TW_RULE("biliti", MGt0, "ble")};
  switch (Penult(buf, *n)) {
    case 'a':
      TW_APPLY(kA);
      break;
    case 'c':
      TW_APPLY(kC);
      break;
    case 'e':
      TW_APPLY(kE);
      break;
    case 'g':
      TW_APPLY(kG);
      break;
    case 'l':
      TW_APPLY(kL);
      break;
    case 'o':
      TW_APPLY(kO);
      break;
    case 's':
      TW_APPLY(kS);
      break;
    case 't':
      TW_APPLY(kT);
      break;
    default:
      break;
  }
}

void Step3(char* buf, int* n) {
  static const Rule kA[] = {TW_RULE("ical", MGt0, "ic")};
  static const Rule kS[] = {TW_RULE("ness", MGt0, "")};
  static const Rule kT[] = {TW_RULE("icate", MGt0, "ic"), TW_RULE("iciti", MGt0, "ic")};
  static const Rule kU[] = {TW_RULE("ful", MGt0, "")};
  static const Rule kV[] = {TW_RULE("ative", MGt0, "")};
  static const Rule kZ[] = {TW_RULE("alize", MGt0, "al")};
  switch (Penult(buf, *n)) {
    case 'a':
      TW_APPLY(kA);
      break;
    case 's':
      TW_APPLY(kS);
      break;
    case 't':
      TW_APPLY(kT);
      break;
    case 'u':
      TW_APPLY(kU);
      break;
    case 'v':
      TW_APPLY(kV);
      break;
    case 'z':
      TW_APPLY(kZ);
      break;
    default:
      break;
  }
}

void Step4(char* buf, int* n) {
  static const Rule kA[] = {TW_RULE("al", MGt1, "")};
  static const Rule kC[] = {TW_RULE("ance", MGt1, ""), TW_RULE("ence", MGt1, "")};
  static const Rule kE[] = {TW_RULE("er", MGt1, "")};
  static const Rule kI[] = {TW_RULE("ic", MGt1, "")};
  static const Rule kL[] = {TW_RULE("able", MGt1, ""), TW_RULE("ible", MGt1, "")};
  static const Rule kN[] = {TW_RULE("ant", MGt1, ""), TW_RULE("ement", MGt1, ""), TW_RULE("ment", MGt1, ""),
                            TW_RULE("ent", MGt1, "")};
  static const Rule kO[] = {TW_RULE("ion", MGt1SorT, ""), TW_RULE("ou", MGt1, "")};
  static const Rule kS[] = {TW_RULE("ism", MGt1, "")};
  static const Rule kT[] = {TW_RULE("ate", MGt1, ""), TW_RULE("iti", MGt1, "")};
  static const Rule kU[] = {TW_RULE("ous", MGt1, "")};
  static const Rule kV[] = {TW_RULE("ive", MGt1, "")};
  static const Rule kZ[] = {TW_RULE("ize", MGt1, "")};
  switch (Penult(buf, *n)) {
    case 'a':
      TW_APPLY(kA);
      break;
    case 'c':
      TW_APPLY(kC);
      break;
    case 'e':
      TW_APPLY(kE);
      break;
    case 'i':
      TW_APPLY(kI);
      break;
    case 'l':
      TW_APPLY(kL);
      break;
    case 'n':
      TW_APPLY(kN);
      break;
    case 'o':
      TW_APPLY(kO);
      break;
    case 's':
      TW_APPLY(kS);
      break;
    case 't':
      TW_APPLY(kT);
      break;
    case 'u':
      TW_APPLY(kU);
      break;
    case 'v':
      TW_APPLY(kV);
      break;
    case 'z':
      TW_APPLY(kZ);
      break;
    default:
      break;
  }
}

#undef TW_APPLY
#undef TW_RULE

}  // namespace

int FtsPorterStem(char* buf, int len) {
  int nbuf = len;
  int* n = &nbuf;
  Step1A(buf, n);
  if (Step1B(buf, n) && !Step1B2(buf, n)) {
    const char c = buf[nbuf - 1];
    if (!IsVowel(c, false) && c != 'l' && c != 's' && c != 'z' && c == Penult(buf, nbuf)) {
      --nbuf;
    } else if (MEq1(buf, nbuf) && OStar(buf, nbuf)) {
      buf[nbuf++] = 'e';
    }
  }
  // Step 1C.
  if (buf[nbuf - 1] == 'y' && HasVowel(buf, nbuf - 1)) buf[nbuf - 1] = 'i';
  Step2(buf, n);
  Step3(buf, n);
  Step4(buf, n);
  // Step 5a.
  if (buf[nbuf - 1] == 'e' &&
      (MGt1(buf, nbuf - 1) || (MEq1(buf, nbuf - 1) && !OStar(buf, nbuf - 1)))) {
    --nbuf;
  }
  // Step 5b.
  if (nbuf > 1 && buf[nbuf - 1] == 'l' && buf[nbuf - 2] == 'l' && MGt1(buf, nbuf - 1)) --nbuf;
  return nbuf;
}

}  // namespace tarnwick::db
