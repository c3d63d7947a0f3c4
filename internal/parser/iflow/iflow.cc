#include "internal/parser/iflow/iflow.h"

#include <fcntl.h>

#include <map>
#include <unordered_set>

#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"
#include "internal/base/utf8.h"
#include "internal/parser/content.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/registry.h"
#include "internal/parser/session_file.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

constexpr int64_t kBurstGapNanos = 1000000000;  // chunks of one answer lie less than 1 s apart

// One "user" or "assistant" line, as far as the parse needs it.
struct IflowEntry {
  std::string uuid;
  std::string parent_uuid;
  bool assistant = false;
  int64_t line_index = 0;  // number of the line among the file's valid JSON lines, from 1
  Time timestamp;
  // A user entry marked isMeta or isCompactSummary: not part of the conversation.
  bool aside = false;
  // The line has message.content (of any JSON type).
  bool has_content = false;
  // Raw JSON of message.content; kept only for assistant entries with a
  // parent, the only ones a burst can hold.
  std::string content_raw;
  ExtractedContent decoded;
};

// `t` lies less than the burst gap after `prev` (or before it). Instants
// far apart cannot overflow the difference.
bool LessThanBurstGapAfter(Time t, Time prev) {
  int64_t d = 0;
  if (__builtin_sub_overflow(t.UnixNanos(), prev.UnixNanos(), &d)) return t.Before(prev);
  return d < kBurstGapNanos;
}

bool IsAside(const JsonValue& root) {
  return IsTruthy(root.Member("isMeta")) || IsTruthy(root.Member("isCompactSummary"));
}

// The content of a merged burst: every block of the chunks' content arrays
// in order, a tool call repeated under an id already taken left out. This is
// what splicing the merged array into the last chunk's line in place of its
// message.content gives that line to read; nothing else of the line differs.
std::string mergeIflowBurst(const std::vector<IflowEntry>& entries, const std::vector<size_t>& burst) {
  std::string merged = "[";
  std::unordered_set<std::string> call_ids;
  JsonDoc doc;
  bool first = true;
  for (size_t at : burst) {
    if (!doc.Parse(entries[at].content_raw) || !doc.Root().IsArray()) continue;
    for (JsonValue block : doc.Root().Children()) {
      if (block.Member("type").Str() == "tool_use") {
        std::string_view id = block.Member("id").Str();
        if (!id.empty() && !call_ids.emplace(id).second) continue;
      }
      if (!first) merged.push_back(',');
      merged.append(block.Raw());
      first = false;
    }
  }
  merged.push_back(']');
  return merged;
}

// Merges each burst of assistant chunks (same parent, adjacent lines, both
// timed, less than a second apart) into its last chunk and drops the others.
void deduplicateIflowEntries(std::vector<IflowEntry>* entries) {
  std::map<std::string, std::vector<std::vector<size_t>>> bursts_by_parent;
  for (size_t i = 0; i < entries->size(); ++i) {
    const IflowEntry& e = (*entries)[i];
    if (!e.assistant || e.parent_uuid.empty()) continue;
    std::vector<std::vector<size_t>>& bursts = bursts_by_parent[e.parent_uuid];
    if (!bursts.empty()) {
      const IflowEntry& prev = (*entries)[bursts.back().back()];
      if (!e.timestamp.IsZero() && !prev.timestamp.IsZero() &&
          LessThanBurstGapAfter(e.timestamp, prev.timestamp) && e.line_index == prev.line_index + 1) {
        bursts.back().push_back(i);
        continue;
      }
    }
    bursts.push_back({i});
  }
  std::vector<bool> dropped(entries->size(), false);
  for (auto& [parent, bursts] : bursts_by_parent) {
    for (const std::vector<size_t>& burst : bursts) {
      if (burst.size() < 2) continue;
      IflowEntry& last = (*entries)[burst.back()];
      if (last.has_content) last.decoded = ExtractTextContent(mergeIflowBurst(*entries, burst));
      for (size_t k = 0; k + 1 < burst.size(); ++k) dropped[burst[k]] = true;
    }
  }
  std::vector<IflowEntry> kept;
  kept.reserve(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move((*entries)[i]));
  }
  *entries = std::move(kept);
}

// extractMessagesIflow: the kept entries in order as messages.
std::vector<ParsedMessage> extractMessagesIflow(std::vector<IflowEntry>& entries) {
  std::vector<ParsedMessage> out;
  for (IflowEntry& e : entries) {
    if (e.aside) continue;
    ExtractedContent& c = e.decoded;
    if (!e.assistant) {
      std::string command;
      if (ExtractCommandText(c.text, &command)) {
        c.text = std::move(command);
      } else if (IsCommandEnvelope(c.text)) {
        continue;
      }
    }
    if (base::TrimSpace(c.text).empty() && c.tool_results.empty() && c.tool_calls.empty()) continue;
    // iFlow writes the same texts of its own into user lines as Claude Code.
    if (!e.assistant && IsClaudeSystemMessage(c.text)) continue;
    ParsedMessage m;
    m.ordinal = static_cast<int64_t>(out.size());
    m.role = std::string(e.assistant ? kRoleAssistant : kRoleUser);
    m.content_length = static_cast<int64_t>(c.text.size());
    m.content = std::move(c.text);
    m.thinking_text = std::move(c.thinking_text);
    m.timestamp = e.timestamp;
    m.has_thinking = c.has_thinking;
    m.has_tool_use = c.has_tool_use;
    m.tool_calls = std::move(c.tool_calls);
    m.tool_results = std::move(c.tool_results);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

base::Result<std::vector<ParseResult>> ParseIflowSession(const std::string& path, const std::string& project,
                                                         const std::string& machine) {
  TW_ASSIGN_OR_RETURN(SessionFile file, OpenSessionFile(path, /*missing_ok=*/false));
  std::string raw_id = base::BaseName(path);
  if (raw_id.ends_with(".jsonl")) raw_id.resize(raw_id.size() - 6);
  if (raw_id.starts_with("session-")) raw_id.erase(0, 8);

  std::vector<IflowEntry> entries;
  std::string cwd, parent_id;
  bool session_named = false;  // an entry with a sessionId was seen
  Time earliest, latest;
  int64_t line_number = 0;
  LineReader reader(file.fd.get());
  JsonDoc doc;
  std::string_view line;
  while (reader.Next(&line)) {
    if (!doc.Parse(line)) continue;
    const JsonValue root = doc.Root();
    const std::string_view type = root.Member("type").Str();
    const Time at = ParseTimestamp(root.Member("timestamp").Str());
    earliest = EarlierTime(earliest, at);
    latest = LaterTime(latest, at);
    ++line_number;
    if (type != "user" && type != "assistant") continue;
    IflowEntry e;
    e.assistant = type == "assistant";
    e.aside = !e.assistant && IsAside(root);
    if (cwd.empty() && !e.assistant && !e.aside) cwd = std::string(root.Member("cwd").Str());
    if (!session_named) {
      std::string_view named = root.Member("sessionId").Str();
      if (!named.empty()) {
        session_named = true;
        if (named.starts_with("session-")) named.remove_prefix(8);
        if (named != raw_id) parent_id = "iflow:" + std::string(named);
      }
    }
    e.uuid = std::string(root.Member("uuid").Str());
    e.parent_uuid = std::string(root.Member("parentUuid").Str());
    e.line_index = line_number;
    e.timestamp = at;
    const JsonValue content = root.Get("message.content");
    e.has_content = content.Exists();
    if (e.assistant && !e.parent_uuid.empty()) e.content_raw = std::string(content.Raw());
    if (!e.aside) e.decoded = ExtractTextContent(content);
    entries.push_back(std::move(e));
  }
  if (!reader.error().ok()) return base::Wrapf(reader.error(), "reading {}", path);

  bool all_have_uuid = !entries.empty();
  for (const IflowEntry& e : entries) all_have_uuid = all_have_uuid && !e.uuid.empty();
  if (all_have_uuid) deduplicateIflowEntries(&entries);

  // parseLinearIflow.
  Time first_entry, last_entry;
  for (const IflowEntry& e : entries) {
    if (e.timestamp.IsZero()) continue;
    if (first_entry.IsZero()) first_entry = e.timestamp;
    last_entry = e.timestamp;
  }
  ParseResult result;
  result.messages = extractMessagesIflow(entries);
  ParsedSession& s = result.session;
  s.id = "iflow:" + raw_id;
  s.project = project;
  s.machine = machine;
  s.agent = std::string(kAgentIflow);
  s.cwd = std::move(cwd);
  s.parent_session_id = std::move(parent_id);
  s.started_at = EarlierTime(earliest, first_entry);
  s.ended_at = LaterTime(latest, last_entry);
  for (const ParsedMessage& m : result.messages) {
    if (m.role != kRoleUser || m.content.empty()) continue;
    ++s.user_message_count;
    if (s.first_message.empty()) s.first_message = FirstMessagePreview(m.content);
  }
  s.message_count = static_cast<int64_t>(result.messages.size());
  s.file = std::move(file.info);
  std::vector<ParseResult> out;
  out.push_back(std::move(result));
  return out;
}

IflowProjectHints ExtractIflowProjectHints(const std::string& path) {
  IflowProjectHints hints;
  base::UniqueFd fd = base::OpenRegularFd(path);
  if (!fd.valid()) return hints;
  LineReader reader(fd.get());
  JsonDoc doc;
  std::string_view line;
  while (reader.Next(&line)) {
    if (!doc.Parse(line)) continue;
    const JsonValue root = doc.Root();
    if (root.Member("type").Str() != "user" || IsAside(root)) continue;
    if (hints.cwd.empty()) hints.cwd = std::string(root.Member("cwd").Str());
    if (hints.git_branch.empty()) hints.git_branch = std::string(root.Member("gitBranch").Str());
    if (!hints.cwd.empty() && !hints.git_branch.empty()) return hints;
  }
  if (!reader.error().ok()) base::Logf("reading hints from {}: {}", path, reader.error().message());
  return hints;
}

}  // namespace tarnwick::parser
