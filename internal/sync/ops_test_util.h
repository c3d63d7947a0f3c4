// Helpers for the changed-path, single-session and resync tests: a
// temporary directory, Claude Code session lines, index queries and a log
// capture.
#ifndef TARNWICK_INTERNAL_SYNC_OPS_TEST_UTIL_H_
#define TARNWICK_INTERNAL_SYNC_OPS_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/db/db.h"

namespace tarnwick::sync::opstest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-ops-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = fs::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes (or appends) `content` to <dir>/<rel>, creating parent directories.
  std::string Write(const std::string& rel, const std::string& content, bool append = false) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << content;
    return p.string();
  }

 private:
  std::string path_;
};

// Lines `from` .. `to`-1 of a Claude Code conversation: even lines are user
// prompts, odd ones assistant replies, each the child of the one before.
inline std::string ClaudeLines(int from, int to, const std::string& word = "hello") {
  std::string out;
  for (int i = from; i < to; ++i) {
    const std::string parent = i == 0 ? "null" : "\"u" + std::to_string(i - 1) + "\"";
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-05-01T10:%02d:%02dZ", (i / 60) % 60, i % 60);
    if (i % 2 == 0) {
      out += R"({"type":"user","uuid":"u)" + std::to_string(i) + R"(","parentUuid":)" + parent +
             R"(,"sessionId":"s","cwd":"/work/app","timestamp":")" + ts +
             R"(","message":{"role":"user","content":")" + word + " prompt " + std::to_string(i) + "\"}}\n";
    } else {
      out +=
          R"({"type":"assistant","uuid":"u)" + std::to_string(i) + R"(","parentUuid":)" + parent +
          R"(,"sessionId":"s","timestamp":")" + ts +
          R"(","message":{"role":"assistant","model":"claude-test","stop_reason":"end_turn","content":[{"type":"text","text":")" +
          word + " reply " + std::to_string(i) + "\"}]}}\n";
    }
  }
  return out;
}

inline std::unique_ptr<db::DB> OpenDB(const std::string& path) {
  auto opened = db::DB::Open(path);
  EXPECT_TRUE(opened.ok()) << opened.status().message();
  return opened.ok() ? std::move(*opened) : nullptr;
}

// The first column of the first row as an integer; -1 when the query fails.
inline int64_t QueryInt(db::DB& d, std::string_view sql) {
  auto lease = d.Reader()->Acquire();
  if (!lease.ok()) return -1;
  auto n = lease->conn().QueryInt(sql);
  if (!n.ok()) return -1;
  return n->value_or(0);
}

// Every row of `sql`, each as its columns' texts joined by '|' (NULL: "∅").
inline std::vector<std::string> Rows(db::DB& d, const std::string& sql) {
  std::vector<std::string> out;
  auto lease = d.Reader()->Acquire();
  EXPECT_TRUE(lease.ok()) << lease.status().message();
  if (!lease.ok()) return out;
  auto stmt = lease->conn().Prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.status().message();
  if (!stmt.ok()) return out;
  for (;;) {
    auto row = stmt->Step();
    EXPECT_TRUE(row.ok()) << row.status().message();
    if (!row.ok() || !*row) break;
    std::string line;
    for (int i = 0; i < stmt->ColumnCount(); ++i) {
      if (i > 0) line += "|";
      line += stmt->IsNull(i) ? "∅" : stmt->Text(i);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Every row a sync writes that a user or a report reads, in a fixed order.
inline std::vector<std::string> IndexRows(db::DB& d) {
  std::vector<std::string> out;
  auto add = [&](const char* table, const std::string& sql) {
    for (std::string& row : Rows(d, sql)) out.push_back(std::string(table) + ": " + row);
  };
  add("session",
      "SELECT id, project, agent, first_message, display_name, started_at, ended_at, message_count, "
      "user_message_count, parent_session_id, relationship_type, source_session_id, source_version, "
      "malformed_lines, is_truncated, total_output_tokens, peak_context_tokens, has_total_output_tokens, "
      "has_peak_context_tokens, is_automated, cwd, termination_status, file_size, file_hash, risk_score, "
      "risk_grade, risk_factors FROM sessions ORDER BY id");
  add("message",
      "SELECT session_id, ordinal, role, content, thinking_text, timestamp, has_thinking, has_tool_use, "
      "content_length, is_system, model, token_usage, context_tokens, output_tokens, has_context_tokens, "
      "has_output_tokens, claude_message_id, claude_request_id, source_type, source_subtype, source_uuid, "
      "source_parent_uuid, is_sidechain, is_compact_boundary, stop_reason FROM messages "
      "ORDER BY session_id, ordinal");
  add("tool call",
      "SELECT t.session_id, m.ordinal, t.tool_name, t.category, t.tool_use_id, t.input_json, t.file_path, "
      "t.skill_name, t.result_content_length, t.result_content, t.subagent_session_id FROM "
      "tool_calls t "
      "JOIN messages m ON m.id = t.message_id ORDER BY t.session_id, m.ordinal, t.id");
  add("result event",
      "SELECT session_id, tool_call_message_ordinal, call_index, tool_use_id, agent_id, subagent_session_id, "
      "source, status, content, content_length, timestamp, event_index FROM tool_result_events "
      "ORDER BY session_id, tool_call_message_ordinal, call_index, event_index");
  // The analytics figures kept per session, which every write must leave
  // as a fresh write of the same rows makes them.
  add("analytics figures",
      "SELECT session_id, version, hex(core), hex(velocity), hex(times), hex(tokens), hex(calls), "
      "hex(usage), "
      "usage_first, usage_last, usage_timeless FROM session_facts ORDER BY session_id");
  // The tool call counts kept per session, and any session whose stored
  // count is not the number of its calls (none, on either side).
  add("tool call count",
      "SELECT session_id, tool_call_count FROM session_tool_call_counts ORDER BY session_id");
  add("miscounted tool calls",
      "SELECT t.session_id, c.tool_call_count, COUNT(*) FROM tool_calls t "
      "LEFT JOIN session_tool_call_counts c ON c.session_id = t.session_id "
      "GROUP BY t.session_id HAVING c.tool_call_count IS NOT COUNT(*) "
      "UNION ALL "
      "SELECT session_id, tool_call_count, 0 FROM session_tool_call_counts "
      "WHERE session_id NOT IN (SELECT session_id FROM tool_calls) ORDER BY 1");
  return out;
}

// Collects log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogOutputCallback([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogOutputDiscard(); }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines that contain `part`.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tarnwick::sync::opstest

#endif  // TARNWICK_INTERNAL_SYNC_OPS_TEST_UTIL_H_
