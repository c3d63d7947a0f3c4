#include "internal/secretscan/rule_parts.h"

#include <algorithm>
#include <cctype>

namespace tarnwick::secretscan::rules {

namespace {

// A quote of a name or value (a backtick too) or the backslash that
// escapes one.
bool isQuoteMark(char c) { return IsQuoteOrBackslash(c) || c == '`'; }
bool isSign(char c) { return c == '=' || c == ':' || c == ',' || c == '>' || c == '?' || c == '|'; }

// A byte of a value as the assignment rules' precheck counts it: wider
// than any one rule's alphabet, so that it never refuses a rule's value.
bool isValueByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '+' || c == '/' || c == '=' || c == '.' || c == '~' || c == '%' || c == ':' || c == '|';
}

}  // namespace

void SkipClosers(std::string_view s, size_t* i, size_t most) {
  for (size_t k = 0; k < most && *i < s.size(); ++k) {
    const char c = s[*i];
    if (c == '\\') {
      size_t j = *i;
      SkipWhile(s, &j, IsBackslash, 8);
      if (j < s.size() && (s[j] == 'n' || s[j] == 'r' || s[j] == 't')) return;
    } else if (!(IsQuote(c) || c == '`' || c == ']')) {
      return;
    }
    ++*i;
  }
}

void SkipLineBreak(std::string_view s, size_t* i) {
  for (int k = 0; k < 4 && *i < s.size(); ++k) {
    size_t j = *i;
    SkipWhile(
        s, &j, [](char c) { return c == '\\'; }, 4);
    if (j < s.size() && (s[j] == '\n' || s[j] == '\r')) {
      *i = j + 1;
    } else if (j > *i && j < s.size() && (s[j] == 'n' || s[j] == 'r')) {
      *i = j + 1;
    } else {
      break;
    }
  }
  SkipWhile(s, i, IsBlank, 12);
}

namespace {

// At least `min` value bytes from `i`, after quotes (or the text ends
// first: the rule's own window decides then).
bool valueAt(std::string_view s, size_t i, size_t min) {
  SkipWhile(s, &i, isQuoteMark, 4);
  SkipWhile(s, &i, IsBlank, 2);
  size_t run = i;
  SkipWhile(s, &run, isValueByte, min);
  return run - i >= min || run == s.size();
}

}  // namespace

std::vector<std::string> StemThen(std::string_view stem, std::string_view next) {
  std::vector<std::string> out;
  for (char c : next) out.push_back(std::string(stem) + c);
  return out;
}

bool IsBase64Byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

bool HasWordAt(std::string_view s, size_t i, std::string_view lower_word) {
  if (s.size() - std::min(i, s.size()) < lower_word.size()) return false;
  for (size_t k = 0; k < lower_word.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower_word[k]) return false;
  }
  return true;
}

bool LooksLikeMemberAccess(std::string_view v) {
  auto ident_start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto ident = [&](char c) { return ident_start(c) || digit(c); };
  size_t i = 0, parts = 0;
  while (i < v.size()) {
    if (!ident_start(v[i])) return false;
    // A name in code has few digits among its letters, and words in it
    // ("s3Bucket", "oauth2Token", "PASSWORD2"); a token cut by dots has
    // digits all through and no words ("zBUgtGRSi6CLL.msmH3M6zx…",
    // "Qs5K6.n1SP117").
    int digit_then_letter = 0;
    size_t lower_run = 0, longest_lower = 0;
    bool has_digit = false, has_upper = false, has_lower = false;
    const size_t start = i;
    while (i < v.size() && ident(v[i])) {
      const char c = v[i];
      if (i > start && digit(v[i - 1]) && !digit(c)) ++digit_then_letter;
      lower_run = c >= 'a' && c <= 'z' ? lower_run + 1 : 0;
      longest_lower = std::max(longest_lower, lower_run);
      has_digit = has_digit || digit(c);
      has_upper = has_upper || (c >= 'A' && c <= 'Z');
      has_lower = has_lower || (c >= 'a' && c <= 'z');
      ++i;
    }
    if (digit_then_letter >= 2 || (has_digit && has_upper && has_lower && longest_lower < 3)) return false;
    ++parts;
    if (i == v.size()) break;
    if (v[i] == '?' || v[i] == '!') ++i;
    if (v.substr(i, 2) == "::" || v.substr(i, 2) == "->") {
      i += 2;
    } else if (i < v.size() && v[i] == '.') {
      ++i;
    } else {
      return false;
    }
    if (i == v.size()) return false;
  }
  return parts >= 2;
}

bool TokenAfterRunLooksReal(std::string_view v) {
  if (v.empty()) return false;
  v.remove_prefix(std::min(v.find_first_not_of(v[0]), v.size()));
  return !v.empty() && !LooksLikePlaceholder(v);
}

bool IsUuid(std::string_view v) {
  if (v.size() != 36) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? v[i] != '-' : !std::isxdigit(static_cast<unsigned char>(v[i]))) return false;
  }
  return true;
}

bool FlagPasswordLooksReal(std::string_view v) {
  // An HTML page (a gist's) writes the quote that opens a variable as an
  // entity, and the bracket of a stand-in.
  for (std::string_view quote : {"&#34;", "&#39;", "&quot;", "&apos;"}) {
    if (v.starts_with(quote)) {
      v.remove_prefix(quote.size());
      break;
    }
  }
  if (v.starts_with("&lt;")) return false;
  // A variable of Windows' shell or a template ("%PGPASSWORD%"); a
  // password may well begin with "%" otherwise.
  if (v.starts_with('%')) {
    size_t i = 1;
    SkipWhile(
        v, &i, [](char c) { return IsAlnum(c) || c == '_'; }, 64);
    if (i > 1 && i < v.size() && v[i] == '%') return false;
  }
  return !v.empty() && v[0] != '$' && v[0] != '<' && v[0] != '{' && !LooksLikePlaceholder(v);
}

bool BarePasswordLooksReal(std::string_view v) {
  if (!FlagPasswordLooksReal(v)) return false;
  // Marks that end a statement or a type are not counted.
  while (!v.empty() && (v.back() == ';' || v.back() == ',' || v.back() == '?' || v.back() == '!')) {
    v.remove_suffix(1);
  }
  bool alnum = false, strong = false;
  for (char c : v) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    alnum = alnum || letter || digit;
    strong = strong || digit || (!letter && c != '_' && c != '-' && c != '.');
  }
  return alnum && strong && !LooksLikeMemberAccess(v);
}

// A quote (maybe escaped) or "]" that closes a name: `"x":`, `\"x\":`,
// `ENV["X"] =`.
#define TW_CLOSE R"((?:\\{0,3}["'\x60])?\]?)"
// A quote that opens a value.
#define TW_OPEN R"((?:\\{0,3}["'\x60])?)"
// A line break, real or escaped, and the indentation after it.
#define TW_BREAK R"((?:(?:\\*\r)?\\*\n[ \t]{0,12}))"

// A nested key: a key name and its sign, after a line break or "{" (JSON,
// YAML) or "(" (a client's constructor: `SentryClient(token="…")`).
#define TW_NESTED_KEY TW_OPEN R"([\w.\-]{1,30})" TW_OPEN R"([ \t]{0,32}[:=][ \t]{0,4})"

const std::string kAssignment =
    // A sign: "=", ":", ":=", "=>", "?=", "||", ",", ">" (and "::" of a
    // few config languages), blanks around it (a column of aligned
    // assignments pads them); then maybe a nested key, as
    // `"sentry": {"token": …}` and YAML's `sentry:` and its indented first
    // line write one.
    R"((?:)" TW_CLOSE R"([ \t]{0,32}(?:=>|:=|\?=|\|\||::|[=:,>])[ \t]{0,4})"
    R"((?:)" TW_BREAK R"(?\{?[ \t]{0,4})" TW_NESTED_KEY R"()?)"
    // A call: `SentryClient(token="…")`, `new Sentry({token: "…"})`.
    R"(|)" TW_CLOSE R"([ \t]{0,4}\([ \t]{0,4}\{?[ \t]{0,4})" TW_NESTED_KEY
    // A line break: an INI section's first key (`[sentry]`, then
    // `token = …`), a Kubernetes env entry's value (`- name: X`, then
    // `value: …`).
    R"(|)" TW_CLOSE R"([ \t]{0,4})" TW_BREAK TW_NESTED_KEY R"())" TW_OPEN;

const std::string kDirectAssignment = TW_CLOSE R"([ \t]{0,32}(?:=>|:=|\?=|\|\||::|[=:,>])[ \t]{0,4})" TW_OPEN;

const std::string kEnvEntryValue =
    TW_CLOSE R"([ \t]{0,4})" TW_BREAK TW_OPEN R"(value)" TW_OPEN R"([ \t]{0,4}:[ \t]{0,4})" TW_OPEN;

const std::string kBlankAssignment = R"((?:[ \t]{1,4}|=))" TW_OPEN;

#undef TW_NESTED_KEY
#undef TW_CLOSE
#undef TW_OPEN
#undef TW_BREAK

void AddNameWordRules(const RuleDef& rule, const std::vector<std::string>& words, std::vector<RuleDef>* out,
                      bool (*flag_precheck)(std::string_view)) {
  RuleDef word = rule;
  word.keywords = words;
  word.keyword_next = kAfterNameWord;
  word.keyword_after_blanks = kAfterNameBlank;
  out->push_back(std::move(word));
  if (flag_precheck == nullptr) return;
  RuleDef flag = rule;
  flag.keywords.clear();
  for (const std::string& w : words) flag.keywords.push_back("-" + w);
  flag.keyword_next = {};
  flag.precheck = flag_precheck;
  out->push_back(std::move(flag));
}

void AddFileContentRules(const char* id, const char* file, std::string keyword, const char* value,
                         std::vector<RuleDef>* out) {
  const std::string v(value), f(file);
  out->push_back({.id = id,
                  .pattern = "(?s)" + f + R"(\b.{0,1000}?(?:^|[^A-Za-z0-9])()" + v + ")(?:[^A-Za-z0-9]|$)",
                  .keywords = {keyword},
                  .min_entropy = 3.0f,
                  .forward = 1100,
                  .single_line = false});
  out->push_back(
      {.id = id,
       .pattern = R"((?m)(?:^|[^A-Za-z0-9])()" + v + R"()(?:[^A-Za-z0-9\n][^\n]{0,100}?)?)" + f + R"(\b)",
       .keywords = {std::move(keyword)},
       .min_entropy = 3.0f,
       .back = 140,
       .forward = 16});
}

bool FlagValueAhead(std::string_view s, size_t min_value) {
  size_t i = 0;
  SkipWhile(s, &i, IsNameByte, 30);
  const size_t name_end = i;
  if (i < s.size() && s[i] == '=') ++i;
  SkipWhile(s, &i, IsBlank, 4);
  return i > name_end && valueAt(s, i, min_value);
}

bool AssignmentAhead(std::string_view s, size_t min_value, bool loose) {
  size_t i = 0;
  SkipWhile(s, &i, IsNameByte, 30);
  SkipClosers(s, &i, 5);
  const size_t closed = i;
  SkipWhile(s, &i, IsBlank, 32);
  // A nested key (only "value", a Kubernetes env entry's, unless `loose`)
  // and its sign, then the value.
  auto nested = [&](size_t k) {
    SkipLineBreak(s, &k);
    if (k < s.size() && s[k] == '{') ++k;
    SkipWhile(s, &k, IsBlank, 4);
    SkipWhile(s, &k, isQuoteMark, 4);
    const size_t key = k;
    SkipWhile(s, &k, IsNameByte, 30);
    if (k == key || (!loose && !HasWordAt(s, key, "value"))) return k >= s.size();
    SkipWhile(s, &k, isQuoteMark, 4);
    SkipWhile(s, &k, IsBlank, 32);
    if (k >= s.size()) return true;
    if (s[k] != ':' && s[k] != '=') return false;
    ++k;
    SkipWhile(s, &k, IsBlank, 4);
    return valueAt(s, k, min_value);
  };
  if (i < s.size() && isSign(s[i])) {
    SkipWhile(s, &i, isSign, 3);
    SkipWhile(s, &i, IsBlank, 4);
    return valueAt(s, i, min_value) || (loose && nested(i));
  }
  if (i >= s.size()) return true;
  if (loose && s[i] == '(') {
    ++i;
    SkipWhile(s, &i, IsBlank, 4);
    return nested(i);
  }
  // A line break: an INI section's key, a Kubernetes env entry's value.
  i = closed;
  SkipWhile(s, &i, IsBlank, 4);
  const size_t line = i;
  SkipLineBreak(s, &i);
  return i > line && nested(line);
}

}  // namespace tarnwick::secretscan::rules
