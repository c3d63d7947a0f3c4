#include "internal/postgres/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/log.h"
#include "internal/postgres/pg_test_util.h"

namespace tarnwick::postgres {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Variables that would change what libpq reads from a connection string.
class CleanPGEnv {
 public:
  CleanPGEnv() {
    for (const char* name : {"PGHOST", "PGHOSTADDR", "PGSSLMODE", "PGTZ", "PGOPTIONS"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  ~CleanPGEnv() {
    for (const char* name : {"PGHOST", "PGHOSTADDR", "PGSSLMODE", "PGTZ", "PGOPTIONS"}) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

constexpr char kTLSError[] =
    "remote host {} requires TLS; add ?sslmode=require to your URL, or set TARNWICK_PG_ALLOW_INSECURE=true "
    "to "
    "override";

TEST(CheckSSL, TheTLSRule) {
  CleanPGEnv env;
  struct {
    const char* conn;
    const char* refused_host;  // nullptr: accepted
  } cases[] = {
      {"postgres://10.0.0.5/db", "10.0.0.5"},
      {"postgres://10.0.0.5/db?sslmode=require", nullptr},
      {"postgres://10.0.0.5/db?sslmode=verify-ca", nullptr},
      {"postgres://10.0.0.5/db?sslmode=verify-full", nullptr},
      {"postgres://10.0.0.5/db?sslmode=prefer", "10.0.0.5"},
      {"postgres://10.0.0.5/db?sslmode=allow", "10.0.0.5"},
      {"postgres://10.0.0.5,10.0.0.6/db?sslmode=disable", "10.0.0.5"},
      {"postgres://localhost/db", nullptr},
      {"postgres://LOCALHOST/db", "LOCALHOST"},
      {"postgres://127.0.0.2:5433/db", nullptr},
      {"postgres://[::1]/db", nullptr},
      {"postgres://[::ffff:127.0.0.1]/db", nullptr},
      {"host=/var/run/postgresql dbname=x", nullptr},
      {"dbname=x", nullptr},  // no host: the default socket
      {"host=db.example dbname=x sslmode=disable", "db.example"},
      {"host=db.example,127.0.0.1 dbname=x sslmode=require", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    base::Status st = CheckSSL(c.conn);
    if (c.refused_host == nullptr) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_EQ(st.message(), fmt::format(kTLSError, c.refused_host));
    }
  }
}

TEST(CheckSSL, EnvironmentDefaults) {
  CleanPGEnv env;
  ::setenv("PGHOST", "db.example", 1);
  EXPECT_EQ(CheckSSL("dbname=x").message(), fmt::format(kTLSError, "db.example"));
  ::setenv("PGSSLMODE", "require", 1);
  EXPECT_TRUE(CheckSSL("dbname=x").ok());
  // What the string says wins over the environment.
  EXPECT_FALSE(CheckSSL("dbname=x sslmode=disable").ok());
}

TEST(ValidateConfig, OptOutWarnsInsteadOfRefusing) {
  CleanPGEnv env;
  std::string logged;
  base::SetLogOutputCallback([&](std::string_view line) { logged += line; });
  EXPECT_FALSE(ValidateConfig("host=10.0.0.5 sslmode=disable", false).ok());
  EXPECT_TRUE(ValidateConfig("host=10.0.0.5 sslmode=disable", true).ok());
  base::SetLogOutputStderr();
  EXPECT_THAT(logged,
              HasSubstr("warning: pg connection to 10.0.0.5 permits plaintext; consider sslmode=require or "
                        "verify-full for non-local hosts"));
  base::Status bad = ValidateConfig("password=hunter2 host", true);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.message().starts_with("parsing pg connection string: ")) << bad.message();
  EXPECT_THAT(bad.message(), Not(HasSubstr("hunter2")));
}

TEST(QuoteIdentifier, Names) {
  struct {
    const char* name;
    const char* want;  // quoted, or the error
    bool ok;
  } cases[] = {
      {"tarnwick", "\"tarnwick\"", true},
      {"Team_1", "\"Team_1\"", true},
      {"_x", "\"_x\"", true},
      {"", "schema name must not be empty", false},
      {"1team", "invalid schema name: \"1team\"", false},
      {"team-a", "invalid schema name: \"team-a\"", false},
      {"a\"; DROP SCHEMA public; --", "invalid schema name: \"a\\\"; DROP SCHEMA public; --\"", false},
      {"ümlaut", "invalid schema name: \"ümlaut\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> q = QuoteIdentifier(c.name);
    ASSERT_EQ(q.ok(), c.ok);
    EXPECT_EQ(c.ok ? *q : q.status().message(), c.want);
  }
}

TEST(Redaction, NoPasswordInHostsOrErrors) {
  CleanPGEnv env;
  struct {
    const char* conn;
    const char* host;
  } hosts[] = {
      {"postgres://alice:s3cret@db.example:5433/team", "db.example"},
      {"postgresql://[2001:db8::1]:5432/db", "2001:db8::1"},
      {"host=db.example password=s3cret", "db.example"},
      {"password='s3 cret' host = db.example dbname=team", "db.example"},
      {"host=a.example,b.example port=5432,5433 dbname=team", "a.example"},
      {"hostaddr=10.0.0.7 user=alice password=s3cret", "10.0.0.7"},
      {"host=/run/postgresql dbname=team", "/run/postgresql"},
      {"dbname=team password=s3cret", ""},
      {"host=db.example password='s3cret", ""},  // does not parse
  };
  for (const auto& c : hosts) EXPECT_EQ(RedactDSN(c.conn), c.host) << c.conn;
  // Without a host keyword, libpq takes PGHOST.
  ::setenv("PGHOST", "db.env.example", 1);
  EXPECT_EQ(RedactDSN("dbname=team password=s3cret"), "db.env.example");
}

// The password is masked where it stands in a piece of the connection
// string that a message echoes, and nowhere else: a short password's
// letters in the message's own words stay.
TEST(Redaction, MasksThePasswordWhereItStandsOnly) {
  struct {
    const char* conn;
    const char* text;
    const char* want;
  } cases[] = {
      // The message of the report: password "p".
      {"postgres://u:p@127.0.0.1:23098/db",
       "connection to server at \"127.0.0.1\", port 23098 failed: server does not support SSL",
       "connection to server at \"127.0.0.1\", port 23098 failed: server does not support SSL"},
      {"host=127.0.0.1 password=p", "port 5432 failed: password authentication failed for user \"p2\"",
       "port 5432 failed: password authentication failed for user \"p2\""},
      // Echoed URLs and keyword strings.
      {"postgres://alice:s3cr%40t@h/db", "bad URI \"postgres://alice:s3cr%40t@h/db\"",
       "bad URI \"postgres://alice:xxxxx@h/db\""},
      {"postgres://alice:s3cr%40t@h/db", "invalid percent-encoded token: \"s3cr@t\"",
       "invalid percent-encoded token: \"xxxxx\""},
      {"postgres://h/db?password=pw1&sslmode=x", "invalid sslmode in \"?password=pw1&sslmode=x\"",
       "invalid sslmode in \"?password=xxxxx&sslmode=x\""},
      {"host=h password='a b' user=x", "cannot parse \"host=h password='a b' user=x\"",
       "cannot parse \"host=h password=xxxxx user=x\""},
      {"host=h password = s3cret", "missing value after password = s3cret",
       "missing value after password = xxxxx"},
      // The same letters outside those places, and a string without one.
      {"postgres://alice:s3cr%40t@h/db", "failed for s3cr@t and s3cr%40t", "failed for s3cr@t and s3cr%40t"},
      {"host=h password=pw1", "pw1! mypassword=pw1", "pw1! mypassword=pw1"},
      {"postgres://h/db", "nothing to mask: h", "nothing to mask: h"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.conn, c.text), c.want) << c.conn << " / " << c.text;
}

TEST(Open, RefusesBeforeConnecting) {
  CleanPGEnv env;
  struct {
    const char* conn;
    const char* schema;
    const char* want;
  } cases[] = {
      {"", "tarnwick", "postgres URL is required"},
      {"postgres://127.0.0.1/db", "", "invalid pg schema: schema name must not be empty"},
      {"postgres://127.0.0.1/db", "a-b", "invalid pg schema: invalid schema name: \"a-b\""},
      {"postgres://10.0.0.5/db", "tarnwick", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    auto pool = Open(c.conn, c.schema, false);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.status().message(), c.want != nullptr ? c.want : fmt::format(kTLSError, "10.0.0.5"));
  }
}

TEST(Open, PingFailureNamesHostAndHidesPassword) {
  CleanPGEnv env;
  const int port = testutil::FreePort();  // nothing listens there
  for (const std::string& conn :
       {fmt::format("postgres://alice:hunter2@127.0.0.1:{}/db?sslmode=disable", port),
        fmt::format("host=127.0.0.1 port={} user=alice password=hunter2 dbname=db sslmode=disable", port)}) {
    SCOPED_TRACE(conn);
    auto pool = Open(conn, "tarnwick", false);
    ASSERT_FALSE(pool.ok());
    EXPECT_TRUE(pool.status().message().starts_with("pg ping (host=127.0.0.1): ")) << pool.status().message();
    EXPECT_THAT(pool.status().message(), Not(HasSubstr("hunter2")));
  }
}

TEST_F(PGTest, OpenRunsEveryConnectionInUTCWithTheSchemaPath) {
  CleanPGEnv env;
  // PGTZ would otherwise set the session's zone.
  ::setenv("PGTZ", "Asia/Tokyo", 1);
  ASSERT_TRUE(Cluster()
                  ->Exec(db_,
                         "CREATE SCHEMA \"Team\"; CREATE TABLE \"Team\".marker (v TEXT); "
                         "INSERT INTO \"Team\".marker VALUES ('upper'); CREATE SCHEMA team; "
                         "CREATE TABLE team.marker (v TEXT); INSERT INTO team.marker VALUES ('lower')")
                  .ok());
  auto pool = Open(Cluster()->Keywords(db_), "Team", false);
  ASSERT_TRUE(pool.ok()) << pool.status().message();
  // Hold several connections at once so that each is set up on its own.
  std::vector<Lease> leases;
  for (int i = 0; i < 5; ++i) {
    auto lease = (*pool)->Acquire(base::Context::Background());
    ASSERT_TRUE(lease.ok()) << lease.status().message();
    leases.push_back(std::move(lease).value());
  }
  for (Lease& l : leases) {
    auto rows = l.conn().Query(
        "SELECT current_setting('TimeZone'), (SELECT v FROM marker), to_char(TIMESTAMPTZ '2025-03-04 "
        "05:06:07+00', "
        "'HH24')");
    ASSERT_TRUE(rows.ok()) << rows.status().message();
    EXPECT_EQ(rows->Text(0, 0), "UTC");
    EXPECT_EQ(rows->Text(0, 1), "upper");
    EXPECT_EQ(rows->Text(0, 2), "05");
  }
  EXPECT_EQ((*pool)->OpenCount(), 5);
}

TEST_F(PGTest, PoolNeverOpensMoreThanFive) {
  auto pool = Open(Cluster()->URL(db_), "tarnwick", false);
  ASSERT_TRUE(pool.ok()) << pool.status().message();
  std::vector<Lease> leases;
  for (int i = 0; i < 5; ++i)
    leases.push_back(std::move((*pool)->Acquire(base::Context::Background())).value());
  base::WithCancelResult timed =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto sixth = (*pool)->Acquire(timed.ctx);
  EXPECT_FALSE(sixth.ok());
  EXPECT_EQ((*pool)->OpenCount(), 5);
  leases.pop_back();
  auto again = (*pool)->Acquire(base::Context::Background());
  EXPECT_TRUE(again.ok());
}

TEST(OpenTLS, RequireEncryptsAgainstARealServer) {
  TW_REQUIRE_PREREQ(testutil::PostgresAvailable(), "PostgreSQL 15 server binaries are not installed");
  CleanPGEnv env;
  auto cluster = testutil::PostgresCluster::Start({.tls = true});
  ASSERT_TRUE(cluster.ok()) << cluster.status().message();
  auto pool = Open((*cluster)->URL("postgres", "require"), "tarnwick", false);
  ASSERT_TRUE(pool.ok()) << pool.status().message();
  auto rows =
      (*pool)->Query(base::Context::Background(), "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_TRUE(rows->Bool(0, 0));
  // The self-signed certificate is not trusted, so verification refuses it.
  auto verified = Open((*cluster)->URL("postgres", "verify-full"), "tarnwick", false);
  EXPECT_FALSE(verified.ok());
}

}  // namespace
}  // namespace tarnwick::postgres
