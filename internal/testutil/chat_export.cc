/*
 * Turns plain records into export JSON with one writer per conversation, then joins the finished
 * texts into an array by hand. Optional texts go through Opt, which skips empty ones, while raw
 * members are inserted unescaped, so a test can add values of any JSON type. The caller must
 * supply valid JSON for those, since they become part of the output as they stand.
 */
#include "internal/testutil/chat_export.h"

#include "internal/base/json_writer.h"

namespace tarnwick::testutil {

namespace {

void Opt(base::JsonWriter& w, const char* key, const std::string& v) {
  if (!v.empty()) w.KV(key, v);
}

void Extra(base::JsonWriter& w, const RawMembers& extra) {
  for (const auto& [k, v] : extra) w.Key(k).Raw(v);
}

// The tree is expressed through parent alone: children is written as an empty array even when
// other nodes name this one as their parent. The message ID is derived from the node's, so node
// "n1" carries message "msg-n1".
void WriteNode(base::JsonWriter& w, const GptNode& n) {
  w.BeginObject().KV("id", n.id).Key("parent");
  if (n.parent.empty()) {
    w.Null();
  } else {
    w.String(n.parent);
  }
  w.Key("children").BeginArray().EndArray();
  if (!n.no_message) {
    w.Key("message").BeginObject().KV("id", "msg-" + n.id);
    w.Key("author").BeginObject().KV("role", n.role).Key("name").Null().EndObject();
    if (n.create_time) w.KV("create_time", *n.create_time);
    w.Key("content").BeginObject().KV("content_type", n.content_type);
    if (!n.parts.empty()) {
      w.Key("parts").BeginArray();
      for (const std::string& p : n.parts) w.Raw(p);
      w.EndArray();
    }
    Opt(w, "text", n.text);
    Opt(w, "language", n.language);
    Opt(w, "title", n.title);
    Opt(w, "url", n.url);
    if (!n.thoughts.empty()) {
      w.Key("thoughts").BeginArray();
      for (const std::string& t : n.thoughts) w.BeginObject().KV("summary", "s").KV("content", t).EndObject();
      w.EndArray();
    }
    w.EndObject();
    w.KV("status", "finished_successfully");
    if (!n.model_slug.empty()) w.Key("metadata").BeginObject().KV("model_slug", n.model_slug).EndObject();
    Extra(w, n.extra_message);
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

// Going through the writer adds the quotes and escapes that an element of GptNode::parts needs,
// because WriteNode inserts parts raw.
std::string GptText(const std::string& text) {
  base::JsonWriter w;
  w.String(text);
  return w.Take();
}

std::string GptImage(const std::string& pointer) {
  base::JsonWriter w;
  w.BeginObject().KV("content_type", "image_asset_pointer").KV("asset_pointer", pointer).KV("width", 64);
  w.EndObject();
  return w.Take();
}

std::string GptConversationJSON(const GptConversation& c) {
  base::JsonWriter w;
  w.BeginObject();
  Opt(w, "conversation_id", c.conversation_id);
  Opt(w, "id", c.id);
  Opt(w, "title", c.title);
  // Presence is tested, not the value, so a time of 0 is still written.
  if (c.create_time) w.KV("create_time", *c.create_time);
  if (c.update_time) w.KV("update_time", *c.update_time);
  Opt(w, "current_node", c.current_node);
  w.Key("mapping").BeginObject();
  for (const GptNode& n : c.nodes) {
    // The node's ID serves as the key here and is repeated inside the node, so IDs should be
    // unique within a conversation.
    w.Key(n.id);
    WriteNode(w, n);
  }
  w.EndObject();
  Extra(w, c.extra);
  w.EndObject();
  return w.Take();
}

std::string GptExportJSON(const std::vector<GptConversation>& cs) {
  std::string out = "[";
  for (size_t i = 0; i < cs.size(); ++i) {
    if (i > 0) out += ",\n";
    out += GptConversationJSON(cs[i]);
  }
  return out + "]";
}

std::string ClaudeConversationJSON(const ClaudeConversation& c) {
  base::JsonWriter w;
  w.BeginObject().KV("uuid", c.uuid).KV("name", c.name);
  Opt(w, "created_at", c.created_at);
  Opt(w, "updated_at", c.updated_at);
  w.Key("chat_messages").BeginArray();
  for (size_t i = 0; i < c.messages.size(); ++i) {
    const ClaudeMessage& m = c.messages[i];
    // Message IDs come from the position: the first two messages of conversation "c1" get "c1-m0"
    // and "c1-m1". Text and sender are written even when empty.
    w.BeginObject().KV("uuid", c.uuid + "-m" + std::to_string(i)).KV("text", m.text).KV("sender", m.sender);
    Opt(w, "created_at", m.created_at);
    w.Key("content").BeginArray();
    for (const ClaudeBlock& b : m.content) {
      w.BeginObject().KV("type", b.type);
      Opt(w, "text", b.text);
      Opt(w, "thinking", b.thinking);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  Extra(w, c.extra);
  w.EndObject();
  return w.Take();
}

// With close off, the conversations themselves are still complete; the text simply ends after the
// last one, without the closing bracket.
std::string ClaudeExportJSON(const std::vector<ClaudeConversation>& cs, bool close) {
  std::string out = "[\n";
  for (size_t i = 0; i < cs.size(); ++i) {
    if (i > 0) out += ",\n";
    out += ClaudeConversationJSON(cs[i]);
  }
  return close ? out + "\n]" : out + "\n";
}

}  // namespace tarnwick::testutil
