/*
 * Finds the directory in which a session is to be resumed, and for cursor sessions the workspace
 * to open as well. Recorded directories are tried before guessed ones, and a directory counts only
 * if it exists at the time of the call; an empty string means none was found. A cursor workspace
 * is read back from the transcript's folder name, where "-" stands between the parts of a path. As
 * that can fit several real directories, the name is matched against the file system from the root
 * down, and a hint, usually the last working directory in the transcript, settles ties.
 */
#include "internal/server/local/session_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>

#include "internal/base/fd.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"
#include "internal/base/utf8.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/project.h"

namespace tarnwick::server {

namespace {

// The pieces of `text` between any of `separators`, empty pieces dropped.
std::vector<std::string_view> Tokens(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Runs one step past the end so that the last piece is taken too. "a--b" split at "-" gives "a"
  // and "b". The pieces point into `text`, which must outlive them.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Empty unless isDir holds; else the cleaned path, links resolved when the
// resolved path is still a directory.
std::string normalizeCursorDir(const std::string& path) {
  if (!isDir(path)) return "";
  std::string cleaned = base::CleanPath(path);
  char resolved[PATH_MAX];
  // When the links cannot be resolved, the cleaned path is still a usable answer.
  if (::realpath(cleaned.c_str(), resolved) != nullptr && isDir(resolved)) return resolved;
  return cleaned;
}

// A child directory that fits the next tokens: `consumed` is how many of them its name uses up,
// `hinted` whether the hint is this directory or lies below it.
struct PathMatch {
  std::string name;
  std::string path;
  size_t consumed = 0;
  bool hinted = false;
};

// The child directories of `dir` whose name tokens begin the remaining
// encoded tokens, in search order.
std::vector<PathMatch> matchCursorPathComponents(const std::string& dir,
                                                 std::span<const std::string_view> tokens,
                                                 const std::string& hint) {
  std::vector<PathMatch> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = base::JoinPath(dir, name);
    if (!isDir(path)) continue;
    // Directory names are also split at "." and "_", so a folder "my_app.web" fits the encoded
    // tokens my, app, web.
    std::vector<std::string_view> own = Tokens(name, "-._");
    // A name made of separators alone would use up no token, and the search could then descend
    // without getting nearer its end. The length test also keeps the comparison below within
    // `tokens`.
    if (own.empty() || own.size() > tokens.size()) continue;
    if (!std::equal(own.begin(), own.end(), tokens.begin())) continue;
    bool hinted = cursorPathContainsHint(path, hint);
    out.push_back(PathMatch{std::move(name), std::move(path), own.size(), hinted});
  }
  ::closedir(d);
  // Directories leading to the hint come first, then those using more tokens, then by name, so the
  // result does not depend on readdir's order. For the tokens foo, bar, "foo-bar" is tried before
  // "foo".
  std::sort(out.begin(), out.end(), [](const PathMatch& a, const PathMatch& b) {
    if (a.hinted != b.hinted) return a.hinted;
    if (a.consumed != b.consumed) return a.consumed > b.consumed;
    return a.name < b.name;
  });
  return out;
}

// Depth-first: appends every directory that consumes all tokens, until
// `limit` results are held.
void collectCursorPathMatches(const std::string& dir, std::span<const std::string_view> tokens,
                              const std::string& hint, int limit, std::vector<std::string>* results) {
  // A limit below 1 means no limit.
  auto full = [&] { return limit >= 1 && results->size() >= static_cast<size_t>(limit); };
  if (full()) return;
  if (tokens.empty()) {
    if (isDir(dir)) results->push_back(dir);
    return;
  }
  for (const PathMatch& m : matchCursorPathComponents(dir, tokens, hint)) {
    // Each match uses at least one token, so the depth is bounded by their number. A branch that
    // runs out of fitting directories adds nothing, and the next match is tried.
    collectCursorPathMatches(m.path, tokens.subspan(m.consumed), hint, limit, results);
    if (full()) return;
  }
}

// The decoded directory and whether a second decoding exists.
std::pair<std::string, bool> resolveCursorProjectDirName(std::string_view name) {
  // Two results are enough to tell that the name is ambiguous, so the search stops there.
  std::vector<std::string> matches = resolveCursorProjectDirNameMatches(name, "", 2);
  if (matches.empty()) return {"", false};
  return {matches[0], matches.size() > 1};
}

// The decoding that leads to `hint`, or "".
std::string resolveCursorProjectDirNameHint(std::string_view name, const std::string& hint) {
  std::vector<std::string> matches = resolveCursorProjectDirNameMatches(name, hint, 1);
  if (matches.empty()) return "";
  const std::string normalized_hint = normalizeCursorDir(hint);
  // The one result need not lead to the hint: when no fitting directory does, the search still
  // returns another, which is refused here. A hint that is no existing directory cannot have
  // steered the search, and the first match is then taken.
  if (normalized_hint.empty() || cursorPathContainsHint(normalizeCursorDir(matches[0]), normalized_hint)) {
    return matches[0];
  }
  return "";
}

// The session's workspace directory: the decoded transcript folder, or its
// project directory when the decoding gives nothing or stays ambiguous.
std::string resolveCursorWorkspaceDirWithHint(const db::Session& session,
                                              const std::function<std::string()>& hint_source) {
  // The fallback at each step below where decoding fails; it is itself empty when the project is
  // not an existing directory.
  const std::string project_dir = normalizeCursorDir(session.project);
  if (!session.file_path.has_value() || session.file_path->empty()) return project_dir;
  const std::string encoded = cursorProjectDirNameFromTranscriptPath(*session.file_path);
  if (encoded.empty()) return project_dir;
  auto [first, ambiguous] = resolveCursorProjectDirName(encoded);
  const std::string candidate = normalizeCursorDir(first);
  if (candidate.empty()) return project_dir;
  if (!ambiguous) return candidate;
  // Asked for only now, because the source may have to read the whole transcript, which an
  // unambiguous name does not need.
  std::string hint = hint_source();
  if (hint.empty()) hint = project_dir;
  if (!hint.empty()) {
    std::string hinted = normalizeCursorDir(resolveCursorProjectDirNameHint(encoded, hint));
    if (!hinted.empty()) return hinted;
  }
  return project_dir;
}

std::string cursorLastWorkingDir(const db::Session& session) {
  if (session.agent != "cursor" || !session.file_path.has_value() || session.file_path->empty()) return "";
  return readCursorLastWorkingDir(*session.file_path);
}

}  // namespace

bool isDir(const std::string& path) {
  // A relative path would be looked up from the server's own directory, which says nothing about
  // the session. stat follows links, so a link to a directory counts as one.
  if (!base::IsAbsPath(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first existing directory wins: the stored cwd, the one recorded in the session's file, the
// cursor workspace, then the project. The stored value comes first, which also saves reading the
// file.
std::string resolveSessionDir(const db::Session& session) {
  if (session.cwd.has_value() && isDir(*session.cwd)) return *session.cwd;
  if (session.file_path.has_value() && !session.file_path->empty()) {
    std::string recorded = parser::ExtractSessionCwd(*session.file_path);
    if (isDir(recorded)) return recorded;
  }
  if (session.agent == "cursor") {
    std::string workspace =
        resolveCursorWorkspaceDirWithHint(session, [&session] { return cursorLastWorkingDir(session); });
    if (!workspace.empty()) return workspace;
  }
  if (isDir(session.project)) return session.project;
  return "";
}

// Returns the directory to start in and the workspace; the latter is empty for agents other than
// cursor. The transcript is read once, and its last directory serves both as hint and as start
// directory. Each of the two stands in for the other when one is missing, so both are empty only
// if neither was found.
std::pair<std::string, std::string> resolveResumePaths(const db::Session& session) {
  if (session.agent != "cursor") return {resolveSessionDir(session), ""};
  const std::string last = session.file_path.has_value() && !session.file_path->empty()
                               ? readCursorLastWorkingDir(*session.file_path)
                               : std::string();
  std::string workspace = resolveCursorWorkspaceDirWithHint(session, [&last] { return last; });
  if (workspace.empty()) workspace = last;
  return {last.empty() ? workspace : last, workspace};
}

// Reads the whole transcript, as a later entry replaces an earlier one. Directories that no longer
// exist are passed over, so the result is the last one still there. A file that cannot be opened
// gives "".
std::string readCursorLastWorkingDir(const std::string& path) {
  const base::UniqueFd fd = base::OpenRegularFd(path);
  if (!fd.valid()) return "";
  std::string last;
  parser::LineReader reader(fd.get());
  std::string_view line;
  while (reader.Next(&line)) {
    // Cheap test first: only lines that name a working directory matter.
    if (line.find("working_directory") == std::string_view::npos) continue;
    nlohmann::json doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a malformed line gives a discarded value, which is no object and is
    // skipped here like other unexpected shapes.
    if (!doc.is_object()) continue;
    auto message = doc.find("message");
    if (message == doc.end() || !message->is_object()) continue;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) continue;
    for (const nlohmann::json& block : *content) {
      if (!block.is_object()) continue;
      auto type = block.find("type");
      if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "tool_use")
        continue;
      for (const char* key : {"input", "parameters"}) {
        auto holder = block.find(key);
        if (holder == block.end() || !holder->is_object()) continue;
        auto wd = holder->find("working_directory");
        if (wd == holder->end() || !wd->is_string()) continue;
        std::string dir = normalizeCursorDir(wd->get<std::string>());
        if (!dir.empty()) last = std::move(dir);
      }
    }
  }
  return last;
}

// Climbs from the file to the nearest folder called "agent-transcripts" and returns the name of
// that folder's parent: "/x/srv-app/agent-transcripts/1/a.jsonl" gives "srv-app". Returns "" when
// the top is reached without finding one.
std::string cursorProjectDirNameFromTranscriptPath(const std::string& path) {
  std::string dir = base::DirName(base::CleanPath(path));
  for (;;) {
    const std::string last = base::BaseName(dir);
    if (last == "." || last == "/") return "";
    const std::string parent = base::DirName(dir);
    if (last == "agent-transcripts") {
      const std::string name = base::BaseName(parent);
      return name == "." || name == "/" ? "" : name;
    }
    if (parent == dir) return "";
    dir = parent;
  }
}

// Lists the existing directories that the encoded name can stand for, best first. "srv-my-app" may
// give both /srv/my-app and /srv/my/app if both exist.
std::vector<std::string> resolveCursorProjectDirNameMatches(std::string_view name, const std::string& hint,
                                                            int limit) {
  name = base::TrimSpace(name);
  std::vector<std::string> results;
  if (name.empty()) return results;
  const std::vector<std::string_view> tokens = Tokens(name, "-");
  if (tokens.empty()) return results;
  // No drive letters here: every encoded name starts at the root.
  collectCursorPathMatches("/", tokens, normalizeCursorDir(hint), limit, &results);
  return results;
}

bool cursorPathContainsHint(const std::string& path, const std::string& hint) {
  if (path.empty() || hint.empty()) return false;
  std::optional<std::string> rel = base::RelPath(path, hint);
  if (!rel.has_value()) return false;
  // True when the hint is `path` itself or lies below it: for /srv/app, the hint /srv/app/web
  // gives "web" and passes, /srv/lib gives "../lib" and does not. Testing for "../" with its slash
  // lets a folder whose name merely begins with two dots pass.
  return *rel != ".." && !rel->starts_with("../");
}

}  // namespace tarnwick::server
