// Saving config.toml: every change is a read-modify-write of the whole
// document through the generic tree, so keys the program does not know
// survive, and the file is replaced by a rename, so a reader in any process
// sees the old file or the new one, never a part of one.
//
// A document that does not parse blocks every save ("existing config
// invalid: %w"): rewriting it from an empty tree would drop the user's
// settings.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/config/config.h"
#include "internal/config/detail.h"

namespace tarnwick::config {
namespace {

using base::Errorf;
using base::Result;
using base::Status;
using parser::AgentDef;

// Closes a descriptor and removes the temporary file unless released.
class TempFile {
 public:
  // Takes over the descriptor and the duty to remove path. env is held by reference and must
  // outlive this object.
  TempFile(base::Env& env, base::UniqueFd fd, std::string path)
      : env_(env), fd_(std::move(fd)), path_(std::move(path)) {}
  // A copy would remove the same path a second time, perhaps after the first owner had renamed the
  // file into place.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Runs on each early return of a failed write, so no temporary file is left beside config.toml.
  // An empty path_ marks a released file. The result of the removal is dropped because a
  // destructor has no caller to give it to.
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) (void)env_.Remove(path_);
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the descriptor; the file stays to be renamed or removed.
  Status Close() { return env_.Close(std::move(fd_), path_); }
  // The file was renamed: nothing to remove.
  void Release() { path_.clear(); }

 private:
  base::Env& env_;
  base::UniqueFd fd_;
  std::string path_;
};

// PathError for a failed Env operation `st`.
Status EnvPathError(std::string_view op, const std::string& path, const Status& st) {
  // Gives "<op> <path>: <cause>", the same form that PathError builds from an errno value.
  return Status::Wrap(base::FileErrorCause(st), std::string(op) + " " + path);
}

// Mode 0700 because the directory holds tokens and secrets; missing parents are made with the same
// mode. A directory that already exists keeps the mode it has.
Status CreateDataDir(const std::string& data_dir) {
  if (Status s = MkdirAll(data_dir, 0700); !s.ok()) return Status::Wrap(s, "creating data dir");
  return Status::OK();
}

// Held from a save's read of config.toml until its rename, so that two saves
// never both start from the same text and the later drop the earlier's
// change: a mutex for the threads of this process (each part of the server
// keeps a configuration copy of its own), and an exclusive flock on the data
// directory for other processes (`tarnwick auth login` beside a running
// server). Without a directory to lock, the mutex alone is held.
class SaveLock {
 public:
  // The directory is locked, not config.toml, because a save replaces that file by a rename: a
  // lock on the old file would not stop a process that opens the new one. The mutex is not
  // recursive, so code that runs under a SaveLock must not create another; readConfigMap and
  // writeConfigMap take none for this reason.
  explicit SaveLock(const std::string& data_dir)
      : lock_(Mutex()), dir_(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (dir_.valid()) {
      // A signal can interrupt the wait, in which case it starts again.
      while (::flock(dir_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // Closing the directory releases the flock.
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;

 private:
  static std::mutex& Mutex() {
    // One mutex for all SaveLock objects in the process, made on first use; the language makes
    // that first use safe between threads.
    static std::mutex m;
    return m;
  }
  // Declared before dir_ on purpose: members are built in this order and destroyed in reverse, so
  // the mutex is taken before the flock and given up after it.
  std::lock_guard<std::mutex> lock_;
  base::UniqueFd dir_;
};

// The common frame of a save: data directory, read, change, write.
template <typename Change>
Status RewriteConfig(base::Env& env, const std::string& data_dir, Change change, bool wrap_write) {
  // Must come before the lock: SaveLock opens this directory, and if it were missing only the
  // mutex would be held.
  TW_RETURN_IF_ERROR(CreateDataDir(data_dir));
  SaveLock lock(data_dir);
  Result<TomlTable> doc = readConfigMap(env, data_dir);
  if (!doc.ok()) return Status::Wrap(doc.status(), "reading config file");
  // The change is applied to the text just read under the lock, so it has to set or erase keys in
  // that document and not bring along a document read earlier.
  change(*doc);
  Status s = writeConfigMap(env, data_dir, *doc);
  // wrap_write only decides whether a failed write gets the "writing config" prefix; the write
  // itself is the same.
  if (!s.ok() && wrap_write) return Status::Wrap(s, "writing config");
  return s;
}

TomlValue TerminalTable(const TerminalConfig& t) {
  TomlTable table;
  // Asks for the keys to stay in the order they are set below.
  table.set_keep_order(true);
  table.Set("mode", t.mode);
  table.Set("custom_bin", t.custom_bin);
  table.Set("custom_args", t.custom_args);
  return table;
}

TomlValue AuthTable(const AuthCredentials& a) {
  TomlTable table;
  table.Set("access_token", a.access_token);
  table.Set("refresh_token", a.refresh_token);
  table.Set("expires_at", a.expires_at);
  table.Set("issued_at", a.issued_at);
  table.Set("user_id", a.user_id);
  table.Set("user_email", a.user_email);
  table.Set("org_id", a.org_id);
  table.Set("gateway_key", a.gateway_key);
  table.Set("gateway_url", a.gateway_url);
  table.Set("role", a.role);
  // An empty list leaves the key out, while the other fields are written even when empty.
  if (!a.permissions.empty()) table.Set("permissions", TomlValue::Strings(a.permissions));
  return table;
}

TomlValue CloudSyncTable(const CloudSyncSettings& c) {
  TomlTable table;
  table.Set("enabled", c.enabled);
  table.Set("scan_interval_secs", c.scan_interval_secs);
  table.Set("upload_workers", c.upload_workers);
  table.Set("last_run_at", c.last_run_at);
  table.Set("explained_at", c.explained_at);
  return table;
}

TomlValue ToToml(const SettingValue& v) {
  if (const auto* t = std::get_if<TerminalConfig>(&v)) return TerminalTable(*t);
  // std::get throws for any other alternative, so a new type in SettingValue needs its own branch
  // above.
  return std::get<TomlValue>(v);
}

// The text elements of an array value, in order; others skipped.
std::vector<std::string> TextElements(const TomlValue& v) {
  // as_array needs an array; both callers test is_array() first. From ["a", 1, "b"] the result is
  // "a", "b".
  std::vector<std::string> out;
  for (const TomlValue& item : v.as_array()) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

const TomlValue* AsToml(const SettingValue& v) { return std::get_if<TomlValue>(&v); }

// Updates the in-memory copy from one saved key (types other than listed
// change nothing in memory).
void ApplySetting(Config* cfg, const std::string& key, const SettingValue& value, const SettingsMap& saved) {
  // The terminal setting comes either as a ready struct, which replaces the whole value, or as a
  // table, from which only the fields present as text are taken over; the rest keep their values.
  if (key == "terminal") {
    if (const auto* t = std::get_if<TerminalConfig>(&value)) {
      cfg->terminal = *t;
    } else if (const TomlValue* v = AsToml(value); v != nullptr && v->is_table()) {
      const TomlValue* f;
      if ((f = v->as_table().Find("mode")) && f->is_string()) cfg->terminal.mode = f->as_string();
      if ((f = v->as_table().Find("custom_bin")) && f->is_string()) {
        cfg->terminal.custom_bin = f->as_string();
      }
      if ((f = v->as_table().Find("custom_args")) && f->is_string()) {
        cfg->terminal.custom_args = f->as_string();
      }
    }
    return;
  }
  const TomlValue* v = AsToml(value);
  if (v == nullptr) return;
  // A known key with a value of the wrong type fails its own test and falls on through the chain.
  // The last branch takes any array, but acts only when the key belongs to an agent in the
  // registry.
  if (key == "github_token" && v->is_string()) {
    cfg->github_token = v->as_string();
  } else if (key == "auth_token" && v->is_string()) {
    cfg->auth_token = v->as_string();
  } else if (key == "remote_access" && v->is_boolean()) {
    cfg->remote_access = v->as_boolean();
  } else if (key == "context_file_patterns" && v->is_array()) {
    cfg->context_file_patterns = TextElements(*v);
  } else if (key == "workos_client_id" && v->is_string()) {
    cfg->workos_client_id = v->as_string();
  } else if (key == "telemetry_enabled" && v->is_boolean()) {
    cfg->telemetry_enabled = v->as_boolean();
    // The id is looked up in saved, not in the caller's settings, because SaveSettings adds a
    // newly made one only there. Without an entry the id in memory stays.
    auto id = saved.find("telemetry_installation_id");
    if (id != saved.end()) {
      if (const TomlValue* idv = AsToml(id->second); idv != nullptr && idv->is_string()) {
        cfg->telemetry_installation_id = idv->as_string();
      }
    }
  } else if (v->is_array()) {
    auto& sources = ConfigAccess::DirSources(*cfg);
    for (const AgentDef& def : parser::AgentRegistry()) {
      // Agents without a config key are skipped, so an empty key cannot match them.
      if (def.config_key.empty() || def.config_key != key) continue;
      // Directories set by the environment win over the file: the saved list is on disk, but the
      // one in use does not change.
      if (sources[def.type] == DirSource::kEnv) break;
      // Memory gets the expanded directories, while the document was given the texts as the caller
      // passed them.
      cfg->agent_dirs[def.type] = expandAgentDirs(TextElements(*v));
      sources[def.type] = DirSource::kConfig;
      break;
    }
  }
}

// JSON of the legacy settings file as a TOML tree. Numbers become floats;
// nulls have no TOML form and are left out.
TomlValue FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      TomlTable t;
      for (const auto& [k, v] : j.items()) {
        // A null is dropped with its key: {"a": null, "b": 1} becomes a table holding only b.
        if (!v.is_null()) t.Set(k, FromJson(v));
      }
      return t;
    }
    case nlohmann::json::value_t::array: {
      TomlArray a;
      for (const auto& v : j) {
        if (!v.is_null()) a.push_back(FromJson(v));
      }
      return a;
    }
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return j.get<double>();
    default:
      // Not reached for a null inside an object or array, since both branches above filter it out,
      // nor for the root, which migrateJSONToTOML requires to be an object.
      return TomlValue();
  }
}

}  // namespace

// ---- file helpers -----------------------------------------------------------------

Status PathError(std::string_view op, const std::string& path, int err) {
  // The error number is a parameter so that callers can read errno at once, before another call
  // changes it.
  return Status::Wrap(base::ErrnoStatus(err), std::string(op) + " " + path);
}

// Works from the top down by recursion: for /a/b/c with only /a present, the call for /a/b makes
// that directory first, then c is made inside it. A directory that exists ends the recursion with
// OK, and a file in its place gives ENOTDIR.
Status MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return PathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = base::DirName(dir);
  // Stops at the root and at a relative path's first element, where no parent is left to make.
  if (parent != dir && parent != "." && parent != "/") {
    TW_RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Kept aside because the stat below may overwrite errno, and the report should name the
    // failure of mkdir.
    int err = errno;
    // Another process may have made it in between.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Status::OK();
    }
    return PathError("mkdir", dir, err);
  }
  return Status::OK();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  // Closes the descriptor on each return below, including those for a failed read.
  base::UniqueFd fd_owner(fd);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has moved no data and can simply be repeated.
      if (errno == EINTR) continue;
      int err = errno;
      return PathError("read", path, err);
    }
    // Zero bytes means end of file; a short read is not the end, so the loop goes on until this.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// ---- the tree -------------------------------------------------------------------

Result<TomlTable> readConfigMap(base::Env& env, const std::string& data_dir) {
  const std::string path = base::JoinPath(data_dir, kConfigFileName);
  // Its errors are ReadWholeFile's: "open <path>: ...", "read <path>: ...".
  Result<std::string> text = env.ReadFile(path);
  if (!text.ok()) {
    // A missing file is an empty document, which is how the first save creates config.toml. Any
    // other read error stops the save, because going on with an empty tree would lose the settings
    // on disk.
    if (base::IsNotExist(text.status())) return TomlTable{};
    return Status::Wrap(text.status(), "reading config");
  }
  Result<TomlTable> doc = ParseToml(*text);
  if (!doc.ok()) return Status::Wrap(Status::Wrap(doc.status(), path), "existing config invalid");
  return doc;
}

Status writeConfigMap(base::Env& env, const std::string& data_dir, const TomlTable& doc) {
  // Encoding comes before any file is made, so a document that cannot be written leaves the
  // directory untouched.
  Result<std::string> encoded = EncodeToml(doc);
  if (!encoded.ok()) return Status::Wrap(encoded.status(), "marshaling config");

  // Placed in the data directory itself because a rename replaces a file in one step only within
  // the same file system.
  std::string tmpl = base::JoinPath(data_dir, ".config.toml-XXXXXX");
  Result<base::UniqueFd> fd = env.OpenTemp(tmpl, 0);
  if (!fd.ok()) return Status::Wrap(EnvPathError("open", tmpl, fd.status()), "creating temporary config");
  TempFile tmp(env, std::move(fd).value(), tmpl);
  // Set before the first byte is written, so the tokens are not readable by other users even for a
  // moment. fchmod is not affected by the umask.
  if (::fchmod(tmp.fd(), 0600) != 0) {
    return Status::Wrap(PathError("chmod", tmp.path(), errno), "setting temporary config permissions");
  }
  if (Status st = env.Write(tmp.fd(), tmp.path(), *encoded); !st.ok()) {
    return Status::Wrap(EnvPathError("write", tmp.path(), st), "writing temporary config");
  }
  // The content has to reach the disk before the rename; otherwise a crash could leave the name
  // config.toml on an empty or partial file.
  if (Status st = env.Fsync(tmp.fd(), tmp.path()); !st.ok()) {
    return Status::Wrap(EnvPathError("sync", tmp.path(), st), "syncing temporary config");
  }
  // Closed before the rename because a close can still report a failed write, and then the old
  // file must stay.
  if (Status st = tmp.Close(); !st.ok()) {
    return Status::Wrap(EnvPathError("close", tmp.path(), st), "closing temporary config");
  }
  const std::string path = base::JoinPath(data_dir, kConfigFileName);
  if (Status st = env.Rename(tmp.path(), path); !st.ok()) {
    return Status::Wrap(EnvPathError("rename", tmp.path(), st), "replacing config");
  }
  // Only after the rename succeeded: up to here a return removes the temporary file, and from here
  // on that name no longer belongs to this save.
  tmp.Release();
  return Status::OK();
}

Status migrateJSONToTOML(base::Env& env, const std::string& data_dir) {
  const std::string toml_path = base::JoinPath(data_dir, kConfigFileName);
  // Taken before the check for config.toml, so that a save in another process cannot create the
  // file between the check and the rename and then be overwritten.
  SaveLock lock(data_dir);
  struct stat st;
  // Only a config.toml that is certainly missing lets the migration write one;
  // one that cannot be examined is left to the load to report.
  if (::stat(toml_path.c_str(), &st) == 0 || errno != ENOENT) return Status::OK();

  const std::string json_path = base::JoinPath(data_dir, "config.json");
  Result<std::string> text = env.ReadFile(json_path);
  if (!text.ok()) {
    // Neither file exists, as on a first start, so there is nothing to migrate.
    if (base::IsNotExist(text.status())) return Status::OK();
    return Status::Wrap(text.status(), "reading config.json for migration");
  }
  TomlTable doc;
  try {
    // parse throws on bad text; the catch below turns that into a Status, so no exception leaves
    // this function.
    nlohmann::json j = nlohmann::json::parse(*text);
    // A document such as [1] is valid JSON but has no keys to become settings, and as_table below
    // needs a table.
    if (!j.is_object()) {
      return Errorf("parsing config.json for migration: expected a JSON object, found {}", j.type_name());
    }
    doc = FromJson(j).as_table();
  } catch (const std::exception& err) {
    return Errorf("parsing config.json for migration: {}", err.what());
  }
  Result<std::string> encoded = EncodeToml(doc);
  if (!encoded.ok()) return Status::Wrap(encoded.status(), "encoding config.toml");

  // Written through a temporary file and a rename like every other rewrite:
  // a half-written config.toml would stop the migration from ever running
  // again and block every later load.
  std::string tmpl = base::JoinPath(data_dir, ".config.toml-XXXXXX");
  Result<base::UniqueFd> fd = env.OpenTemp(tmpl, 0);
  if (!fd.ok()) return Status::Wrap(EnvPathError("open", tmpl, fd.status()), "writing config.toml");
  TempFile tmp(env, std::move(fd).value(), tmpl);
  // Each step runs only if the one before it succeeded, and the first failure is the one reported.
  // On failure tmp removes its file and config.json is still in place, so a later run can try
  // again.
  Status written =
      ::fchmod(tmp.fd(), 0600) != 0 ? base::ErrnoStatus(errno) : env.Write(tmp.fd(), tmp.path(), *encoded);
  if (written.ok()) written = env.Fsync(tmp.fd(), tmp.path());
  if (written.ok()) written = tmp.Close();
  if (written.ok()) written = env.Rename(tmp.path(), toml_path);
  if (!written.ok()) return Status::Wrap(EnvPathError("write", toml_path, written), "writing config.toml");
  tmp.Release();

  const std::string bak_path = json_path + ".bak";
  // Done last, once config.toml is in place. If it fails the error is returned, but the next run
  // finds config.toml and stops at the check above. A .bak file from before is replaced.
  if (Status moved = env.Rename(json_path, bak_path); !moved.ok()) {
    return Status::Wrap(EnvPathError("rename", json_path, moved), "renaming config.json to .bak");
  }
  return Status::OK();
}

Result<std::string> newTelemetryInstallationID() {
  Result<std::string> raw = base::RandomBytes(16);
  if (!raw.ok()) return Status::Wrap(raw.status(), "generating telemetry installation id");
  std::string b = *raw;
  // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top two
  // bits of byte 8 become 10. A byte of 0xff turns into 0x4f in the first place and 0xbf in the
  // second.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string hex = base::HexEncode(b);
  // The 16 bytes give 32 hex digits, cut into 8-4-4-4-12, so 36 characters with the dashes.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// Does nothing when a secret is already loaded. Otherwise it makes one from 32 random bytes and
// adds it to the document read under the lock, leaving the other keys as they are.
Status ensureCursorSecret(Config* cfg) {
  if (!cfg->cursor_secret.empty()) return Status::OK();
  Result<std::string> raw = base::RandomBytes(32);
  if (!raw.ok()) return Status::Wrap(raw.status(), "generating secret");
  cfg->cursor_secret = base::Base64Encode(*raw);
  TW_RETURN_IF_ERROR(CreateDataDir(cfg->data_dir));
  SaveLock lock(cfg->data_dir);
  TW_ASSIGN_OR_RETURN(TomlTable doc, readConfigMap(*cfg->env, cfg->data_dir));
  doc.Set("cursor_secret", cfg->cursor_secret);
  return writeConfigMap(*cfg->env, cfg->data_dir, doc);
}

// ---- saves ------------------------------------------------------------------------

Status Config::SaveSettings(const SettingsMap& settings) {
  TW_RETURN_IF_ERROR(CreateDataDir(data_dir));
  // Callers may not choose the id; it is made below when telemetry is first turned on.
  if (settings.count("telemetry_installation_id") != 0) {
    return Errorf("telemetry_installation_id is managed internally");
  }
  // A copy, because the new id is added to it and the caller's map is const. saved is what goes to
  // disk.
  SettingsMap saved = settings;
  if (auto it = saved.find("telemetry_enabled"); it != saved.end()) {
    const TomlValue* v = AsToml(it->second);
    if (v == nullptr || !v->is_boolean()) return Errorf("telemetry_enabled must be a boolean");
    // Only turning telemetry on without an id makes one; turning it off and on again keeps the id
    // in memory.
    if (v->as_boolean() && telemetry_installation_id.empty()) {
      TW_ASSIGN_OR_RETURN(std::string id, newTelemetryInstallationID());
      saved["telemetry_installation_id"] = TomlValue(id);
    }
  }
  {
    SaveLock lock(data_dir);
    Result<TomlTable> doc = readConfigMap(*env, data_dir);
    if (!doc.ok()) return Status::Wrap(doc.status(), "reading config file");
    // All keys go into one document and one rename, so a reader sees either none of the new
    // settings or all of them.
    for (const auto& [key, value] : saved) doc->Set(key, ToToml(value));
    TW_RETURN_IF_ERROR(writeConfigMap(*env, data_dir, *doc));
  }
  // Memory follows only after the write succeeded, so a failed save leaves this object as it was.
  // The loop runs over settings, and the telemetry branch picks up the new id from saved. The lock
  // is already released: it guards the file, not the fields of this object.
  for (const auto& [key, value] : settings) ApplySetting(this, key, value, saved);
  return Status::OK();
}

Status Config::SaveTelemetryEnabled(bool enabled) {
  // Goes through SaveSettings so that the installation id is made when needed.
  return SaveSettings({{"telemetry_enabled", TomlValue(enabled)}});
}

Status Config::SaveTerminalConfig(const TerminalConfig& t) {
  TW_RETURN_IF_ERROR(RewriteConfig(
      *env, data_dir, [&](TomlTable& doc) { doc.Set("terminal", TerminalTable(t)); },
      /*wrap_write=*/false));
  // Reached only after the file was replaced; the other saves below keep the same order.
  terminal = t;
  return Status::OK();
}

Status Config::SaveGithubToken(const std::string& token) {
  TW_RETURN_IF_ERROR(RewriteConfig(
      *env, data_dir, [&](TomlTable& doc) { doc.Set("github_token", token); }, true));
  github_token = token;
  return Status::OK();
}

Status Config::SaveAuthCredentials(const AuthCredentials& creds) {
  TW_RETURN_IF_ERROR(RewriteConfig(
      *env, data_dir, [&](TomlTable& doc) { doc.Set("auth", AuthTable(creds)); }, true));
  auth = creds;
  return Status::OK();
}

Status Config::ClearAuthCredentials() {
  TW_RETURN_IF_ERROR(RewriteConfig(
      *env, data_dir, [](TomlTable& doc) { doc.Erase("auth"); }, true));
  // Resets the copy in memory to defaults, matching a document without an auth table.
  auth = AuthCredentials{};
  return Status::OK();
}

Status Config::SaveCloudSyncSettings(const CloudSyncSettings& settings) {
  TW_RETURN_IF_ERROR(RewriteConfig(
      *env, data_dir, [&](TomlTable& doc) { doc.Set("cloudsync", CloudSyncTable(settings)); }, true));
  cloud_sync = settings;
  return Status::OK();
}

Status Config::EnsureAuthToken() {
  if (!auth_token.empty()) return Status::OK();
  Result<std::string> raw = base::RandomBytes(32);
  if (!raw.ok()) return Status::Wrap(raw.status(), "generating auth token");
  // The URL form of Base64 uses "-" and "_" instead of "+" and "/", so the token can stand in a
  // URL without those two characters needing an escape.
  auth_token = base::Base64UrlEncode(*raw);
  TW_RETURN_IF_ERROR(CreateDataDir(data_dir));
  SaveLock lock(data_dir);
  TW_ASSIGN_OR_RETURN(TomlTable doc, readConfigMap(*env, data_dir));
  doc.Set("auth_token", auth_token);
  return writeConfigMap(*env, data_dir, doc);
}

// Takes no lock: saves replace the file by a rename, so this read gets one whole version of it. A
// missing file leaves auth alone and reports kUnchanged, whereas a file without tokens clears it.
Result<AuthReload> Config::ReloadAuthCredentials() {
  Result<std::string> text = ReadWholeFile(ConfigPath());
  if (!text.ok()) {
    if (base::IsNotExist(text.status())) return AuthReload{auth, AuthReloadStatus::kUnchanged};
    return Status::Wrap(text.status(), "parsing config");
  }
  Result<TomlTable> doc = ParseToml(*text);
  if (!doc.ok()) return Status::Wrap(Status::Wrap(doc.status(), ConfigPath()), "parsing config");
  TomlFieldReader r(*doc, "");
  AuthCredentials loaded;
  const TomlTable* table = r.Table("auth");
  if (table != nullptr) {
    TomlFieldReader a(*table, "auth");
    DecodeAuthTable(a, &loaded);
    // Passes an error from the nested table on to the outer reader, so the single check below
    // covers both.
    r.Fail(a.status());
  }
  // Checked before auth is touched, so a value of the wrong type leaves the credentials in memory
  // as they were.
  if (!r.status().ok()) return Status::Wrap(Status::Wrap(r.status(), ConfigPath()), "parsing config");
  // Either token alone is enough to count as signed in; only when both are empty, or the table is
  // missing, are the credentials cleared.
  if (table == nullptr || (loaded.access_token.empty() && loaded.refresh_token.empty())) {
    auth = AuthCredentials{};
    return AuthReload{auth, AuthReloadStatus::kCleared};
  }
  auth = loaded;
  return AuthReload{auth, AuthReloadStatus::kLoaded};
}

}  // namespace tarnwick::config
