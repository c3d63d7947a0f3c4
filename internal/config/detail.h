// Internal steps of loading and saving config.toml, shared by the files of
// this package and its tests. Not for use outside internal/config.
#ifndef TARNWICK_INTERNAL_CONFIG_DETAIL_H_
#define TARNWICK_INTERNAL_CONFIG_DETAIL_H_

#include <string>
#include <string_view>

#include "internal/base/env.h"
#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/config/toml_doc.h"

namespace tarnwick::config {

// Environment step of the loaders.
void loadEnv(Config* cfg);
// File step: legacy migration, typed decode and merge, agent directories.
base::Status loadFile(Config* cfg);
// Reads the keys of table "auth" into *out.
void DecodeAuthTable(TomlFieldReader& reader, AuthCredentials* out);
// Generates and saves the cursor secret when the record has none.
base::Status ensureCursorSecret(Config* cfg);

// The document in data_dir/config.toml; empty when the file does not exist.
// "reading config: %w", "existing config invalid: %w". The file steps of
// these three go through `env`.
base::Result<TomlTable> readConfigMap(base::Env& env, const std::string& data_dir);
// Atomic rewrite of data_dir/config.toml (temporary file, 0600, sync, rename).
base::Status writeConfigMap(base::Env& env, const std::string& data_dir, const TomlTable& doc);
// One-time conversion of data_dir/config.json into config.toml.
base::Status migrateJSONToTOML(base::Env& env, const std::string& data_dir);
// A random version-4 UUID in lower-case hex.
base::Result<std::string> newTelemetryInstallationID();

// Creates `dir` and its parents with `mode` when missing.
base::Status MkdirAll(const std::string& dir, unsigned mode);
// The whole file; the error carries the errno (base::IsNotExist works on it).
base::Result<std::string> ReadWholeFile(const std::string& path);
// An error "<op> <path>: <errno text>" carrying the errno.
base::Status PathError(std::string_view op, const std::string& path, int err);

}  // namespace tarnwick::config

#endif  // TARNWICK_INTERNAL_CONFIG_DETAIL_H_
