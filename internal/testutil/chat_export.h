// Builders of ChatGPT and Claude.ai export JSON for tests and benchmarks:
// records filled in code and written in the shape the services export.
// Keys whose field is empty (or unset) are left out, so a test names only
// what it needs; `extra` members add keys of any type as raw JSON.
#ifndef TARNWICK_INTERNAL_TESTUTIL_CHAT_EXPORT_H_
#define TARNWICK_INTERNAL_TESTUTIL_CHAT_EXPORT_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testutil {

// Raw JSON members ("key", JSON text) appended to an object.
using RawMembers = std::vector<std::pair<std::string, std::string>>;

struct GptNode {
  std::string id;
  std::string parent;  // "" writes null
  // No "message" key at all (a root node, say).
  bool no_message = false;
  std::string role = "user";
  std::string content_type = "text";
  // Elements of "parts" as raw JSON ("\"text\"", an image object, ...).
  std::vector<std::string> parts;
  std::string text;
  std::string language;
  std::string title;
  std::string url;
  std::vector<std::string> thoughts;
  std::optional<double> create_time;
  std::string model_slug;
  RawMembers extra_message;
};

struct GptConversation {
  std::string conversation_id;
  std::string id;
  std::string title;
  std::optional<double> create_time;
  std::optional<double> update_time;
  std::string current_node;
  std::vector<GptNode> nodes;
  RawMembers extra;
};

// A text part as raw JSON.
std::string GptText(const std::string& text);
// An image part pointing at `pointer`.
std::string GptImage(const std::string& pointer);

std::string GptConversationJSON(const GptConversation& c);
// A whole conversations file: the conversations as one JSON array.
std::string GptExportJSON(const std::vector<GptConversation>& cs);

struct ClaudeBlock {
  std::string type;
  std::string text;
  std::string thinking;
};

struct ClaudeMessage {
  std::string sender;
  std::string text;
  std::string created_at;
  std::vector<ClaudeBlock> content;
};

struct ClaudeConversation {
  std::string uuid;
  std::string name;
  std::string created_at;
  std::string updated_at;
  std::vector<ClaudeMessage> messages;
  RawMembers extra;
};

std::string ClaudeConversationJSON(const ClaudeConversation& c);
// The conversations as one JSON array; without `close` the final "]" is
// left off (an export cut short).
std::string ClaudeExportJSON(const std::vector<ClaudeConversation>& cs, bool close = true);

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_CHAT_EXPORT_H_
