// Per-file parsing: one source file of a file-based agent in, one
// processResult out. Runs on the parse workers, many files at once; reads the
// skip maps, the index (reader pool) and the file, and writes nothing shared
// except the pass counters.
//
// Tests run cheapest first: the in-memory skip map (status only), then the
// stored facts (the pass's snapshot of them, else one indexed lookup), then an append from the stored offset
// (Claude Code and Codex), and a full parse last. The content hash of a
// Claude Code or Codex file is taken from the bytes the parser reads, so the
// file is read once per changed file; other agents' files are hashed right
// after their parse, while the file is still in the page cache.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>

#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/db/sessions/sync_reads.h"
#include "internal/parser/claude/claude.h"
#include "internal/parser/codex/codex.h"
#include "internal/parser/cursor/cursor.h"
#include "internal/parser/discovery.h"
#include "internal/parser/helpers.h"
#include "internal/parser/iflow/iflow.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/project.h"
#include "internal/parser/provider.h"
#include "internal/parser/response_usage.h"
#include "internal/parser/s3_source.h"
#include "internal/sync/append_prefix.h"
#include "internal/sync/internal.h"

namespace tarnwick::sync {

// The size and modification time of a local source file as processFile
// read them, right before its tests and its parse.
struct FileStatus {
  int64_t size = 0;
  int64_t mtime = 0;  // Unix ns
};

namespace {

processResult skipResult() {
  processResult r;
  r.skip = true;
  return r;
}

// Whether the pass's stored facts show the session `id` stored with this
// size and mtime (and, with `project`, under a project that needs no new
// parse; with `path`, from that file: a file moved to another folder is
// read again, so that its row names the file that holds it now; in the
// trash or not). False means "ask the index".
bool storedUnchangedByID(const PassState& pass, std::string_view id, int64_t size, int64_t mtime,
                         bool project, std::string_view path = {}) {
  if (!pass.stored) return false;
  const db::StoredFileFacts::Row* row = pass.stored->ById(id);
  if (row == nullptr || row->size != size || row->mtime != mtime) return false;
  if (!path.empty() && row->path != path) return false;
  return !project || (!row->project.empty() && !parser::NeedsProjectReparse(row->project));
}

// The same by file path (the newest row stored for it).
bool storedUnchangedByPath(const PassState& pass, std::string_view path, int64_t size, int64_t mtime) {
  if (!pass.stored) return false;
  const db::StoredFileFacts::Row* row = pass.stored->ByPath(path);
  return row != nullptr && row->size == size && row->mtime == mtime;
}

processResult errorResult(base::Status err) {
  processResult r;
  r.err = std::move(err);
  return r;
}

std::string trimSuffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

int64_t countUserMsgs(const std::vector<parser::ParsedMessage>& msgs) {
  int64_t n = 0;
  for (const parser::ParsedMessage& m : msgs) n += m.role == parser::kRoleUser ? 1 : 0;
  return n;
}

// Stores the file's content hash in every result (a hashing failure leaves
// the sessions without one). When the sessions name this file with a size,
// the hash covers exactly that many bytes: the size is where the next
// append starts, and the bytes before it are checked against the hash then
// (an agent writing on while the file was read left more in it, which the
// next look takes in). The hash taken while the parser read the file is
// used when there is one; otherwise the file is read again for it.
void hashResults(PassState& pass, const std::string& path, std::vector<parser::ParseResult>& results,
                 parser::ReadHashScope* tap = nullptr) {
  if (results.empty()) return;
  const parser::FileInfo& facts = results.front().session.file;
  const std::optional<int64_t> size =
      facts.path == path && facts.size > 0 ? std::optional<int64_t>(facts.size) : std::nullopt;
  std::optional<std::string> during;
  if (tap != nullptr) during = size ? tap->HexOf(*size) : tap->Hex();
  if (tap != nullptr) pass.hash_ns += tap->hash_nanos();
  std::string hash;
  if (during) {
    hash = std::move(*during);
    pass.bytes_hashed += tap->bytes();
  } else {
    const int64_t start = MonoNanos();
    base::Result<std::string> computed = size ? ComputeFilePrefixHash(path, *size) : ComputeFileHash(path);
    pass.hash_ns += MonoNanos() - start;
    if (!computed.ok()) return;
    hash = std::move(*computed);
    pass.bytes_hashed += facts.size;
  }
  for (parser::ParseResult& r : results) r.session.file.hash = hash;
}

// A parse of an agent whose parser answers through the provider package; the
// agents whose parsers are not in this build fail with a clear error there.
processResult legacyParse(PassState& pass, const parser::DiscoveredFile& file, std::string_view project,
                          const std::string& machine, bool hash) {
  // Parsers read through the line and document readers, which feed the
  // scope: the hash then costs no second read of the file.
  std::optional<parser::ReadHashScope> tap;
  if (hash) tap.emplace(file.path);
  const int64_t start = MonoNanos();
  base::Result<parser::LegacyParse> parsed =
      parser::parseLegacyProviderSource(file.agent, file.path, project, machine);
  pass.parse_ns += MonoNanos() - start - (tap ? tap->hash_nanos() : 0);
  pass.full_parses += 1;
  if (!parsed.ok()) return errorResult(parsed.status());
  if (parsed->skip_reason == parser::SkipReason::kNoParser)
    return errorResult(parser::NotYetParsedError(file.agent));
  processResult r;
  r.results = std::move(parsed->results);
  if (hash) hashResults(pass, file.path, r.results, &*tap);
  return r;
}

// The relative path from the resolved root to the resolved path must stay
// inside the root.
base::Status validateCursorContainment(const std::string& root, const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) {
    return base::Status::Wrap(base::ErrnoStatus(errno), "resolve root");
  }
  std::string resolved_root(buf);
  if (::realpath(path.c_str(), buf) == nullptr) {
    return base::Status::Wrap(base::ErrnoStatus(errno), "resolve path");
  }
  std::optional<std::string> rel = base::RelPath(resolved_root, std::string(buf));
  if (!rel || *rel == ".." || rel->starts_with("../")) return base::Errorf("{} escapes {}", path, root);
  return base::Status::OK();
}

}  // namespace

void InferRelationshipTypes(std::vector<parser::ParseResult>* results) {
  for (parser::ParseResult& r : *results) {
    if (r.session.parent_session_id.empty() || !r.session.relationship_type.empty()) continue;
    r.session.relationship_type =
        std::string(r.session.id.starts_with("agent-") ? parser::kRelSubagent : parser::kRelContinuation);
  }
}

namespace {

// Outcome of an append attempt.
struct AppendTry {
  bool handled = false;
  bool force = false;
  processResult result;
};

struct AppendParse {
  std::vector<parser::ParsedMessage> messages;
  timeutil::Time ended_at;
  timeutil::Time earliest;  // Claude
  int64_t consumed = 0;
  bool replaces_last = false;        // Claude
  std::string last_lifecycle_event;  // Codex
};

}  // namespace

// The session's new end time after an append: a Claude Code session ends at
// the latest time of any of its lines, so an appended line stamped earlier
// than a line before it (a snapshot written ahead of the reply) leaves the
// stored end; a Codex rollout ends at the time of its last timed line.
static timeutil::Time appendedEndedAt(std::string_view agent, const std::optional<std::string>& stored,
                                      timeutil::Time appended) {
  if (agent != parser::kAgentClaude || !stored) return appended;
  return parser::LaterTime(timeutil::ParseRFC3339(*stored), appended);
}

// The session's new start after an append: a line older than the stored
// start (a resumed session carries its earlier lines) moves it; zero keeps it.
static timeutil::Time appendedStartedAt(const std::optional<std::string>& stored, timeutil::Time earliest) {
  if (earliest.IsZero()) return {};
  if (stored && !timeutil::ParseRFC3339(*stored).After(earliest)) return {};
  return earliest;
}

// The session's token figures after an append: the stored totals, grown by
// the new messages, where a response that stored messages already counted
// (a reply split around parallel tool results, across the stored end) adds
// only what its new lines carry beyond the stored figure.
static base::Result<parser::SessionTokenTotals> appendedTokenTotals(
    db::DB& db, const db::IncrementalInfo& info, const std::vector<parser::ParsedMessage>& msgs) {
  parser::SessionTokenTotals start;
  start.total_output_tokens = info.total_output_tokens;
  start.peak_context_tokens = info.peak_context_tokens;
  start.has_total_output_tokens = info.has_total_output_tokens || info.total_output_tokens > 0;
  start.has_peak_context_tokens = info.has_peak_context_tokens || info.peak_context_tokens > 0;
  parser::SessionTokenCounter counter(start);
  std::vector<db::ResponseIds> responses;
  for (const parser::ParsedMessage& m : msgs) {
    if (!m.claude_message_id.empty()) responses.emplace_back(m.claude_message_id, m.claude_request_id);
  }
  TW_ASSIGN_OR_RETURN(auto stored, db::StoredResponseOutputs(db, info.id, responses));
  for (const auto& [key, output] : stored) counter.Seed(key, output);
  for (const parser::ParsedMessage& m : msgs) counter.Add(m);
  return counter.totals();
}

// The termination status after an append, as a full parse of the grown file
// gives it; "" keeps the stored one; nullopt when it cannot be told without a
// full parse.
//
// A Claude Code session is classified by its messages (Classify), which only
// look at the last assistant message and what follows it: when the append
// holds an assistant message, the appended messages decide alone. Otherwise
// the session now ends with a user message, and it waits on a tool only if a
// call of the stored last reply is still unanswered. A Codex rollout's status
// follows its last lifecycle event.
static base::Result<std::optional<std::string>> appendedStatus(db::DB& db, std::string_view agent,
                                                               const db::IncrementalInfo& info,
                                                               const AppendParse& parsed) {
  using Status = std::optional<std::string>;
  if (agent == parser::kAgentCodex) {
    const std::string& event = parsed.last_lifecycle_event;
    if (event == "task_started" || event == "turn_aborted")
      return Status(parser::kTerminationToolCallPending);
    if (event == "task_complete") return Status(parser::kTerminationAwaitingUser);
    return Status("");
  }
  const std::vector<parser::ParsedMessage>& msgs = parsed.messages;
  if (msgs.empty()) return Status("");
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->role == parser::kRoleAssistant) return Status(parser::Classify(msgs, it->stop_reason, false));
  }
  if (info.termination_status != parser::kTerminationToolCallPending) {
    return Status(parser::Classify(msgs, "", false));
  }
  TW_ASSIGN_OR_RETURN(std::vector<db::StoredCall> calls, db::StoredLastReplyCalls(db, info.id));
  std::set<std::string, std::less<>> answered;
  for (const parser::ParsedMessage& m : msgs) {
    for (const parser::ParsedToolResult& r : m.tool_results) answered.insert(r.tool_use_id);
  }
  for (const db::StoredCall& c : calls) {
    // A call without a stored result may have had an empty one: whether it
    // still waits is not known here.
    if (!c.tool_use_id.empty() && !c.has_result && !answered.contains(c.tool_use_id)) return Status();
  }
  return Status(parser::kTerminationClean);
}

// A user message that a full parse would take as the session's first
// message, for a session stored without one.
static bool bringsFirstMessage(const db::IncrementalInfo& info,
                               const std::vector<parser::ParsedMessage>& msgs) {
  if (!info.first_message.empty()) return false;
  for (const parser::ParsedMessage& m : msgs) {
    if (m.role == parser::kRoleUser && !m.is_system && !base::TrimSpace(m.content).empty()) return true;
  }
  return false;
}

// Declared here rather than in the header: only the per-file path uses it.
static AppendTry tryIncrementalJSONL(db::DB& db, PassState& pass, const FileStatus& st,
                                     std::string_view agent, const parser::DiscoveredFile& file) {
  AppendTry out;
  std::optional<db::IncrementalInfo> info = db.GetSessionForIncremental(file.path);
  if (!info) {
    // A file several stored sessions share (a session and its forks) is not
    // appended to; when it grew, its sessions are replaced by the full parse,
    // which may move messages between them.
    std::optional<db::SourceFileInfo> stored = db.GetFileSourceInfoByPath(file.path);
    if (stored && stored->size > 0 && stored->size < st.size) {
      base::Logf("incremental {} {}: file shared by several sessions (force full replace)", agent, file.path);
      out.force = true;
    }
    return out;
  }
  if (info->file_size <= 0 || info->file_size >= st.size) return out;
  const int64_t max_ordinal = db.MaxOrdinal(info->id);
  if (max_ordinal < 0) return out;
  if (info->termination_status == parser::kTerminationTruncated) {
    // The parse stored last ended in a line still being written: the stored
    // session counts that line as malformed and itself as cut off, and ends
    // where the line begins. What was appended since completes it, and only
    // a parse of the whole file counts the lines and the end afresh.
    base::Logf("incremental {} {}: the stored session ends in a cut line (force full replace)", agent, file.path);
    out.force = true;
    return out;
  }

  const int64_t check_start = MonoNanos();
  AppendPrefix prefix = AppendPrefix::Check(file.path, info->file_size, info->file_hash);
  pass.hash_ns += MonoNanos() - check_start;
  if (!prefix.appended()) {
    // A file rewritten before its stored end is read again whole, and its
    // stored messages give way to what it holds now.
    out.force = prefix.verdict() != AppendPrefix::Verdict::kUnreadable;
    base::Logf("incremental {} {}: {} ({})", agent, file.path, prefix.reason(),
               out.force ? "force full replace" : "full parse");
    return out;
  }
  const int64_t start = MonoNanos();
  base::Result<AppendParse> parsed = [&]() -> base::Result<AppendParse> {
    if (agent == parser::kAgentClaude) {
      auto r = parser::ParseClaudeSessionFromWithLastEntryUUID(file.path, info->file_size, max_ordinal + 1,
                                                               info->last_source_uuid);
      if (!r.ok()) return r.status();
      return AppendParse{std::move(r->messages), r->ended_at, r->earliest, r->consumed, r->replaces_last, ""};
    }
    auto r = parser::ParseCodexSessionFrom(file.path, info->file_size, max_ordinal + 1, false);
    if (!r.ok()) return r.status();
    return AppendParse{
        std::move(r->messages), r->ended_at, {}, r->consumed, false, std::move(r->last_lifecycle_event)};
  }();
  pass.parse_ns += MonoNanos() - start;
  pass.append_parses += 1;

  // From here on the stored session grew by whole lines and holds messages:
  // when the append cannot be applied, the full parse replaces the stored
  // messages. Appending the parse past the stored ordinals instead would
  // leave the stored messages as they were, and with them every call whose
  // result the new lines bring without a result.
  out.force = true;
  if (!parsed.ok()) {
    const base::Status& err = parsed.status();
    base::Logf("incremental {} {}: {} (force full replace)", agent, file.path, err.message());
    return out;
  }
  const int64_t new_size = info->file_size + parsed->consumed;
  if (parsed->consumed == 0) {
    // The appended bytes hold no complete line yet.
    out.handled = true;
    out.force = false;
    out.result = skipResult();
    return out;
  }
  base::Result<std::optional<std::string>> status = appendedStatus(db, agent, *info, *parsed);
  if (!status.ok() || !*status) {
    base::Logf("incremental {} {}: termination status needs a full parse (force full replace)", agent,
               file.path);
    return out;
  }
  if (bringsFirstMessage(*info, parsed->messages)) {
    base::Logf("incremental {} {}: first message needs a full parse (force full replace)", agent, file.path);
    return out;
  }
  base::Result<parser::SessionTokenTotals> totals = appendedTokenTotals(db, *info, parsed->messages);
  if (!totals.ok()) {
    base::Logf("incremental {} {}: reading stored usage: {} (force full replace)", agent, file.path,
               totals.status().message());
    return out;
  }
  base::Logf("incremental {} {}: {} new message(s) from offset {}", agent, info->id, parsed->messages.size(),
             info->file_size);
  out.force = false;
  auto u = std::make_shared<incrementalUpdate>();
  u->sessionID = info->id;
  // A reply continued from before the offset replaces the stored last
  // message (an assistant one) instead of adding one.
  const int64_t replaced = parsed->replaces_last ? 1 : 0;
  u->replacesFrom = parsed->replaces_last ? parsed->messages.front().ordinal : -1;
  u->msgCount = info->msg_count + static_cast<int64_t>(parsed->messages.size()) - replaced;
  u->userMsgCount = info->user_msg_count + countUserMsgs(parsed->messages);
  u->terminationStatus = std::move(**status);
  u->totalOutputTokens = totals->total_output_tokens;
  u->peakContextTokens = totals->peak_context_tokens;
  u->hasTotalOutputTokens = totals->has_total_output_tokens;
  u->hasPeakContextTokens = totals->has_peak_context_tokens;
  u->endedAt = appendedEndedAt(agent, info->ended_at, parsed->ended_at);
  u->startedAt = appendedStartedAt(info->started_at, parsed->earliest);
  u->fileSize = new_size;
  const int64_t hash_start = MonoNanos();
  u->fileHash = prefix.StoredEndHex(new_size).value_or("");
  pass.hash_ns += MonoNanos() - hash_start;
  // Lines written after the file's status was read and before the parse
  // read them are stored with it: the time stored is the file's at that
  // size, so that the next look finds it unchanged.
  u->fileMtime = prefix.MtimeAt(new_size, st.size, st.mtime);
  u->msgs = std::move(parsed->messages);
  u->fromSize = info->file_size;
  u->fromHash = info->file_hash;
  u->fromMaxOrdinal = max_ordinal;
  u->source = file;
  out.handled = true;
  out.result.incremental = std::move(u);
  return out;
}

processResult Engine::processRemoteFile(PassState& pass, const parser::DiscoveredFile& file) {
  int64_t size = file.source_size;
  int64_t mtime = file.source_mtime;
  std::string fingerprint = file.source_fingerprint;
  if (size == 0 || mtime == 0 || fingerprint.empty()) {
    base::Result<parser::S3Object> object = parser::StatS3URI(pass.ctx, file.path);
    if (!object.ok()) {
      processResult r = errorResult(object.status());
      r.transient = true;
      return r;
    }
    size = object->size;
    mtime = object->last_modified.UnixNanos();
    fingerprint = parser::S3SourceFingerprint(*object);
  }
  processResult r;
  r.mtime = mtime != 0 ? mtime : timeutil::Time::Now().UnixNanos();
  r.fingerprint = fingerprint;
  if (remoteSkipCached(file.path, fingerprint) || shouldSkipRemote(file.path, size, mtime, fingerprint)) {
    r.skip = true;
    return r;
  }
  if (file.agent != parser::kAgentClaude && file.agent != parser::kAgentCodex) {
    r.err = base::Errorf("remote session roots are not supported for {}", file.agent);
    return r;
  }
  // A failure to fetch the object says nothing about its content: it is not
  // remembered as a source to pass over, so the next sync tries again.
  base::Result<parser::S3TempCopy> copy = parser::DownloadS3URIToTemp(pass.ctx, file.path);
  if (!copy.ok()) {
    r.err = copy.status();
    r.transient = true;
    return r;
  }
  struct Cleanup {
    const std::function<void()>& fn;
    ~Cleanup() { fn(); }
  } cleanup{copy->cleanup};
  struct stat raw;
  if (::stat(copy->path.c_str(), &raw) != 0) {
    r.err = base::Wrapf(base::ErrnoStatus(errno), "stat temp copy for {}", file.path);
    r.transient = true;
    return r;
  }
  parser::DiscoveredFile local = file;
  local.path = copy->path;
  processResult out = processFile(pass, local);
  out.mtime = r.mtime;
  out.fingerprint = fingerprint;
  if (!out.err.ok()) return out;
  // The index names the object, with its own facts, never the copy.
  for (parser::ParseResult& result : out.results) {
    result.session.file.path = file.path;
    result.session.file.size = size;
    result.session.file.mtime = mtime;
    result.session.file.hash = fingerprint;
  }
  if (out.incremental) {
    out.incremental->fileSize = size;
    out.incremental->fileMtime = mtime;
  }
  return out;
}

bool storedShowsUnchanged(PassState& pass, std::string_view agent, std::string_view path, const seenFile& seen) {
  if (!pass.stored) return false;
  if (agent == parser::kAgentClaude) {
    return storedUnchangedByID(pass, trimSuffix(base::BaseName(path), ".jsonl"), seen.size, seen.mtime,
                               /*project=*/true, path);
  }
  if (agent == parser::kAgentCodex) {
    return storedUnchangedByPath(pass, path, seen.size, std::max(seen.mtime, pass.codex_index.IndexMtime(path)));
  }
  return false;
}

processResult Engine::processClaudeFile(PassState& pass, const parser::DiscoveredFile& file,
                                        const FileStatus& st) {
  const std::string& agent = file.agent;
  const std::string base_name = base::BaseName(file.path);
  processResult r;
  const std::string session_id = trimSuffix(base_name, ".jsonl");
  bool done = false;
  if (storedUnchangedByID(pass, session_id, st.size, st.mtime, /*project=*/true, file.path)) {
    r = skipResult();
    done = true;
  } else if (shouldSkipFile(session_id, st.size, st.mtime) &&
             db_->GetSessionFilePath(session_id) == file.path) {
    auto stored = db::StoredSessionProject(*db_, session_id);
    if (stored.ok() && *stored && !(*stored)->empty() && !parser::NeedsProjectReparse(**stored)) {
      r = skipResult();
      done = true;
    }
  }
  bool force = false;
  if (!done) {
    AppendTry append = tryIncrementalJSONL(*db_, pass, st, agent, file);
    if (append.handled) {
      r = std::move(append.result);
      done = true;
    }
    force = append.force;
  }
  if (!done) {
    parser::ReadHashScope tap(file.path);
    const int64_t start = MonoNanos();
    // The project is known only once the parse has said whose sub-agent
    // the file holds (an older release's sub-agent file names its parent
    // only in its records).
    base::Result<parser::ClaudeParseOutput> parsed =
        parser::claudeParseWithExclusions(file.path, "", machine_);
    pass.parse_ns += MonoNanos() - start - tap.hash_nanos();
    pass.full_parses += 1;
    if (!parsed.ok()) {
      r = errorResult(parsed.status());
    } else {
      pass.bytes_parsed += st.size;
      if (!parsed->results.empty()) {
        parser::ParsedSession& main = parsed->results.front().session;
        const std::string project = parser::ClaudeSessionProject(
            file.path, file.project, main.id, main.parent_session_id, &pass.claude_projects);
        for (parser::ParseResult& result : parsed->results) result.session.project = project;
        // Its sub-agents belong to the project its records name: one stored
        // while this file did not exist yet took its own records' and is
        // filed again with this session's write.
        if (!main.id.starts_with("agent-"))
          main.subagents_project = pass.claude_projects.RecordsProject(file.path);
      }
      r.results = std::move(parsed->results);
      hashResults(pass, file.path, r.results, &tap);
      InferRelationshipTypes(&r.results);
      r.forceReplace = force;
      r.orphanExcludeIDs = std::move(parsed->excluded_ids);
    }
  }
  return r;
}

processResult Engine::processCodexFile(PassState& pass, const parser::DiscoveredFile& file,
                                       const FileStatus& st) {
  const std::string& agent = file.agent;
  processResult r;
  const int64_t index_mtime = pass.codex_index.IndexMtime(file.path);
  const int64_t effective = std::max(st.mtime, index_mtime);
  bool done = false;
  bool force = false;
  std::optional<db::SourceFileInfo> stored;
  if (storedUnchangedByPath(pass, file.path, st.size, effective)) {
    r = skipResult();
    done = true;
  } else if (stored = db_->GetFileInfoByPath(file.path);
             stored && stored->size == st.size && stored->mtime == effective) {
    r = skipResult();
    done = true;
  } else if (!stored || stored->mtime >= index_mtime) {
    AppendTry append = tryIncrementalJSONL(*db_, pass, st, agent, file);
    if (append.handled) {
      r = std::move(append.result);
      done = true;
    }
    force = append.force;
  } else {
    // The session index changed since the session was stored (a new
    // title): the file is parsed whole, and when it grew too, what the
    // new lines bring for the stored messages (their calls' results)
    // replaces them.
    force = stored->size > 0 && stored->size < st.size;
  }
  if (!done) {
    parser::ReadHashScope tap(file.path);
    const int64_t start = MonoNanos();
    base::Result<std::optional<parser::ParseResult>> parsed =
        parser::ParseCodexSession(file.path, machine_, false, &pass.codex_index);
    pass.parse_ns += MonoNanos() - start - tap.hash_nanos();
    pass.full_parses += 1;
    if (!parsed.ok()) {
      r = errorResult(parsed.status());
    } else if (*parsed) {
      pass.bytes_parsed += st.size;
      r.results.push_back(std::move(**parsed));
      hashResults(pass, file.path, r.results, &tap);
      r.forceReplace = force;
    }
  }
  return r;
}

processResult Engine::processCursorFile(PassState& pass, const parser::DiscoveredFile& file,
                                        const FileStatus& st) {
  processResult r;
  if (file.path.ends_with(".txt") && parser::IsRegularFile(trimSuffix(file.path, ".txt") + ".jsonl")) {
    r = skipResult();
  } else {
    const std::string session_id = parser::CursorSessionID(file.path);
    if (storedUnchangedByID(pass, session_id, st.size, st.mtime, /*project=*/false) ||
        shouldSkipFile(session_id, st.size, st.mtime)) {
      r = skipResult();
    } else {
      std::shared_ptr<const AgentDirs> dirs = agentDirs();
      auto it = dirs->find(std::string(parser::kAgentCursor));
      std::string root = it == dirs->end() ? "" : findContainingDir(it->second, file.path);
      base::Status contained = root.empty() ? base::Status::OK() : validateCursorContainment(root, file.path);
      if (!contained.ok()) {
        r = errorResult(base::Status::Wrap(contained, "containment check"));
      } else {
        r = legacyParse(pass, file, file.project, machine_, /*hash=*/false);
      }
    }
  }
  return r;
}

processResult Engine::processIflowFile(PassState& pass, const parser::DiscoveredFile& file,
                                       const FileStatus& st) {
  const std::string base_name = base::BaseName(file.path);
  processResult r;
  std::string stem = trimSuffix(base_name, ".jsonl");
  if (stem.starts_with("session-")) stem = stem.substr(8);
  const std::string session_id = "iflow:" + stem;
  bool skip = storedUnchangedByID(pass, session_id, st.size, st.mtime, /*project=*/true);
  if (!skip && shouldSkipFile(session_id, st.size, st.mtime)) {
    auto stored = db::StoredSessionProject(*db_, session_id);
    skip = stored.ok() && *stored && !(*stored)->empty() && !parser::NeedsProjectReparse(**stored);
  }
  if (skip) {
    r = skipResult();
  } else {
    // Named like Claude Code's sessions: the project directory's name,
    // unless the working directory the file records names a project. The
    // hints are read before the parse's hash scope opens, so that the
    // parse's own reader is the one that hashes the file.
    std::string project = parser::GetProjectName(file.project);
    parser::IflowProjectHints hints = parser::ExtractIflowProjectHints(file.path);
    if (!hints.cwd.empty()) {
      std::string named = parser::ExtractProjectFromCwdWithBranch(hints.cwd, hints.git_branch);
      if (!named.empty()) project = std::move(named);
    }
    // The dispatch names the hint with GetProjectName again, which leaves
    // a derived name (no '-' left in it) as it is.
    r = legacyParse(pass, file, project, machine_, /*hash=*/true);
    InferRelationshipTypes(&r.results);
  }
  return r;
}

processResult Engine::processOtherFile(PassState& pass, const parser::DiscoveredFile& file,
                                       const FileStatus& st) {
  const std::string& agent = file.agent;
  processResult r;
  // The common step. Agents whose parser takes no project hint get none.
  static const std::set<std::string, std::less<>> kNoHint = {"copilot", "amp",      "zencoder",
                                                             "kiro",    "kiro-ide", "cortex"};
  static const std::set<std::string, std::less<>> kKnown = {
      "copilot",  "gemini", "amp",    "zencoder", "vscode-copilot", "openclaw", "kimi", "kiro",
      "kiro-ide", "cortex", "hermes", "positron", "factory",        "cowork",   "pi"};
  if (!kKnown.contains(agent)) {
    r = errorResult(base::Errorf("unknown agent type: {}", agent));
  } else if (storedUnchangedByPath(pass, file.path, st.size, st.mtime) ||
             shouldSkipByPathSizeMtime(file.path, st.size, st.mtime)) {
    r = skipResult();
  } else {
    r = legacyParse(pass, file, kNoHint.contains(agent) ? std::string_view() : file.project, machine_,
                    /*hash=*/true);
  }
  return r;
}

processResult Engine::processFile(PassState& pass, const parser::DiscoveredFile& file, const seenFile* seen) {
  if (file.IsRemote()) return processRemoteFile(pass, file);
  // A Claude Code or Codex file that the stored facts show unchanged as the
  // pass saw it when it ordered its jobs is skipped without another look.
  // Every other file is looked at again here, right before its tests and
  // its parse, so what is parsed and stored is what the file holds now.
  if (seen != nullptr && storedShowsUnchanged(pass, file.agent, file.path, *seen)) {
    processResult r = skipResult();
    r.mtime = seen->mtime;
    return r;
  }
  struct stat raw;
  if (::stat(file.path.c_str(), &raw) != 0) {
    return errorResult(base::Wrapf(base::ErrnoStatus(errno), "stat {}", file.path));
  }
  FileStatus st{static_cast<int64_t>(raw.st_size),
                static_cast<int64_t>(raw.st_mtim.tv_sec) * 1000000000LL + raw.st_mtim.tv_nsec};
  if (localSkipCached(file.path, st.mtime)) {
    processResult r = skipResult();
    r.mtime = st.mtime;
    return r;
  }

  const std::string& agent = file.agent;
  processResult r;
  if (agent == parser::kAgentClaude) {
    r = processClaudeFile(pass, file, st);
  } else if (agent == parser::kAgentCodex) {
    r = processCodexFile(pass, file, st);
  } else if (agent == parser::kAgentCursor) {
    r = processCursorFile(pass, file, st);
  } else if (agent == parser::kAgentIflow) {
    r = processIflowFile(pass, file, st);
  } else {
    r = processOtherFile(pass, file, st);
  }
  r.mtime = st.mtime;
  return r;
}

}  // namespace tarnwick::sync
