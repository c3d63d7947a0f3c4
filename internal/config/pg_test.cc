/*
 * Checks how a PostgreSQL URL setting is turned into one that can be used. expandBracedEnv fills
 * in environment variables, ensureRemoteSSLMode adds sslmode=require for remote hosts, and
 * ResolvePG returns a record with both applied and the schema and machine name filled in. The
 * tests share ConfigFixture, whose env_ sets the variables and whose LogText() gives what was
 * logged. Results are compared as whole strings, so parameter order and error wording are fixed
 * here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/config/config.h"
#include "internal/config/config_test_util.h"

namespace tarnwick::config {
namespace {

using testing::ConfigFixture;
using ::testing::HasSubstr;

class ResolvePGTest : public ConfigFixture {};

// Braces expand anywhere in the text, while a bare $NAME expands only when it is the whole text:
// $TW_HOST gives db.internal, but u:$TW_HOST@h stays as written.
TEST_F(ResolvePGTest, EnvironmentReferences) {
  env_.Unset("TW_PGURL");
  env_.Unset("TW_A");
  env_.Unset("TW_B");
  // Set but empty differs from unset: it expands to nothing, without an error.
  env_.Set("TW_EMPTY", "");
  env_.Set("TW_HOST", "db.internal");
  struct {
    const char* in;
    const char* want;        // expanded text, when no error
    const char* want_error;  // or the error
  } cases[] = {
      {"${TW_PGURL}", nullptr, "environment variable(s) not set: TW_PGURL"},
      {"${TW_A}${TW_B}", nullptr, "environment variable(s) not set: TW_A, TW_B"},
      {"$TW_PGURL", nullptr, "environment variable TW_PGURL is not set"},
      {"$TW_EMPTY", "", nullptr},
      {"$TW_HOST", "db.internal", nullptr},
      {"postgres://${TW_HOST}/x${TW_EMPTY}", "postgres://db.internal/x", nullptr},
      {"postgres://u:$TW_HOST@h/db", "postgres://u:$TW_HOST@h/db", nullptr},
      {"no refs", "no refs", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = expandBracedEnv(c.in);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.want_error);
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ResolvePGTest, BareReferenceWarnsOncePerProcess) {
  // No other test here uses this name, so a warning given earlier for another variable cannot
  // decide the result.
  env_.Set("TW_PGPASS_ONCE", "secret");
  ASSERT_TRUE(expandBracedEnv("postgres://u:$TW_PGPASS_ONCE@h/db").ok());
  ASSERT_TRUE(expandBracedEnv("postgres://u:$TW_PGPASS_ONCE@h/db2").ok());
  const std::string log = LogText();
  const std::string line =
      "warning: pg.url contains bare $TW_PGPASS_ONCE which will NOT be expanded; use "
      "${TW_PGPASS_ONCE} syntax instead";
  ASSERT_THAT(log, HasSubstr(line));
  // First and last match at the same place means exactly one warning; the assertion above rules
  // out that both are npos.
  EXPECT_EQ(log.find(line), log.rfind(line));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

TEST_F(ResolvePGTest, RemoteHostsGetTLS) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"postgres://10.0.0.5/db", "postgres://10.0.0.5/db?sslmode=require"},
      {"postgresql://u:p@db.example:5433/db?application_name=tw&connect_timeout=5",
       "postgresql://u:p@db.example:5433/db?application_name=tw&connect_timeout=5&sslmode=require"},
      {"postgres://db.example/db?sslmode=&b=1", "postgres://db.example/db?b=1&sslmode=require"},
      {"postgres://127.0.0.1/db", "postgres://127.0.0.1/db"},
      {"postgres://localhost/db", "postgres://localhost/db"},
      {"postgres://[::1]/db", "postgres://[::1]/db"},
      {"postgres:///db?host=/tmp", "postgres:///db?host=/tmp"},
      {"postgres://10.0.0.5/db?sslmode=disable", "postgres://10.0.0.5/db?sslmode=disable"},
      {"POSTGRES://10.0.0.5/db", "POSTGRES://10.0.0.5/db"},
      {"host=10.0.0.5 dbname=x", "host=10.0.0.5 dbname=x"},
      {"postgres://10.0.0.5:bad/db", "postgres://10.0.0.5:bad/db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // An empty sslmode counts as missing, so ?sslmode=&b=1 becomes ?b=1&sslmode=require, whereas
    // sslmode=disable is kept. Loopback hosts, a socket directory, an upper-case scheme, key=value
    // text and a bad port come back unchanged.
    EXPECT_EQ(ensureRemoteSSLMode(c.in), c.want);
  }
  EXPECT_THAT(LogText(), HasSubstr("pg: auto-set sslmode=require for remote host 10.0.0.5"));
  EXPECT_TRUE(isLoopbackHost(""));
  EXPECT_TRUE(isLoopbackHost("/var/run/postgresql"));
  EXPECT_FALSE(isLoopbackHost("LOCALHOST"));
}

TEST_F(ResolvePGTest, ResolveDefaultsAndLeavesTheRecordAlone) {
  env_.Set("TW_DBHOST", "10.1.2.3");
  Config cfg;
  cfg.pg.url = "postgres://${TW_DBHOST}/sessions";
  auto pg = cfg.ResolvePG();
  ASSERT_TRUE(pg.ok()) << pg.status().message();
  EXPECT_EQ(pg->url, "postgres://10.1.2.3/sessions?sslmode=require");
  EXPECT_EQ(pg->schema, "tarnwick");
  // The zeroed array and the size less one keep a final NUL even if the name is cut short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(pg->machine_name, host);
  // The expanded URL is only in the returned record; cfg keeps the reference and its empty schema.
  EXPECT_EQ(cfg.pg.url, "postgres://${TW_DBHOST}/sessions");
  EXPECT_EQ(cfg.pg.schema, "");

  cfg.pg.schema = "s";
  cfg.pg.machine_name = "m";
  cfg.pg.url = "";
  auto kept = cfg.ResolvePG();
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->schema, "s");
  EXPECT_EQ(kept->machine_name, "m");
  EXPECT_EQ(kept->url, "");

  cfg.pg.url = "${TW_NOT_SET_ANYWHERE}";
  auto bad = cfg.ResolvePG();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "expanding url: environment variable(s) not set: TW_NOT_SET_ANYWHERE");
}

}  // namespace
}  // namespace tarnwick::config
