// desktop-settings.json: the small file in the data directory that the
// desktop wrapper reads when it starts, before the server answers: the
// application icon variant and the colours of its loading page. The server's
// routes write it; the wrapper reads it and checks the colours again with
// IsCSSColor before it pastes them into its loading page.
//
// Format of a written file: one JSON object, two-space indentation, no line
// feed after the closing brace, keys in ascending byte order (except the
// value being set, which keeps the order it was given in), "<", ">" and "&"
// inside texts written as \u003c, \u003e, \u0026, numbers as double-precision
// values. Keys the writer does not know are kept.
//
// Thread safety: every function may be called from any thread. Updates are
// serialised by one process-wide lock held from the read to the rename.
#ifndef TARNWICK_INTERNAL_DESKTOPSETTINGS_DESKTOP_SETTINGS_H_
#define TARNWICK_INTERNAL_DESKTOPSETTINGS_DESKTOP_SETTINGS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::desktopsettings {

inline constexpr char kFileName[] = "desktop-settings.json";
inline constexpr char kIconVariantKey[] = "icon_variant";
inline constexpr char kLoadingThemeKey[] = "loading_theme";
inline constexpr char kCLIInstallKey[] = "cli_install_to_path";

// data_dir/desktop-settings.json.
std::string FilePath(const std::string& data_dir);

// classic, midnight, forest, sunset, grape, slate, in this order.
std::span<const std::string_view> IconVariants();
// Exactly one of IconVariants (case included).
bool IsIconVariant(std::string_view v);

// The stored icon variant; "" when the file is missing or unreadable, is not
// a JSON object, or its icon_variant is not a text naming a known variant.
// Never writes.
std::string ReadIconVariant(const std::string& data_dir);

// The loading page's colours, in the order they are written.
struct LoadingTheme {
  std::string color_scheme;
  std::string bg_primary;
  std::string bg_surface;
  std::string border_default;
  std::string text_primary;
  std::string text_secondary;
  std::string text_muted;
  std::string accent_blue;
  std::string accent_green;
};

// A CSS colour of the forms the loading page accepts, blanks at both ends
// ignored: "#" and 3, 4, 6 or 8 hex digits; or "rgb(" / "rgba(" with three
// components (each 0-255 or a percentage) separated by commas or blanks, an
// optional alpha (0-1 or a percentage, after a comma or "/"), and ")".
bool IsCSSColor(std::string_view value);

// The first failure of `t`, "" when it is valid: color_scheme "light" or
// "dark"; each colour (in field order) not blank and a CSS colour.
std::string ValidateLoadingTheme(const LoadingTheme& t);

// What the desktop wrapper takes from the file. Each field is unset when its
// key is absent or null; every fault of the file leaves all three unset.
struct DesktopSettings {
  std::optional<bool> cli_install_to_path;
  std::optional<LoadingTheme> loading_theme;
  std::optional<std::string> icon_variant;
};

// The wrapper's strict reading of a file's bytes: valid UTF-8 holding one
// strict JSON value with only space, tab, line feed or carriage return
// around it (a byte-order mark is refused). The value is an object whose
// cli_install_to_path is a boolean, loading_theme an object with each of
// the nine theme keys once as a text (or an array of nine texts, in field
// order) and icon_variant a text, each also null; other keys are skipped
// whatever they hold; a known key given twice, at either level, is a fault.
// A top-level array of up to three values is read as the fields in order.
DesktopSettings ParseDesktopSettings(std::string_view text);
// ParseDesktopSettings of data_dir/desktop-settings.json; all unset when
// the file is missing, unreadable, not a regular file or larger than 1 MiB.
DesktopSettings LoadDesktopSettings(const std::string& data_dir);

// The characters of `value` that may stand in a CSS value pasted into a
// script: ASCII letters and digits, space, "#", "%", "(", ")", "," and ".";
// everything else is dropped, nothing is trimmed.
std::string SanitizeCSSValue(std::string_view value);

// `t` as a JSON object, keys in field order, values as given.
std::string LoadingThemeJSON(const LoadingTheme& t);

// Reads the file (a missing, unreadable or non-object file counts as {}),
// sets `key` to `value_json` (one JSON value), and replaces the file through
// a synced temporary file and a rename. Errors begin with the failed step:
// "marshal: ", "write: " or "rename: "; the old file is then unchanged.
base::Status Update(const std::string& data_dir, std::string_view key, std::string_view value_json);

}  // namespace tarnwick::desktopsettings

#endif  // TARNWICK_INTERNAL_DESKTOPSETTINGS_DESKTOP_SETTINGS_H_
