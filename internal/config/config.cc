// Building the configuration record: defaults, environment, config.toml and
// the serve flags.
//
// Precedence: defaults, then the environment, then config.toml, then the
// serve flags that were given. The environment is applied before the file so
// that TARNWICK_DATA_DIR decides where the file is read from; the file then
// overrides the environment only where the merge rules in mergeFile say so
// (auth_token and workos_client_id from a non-empty file value, allow_insecure
// on when either turns it on). Host, port, data directory, -no-browser and the
// hosted service URL are never read from the file.
#include "internal/config/config.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/config/detail.h"

namespace tarnwick::config {
namespace {

using base::Errorf;
using base::Result;
using base::Status;
using parser::AgentDef;
using parser::AgentRegistry;

// The value of an environment variable, "" when unset.
std::string Env(const char* name) {
  // getenv gives null for an unset variable, and a std::string must not be built from null. The
  // copy also outlives later changes to the environment.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// An empty home is turned into an error here, so that no caller builds data or agent folders from
// an empty prefix.
Result<std::string> HomeOrError() {
  std::string home = base::HomeDir();
  if (home.empty()) {
    return Status::Wrap(Status::Error("$HOME is not defined"), "determining home directory");
  }
  return home;
}

// config.toml as a typed record: exactly the keys the merge knows. `has_*`
// flags tell a present key from an absent one where the merge cares.
struct FileConfig {
  // These need no flag: MergeFile treats an empty string like an absent key, so github_token = ""
  // in the file does not erase a value.
  std::string github_token, cursor_secret, public_url;
  bool has_public_origins = false;
  std::vector<std::string> public_origins;

  // Tells allowed_subnets = [] from no such key; even the empty list counts as a given proxy
  // section.
  bool has_proxy_subnets = false;
  ProxyConfig proxy;

  // With these flags an empty list in the file can clear the built-in list, where an absent key
  // leaves it alone.
  bool has_watch_exclude = false, has_context_patterns = false, has_blocked_categories = false;
  std::vector<std::string> watch_exclude_patterns, context_file_patterns, result_content_blocked_categories;

  TerminalConfig terminal;
  std::string auth_token;
  bool remote_access = false;

  PGConfig pg;
  bool has_pg_projects = false, has_pg_exclude = false;

  std::string workos_client_id, agent_service_url;
  AuthCredentials auth;
  CloudSyncSettings cloud_sync;
  bool run_runtime_v1 = false, telemetry_enabled = false;
  std::string telemetry_installation_id;

  // Dotted paths of the keys nothing reads ("port", "proxy.mdoe").
  std::vector<std::string> unknown_keys;
};

}  // namespace

// Stands outside the unnamed namespace, so that other files can link to it. It returns nothing: a
// value of the wrong type is left in the reader's status, which the caller has to check.
void DecodeAuthTable(TomlFieldReader& r, AuthCredentials* a) {
  r.String("access_token", &a->access_token);
  r.String("refresh_token", &a->refresh_token);
  r.String("expires_at", &a->expires_at);
  r.String("issued_at", &a->issued_at);
  r.String("user_id", &a->user_id);
  r.String("user_email", &a->user_email);
  r.String("org_id", &a->org_id);
  r.String("gateway_key", &a->gateway_key);
  r.String("gateway_url", &a->gateway_url);
  r.String("role", &a->role);
  r.StringList("permissions", &a->permissions);
}

namespace {

// Decodes a sub-table with `fn`; a mismatch inside it fails the whole decode.
template <typename Fn>
void WithTable(TomlFieldReader& r, std::string_view key, Fn fn) {
  // Without the table, fn is not called and the fields keep the defaults of the record.
  if (const TomlTable* t = r.Table(key)) {
    // The sub-reader starts from the table's path, so a key inside it is reported as "proxy.mdoe"
    // and not just "mdoe".
    TomlFieldReader sub(*t, r.Path(key));
    fn(sub);
    // The sub-reader is gone at the end of this block, and an error left in it would be lost.
    if (!sub.status().ok()) r.Fail(sub.status());
    // Has to follow fn: a key counts as unread until fn has asked for it.
    r.AddUnread(sub.UnreadKeys());
  }
}

// The reader collects errors instead of returning them, so the fields are read in one run and the
// status is looked at once at the end. The record is handed out only if all of it decoded.
Result<FileConfig> DecodeFileConfig(const TomlTable& doc) {
  FileConfig f;
  TomlFieldReader r(doc, "");
  r.String("github_token", &f.github_token);
  r.String("cursor_secret", &f.cursor_secret);
  r.String("public_url", &f.public_url);
  // The return value of StringList tells whether the key was present, which the list alone cannot
  // say when it is empty.
  f.has_public_origins = r.StringList("public_origins", &f.public_origins);
  WithTable(r, "proxy", [&](TomlFieldReader& p) {
    p.String("mode", &f.proxy.mode);
    p.String("bin", &f.proxy.bin);
    p.String("bind_host", &f.proxy.bind_host);
    p.Integer("public_port", &f.proxy.public_port);
    p.String("tls_cert", &f.proxy.tls_cert);
    p.String("tls_key", &f.proxy.tls_key);
    f.has_proxy_subnets = p.StringList("allowed_subnets", &f.proxy.allowed_subnets);
  });
  f.has_watch_exclude = r.StringList("watch_exclude_patterns", &f.watch_exclude_patterns);
  f.has_context_patterns = r.StringList("context_file_patterns", &f.context_file_patterns);
  f.has_blocked_categories =
      r.StringList("result_content_blocked_categories", &f.result_content_blocked_categories);
  WithTable(r, "terminal", [&](TomlFieldReader& t) {
    t.String("mode", &f.terminal.mode);
    t.String("custom_bin", &f.terminal.custom_bin);
    t.String("custom_args", &f.terminal.custom_args);
  });
  r.String("auth_token", &f.auth_token);
  r.Boolean("remote_access", &f.remote_access);
  WithTable(r, "pg", [&](TomlFieldReader& p) {
    p.String("url", &f.pg.url);
    p.String("schema", &f.pg.schema);
    p.String("machine_name", &f.pg.machine_name);
    p.Boolean("allow_insecure", &f.pg.allow_insecure);
    f.has_pg_projects = p.StringList("projects", &f.pg.projects);
    f.has_pg_exclude = p.StringList("exclude_projects", &f.pg.exclude_projects);
  });
  r.String("workos_client_id", &f.workos_client_id);
  r.String("agent_service_url", &f.agent_service_url);
  WithTable(r, "auth", [&](TomlFieldReader& a) { DecodeAuthTable(a, &f.auth); });
  WithTable(r, "cloudsync", [&](TomlFieldReader& c) {
    c.Boolean("enabled", &f.cloud_sync.enabled);
    c.Integer("scan_interval_secs", &f.cloud_sync.scan_interval_secs);
    c.Integer("upload_workers", &f.cloud_sync.upload_workers);
    c.String("last_run_at", &f.cloud_sync.last_run_at);
    c.String("explained_at", &f.cloud_sync.explained_at);
  });
  r.Boolean("run_runtime_v1", &f.run_runtime_v1);
  r.Boolean("telemetry_enabled", &f.telemetry_enabled);
  r.String("telemetry_installation_id", &f.telemetry_installation_id);
  if (!r.status().ok()) return r.status();
  // The agents' folder keys are read from the tree (MergeAgentDirs).
  for (const AgentDef& def : AgentRegistry()) {
    // Unmarked, these keys would land in unknown_keys and be reported as ignored although
    // MergeAgentDirs uses them.
    if (!def.config_key.empty()) r.MarkRead(def.config_key);
  }
  // Must stay behind all reads and marks above, since whatever has not been asked for by now is
  // listed as unknown.
  f.unknown_keys = r.UnreadKeys();
  return f;
}

// One warning per file and key for the life of the process: the file is
// read again by later loads (a settings save, a reload), and the same
// warning each time says nothing new.
void WarnUnknownKeys(const std::string& path, const std::vector<std::string>& keys) {
  static std::mutex mu;
  // Allocated once and not freed, so the set still exists if something loads the configuration
  // while the process is shutting down.
  static auto* warned = new std::set<std::pair<std::string, std::string>>();
  std::lock_guard<std::mutex> lock(mu);
  for (const std::string& key : keys) {
    // The second part of emplace's result is false when the pair was already there, so looking up
    // and recording are one step under the lock.
    if (!warned->emplace(path, key).second) continue;
    base::Logf("warning: config: unknown key {} in {} is ignored", base::Quote(key), path);
  }
}

// Several rules live side by side here, and a new key has to pick one. Strings such as
// github_token replace the earlier value when not empty; flagged lists replace it when present,
// even if empty; the pg strings and agent_service_url only fill what the environment left empty;
// plain switches such as remote_access are copied outright.
void MergeFile(const FileConfig& f, Config* cfg) {
  if (!f.github_token.empty()) cfg->github_token = f.github_token;
  if (!f.cursor_secret.empty()) cfg->cursor_secret = f.cursor_secret;
  if (!f.public_url.empty()) cfg->public_url = f.public_url;
  if (f.has_public_origins) cfg->public_origins = f.public_origins;

  const ProxyConfig& p = f.proxy;
  // The proxy section is taken as a whole as soon as one of its fields is set. A file with only
  // public_port = 9000 therefore also sets mode, bin and the others to empty. A public_port of 0
  // does not count as set.
  if (!p.mode.empty() || !p.bin.empty() || !p.bind_host.empty() || !p.tls_cert.empty() ||
      !p.tls_key.empty() || p.public_port != 0 || f.has_proxy_subnets) {
    cfg->proxy = p;
  }

  if (f.has_watch_exclude) cfg->watch_exclude_patterns = f.watch_exclude_patterns;
  if (f.has_context_patterns) cfg->context_file_patterns = f.context_file_patterns;
  if (f.has_blocked_categories) {
    cfg->result_content_blocked_categories = f.result_content_blocked_categories;
  }
  // mode decides for the whole section: custom_bin and custom_args without a mode have no effect.
  if (!f.terminal.mode.empty()) cfg->terminal = f.terminal;
  if (!f.auth_token.empty()) cfg->auth_token = f.auth_token;
  // Copied without a test, so a file that lacks the key means false.
  cfg->remote_access = f.remote_access;

  // The other way round from the strings above: a value from the environment stays. With
  // TARNWICK_PG_URL set, pg.url in the file is ignored, while pg.schema may still come from the
  // file.
  if (cfg->pg.url.empty()) cfg->pg.url = f.pg.url;
  if (cfg->pg.schema.empty()) cfg->pg.schema = f.pg.schema;
  if (cfg->pg.machine_name.empty()) cfg->pg.machine_name = f.pg.machine_name;
  // The file can only turn this on: false in the file does not undo the environment, and false in
  // the environment does not hold back a true in the file.
  if (f.pg.allow_insecure) cfg->pg.allow_insecure = true;
  if (f.has_pg_projects) cfg->pg.projects = f.pg.projects;
  if (f.has_pg_exclude) cfg->pg.exclude_projects = f.pg.exclude_projects;

  if (!f.workos_client_id.empty()) cfg->workos_client_id = f.workos_client_id;
  if (cfg->agent_service_url.empty()) cfg->agent_service_url = f.agent_service_url;
  // Credentials belong together and are taken as one record, with the access token deciding.
  // Without it a leftover refresh token or gateway key is not merged either.
  if (!f.auth.access_token.empty()) cfg->auth = f.auth;
  // From here on the file's values are taken as they are, and absent keys bring the defaults of
  // FileConfig.
  cfg->cloud_sync = f.cloud_sync;
  cfg->run_runtime_v1 = f.run_runtime_v1;
  cfg->telemetry_enabled = f.telemetry_enabled;
  cfg->telemetry_installation_id = f.telemetry_installation_id;
}

// Agent directory keys are read from the generic tree so that a value of the
// wrong type is logged and skipped instead of failing the whole load.
void MergeAgentDirs(const TomlTable& doc, Config* cfg) {
  auto& sources = ConfigAccess::DirSources(*cfg);
  for (const AgentDef& def : AgentRegistry()) {
    if (def.config_key.empty()) continue;
    const TomlValue* v = doc.Find(def.config_key);
    // Folders named by an environment variable stay, whatever the file says. The defaults carry
    // kDefault and may be replaced.
    if (v == nullptr || sources[def.type] == DirSource::kEnv) continue;
    // Leaves the folders and their source as they were before the file.
    if (!v->is_array()) {
      base::Logf("config: {}: expected string array: got {}", def.config_key, v->TypeName());
      continue;
    }
    std::vector<std::string> dirs;
    for (const TomlValue& item : v->as_array()) {
      if (!item.is_string()) {
        base::Logf("config: {}: expected string array: element is {}", def.config_key, item.TypeName());
        dirs.clear();
        break;
      }
      dirs.push_back(item.as_string());
    }
    // Replaces the earlier folders instead of adding to them. An empty array in the file is a
    // choice as well: the agent then has no folders and still counts as configured by the user.
    cfg->agent_dirs[def.type] = expandAgentDirs(dirs);
    sources[def.type] = DirSource::kConfig;
  }
}

// Takes the whole text as one decimal number. "3815" passes; "80x" stops at the x, so ptr is not
// at the end and it is a parse error; an empty text, a leading blank and a leading plus are parse
// errors too.
Result<int64_t> FlagInt(const std::string& name, const std::string& text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // Tested first, because the check below takes any error code for a parse error.
  // 9223372036854775808, one more than int64_t holds, is reported here.
  if (ec == std::errc::result_out_of_range) {
    return Errorf("invalid value {} for flag -{}: value out of range", base::Quote(text), name);
  }
  if (text.empty() || ec != std::errc() || ptr != end) {
    return Errorf("invalid value {} for flag -{}: parse error", base::Quote(text), name);
  }
  return v;
}

// Resets what `pg serve` never takes from config.toml.
void ResetForPGServe(Config* cfg) {
  // Runs after the file has been merged and before the flags are applied; in any other order it
  // would either miss the file's values or wipe the given flags. Settings not named here, such as
  // pg and auth_token, stay as loaded.
  cfg->host = std::string(kDefaultHost);
  cfg->port = kDefaultPort;
  cfg->public_url.clear();
  cfg->public_origins.clear();
  cfg->proxy = ProxyConfig{};
  cfg->remote_access = false;
  cfg->no_browser = false;
  cfg->host_explicit = false;
}

// Shared start of LoadMinimal and LoadPGServe: everything up to the DB path
// except the normalisation.
Status LoadBase(Config* cfg, bool finalize_before_secret) {
  // The environment comes first because it may move data_dir, and loadFile derives the path of
  // config.toml from that.
  loadEnv(cfg);
  if (Status s = loadFile(cfg); !s.ok()) return Status::Wrap(s, "loading config file");
  // LoadPGServe passes false and calls finalize itself after its reset. Otherwise a proxy or
  // public URL in the file that it is about to drop could already make the load fail.
  if (finalize_before_secret) TW_RETURN_IF_ERROR(finalize(cfg));
  if (Status s = ensureCursorSecret(cfg); !s.ok()) {
    return Status::Wrap(s, "ensuring cursor secret");
  }
  // Computed again because Default placed it under the home directory. With
  // TARNWICK_DATA_DIR=/srv/tw the database is /srv/tw/sessions.db.
  cfg->db_path = base::JoinPath(cfg->data_dir, "sessions.db");
  return Status::OK();
}

// Describes the flags only: ApplyServeFlags compares names in a chain of its own. A flag added
// here needs a branch there too, or its value is passed over without an error.
constexpr FlagSpec kServeFlags[] = {
    {"host", FlagKind::kString, kDefaultHost, "Host to bind to"},
    {"port", FlagKind::kInt, "3815", "Port to listen on"},
    {"public-url", FlagKind::kString, "", "Public URL to trust and open for hostname or proxy access"},
    {"public-origin", FlagKind::kStringList, "",
     "Trusted browser origin to allow for remote or proxied access (repeatable or "
     "comma-separated)"},
    {"proxy", FlagKind::kString, "", "Managed reverse proxy mode (currently: caddy)"},
    {"caddy-bin", FlagKind::kString, "", "Caddy binary to use when -proxy=caddy (default: caddy)"},
    {"proxy-bind-host", FlagKind::kString, "",
     "Local interface/IP for managed Caddy to bind (default: 127.0.0.1)"},
    {"public-port", FlagKind::kInt, "0",
     "External port for the public URL in managed Caddy mode (default: 8443)"},
    {"tls-cert", FlagKind::kString, "", "TLS certificate path for managed Caddy HTTPS mode"},
    {"tls-key", FlagKind::kString, "", "TLS key path for managed Caddy HTTPS mode"},
    {"allowed-subnet", FlagKind::kStringList, "",
     "Client CIDR allowed to connect to the managed proxy (repeatable or comma-separated)"},
    {"no-browser", FlagKind::kBool, "false", "No effect: serve never opens a browser"},
};

}  // namespace

// ---- record helpers -------------------------------------------------------------

std::vector<std::string> Config::ResolveDirs(std::string_view agent) const {
  // find and not [], which would insert an entry and cannot be used on a const map. An unknown
  // agent gives an empty list, the same as an agent without folders.
  auto it = agent_dirs.find(std::string(agent));
  return it == agent_dirs.end() ? std::vector<std::string>{} : it->second;
}

DirSource Config::DirSourceOf(std::string_view agent) const {
  // An agent with no recorded source counts as default, so IsUserConfigured says false for it.
  auto it = agent_dir_source_.find(std::string(agent));
  return it == agent_dir_source_.end() ? DirSource::kDefault : it->second;
}

bool Config::IsUserConfigured(std::string_view agent) const {
  return DirSourceOf(agent) != DirSource::kDefault;
}

// Built anew on each call, so it follows data_dir when the environment or a test changes it.
std::string Config::ConfigPath() const { return base::JoinPath(data_dir, kConfigFileName); }

std::string expandAgentDir(std::string_view dir) { return base::ExpandHome(dir); }

std::vector<std::string> expandAgentDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  out.reserve(dirs.size());
  for (const auto& d : dirs) out.push_back(expandAgentDir(d));
  return out;
}

// ---- defaults, environment, file --------------------------------------------------

Result<Config> Default() {
  // A missing home directory is the only failure here, and it stops the loaders before anything is
  // read.
  TW_ASSIGN_OR_RETURN(std::string home, HomeOrError());
  Config cfg;
  cfg.data_dir = base::JoinPath(home, ".tarnwick");
  cfg.db_path = base::JoinPath(cfg.data_dir, "sessions.db");
  auto& sources = ConfigAccess::DirSources(cfg);
  // Each registered agent gets an entry, even if it has no default folders. The defaults are
  // relative to the home directory.
  for (const AgentDef& def : AgentRegistry()) {
    std::vector<std::string> dirs;
    for (const auto& d : def.default_dirs) dirs.push_back(base::JoinPath(home, d));
    cfg.agent_dirs[def.type] = std::move(dirs);
    sources[def.type] = DirSource::kDefault;
  }
  // A starting list only: watch_exclude_patterns in the file replaces it whole, so a file that
  // wants to add one name has to repeat these. The same holds for the blocked categories below.
  cfg.watch_exclude_patterns = {".git", "node_modules", "__pycache__", ".venv",
                                "venv", "vendor",       ".next",       ".tarnwick"};
  cfg.result_content_blocked_categories = {"Read", "Glob"};
  return cfg;
}

// An empty variable counts as unset throughout, so exporting one as "" cannot blank a setting.
void loadEnv(Config* cfg) {
  auto& sources = ConfigAccess::DirSources(*cfg);
  for (const AgentDef& def : AgentRegistry()) {
    if (def.env_var.empty()) continue;
    std::string v = Env(def.env_var.c_str());
    if (v.empty()) continue;
    // The value is one folder, not a list: it is not split, and it replaces all default folders of
    // the agent.
    cfg->agent_dirs[def.type] = {expandAgentDir(v)};
    // This mark is what makes MergeAgentDirs leave the agent alone later; without it the file
    // would win.
    sources[def.type] = DirSource::kEnv;
  }
  if (std::string v = Env("TARNWICK_DATA_DIR"); !v.empty()) cfg->data_dir = v;
  if (std::string v = Env("TARNWICK_PG_URL"); !v.empty()) cfg->pg.url = v;
  if (std::string v = Env("TARNWICK_PG_SCHEMA"); !v.empty()) cfg->pg.schema = v;
  if (std::string v = Env("TARNWICK_PG_MACHINE"); !v.empty()) cfg->pg.machine_name = v;
  if (std::string v = Env("TARNWICK_WORKOS_CLIENT_ID"); !v.empty()) cfg->workos_client_id = v;
  if (std::string v = Env("TARNWICK_CORVANE_URL"); !v.empty()) cfg->corvane_url = v;
  if (std::string v = Env("TARNWICK_WORKOS_URL"); !v.empty()) cfg->workos_url = v;
  if (std::string v = Env("TARNWICK_AGENT_SERVICE_URL"); !v.empty()) cfg->agent_service_url = v;
  if (std::string v = Env("TARNWICK_PG_ALLOW_INSECURE"); !v.empty()) {
    // "1" and "true" in any case of letters mean on, and any other text, such as "yes", means off.
    cfg->pg.allow_insecure = v == "1" || base::AsciiLower(v) == "true";
  }
  if (std::string v = Env("TARNWICK_AUTH_TOKEN"); !v.empty()) cfg->auth_token = v;
}

Status loadFile(Config* cfg) {
  // Has to come before the path is read, so that settings still kept as JSON are found in
  // config.toml by this same load.
  TW_RETURN_IF_ERROR(migrateJSONToTOML(*cfg->env, cfg->data_dir));
  const std::string path = cfg->ConfigPath();
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) {
    // No file is the normal state before the first save: defaults and environment stand as they
    // are. Any other read error stops the load.
    if (base::IsNotExist(text.status())) return Status::OK();
    // The file was never read: its error ("open <path>: ...") says so by
    // itself, and nothing was parsed.
    return text.status();
  }
  // The reader's own errors ("line 2, column 12: ...") name no file: the
  // path stands before them, so that the message says which file to mend.
  Result<TomlTable> doc = ParseToml(*text);
  if (!doc.ok()) return Status::Wrap(Status::Wrap(doc.status(), path), "parsing config");
  Result<FileConfig> typed = DecodeFileConfig(*doc);
  if (!typed.ok()) return Status::Wrap(Status::Wrap(typed.status(), path), "parsing config");
  WarnUnknownKeys(path, typed->unknown_keys);
  // Merging starts only after the whole file has been decoded, so a wrong type further down cannot
  // leave half of the file in cfg.
  MergeFile(*typed, cfg);
  MergeAgentDirs(*doc, cfg);
  return Status::OK();
}

// ---- loaders --------------------------------------------------------------------

Result<Config> LoadMinimal() {
  TW_ASSIGN_OR_RETURN(Config cfg, Default());
  TW_RETURN_IF_ERROR(LoadBase(&cfg, /*finalize_before_secret=*/true));
  return cfg;
}

Result<Config> Load(const GivenFlags* flags) {
  // LoadMinimal has already run finalize once, and the flags then bring in new raw values, so it
  // runs again below. finalize therefore has to bear a second run over its own result.
  TW_ASSIGN_OR_RETURN(Config cfg, LoadMinimal());
  // Null means that there is no flag set at all, and the record then rests on defaults,
  // environment and file.
  if (flags != nullptr) TW_RETURN_IF_ERROR(ApplyServeFlags(&cfg, *flags));
  TW_RETURN_IF_ERROR(finalize(&cfg));
  return cfg;
}

// The order carries the meaning: load without finalize, drop the file's serve settings, apply the
// flags, and only then finalize. So a host or proxy for pg serve can come from the flags but not
// from config.toml.
Result<Config> LoadPGServe(const GivenFlags* flags) {
  TW_ASSIGN_OR_RETURN(Config cfg, Default());
  TW_RETURN_IF_ERROR(LoadBase(&cfg, /*finalize_before_secret=*/false));
  ResetForPGServe(&cfg);
  if (flags != nullptr) TW_RETURN_IF_ERROR(ApplyServeFlags(&cfg, *flags));
  TW_RETURN_IF_ERROR(finalize(&cfg));
  return cfg;
}

Result<std::string> ResolveDataDir() {
  // Asked for before the variable, as in Default. A missing home is thus an error here too, even
  // with TARNWICK_DATA_DIR set, and both ways of finding the directory agree.
  TW_ASSIGN_OR_RETURN(std::string home, HomeOrError());
  if (std::string v = Env("TARNWICK_DATA_DIR"); !v.empty()) return v;
  return base::JoinPath(home, ".tarnwick");
}

// ---- serve flags ----------------------------------------------------------------

std::span<const FlagSpec> ServeFlagSpecs() { return kServeFlags; }

// Occurrences add up: "a,b" followed by "c" gives a, b, c.
void StringListFlag::Set(std::string_view occurrence) {
  for (auto& piece : splitFlagList(occurrence)) values_.push_back(std::move(piece));
}

// Joins with bare commas. Set has removed empty pieces and split at commas, so splitFlagList turns
// this text back into the same list.
std::string StringListFlag::String() const {
  std::string out;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (i > 0) out += ',';
    out += values_[i];
  }
  return out;
}

std::vector<std::string> splitFlagList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  // The test is <= so that the piece after the last comma gets its turn. "a,b" gives a from 0 to 1
  // and b from 2 to 3, then start is 4 and the loop ends. For "a," start equals the size once, and
  // the empty piece is dropped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = base::TrimSpace(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// Stops at the first bad value, with the flags before it already written to cfg. Load and
// LoadPGServe give up the record in that case; another caller must not go on using it.
Status ApplyServeFlags(Config* cfg, const GivenFlags& flags) {
  for (const auto& [name, text] : flags) {
    if (name == "host") {
      cfg->host = text;
      // Remembers that the host was given, which the value alone cannot show when it equals the
      // default.
      cfg->host_explicit = true;
    } else if (name == "port") {
      TW_ASSIGN_OR_RETURN(int64_t port, FlagInt(name, text));
      // FlagInt works in 64 bits and the cast below would cut off a larger number. This guards the
      // cast only: 70000 fits an int and passes here, though it is no TCP port.
      if (port < INT_MIN || port > INT_MAX) {
        return Errorf("invalid value {} for flag -port: value out of range", base::Quote(text));
      }
      cfg->port = static_cast<int>(port);
    } else if (name == "public-url") {
      cfg->public_url = text;
    } else if (name == "public-origin") {
      // Replaces the origins from the file instead of adding to them, and an empty text clears the
      // list.
      cfg->public_origins = splitFlagList(text);
    } else if (name == "proxy") {
      // A flag changes its one field and leaves the rest of the file's proxy section in place,
      // unlike MergeFile, which takes the section whole.
      cfg->proxy.mode = text;
    } else if (name == "caddy-bin") {
      cfg->proxy.bin = text;
    } else if (name == "proxy-bind-host") {
      cfg->proxy.bind_host = text;
    } else if (name == "public-port") {
      TW_ASSIGN_OR_RETURN(cfg->proxy.public_port, FlagInt(name, text));
    } else if (name == "tls-cert") {
      cfg->proxy.tls_cert = text;
    } else if (name == "tls-key") {
      cfg->proxy.tls_key = text;
    } else if (name == "allowed-subnet") {
      cfg->proxy.allowed_subnets = splitFlagList(text);
    } else if (name == "no-browser") {
      // Expects the flag's text in its plain form: anything but exactly "true" turns it off.
      cfg->no_browser = text == "true";
    }
    // Flags a caller added to its own flag set are not serve flags.
  }
  return Status::OK();
}

}  // namespace tarnwick::config
