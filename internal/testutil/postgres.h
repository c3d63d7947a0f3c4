// A real PostgreSQL 15 server for tests, started and stopped by the test
// binary itself: a data directory copied from a template that initdb makes
// once per machine, the server listening on 127.0.0.1 at a free port with
// its Unix sockets inside the cluster's own directory, fsync off, every
// local login trusted. Stopped (immediate mode) and removed when the object
// goes.
//
// initdb refuses to run as root, and so does the server. When the tests
// run as root, every PostgreSQL program runs as the system user "postgres"
// (through setpriv), and the cluster's directory is handed to that user;
// the tests themselves still connect as the database user "tarnwick" over
// TCP, so nothing else changes. Without root the programs run as the
// current user.
//
// The binaries are looked for in $TW_PG_BINDIR, else
// /usr/lib/postgresql/15/bin. Tests check PostgresAvailable() with
// TW_REQUIRE_PREREQ, so that CI fails rather than skips without them.
#ifndef TARNWICK_INTERNAL_TESTUTIL_POSTGRES_H_
#define TARNWICK_INTERNAL_TESTUTIL_POSTGRES_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::testutil {

// The directory with initdb, pg_ctl and postgres.
std::string PostgresBinDir();
// True when initdb, pg_ctl and postgres are there (and, as root, the
// "postgres" user exists).
bool PostgresAvailable();

struct PostgresOptions {
  // Serve TLS with a self-signed certificate made for the cluster
  // (openssl); plaintext connections stay accepted.
  bool tls = false;
};

class PostgresCluster {
 public:
  // Starts a new cluster. Errors name the step and carry the program's
  // output (initdb's or the server log's last lines).
  static base::Result<std::unique_ptr<PostgresCluster>> Start(const PostgresOptions& options = {});
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  int port() const { return port_; }
  const std::string& socket_dir() const { return socket_dir_; }
  const std::string& dir() const { return dir_->path(); }

  // A fresh, empty database with a name unique in this process ("t1",
  // "t2", ...), or the error of CREATE DATABASE.
  base::Result<std::string> CreateDatabase();
  // postgres://tarnwick@127.0.0.1:<port>/<db>?sslmode=<sslmode>
  std::string URL(std::string_view database, std::string_view sslmode = "disable") const;
  // The keyword form of the same connection.
  std::string Keywords(std::string_view database, std::string_view sslmode = "disable") const;

  // Runs one SQL text (several statements allowed, no parameters) in
  // `database` as the superuser; returns the first row's first value ("" for
  // none) or the server's error.
  base::Result<std::string> Exec(std::string_view database, std::string_view sql) const;

 private:
  PostgresCluster() = default;

  std::unique_ptr<TempDir> dir_;
  std::string data_dir_;
  std::string socket_dir_;
  int port_ = 0;
  bool running_ = false;
};

// One cluster for the whole test binary, started on first use and stopped
// when the process exits. nullptr (with the reason in *error) when it cannot
// be started.
PostgresCluster* SharedPostgres(std::string* error);

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_POSTGRES_H_
