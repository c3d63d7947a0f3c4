/*
 * Tests the INI parser on literal texts and the settings loader on made-up environments. envOf
 * turns a map into the lookup that LoadConfig takes, so the process's own variables play no part.
 * Each loader test makes a temporary directory and passes its path as HOME, which leads the
 * default .aws paths to files the test wrote, or to none. Most tests are tables: a row gives its
 * input and the expected values, and a loop loads and compares row by row.
 */
#include "internal/s3/config.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/testutil/tempdir.h"

namespace tarnwick::s3 {
namespace {

// The map is taken by value and moved into the closure, so the lookup owns its variables and
// outlives the caller's map.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // A name that is not in the map reads as unset, which differs from a variable set to an empty
    // or blank string.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ParseIni, ReadsSectionsPairsCommentsAndNestedBlocks) {
  // The text mixes line endings: the first header ends in "\r\n", so the carriage return must not
  // spoil the section name. [default] also appears twice, and its second block must add to the
  // first rather than replace it, or the secret read below would be gone.
  base::Result<IniSections> ini = ParseIni(
      "# a comment\n"
      "[default]\r\n"
      "aws_access_key_id = AKID\n"
      "aws_secret_access_key=se=cret\n"
      "; another comment\n"
      "\n"
      "[profile work]\n"
      "region = eu-west-1\n"
      "s3 =\n"
      "  addressing_style = path\n"
      "[default]\n"
      "aws_access_key_id = AKID2\n");
  ASSERT_TRUE(ini.ok()) << ini.status().message();
  EXPECT_EQ((*ini)["default"]["aws_access_key_id"], "AKID2");  // a later key wins
  // Only the first '=' splits the pair; the second one belongs to the value.
  EXPECT_EQ((*ini)["default"]["aws_secret_access_key"], "se=cret");
  EXPECT_EQ((*ini)["profile work"]["region"], "eu-west-1");
  EXPECT_EQ((*ini)["profile work"]["s3.addressing_style"], "path");
  // operator[] adds a section that is missing, so checking the size after the lookups also shows
  // that they added none. The two are "default" and "profile work"; the nested s3 block does not
  // count as a section.
  EXPECT_EQ(ini->size(), 2u);
}

TEST(ParseIni, RefusesMalformedLines) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[default\nkey = v\n", "line 1: unterminated section header"},
      {"[default]\nthis is not a pair\n", "line 2: expected \"key = value\" or a [section]"},
      {"key = v\n", "line 1: key outside of any section"},
      {"[ ]\n", "line 1: empty section name"},
      {"[a]\n= v\n", "line 2: expected \"key = value\" or a [section]"},
  };
  for (const auto& c : cases) {
    base::Result<IniSections> ini = ParseIni(c.text);
    ASSERT_FALSE(ini.ok()) << c.text;
    EXPECT_EQ(ini.status().message(), c.error) << c.text;
  }
}

TEST(LoadConfig, RegionEndpointAndCredentialsFromTheEnvironment) {
  // Nothing is written here, so both shared files are absent and every value comes from the row or
  // a default.
  testutil::TempDir home;
  const struct {
    std::map<std::string, std::string> env;
    // Values are trimmed, and a blank one counts as unset: with AWS_REGION "  " the region falls
    // to AWS_DEFAULT_REGION, "us-east-2", ahead of TIGRIS_REGION.
    const char* region;
    const char* endpoint;
    const char* key;
    const char* token;
  } cases[] = {
      {{}, "auto", "", "", ""},
      {{{"AWS_REGION", " eu-west-1 "}, {"AWS_DEFAULT_REGION", "us-east-2"}}, "eu-west-1", "", "", ""},
      {{{"AWS_REGION", "  "}, {"AWS_DEFAULT_REGION", "us-east-2"}, {"TIGRIS_REGION", "x"}},
       "us-east-2",
       "",
       "",
       ""},
      {{{"TIGRIS_REGION", "iad"}}, "iad", "", "", ""},
      {{{"AWS_S3_ENDPOINT", " http://127.0.0.1:9000 "}, {"TIGRIS_ENDPOINT", "https://t"}},
       "auto",
       "http://127.0.0.1:9000",
       "",
       ""},
      {{{"AWS_ENDPOINT_URL_S3", "https://e"}, {"TIGRIS_ENDPOINT", "https://t"}}, "auto", "https://e", "", ""},
      {{{"TIGRIS_ENDPOINT", "https://fly.storage.tigris.dev"}},
       "auto",
       "https://fly.storage.tigris.dev",
       "",
       ""},
      {{{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}, {"AWS_SESSION_TOKEN", "TOK"}},
       "auto",
       "",
       "AK",
       "TOK"},
      // A key without its secret is no credential.
      {{{"AWS_ACCESS_KEY_ID", "AK"}}, "auto", "", "", ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = c.env;
    // HOME is added here because the directory's path is known only at run time; the rows are
    // const, hence the copy.
    env["HOME"] = home.path();
    base::Result<Config> cfg = LoadConfig(envOf(env));
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    EXPECT_EQ(cfg->region, c.region);
    EXPECT_EQ(cfg->endpoint, c.endpoint);
    // For the row with a key but no secret this expects an empty key, so half a pair must be
    // dropped and not passed on.
    EXPECT_EQ(cfg->credentials.access_key_id, c.key);
    EXPECT_EQ(cfg->credentials.session_token, c.token);
  }
}

TEST(LoadConfig, CredentialsFromTheSharedFilesByProfile) {
  testutil::TempDir home;
  // The credentials file names a profile by its bare name, "[work]", while the config file below
  // writes "[profile ci]"; only "[default]" is spelled alike in both.
  home.Write(
      ".aws/credentials",
      "[default]\naws_access_key_id = DEF\naws_secret_access_key = DEFSECRET\n"
      "[work]\naws_access_key_id = WORK\naws_secret_access_key = WORKSECRET\naws_session_token = WT\n");
  home.Write(".aws/config",
             "[default]\nregion = eu-west-1\n"
             "[profile ci]\naws_access_key_id = CI\naws_secret_access_key = CISECRET\n");
  // HOME still leads to a credentials file with DEF, so the row that expects ELSE shows that the
  // named file takes the place of the default one.
  const std::string other = home.Write("elsewhere/creds",
                                       "[default]\naws_access_key_id = ELSE\n"
                                       "aws_secret_access_key = ELSESECRET\n");
  const struct {
    std::map<std::string, std::string> env;
    // An unknown profile such as "nobody" gives empty strings: it does not fall back to "default".
    const char* key;
    const char* secret;
  } cases[] = {
      {{}, "DEF", "DEFSECRET"},
      {{{"AWS_PROFILE", "work"}}, "WORK", "WORKSECRET"},
      {{{"AWS_PROFILE", "ci"}}, "CI", "CISECRET"},  // only the config file has it
      {{{"AWS_PROFILE", "nobody"}}, "", ""},
      {{{"AWS_SHARED_CREDENTIALS_FILE", other}}, "ELSE", "ELSESECRET"},
      // The environment wins over every file.
      {{{"AWS_PROFILE", "work"}, {"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"}},
       "ENV",
       "ENVSECRET"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = c.env;
    env["HOME"] = home.path();
    base::Result<Config> cfg = LoadConfig(envOf(env));
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    EXPECT_EQ(cfg->credentials.access_key_id, c.key);
    EXPECT_EQ(cfg->credentials.secret_access_key, c.secret);
    // The region comes from the environment alone.
    EXPECT_EQ(cfg->region, "auto");
  }
}

// The endpoint as the AWS tools configure it: the program's own variables
// first, then AWS_ENDPOINT_URL, the profile's services section and the
// profile's endpoint_url, unless configured endpoints are switched off.
TEST(LoadConfig, EndpointFromTheProfileAsTheAWSToolsReadIt) {
  testutil::TempDir home;
  // The profiles differ in what can supply the endpoint. "tigris" has its own endpoint_url and a
  // services section with an s3 block, which wins; "other-services" names a section with only a
  // dynamodb block, so its own endpoint_url is used.
  home.Write(".aws/config",
             "[default]\n"
             "region = eu-west-1\n"
             "endpoint_url = http://127.0.0.1:9000\n"
             "[profile tigris]\n"
             "endpoint_url = https://fly.storage.tigris.dev\n"
             "services = object-store\n"
             "[services object-store]\n"
             "s3 =\n"
             "  endpoint_url = https://s3.object-store.example\n"
             "[profile plain]\n"
             "endpoint_url = https://plain.example\n"
             "[profile off]\n"
             "endpoint_url = https://off.example\n"
             "ignore_configured_endpoint_urls = true\n"
             "[profile other-services]\n"
             "endpoint_url = https://global.example\n"
             "services = not-s3\n"
             "[services not-s3]\n"
             "dynamodb =\n"
             "  endpoint_url = https://dynamo.example\n");
  const struct {
    std::map<std::string, std::string> env;
    // Empty means that no endpoint was configured, as for "off", whose endpoint_url is ignored.
    // The switch is read in any case: "TRUE" works like "true".
    const char* endpoint;
  } cases[] = {
      {{}, "http://127.0.0.1:9000"},
      {{{"AWS_PROFILE", "plain"}}, "https://plain.example"},
      {{{"AWS_PROFILE", "tigris"}}, "https://s3.object-store.example"},
      {{{"AWS_PROFILE", "other-services"}}, "https://global.example"},
      {{{"AWS_PROFILE", "off"}}, ""},
      {{{"AWS_PROFILE", "nobody"}}, ""},
      {{{"AWS_PROFILE", "tigris"}, {"AWS_ENDPOINT_URL", "https://env-global.example"}},
       "https://env-global.example"},
      {{{"AWS_ENDPOINT_URL", "https://env-global.example"},
        {"AWS_ENDPOINT_URL_S3", "https://env-s3.example"}},
       "https://env-s3.example"},
      {{{"AWS_PROFILE", "plain"}, {"AWS_S3_ENDPOINT", "http://127.0.0.1:9100"}}, "http://127.0.0.1:9100"},
      {{{"AWS_PROFILE", "plain"}, {"TIGRIS_ENDPOINT", "https://t"}}, "https://t"},
      {{{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}, {"AWS_ENDPOINT_URL", "https://env-global.example"}},
       ""},
      // Switching configured endpoints off leaves the program's own alone.
      {{{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}, {"AWS_ENDPOINT_URL_S3", "https://env-s3.example"}},
       "https://env-s3.example"},
      // Credentials from the environment do not hide the profile's endpoint.
      {{{"AWS_PROFILE", "plain"}, {"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}},
       "https://plain.example"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = c.env;
    env["HOME"] = home.path();
    std::string trace;
    // Built from the row and not from env, so a failure shows what sets the row apart, such as
    // "AWS_PROFILE=plain ", without the temporary HOME.
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    base::Result<Config> cfg = LoadConfig(envOf(env));
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    EXPECT_EQ(cfg->endpoint, c.endpoint);
    EXPECT_EQ(cfg->region, "auto");
  }
}

TEST(LoadConfig, ABrokenSharedFileFailsEvenWithEnvironmentCredentials) {
  testutil::TempDir home;
  const std::string config = home.Write(".aws/config", "[default]\nregion = eu-west-1\n[broken\n");
  base::Result<Config> cfg = LoadConfig(
      envOf({{"HOME", home.path()}, {"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}}));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.status().message(), config + ": line 3: unterminated section header");

  // The broken .aws/config is still in place, so expecting this file's path in the message also
  // pins the order: the credentials file's error is reported first.
  const std::string creds = home.Write("c", "aws_access_key_id = AK\n");
  cfg = LoadConfig(envOf({{"HOME", home.path()}, {"AWS_SHARED_CREDENTIALS_FILE", creds}}));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.status().message(), creds + ": line 1: key outside of any section");
}

}  // namespace
}  // namespace tarnwick::s3
