// The replay of Gemini CLI's chat logs (`session-*.jsonl`): the log holds
// the chat as a sequence of records, updates and rewinds, and the chat is
// what remains after applying them in order.
//
// Only what the chat still holds is kept (a replaced or rewound message is
// dropped), so memory follows the chat, not the length of the log.
#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/regular_file.h"
#include "internal/parser/gemini/gemini.h"
#include "internal/parser/json/jsonl.h"

namespace tarnwick::parser {

void GeminiChatReplay::Apply(const JsonValue& root) {
  if (!root.IsObject()) return;
  if (const JsonValue rewind = root.Member("$rewindTo"); rewind.IsString()) {
    const auto it = by_id_.find(std::string(rewind.Str()));
    Truncate(it == by_id_.end() ? 0 : it->second);
    return;
  }
  if (root.Member("id").IsString()) {
    Add(root);
    return;
  }
  if (const JsonValue set = root.Member("$set"); set.IsObject()) {
    for (JsonValue member : set.Children()) {
      if (member.Key() != "messages") {
        Merge(member);
      } else if (member.IsArray()) {
        Truncate(0);
        for (JsonValue message : member.Children()) Add(message);
      }
    }
    return;
  }
  if (root.Member("sessionId").IsString() && root.Member("projectHash").IsString()) {
    for (JsonValue member : root.Children()) {
      if (member.Key() != "messages") {
        Merge(member);
      } else if (member.IsArray()) {
        for (JsonValue message : member.Children()) Add(message);
      }
    }
  }
}

std::vector<std::string_view> GeminiChatReplay::Messages() const {
  std::vector<std::string_view> out;
  out.reserve(messages_.size());
  for (const Message& m : messages_) out.push_back(m.json);
  return out;
}

void GeminiChatReplay::Merge(const JsonValue& member) {
  // Only the keys the parse reads are kept, as the texts it reads.
  const std::string_view key = member.Key();
  if (key == "sessionId") {
    session_id_ = std::string(member.Str());
  } else if (key == "startTime") {
    start_time_ = std::string(member.Str());
  } else if (key == "lastUpdated") {
    last_updated_ = std::string(member.Str());
  }
}

void GeminiChatReplay::Add(const JsonValue& message) {
  const JsonValue id = message.Member("id");
  std::string key(id.Str());
  if (id.IsString()) {
    if (const auto it = by_id_.find(key); it != by_id_.end()) {
      messages_[it->second].json = std::string(message.Raw());
      return;
    }
    by_id_.emplace(key, messages_.size());
  }
  messages_.push_back({std::string(message.Raw()), std::move(key)});
}

void GeminiChatReplay::Truncate(size_t keep) {
  for (size_t i = keep; i < messages_.size(); ++i) {
    const auto it = by_id_.find(messages_[i].id);
    if (it != by_id_.end() && it->second == i) by_id_.erase(it);
  }
  if (keep < messages_.size()) messages_.resize(keep);
}

base::Status ReadGeminiChatLog(const std::string& path, GeminiChatReplay* replay) {
  TW_ASSIGN_OR_RETURN(base::RegularFile opened, base::OpenRegularFile(path));
  const base::UniqueFd fd = std::move(opened.fd);
  LineReader reader(fd.get());
  JsonDoc doc;
  std::string_view line;
  while (reader.Next(&line)) {
    if (doc.Parse(line)) replay->Apply(doc.Root());
  }
  if (!reader.error().ok()) return base::Wrapf(reader.error(), "read {}", path);
  return base::Status::OK();
}

}  // namespace tarnwick::parser
