// Helpers for the Claude Code parser tests: a temporary directory, and
// builders for session-file lines so that each case reads as its records.
#ifndef TARNWICK_INTERNAL_PARSER_CLAUDE_CLAUDE_TEST_UTIL_H_
#define TARNWICK_INTERNAL_PARSER_CLAUDE_CLAUDE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/parser/claude/claude.h"
#include "internal/parser/json/jsonl.h"

namespace tarnwick::parser::claudetest {

using json = nlohmann::json;

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-claude-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // Resolved, so that paths built here compare equal to resolved ones.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to <dir>/<rel>, creating parent directories.
  std::string Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p.string();
  }

 private:
  std::string path_;
};

inline std::string Ts(int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-05-01T10:%02d:%02dZ", second / 60, second % 60);
  return buf;
}

// A user line. `content` is the message.content value.
inline json User(const std::string& uuid, const std::string& parent, json content, int second = 0) {
  json j = {{"type", "user"},
            {"uuid", uuid},
            {"parentUuid", parent.empty() ? json(nullptr) : json(parent)},
            {"sessionId", "s1"},
            {"timestamp", Ts(second)},
            {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  return j;
}

// An assistant line with a text reply (or the given content blocks).
inline json Assistant(const std::string& uuid, const std::string& parent, json content, int second = 0,
                      const std::string& message_id = "", const std::string& stop_reason = "end_turn") {
  json message = {{"role", "assistant"}, {"model", "claude-test"}, {"content", std::move(content)}};
  if (!message_id.empty()) message["id"] = message_id;
  if (!stop_reason.empty()) message["stop_reason"] = stop_reason;
  json j = {{"type", "assistant"},
            {"uuid", uuid},
            {"parentUuid", parent.empty() ? json(nullptr) : json(parent)},
            {"sessionId", "s1"},
            {"timestamp", Ts(second)},
            {"message", std::move(message)}};
  return j;
}

inline json TextBlocks(const std::string& text) { return json::array({{{"type", "text"}, {"text", text}}}); }
inline json ToolUse(const std::string& id, const std::string& name, json input = json::object()) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}
inline json ToolResult(const std::string& id, json content) {
  return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}};
}

// The lines joined, each ending in "\n".
inline std::string Lines(const std::vector<json>& lines) {
  std::string out;
  for (const json& l : lines) out += l.dump() + "\n";
  return out;
}

// The contents of the messages, in order.
inline std::vector<std::string> Contents(const ParseResult& r) {
  std::vector<std::string> out;
  for (const ParsedMessage& m : r.messages) out.push_back(m.content);
  return out;
}

}  // namespace tarnwick::parser::claudetest

#endif  // TARNWICK_INTERNAL_PARSER_CLAUDE_CLAUDE_TEST_UTIL_H_
