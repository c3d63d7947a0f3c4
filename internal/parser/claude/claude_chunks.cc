// Streamed assistant chunks and queued prompts of Claude Code sessions.
//
// Claude Code may write one reply as several consecutive assistant lines that
// share message.id, each holding some of the reply's content blocks, at times
// as growing snapshots of the same blocks. The full parse merges every such
// run into one entry before the conversation tree is built. Prompts typed
// while the agent was busy ("queued_command" attachments) become user
// messages, merged by time into the main session.
#include <utility>

#include "internal/base/utf8.h"
#include "internal/parser/claude/claude_internal.h"

namespace tarnwick::parser {

namespace {

// substr clamps to the length of s, so a p longer than s compares unequal, and an empty p is a
// prefix of anything.
bool IsPrefix(std::string_view p, std::string_view s) { return s.substr(0, p.size()) == p; }

// The ordinal is not set here: mergeQueuedCommands numbers the whole list once the order is known.
// content_length counts bytes, not characters.
ParsedMessage QueuedMessage(const ClaudeQueuedCommand& q) {
  ParsedMessage m;
  m.role = std::string(kRoleUser);
  m.source_type = "user";
  m.source_subtype = "queued_command";
  m.content = q.prompt;
  m.content_length = static_cast<int64_t>(q.prompt.size());
  m.timestamp = q.timestamp;
  return m;
}

}  // namespace

// ---- Content blocks ----

std::vector<ClaudeBlock> claudeContentBlocks(std::string_view content_raw) {
  std::vector<ClaudeBlock> out;
  JsonDoc doc;
  // Content that is a plain string or does not parse gives an empty list, which
  // claudeSnapshotIsCumulative accepts and which adds nothing to a merge.
  if (!doc.Parse(content_raw) || !doc.Root().IsArray()) return out;
  for (JsonValue element : doc.Root().Children()) {
    std::string_view raw = element.Raw();
    if (raw.empty()) continue;
    ClaudeBlock b;
    b.raw = std::string(raw);
    b.type = std::string(element.Member("type").Str());
    if (b.type == "text") b.text = std::string(element.Member("text").Str());
    if (b.type == "tool_use") b.id = std::string(element.Member("id").Str());
    out.push_back(std::move(b));
  }
  return out;
}

// Tells whether two blocks can be snapshots of the same block. Text aligns in both directions,
// since a later chunk may also repeat a shorter state: "Hel" and "Hello" align either way, "Hel"
// and "xyz" do not. Tool calls go by id because their input may differ between chunks; if either
// id is missing, the raw JSON must be equal.
bool claudeBlocksAlign(const ClaudeBlock& a, const ClaudeBlock& b) {
  if (a.type != b.type) return false;
  if (a.type == "text") return IsPrefix(a.text, b.text) || IsPrefix(b.text, a.text);
  if (a.type == "tool_use" && !a.id.empty() && !b.id.empty()) return a.id == b.id;
  return a.raw == b.raw;
}

bool claudeSnapshotIsCumulative(const std::vector<ClaudeBlock>& gathered,
                                const std::vector<ClaudeBlock>& next) {
  if (gathered.empty() || next.empty()) return true;
  // Only the positions both lists have are compared, so a snapshot may be longer or shorter than
  // what was gathered and still count as cumulative.
  size_t n = std::min(gathered.size(), next.size());
  for (size_t i = 0; i < n; ++i) {
    if (!claudeBlocksAlign(gathered[i], next[i])) return false;
  }
  return true;
}

// Stricter than claudeBlocksAlign for text: the raw JSON must match, so "Hello" is not found in a
// list that holds only "Hel".
bool claudeBlockExistsIn(const ClaudeBlock& block, const std::vector<ClaudeBlock>& list) {
  for (const ClaudeBlock& b : list) {
    if (b.type != block.type) continue;
    if (block.type == "tool_use" && !block.id.empty()) {
      if (b.id == block.id) return true;
    } else if (b.raw == block.raw) {
      return true;
    }
  }
  return false;
}

// Returns a reference to one of its two arguments; mergeClaudeSnapshot compares addresses to learn
// which one won, so this must not become a return by value. Text of equal length goes to the later
// block.
const ClaudeBlock& pickClaudeLatestBlock(const ClaudeBlock& earlier, const ClaudeBlock& later) {
  if (earlier.type != later.type) return later;
  if (earlier.type == "text") return earlier.text.size() > later.text.size() ? earlier : later;
  if (earlier.type == "tool_use") return later;
  return earlier;
}

void mergeClaudeSnapshot(std::vector<ClaudeBlock>* gathered, std::vector<ClaudeBlock> next, bool end_turn) {
  // A cumulative snapshot updates position by position: gathered [Hel] with next [Hello, t1]
  // becomes [Hello, t1]. Gathered blocks beyond the end of a shorter snapshot stay.
  if (!end_turn && claudeSnapshotIsCumulative(*gathered, next)) {
    for (size_t j = 0; j < next.size(); ++j) {
      if (j < gathered->size()) {
        const ClaudeBlock& pick = pickClaudeLatestBlock((*gathered)[j], next[j]);
        if (&pick == &next[j]) (*gathered)[j] = std::move(next[j]);
      } else {
        gathered->push_back(std::move(next[j]));
      }
    }
    return;
  }
  // Otherwise, or once a chunk has ended the turn, gathered blocks are never changed and only
  // unknown ones are appended. As the list grows inside the loop, a block repeated within next is
  // added once.
  for (ClaudeBlock& b : next) {
    if (!claudeBlockExistsIn(b, *gathered)) gathered->push_back(std::move(b));
  }
}

// ---- Runs ----

ClaudeLineEntry mergeClaudeAssistantRun(std::vector<ClaudeLineEntry> run) {
  std::vector<ClaudeBlock> gathered;
  bool end_turn = false;
  for (const ClaudeLineEntry& chunk : run) {
    // Raw JSON carries no surrounding white space: an array starts with "[".
    if (chunk.content_raw.empty() || chunk.content_raw[0] != '[') continue;
    mergeClaudeSnapshot(&gathered, claudeContentBlocks(chunk.content_raw), end_turn);
    // Set after the merge, so the chunk that ends the turn can still update earlier blocks; only
    // the chunks after it are limited to appending.
    if (chunk.stop_reason == "end_turn") end_turn = true;
  }
  // The run must not be empty. The last chunk supplies every field except the content, which is
  // replaced below by the gathered blocks, even if that chunk's own content was not an array.
  ClaudeLineEntry result = std::move(run.back());
  if (!gathered.empty() && result.has_message_object) {
    // Two brackets plus one separator per block: an upper bound that lets the string be built
    // without growing.
    size_t size = 2;
    for (const ClaudeBlock& b : gathered) size += b.raw.size() + 1;
    std::string content;
    content.reserve(size);
    content += '[';
    for (size_t i = 0; i < gathered.size(); ++i) {
      if (i > 0) content += ',';
      content += gathered[i].raw;
    }
    content += ']';
    result.content_raw = std::move(content);
  }
  return result;
}

std::vector<ClaudeLineEntry> mergeClaudeAssistantMessageChunks(std::vector<ClaudeLineEntry> entries) {
  if (entries.size() < 2) return entries;
  ClaudeChunkMerger merger;
  for (ClaudeLineEntry& e : entries) merger.Add(std::move(e));
  merger.Finish();
  return merger.Take();
}

void ClaudeChunkMerger::Add(ClaudeLineEntry entry) {
  // Only an assistant entry with a message id can open or extend a run. Anything else closes the
  // open run first, which keeps done_ in the order the entries arrived.
  bool starts_run = !entry.is_user && !entry.message_id.empty();
  if (!run_.empty()) {
    if (starts_run && entry.message_id == run_.back().message_id) {
      run_.push_back(std::move(entry));
      return;
    }
    FlushRun();
  }
  if (starts_run) {
    run_.push_back(std::move(entry));
  } else {
    done_.push_back(std::move(entry));
  }
}

// Call this after the last Add and before the final Take; a run still open stays in run_ and would
// be absent from what Take returns.
void ClaudeChunkMerger::Finish() {
  if (!run_.empty()) FlushRun();
}

std::vector<ClaudeLineEntry> ClaudeChunkMerger::Take() {
  std::vector<ClaudeLineEntry> out;
  out.swap(done_);
  return out;
}

// Needs a non-empty run_, which both callers check. A single entry passes through with its content
// untouched.
void ClaudeChunkMerger::FlushRun() {
  if (run_.size() == 1) {
    done_.push_back(std::move(run_.front()));
  } else {
    done_.push_back(mergeClaudeAssistantRun(std::move(run_)));
  }
  // Whichever branch ran, run_ has been moved from; clearing it gives the next Add a known empty
  // run.
  run_.clear();
}

// ---- Queued prompts ----

bool extractQueuedCommand(const JsonValue& line, timeutil::Time timestamp, ClaudeQueuedCommand* out) {
  JsonValue attachment = line.Member("attachment");
  if (attachment.Member("type").Str() != "queued_command") return false;
  std::string_view prompt = attachment.Member("prompt").Str();
  // The trimmed text only decides whether the prompt is blank; the prompt is stored with its white
  // space. On false, out is left untouched.
  if (base::TrimSpace(prompt).empty()) return false;
  out->prompt = std::string(prompt);
  out->timestamp = timestamp;
  return true;
}

// Equal times, or a missing time on either side, count as not before, so the message goes first.
bool queuedBefore(const ClaudeQueuedCommand& prompt, const ParsedMessage& message) {
  return !prompt.timestamp.IsZero() && !message.timestamp.IsZero() &&
         prompt.timestamp.Before(message.timestamp);
}

std::vector<ParsedMessage> mergeQueuedCommands(std::vector<ParsedMessage> messages,
                                               std::span<const ClaudeQueuedCommand> prompts,
                                               int64_t start_ordinal) {
  std::vector<ParsedMessage> out;
  out.reserve(messages.size() + prompts.size());
  size_t i = 0, j = 0;
  // A two-way merge that never reorders either list. A prompt without a time therefore holds back
  // itself and all prompts behind it until the messages run out.
  while (i < messages.size() && j < prompts.size()) {
    if (queuedBefore(prompts[j], messages[i])) {
      out.push_back(QueuedMessage(prompts[j++]));
    } else {
      out.push_back(std::move(messages[i++]));
    }
  }
  for (; i < messages.size(); ++i) out.push_back(std::move(messages[i]));
  for (; j < prompts.size(); ++j) out.push_back(QueuedMessage(prompts[j]));
  for (size_t k = 0; k < out.size(); ++k) out[k].ordinal = start_ordinal + static_cast<int64_t>(k);
  return out;
}

void applyQueuedCommands(std::span<const ClaudeQueuedCommand> prompts, ParseResult* result) {
  result->messages = mergeQueuedCommands(std::move(result->messages), prompts, 0);
  ParsedSession& s = result->session;
  // The inserted prompts are user messages too, so the first message and both counts are taken
  // again from the merged list.
  FirstMessageAndCount fm = firstMessageAndUserCount(result->messages);
  s.first_message = std::move(fm.first_message);
  s.user_message_count = fm.user_count;
  s.message_count = static_cast<int64_t>(result->messages.size());
  for (const ClaudeQueuedCommand& q : prompts) {
    if (q.timestamp.After(s.ended_at)) s.ended_at = q.timestamp;
    // The session's span only ever widens. The zero check keeps a prompt without a time from
    // becoming the start.
    if (!q.timestamp.IsZero() && (s.started_at.IsZero() || s.started_at.After(q.timestamp))) {
      s.started_at = q.timestamp;
    }
  }
}

}  // namespace tarnwick::parser
