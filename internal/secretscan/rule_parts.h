// What the tables of the default rule set share: the tests a rule runs
// before and after its regex, the parts of patterns that the provider-named
// and generic assignment rules are made of, and one function per family
// that appends the family's rules. Only the rule tables include it.
//
// The rule set is data: a family's table holds one row per credential
// form, and a row says what the form looks like (keywords, pattern or the
// value's alphabet and length, entropy floor, stand-ins); the code here
// turns rows into rules.
#ifndef TARNWICK_INTERNAL_SECRETSCAN_RULE_PARTS_H_
#define TARNWICK_INTERNAL_SECRETSCAN_RULE_PARTS_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/secretscan/engine.h"

namespace tarnwick::secretscan::rules {

// The families, in the order their rules win a tie at one position: a
// key or a token with a form of its own before a value known by its name,
// before a configuration file's or a command's password, before the
// generic assignment.
void AddPrivateKeyRules(std::vector<RuleDef>* out);
void AddPrefixedTokenRules(std::vector<RuleDef>* out);
void AddProviderNamedRules(std::vector<RuleDef>* out);
void AddConfigRules(std::vector<RuleDef>* out);
void AddPasswordFlagRules(std::vector<RuleDef>* out);
void AddGenericRules(std::vector<RuleDef>* out);

// Keywords made of `stem` and one byte of `next` after it, for a stem too
// short or too common to be a keyword of its own ("pat" of "pat…" tokens
// stops at every "path"; "pat" followed by a letter or digit of the
// token's alphabet does too, but costs the pass nothing as a four-byte
// keyword). Case-insensitive keywords take `next` in lower case.
std::vector<std::string> StemThen(std::string_view stem, std::string_view next);

// Byte classes for StemThen.
inline constexpr std::string_view kAlnumBytes =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kBase64UrlBytes =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
// What may follow a word of a name: the rest of the name, the quote or
// bracket that closes it, a line break and the signs of an assignment or
// a call (both cases of letters, for keywords matched in their case:
// "merakiApiKey"); not a blank, after which prose goes on ("the token
// is").
inline constexpr std::string_view kAfterNameWord =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-\"'`\\\r\n:=,>?|]()";
// What may follow a word of a name and blanks in an assignment: a sign or
// a quote.
inline constexpr std::string_view kAfterNameBlank = "=:,>?|\"'`";

// `rule` with `words` for keywords, each followed by a byte of
// kAfterNameWord or by blanks and a byte of kAfterNameBlank; prose that
// names the word is routed to none. With a `flag_precheck`, again: each
// word after a "-" (a long flag's name, "--api-key …", after which a blank
// is the sign), with that precheck.
void AddNameWordRules(const RuleDef& rule, const std::vector<std::string>& words, std::vector<RuleDef>* out,
                      bool (*flag_precheck)(std::string_view) = nullptr);

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline bool IsBackslash(char c) { return c == '\\'; }
inline bool IsQuote(char c) { return c == '"' || c == '\''; }
inline bool IsQuoteOrBackslash(char c) { return IsQuote(c) || IsBackslash(c); }
inline bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
inline bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// A byte of a name: letters, digits, "_", "." and "-" (a table, for the
// prechecks that skip names at every keyword).
inline constexpr auto kNameBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  return t;
}();
inline bool IsNameByte(char c) { return kNameBytes[static_cast<unsigned char>(c)]; }
bool IsBase64Byte(char c);
bool HasWordAt(std::string_view s, size_t i, std::string_view lower_word);

// Skips, from `*i`, at most `most` bytes for which `pred` holds.
template <typename Pred>
void SkipWhile(std::string_view s, size_t* i, Pred pred, size_t most) {
  for (size_t k = 0; k < most && *i < s.size() && pred(s[*i]); ++k) ++*i;
}

// Skips, from `*i`, at most `most` quotes, backticks and "]" that close a
// name, with the backslashes that escape them (but not the backslash of
// an escaped line break, "\n").
void SkipClosers(std::string_view s, size_t* i, size_t most);

// Skips, from `*i`, a line break, real or escaped ("\n", "\r\n" as a
// JSON string holds them, with any number of backslashes), then blanks.
void SkipLineBreak(std::string_view s, size_t* i);

// A reference to a value in code rather than a value: dotted names
// ("req.body.password", "user?.password", "Config::PASSWORD",
// "process.env.DB_PASSWORD2"), each part of them a name, not a part of
// a token.
bool LooksLikeMemberAccess(std::string_view v);

// A token that begins with a fixed run of one character (a Twitter bearer
// token's "A"s): the rest is no stand-in.
bool TokenAfterRunLooksReal(std::string_view v);

// A UUID (8-4-4-4-12 hex digits), an id far more often than a secret.
bool IsUuid(std::string_view v);

// The value of a client's password flag (mysql -p, sshpass -p): no stand-in
// and no variable ("$MYSQL_PWD", "${PW}", "%PW%").
bool FlagPasswordLooksReal(std::string_view v);

// A bare value given to a password's name (or to a password flag, or a
// .netrc "password") that reads as a password: FlagPasswordLooksReal, some
// ASCII letter or digit, and a digit or a sign other than "_", "-" and "."
// (a word alone is prose or a variable: "password: required",
// "password=password", "password: string;"), and no reference to a value
// in code.
bool BarePasswordLooksReal(std::string_view v);

// ---- Assignments to a name: the parts of the provider-named and generic
// rules. A name, an assignment sign, maybe a nested key, then the value as
// the wrappings people paste write them: shell and `export`, .env,
// Dockerfile ENV, YAML, JSON (also inside a JSON string, its quotes
// escaped), TOML, INI and properties, code (`x = "…"`, `x := "…"`,
// `$x = '…'`, `"x" => "…"`), a Kubernetes env entry (`- name: X` then
// `value: …`), and long command-line flags (`--x-key …`, `--x-key=…`).

// The rest of a name after its word: letters, digits, "_", ".", "-"
// (`SENTRY_AUTH_TOKEN`, `ALIBABA_CLOUD_ACCESS_KEY_SECRET`).
inline constexpr std::string_view kNameRest = R"([\w.\-]{0,30})";
// From the end of a name to where its value begins.
extern const std::string kAssignment;
// The same without a nested key and on the name's line: the generic
// rule's, whose names are common words.
extern const std::string kDirectAssignment;
// A Kubernetes env entry's value below its name (`- name: X`, then
// `value: …`).
extern const std::string kEnvEntryValue;
// The same after a flag's name ("--newrelic-key …") or Dockerfile's ENV
// ("ENV SENTRY_TOKEN …"): a sign, or only blanks.
extern const std::string kBlankAssignment;
// What ends a value: a quote, a blank, a separator or bracket of the
// wrapping, an escape, the end of the text.
inline constexpr std::string_view kValueEnd = R"((?:[\x60'"\s;<>,)\]}&|\\]|$))";

// A value known by the name it is given: a row of the provider-named
// table. The rule finds `value` (RE2, no capture group) assigned, in any
// wrapping above, to a name that holds one of `names` (in any case, or as
// written when `exact_names`; a "-" or "_" in one stands for any
// separator or none), followed by at most 30 more name bytes
// that hold `also` (RE2, any case) when there is one.
struct NamedValue {
  const char* id;
  std::vector<std::string> names;
  const char* value;
  float min_entropy = 3.0f;
  bool exact_names = false;
  const char* also = nullptr;
  // Words of a name that hold an id, not a credential (RuleDef's
  // name_stopwords).
  std::vector<std::string> name_stopwords = {};
  // Takes the place of the placeholder test, for values with a fixed run
  // of one character (Dropbox's "AAAAAAAAAA", a Twitter bearer token's
  // leading "A"s).
  bool (*check)(std::string_view value) = nullptr;
};
void AddNamedRules(const NamedValue& row, std::vector<RuleDef>* out);

// A secret that is a file's whole content (Rails' config/master.key,
// Vault's ~/.vault-token): `value` (RE2, no capture group) written to the
// file (`echo … > FILE`) or read from it, up to 1,000 bytes after a
// mention of the file (`cat FILE` and its output, a tool's record of it).
// `file` is RE2, `keyword` its rarest stretch.
void AddFileContentRules(const char* id, const char* file, std::string keyword, const char* value,
                         std::vector<RuleDef>* out);

// After a name's word: the rest of the name, the sign of an assignment
// (or, when `loose`, a nested key or a call's argument) and at least
// `min_value` bytes of a value. Mentions of the word in prose ("sentry is
// set up", "the api docs") stop here, before any regex runs.
bool AssignmentAhead(std::string_view after_word, size_t min_value, bool loose);

// After a word in a long flag's name ("--sentry-key …"): the rest of the
// name, "=" or blanks and at least `min_value` bytes of a value.
bool FlagValueAhead(std::string_view after_word, size_t min_value);

}  // namespace tarnwick::secretscan::rules

#endif  // TARNWICK_INTERNAL_SECRETSCAN_RULE_PARTS_H_
