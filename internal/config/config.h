// The configuration record of one tarnwick process and its loaders and savers.
//
// A Config is built once per process by LoadMinimal, Load or LoadPGServe from
// built-in defaults, the environment, config.toml in the data directory and
// the serve flags that were given, and is then passed by value: copies are
// independent. The Save* methods rewrite config.toml atomically (read the
// whole document, change it, write a temporary file, sync, rename) and then
// change the one copy they are called on.
//
// Thread safety: a Config is a plain value. Const methods may run on several
// threads at once; a save must not run concurrently with any other use of the
// same copy. No operation takes a lock, within or across processes.
#ifndef TARNWICK_INTERNAL_CONFIG_CONFIG_H_
#define TARNWICK_INTERNAL_CONFIG_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/status.h"
#include "internal/config/toml_doc.h"
#include "internal/parser/registry.h"

namespace tarnwick::config {

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 3815;
inline constexpr std::string_view kConfigFileName = "config.toml";
// Bind address of the managed proxy when none is configured.
inline constexpr std::string_view kDefaultProxyBindHost = "127.0.0.1";
// Port of the public address in managed-proxy mode when none is configured.
inline constexpr int kDefaultProxyPublicPort = 8443;
inline constexpr std::string_view kDefaultPGSchema = "tarnwick";

// Managed reverse proxy (table "proxy").
struct ProxyConfig {
  std::string mode;         // "" (none) or "caddy"; trimmed, lower-cased
  std::string bin;          // Caddy program; "caddy" when blank in caddy mode
  std::string bind_host;    // interface the proxy binds
  int64_t public_port = 0;  // external port of the public address; 0 = unset
  std::string tls_cert;
  std::string tls_key;
  std::vector<std::string> allowed_subnets;  // canonical CIDR form

  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

// PostgreSQL push and shared server (table "pg").
struct PGConfig {
  std::string url;  // may hold ${VAR} references (see ResolvePG)
  std::string schema;
  std::string machine_name;
  bool allow_insecure = false;
  std::vector<std::string> projects;
  std::vector<std::string> exclude_projects;

  friend bool operator==(const PGConfig&, const PGConfig&) = default;
};

// The signed-in account (table "auth").
struct AuthCredentials {
  std::string access_token;
  std::string refresh_token;
  std::string expires_at;  // RFC 3339
  std::string issued_at;   // RFC 3339
  std::string user_id;
  std::string user_email;
  std::string org_id;
  std::string gateway_key;
  std::string gateway_url;
  std::string role;
  std::vector<std::string> permissions;  // not written when empty

  bool Empty() const { return access_token.empty(); }
  friend bool operator==(const AuthCredentials&, const AuthCredentials&) = default;
};

// Cloud sync settings (table "cloudsync").
struct CloudSyncSettings {
  bool enabled = false;
  int64_t scan_interval_secs = 0;  // 0 leaves the choice to cloud sync
  int64_t upload_workers = 0;      // 0 leaves the choice to cloud sync
  std::string last_run_at;
  std::string explained_at;

  friend bool operator==(const CloudSyncSettings&, const CloudSyncSettings&) = default;
};

// Terminal used to resume sessions (table "terminal").
struct TerminalConfig {
  std::string mode;  // "auto", "custom", "clipboard"; "" when never set
  std::string custom_bin;
  std::string custom_args;

  friend bool operator==(const TerminalConfig&, const TerminalConfig&) = default;
};

// Where an agent's directory list came from.
enum class DirSource { kDefault = 0, kConfig = 1, kEnv = 2 };

// Outcome of ReloadAuthCredentials.
enum class AuthReloadStatus { kUnchanged = 0, kCleared = 1, kLoaded = 2 };

struct AuthReload {
  AuthCredentials auth;
  AuthReloadStatus status = AuthReloadStatus::kUnchanged;
};

// A value handed to SaveSettings: any TOML value, or the terminal record
// (written as a table with its three keys in field order).
using SettingValue = std::variant<TomlValue, TerminalConfig>;
using SettingsMap = std::map<std::string, SettingValue>;

// The serve flags that were given on the command line, by name without the
// dash ("host", "public-origin"), each as the flag's text form: a list flag's
// collected values joined with ",", a boolean "true" or "false", an integer
// in decimal. Flags that were not set are absent.
using GivenFlags = std::map<std::string, std::string>;

class Config {
 public:
  std::string host{kDefaultHost};
  int port = kDefaultPort;
  std::string data_dir;
  std::string db_path;
  std::string public_url;
  std::vector<std::string> public_origins;
  ProxyConfig proxy;
  std::vector<std::string> watch_exclude_patterns;
  std::string cursor_secret;
  std::string github_token;
  TerminalConfig terminal;
  std::string auth_token;
  bool remote_access = false;
  bool no_browser = false;
  PGConfig pg;
  std::string workos_client_id;
  std::string corvane_url;  // environment only; readers fall back to their own default
  std::string workos_url;   // identity provider; environment only, like corvane_url
  std::string agent_service_url;
  AuthCredentials auth;
  CloudSyncSettings cloud_sync;
  bool run_runtime_v1 = false;
  std::chrono::nanoseconds write_timeout{std::chrono::seconds(30)};
  bool telemetry_enabled = false;
  std::string telemetry_installation_id;
  // Directories scanned per agent, home-expanded, in order.
  std::map<parser::AgentType, std::vector<std::string>> agent_dirs;
  std::vector<std::string> context_file_patterns;
  std::vector<std::string> result_content_blocked_categories;
  bool host_explicit = false;  // -host was given
  // The file operations of the saves and of the migration of config.json
  // (a test's testutil::FaultEnv). Never null; must outlive every copy.
  base::Env* env = &base::DefaultEnv();

  // agent_dirs[agent], empty when the agent has no entry.
  std::vector<std::string> ResolveDirs(std::string_view agent) const;
  // The agent's directories came from config.toml, a settings save or its
  // environment variable rather than the registry defaults.
  bool IsUserConfigured(std::string_view agent) const;
  DirSource DirSourceOf(std::string_view agent) const;
  // data_dir/config.toml.
  std::string ConfigPath() const;

  // The effective PostgreSQL settings: ${VAR} references in the URL expanded,
  // TLS required for remote hosts unless the URL says otherwise, schema and
  // machine name defaulted. This record is not changed.
  base::Result<PGConfig> ResolvePG() const;

  // ---- saves: each rewrites config.toml, then changes this copy ----
  // Errors are the wrapped texts of the file steps ("creating data dir: %w",
  // "reading config file: %w" wrapping "existing config invalid: %w" for an
  // unreadable document, ...). A failed save leaves the file as it was.

  // Puts every key of `settings` at the top level of the file, whatever its
  // value; then updates the known keys in memory (terminal, github_token,
  // auth_token, remote_access, context_file_patterns, agent directory keys,
  // workos_client_id, telemetry_enabled).
  base::Status SaveSettings(const SettingsMap& settings);
  base::Status SaveTelemetryEnabled(bool enabled);
  base::Status SaveTerminalConfig(const TerminalConfig& terminal);
  base::Status SaveGithubToken(const std::string& token);
  base::Status SaveAuthCredentials(const AuthCredentials& creds);
  base::Status ClearAuthCredentials();
  base::Status SaveCloudSyncSettings(const CloudSyncSettings& settings);
  // Generates and saves a remote-access token when none is set. The token is
  // kept in memory even when the save fails.
  base::Status EnsureAuthToken();
  // Takes up the account credentials as another process left them in
  // config.toml. Reads only the table "auth".
  base::Result<AuthReload> ReloadAuthCredentials();

 private:
  friend struct ConfigAccess;
  std::map<parser::AgentType, DirSource> agent_dir_source_;
};

// The built-in record. Fails only when the home directory cannot be found.
base::Result<Config> Default();
// Defaults, environment, config.toml, normalisation, cursor secret, DB path.
base::Result<Config> LoadMinimal();
// LoadMinimal, then the given serve flags (none when `flags` is null), then
// normalisation again.
base::Result<Config> Load(const GivenFlags* flags);
// As LoadMinimal, but the public address, origins, proxy and remote access
// come only from the given flags, never from the file.
base::Result<Config> LoadPGServe(const GivenFlags* flags);
// The data directory (TARNWICK_DATA_DIR when non-empty, used as written).
base::Result<std::string> ResolveDataDir();

// ---- serve flags ----

enum class FlagKind { kString, kInt, kStringList, kBool };

struct FlagSpec {
  std::string_view name;  // without the dash
  FlagKind kind;
  std::string_view default_text;  // the default as the flag's text form
  std::string_view usage;
};

// The twelve serve flags in registration order. A command-line flag set
// registers each (a list flag as a StringListFlag) and passes the flags that
// were set as GivenFlags.
std::span<const FlagSpec> ServeFlagSpecs();

// The value of a repeatable list flag: each occurrence is split at ",", the
// pieces trimmed, non-empty pieces appended in order.
class StringListFlag {
 public:
  void Set(std::string_view occurrence);
  // The collected values joined with ",".
  std::string String() const;
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

// "" gives an empty list; otherwise split at ",", trimmed, empty pieces dropped.
std::vector<std::string> splitFlagList(std::string_view text);

// Applies the given serve flags to `cfg` (each replaces its field whole).
// Fails only on an integer flag whose text is not a number.
base::Status ApplyServeFlags(Config* cfg, const GivenFlags& flags);

// ---- normalisation of the public address, origins and proxy settings ----

// Checks and rewrites the proxy settings, the public URL and the trusted
// origins into their canonical forms. Idempotent.
base::Status finalize(Config* cfg);
base::Status normalizeProxyConfig(ProxyConfig* proxy);
base::Result<std::string> resolvePublicURL(std::string_view public_url, const ProxyConfig& proxy);
base::Result<std::vector<std::string>> normalizePublicOrigins(const std::vector<std::string>& in);
base::Result<std::string> normalizePublicOrigin(std::string_view origin);
base::Result<std::vector<std::string>> normalizeAllowedSubnets(const std::vector<std::string>& in);
// "10/8" -> "10.0.0.0/8"; false when the shorthand does not apply.
bool expandIPv4CIDRShorthand(std::string_view text, std::string* out);
std::string hostLiteral(std::string_view host);

// ---- PostgreSQL helpers ----

base::Result<std::string> expandBracedEnv(std::string_view text);
std::string ensureRemoteSSLMode(std::string_view url);
bool isLoopbackHost(std::string_view host);

// ---- home expansion of agent directories ----

std::string expandAgentDir(std::string_view dir);
std::vector<std::string> expandAgentDirs(const std::vector<std::string>& dirs);

// Internal access for the loaders and savers of this package.
struct ConfigAccess {
  static std::map<parser::AgentType, DirSource>& DirSources(Config& cfg) { return cfg.agent_dir_source_; }
};

}  // namespace tarnwick::config

#endif  // TARNWICK_INTERNAL_CONFIG_CONFIG_H_
