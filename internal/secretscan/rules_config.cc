// Connection strings, URLs, headers and configuration files: a password in
// a URL's user information, webhook URLs whose path is the credential,
// the key of an Azure connection string, a registry login in Docker's or
// npm's config, NuGet's and Bundler's stored passwords, a Kubernetes
// Secret's data, a .pgpass or .netrc line, Rails' master key file, an HTTP
// Authorization header and a browser session's cookie.
#include <optional>
#include <string>

#include "internal/base/crypto.h"
#include "internal/secretscan/rule_parts.h"

namespace tarnwick::secretscan::rules {

namespace {

bool isSignatureByte(char c) { return IsBase64Byte(c) || c == '%'; }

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

// After "authorization": the separator and quotes of a header, then the
// scheme "Digest".
bool digestAhead(std::string_view s) {
  size_t i = 0;
  SkipWhile(s, &i, IsQuoteOrBackslash, 3);
  SkipWhile(s, &i, IsBlank, 4);
  if (i >= s.size() || (s[i] != ':' && s[i] != '=')) return false;
  ++i;
  SkipWhile(s, &i, IsBlank, 4);
  SkipWhile(s, &i, IsQuoteOrBackslash, 3);
  SkipWhile(s, &i, IsBlank, 4);
  return HasWordAt(s, i, "digest");
}

// After "auth": the quote that ends a JSON key and its colon (a Docker
// config's "auth": "..."), escaped or not.
bool dockerAuthAhead(std::string_view s) {
  size_t i = 0;
  SkipWhile(s, &i, IsBackslash, 1);
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  SkipWhile(s, &i, IsBlank, 4);
  return i < s.size() && s[i] == ':';
}

// After the "auth" of npm's "_auth" (.npmrc): "=".
bool npmAuthAhead(std::string_view s) {
  size_t i = 0;
  SkipWhile(s, &i, IsBlank, 4);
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

// After a .netrc keyword (of "machine", "login"): a blank, and a
// "password" token further on.
bool netrcAhead(std::string_view s) {
  if (s.empty() || !(s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r' || s[0] == '\\'))
    return false;
  return s.find("password") != std::string_view::npos;
}

// After "sig=": 40 characters of a signature.
bool signatureAhead(std::string_view s) {
  size_t i = 0;
  SkipWhile(s, &i, isSignatureByte, 40);
  return i == 40;
}

// After "kind:": the kind "Secret".
bool secretKindAhead(std::string_view s) {
  size_t i = 0;
  SkipWhile(s, &i, IsBlank, 4);
  SkipWhile(s, &i, IsQuoteOrBackslash, 3);
  return HasWordAt(s, i, "secret");
}

// After "<add": the key of a NuGet.Config credential.
bool nugetAhead(std::string_view s) {
  s = s.substr(0, std::min<size_t>(s.size(), 64));
  for (size_t i = 0; i + 8 <= s.size(); ++i) {
    if (HasWordAt(s, i, "password")) return true;
  }
  return false;
}

// A value of a Kubernetes Secret's data: base64 that is no stand-in, with
// some entropy once the line breaks of a block are left out.
bool secretDataLooksReal(std::string_view v) {
  std::string chars;
  for (char c : v) {
    if (IsBase64Byte(c)) chars.push_back(c);
  }
  return chars.size() >= 10 && !LooksLikePlaceholder(chars) && ShannonEntropy(chars) >= 3.0f;
}

// The parts of a Kubernetes Secret's data map: one entry's value, in line
// (maybe quoted) or as a block below its key, and the lines of the map
// before it, which are skipped (their values are other findings, masked
// already, or stand-ins). A line may end in the backslashes of an escaped
// line break ("\n" inside a JSON string).
#define TW_EOL R"(\\*\r?\n)"
#define TW_ENTRY_VALUE                                                                                         \
  R"([ \t]+[\w.\-]+:[ \t]*(?:(?:\\*["'])?([A-Za-z0-9+/]{10,}={0,2})(?:\\*["'])?[ \t]*(?:\\*\r?\n|\\*$|\\"|$))" \
  R"(|[|>][-+]?[ \t]*)" TW_EOL R"([ \t]+([A-Za-z0-9+/=]{10,}(?:)" TW_EOL R"([ \t]+[A-Za-z0-9+/=]+)*)))"
#define TW_DATA R"(\bdata:[ \t]*)" TW_EOL R"((?:[ \t]+[^\n]*\n)*?)" TW_ENTRY_VALUE
#define TW_KIND_SECRET R"(\bkind:[ \t]*\\{0,3}["']?Secret\b)"

// A session cookie among a cookie list's pairs: a name holding "sess" (or
// "sid") and its value.
#define TW_SESSION_COOKIE \
  R"((?:^|[\s;"'\\])((?:[\w.\-]*sess(?:ion)?[\w.\-]*|sid)=([A-Za-z0-9%._~+/=:\-]{16,512}))(?:[^A-Za-z0-9%._~+/=:\-]|$))"

// After "cookie": the sign of a header (`Cookie:`) or of curl's long flag
// (`--cookie=`), or the blank before the flag's value.
bool cookieAhead(std::string_view s) {
  size_t i = 0;
  SkipWhile(s, &i, IsQuoteOrBackslash, 2);
  SkipWhile(s, &i, IsBlank, 4);
  return i < s.size() && (s[i] == ':' || s[i] == '=' || (i > 0 && (s[i] == '\'' || s[i] == '"')));
}

// The bytes that may begin a URL's user (or the ":" of an empty one), and a
// .pgpass line's user or "*": printable ASCII but blanks, quotes, "/",
// "@", brackets and "\", and any byte of a UTF-8 sequence.
const std::string& userBytes() {
  static const auto* bytes = new std::string([] {
    std::string out;
    for (int c = 0x21; c < 0x100; ++c) {
      if (c == 0x7f || std::string_view("/@\"'<>\\").find(static_cast<char>(c)) != std::string_view::npos)
        continue;
      out.push_back(static_cast<char>(c));
    }
    return out;
  }());
  return *bytes;
}

}  // namespace

void AddConfigRules(std::vector<RuleDef>* out) {
  std::vector<RuleDef> rows = {
      {.id = "azure-storage-account-key",
       .pattern = R"((?i)AccountKey=([a-z0-9+/]{86}==))",
       .keywords = {"accountkey"},
       .min_entropy = 4.0f,
       .forward = 110},
      // A Service Bus (or Event Hubs) connection string's key.
      {.id = "azure-service-bus-shared-access-key",
       .pattern = R"((?i)(SharedAccessKey[ \t]*=[ \t]*([a-z0-9+/]{43}=))(?:[^a-z0-9+/=]|$))",
       .keywords = {"sharedaccesskey"},
       .secret_group = 2,
       .min_entropy = 4.0f,
       .match_group = 1,
       .forward = 64},
      // The signature of a shared access signature URL or connection
      // string, URL-encoded or not.
      {.id = "azure-sas-signature",
       .pattern = R"((?im)(?:^|[?&;\s"'])(sig=([a-z0-9%+/=]{40,128}))(?:[^a-z0-9%+/=]|$))",
       .keywords = {"sig="},
       .secret_group = 2,
       .min_entropy = 3.5f,
       .match_group = 1,
       .back = 1,
       .forward = 140,
       .precheck = signatureAhead},
      // Webhook URLs, whose path is the credential: Slack's (with or
      // without its scheme), Microsoft Teams', Discord's.
      {.id = "slack-webhook-url",
       .pattern =
           R"(((?:https?://)?hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9+/_-]{20,120}))",
       .keywords = {"hooks.slack.com"},
       .min_entropy = 3.0f,
       .back = 8,
       .forward = 140},
      {.id = "microsoft-teams-webhook",
       .pattern =
           R"((https://[A-Za-z0-9-]{1,64}\.webhook\.office\.com/webhookb2/[0-9a-fA-F-]{36}@[0-9a-fA-F-]{36}/IncomingWebhook/[A-Za-z0-9]{32}/[0-9a-fA-F-]{36}(?:/[A-Za-z0-9_-]{10,80})?))",
       .keywords = {"webhook.office.com"},
       .min_entropy = 3.0f,
       .back = 80,
       .forward = 260},
      {.id = "discord-webhook-url",
       .pattern =
           R"((https://(?:(?:ptb|canary)\.)?discord(?:app)?\.com/api/webhooks/[0-9]{17,20}/[A-Za-z0-9_-]{60,68}))",
       .keywords = {"/api/webhooks/"},
       .min_entropy = 3.0f,
       .back = 40,
       .forward = 100},
      // A registry login kept as base64 of "user:password": the "auth" of
      // a Docker config.json and npm's "_auth".
      {.id = "docker-registry-auth",
       .pattern = R"re("(auth\\?"\s{0,4}:\s{0,4}\\?"([A-Za-z0-9+/]{8,}={0,2}))\\?")re",
       .keywords = {"auth"},
       .keyword_next = "\"\\",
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
       .keyword_next = " \t=",
       .secret_group = 2,
       .match_group = 1,
       .back = 1,
       .forward = 1024,
       .precheck = npmAuthAhead,
       .check = base64UserPasswordLooksReal,
       .check_group = RuleDef::kSecretPart},
      // A NuGet.Config's stored feed password: <add key="Password"
      // value="…" /> (or "ClearTextPassword").
      {.id = "nuget-config-password",
       .pattern =
           R"((?i)(<add[ \t]+key[ \t]*=[ \t]*\\?["'](?:ClearText)?Password\\?["'][ \t]+value[ \t]*=[ \t]*\\?["']([^"'\\\n]{8,}?)\\?["'][ \t]*/>))",
       .keywords = {"<add"},
       .secret_group = 2,
       .match_group = 1,
       .forward = 400,
       .precheck = nugetAhead,
       .check = FlagPasswordLooksReal,
       .check_group = RuleDef::kSecretPart},
      // Sidekiq Pro and Enterprise's gem server login, "user:password" in
      // hex, as Bundler's environment, its config and `bundle config` keep
      // it.
      {.id = "sidekiq-secret",
       .pattern =
           R"((?i)\b((?:bundle_(?:enterprise|gems)__contribsys__com|(?:enterprise|gems)\.contribsys\.com)(?:\\{0,3}["'])?[ \t]{0,4}(?:[:=][ \t]{0,4}|[ \t]+)(?:\\{0,3}["'])?([a-f0-9]{8}:[a-f0-9]{8}))(?:[^a-f0-9]|$))",
       .keywords = {"contribsys"},
       .secret_group = 2,
       .min_entropy = 2.5f,
       .match_group = 1,
       .back = 32,
       .forward = 64},
      // The values of a Kubernetes Secret's data map, one finding each,
      // "kind: Secret" above the map or below it (as `kubectl get -o yaml`
      // writes it, keys in order).
      {.id = "kubernetes-secret-yaml",
       .pattern = TW_KIND_SECRET R"(["']?[ \t]*)" TW_EOL R"((?:[^\n]*\n){0,12}?[ \t]*)" TW_DATA,
       .keywords = {"kind:"},
       .secret_alternatives = 2,
       .forward = 8192,
       .single_line = false,
       .precheck = secretKindAhead,
       .check = secretDataLooksReal,
       .check_group = RuleDef::kSecretPart},
      {.id = "kubernetes-secret-yaml",
       .pattern = TW_DATA R"((?:[^\n]*\n){0,40}?[ \t]*)" TW_KIND_SECRET,
       .keywords = {"kind:"},
       .secret_alternatives = 2,
       .back = 4096,
       .forward = 16,
       .single_line = false,
       .precheck = secretKindAhead,
       .check = secretDataLooksReal,
       .check_group = RuleDef::kSecretPart},
      // A .pgpass line: host, port, database, user and password.
      {.id = "pgpass-password",
       .pattern =
           R"((?m)(?:^|[\s"'>])((?:[A-Za-z0-9.*_\[\]-]{1,253}):(?:[0-9]{1,5}|\*):(?:[^:\s"'\\]{1,63}):(?:[^:\s"'\\]{1,63}):([^\s"'\\]{3,128}))(?:[\s"'\\]|$))",
       .keywords = {":543", ":643", ":*:"},
       .keyword_next = userBytes(),
       .secret_group = 2,
       .match_group = 1,
       .back = 320,
       .forward = 260,
       .check = BarePasswordLooksReal,
       .check_group = RuleDef::kSecretPart},
      // Laravel's key as `php artisan key:generate` shows it or reports it
      // set ("Application key [base64:…] set successfully.").
      {.id = "laravel-app-key",
       .pattern = R"((?is)(?:key:generate|application key).{0,300}?(base64:[a-z0-9+/]{43}=))",
       .keywords = {"key:generate", "application key"},
       .min_entropy = 3.5f,
       .forward = 400,
       .single_line = false},
      // A browser session's cookie, in a Cookie header or curl's cookie
      // flag ("Copy as cURL" writes both).
      {.id = "session-cookie",
       .pattern = R"((?i)\bcookie\\?["']?(?:[ \t]*[:=]|[ \t]+)[^\n]*?)" TW_SESSION_COOKIE,
       .keywords = {"cookie"},
       .secret_group = 2,
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 2600,
       .precheck = cookieAhead},
      {.id = "session-cookie",
       .pattern = R"((?i)-b[ \t]+[^\n]*?)" TW_SESSION_COOKIE,
       .keywords = {"-b '", "-b \"", "-b \\"},
       .secret_group = 2,
       .min_entropy = 3.0f,
       .match_group = 1,
       .forward = 2600},
      // The credentials of an HTTP Authorization (or Proxy-Authorization)
      // header, as a header line, a curl flag or a headers map writes it
      // ("token" is the scheme of GitHub's and other code hosts' APIs,
      // "ApiKey" Elasticsearch's, "Bot" Discord's, "SSWS" Okta's).
      {.id = "authorization-header",
       .pattern =
           R"((?i)(\bauthorization\\?["']?\s{0,4}[:=]\s{0,4}\\?["']?\s{0,4}(?:bearer|basic|token|apikey|api-key|key|bot|ssws)\s{1,4}([a-z0-9._~+/%=-]{16,}))(?:[^a-z0-9._~+/%=-]|$))",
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
       .keyword_next = userBytes(),
       .stopwords = {"password", "pass", "passwd", "pwd", "secret", "postgres", "root", "admin", "user",
                     "test", "guest", "mysql", "redis", "mongo"},
       .back = 16,
       .forward = 320,
       .precheck = userinfoAhead},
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
       .check = BarePasswordLooksReal,
       .check_group = RuleDef::kSecretPart},
  };
  for (RuleDef& r : rows) out->push_back(std::move(r));
  // Rails' master key (config/master.key: 32 hex digits) and a Vault
  // token's file (~/.vault-token, where `vault login` leaves it).
  AddFileContentRules("rails-master-key", R"(master\.key)", "master.key", "[a-f0-9]{32}", out);
  AddFileContentRules("vault-service-token", R"(\.vault-token)", ".vault-token", R"(s\.[A-Za-z0-9]{24})",
                      out);
}

#undef TW_EOL
#undef TW_ENTRY_VALUE
#undef TW_DATA
#undef TW_KIND_SECRET
#undef TW_SESSION_COOKIE

}  // namespace tarnwick::secretscan::rules
