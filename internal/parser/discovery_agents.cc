// Discover and find functions of Gemini CLI, Cursor, Amp, Copilot CLI, Pi,
// VS Code Copilot, OpenClaw and iFlow.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/paths.h"
#include "internal/base/regular_file.h"
#include "internal/base/utf8.h"
#include "internal/parser/discovery.h"
#include "internal/parser/discovery_internal.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/project.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {
namespace {

// Gives project names one spelling: "my-app" becomes "my_app". Both the Gemini and the Cursor name
// decoding go through it, so the two agents report a like-named folder alike.
std::string ReplaceDashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

// The name without its last extension (the text from the last '.').
std::string_view StemOf(std::string_view name) {
  // Only the last extension goes: "a.b.jsonl" gives "a.b", a name without a dot comes back whole,
  // and ".txt" gives an empty stem. The result is a view into the argument, so it must not outlive
  // the name it came from.
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// Accepts both letter cases. Empty text passes, since no character fails the test, so a caller
// that needs a certain length must check it as well, as ResolveGeminiProject does.
bool IsHexText(std::string_view s) {
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

// ---- Gemini CLI -------------------------------------------------------------

namespace {

// Adds path -> project entries (and short name -> project) for every path, the
// smaller path first; a key already present keeps its project.
void addProjectPaths(GeminiProjectMap* map, const std::map<std::string, std::string>& paths) {
  for (const auto& [path, short_name] : paths) {  // std::map: ascending byte order
    // No branch is known here, hence the empty second argument. A path that yields no project
    // still gets an entry, as "unknown".
    std::string project = ExtractProjectFromCwdWithBranch(path, "");
    if (project.empty()) project = "unknown";
    // emplace leaves an existing key alone, which is what gives the first path its precedence. If
    // "/a/x" and "/b/y" both carry the short name "app", "app" stays tied to the project of
    // "/a/x", while each path keeps its own hash entry.
    map->emplace(geminiPathHash(path), project);
    if (!short_name.empty()) map->emplace(short_name, project);
  }
}

// The root object of a small JSON file, parsed into `doc`; false when the file
// cannot be read or is not a JSON object.
bool ReadJsonObject(const std::string& path, JsonDoc* doc) {
  // The tests run left to right: the text is dereferenced only after the read succeeded, and the
  // root is inspected only after a successful parse. `doc` is meaningful to the caller only when
  // the result is true.
  const std::optional<std::string> text = ReadWholeFile(path);
  return text && doc->Parse(*text) && doc->Root().IsObject();
}

// A chat log names its session on its first line; only that line is read.
bool ReadFirstLineObject(const std::string& path, JsonDoc* doc) {
  // The descriptor is declared before the reader and so is closed after the reader is gone; the
  // reader works on the raw number and must not outlive it.
  const base::UniqueFd fd = base::OpenRegularFd(path);
  if (!fd.valid()) return false;
  LineReader reader(fd.get());
  std::string_view line;
  return reader.Next(&line) && doc->Parse(line) && doc->Root().IsObject();
}

// The deciding test of FindGeminiSourceFile. A file name holds just the start of an id, so two
// sessions can share it; the whole "sessionId" must therefore equal the id. An unreadable file, a
// missing member or a non-string value counts as no match.
bool confirmGeminiSessionID(const std::string& path, std::string_view id) {
  JsonDoc doc;
  const bool read = path.ends_with(".jsonl") ? ReadFirstLineObject(path, &doc) : ReadJsonObject(path, &doc);
  if (!read) return false;
  const JsonValue session_id = doc.Root().Member("sessionId");
  return session_id.IsString() && session_id.Str() == id;
}

// The chat files of one chats directory: "session-*.json" documents and
// "session-*.jsonl" logs. Gemini CLI migrates a resumed document into a log
// of the same name beside it; the log then holds the whole chat, so the
// document is left out and two files never feed one session.
std::vector<std::string> geminiChatNames(const std::vector<DirEntry>& listing) {
  // The views point at names inside `listing`, so nothing is copied; the listing has to stay
  // unchanged while the set is in use. Directories are skipped, so a folder called
  // "session-a.jsonl" does not hide the document "session-a.json".
  std::set<std::string_view> logs;
  for (const DirEntry& f : listing) {
    if (!f.IsDir() && f.name.starts_with("session-") && f.name.ends_with(".jsonl")) logs.insert(f.name);
  }
  std::vector<std::string> out;
  for (const DirEntry& f : listing) {
    if (f.IsDir() || !f.name.starts_with("session-")) continue;
    const bool log = f.name.ends_with(".jsonl");
    // Appending "l" turns a document's name into that of its log: "session-a.json" is looked up as
    // "session-a.jsonl". Logs are collected in the pass before this one, so the outcome does not
    // depend on which of the two is listed first.
    if (!log && !(f.name.ends_with(".json") && !logs.contains(f.name + "l"))) continue;
    out.push_back(f.name);
  }
  return out;
}

}  // namespace

// SHA-256 in hex takes 64 characters, the length by which ResolveGeminiProject recognizes a hashed
// directory name.
std::string geminiPathHash(std::string_view path) { return base::Sha256Hex(path); }

GeminiProjectMap BuildGeminiProjectMap(std::string_view root_view) {
  GeminiProjectMap map;
  const std::string root(root_view);
  if (root.empty()) return map;
  JsonDoc doc;
  // projects.json is merged before trustedFolders.json, and addProjectPaths never overwrites, so a
  // path named in both keeps what projects.json gave it. A file that is missing or is not a JSON
  // object is passed over without affecting the other one.
  if (ReadJsonObject(base::JoinPath(root, "projects.json"), &doc)) {
    const JsonValue projects = doc.Root().Member("projects");
    std::map<std::string, std::string> paths;
    // An absent or null member is an acceptable shape. Any other non-object, or one non-string
    // value among the entries, drops the whole member: entries are gathered in `paths` and reach
    // the map only after the loop, so a half-read list is never merged.
    bool shaped = projects.IsObject() || projects.IsNull() || !projects.Exists();
    for (JsonValue v : projects.Children()) {
      if (!v.IsString()) {
        shaped = false;
        break;
      }
      paths[std::string(v.Key())] = std::string(v.Str());  // a repeated key: the later one wins
    }
    if (shaped) addProjectPaths(&map, paths);
  }
  if (ReadJsonObject(base::JoinPath(root, "trustedFolders.json"), &doc)) {
    const JsonValue folders = doc.Root().Member("trustedFolders");
    std::map<std::string, std::string> paths;
    bool shaped = folders.IsArray() || folders.IsNull() || !folders.Exists();
    for (JsonValue v : folders.Children()) {
      if (!v.IsString()) {
        shaped = false;
        break;
      }
      // Trusted folders carry no short name. The empty string makes addProjectPaths add the hash
      // key alone.
      paths.emplace(std::string(v.Str()), "");
    }
    if (shaped) addProjectPaths(&map, paths);
  }
  return map;
}

std::string ResolveGeminiProject(std::string_view name, const GeminiProjectMap& map) {
  // The map comes first because it can explain both hashes and short names. Without an entry, a
  // name such as "my-app" is taken as readable and becomes "my_app"; a name of 64 hex digits tells
  // a reader nothing and falls through to "unknown".
  if (auto it = map.find(std::string(name)); it != map.end() && !it->second.empty()) return it->second;
  if (name.size() != 64 || !IsHexText(name)) return ReplaceDashes(name);
  return "unknown";  // a path hash that no project file explains
}

std::vector<DiscoveredFile> DiscoverGeminiSessions(std::string_view root_view) {
  std::vector<DiscoveredFile> out;
  const std::string root(root_view);
  if (root.empty()) return out;
  const std::string tmp = base::JoinPath(root, "tmp");
  const auto dirs = ReadDirSorted(tmp);
  if (!dirs) return out;
  // Built once for all directories, and only after tmp could be listed, so a root without chats
  // does not cost the reading of the two project files.
  const GeminiProjectMap map = BuildGeminiProjectMap(root);
  for (const DirEntry& dir : *dirs) {
    if (!isDirOrSymlink(dir, tmp)) continue;
    const std::string chats = base::JoinPath({tmp, dir.name, "chats"});
    const auto files = ReadDirSorted(chats);
    if (!files) continue;
    const std::string project = ResolveGeminiProject(dir.name, map);
    for (const std::string& name : geminiChatNames(*files)) {
      out.push_back(LocalFile(base::JoinPath(chats, name), project, kAgentGemini));
    }
  }
  SortDiscovered(&out);
  return out;
}

std::string FindGeminiSourceFile(std::string_view root_view, std::string_view id) {
  // The search needs eight characters for its name test, so a shorter id is refused even when it
  // is otherwise valid.
  if (root_view.empty() || !isValidSessionID(id) || id.size() < 8) return "";
  const std::string root(root_view);
  const std::string_view needle = id.substr(0, 8);
  const std::string tmp = base::JoinPath(root, "tmp");
  const auto dirs = ReadDirSorted(tmp);
  if (!dirs) return "";
  for (const DirEntry& dir : *dirs) {
    if (!isDirOrSymlink(dir, tmp)) continue;
    const std::string chats = base::JoinPath({tmp, dir.name, "chats"});
    const auto files = ReadDirSorted(chats);
    if (!files) continue;
    for (const std::string& name : geminiChatNames(*files)) {
      // A cheap filter on the name, so that only likely files are opened and parsed. The needle
      // may stand anywhere in the name, and a hit proves nothing until confirmGeminiSessionID has
      // read the file. The first confirmed file in listing order is returned.
      if (name.find(needle) == std::string::npos) continue;
      std::string path = base::JoinPath(chats, name);
      if (confirmGeminiSessionID(path, id)) return path;
    }
  }
  return "";
}

// ---- Cursor -------------------------------------------------------------------

namespace {

// Records `path` under the name's stem unless a transcript of that stem is
// already recorded; a ".jsonl" transcript replaces a recorded ".txt" one.
void cursorAddSeen(std::map<std::string, std::string>* seen, std::string_view name, std::string path) {
  // try_emplace receives a copy of `path`, which leaves the original intact for the replacement on
  // the next line. The replacement works one way: once a ".jsonl" is recorded, neither a ".txt"
  // nor another ".jsonl" of that stem displaces it.
  auto [it, inserted] = seen->try_emplace(std::string(StemOf(name)), path);
  if (!inserted && it->second.ends_with(".txt") && name.ends_with(".jsonl")) it->second = std::move(path);
}

bool IsTranscriptName(std::string_view name) { return name.ends_with(".txt") || name.ends_with(".jsonl"); }

}  // namespace

std::string DecodeCursorProjectDir(std::string_view name) {
  if (name.empty()) return "";
  // The encoding is lossy: a dash may have been a separator or part of a folder name. The name is
  // split at every dash, and the parts are then searched for a well-known parent folder. Empty
  // parts are kept, so positions still correspond to the text.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dash = name.find('-', start);
    if (dash == std::string_view::npos) {
      parts.push_back(name.substr(start));
      break;
    }
    parts.push_back(name.substr(start, dash - start));
    start = dash + 1;
  }
  const size_t n = parts.size();
  size_t start = 0;
  bool search = false;
  if (n >= 3 && (parts[0] == "Users" || parts[0] == "home")) {
    // Skips the home directory and the user name, so that a user called "work" is not mistaken for
    // a marker: "home-work-src-app" is searched from "src" and gives "app".
    start = 2;
    search = true;
  } else if (n > 3 && parts[0].size() == 1 && parts[1] == "Users") {
    // The same layout behind a one-letter drive: in "C-Users-me-repos-app" the search starts at
    // "repos" and gives "app".
    start = 3;
    search = true;
  }
  if (search) {
    static constexpr std::string_view kFirst[] = {"Documents", "Code", "projects", "repos"};
    static constexpr std::string_view kSecond[] = {"code", "src", "work", "dev"};
    // The first group is tried over all parts before the second gets a turn, so its markers win
    // even further right: "home-me-code-projects-x" gives "x", not "projects_x". Within a group
    // the leftmost hit wins. The bound i + 1 < n means a marker in last place does not count, as
    // nothing would follow it.
    for (const auto* markers : {&kFirst, &kSecond}) {
      for (size_t i = start; i + 1 < n; ++i) {
        bool hit = false;
        for (std::string_view m : *markers) hit = hit || parts[i] == m;
        if (!hit) continue;
        // Parts after the marker, joined again: the text after its dash.
        const size_t offset = static_cast<size_t>(parts[i + 1].data() - name.data());
        // Taking the tail of the original text keeps dashes that belong to the project name:
        // "Users-me-Code-my-app" has "my" after the marker, so the tail is "my-app" and the result
        // "my_app". An empty tail, after a trailing dash, lets the search go on.
        const std::string_view rest = name.substr(offset);
        if (!rest.empty()) return ReplaceDashes(rest);
      }
    }
  }
  if (n < 2) return ReplaceDashes(name);
  // Without a usable marker the last two parts serve as the name, since one part alone may be only
  // half of it: "opt-data-my-tool" gives "my_tool".
  return std::string(parts[n - 2]) + "_" + std::string(parts[n - 1]);
}

std::vector<DiscoveredFile> DiscoverCursorSessions(std::string_view root_view) {
  std::vector<DiscoveredFile> out;
  const std::string root(root_view);
  if (root.empty()) return out;
  // The root is resolved too, because the transcripts directories are compared in resolved form.
  // Were the root reached through a link and compared as given, every directory below it would
  // seem to lie outside.
  const std::optional<std::string> real_root = ResolveSymlinks(root);
  if (!real_root) return out;
  const auto projects = ReadDirSorted(root);
  if (!projects) return out;
  for (const DirEntry& p : *projects) {
    if (!p.IsDir()) continue;
    const std::string transcripts = base::JoinPath({root, p.name, "agent-transcripts"});
    // A transcripts directory that links out of the root is not ours to read.
    const std::optional<std::string> resolved = ResolveSymlinks(transcripts);
    if (!resolved || !isContainedIn(*resolved, *real_root)) continue;
    const auto listing = ReadDirSorted(transcripts);
    if (!listing) continue;
    std::string project = DecodeCursorProjectDir(p.name);
    if (project.empty()) project = "unknown";
    // One map per project: copies of a session within a project collapse to one file, while the
    // same stem in two projects yields two entries.
    std::map<std::string, std::string> seen;
    for (const DirEntry& e : *listing) {
      if (e.IsDir()) {
        const std::string session_dir = base::JoinPath(transcripts, e.name);
        const auto files = ReadDirSorted(session_dir);
        if (!files) continue;
        for (const DirEntry& f : *files) {
          // In a session's own directory only a transcript named after that directory counts:
          // "abc/abc.jsonl" is taken, "abc/notes.txt" is not.
          if (f.IsDir() || !IsTranscriptName(f.name) || StemOf(f.name) != e.name) continue;
          std::string path = base::JoinPath(session_dir, f.name);
          if (IsRegularFile(path)) cursorAddSeen(&seen, f.name, std::move(path));
        }
        continue;
      }
      if (!IsTranscriptName(e.name)) continue;
      std::string path = base::JoinPath(transcripts, e.name);
      // Nested and flat transcripts share `seen`. The directory "abc" is listed before
      // "abc.jsonl", so the nested copy is recorded first and stays, unless it is a ".txt" and the
      // flat one a ".jsonl". FindCursorSourceFile tries its candidates in the matching order.
      if (IsRegularFile(path)) cursorAddSeen(&seen, e.name, std::move(path));
    }
    for (auto& [stem, path] : seen) out.push_back(LocalFile(std::move(path), project, kAgentCursor));
  }
  SortDiscovered(&out);
  return out;
}

std::string FindCursorSourceFile(std::string_view root_view, std::string_view id) {
  if (root_view.empty() || !isValidSessionID(id)) return "";
  const std::string root(root_view);
  const auto projects = ReadDirSorted(root);
  if (!projects) return "";
  const std::optional<std::string> real_root = ResolveSymlinks(root);
  if (!real_root) return "";
  const std::string sid(id);
  // The extension is the outer loop, so a ".jsonl" in any project is preferred to a ".txt" in an
  // earlier one. Within a project the nested file is tried before the flat one.
  for (std::string_view ext : {".jsonl", ".txt"}) {
    for (const DirEntry& p : *projects) {
      if (!p.IsDir()) continue;
      const std::string transcripts = base::JoinPath({root, p.name, "agent-transcripts"});
      const std::string file = sid + std::string(ext);
      for (const std::string& candidate :
           {base::JoinPath({transcripts, sid, file}), base::JoinPath(transcripts, file)}) {
        if (!IsRegularFile(candidate)) continue;
        const std::optional<std::string> resolved = ResolveSymlinks(candidate);
        if (!resolved) continue;
        const std::optional<std::string> rel = base::RelPath(*real_root, *resolved);
        // A relative path that climbs means that links lead the file out of the root, so it is
        // passed over and the search continues. Testing for "../" rather than ".." alone still
        // admits a name such as "..notes". The path returned is the candidate as built, not its
        // resolved form, which keeps it in the form that discovery reports.
        if (!rel || *rel == ".." || rel->starts_with("../")) continue;
        return candidate;
      }
    }
  }
  return "";
}

// ---- Amp ----------------------------------------------------------------------

bool isValidAmpThreadID(std::string_view id) {
  // The length test comes first because the third character is read below. That character must be
  // a letter or digit, so "T-" and "T--a" are refused although the general id test would accept
  // both.
  if (id.size() < 3 || !id.starts_with("T-")) return false;
  const char third = id[2];
  const bool alnum =
      (third >= 'a' && third <= 'z') || (third >= 'A' && third <= 'Z') || (third >= '0' && third <= '9');
  return alnum && isValidSessionID(id);
}

bool IsAmpThreadFileName(std::string_view name) {
  // Five is the length of ".json". The stem must pass the same test that FindAmpSourceFile applies
  // to an id, so a name accepted here always has a stem that can be looked up.
  return name.ends_with(".json") && isValidAmpThreadID(name.substr(0, name.size() - 5));
}

std::vector<DiscoveredFile> DiscoverAmpSessions(std::string_view root_view) {
  return FlatFilesIf(std::string(root_view), kAgentAmp, IsAmpThreadFileName);
}

std::string FindAmpSourceFile(std::string_view root, std::string_view id) {
  if (root.empty() || !isValidAmpThreadID(id)) return "";
  std::string path = base::JoinPath(root, std::string(id) + ".json");
  return PathExists(path) ? path : "";
}

// ---- Copilot CLI --------------------------------------------------------------

std::vector<DiscoveredFile> DiscoverCopilotSessions(std::string_view root) {
  std::vector<DiscoveredFile> out;
  if (root.empty()) return out;
  const std::string state = base::JoinPath(root, "session-state");
  const auto entries = ReadDirSorted(state);
  if (!entries) return out;
  // Collected in a pass of its own so that the second pass can drop a flat "abc.jsonl" whenever
  // "abc/events.jsonl" exists. A directory without a regular events.jsonl is not recorded; it
  // contributes nothing and does not hide the flat file.
  std::set<std::string> with_events;
  for (const DirEntry& e : *entries) {
    if (e.IsDir() && RegularFileAt(base::JoinPath({state, e.name, "events.jsonl"})))
      with_events.insert(e.name);
  }
  for (const DirEntry& e : *entries) {
    if (e.IsDir()) {
      if (with_events.contains(e.name)) {
        out.push_back(LocalFile(base::JoinPath({state, e.name, "events.jsonl"}), "", kAgentCopilot));
      }
    } else if (e.name.ends_with(".jsonl") && !with_events.contains(e.name.substr(0, e.name.size() - 6))) {
      out.push_back(LocalFile(base::JoinPath(state, e.name), "", kAgentCopilot));
    }
  }
  SortDiscovered(&out);
  return out;
}

std::string FindCopilotSourceFile(std::string_view root, std::string_view id) {
  if (root.empty() || !isValidSessionID(id)) return "";
  const std::string state = base::JoinPath(root, "session-state");
  // The directory form is tried before the flat file, the same preference DiscoverCopilotSessions
  // has when both exist.
  if (std::string p = base::JoinPath({state, id, "events.jsonl"}); PathExists(p)) return p;
  if (std::string p = base::JoinPath(state, std::string(id) + ".jsonl"); PathExists(p)) return p;
  return "";
}

// ---- Pi -----------------------------------------------------------------------

namespace {

// Decides on the first non-blank line.
bool IsPiHeaderLine(std::string_view line, bool* decided) {
  const std::string_view trimmed = base::TrimSpace(line);
  // A blank line leaves `decided` untouched, which tells the caller to go on to the next line. Any
  // other line settles the matter, even one that does not parse.
  if (trimmed.empty()) return false;
  *decided = true;
  JsonDoc doc;
  if (!doc.Parse(trimmed)) return false;
  const JsonValue type = doc.Root().Member("type");
  return type.IsString() && type.Str() == "session";
}

}  // namespace

bool IsPiSessionFile(const std::string& path) {
  const base::UniqueFd fd_owner = base::OpenRegularFd(path);
  const int fd = fd_owner.get();
  if (fd < 0) return false;
  // Holds the unfinished part of the current line across reads. With a first chunk of a newline
  // followed by {"type":"ses and a second of sion"} and a newline, the blank line is judged and
  // cleared, the fragment waits here, and the second chunk completes it for a positive answer.
  std::string line;
  char buf[kLineReaderBufferSize];
  bool decided = false;
  bool answer = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing and is simply repeated; treating it as
    // an error would reject a good file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file: the last line may lack its terminator. A read error
      // leaves the question unanswered (false).
      if (n == 0 && !line.empty()) answer = IsPiHeaderLine(line, &decided);
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!decided && !chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        chunk = {};
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      answer = IsPiHeaderLine(line, &decided);
      line.clear();
    }
    // Stops as soon as there is an answer, so the rest of a long log is not read. The length limit
    // bounds memory for a file without line breaks: the buffer can exceed it by at most one chunk,
    // and such a file counts as not a Pi session.
    if (decided || line.size() > kMaxLineLength) break;
  }
  return decided && answer;
}

std::vector<DiscoveredFile> DiscoverPiSessions(std::string_view root_view) {
  std::vector<DiscoveredFile> out;
  ForEachFileInSubdirs(std::string(root_view), [&](const DirEntry&, const std::string& dir, const DirEntry& f) {
    if (!f.name.ends_with(".jsonl")) return;
    std::string path = base::JoinPath(dir, f.name);
    // The extension alone is not enough here; the header line of each candidate is read, and files
    // of another kind are left out.
    if (IsPiSessionFile(path)) out.push_back(LocalFile(std::move(path), "", kAgentPi));
  });
  SortDiscovered(&out);
  return out;
}

std::string FindPiSourceFile(std::string_view root_view, std::string_view id) {
  if (!isValidSessionID(id)) return "";
  return FindInSubdirs(std::string(root_view), std::string(id) + ".jsonl");
}

// ---- VS Code Copilot ----------------------------------------------------------

std::string ReadVSCodeWorkspaceManifest(std::string_view dir) {
  if (dir.empty()) return "";
  JsonDoc doc;
  if (!ReadJsonObject(base::JoinPath(dir, "workspace.json"), &doc)) return "";
  const JsonValue folder = doc.Root().Member("folder");
  const JsonValue workspace = doc.Root().Member("workspace");
  // Both members must be strings (or absent) for the manifest to count.
  if ((folder.Exists() && !folder.IsString() && !folder.IsNull()) ||
      (workspace.Exists() && !workspace.IsString() && !workspace.IsNull())) {
    return "";
  }
  // The folder takes precedence; the workspace entry is used only when the folder is absent or
  // empty.
  std::string_view uri = folder.Str();
  if (uri.empty()) uri = workspace.Str();
  if (uri.empty()) return "";
  if (uri.starts_with("file://")) {
    uri.remove_prefix(7);
    // file:///c:/x -> c:/x
    if (uri.size() >= 3 && uri[0] == '/' &&
        ((uri[1] >= 'a' && uri[1] <= 'z') || (uri[1] >= 'A' && uri[1] <= 'Z')) && uri[2] == ':') {
      uri.remove_prefix(1);
    }
  }
  const std::string base_name = base::BaseName(uri);
  return base_name == "." || base_name == "/" ? "" : base_name;
}

namespace {

// The chat files of one directory: every ".jsonl", and every ".json" that has
// no ".jsonl" twin.
void discoverVSCodeSessionFiles(const std::string& dir, const std::vector<DirEntry>& listing,
                                const std::string& project, std::vector<DiscoveredFile>* out) {
  // Filled completely before any file is reported, so a ".json" is recognized as a twin wherever
  // it is listed. The views refer to names in `listing`, which outlives the set.
  std::set<std::string_view> jsonl_stems;
  for (const DirEntry& e : listing) {
    if (!e.IsDir() && e.name.ends_with(".jsonl")) {
      jsonl_stems.insert(std::string_view(e.name).substr(0, e.name.size() - 6));
    }
  }
  for (const DirEntry& e : listing) {
    if (e.IsDir()) continue;
    const bool jsonl = e.name.ends_with(".jsonl");
    // A ".jsonl" name does not end with ".json", so the two tests never both hold and no file is
    // added twice.
    const bool json = e.name.ends_with(".json") &&
                      !jsonl_stems.contains(std::string_view(e.name).substr(0, e.name.size() - 5));
    if (jsonl || json) out->push_back(LocalFile(base::JoinPath(dir, e.name), project, kAgentVSCodeCopilot));
  }
}

constexpr std::string_view kVSCodeGlobalChatDirs[] = {"globalStorage/emptyWindowChatSessions",
                                                      "globalStorage/transferredChatSessions"};

}  // namespace

std::vector<DiscoveredFile> DiscoverVSCodeCopilotSessions(std::string_view root) {
  std::vector<DiscoveredFile> out;
  if (root.empty()) return out;
  const std::string storage = base::JoinPath(root, "workspaceStorage");
  if (const auto workspaces = ReadDirSorted(storage)) {
    for (const DirEntry& w : *workspaces) {
      if (!w.IsDir()) continue;
      const std::string workspace_dir = base::JoinPath(storage, w.name);
      const std::string chat = base::JoinPath(workspace_dir, "chatSessions");
      const auto listing = ReadDirSorted(chat);
      if (!listing) continue;
      std::string project = ReadVSCodeWorkspaceManifest(workspace_dir);
      if (project.empty()) project = "unknown";
      discoverVSCodeSessionFiles(chat, *listing, project, &out);
    }
  }
  for (std::string_view sub : kVSCodeGlobalChatDirs) {
    const std::string dir = base::JoinPath(root, sub);
    // These directories belong to no workspace and have no manifest to read, so their chats share
    // the fixed project name "empty-window".
    if (const auto listing = ReadDirSorted(dir))
      discoverVSCodeSessionFiles(dir, *listing, "empty-window", &out);
  }
  SortDiscovered(&out);
  return out;
}

std::string FindVSCodeCopilotSourceFile(std::string_view root, std::string_view id) {
  if (root.empty() || !isValidSessionID(id)) return "";
  const std::string jsonl = std::string(id) + ".jsonl";
  const std::string json = std::string(id) + ".json";
  const std::string storage = base::JoinPath(root, "workspaceStorage");
  if (const auto workspaces = ReadDirSorted(storage)) {
    for (const DirEntry& w : *workspaces) {
      if (!w.IsDir()) continue;
      const std::string chat = base::JoinPath({storage, w.name, "chatSessions"});
      // Within one directory the ".jsonl" is tried first, matching the twin rule of
      // discoverVSCodeSessionFiles. Across directories the first one holding either form ends the
      // search, and workspaces come before the global directories.
      if (std::string p = base::JoinPath(chat, jsonl); PathExists(p)) return p;
      if (std::string p = base::JoinPath(chat, json); PathExists(p)) return p;
    }
  }
  for (std::string_view sub : kVSCodeGlobalChatDirs) {
    const std::string dir = base::JoinPath(root, sub);
    if (std::string p = base::JoinPath(dir, jsonl); PathExists(p)) return p;
    if (std::string p = base::JoinPath(dir, json); PathExists(p)) return p;
  }
  return "";
}

// ---- OpenClaw -----------------------------------------------------------------

bool IsOpenClawSessionFile(std::string_view name) {
  if (name.ends_with(".jsonl")) return true;
  const size_t at = name.find(".jsonl.");
  // Position 0 would mean an archived name with no session id in front, such as ".jsonl.full.bak";
  // it is refused.
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view rest = name.substr(at + 7);
  return rest.starts_with("deleted.") || rest.starts_with("reset.") || rest == "full.bak";
}

std::string OpenClawSessionID(std::string_view name) {
  // Cutting at the first ".jsonl" gives a live file and its archives the same id: "abc.jsonl" and
  // "abc.jsonl.full.bak" both yield "abc". Discovery groups by this value, and the find function
  // compares against it.
  const size_t at = name.find(".jsonl");
  if (at != std::string_view::npos && at > 0) return std::string(name.substr(0, at));
  if (name.ends_with(".jsonl")) name.remove_suffix(6);
  return std::string(name);
}

namespace {

// The time an archived copy's name carries, or the zero instant.
timeutil::Time openClawArchiveTime(std::string_view name) {
  const size_t at = name.find(".jsonl.");
  if (at == std::string_view::npos || at == 0) return {};
  const std::string_view after = name.substr(at + 7);
  const size_t dot = after.find('.');
  if (dot == std::string_view::npos) return {};
  // The text after the archive kind. For "abc.jsonl.deleted.2025-01-02T03-04-05.678Z" it is
  // "2025-01-02T03-04-05.678Z"; for "abc.jsonl.full.bak" it is "bak", which fails the 'Z' test
  // below and gives the zero instant.
  std::string text(after.substr(dot + 1));
  // File names cannot hold ':' everywhere; the clock part is written with '-'.
  if (const size_t t = text.find('T'); t != std::string::npos) {
    int replaced = 0;
    // Only the first two dashes after the 'T' are changed, so the date keeps its own:
    // "2025-01-02T03-04-05.678Z" becomes "2025-01-02T03:04:05.678Z".
    for (size_t i = t + 1; i < text.size() && replaced < 2; ++i) {
      if (text[i] == '-') {
        text[i] = ':';
        ++replaced;
      }
    }
  }
  if (!text.ends_with('Z')) return {};
  text.pop_back();
  return timeutil::ParseDateTime(text, 'T', false);
}

// The copy of one session to keep: a live file over an archived one, then the
// later archive time, then (neither has a time) the later modification time.
// Every tie keeps `current`.
const DirEntry& bestOpenClawEntry(const std::string& dir, const DirEntry& current,
                                  const DirEntry& candidate) {
  const bool current_live = current.name.ends_with(".jsonl");
  const bool candidate_live = candidate.name.ends_with(".jsonl");
  if (current_live != candidate_live) return current_live ? current : candidate;
  const timeutil::Time current_time = openClawArchiveTime(current.name);
  const timeutil::Time candidate_time = openClawArchiveTime(candidate.name);
  if (!current_time.IsZero() && !candidate_time.IsZero()) {
    return candidate_time.After(current_time) ? candidate : current;
  }
  // Exactly one time known: the copy that carries it wins over one such as "full.bak". The disk is
  // consulted only when neither name has a time.
  if (!current_time.IsZero()) return current;
  if (!candidate_time.IsZero()) return candidate;
  const std::optional<int64_t> current_mtime = LstatMtimeNS(base::JoinPath(dir, current.name));
  const std::optional<int64_t> candidate_mtime = LstatMtimeNS(base::JoinPath(dir, candidate.name));
  // Modification times are compared only when both could be read; otherwise the entry already held
  // stays.
  if (!current_mtime || !candidate_mtime) return current;
  return *candidate_mtime > *current_mtime ? candidate : current;
}

}  // namespace

std::vector<DiscoveredFile> DiscoverOpenClawSessions(std::string_view root_view) {
  std::vector<DiscoveredFile> out;
  const std::string root(root_view);
  const auto agents = ReadDirSorted(root);
  if (!agents) return out;
  for (const DirEntry& agent : *agents) {
    // The directory name becomes the agent part of an "<agent id>:<session id>" id. A name that
    // fails this test would be refused by FindOpenClawSourceFile, so its sessions are not listed.
    if (!isValidSessionID(agent.name) || !isDirOrSymlink(agent, root)) continue;
    const std::string sessions = base::JoinPath({root, agent.name, "sessions"});
    const auto files = ReadDirSorted(sessions);
    if (!files) continue;
    // The pointers refer to entries of `files`, which stays unchanged for the whole iteration.
    // bestOpenClawEntry returns a reference to one of its two arguments, never to a temporary, so
    // its address may be kept.
    std::map<std::string, const DirEntry*> best;
    for (const DirEntry& f : *files) {
      if (f.IsDir() || !IsOpenClawSessionFile(f.name)) continue;
      auto [it, inserted] = best.try_emplace(OpenClawSessionID(f.name), &f);
      if (!inserted) it->second = &bestOpenClawEntry(sessions, *it->second, f);
    }
    for (const auto& [id, entry] : best) {
      out.push_back(LocalFile(base::JoinPath(sessions, entry->name), "", kAgentOpenClaw));
    }
  }
  SortDiscovered(&out);
  return out;
}

std::string FindOpenClawSourceFile(std::string_view root, std::string_view id) {
  if (root.empty()) return "";
  // Splits at the first colon. A second colon lands in the session part, where isValidSessionID
  // refuses it. Both parts are checked, since both go into the path.
  const size_t colon = id.find(':');
  if (colon == std::string_view::npos) return "";
  const std::string_view agent_id = id.substr(0, colon);
  const std::string session_id(id.substr(colon + 1));
  if (!isValidSessionID(agent_id) || !isValidSessionID(session_id)) return "";
  const std::string sessions = base::JoinPath({root, agent_id, "sessions"});
  // A live file outranks every archive in bestOpenClawEntry, so when it exists the directory need
  // not be listed.
  if (std::string live = base::JoinPath(sessions, session_id + ".jsonl"); PathExists(live)) return live;
  const auto files = ReadDirSorted(sessions);
  if (!files) return "";
  const DirEntry* kept = nullptr;
  for (const DirEntry& f : *files) {
    if (f.IsDir() || !IsOpenClawSessionFile(f.name) || OpenClawSessionID(f.name) != session_id) continue;
    // Reduces the archives pairwise in listing order with the same rule as discovery, so both
    // settle on the same copy.
    kept = kept == nullptr ? &f : &bestOpenClawEntry(sessions, *kept, f);
  }
  return kept == nullptr ? "" : base::JoinPath(sessions, kept->name);
}

// ---- iFlow --------------------------------------------------------------------

std::vector<DiscoveredFile> DiscoverIflowProjects(std::string_view root_view) {
  std::vector<DiscoveredFile> out;
  ForEachFileInSubdirs(std::string(root_view), [&](const DirEntry& p, const std::string& dir, const DirEntry& f) {
    if (!f.name.starts_with("session-") || !f.name.ends_with(".jsonl")) return;
    // The directory's name is used as the project unchanged, with dashes kept.
    out.push_back(LocalFile(base::JoinPath(dir, f.name), p.name, kAgentIflow));
  });
  SortDiscovered(&out);
  return out;
}

std::string FindIflowSourceFile(std::string_view root_view, std::string_view id) {
  if (!isValidSessionID(id)) return "";
  // A UUID followed by a suffix ("<uuid>-2") names the UUID's file.
  int dashes = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    // A UUID contains four dashes, so a fifth begins the suffix:
    // "123e4567-e89b-12d3-a456-426614174000-2" is cut to "123e4567-e89b-12d3-a456-426614174000".
    // An id with four dashes or fewer is used whole.
    if (id[i] == '-' && ++dashes == 5) {
      id = id.substr(0, i);
      break;
    }
  }
  return FindInSubdirs(std::string(root_view), "session-" + std::string(id) + ".jsonl");
}

}  // namespace tarnwick::parser
