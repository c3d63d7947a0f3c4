// The incremental parse of a Claude Code session file from a byte offset,
// and the project hints read from a file's first user lines.
//
// The incremental parse only appends, and only where the result equals a
// full parse of the grown file; whenever the appended lines could change
// what is already stored (a rename, a sub-agent link for an older call, a
// reply streamed across the offset, a branch of the conversation tree), it
// returns one of two fixed errors and the caller parses the whole file
// again. The lines just before the offset tell what the stored session ends
// with (ReadAppendBase): the last conversation entry, whether the file
// parses as one linear session, and the messages after the stored last one
// that the index does not keep (so that ordinals go on where a full parse
// puts them). The rules are checked in a fixed order:
//  1. a rename line                                  -> needs full parse
//  2. a sub-agent link for a call before the offset  -> needs full parse
//  3. nothing appended                               -> no messages
//  4. uuids appended to a session stored without one -> DAG
//  5. the stored end is not where the lines before the offset say, or an
//     appended queued prompt would sort before stored messages
//                                                    -> needs full parse
//  6. in a file that is a tree (not linear): an entry that does not follow
//     the one before it                              -> DAG
//  7. agent results, or a reply continued from before the offset
//                                                    -> needs full parse
// A reply streamed over several appended lines is merged as the full parse
// merges it.
// A tool result for a call stored earlier is appended like any message; the
// sync engine fills that call's result, as the full parse pairs it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/regular_file.h"
#include "internal/base/utf8.h"
#include "internal/parser/claude/claude_internal.h"
#include "internal/parser/json/jsonl.h"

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

// What the lines before the offset tell an append.
struct AppendBase {
  // The last user or assistant line before the offset.
  bool tip_found = false;
  std::string tip_uuid;
  std::string tip_message_id;  // its message.id when it is an assistant reply
  // The lines of the reply that ends at the last entry (its streamed chunks:
  // the consecutive assistant entries with its message id), and whether the
  // window holds all of them.
  std::vector<std::string> tip_run;
  bool tip_run_complete = false;
  // Every line of that reply comes after the stored last entry, and none of
  // them made a message the index keeps (a reply whose first chunk is only
  // thinking): the reply is new when it goes on, it replaces nothing.
  bool tip_run_after_stored = false;
  // The file before the offset parses as one linear session (every entry in
  // file order), and so does any file that grows from it: an entry lacks a
  // uuid, names a parent that is no entry (a system, progress or attachment
  // record, or a streamed chunk that the merge removes), or there are two
  // roots.
  bool linear = false;
  // The line of the stored last entry was found, and what follows it.
  bool stored_found = false;
  timeutil::Time stored_time;  // latest time of that entry and the entries after it
  // Messages the full parse makes after it that the index drops (user lines
  // that only carry tool results).
  int64_t dropped_after_stored = 0;
  // Something else follows it (a kept message, a queued prompt): the stored
  // state is not what an append can build on.
  bool unexpected_after_stored = false;
  // Each entry after it names the one before as its parent (in a tree, the
  // last entry is then on the stored session's path).
  bool chained_after_stored = true;
  // The whole file before the offset is in view, is a tree, and is one chain
  // in file order: the tree walk and the linear parse give the same session.
  bool file_order = false;
  // Uuids of the lines in view that are no entries.
  std::unordered_set<std::string> other_uuids;
};

// One valid line of the window before the offset, as far as ReadAppendBase
// reads it.
struct BaseLine {
  bool is_entry = false;
  bool is_user = false;
  bool queued_prompt = false;
  std::string uuid;
  std::string parent_uuid;
  std::string message_id;
  std::string_view text;  // the line, for entries after the stored one
  timeutil::Time timestamp;
};

// Judges the window [begin, offset) whose complete lines are `lines`.
void JudgeWindow(const std::vector<BaseLine>& lines, bool from_start, const std::string& stored_uuid,
                 AppendBase* out) {
  std::unordered_set<std::string_view> other_uuids;  // uuids of lines that are no entry
  for (const BaseLine& l : lines) {
    if (!l.is_entry && !l.uuid.empty()) other_uuids.insert(l.uuid);
  }
  // Entries after the chunk merge: a run of assistant lines with one message
  // id stands as its last line; the earlier chunks' uuids are gone.
  std::unordered_set<std::string_view> entry_uuids, merged_away;
  std::vector<const BaseLine*> entries;
  for (const BaseLine& l : lines) {
    if (!l.is_entry) continue;
    const BaseLine* prev = entries.empty() ? nullptr : entries.back();
    if (prev != nullptr && !l.is_user && !prev->is_user && !l.message_id.empty() &&
        l.message_id == prev->message_id) {
      entry_uuids.erase(prev->uuid);
      merged_away.insert(prev->uuid);
      entries.back() = &l;
    } else {
      entries.push_back(&l);
    }
    if (!l.uuid.empty()) entry_uuids.insert(l.uuid);
  }
  int roots = 0;
  for (const BaseLine* e : entries) {
    if (e->uuid.empty()) out->linear = true;
    if (e->parent_uuid.empty()) {
      ++roots;
      continue;
    }
    if (entry_uuids.contains(e->parent_uuid)) continue;
    if (from_start || other_uuids.contains(e->parent_uuid) || merged_away.contains(e->parent_uuid)) {
      out->linear = true;
    }
  }
  if (roots > 1 || (from_start && roots != 1)) out->linear = true;
  if (from_start && !out->linear) {
    out->file_order = true;
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i]->parent_uuid != entries[i - 1]->uuid) out->file_order = false;
    }
  }
  for (std::string_view uuid : other_uuids) out->other_uuids.emplace(uuid);

  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->is_entry) continue;
    out->tip_found = true;
    out->tip_uuid = it->uuid;
    out->tip_message_id = it->is_user ? "" : it->message_id;
    break;
  }
  size_t run_first = lines.size();  // the index of the reply's first line
  if (!out->tip_message_id.empty()) {
    std::vector<std::string_view> run;  // last first
    out->tip_run_complete = from_start;
    for (size_t i = lines.size(); i-- > 0;) {
      const BaseLine& l = lines[i];
      if (!l.is_entry) continue;
      if (l.is_user || l.message_id != out->tip_message_id) {
        out->tip_run_complete = true;
        break;
      }
      run.push_back(l.text);
      run_first = i;
    }
    out->tip_run.assign(run.rbegin(), run.rend());
  }
  if (stored_uuid.empty()) return;
  size_t at = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i].is_entry && lines[i].uuid == stored_uuid) {
      at = i;
      break;
    }
  }
  if (at == lines.size()) return;
  out->stored_found = true;
  JsonDoc doc, content_doc;
  std::string_view prev_uuid = stored_uuid;
  for (size_t i = at; i < lines.size(); ++i) {
    const BaseLine& l = lines[i];
    if (l.queued_prompt) out->unexpected_after_stored = true;
    if (!l.is_entry) continue;
    if (out->stored_time.IsZero() || l.timestamp.After(out->stored_time)) out->stored_time = l.timestamp;
    if (i == at) continue;
    if (l.parent_uuid != prev_uuid) out->chained_after_stored = false;
    prev_uuid = l.uuid;
    if (!doc.Parse(l.text)) continue;
    ClaudeLineEntry line;
    readClaudeLineEntry(doc.Root(), l.is_user, 0, l.timestamp, &line);
    ClaudeEntry entry = convertClaudeEntry(line, content_doc);
    if (entry.message == nullptr) continue;
    const ParsedMessage& m = *entry.message;
    if (m.role == kRoleUser && !m.tool_results.empty() && base::TrimSpace(m.content).empty()) {
      ++out->dropped_after_stored;
    } else {
      out->unexpected_after_stored = true;
    }
  }
  // An assistant line after the stored one that made a message is
  // unexpected above, so the reply's lines made none.
  out->tip_run_after_stored = run_first < lines.size() && run_first > at && !out->unexpected_after_stored;
}

// Reads the lines before `offset` backwards, in growing windows, until the
// last entry and the stored last entry (`stored_uuid`) are in view.
AppendBase ReadAppendBase(const std::string& path, int64_t offset, const std::string& stored_uuid) {
  AppendBase out;
  if (offset <= 0) return out;
  const base::UniqueFd fd_owner = base::OpenRegularFd(path);
  const int fd = fd_owner.get();
  if (fd < 0) return out;
  JsonDoc doc;
  std::string window;
  for (int64_t span = kLookBackStart;; span *= 4) {
    const int64_t begin = offset > span ? offset - span : 0;
    if (!ReadRange(fd, begin, offset, &window)) break;
    std::string_view text = window;
    // Without the file's start in view, the first piece may be part of a line.
    size_t pos = 0;
    if (begin > 0) {
      size_t nl = text.find('\n');
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    std::vector<BaseLine> lines;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || !doc.Parse(line)) continue;
      JsonValue root = doc.Root();
      std::string_view type = root.Member("type").Str();
      BaseLine l;
      l.is_user = type == "user";
      l.is_entry = l.is_user || type == "assistant";
      l.uuid = std::string(root.Member("uuid").Str());
      if (l.is_entry) {
        l.parent_uuid = std::string(root.Member("parentUuid").Str());
        if (!l.is_user) l.message_id = std::string(root.Get("message.id").Str());
        l.text = line;
        l.timestamp = extractTimestamp(root);
      } else if (type == "attachment") {
        l.queued_prompt = root.Get("attachment.type").Str() == "queued_command";
      }
      lines.push_back(std::move(l));
    }
    out = AppendBase();
    JudgeWindow(lines, begin == 0, stored_uuid, &out);
    if ((out.tip_found && (stored_uuid.empty() || out.stored_found)) || begin == 0 || span >= kLookBackLimit)
      break;
  }
  return out;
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
  // A reply streamed over several appended lines is merged here as the full
  // parse merges it; one that began before the offset is not.
  if (!entries.empty() && !entries.front().is_user && !entries.front().message_id.empty() &&
      entries.front().message_id == prev_message_id) {
    return true;
  }
  for (const ClaudeAppendFacts& f : entries) {
    if (f.is_user && !f.tool_result_agent_id.empty()) return true;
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
  std::vector<ClaudeLineEntry> lines;  // the appended entries as read
  std::vector<ClaudeAppendFacts> facts;
  std::vector<ClaudeQueuedCommand> queued;
  SubagentMap links;
  std::unordered_set<std::string> other_uuids;  // appended lines that are no entries
  Time latest;
  Time earliest;
  bool rename_seen = false;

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
    if (!ts.IsZero() && (earliest.IsZero() || ts.Before(earliest))) earliest = ts;
    if (!is_entry && !root.Member("uuid").Str().empty()) other_uuids.emplace(root.Member("uuid").Str());
    if (type == "system") {
      std::string name;
      if (ExtractRenameName(root.Member("content").Str(), &name)) rename_seen = true;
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
      lines.emplace_back();
      readClaudeLineEntry(root, is_user, static_cast<int64_t>(lines.size()), ts, &lines.back());
    }
  };
  int64_t consumed = 0;
  base::Status st = ReadJSONLFrom(path, offset, on_line, &consumed);
  if (!st.ok()) return base::Wrapf(st, "reading claude {} from offset {}", path, offset);

  if (rename_seen) return errIncrementalNeedsFullParse();
  if (lines.empty() && queued.empty()) {
    if (needsClaudeFullParseForSubagentMap(facts, links)) return errIncrementalNeedsFullParse();
    ClaudeIncrementalResult out;
    out.ended_at = latest;
    out.earliest = earliest;
    out.consumed = consumed;
    return out;
  }
  if (last_entry_uuid.empty()) {
    for (const ClaudeAppendFacts& f : facts) {
      if (!f.uuid.empty()) return errIncrementalDAGUUID();
    }
  }
  AppendBase base = ReadAppendBase(path, offset, last_entry_uuid);
  if (!base.tip_found || last_entry_uuid.empty() || !base.stored_found || base.unexpected_after_stored) {
    return errIncrementalNeedsFullParse();
  }
  // The first appended entry goes on with the reply the lines before the
  // offset end with: the full parse merges them into one message, which
  // then replaces the stored last one, or, when the reply's earlier lines
  // made no message the index keeps, comes after it.
  const bool continues_tip = !facts.empty() && !facts.front().is_user && !facts.front().message_id.empty() &&
                             facts.front().message_id == base.tip_message_id;
  const bool replaces_last = continues_tip && !base.tip_run_after_stored;
  std::vector<ClaudeLineEntry> run;
  if (continues_tip) {
    if (!base.tip_run_complete ||
        (replaces_last && (base.tip_uuid != last_entry_uuid || base.dropped_after_stored != 0))) {
      return errIncrementalNeedsFullParse();
    }
    for (const std::string& text : base.tip_run) {
      if (!doc.Parse(text)) return errIncrementalNeedsFullParse();
      if (resolveClaudePersistedInDoc(path, doc, &rewritten) && !doc.Parse(rewritten)) doc.Parse(text);
      facts.push_back(readClaudeAppendFacts(doc.Root(), false));  // its calls are now appended ones
      run.emplace_back();
      readClaudeLineEntry(doc.Root(), false, 0, extractTimestamp(doc.Root()), &run.back());
    }
  }
  if (needsClaudeFullParseForSubagentMap(facts, links)) return errIncrementalNeedsFullParse();
  facts.resize(lines.size());
  for (const ClaudeQueuedCommand& q : queued) {
    // A full parse merges prompts by time into every message of the file.
    if (!q.timestamp.IsZero() && q.timestamp.Before(base.stored_time)) return errIncrementalNeedsFullParse();
  }
  if (!base.linear) {
    // A tree. Appended entries that make the file linear (an entry without a
    // uuid, a second root, a parent that is no entry: a record, or a
    // streamed chunk the merge removes) keep its session only when the tree
    // was one chain in file order; otherwise they must go on as a chain from
    // the stored session's path.
    bool turns_linear = false;
    std::string_view prev_uuid = base.tip_uuid, prev_id = base.tip_message_id;
    for (const ClaudeAppendFacts& f : facts) {
      const bool merged_away =
          !f.is_user && !f.message_id.empty() && f.message_id == prev_id && f.parent_uuid == prev_uuid;
      if (f.uuid.empty() || f.parent_uuid.empty() || merged_away || other_uuids.contains(f.parent_uuid) ||
          base.other_uuids.contains(f.parent_uuid)) {
        turns_linear = true;
      }
      prev_uuid = f.uuid;
      prev_id = f.is_user ? std::string_view() : std::string_view(f.message_id);
    }
    if (turns_linear) {
      if (!base.file_order) return errIncrementalDAGUUID();
    } else {
      if (!base.chained_after_stored) return errIncrementalDAGUUID();
      std::string_view expected = base.tip_uuid;
      for (const ClaudeAppendFacts& f : facts) {
        if (f.parent_uuid != expected) return errIncrementalDAGUUID();
        expected = f.uuid;
      }
    }
  }
  if (needsClaudeFullParse(facts, "")) return errIncrementalNeedsFullParse();
  // The replaced message keeps its ordinal; otherwise the user lines after
  // the stored last message that only carried tool results took ordinals in
  // the full parse, though the index dropped them.
  start_ordinal = replaces_last ? start_ordinal - 1 : start_ordinal + base.dropped_after_stored;

  ClaudeChunkMerger merger;
  ClaudeEntries entries;
  JsonDoc content_doc;
  for (std::vector<ClaudeLineEntry>* part : {&run, &lines}) {
    for (ClaudeLineEntry& line : *part) {
      merger.Add(std::move(line));
      merger.Drain([&](ClaudeLineEntry& e) { entries.push_back(convertClaudeEntry(e, content_doc)); });
    }
  }
  merger.Finish();
  merger.Drain([&](ClaudeLineEntry& e) { entries.push_back(convertClaudeEntry(e, content_doc)); });

  std::vector<ClaudeEntry*> all;
  all.reserve(entries.size());
  for (ClaudeEntry& e : entries) all.push_back(&e);
  ClaudeExtracted extracted = extractMessagesFrom(all, start_ordinal);
  AnnotateSubagentSessions(&extracted.messages, links);
  Time last = extracted.last;
  ClaudeIncrementalResult out;
  out.replaces_last = replaces_last;
  if (!queued.empty()) {
    extracted.messages = mergeQueuedCommands(std::move(extracted.messages), queued, start_ordinal);
    for (const ClaudeQueuedCommand& q : queued) {
      if (q.timestamp.After(last)) last = q.timestamp;
    }
  }
  out.messages = std::move(extracted.messages);
  out.ended_at = latest.After(last) ? latest : last;
  out.earliest = earliest;
  out.consumed = consumed;
  return out;
}

base::Result<ClaudeIncrementalResult> ParseClaudeSessionFromWithLastEntryUUID(
    const std::string& path, int64_t offset, int64_t start_ordinal, const std::string& last_entry_uuid) {
  return claudeParseSessionFrom(path, offset, start_ordinal, last_entry_uuid);
}

ClaudeProjectHints ExtractClaudeProjectHints(const std::string& path) {
  ClaudeProjectHints hints;
  // What the assistant lines say, for a file whose user lines name no
  // directory: a sub-agent run of the older releases can be one reply and no
  // prompt.
  ClaudeProjectHints replies;
  const base::UniqueFd fd_owner = base::OpenRegularFd(path);
  const int fd = fd_owner.get();
  if (fd < 0) return hints;
  LineReader reader(fd);
  JsonDoc doc;
  std::string_view line;
  while (reader.Next(&line)) {
    if (!doc.Parse(line)) continue;
    JsonValue root = doc.Root();
    std::string_view type = root.Member("type").Str();
    ClaudeProjectHints* into = type == "user" ? &hints : type == "assistant" ? &replies : nullptr;
    if (into == nullptr) continue;
    if (into->cwd.empty()) into->cwd = std::string(root.Member("cwd").Str());
    if (into->git_branch.empty()) into->git_branch = std::string(root.Member("gitBranch").Str());
    if (!hints.cwd.empty() && !hints.git_branch.empty()) break;
  }
  if (!reader.error().ok()) base::Logf("reading hints from {}: {}", path, reader.error().message());
  return hints.cwd.empty() ? replies : hints;
}

}  // namespace tarnwick::parser
