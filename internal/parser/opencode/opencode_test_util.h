// Test helpers for OpenCode fixtures: an opencode.db made through the SQLite
// C API with exactly the tables and columns the reader uses, in write-ahead-
// log mode, either "closed" (no companion files) or "open" (a writer held by
// the test with frames not yet checkpointed); and a snapshot of every file's
// name, size and modification time under a directory, to prove a read left
// them as they were.
#ifndef TARNWICK_INTERNAL_PARSER_OPENCODE_OPENCODE_TEST_UTIL_H_
#define TARNWICK_INTERNAL_PARSER_OPENCODE_OPENCODE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <tuple>
#include <variant>

namespace tarnwick::parser::testing {

// A read-write connection to a fixture database, as OpenCode itself holds
// one. Closing the last connection checkpoints the log and removes the
// companion files ("closed" state).
class OpenCodeDBWriter {
 public:
  using Arg = std::variant<std::nullptr_t, int64_t, std::string>;

  // Creates (or opens) `path`; a new file gets the four tables in WAL mode.
  // Automatic checkpoints are off, so writes stay in the log until Close.
  explicit OpenCodeDBWriter(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "opening " << path << ": " << sqlite3_errmsg(db_);
    }
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA wal_autocheckpoint=0");
    // No constraints: the tests also plant rows OpenCode would not write.
    Exec("CREATE TABLE IF NOT EXISTS project (id TEXT, worktree TEXT, extra TEXT)");
    Exec(
        "CREATE TABLE IF NOT EXISTS session (id TEXT, project_id TEXT, parent_id TEXT, title TEXT, "
        "time_created INTEGER, time_updated INTEGER, slug TEXT)");
    Exec("CREATE TABLE IF NOT EXISTS message (id TEXT, session_id TEXT, data TEXT, time_created INTEGER)");
    Exec(
        "CREATE TABLE IF NOT EXISTS part (id TEXT, message_id TEXT, session_id TEXT, data TEXT, "
        "time_created INTEGER)");
    Exec("CREATE TABLE IF NOT EXISTS todo (id TEXT)");  // readers must tolerate other tables
  }
  ~OpenCodeDBWriter() { Close(); }
  OpenCodeDBWriter(const OpenCodeDBWriter&) = delete;
  OpenCodeDBWriter& operator=(const OpenCodeDBWriter&) = delete;

  void Close() {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

  void Exec(const std::string& sql, std::initializer_list<Arg> args = {}) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return;
    }
    int i = 1;
    for (const Arg& a : args) {
      if (const auto* n = std::get_if<int64_t>(&a)) {
        sqlite3_bind_int64(stmt, i, *n);
      } else if (const auto* s = std::get_if<std::string>(&a)) {
        sqlite3_bind_text(stmt, i, s->c_str(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(stmt, i);
      }
      ++i;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
  }

  void Project(const std::string& id, const std::string& worktree) {
    Exec("INSERT INTO project (id, worktree) VALUES (?, ?)", {id, worktree});
  }
  void Session(Arg id, Arg project_id, Arg parent_id, Arg title, Arg created_ms, Arg updated_ms) {
    Exec(
        "INSERT INTO session (id, project_id, parent_id, title, time_created, time_updated) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, project_id, parent_id, title, created_ms, updated_ms});
  }
  void Message(const std::string& id, const std::string& session_id, const std::string& data, int64_t ms) {
    Exec("INSERT INTO message (id, session_id, data, time_created) VALUES (?, ?, ?, ?)",
         {id, session_id, data, ms});
  }
  void Part(const std::string& id, const std::string& message_id, const std::string& session_id,
            const std::string& data, int64_t ms) {
    Exec("INSERT INTO part (id, message_id, session_id, data, time_created) VALUES (?, ?, ?, ?, ?)",
         {id, message_id, session_id, data, ms});
  }

 private:
  sqlite3* db_ = nullptr;
};

// Every entry under `dir` (the directory itself included): relative name ->
// (size, modification time in ns, mode).
using FileSnapshot = std::map<std::string, std::tuple<int64_t, int64_t, unsigned>>;

inline FileSnapshot SnapshotTree(const std::string& dir) {
  namespace fs = std::filesystem;
  FileSnapshot out;
  auto add = [&](const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    out[fs::relative(p, dir).string()] = {S_ISDIR(st.st_mode) ? 0 : st.st_size, mtime, st.st_mode};
  };
  add(dir);
  for (const auto& e : fs::recursive_directory_iterator(dir)) add(e.path());
  return out;
}

}  // namespace tarnwick::parser::testing

#endif  // TARNWICK_INTERNAL_PARSER_OPENCODE_OPENCODE_TEST_UTIL_H_
