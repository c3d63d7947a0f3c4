// Test helpers for OpenCode fixtures: an opencode.db made through the SQLite
// C API with exactly the tables and columns the reader uses (the writer and
// the file snapshot of sqlite_test_util.h).
#ifndef TARNWICK_INTERNAL_PARSER_OPENCODE_OPENCODE_TEST_UTIL_H_
#define TARNWICK_INTERNAL_PARSER_OPENCODE_OPENCODE_TEST_UTIL_H_

#include <cstdint>
#include <string>

#include "internal/parser/sqlite_test_util.h"

namespace tarnwick::parser::testing {

// A read-write connection to a fixture opencode.db, as OpenCode itself holds
// one.
class OpenCodeDBWriter : public AgentDBWriter {
 public:
  // Creates (or opens) `path`; a new file gets the four tables in WAL mode.
  explicit OpenCodeDBWriter(const std::string& path)
      : AgentDBWriter(path,
                      {// No constraints: the tests also plant rows OpenCode would not write.
                       "CREATE TABLE IF NOT EXISTS project (id TEXT, worktree TEXT, extra TEXT)",
                       "CREATE TABLE IF NOT EXISTS session (id TEXT, project_id TEXT, parent_id TEXT, "
                       "title TEXT, time_created INTEGER, time_updated INTEGER, slug TEXT)",
                       "CREATE TABLE IF NOT EXISTS message (id TEXT, session_id TEXT, data TEXT, "
                       "time_created INTEGER)",
                       "CREATE TABLE IF NOT EXISTS part (id TEXT, message_id TEXT, session_id TEXT, "
                       "data TEXT, time_created INTEGER)",
                       // Readers must tolerate other tables.
                       "CREATE TABLE IF NOT EXISTS todo (id TEXT)"}) {}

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
};

}  // namespace tarnwick::parser::testing

#endif  // TARNWICK_INTERNAL_PARSER_OPENCODE_OPENCODE_TEST_UTIL_H_
