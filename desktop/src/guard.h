// The navigation guard: the main window shows only the embedded loading
// page and the main program's local server on the port it announced. Other
// http, https and mailto addresses open in the user's default program; every
// other scheme is refused.
#ifndef TARNWICK_DESKTOP_SRC_GUARD_H_
#define TARNWICK_DESKTOP_SRC_GUARD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::desktop {

// The scheme the embedded pages are served under, as
// "tarnwick://localhost/index.html".
inline constexpr std::string_view kAssetScheme = "tarnwick";
inline constexpr std::string_view kLoadingPageUrl = "tarnwick://localhost/index.html";

// The parts of an absolute URL the guard looks at: the scheme and host in
// lower case, and the port when it is explicit and not the scheme's default.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;
};
// nullopt for a text that is no absolute URL or has a malformed port.
std::optional<UrlParts> ParseUrl(std::string_view url);

bool IsInternalUrl(const UrlParts& url, std::optional<uint16_t> recorded_port);
bool IsAllowedExternalScheme(const UrlParts& url);

enum class Navigation {
  kLoad,          // stays in the window
  kOpenExternal,  // cancelled; handed to the default program
  kBlock,         // cancelled and logged
};
Navigation DecideNavigation(std::string_view url, std::optional<uint16_t> recorded_port);

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_GUARD_H_
