#include "internal/secretscan/scanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/secretscan/engine.h"
#include "internal/testutil/prereq.h"
#include "internal/testutil/private_keys.h"
#include "internal/testutil/secret_samples.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::secretscan {
namespace {

using testutil::JsonEscaped;

// Test credentials are put together when the tests run, from a prefix and
// generated characters, so that no source file holds one.
using Gen = testutil::SampleChars;

constexpr std::string_view kUpper32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
constexpr std::string_view kHex = "0123456789abcdef";

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string PemBody(Gen& g) {
  std::string body;
  for (int i = 0; i < 6; ++i) body += g.Chars(kB64, 64) + "\\n";
  return body;
}

class ScannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = NewScanner();
    ASSERT_TRUE(s.ok()) << s.status().message();
    scanner_ = std::move(s).value().release();
  }
  static void TearDownTestSuite() { delete scanner_; }
  static const Scanner* scanner_;
};
const Scanner* ScannerTest::scanner_ = nullptr;

struct Positive {
  std::string name;
  std::string rule;
  // The secret as it appears, and the line it is put on.
  std::string match;
  std::string line_text;
};

std::vector<Positive> Positives() {
  Gen g(20261216);
  std::vector<Positive> out;
  auto add = [&](std::string name, std::string rule, std::string match, std::string line) {
    out.push_back({std::move(name), std::move(rule), std::move(match), std::move(line)});
  };
  std::string aws_id = Cat({"AK", "IA", g.Chars(kUpper32, 16)});
  add("aws key id in an env line", "aws-access-key-id", aws_id, "export AWS_ACCESS_KEY_ID=" + aws_id);
  std::string aws_secret = g.Chars(kB64, 40);
  add("aws secret in credentials file", "aws-secret-access-key", "aws_secret_access_key = " + aws_secret,
      "aws_secret_access_key = " + aws_secret);
  std::string gcp = Cat({"AI", "za", g.Chars(kUrlSafe, 35)});
  add("gcp api key in a URL", "gcp-api-key", gcp, "curl https://maps.example/api?key=" + gcp + "&q=1");
  std::string azure_storage = g.Chars(kB64, 86) + "==";
  add("azure storage connection string", "azure-storage-account-key", "AccountKey=" + azure_storage,
      "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=" + azure_storage + ";EndpointSuffix=x");
  std::string azure_ad = Cat({g.Chars(kAlnum, 3), "8", "Q~", g.Chars(kUrlSafe, 34)});
  add("azure ad client secret", "azure-ad-client-secret", azure_ad,
      "AZURE_CLIENT_SECRET=\"" + azure_ad + "\"");
  std::string azure_ad_alone = Cat({g.Chars(kAlnum, 3), "7", "Q~", g.Chars(kUrlSafe, 34)});
  add("azure ad client secret alone on its line", "azure-ad-client-secret", azure_ad_alone, azure_ad_alone);
  std::string ghp = Cat({"gh", "p_", g.Chars(kAlnum, 36)});
  add("github classic token in JSON", "github-token", ghp, R"({"text":"use token )" + ghp + R"( here"})");
  std::string ghfg = Cat({"github", "_pat_", g.Chars(kAlnum, 22), "_", g.Chars(kAlnum, 59)});
  add("github fine-grained token", "github-fine-grained-pat", ghfg, "GH_TOKEN=" + ghfg);
  std::string glpat = Cat({"gl", "pat-", g.Chars(kUrlSafe, 20)});
  add("gitlab token", "gitlab-token", glpat, "git clone https://oauth2:" + glpat + "@gitlab.example/x.git");
  std::string ant = Cat({"sk-", "ant-", "api03-", g.Chars(kUrlSafe, 93), "AA"});
  add("anthropic key", "anthropic-api-key", ant, "ANTHROPIC_API_KEY=" + ant);
  std::string oai = Cat({"sk-", "proj-", g.Chars(kUrlSafe, 74), "T3Blbk", "FJ", g.Chars(kUrlSafe, 74)});
  add("openai project key", "openai-api-key", oai, "client = OpenAI(api_key=\"" + oai + "\")");
  std::string orr = Cat({"sk-", "or-v1-", g.Chars(kHex, 64)});
  add("openrouter key", "openrouter-api-key", orr, "OPENROUTER=" + orr);
  std::string groq = Cat({"gs", "k_", g.Chars(kAlnum, 52)});
  add("groq key", "groq-api-key", groq, "key: " + groq);
  std::string hf = Cat({"hf", "_", g.Chars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 34)});
  add("hugging face token", "huggingface-token", hf, "HF_TOKEN " + hf);
  std::string xai = Cat({"xa", "i-", g.Chars(kAlnum, 80)});
  add("xai key", "xai-api-key", xai, "XAI=" + xai);
  std::string slack =
      Cat({"xo", "xb-", g.Chars("0123456789", 12), "-", g.Chars("0123456789", 13), "-", g.Chars(kAlnum, 24)});
  add("slack bot token", "slack-token", slack, "SLACK_BOT=" + slack);
  std::string hook = Cat({"https://hooks.", "slack.com/services/T", g.Chars(kUpper32, 10), "/B",
                          g.Chars(kUpper32, 10), "/", g.Chars(kAlnum, 24)});
  add("slack webhook", "slack-webhook-url", hook, "curl -X POST " + hook);
  std::string stripe = Cat({"sk", "_live_", g.Chars(kAlnum, 32)});
  add("stripe live key", "stripe-secret-key", stripe, "Stripe::Client.new('" + stripe + "')");
  // Formats whose key words also start a generic assignment: the specific
  // rule's secret begins at the same byte and wins.
  std::string npm = Cat({"np", "m_", g.Chars(kAlnum, 36)});
  add("npm token in .npmrc", "npm-access-token", npm, "//registry.npmjs.org/:_authToken=" + npm);
  std::string sendgrid = Cat({"S", "G.", g.Chars(kUrlSafe, 22), ".", g.Chars(kUrlSafe, 43)});
  add("sendgrid key", "sendgrid-api-key", sendgrid, "SENDGRID_API_KEY='" + sendgrid + "'");
  std::string digitalocean = Cat({"do", "p_v1_", g.Chars(kHex, 64)});
  add("digitalocean token", "digitalocean-token", digitalocean, "doctl auth init -t " + digitalocean);
  std::string shopify = Cat({"shp", "at_", g.Chars(kHex, 32)});
  add("shopify admin token in a header", "shopify-token", shopify, "X-Shopify-Access-Token: " + shopify);
  std::string pypi = Cat({"py", "pi-", "AgEIcHlwaS5vcmc", g.Chars(kUrlSafe, 70)});
  add("pypi token in .pypirc", "pypi-upload-token", pypi, "password = " + pypi);
  std::string yaml_pw = g.Chars(kAlnum, 12) + "&!";
  add("quoted password in YAML", "quoted-password", "password: \"" + yaml_pw + "\"",
      "    password: \"" + yaml_pw + "\"");
  std::string json_pw = g.Chars(kAlnum, 10) + "#%";
  add("quoted password in JSON", "quoted-password", "db_password\": \"" + json_pw + "\"",
      "{\"db_password\": \"" + json_pw + "\", \"port\": 5432}");
  std::string pem_body = PemBody(g);
  std::string pem =
      Cat({"-----BEGIN RSA ", "PRIVATE KEY-----\\n", pem_body, "-----END RSA ", "PRIVATE KEY-----"});
  add("private key block, JSON-escaped", "private-key", pem, R"({"content":")" + pem + R"("})");
  std::string jwt =
      Cat({"eyJ", g.Chars(kUrlSafe, 30), ".eyJ", g.Chars(kUrlSafe, 60), ".", g.Chars(kUrlSafe, 43)});
  add("jwt bearer", "jwt", jwt, "Authorization: Bearer " + jwt);
  std::string bearer = g.Chars(kAlnum, 40);
  add("bearer token in a curl line", "authorization-header", "Authorization: Bearer " + bearer,
      "curl -H \"Authorization: Bearer " + bearer + "\" https://api.example.com/v1/items");
  std::string basic = g.Chars(kB64, 30) + "==";
  add("basic credentials in a headers map", "authorization-header", "authorization\": \"Basic " + basic,
      "{\"headers\": {\"authorization\": \"Basic " + basic + "\"}}");
  std::string escaped_bearer = g.Chars(kUrlSafe, 32);
  add("bearer token, JSON-escaped quotes", "authorization-header", "Authorization: bearer " + escaped_bearer,
      R"({"input":"curl -H \"Authorization: bearer )" + escaped_bearer + R"(\" -d @body.json"})");
  std::string proxy = g.Chars(kAlnum, 24);
  add("proxy authorization header line", "authorization-header", "Authorization: Basic " + proxy,
      "Proxy-Authorization: Basic " + proxy);
  std::string project_key = Cat({"sk-", "proj-", g.Chars(kUrlSafe, 48)});
  add("openai project key without the marker", "openai-api-key", project_key,
      "export OPENAI_API_KEY=" + project_key);
  std::string service_key = Cat({"sk-", "svcacct-", g.Chars(kUrlSafe, 120)});
  add("openai service account key", "openai-api-key", service_key, "key = '" + service_key + "'");
  std::string pgpw = g.Chars(kAlnum, 20);
  std::string url = Cat({"postgres", "://app:", pgpw, "@db.internal:5432"});
  add("postgres URL with a password", "connection-url-password", url, "DATABASE_URL=" + url + "/prod");
  std::string mongo = Cat({"mongodb+srv", "://svc:", g.Chars(kAlnum, 16), "@cluster0.example.net"});
  add("mongodb srv URL", "connection-url-password", mongo, "uri = '" + mongo + "/db'");
  // After a line break written as the escape "\n" (a tool's JSON input):
  // the URL begins at its scheme, not at the escape's letter.
  std::string mysql_pw = g.Chars(kAlnum, 18);
  std::string mysql = Cat({"mysql", "://app:", mysql_pw, "@db.internal:3306"});
  add("mysql URL after an escaped line break", "connection-url-password", mysql,
      R"({"command":"echo ready\n)" + mysql + R"(/shop"})");
  std::string escaped_ghp = Cat({"gh", "p_", g.Chars(kAlnum, 36)});
  add("github token at the start of an escaped line", "github-token", escaped_ghp,
      R"({"content":"# deploy\n)" + escaped_ghp + R"(\n"})");
  std::string https_pw = g.Chars(kAlnum, 16);
  add("https remote with a password", "connection-url-password",
      Cat({"https", "://deploy:", https_pw, "@git.example.test"}),
      "git clone https://deploy:" + https_pw + "@git.example.test/team/app.git");
  std::string curl_pw = g.Chars(kAlnum, 14);
  add("curl -u user:password", "curl-user-password", "-u admin:" + curl_pw,
      "curl -sS -u admin:" + curl_pw + " https://api.example.test/v1/items");
  std::string hex_token = g.Chars(kHex, 40);
  add("authorization token scheme", "authorization-header", "Authorization: token " + hex_token,
      "curl -H 'Authorization: token " + hex_token + "' https://api.github.example/user");
  std::string putty = "PuTTY-User-Key-File-2: ssh-ed25519\nEncryption: none\nComment: ci\nPublic-Lines: 2\n" +
                      g.Chars(kB64, 64) + "\n" + g.Chars(kB64, 4) + "\nPrivate-Lines: 1\nAAAAI" +
                      g.Chars(kB64, 43);
  add("putty key file", "putty-private-key", putty, putty + "\nPrivate-MAC: " + g.Chars(kHex, 40));
  std::string generic = g.Chars(kAlnum, 32);
  add("generic api_key assignment", "generic-api-key", "api_key = \"" + generic + "\"",
      "api_key = \"" + generic + "\"");
  std::string escaped = g.Chars(kAlnum, 24);
  add("generic secret, JSON-escaped quotes", "generic-api-key", "CLIENT_SECRET=\\\"" + escaped + "\\\"",
      R"({"input":"CLIENT_SECRET=\")" + escaped + R"(\" ./run"})");
  // What a finding's Match holds for the rules that need words around the
  // secret: the scheme, flag or name and the secret, nothing further.
  std::string es_key = g.Chars(kB64, 60);
  add("elasticsearch api key", "authorization-header", "Authorization: ApiKey " + es_key,
      "curl -H 'Authorization: ApiKey " + es_key + "' https://search.example.test:9200/");
  std::string digest = Cat({"Authorization: Digest username=\"deploy\", realm=\"api\", nonce=\"",
                            g.Chars(kHex, 32), "\", uri=\"/\", response=\"", g.Chars(kHex, 32)});
  add("digest response", "authorization-header", digest, "-H '" + digest + "\", opaque=\"0a1b\"'");
  std::string sig = g.Chars(kAlnum, 30) + "%2F" + g.Chars(kAlnum, 13) + "%3D";
  add("shared access signature", "azure-sas-signature", "sig=" + sig,
      "https://acct.blob.core.windows.net/c/b.bak?sv=2022-11-02&sp=r&sig=" + sig + "&spr=https");
  std::string mysql_quoted = g.Chars(kAlnum, 10) + "!";
  add("mysql -p in quotes", "cli-password-flag", "-p'" + mysql_quoted + "'",
      "mysql -h db.internal -u app -p'" + mysql_quoted + "' shop");
  std::string sshpass = g.Chars(kAlnum, 12);
  add("sshpass -p", "cli-password-flag", "-p " + sshpass, "sshpass -p " + sshpass + " ssh deploy@web1");
  std::string netrc = g.Chars(kAlnum, 12) + "7";
  add("netrc entry on one line", "netrc-password", "password " + netrc,
      "machine git.example.test login deploy password " + netrc);
  std::string env_pw = g.Chars(kAlnum, 8) + "$!%";
  add("env password with punctuation", "password-assignment", "DB_PASSWORD=" + env_pw,
      "DB_PASSWORD=" + env_pw + " ./run.sh");
  std::string docker = base::Base64Encode("deploy:" + g.Chars(kAlnum, 18));
  add("docker config auth", "docker-registry-auth", "auth\": \"" + docker,
      R"({"auths": {"registry.example.test": {"auth": ")" + docker + R"("}}})");
  std::string npm_auth = base::Base64Encode("ci:" + g.Chars(kAlnum, 15));
  add("npmrc _auth", "npmrc-auth", "_auth=" + npm_auth, "//registry.example.test/:_auth=" + npm_auth);
  std::string session = Cat({"IQoJb3JpZ2luX2Vj", g.Chars(kB64, 320)});
  add("aws session token", "aws-session-token", "aws_session_token = " + session,
      "aws_session_token = " + session);
  std::string mailgun = Cat({"key", "-", g.Chars(kHex, 32)});
  add("mailgun key", "mailgun-api-key", mailgun, "MG=" + mailgun);
  std::string refresh = Cat({"1/", "/0", g.Chars(kUrlSafe, 99)});
  add("google refresh token", "google-oauth-refresh-token", refresh, "{\"rt\": \"" + refresh + "\"}");
  // Base64 of the id 123456789012345678, a time stamp and an HMAC.
  std::string discord =
      Cat({"MTIzNDU2Nzg5MDEyMzQ1Njc4", ".", g.Chars(kUrlSafe, 6), ".", g.Chars(kUrlSafe, 38)});
  add("discord bot token", "discord-bot-token", discord, "bot.run(\"" + discord + "\")");
  return out;
}

TEST_F(ScannerTest, FindsEachPositiveOnItsLine) {
  for (const Positive& p : Positives()) {
    SCOPED_TRACE(p.name);
    ASSERT_NE(p.line_text.find(p.match), std::string::npos) << "bad table row";
    const std::string text =
        "first line, nothing here\n{\"type\":\"user\",\"input_tokens\":12}\n" + p.line_text + "\nlast line\n";
    std::optional<ScanHit> hit = scanner_->ScanString(text);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->rule_id, p.rule);
    EXPECT_EQ(hit->line, 2);
    EXPECT_EQ(hit->match, p.match);
    EXPECT_GT(hit->entropy, 2.0f);
    // Alone on the first line.
    std::optional<ScanHit> alone = scanner_->ScanString(p.line_text);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->line, 0);
    EXPECT_EQ(alone->rule_id, p.rule);
  }
}

TEST_F(ScannerTest, PlaceholdersAndNearMissesAreNotFindings) {
  const std::vector<std::string> texts = {
      "",
      "AWS_ACCESS_KEY_ID=AKIAXXXXXXXXXXXXXXXX",
      Cat({"AK", "IAIOSFODNN7", "EXAMPLE"}),
      "export OPENAI_API_KEY=sk-...",
      "OPENAI_API_KEY=<your-key>",
      "api_key = \"<your-api-key-here>\"",
      "api_key = \"your_api_key_goes_here_now1\"",
      "api_key = \"${OPENAI_API_KEY_FROM_ENV_1}\"",
      "password = \"aaaaaaaaaaaaaaaaaaaa1\"",
      "token = \"1234567890123456789012\"",
      "\"input_tokens\": 1234, \"output_tokens\": 5678, \"cache_read_input_tokens\": 91011",
      "secret_name = \"database_connection_string\"",
      "ghp_" + std::string(36, 'x'),
      "ghp_short123",
      "-----BEGIN PRIVATE KEY-----\\n...\\n-----END PRIVATE KEY-----",
      "-----BEGIN RSA PRIVATE KEY-----\\nMIIE" + std::string(100, 'x') + "\\n-----END RSA PRIVATE KEY-----",
      "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(70, 'A') + "\n" + std::string(70, 'A') +
          "\n-----END OPENSSH PRIVATE KEY-----",
      "-----BEGIN PRIVATE KEY-----\n<paste your key here, from MIIEvQIBADANBgkqhkiG9w0BAQEFAASC on>\n"
      "-----END PRIVATE KEY-----",
      // Public material in the same armour.
      "-----BEGIN CERTIFICATE-----\n" + Gen(9).Chars(kB64, 64) + "\n-----END CERTIFICATE-----",
      "-----BEGIN PUBLIC KEY-----\n" + Gen(10).Chars(kB64, 64) + "\n-----END PUBLIC KEY-----",
      "Authorization: Bearer <token>",
      "Authorization: Bearer $GITHUB_TOKEN",
      "curl -H \"Authorization: Bearer ${API_TOKEN}\" https://api.example.com",
      "Authorization: Bearer YOUR_API_KEY_GOES_HERE",
      "Authorization: Basic dXNlcjpwYXNz",
      "headers = {'Authorization': 'Bearer ' + token}",
      "The Authorization: Bearer header carries the access token on every call.",
      "Authorization: Bearer test-token",
      "sk-proj-" + std::string(48, 'x'),
      "OPENAI_API_KEY=sk-proj-...",
      "postgres://user:password@localhost:5432/db",
      "postgres://postgres:postgres@localhost/db",
      "postgres://app:<password>@db/x",
      "postgres://app:${PGPASSWORD}@db/x",
      "https://user@example.com/path",
      "sk_live_XXXXXXXXXXXXXXXXXXXXXXXX",
      "xoxb-not-a-token",
      "eyJhbGciOiJIUzI1NiJ9..",
      "The token endpoint returns a secret; see the password docs.",
      "npm_config_registry=https://registry.npmjs.org/",
      "npm_" + std::string(36, 'x'),
      "const text = msg.content.trim(); const t = SG.parse(x);",
      "SG." + std::string(22, 'x') + "." + std::string(43, 'x'),
      "dop_v1_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde",
      "shpat_0123456789abcdefghij0123456789ab",
      "pypi-AgEIcHlwaS5vcmc-short",
      "password: \"${DB_PASSWORD}\"",
      "password: \"changeme\"",
      "password: \"\"",
      "password: \"short\"",
      "password: see the docs",
      "password_policy: \"minimum length 12\"",
      "{\"pwd\": \"/Users/me/src/project\"}",
      std::string("\0\x01\xff\xfe binary \x80", 14),
      // A user without a password, an empty one (curl asks for it), a
      // variable, a stand-in, and -u of other commands.
      "curl -u admin https://api.example.test/v1/items",
      "curl -u admin: https://api.example.test/v1/items",
      "curl -u \"$API_USER:$API_PASSWORD\" https://api.example.test",
      "curl -u user:password https://api.example.test",
      "docker run -u 1000:1000 -v $PWD:/src builder",
      "git push -u origin main",
      // URLs without a password, or with it hidden already.
      "postgres://app:***@db.internal:5432/app",
      "git clone https://deploy@git.example.test/team/app.git",
      "https://git.example.test:8443/team/app.git",
      "redis://cache.internal:6379/0",
      "see {\"command\":\"echo ready\\nmysql://db.internal:3306/shop\"}",
      // "token" as a plain word.
      "Authorization: token required",
      "Send the token in the Authorization header.",
      // The armour named in prose, and a key's fixed first characters.
      "-----BEGIN OPENSSH PRIVATE KEY----- starts the file, then lines of base64 follow.",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA...",
      "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nPrivate-Lines: 1\n" + std::string(48, 'A'),
  };
  for (const std::string& t : texts) {
    std::optional<ScanHit> hit = scanner_->ScanString(t);
    EXPECT_FALSE(hit.has_value()) << t << " -> " << hit->rule_id << " " << hit->match;
  }
  // The shared look-alikes, alone and all in one text.
  std::string all;
  for (const std::string& t : testutil::SecretLookalikes()) {
    std::optional<ScanHit> hit = scanner_->ScanString(t);
    EXPECT_FALSE(hit.has_value()) << t << " -> " << hit->rule_id << " " << hit->match;
    all += t + "\n";
  }
  std::optional<ScanHit> hit = scanner_->ScanString(all);
  EXPECT_FALSE(hit.has_value()) << hit->rule_id << " " << hit->match;
}

TEST_F(ScannerTest, TwoSecretsGiveOneHitTheFirst) {
  Gen g(7);
  const std::string ghp = Cat({"gh", "p_", g.Chars(kAlnum, 36)});
  const std::string aws = Cat({"AK", "IA", g.Chars(kUpper32, 16)});
  // The later-listed rule's secret comes first in the text and wins.
  std::optional<ScanHit> hit = scanner_->ScanString("a\nb\nid " + ghp + " and " + aws + "\n");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->rule_id, "github-token");
  EXPECT_EQ(hit->match, ghp);
  EXPECT_EQ(hit->line, 2);
  hit = scanner_->ScanString("x " + aws + "\n" + ghp);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->rule_id, "aws-access-key-id");
  EXPECT_EQ(hit->line, 0);
  // A generic assignment begins before the key word that finds it: the
  // earlier start wins over a specific rule's later one.
  const std::string val = g.Chars(kAlnum, 30);
  hit = scanner_->ScanString("MY_SERVICE_TOKEN=\"" + val + "\" " + aws);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->rule_id, "generic-api-key");
  // A placeholder before a real secret does not hide it.
  hit = scanner_->ScanString("api_key=\"xxxxxxxxxxxxxxxxxxxx\" api_key=\"" + val + "\"");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->match, "api_key=\"" + val + "\"");
}

TEST_F(ScannerTest, EntropyOfTheSecretPart) {
  // Hand-checked: four distinct bytes, equally often: 2 bits; one byte: 0.
  EXPECT_FLOAT_EQ(ShannonEntropy("abcdabcd"), 2.0f);
  EXPECT_FLOAT_EQ(ShannonEntropy("aaaa"), 0.0f);
  EXPECT_FLOAT_EQ(ShannonEntropy(""), 0.0f);
  Gen g(3);
  const std::string pw = Cat({"abcd", "efgh", "ijkl", "mnop", "1"});  // 17 distinct bytes
  std::optional<ScanHit> hit = scanner_->ScanString("mysql://u:" + pw + "@h/db");
  ASSERT_TRUE(hit.has_value());
  EXPECT_FLOAT_EQ(hit->entropy, static_cast<float>(std::log2(17.0)));
}

TEST_F(ScannerTest, AbsentScannerGivesNone) {
  EXPECT_FALSE(ScanBytes(nullptr, "anything").has_value());
  Gen g(1);
  EXPECT_TRUE(ScanBytes(scanner_, Cat({"gh", "p_", g.Chars(kAlnum, 36)})).has_value());
}

TEST_F(ScannerTest, ScanFileMatchesScanBytesAndReportsReadErrors) {
  testutil::TempDir dir;
  Gen g(11);
  const std::string ghp = Cat({"gh", "p_", g.Chars(kAlnum, 36)});
  std::string big;
  // A few MB of session-like lines, then the secret near the end.
  for (int i = 0; i < 20000; ++i) {
    big += R"({"type":"assistant","message":{"usage":{"input_tokens":12,"output_tokens":34}},"text":")" +
           g.Chars(kAlnum, 120) + "\"}\n";
  }
  big += "token " + ghp + "\n";
  const std::string path = dir.path() + "/s.jsonl";
  std::ofstream(path, std::ios::binary) << big;
  auto from_file = scanner_->ScanFile(path);
  ASSERT_TRUE(from_file.ok()) << from_file.status().message();
  ASSERT_TRUE(from_file->has_value());
  EXPECT_EQ((*from_file)->line, 20000);
  EXPECT_EQ((*from_file)->match, ghp);

  const std::string empty = dir.path() + "/empty";
  std::ofstream(empty).flush();
  auto e = scanner_->ScanFile(empty);
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->has_value());

  const std::string missing = dir.path() + "/missing.jsonl";
  auto m = scanner_->ScanFile(missing);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.status().message().rfind("reading " + missing + ": ", 0), 0u) << m.status().message();
  auto d = scanner_->ScanFile(dir.path());
  EXPECT_FALSE(d.ok());
}

TEST_F(ScannerTest, ConcurrentScansAgree) {
  Gen g(5);
  std::vector<std::string> inputs;
  for (const Positive& p : Positives()) inputs.push_back("line\n" + p.line_text);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (const std::string& in : inputs) {
          std::optional<ScanHit> hit = scanner_->ScanString(in);
          if (!hit || hit->line != 1) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A text that arrives in pieces gives the finding of the whole text, with
// its line, wherever the pieces cut it: through the keyword, through the
// secret, or far from both. The filler puts each secret behind more bytes
// than the stream keeps, so the lines before it are counted from bytes the
// stream has already let go.
TEST_F(ScannerTest, PiecesGiveTheFindingOfTheWholeText) {
  std::string filler;
  Gen g(77);
  for (int i = 0; i < 4000; ++i) filler += "{\"type\":\"user\",\"text\":\"" + g.Chars(kAlnum, 90) + "\"}\n";
  const std::vector<Positive> positives = Positives();
  for (const Positive& p : positives) {
    const std::string text = filler + p.line_text + "\nafter\n";
    const size_t at = text.find(p.match);
    for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{7}, at + 3, at + p.match.size() / 2}) {
      SCOPED_TRACE(p.name + ", pieces of " + std::to_string(piece));
      ScanStream s(scanner_);
      for (size_t off = 0; off < text.size(); off += piece)
        s.Write(std::string_view(text).substr(off, piece));
      std::optional<ScanHit> hit = s.Finish();
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(hit->rule_id, p.rule);
      EXPECT_EQ(hit->line, 4000);
      EXPECT_EQ(hit->match, p.match);
    }
  }
  // Two secrets far apart: the first one wins, also when the second one
  // arrives in a later piece.
  const std::string first = Cat({"gh", "p_", g.Chars(kAlnum, 36)});
  const std::string second = Cat({"AK", "IA", g.Chars(kUpper32, 16)});
  const std::string two = "a\n" + first + "\n" + filler + second + "\n";
  ScanStream s(scanner_);
  for (size_t off = 0; off < two.size(); off += 1000) s.Write(std::string_view(two).substr(off, 1000));
  std::optional<ScanHit> hit = s.Finish();
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->match, first);
  EXPECT_EQ(hit->line, 1);
  // Nothing to find, and no scanner at all.
  ScanStream clean(scanner_);
  clean.Write(filler);
  EXPECT_FALSE(clean.Finish().has_value());
  ScanStream none(nullptr);
  none.Write(two);
  EXPECT_FALSE(none.Finish().has_value());
}

// The pass that tests eight positions at a time finds what the pass that
// tests one finds, wherever the keyword falls against its blocks of
// positions and however near the text's end: each sample behind every
// length of prefix line up to two blocks, and at the very end of the text (the
// last bytes, too few for the wide loads, take the byte pass).
TEST(EngineTest, VectorPassFindsWhatTheBytePassFinds) {
  auto wide = Engine::Build(DefaultRules(), true);
  auto narrow = Engine::Build(DefaultRules(), false);
  ASSERT_TRUE(wide.ok());
  ASSERT_TRUE(narrow.ok());
  const std::string words = "the token path key = value sentry discord \\n password: ";
  for (const testutil::SecretSample& sample : testutil::SecretSamples()) {
    for (size_t shift = 0; shift < 48; ++shift) {
      const std::string prefix = (words + words).substr(0, shift) + "\n";
      for (const std::string& text : {prefix + sample.line + "\n" + words + words, prefix + sample.line}) {
        SCOPED_TRACE(text);
        std::optional<ScanHit> a = (*wide)->Detect(text);
        std::optional<ScanHit> b = (*narrow)->Detect(text);
        ASSERT_EQ(a.has_value(), b.has_value());
        ASSERT_TRUE(a.has_value()) << sample.rule;
        EXPECT_EQ(a->rule_id, b->rule_id);
        EXPECT_EQ(a->match, b->match);
        EXPECT_EQ(a->line, b->line);
      }
    }
  }
}

// An agent that rewrites its file in place (truncate, then write) while the
// file is being scanned: the scan ends with what it could read and the
// process lives on. A scan over a mapping of the file died of SIGBUS here.
TEST_F(ScannerTest, FileTruncatedDuringTheScanIsNoCrash) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/gemini-session.json";
  Gen g(3);
  std::string big;
  while (big.size() < (48u << 20)) big += "{\"text\":\"" + g.Chars(kAlnum, 200) + "\"}\n";
  std::ofstream(path, std::ios::binary) << big;
  std::atomic<bool> stop{false};
  std::thread truncater([&] {
    while (!stop.load()) {
      ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(big.size())), 0);
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto r = scanner_->ScanFile(path);
    EXPECT_TRUE(r.ok()) << r.status().message();
  }
  stop = true;
  truncater.join();
}

TEST_F(ScannerTest, MaskSecretsReplacesEachCredentialAndKeepsTheWordsAroundIt) {
  Gen g(21);
  const std::string ghp = Cat({"gh", "p_", g.Chars(kAlnum, 36)});
  const std::string pw = g.Chars(kAlnum, 12) + "&!";
  const std::string text = "token " + ghp + "\n  password: \"" + pw + "\"\nagain " + ghp + "\n";
  Masked m = MaskSecrets(scanner_, text, "<REDACTED>");
  EXPECT_EQ(m.text, "token <REDACTED>\n  password: \"<REDACTED>\"\nagain <REDACTED>\n");
  EXPECT_EQ(m.rule_ids, (std::vector<std::string>{"github-token", "quoted-password"}));

  Masked clean = MaskSecrets(scanner_, "nothing to see", "***");
  EXPECT_EQ(clean.text, "nothing to see");
  EXPECT_TRUE(clean.rule_ids.empty());
  Masked none = MaskSecrets(nullptr, text, "***");
  EXPECT_EQ(none.text, text);
  EXPECT_TRUE(none.rule_ids.empty());

  // A mask that a rule would take for a password is not found again.
  const std::string url_pw = g.Chars(kAlnum, 16);
  Masked starred =
      MaskSecrets(scanner_, "git clone https://deploy:" + url_pw + "@git.example.test/app.git", "***");
  EXPECT_EQ(starred.text, "git clone https://deploy:***@git.example.test/app.git");
  EXPECT_EQ(starred.rule_ids, std::vector<std::string>{"connection-url-password"});

  // More distinct credentials than are masked one by one: nothing is shown.
  std::string many;
  for (int i = 0; i < 21; ++i) many += Cat({"gh", "p_", g.Chars(kAlnum, 36)}) + "\n";
  Masked all = MaskSecrets(scanner_, many, "***");
  EXPECT_EQ(all.text, "***");
  EXPECT_EQ(all.rule_ids, std::vector<std::string>{"github-token"});
  EXPECT_NE(SharedScanner(), nullptr);
}

// `text` with its lines ended by CRLF.
std::string WithCRLF(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Every form of private key that ssh-keygen and openssl write, made now: it
// is found wherever it stands (alone, in a note, escaped inside a session
// record, with CRLF line ends, read in small pieces) and masked whole, from
// its BEGIN line to its END line, with the text around it kept.
TEST_F(ScannerTest, FindsAndMasksEveryGeneratedPrivateKeyWhole) {
  TW_REQUIRE_PREREQ(testutil::HaveKeyTools(), "ssh-keygen and openssl are needed to make the keys");
  const auto& keys = testutil::GeneratedPrivateKeys();
  ASSERT_TRUE(keys.ok()) << keys.status().message();
  for (const testutil::GeneratedKey& key : *keys) {
    const std::string& block = key.block;
    const std::string before_block = key.text.substr(0, key.text.find(block));
    const int64_t lines_before_block = std::count(before_block.begin(), before_block.end(), '\n');
    struct Form {
      std::string name;
      std::string before, key, after;
      std::string block;  // the key's block as it stands in this form
      int64_t line;       // the line the block begins on
    };
    const std::vector<Form> forms = {
        {"alone", "", key.text, "", block, lines_before_block},
        {"in a note", "# Deploy\nUse this key for the build box:\n\n", key.text, "\nThen run make.\n", block,
         3 + lines_before_block},
        {"escaped in a record", "{\"type\":\"user\"}\n{\"content\":\"here: ", JsonEscaped(key.text), "\"}\n",
         JsonEscaped(block), 1},
        {"with CRLF line ends", "a\r\n", WithCRLF(key.text), "b\r\n", WithCRLF(block),
         1 + lines_before_block},
        {"after a mention of the armour",
         "Keys start with -----BEGIN PRIVATE KEY----- and end with its END line.\n", key.text, "", block,
         1 + lines_before_block},
    };
    for (const Form& f : forms) {
      SCOPED_TRACE(key.name + ", " + f.name);
      const std::string text = f.before + f.key + f.after;
      std::optional<ScanHit> hit = scanner_->ScanString(text);
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(hit->rule_id, "private-key");
      EXPECT_EQ(hit->match, f.block);
      EXPECT_EQ(hit->line, f.line);
      ScanStream stream(scanner_);
      for (size_t off = 0; off < text.size(); off += 7) stream.Write(std::string_view(text).substr(off, 7));
      std::optional<ScanHit> streamed = stream.Finish();
      ASSERT_TRUE(streamed.has_value());
      EXPECT_EQ(streamed->match, f.block);

      Masked m = MaskSecrets(scanner_, text, "<REDACTED>");
      std::string want = text;
      want.replace(want.find(f.block), f.block.size(), "<REDACTED>");
      EXPECT_EQ(m.text, want);
      EXPECT_EQ(m.rule_ids, std::vector<std::string>{"private-key"});
    }
  }
}

// Each credential of the shared samples, in the form people paste it (a
// curl flag, a URL's user information, an Authorization scheme, a key cut
// short or in PuTTY's file, a tool's JSON input) is masked where it stands,
// plain and escaped once more inside a JSON record, with every word around
// it kept; the near misses come back unchanged.
TEST_F(ScannerTest, MasksEachFormWhereItStandsAndLeavesNearMisses) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
    std::vector<std::string> rules;
  };
  // A first message's preview: the lines joined by blanks.
  auto flat = [](std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  };
  std::vector<Case> cases;
  for (const testutil::SecretSample& sample : testutil::SecretSamples()) {
    cases.push_back({sample.line, sample.line, sample.masked, {sample.rule}});
    cases.push_back({"escaped: " + sample.line,
                     "{\"text\":\"" + JsonEscaped(sample.line) + "\"}",
                     "{\"text\":\"" + JsonEscaped(sample.masked) + "\"}",
                     {sample.rule}});
    cases.push_back({"preview: " + sample.line, flat(sample.line), flat(sample.masked), {sample.rule}});
    if (sample.rule == "putty-private-key") {
      // Cut short in its private line, "..." marking the cut.
      const size_t at = sample.line.find(sample.secret);
      cases.push_back({"preview cut short: " + sample.line,
                       flat(sample.line.substr(0, at + 40)) + "...",
                       flat(sample.line.substr(0, at)) + "<REDACTED>...",
                       {sample.rule}});
    }
  }
  for (std::string near_miss : {
           "curl -u admin https://api.example.test/v1/items",
           "curl --user deploy: https://api.example.test/v1/items",
           "git push -u origin main && curl -s https://api.example.test",
           "git clone https://deploy@git.example.test/team/app.git",
           "redis://cache.internal:6379/0 and redis://:@cache.internal",
           R"({"command":"echo ready\nmysql://db.internal:3306/shop"})",
           "Authorization: token required; ask for a token first",
           "the token",
           "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA",
       }) {
    cases.push_back({"near miss: " + near_miss, near_miss, near_miss, {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Masked m = MaskSecrets(scanner_, c.text, "<REDACTED>");
    EXPECT_EQ(m.text, c.want);
    EXPECT_EQ(m.rule_ids, c.rules);
  }
}

// A private key cut before its END line (a preview of a message, a record
// that ends mid-key) is masked from its BEGIN line to the cut, wherever the
// cut falls once 48 characters of its body are in, plain, escaped in a JSON
// record, and with its lines joined by blanks as a first-message preview
// writes them ("..." marking the cut).
TEST_F(ScannerTest, MasksEveryGeneratedPrivateKeyCutShort) {
  TW_REQUIRE_PREREQ(testutil::HaveKeyTools(), "ssh-keygen and openssl are needed to make the keys");
  const auto& keys = testutil::GeneratedPrivateKeys();
  ASSERT_TRUE(keys.ok()) << keys.status().message();
  auto is_key_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  };
  for (const testutil::GeneratedKey& key : *keys) {
    // The body's base64 begins after the armour line, or after the blank
    // line that ends the headers of a key encrypted in the older PEM form.
    const size_t end_line = key.block.find("-----END");
    const size_t headers_end = key.block.find("\n\n");
    const size_t body = headers_end < end_line ? headers_end + 2 : key.block.find('\n') + 1;
    for (size_t keep : {size_t{48}, (end_line - body) / 2, end_line - body}) {
      // The cut ends on a character of the key's base64, as the cut
      // marker or the record's end follows it.
      std::string cut = key.block.substr(0, body + keep);
      while (!is_key_char(cut.back())) cut.pop_back();
      std::string flat = cut;
      std::replace(flat.begin(), flat.end(), '\n', ' ');
      struct Form {
        std::string name, text, want;
      } forms[] = {
          {"plain", "The deploy key:\n" + cut, "The deploy key:\n<REDACTED>"},
          {"in a record", "{\"content\":\"key: " + JsonEscaped(cut) + "\"}\n",
           "{\"content\":\"key: <REDACTED>\"}\n"},
          {"as a preview", "The deploy key: " + flat + "...", "The deploy key: <REDACTED>"},
          {"in CRLF lines", "key:\r\n" + WithCRLF(cut), "key:\r\n<REDACTED>"},
      };
      for (const Form& f : forms) {
        SCOPED_TRACE(key.name + ", " + std::to_string(keep) + " body bytes, " + f.name);
        Masked m = MaskSecrets(scanner_, f.text, "<REDACTED>");
        EXPECT_EQ(m.text, f.want);
        EXPECT_EQ(m.rule_ids, std::vector<std::string>{"private-key"});
      }
    }
    // Cut inside its END line, as a preview of a small key is: what is
    // left of that line goes with the key.
    for (size_t end_bytes : {size_t{1}, size_t{5}, size_t{12}}) {
      std::string cut = key.block.substr(0, end_line + end_bytes);
      std::replace(cut.begin(), cut.end(), '\n', ' ');
      SCOPED_TRACE(key.name + ", " + std::to_string(end_bytes) + " bytes of the END line");
      for (std::string_view marker : {"", "...", "\u2026"}) {
        Masked m = MaskSecrets(scanner_, "The deploy key: " + cut + std::string(marker), "<REDACTED>");
        EXPECT_EQ(m.text, "The deploy key: <REDACTED>");
        EXPECT_EQ(m.rule_ids, std::vector<std::string>{"private-key"});
      }
    }
  }
}

TEST(RedactedTest, ShowsOnlyAPrefix) {
  EXPECT_EQ(Redacted("abcdefghijklmnopqrstuvwxyz"), "abcd********");
  EXPECT_EQ(Redacted("short"), "*****");
  EXPECT_EQ(Redacted(""), "");
}

}  // namespace
}  // namespace tarnwick::secretscan
