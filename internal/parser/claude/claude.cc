// The full parse of a Claude Code session file, message conversion and the
// small text rules shared with the incremental parse and other parsers.
//
// The file is read once, line by line. Each user or assistant line is read
// into a ClaudeLineEntry, streamed chunks of one reply are merged as soon as
// their run ends (ClaudeChunkMerger), and the merged entry is converted into
// its message at once: what stays in memory is the tree facts of every entry
// plus the messages the session keeps, never the raw lines.
#include "internal/parser/claude/claude.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"
#include "internal/base/utf8.h"
#include "internal/parser/claude/claude_internal.h"
#include "internal/parser/content.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/response_usage.h"
#include "internal/parser/session_file.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

// The text of a user line once a slash command stands in for its envelope.
// Returns false when the line is a command that is not shown (/clear,
// /effort) or an envelope without a command.
bool CommandAdjustedText(std::string_view text, std::string* command, std::string_view* out) {
  // On this path the output view points into *command, so it is good only while the caller keeps
  // that string alive and unchanged. convertClaudeEntry relies on this to tell where its text came
  // from.
  if (ExtractCommandText(text, command)) {
    if (isClaudeSkippedLocalCommand(*command)) return false;
    *out = *command;
    return true;
  }
  if (IsCommandEnvelope(text)) return false;
  *out = text;
  return true;
}

// A real user turn: typed by the user, not machinery, a tool result or a
// hidden command.
bool IsRealUserTurnText(std::string_view text) {
  std::string command;
  std::string_view adjusted;
  if (!CommandAdjustedText(text, &command, &adjusted)) return false;
  std::string_view trimmed = base::TrimSpace(adjusted);
  return !trimmed.empty() && !IsClaudeSystemMessage(trimmed);
}

std::string SessionIDFromPath(const std::string& path) {
  std::string base = base::BaseName(path);
  constexpr std::string_view kSuffix = ".jsonl";
  // "/x/abc.jsonl" gives "abc"; a name without the suffix is returned whole.
  if (base.size() >= kSuffix.size() &&
      base.compare(base.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    base.resize(base.size() - kSuffix.size());
  }
  return base;
}

// State of one full parse while its lines are read.
struct FullParse {
  // Taken from the file name. Line compares it with the sessionId inside the file to find out
  // whether the session has a parent.
  std::string session_id;
  ClaudeFileMeta meta;
  ClaudeChunkMerger merger;
  // Holds an entry for every merged line, with or without a message, because the links between
  // entries run through those that show nothing.
  ClaudeEntries entries;
  std::vector<ClaudeQueuedCommand> queued;
  bool session_id_found = false;
  bool any_uuid = false;
  // Starts true, so a file without entries would pass as complete; any_uuid is there to rule that
  // case out when the tree parse is chosen.
  bool all_uuid = true;
  // Counts user and assistant lines only, and before chunks are merged.
  int64_t entry_index = 0;
  // Reads the merged content of replies, reused for every one of the file.
  JsonDoc content_doc;

  void DrainMerger() {
    // Takes what the merger has ready and converts it at once, which lets go of the raw content. A
    // run that is still open stays in the merger.
    merger.Drain([&](ClaudeLineEntry& e) { entries.push_back(convertClaudeEntry(e, content_doc)); });
  }

  void Line(const JsonValue& root) {
    std::string_view type = root.Member("type").Str();
    if (meta.source_version.empty()) {
      std::string_view v = root.Member("version").Str();
      if (!v.empty()) meta.source_version = std::string(v);
    }
    // Read before the type is looked at, so lines that make no entry, such as progress lines, also
    // widen the time range of the file.
    Time ts = extractTimestamp(root);
    if (!ts.IsZero()) {
      if (meta.earliest.IsZero() || ts.Before(meta.earliest)) meta.earliest = ts;
      if (meta.latest.IsZero() || ts.After(meta.latest)) meta.latest = ts;
    }
    if (type == "system") {
      std::string name;
      // Each rename overwrites the one before, so the last in the file wins.
      if (ExtractRenameName(root.Member("content").Str(), &name)) {
        meta.renamed = true;
        meta.session_name = std::move(name);
      }
      return;
    }
    if (type == "attachment") {
      ClaudeQueuedCommand q;
      // Put aside until the sessions are built, since a queued command has no entry in the tree.
      if (extractQueuedCommand(root, ts, &q)) queued.push_back(std::move(q));
      return;
    }
    if (type == "queue-operation") {
      collectQueueOperationLink(root, &meta.subagents);
      return;
    }
    if (type == "progress") {
      collectProgressLink(root, &meta.subagents);
      return;
    }
    bool is_user = type == "user";
    if (!is_user && type != "assistant") return;
    if (is_user) {
      collectToolResultAgentID(root, &meta.subagents);
      // Directory and branch are filled separately, each from the first user line that has it;
      // later changes within the session are ignored.
      if (meta.cwd.empty()) meta.cwd = std::string(root.Member("cwd").Str());
      if (meta.git_branch.empty()) meta.git_branch = std::string(root.Member("gitBranch").Str());
    }
    if (!session_id_found) {
      std::string_view sid = root.Member("sessionId").Str();
      if (!sid.empty()) {
        session_id_found = true;
        meta.source_session_id = std::string(sid);
        // Only the first sessionId found counts. In "b.jsonl" with sessionId "a", both the source
        // and the parent become "a", replacing a parent derived from the path. If the id equals
        // the file name, the parent from the path stays.
        if (sid != session_id) meta.parent_session_id = std::string(sid);
      }
    }
    ClaudeLineEntry entry;
    readClaudeLineEntry(root, is_user, entry_index++, ts, &entry);
    if (entry.uuid.empty()) {
      all_uuid = false;
    } else {
      any_uuid = true;
    }
    merger.Add(std::move(entry));
    DrainMerger();
  }
};

}  // namespace

// Fills an entry along one of two paths: content is decoded right here, or, for an assistant line
// with a message id, kept as raw text until convertClaudeEntry. has_decoded records which. The
// entry owns copies of its strings, because the caller parses the next line into the same
// document.
void readClaudeLineEntry(const JsonValue& line, bool is_user, int64_t line_index, Time timestamp,
                         ClaudeLineEntry* out) {
  out->is_user = is_user;
  out->uuid = std::string(line.Member("uuid").Str());
  out->parent_uuid = std::string(line.Member("parentUuid").Str());
  out->line_index = line_index;
  out->timestamp = timestamp;
  out->is_meta = IsTruthy(line.Member("isMeta"));
  out->is_sidechain = IsTruthy(line.Member("isSidechain"));
  out->is_compact_summary = IsTruthy(line.Member("isCompactSummary"));
  JsonValue message = line.Member("message");
  out->has_message_object = message.IsObject();
  out->message_id = std::string(message.Member("id").Str());
  out->stop_reason = std::string(message.Member("stop_reason").Str());
  JsonValue content = message.Member("content");
  if (!is_user && !out->message_id.empty()) {
    // May be the first of several chunks of one reply: decoded once merged.
    out->content_raw = std::string(content.Raw());
  } else {
    out->decoded = ExtractTextContent(content);
    out->has_decoded = true;
    // Must happen here, since no raw content is kept on this path to read the summary from later.
    if (out->is_compact_summary) out->compact_summary = extractCompactSummary(content);
  }
  if (is_user) {
    out->tool_result_agent_id = std::string(line.Get("toolUseResult.agentId").Str());
  } else {
    out->tokens = ReadClaudeTokenFields(line);
  }
}

// ---- Message conversion ----

ClaudeEntry convertClaudeEntry(ClaudeLineEntry& line, JsonDoc& doc) {
  // Uses up the line: its strings and decoded content are moved out. Each early return below still
  // hands back the tree facts, with a null message, so that children of a hidden entry keep their
  // parent.
  ClaudeEntry out;
  out.uuid = std::move(line.uuid);
  out.parent_uuid = std::move(line.parent_uuid);
  out.is_user = line.is_user;
  out.line_index = line.line_index;
  out.timestamp = line.timestamp;
  if (!line.has_decoded) {
    // Raw text that does not parse (or is empty) reads as a missing value,
    // which decodes to nothing.
    doc.Parse(line.content_raw);
    line.decoded = ExtractTextContent(doc.Root());
    if (line.is_compact_summary) line.compact_summary = extractCompactSummary(doc.Root());
    line.has_decoded = true;
    // A fresh string is assigned rather than calling clear(), which would usually keep the buffer
    // allocated.
    line.content_raw = std::string();
  }
  ExtractedContent& decoded = line.decoded;
  // Decided before any early return, so the flag does not depend on whether a message is made. A
  // line with only tool results gives a message later but is no real turn, as its text is empty.
  if (line.is_user && !line.is_meta) out.real_user_turn = IsRealUserTurnText(decoded.text);

  auto message = std::make_unique<ParsedMessage>();
  ParsedMessage& m = *message;
  // Tested before the meta check, so a summary line that is also marked meta still gives its
  // boundary message. It is stored with the assistant role and the system flag, which keeps it out
  // of the user count.
  if (line.is_compact_summary) {
    m.role = std::string(kRoleAssistant);
    m.is_system = true;
    m.source_type = "system";
    m.source_subtype = "compact_boundary";
    m.is_compact_boundary = true;
    m.content = std::move(line.compact_summary);
    m.content_length = static_cast<int64_t>(m.content.size());
    m.timestamp = line.timestamp;
    m.source_uuid = out.uuid;
    m.source_parent_uuid = out.parent_uuid;
    m.is_sidechain = line.is_sidechain;
    out.message = std::move(message);
    return out;
  }
  if (line.is_user && line.is_meta) return out;

  std::string command;
  std::string_view text = decoded.text;
  if (line.is_user && !CommandAdjustedText(decoded.text, &command, &text)) return out;
  // Tool results alone are enough to keep a line; without them, blank text means no message.
  if (base::TrimSpace(text).empty() && decoded.tool_results.empty()) return out;
  if (line.is_user && IsClaudeSystemMessage(text)) return out;

  // Compares addresses, not contents: text shares its data pointer with command only when the
  // command was put in its place. This has to be settled before the moves below, after which text
  // must not be read.
  bool from_command = !command.empty() && text.data() == command.data();
  m.role = std::string(line.is_user ? kRoleUser : kRoleAssistant);
  m.content = from_command ? std::move(command) : std::move(decoded.text);
  m.content_length = static_cast<int64_t>(m.content.size());
  m.thinking_text = std::move(decoded.thinking_text);
  m.timestamp = line.timestamp;
  m.has_thinking = decoded.has_thinking;
  m.has_tool_use = decoded.has_tool_use;
  m.tool_calls = std::move(decoded.tool_calls);
  m.tool_results = std::move(decoded.tool_results);
  m.source_type = m.role;
  m.source_uuid = out.uuid;
  m.source_parent_uuid = out.parent_uuid;
  m.is_sidechain = line.is_sidechain;
  if (!line.is_user) {
    m.token_presence_known = true;
    ApplyClaudeTokenFields(line.tokens, &m);
    m.stop_reason = std::move(line.stop_reason);
  }
  out.message = std::move(message);
  return out;
}

// Moves the messages out of the entries, so a second pass over the same entries finds none.
ClaudeExtracted extractMessagesFrom(std::span<ClaudeEntry* const> entries, int64_t start_ordinal) {
  ClaudeExtracted out;
  size_t kept = 0;
  for (const ClaudeEntry* e : entries) kept += e->message != nullptr ? 1 : 0;
  out.messages.reserve(kept);
  int64_t ordinal = start_ordinal;
  for (ClaudeEntry* e : entries) {
    if (!e->timestamp.IsZero()) {
      // First and last follow the order of the entries and are not a minimum and maximum: times
      // 10, 30, 20 give 10 and 20. Entries without a message count too.
      if (out.first.IsZero()) out.first = e->timestamp;
      out.last = e->timestamp;
    }
    if (e->message == nullptr) continue;
    out.messages.push_back(std::move(*e->message));
    e->message.reset();
    // Entries without a message use up no number: starting at 5, three entries with the middle one
    // empty give 5 and 6.
    out.messages.back().ordinal = ordinal++;
  }
  return out;
}

ParseResult buildClaudeSession(ClaudeExtracted extracted, const std::string& id, const std::string& project,
                               const std::string& machine, const std::string& parent_id,
                               std::string_view relationship, const ClaudeFileMeta& meta,
                               bool whole_file_times) {
  ParseResult r;
  ParsedSession& s = r.session;
  r.messages = std::move(extracted.messages);
  // With whole_file_times the range also takes in lines that made no entry. Otherwise only the
  // given entries count, as one branch does not speak for the whole file.
  if (whole_file_times) {
    s.started_at = EarlierTime(meta.earliest, extracted.first);
    s.ended_at = LaterTime(meta.latest, extracted.last);
  } else {
    s.started_at = extracted.first;
    s.ended_at = extracted.last;
  }
  AnnotateSubagentSessions(&r.messages, meta.subagents);
  FirstMessageAndCount fm = firstMessageAndUserCount(r.messages);
  s.first_message = std::move(fm.first_message);
  s.user_message_count = fm.user_count;
  s.message_count = static_cast<int64_t>(r.messages.size());
  s.agent = "claude";
  s.id = id;
  s.project = project;
  s.machine = machine;
  s.parent_session_id = parent_id;
  s.relationship_type = std::string(relationship);
  s.file = meta.file;
  s.source_session_id = meta.source_session_id;
  s.source_version = meta.source_version;
  s.cwd = meta.cwd;
  s.git_branch = meta.git_branch;
  s.malformed_lines = meta.malformed_lines;
  s.is_truncated = meta.is_truncated;
  // The flag is carried separately from the name, so a session that was never renamed keeps its
  // name fields untouched.
  if (meta.renamed) {
    s.session_name = meta.session_name;
    s.parser_display_name_set = true;
  }
  s.aggregate_token_presence_known = true;
  // A reply split around parallel tool results is several messages that
  // repeat one usage: it counts once.
  SessionTokenTotals totals = SumSessionTokens(r.messages);
  s.total_output_tokens = totals.total_output_tokens;
  s.has_total_output_tokens = totals.has_total_output_tokens;
  s.peak_context_tokens = totals.peak_context_tokens;
  s.has_peak_context_tokens = totals.has_peak_context_tokens;
  return r;
}

std::vector<ParseResult> parseLinear(ClaudeEntries& entries, const std::string& session_id,
                                     const std::string& project, const std::string& machine,
                                     const ClaudeFileMeta& meta) {
  std::vector<ClaudeEntry*> all;
  all.reserve(entries.size());
  // Pointers into the container: it must not grow until the messages have been taken out.
  for (ClaudeEntry& e : entries) all.push_back(&e);
  std::vector<ParseResult> out;
  // Gives exactly one session, even for a file without entries, whose session then has no
  // messages.
  out.push_back(buildClaudeSession(extractMessagesFrom(all, 0), session_id, project, machine,
                                   meta.parent_session_id, kRelNone, meta, true));
  return out;
}

// ---- Full parse ----

base::Result<ClaudeParseOutput> claudeParseWithExclusions(const std::string& path, const std::string& project,
                                                          const std::string& machine) {
  // Taken before anything is read; its size and time go to MtimeOfRead at the end, together with
  // the size that was really parsed.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Wrapf(base::ErrnoStatus(errno), "stat {}", path);
  TW_ASSIGN_OR_RETURN(base::RegularFile opened, base::OpenRegularFile(path));
  // Keeps the descriptor open until the function returns, as the newline check and MtimeOfRead
  // still use it after the last line.
  const base::UniqueFd closer = std::move(opened.fd);
  const int fd = closer.get();

  FullParse p;
  p.session_id = SessionIDFromPath(path);
  p.meta.parent_session_id = claudeCompanionParentSessionID(path, p.session_id);

  LineReader reader(fd);
  JsonDoc doc;
  std::string rewritten;
  std::string_view line;
  // Both start true, so an empty file does not count as truncated.
  bool last_blank = true;
  bool last_valid = true;
  int64_t line_start = 0;       // offset where the last line seen began
  int64_t previous_offset = 0;  // reader offset after the line before it
  while (reader.Next(&line)) {
    line_start = previous_offset;
    previous_offset = reader.offset();
    last_blank = base::TrimSpace(line).empty();
    last_valid = doc.Parse(line);
    if (!last_valid) {
      // A line that does not parse is counted and passed over; the lines after it are still read.
      ++p.meta.malformed_lines;
      continue;
    }
    std::string_view type = doc.Root().Member("type").Str();
    if ((type == "user" || type == "assistant") && resolveClaudePersistedInDoc(path, doc, &rewritten)) {
      if (!doc.Parse(rewritten)) doc.Parse(line);  // cannot happen: the splice keeps the text valid
    }
    p.Line(doc.Root());
  }
  if (!reader.error().ok()) return base::Wrapf(reader.error(), "reading {}", path);
  // The last reply has no following line to end its run, so without this call before the drain it
  // would be missing from the session.
  p.merger.Finish();
  p.DrainMerger();

  // The bytes read, which are what was parsed: more than the status said
  // when the agent wrote on while the file was read.
  const int64_t read = reader.offset();
  // All three must hold: the last line has text, does not parse and has no newline after it. A
  // broken line that ends in a newline is merely malformed. If a half-written record begins at
  // offset 100 of 120 bytes read, the stored size is 100.
  p.meta.is_truncated = !last_blank && !last_valid && !FileEndsWithNewline(fd, read);
  p.meta.file.path = path;
  // A record still being written is not part of the stored file: the size
  // stops where it begins, so that the next incremental parse reads it whole
  // once it is complete instead of starting in its middle.
  p.meta.file.size = p.meta.is_truncated ? line_start : read;
  p.meta.file.mtime =
      base::MtimeOfRead(fd, static_cast<int64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec, p.meta.file.size);

  // One entry without a uuid sends the whole file down the linear path, since a tree with unlinked
  // entries cannot be followed.
  std::vector<ParseResult> results = (p.any_uuid && p.all_uuid)
                                         ? parseDAG(p.entries, p.session_id, project, machine, p.meta)
                                         : parseLinear(p.entries, p.session_id, project, machine, p.meta);
  // When the file splits into several sessions, only the first receives the queued commands. They
  // go in before the loop below, so its checks see them.
  if (!p.queued.empty() && !results.empty()) applyQueuedCommands(p.queued, &results[0]);

  ClaudeParseOutput out;
  for (ParseResult& r : results) {
    r.session.termination_status =
        Classify(r.messages, lastAssistantStopReason(r.messages), r.session.is_truncated);
    if (isUsageProbeSession(r.messages)) {
      // A probe session is reported by id alone, so the caller can tell it from a file that gave
      // nothing.
      out.excluded_ids.push_back(r.session.id);
    } else {
      out.results.push_back(std::move(r));
    }
  }
  return out;
}

base::Result<std::vector<ParseResult>> ParseClaudeSession(const std::string& path, const std::string& project,
                                                          const std::string& machine) {
  TW_ASSIGN_OR_RETURN(ClaudeParseOutput out, claudeParseWithExclusions(path, project, machine));
  // The move is needed, because returning a member of a local does not move it by itself.
  return std::move(out.results);
}

// ---- Small operations ----

std::string lastAssistantStopReason(std::span<const ParsedMessage> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // The nearest assistant message decides, even if its reason is empty. A compact boundary has
    // that role and no stop reason, so one at the end gives "".
    if (it->role == kRoleAssistant) return it->stop_reason;
  }
  return "";
}

Time extractTimestamp(const JsonValue& line) {
  std::string_view text = line.Member("timestamp").Str();
  Time t = ParseTimestamp(text);
  if (!t.IsZero()) return t;
  std::string_view snapshot = line.Get("snapshot.timestamp").Str();
  t = ParseTimestamp(snapshot);
  if (!t.IsZero()) return t;
  // Logged only when neither place gave a time, and then once, with the line's own text preferred
  // over the snapshot's. A line without either text stays silent.
  if (!text.empty()) {
    LogParseError(text);
  } else if (!snapshot.empty()) {
    LogParseError(snapshot);
  }
  return Time();
}

FirstMessageAndCount firstMessageAndUserCount(std::span<const ParsedMessage> messages) {
  FirstMessageAndCount out;
  for (const ParsedMessage& m : messages) {
    // A turn that carries only tool results has empty content, so it is neither counted nor used
    // as the first message.
    if (m.is_system || m.role != kRoleUser || m.content.empty() || isClaudeSkippedLocalCommand(m.content))
      continue;
    ++out.user_count;
    if (out.first_message.empty()) {
      std::string flat = m.content;
      // Line breaks become spaces before the cut, so the preview is a single line.
      for (char& c : flat) {
        if (c == '\n') c = ' ';
      }
      out.first_message = TruncateText(flat, 300);
    }
  }
  return out;
}

bool isClaudeSkippedLocalCommand(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // "/effort high" is skipped, but "/efforts" is not; "/clear" must stand alone.
  return t == "/clear" || t == "/effort" || t.starts_with("/effort ");
}

bool isUsageProbeSession(std::span<const ParsedMessage> messages) {
  // Stays false when no user text is found, so a session without any is not taken for a probe.
  bool any = false;
  for (const ParsedMessage& m : messages) {
    if (m.is_system || m.role != kRoleUser || m.content.empty()) continue;
    // One other user text is enough to keep the session. What the assistant answered plays no
    // part.
    if (base::TrimSpace(m.content) != "/usage") return false;
    any = true;
  }
  return any;
}

std::string extractCompactSummary(const JsonValue& content) {
  if (!content.IsArray()) return std::string(content.Str());
  std::string out;
  // A flag rather than a test for empty output: if the first text block is empty and the second is
  // "a", the result is "\na", with the separator kept.
  bool first = true;
  for (JsonValue block : content.Children()) {
    if (block.Member("type").Str() != "text") continue;
    if (!first) out += '\n';
    first = false;
    out += block.Member("text").Str();
  }
  return out;
}

}  // namespace tarnwick::parser
