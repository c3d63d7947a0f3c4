// Where the S3 client finds its settings: the region, the base endpoint and
// the credentials, from the environment and the standard shared files
// (~/.aws/credentials and ~/.aws/config, or the files that
// AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE name).
//
// Credentials come from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (with
// AWS_SESSION_TOKEN) when both are set, else from the AWS_PROFILE profile
// ("default" when unset) of the credentials file, then of the config file.
// Single sign-on, credential_process and instance roles are not read.
//
// The endpoint is the first of AWS_S3_ENDPOINT, AWS_ENDPOINT_URL_S3 and
// TIGRIS_ENDPOINT; else, as the AWS tools configure one, AWS_ENDPOINT_URL,
// the S3 endpoint_url of the profile's services section, the profile's
// endpoint_url (these three not when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS or
// the profile's ignore_configured_endpoint_urls is true).
#ifndef TARNWICK_INTERNAL_S3_CONFIG_H_
#define TARNWICK_INTERNAL_S3_CONFIG_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when none
  bool empty() const { return access_key_id.empty() || secret_access_key.empty(); }
};

struct Config {
  std::string region;    // never empty ("auto" when nothing names one)
  std::string endpoint;  // base endpoint URL; empty: the service's own
  Credentials credentials;
};

// Sections of an INI text: section name -> key -> value. Keys and section
// names are kept as written (trimmed); a later key of a section replaces an
// earlier one. Lines starting with '#' or ';' are comments; an indented
// "key = value" line right after a key belongs to that key's nested block
// (as "s3 =\n  addressing_style = path") and is read as "<key>.<nested>".
using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// Fails with "line <n>: <what>" on a line that is neither a section header,
// a "key = value" pair, a comment nor blank, and on a pair before any
// section.
base::Result<IniSections> ParseIni(std::string_view text);

// Reads the environment; the default is getenv.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnv();

// The settings as the environment and the shared files give them now. A
// shared file that does not exist is no error; one that cannot be read or
// parsed is ("<path>: <cause>"). Missing credentials are no error either:
// requests then fail.
base::Result<Config> LoadConfig(const EnvLookup& env = ProcessEnv());

}  // namespace tarnwick::s3

#endif  // TARNWICK_INTERNAL_S3_CONFIG_H_
