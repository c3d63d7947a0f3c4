// The incremental parse of a Claude Code session file from a byte offset,
// and the project hints read from a file's first user lines.
//
// The incremental parse only appends: whenever the appended lines could
// change what is already stored (a rename, a sub-agent link or a tool result
// for an older call, a reply streamed across the offset, a branch of the
// conversation tree), it returns one of two fixed errors and the caller
// parses the whole file again. The rules are checked in a fixed order:
//  1. a rename line                                  -> needs full parse
//  2. a sub-agent link for a call before the offset  -> needs full parse
//  3. nothing appended                               -> no messages
//  4. uuids appended to a session stored without one -> DAG
//  5. an entry that does not follow the one before   -> DAG
//  6. agent results, results for older calls, or a
//     reply continued over several lines             -> needs full parse
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/parser/claude/claude_internal.h"
#include "internal/parser/jsonl.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

// How far back from the offset the parse looks for the stored last entry
// (to learn whether an appended reply continues it).
constexpr int64_t kLookBackStart = 256 * 1024;
constexpr int64_t kLookBackLimit = 64 * 1024 * 1024;

// Reads [begin, end) of `fd` into *out; false on a read error.
bool ReadRange(int fd, int64_t begin, int64_t end, std::string* out) {
  out->resize(static_cast<size_t>(end - begin));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(begin + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The message id of the stored entry with uuid `uuid`, looked for among the
// complete lines just before `offset` (an entry line that is not an
// assistant reply gives ""). False when no such line is found within
// kLookBackLimit bytes.
bool StoredEntryMessageID(const std::string& path, int64_t offset, const std::string& uuid, std::string* id) {
  if (uuid.empty() || offset <= 0) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  base::UniqueFd fd_owner(fd);
  JsonDoc doc;
  std::string window;
  bool found = false;
  for (int64_t span = kLookBackStart;; span *= 4) {
    int64_t begin = offset > span ? offset - span : 0;
    if (!ReadRange(fd, begin, offset, &window)) break;
    std::string_view text = window;
    // Without the file's start in view, the first piece may be part of a line.
    size_t first_line = 0;
    if (begin > 0) {
      size_t nl = text.find('\n');
      first_line = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    std::vector<std::string_view> lines;
    for (size_t i = first_line; i < text.size();) {
      size_t j = text.find('\n', i);
      if (j == std::string_view::npos) j = text.size();
      if (j > i) lines.push_back(text.substr(i, j - i));
      i = j + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend() && !found; ++it) {
      if (it->find(uuid) == std::string_view::npos || !doc.Parse(*it)) continue;
      JsonValue root = doc.Root();
      std::string_view type = root.Member("type").Str();
      if ((type != "user" && type != "assistant") || root.Member("uuid").Str() != uuid) continue;
      *id = type == "assistant" ? std::string(root.Get("message.id").Str()) : "";
      found = true;
    }
    if (found || begin == 0 || span >= kLookBackLimit) break;
  }
  return found;
}

}  // namespace

const base::Status& errIncrementalDAGUUID() {
  static const base::Status kErr = base::NewSentinel("incremental parse: DAG uuid detected");
  return kErr;
}

const base::Status& errIncrementalNeedsFullParse() {
  static const base::Status kErr =
      base::NewSentinel("incremental parse: appended Claude lines require full parse");
  return kErr;
}

const base::Status& ErrClaudeIncrementalNeedsFullParse() { return errIncrementalNeedsFullParse(); }

ClaudeAppendFacts readClaudeAppendFacts(const JsonValue& line, bool is_user) {
  ClaudeAppendFacts f;
  f.is_user = is_user;
  f.uuid = std::string(line.Member("uuid").Str());
  f.parent_uuid = std::string(line.Member("parentUuid").Str());
  f.message_id = std::string(line.Get("message.id").Str());
  if (is_user) f.tool_result_agent_id = std::string(line.Get("toolUseResult.agentId").Str());
  JsonValue content = line.Get("message.content");
  if (!content.IsArray()) return f;
  for (JsonValue block : content.Children()) {
    std::string_view type = block.Member("type").Str();
    if (type == "tool_use") {
      std::string_view id = block.Member("id").Str();
      if (!id.empty()) f.tool_use_ids.emplace_back(id);
    } else if (type == "tool_result") {
      std::string_view id = block.Member("tool_use_id").Str();
      if (!id.empty()) f.tool_result_ids.emplace_back(id);
    }
  }
  return f;
}

bool needsClaudeFullParse(std::span<const ClaudeAppendFacts> entries, std::string_view prev_message_id) {
  std::unordered_set<std::string_view> calls;
  std::string_view prev = prev_message_id;
  for (const ClaudeAppendFacts& f : entries) {
    if (f.is_user) {
      if (!f.tool_result_agent_id.empty()) return true;
      for (const std::string& id : f.tool_result_ids) {
        if (!calls.contains(id)) return true;
      }
      prev = {};
      continue;
    }
    if (!f.message_id.empty() && f.message_id == prev) return true;
    for (const std::string& id : f.tool_use_ids) calls.insert(id);
    prev = f.message_id;
  }
  return false;
}

bool needsClaudeFullParseForSubagentMap(std::span<const ClaudeAppendFacts> entries, const SubagentMap& map) {
  if (map.empty()) return false;
  std::unordered_set<std::string_view> calls;
  for (const ClaudeAppendFacts& f : entries) {
    if (f.is_user) continue;
    for (const std::string& id : f.tool_use_ids) calls.insert(id);
  }
  for (const auto& [tool_use_id, session] : map) {
    if (!calls.contains(tool_use_id)) return true;
  }
  return false;
}

base::Result<ClaudeIncrementalResult> claudeParseSessionFrom(const std::string& path, int64_t offset,
                                                             int64_t start_ordinal,
                                                             const std::string& last_entry_uuid) {
  ClaudeEntries entries;
  std::vector<ClaudeAppendFacts> facts;
  std::vector<ClaudeQueuedCommand> queued;
  SubagentMap links;
  Time latest;
  bool rename_seen = false;
  int64_t counter = start_ordinal;

  JsonDoc doc;
  std::string rewritten;
  auto on_line = [&](std::string_view line) {
    if (!doc.Parse(line)) return;
    std::string_view type = doc.Root().Member("type").Str();
    bool is_entry = type == "user" || type == "assistant";
    if (is_entry && resolveClaudePersistedInDoc(path, doc, &rewritten)) {
      if (!doc.Parse(rewritten)) doc.Parse(line);
    }
    JsonValue root = doc.Root();
    Time ts = extractTimestamp(root);
    if (!ts.IsZero() && ts.After(latest)) latest = ts;
    if (type == "system") {
      std::string name;
      if (extractRenameName(root.Member("content").Str(), &name)) rename_seen = true;
    } else if (type == "attachment") {
      ClaudeQueuedCommand q;
      if (extractQueuedCommand(root, ts, &q)) queued.push_back(std::move(q));
    } else if (type == "queue-operation") {
      collectQueueOperationLink(root, &links);
    } else if (type == "progress") {
      collectProgressLink(root, &links);
    } else if (is_entry) {
      bool is_user = type == "user";
      facts.push_back(readClaudeAppendFacts(root, is_user));
      ClaudeLineEntry entry;
      readClaudeLineEntry(root, is_user, counter++, ts, &entry);
      entries.push_back(convertClaudeEntry(entry));
    }
  };
  int64_t consumed = 0;
  base::Status st = ReadJSONLFrom(path, offset, on_line, &consumed);
  if (!st.ok()) return base::Wrapf(st, "reading claude {} from offset {}", path, offset);

  if (rename_seen) return errIncrementalNeedsFullParse();
  if (needsClaudeFullParseForSubagentMap(facts, links)) return errIncrementalNeedsFullParse();
  if (entries.empty() && queued.empty()) {
    ClaudeIncrementalResult out;
    out.ended_at = latest;
    out.consumed = consumed;
    return out;
  }
  if (last_entry_uuid.empty()) {
    for (const ClaudeAppendFacts& f : facts) {
      if (!f.uuid.empty()) return errIncrementalDAGUUID();
    }
  }
  std::string_view expected = last_entry_uuid;
  for (const ClaudeAppendFacts& f : facts) {
    if (f.uuid.empty()) continue;
    if (!expected.empty() && f.parent_uuid != expected) return errIncrementalDAGUUID();
    expected = f.uuid;
  }
  // A reply streamed over several lines is merged by the full parse; when the
  // first appended entry is a reply, it may continue the stored last entry,
  // and only that entry's message id can tell.
  std::string prev_message_id;
  if (!facts.empty() && !facts.front().is_user && !facts.front().message_id.empty() &&
      !StoredEntryMessageID(path, offset, last_entry_uuid, &prev_message_id)) {
    return errIncrementalNeedsFullParse();
  }
  if (needsClaudeFullParse(facts, prev_message_id)) return errIncrementalNeedsFullParse();

  std::vector<ClaudeEntry*> all;
  all.reserve(entries.size());
  for (ClaudeEntry& e : entries) all.push_back(&e);
  ClaudeExtracted extracted = extractMessagesFrom(all, start_ordinal);
  annotateSubagentSessions(&extracted.messages, links);
  Time last = extracted.last;
  ClaudeIncrementalResult out;
  if (!queued.empty()) {
    extracted.messages = mergeQueuedCommands(std::move(extracted.messages), queued, start_ordinal);
    for (const ClaudeQueuedCommand& q : queued) {
      if (q.timestamp.After(last)) last = q.timestamp;
    }
  }
  out.messages = std::move(extracted.messages);
  out.ended_at = latest.After(last) ? latest : last;
  out.consumed = consumed;
  return out;
}

base::Result<ClaudeIncrementalResult> ParseClaudeSessionFromWithLastEntryUUID(
    const std::string& path, int64_t offset, int64_t start_ordinal, const std::string& last_entry_uuid) {
  return claudeParseSessionFrom(path, offset, start_ordinal, last_entry_uuid);
}

ClaudeProjectHints ExtractClaudeProjectHints(const std::string& path) {
  ClaudeProjectHints hints;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hints;
  base::UniqueFd fd_owner(fd);
  LineReader reader(fd);
  JsonDoc doc;
  std::string_view line;
  while (reader.Next(&line)) {
    if (!doc.Parse(line)) continue;
    JsonValue root = doc.Root();
    if (root.Member("type").Str() != "user") continue;
    if (hints.cwd.empty()) hints.cwd = std::string(root.Member("cwd").Str());
    if (hints.git_branch.empty()) hints.git_branch = std::string(root.Member("gitBranch").Str());
    if (!hints.cwd.empty() && !hints.git_branch.empty()) break;
  }
  if (!reader.error().ok()) base::Logf("reading hints from {}: {}", path, reader.error().message());
  return hints;
}

}  // namespace tarnwick::parser
