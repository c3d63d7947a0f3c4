// Test helpers for the index: a temporary directory, an opened index in it,
// a side connection for looking at (or damaging) the file directly, and
// small record builders.
#ifndef TARNWICK_INTERNAL_DB_DB_TEST_UTIL_H_
#define TARNWICK_INTERNAL_DB_DB_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/sql/sqlite.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::db::testing {

inline base::Context Ctx() { return base::Context::Background(); }

using TempDir = testutil::TempDir;

// Runs one statement on a side connection; a failure fails the test.
inline void Exec(sql::Conn& c, std::string_view q, std::initializer_list<sql::Value> args = {}) {
  base::Status st = c.Exec(q, args);
  ASSERT_TRUE(st.ok()) << q << ": " << st.message();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A direct connection to the file, beside the handle's pools.
inline sql::Conn SideConn(const std::string& path) {
  auto conn = sql::Conn::Open(path, sql::ConnOptions{.writer = true});
  EXPECT_TRUE(conn.ok()) << conn.status().message();
  return std::move(conn).value();
}

inline int64_t QueryInt(sql::Conn& conn, std::string_view query,
                        std::initializer_list<sql::Value> args = {}) {
  auto v = conn.QueryInt(query, args);
  EXPECT_TRUE(v.ok()) << query << ": " << v.status().message();
  return v.ok() ? v->value_or(-999) : -999;
}

inline std::optional<std::string> QueryText(sql::Conn& conn, std::string_view query,
                                            std::initializer_list<sql::Value> args = {}) {
  auto stmt = conn.Prepare(query);
  EXPECT_TRUE(stmt.ok()) << query << ": " << stmt.status().message();
  if (!stmt.ok()) return std::nullopt;
  EXPECT_TRUE(stmt->BindAll(args).ok());
  auto row = stmt->Step();
  EXPECT_TRUE(row.ok()) << row.status().message();
  if (!row.ok() || !*row) return std::nullopt;
  return stmt->OptText(0);
}

// A session whose first message, and its one user message (MessageOf), say
// "lantern <id>": found by a list and by a search for "lantern".
inline Session SessionNamed(const std::string& id) {
  Session s;
  s.id = id;
  s.project = "proj";
  s.machine = "local";
  s.agent = "claude";
  s.first_message = "lantern " + id;
  s.message_count = 1;
  s.user_message_count = 1;
  return s;
}

inline std::vector<Message> MessageOf(const std::string& id) {
  Message m;
  m.session_id = id;
  m.ordinal = 0;
  m.role = "user";
  m.content = "lantern " + id;
  m.content_length = static_cast<int64_t>(m.content.size());
  m.timestamp = "2026-01-05T10:00:00Z";
  return {m};
}

// A fixture with an opened index in a temporary directory.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("sessions.db");
    auto db = DB::Open(path_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(db).value();
  }

  sql::Conn Side() { return SideConn(path_); }

  // Closes the index, removes its files and those of a rebuilt copy beside
  // it (".new"), and sets the fixture up again on a fresh file.
  void StartAfresh() {
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm", ".new", ".new-wal", ".new-shm"})
      std::filesystem::remove(path_ + suffix);
    SetUp();
  }

  static Session MakeSession(const std::string& id) {
    Session s;
    s.id = id;
    s.project = "proj";
    s.machine = "local";
    s.agent = "claude";
    s.first_message = "hello there";
    s.started_at = "2026-01-02T03:04:05Z";
    s.ended_at = "2026-01-02T04:04:05Z";
    s.message_count = 2;
    s.user_message_count = 2;
    s.file_path = "/src/" + id + ".jsonl";
    s.file_size = 100;
    s.file_mtime = 1700000000000000000;
    return s;
  }

  static Message MakeMessage(const std::string& session_id, int64_t ordinal, const std::string& content) {
    Message m;
    m.session_id = session_id;
    m.ordinal = ordinal;
    m.role = ordinal % 2 == 0 ? "user" : "assistant";
    m.content = content;
    m.content_length = static_cast<int64_t>(content.size());
    m.timestamp = "2026-01-02T03:04:05Z";
    return m;
  }

  void Upsert(const Session& s) {
    base::Status st = db_->UpsertSession(s);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
};

}  // namespace tarnwick::db::testing

#endif  // TARNWICK_INTERNAL_DB_DB_TEST_UTIL_H_
