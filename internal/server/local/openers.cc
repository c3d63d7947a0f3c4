// Opener detection, the launches of openers and of a path's default
// handler, and their routes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/db/store.h"
#include "internal/proc/proc.h"
#include "internal/server/http/respond.h"
#include "internal/server/local/local_launch.h"
#include "internal/server/local/session_dir.h"
#include "internal/server/server.h"

namespace tarnwick::server {

namespace {

// One row of the detection table. The executables are tried in order and the first one found
// supplies the binary. launchOpener compares kind as text, so a row with a new kind also needs a
// branch there or its launch ends in an error.
struct Candidate {
  const char* id;
  const char* name;
  const char* kind;
  std::initializer_list<const char*> executables;
};

// Every opener list follows this order.
const Candidate kCandidates[] = {
    {"nautilus", "Files", "files", {"nautilus"}},
    {"dolphin", "Dolphin", "files", {"dolphin"}},
    {"thunar", "Thunar", "files", {"thunar"}},
    {"nemo", "Nemo", "files", {"nemo"}},
    {"pcmanfm", "PCManFM", "files", {"pcmanfm"}},
    {"cursor", "Cursor", "editor", {"cursor"}},
    {"vscode", "VS Code", "editor", {"code"}},
    {"zed", "Zed", "editor", {"zed"}},
    {"sublime", "Sublime Text", "editor", {"subl"}},
    {"emacs", "Emacs", "editor", {"emacs"}},
    {"intellij", "IntelliJ IDEA", "editor", {"idea"}},
    {"goland", "GoLand", "editor", {"goland"}},
    {"webstorm", "WebStorm", "editor", {"webstorm"}},
    {"ghostty", "Ghostty", "terminal", {"ghostty"}},
    {"kitty", "kitty", "terminal", {"kitty"}},
    {"alacritty", "Alacritty", "terminal", {"alacritty"}},
    {"wezterm", "WezTerm", "terminal", {"wezterm"}},
    {"gnome-terminal", "GNOME Terminal", "terminal", {"gnome-terminal"}},
    {"konsole", "Konsole", "terminal", {"konsole"}},
    {"xfce4-terminal", "Xfce Terminal", "terminal", {"xfce4-terminal"}},
    {"tilix", "Tilix", "terminal", {"tilix"}},
    {"xterm", "xterm", "terminal", {"xterm"}},
};

// Bounds how stale a non-empty list can get: a newly installed or removed program may take up to a
// minute to show.
constexpr std::chrono::seconds kDetectionTTL(60);

// One mutex covers both fields, so a reader can't pair a new list with an old timestamp.
struct DetectionCache {
  std::mutex mu;
  std::vector<Opener> openers;                   // guarded by mu
  std::chrono::steady_clock::time_point when{};  // guarded by mu; zero: never detected
};

// The cache is allocated once and never deleted, so no destructor runs at exit while another
// thread might still be using it.
DetectionCache& Cache() {
  static DetectionCache* cache = new DetectionCache();
  return *cache;
}

// 403 unless the caller is on this machine; true when it was answered.
bool RefuseNonLocal(Server& s, ResponseWriter& w, const Request& r, std::string_view message) {
  if (s.IsLocalhostRequest(r)) return false;
  WriteError(w, 403, message);
  return true;
}

constexpr std::string_view kLaunchLocalOnly = "opening programs is only available from localhost";

}  // namespace

// Returns a copy, which callers may modify or move from without touching the cache. The lock is
// held during the scan, so concurrent callers wait for it and then reuse its result instead of
// each searching again.
std::vector<Opener> detectOpeners() {
  DetectionCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  const auto now = std::chrono::steady_clock::now();
  // An empty list never counts as fresh, so a machine with no known opener is searched again on
  // every call. Otherwise a list 59 seconds old is reused and one 60 seconds old is rebuilt.
  if (!cache.openers.empty() && now - cache.when < kDetectionTTL) return cache.openers;
  std::vector<Opener> found;
  for (const Candidate& c : kCandidates) {
    for (const char* exe : c.executables) {
      base::Result<std::string> bin = proc::LookPath(exe);
      if (!bin.ok()) continue;
      found.push_back(Opener{c.id, c.name, c.kind, *bin});
      // Stop at the first match, so a candidate with several executables still yields a single
      // entry and ids stay unique.
      break;
    }
  }
  cache.openers = found;
  cache.when = now;
  return found;
}

// Clearing the list is enough to force a new scan, because detectOpeners tests for emptiness
// before it looks at the age.
void ResetOpenerCacheForTesting() {
  DetectionCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  cache.openers.clear();
  cache.when = {};
}

// Builds the arguments that start a terminal in dir. The form differs by program: for /src, tilix
// gets the single argument "--working-directory=/src", while konsole gets "--workdir" and "/src"
// as two.
std::vector<std::string> terminalArgsInDir(std::string_view id, const std::string& dir) {
  if (id == "kitty") return {"--directory", dir};
  if (id == "alacritty") return {"--working-directory", dir};
  if (id == "tilix" || id == "ghostty" || id == "gnome-terminal") return {"--working-directory=" + dir};
  if (id == "xfce4-terminal") return {"--default-working-directory=" + dir};
  if (id == "konsole") return {"--workdir", dir};
  if (id == "wezterm") return {"start", "--cwd", dir};
  // Terminals without an entry, such as xterm, get no arguments and depend on the working
  // directory that launchOpener passes as well.
  return {};
}

// Puts bin first in argv, followed by args, each kept as a separate element, so a directory
// containing spaces stays one argument.
base::Status launchProgram(const std::string& bin, const std::vector<std::string>& args,
                           const std::string& dir) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(bin);
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options options;
  options.dir = dir;
  return proc::LaunchDetached(argv, options);
}

// Editors and file managers receive the directory as their only argument. Terminals get it twice,
// through their own flag and as the process's working directory.
base::Status launchOpener(const Opener& opener, const std::string& dir) {
  if (opener.kind == "editor" || opener.kind == "files") return launchProgram(opener.bin, {dir}, "");
  if (opener.kind == "terminal") return launchProgram(opener.bin, terminalArgsInDir(opener.id, dir), dir);
  return base::Errorf("unsupported opener kind: {}", opener.kind);
}

// Turns user text into a clean absolute path without checking that it exists. "~" and "~/src"
// expand against the home directory, but "~bob/src" doesn't match either form and is treated as
// relative to the server's working directory.
base::Result<std::string> expandLocalPath(std::string_view text) {
  std::string path(text);
  if (text == "~" || text.starts_with("~/")) {
    const std::string home = base::HomeDir();
    if (home.empty()) return base::Errorf("cannot determine home directory");
    path = text == "~" ? home : base::JoinPath(home, text.substr(2));
  }
  if (!base::IsAbsPath(path)) {
    char cwd[4096];
    // getcwd also fails when the directory name doesn't fit the buffer, and that comes back as an
    // error, not a truncated path.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Status::Wrap(base::ErrnoStatus(errno), "getwd");
    path = base::JoinPath(cwd, path);
  }
  return base::CleanPath(path);
}

// xdg-open is looked up on each call, outside the opener cache; if it can't be found, the lookup
// error is returned and nothing is launched.
base::Status launchLocalPathDefault(const std::string& path) {
  TW_ASSIGN_OR_RETURN(std::string bin, proc::LookPath("xdg-open"));
  return launchProgram(bin, {path}, "");
}

namespace internal {

// A missing key, a JSON null and an empty string all read as "", so callers can't tell them apart.
std::string BodyFields::Text(std::string_view key) const {
  auto it = texts.find(key);
  return it == texts.end() ? std::string() : it->second;
}

bool BodyFields::Flag(std::string_view key) const {
  auto it = flags.find(key);
  return it != flags.end() && it->second;
}

// Reads only the listed keys and ignores others. For a listed text key, {"opener_id":5} gives
// nullopt, while {"opener_id":null} is accepted as unset. It writes no response, so the caller
// must answer on nullopt.
std::optional<BodyFields> DecodeBody(const Request& r, bool empty_ok,
                                     std::initializer_list<std::string_view> texts,
                                     std::initializer_list<std::string_view> flags) {
  BodyFields out;
  if (base::TrimSpace(r.body()).empty()) return empty_ok ? std::optional<BodyFields>(out) : std::nullopt;
  // With exceptions off, malformed input yields a discarded value, which is no object and so ends
  // in nullopt below.
  nlohmann::json doc = nlohmann::json::parse(r.body(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_null() && !doc.is_discarded()) return out;  // a JSON null leaves every default
  if (!doc.is_object()) return std::nullopt;
  for (std::string_view key : texts) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    out.texts.emplace(std::string(key), it->get<std::string>());
  }
  for (std::string_view key : flags) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_boolean()) return std::nullopt;
    out.flags.emplace(std::string(key), it->get<bool>());
  }
  return out;
}

// Resolves a requested id to a binary found by detection, so a request can pick an opener but not
// name an executable. On nullopt the 400 has already been written and the caller must just return.
std::optional<Opener> FindDetectedOpener(ResponseWriter& w, const std::string& id) {
  for (Opener& o : detectOpeners()) {
    // Moving is fine here because the loop runs over this call's own copy of the list.
    if (o.id == id) return std::move(o);
  }
  WriteError(w, 400, "opener " + base::Quote(id) + " not found");
  return std::nullopt;
}

// On nullopt the request has been dealt with, so the caller must return without writing again.
std::optional<db::Session> LookupSession(Server& s, ResponseWriter& w, const Request& r,
                                         std::string_view log_prefix) {
  base::Result<std::optional<db::Session>> got = s.store()->GetSessionFull(r.context(), r.PathValue("id"));
  if (!got.ok()) {
    // This goes first so that a status it handles is neither logged nor answered with a 500.
    if (HandleContextError(w, got.status())) return std::nullopt;
    if (!log_prefix.empty()) base::Logf("{}: session lookup failed: {}", log_prefix, got.status().message());
    WriteError(w, 500, "internal error");
    return std::nullopt;
  }
  // A session marked as deleted gets the same 404 as an unknown id.
  if (!got->has_value() || (*got)->deleted_at.has_value()) {
    WriteError(w, 404, "session not found");
    return std::nullopt;
  }
  return std::move(*got);
}

}  // namespace internal

void handleListOpeners(Server&, ResponseWriter& w, const Request&) {
  const std::vector<Opener> openers = detectOpeners();
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().Key("openers").BeginArray();
    for (const Opener& o : openers) {
      j.BeginObject().KV("id", o.id).KV("name", o.name).KV("kind", o.kind).KV("bin", o.bin).EndObject();
    }
    j.EndArray().EndObject();
  });
}

// The path may be empty: handleOpenSession rejects an empty directory, but here it is reported as
// it is.
void handleGetSessionDir(Server& s, ResponseWriter& w, const Request& r) {
  if (s.store()->ReadOnly()) {
    WriteError(w, 501, "not available in remote mode");
    return;
  }
  std::optional<db::Session> session = internal::LookupSession(s, w, r, "");
  if (!session) return;
  const std::string dir = resolveSessionDir(*session);
  WriteJSON(w, 200, [&](base::JsonWriter& j) { j.BeginObject().KV("path", dir).EndObject(); });
}

// The order of the checks decides which error is seen: an unknown session with a malformed body
// gets 404, not 400. Nothing is launched until all of them pass.
void handleOpenSession(Server& s, ResponseWriter& w, const Request& r) {
  if (RefuseNonLocal(s, w, r, kLaunchLocalOnly)) return;
  if (s.store()->ReadOnly()) {
    WriteError(w, 501, "not available in remote mode");
    return;
  }
  std::optional<db::Session> session = internal::LookupSession(s, w, r, "");
  if (!session) return;
  std::optional<internal::BodyFields> body = internal::DecodeBody(r, /*empty_ok=*/false, {"opener_id"});
  if (!body) {
    WriteError(w, 400, "invalid JSON body");
    return;
  }
  const std::string dir = resolveSessionDir(*session);
  if (dir.empty()) {
    WriteError(w, 400, "session has no project directory");
    return;
  }
  // A body without opener_id arrives here as "", matches no candidate and gets the 400 for an
  // unknown opener.
  const std::optional<Opener> opener = internal::FindDetectedOpener(w, body->Text("opener_id"));
  if (!opener) return;
  if (base::Status st = launchOpener(*opener, dir); !st.ok()) {
    base::Logf("open: launch failed: {}", st.message());
    WriteError(w, 500, "failed to launch");
    return;
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().KV("launched", true).KV("opener", opener->name).KV("path", dir).EndObject();
  });
}

// Works on any path the server process can stat, file or directory, and uses neither the store nor
// a session.
void handleOpenLocalPath(Server& s, ResponseWriter& w, const Request& r) {
  if (RefuseNonLocal(s, w, r, "opening local paths is only available from localhost")) return;
  std::optional<internal::BodyFields> body = internal::DecodeBody(r, /*empty_ok=*/false, {"path"});
  if (!body) {
    WriteError(w, 400, "invalid JSON body");
    return;
  }
  // Trimming comes before expansion, so " ~/src" still expands and a blank path counts as missing.
  const std::string text(base::TrimSpace(body->Text("path")));
  if (text.empty()) {
    WriteError(w, 400, "path is required");
    return;
  }
  base::Result<std::string> path = expandLocalPath(text);
  if (!path.ok()) {
    WriteError(w, 400, "invalid path");
    return;
  }
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    // ENOTDIR means a parent component is a plain file, as in notes.txt/x, so the path can't exist
    // either. Other failures, such as denied permission, don't prove absence and give 500.
    if (errno == ENOENT || errno == ENOTDIR) {
      WriteError(w, 404, "path not found");
    } else {
      WriteError(w, 500, "could not inspect path");
    }
    return;
  }
  if (base::Status launched = launchLocalPathDefault(*path); !launched.ok()) {
    base::Logf("open-path: {}", launched.message());
    WriteError(w, 500, "could not open path");
    return;
  }
  // Returns the expanded path, not the text sent: "~/a/../b" comes back as b under the home
  // directory.
  WriteJSON(w, 200,
            [&](base::JsonWriter& j) { j.BeginObject().KV("opened", true).KV("path", *path).EndObject(); });
}

}  // namespace tarnwick::server
