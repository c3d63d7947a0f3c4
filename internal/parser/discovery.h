// Discovery and lookup of the file-based agents' session files.
//
// Every agent's discover function takes one root directory and returns the
// agent's session files below it (DiscoveredFile, sorted by path in ascending
// byte order); its find function takes a root and a raw session id (the id
// without the agent's prefix) and returns the path of that session's file, or
// "" when the session is not under that root.
//
// Contract shared by all functions here:
//   - Nothing is ever written, and nothing fails or logs: what cannot be
//     listed, read or resolved contributes nothing.
//   - Directory listings are taken in name order.
//   - A find function checks the session id before it touches the disk and
//     refuses any id that could name a path outside its root (see
//     isValidSessionID).
//
// All functions keep no state between calls and may run on any number of
// threads at once.
#ifndef TARNWICK_INTERNAL_PARSER_DISCOVERY_H_
#define TARNWICK_INTERNAL_PARSER_DISCOVERY_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/parser/registry.h"

namespace tarnwick::parser {

// ---- Shared tests -----------------------------------------------------------

// A raw session id is acceptable when it is not empty and consists only of
// ASCII letters, digits, '-' and '_' (so it can never be ".." or hold a
// separator).
bool isValidSessionID(std::string_view id);

// The path's own metadata (links not followed) says regular file.
bool IsRegularFile(const std::string& path);

// Not empty, and every rune is a decimal digit (Unicode Nd).
bool IsDigits(std::string_view text);

// `path` lies strictly below `root` (textually, after cleaning both).
bool isContainedIn(std::string_view path, std::string_view root);

// "s3://" (scheme in any case) followed by a non-empty bucket.
bool IsS3URI(std::string_view text);

// ---- Claude Code and Codex --------------------------------------------------

// <root>/<project>/*.jsonl (not "agent-*") and
// <root>/<project>/<session>/subagents/agent-*.jsonl; Project = the project
// directory's name.
std::vector<DiscoveredFile> DiscoverClaudeProjects(std::string_view root);
std::string FindClaudeSourceFile(std::string_view root, std::string_view id);

// Rollouts at the top level and in year/month/day directories, one per
// session UUID (a day-directory copy wins).
std::vector<DiscoveredFile> DiscoverCodexSessions(std::string_view root);
std::string FindCodexSourceFile(std::string_view root, std::string_view id);
// The session UUID at the end of a rollout file name, or "".
std::string extractUUIDFromRollout(std::string_view name);

// ---- Other file-based agents ------------------------------------------------

// The chats directly in tmp/<project dir>/chats: "session-*.json" documents
// and "session-*.jsonl" logs, a document left out when its log of the same
// name lies beside it (the chat moved into the log). Sub-agent chats in
// folders below chats/ are not listed.
std::vector<DiscoveredFile> DiscoverGeminiSessions(std::string_view root);
// The listed chat whose name holds the id's first 8 characters and whose
// "sessionId" is the id (read from a log's first line only).
std::string FindGeminiSourceFile(std::string_view root, std::string_view id);
// Directory name below "tmp" (a path hash or short name) -> project name.
using GeminiProjectMap = std::map<std::string, std::string>;
GeminiProjectMap BuildGeminiProjectMap(std::string_view root);
std::string ResolveGeminiProject(std::string_view name, const GeminiProjectMap& map);
std::string geminiPathHash(std::string_view path);

std::vector<DiscoveredFile> DiscoverCursorSessions(std::string_view root);
std::string FindCursorSourceFile(std::string_view root, std::string_view id);
// The project name encoded in a Cursor project directory name (the working
// directory with separators turned into '-'). "" only for "".
std::string DecodeCursorProjectDir(std::string_view name);

bool isValidAmpThreadID(std::string_view id);
bool IsAmpThreadFileName(std::string_view name);
std::vector<DiscoveredFile> DiscoverAmpSessions(std::string_view root);
std::string FindAmpSourceFile(std::string_view root, std::string_view id);

std::vector<DiscoveredFile> DiscoverCopilotSessions(std::string_view root);
std::string FindCopilotSourceFile(std::string_view root, std::string_view id);

// The file's first non-blank line is a JSON object whose "type" is "session".
bool IsPiSessionFile(const std::string& path);
std::vector<DiscoveredFile> DiscoverPiSessions(std::string_view root);
std::string FindPiSourceFile(std::string_view root, std::string_view id);

std::vector<DiscoveredFile> DiscoverVSCodeCopilotSessions(std::string_view root);
std::string FindVSCodeCopilotSourceFile(std::string_view root, std::string_view id);
// The workspace folder's name from <dir>/workspace.json, or "".
std::string ReadVSCodeWorkspaceManifest(std::string_view dir);

// Live "<id>.jsonl" files and archived "<id>.jsonl.deleted.<time>",
// "<id>.jsonl.reset.<time>", "<id>.jsonl.full.bak" copies.
bool IsOpenClawSessionFile(std::string_view name);
std::string OpenClawSessionID(std::string_view name);
std::vector<DiscoveredFile> DiscoverOpenClawSessions(std::string_view root);
// `id` is "<agent id>:<session id>".
std::string FindOpenClawSourceFile(std::string_view root, std::string_view id);

std::vector<DiscoveredFile> DiscoverIflowProjects(std::string_view root);
std::string FindIflowSourceFile(std::string_view root, std::string_view id);

std::vector<DiscoveredFile> DiscoverZencoderSessions(std::string_view root);
std::string FindZencoderSourceFile(std::string_view root, std::string_view id);

std::vector<DiscoveredFile> DiscoverKimiSessions(std::string_view root);
// `id` is "<project directory>:<session directory>".
std::string FindKimiSourceFile(std::string_view root, std::string_view id);

std::vector<DiscoveredFile> DiscoverKiroSessions(std::string_view root);
std::string FindKiroSourceFile(std::string_view root, std::string_view id);

std::vector<DiscoveredFile> DiscoverKiroIDESessions(std::string_view root);
// `id` is "<workspace>:<session>" for a .chat file, else a workspace session id.
std::string FindKiroIDESourceFile(std::string_view root, std::string_view id);

// "<id>.json" conversation files (not their history files or backups).
bool IsCortexSessionFile(std::string_view name);
std::vector<DiscoveredFile> DiscoverCortexSessions(std::string_view root);
std::string FindCortexSourceFile(std::string_view root, std::string_view id);

std::vector<DiscoveredFile> DiscoverHermesSessions(std::string_view root);
std::string FindHermesSourceFile(std::string_view root, std::string_view id);

std::vector<DiscoveredFile> DiscoverPositronSessions(std::string_view root);
std::string FindPositronSourceFile(std::string_view root, std::string_view id);

std::vector<DiscoveredFile> DiscoverFactorySessions(std::string_view root);
std::string FindFactorySourceFile(std::string_view root, std::string_view id);

std::vector<DiscoveredFile> DiscoverCoworkSessions(std::string_view root);
std::string FindCoworkSourceFile(std::string_view root, std::string_view id);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_DISCOVERY_H_
