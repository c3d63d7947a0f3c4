/*
 * Points Claude Code and Codex at a gateway by editing their settings files, and takes those edits
 * out again. ApplyFor and ClearFor find an agent's configurator in a fixed registry and run it
 * under one mutex; Statuses asks each configurator in turn without that lock. An edit reads the
 * whole document, with a missing file counting as empty, changes the gateway's entries in memory,
 * and ends in ReplaceFile, which renames a finished temporary file over the old one. What undoing
 * needs is kept in the settings files themselves: a marker key for Claude Code, the previous
 * provider's name for Codex.
 */
#include "internal/config/gateway.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/fd.h"
#include "internal/base/gotext.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/config/config.h"
#include "internal/config/detail.h"
#include "internal/config/toml_doc.h"

namespace tarnwick::config {

// ApplyFor and ClearFor wrap this sentinel with the quoted id, so callers can recognise the case
// without comparing message text.
const base::Status kErrUnknownAgent =
    base::NewSentinel(base::Status::Code::kInvalidArgument, "unknown agent");

namespace {

using base::Errorf;
using base::Result;
using base::Status;
using nlohmann::json;

constexpr std::string_view kBaseURLVar = "ANTHROPIC_BASE_URL";
constexpr std::string_view kHeadersVar = "ANTHROPIC_CUSTOM_HEADERS";

// One apply or clear at a time: two at once would interleave their read and
// write of one file.
std::mutex& GatewayMutex() {
  // A function-local static is constructed on first use, and the language makes that construction
  // thread-safe.
  static std::mutex mu;
  return mu;
}

Result<std::string> Home() {
  std::string home = base::HomeDir();
  if (home.empty()) return Errorf("determining home directory: $HOME is not defined");
  return home;
}

// False has two meanings: with *err untouched the path is absent, with *err set the lookup failed.
// Callers therefore pass in an OK status and check it after a false result. lstat makes a dangling
// symbolic link count as present.
bool Exists(const std::string& path, Status* err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either
  // and this is plain absence.
  if (errno != ENOENT && errno != ENOTDIR) *err = PathError("stat", path, errno);
  return false;
}

// The file a write to `path` must replace: the target of a symbolic link
// (followed to its end), else `path` itself.
std::string WriteTarget(const std::string& path) {
  std::string cur = path;
  // The hop limit ends the walk when links form a cycle.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A path that does not exist also ends the walk, so for a dangling link the result is the
    // missing target, and the write creates that file while the link stays.
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) return cur;
    std::string target(buf, static_cast<size_t>(n));
    // A relative link is resolved against the directory holding the link, not the working
    // directory: /h/.claude/settings.json linking to shared.json leads to /h/.claude/shared.json.
    cur = base::IsAbsPath(target) ? target : base::JoinPath(base::DirName(cur), target);
  }
  return cur;
}

// Returns 0 or the errno. write may accept only part of the data, so the written prefix is dropped
// and the loop goes on; EINTR retries with nothing lost.
int WriteAllToFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Marks ReplaceFile's failure to make the file's directory.
struct ReplaceFileDirDetail : base::ErrorDetail {};

// Replaces `path` (through a symbolic link: its target) by a file holding
// `data`, written beside it and renamed over it. The mode is the old file's,
// else 0600. A directory that cannot be made fails with "creating
// directory: ...", carrying a ReplaceFileDirDetail.
Status ReplaceFile(const std::string& path, std::string_view data, std::string_view temp_prefix) {
  const std::string target = WriteTarget(path);
  // The temporary file goes into the target's own directory because rename cannot cross file
  // systems and replaces the name atomically only within one.
  const std::string dir = base::DirName(target);
  if (Status s = MkdirAll(dir, 0755); !s.ok()) {
    return Status::WrapWithText(s, "creating directory: " + s.message(),
                                std::make_shared<ReplaceFileDirDetail>());
  }
  mode_t mode = 0600;
  if (struct stat st; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp = base::JoinPath(dir, std::string(temp_prefix) + "XXXXXX");
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return Status::Wrap(base::ErrnoStatus(errno), "creating temp file");
  // Deletes the temporary file on each early return below. It is declared after the descriptor
  // check, so it exists only once there is a file to delete.
  struct Remove {
    std::string path;
    ~Remove() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remove{tmp};
  if (int err = WriteAllToFd(fd.get(), data); err != 0) return PathError("writing", tmp, err);
  // The data is synced before the rename, so that a crash does not leave the final name on a file
  // whose contents never reached the disk.
  if (::fsync(fd.get()) != 0) return PathError("writing", tmp, errno);
  // Closed explicitly, not left to the destructor, so that an error reported by close stops the
  // replacement.
  if (int err = fd.Close(); err != 0) return PathError("closing", tmp, err);
  // mkostemp creates the file with mode 0600, so an old file's mode, such as 0644, has to be set
  // before the rename.
  if (::chmod(tmp.c_str(), mode) != 0) return PathError("chmod", tmp, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return Status::Wrap(base::ErrnoStatus(errno), fmt::format("renaming {} to {}", tmp, target));
  }
  // After the rename the temporary name is gone; an empty path turns the cleanup off.
  remove.path.clear();
  return Status::OK();
}

// ---- Claude Code's JSON settings ----

Result<json> ReadJSONObject(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) {
    // A missing file yields an empty object, which lets a first apply create the file.
    if (base::IsNotExist(text.status())) return json::object();
    return Status::Wrap(text.status(), "reading " + path);
  }
  // With exceptions turned off, bad input gives a discarded value. Returning an error for it, and
  // for an empty file, keeps callers from overwriting settings they could not read.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return Errorf("parsing {}: invalid JSON", path);
  if (!doc.is_object()) return Errorf("parsing {}: not a JSON object", path);
  return doc;
}

Status WriteJSONObject(const std::string& path, const json& doc) {
  std::string text;
  try {
    // The replace handler writes U+FFFD for invalid UTF-8 where the default handler would throw.
    // Keys come out in sorted order, because this json type stores objects sorted.
    text = doc.dump(4, ' ', false, json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    return Errorf("encoding JSON: {}", e.what());
  }
  Status s = ReplaceFile(path, text, ".settings.json.tmp.");
  // A directory failure already says "creating directory: ..." and is passed on unchanged; other
  // failures get the "writing <path>" prefix.
  if (!s.ok() && s.As<ReplaceFileDirDetail>() == nullptr) return Status::Wrap(s, "writing " + path);
  return s;
}

// A missing key and a value that is not a string both give an empty string, so callers need no
// type checks. obj must be a JSON object.
std::string StringAt(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string ClaudeUserSettings(const std::string& home) {
  return base::JoinPath({home, ".claude", "settings.json"});
}

// ---- Codex's TOML settings ----

Result<TomlTable> ReadToml(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) {
    if (base::IsNotExist(text.status())) return TomlTable();
    return Status::Wrap(text.status(), "reading " + path);
  }
  Result<TomlTable> doc = ParseToml(*text);
  if (!doc.ok()) return Status::Wrap(doc.status(), "parsing " + path);
  return doc;
}

Status WriteToml(const std::string& path, const TomlTable& doc) {
  Result<std::string> text = EncodeToml(doc);
  if (!text.ok()) return Status::Wrap(text.status(), "encoding TOML");
  return ReplaceFile(path, *text, ".config.toml.tmp.");
}

// Equal keys, values and types, whatever the order of the keys.
bool SameValue(const TomlValue& a, const TomlValue& b);
// With equal sizes and unique keys, finding each key of a in b is enough; no second pass from b to
// a is needed.
bool SameTable(const TomlTable& a, const TomlTable& b) {
  if (a.entries().size() != b.entries().size()) return false;
  for (const auto& [key, value] : a.entries()) {
    const TomlValue* other = b.Find(key);
    if (other == nullptr || !SameValue(value, *other)) return false;
  }
  return true;
}
bool SameValue(const TomlValue& a, const TomlValue& b) {
  // Kinds are compared first, so an integer 1 and a float 1.0 differ, and the as_ calls below are
  // valid for both sides.
  if (a.kind() != b.kind()) return false;
  if (a.is_table()) return SameTable(a.as_table(), b.as_table());
  if (a.is_array()) {
    if (a.as_array().size() != b.as_array().size()) return false;
    for (size_t i = 0; i < a.as_array().size(); ++i)
      if (!SameValue(a.as_array()[i], b.as_array()[i])) return false;
    return true;
  }
  return a == b;
}

// The block names a command, `<exe> auth gateway-key`, in place of the key, so the key itself is
// not written to Codex's file. Trailing slashes are trimmed before "/v1" is added: "host//"
// becomes "host/v1".
TomlTable CodexProvider(std::string_view gateway_url, std::string_view exe) {
  TomlTable auth;
  auth.Set("command", std::string(exe));
  auth.Set("args", TomlValue::Strings({"auth", "gateway-key"}));
  auth.Set("timeout_ms", int64_t{5000});
  auth.Set("refresh_interval_ms", int64_t{60000});
  TomlTable provider;
  provider.Set("name", "Tarnwick Gateway");
  provider.Set("base_url", TrimSlashes(std::string(gateway_url)) + "/v1");
  provider.Set("auth", std::move(auth));
  return provider;
}

Result<std::string> TarnwickExe() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return Status::Wrap(base::ErrnoStatus(errno), "determining tarnwick binary path");
  std::string exe(buf, static_cast<size_t>(n));
  // realpath resolves remaining links and returns a malloc'ed string, hence the free. If it fails,
  // the link text read above is used as it is.
  if (char* real = ::realpath(exe.c_str(), nullptr)) {
    exe = real;
    std::free(real);
  }
  return exe;
}

std::string CodexSettings(const std::string& home) { return base::JoinPath({home, ".codex", "config.toml"}); }

// The gateway URL of the stored credentials, read afresh.
std::string StoredGatewayURL() {
  Result<Config> cfg = LoadMinimal();
  // A failed load gives an empty string, which isClaudeAppliedAt takes as "no match" and not as an
  // error.
  if (!cfg.ok()) return "";
  return std::string(base::TrimSpace(cfg->auth.gateway_url));
}

class ClaudeConfigurator : public GatewayConfigurator {
 public:
  Status Apply(std::string_view url, std::string_view key) override { return WriteClaudeSettings(url, key); }
  // Clearing reaches further than Apply, which writes only the user's file: the project's files
  // are cleaned too. An error in the user's file ends the call before the project is touched.
  Status Clear() override {
    TW_RETURN_IF_ERROR(ClearClaudeSettings().status());
    return ClearProjectClaudeSettings().status();
  }
  std::string Description() const override {
    return "Adds ANTHROPIC_BASE_URL and ANTHROPIC_CUSTOM_HEADERS to ~/.claude/settings.json.";
  }
  std::string ID() const override { return "claude"; }
  Result<bool> IsApplied() const override {
    TW_ASSIGN_OR_RETURN(std::string home, Home());
    return isClaudeAppliedAt(ClaudeUserSettings(home), StoredGatewayURL);
  }
  std::string Name() const override { return "Claude Code"; }
};

class CodexConfigurator : public GatewayConfigurator {
 public:
  // The key argument is ignored, since the provider block makes Codex ask this binary for it. The
  // binary's path is looked up at each apply.
  Status Apply(std::string_view url, std::string_view) override {
    TW_ASSIGN_OR_RETURN(std::string home, Home());
    TW_ASSIGN_OR_RETURN(std::string exe, TarnwickExe());
    return writeCodexSettingsAt(CodexSettings(home), url, exe);
  }
  Status Clear() override {
    TW_ASSIGN_OR_RETURN(std::string home, Home());
    return clearCodexSettingsAt(CodexSettings(home));
  }
  std::string Description() const override {
    return "Adds a [model_providers.tarnwick] block to ~/.codex/config.toml.";
  }
  std::string ID() const override { return "codex"; }
  Result<bool> IsApplied() const override {
    TW_ASSIGN_OR_RETURN(std::string home, Home());
    return isCodexAppliedAt(CodexSettings(home));
  }
  std::string Name() const override { return "OpenAI Codex"; }
};

// Matches the id exactly. The registry keeps ownership of the returned pointer; an unknown id
// gives nullptr, which callers must check.
GatewayConfigurator* Find(std::string_view id) {
  for (const auto& c : GatewayConfigurators())
    if (c->ID() == id) return c.get();
  return nullptr;
}

}  // namespace

std::span<const std::unique_ptr<GatewayConfigurator>> GatewayConfigurators() {
  // Built once and kept until the program ends, so the returned span stays valid. The order here
  // is the order of rows in Statuses. The entries are pushed one by one because an initializer
  // list cannot move unique_ptrs.
  static const std::vector<std::unique_ptr<GatewayConfigurator>> registry = [] {
    std::vector<std::unique_ptr<GatewayConfigurator>> v;
    v.push_back(std::make_unique<ClaudeConfigurator>());
    v.push_back(std::make_unique<CodexConfigurator>());
    return v;
  }();
  return registry;
}

Status ApplyFor(std::string_view agent_id, std::string_view gateway_url, std::string_view gateway_key) {
  GatewayConfigurator* c = Find(agent_id);
  if (c == nullptr) return Status::WrapWithText(kErrUnknownAgent, "unknown agent: " + base::Quote(agent_id));
  // The mutex is not recursive, so a configurator's Apply or Clear must not call ApplyFor or
  // ClearFor.
  std::lock_guard lock(GatewayMutex());
  return c->Apply(gateway_url, gateway_key);
}

Status ClearFor(std::string_view agent_id) {
  GatewayConfigurator* c = Find(agent_id);
  if (c == nullptr) return Status::WrapWithText(kErrUnknownAgent, "unknown agent: " + base::Quote(agent_id));
  std::lock_guard lock(GatewayMutex());
  return c->Clear();
}

// One agent's unreadable settings do not hide the others: its row keeps applied false and carries
// the error. No lock is needed to read a whole file, because writers rename finished files into
// place.
std::vector<AgentStatus> Statuses() {
  std::vector<AgentStatus> out;
  for (const auto& c : GatewayConfigurators()) {
    AgentStatus row{c->ID(), c->Name(), c->Description(), false, Status::OK()};
    Result<bool> applied = c->IsApplied();
    if (applied.ok()) {
      row.applied = *applied;
    } else {
      row.err = applied.status();
    }
    out.push_back(std::move(row));
  }
  return out;
}

// ---- Claude Code ----

Status writeClaudeSettingsAt(const std::string& path, std::string_view gateway_url,
                             std::string_view gateway_key) {
  TW_ASSIGN_OR_RETURN(json doc, ReadJSONObject(path));
  json env = json::object();
  // The user's other variables are copied over and kept. An "env" that is not an object is
  // replaced.
  if (auto it = doc.find("env"); it != doc.end() && it->is_object()) env = *it;
  std::string url(gateway_url);
  // The stored URL ends in a slash, while isClaudeAppliedAt trims both sides before comparing, so
  // "host" and "host/" match.
  if (!url.ends_with('/')) url += '/';
  env[std::string(kBaseURLVar)] = url;
  env[std::string(kHeadersVar)] = std::string(kGatewayHeaderPrefix) + std::string(gateway_key);
  doc["env"] = std::move(env);
  doc[std::string(kClaudeManagedKey)] = true;
  return WriteJSONObject(path, doc);
}

Status clearClaudeSettingsAt(const std::string& path) {
  TW_ASSIGN_OR_RETURN(json doc, ReadJSONObject(path));
  // The two base variables are removed only if the entry is ours: either the marker is true or the
  // headers value starts with the gateway prefix. The second test also covers a file without a
  // marker.
  bool ours = false;
  bool changed = false;
  if (auto it = doc.find(kClaudeManagedKey); it != doc.end()) {
    ours = it->is_boolean() && it->get<bool>();
    // The marker is removed whatever its value, but a value other than true does not make the
    // variables ours.
    doc.erase(it);
    changed = true;
  }
  if (auto env = doc.find("env"); env != doc.end() && env->is_object()) {
    // A user's own base URL and headers stay: only ours go.
    if (StringAt(*env, kHeadersVar).starts_with(kGatewayHeaderPrefix)) ours = true;
    if (ours) {
      changed |= env->erase(std::string(kBaseURLVar)) > 0;
      changed |= env->erase(std::string(kHeadersVar)) > 0;
      // An "env" emptied by this removal is dropped as well; one that was not ours stays even when
      // empty.
      if (env->empty()) {
        doc.erase(env);
        changed = true;
      }
    }
  }
  // Without a change the file is not rewritten, so its formatting stays and a missing file is not
  // created.
  if (!changed) return Status::OK();
  return WriteJSONObject(path, doc);
}

// Needs a base URL and a prefixed headers value in any case. Then the marker settles it, or,
// without a true marker, a base URL equal to the stored one. The callback runs only in that last
// case, so the credentials are not loaded needlessly.
Result<bool> isClaudeAppliedAt(const std::string& path,
                               const std::function<std::string()>& stored_gateway_url) {
  Status err;
  if (!Exists(path, &err)) {
    if (!err.ok()) return err;
    return false;
  }
  TW_ASSIGN_OR_RETURN(json doc, ReadJSONObject(path));
  auto marker = doc.find(kClaudeManagedKey);
  const bool managed = marker != doc.end() && marker->is_boolean() && marker->get<bool>();
  std::string base_url, headers;
  if (auto env = doc.find("env"); env != doc.end() && env->is_object()) {
    base_url = StringAt(*env, kBaseURLVar);
    headers = StringAt(*env, kHeadersVar);
  }
  if (base_url.empty() || !headers.starts_with(kGatewayHeaderPrefix)) return false;
  if (managed) return true;
  const std::string stored = stored_gateway_url ? stored_gateway_url() : "";
  return !stored.empty() && TrimSlashes(stored) == TrimSlashes(base_url);
}

Status WriteClaudeSettings(std::string_view gateway_url, std::string_view gateway_key) {
  TW_ASSIGN_OR_RETURN(std::string home, Home());
  return writeClaudeSettingsAt(ClaudeUserSettings(home), gateway_url, gateway_key);
}

// True means that the settings file existed and was processed, even if it held nothing to remove.
Result<bool> ClearClaudeSettings() {
  TW_ASSIGN_OR_RETURN(std::string home, Home());
  const std::string path = ClaudeUserSettings(home);
  Status err;
  if (!Exists(path, &err)) {
    if (!err.ok()) return err;
    return false;
  }
  TW_RETURN_IF_ERROR(clearClaudeSettingsAt(path));
  return true;
}

// Walks up from the working directory to the nearest one holding .git, then clears the two
// settings files there. From /src/app/lib with /src/app/.git, these are in /src/app/.claude. The
// result lists the files found, changed or not.
Result<std::vector<std::string>> ClearProjectClaudeSettings() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) == nullptr) {
    return Status::Wrap(base::ErrnoStatus(errno), "getting working directory");
  }
  std::string dir = buf;
  std::vector<std::string> cleared;
  for (;;) {
    Status ignored;
    // Any entry named .git ends the search, whether a directory or a file. A lookup error counts
    // as not found and the walk goes on upwards.
    if (Exists(base::JoinPath(dir, ".git"), &ignored)) break;
    const std::string parent = base::DirName(dir);
    // The root is its own parent. Getting there without a .git means there is no project, so
    // nothing is cleared.
    if (parent == dir) return cleared;
    dir = parent;
  }
  for (const char* name : {"settings.json", "settings.local.json"}) {
    const std::string path = base::JoinPath({dir, ".claude", name});
    Status err;
    if (!Exists(path, &err)) {
      if (!err.ok()) return Status::Wrap(err, "clearing " + path);
      continue;
    }
    if (Status s = clearClaudeSettingsAt(path); !s.ok()) return Status::Wrap(s, "clearing " + path);
    cleared.push_back(path);
  }
  return cleared;
}

// ---- Codex ----

Status writeCodexSettingsAt(const std::string& path, std::string_view gateway_url, std::string_view exe) {
  TW_ASSIGN_OR_RETURN(TomlTable doc, ReadToml(path));
  TomlTable provider = CodexProvider(gateway_url, exe);
  const TomlValue* current = doc.Find("model_provider");
  const bool ours = current != nullptr && current->is_string() && current->as_string() == "tarnwick";
  const TomlValue* providers = doc.Find("model_providers");
  if (ours && providers != nullptr && providers->is_table()) {
    const TomlValue* existing = providers->as_table().Find("tarnwick");
    // An identical block that is already selected needs no write, which leaves the file's
    // formatting alone. The executable path is part of the comparison, so a moved binary still
    // causes a rewrite.
    if (existing != nullptr && SameValue(*existing, TomlValue(provider))) return Status::OK();
  }
  const TomlValue* saved = doc.Find(kCodexSavedProviderKey);
  // Saves the user's provider for a later clear. From "mine", the first apply saves "mine" and
  // selects "tarnwick"; a second apply finds our own name and must not save that over "mine".
  if (current != nullptr && current->is_string() && !ours && (saved == nullptr || !saved->is_string())) {
    doc.Set(std::string(kCodexSavedProviderKey), current->as_string());
  }
  doc.Set("model_provider", "tarnwick");
  TomlTable table;
  // The copy carries the user's other providers along; only the "tarnwick" entry is replaced.
  if (const TomlValue* p = doc.Find("model_providers"); p != nullptr && p->is_table()) table = p->as_table();
  table.Set("tarnwick", std::move(provider));
  doc.Set("model_providers", std::move(table));
  return WriteToml(path, doc);
}

Status clearCodexSettingsAt(const std::string& path) {
  Status err;
  // For an absent file err is still OK, so this one return covers both nothing to clear and a
  // failed lookup.
  if (!Exists(path, &err)) return err;
  TW_ASSIGN_OR_RETURN(TomlTable doc, ReadToml(path));
  bool changed = false;
  const TomlValue* current = doc.Find("model_provider");
  // The selection is changed only while it is still ours: back to the saved name, or removed if
  // none was saved. A provider the user has chosen since then stays.
  if (current != nullptr && current->is_string() && current->as_string() == "tarnwick") {
    const TomlValue* saved = doc.Find(kCodexSavedProviderKey);
    if (saved != nullptr && saved->is_string()) {
      doc.Set("model_provider", saved->as_string());
    } else {
      doc.Erase("model_provider");
    }
    changed = true;
  }
  // The saved name goes even when the selection was not ours, so a later apply does not find an
  // outdated one.
  changed |= doc.Erase(kCodexSavedProviderKey);
  if (TomlValue* p = doc.Find("model_providers");
      p != nullptr && p->is_table() && p->as_table().Erase("tarnwick")) {
    changed = true;
    // The table is dropped only if removing our entry emptied it; other providers keep it.
    if (p->as_table().empty()) doc.Erase("model_providers");
  }
  if (!changed) return Status::OK();
  return WriteToml(path, doc);
}

Result<bool> isCodexAppliedAt(const std::string& path) {
  Status err;
  if (!Exists(path, &err)) {
    if (!err.ok()) return err;
    return false;
  }
  TW_ASSIGN_OR_RETURN(TomlTable doc, ReadToml(path));
  const TomlValue* current = doc.Find("model_provider");
  // A leftover provider block does not count once another provider is selected.
  if (current == nullptr || !current->is_string() || current->as_string() != "tarnwick") return false;
  const TomlValue* p = doc.Find("model_providers");
  if (p == nullptr || !p->is_table()) return false;
  const TomlValue* t = p->as_table().Find("tarnwick");
  if (t == nullptr || !t->is_table()) return false;
  const TomlValue* auth = t->as_table().Find("auth");
  if (auth == nullptr || !auth->is_table()) return false;
  const TomlValue* command = auth->as_table().Find("command");
  // Any non-empty command is enough. Neither the path nor the gateway URL is compared with current
  // values, so true does not mean the block is up to date.
  return command != nullptr && command->is_string() && !command->as_string().empty();
}

}  // namespace tarnwick::config
