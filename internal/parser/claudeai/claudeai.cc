/*
 * Turns a claude.ai export, a JSON array of conversations, into one ParseResult per conversation
 * and hands each to a callback. Each array element passes through two stages: decoding into plain
 * structs that mirror the JSON, then conversion into a session with its messages. The decoder
 * gathers type errors as it goes, so its status has to be checked before the structs are used.
 * Conversations without messages or without a uuid are passed over, while a decoding or time error
 * is returned as an input error.
 */
#include "internal/parser/claudeai/claudeai.h"

#include <string>
#include <vector>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/parser/json/json_array_stream.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/typed_json.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

namespace {

struct ClaudeAIBlock {
  std::string type;
  std::string text;
  std::string thinking;
};

// `text` is used only when no block in `content` yields anything.
struct ClaudeAIMessage {
  std::string text;
  std::vector<ClaudeAIBlock> content;
  std::string sender;
  std::string created_at;
};

struct ClaudeAIConversation {
  std::string uuid;
  std::string name;
  std::string created_at;
  std::string updated_at;
  std::vector<ClaudeAIMessage> chat_messages;
};

// Returns whatever was decoded even on failure; the result means something only if d.ok() holds
// afterwards. A message or block that fails Record stays in its vector with empty fields.
ClaudeAIConversation DecodeClaudeAIConversation(TypedDecoder& d, const JsonValue& root) {
  ClaudeAIConversation conv;
  if (!d.Record(root, "conversation")) return conv;
  conv.uuid = d.String(root, "uuid");
  conv.name = d.String(root, "name");
  conv.created_at = d.String(root, "created_at");
  conv.updated_at = d.String(root, "updated_at");
  for (JsonValue m : d.Array(root, "chat_messages").Children()) {
    ClaudeAIMessage& msg = conv.chat_messages.emplace_back();
    if (!d.Record(m, "chat_messages")) continue;
    // The value is dropped; the call matters only for what the decoder makes of the field.
    d.String(m, "uuid");
    msg.text = d.String(m, "text");
    msg.sender = d.String(m, "sender");
    msg.created_at = d.String(m, "created_at");
    for (JsonValue b : d.Array(m, "content").Children()) {
      ClaudeAIBlock& block = msg.content.emplace_back();
      if (!d.Record(b, "content")) continue;
      block.type = d.String(b, "type");
      block.text = d.String(b, "text");
      block.thinking = d.String(b, "thinking");
    }
  }
  return conv;
}

// (content, has thinking) of one message.
std::pair<std::string, bool> AssembleClaudeAIContent(const ClaudeAIMessage& m) {
  // Blocks of other types and empty blocks add neither text nor separator. Thinking "a" followed
  // by text "b" gives "[Thinking]\na\n[/Thinking]\n\nb" and true.
  std::string out;
  bool thinking = false;
  bool any = false;
  for (const ClaudeAIBlock& b : m.content) {
    std::string piece;
    if (b.type == "text" && !b.text.empty()) {
      piece = b.text;
    } else if (b.type == "thinking" && !b.thinking.empty()) {
      piece = "[Thinking]\n" + b.thinking + "\n[/Thinking]";
      thinking = true;
    } else {
      continue;
    }
    if (any) out += "\n\n";
    out += piece;
    any = true;
  }
  if (!any) return {m.text, false};
  return {std::move(out), thinking};
}

// A zero time is the parser's failure signal, so empty text is an error here too.
base::Result<timeutil::Time> ParseRequiredTime(const std::string& text, std::string_view key) {
  const timeutil::Time t = timeutil::ParseRFC3339(text);
  if (t.IsZero()) {
    return base::Errorf("parsing {}: parsing time {} as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time",
                        key, base::Quote(text));
  }
  return t;
}

base::Result<ParseResult> ConvertClaudeAIConversation(const ClaudeAIConversation& conv) {
  ParseResult r;
  ParsedSession& s = r.session;
  TW_ASSIGN_OR_RETURN(s.started_at, ParseRequiredTime(conv.created_at, "created_at"));
  TW_ASSIGN_OR_RETURN(s.ended_at, ParseRequiredTime(conv.updated_at, "updated_at"));
  for (const ClaudeAIMessage& m : conv.chat_messages) {
    ParsedMessage& msg = r.messages.emplace_back();
    msg.ordinal = static_cast<int64_t>(r.messages.size() - 1);
    auto [content, thinking] = AssembleClaudeAIContent(m);
    msg.content = std::move(content);
    msg.has_thinking = thinking;
    msg.content_length = static_cast<int64_t>(msg.content.size());
    // Unlike the session times, this one is not checked, so a bad message time does not reject the
    // conversation.
    msg.timestamp = timeutil::ParseRFC3339(m.created_at);
    if (m.sender == "human") {
      msg.role = std::string(kRoleUser);
      ++s.user_message_count;
      // An empty human message leaves this unset, so the next human message with content supplies
      // it.
      if (s.first_message.empty()) s.first_message = msg.content;
    } else {
      // Any sender other than "human", even an empty one, counts as the assistant.
      msg.role = std::string(kRoleAssistant);
    }
  }
  s.id = "claude-ai:" + conv.uuid;
  s.project = "claude.ai";
  s.machine = "local";
  s.agent = "claude-ai";
  s.display_name = conv.name;
  s.message_count = static_cast<int64_t>(r.messages.size());
  return r;
}

}  // namespace

base::Status ParseClaudeAIExport(ByteReader* in, const ClaudeAIResultCallback& callback) {
  return ForEachArrayElement(in, "conversation", [&](const JsonValue& root) -> base::Status {
    TypedDecoder d;
    ClaudeAIConversation conv = DecodeClaudeAIConversation(d, root);
    if (!d.ok()) return MarkInputError(base::Status::Wrap(d.status(), "decoding conversation"));
    // Tested before conversion, so an empty conversation with bad times is skipped rather than
    // reported.
    if (conv.chat_messages.empty()) return base::Status();
    if (conv.uuid.empty()) {
      base::Logf("claude.ai export: skipping a conversation without uuid ({} messages)",
                 conv.chat_messages.size());
      return base::Status();
    }
    auto result = ConvertClaudeAIConversation(conv);
    if (!result.ok()) {
      return MarkInputError(base::Wrapf(result.status(), "converting conversation {}", conv.uuid));
    }
    return callback(std::move(*result));
  });
}

}  // namespace tarnwick::parser
