// Test writers for the Warp, Mastra Code and Devin fixture databases, made
// through the SQLite C API with the tables and columns each reader uses plus
// a few it must ignore (extra columns, an extra table). The write-ahead-log
// states are those of AgentDBWriter (sqlite_test_util.h).
#ifndef TARNWICK_INTERNAL_PARSER_DB_AGENTS_TEST_UTIL_H_
#define TARNWICK_INTERNAL_PARSER_DB_AGENTS_TEST_UTIL_H_

#include <cstdint>
#include <string>

#include "internal/parser/sqlite_test_util.h"

namespace tarnwick::parser::testing {

// The tables have no unique constraint on the conversation or exchange ids, so a repeated call
// adds another row instead of replacing the first.
class WarpDBWriter : public AgentDBWriter {
 public:
  // The tables are created only if they are missing, so a writer can be opened again on a database
  // that is already filled.
  explicit WarpDBWriter(const std::string& path)
      : AgentDBWriter(path,
                      {"CREATE TABLE IF NOT EXISTS agent_conversations (id INTEGER PRIMARY KEY, "
                       "conversation_id TEXT, conversation_data TEXT, last_modified_at TEXT)",
                       "CREATE TABLE IF NOT EXISTS ai_queries (id INTEGER PRIMARY KEY, exchange_id TEXT, "
                       "conversation_id TEXT, start_ts TEXT, input TEXT, working_directory TEXT, "
                       "output_status TEXT, model_id TEXT, planning_model_id TEXT)",
                       "CREATE TABLE IF NOT EXISTS blocks (id INTEGER PRIMARY KEY, output TEXT)"}) {}

  // The numeric id column is left out and assigned by SQLite; the id given here goes to
  // conversation_id, the one that queries refer to.
  void Conversation(Arg id, Arg data, Arg last_modified) {
    Exec(
        "INSERT INTO agent_conversations (conversation_id, conversation_data, last_modified_at) VALUES (?, "
        "?, ?)",
        {id, data, last_modified});
  }
  // The arguments run in the order of the column list in the statement, with the model before the
  // directory, not in the order of the table. Swapped texts would be stored without an error. The
  // status is fixed, and planning_model_id stays NULL.
  void Query(const std::string& conversation, Arg exchange, Arg start, Arg input, Arg model, Arg cwd) {
    Exec(
        "INSERT INTO ai_queries (exchange_id, conversation_id, start_ts, input, model_id, working_directory, "
        "output_status) VALUES (?, ?, ?, ?, ?, ?, 'Completed')",
        {exchange, conversation, start, input, model, cwd});
  }
};

class MastracodeDBWriter : public AgentDBWriter {
 public:
  explicit MastracodeDBWriter(const std::string& path)
      : AgentDBWriter(path,
                      {"CREATE TABLE IF NOT EXISTS mastra_threads (id TEXT, resourceId TEXT, title TEXT, "
                       "metadata, createdAt TEXT, updatedAt TEXT, workspace TEXT)",
                       "CREATE TABLE IF NOT EXISTS mastra_messages (id TEXT, thread_id TEXT, content TEXT, "
                       "role TEXT, type TEXT, createdAt TEXT, resourceId TEXT)",
                       "CREATE TABLE IF NOT EXISTS mastra_traces (id TEXT)"}) {}

  // The metadata column has no declared type, so SQLite stores the value as it is bound. The
  // workspace column stays NULL.
  void Thread(Arg id, Arg resource, Arg title, Arg metadata, Arg created, Arg updated) {
    Exec(
        "INSERT INTO mastra_threads (id, resourceId, title, metadata, createdAt, updatedAt) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, resource, title, metadata, created, updated});
  }
  // Nothing ties the thread id to an existing thread; the caller has to pass the same id to both
  // calls.
  void Message(const std::string& id, const std::string& thread, const std::string& role,
               const std::string& type, const std::string& content, const std::string& created) {
    Exec(
        "INSERT INTO mastra_messages (id, thread_id, role, type, content, createdAt) VALUES (?, ?, ?, ?, ?, "
        "?)",
        {id, thread, role, type, content, created});
  }
};

// Can be opened on a database that was filled before, to add, change or delete sessions between
// two reads.
class DevinDBWriter : public AgentDBWriter {
 public:
  explicit DevinDBWriter(const std::string& path)
      : AgentDBWriter(path,
                      {"CREATE TABLE IF NOT EXISTS sessions (id TEXT, title TEXT, working_directory TEXT, "
                       "model TEXT, created_at INTEGER, last_activity_at INTEGER, hidden INTEGER, "
                       "agent_mode TEXT)",
                       "CREATE TABLE IF NOT EXISTS message_nodes (session_id TEXT, node_id INTEGER, "
                       "parent_node_id INTEGER, chat_message TEXT, created_at INTEGER)",
                       "CREATE TABLE IF NOT EXISTS settings (key TEXT, value TEXT)"}) {}

  // The times go in as plain integers, so a test chooses seconds or milliseconds by their size.
  // Passing nullptr for hidden stores NULL, which the listing treats as visible.
  void Session(Arg id, Arg title, Arg cwd, Arg model, Arg created, Arg last_activity, Arg hidden) {
    Exec(
        "INSERT INTO sessions (id, title, working_directory, model, created_at, last_activity_at, hidden) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, title, cwd, model, created, last_activity, hidden});
  }
  // The reader sorts by node_id, so this number sets the order of the messages, not the order of
  // the calls. The parent stays NULL.
  void Node(const std::string& session, int64_t node_id, const std::string& chat_message, int64_t created) {
    Exec("INSERT INTO message_nodes (session_id, node_id, chat_message, created_at) VALUES (?, ?, ?, ?)",
         {session, node_id, chat_message, created});
  }
};

}  // namespace tarnwick::parser::testing

#endif  // TARNWICK_INTERNAL_PARSER_DB_AGENTS_TEST_UTIL_H_
