// Pieces of the Claude Code parser shared by its source files (claude.cc,
// claude_tree.cc, claude_chunks.cc, claude_subagents.cc,
// claude_incremental.cc) and its tests. Not for use outside the parser.
//
// Threads: plain values and pure functions, except where a function reads a
// file (noted); the compiled patterns are built once and only read after.
#ifndef TARNWICK_INTERNAL_PARSER_CLAUDE_CLAUDE_INTERNAL_H_
#define TARNWICK_INTERNAL_PARSER_CLAUDE_CLAUDE_INTERNAL_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/parser/claude/claude.h"
#include "internal/parser/content.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/model.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

// ---- One user or assistant line, as read ----

// Everything the parse reads from one "user" or "assistant" line, owned, so
// that a line can outlive the document it was read from (a streamed chunk
// waiting for the rest of its reply). The content is decoded as the line is
// read, except for replies with a message id, which may still be merged with
// the next chunks: those keep the raw content and are decoded on conversion.
struct ClaudeLineEntry {
  bool is_user = false;  // entry type: "user", else "assistant"
  std::string uuid;
  std::string parent_uuid;
  int64_t line_index = 0;
  timeutil::Time timestamp;
  bool is_meta = false;
  bool is_sidechain = false;
  bool is_compact_summary = false;
  // "message" is an object (only then can merged content replace its own).
  bool has_message_object = false;
  // Raw JSON of message.content ("" when missing or already decoded).
  std::string content_raw;
  bool has_decoded = false;
  ExtractedContent decoded;
  // extractCompactSummary of the content, when decoded and a compaction.
  std::string compact_summary;
  // Text of message.id (strings only) and of message.stop_reason.
  std::string message_id;
  std::string stop_reason;
  // Text of toolUseResult.agentId.
  std::string tool_result_agent_id;
  ClaudeTokenFields tokens;
};
// REQUIRES: line is the root of a user or assistant line.
void readClaudeLineEntry(const JsonValue& line, bool is_user, int64_t line_index, timeutil::Time timestamp,
                         ClaudeLineEntry* out);

// One entry of the conversation tree after conversion: the tree facts plus
// the message it produced, if any.
struct ClaudeEntry {
  std::string uuid;
  std::string parent_uuid;
  bool is_user = false;
  int64_t line_index = 0;
  timeutil::Time timestamp;
  // Counts towards the fork threshold (isClaudeRealUserTurnEntry).
  bool real_user_turn = false;
  // The converted message (ordinal not yet set); null when dropped. Held
  // apart so that the tree facts of an entry stay small.
  std::unique_ptr<ParsedMessage> message;
};
// A file's entries in file order. A deque: entries are large (they hold
// their message) and a file may have tens of thousands, so growing never
// copies them or leaves capacity unused.
using ClaudeEntries = std::deque<ClaudeEntry>;

// Converts one line entry into its tree entry and message (its ids, stop
// reason and decoded content are moved out). Content still raw is read with `doc`, which a
// parse keeps for all its entries so that its buffers are made once.
ClaudeEntry convertClaudeEntry(ClaudeLineEntry& line, JsonDoc& doc);

// The messages of a list of entries, numbered from `start_ordinal`, with the
// first and last entry time (entry order, dropped entries included). The
// messages are moved out of the entries.
struct ClaudeExtracted {
  std::vector<ParsedMessage> messages;
  timeutil::Time first;
  timeutil::Time last;
};
ClaudeExtracted extractMessagesFrom(std::span<ClaudeEntry* const> entries, int64_t start_ordinal);

// ---- Per-file facts ----

struct ClaudeFileMeta {
  std::string parent_session_id;
  FileInfo file;
  SubagentMap subagents;
  timeutil::Time earliest;
  timeutil::Time latest;
  std::string source_session_id;
  std::string source_version;
  std::string cwd;
  std::string git_branch;
  bool renamed = false;
  std::string session_name;
  int64_t malformed_lines = 0;
  bool is_truncated = false;
};

// One session from the messages of one branch (or of the whole file).
// `whole_file_times` widens the session to the file's earliest and latest
// times (the main session).
ParseResult buildClaudeSession(ClaudeExtracted extracted, const std::string& id, const std::string& project,
                               const std::string& machine, const std::string& parent_id,
                               std::string_view relationship, const ClaudeFileMeta& meta,
                               bool whole_file_times);

// One session over all entries in file order.
std::vector<ParseResult> parseLinear(ClaudeEntries& entries, const std::string& session_id,
                                     const std::string& project, const std::string& machine,
                                     const ClaudeFileMeta& meta);
// The tree walk: main session first, then forks (nested ones before the fork
// that holds them). Falls back to parseLinear when the entries are no tree.
std::vector<ParseResult> parseDAG(ClaudeEntries& entries, const std::string& session_id,
                                  const std::string& project, const std::string& machine,
                                  const ClaudeFileMeta& meta);

// ---- Text rules ----

bool isClaudeSkippedLocalCommand(std::string_view text);
bool isUsageProbeSession(std::span<const ParsedMessage> messages);
struct FirstMessageAndCount {
  std::string first_message;
  int64_t user_count = 0;
};
FirstMessageAndCount firstMessageAndUserCount(std::span<const ParsedMessage> messages);
std::string lastAssistantStopReason(std::span<const ParsedMessage> messages);
// The line's time from "timestamp", else "snapshot.timestamp"; logs a text
// that does not parse; zero when none.
timeutil::Time extractTimestamp(const JsonValue& line);
// The summary text of a compaction line from its message.content value.
std::string extractCompactSummary(const JsonValue& content);

// ---- Streamed chunks and queued prompts ----

// A content block: one element of a message.content array.
struct ClaudeBlock {
  std::string raw;
  std::string type;
  std::string text;  // "text" of a text block
  std::string id;    // "id" of a tool_use block
};
std::vector<ClaudeBlock> claudeContentBlocks(std::string_view content_raw);
bool claudeBlocksAlign(const ClaudeBlock& a, const ClaudeBlock& b);
bool claudeSnapshotIsCumulative(const std::vector<ClaudeBlock>& gathered,
                                const std::vector<ClaudeBlock>& next);
bool claudeBlockExistsIn(const ClaudeBlock& block, const std::vector<ClaudeBlock>& list);
const ClaudeBlock& pickClaudeLatestBlock(const ClaudeBlock& earlier, const ClaudeBlock& later);
void mergeClaudeSnapshot(std::vector<ClaudeBlock>* gathered, std::vector<ClaudeBlock> next, bool end_turn);
// One entry for a run of chunks sharing one message id. REQUIRES: !run.empty().
ClaudeLineEntry mergeClaudeAssistantRun(std::vector<ClaudeLineEntry> run);
// Every run of consecutive assistant entries with the same non-empty message
// id replaced by one merged entry.
std::vector<ClaudeLineEntry> mergeClaudeAssistantMessageChunks(std::vector<ClaudeLineEntry> entries);

// Merges streamed chunks while lines arrive, so the file never has to be
// held whole: entries go in in file order; finished entries come out through
// Take() in the same order as mergeClaudeAssistantMessageChunks would give.
class ClaudeChunkMerger {
 public:
  void Add(ClaudeLineEntry entry);
  // Ends the pending run (end of input).
  void Finish();
  // Entries completed so far (moved out).
  std::vector<ClaudeLineEntry> Take();
  // Hands each entry completed so far to `fn`, which may move from it, and
  // forgets them. The list keeps its memory, so that a parse calling this
  // after every line does not allocate a list a line. `fn` must not call
  // Add or Finish.
  template <typename Fn>
  void Drain(Fn&& fn) {
    for (ClaudeLineEntry& e : done_) fn(e);
    done_.clear();
  }

 private:
  void FlushRun();
  std::vector<ClaudeLineEntry> run_;
  std::vector<ClaudeLineEntry> done_;
};

struct ClaudeQueuedCommand {
  std::string prompt;
  timeutil::Time timestamp;
};
// `timestamp` is extractTimestamp(line), which the caller has already read.
bool extractQueuedCommand(const JsonValue& line, timeutil::Time timestamp, ClaudeQueuedCommand* out);
bool queuedBefore(const ClaudeQueuedCommand& prompt, const ParsedMessage& message);
std::vector<ParsedMessage> mergeQueuedCommands(std::vector<ParsedMessage> messages,
                                               std::span<const ClaudeQueuedCommand> prompts,
                                               int64_t start_ordinal);
void applyQueuedCommands(std::span<const ClaudeQueuedCommand> prompts, ParseResult* result);

// ---- Sub-agents and persisted tool output ----

// Link rules 1 and 2 (queue-operation "enqueue" and agent_progress lines).
void collectQueueOperationLink(const JsonValue& line, SubagentMap* map);
void collectProgressLink(const JsonValue& line, SubagentMap* map);
// Link rule 3 (a user line's toolUseResult.agentId).
void collectToolResultAgentID(const JsonValue& line, SubagentMap* map);

std::string claudeCompanionParentSessionID(std::string_view path, std::string_view session_id);
std::vector<std::string> splitCleanPath(std::string_view path);

// Puts saved tool output back into the tool results of `line` (parsed in
// `doc`). Returns true and the rewritten line in *out when something was
// replaced. Reads files, only from inside the session's tool-results
// directories.
bool resolveClaudePersistedInDoc(const std::string& session_path, const JsonDoc& doc, std::string* out);
// The same on a raw line: the line itself when nothing was replaced.
std::string resolveClaudePersistedToolResults(const std::string& session_path, std::string_view line);
std::string persistedOutputPathFromContent(std::string_view text);
bool readClaudePersistedToolResult(const std::string& session_path, const std::string& path,
                                   std::string* content);
std::vector<std::string> claudeToolResultDirs(const std::string& session_path);
bool pathWithinDir(std::string_view path, std::string_view dir);

// ---- Incremental parse ----

// What the incremental decision rules read from one appended entry.
struct ClaudeAppendFacts {
  bool is_user = false;
  std::string uuid;
  std::string parent_uuid;
  std::string message_id;
  std::string tool_result_agent_id;
  std::vector<std::string> tool_use_ids;     // non-empty ids of tool_use blocks
  std::vector<std::string> tool_result_ids;  // non-empty tool_use_ids of tool_result blocks
};
// REQUIRES: line is the root of a user or assistant line.
ClaudeAppendFacts readClaudeAppendFacts(const JsonValue& line, bool is_user);
// `prev_message_id` is the message id of the stored entry the append
// continues ("" when unknown or not an assistant reply).
bool needsClaudeFullParse(std::span<const ClaudeAppendFacts> entries, std::string_view prev_message_id);
bool needsClaudeFullParseForSubagentMap(std::span<const ClaudeAppendFacts> entries, const SubagentMap& map);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_CLAUDE_CLAUDE_INTERNAL_H_
