// The default rule set: the credentials people paste into agent sessions.
// Specific formats come first (they win a tie at one position); the
// generic assignment rule is last and needs a digit and some entropy.
//
// A rule's keywords are the rarest stretch of its fixed words ("ysql" of
// "mysql", "ogin" of "login", "pass" for every password name), the match
// reaching back before them: the first two bytes of every keyword stop the
// one pass over the text wherever they occur, so a common pair ("my",
// "lo") would slow every scan.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/secretscan/engine.h"

namespace tarnwick::secretscan {

namespace {

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

bool isValueByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '+' || c == '/' || c == '=' || c == '.' || c == '~';
}

bool isBase64Byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// After a key word of an assignment: the rest of the name, an optional
// quote, ':' or '=', an optional quote and at least 16 value bytes. Most
// keyword occurrences ("input_tokens": 12) fail here without a regex.
bool assignmentAhead(std::string_view s) {
  size_t i = 0;
  auto skip = [&](auto pred, size_t most) {
    for (size_t k = 0; k < most && i < s.size() && pred(s[i]); ++k) ++i;
  };
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '\\'; };
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  skip(isNameByte, 24);
  skip(quote, 2);
  skip(space, 4);
  if (i >= s.size() || (s[i] != ':' && s[i] != '=')) return false;
  skip([](char c) { return c == ':' || c == '=' || c == '>'; }, 2);
  skip(space, 4);
  skip(quote, 2);
  size_t run = 0;
  while (i < s.size() && isValueByte(s[i])) ++i, ++run;
  return run >= 16 || i == s.size();
}

// After "://": a user, ':', a password and '@' before the host ends. Most
// URLs (https://example.com/docs) have none and need no regex.
bool userinfoAhead(std::string_view s) {
  bool colon = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '@') return colon;
    if (c == ':') colon = true;
    if (c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' ||
        c == '\\') {
      return false;
    }
  }
  return true;
}

// After "SG.": the 22 bytes of a SendGrid key's id and the dot before its
// secret. Words such as "msg.text" stop at once.
bool sendgridAhead(std::string_view s) {
  if (s.size() < 23) return false;
  for (size_t i = 0; i < 22; ++i) {
    const char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return s[22] == '.';
}

// Skips, from `*i`, at most `most` bytes for which `pred` holds.
template <typename Pred>
void skipWhile(std::string_view s, size_t* i, Pred pred, size_t most) {
  for (size_t k = 0; k < most && *i < s.size() && pred(s[*i]); ++k) ++*i;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isBackslash(char c) { return c == '\\'; }
bool isQuote(char c) { return c == '"' || c == '\''; }
bool isQuoteOrBackslash(char c) { return isQuote(c) || isBackslash(c); }
bool isSignatureByte(char c) { return isBase64Byte(c) || c == '%'; }

// True when s[i..] begins with `lower_word` in any case.
bool hasWordAt(std::string_view s, size_t i, std::string_view lower_word) {
  if (s.size() - std::min(i, s.size()) < lower_word.size()) return false;
  for (size_t k = 0; k < lower_word.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower_word[k]) return false;
  }
  return true;
}

// After a password key word: the rest of the name, an optional quote and
// the separator of an assignment (":", "=", ":=", "=>"). Prose ("the
// password field", "password check") stops here. Returns where the value
// may begin, or npos.
size_t passwordSeparatorEnd(std::string_view s) {
  size_t i = 0;
  skipWhile(s, &i, isNameByte, 24);
  skipWhile(s, &i, isBackslash, 1);
  skipWhile(s, &i, isQuote, 1);
  skipWhile(s, &i, isBlank, 4);
  if (i >= s.size() || (s[i] != ':' && s[i] != '=')) return std::string_view::npos;
  ++i;
  if (i < s.size() && (s[i] == '=' || s[i] == '>')) ++i;
  skipWhile(s, &i, isBlank, 4);
  return i;
}

// An assignment to a password's name whose value opens with a quote.
bool quotedPasswordAhead(std::string_view s) {
  size_t i = passwordSeparatorEnd(s);
  if (i == std::string_view::npos) return false;
  skipWhile(s, &i, isBackslash, 1);
  return i < s.size() && (s[i] == '"' || s[i] == '\'');
}

// An assignment to a password's name whose value stands bare.
bool barePasswordAhead(std::string_view s) {
  size_t i = passwordSeparatorEnd(s);
  return i != std::string_view::npos && i < s.size() && !isQuoteOrBackslash(s[i]);
}

// A reference to a value in code rather than a value: dotted names
// ("req.body.password", "user?.password", "Config::PASSWORD",
// "process.env.DB_PASSWORD2").
bool looksLikeMemberAccess(std::string_view v) {
  auto ident_start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  auto ident = [&](char c) { return ident_start(c) || (c >= '0' && c <= '9'); };
  size_t i = 0, parts = 0;
  while (i < v.size()) {
    if (!ident_start(v[i])) return false;
    while (i < v.size() && ident(v[i])) ++i;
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

// The value of a client's password flag (mysql -p, sshpass -p): no stand-in
// and no variable ("$MYSQL_PWD", "${PW}", "%PW%").
bool flagPasswordLooksReal(std::string_view v) {
  // An HTML page (a gist's) writes the quote that opens a variable as an
  // entity, and the bracket of a stand-in.
  for (std::string_view quote : {"&#34;", "&#39;", "&quot;", "&apos;"}) {
    if (v.starts_with(quote)) {
      v.remove_prefix(quote.size());
      break;
    }
  }
  if (v.starts_with("&lt;")) return false;
  return !v.empty() && v[0] != '$' && v[0] != '<' && v[0] != '{' && v[0] != '%' && !LooksLikePlaceholder(v);
}

// A bare value given to a password's name (or to a password flag, or a
// .netrc "password") that reads as a password: no stand-in, some ASCII
// letter or digit, and a digit or a sign other than "_", "-" and "." (a
// word alone is prose or a variable: "password: required",
// "password=password", "password: string;"), and no reference to a value
// in code. Marks that end a statement or a type are not counted, and
// nor is a variable.
bool barePasswordLooksReal(std::string_view v) {
  if (!flagPasswordLooksReal(v)) return false;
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
  return alnum && strong && !looksLikeMemberAccess(v);
}

// After "authorization": the separator and quotes of a header, then the
// scheme "Digest".
bool digestAhead(std::string_view s) {
  size_t i = 0;
  skipWhile(s, &i, isQuoteOrBackslash, 3);
  skipWhile(s, &i, isBlank, 4);
  if (i >= s.size() || (s[i] != ':' && s[i] != '=')) return false;
  ++i;
  skipWhile(s, &i, isBlank, 4);
  skipWhile(s, &i, isQuoteOrBackslash, 3);
  skipWhile(s, &i, isBlank, 4);
  return hasWordAt(s, i, "digest");
}

// After the name of a session token: its separator (or blanks, as "aws
// configure set" takes it) and 100 characters of the token.
bool sessionTokenAhead(std::string_view s) {
  size_t i = 0;
  skipWhile(s, &i, isQuoteOrBackslash, 2);
  skipWhile(s, &i, isBlank, 4);
  if (i < s.size() && (s[i] == ':' || s[i] == '=')) ++i;
  skipWhile(s, &i, isBlank, 4);
  skipWhile(s, &i, isQuoteOrBackslash, 2);
  const size_t value = i;
  skipWhile(s, &i, isBase64Byte, 100);
  return i - value == 100;
}

// After "auth": the quote that ends a JSON key and its colon (a Docker
// config's "auth": "..."), escaped or not.
bool dockerAuthAhead(std::string_view s) {
  size_t i = 0;
  skipWhile(s, &i, isBackslash, 1);
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  skipWhile(s, &i, isBlank, 4);
  return i < s.size() && s[i] == ':';
}

// After the "auth" of npm's "_auth" (.npmrc): "=".
bool npmAuthAhead(std::string_view s) {
  size_t i = 0;
  skipWhile(s, &i, isBlank, 4);
  return i < s.size() && s[i] == '=';
}

// A base64 text of "user:password", as Docker's config and npm's "_auth"
// keep a registry login: it decodes to printable text with a user, a colon
// and a password that is no stand-in.
bool base64UserPasswordLooksReal(std::string_view b64) {
  std::string padded(b64);
  while (padded.size() % 4 != 0) padded.push_back('=');
  std::optional<std::string> text = base::Base64Decode(padded);
  if (!text) return false;
  for (char c : *text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  const size_t colon = text->find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text->size()) return false;
  const std::string_view password = std::string_view(*text).substr(colon + 1);
  return !LooksLikePlaceholder(password) && password != "password" && password != "pass" &&
         password != "secret";
}

// After the first two letters of a Discord bot token: the rest of its
// first part (21 to 25 letters and digits), a dot, six characters and a
// dot. Upper-case words ("CONTENT", "NOT") stop at once.
bool discordAhead(std::string_view s) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  size_t i = 0;
  while (i < s.size() && i < 26 && alnum(s[i])) ++i;
  if (i < 21 || i > 25 || i + 8 > s.size() || s[i] != '.') return false;
  for (size_t k = i + 1; k < i + 7; ++k) {
    if (!alnum(s[k]) && s[k] != '_' && s[k] != '-') return false;
  }
  return s[i + 7] == '.';
}

// The first part of a Discord bot token: the bot's user id, a number of 17
// to 20 digits, in base64 (letters and digits only, so either alphabet).
bool discordIdLooksReal(std::string_view part) {
  std::optional<std::string> id = base::Base64UrlDecode(part);
  if (!id || id->size() < 17 || id->size() > 20 || (*id)[0] == '0') return false;
  return std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; });
}

// After a .netrc keyword (of "machine", "login"): a blank, and a
// "password" token further on.
bool netrcAhead(std::string_view s) {
  if (s.empty() || !(s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r' || s[0] == '\\'))
    return false;
  return s.find("password") != std::string_view::npos;
}

// After the "login" of a registry client's command: a blank, and a "-p"
// flag further on its line.
bool registryLoginAhead(std::string_view s) {
  if (s.empty() || !isBlank(s[0])) return false;
  return s.substr(0, std::min(s.find('\n'), s.size())).find("-p") != std::string_view::npos;
}

// After the "ey-" of a Mailgun key ("key-"): 32 hex digits and the key's
// end.
bool mailgunAhead(std::string_view s) {
  if (s.size() < 32) return false;
  for (size_t i = 0; i < 32; ++i) {
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  const char end = s.size() > 32 ? s[32] : ' ';
  return !((end >= 'a' && end <= 'z') || (end >= 'A' && end <= 'Z') || (end >= '0' && end <= '9') ||
           end == '_');
}

// After "-----BEGIN": the rest of a private key's armour line. The armour
// of a certificate or a public key, common in sessions, stops here before
// the rule's window of several KiB is searched.
bool privateKeyArmourAhead(std::string_view s) {
  s = s.substr(0, std::min<size_t>(s.find('\n'), 120));
  return s.find("PRIVATE KEY") != std::string_view::npos;
}

// After the "g=" of a signature parameter: 40 characters of a signature.
bool signatureAhead(std::string_view s) {
  size_t i = 0;
  skipWhile(s, &i, isSignatureByte, 40);
  return i == 40;
}

// The body of a private key block, between its armour lines: at least 64
// base64 characters (the smallest key that ssh-keygen or openssl writes,
// an Ed25519 key in PKCS#8, has 64), holding 4 bits of entropy or more per
// character. Line breaks, the escapes of a quoted or JSON text ("\n") and
// the other bytes of the armour's headers ("Proc-Type: 4,ENCRYPTED") are
// not counted. Unlike the placeholder test, long runs of one character
// pass (an OpenSSH key's lengths and padding are runs of "A"), and so do
// words that stand for placeholders elsewhere, which a long random body
// holds by chance.
bool keyBodyLooksReal(std::string_view body) {
  std::string chars;
  chars.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
      continue;
    }
    if (isBase64Byte(body[i])) chars.push_back(body[i]);
  }
  return chars.size() >= 64 && ShannonEntropy(chars) >= 4.0f;
}

// What a key cut short (a preview, a truncated record) still shows of its
// body: at least 32 base64 characters, one run of 16 or more of them
// unbroken (a line of the key; prose, whose words are shorter, stops here),
// and 3 bits of entropy or more per character. Escapes are skipped as in
// keyBodyLooksReal. Less than 32 characters of a body are the fixed header
// of every key format (the version and algorithm fields), nothing secret.
bool cutKeyBodyLooksReal(std::string_view body) {
  std::string chars;
  size_t run = 0, longest = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
      run = 0;
      continue;
    }
    if (!isBase64Byte(body[i])) {
      run = 0;
      continue;
    }
    chars.push_back(body[i]);
    longest = std::max(longest, ++run);
  }
  return chars.size() >= 32 && longest >= 16 && ShannonEntropy(chars) >= 3.0f;
}

// The private lines of a PuTTY key, whole or cut short (a preview, a
// record that ends inside them): at least 16 base64 characters, one run of
// 16 or more of them unbroken (a line of the key; words of prose that
// follow the header are shorter), and 3 bits of entropy or more per
// character. Fewer are the fixed length field that every key begins with.
bool puttyPrivateLinesLookReal(std::string_view lines) {
  std::string chars;
  size_t run = 0, longest = 0;
  for (char c : lines) {
    if (!isBase64Byte(c)) {
      run = 0;
      continue;
    }
    chars.push_back(c);
    longest = std::max(longest, ++run);
  }
  return chars.size() >= 16 && longest >= 16 && ShannonEntropy(chars) >= 3.0f;
}

// The value of a client's password flag, capture groups 2 to 4 of its
// rule: in single quotes, in double quotes (either escaped too, as a tool's
// JSON input holds them), or bare.
#define TW_FLAG_PASSWORD \
  R"re((?:\\?'([^'\\\n]{3,128})\\?'|\\?"([^"\\\n]{3,128})\\?"|([^\s'"\\`$<{%-][^\s'"\\`]{2,127})))re"

// A rule of a client's password flag, whose pattern captures the flag and
// its value (TW_FLAG_PASSWORD) as group 1.
RuleDef passwordFlagRule(const char* pattern, std::vector<std::string> keywords, int back, int forward,
                          bool (*precheck)(std::string_view), bool (*check)(std::string_view)) {
  return {.id = "cli-password-flag",
          .pattern = pattern,
          .keywords = std::move(keywords),
          .secret_group = 2,
          .secret_alternatives = 3,
          .min_entropy = 1.5f,
          .match_group = 1,
          .stopwords = {"password", "pass", "passwd", "pwd", "secret"},
          .back = back,
          .forward = forward,
          .precheck = precheck,
          .check = check,
          .check_group = RuleDef::kSecretPart};
}

}  // namespace

const std::vector<RuleDef>& DefaultRules() {
  static const auto* rules = new std::vector<RuleDef>{
      // The whole block from its BEGIN line to its END line is the
      // secret. The body holds no "--", so that an armour line without an
      // END (a key cut short, a mention in prose) never reaches on to
      // another key's END and takes the text between for its body.
      {.id = "private-key",
       .pattern =
           R"((-----BEGIN[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----)((?:[^-]|-[^-]){64,}?)(-----END[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----))",
       .keywords = {"-----begin"},
       .secret_group = 0,
       .forward = 16384,
       .single_line = false,
       .precheck = privateKeyArmourAhead,
       .check = keyBodyLooksReal,
       .check_group = 2},
      // A key without its END line (a preview cut short, a record that
      // ends mid-key): from its BEGIN line to where the key's characters
      // end, the end of the text or the quote of a JSON string, with the
      // trailing line break or escape left out. Where a key cut short ends
      // cannot be told, so words that follow it before any other character
      // are masked with it, and so is an END line that the cut left
      // unfinished at the end of the text ("-----END RSA PRI..."). A whole
      // key is found by the rule before, which wins at the same BEGIN
      // line; the body never holds "--", so that it stops at an END line
      // that rule refused.
      {.id = "private-key",
       .pattern =
           R"((-----BEGIN[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----)((?:[A-Za-z0-9+/=:,.()_@\\ \t\r\n]|-[A-Za-z0-9+/=:,.()_@\\ \t\r\n])*[A-Za-z0-9+/=:,.()_@])(?:[\s\\]*-{1,5}(?:E(?:N(?:D[ A-Z0-9_-]{0,100})?)?)?(?:\.{1,3}|\x{2026})?$)?)",
       .keywords = {"-----begin"},
       .secret_group = 0,
       .forward = 16384,
       .single_line = false,
       .precheck = privateKeyArmourAhead,
       .check = cutKeyBodyLooksReal,
       .check_group = 2},
      // A PuTTY key file: its private lines, which follow "Private-Lines:
      // <count>" and end at the "Private-MAC" line, the end of the text or
      // a character of no such line (a quote, a cut marker). The header,
      // the public lines and the MAC stay readable.
      {.id = "putty-private-key",
       .pattern =
           R"((PuTTY-User-Key-File-[0-9]{1,2}:(?s:.)*?Private-Lines:[ \t]{0,4}[0-9]{1,4}[\s\\]+([A-Za-z0-9+/=]+(?:[\s\\]+[A-Za-z0-9+/=]+)*))[\s\\]*(?:Private-|[^A-Za-z0-9+/=\s\\-]|$))",
       .keywords = {"putty-user-key-file-"},
       .secret_group = 2,
       .match_group = 1,
       .forward = 12288,
       .single_line = false,
       .check = puttyPrivateLinesLookReal,
       .check_group = 2},
      {.id = "aws-access-key-id",
       .pattern = R"(\b((?:AKIA|ASIA|ABIA|ACCA)[A-Z2-7]{16})\b)",
       .keywords = {"akia", "asia", "abia", "acca"},
       .min_entropy = 3.0f,
       .forward = 24},
      {.id = "aws-secret-access-key",
       .pattern =
           R"((?i)(\baws[a-z0-9_.-]{0,20}(?:secret|sk)[a-z0-9_.-]{0,20}\\?["']?\s{0,4}[:=]\s{0,4}\\?["']?([a-z0-9/+=]{40}))(?:[^a-z0-9/+=]|$))",
       .keywords = {"aws"},
       .secret_group = 2,
       .min_entropy = 4.0f,
       .match_group = 1,
       .forward = 128},
      // A temporary credential's session token, as the shared credentials
      // file, an export or the JSON of "aws sts" writes it.
      {.id = "aws-session-token",
       .pattern =
           R"((?i)(\b(?:aws[_.-]?(?:session|security)[_.-]?token|sessiontoken)\\?["']?(?:\s{0,4}[:=]\s{0,4}|\s{1,4})\\?["']?([a-z0-9/+=]{100,}))(?:[^a-z0-9/+=]|$))",
       .keywords = {"session_token", "session-token", "session.token", "sessiontoken", "security_token",
                    "security-token", "securitytoken"},
       .secret_group = 2,
       .min_entropy = 4.0f,
       .match_group = 1,
       .back = 8,
       .forward = 8192,
       .precheck = sessionTokenAhead},
      {.id = "gcp-api-key",
       .pattern = R"(\b(AIza[0-9A-Za-z_-]{35})(?:[^0-9A-Za-z_-]|$))",
       .keywords = {"aiza"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 48},
      // A Google OAuth refresh token ("1//0" and the token).
      {.id = "google-oauth-refresh-token",
       .pattern = R"(\b(1//0[A-Za-z0-9_-]{40,})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"1//0"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 600},
      {.id = "azure-storage-account-key",
       .pattern = R"((?i)AccountKey=([a-z0-9+/]{86}==))",
       .keywords = {"accountkey"},
       .min_entropy = 4.0f,
       .forward = 110},
      // "(?m)^": a rule's window begins where the keyword's line does, so
      // a secret that begins a line other than the first has no byte
      // before it in the window, only the line start.
      {.id = "azure-ad-client-secret",
       .pattern =
           R"((?m)(?:^|[^A-Za-z0-9_~.-])([A-Za-z0-9_~.]{3}\dQ~[A-Za-z0-9_~.-]{31,34})(?:[^A-Za-z0-9_~.-]|$))",
       .keywords = {"q~"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .back = 8,
       .forward = 48},
      // The signature of a shared access signature URL or connection
      // string, URL-encoded or not.
      {.id = "azure-sas-signature",
       .pattern = R"((?im)(?:^|[?&;\s"'])(sig=([a-z0-9%+/=]{40,128}))(?:[^a-z0-9%+/=]|$))",
       .keywords = {"g="},
       .secret_group = 2,
       .min_entropy = 3.5f,
       .match_group = 1,
       .back = 3,
       .forward = 140,
       .precheck = signatureAhead},
      {.id = "github-token",
       .pattern = R"(\b((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36})\b)",
       .keywords = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"},
       .min_entropy = 3.0f,
       .forward = 48},
      {.id = "github-fine-grained-pat",
       .pattern = R"(\b(github_pat_[A-Za-z0-9_]{82})\b)",
       .keywords = {"github_pat_"},
       .min_entropy = 3.0f,
       .forward = 96},
      {.id = "gitlab-token",
       .pattern = R"(\b((?:glpat|gldt|glrt|glcbt)-[A-Za-z0-9_-]{20,64})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"glpat-", "gldt-", "glrt-", "glcbt-"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 80},
      {.id = "gitlab-pipeline-trigger-token",
       .pattern = R"(\b(glptt-[0-9a-f]{40})\b)",
       .keywords = {"glptt-"},
       .min_entropy = 3.0f,
       .forward = 48},
      {.id = "anthropic-api-key",
       .pattern = R"(\b(sk-ant-(?:api|admin|oat|ort)\d{2}-[A-Za-z0-9_-]{80,120})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"sk-ant-"},
       .min_entropy = 4.0f,
       .match_group = 1,
       .forward = 140},
      {.id = "openai-api-key",
       .pattern =
           R"(\b(sk-(?:(?:proj|svcacct|admin)-)?[A-Za-z0-9_-]{20,200}T3BlbkFJ[A-Za-z0-9_-]{20,200})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"t3blbkfj"},
       .min_entropy = 4.0f,
       .match_group = 1,
       .back = 220,
       .forward = 210},
      // Project, service account and admin keys without the marker above.
      {.id = "openai-api-key",
       .pattern = R"(\b(sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{48,})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"sk-proj-", "sk-svcacct-", "sk-admin-"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 320},
      {.id = "openrouter-api-key",
       .pattern = R"(\b(sk-or-v1-[0-9a-f]{64})\b)",
       .keywords = {"sk-or-v1-"},
       .min_entropy = 3.0f,
       .forward = 72},
      {.id = "groq-api-key",
       .pattern = R"(\b(gsk_[A-Za-z0-9]{52})\b)",
       .keywords = {"gsk_"},
       .min_entropy = 3.5f,
       .forward = 56},
      {.id = "huggingface-token",
       .pattern = R"(\b(hf_[A-Za-z]{34})\b)",
       .keywords = {"hf_"},
       .min_entropy = 3.5f,
       .forward = 40},
      {.id = "xai-api-key",
       .pattern = R"(\b(xai-[A-Za-z0-9]{80})\b)",
       .keywords = {"xai-"},
       .min_entropy = 4.0f,
       .forward = 88},
      {.id = "slack-token",
       .pattern =
           R"(\b(xox[abeoprs]-[0-9]{6,}-[A-Za-z0-9-]{10,120}|xapp-\d-[A-Z0-9]{6,}-\d{6,}-[a-z0-9]{32,80}))",
       .keywords = {"xox", "xapp-"},
       .min_entropy = 3.0f,
       .forward = 200},
      {.id = "slack-webhook-url",
       .pattern = R"((https://hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9+/_-]{20,120}))",
       .keywords = {"hooks.slack.com"},
       .min_entropy = 3.0f,
       .back = 8,
       .forward = 140},
      {.id = "stripe-secret-key",
       .pattern = R"(\b((?:sk|rk)_(?:live|test)_[0-9A-Za-z]{24,99})\b)",
       .keywords = {"sk_live_", "sk_test_", "rk_live_", "rk_test_"},
       .min_entropy = 3.5f,
       .forward = 110},
      {.id = "npm-access-token",
       .pattern = R"(\b(npm_[A-Za-z0-9]{36})\b)",
       .keywords = {"npm_"},
       .min_entropy = 3.0f,
       .forward = 48},
      // A registry login kept as base64 of "user:password": the "auth" of
      // a Docker config.json and npm's "_auth".
      {.id = "docker-registry-auth",
       .pattern = R"re("(auth\\?"\s{0,4}:\s{0,4}\\?"([A-Za-z0-9+/]{8,}={0,2}))\\?")re",
       .keywords = {"auth"},
       .secret_group = 2,
       .match_group = 1,
       .back = 1,
       .forward = 1024,
       .precheck = dockerAuthAhead,
       .check = base64UserPasswordLooksReal,
       .check_group = RuleDef::kSecretPart},
      {.id = "npmrc-auth",
       .pattern = R"(\b(_auth[ \t]{0,4}=[ \t]{0,4}["']?([A-Za-z0-9+/]{8,}={0,2}))(?:[^A-Za-z0-9+/=]|$))",
       .keywords = {"auth"},
       .secret_group = 2,
       .match_group = 1,
       .back = 1,
       .forward = 1024,
       .precheck = npmAuthAhead,
       .check = base64UserPasswordLooksReal,
       .check_group = RuleDef::kSecretPart},
      {.id = "mailgun-api-key",
       .pattern = R"(\b(key-[0-9a-f]{32})\b)",
       .keywords = {"ey-"},
       .min_entropy = 3.0f,
       .back = 1,
       .forward = 40,
       .precheck = mailgunAhead},
      // A Discord bot token: the bot's id in base64, a dot, a time stamp, a
      // dot and the HMAC. Its only fixed bytes are the first two of the
      // id's base64 ("MT" for an id that begins with 1), in their case.
      {.id = "discord-bot-token",
       .pattern =
           R"(\b(((?:M[Tjz]|N[DTjz]|O[DT])[A-Za-z0-9]{21,25})\.[A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{27,38})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"MT", "Mj", "Mz", "ND", "NT", "Nj", "Nz", "OD", "OT"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 80,
       .precheck = discordAhead,
       .check = discordIdLooksReal,
       .check_group = 2,
       .exact_keywords = true},
      {.id = "sendgrid-api-key",
       .pattern = R"(\b(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"sg."},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 80,
       .precheck = sendgridAhead},
      {.id = "digitalocean-token",
       .pattern = R"(\b((?:dop|doo|dor)_v1_[a-f0-9]{64})\b)",
       .keywords = {"dop_v1_", "doo_v1_", "dor_v1_"},
       .min_entropy = 3.0f,
       .forward = 80},
      {.id = "shopify-token",
       .pattern = R"(\b((?:shpat|shpca|shppa|shpss)_[a-fA-F0-9]{32})\b)",
       .keywords = {"shpat_", "shpca_", "shppa_", "shpss_"},
       .min_entropy = 3.0f,
       .forward = 48},
      {.id = "pypi-upload-token",
       .pattern =
           R"(\b(pypi-(?:AgEIcHlwaS5vcmc|AgENdGVzdC5weXBpLm9yZw)[A-Za-z0-9_-]{50,1000})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"pypi-ageichlwas5vcmc", "pypi-agendgvzdc5wexbplm9yzw"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 1040},
      {.id = "jwt",
       .pattern = R"(\b(eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}))",
       .keywords = {"eyj"},
       .min_entropy = 3.5f,
       .forward = 8192},
      // The credentials of an HTTP Authorization (or Proxy-Authorization)
      // header, as a header line, a curl flag or a headers map writes it
      // ("token" is the scheme of GitHub's and other code hosts' APIs,
      // "ApiKey" Elasticsearch's, "Bot" Discord's, "SSWS" Okta's).
      {.id = "authorization-header",
       .pattern =
           R"((?i)(\bauthorization\\?["']?\s{0,4}[:=]\s{0,4}\\?["']?\s{0,4}(?:bearer|basic|token|apikey|api-key|key|bot|ssws)\s{1,4}([a-z0-9._~+/-]{16,}=*))(?:[^a-z0-9._~+/=-]|$))",
       .keywords = {"authorization"},
       .secret_group = 2,
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 4096},
      // The response of HTTP Digest authentication, a hash of the password
      // that a dictionary attack recovers it from.
      {.id = "authorization-header",
       .pattern =
           R"((?i)\b(authorization\\?["']?\s{0,4}[:=]\s{0,4}\\?["']?\s{0,4}digest\s[^\n]{0,1000}?\bresponse\s{0,4}=\s{0,4}\\*["']?([0-9a-f]{32,128}))\b)",
       .keywords = {"authorization"},
       .secret_group = 2,
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 1200,
       .precheck = digestAhead},
      // The password of a URL's user information, whatever the scheme
      // (a database, a git remote over https, a message broker), the user
      // name empty included ("redis://:<password>@host").
      {.id = "connection-url-password",
       .pattern =
           R"((?i)\b[a-z][a-z0-9+.-]{0,15}://[^\s:@/"'<>\\]{0,64}:([^\s:@/"'<>\\]{3,128})@[^\s/"'<>\\?#]+)",
       .keywords = {"://"},
       .stopwords = {"password", "pass", "passwd", "pwd", "secret", "postgres", "root", "admin", "user",
                     "test", "guest", "mysql", "redis", "mongo"},
       .back = 16,
       .forward = 320,
       .precheck = userinfoAhead},
      // curl's "-u user:password" (and --user, and the proxy's -U and
      // --proxy-user), the flag anywhere in the command. A user alone, an
      // empty password (curl asks for it) and a variable are not findings.
      {.id = "curl-user-password",
       .pattern =
           R"((?i)\bcurl\b[^\n|;&]*?\s((?:-u|--user|--proxy-user)(?:\s{1,4}|=)?\\?["']?[^\s:"'\\]{1,128}:([^\s"'\\$<{%][^\s"'\\]{2,255})))",
       .keywords = {"curl"},
       .secret_group = 2,
       .min_entropy = 1.5f,
       .match_group = 1,
       .stopwords = {"password", "pass", "passwd", "pwd", "secret", "admin", "user", "test", "guest"},
       .forward = 512},
      // The password flags of database, SSH and registry clients, the
      // password right after the flag ("mysql -pSECRET", "mysql
      // -p'SECRET'") or as its next word ("sshpass -p SECRET", "docker
      // login -p SECRET"), quoted or bare. A flag alone prompts for it; a
      // variable is not a finding.
      passwordFlagRule(
          R"re(\b(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mysqlslap|mysqlsh|mariadb|mariadb-dump|mariadb-admin)\b[^\n|;&]*?\s((?:-p|--password=))re" TW_FLAG_PASSWORD
          ")",
          {"ysql", "iadb"}, 3, 512, nullptr, flagPasswordLooksReal),
      passwordFlagRule(R"re(\bsshpass\b[^\n|;&]*?\s(-p[ \t]{0,4})re" TW_FLAG_PASSWORD ")", {"hpass"}, 3, 512,
                       nullptr, flagPasswordLooksReal),
      passwordFlagRule(
          R"re(\b(?:docker|podman|nerdctl|buildah|skopeo|helm|oras)\b[^\n|;&]*?\blogin\b[^\n|;&]*?\s((?:-p|--password)(?:=|[ \t]{1,4}))re" TW_FLAG_PASSWORD
          ")",
          {"ogin"}, 256, 512, registryLoginAhead, flagPasswordLooksReal),
      passwordFlagRule(R"re(\bredis-cli\b[^\n|;&]*?\s((?:-a|--pass)[ \t]{1,4})re" TW_FLAG_PASSWORD ")",
                       {"s-cli"}, 5, 512, nullptr, flagPasswordLooksReal),
      // Any command's long password flag; its value must read as a
      // password, so that prose ("the --password flag") is none.
      passwordFlagRule(R"re((?m)(?:^|[\s"'])(--pass(?:word|wd)?(?:=|[ \t]{1,4}))re" TW_FLAG_PASSWORD ")",
                       {"--pass"}, 1, 200, nullptr, barePasswordLooksReal),
      // The "password" of a .netrc entry (curl's, git's, ftp's), on the
      // line of its machine or a line of its own.
      {.id = "netrc-password",
       .pattern =
           R"re(\b(?:machine|login|default)(?:(?:\\?\s)+[^\s\\"']+)?(?:(?:\\?\s)+(?:login|account|port|machine)(?:\\?\s)+[^\s\\"']+){0,3}(?:\\?\s)+(password(?:\\?\s)+([^\s\\"']{3,128})))re",
       .keywords = {"achine", "ogin"},
       .secret_group = 2,
       .min_entropy = 1.5f,
       .match_group = 1,
       .back = 1,
       .forward = 300,
       .single_line = false,
       .precheck = netrcAhead,
       .check = barePasswordLooksReal,
       .check_group = RuleDef::kSecretPart},
      {.id = "quoted-password",
       .pattern =
           R"((?i)(\b[a-z0-9_.-]{0,24}(?:passw(?:or)?d|passphrase|pwd|[_.-]pass)[0-9]?\\?["']?\s{0,4}(?::=|=>|[:=])\s{0,4}\\?["']([^"'\s\\$<{%/~][^"'\s\\]{7,127})\\?["']))",
       .keywords = {"pass", "pwd"},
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
      // bracket is code ("password=get_password()").
      {.id = "password-assignment",
       .pattern =
           R"re((?i)(\b[a-z0-9_.-]{0,24}(?:passw(?:or)?d|passphrase|pwd|[_.-]pass)[0-9]?[ \t]{0,4}(?::=|=>|[:=])[ \t]{0,4}`?([^\s"'\\`$<>{}()\[\]%/~#@:|&*!,;=-][^\s"'\\`<>{}()\[\]]{5,127}))(?:[\s"'\\`]|$))re",
       .keywords = {"pass", "pwd"},
       .secret_group = 2,
       .min_entropy = 2.0f,
       .match_group = 1,
       .stopwords = {"password", "passwd", "changeme", "secret", "postgres"},
       .back = 32,
       .forward = 200,
       .precheck = barePasswordAhead,
       .check = barePasswordLooksReal,
       .check_group = RuleDef::kSecretPart},
      {.id = "generic-api-key",
       .pattern =
           R"((?i)(\b[a-z0-9_.-]{0,24}(?:api[_.-]?key|secret|passw(?:or)?d|token)[a-z0-9_.-]{0,24}\\?["']?\s{0,4}(?::=|=>|[:=])\s{0,4}\\?["']?([a-z0-9_\-+/=.~]{16,128})(?:\\?["'])?)(?:[^a-z0-9_\-+/=.~]|$))",
       .keywords = {"api_key", "api-key", "api.key", "apikey", "secret", "password", "passwd", "token"},
       .secret_group = 2,
       .min_entropy = 3.5f,
       .match_group = 1,
       .back = 32,
       .forward = 200,
       .needs_digit = true,
       .precheck = assignmentAhead},
  };
  return *rules;
}

#undef TW_FLAG_PASSWORD

}  // namespace tarnwick::secretscan
