// The default rule set, family by family: each credential form in two or
// three of the wrappings people paste it in (shell, .env, JSON, YAML, TOML,
// INI, code, command-line flags, headers, a session record's escaped JSON)
// is masked whole with the words around it kept, and the controls beside
// it (stand-ins, redacted values, hashes, ids, public keys) come back as
// they were.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/secretscan/scanner.h"
#include "internal/testutil/secret_samples.h"

namespace tarnwick::secretscan {
namespace {

using testutil::JsonEscaped;
// A namespace of its own, so that the helpers of this file and the
// scanner's tests may share a unity build.
namespace families {

constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kUpperDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kLowerDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// The last two symbols set this alphabet apart from kB64, which has + and / in their place. A body
// drawn here can begin or end with a hyphen, which regular expressions don't count as a word
// character, so a mask has to run to the true end of the value and not to the last letter or
// digit.
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lower case only. These symbols are also part of kLowerDigits, kAlnum and kUrlSafe, so a hex body
// fits the wider alphabets too; a row that draws from here and names a rule expects that rule to
// win over looser shapes of the same length.
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsAH = "0123456789abcdefgh";
// age's Bech32 alphabet, upper case.
constexpr std::string_view kBech32 = "023456789ACDEFGHJKLMNPQRSTUVWXYZ";

// Passed to each MaskSecrets call and put into the expected text. It has no quote, backslash or
// control character, so JSON need not escape it and it can read the same in plain text and inside
// a record.
constexpr std::string_view kMask = "<REDACTED>";

// Bodies of tokens, drawn from a fixed sequence: the same on every run, and
// no source file holds a credential.
class Bodies {
 public:
  // Each test that draws values makes its own Bodies with its own seed, so a change to the draws
  // in one test leaves the values in the others as they were.
  explicit Bodies(uint64_t seed) : g_(seed) {}
  std::string operator()(std::string_view alphabet, size_t n) { return g_.Chars(alphabet, n); }
  // Five groups of 8, 4, 4, 4 and 12 hex digits, 36 characters with the hyphens. The version and
  // variant digits are drawn like the rest, so the result has the form of a UUID and no particular
  // version.
  std::string Uuid() {
    return g_.Chars(kHex, 8) + "-" + g_.Chars(kHex, 4) + "-" + g_.Chars(kHex, 4) + "-" + g_.Chars(kHex, 4) +
           "-" + g_.Chars(kHex, 12);
  }

 private:
  // The position in the sequence lives here, which is why the drawing methods aren't const. Adding
  // or moving a draw can change the values drawn after it from the same object.
  testutil::SampleChars g_;
};

// Wraps `text` as the content of one tool result, on one line that ends in a newline. The raw
// literal stops just after the quote that opens the JSON string, and the second literal closes
// that string and the brackets. `text` has to be escaped first: a quote or newline in it would
// otherwise break the JSON.
std::string Record(std::string_view text) {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" + JsonEscaped(text) +
         "\"}]}}\n";
}

// Replaces from left to right and returns the changed copy. `what` must not be empty: an empty
// string is found at each position, so the text would grow and the loop would not end. Both
// callers assert that the value is not empty before they come here.
std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
  // The search goes on behind the inserted text, so a replacement that contains `what` is not
  // replaced again. With "a-a", "a" and "ab", the first step gives "ab-a", the search resumes at
  // 2, finds the last "a" at 3, and the result is "ab-ab".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// All tests share one scanner, built before the first of them and deleted after the last. The two
// helpers hold the whole contract: a text either comes back with just its secret replaced or comes
// back byte for byte, and both must also be true when the text sits inside a session record.
class RulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = NewScanner();
    // A failed ASSERT returns from this function at once, so value() is not called on a failed
    // result and scanner_ stays null.
    ASSERT_TRUE(s.ok()) << s.status().message();
    // release() hands the object over to a raw pointer, and from here on TearDownTestSuite is what
    // frees it.
    scanner_ = std::move(s).value().release();
  }
  // Deleting a null pointer does nothing, so this also holds when the setup stopped early.
  static void TearDownTestSuite() { delete scanner_; }

  // `text` masks to itself with `secret` replaced, as written and inside a
  // session record, and the first finding is `rule`'s (unless empty).
  static void ExpectMasked(const std::string& text, const std::string& secret, const std::string& rule) {
    // Prints the input with each failure below. The callers loop over many texts, and the line
    // number alone would not say which one failed.
    SCOPED_TRACE(text);
    // ReplaceAll can't take an empty value. ASSERT returns from this helper only, so the caller's
    // loop goes on with its next text.
    ASSERT_FALSE(secret.empty());
    // The expected text comes from the input, not from the scanner, so a mask that takes one
    // character too many or too few fails. A secret that stands twice in the text is expected to
    // be masked twice.
    const std::string want = ReplaceAll(text, secret, kMask);
    Masked m = MaskSecrets(scanner_, text, kMask);
    EXPECT_EQ(m.text, want);
    // Masking alone doesn't say which rule did the work, so a named rule is checked through a scan
    // of its own. Callers pass an empty rule where the value has to go but the test leaves open
    // which rule finds it.
    if (!rule.empty()) {
      std::optional<ScanHit> hit = scanner_->ScanString(text);
      // Has to come before the dereferences below. When there is no hit the helper ends here, and
      // the record check is skipped for this text.
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(hit->rule_id, rule);
      // The scan must report the entire value. A rule that matches only a part of it fails here,
      // even if another rule masks the remainder.
      EXPECT_EQ(hit->secret, secret);
    }
    // Masking the escaped text must give the same bytes as escaping the masked text. Escapes move
    // the borders of a value: the quote after a JSON value becomes a backslash and a quote, and
    // the line end after a YAML value becomes an escape too. A mask that took in the backslash, or
    // stopped at an escape within the secret, would differ from the expected record.
    Masked in_record = MaskSecrets(scanner_, Record(text), kMask);
    EXPECT_EQ(in_record.text, Record(want));
  }

  static void ExpectUnchanged(const std::string& text) {
    SCOPED_TRACE(text);
    Masked m = MaskSecrets(scanner_, text, kMask);
    EXPECT_EQ(m.text, text);
    // Catches a rule that fired even if the text came out the same. The streamed part is evaluated
    // only when the expectation fails, so front() is not called on an empty list.
    EXPECT_TRUE(m.rule_ids.empty()) << m.rule_ids.front();
    Masked in_record = MaskSecrets(scanner_, Record(text), kMask);
    EXPECT_EQ(in_record.text, Record(text));
  }

  // Static because the suite's setup and teardown are static and run outside any test object.
  // Tests can use the scanner only through its const methods, so one test can't alter it for the
  // next.
  static const Scanner* scanner_;
};
const Scanner* RulesTest::scanner_ = nullptr;

// `value` does double duty: it is put into each text, and the same string is then expected back as
// the secret, prefix included.
struct Token {
  std::string rule;
  std::string value;
};

// Provider-prefixed tokens: found by their own bytes, with no name beside
// them (in prose, as a JSON value, as a YAML value, in a header).
TEST_F(RulesTest, PrefixedTokensAreMaskedWhereverTheyStand) {
  Bodies b(125001);
  // This token's middle part is encoded JSON and not a random body, so it is built from readable
  // claims and placed between the token's prefix and its random tail below.
  const std::string sentry_claims = base::Base64Encode(
      R"({"iat":1733000000.1,"url":"https://sentry.io","region_url":"https://us.sentry.io","org":"acme-widgets"})");
  // Three parts joined by dots, used for two rows: once as it stands, and once with the entire
  // token encoded in base64 again. In the second row the dots are gone, so the value has to be
  // found by the look of its encoded form.
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + std::string("eyJ") + b(kUrlSafe, 40) + "." + b(kUrlSafe, 43);
  // The rows of a braced list are evaluated in order, so a new row in the middle can change the
  // bodies of the rows after it. Two rows with the same rule, as for flyio-access-token and
  // square-access-token, cover two forms which that one rule must find.
  const std::vector<Token> tokens = {
      {"1password-secret-key", "A3-" + b(kUpperDigits, 6) + "-" + b(kUpperDigits, 11) + "-" +
                                   b(kUpperDigits, 5) + "-" + b(kUpperDigits, 5) + "-" + b(kUpperDigits, 5)},
      {"1password-service-account-token", "ops_eyJ" + b(kB64, 260)},
      {"adobe-client-secret", "p8e-" + b(kAlnum, 32)},
      {"airtable-personnal-access-token", "pat" + b(kAlnum, 14) + "." + b(kHex, 64)},
      {"alibaba-access-key-id", "LTAI" + b(kAlnum, 20)},
      {"atlassian-api-token", "ATATT3" + b(kUrlSafe, 186)},
      {"authress-service-client-access-key", "sc_" + b(kLowerDigits, 12) + "." + b(kLowerDigits, 5) +
                                                 ".acc_" + b(kLowerDigits, 20) + "." + b(kUrlSafe, 64)},
      {"aws-amazon-bedrock-api-key-long-lived",
       "ABSK" + base::Base64Encode("BedrockAPIKey-" + b(kLowerDigits, 4) + "-at-" + b(kDigits, 12) + ":" +
                                   b(kB64, 60))},
      {"clickhouse-cloud-api-secret-key", "4b1d" + b(kAlnum, 38)},
      {"clojars-api-token", "CLOJARS_" + b(kLowerDigits, 60)},
      {"cloudflare-origin-ca-key", "v1.0-" + b(kHex, 24) + "-" + b(kHex, 146)},
      {"databricks-api-token", "dapi" + b(kHex, 32)},
      {"defined-networking-api-token", "dnkey-" + b(kUrlSafe, 26) + "-" + b(kUrlSafe, 52)},
      {"doppler-api-token", "dp.pt." + b(kAlnum, 43)},
      {"duffel-api-token", "duffel_test_" + b(kUrlSafe, 43)},
      {"dynatrace-api-token", "dt0c01." + b(kUpperDigits, 24) + "." + b(kAlnum, 64)},
      {"easypost-api-token", "EZAK" + b(kAlnum, 54)},
      {"easypost-test-api-token", "EZTK" + b(kAlnum, 54)},
      {"facebook-page-access-token", "EAAC" + b(kAlnum, 120)},
      {"flutterwave-secret-key", "FLWSECK_TEST-" + b(kDigitsAH, 32) + "-X"},
      {"flutterwave-public-key", "FLWPUBK_TEST-" + b(kDigitsAH, 32) + "-X"},
      {"flutterwave-encryption-key", "FLWSECK_TEST" + b(kDigitsAH, 12)},
      {"flyio-access-token", "fo1_" + b(kUrlSafe, 43)},
      {"flyio-access-token", "fm2_" + b(kB64, 140)},
      {"frameio-api-token", "fio-u-" + b(kUrlSafe, 64)},
      {"gitlab-feature-flag-client-token", "glffct-" + b(kUrlSafe, 20)},
      {"gitlab-feed-token", "glft-" + b(kUrlSafe, 20)},
      {"gitlab-incoming-mail-token", "glimt-" + b(kAlnum, 25)},
      {"gitlab-kubernetes-agent-token", "glagent-" + b(kUrlSafe, 50)},
      {"gitlab-oauth-app-secret", "gloas-" + b(kUrlSafe, 64)},
      {"gitlab-rrt", "GR1348941" + b(kUrlSafe, 20)},
      {"gitlab-scim-token", "glsoat-" + b(kUrlSafe, 20)},
      {"grafana-cloud-api-token", "glc_" + b(kB64, 80)},
      {"harness-api-key", "pat." + b(kUrlSafe, 22) + "." + b(kAlnum, 24) + "." + b(kAlnum, 20)},
      {"heroku-api-key-v2", "HRKU-AA" + b(kUrlSafe, 58)},
      {"huggingface-organization-api-token", "api_org_" + b(kLetters, 34)},
      {"infracost-api-token", "ico-" + b(kAlnum, 32)},
      {"intra42-client-secret", "s-s4t2ud-" + b(kHex, 64)},
      {"jwt", jwt},
      {"jwt-base64", base::Base64Encode(jwt)},
      {"linear-api-key", "lin_api_" + b(kAlnum, 40)},
      {"mailchimp-api-key", b(kHex, 32) + "-us14"},
      {"maxmind-license-key", b(kAlnum, 6) + "_" + b(kAlnum, 29) + "_mmk"},
      {"new-relic-browser-api-token", "NRJS-" + b(kHex, 19)},
      {"new-relic-insert-key", "NRII-" + b(kAlnum, 32)},
      {"new-relic-user-api-key", "NRAK-" + b(kUpperDigits, 27)},
      {"notion-api-token", "ntn_" + b(kDigits, 11) + b(kAlnum, 35)},
      {"openshift-user-token", "sha256~" + b(kUrlSafe, 43)},
      {"perplexity-api-key", "pplx-" + b(kAlnum, 48)},
      {"plaid-api-token", "access-sandbox-" + b.Uuid()},
      {"planetscale-api-token", "pscale_tkn_" + b(kUrlSafe, 43)},
      {"planetscale-oauth-token", "pscale_oauth_" + b(kUrlSafe, 43)},
      {"planetscale-password", "pscale_pw_" + b(kUrlSafe, 43)},
      {"postman-api-key", "PMAK-" + b(kHex, 24) + "-" + b(kHex, 34)},
      {"scalingo-api-token", "tk-us-" + b(kUrlSafe, 48)},
      {"sendinblue-api-token", "xkeysib-" + b(kHex, 64) + "-" + b(kAlnum, 16)},
      {"sentry-org-token", "sntrys_" + sentry_claims + "_" + b(kB64, 43)},
      {"sentry-user-token", "sntryu_" + b(kHex, 64)},
      {"shippo-api-token", "shippo_live_" + b(kHex, 40)},
      {"slack-config-access-token", "xoxe.xoxp-1-" + b(kUpperDigits, 164)},
      {"slack-config-refresh-token", "xoxe-1-" + b(kUpperDigits, 146)},
      {"slack-legacy-workspace-token", "xoxa-2-" + b(kAlnum, 36)},
      {"sonar-api-token", "squ_" + b(kLowerDigits, 40)},
      {"sourcegraph-access-token", "sgp_" + b(kHex, 16) + "_" + b(kHex, 40)},
      {"square-access-token", "EAAA" + b(kUrlSafe, 50)},
      {"square-access-token", "sq0atp-" + b(kUrlSafe, 22)},
      {"stripe-secret-key", "rk_prod_" + b(kAlnum, 40)},
      {"stripe-webhook-secret", "whsec_" + b(kAlnum, 32)},
      {"twilio-api-key", "SK" + b(kHex, 32)},
      {"twitter-bearer-token", std::string(22, 'A') + b(kAlnum, 90)},
      {"vault-batch-token", "hvb." + b(kUrlSafe, 150)},
      {"vault-service-token", "hvs." + b(kUrlSafe, 95)},
  };
  for (const Token& t : tokens) {
    SCOPED_TRACE(t.rule);
    // The three texts give the value three different borders: spaces in prose, quotes in JSON, and
    // a space and a line end in YAML. The names beside it, DEPLOY_VALUE and value, hold neither a
    // provider nor a word of secrets, so the token's own bytes have to be enough.
    ExpectMasked("I used " + t.value + " for the release yesterday.", t.value, t.rule);
    ExpectMasked("{\"env\": {\"DEPLOY_VALUE\": \"" + t.value + "\"}}", t.value, t.rule);
    ExpectMasked("deploy:\n  value: " + t.value + "\n  region: eu\n", t.value, t.rule);
  }
  // Where the forms usually appear.
  const std::string telegram = b(kDigits, 10) + ":A" + b(kUrlSafe, 34);
  // The token follows "bot" with nothing between them and ends at a slash, so its start can't be
  // found by a word boundary. "bot" and the path behind the token must both stay.
  ExpectMasked("curl https://api.telegram.org/bot" + telegram + "/sendMessage -d chat_id=42", telegram,
               "telegram-bot-api-token");
  const std::string session = b(kLowerDigits, 32);
  // This value has no prefix, just 32 lower case letters and digits, so the cookie's name is what
  // marks it. The mask must stop at the semicolon and leave the next cookie alone.
  ExpectMasked("Cookie: _gitlab_session=" + session + "; event_filter=all", session, "gitlab-session-cookie");
  const std::string linear = "lin_api_" + b(kAlnum, 40);
  ExpectMasked("curl -H 'Authorization: " + linear + "' https://api.linear.app/graphql", linear,
               "linear-api-key");
  // The first token ends in base64 padding and the second has none. If the mask stopped before the
  // padding, "==" would be left in front of the comma. ExpectMasked takes one secret, so the pair
  // is checked with a direct call, in plain text only.
  const std::string fly = "fm2_" + b(kB64, 120) + "==";
  const std::string fly2 = "fm2_" + b(kB64, 120);
  // Several comma-joined in one header: each is masked.
  EXPECT_EQ(MaskSecrets(scanner_, "Authorization: FlyV1 " + fly + "," + fly2, kMask).text,
            "Authorization: FlyV1 <REDACTED>,<REDACTED>");
}

TEST_F(RulesTest, PrefixedTokenLookalikesStayVisible) {
  Bodies b(125002);
  // Several of these come close to a form in the test above and miss it by one feature. "sha256:"
  // has a colon where the OpenShift token has a tilde; "v1.0-" is followed by 8 hex digits instead
  // of 24, a hyphen and 146 more; "api_org_chart" has 5 letters where the token has 34. A rule
  // loosened in its length or its separator shows up here.
  for (const std::string& text : std::vector<std::string>{
           // Stand-ins and redacted values after a real prefix.
           "export LINEAR_API_KEY=lin_api_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
           "PERPLEXITY_API_KEY=pplx-<your-perplexity-key>",
           std::string("SENTRY_AUTH_TOKEN=sntryu_") + std::string(64, '0'),
           std::string("VAULT_TOKEN=hvs.[REDACTED]"),
           std::string("NOTION_TOKEN=ntn_***"),
           std::string("glft-") + "********************",
           // Too short for the form, or inside a longer word.
           "see glft-short and dapi-docs and pat.md",
           "the pattern pathfinder patched api_org_chart",
           "release v1.0-rc1 and v1.0-" + b(kHex, 8),
           // Digests and hashes that share bytes with a prefix.
           "image: ghcr.io/acme/app@sha256:" + b(kHex, 64),
           "sha256:" + b(kHex, 64) + "  dist/app.tar.gz",
           "commit " + b(kHex, 40) + " fixes SKU parsing",
       }) {
    ExpectUnchanged(text);
  }
}

// Differs from Token in that the value often has no mark of its own: the test writes `provider`
// into the name beside it, and the two together have to lead to `rule`.
struct Named {
  std::string rule;
  // The provider as it stands in a name: "ADAFRUIT" of ADAFRUIT_KEY.
  std::string provider;
  std::string value;
};

// Turns the upper case names of the tables into the style of YAML, JSON and code; underscores
// stay, so NEW_RELIC becomes new_relic. The argument is a copy, and the caller's string is left
// alone.
std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char can be
  // negative, hence the cast to unsigned char first. It returns an int, hence the cast back.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Provider-named values: a value of the provider's shape given to a name
// that holds the provider, with no other word of secrets needed.
TEST_F(RulesTest, ProviderNamedValuesAreMaskedInEachWrapping) {
  Bodies b(125003);
  // Many rows share a shape and differ in the provider alone: 32 letters and digits stand under
  // ALGOLIA, CODECOV and FLICKR. Others share the provider and differ in shape: under CLOUDFLARE,
  // 40 URL-safe characters are one rule and 37 hex digits another. Rules for one provider
  // therefore need shapes that don't swallow each other, since the rule's id is compared exactly.
  const std::vector<Named> rows = {
      {"adafruit-api-key", "ADAFRUIT", b(kUrlSafe, 32)},
      {"adobe-client-id", "ADOBE", b(kHex, 32)},
      {"airtable-api-key", "AIRTABLE", b(kAlnum, 17)},
      {"algolia-api-key", "ALGOLIA", b(kAlnum, 32)},
      {"alibaba-secret-key", "ALIBABA", b(kAlnum, 30)},
      {"asana-client-id", "ASANA", "1" + b(kDigits, 15)},
      {"asana-client-secret", "ASANA", b(kAlnum, 32)},
      {"atlassian-api-token", "JIRA", b(kLowerDigits, 20) + b(kHex, 4)},
      {"beamer-api-token", "BEAMER", "b_" + b(kUrlSafe, 44)},
      {"bitbucket-client-id", "BITBUCKET", b(kAlnum, 32)},
      {"bitbucket-client-secret", "BITBUCKET", b(kUrlSafe, 64)},
      {"cisco-meraki-api-key", "MERAKI", b(kHex, 40)},
      {"cloudflare-api-key", "CLOUDFLARE", b(kUrlSafe, 40)},
      {"cloudflare-global-api-key", "CLOUDFLARE", b(kHex, 37)},
      {"codecov-access-token", "CODECOV", b(kAlnum, 32)},
      {"coinbase-access-token", "COINBASE", b(kUrlSafe, 64)},
      {"confluent-access-token", "CONFLUENT", b(kAlnum, 16)},
      {"confluent-secret-key", "CONFLUENT", b(kAlnum, 64)},
      {"contentful-delivery-api-token", "CONTENTFUL", b(kUrlSafe, 43)},
      {"datadog-access-token", "DATADOG", b(kAlnum, 40)},
      {"discord-api-token", "DISCORD", b(kHex, 64)},
      {"discord-client-id", "DISCORD", "1" + b(kDigits, 17)},
      {"discord-client-secret", "DISCORD", b(kUrlSafe, 32)},
      {"droneci-access-token", "DRONECI", b(kAlnum, 32)},
      {"dropbox-api-token", "DROPBOX", b(kAlnum, 15)},
      {"dropbox-long-lived-api-token", "DROPBOX", b(kAlnum, 11) + "AAAAAAAAAA" + b(kUrlSafe, 43)},
      {"dropbox-short-lived-api-token", "DROPBOX", "sl." + b(kUrlSafe, 135)},
      {"etsy-access-token", "ETSY", b(kLowerDigits, 24)},
      {"facebook-secret", "FACEBOOK", b(kHex, 32)},
      {"fastly-api-token", "FASTLY", b(kUrlSafe, 32)},
      {"finicity-api-token", "FINICITY", b(kHex, 32)},
      {"finicity-client-secret", "FINICITY", b(kAlnum, 20)},
      {"finnhub-access-token", "FINNHUB", b(kAlnum, 20)},
      {"flickr-access-token", "FLICKR", b(kAlnum, 32)},
      {"freshbooks-access-token", "FRESHBOOKS", b(kAlnum, 64)},
      {"gitter-access-token", "GITTER", b(kUrlSafe, 40)},
      {"gocardless-api-token", "GOCARDLESS", "live_" + b(kUrlSafe, 40)},
      {"heroku-api-key", "HEROKU", b.Uuid()},
      {"hubspot-api-key", "HUBSPOT", b.Uuid()},
      {"intercom-api-key", "INTERCOM", b(kUrlSafe, 60)},
      {"jfrog-identity-token", "ARTIFACTORY", b(kLowerDigits, 64)},
      {"kraken-access-token", "KRAKEN", b(kB64, 86)},
      {"kucoin-access-token", "KUCOIN", b(kHex, 24)},
      {"kucoin-secret-key", "KUCOIN", b.Uuid()},
      {"launchdarkly-access-token", "LAUNCHDARKLY", b(kUrlSafe, 40)},
      {"linear-client-secret", "LINEAR", b(kHex, 32)},
      {"linkedin-client-id", "LINKEDIN", b(kAlnum, 14)},
      {"linkedin-client-secret", "LINKED_IN", b(kAlnum, 16)},
      {"lob-api-key", "LOB", "live_" + b(kHex, 35)},
      {"lob-pub-api-key", "LOB", "test_pub_" + b(kHex, 31)},
      {"looker-client-id", "LOOKER", b(kAlnum, 20)},
      {"looker-client-secret", "LOOKER", b(kAlnum, 24)},
      {"mailgun-pub-key", "MAILGUN", "pubkey-" + b(kHex, 32)},
      {"mailgun-signing-key", "MAILGUN", b(kDigitsAH, 32) + "-" + b(kDigitsAH, 8) + "-" + b(kDigitsAH, 8)},
      {"mapbox-api-token", "MAPBOX", "pk." + b(kAlnum, 60) + "." + b(kAlnum, 22)},
      {"mattermost-access-token", "MATTERMOST", b(kAlnum, 26)},
      {"messagebird-api-token", "MESSAGEBIRD", b(kAlnum, 25)},
      {"messagebird-client-id", "MESSAGE_BIRD", b.Uuid()},
      {"netlify-access-token", "NETLIFY", b(kUrlSafe, 43)},
      {"new-relic-user-api-id", "NEW_RELIC", b(kAlnum, 64)},
      {"nytimes-access-token", "NYTIMES", b(kUrlSafe, 32)},
      {"okta-access-token", "OKTA", "00" + b(kUrlSafe, 40)},
      {"plaid-client-id", "PLAID", b(kAlnum, 24)},
      {"plaid-secret-key", "PLAID", b(kAlnum, 30)},
      {"sendbird-access-id", "SENDBIRD", b.Uuid()},
      {"sendbird-access-token", "SENDBIRD", b(kHex, 40)},
      {"sentry-access-token", "SENTRY", b(kHex, 64)},
      {"snyk-api-token", "SNYK", b.Uuid()},
      {"sonar-api-token", "SONAR", "sqp_" + b(kLowerDigits, 40)},
      {"sourcegraph-access-token", "SOURCEGRAPH", b(kHex, 40)},
      {"squarespace-access-token", "SQUARESPACE", b.Uuid()},
      {"sumologic-access-id", "SUMO", "su" + b(kAlnum, 12)},
      {"sumologic-access-token", "SUMO", b(kAlnum, 64)},
      {"telegram-bot-api-token", "TELEGRAM", b(kDigits, 10) + ":A" + b(kUrlSafe, 34)},
      {"travisci-access-token", "TRAVIS", b(kAlnum, 22)},
      {"twitch-api-token", "TWITCH", b(kAlnum, 30)},
      {"twitter-access-secret", "TWITTER", b(kAlnum, 45)},
      {"twitter-access-token", "TWITTER", b(kDigits, 19) + "-" + b(kAlnum, 30)},
      {"twitter-api-key", "TWITTER", b(kAlnum, 25)},
      {"twitter-api-secret", "TWITTER", b(kAlnum, 50)},
      {"vault-service-token", "VAULT", "s." + b(kAlnum, 24)},
      {"yandex-access-token", "YANDEX", "t1." + b(kUrlSafe, 12) + "." + b(kUrlSafe, 86)},
      {"yandex-api-key", "YANDEX", "AQVN" + b(kUrlSafe, 36)},
      {"yandex-aws-access-token", "YANDEX", "YC" + b(kUrlSafe, 38)},
      {"zendesk-secret-key", "ZENDESK", b(kAlnum, 40)},
  };
  for (const Named& r : rows) {
    SCOPED_TRACE(r.rule);
    const std::string lower = Lower(r.provider);
    // The name alone says what the value is: no generic word beside it.
    ExpectMasked("export " + r.provider + "_KEY=\"" + r.value + "\"", r.value, r.rule);
    // VALUE is no word of secrets, so here the provider's name and the shape of the value have to
    // do the work together. The value has no quotes and ends at the line break.
    ExpectMasked(r.provider + "_VALUE=" + r.value + "\n", r.value, r.rule);
    // From here on the provider is in lower case, and in the next three texts it is the enclosing
    // object, mapping or table, while the name right beside the value says secret. A rule for such
    // names may answer as well as the provider's own, so the rule is left open and the masking
    // alone is checked.
    ExpectMasked("{\"" + lower + "\": {\"secret\": \"" + r.value + "\"}}", r.value, "");
    ExpectMasked(lower + ":\n  api_secret: " + r.value + "\n", r.value, "");
    ExpectMasked("[" + lower + "]\nsecret = \"" + r.value + "\"\n", r.value, "");
    // The name is a flag here, with hyphens around the provider and a space instead of an equals
    // sign before the value. The flag that follows must stay visible.
    ExpectMasked("tool sync --" + lower + "-key " + r.value + " --verbose", r.value, "");
  }
}

TEST_F(RulesTest, ProviderNamedSettingsAndIdsStayVisible) {
  Bodies b(125004);
  // Some of these values have exactly the shape that the test above masks: the Discord channel id
  // is a 1 and 17 digits like the client id there, the Airtable base id is "app" and 14
  // characters, 17 in all like the API key, and the Snyk organisation id is a UUID. Only the rest
  // of the name tells them apart, so a rule that looked at the provider and the shape alone would
  // fail here.
  for (const std::string& text : std::vector<std::string>{
           // Settings and ids under a provider's name.
           "SENTRY_ENVIRONMENT=production\nSENTRY_RELEASE=app@2.4.1",
           "DISCORD_CHANNEL_ID=1" + b(kDigits, 17),
           "ASANA_PROJECT_ID=1" + b(kDigits, 15),
           "AIRTABLE_BASE_ID=app" + b(kAlnum, 14),
           "SNYK_ORG_ID=" + b.Uuid(),
           "TWILIO_ACCOUNT_REGION=us1",
           // Stand-ins under a provider's name.
           "export DATADOG_API_KEY=\"<your-datadog-api-key>\"",
           "export HEROKU_API_KEY=${HEROKU_API_KEY}",
           "ZENDESK_TOKEN=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
           "CLOUDFLARE_API_TOKEN=[REDACTED]",
           "OKTA_API_TOKEN=changeme",
           // Prose that names the provider.
           "The sentry client reports to the datadog agent; heroku builds the slug.",
           "npm install @sentry/node && SENTRY_ENVIRONMENT=staging npm test",
       }) {
    ExpectUnchanged(text);
  }
}

// One complete text with the value to be found in it. `name` serves the failure message only, and
// an empty `rule` leaves open which rule finds the value.
struct Form {
  std::string name;
  std::string text;
  // Has to stand in `text` character for character. If it did not, the expected text would equal
  // the input, and the check would demand that nothing be masked.
  std::string secret;
  std::string rule;
};

// Connection strings, URLs and configuration files whose shape says where
// the credential is.
TEST_F(RulesTest, ConfigurationFormsAreMasked) {
  Bodies b(125005);
  // The credential is the entire URL, from the scheme to the last UUID, so an at sign and slashes
  // lie inside the secret and the mask must not stop at them.
  const std::string teams = "https://acme.webhook.office.com/webhookb2/" + b.Uuid() + "@" + b.Uuid() +
                            "/IncomingWebhook/" + b(kLowerDigits, 32) + "/" + b.Uuid();
  const std::string slack_hook =
      "hooks.slack.com/services/T" + b(kUpperDigits, 8) + "/B" + b(kUpperDigits, 8) + "/" + b(kAlnum, 24);
  const std::string nuget = b(kAlnum, 14) + "!";
  const std::string sidekiq = b(kHex, 8) + ":" + b(kHex, 8);
  // The two values differ at their ends: this one encodes 7 + 16 = 23 bytes and so closes with one
  // "=", while the next encodes 24 bytes and has no padding. Both come to 32 characters.
  const std::string k8s_a = base::Base64Encode("s3cr3t-" + b(kAlnum, 16));
  const std::string k8s_b = base::Base64Encode(b(kAlnum, 24));
  const std::string bus = b(kB64, 43) + "=";
  const std::string apim = b(kHex, 32);
  const std::string sessionid = b(kLowerDigits, 32);
  // The "#1" at the end tests the right border: a mask that took the hash sign for the start of a
  // comment would leave two characters of the password in view.
  const std::string pgpass = b(kAlnum, 12) + "#1";
  const std::string laravel = "base64:" + b(kB64, 43) + "=";
  const std::string master = b(kHex, 32);
  // In base64 the character before a single "=" carries only four bits of data, and its two low
  // bits are zero. "A" meets that whatever the 42 characters before it are, so the value is
  // well-formed.
  const std::string wg = b(kB64, 42) + "A=";
  // 64 hex digits after 0x. The test of lookalikes has an address with 0x and 40 digits that must
  // stay, so the length is what divides the two.
  const std::string eth = "0x" + b(kHex, 64);
  const std::string age = "AGE-SECRET-KEY-1" + b(kBech32, 58);
  const std::string fb_app = "1" + b(kDigits, 14) + "|" + b(kUrlSafe, 32);
  // Made of words and two digits, so it doesn't look random. The name administrator_login_password
  // has to carry the match, while the administrator_login line above it stays as it is.
  const std::string tf_password = "rootpasswd" + b(kDigits, 2);
  const std::string bittrex_key = b(kAlnum, 32);
  const std::string bittrex_secret = b(kAlnum, 32);
  std::string all_bytes;
  // The counter is an int because one of type unsigned char could not reach 256 and the loop would
  // not end. The string holds a zero byte at its front, which is harmless since it is passed on
  // with its length and not as a C string.
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  // A PFX's DER: a SEQUENCE (two length bytes), version 3, the SEQUENCE of
  // its authenticated safe; then its contents.
  const std::string p12 =
      base::Base64Encode(std::string("\x30\x82\x0a\x1c\x02\x01\x03\x30\x82\x09\xe2", 11) + b(all_bytes, 400));
  std::string p12_wrapped;
  // The DER is 11 + 400 = 411 bytes, which is 548 base64 characters without padding. Cut at 76
  // that gives seven full lines and one of 16; substr shortens the last piece by itself.
  for (size_t at = 0; at < p12.size(); at += 76) p12_wrapped += p12.substr(at, 76) + "\n";
  // Takes off the last line break, so the secret ends with its last base64 character. The break
  // before the next prompt belongs to the surrounding text and has to survive the masking.
  p12_wrapped.pop_back();
  // The marker is put together at run time, so the source doesn't hold it in one piece. The same
  // string closes both the BEGIN and the END line below.
  const std::string armour = std::string("EC ") + "PRIVATE KEY-----";
  // The whole PEM text, markers and line breaks included, is encoded once more, as a kubeconfig
  // holds it. No marker can be read in the finished text, so the key has to be recognised in its
  // encoded form.
  const std::string client_key = base::Base64Encode("-----BEGIN " + armour + "\n" + b(kB64, 64) + "\n" +
                                                    b(kB64, 56) + "\n-----END " + armour + "\n");
  // Most of these texts carry harmless values next to the secret, and the exact comparison keeps
  // them in view. In the kubeconfig the certificate is PEM in base64 just like the key and must
  // stay; in the age file the public key line stays; in the pasted cURL command csrftoken=abc
  // stays while sessionid is masked.
  const std::vector<Form> forms = {
      {"kubeconfig client key",
       "users:\n- name: admin\n  user:\n    client-certificate-data: " +
           base::Base64Encode("-----BEGIN CERTIFICATE-----\n" + b(kB64, 64) +
                              "\n-----END CERTIFICATE-----\n") +
           "\n    client-key-data: " + client_key + "\n",
       client_key, "private-key"},
      {"PKCS#12 bundle in base64", "export SIGNING_P12_BASE64=\"" + p12 + "\"", p12, "pkcs12-file"},
      {"PKCS#12 bundle as base64 writes it", "$ base64 signing.p12\n" + p12_wrapped + "\n$ ", p12_wrapped,
       "pkcs12-file"},
      {"teams webhook in a CI step", "curl -H 'Content-Type: application/json' -d @msg.json " + teams, teams,
       "microsoft-teams-webhook"},
      {"slack webhook without its scheme", "notify:\n  url: " + slack_hook + "\n", slack_hook,
       "slack-webhook-url"},
      {"NuGet.Config feed password",
       "<packageSourceCredentials>\n  <feed>\n    <add key=\"Username\" value=\"ci\" />\n    <add "
       "key=\"ClearTextPassword\" value=\"" +
           nuget + "\" />\n  </feed>\n</packageSourceCredentials>",
       nuget, "nuget-config-password"},
      {"sidekiq gem server login in the environment", "export BUNDLE_ENTERPRISE__CONTRIBSYS__COM=" + sidekiq,
       sidekiq, "sidekiq-secret"},
      {"sidekiq login in bundle config", "bundle config --local gems.contribsys.com " + sidekiq, sidekiq,
       "sidekiq-secret"},
      {"kubernetes secret data",
       "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\ntype: Opaque\ndata:\n  password: " + k8s_a +
           "\n",
       k8s_a, "kubernetes-secret-yaml"},
      {"kubectl get secret output, data first",
       "apiVersion: v1\ndata:\n  api-key: \"" + k8s_b + "\"\nkind: Secret\nmetadata:\n  name: api\n", k8s_b,
       "kubernetes-secret-yaml"},
      {"service bus connection string",
       "Endpoint=sb://acme.servicebus.windows.net/"
       ";SharedAccessKeyName=RootManageSharedAccessKey;SharedAccessKey=" +
           bus,
       bus, "azure-service-bus-shared-access-key"},
      {"APIM subscription key header",
       "curl -H \"Ocp-Apim-Subscription-Key: " + apim + "\" https://acme.azure-api.net/orders", apim,
       "azure-apim-subscription-key"},
      {"session cookie from copy as cURL",
       "curl 'https://app.example.test/api/me' -H 'Cookie: csrftoken=abc; sessionid=" + sessionid + "'",
       sessionid, "session-cookie"},
      {".pgpass line", "cat ~/.pgpass\ndb.internal:5432:appdb:deploy:" + pgpass + "\n", pgpass,
       "pgpass-password"},
      {"laravel APP_KEY in .env", "APP_NAME=Shop\nAPP_KEY=" + laravel + "\nAPP_DEBUG=false\n", laravel,
       "laravel-app-key"},
      {"rails master key file", "$ cat config/master.key\n" + master + "\n", master, "rails-master-key"},
      {"rails master key in the environment", "RAILS_MASTER_KEY=" + master + " bin/rails s", master,
       "rails-master-key"},
      {"wireguard interface key",
       "[Interface]\nAddress = 10.0.0.2/32\nPrivateKey = " + wg + "\nListenPort = 51820\n", wg,
       "wireguard-private-key"},
      {"ethereum key in a hardhat .env", "PRIVATE_KEY=" + eth + "\nRPC_URL=https://rpc.example.test\n", eth,
       "ethereum-private-key"},
      {"age identity file",
       "# created: 2025-01-06T10:00:00Z\n# public key: age1" + b(kLowerDigits, 58) + "\n" + age + "\n", age,
       "age-secret-key"},
      {"age key for sops", "export SOPS_AGE_KEY=" + age, age, "age-secret-key"},
      {"facebook app token in a Graph API URL",
       "curl 'https://graph.facebook.com/v19.0/debug_token?access_token=" + fb_app + "&input_token=abc'",
       fb_app, "facebook-access-token"},
      {"terraform administrator password",
       "resource \"azurerm_mssql_server\" \"main\" {\n  administrator_login          = \"sqladmin\"\n  "
       "administrator_login_password = \"" +
           tf_password + "\"\n}\n",
       tf_password, ""},
      // Bittrex's key and secret share a shape: the name tells them apart.
      {"bittrex key", "BITTREX_API_KEY=" + bittrex_key, bittrex_key, "bittrex-access-key"},
      {"bittrex secret", "export BITTREX_API_SECRET='" + bittrex_secret + "'", bittrex_secret,
       "bittrex-secret-key"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    ExpectMasked(f.text, f.secret, f.rule);
  }
}

TEST_F(RulesTest, ConfigurationLookalikesStayVisible) {
  Bodies b(125006);
  for (const std::string& text : std::vector<std::string>{
           // A ConfigMap's data, and a Secret whose data is a template.
           "kind: ConfigMap\ndata:\n  settings: " + base::Base64Encode("log_level=debug,region=eu") + "\n",
           std::string("kind: Secret\ndata:\n  password: {{ .Values.password | b64enc }}\n"),
           // Public halves and addresses.
           "[Peer]\nPublicKey = " + b(kB64, 42) + "A=\nAllowedIPs = 0.0.0.0/0\n",
           "DEPLOYER_ADDRESS=0x" + b(kHex, 40),
           "# public key: age1" + b(kLowerDigits, 58),
           // Stand-ins where a form's credential goes.
           std::string("<add key=\"ClearTextPassword\" value=\"%NUGET_PASSWORD%\" />"),
           std::string("APP_KEY=base64:<generate with php artisan key:generate>"),
           std::string("Cookie: theme=dark; lang=en"),
           std::string("PrivateKey = <paste the key here>"),
           // An ARN and a certificate.
           "secret_arn = arn:aws:secretsmanager:eu-west-1:123456789012:secret:prod/db-" + b(kAlnum, 6),
           "-----BEGIN CERTIFICATE-----\nMIIB" + b(kB64, 60) + "\n-----END CERTIFICATE-----\n",
           // A certificate's DER in base64 (a SEQUENCE whose first member is
           // a SEQUENCE), as a kubeconfig's certificate-authority-data holds it.
           "ca_cert: " +
               base::Base64Encode(std::string("\x30\x82\x03\x0a\x30\x82\x01\xf2", 8) + b(kAlnum, 200)),
       }) {
    ExpectUnchanged(text);
  }
}

// Passwords given to clients on their command line.
TEST_F(RulesTest, ClientPasswordFlagsAreMasked) {
  Bodies b(125007);
  // Sixteen characters, with a digit at the end whatever the draw gives. The percent sign in front
  // has no partner at the end, so the value must not be taken for a variable such as
  // %SQLCMDPASSWORD%, which the next test expects to stay.
  const std::string pw = "%" + b(kAlnum, 14) + "7";
  const std::string user = "deploy";
  // No name stands beside these passwords, so the client and its flag, or the place among the
  // arguments, have to show where they are. The user must stay: in "deploy:" and the password, the
  // mask begins after the colon. The two net use rows hold the same password before and after the
  // /user: switch.
  const std::vector<Form> forms = {
      {"httpie -a", "http -a " + user + ":" + pw + " GET https://api.example.test/me", pw, ""},
      {"sqlcmd -P", "sqlcmd -S tcp:db.example.test,1433 -U sa -P '" + pw + "' -Q 'SELECT 1'", pw, ""},
      {"ldapsearch -w",
       "ldapsearch -x -H ldap://ldap.example.test -D 'cn=admin,dc=example' -w " + pw + " -b 'dc=example'", pw,
       ""},
      {"openssl -passout pass:",
       "openssl pkcs12 -export -in c.pem -inkey k.pem -out b.p12 -passout pass:" + pw, pw, ""},
      {"openssl -passin quoted", "openssl rsa -in enc.key -out plain.key -passin 'pass:" + pw + "'", pw, ""},
      {"htpasswd -b", "htpasswd -b -c /etc/nginx/.htpasswd " + user + " " + pw, pw, ""},
      {"htpasswd -nb", "htpasswd -nbB " + user + " " + pw + " > users.txt", pw, ""},
      {"rabbitmqctl add_user", "rabbitmqctl add_user " + user + " '" + pw + "'", pw, ""},
      {"rabbitmqctl change_password", "sudo rabbitmqctl change_password " + user + " " + pw, pw, ""},
      {"net use, password after the share", "net use Z: \\\\fileserver\\share " + pw + " /user:CORP\\" + user,
       pw, ""},
      {"net use, password after the user", "net use \\\\fileserver\\share /user:CORP\\" + user + " " + pw, pw,
       ""},
      {"mysql -p", "mysql -h db.example.test -u root -p'" + pw + "' appdb", pw, ""},
      {"sshpass -p", "sshpass -p '" + pw + "' ssh deploy@10.0.0.5", pw, ""},
      {"redis-cli -a", "redis-cli -h cache.internal -a " + pw + " ping", pw, ""},
      {"docker login -p", "docker login registry.example.test -u " + user + " -p " + pw, pw, ""},
      {"curl -u", "curl -u " + user + ":" + pw + " https://api.example.test/v1", pw, "curl-user-password"},
      {"curl -su",
       "curl -su " + user + "@example.test:" + pw + " https://example.atlassian.net/rest/api/2/myself", pw,
       "curl-user-password"},
      {"curl --user on a continued line",
       "curl -X POST \\\n  --user '" + user + ":" + pw + "' \\\n  https://api.example.test/v1", pw,
       "curl-user-password"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    ExpectMasked(f.text, f.secret, f.rule);
  }
  // Only nine characters, the last a digit, so the length says little and the X-Api-Key header has
  // to mark it. The flag is -sH, so the rule must also cope with short options joined together.
  const std::string api_key = b(kAlnum, 8) + "9";
  ExpectMasked("curl -sH 'X-Api-Key: " + api_key + "' https://api.example.test", api_key, "curl-auth-header");
  const std::string bearer = b(kAlnum, 20);
  ExpectMasked("curl https://api.example.test \\\n  --header \"Authorization: Bearer " + bearer + "\"",
               bearer, "");
}

TEST_F(RulesTest, ClientFlagsThatPromptOrNameAVariableStayVisible) {
  // Small differences from the test above decide these. For mysql, -p with a space asks for the
  // password, and appdb is the database; ldapsearch asks with -W and takes a password with -w.
  // openssl's env: and file: name a source where pass: holds the value itself, and the asterisk in
  // net use asks too. With "curl -u deploy" there is no colon and so no password.
  for (const std::string& text : std::vector<std::string>{
           "mysql -h db.example.test -u root -p appdb",
           "mysql -u root -p\"$MYSQL_PWD\" appdb",
           "sqlcmd -S db -U sa -P \"%SQLCMDPASSWORD%\"",
           "openssl rsa -in enc.key -passin env:KEY_PASSPHRASE",
           "openssl pkcs12 -export -passout file:/run/secrets/p12pass -out b.p12",
           "htpasswd -B /etc/nginx/.htpasswd deploy",
           "net use Z: \\\\fileserver\\share * /user:CORP\\deploy",
           "rabbitmqctl add_user deploy",
           "ldapsearch -x -W -D 'cn=admin,dc=example' -b 'dc=example'",
           "curl -u deploy https://api.example.test",
           "curl -u \"$USER:$TOKEN\" https://api.example.test",
           "curl -H 'Content-Type: application/json' https://api.example.test",
           "curl -H \"Authorization: Bearer $GITHUB_TOKEN\" https://api.github.com/user",
           "sshpass -p \"${SSHPASS}\" ssh deploy@host",
       }) {
    ExpectUnchanged(text);
  }
}

// The generic assignment: a random-looking value given to a name that holds
// a word of secrets, in every wrapping of a configuration or code.
TEST_F(RulesTest, GenericAssignmentsAreMaskedInEveryWrapping) {
  Bodies b(125008);
  // A way of writing an assignment: `write` puts a name and a value into a small piece of that
  // format, with neighbouring lines or fields where the format usually has them.
  struct Wrap {
    std::string name;
    std::function<std::string(const std::string& name, const std::string& value)> write;
  };
  // The shell and .env forms keep the name in upper case and the others pass it through Lower, so
  // each word of secrets is tried in both cases. The borders vary as well: double quotes, single
  // quotes, or none at all with the line end closing the value.
  const std::vector<Wrap> wraps = {
      {"shell", [](auto& n, auto& v) { return "export " + n + "=\"" + v + "\""; }},
      {".env", [](auto& n, auto& v) { return n + "=" + v + "\nDEBUG=false\n"; }},
      {"yaml", [](auto& n, auto& v) { return "service:\n  " + Lower(n) + ": " + v + "\n  replicas: 2\n"; }},
      {"json", [](auto& n, auto& v) { return "{\"" + Lower(n) + "\": \"" + v + "\", \"retries\": 3}"; }},
      {"toml", [](auto& n, auto& v) { return "[service]\n" + Lower(n) + " = \"" + v + "\"\n"; }},
      {"ini", [](auto& n, auto& v) { return "[default]\n" + Lower(n) + "=" + v + "\n"; }},
      {"python", [](auto& n, auto& v) { return "client = Client(" + Lower(n) + "='" + v + "')"; }},
      {"go", [](auto& n, auto& v) { return "\t" + Lower(n) + " := \"" + v + "\"\n"; }},
      {"js object", [](auto& n, auto& v) { return "const cfg = { " + Lower(n) + ": '" + v + "' };"; }},
  };
  // Each name holds a different word of secrets and no provider from the table above. Nine names
  // in nine wrappings give 81 texts, and ExpectMasked checks each of them plain and inside a
  // record.
  const std::vector<std::string> names = {"SERVICE_KEY", "APP_SECRET",        "UPLOAD_TOKEN",
                                          "DB_PASSWORD", "SMTP_PASSWD",       "REDIS_PWD",
                                          "PROXY_AUTH",  "BACKUP_CREDENTIAL", "SIGNING_PRIVATE"};
  for (const std::string& name : names) {
    // Letters and digits: no word in it, entropy above the floor.
    const std::string value = b(kAlnum, 18) + "7";
    // The value was drawn once for this name and stays the same through all wrappings, so when one
    // of them fails and the others pass, the wrapping is the cause and not the value.
    for (const Wrap& w : wraps) {
      SCOPED_TRACE(name + " in " + w.name);
      ExpectMasked(w.write(name, value), value, "");
    }
  }
  // A value as long as the longest real tokens is masked whole.
  const std::string long_value = b(kAlnum, 170) + "3";
  // 171 characters. A rule with a lower limit on length would cut the match there and leave the
  // tail in view, which the exact comparison would catch.
  ExpectMasked("export CONFIG_TOKEN=\"" + long_value + "\"", long_value, "");
  // 48 characters, the last two of them padding. The equals signs belong to the value, so a mask
  // that ended at the last letter would leave "==" behind.
  const std::string b64 = b(kB64, 46) + "==";
  ExpectMasked("auth_header_token: " + b64 + "\n", b64, "");
}

TEST_F(RulesTest, GenericStandInsHashesAndIdsStayVisible) {
  Bodies b(125009);
  // Many of these names do hold a word of secrets, so the name alone must not be enough.
  // token_hash and api_key_id are cleared by the word that follows, public_key and
  // STRIPE_PUBLISHABLE_KEY by the one before, and others by a value that is a placeholder, one
  // repeated letter or an expression. In the last row the names hold "tokens" but the values are
  // small counts.
  for (const std::string& text : std::vector<std::string>{
           // Stand-ins.
           std::string("API_KEY=<your-api-key>"),
           std::string("export SECRET_TOKEN=\"${SECRET_TOKEN}\""),
           std::string("api_key: xxxxxxxxxxxxxxxxxxxx"),
           std::string("password = \"changeme\""),
           std::string("client_secret: example-client-secret-value"),
           std::string("token: \"[REDACTED]\""),
           std::string("AUTH_TOKEN=****************"),
           std::string("secret_key = 'aaaaaaaaaaaaaaaaaaaa'"),
           std::string("access_token: {{ .Values.accessToken }}"),
           // Hashes, ids, digests, public keys.
           "checksum_sha256: " + b(kHex, 64),
           "token_hash = \"" + b(kHex, 40) + "\"",
           "api_key_id = \"" + b.Uuid() + "\"",
           "image: registry.example.test/app@sha256:" + b(kHex, 64),
           "public_key = \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + b(kB64, 43) + " deploy@ci\"",
           "STRIPE_PUBLISHABLE_KEY=pk_live_" + b(kAlnum, 40),
           "role_arn = \"arn:aws:iam::123456789012:role/deploy-" + b(kLowerDigits, 6) + "\"",
           // Code that reads a value rather than holding one.
           std::string("token = request.headers.authorization"),
           std::string("const apiKey = process.env.SERVICE_API_KEY;"),
           std::string("\"input_tokens\": 1200, \"output_tokens\": 512"),
       }) {
    ExpectUnchanged(text);
  }
}

// Every value a scan reports is gone, whole, from the masked text: each
// line of the shared samples and a few long tokens, masked, holds none of
// the values that scans of it flag (one scan after another, each flagged
// value taken out), nor half of one, and scans clean.
TEST_F(RulesTest, MaskingRemovesEveryFlaggedValueWhole) {
  std::vector<std::string> lines;
  // The samples are taken from the shared list, so a sample added there is checked here too. Each
  // line must hold at least one value that the scanner flags.
  for (const testutil::SecretSample& s : testutil::SecretSamples()) lines.push_back(s.line);
  Bodies b(125010);
  const std::string hook =
      "hooks.slack.com/services/T" + b(kUpperDigits, 8) + "/B" + b(kUpperDigits, 8) + "/" + b(kAlnum, 24);
  // These lines hold two credentials each, of different rules, so a masking that stopped after its
  // first find would fail. In the YAML line the hook has its scheme in front, unlike the form
  // tested earlier.
  lines.push_back("SENTRY_AUTH_TOKEN=sntryu_" + b(kHex, 64) + " VAULT_TOKEN=hvs." + b(kUrlSafe, 95));
  lines.push_back("slack:\n  refresh: xoxe-1-" + b(kUpperDigits, 146) + "\n  hook: https://" + hook);
  lines.push_back("curl -u ci:" + b(kAlnum, 16) + "9 -H 'X-Api-Key: " + b(kAlnum, 24) + "' https://x.test");
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::vector<std::string> flagged;
    std::string rest = line;
    // ScanString gives one hit at a time, so the found value is taken out and the rest is scanned
    // again until nothing is left. A value longer than one character makes the text shorter with
    // each round, which brings the loop to its end.
    while (std::optional<ScanHit> hit = scanner_->ScanString(rest)) {
      // An empty value would keep ReplaceAll from returning. In the body of a test ASSERT ends the
      // test itself, so the lines that follow are not checked.
      ASSERT_FALSE(hit->secret.empty());
      flagged.push_back(hit->secret);
      // A hyphen takes the place of the value. With nothing in its place the text on both sides
      // would join up and could form a word or a value that the line never had.
      rest = ReplaceAll(rest, hit->secret, "-");
    }
    // Without this check a line in which nothing is found would pass unseen, since the loop over
    // the flagged values would have nothing to do.
    ASSERT_FALSE(flagged.empty());
    const Masked m = MaskSecrets(scanner_, line, kMask);
    for (const std::string& secret : flagged) {
      EXPECT_EQ(m.text.find(secret), std::string::npos) << secret;
      // The middle half of the value, from a quarter of its length on: for 40 characters, those
      // from position 10 to 29. It finds a mask that covered one end and left much of the rest,
      // which the search for the entire value would miss.
      const std::string half = secret.substr(secret.size() / 4, secret.size() / 2);
      // Shorter pieces could turn up in the surrounding text by chance. A value of 16 characters
      // has a half of 8 and is checked; one of 15 has a half of 7 and is not.
      if (half.size() >= 8) {
        EXPECT_EQ(m.text.find(half), std::string::npos) << secret;
      }
    }
    // Masked text has to be stable: neither the mask beside a name nor what is left around it may
    // be flagged by another scan.
    EXPECT_FALSE(scanner_->ScanString(m.text).has_value());
  }
}

}  // namespace families
}  // namespace
}  // namespace tarnwick::secretscan
