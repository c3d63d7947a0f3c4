// Provider-prefixed tokens: credentials whose own bytes say what they are
// (a literal prefix, or a suffix, and a body of a fixed alphabet and
// length), found wherever they stand, with no name beside them. A row's
// pattern ends where the token's alphabet does, so a longer run of the
// same alphabet (a prefix inside a longer word) is none of its findings.
#include <algorithm>
#include <optional>
#include <string>

#include "internal/base/crypto.h"
#include "internal/secretscan/rule_parts.h"

namespace tarnwick::secretscan::rules {

namespace {

// After a prefix: `n` bytes of which `pred` holds, then a byte that is no
// word byte (or the end). Words that begin like a prefix stop here.
template <size_t n, bool (*pred)(char)>
bool runAhead(std::string_view s) {
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!pred(s[i])) return false;
  }
  return s.size() == n || !(IsAlnum(s[n]) || s[n] == '_');
}

// After the name of a session token: its separator (or blanks, as "aws
// configure set" takes it) and 100 characters of the token.
bool sessionTokenAhead(std::string_view s) {
  size_t i = 0;
  SkipWhile(s, &i, IsQuoteOrBackslash, 2);
  SkipWhile(s, &i, IsBlank, 4);
  if (i < s.size() && (s[i] == ':' || s[i] == '=')) ++i;
  SkipWhile(s, &i, IsBlank, 4);
  SkipWhile(s, &i, IsQuoteOrBackslash, 2);
  const size_t value = i;
  SkipWhile(s, &i, IsBase64Byte, 100);
  return i - value == 100;
}

// "SK" and two hex digits (in either case), the first four bytes of a
// Twilio API key's sid.
std::vector<std::string> twilioKeyStarts() {
  constexpr std::string_view kHexBoth = "0123456789abcdefABCDEF";
  std::vector<std::string> out;
  for (char a : kHexBoth) {
    for (char b : kHexBoth) out.push_back(std::string("SK") + a + b);
  }
  return out;
}

// After "SG.": the 22 bytes of a SendGrid key's id and the dot before its
// secret. Words such as "msg.text" stop at once.
bool sendgridAhead(std::string_view s) {
  if (s.size() < 23) return false;
  for (size_t i = 0; i < 22; ++i) {
    const char c = s[i];
    if (!(IsAlnum(c) || c == '_' || c == '-')) return false;
  }
  return s[22] == '.';
}

// The base64 of every three digits a number of 17 to 20 digits (a
// Discord user's id) may begin with: "MTAw" for "100" to "OTk5" for
// "999".
std::vector<std::string> encodedIdStarts() {
  std::vector<std::string> out;
  for (int n = 100; n <= 999; ++n) out.push_back(base::Base64Encode(std::to_string(n)));
  return out;
}

// After the first four characters of a Discord bot token: the rest of its
// first part (17 to 21 letters and digits), a dot, six characters and a
// dot.
bool discordAhead(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && i < 22 && IsAlnum(s[i])) ++i;
  if (i < 17 || i > 21 || i + 8 > s.size() || s[i] != '.') return false;
  for (size_t k = i + 1; k < i + 7; ++k) {
    if (!IsAlnum(s[k]) && s[k] != '_' && s[k] != '-') return false;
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

// After "key-": a Mailgun key's 32 hex digits and the key's end.
bool mailgunAhead(std::string_view s) {
  if (s.size() < 32) return false;
  for (size_t i = 0; i < 32; ++i) {
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  const char end = s.size() > 32 ? s[32] : ' ';
  return !(IsAlnum(end) || end == '_');
}

// After "pat" (an Airtable token): 14 letters and digits and a dot. Words
// ("path", "pattern") stop at once.
bool airtableAhead(std::string_view s) {
  if (s.size() < 15) return false;
  for (size_t i = 0; i < 14; ++i) {
    if (!IsAlnum(s[i])) return false;
  }
  return s[14] == '.';
}

// An AWS Bedrock key: its body is base64 of "BedrockAPIKey-…".
constexpr std::string_view kBedrockBody = "QmVkcm9ja0FQSUtleS";

}  // namespace

void AddPrefixedTokenRules(std::vector<RuleDef>* out) {
  std::vector<RuleDef> rows = {
      {.id = "aws-access-key-id",
       .pattern = R"(\b((?:AKIA|ASIA|ABIA|ACCA)[A-Z2-7]{16})\b)",
       .keywords = {"akia", "asia", "abia", "acca"},
       .min_entropy = 3.0f,
       .forward = 24},
      {.id = "aws-secret-access-key",
       .pattern =
           R"((?i)(\baws[a-z0-9_.-]{0,20}(?:secret|sk)[a-z0-9_.-]{0,20}\\?["']?\s{0,4}[:=]\s{0,4}\\?["']?([a-z0-9/+=]{40}))(?:[^a-z0-9/+=]|$))",
       .keywords = {"aws"},
       .keyword_next = "abcdefghijklmnopqrstuvwxyz0123456789_.-",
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
      // A Bedrock API key (AWS_BEARER_TOKEN_BEDROCK).
      {.id = "aws-amazon-bedrock-api-key-long-lived",
       .pattern = R"(\b(ABSKQmVkcm9ja0FQSUtleS[A-Za-z0-9+/]{91,251}={0,2})(?:[^A-Za-z0-9+/=]|$))",
       .keywords = {"ABSK" + std::string(kBedrockBody)},
       .min_entropy = 4.0f,
       .match_group = 1,
       .forward = 300,
       .exact_keywords = true},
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
      // "(?m)^": a rule's window begins where the keyword's line does, so
      // a secret that begins a line other than the first has no byte
      // before it in the window, only the line start.
      {.id = "azure-ad-client-secret",
       .pattern =
           R"((?m)(?:^|[^A-Za-z0-9_~.-])([A-Za-z0-9_~.]{3}\dQ~[A-Za-z0-9_~.-]{31,34})(?:[^A-Za-z0-9_~.-]|$))",
       .keywords = {"0Q~", "1Q~", "2Q~", "3Q~", "4Q~", "5Q~", "6Q~", "7Q~", "8Q~", "9Q~"},
       .keyword_next = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_~.-",
       .min_entropy = 3.0f,
       .match_group = 1,
       .back = 8,
       .forward = 48,
       .exact_keywords = true},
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
      {.id = "gitlab-feature-flag-client-token",
       .pattern = R"(\b(glffct-[A-Za-z0-9_-]{20})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"glffct-"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 32},
      {.id = "gitlab-feed-token",
       .pattern = R"(\b(glft-[A-Za-z0-9_-]{20})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"glft-"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 32},
      // Inside a reply-by-email address ("incoming+team-app-1-glimt-…-issue@")
      // the token runs on into the address's next part.
      {.id = "gitlab-incoming-mail-token",
       .pattern = R"(\b(glimt-[A-Za-z0-9_-]{25}))",
       .keywords = {"glimt-"},
       .min_entropy = 3.0f,
       .forward = 32},
      {.id = "gitlab-kubernetes-agent-token",
       .pattern = R"(\b(glagent-[A-Za-z0-9_-]{50})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"glagent-"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 64},
      {.id = "gitlab-oauth-app-secret",
       .pattern = R"(\b(gloas-[A-Za-z0-9_-]{64})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"gloas-"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 80},
      {.id = "gitlab-rrt",
       .pattern = R"(\b(GR1348941[A-Za-z0-9_-]{20})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"gr1348941"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 32},
      {.id = "gitlab-scim-token",
       .pattern = R"(\b(glsoat-[A-Za-z0-9_-]{20})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"glsoat-"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 32},
      // A browser session, from a copied request's Cookie header.
      {.id = "gitlab-session-cookie",
       .pattern = R"((_gitlab_session=([a-z0-9]{32}))(?:[^A-Za-z0-9]|$))",
       .keywords = {"_gitlab_session="},
       .secret_group = 2,
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 40},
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
       .keyword_next = "abcdefghijklmnopqrstuvwxyz",
       .min_entropy = 3.5f,
       .forward = 40},
      {.id = "huggingface-organization-api-token",
       .pattern = R"((?i)\b(api_org_[a-z]{34})\b)",
       .keywords = {"api_org_"},
       .min_entropy = 3.5f,
       .forward = 48},
      {.id = "xai-api-key",
       .pattern = R"(\b(xai-[A-Za-z0-9]{80})\b)",
       .keywords = {"xai-"},
       .min_entropy = 4.0f,
       .forward = 88},
      {.id = "perplexity-api-key",
       .pattern = R"(\b(pplx-[A-Za-z0-9]{48})(?:[^A-Za-z0-9]|$))",
       .keywords = {"pplx-"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 56},
      {.id = "slack-token",
       .pattern =
           R"(\b(xox[abeoprs]-[0-9]{6,}-[A-Za-z0-9-]{10,120}|xapp-\d-[A-Z0-9]{6,}-\d{6,}-[a-z0-9]{32,80}))",
       .keywords = {"xoxa", "xoxb", "xoxe", "xoxo", "xoxp", "xoxr", "xoxs", "xapp-"},
       .min_entropy = 3.0f,
       .forward = 200},
      // An app configuration token and its refresh token.
      {.id = "slack-config-access-token",
       .pattern = R"((?i)\b(xoxe\.xox[bp]-\d-[a-z0-9]{163,166})\b)",
       .keywords = {"xoxe.xox"},
       .min_entropy = 3.5f,
       .forward = 190},
      {.id = "slack-config-refresh-token",
       .pattern = R"((?i)\b(xoxe-\d-[a-z0-9]{146})\b)",
       .keywords = {"xoxe-"},
       .min_entropy = 3.5f,
       .forward = 160},
      {.id = "slack-legacy-workspace-token",
       .pattern = R"(\b(xox[ar]-(?:\d-)?[A-Za-z0-9]{8,48})\b)",
       .keywords = {"xoxa-", "xoxr-"},
       .min_entropy = 3.0f,
       .forward = 60},
      {.id = "stripe-secret-key",
       .pattern = R"(\b((?:sk|rk)_(?:live|test|prod)_[0-9A-Za-z]{10,99})\b)",
       .keywords = {"sk_live_", "sk_test_", "sk_prod_", "rk_live_", "rk_test_", "rk_prod_"},
       .min_entropy = 3.0f,
       .forward = 110},
      // A webhook endpoint's signing secret.
      {.id = "stripe-webhook-secret",
       .pattern = R"(\b(whsec_[A-Za-z0-9+/]{32,88}={0,2})(?:[^A-Za-z0-9+/=]|$))",
       .keywords = {"whsec_"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 100},
      {.id = "npm-access-token",
       .pattern = R"(\b(npm_[A-Za-z0-9]{36})\b)",
       .keywords = {"npm_"},
       .min_entropy = 3.0f,
       .forward = 48},
      {.id = "mailgun-api-key",
       .pattern = R"(\b(key-[0-9a-f]{32})\b)",
       .keywords = {"key-"},
       .min_entropy = 3.0f,
       .forward = 40,
       .precheck = mailgunAhead},
      // A Discord bot token: the bot's id in base64, a dot, a time stamp, a
      // dot and the HMAC. Its only fixed bytes are the first four of the
      // id's base64, that of its first three digits, in their case.
      {.id = "discord-bot-token",
       .pattern =
           R"(\b(((?:M[Tjz]|N[DTjz]|O[DT])[A-Za-z0-9]{21,25})\.[A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{27,38})(?:[^A-Za-z0-9_-]|$))",
       .keywords = encodedIdStarts(),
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
       .keyword_next = "abcdefghijklmnopqrstuvwxyz0123456789_-",
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 80,
       .precheck = sendgridAhead},
      {.id = "sendinblue-api-token",
       .pattern = R"(\b(xkeysib-[a-f0-9]{64}-[A-Za-z0-9]{16})\b)",
       .keywords = {"xkeysib-"},
       .min_entropy = 3.0f,
       .forward = 90},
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
      {.id = "clojars-api-token",
       .pattern = R"((?i)\b(clojars_[a-z0-9]{60})\b)",
       .keywords = {"clojars_"},
       .min_entropy = 3.5f,
       .forward = 72},
      // A JSON Web Token: a header and a payload of base64url JSON ("ey",
      // mostly "eyJ" for `{"`), and the signature, which an unsigned token
      // leaves out.
      {.id = "jwt",
       .pattern =
           R"(\b(ey[A-Za-z0-9_-]{15,}\.ey[A-Za-z0-9_-]{15,}\.(?:[A-Za-z0-9_-]{10,})?)(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"eyJ", "eyA"},
       .keyword_next = kBase64UrlBytes,
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 8192,
       .exact_keywords = true},
      // A JWT in base64 (a Kubernetes Secret's data, a cookie): "ZXlK" is
      // the base64 of "eyJ", and the next four characters that of a JOSE
      // header's first field (alg, typ, kid, enc, cty, zip, x5t, jku, crit,
      // b64). The text may be wrapped over lines.
      {.id = "jwt-base64",
       .pattern =
           R"(\b(ZXlK(?:aGJH|MGVY|cmFX|bGJt|amRI|NmFY|NE5Y|cWEz|amNt|aU5q)[A-Za-z0-9+/]{32,}(?:(?:\\*\r)?\\*\n[ \t]*[A-Za-z0-9+/]{4,})*={0,2})(?:[^A-Za-z0-9+/=]|$))",
       .keywords = {"ZXlKaGJH", "ZXlKMGVY", "ZXlKcmFX", "ZXlKbGJt", "ZXlKamRI", "ZXlKNmFY", "ZXlKNE5Y",
                    "ZXlKcWEz", "ZXlKamNt", "ZXlKaU5q"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 8192,
       .single_line = false,
       .exact_keywords = true},
      {.id = "1password-secret-key",
       .pattern =
           R"(\b(A3-[A-Z0-9]{6}-(?:[A-Z0-9]{11}|[A-Z0-9]{6}-[A-Z0-9]{5})-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5})\b)",
       .keywords = {"A3-"},
       .keyword_next = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
       .min_entropy = 3.0f,
       .forward = 48,
       .exact_keywords = true},
      // A service account token: "ops_" and base64 of a JSON object.
      {.id = "1password-service-account-token",
       .pattern = R"(\b(ops_eyJ[A-Za-z0-9+/]{250,}={0,3})(?:[^A-Za-z0-9+/=]|$))",
       .keywords = {"ops_eyJ"},
       .min_entropy = 4.0f,
       .match_group = 1,
       .forward = 4096,
       .exact_keywords = true},
      {.id = "adobe-client-secret",
       .pattern = R"((?i)\b(p8e-[a-z0-9]{32})(?:[^a-z0-9]|$))",
       .keywords = {"p8e-"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 40},
      {.id = "airtable-personnal-access-token",
       .pattern = R"(\b(pat[A-Za-z0-9]{14}\.[a-f0-9]{64})\b)",
       .keywords = {"pat"},
       .keyword_next = kAlnumBytes,
       .min_entropy = 3.0f,
       .forward = 84,
       .precheck = airtableAhead,
       .exact_keywords = true},
      {.id = "alibaba-access-key-id",
       .pattern = R"(\b(LTAI[A-Za-z0-9]{20})\b)",
       .keywords = {"LTAI"},
       .min_entropy = 3.0f,
       .forward = 28,
       .exact_keywords = true},
      {.id = "atlassian-api-token",
       .pattern = R"(\b(ATATT3[A-Za-z0-9_=-]{186})(?:[^A-Za-z0-9_=-]|$))",
       .keywords = {"ATATT3"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 200,
       .exact_keywords = true},
      // An Authress service client's access key: four dotted parts, the
      // third beginning "acc_" (or "acc-").
      {.id = "authress-service-client-access-key",
       .pattern =
           R"((?i)\b((?:sc|ext|scauth|authress)_[a-z0-9]{5,30}\.[a-z0-9]{4,6}\.acc[_-][a-z0-9-]{10,32}\.[a-z0-9+/_=-]{30,120})(?:[^a-z0-9+/_=-]|$))",
       .keywords = {".acc_", ".acc-"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .back = 48,
       .forward = 160},
      {.id = "clickhouse-cloud-api-secret-key",
       .pattern = R"(\b(4b1d[A-Za-z0-9]{38})\b)",
       .keywords = {"4b1d"},
       .min_entropy = 3.0f,
       .forward = 48},
      {.id = "cloudflare-origin-ca-key",
       .pattern = R"(\b(v1\.0-[a-f0-9]{24}-[a-f0-9]{146})\b)",
       .keywords = {"v1.0-"},
       .min_entropy = 3.0f,
       .forward = 180},
      {.id = "databricks-api-token",
       .pattern = R"(\b(dapi[a-f0-9]{32}(?:-\d)?)(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"dapi"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 40},
      {.id = "defined-networking-api-token",
       .pattern = R"(\b(dnkey-[A-Za-z0-9=_-]{26}-[A-Za-z0-9=_-]{52})(?:[^A-Za-z0-9=_-]|$))",
       .keywords = {"dnkey-"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 90},
      {.id = "doppler-api-token",
       .pattern = R"(\b(dp\.pt\.[A-Za-z0-9]{43})\b)",
       .keywords = {"dp.pt."},
       .min_entropy = 3.5f,
       .forward = 52},
      {.id = "duffel-api-token",
       .pattern = R"(\b(duffel_(?:test|live)_[A-Za-z0-9_=-]{43})(?:[^A-Za-z0-9_=-]|$))",
       .keywords = {"duffel_"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 60},
      {.id = "dynatrace-api-token",
       .pattern = R"(\b(dt0c01\.[A-Za-z0-9]{24}\.[A-Za-z0-9]{64})\b)",
       .keywords = {"dt0c01."},
       .min_entropy = 3.5f,
       .forward = 100},
      {.id = "easypost-api-token",
       .pattern = R"(\b(EZAK[A-Za-z0-9]{54})\b)",
       .keywords = {"EZAK"},
       .min_entropy = 3.5f,
       .forward = 60,
       .exact_keywords = true},
      {.id = "easypost-test-api-token",
       .pattern = R"(\b(EZTK[A-Za-z0-9]{54})\b)",
       .keywords = {"EZTK"},
       .min_entropy = 3.5f,
       .forward = 60,
       .exact_keywords = true},
      // An app access token, "<app id>|<app secret>" (URL-encoded "%7C"),
      // near a word that names Facebook, an access token or an "fb_" name
      // (a Graph API URL, a variable): digits and "|" are no keyword.
      {.id = "facebook-access-token",
       .pattern = R"((?:^|[^0-9])([0-9]{15,16}(?:\||%7[Cc])[A-Za-z0-9_-]{27,40})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"facebook", "access_token", "fb_", "fb-", "fb."},
       .keyword_next = kAfterNameWord,
       .min_entropy = 3.0f,
       .match_group = 1,
       .back = 240,
       .forward = 320,
       // A Kubernetes env entry's value is on the line below its name.
       .single_line = false},
      {.id = "facebook-page-access-token",
       .pattern = R"(\b(EAA[CM][A-Za-z0-9]{100,})\b)",
       .keywords = {"EAAC", "EAAM"},
       .min_entropy = 3.5f,
       .forward = 600,
       .exact_keywords = true},
      {.id = "flutterwave-secret-key",
       .pattern = R"(\b(FLWSECK(?:_TEST)?-[a-h0-9]{32}-X)\b)",
       .keywords = {"flwseck"},
       .min_entropy = 3.0f,
       .forward = 56},
      {.id = "flutterwave-public-key",
       .pattern = R"(\b(FLWPUBK(?:_TEST)?-[a-h0-9]{32}-X)\b)",
       .keywords = {"flwpubk"},
       .min_entropy = 3.0f,
       .forward = 56},
      {.id = "flutterwave-encryption-key",
       .pattern = R"(\b(FLWSECK(?:_TEST)?-?[a-h0-9]{12})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"flwseck"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 32},
      // Fly.io tokens; the "fm…" ones are often several, comma-joined, in
      // one FlyV1 header: each is a finding of its own.
      {.id = "flyio-access-token",
       .pattern = R"(\b(fo1_[A-Za-z0-9_-]{43})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"fo1_"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 52},
      {.id = "flyio-access-token",
       .pattern = R"(\b(fm(?:1[ar]|2)_[A-Za-z0-9+/]{100,}={0,3})(?:[^A-Za-z0-9+/=]|$))",
       .keywords = {"fm1a_", "fm1r_", "fm2_"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 4096},
      {.id = "frameio-api-token",
       .pattern = R"(\b(fio-u-[A-Za-z0-9_=-]{64})(?:[^A-Za-z0-9_=-]|$))",
       .keywords = {"fio-u-"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 76},
      {.id = "grafana-cloud-api-token",
       .pattern = R"(\b(glc_[A-Za-z0-9+/]{32,400}={0,3})(?:[^A-Za-z0-9+/=]|$))",
       .keywords = {"glc_"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 420},
      {.id = "harness-api-key",
       .pattern = R"(\b((?:pat|sat)\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9]{24}\.[A-Za-z0-9]{20})\b)",
       .keywords = {"pat.", "sat."},
       .min_entropy = 3.5f,
       .forward = 76},
      {.id = "heroku-api-key-v2",
       .pattern = R"(\b(HRKU-AA[A-Za-z0-9_-]{58})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"hrku-aa"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 72},
      {.id = "infracost-api-token",
       .pattern = R"(\b(ico-[A-Za-z0-9]{32})\b)",
       .keywords = {"ico-"},
       .min_entropy = 3.0f,
       .forward = 40},
      {.id = "intra42-client-secret",
       .pattern = R"(\b(s-s4t2(?:ud|af)-[a-f0-9]{64})\b)",
       .keywords = {"s-s4t2ud-", "s-s4t2af-"},
       .min_entropy = 3.0f,
       .forward = 76},
      {.id = "linear-api-key",
       .pattern = R"(\b(lin_api_[A-Za-z0-9]{40})\b)",
       .keywords = {"lin_api_"},
       .min_entropy = 3.5f,
       .forward = 52},
      // Mailchimp's key ends in its data centre ("-us6").
      {.id = "mailchimp-api-key",
       .pattern = R"((?:^|[^A-Za-z0-9_-])([a-f0-9]{32}-us\d{1,2})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"-us"},
       .keyword_next = "0123456789",
       .min_entropy = 3.0f,
       .match_group = 1,
       .back = 33,
       .forward = 8},
      // A MaxMind license key ends in "_mmk".
      {.id = "maxmind-license-key",
       .pattern = R"((?:^|[^A-Za-z0-9_])([A-Za-z0-9]{6}_[A-Za-z0-9]{29}_mmk)(?:[^A-Za-z0-9_]|$))",
       .keywords = {"_mmk"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .back = 37,
       .forward = 8},
      {.id = "new-relic-browser-api-token",
       .pattern = R"(\b(NRJS-[a-f0-9]{19})\b)",
       .keywords = {"nrjs-"},
       .min_entropy = 3.0f,
       .forward = 28},
      {.id = "new-relic-insert-key",
       .pattern = R"(\b(NRII-[A-Za-z0-9-]{32})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"nrii-"},
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 40},
      {.id = "new-relic-user-api-key",
       .pattern = R"(\b(NRAK-[A-Za-z0-9]{27})\b)",
       .keywords = {"nrak-"},
       .min_entropy = 3.0f,
       .forward = 36},
      {.id = "notion-api-token",
       .pattern = R"(\b(ntn_[0-9]{11}[A-Za-z0-9]{35})\b)",
       .keywords = {"ntn_"},
       .min_entropy = 3.5f,
       .forward = 56},
      {.id = "openshift-user-token",
       .pattern = R"((sha256~[A-Za-z0-9_-]{43})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"sha256~"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 52},
      // A Plaid access token names its environment.
      {.id = "plaid-api-token",
       .pattern =
           R"(\b(access-(?:sandbox|development|production)-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\b)",
       .keywords = {"access-sandbox-", "access-development-", "access-production-"},
       .min_entropy = 3.0f,
       .forward = 60},
      {.id = "planetscale-api-token",
       .pattern = R"(\b(pscale_tkn_[\w.=-]{32,64})(?:[^\w.=-]|$))",
       .keywords = {"pscale_tkn_"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 80},
      {.id = "planetscale-oauth-token",
       .pattern = R"(\b(pscale_oauth_[\w.=-]{32,64})(?:[^\w.=-]|$))",
       .keywords = {"pscale_oauth_"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 80},
      {.id = "planetscale-password",
       .pattern = R"(\b(pscale_pw_[\w.=-]{32,64})(?:[^\w.=-]|$))",
       .keywords = {"pscale_pw_"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 80},
      {.id = "scalingo-api-token",
       .pattern = R"(\b(tk-us-[\w-]{48})(?:[^\w-]|$))",
       .keywords = {"tk-us-"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 60},
      // An organisation token: "sntrys_", base64 of a JSON object that
      // begins with "iat", "_" and its secret.
      {.id = "sentry-org-token",
       .pattern = R"(\b(sntrys_eyJpYXQiO[A-Za-z0-9+/=]{20,400}_[A-Za-z0-9+/]{43})(?:[^A-Za-z0-9+/=]|$))",
       .keywords = {"sntrys_"},
       .min_entropy = 4.0f,
       .match_group = 1,
       .forward = 480},
      {.id = "sentry-user-token",
       .pattern = R"(\b(sntryu_[a-f0-9]{64})\b)",
       .keywords = {"sntryu_"},
       .min_entropy = 3.0f,
       .forward = 76},
      {.id = "shippo-api-token",
       .pattern = R"(\b(shippo_(?:live|test)_[a-fA-F0-9]{40})\b)",
       .keywords = {"shippo_"},
       .min_entropy = 3.0f,
       .forward = 56},
      {.id = "sonar-api-token",
       .pattern = R"(\b(sq[upa]_[a-z0-9]{40})\b)",
       .keywords = {"squ_", "sqp_", "sqa_"},
       .min_entropy = 3.0f,
       .forward = 48},
      {.id = "sourcegraph-access-token",
       .pattern = R"(\b(sgp_(?:(?:[a-f0-9]{16}|local)_)?[a-f0-9]{40})\b)",
       .keywords = {"sgp_"},
       .min_entropy = 3.0f,
       .forward = 68},
      {.id = "square-access-token",
       .pattern = R"(\b((?:EAAA|sq0atp-)[\w-]{22,60})(?:[^\w-]|$))",
       .keywords = {"EAAA", "sq0atp-"},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 70,
       .exact_keywords = true},
      // Twilio's API key sid: "SK" and 32 hex digits.
      {.id = "twilio-api-key",
       .pattern = R"(\b(SK[0-9a-fA-F]{32})\b)",
       .keywords = twilioKeyStarts(),
       .min_entropy = 3.0f,
       .forward = 36,
       .precheck = runAhead<30, IsHex>,
       .exact_keywords = true},
      // A bot's token in the Bot API's URLs ("…/bot<token>/sendMessage").
      {.id = "telegram-bot-api-token",
       .pattern = R"((?i)telegram\.org/bot([0-9]{5,16}:A[a-z0-9_-]{34})(?:[^a-z0-9_-]|$))",
       .keywords = {"telegram.org/bot"},
       .min_entropy = 3.0f,
       .forward = 60},
      // A Twitter (X) app's bearer token: 22 "A"s and the token, as an
      // Authorization header carries it.
      {.id = "twitter-bearer-token",
       .pattern = R"(\b(A{22}[A-Za-z0-9%]{80,100})(?:[^A-Za-z0-9%]|$))",
       .keywords = {std::string(22, 'A')},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 100,
       .check = TokenAfterRunLooksReal,
       .check_group = RuleDef::kSecretPart,
       .exact_keywords = true},
      {.id = "postman-api-key",
       .pattern = R"(\b(PMAK-[a-f0-9]{24}-[a-f0-9]{34})\b)",
       .keywords = {"pmak-"},
       .min_entropy = 3.0f,
       .forward = 68},
      {.id = "vault-batch-token",
       .pattern = R"(\b(hvb\.[A-Za-z0-9_-]{138,300})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"hvb."},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 310},
      {.id = "vault-service-token",
       .pattern = R"(\b(hvs\.[A-Za-z0-9_-]{90,120})(?:[^A-Za-z0-9_-]|$))",
       .keywords = {"hvs."},
       .min_entropy = 3.5f,
       .match_group = 1,
       .forward = 130},
  };
  for (RuleDef& r : rows) out->push_back(std::move(r));
}

}  // namespace tarnwick::secretscan::rules
