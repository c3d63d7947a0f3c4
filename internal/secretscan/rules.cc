// The default rule set: the credentials people paste into agent sessions.
// Specific formats come first (they win a tie at one position); the
// generic assignment rule is last and needs a digit and some entropy.
#include <algorithm>
#include <string>
#include <string_view>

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

// After a password key word: the rest of the name, an optional quote, ':'
// and an opening quote. Prose ("the password: see below") stops here.
bool quotedPasswordAhead(std::string_view s) {
  size_t i = 0;
  auto skip = [&](auto pred, size_t most) {
    for (size_t k = 0; k < most && i < s.size() && pred(s[i]); ++k) ++i;
  };
  skip(isNameByte, 24);
  skip([](char c) { return c == '\\'; }, 1);
  skip([](char c) { return c == '"' || c == '\''; }, 1);
  skip([](char c) { return c == ' ' || c == '\t'; }, 4);
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  skip([](char c) { return c == ' ' || c == '\t'; }, 4);
  skip([](char c) { return c == '\\'; }, 1);
  return i < s.size() && (s[i] == '"' || s[i] == '\'');
}

// After "-----BEGIN": the rest of a private key's armour line. The armour
// of a certificate or a public key, common in sessions, stops here before
// the rule's window of several KiB is searched.
bool privateKeyArmourAhead(std::string_view s) {
  s = s.substr(0, std::min<size_t>(s.find('\n'), 120));
  return s.find("PRIVATE KEY") != std::string_view::npos;
}

bool isBase64Byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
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

// The private lines of a PuTTY key: at least 32 base64 characters (an
// Ed25519 key's 36 bytes make 48) of 4 bits of entropy or more.
bool puttyPrivateLinesLookReal(std::string_view lines) {
  std::string chars;
  for (char c : lines) {
    if (isBase64Byte(c)) chars.push_back(c);
  }
  return chars.size() >= 32 && ShannonEntropy(chars) >= 4.0f;
}

}  // namespace

const std::vector<RuleSpec>& DefaultRules() {
  static const auto* rules = new std::vector<RuleSpec>{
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
      {.id = "gcp-api-key",
       .pattern = R"(\b(AIza[0-9A-Za-z_-]{35})(?:[^0-9A-Za-z_-]|$))",
       .keywords = {"aiza"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 48},
      {.id = "azure-storage-account-key",
       .pattern = R"((?i)AccountKey=([a-z0-9+/]{86}==))",
       .keywords = {"accountkey"},
       .min_entropy = 4.0f,
       .forward = 110},
      {.id = "azure-ad-client-secret",
       .pattern =
           R"((?:^|[^A-Za-z0-9_~.-])([A-Za-z0-9_~.]{3}\dQ~[A-Za-z0-9_~.-]{31,34})(?:[^A-Za-z0-9_~.-]|$))",
       .keywords = {"q~"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .back = 8,
       .forward = 48},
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
      // ("token" is the scheme of GitHub's and other code hosts' APIs).
      {.id = "authorization-header",
       .pattern =
           R"((?i)(\bauthorization\\?["']?\s{0,4}[:=]\s{0,4}\\?["']?\s{0,4}(?:bearer|basic|token)\s{1,4}([a-z0-9._~+/-]{16,}=*))(?:[^a-z0-9._~+/=-]|$))",
       .keywords = {"authorization"},
       .secret_group = 2,
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 4096},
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
      {.id = "quoted-password",
       .pattern =
           R"((?i)(\b[a-z0-9_.-]{0,24}passw(?:or)?d\\?["']?\s{0,4}:\s{0,4}\\?["']([^"'\s\\$<{%][^"'\s\\]{7,127})\\?["']))",
       .keywords = {"password", "passwd"},
       .secret_group = 2,
       .min_entropy = 2.5f,
       .match_group = 1,
       .stopwords = {"password", "passwd", "changeme", "secret", "postgres"},
       .back = 32,
       .forward = 200,
       .precheck = quotedPasswordAhead},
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

}  // namespace tarnwick::secretscan
