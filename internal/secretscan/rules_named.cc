// Provider-named values: a key of a provider's shape given to a name that
// holds the provider's name (`SENTRY_AUTH_TOKEN=…`, `"discord": {"secret":
// …}`, `--newrelic-key …`, `export ADAFRUIT_KEY="…"`), found without any
// generic word beside it. Each row is the provider's words and the value's
// exact alphabet and length; a value of another length or alphabet under
// the same name is none of its findings.
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

#include "internal/secretscan/rule_parts.h"

namespace tarnwick::secretscan::rules {

namespace {

#define TW_UUID "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"

// The shortest text that `re` (a row's value: literals, escapes,
// classes, non-capturing groups with alternatives, counted and optional
// repetitions) matches, parsed from `*i` to the end of its group.
size_t shortestMatch(std::string_view re, size_t* i) {
  size_t best = SIZE_MAX, seq = 0;
  while (*i < re.size() && re[*i] != ')') {
    if (re[*i] == '|') {
      best = std::min(best, seq);
      seq = 0;
      ++*i;
      continue;
    }
    size_t atom = 1;
    const char c = re[(*i)++];
    if (c == '(') {
      while (*i < re.size() && (re[*i] == '?' || re[*i] == ':' || re[*i] == 'i')) ++*i;
      atom = shortestMatch(re, i);
      ++*i;  // ')'
    } else if (c == '[') {
      if (*i < re.size() && re[*i] == '^') ++*i;
      if (*i < re.size() && re[*i] == ']') ++*i;
      while (*i < re.size() && re[*i] != ']') *i += re[*i] == '\\' ? 2 : 1;
      ++*i;  // ']'
    } else if (c == '\\') {
      ++*i;
    }
    if (*i < re.size() && (re[*i] == '?' || re[*i] == '*')) {
      atom = 0;
      ++*i;
    } else if (*i < re.size() && re[*i] == '+') {
      ++*i;
    } else if (*i < re.size() && re[*i] == '{') {
      size_t n = 0;
      for (++*i; *i < re.size() && re[*i] >= '0' && re[*i] <= '9'; ++*i)
        n = n * 10 + static_cast<size_t>(re[*i] - '0');
      while (*i < re.size() && re[*i] != '}') ++*i;
      ++*i;  // '}'
      atom *= n;
    }
    seq += atom;
  }
  return std::min(best, seq);
}

// After a provider's word: an assignment, or the rest of a long flag's
// name ("--sentry-key …"), and at least N bytes of a value (the shortest of
// the row's value, rounded down to a step), so that a setting of the
// provider ("SENTRY_ENVIRONMENT=production") stops here. One keyword serves
// both: the word of a flag's name is followed by the rest of it.
template <size_t N>
bool namedValueAhead(std::string_view after_word) {
  return AssignmentAhead(after_word, N, true) || FlagValueAhead(after_word, N);
}

bool (*precheckFor(const char* value))(std::string_view) {
  size_t i = 0;
  const size_t shortest = shortestMatch(value, &i);
#define TW_STEP(n) \
  if (shortest >= (n)) return namedValueAhead<(n)>
  TW_STEP(64);
  TW_STEP(48);
  TW_STEP(40);
  TW_STEP(32);
  TW_STEP(24);
  TW_STEP(20);
  TW_STEP(16);
  TW_STEP(12);
#undef TW_STEP
  return namedValueAhead<8>;
}

// A Dropbox long-lived token: 11 characters, ten "A"s, 43 characters.
bool dropboxLongLivedLooksReal(std::string_view v) {
  return !LooksLikePlaceholder(v.substr(0, 11)) && !LooksLikePlaceholder(v.substr(21));
}

const std::vector<NamedValue>& namedValues() {
  static const auto* rows = new std::vector<NamedValue>{
      {.id = "adafruit-api-key", .names = {"adafruit"}, .value = "[A-Za-z0-9_-]{32}"},
      {.id = "adobe-client-id", .names = {"adobe"}, .value = "[a-f0-9]{32}"},
      // An Airtable base's, table's or view's id has a key's length too.
      {.id = "airtable-api-key",
       .names = {"airtable"},
       .value = "[A-Za-z0-9]{17}",
       .name_stopwords = {"base", "_table", "table_id", "view", "record", "field", "workspace"}},
      {.id = "algolia-api-key", .names = {"algolia"}, .value = "[A-Za-z0-9]{32}"},
      {.id = "alibaba-secret-key", .names = {"alibaba"}, .value = "[A-Za-z0-9]{30}"},
      // An app's client id, not the id of a project, task or workspace.
      {.id = "asana-client-id",
       .names = {"asana"},
       .value = "[0-9]{16}",
       .min_entropy = 2.0f,
       .name_stopwords = {"project", "task", "workspace", "team", "user", "section", "portfolio", "tag",
                          "goal"}},
      {.id = "asana-client-secret", .names = {"asana"}, .value = "[A-Za-z0-9]{32}"},
      // Atlassian's older API tokens (the newer ones have a prefix).
      {.id = "atlassian-api-token",
       .names = {"atlassian", "confluence", "jira"},
       .value = "[a-z0-9]{20}[a-f0-9]{4}"},
      {.id = "beamer-api-token", .names = {"beamer"}, .value = "b_[A-Za-z0-9=_-]{44}"},
      {.id = "bitbucket-client-id", .names = {"bitbucket"}, .value = "[A-Za-z0-9]{32}"},
      {.id = "bitbucket-client-secret", .names = {"bitbucket"}, .value = "[A-Za-z0-9=_-]{64}"},
      // Bittrex's key and secret have one shape: the name tells them apart.
      {.id = "bittrex-secret-key", .names = {"bittrex"}, .value = "[A-Za-z0-9]{32}", .also = "secret"},
      {.id = "bittrex-access-key", .names = {"bittrex"}, .value = "[A-Za-z0-9]{32}"},
      {.id = "cisco-meraki-api-key",
       .names = {"meraki", "Meraki", "MERAKI"},
       .value = "[a-f0-9]{40}",
       .exact_names = true},
      {.id = "cloudflare-api-key", .names = {"cloudflare"}, .value = "[A-Za-z0-9_-]{40}"},
      {.id = "cloudflare-global-api-key", .names = {"cloudflare"}, .value = "[a-f0-9]{37}"},
      {.id = "codecov-access-token", .names = {"codecov"}, .value = "[A-Za-z0-9]{32}"},
      {.id = "coinbase-access-token", .names = {"coinbase"}, .value = "[A-Za-z0-9_-]{64}"},
      {.id = "confluent-access-token", .names = {"confluent"}, .value = "[A-Za-z0-9]{16}"},
      {.id = "confluent-secret-key", .names = {"confluent"}, .value = "[A-Za-z0-9]{64}"},
      {.id = "contentful-delivery-api-token", .names = {"contentful"}, .value = "[A-Za-z0-9=_-]{43}"},
      {.id = "datadog-access-token", .names = {"datadog"}, .value = "[A-Za-z0-9]{40}"},
      {.id = "discord-api-token", .names = {"discord"}, .value = "[a-f0-9]{64}"},
      // An application's id, not a channel's, server's, role's or user's.
      {.id = "discord-client-id",
       .names = {"discord"},
       .value = "[0-9]{18}",
       .min_entropy = 2.0f,
       .name_stopwords = {"channel", "guild", "server", "role", "user", "message", "emoji", "thread"}},
      {.id = "discord-client-secret", .names = {"discord"}, .value = "[A-Za-z0-9=_-]{32}"},
      {.id = "droneci-access-token", .names = {"droneci"}, .value = "[A-Za-z0-9]{32}"},
      {.id = "dropbox-api-token", .names = {"dropbox"}, .value = "[A-Za-z0-9]{15}"},
      {.id = "dropbox-long-lived-api-token",
       .names = {"dropbox"},
       .value = "[A-Za-z0-9]{11}AAAAAAAAAA[A-Za-z0-9=_-]{43}",
       .check = dropboxLongLivedLooksReal},
      {.id = "dropbox-short-lived-api-token", .names = {"dropbox"}, .value = R"(sl\.[A-Za-z0-9=_-]{135})"},
      {.id = "etsy-access-token",
       .names = {"etsy", "Etsy", "ETSY"},
       .value = "[a-z0-9]{24}",
       .exact_names = true},
      {.id = "facebook-secret", .names = {"facebook"}, .value = "[a-f0-9]{32}"},
      {.id = "fastly-api-token", .names = {"fastly"}, .value = "[A-Za-z0-9=_-]{32}"},
      {.id = "finicity-api-token", .names = {"finicity"}, .value = "[a-f0-9]{32}"},
      {.id = "finicity-client-secret", .names = {"finicity"}, .value = "[A-Za-z0-9]{20}"},
      {.id = "finnhub-access-token", .names = {"finnhub"}, .value = "[A-Za-z0-9]{20}"},
      {.id = "flickr-access-token", .names = {"flickr"}, .value = "[A-Za-z0-9]{32}"},
      {.id = "freshbooks-access-token", .names = {"freshbooks"}, .value = "[A-Za-z0-9]{64}"},
      {.id = "gitter-access-token", .names = {"gitter"}, .value = "[A-Za-z0-9_-]{40}"},
      {.id = "gocardless-api-token", .names = {"gocardless"}, .value = "live_[A-Za-z0-9=_-]{40}"},
      {.id = "heroku-api-key", .names = {"heroku"}, .value = TW_UUID},
      {.id = "hubspot-api-key", .names = {"hubspot"}, .value = TW_UUID},
      {.id = "intercom-api-key", .names = {"intercom"}, .value = "[A-Za-z0-9=_-]{60}"},
      {.id = "jfrog-identity-token",
       .names = {"jfrog", "artifactory", "bintray", "xray"},
       .value = "[a-z0-9]{64}"},
      {.id = "kraken-access-token", .names = {"kraken"}, .value = "[A-Za-z0-9/=_+-]{80,90}"},
      {.id = "kucoin-access-token", .names = {"kucoin"}, .value = "[a-f0-9]{24}"},
      {.id = "kucoin-secret-key", .names = {"kucoin"}, .value = TW_UUID},
      {.id = "launchdarkly-access-token", .names = {"launchdarkly"}, .value = "[A-Za-z0-9=_-]{40}"},
      {.id = "linear-client-secret", .names = {"linear"}, .value = "[a-f0-9]{32}"},
      {.id = "linkedin-client-id", .names = {"linked-in"}, .value = "[A-Za-z0-9]{14}"},
      {.id = "linkedin-client-secret", .names = {"linked-in"}, .value = "[A-Za-z0-9]{16}"},
      {.id = "lob-pub-api-key", .names = {"lob"}, .value = "(?:live|test)_pub_[a-f0-9]{31}"},
      {.id = "lob-api-key", .names = {"lob"}, .value = "(?:live|test)_[a-f0-9]{35}"},
      {.id = "looker-client-id", .names = {"looker"}, .value = "[A-Za-z0-9]{20}"},
      {.id = "looker-client-secret", .names = {"looker"}, .value = "[A-Za-z0-9]{24}"},
      {.id = "mailchimp-api-key", .names = {"mailchimp"}, .value = R"([a-f0-9]{32}-us[0-9]{1,2})"},
      {.id = "mailgun-pub-key", .names = {"mailgun"}, .value = "pubkey-[a-f0-9]{32}"},
      {.id = "mailgun-signing-key", .names = {"mailgun"}, .value = "[a-h0-9]{32}-[a-h0-9]{8}-[a-h0-9]{8}"},
      {.id = "mapbox-api-token", .names = {"mapbox"}, .value = R"(pk\.[A-Za-z0-9]{60}\.[A-Za-z0-9]{22})"},
      {.id = "mattermost-access-token", .names = {"mattermost"}, .value = "[A-Za-z0-9]{26}"},
      {.id = "messagebird-api-token", .names = {"message-bird"}, .value = "[A-Za-z0-9]{25}"},
      {.id = "messagebird-client-id", .names = {"message-bird"}, .value = TW_UUID},
      {.id = "netlify-access-token", .names = {"netlify"}, .value = "[A-Za-z0-9=_-]{40,46}"},
      {.id = "new-relic-user-api-id", .names = {"new-relic"}, .value = "[A-Za-z0-9]{64}"},
      {.id = "nytimes-access-token", .names = {"nytimes", "new-york-times"}, .value = "[A-Za-z0-9=_-]{32}"},
      {.id = "okta-access-token",
       .names = {"okta", "Okta", "OKTA"},
       .value = "00[A-Za-z0-9=_-]{40}",
       .exact_names = true},
      {.id = "plaid-client-id", .names = {"plaid"}, .value = "[A-Za-z0-9]{24}"},
      {.id = "plaid-secret-key", .names = {"plaid"}, .value = "[A-Za-z0-9]{30}"},
      {.id = "sendbird-access-id", .names = {"sendbird"}, .value = TW_UUID},
      {.id = "sendbird-access-token", .names = {"sendbird"}, .value = "[a-f0-9]{40}"},
      {.id = "sentry-access-token", .names = {"sentry"}, .value = "[a-f0-9]{64}"},
      // Sidekiq Pro's gem server login under a name of its own (Bundler's
      // names for it have a rule of their own).
      {.id = "sidekiq-secret", .names = {"sidekiq"}, .value = "[a-f0-9]{8}:[a-f0-9]{8}", .min_entropy = 2.5f},
      // Snyk's organisations and projects have UUIDs too.
      {.id = "snyk-api-token",
       .names = {"snyk"},
       .value = TW_UUID,
       .name_stopwords = {"org", "project", "group", "user"}},
      {.id = "sonar-api-token", .names = {"sonar"}, .value = "(?:sq[upa]_)?[a-z0-9=_-]{40}"},
      {.id = "sourcegraph-access-token", .names = {"sourcegraph"}, .value = "[a-f0-9]{40}"},
      {.id = "squarespace-access-token", .names = {"squarespace"}, .value = TW_UUID},
      {.id = "sumologic-access-id",
       .names = {"sumo", "Sumo", "SUMO"},
       .value = "su[A-Za-z0-9]{12}",
       .exact_names = true},
      {.id = "sumologic-access-token",
       .names = {"sumo", "Sumo", "SUMO"},
       .value = "[A-Za-z0-9]{64}",
       .exact_names = true},
      {.id = "telegram-bot-api-token", .names = {"telegr"}, .value = "[0-9]{5,16}:A[A-Za-z0-9_-]{34}"},
      {.id = "travisci-access-token", .names = {"travis"}, .value = "[A-Za-z0-9]{22}"},
      {.id = "twitch-api-token", .names = {"twitch"}, .value = "[A-Za-z0-9]{30}"},
      {.id = "twitter-access-secret", .names = {"twitter"}, .value = "[A-Za-z0-9]{45}"},
      {.id = "twitter-access-token", .names = {"twitter"}, .value = "[0-9]{15,25}-[A-Za-z0-9]{20,40}"},
      {.id = "twitter-api-key", .names = {"twitter"}, .value = "[A-Za-z0-9]{25}"},
      {.id = "twitter-api-secret", .names = {"twitter"}, .value = "[A-Za-z0-9]{50}"},
      {.id = "twitter-bearer-token",
       .names = {"twitter"},
       .value = "A{22}[A-Za-z0-9%]{80,100}",
       .check = TokenAfterRunLooksReal},
      // Vault's service tokens before their "hvs." prefix.
      {.id = "vault-service-token", .names = {"vault"}, .value = R"(s\.[A-Za-z0-9]{24})"},
      {.id = "yandex-access-token",
       .names = {"yandex"},
       .value = R"(t1\.[A-Za-z0-9_-]+={0,2}\.[A-Za-z0-9_-]{86}={0,2})"},
      {.id = "yandex-api-key", .names = {"yandex"}, .value = "AQVN[A-Za-z0-9_-]{35,38}"},
      {.id = "yandex-aws-access-token", .names = {"yandex"}, .value = "YC[A-Za-z0-9_-]{38}"},
      {.id = "zendesk-secret-key", .names = {"zendesk"}, .value = "[A-Za-z0-9]{40}"},
      // Rails' master key (RAILS_MASTER_KEY, config/master.key's content
      // has a rule of its own) and Laravel's APP_KEY.
      {.id = "rails-master-key", .names = {"master-key"}, .value = "[a-f0-9]{32}"},
      {.id = "laravel-app-key", .names = {"app_key"}, .value = "base64:[A-Za-z0-9+/]{43}="},
      // Azure API Management's subscription key, as a header or a query
      // parameter.
      {.id = "azure-apim-subscription-key",
       .names = {"ocp-apim-subscription-key", "subscription-key"},
       .value = "[a-fA-F0-9]{32}"},
  };
  return *rows;
}

#undef TW_UUID

}  // namespace

void AddNamedRules(const NamedValue& row, std::vector<RuleDef>* out) {
  // A word written with separators ("new-york-times") is a name in any
  // of their styles, and each style is a keyword: "new_york_times",
  // "new-york-times", "new.york.times", "newyorktimes" (not one of its
  // parts, which prose holds far more often: "times", "message", "app").
  std::string names;
  std::vector<std::string> keywords;
  auto add_keyword = [&](std::string kw) {
    if (!row.exact_names) {
      for (char& c : kw) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    if (std::find(keywords.begin(), keywords.end(), kw) == keywords.end()) keywords.push_back(std::move(kw));
  };
  for (const std::string& n : row.names) {
    if (!names.empty()) names += '|';
    for (char c : n)
      names += c == '-' || c == '_' ? std::string(R"([-_.]?)") : RE2::QuoteMeta(std::string(1, c));
    for (std::string_view sep : {"_", "-", ".", ""}) {
      std::string kw;
      for (char c : n) {
        if (c == '-' || c == '_') {
          kw += sep;
        } else {
          kw += c;
        }
      }
      add_keyword(std::move(kw));
    }
  }
  const std::string name = (row.exact_names ? "(?:" : "(?i:") + names + ")";
  std::string rest(kNameRest);
  if (row.also != nullptr) rest = R"([\w.\-]{0,30}?(?i:)" + std::string(row.also) + R"()[\w.\-]{0,30})";

  const RuleDef rule = {.id = row.id,
                        .pattern = R"((?:-{1,2}[\w.\-]{0,30}?)" + name + rest + kBlankAssignment + "|" +
                                   name + rest + kAssignment + ")(" + row.value + ")" +
                                   std::string(kValueEnd),
                        .min_entropy = row.min_entropy,
                        .name_stopwords = row.name_stopwords,
                        .back = 40,
                        .forward = 320,
                        .single_line = false,
                        .precheck = precheckFor(row.value),
                        .check = row.check,
                        .check_group = row.check != nullptr ? RuleDef::kSecretPart : 0,
                        .exact_keywords = row.exact_names};
  AddNameWordRules(rule, keywords, out);
}

void AddProviderNamedRules(std::vector<RuleDef>* out) {
  for (const NamedValue& row : namedValues()) AddNamedRules(row, out);
}

}  // namespace tarnwick::secretscan::rules
