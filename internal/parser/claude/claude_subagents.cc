// Sub-agent links, persisted tool output and token fields of Claude Code
// sessions.
//
// Persisted output is read back only from inside the session's own
// tool-results directories, judged after every symbolic link of both the
// path and the directory is resolved: a session file cannot make the parser
// read anything else on the machine. Only regular files are read (a FIFO or
// device named by a note would otherwise block or stream forever).
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/json_writer.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/claude/claude_internal.h"
#include "internal/parser/document.h"

namespace tarnwick::parser {

namespace {

// Latin-1 makes RE2 match byte by byte, so text that is not valid UTF-8 can still match, and
// captures stay plain byte ranges of the input.
RE2::Options SubagentLatin1Options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Compiled on first use and shared by later calls; C++ initialises the static once even when
// threads race. [^<]+ needs at least one character, so an empty tag does not match.
const RE2& TaskIDRe() {
  static const RE2 re("<task-id>([^<]+)</task-id>", SubagentLatin1Options());
  return re;
}
const RE2& ToolUseIDRe() {
  static const RE2 re("<tool-use-id>([^<]+)</tool-use-id>", SubagentLatin1Options());
  return re;
}
// (?m) lets $ match at the end of a line, and the dot stops at a line feed, so the capture ends
// with its line. \s* may cross line feeds, so the path can also stand on the line below the
// phrase. Trailing blanks and a carriage return are captured too; persistedOutputPathFromContent
// trims them.
const RE2& SavedOutputRe() {
  static const RE2 re("(?m)Full output saved to:\\s*(.+)$", SubagentLatin1Options());
  return re;
}

// The line contains "persisted-output" or "persistedOutputPath" somewhere.
// Runs on every user and assistant line, so it makes one pass (memmem) for
// their common prefix instead of one search per marker.
bool MayCarryPersistedOutput(std::string_view line) {
  constexpr std::string_view kStem = "persisted";
  const char* p = line.data();
  const char* end = line.data() + line.size();
  while (p < end) {
    const void* hit = ::memmem(p, static_cast<size_t>(end - p), kStem.data(), kStem.size());
    if (hit == nullptr) return false;
    // What follows the stem. In "persisted files, persisted-output" the first hit is followed by "
    // files", so the search goes on and the second hit decides.
    std::string_view rest(static_cast<const char*>(hit) + kStem.size(),
                          static_cast<size_t>(end - static_cast<const char*>(hit)) - kStem.size());
    if (rest.starts_with("-output") || rest.starts_with("OutputPath")) return true;
    // One byte past the start of the hit is enough to guarantee progress.
    p = static_cast<const char*>(hit) + 1;
  }
  return false;
}

// realpath(3) as a string; false when the path cannot be resolved.
bool ResolvePath(const std::string& path, std::string* out) {
  // With a null buffer realpath allocates the result itself, so it has to be released with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  *out = resolved;
  std::free(resolved);
  return true;
}

// The whole content of a regular file. The path is already resolved, so a
// link in its last element would mean it changed under us: refuse it.
bool ReadRegularFile(const std::string& path, std::string* content) {
  // On failure content is left as it was, and the caller keeps the original note.
  base::Result<std::string> data = ReadDocument(path, {.no_follow = true});
  if (!data.ok()) return false;
  *content = std::move(data).value();
  return true;
}

}  // namespace

// ---- Sub-agent links ----

void collectQueueOperationLink(const JsonValue& line, SubagentMap* map) {
  // Only the enqueue record makes a link; a dequeue that names the same ids is ignored.
  if (line.Member("operation").Str() != "enqueue") return;
  std::string_view content = line.Member("content").Str();
  if (content.empty()) return;
  std::string tool_use_id, task_id;
  // The content is either a JSON object with both ids or text with the ids in tags. JSON is tried
  // first, and the tags are searched when it does not supply both.
  JsonDoc doc;
  if (doc.Parse(content)) {
    tool_use_id = std::string(doc.Root().Member("tool_use_id").Str());
    task_id = std::string(doc.Root().Member("task_id").Str());
  }
  if (tool_use_id.empty() || task_id.empty()) {
    re2::StringPiece input(content.data(), content.size());
    re2::StringPiece m;
    // A tag that is found replaces the id read from JSON; one that is not found leaves that id
    // alone.
    if (RE2::PartialMatch(input, TaskIDRe(), &m)) task_id = std::string(m.data(), m.size());
    if (RE2::PartialMatch(input, ToolUseIDRe(), &m)) tool_use_id = std::string(m.data(), m.size());
  }
  if (tool_use_id.empty() || task_id.empty()) return;
  (*map)[tool_use_id] = "agent-" + task_id;
}

// Like a queue record, a progress record overwrites an earlier link for the same tool use. Only
// collectToolResultAgentID gives way to what is already in the map.
void collectProgressLink(const JsonValue& line, SubagentMap* map) {
  JsonValue data = line.Member("data");
  if (data.Member("type").Str() != "agent_progress") return;
  std::string_view parent = line.Member("parentToolUseID").Str();
  std::string_view agent = data.Member("agentId").Str();
  if (parent.empty() || agent.empty()) return;
  (*map)[std::string(parent)] = "agent-" + std::string(agent);
}

// The agent id belongs to the whole line, not to a block, so it can be tied to a tool use only
// when the line has exactly one tool result with an id. With two results there is no telling which
// one the agent produced, and no link is made.
void collectToolResultAgentID(const JsonValue& line, SubagentMap* map) {
  std::string_view agent = line.Get("toolUseResult.agentId").Str();
  if (agent.empty()) return;
  JsonValue content = line.Get("message.content");
  if (!content.IsArray()) return;
  std::string_view only;
  int count = 0;
  for (JsonValue block : content.Children()) {
    if (block.Member("type").Str() != "tool_result") continue;
    std::string_view id = block.Member("tool_use_id").Str();
    if (id.empty()) continue;
    ++count;
    only = id;
  }
  if (count != 1) return;
  // The view is copied into a string for the map. The agent id gets the "agent-" prefix only if it
  // lacks it: both "agent-r4" and "r4" are stored as "agent-r4".
  std::string key(only);
  if (map->contains(key)) return;
  (*map)[key] = agent.starts_with("agent-") ? std::string(agent) : "agent-" + std::string(agent);
}

std::vector<std::string> splitCleanPath(std::string_view path) {
  std::string clean = base::CleanPath(path);
  std::vector<std::string> out;
  size_t i = 0;
  // Empty pieces are skipped, so a leading slash adds no element. For "/a/c": i=0 finds the slash
  // at 0 and adds nothing, i=1 adds "a", i=3 runs to the end and adds "c", and i=5 ends the loop.
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    if (j > i) out.emplace_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The parent id is the path element just before the first "subagents":
// ".../S/subagents/agent-a.jsonl" gives "S". The search starts at index 1 so that parts[i - 1]
// exists. An empty result means no parent can be read from the path.
std::string claudeCompanionParentSessionID(std::string_view path, std::string_view session_id) {
  if (!session_id.starts_with("agent-")) return "";
  std::vector<std::string> parts = splitCleanPath(path);
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "subagents") return parts[i - 1];
  }
  return "";
}

// ---- Persisted tool output ----

std::string persistedOutputPathFromContent(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  if (!RE2::PartialMatch(input, SavedOutputRe(), &m)) return "";
  return std::string(base::TrimSpace(std::string_view(m.data(), m.size())));
}

// Lists the directories this session's output may be read from, without checking that they exist
// or resolving links. "/p/proj/S.jsonl" gives "/p/proj/S/tool-results".
std::vector<std::string> claudeToolResultDirs(const std::string& session_path) {
  std::string base = base::BaseName(session_path);
  constexpr std::string_view kSuffix = ".jsonl";
  if (base.size() >= kSuffix.size() &&
      base.compare(base.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    base.resize(base.size() - kSuffix.size());
  }
  std::vector<std::string> dirs;
  dirs.push_back(base::CleanPath(base::JoinPath({base::DirName(session_path), base, "tool-results"})));
  std::string clean = base::CleanPath(session_path);
  // A sub-agent file lies below its parent session's directory, so the parent's tool-results
  // directory is added as a second candidate.
  size_t at = clean.find("/subagents/");
  if (at != std::string::npos && at > 0) dirs.push_back(base::JoinPath(clean.substr(0, at), "tool-results"));
  return dirs;
}

// Compares text only, so both paths must already be resolved. The directory itself does not count
// as inside. A plain prefix test would accept "/a/bc" for "/a/b"; the relative path "../bc" rules
// it out.
bool pathWithinDir(std::string_view path, std::string_view dir) {
  std::optional<std::string> rel = base::RelPath(dir, path);
  if (!rel) return false;
  return !rel->empty() && *rel != "." && *rel != ".." && !rel->starts_with("../");
}

bool readClaudePersistedToolResult(const std::string& session_path, const std::string& path,
                                   std::string* content) {
  // A relative path would depend on the process's working directory, so it is refused.
  if (path.empty() || !base::IsAbsPath(path)) return false;
  std::string resolved;
  // The resolved path is both judged and opened. Judging one spelling and opening another would
  // let a link lead out of the directory.
  if (!ResolvePath(base::CleanPath(path), &resolved)) return false;
  for (const std::string& dir : claudeToolResultDirs(session_path)) {
    std::string resolved_dir;
    // A candidate that does not exist cannot be resolved; the next one may still match.
    if (!ResolvePath(dir, &resolved_dir)) continue;
    if (pathWithinDir(resolved, resolved_dir)) return ReadRegularFile(resolved, content);
  }
  return false;
}

// Returns false, with out untouched, when nothing was replaced, so the caller can go on using the
// original line.
bool resolveClaudePersistedInDoc(const std::string& session_path, const JsonDoc& doc, std::string* out) {
  JsonValue root = doc.Root();
  std::string_view text = root.Raw();
  if (!MayCarryPersistedOutput(text)) {
    return false;
  }
  JsonValue content = root.Get("message.content");
  if (!root.Member("message").IsObject() || !content.IsArray()) return false;
  std::string fallback;
  JsonValue tool_use_result = root.Member("toolUseResult");
  if (tool_use_result.IsObject() && tool_use_result.Member("persistedOutputPath").IsString()) {
    fallback = std::string(tool_use_result.Member("persistedOutputPath").Str());
  }
  // Results are counted before any is handled, because the fallback path belongs to the line as a
  // whole and the choice below depends on how many could claim it.
  int results = 0;
  for (JsonValue block : content.Children()) {
    if (block.IsObject() && block.Member("type").Str() == "tool_result") ++results;
  }

  // Each replaced content value is spliced into the line's own text, so
  // every other byte (numbers included) stays exactly as written.
  struct Splice {
    // Byte offsets into the line, with end just past the old value, quotes included.
    size_t begin;
    size_t end;
    std::string json;
  };
  std::vector<Splice> splices;
  for (JsonValue block : content.Children()) {
    if (!block.IsObject() || block.Member("type").Str() != "tool_result") continue;
    JsonValue value = block.Member("content");
    if (!value.IsString()) continue;
    std::string_view note = value.Str();
    std::string path = persistedOutputPathFromContent(note);
    // A note's own path comes first. The fallback is used when the line has a single result, or
    // when the note carries the tag; among several results, an ordinary short output must not be
    // overwritten by another's saved file.
    if (path.empty() && (results == 1 || note.find("<persisted-output>") != std::string_view::npos)) {
      path = fallback;
    }
    std::string saved;
    // If the file is refused or cannot be read, the block keeps its note and the other blocks are
    // still handled.
    if (path.empty() || !readClaudePersistedToolResult(session_path, path, &saved)) continue;
    std::string_view raw = value.Raw();
    // Both views point into the same buffer, so the pointer difference is the value's offset in
    // the line.
    Splice s{static_cast<size_t>(raw.data() - text.data()), 0, {}};
    s.end = s.begin + raw.size();
    base::AppendJsonString(&s.json, saved);
    splices.push_back(std::move(s));
  }
  if (splices.empty()) return false;
  std::string rewritten;
  size_t pos = 0;
  // Blocks were visited in document order, so the splices ascend and do not overlap. pos marks the
  // end of the last replaced value; the text between two values is copied as it stands.
  for (const Splice& s : splices) {
    rewritten.append(text.substr(pos, s.begin - pos));
    rewritten.append(s.json);
    pos = s.end;
  }
  rewritten.append(text.substr(pos));
  *out = std::move(rewritten);
  return true;
}

std::string resolveClaudePersistedToolResults(const std::string& session_path, std::string_view line) {
  // The marker check comes before parsing, so a line without a marker costs one scan and a copy.
  if (!MayCarryPersistedOutput(line)) {
    return std::string(line);
  }
  JsonDoc doc;
  std::string out;
  if (!doc.Parse(line) || !resolveClaudePersistedInDoc(session_path, doc, &out)) return std::string(line);
  return out;
}

}  // namespace tarnwick::parser
