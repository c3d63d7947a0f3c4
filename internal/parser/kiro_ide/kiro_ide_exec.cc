// Kiro IDE's execution logs: finding a workspace's log folder, indexing its
// logs by execution id, and rebuilding an assistant turn from its log.
// Nothing here reports an error: whatever is missing or broken gives fewer
// results, and the parser falls back to the turn's own text.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/json_writer.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"
#include "internal/parser/discovery_internal.h"
#include "internal/parser/document.h"
#include "internal/parser/json/typed_json.h"
#include "internal/parser/kiro_ide/kiro_ide.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

// Fixed for each workspace: the part of the path that varies is the hash folder above it, which
// kiroIDEExecLogDir computes.
constexpr std::string_view kExecLogFolder = "414d1636299d2b9e4ce7e17fb11f63e9";
// Also the size of the read buffer. An id that is not complete, closing quote included, within
// these bytes is not indexed, so its turn cannot be resolved.
constexpr size_t kIndexedPrefixBytes = 1024;

// One action with its nested input and output flattened. An absent field and an empty one both end
// up as "", so kiroIDEResolveAssistant tests for emptiness and not for presence.
struct ExecAction {
  std::string action_id, action_type;
  std::string file, original_content, modified_content;
  std::string message;
};

// The actions of an execution log, or false when it does not decode.
bool DecodeExecLog(const JsonValue& root, std::vector<ExecAction>* actions) {
  // The decoder remembers a type mismatch, so the fields can be read straight through and d.ok()
  // asked once at the end.
  TypedDecoder d;
  if (!d.Record(root, "log")) return d.ok();
  // The value is dropped; the call is there so that an id of the wrong type fails the log.
  d.String(root, "executionId");
  const JsonValue list = d.Array(root, "actions");
  // Sized up front and indexed in step with the list, so an entry skipped below leaves a blank
  // action. Its empty type and file make kiroIDEResolveAssistant pass over it.
  actions->resize(list.Size());
  size_t i = 0;
  for (JsonValue a : list.Children()) {
    ExecAction& action = (*actions)[i++];
    if (!d.Record(a, "actions")) continue;
    action.action_id = d.String(a, "actionId");
    action.action_type = d.String(a, "actionType");
    if (const JsonValue input = d.Object(a, "input"); input.Exists()) {
      action.file = d.String(input, "file");
      action.original_content = d.String(input, "originalContent");
      action.modified_content = d.String(input, "modifiedContent");
    }
    if (const JsonValue output = d.Object(a, "output"); output.Exists())
      action.message = d.String(output, "message");
  }
  // One bad field anywhere gives false even though the actions are filled in; the caller then
  // returns an empty turn and not a partial one.
  return d.ok();
}

// Leaves file_path unset: the file is named only inside input_json.
ParsedToolCall FileCall(const ExecAction& action, std::string_view name, std::string_view category,
                        std::string input) {
  ParsedToolCall call;
  call.tool_use_id = action.action_id;
  call.tool_name = std::string(name);
  call.category = std::string(category);
  call.input_json = std::move(input);
  return call;
}

// The execution id named in the first bytes of a log: the text between the
// first two double quotes after the quoted key.
std::optional<std::string> ExecutionIDOf(std::string_view head) {
  // A text search and not a JSON parse, because the prefix usually stops in the middle of the
  // document. With { "executionId" : "e-1" the search resumes after the key's closing quote,
  // passes the colon and spaces, and yields e-1.
  constexpr std::string_view kKey = "\"executionId\"";
  const size_t key = head.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  const size_t open = head.find('"', key + kKey.size());
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = head.find('"', open + 1);
  // An id cut off by the end of the prefix is dropped, since a shortened id would be indexed under
  // the wrong key.
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(head.substr(open + 1, close - open - 1));
}

}  // namespace

std::string kiroIDEWorkspaceHash(std::string_view directory) {
  // Half of the 64 digits. The path is hashed byte for byte, so a trailing slash would give
  // another folder name.
  return base::Sha256Hex(directory).substr(0, 32);
}

std::string kiroIDEFirstWorkspaceDirectory(const std::string& sessions_json) {
  base::Result<std::string> data = ReadDocument(sessions_json);
  if (!data.ok()) return "";
  JsonDoc doc;
  if (!doc.Parse(*data)) return "";
  TypedDecoder d;
  const JsonValue list = doc.Root();
  if (!list.IsArray()) return "";  // null, or not a list of entries
  std::string first;
  // A flag is needed because the first directory may itself be empty; testing first.empty() would
  // let the second entry take its place.
  bool is_first = true;
  for (JsonValue entry : list.Children()) {
    // Every entry is decoded: one bad entry fails the whole list.
    if (d.Record(entry, "sessions")) {
      // Read for their types alone; a title that is a number fails the list.
      for (std::string_view key : {"sessionId", "title", "dateCreated"}) d.String(entry, key);
      std::string directory = d.String(entry, "workspaceDirectory");
      if (is_first) first = std::move(directory);
    }
    // Cleared for a skipped entry too, so the next one never counts as the first.
    is_first = false;
  }
  return d.ok() ? first : "";
}

std::string kiroIDEExecLogDir(const std::string& document_path) {
  const std::string dir = base::DirName(document_path);
  const std::string directory = kiroIDEFirstWorkspaceDirectory(base::JoinPath(dir, "sessions.json"));
  if (directory.empty()) return "";
  // The document's folder is <root>/workspace-sessions/<folder>, so two steps up reach the root
  // that also holds the hash folders.
  const std::string root = base::DirName(base::DirName(dir));
  return base::JoinPath({root, kiroIDEWorkspaceHash(directory), kExecLogFolder});
}

std::optional<KiroIDEExecIndex> kiroIDEBuildExecIndex(const std::string& log_dir) {
  if (log_dir.empty()) return std::nullopt;
  // The sorted order decides which log wins when two name the same id.
  const auto entries = ReadDirSorted(log_dir);
  if (!entries) return std::nullopt;
  KiroIDEExecIndex index;
  char head[kIndexedPrefixBytes];
  for (const DirEntry& e : *entries) {
    if (e.IsDir() || e.name.starts_with('.')) continue;
    const std::string path = base::JoinPath(log_dir, e.name);
    base::UniqueFd fd = base::OpenRegularFd(path);
    if (!fd.valid()) continue;
    ssize_t n;
    do {
      n = ::read(fd.get(), head, sizeof head);
    } while (n < 0 && errno == EINTR);
    // An empty file or a failed read skips this log only; the rest are still indexed.
    if (n <= 0) continue;
    if (std::optional<std::string> id = ExecutionIDOf(std::string_view(head, static_cast<size_t>(n)))) {
      index[std::move(*id)] = path;  // a later name replaces an earlier one
    }
  }
  return index;
}

KiroIDEAssistantTurn kiroIDEResolveAssistant(const KiroIDEExecIndex* index, std::string_view execution_id) {
  KiroIDEAssistantTurn turn;
  if (execution_id.empty() || index == nullptr) return turn;
  const auto it = index->find(std::string(execution_id));
  if (it == index->end()) return turn;
  base::Result<std::string> data = ReadDocument(it->second);
  if (!data.ok()) return turn;
  JsonDoc doc;
  std::vector<ExecAction> actions;
  // The log is read again in full, so one that was indexed by its prefix can still fail here.
  if (!doc.Parse(*data) || !DecodeExecLog(doc.Root(), &actions)) return turn;
  for (const ExecAction& action : actions) {
    if (action.action_type == "say") {
      // Skipped before the separator is added, so an empty message leaves no stray blank lines.
      if (action.message.empty()) continue;
      if (!turn.text.empty()) turn.text += "\n\n";
      turn.text += action.message;
      continue;
    }
    // Tested after "say", which needs no file. An action type not handled below adds nothing to
    // the turn.
    if (action.file.empty()) continue;
    if (action.action_type == "create") {
      base::JsonWriter w;
      w.BeginObject();
      // An empty new file gives {"file": ...} with no content key.
      if (!action.modified_content.empty()) w.KV("content", action.modified_content);
      w.KV("file", action.file).EndObject();
      turn.tool_calls.push_back(FileCall(action, "Write", kCategoryWrite, w.Take()));
    } else if (action.action_type == "replace") {
      turn.tool_calls.push_back(
          FileCall(action, "Edit", kCategoryEdit,
                   kiroIDEComputeDiff(action.file, action.original_content, action.modified_content)));
    } else if (action.action_type == "readCode") {
      // Unlike "create", both content keys are written even when empty, and the tool name stays
      // "readCode" while the category is Read.
      base::JsonWriter w;
      w.BeginObject()
          .KV("file", action.file)
          .KV("originalContent", action.original_content)
          .KV("modifiedContent", action.modified_content)
          .EndObject();
      turn.tool_calls.push_back(FileCall(action, "readCode", kCategoryRead, w.Take()));
    }
  }
  return turn;
}

}  // namespace tarnwick::parser
