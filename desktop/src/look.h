// The user's look of the wrapper: where its settings file is, the script
// that colours the loading page with the stored theme, and the icon
// variants with the image each one shows.
#ifndef TARNWICK_DESKTOP_SRC_LOOK_H_
#define TARNWICK_DESKTOP_SRC_LOOK_H_

#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/env.h"
#include "internal/base/status.h"
#include "internal/desktopsettings/desktop_settings.h"

namespace tarnwick::desktop {

// The main program's data directory as the sidecar will see it, where it
// writes desktop-settings.json: TARNWICK_DATA_DIR of the child's
// environment when not empty, else .tarnwick under the HOME that desktop.env
// gives the child, else under `home` (the wrapper's); nullopt when there is
// none.
std::optional<std::string> SidecarDataDir(const EnvMap& child_env, const EnvPairs& desktop_env,
                                          const std::optional<std::string>& home);

// The settings the wrapper reads at start; all unset without a directory.
desktopsettings::DesktopSettings LoadSettings(const std::optional<std::string>& data_dir);

// The 22-line script that puts the theme's colours on the loading page's
// root element and sets or removes its class "dark". Each colour is
// filtered (SanitizeCSSValue); one that is then no CSS colour is set to ''
// so that the page keeps its own.
std::string LoadingThemeScript(const desktopsettings::LoadingTheme& theme);

// Raised in the page by the menu's About item.
inline constexpr std::string_view kAboutScript = "window.dispatchEvent(new CustomEvent('show-about'));";

inline constexpr std::string_view kClassicVariant = "classic";
// "icons/variants/<variant>/128x128.png".
std::string IconRelativePath(std::string_view variant);
// "unknown icon variant: <variant>" unless it is one of the six (exactly).
base::Status CheckIconVariant(std::string_view variant);
// Where the application's resources are: the folder of the running program.
std::optional<std::string> ResourceDir();

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_LOOK_H_
