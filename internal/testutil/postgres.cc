/*
 * Runs private PostgreSQL servers for tests by driving initdb, cp, openssl and pg_ctl as child
 * processes. Start copies a cached template into a temporary directory, picks a port and launches
 * the server; the destructor stops it again. Exec, and CreateDatabase through it, open a libpq
 * connection for each call. SharedPostgres keeps one such cluster, or the reason it failed to
 * start, for the whole process.
 */
#include "internal/testutil/postgres.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "internal/proc/proc.h"
#include "internal/testutil/ports.h"

namespace tarnwick::testutil {

namespace fs = std::filesystem;

namespace {

// Longer than the 30 seconds pg_ctl is told to wait for the server, so that pg_ctl gives its own
// verdict first.
constexpr std::chrono::seconds kStepLimit{60};

bool IsRoot() { return ::geteuid() == 0; }

// The uid and gid the server runs as when the tests run as root.
bool PostgresUser(uid_t* uid, gid_t* gid) {
  struct passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

// argv run as the server's user.
std::vector<std::string> AsServerUser(std::vector<std::string> argv) {
  if (!IsRoot()) return argv;
  // Switches user, group and supplementary groups, then executes the rest: {"initdb", "-D", "x"}
  // becomes setpriv with its three options followed by those same three words.
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres",
                                  "--init-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

base::Status RunStep(const std::string& what, const std::vector<std::string>& argv) {
  std::string output;
  base::Status st = proc::Run(base::Context::Background(), argv, &output, kStepLimit);
  if (!st.ok()) return base::Errorf("{}: {}\n{}", what, st.message(), output);
  return base::Status::OK();
}

base::Status GiveToServerUser(const std::string& path) {
  // Without root the files already belong to the user the server runs as.
  if (!IsRoot()) return base::Status::OK();
  uid_t uid;
  gid_t gid;
  if (!PostgresUser(&uid, &gid)) return base::Status::Error("no system user \"postgres\"");
  if (::chown(path.c_str(), uid, gid) != 0) return base::Errorf("chown {} failed", path);
  return base::Status::OK();
}

// The template data directory, made once per machine and server user by
// initdb: built beside its final name and renamed into place, so that tests
// starting at the same time never see half a template.
base::Result<std::string> TemplateDir() {
  // Threads of one process share a pid and so would share the building directory; the lock lets
  // one of them at a time through. Other processes are kept apart by the pid in the name.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const std::string name = fmt::format("tarnwick-pg15-template-{}",
                                       IsRoot() ? std::string("postgres") : std::to_string(::getuid()));
  const std::string final_dir = (fs::temp_directory_path() / name).string();
  // The final name appears only by renaming a finished directory, so PG_VERSION in it means a
  // whole template.
  if (fs::exists(final_dir + "/PG_VERSION")) return final_dir;

  const std::string building = fmt::format("{}.building-{}", final_dir, ::getpid());
  std::error_code ec;
  // An earlier process with the same pid may have left a directory here, and initdb refuses one
  // that is not empty.
  fs::remove_all(building, ec);
  if (base::Status st =
          RunStep("initdb", AsServerUser({PostgresBinDir() + "/initdb", "-D", building, "-U", "tarnwick",
                                          "-A", "trust", "-E", "UTF8", "--no-locale", "--no-sync"}));
      !st.ok()) {
    fs::remove_all(building, ec);
    return st;
  }
  // rename cannot replace a directory that has files in it, so a template already in place is
  // never overwritten and the later process lands in this branch.
  if (::rename(building.c_str(), final_dir.c_str()) != 0) {
    // Another process won the race; its template is as good as ours.
    fs::remove_all(building, ec);
    if (!fs::exists(final_dir + "/PG_VERSION"))
      return base::Errorf("template {} could not be made", final_dir);
  }
  return final_dir;
}

base::Status MakeCertificate(const std::string& dir) {
  TW_RETURN_IF_ERROR(RunStep("openssl", {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                         "-subj", "/CN=localhost", "-days", "2", "-keyout",
                                         dir + "/server.key", "-out", dir + "/server.crt"}));
  ::chmod((dir + "/server.key").c_str(), 0600);
  // openssl runs as the test's own user. When that is root, the server's user could not open a key
  // of mode 0600 without this change of owner.
  TW_RETURN_IF_ERROR(GiveToServerUser(dir + "/server.key"));
  return GiveToServerUser(dir + "/server.crt");
}

// Shared by all clusters of the process, so a second cluster's first database need not be "t1".
std::atomic<int> database_counter{0};

}  // namespace

std::string PostgresBinDir() {
  const char* dir = std::getenv("TW_PG_BINDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/usr/lib/postgresql/15/bin";
}

bool PostgresAvailable() {
  const std::string bin = PostgresBinDir();
  for (const char* prog : {"initdb", "pg_ctl", "postgres"}) {
    if (::access((bin + "/" + prog).c_str(), X_OK) != 0) return false;
  }
  // Root also needs the user to switch to and the program that switches.
  if (IsRoot()) {
    uid_t uid;
    gid_t gid;
    if (!PostgresUser(&uid, &gid) || ::access("/usr/bin/setpriv", X_OK) != 0) return false;
  }
  return true;
}

base::Result<std::unique_ptr<PostgresCluster>> PostgresCluster::Start(const PostgresOptions& options) {
  if (!PostgresAvailable()) return base::Errorf("PostgreSQL 15 binaries not found in {}", PostgresBinDir());
  TW_ASSIGN_OR_RETURN(std::string tmpl, TemplateDir());

  std::unique_ptr<PostgresCluster> c(new PostgresCluster);
  c->dir_ = std::make_unique<TempDir>("tarnwick-pg");
  // TempDir creates the directory as the test's user; the server must be able to put its socket
  // and log there.
  TW_RETURN_IF_ERROR(GiveToServerUser(c->dir_->path()));
  c->data_dir_ = c->dir_->File("data");
  c->socket_dir_ = c->dir_->path();
  // -a keeps owner and modes. The server refuses a data directory that belongs to another user or
  // is open to everybody.
  TW_RETURN_IF_ERROR(RunStep("copying template", {"/bin/cp", "-a", tmpl, c->data_dir_}));
  if (options.tls) TW_RETURN_IF_ERROR(MakeCertificate(c->dir_->path()));

  const std::string log = c->dir_->File("server.log");
  base::Status last;
  // FreePort releases its port before the server binds it, so another process can take it in
  // between; each attempt asks for a new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    c->port_ = FreePort();
    std::string server_opts = fmt::format(
        "-h 127.0.0.1 -p {} -k {} -c fsync=off -c synchronous_commit=off -c full_page_writes=off "
        "-c max_connections=50",
        c->port_, c->socket_dir_);
    if (options.tls) {
      server_opts += fmt::format(" -c ssl=on -c ssl_cert_file={0}/server.crt -c ssl_key_file={0}/server.key",
                                 c->dir_->path());
    }
    last = RunStep("pg_ctl start", AsServerUser({PostgresBinDir() + "/pg_ctl", "-D", c->data_dir_, "-l", log,
                                                 "-w", "-t", "30", "-o", server_opts, "start"}));
    if (last.ok()) {
      // Set only after a successful start, so the destructor of a cluster that failed runs no
      // pg_ctl stop.
      c->running_ = true;
      return c;
    }
  }
  return base::Errorf("{}\nserver log:\n{}", last.message(), ReadFile(log));
}

PostgresCluster::~PostgresCluster() {
  // Runs before the members are destroyed, so the server is down when dir_ goes. Immediate mode
  // skips the shutdown checkpoint, which is no loss for data about to be deleted.
  if (running_) {
    (void)RunStep("pg_ctl stop", AsServerUser({PostgresBinDir() + "/pg_ctl", "-D", data_dir_, "-m",
                                               "immediate", "-w", "stop"}));
  }
}

std::string PostgresCluster::URL(std::string_view database, std::string_view sslmode) const {
  // The database name goes in unescaped, so it must be a plain one such as "t1".
  return fmt::format("postgres://tarnwick@127.0.0.1:{}/{}?sslmode={}", port_, database, sslmode);
}

std::string PostgresCluster::Keywords(std::string_view database, std::string_view sslmode) const {
  return fmt::format("host=127.0.0.1 port={} user=tarnwick dbname={} sslmode={}", port_, database, sslmode);
}

base::Result<std::string> PostgresCluster::Exec(std::string_view database, std::string_view sql) const {
  PGconn* conn = PQconnectdb(Keywords(database).c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message lives in the connection, so it is copied before PQfinish, which a failed
    // connection needs as well.
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    return base::Status::Error("connecting: " + msg);
  }
  // With several statements PQexec returns only the last result, or the first error, and runs them
  // in one transaction unless the text says otherwise.
  PGresult* res = PQexec(conn, std::string(sql).c_str());
  const ExecStatusType status = PQresultStatus(res);
  base::Result<std::string> out = std::string();
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    out = base::Status::Error(PQresultErrorMessage(res));
  } else if (status == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0) {
    // An SQL NULL comes out as "" too, just like a result without rows.
    out = std::string(PQgetvalue(res, 0, 0));
  }
  PQclear(res);
  PQfinish(conn);
  return out;
}

base::Result<std::string> PostgresCluster::CreateDatabase() {
  const std::string name = fmt::format("t{}", ++database_counter);
  // Sent alone because CREATE DATABASE cannot run inside a transaction, which a multi-statement
  // text would form.
  TW_RETURN_IF_ERROR(Exec("postgres", "CREATE DATABASE " + name));
  return name;
}

PostgresCluster* SharedPostgres(std::string* error) {
  static std::mutex mu;
  static std::unique_ptr<PostgresCluster>* cluster = nullptr;
  static std::string* start_error = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  // After the first call exactly one of the two pointers is set, so a failed start is not tried
  // again and later callers get the same reason.
  if (cluster == nullptr && start_error == nullptr) {
    base::Result<std::unique_ptr<PostgresCluster>> started = PostgresCluster::Start();
    if (started.ok()) {
      // Stopped when the process exits normally.
      static std::unique_ptr<PostgresCluster> owner = std::move(started).value();
      cluster = &owner;
    } else {
      start_error = new std::string(started.status().message());
    }
  }
  if (cluster == nullptr) {
    if (error != nullptr) *error = *start_error;
    return nullptr;
  }
  return cluster->get();
}

}  // namespace tarnwick::testutil
