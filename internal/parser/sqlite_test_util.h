// Test helpers for the agents that keep their history in a SQLite database of
// their own: a read-write connection to a fixture database made through the
// SQLite C API, as the agent itself holds one, in write-ahead-log mode either
// "closed" (no companion files) or "open" (the test holds the writer with
// frames not yet checkpointed); and a snapshot of every file's name, size,
// modification time and mode under a directory, to prove a read left them as
// they were.
#ifndef TARNWICK_INTERNAL_PARSER_SQLITE_TEST_UTIL_H_
#define TARNWICK_INTERNAL_PARSER_SQLITE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

namespace tarnwick::parser::testing {

// Closing the last connection checkpoints the log and removes the companion
// files ("closed" state).
class AgentDBWriter {
 public:
  using Arg = std::variant<std::nullptr_t, int64_t, std::string>;

  // Creates (or opens) `path` in WAL mode and runs each of `schema` (written
  // with IF NOT EXISTS). Automatic checkpoints are off, so writes stay in the
  // log until Close.
  AgentDBWriter(const std::string& path, std::initializer_list<std::string_view> schema) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "opening " << path << ": " << sqlite3_errmsg(db_);
    }
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA wal_autocheckpoint=0");
    for (std::string_view sql : schema) Exec(std::string(sql));
  }
  ~AgentDBWriter() { Close(); }
  AgentDBWriter(const AgentDBWriter&) = delete;
  AgentDBWriter& operator=(const AgentDBWriter&) = delete;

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

  // Runs many statements at once (no arguments), for bulk fixtures.
  void ExecScript(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << (err != nullptr ? err : "sqlite3_exec failed");
      sqlite3_free(err);
    }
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

#endif  // TARNWICK_INTERNAL_PARSER_SQLITE_TEST_UTIL_H_
