/*
 * Finds the home folder, reads extra variables from a file beneath it and builds the environment
 * for the sidecar. SidecarEnvironment applies its sources in layers, each overwriting the names
 * set before it: the wrapper's own variables, the file's entries, then the fixed overrides. An
 * unreadable file simply adds nothing.
 */
#include "desktop/src/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/utf8.h"

extern char** environ;

namespace tarnwick::desktop {

std::optional<std::string> HomeDirFrom(const char* home_env, const char* passwd_dir) {
  if (home_env != nullptr && *home_env != '\0') return std::string(home_env);
  if (passwd_dir != nullptr && *passwd_dir != '\0') return std::string(passwd_dir);
  return std::nullopt;
}

std::optional<std::string> HomeDir() {
  const char* passwd_dir = nullptr;
  // `pw_dir` points into this buffer, so it must live until HomeDirFrom has copied the text.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      passwd_dir = found->pw_dir;
    }
  }
  return HomeDirFrom(home, passwd_dir);
}

EnvPairs ParseDesktopEnv(std::string_view text) {
  EnvPairs out;
  // One invalid byte discards the whole text, not just its line.
  if (!base::ValidUtf8(text)) return out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = base::TrimSpace(line);  // also drops the CR of a CRLF line end
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first "=": "A=b=c" gives A the value "b=c". Quotes are not removed.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = base::TrimSpace(line.substr(0, eq));
    if (name.empty()) continue;
    out.emplace_back(std::string(name), std::string(base::TrimSpace(line.substr(eq + 1))));
  }
  return out;
}

EnvPairs ReadDesktopEnv(const std::optional<std::string>& home) {
  if (!home) return {};
  std::ifstream in(*home + "/.tarnwick/desktop.env", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return ParseDesktopEnv(text.str());
}

void ExtendEnv(EnvMap* map, EnvPairs pairs) {
  // Of two pairs with the same name, the later one wins.
  for (auto& [name, value] : pairs) (*map)[std::move(name)] = std::move(value);
}

EnvMap SidecarEnvironment(const std::vector<std::string>& wrapper_env, EnvPairs file_entries) {
  EnvMap map;
  EnvPairs own;
  std::optional<std::string> desktop_path;
  for (const std::string& entry : wrapper_env) {
    const size_t eq = entry.find('=');
    // Skips entries with no "=" or with nothing before it.
    if (eq == std::string::npos || eq == 0) continue;
    own.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    if (entry.compare(0, eq, "TARNWICK_DESKTOP_PATH") == 0 && eq == 21) desktop_path = entry.substr(eq + 1);
  }
  ExtendEnv(&map, std::move(own));
  ExtendEnv(&map, std::move(file_entries));
  // Applied after the file's entries, so it also beats a PATH set there.
  if (desktop_path) ExtendEnv(&map, {{"PATH", *desktop_path}});
  ExtendEnv(&map, {{"TARNWICK_APP_SURFACE", "desktop"}});
  return map;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace tarnwick::desktop
