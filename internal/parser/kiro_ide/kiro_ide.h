// The Kiro IDE parser. Two layouts live side by side under Kiro IDE's agent
// storage folder (the root):
//
//   <root>/workspace-sessions/<folder>/sessions.json   the sessions of one
//   <root>/workspace-sessions/<folder>/<id>.json       workspace, one each
//   <root>/<workspace hash>/<name>.chat                 older chat files
//   <root>/<workspace hash>/414d1636299d2b9e4ce7e17fb11f63e9/   execution logs
//
// where the workspace hash is the first 32 hex digits of the SHA-256 of the
// workspace's directory path. A workspace session's assistant turns are
// rebuilt from their execution logs (what the agent said, and the files it
// created, replaced or read) when those exist.
//
// Every function reads files only and keeps no state between calls; parses
// of different files may run on any number of threads at once.
#ifndef TARNWICK_INTERNAL_PARSER_KIRO_IDE_KIRO_IDE_H_
#define TARNWICK_INTERNAL_PARSER_KIRO_IDE_KIRO_IDE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// Parses a Kiro IDE session: a path ending ".json" as a workspace-session
// document, any other as a chat file. The id is "kiro-ide:" plus the
// document's sessionId (else the file name less ".json"), or, for a chat
// file, "kiro-ide:<folder>:<file name less .chat>". File.Hash is left empty.
//
// nullopt (and no error) when the file does not exist, does not decode, or
// has no message with text. Errors: "stat %s: %w", "read %s: %w".
base::Result<std::optional<ParseResult>> ParseKiroIDESession(const std::string& path,
                                                             std::string_view machine);
base::Result<std::optional<ParseResult>> parseKiroIDENewFormat(const std::string& path,
                                                               std::string_view machine);
base::Result<std::optional<ParseResult>> parseKiroIDEChatFormat(const std::string& path,
                                                                std::string_view machine);

// A message's text: a JSON string trimmed, or the trimmed "text" of each
// {"type": "text"} part of an array, empty ones dropped, joined by "\n".
std::string kiroIDEExtractText(const JsonValue& content);

// Kiro's own prompts written as human messages of a chat file.
bool isKiroIDESystemMessage(std::string_view text);

// The project and working directory of a chat file: those of the workspace
// whose sessions.json names a directory that hashes to the chat file's
// folder name; ("unknown", "") when none does. Reads every sessions.json.
struct KiroIDEWorkspace {
  std::string project = "unknown";
  std::string cwd;
};
KiroIDEWorkspace kiroIDEProjectAndCwdFromPath(const std::string& chat_path);

// The first 32 lower-case hex digits of the SHA-256 of a directory path.
std::string kiroIDEWorkspaceHash(std::string_view directory);

// The workspaceDirectory of the first entry of a sessions.json; "" when the
// file cannot be read, does not decode as a list of entries, or is empty.
std::string kiroIDEFirstWorkspaceDirectory(const std::string& sessions_json);

// ---- Execution logs ----

// The execution-log folder of the workspace of a workspace-session document,
// from the first entry of the sessions.json beside it; "" when that cannot be
// read or names no directory.
std::string kiroIDEExecLogDir(const std::string& document_path);

// Execution id -> path of its log file, for one workspace. Built from the
// first 1,024 bytes of each file (a later name wins an id); nullopt when the
// folder is "" or cannot be listed. Reads at most 1,024 bytes per file.
using KiroIDEExecIndex = std::unordered_map<std::string, std::string>;
std::optional<KiroIDEExecIndex> kiroIDEBuildExecIndex(const std::string& log_dir);

// The text and tool calls of an assistant turn rebuilt from its execution
// log: "say" messages joined by a blank line, and a call per "create"
// (Write), "replace" (Edit, with a line diff) and "readCode" (Read) of a
// file. Empty when the id is "", `index` is null or has no such id, or the
// log cannot be read or decoded.
struct KiroIDEAssistantTurn {
  std::string text;
  std::vector<ParsedToolCall> tool_calls;
};
KiroIDEAssistantTurn kiroIDEResolveAssistant(const KiroIDEExecIndex* index, std::string_view execution_id);

// The input of a file replacement: {"diff": <unified diff>, "file": <file>},
// or {"file": <file>} when the contents are equal, both empty, or the diff
// cannot be made (either side over kMaxDiffSideBytes or kMaxDiffSideLines).
std::string kiroIDEComputeDiff(std::string_view file, std::string_view before, std::string_view after);

// Bounds of one side of a diff, so that one regenerated file cannot stall a
// sync: larger sides are not compared.
inline constexpr size_t kMaxDiffSideBytes = size_t{1} << 20;
inline constexpr size_t kMaxDiffSideLines = 10000;

// The lines of a content for diffing: each keeps its "\n", and the last
// piece gains one ("a\n" gives "a\n" and "\n"; "" gives "\n").
std::vector<std::string_view> kiroIDEDiffLines(std::string_view content, std::string* storage);

// A unified diff of two line lists (each line ending in "\n"): "--- <from>",
// "+++ <to>" without dates, hunks with `context` lines of context and ranges
// "N" for one line, "N,0" (the line before) for none. "" when the lists are
// equal or the diff cannot be made.
std::string unifiedDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                        std::string_view from_file, std::string_view to_file, size_t context);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_KIRO_IDE_KIRO_IDE_H_
