// The sidecar's environment: the wrapper's own, the extra variables of
// ~/.tarnwick/desktop.env, PATH from TARNWICK_DESKTOP_PATH, and the surface
// marker the main program reports in its telemetry.
#ifndef TARNWICK_DESKTOP_SRC_ENV_H_
#define TARNWICK_DESKTOP_SRC_ENV_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::desktop {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
// Name to value. Names are compared exactly, as the system compares them.
using EnvMap = std::map<std::string, std::string>;

// The user's home directory: $HOME when it is set and not empty, else the
// password database's entry of the real user; nullopt when neither has one.
std::optional<std::string> HomeDir();
// The rule itself, over the two sources.
std::optional<std::string> HomeDirFrom(const char* home_env, const char* passwd_dir);

// The entries of a desktop.env text, in file order: NAME=value lines,
// trimmed, comments (#) and lines without "=" or without a name skipped.
// A text that is not valid UTF-8 as a whole gives no entries.
EnvPairs ParseDesktopEnv(std::string_view text);
// ParseDesktopEnv of <home>/.tarnwick/desktop.env; nothing when the home is
// unknown or the file is missing or unreadable.
EnvPairs ReadDesktopEnv(const std::optional<std::string>& home);

// Puts the pairs into the map in order; a later value replaces an earlier one.
void ExtendEnv(EnvMap* map, EnvPairs pairs);

// The child's environment from the wrapper's ("NAME=value" entries) and
// the file's entries: the wrapper's variables, then the file, then PATH =
// TARNWICK_DESKTOP_PATH when the wrapper has that variable (even empty),
// then TARNWICK_APP_SURFACE=desktop.
EnvMap SidecarEnvironment(const std::vector<std::string>& wrapper_env, EnvPairs file_entries);
// This process's environment as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_ENV_H_
