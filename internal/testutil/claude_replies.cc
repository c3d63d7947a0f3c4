/*
 * Reads assistant replies and their token counts from a file of JSON lines, then totals them
 * across files. ClaudeRepliesOf first folds neighbouring lines with the same message ID into one,
 * then drops those without usable usage or a model. CountResponsesOnce removes the repeats that
 * remain, within a file or between files.
 */
#include "internal/testutil/claude_replies.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

namespace tarnwick::testutil {

namespace {

using nlohmann::json;

int64_t ReplyCounter(const json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0;
  // Bounds odd counters: -5 counts as 0 and 3,000,000 as 2,000,000.
  return std::clamp<int64_t>(it->get<int64_t>(), 0, 2'000'000);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const TokenCounts& t) {
  return os << "{in " << t.input << ", out " << t.output << ", cache write " << t.cache_creation
            << ", cache read " << t.cache_read << "}";
}

std::vector<ClaudeReply> ClaudeRepliesOf(const std::string& path) {
  struct Run {
    json line;
    bool compact;
  };
  std::vector<Run> runs;
  std::string prev_id;
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    json o = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!o.is_object() || o.value("type", "") != "assistant" || !o.contains("message") ||
        !o["message"].is_object()) {
      // Any other line, even an unreadable one, ends the run, so the same ID after it starts a new
      // entry.
      prev_id.clear();
      continue;
    }
    const std::string id = o["message"].value("id", "");
    // Looked up in the raw line because parsing loses the spacing: a space after the colon makes
    // this false.
    Run r{std::move(o), text.find("\"usage\":{") != std::string::npos};
    if (!id.empty() && id == prev_id) {
      // The last line of a run replaces the earlier ones, whatever their counts.
      runs.back() = std::move(r);
    } else {
      runs.push_back(std::move(r));
    }
    prev_id = id;
  }
  std::vector<ClaudeReply> out;
  for (const Run& r : runs) {
    const json& m = r.line["message"];
    const std::string model = m.value("model", "");
    if (!m.contains("usage") || !m["usage"].is_object() || model.empty() || model == "<synthetic>") continue;
    const json& u = m["usage"];
    std::string day = r.line.value("timestamp", "");
    out.push_back(
        {m.value("id", ""),
         r.line.value("requestId", ""),
         day.substr(0, std::min<size_t>(10, day.size())),
         {ReplyCounter(u, "input_tokens"), ReplyCounter(u, "output_tokens"),
          ReplyCounter(u, "cache_creation_input_tokens"), ReplyCounter(u, "cache_read_input_tokens")},
         r.compact});
  }
  return out;
}

TokenCounts CountResponsesOnce(const std::vector<std::vector<ClaudeReply>>& files) {
  std::map<std::pair<std::string, std::string>, TokenCounts> responses;
  TokenCounts total;
  for (const auto& replies : files) {
    for (const ClaudeReply& r : replies) {
      if (r.message_id.empty()) {
        total.Add(r.tokens);
        continue;
      }
      auto [it, inserted] = responses.try_emplace({r.message_id, r.request_id}, r.tokens);
      // The copy with the largest output count wins whole: outputs of 5, 40 and 12 under one key
      // add 40 to the total, with that copy's other counters. On a tie the first stays. Replies
      // without a message ID cannot be matched and are added one by one above.
      if (!inserted && r.tokens.output > it->second.output) it->second = r.tokens;
    }
  }
  for (const auto& [key, t] : responses) total.Add(t);
  return total;
}

}  // namespace tarnwick::testutil
