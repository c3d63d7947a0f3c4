// The settings routes, the update check and the desktop file routes.
#include "internal/server/local/settings_routes.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>

#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/config/config.h"
#include "internal/config/toml_doc.h"
#include "internal/db/store.h"
#include "internal/desktopsettings/desktop_settings.h"
#include "internal/parser/registry.h"
#include "internal/server/gist.h"
#include "internal/server/http/respond.h"
#include "internal/server/local/context_files.h"
#include "internal/server/server.h"
#include "internal/telemetry/telemetry.h"
#include "internal/update/update.h"

namespace tarnwick::server {

namespace {

using Json = nlohmann::ordered_json;

// A JSON object key as the field name it selects: ASCII letters folded, and
// the two non-ASCII letters that fold to ASCII ones (U+017F long s, U+212A
// Kelvin sign), so that a key matches its field in any case.
std::string FoldKey(std::string_view key) {
  // Bytes that belong to neither pair pass through unchanged, including a sequence cut off at the
  // end of the key, because the length is tested before the later bytes are read. For example
  // "AUTH_TOKEN" becomes "auth_token", and "ho" C5 BF "t" becomes "host".
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out.push_back('s');
      ++i;
    } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
               static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
  }
  return out;
}

// The object's value for `field` (the last key that selects it), or null
// when absent.
const Json* Field(const Json& obj, std::string_view field) {
  // Only the object's key is folded, so `field` must be passed in lower case. The pointer refers
  // into `obj` and is good only while `obj` lives unchanged.
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (FoldKey(it.key()) == field) found = &it.value();
  }
  return found;
}

// The body as one JSON value; nullopt when it is not JSON.
std::optional<Json> ParseJSONBody(const std::string& body) {
  // With exceptions off, a parse error comes back as a discarded value. The text "null" is valid
  // JSON and yields a null value, not nullopt, which the callers accept as an object with no
  // fields.
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// A list of texts (null elements are empty texts); false for anything else.
bool TextList(const Json& v, std::vector<std::string>* out) {
  // A null in place of the list counts as an empty list. After a false return `out` may hold the
  // elements read before the bad one, so callers must not use it.
  out->clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const Json& e : v) {
    if (e.is_null()) {
      out->emplace_back();
    } else if (e.is_string()) {
      out->push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

config::TomlValue TomlList(const std::vector<std::string>& items) {
  config::TomlArray a;
  for (const std::string& s : items) a.emplace_back(s);
  return config::TomlValue(std::move(a));
}

// Puts the telemetry controller behind the interface the routes use. The controller is borrowed,
// not owned, and has to outlive this object.
class ControllerSettings final : public TelemetrySettings {
 public:
  explicit ControllerSettings(telemetry::Controller* c) : c_(c) {}
  State Status() const override {
    telemetry::Status st = c_->Status();
    return State{st.available, st.active};
  }
  void SetConsent(bool enabled, std::string_view id) override { c_->SetConsent(enabled, id); }
  void Capture(std::string_view event) override { c_->Capture(telemetry::Event{std::string(event), {}}); }

 private:
  telemetry::Controller* const c_;
};

// Follows links. Any stat failure, be it a missing path or one that may not be searched, counts as
// no directory.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `dir` is one of the built-in folders that another operating system
// keeps below the home directory (Windows' AppData, macOS's Library): an
// agent's defaults name them for every platform, and here they never hold
// anything unless someone made them.
bool IsOtherPlatformDefault(const std::string& dir, const std::string& home) {
  if (home.empty()) return false;
#if defined(__APPLE__)
  constexpr std::string_view kElsewhere[] = {"AppData/"};
#else
  constexpr std::string_view kElsewhere[] = {"AppData/", "Library/"};
#endif
  for (std::string_view below : kElsewhere) {
    // The prefix ends in a slash so that only whole path elements match: with home /home/u,
    // "/home/u/AppData/x" matches, while "/home/u/AppDataOld/x" and "/home/u/AppData" itself do
    // not.
    const std::string prefix = base::JoinPath(home, std::string(below.substr(0, below.size() - 1))) + "/";
    if (dir.starts_with(prefix)) return true;
  }
  return false;
}

// Writes the full settings answer, for the GET route and after an update. It takes s.mu() shared
// twice, with the folder checks on disk in between, so the caller must not hold that lock. A
// change saved between the two shows up in the later fields but not in the agent folders.
void WriteSettings(Server& s, ResponseWriter& w, const Request& r) {
  const int listening = s.port();
  const bool local = s.IsLocalhostRequest(r);
  const bool github = s.options().github != nullptr && !s.options().github->token().empty();
  const std::string home = base::HomeDir();
  // Written sorted by agent type, as a JSON map is. The folders are copied
  // out first so that none is looked at on disk under the lock.
  std::map<std::string, std::vector<std::string>> dirs;
  std::set<std::string> user_configured;
  {
    std::shared_lock<std::shared_mutex> lock(s.mu());
    const config::Config& cfg = s.config_locked();
    for (const parser::AgentDef& def : parser::AgentRegistry()) {
      auto it = cfg.agent_dirs.find(def.type);
      // An agent without configured folders still gets an entry, with an empty list, so the answer
      // names every registered type.
      dirs.emplace(def.type, it != cfg.agent_dirs.end() ? it->second : std::vector<std::string>{});
      if (cfg.IsUserConfigured(def.type)) user_configured.insert(def.type);
    }
  }
  // Folders that do not exist are named apart, so that the page can say
  // so; another platform's built-in folders are left out unless they exist.
  std::vector<std::string> missing;
  for (auto& [type, list] : dirs) {
    std::vector<std::string> shown;
    for (std::string& d : list) {
      const bool exists = IsDirectory(d);
      // A folder is hidden only when all three hold: it is missing, the user did not configure
      // this agent, and it lies below another platform's folder. A missing folder the user chose
      // stays in the list and is also reported as missing.
      if (!exists && !user_configured.contains(type) && IsOtherPlatformDefault(d, home)) continue;
      // This copy has to come before the move below, which leaves `d` without its text.
      if (!exists) missing.push_back(d);
      shown.push_back(std::move(d));
    }
    list = std::move(shown);
  }
  base::JsonWriter j;
  bool telemetry_enabled = false;
  {
    std::shared_lock<std::shared_mutex> lock(s.mu());
    const config::Config& cfg = s.config_locked();
    j.BeginObject().Key("agent_dirs").BeginObject();
    for (const auto& [type, list] : dirs) {
      j.Key(type).BeginArray();
      for (const std::string& d : list) j.String(d);
      j.EndArray();
    }
    j.EndObject();
    j.Key("missing_agent_dirs").BeginArray();
    for (const std::string& d : missing) j.String(d);
    j.EndArray();
    // An unset mode is reported as "auto", and the two custom fields are left out when empty.
    j.Key("terminal")
        .BeginObject()
        .KV("mode", cfg.terminal.mode.empty() ? std::string("auto") : cfg.terminal.mode);
    if (!cfg.terminal.custom_bin.empty()) j.KV("custom_bin", cfg.terminal.custom_bin);
    if (!cfg.terminal.custom_args.empty()) j.KV("custom_args", cfg.terminal.custom_args);
    j.EndObject();
    // The port in actual use wins. The configured one is given only while the server reports 0.
    j.KV("github_configured", github).KV("host", cfg.host).KV("port", listening != 0 ? listening : cfg.port);
    // The token is written only for a caller on this machine; others do not even see that the
    // field exists.
    if (local && !cfg.auth_token.empty()) j.KV("auth_token", cfg.auth_token);
    j.KV("remote_access", cfg.remote_access);
    j.Key("context_file_patterns").BeginArray();
    for (const std::string& p : cfg.context_file_patterns) j.String(p);
    j.EndArray();
    if (local) j.KV("config_path", base::JoinPath(cfg.data_dir, "config.toml"));
    // The page writes folders below it as "~/..."; like the configuration's
    // path, only a caller on this machine learns it.
    if (local && !home.empty()) j.KV("home_dir", home);
    // Copied out because it is used below, after the lock is released. The telemetry status and
    // the icon variant are fetched without holding up writers of the configuration.
    telemetry_enabled = cfg.telemetry_enabled;
  }
  TelemetrySettings::State state;
  if (TelemetrySettings* t = s.telemetry_settings()) state = t->Status();
  std::string icon = desktopsettings::ReadIconVariant(s.data_dir());
  if (!icon.empty()) j.KV("icon_variant", icon);
  j.KV("agent_service_configured", AgentServiceReachable(s));
  // "active" needs both the saved switch and the controller's own state, so a controller still
  // running after the switch is off is reported as inactive.
  j.Key("telemetry")
      .BeginObject()
      .KV("enabled", telemetry_enabled)
      .KV("available", state.available)
      .KV("active", telemetry_enabled && state.active)
      .EndObject();
  j.EndObject();
  WriteJSON(w, 200, j);
}

// One desktop file update with its route's log prefix.
void UpdateDesktopFile(Server& s, ResponseWriter& w, std::string_view prefix, std::string_view key,
                       const std::string& value_json) {
  // `value_json` must already be JSON text, not a bare string. On failure the detail goes to the
  // log and the client gets only a general message; success has no body.
  base::Status st = desktopsettings::Update(s.data_dir(), key, value_json);
  if (!st.ok()) {
    base::Logf("{}{}", prefix, st.message());
    return WriteError(w, 500, "internal error");
  }
  w.WriteHeader(204);
}

}  // namespace

// A null controller gives a null result, which the routes test for before each use. The shared
// pointer owns the adapter only, never the controller.
std::shared_ptr<TelemetrySettings> TelemetrySettingsOf(telemetry::Controller* controller) {
  if (controller == nullptr) return nullptr;
  return std::make_shared<ControllerSettings>(controller);
}

// ---- The propagation worker ----

AgentDirsPropagator::AgentDirsPropagator(Apply apply) : apply_(std::move(apply)) {
  // Started in the body, when the other members are initialized, since run() uses the mutex, the
  // condition variable and the callback.
  worker_ = std::thread([this] { run(); });
}

// Blocks until the worker has ended. A copy still waiting is applied first, because run() leaves
// only when nothing is pending.
AgentDirsPropagator::~AgentDirsPropagator() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex so that the worker cannot test its condition, miss the change and then
    // sleep through the notification.
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

// Returns without waiting for the copy to be applied. If A is being applied when B and then C are
// posted, C replaces B and the worker applies A and C. Only the newest configuration matters, so
// each copy has to be complete.
void AgentDirsPropagator::Post(std::unique_ptr<config::Config> cfg) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = std::move(cfg);  // an older copy still waiting is dropped
  }
  // The worker and callers of Drain() wait on the same condition variable. Waking just one could
  // pick a Drain() caller and leave the worker asleep.
  cv_.notify_all();
}

// Waits until no copy is pending and none is being applied; a copy posted meanwhile prolongs the
// wait. It must not be called from the apply callback, where `busy_` would stay true forever.
void AgentDirsPropagator::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return pending_ == nullptr && !busy_; });
}

void AgentDirsPropagator::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || pending_ != nullptr; });
    if (pending_ == nullptr) return;  // stopping with nothing waiting
    // Taking the copy and setting `busy_` happen under one hold of the mutex, so Drain() cannot
    // see a moment with nothing pending and nothing busy before the work is done.
    std::unique_ptr<config::Config> cfg = std::move(pending_);
    busy_ = true;
    // The callback runs unlocked so that Post() never waits for a slow apply.
    lock.unlock();
    apply_(*cfg);
    lock.lock();
    busy_ = false;
    // Wakes Drain(). A copy posted during the apply needs no signal, as the loop tests its
    // condition before sleeping.
    cv_.notify_all();
  }
}

// ---- Routes ----

void handleGetSettings(Server& s, ResponseWriter& w, const Request& r) { WriteSettings(s, w, r); }

// Checks the whole request before changing anything, so a rejected one leaves the configuration as
// it was. It then saves all changes in one call under the exclusive lock, and does the follow-up
// work after releasing it: clearing the cache, posting the folders, setting telemetry consent. The
// answer is the settings as they then read.
void handleUpdateSettings(Server& s, ResponseWriter& w, const Request& r) {
  if (s.store()->ReadOnly()) return WriteError(w, 501, "settings cannot be modified in read-only mode");
  std::optional<Json> body = ParseJSONBody(r.body());
  if (!body || !(body->is_object() || body->is_null())) return WriteError(w, 400, "invalid JSON");
  const Json empty = Json::object();
  const Json& req = body->is_object() ? *body : empty;
  // A field given as null counts as not given and leaves its setting alone, whereas an empty list
  // is a change to an empty list.
  auto given = [&](std::string_view field) -> const Json* {
    const Json* v = Field(req, field);
    return v != nullptr && !v->is_null() ? v : nullptr;
  };
  const Json* terminal = given("terminal");
  const Json* auth_token = given("auth_token");
  const Json* remote_access = given("remote_access");
  const Json* patterns = given("context_file_patterns");
  const Json* telemetry_enabled = given("telemetry_enabled");
  const Json* agent_dirs = given("agent_dirs");
  if ((auth_token && !auth_token->is_string()) || (remote_access && !remote_access->is_boolean()) ||
      (telemetry_enabled && !telemetry_enabled->is_boolean()) || (terminal && !terminal->is_object()) ||
      (agent_dirs && !agent_dirs->is_object())) {
    return WriteError(w, 400, "invalid JSON");
  }
  std::vector<std::string> pattern_list;
  if (patterns && !TextList(*patterns, &pattern_list)) return WriteError(w, 400, "invalid JSON");
  std::vector<std::pair<std::string, std::vector<std::string>>> dir_lists;
  if (agent_dirs) {
    // Agent types are taken exactly as written. Unlike the field names they are not folded, and
    // they are compared byte for byte with the registry below.
    for (auto it = agent_dirs->begin(); it != agent_dirs->end(); ++it) {
      std::vector<std::string> list;
      if (!TextList(it.value(), &list)) return WriteError(w, 400, "invalid JSON");
      dir_lists.emplace_back(it.key(), std::move(list));
    }
  }

  if (terminal) return WriteError(w, 400, "terminal config must be updated via POST /api/v1/config/terminal");
  // The token and the switch decide who may reach the server: only a caller
  // on this machine may change them.
  if ((Field(req, "auth_token") != nullptr || Field(req, "remote_access") != nullptr) &&
      !s.IsLocalhostRequest(r)) {
    // The test looks for the keys themselves, so a remote caller is refused even when the value is
    // null and would change nothing.
    return WriteError(w, 403, "auth_token and remote_access can only be changed from localhost");
  }
  config::SettingsMap changes;
  if (auth_token) changes["auth_token"] = config::TomlValue(auth_token->get<std::string>());
  if (remote_access) changes["remote_access"] = config::TomlValue(remote_access->get<bool>());
  if (patterns) changes["context_file_patterns"] = TomlList(pattern_list);
  if (telemetry_enabled) changes["telemetry_enabled"] = config::TomlValue(telemetry_enabled->get<bool>());
  for (const auto& [type, list] : dir_lists) {
    // Stays empty both for an unknown type and for an agent that has no configuration key; either
    // one rejects the whole request.
    std::optional<std::string> key;
    for (const parser::AgentDef& def : parser::AgentRegistry()) {
      if (def.type != type) continue;
      if (!def.config_key.empty()) key = def.config_key;
      break;
    }
    if (!key) return WriteError(w, 400, "unknown agent directory key");
    std::vector<std::string> dirs;
    // Entries are trimmed and blank ones dropped: ["  /a ", " ", null] is saved as ["/a"]. Context
    // file patterns, in contrast, are kept as sent.
    for (const std::string& d : list) {
      std::string_view t = base::TrimSpace(d);
      if (!t.empty()) dirs.emplace_back(t);
    }
    changes[*key] = TomlList(dirs);
  }
  // Nothing to change, as with a body of {} or null: the current settings are answered without a
  // save.
  if (changes.empty()) return WriteSettings(s, w, r);

  base::Status st;
  bool consent_before = false;
  std::string installation_id;
  std::unique_ptr<config::Config> copy;
  // Fails through the same error path as a save that went wrong, without taking the lock.
  if (s.data_dir().empty()) st = base::Errorf("no data directory to save settings in");
  if (st.ok()) {
    std::unique_lock<std::shared_mutex> lock(s.mu());
    config::Config& cfg = s.config_locked();
    // Read before the save so that a switch from off to on can be told apart from a repeated "on"
    // further down.
    consent_before = cfg.telemetry_enabled;
    st = cfg.SaveSettings(changes);
    // Tests the configuration as it stands after the save, so a token is ensured on any successful
    // save while remote access is on, not only on the one that turns it on.
    if (st.ok() && cfg.remote_access) st = cfg.EnsureAuthToken();
    // The middleware follows the saved token and switch from the next
    // request on (a token EnsureAuthToken made is kept even when its save
    // failed).
    s.SetAccessLocked();
    // A full copy made under the lock lets the worker read it later without holding s.mu().
    if (st.ok() && agent_dirs) copy = std::make_unique<config::Config>(cfg);
    if (st.ok() && telemetry_enabled) installation_id = cfg.telemetry_installation_id;
  }
  if (!st.ok()) {
    // When this returns true it has already written the response, so nothing more may be sent.
    if (HandleDiskFull(w, "save settings", st)) return;
    base::Logf("save settings: {}", st.message());
    return WriteError(w, 500, "internal error");
  }
  // Both the patterns and the agent folders make cached context files stale. The cache may be
  // absent.
  if (patterns || agent_dirs) {
    if (ContextFilesCache* cache = s.context_files_cache()) cache->Clear();
  }
  // Handed over after the lock is released, and the request does not wait for it: the answer may
  // arrive before the new folders are applied.
  if (copy) s.agent_dirs_propagator().Post(std::move(copy));
  if (telemetry_enabled) {
    if (TelemetrySettings* t = s.telemetry_settings()) {
      bool on = telemetry_enabled->get<bool>();
      // Consent is set before the event is captured, so the event falls under the new consent.
      // Sending true when it was already true sets consent again but captures nothing.
      t->SetConsent(on, installation_id);
      if (on && !consent_before) t->Capture("app_telemetry_enabled");
    }
  }
  WriteSettings(s, w, r);
}

// Answers 200 even when the check fails: an error and "no newer version" both read as
// update_available false with the running version. An update_check in the server's options
// replaces the built-in check.
void handleCheckUpdate(Server& s, ResponseWriter& w, const Request& r) {
  const std::string& version = s.version().version;
  base::Result<std::optional<update::UpdateInfo>> info =
      s.options().update_check ? s.options().update_check(r.context(), version, false, s.data_dir())
                               : update::CheckForUpdate(version, false, s.data_dir(), &r.context());
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    if (!info.ok() || !info->has_value()) {
      j.KV("update_available", false).KV("current_version", version);
    } else {
      // The first star unwraps the result, the second the optional; both were tested above.
      const update::UpdateInfo& u = **info;
      // A development build never reports an update as available, but still gets the latest
      // version when one is known.
      j.KV("update_available", !u.is_dev_build).KV("current_version", u.current_version);
      if (!u.latest_version.empty()) j.KV("latest_version", u.latest_version);
      if (u.is_dev_build) j.KV("is_dev_build", true);
    }
    j.EndObject();
  });
}

void handleSetIconVariant(Server& s, ResponseWriter& w, const Request& r) {
  if (s.store()->ReadOnly()) return WriteError(w, 501, "not available in read-only mode");
  std::optional<Json> body = ParseJSONBody(r.body());
  if (!body || !(body->is_object() || body->is_null())) return WriteError(w, 400, "invalid JSON");
  // A null body and a missing or null "variant" leave this empty, and the check below decides on
  // it like any other value.
  std::string variant;
  if (body->is_object()) {
    const Json* v = Field(*body, "variant");
    if (v != nullptr && !v->is_null() && !v->is_string()) return WriteError(w, 400, "invalid JSON");
    if (v != nullptr && v->is_string()) variant = v->get<std::string>();
  }
  if (!desktopsettings::IsIconVariant(variant)) {
    return WriteError(w, 400,
                      "variant must be one of: classic, midnight, forest, sunset, grape, slate (got " +
                          base::Quote(variant) + ")");
  }
  // The writer turns the name into a quoted JSON string, the form UpdateDesktopFile expects:
  // classic becomes "classic" with its quotes.
  base::JsonWriter value;
  value.String(variant);
  UpdateDesktopFile(s, w, "desktop icon-variant: ", desktopsettings::kIconVariantKey, value.str());
}

void handleSetLoadingTheme(Server& s, ResponseWriter& w, const Request& r) {
  if (s.store()->ReadOnly()) return WriteError(w, 501, "not available in read-only mode");
  std::optional<Json> body = ParseJSONBody(r.body());
  if (!body || !(body->is_object() || body->is_null())) return WriteError(w, 400, "invalid JSON");
  desktopsettings::LoadingTheme t;
  // Each name is paired with the address of its member in `t`, so the loop fills the theme through
  // the pointers. A new color needs an entry here to be read from the request.
  const std::pair<const char*, std::string*> fields[] = {
      {"color_scheme", &t.color_scheme}, {"bg_primary", &t.bg_primary},
      {"bg_surface", &t.bg_surface},     {"border_default", &t.border_default},
      {"text_primary", &t.text_primary}, {"text_secondary", &t.text_secondary},
      {"text_muted", &t.text_muted},     {"accent_blue", &t.accent_blue},
      {"accent_green", &t.accent_green},
  };
  if (body->is_object()) {
    for (const auto& [name, out] : fields) {
      const Json* v = Field(*body, name);
      // An absent or null field keeps its default in `t`; whether that is acceptable is left to
      // the validation below.
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) return WriteError(w, 400, "invalid JSON");
      *out = v->get<std::string>();
    }
  }
  // Runs on the complete theme and before the file is touched. Its message goes to the client as
  // it is.
  if (std::string err = desktopsettings::ValidateLoadingTheme(t); !err.empty())
    return WriteError(w, 400, err);
  UpdateDesktopFile(s, w, "desktop loading-theme: ", desktopsettings::kLoadingThemeKey,
                    desktopsettings::LoadingThemeJSON(t));
}

}  // namespace tarnwick::server
