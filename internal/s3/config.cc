/*
 * Gathers the S3 settings from environment variables and the two INI files of the AWS tools.
 * LoadConfig drives the rest: it reads both files through loadIni and ParseIni, settles the
 * profile, and then takes region, endpoint and credentials each from the first source that has
 * them. Variables are reached through the EnvLookup passed in, so a caller can substitute its own.
 * No state is kept between calls, and each one reads the files again.
 */
#include "internal/s3/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"

namespace tarnwick::s3 {

namespace {

std::string_view trim(std::string_view s) { return base::TrimSpace(s); }

// The first of the variables whose value is not blank, trimmed; "" when none.
std::string firstSet(const EnvLookup& env, std::initializer_list<const char*> names) {
  // A blank variable counts as unset and the search goes on: AWS_REGION="  " with
  // AWS_DEFAULT_REGION="eu-west-1" gives "eu-west-1".
  for (const char* name : names) {
    std::optional<std::string> v = env(name);
    if (v && !trim(*v).empty()) return std::string(trim(*v));
  }
  return "";
}

// nullopt when the file does not exist.
base::Result<std::optional<std::string>> readOptionalFile(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    // ENOTDIR means that a parent in the path is not a directory, for instance a plain file named
    // ".aws", so the file cannot exist either.
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    return base::Wrapf(base::ErrnoStatus(err), "{}", path);
  }
  base::UniqueFd fd(raw);
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return base::Wrapf(base::ErrnoStatus(errno), "{}", path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each piece, so memory stays within 4 MiB plus one buffer even if the path names
    // an endless device. Exactly 4 MiB is still accepted.
    if (text.size() > (4u << 20)) return base::Errorf("{}: larger than 4 MiB", path);
  }
  return std::optional<std::string>(std::move(text));
}

base::Result<IniSections> loadIni(const std::string& path) {
  TW_ASSIGN_OR_RETURN(std::optional<std::string> text, readOptionalFile(path));
  // A missing file looks like an empty one to the callers, so neither file is required.
  if (!text) return IniSections{};
  base::Result<IniSections> parsed = ParseIni(*text);
  // ParseIni knows only line numbers; the path is added here so that the user can tell which of
  // the two files is broken.
  if (!parsed.ok()) return base::Wrapf(parsed.status(), "{}", path);
  return parsed;
}

// Credentials of one section; empty when it has none.
Credentials fromSection(const IniSections& ini, const std::string& section) {
  Credentials c;
  auto it = ini.find(section);
  if (it == ini.end()) return c;
  auto get = [&](const char* key) {
    auto v = it->second.find(key);
    return v == it->second.end() ? std::string() : v->second;
  };
  c.access_key_id = get("aws_access_key_id");
  c.secret_access_key = get("aws_secret_access_key");
  c.session_token = get("aws_session_token");
  return c;
}

// The profile's section of the config file: "[default]" (or "[profile
// default]") for the default profile, "[profile <name>]" for another; null
// when the file has none.
const std::map<std::string, std::string>* configProfile(const IniSections& ini, const std::string& profile) {
  // The order is the precedence: for "default", "[default]" wins over "[profile default]". The
  // pointer returned points into `ini`, which must outlive it.
  std::vector<std::string> names;
  if (profile == "default") names.push_back("default");
  names.push_back("profile " + profile);
  for (const std::string& name : names) {
    if (auto it = ini.find(name); it != ini.end()) return &it->second;
  }
  return nullptr;
}

std::string valueOf(const std::map<std::string, std::string>* section, const std::string& key) {
  // Accepting null lets callers pass on configProfile's result unchecked; a missing section and a
  // missing key both read as "".
  if (section == nullptr) return "";
  auto it = section->find(key);
  return it == section->end() ? "" : std::string(trim(it->second));
}

// Only "true" counts, in any letter case; "1" or "yes" is false.
bool isTrue(std::string_view v) { return base::AsciiLower(trim(v)) == "true"; }

// The endpoint the AWS tools configure for S3 beyond the variables the
// program names itself: AWS_ENDPOINT_URL, then the profile's services
// section ("services = <name>" naming "[services <name>]" with a nested
// "s3 = / endpoint_url = ..."), then the profile's own endpoint_url; none
// when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS or the profile's
// ignore_configured_endpoint_urls is true.
std::string configuredEndpoint(const EnvLookup& env, const IniSections& config_ini,
                               const std::string& profile) {
  const std::map<std::string, std::string>* section = configProfile(config_ini, profile);
  if (isTrue(firstSet(env, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"})) ||
      isTrue(valueOf(section, "ignore_configured_endpoint_urls"))) {
    return "";
  }
  if (std::string global = firstSet(env, {"AWS_ENDPOINT_URL"}); !global.empty()) return global;
  if (const std::string services = valueOf(section, "services"); !services.empty()) {
    auto it = config_ini.find("services " + services);
    if (it != config_ini.end()) {
      // "s3.endpoint_url" is the flat name ParseIni gives to an endpoint_url nested under "s3 =".
      // If it is absent or blank, the profile's own endpoint_url is still tried.
      if (std::string s3 = valueOf(&it->second, "s3.endpoint_url"); !s3.empty()) return s3;
    }
  }
  return valueOf(section, "endpoint_url");
}

}  // namespace

// Reads line by line into a map of sections. A section that appears twice is merged, and a later
// value replaces an earlier one for the same key.
base::Result<IniSections> ParseIni(std::string_view text) {
  IniSections out;
  std::map<std::string, std::string>* section = nullptr;
  std::string last_key;  // the key a nested block belongs to
  int line_no = 0;
  size_t pos = 0;
  // With "<=" an empty text or one ending in a newline gives a last empty line, which leaves
  // through the break below.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Taken from the raw line, because trimming removes the indentation that marks a nested key.
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      if (end == text.size()) break;
      continue;
    }
    if (line.front() == '[') {
      // The bracket must be the last character, so "[a] ; note" is rejected. A lone "[" fails here
      // too, which keeps size() - 2 below from wrapping around.
      if (line.back() != ']') return base::Errorf("line {}: unterminated section header", line_no);
      std::string_view name = trim(line.substr(1, line.size() - 2));
      if (name.empty()) return base::Errorf("line {}: empty section name", line_no);
      section = &out[std::string(name)];
      // A nested block cannot cross a header: an indented key directly after one is an ordinary
      // key.
      last_key.clear();
    } else {
      const size_t eq = line.find('=');
      // Only the first '=' splits, so "a = b=c" gives "b=c". Position 0 means that the key is
      // missing.
      if (eq == std::string_view::npos || eq == 0) {
        return base::Errorf("line {}: expected \"key = value\" or a [section]", line_no);
      }
      if (section == nullptr) return base::Errorf("line {}: key outside of any section", line_no);
      const std::string key(trim(line.substr(0, eq)));
      const std::string value(trim(line.substr(eq + 1)));
      if (indented && !last_key.empty()) {
        (*section)[last_key + "." + key] = value;
      } else {
        (*section)[key] = value;
        last_key = key;
      }
    }
    if (end == text.size()) break;
  }
  return out;
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The value is copied because a later change of the environment may invalidate getenv's
    // pointer. A variable set to nothing comes back as "", not as nullopt.
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

base::Result<Config> LoadConfig(const EnvLookup& env) {
  Config cfg;
  cfg.region = firstSet(env, {"AWS_REGION", "AWS_DEFAULT_REGION", "TIGRIS_REGION"});
  if (cfg.region.empty()) cfg.region = "auto";
  cfg.endpoint = firstSet(env, {"AWS_S3_ENDPOINT", "AWS_ENDPOINT_URL_S3", "TIGRIS_ENDPOINT"});

  std::string home = firstSet(env, {"HOME"});
  if (home.empty()) home = base::HomeDir();
  std::string credentials_file = firstSet(env, {"AWS_SHARED_CREDENTIALS_FILE"});
  if (credentials_file.empty()) credentials_file = base::JoinPath({home, ".aws", "credentials"});
  std::string config_file = firstSet(env, {"AWS_CONFIG_FILE"});
  if (config_file.empty()) config_file = base::JoinPath({home, ".aws", "config"});
  // Both files are read whatever the credentials' source, so that a broken
  // one is reported rather than hidden by the environment.
  TW_ASSIGN_OR_RETURN(IniSections credentials_ini, loadIni(credentials_file));
  TW_ASSIGN_OR_RETURN(IniSections config_ini, loadIni(config_file));

  std::string profile = firstSet(env, {"AWS_PROFILE"});
  if (profile.empty()) profile = "default";
  // Runs only when none of the three variables above is set, so the ignore switches in
  // configuredEndpoint cannot disable those.
  if (cfg.endpoint.empty()) cfg.endpoint = configuredEndpoint(env, config_ini, profile);

  Credentials from_env;
  from_env.access_key_id = firstSet(env, {"AWS_ACCESS_KEY_ID"});
  from_env.secret_access_key = firstSet(env, {"AWS_SECRET_ACCESS_KEY"});
  from_env.session_token = firstSet(env, {"AWS_SESSION_TOKEN"});
  // The credentials are taken as a set from one source: a key id from the environment is not
  // completed with a secret from a file.
  if (!from_env.empty()) {
    cfg.credentials = std::move(from_env);
    return cfg;
  }
  Credentials c = fromSection(credentials_ini, profile);
  // The credentials file uses the bare profile name, the config file "[profile dev]" for a profile
  // "dev" but "[default]" for the default one.
  if (c.empty()) c = fromSection(config_ini, profile == "default" ? profile : "profile " + profile);
  if (c.empty() && profile == "default") c = fromSection(config_ini, "profile default");
  // Finding none is no error here; the config is returned without credentials.
  if (!c.empty()) cfg.credentials = std::move(c);
  return cfg;
}

}  // namespace tarnwick::s3
