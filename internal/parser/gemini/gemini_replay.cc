// The replay of Gemini CLI's chat logs (`session-*.jsonl`): the log holds
// the chat as a sequence of records, updates and rewinds, and the chat is
// what remains after applying them in order.
//
// Every kept value points into the parsed line that held it; a line is freed
// once nothing kept points into it (a message replaced, a metadata value
// overwritten), so memory follows the chat, not the length of the log.
#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/parser/gemini/gemini.h"
#include "internal/parser/jsonl.h"

namespace tarnwick::parser {

void GeminiChatReplay::Apply(std::shared_ptr<const JsonDoc> line) {
  const JsonValue root = line->Root();
  if (!root.IsObject()) return;
  if (const JsonValue rewind = root.Member("$rewindTo"); rewind.IsString()) {
    const auto it = by_id_.find(std::string(rewind.Str()));
    Truncate(it == by_id_.end() ? 0 : it->second);
    return;
  }
  if (root.Member("id").IsString()) {
    Add(line, root);
    return;
  }
  if (const JsonValue set = root.Member("$set"); set.IsObject()) {
    for (JsonValue member : set.Children()) {
      if (member.Key() != "messages") {
        Merge(line, member);
      } else if (member.IsArray()) {
        Truncate(0);
        for (JsonValue message : member.Children()) Add(line, message);
      }
    }
    return;
  }
  if (root.Member("sessionId").IsString() && root.Member("projectHash").IsString()) {
    for (JsonValue member : root.Children()) {
      if (member.Key() != "messages") {
        Merge(line, member);
      } else if (member.IsArray()) {
        for (JsonValue message : member.Children()) Add(line, message);
      }
    }
  }
}

GeminiChat GeminiChatReplay::Chat() const {
  GeminiChat chat;
  chat.session_id = session_id_.value;
  chat.start_time = start_time_.value;
  chat.last_updated = last_updated_.value;
  chat.messages.reserve(messages_.size());
  for (const Message& m : messages_) chat.messages.push_back(m.held.value);
  return chat;
}

void GeminiChatReplay::Merge(const std::shared_ptr<const JsonDoc>& doc, const JsonValue& member) {
  // Only the keys the parse reads are kept.
  Held* slot = nullptr;
  const std::string_view key = member.Key();
  if (key == "sessionId") {
    slot = &session_id_;
  } else if (key == "startTime") {
    slot = &start_time_;
  } else if (key == "lastUpdated") {
    slot = &last_updated_;
  }
  if (slot != nullptr) *slot = {doc, member};
}

void GeminiChatReplay::Add(const std::shared_ptr<const JsonDoc>& doc, const JsonValue& message) {
  const JsonValue id = message.Member("id");
  std::string key = id.IsString() ? std::string(id.Str()) : "";
  if (id.IsString()) {
    if (const auto it = by_id_.find(key); it != by_id_.end()) {
      messages_[it->second].held = {doc, message};
      return;
    }
    by_id_.emplace(key, messages_.size());
  }
  messages_.push_back({{doc, message}, std::move(key)});
}

void GeminiChatReplay::Truncate(size_t keep) {
  for (size_t i = keep; i < messages_.size(); ++i) {
    const auto it = by_id_.find(messages_[i].id);
    if (it != by_id_.end() && it->second == i) by_id_.erase(it);
  }
  if (keep < messages_.size()) messages_.resize(keep);
}

base::Status ReadGeminiChatLog(const std::string& path, GeminiChatReplay* replay) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Wrapf(base::ErrnoStatus(errno), "open {}", path);
  LineReader reader(fd.get());
  std::string_view line;
  while (reader.Next(&line)) {
    auto doc = std::make_shared<JsonDoc>();
    if (doc->Parse(line)) replay->Apply(std::move(doc));
  }
  if (!reader.error().ok()) return base::Wrapf(reader.error(), "read {}", path);
  return base::Status::OK();
}

}  // namespace tarnwick::parser
