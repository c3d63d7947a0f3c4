// The incremental parse of a Codex rollout and the thread-name index.
//
// An incremental parse handles the lines appended after the offset up to
// which the file was indexed, with a builder that has not seen the lines
// before it. It must give exactly the messages a full parse would give for
// those lines, or give up with the fallback error. The state a full parse
// would carry into the appended lines is recovered cheaply, without reading
// the whole prefix:
//   - the model: from the last turn_context before the offset, found by
//     reading backwards from the offset;
//   - the last token usage (a repeated report is not counted twice): from
//     the last token_count before the offset, also read backwards, and only
//     when an appended token_count needs it;
//   - the first prompt and whether a repeat of it is still dropped (Codex
//     repeats it after an aborted first turn): read forwards from the start
//     until a later prompt settles it or the offset is reached, only when an
//     appended line is a user text or an aborted turn;
//   - the fork gate: from the rollout's first line. In a forked rollout every
//     appended line that the gate could still be skipping falls back.
// Lifecycle events only set the session's termination status, which the
// result reports. Everything else that needs the whole file (sub-agent
// traffic, usage for a message before the offset) falls back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"
#include "internal/base/utf8.h"
#include "internal/parser/codex/codex.h"
#include "internal/parser/codex/codex_internal.h"
#include "internal/parser/document.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

constexpr size_t kBackwardChunk = 64 * 1024;
// How far the forward read for the first turn's state goes; a first turn
// longer than this leaves a repeat of the first prompt to a full parse.
constexpr int64_t kFirstTurnScanBytes = int64_t{16} << 20;

using Fd = base::UniqueFd;

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool IsGatedType(std::string_view type) {
  return type == "turn_context" || type == "response_item" || type == "event_msg";
}

// Yields the lines of the bytes [0, end) of a file from the last to the
// first, with the line reader's rules: lines end at "\n" (a "\r" before it
// belongs to the terminator), empty lines and lines over kMaxLineLength are
// skipped. The piece right before `end` counts as a line even without a
// terminator, as it would for a reader that stops at `end`.
class BackwardLineReader {
 public:
  BackwardLineReader(int fd, int64_t end) : fd_(fd), pos_(end) {}

  // The previous line, or false at the start of the file or on a read error.
  bool Prev(std::string* line) {
    for (;;) {
      if (done_) return false;
      if (!ReadLine(line)) return false;
      if (!overflow_ && !line->empty()) return true;
    }
  }

 private:
  // Collects one line (possibly empty or overflowed) ending at the current
  // right boundary.
  bool ReadLine(std::string* line) {
    pieces_.clear();
    size_t total = 0;
    overflow_ = false;
    bool terminated = seen_first_;
    seen_first_ = true;
    for (;;) {
      if (chunk_end_ == 0) {
        if (pos_ == 0) {
          done_ = true;
          break;
        }
        size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBackwardChunk), pos_));
        chunk_.resize(n);
        size_t got = 0;
        while (got < n) {
          ssize_t r = ::pread(fd_, chunk_.data() + got, n - got, pos_ - static_cast<int64_t>(n) + got);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) return false;
          got += static_cast<size_t>(r);
        }
        pos_ -= static_cast<int64_t>(n);
        chunk_end_ = n;
      }
      const void* nl = memrchr(chunk_.data(), '\n', chunk_end_);
      size_t begin = nl == nullptr ? 0 : static_cast<const char*>(nl) - chunk_.data() + 1;
      size_t len = chunk_end_ - begin;
      total += len;
      if (total > kMaxLineLength + 1) {
        overflow_ = true;
        pieces_.clear();
      } else if (!overflow_ && len > 0) {
        pieces_.emplace_back(chunk_.data() + begin, len);
      }
      if (nl != nullptr) {
        chunk_end_ = begin - 1;  // the "\n" terminates the next line
        break;
      }
      chunk_end_ = 0;
    }
    line->clear();
    if (overflow_) return true;
    for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it) line->append(*it);
    if (terminated && !line->empty() && line->back() == '\r') line->pop_back();
    if (line->size() > kMaxLineLength) overflow_ = true;
    return true;
  }

  int fd_;
  int64_t pos_;  // bytes [0, pos_) are not yet in chunk_
  std::string chunk_;
  size_t chunk_end_ = 0;  // chunk_[0, chunk_end_) not yet handed out
  std::vector<std::string> pieces_;
  bool overflow_ = false;
  bool seen_first_ = false;
  bool done_ = false;
};

// Calls `visit` with the root of each valid JSON line before `end`, the last
// first, until it returns true. A line whose text holds none of `markers` is
// passed over unparsed, unless it contains a "\u" escape (an escaped key or
// type text could then still match).
void ScanBackward(int fd, int64_t end, std::string_view marker, const std::function<bool(JsonValue)>& visit) {
  BackwardLineReader reader(fd, end);
  JsonDoc doc;
  std::string line;
  while (reader.Prev(&line)) {
    if (!Contains(line, marker) && !Contains(line, "\\u")) continue;
    if (!doc.Parse(line)) continue;
    if (visit(doc.Root())) return;
  }
}

Time LineTime(JsonValue root) { return ParseTimestamp(root.Member("timestamp").Str()); }

bool IsToolItem(std::string_view item_type) {
  return item_type == "function_call" || item_type == "function_call_output" ||
         item_type == "custom_tool_call" || item_type == "custom_tool_call_output" ||
         item_type == "web_search_call";
}

// The text of a user prompt (a user response item, or a user_message event
// when `event` is set) that a full parse would consider for the session
// (not blank, not a system text); nullopt otherwise. Sub-agent
// notifications never get here: they make the parse fall back first.
std::optional<std::string> PromptText(std::string_view type, JsonValue payload, bool* event) {
  *event = false;
  std::string content;
  if (type == "event_msg") {
    if (payload.Member("type").Str() != "user_message") return std::nullopt;
    content = std::string(payload.Member("message").Str());
    *event = true;
  } else if (type == "response_item") {
    if (IsToolItem(payload.Member("type").Str())) return std::nullopt;
    if (payload.Member("role").Str() != kRoleUser) return std::nullopt;
    content = extractCodexContent(payload);
  } else {
    return std::nullopt;
  }
  if (base::TrimSpace(content).empty() || isCodexSystemMessage(content)) return std::nullopt;
  return content;
}

// True when a full parse's builder may read or change its state about the
// first prompt on this line: a user text (of either form) or an aborted
// turn.
bool TouchesFirstTurn(std::string_view type, JsonValue payload) {
  if (type == "event_msg") {
    std::string_view event = payload.Member("type").Str();
    return event == "user_message" || event == "turn_aborted";
  }
  return type == "response_item" && payload.Member("role").Str() == kRoleUser;
}

// True when the line is assistant output that a full parse turns into a
// message (which ends the user prompts of a turn).
bool IsAssistantOutput(std::string_view type, JsonValue payload) {
  if (type != "response_item") return false;
  std::string_view item_type = payload.Member("type").Str();
  if (item_type == "function_call" || item_type == "custom_tool_call")
    return !payload.Member("name").Str().empty();
  if (item_type == "web_search_call") return true;
  if (IsToolItem(item_type) || payload.Member("role").Str() != kRoleAssistant) return false;
  return !base::TrimSpace(extractCodexContent(payload)).empty();
}

// What an incremental parse knows about the bytes before its offset.
class PrefixState {
 public:
  PrefixState(int fd, int64_t offset) : fd_(fd), offset_(offset) {
    // An offset past the end covers the whole file, as a forward read would.
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && offset_ > st.st_size) offset_ = st.st_size;
  }

  // Arms `gate` from the rollout's first valid line when that is a forking
  // session_meta.
  void ReadForkGate(CodexForkGate* gate) {
    if (fd_ < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return;
    LineReader reader(fd_);
    JsonDoc doc;
    std::string_view line;
    while (reader.Next(&line)) {
      if (reader.offset() > offset_) return;
      if (!doc.Parse(line)) continue;
      JsonValue root = doc.Root();
      if (root.Member("type").Str() == "session_meta")
        gate->armFromMeta(root.Member("payload"), LineTime(root));
      return;
    }
  }

  // The model of the last turn_context before the offset; `*uncertain` is set
  // when a fork gate could have skipped that line.
  std::string Model(const CodexForkGate& gate, bool* uncertain) {
    std::string model;
    *uncertain = false;
    if (fd_ < 0) return model;
    ScanBackward(fd_, offset_, "turn_context", [&](JsonValue root) {
      if (root.Member("type").Str() != "turn_context") return false;
      JsonValue payload = root.Member("payload");
      model = std::string(payload.Member("model").Str());
      *uncertain = gate.active && !gate.isNewForkEvent("turn_context", LineTime(root), payload);
      return true;
    });
    return model;
  }

  // The usage of the last token_count before the offset that carried one.
  std::string LastTokenUsage(const CodexForkGate& gate, bool* uncertain) {
    std::string usage;
    *uncertain = false;
    if (fd_ < 0) return usage;
    ScanBackward(fd_, offset_, "token_count", [&](JsonValue root) {
      if (root.Member("type").Str() != "event_msg") return false;
      JsonValue payload = root.Member("payload");
      if (payload.Member("type").Str() != "token_count") return false;
      std::string_view raw = payload.Get("info.last_token_usage").Raw();
      if (raw.empty()) return false;
      usage = std::string(raw);
      *uncertain = gate.active && !gate.isNewForkEvent("event_msg", LineTime(root), payload);
      return true;
    });
    return usage;
  }

  // The user prompts after the last assistant output before the offset, as
  // a full parse's builder holds them there. `*uncertain` is set when a fork
  // gate could have skipped some of those lines.
  CodexSessionBuilder::PromptSegment PromptSegment(const CodexForkGate& gate, bool* uncertain) {
    CodexSessionBuilder::PromptSegment segment;
    // Once a line is handled the gate stays open; without such a line in
    // view, what the gate skipped is unknown.
    *uncertain = gate.active;
    if (fd_ < 0) return segment;
    // The segment's prompts, last first, each with whether it is the event form.
    std::vector<std::pair<std::string, bool>> prompts;
    BackwardLineReader reader(fd_, offset_);
    JsonDoc doc;
    std::string line;
    while (reader.Prev(&line)) {
      if (!doc.Parse(line)) continue;
      JsonValue root = doc.Root();
      std::string_view type = root.Member("type").Str();
      JsonValue payload = root.Member("payload");
      if (IsAssistantOutput(type, payload)) {
        if (gate.active && gate.isNewForkEvent(type, LineTime(root), payload)) *uncertain = false;
        break;
      }
      bool event = false;
      std::optional<std::string> text = PromptText(type, payload, &event);
      if (!text) continue;
      prompts.emplace_back(std::move(*text), event);
    }
    // Replayed in file order, as the builder took them: an event form is
    // kept for the echo check only while the segment has no response item
    // yet, so one written after a response item (a prompt repeated in a
    // turn with no reply) is not taken for the echo of a later response.
    for (auto it = prompts.rbegin(); it != prompts.rend(); ++it) {
      if (!it->second) {
        segment.has_response_prompt = true;
      } else if (!segment.has_response_prompt) {
        segment.event_prompts.push_back(std::move(it->first));
      }
    }
    return segment;
  }

  // What a full parse's builder holds at the offset about the session's
  // first prompt, which decides whether an appended copy of it is dropped
  // (Codex repeats the first prompt after an aborted first turn). Read
  // forwards from the start until a later prompt settles it (the first is
  // then never dropped again) or the offset is reached; `known` is false
  // when neither happened within kFirstTurnScanBytes.
  struct FirstTurn {
    std::string first_user_text;
    bool saw_later_user = false;
    bool pending_abort_replay = false;
    bool known = false;
  };
  FirstTurn ReadFirstTurn() {
    FirstTurn out;
    if (fd_ < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return out;
    LineReader reader(fd_);
    JsonDoc doc;
    CodexSessionBuilder b;
    std::string_view line;
    bool reached_offset = true;
    while (reader.Next(&line)) {
      if (reader.offset() > offset_) break;
      if (reader.offset() > kFirstTurnScanBytes) {
        reached_offset = false;
        break;
      }
      if (!doc.Parse(line)) continue;
      b.processLine(doc.Root());
      if (b.saw_later_user) break;
    }
    out.first_user_text = std::move(b.first_user_text);
    out.saw_later_user = b.saw_later_user;
    out.pending_abort_replay = b.pending_abort_replay;
    out.known = out.saw_later_user || reached_offset;
    return out;
  }

 private:
  int fd_;
  int64_t offset_;
};

}  // namespace

// ---- Fixed errors ----

const base::Status& errCodexIncrementalNeedsFullParse() {
  static const base::Status kErr = base::NewSentinel("codex incremental event requires full parse");
  return kErr;
}

// ---- Incremental parse ----

bool codexIncrementalNeedsFullParse(JsonValue line, JsonDoc* scratch) {
  std::string_view type = line.Member("type").Str();
  JsonValue payload = line.Member("payload");
  if (type == "event_msg") return payload.Member("type").Str() == "collab_agent_spawn_end";
  if (type != "response_item") return false;
  std::string_view item_type = payload.Member("type").Str();
  if (item_type == "function_call" || item_type == "custom_tool_call") {
    std::string_view name = payload.Member("name").Str();
    return name == "wait" || name == "wait_agent";
  }
  if (item_type == "function_call_output" || item_type == "custom_tool_call_output") {
    return isCodexSubagentFunctionOutput(parseCodexFunctionOutput(payload, scratch).value);
  }
  if (payload.Member("role").Str() != kRoleUser) return false;
  std::string content = extractCodexContent(payload);
  if (!isCodexSubagentNotification(content)) return false;
  CodexSubagentNotification n = parseCodexSubagentNotification(content, scratch);
  return !n.agent_id.empty() && !n.text.empty();
}

std::string readCodexModelAtOffset(const std::string& path, int64_t offset) {
  Fd fd(base::OpenRegularFd(path).release());
  if (fd.get() < 0) return "";
  bool uncertain = false;
  return PrefixState(fd.get(), offset).Model(CodexForkGate(), &uncertain);
}

base::Result<CodexIncrementalResult> ParseCodexSessionFrom(const std::string& path, int64_t offset,
                                                           int64_t start_ordinal, bool include_exec) {
  (void)include_exec;
  // A descriptor for the reads of the bytes before the offset; when it cannot
  // be opened those reads find nothing, and ReadJSONLFrom reports the error.
  Fd prefix_fd(base::OpenRegularFd(path).release());
  PrefixState prefix(prefix_fd.get(), offset);

  CodexForkGate guard;
  prefix.ReadForkGate(&guard);
  // The gate as the head armed it, for judging lines before the offset.
  const CodexForkGate head_gate = guard;
  bool model_uncertain = false;
  CodexSessionBuilder b(start_ordinal);
  b.model = prefix.Model(head_gate, &model_uncertain);
  bool model_from_prefix = true;
  bool token_seeded = false;
  // The first prompt's state is read once an appended line could use it.
  bool first_turn_seeded = false;
  bool first_turn_known = false;
  // Set once an appended line has ended the prompts of the turn at the
  // offset, or they were read from before it.
  bool segment_seeded = false;

  bool fallback = false;
  JsonDoc doc;
  JsonDoc scratch;
  auto handle = [&](std::string_view line) {
    if (fallback || !doc.Parse(line)) return;
    JsonValue root = doc.Root();
    std::string_view type = root.Member("type").Str();
    JsonValue payload = root.Member("payload");
    if (type == "session_meta") {
      // A meta that forks would open the gate over the lines after it.
      if (!payload.Member("forked_from_id").Str().empty()) fallback = true;
      return;
    }
    if (codexIncrementalNeedsFullParse(root, &scratch)) {
      fallback = true;
      return;
    }
    if (guard.active && IsGatedType(type)) {
      if (!guard.isNewForkEvent(type, LineTime(root), payload)) {
        fallback = true;
        return;
      }
      guard.active = false;
    }
    if (!token_seeded && type == "event_msg" && payload.Member("type").Str() == "token_count" &&
        !payload.Get("info.last_token_usage").Raw().empty()) {
      token_seeded = true;
      bool uncertain = false;
      b.last_token_usage = prefix.LastTokenUsage(head_gate, &uncertain);
      if (uncertain) {
        fallback = true;
        return;
      }
    }
    if (!first_turn_seeded && TouchesFirstTurn(type, payload)) {
      first_turn_seeded = true;
      PrefixState::FirstTurn first = prefix.ReadFirstTurn();
      b.first_user_text = std::move(first.first_user_text);
      b.saw_later_user = first.saw_later_user;
      b.pending_abort_replay = first.pending_abort_replay;
      first_turn_known = first.known;
    }
    bool event_prompt = false;
    if (std::optional<std::string> text = PromptText(type, payload, &event_prompt)) {
      if (!segment_seeded) {
        // A prompt right after the offset may be the other form of one
        // before it.
        segment_seeded = true;
        bool uncertain = false;
        b.prompt_segment = prefix.PromptSegment(head_gate, &uncertain);
        if (uncertain) {
          fallback = true;
          return;
        }
      }
      // A first turn too long to read leaves unknown what this prompt is:
      // the first, a dropped repeat of it or a later one.
      if (!first_turn_known && !b.saw_later_user) {
        fallback = true;
        return;
      }
    }
    if (IsAssistantOutput(type, payload)) segment_seeded = true;
    size_t before = b.messages.size();
    b.processLine(root);
    if (type == "turn_context") model_from_prefix = false;
    if ((model_uncertain && model_from_prefix && b.messages.size() > before) || b.unattached_token_count) {
      fallback = true;
    }
  };

  int64_t consumed = 0;
  base::Status st = ReadJSONLFrom(path, offset, handle, &consumed);
  if (!st.ok()) return base::Wrapf(st, "reading codex {} from offset {}", path, offset);
  if (fallback) return errCodexIncrementalNeedsFullParse();
  b.flushPendingAgentResults();

  CodexIncrementalResult r;
  r.messages = std::move(b.messages);
  r.ended_at = b.ended_at;
  r.consumed = consumed;
  r.last_lifecycle_event = std::move(b.last_lifecycle_event);
  return r;
}

// ---- Thread names ----

std::string CodexSessionIndexPath(std::string_view rollout_path) {
  std::string dir = base::DirName(rollout_path);
  while (!dir.empty()) {
    std::string name = base::BaseName(dir);
    if (name == "sessions" || name == "archived_sessions")
      return base::JoinPath(base::DirName(dir), "session_index.jsonl");
    std::string parent = base::DirName(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return "";
}

namespace {

int64_t StatMtime(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

base::Result<std::unordered_map<std::string, std::string>> ReadIndexFile(const std::string& index_path) {
  // Read as every file beside the sessions is: a FIFO or a device in its
  // place must not stall the sync.
  base::Result<std::string> text = ReadDocument(index_path);
  if (!text.ok()) return base::Errorf("open {}: cannot read", index_path);
  std::istringstream in(std::move(text).value());
  return ParseCodexSessionIndexTitles(in);
}

}  // namespace

int64_t CodexSessionIndexMtime(std::string_view rollout_path) {
  return StatMtime(CodexSessionIndexPath(rollout_path));
}

base::Result<std::unordered_map<std::string, std::string>> ParseCodexSessionIndexTitles(std::istream& in) {
  auto TooLong = [] {
    return base::Errorf("reading session index: line longer than {} bytes", kMaxLineLength);
  };
  std::unordered_map<std::string, std::string> names;
  JsonDoc doc;
  auto handle = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!doc.Parse(line)) return;
    JsonValue root = doc.Root();
    std::string_view id = root.Member("id").Str();
    std::string_view name = base::TrimSpace(root.Member("thread_name").Str());
    if (id.empty() || name.empty()) return;
    names[std::string(id)] = std::string(name);
  };

  std::string buf(kLineReaderBufferSize, '\0');
  std::string pending;
  for (;;) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    size_t n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    for (;;) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      if (pending.size() + nl > kMaxLineLength) return TooLong();
      if (pending.empty()) {
        handle(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        handle(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    if (pending.size() > kMaxLineLength) return TooLong();
  }
  if (in.bad()) return base::Status::Wrap(base::ErrnoStatus(errno), "reading session index");
  if (!pending.empty()) handle(pending);
  return names;
}

std::string LookupCodexThreadName(std::string_view rollout_path, std::string_view session_id) {
  if (base::TrimSpace(session_id).empty()) return "";
  std::string index_path = CodexSessionIndexPath(rollout_path);
  if (index_path.empty()) return "";
  auto names = ReadIndexFile(index_path);
  if (!names.ok()) return "";
  auto it = names->find(std::string(session_id));
  return it == names->end() ? "" : it->second;
}

std::shared_ptr<const CodexSessionIndexCache::Entry> CodexSessionIndexCache::Load(
    std::string_view rollout_path) {
  std::string index_path = CodexSessionIndexPath(rollout_path);
  if (index_path.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(index_path);
  if (it != entries_.end()) return it->second;
  auto entry = std::make_shared<Entry>();
  // The time first: should the index change while it is read, the stored
  // time is the older one and the next pass reads the index again.
  entry->mtime = StatMtime(index_path);
  auto names = ReadIndexFile(index_path);
  if (names.ok()) entry->names = std::move(names).value();
  entries_.emplace(index_path, entry);
  return entry;
}

std::string CodexSessionIndexCache::ThreadName(std::string_view rollout_path, std::string_view session_id) {
  if (base::TrimSpace(session_id).empty()) return "";
  std::shared_ptr<const Entry> entry = Load(rollout_path);
  if (entry == nullptr) return "";
  auto it = entry->names.find(std::string(session_id));
  return it == entry->names.end() ? "" : it->second;
}

int64_t CodexSessionIndexCache::IndexMtime(std::string_view rollout_path) {
  std::shared_ptr<const Entry> entry = Load(rollout_path);
  return entry == nullptr ? 0 : entry->mtime;
}

}  // namespace tarnwick::parser
