#include "desktop/src/look.h"

#include <filesystem>
#include <system_error>

#include "internal/base/paths.h"

namespace tarnwick::desktop {

namespace {

std::optional<std::string> NonEmpty(const EnvMap& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> SidecarDataDir(const EnvMap& child_env, const EnvPairs& desktop_env,
                                          const std::optional<std::string>& home) {
  if (std::optional<std::string> dir = NonEmpty(child_env, "TARNWICK_DATA_DIR")) return dir;
  std::optional<std::string> child_home;
  for (const auto& [name, value] : desktop_env) {
    if (name == "HOME") child_home = value;
  }
  if (child_home && !child_home->empty()) return base::JoinPath(*child_home, ".tarnwick");
  if (home && !home->empty()) return base::JoinPath(*home, ".tarnwick");
  return std::nullopt;
}

desktopsettings::DesktopSettings LoadSettings(const std::optional<std::string>& data_dir) {
  if (!data_dir) return {};
  return desktopsettings::LoadDesktopSettings(*data_dir);
}

std::string LoadingThemeScript(const desktopsettings::LoadingTheme& theme) {
  const bool dark = theme.color_scheme == "dark";
  auto colour = [](const std::string& raw) {
    std::string v = desktopsettings::SanitizeCSSValue(raw);
    return desktopsettings::IsCSSColor(v) ? v : std::string();
  };
  const std::string bg1 = colour(theme.bg_primary);
  const std::string bg2 = colour(theme.bg_surface);
  const std::string border = colour(theme.border_default);
  const std::string ink1 = colour(theme.text_primary);
  const std::string ink2 = colour(theme.text_secondary);
  const std::string muted = colour(theme.text_muted);
  const std::string blue = colour(theme.accent_blue);
  const std::string green = colour(theme.accent_green);
  const std::pair<const char*, const std::string*> rows[] = {
      {"--bg-1", &bg1},
      {"--bg-2", &bg2},
      {"--bg-glow-1", &bg1},
      {"--bg-glow-2", &bg2},
      {"--ink-1", &ink1},
      {"--ink-2", &ink2},
      {"--ink-muted", &muted},
      {"--panel-border", &border},
      {"--panel-bg", &bg2},
      {"--brand", &blue},
      {"--brand-deep", &blue},
      {"--brand-glow", &blue},
      {"--meter-track", &border},
      {"--meter-mid", &blue},
      {"--dot-pending", &border},
      {"--accent-green", &green},
      {"--accent-green-bright", &green},
  };
  std::string out = "(function(){\nvar s=document.documentElement.style;\n";
  out += std::string("s.setProperty('color-scheme','") + (dark ? "dark" : "light") + "');\n";
  for (const auto& [property, value] : rows)
    out += "s.setProperty('" + std::string(property) + "','" + *value + "');\n";
  out += dark ? "document.documentElement.classList.add('dark');\n"
              : "document.documentElement.classList.remove('dark');\n";
  out += "})()";
  return out;
}

std::string IconRelativePath(std::string_view variant) {
  return "icons/variants/" + std::string(variant) + "/128x128.png";
}

base::Status CheckIconVariant(std::string_view variant) {
  if (!desktopsettings::IsIconVariant(variant)) return base::Errorf("unknown icon variant: {}", variant);
  return base::Status::OK();
}

std::optional<std::string> ResourceDir() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.parent_path().empty()) return std::nullopt;
  return self.parent_path().string();
}

}  // namespace tarnwick::desktop
