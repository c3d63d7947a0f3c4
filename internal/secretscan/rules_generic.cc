// Passwords and secrets known only by their names: a password given to a
// password's name (quoted or bare, as shell, .env, YAML, TOML, INI and
// code write it; a Terraform resource's), and the generic assignment of a
// random-looking value to a name that holds a word of secrets ("key",
// "secret", "token", "auth", "credential", "private", "access", "api"…).
// These rules come last: a value with a form of its own is reported as
// what it is.
#include <algorithm>
#include <optional>
#include <string>

#include "internal/base/crypto.h"
#include "internal/secretscan/rule_parts.h"

namespace tarnwick::secretscan::rules {

namespace {

// After a password key word: the rest of the name, an optional quote and
// the separator of an assignment (":", "=", ":=", "=>"). Prose ("the
// password field", "password check") stops here. Returns where the value
// may begin, or npos.
size_t passwordSeparatorEnd(std::string_view s) {
  size_t i = 0;
  SkipWhile(s, &i, IsNameByte, 24);
  SkipWhile(s, &i, IsBackslash, 1);
  SkipWhile(s, &i, IsQuote, 1);
  // Blanks that align a column of assignments (Terraform, YAML) too.
  SkipWhile(s, &i, IsBlank, 40);
  if (i >= s.size() || (s[i] != ':' && s[i] != '=')) return std::string_view::npos;
  ++i;
  if (i < s.size() && (s[i] == '=' || s[i] == '>')) ++i;
  SkipWhile(s, &i, IsBlank, 4);
  return i;
}

// An assignment to a password's name whose value opens with a quote.
bool quotedPasswordAhead(std::string_view s) {
  size_t i = passwordSeparatorEnd(s);
  if (i == std::string_view::npos) return false;
  SkipWhile(s, &i, IsBackslash, 1);
  return i < s.size() && (s[i] == '"' || s[i] == '\'');
}

// An assignment to a password's name whose value stands bare.
bool barePasswordAhead(std::string_view s) {
  size_t i = passwordSeparatorEnd(s);
  return i != std::string_view::npos && i < s.size() && !IsQuoteOrBackslash(s[i]);
}

// From `i`, after quotes: 10 bytes or more of a generic value, followed
// by no ":" (a URL's scheme, a time of day, "host:port").
bool genericValueAt(std::string_view s, size_t i) {
  SkipWhile(
      s, &i, [](char c) { return IsQuoteOrBackslash(c) || c == '`'; }, 4);
  const size_t from = i;
  SkipWhile(
      s, &i,
      [](char c) {
        return IsAlnum(c) || c == '_' || c == '-' || c == '.' || c == '=' || c == '~' || c == '+' || c == '/';
      },
      1000);
  return (i - from >= 10 && (i == s.size() || s[i] != ':')) || i == s.size();
}

// After a word of the generic rule, in one pass: the rest of the name,
// then a sign and a value (an assignment), or a line break and "value:"
// (a Kubernetes env entry).
bool genericAssignmentAhead(std::string_view s) {
  size_t i = 0;
  SkipWhile(s, &i, IsNameByte, 30);
  SkipClosers(s, &i, 5);
  const size_t closed = i;
  SkipWhile(s, &i, IsBlank, 32);
  if (i >= s.size()) return true;
  const char c = s[i];
  if (c == '=' || c == ':' || c == ',' || c == '>' || c == '?' || c == '|') {
    SkipWhile(
        s, &i, [](char x) { return x == '=' || x == ':' || x == '>' || x == '?' || x == '|' || x == ','; },
        3);
    SkipWhile(s, &i, IsBlank, 4);
    return genericValueAt(s, i);
  }
  size_t k = closed;
  SkipWhile(s, &k, IsBlank, 4);
  const size_t line = k;
  SkipLineBreak(s, &k);
  if (k == line) return false;
  SkipWhile(s, &k, IsQuoteOrBackslash, 4);
  return HasWordAt(s, k, "value");
}

// After a word of the generic rule in a long flag's name: the rest of the
// name, "=" or blanks and a value.
bool genericFlagAhead(std::string_view s) {
  size_t i = 0;
  SkipWhile(s, &i, IsNameByte, 30);
  const size_t name_end = i;
  if (i < s.size() && s[i] == '=') ++i;
  SkipWhile(s, &i, IsBlank, 4);
  return i > name_end && genericValueAt(s, i);
}

// The words of secrets' names.
#define TW_SECRET_WORD "(?:key|secret|token|passw(?:or)?d|pwd|auth|credential|creds|private|access|api)"

// Words that a random value holds by chance far too rarely to matter (five
// letters or more), and that values made of words hold: an identifier, a
// setting, a name ("prod-service-account-2", "MyApplication2024",
// "v2-linux-node-modules").
constexpr std::string_view kValueWords[] = {
    "example",     "sample",       "default",      "config",       "service",    "server",   "client",
    "account",     "application",  "database",     "product",      "staging",    "develop",  "localhost",
    "environment", "string",       "number",       "boolean",      "object",     "array",    "value",
    "undefined",   "function",     "return",       "public",       "private",    "static",   "class",
    "import",      "export",       "module",       "package",      "version",    "release",  "master",
    "branch",      "commit",       "build",        "deploy",       "cluster",    "region",   "bucket",
    "storage",     "access",       "secret",       "token",        "password",   "admin",    "username",
    "email",       "login",        "logout",       "session",      "cookie",     "header",   "request",
    "response",    "error",        "warning",      "debug",        "enable",     "disable",  "false",
    "input",       "output",       "upload",       "download",     "github",     "gitlab",   "google",
    "amazon",      "azure",        "docker",       "kubernetes",   "linux",      "windows",  "darwin",
    "ubuntu",      "debian",       "python",       "react",        "angular",    "webpack",  "script",
    "style",       "component",    "button",       "label",        "title",      "message",  "content",
    "image",       "video",        "audio",        "folder",       "directory",  "route",    "handler",
    "controller",  "model",        "schema",       "table",        "column",     "index",    "query",
    "cache",       "queue",        "worker",       "thread",       "process",    "system",   "kernel",
    "driver",      "device",       "network",      "socket",       "channel",    "stream",   "buffer",
    "memory",      "encrypt",      "decrypt",      "signing",      "signature",  "verify",   "valid",
    "generate",    "create",       "update",       "delete",       "remove",     "insert",   "select",
    "change",      "replace",      "testing",      "fixture",      "local",      "global",   "internal",
    "external",    "primary",      "secondary",    "backup",       "restore",    "template", "project",
    "workspace",   "organization", "company",      "customer",     "order",      "payment",  "invoice",
    "billing",     "pricing",      "subscription", "notification", "webhook",    "callback", "redirect",
    "authori",     "authenti",     "permission",   "policy",       "credential", "provider", "consumer",
    "producer",    "publish",      "subscribe",    "listen",       "observer",   "manager",  "factory",
    "builder",     "helper",       "utils",        "common",       "shared",     "first",    "second",
    "third",       "current",      "previous",     "random",       "unique",     "hello",    "world",
    "welcome",     "please",       "thank",        "string",       "integer",    "float",    "double",
    "optional",    "required",     "pattern",      "format",       "filter",     "search",   "result",
    "status",      "state",        "event",        "action",       "store",      "reducer",  "context",
    "provider",    "render",       "submit",       "cancel",       "confirm",    "dialog",   "modal",
    "sidebar",     "navbar",       "footer",       "layout",       "theme",      "color",    "width",
    "height",      "length",       "count",        "total",        "offset",     "limit",    "timeout",
    "interval",    "delay",        "retry",        "attempt",      "expire",     "refresh",  "reload",
    "restart",     "start",        "begin",        "finish",       "complete",   "success",  "failure",
    "pending",     "running",      "stopped",      "enabled",      "disabled",   "visible",  "hidden",
    "active",      "inactive",     "online",       "offline",      "connect",    "import",   "reader",
    "writer",      "parser",       "lexer",        "compile",      "runtime",    "binary",   "source",
    "target",      "output",       "prefix",       "suffix",       "before",     "after",    "above",
    "below",       "inside",       "outside",      "upper",        "lower",      "middle",   "center",
    "north",       "south",        "apple",        "banana",       "orange",     "summer",   "winter",
    "spring",      "autumn",       "monday",       "friday",       "january",    "december",
};

// Base64 of a word or a stand-in ("dXNlcm5hbWU=", "username"), which
// looks random only encoded.
bool isEncodedWord(std::string_view v) {
  if (v.size() % 4 != 0 || v.size() > 64) return false;
  std::optional<std::string> text = base::Base64Decode(v);
  if (!text || text->empty() ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
    return false;
  return LooksLikePlaceholder(*text) || std::all_of(text->begin(), text->end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// A value of the generic rule that reads as a secret: no stand-in, no id
// or reference to another value, not made of words, and a digit in it
// (or, long and of mixed case, entropy enough that it is no identifier).
bool genericValueLooksReal(std::string_view v) {
  if (LooksLikePlaceholder(v) || IsUuid(v) || LooksLikeMemberAccess(v) || isEncodedWord(v)) return false;
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (std::string_view w : kValueWords) {
    if (lower.find(w) != std::string::npos) return false;
  }
  const bool digit = std::any_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digit) return true;
  const bool upper = std::any_of(v.begin(), v.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool low = std::any_of(v.begin(), v.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return v.size() >= 20 && upper && low && ShannonEntropy(v) >= 4.0f;
}

}  // namespace

void AddGenericRules(std::vector<RuleDef>* out) {
  std::vector<RuleDef> rows = {
      {.id = "quoted-password",
       .pattern =
           R"((?i)([a-z0-9_.-]{0,24}(?:passw(?:or)?d|passphrase|pwd|[_.-]pass)[0-9]?\\?["']?(?:\s{0,4}|[ \t]{5,40})(?::=|=>|[:=])\s{0,4}\\?["']([^"'\s\\$<{/~][^"'\s\\]{7,127})\\?["']))",
       .secret_group = 2,
       .min_entropy = 2.5f,
       .match_group = 1,
       .stopwords = {"password", "passwd", "changeme", "secret", "postgres"},
       .back = 32,
       .forward = 200,
       .precheck = quotedPasswordAhead},
      // The same names given a bare value: a shell or .env assignment
      // ("DB_PASSWORD=..."), a YAML, TOML or ini line, a .properties key.
      // The value ends at a blank, a quote or the end; one followed by a
      // bracket is code ("password=get_password()"), and one that opens with "?"
      // is a shell's message for a variable that is unset ("${PW:?unset}").
      {.id = "password-assignment",
       .pattern =
           R"re((?i)([a-z0-9_.-]{0,24}(?:passw(?:or)?d|passphrase|pwd|[_.-]pass)[0-9]?[ \t]{0,40}(?::=|=>|[:=])[ \t]{0,4}`?([^\s"'\\`$<>{}()\[\]/~#@:|&*!,;=?-][^\s"'\\`<>{}()\[\]]{5,127}))(?:[\s"'\\`]|$))re",
       .secret_group = 2,
       .min_entropy = 2.0f,
       .match_group = 1,
       .stopwords = {"password", "passwd", "changeme", "secret", "postgres"},
       .back = 32,
       .forward = 200,
       .precheck = barePasswordAhead,
       .check = BarePasswordLooksReal,
       .check_group = RuleDef::kSecretPart},
      // A Terraform resource's password (administrator_login_password =
      // "…"), where a short, plain value is still a password.
      {.id = "hashicorp-tf-password",
       .pattern =
           R"((?i)([a-z0-9_.-]{0,40}password[ \t]{0,40}=[ \t]{0,4}\\?"([a-z0-9=_-]{8,20})\\?")(?:[^a-z0-9=_-]|$))",
       .secret_group = 2,
       .min_entropy = 2.0f,
       .match_group = 1,
       .stopwords = {"password", "passwd", "changeme", "secret", "postgres"},
       .back = 48,
       .forward = 80,
       .precheck = quotedPasswordAhead},
  };
  // The names of passwords: the keywords begin where the patterns' words
  // do ("DB_PASS" at its "_pass"). A match may begin inside a long name
  // ("ACME_EU_WEST_PRODUCTION_DATABASE_PRIMARY_PASSWORD"): its Match then
  // holds the name's end.
  const std::vector<std::string> password_words = {"password", "passwd", "passphrase", "pwd",
                                                   "_pass",    ".pass",  "-pass"};
  AddNameWordRules(rows[0], password_words, out);
  AddNameWordRules(rows[1], password_words, out);
  AddNameWordRules(rows[2], {"password"}, out);
  // A random-looking value given to a name that holds a word of secrets:
  // 10 characters or more of letters, digits and "_-.=~", or 12 or more
  // of base64 with its padding, up to the length of the longest tokens (a
  // Slack configuration token, an Atlassian token, a 1Password service
  // account's). A public key's and a hash's names are none. Three forms:
  // an assignment, a Kubernetes env entry (its value on the line below
  // the name) and a long flag.
  const std::string name = R"([\w.\-]{0,40}?)" TW_SECRET_WORD R"([\w.\-]{0,30})";
  const RuleDef generic = {
      .id = "generic-api-key",
      .pattern = "(?i)((?:" + name + kDirectAssignment + "|" + name + kEnvEntryValue + "|--" + name +
                 kBlankAssignment + R"()([a-z0-9_\-=.~]{10,}|[a-z0-9+/]{12,}={0,3})(?:\\{0,3}["'\x60])?))" +
                 std::string(kValueEnd),
      .secret_group = 2,
      .min_entropy = 3.5f,
      .match_group = 1,
      .name_stopwords = {"public", "publishable", "pubkey", "pub_key", "hash", "sha1", "sha256", "sha512",
                         "md5", "checksum", "digest", "fingerprint", "private-mac"},
      .back = 64,
      .forward = 1100,
      .single_line = false,
      .precheck = genericAssignmentAhead,
      .check = genericValueLooksReal,
      .check_group = RuleDef::kSecretPart};
  const std::vector<std::string> words = {"key",    "api",  "pwd",        "secret", "token",   "password",
                                          "passwd", "auth", "credential", "creds",  "private", "access"};
  AddNameWordRules(generic, words, out, genericFlagAhead);
}

#undef TW_SECRET_WORD

}  // namespace tarnwick::secretscan::rules
