// The embedded loading page and the content security policy it is served
// with: the page's one inline script runs because its SHA-256 stands in
// "script-src", and its one style element carries a nonce drawn afresh for
// every serving.
#ifndef TARNWICK_DESKTOP_SRC_PAGE_H_
#define TARNWICK_DESKTOP_SRC_PAGE_H_

#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::desktop {

// The placeholder in the page's style element that each serving replaces.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TARNWICK_STYLE_NONCE__";

// The policy of every embedded page before its own additions: nine
// directives joined by "; ".
std::string BasePolicy();

// The loading page as built into the program, and the hash source of its
// inline script, "'sha256-<base64>'" (computed when the program was built).
std::string_view LoadingPage();
std::string LoadingPageScriptHash();

struct ServedPage {
  std::string body;
  std::string policy;  // the Content-Security-Policy header
  std::string nonce;
};
// `page` with the placeholder replaced by `nonce`, and the policy with the
// script hash added to "script-src" and the nonce to "style-src".
ServedPage ServePage(std::string_view page, std::string_view script_hash, std::string_view nonce);
// The loading page with a fresh nonce.
base::Result<ServedPage> ServeLoadingPage();

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_PAGE_H_
