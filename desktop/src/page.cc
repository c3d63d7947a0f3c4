/*
 * Builds the content security policy and fills the loading page's placeholder for each serving.
 * Directives() lists the base policy; BasePolicy() joins it as it stands, while ServePage()
 * extends two directives before joining. ServeLoadingPage() supplies the built-in page, its script
 * hash and new random bytes. The same nonce goes into body and policy, so the two must be served
 * as a pair.
 */
#include "desktop/src/page.h"

#include <cstddef>
#include <vector>

#include "internal/base/crypto.h"

// Generated from desktop/ui/index.html when the program is built.
extern const unsigned char kTarnwickLoadingPage[];
extern const size_t kTarnwickLoadingPageSize;
extern const char kTarnwickLoadingPageScriptSha256[];

namespace tarnwick::desktop {

namespace {

constexpr std::string_view kLocalOrigins = "http://127.0.0.1:* http://localhost:*";

std::vector<std::string> Directives() {
  const std::string local(kLocalOrigins);
  return {
      "default-src 'self' " + local,
      "script-src 'self' " + local,
      "connect-src 'self' " + local + " ws://127.0.0.1:* ws://localhost:*",
      "img-src 'self' data: " + local,
      // The page loads no web fonts: no font service's origin is admitted.
      "style-src 'self' 'unsafe-inline' " + local,
      "font-src 'self' data: " + local,
      "object-src 'none'",
      "base-uri 'none'",
      "frame-ancestors 'none'",
  };
}

std::string Join(const std::vector<std::string>& directives) {
  std::string out;
  for (const std::string& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

// Appends `source` to the directive named `name`.
void AddSource(std::vector<std::string>* directives, std::string_view name, std::string_view source) {
  for (std::string& d : *directives) {
    // The space after the name keeps "script-src" from matching a longer name such as
    // "script-src-elem".
    if (d.compare(0, name.size(), name) == 0 && d.size() > name.size() && d[name.size()] == ' ') {
      d += " ";
      d += source;
    }
  }
}

// Expects lower-case digits: "ba" gives 11 * 16 + 10 = 186, one byte. An odd last digit is
// dropped.
std::string HexDecode(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

}  // namespace

std::string BasePolicy() { return Join(Directives()); }

std::string_view LoadingPage() {
  return std::string_view(reinterpret_cast<const char*>(kTarnwickLoadingPage), kTarnwickLoadingPageSize);
}

std::string LoadingPageScriptHash() {
  // A hash source takes Base64 of the 32 raw digest bytes, not of their hex text, hence the
  // decoding first.
  return "'sha256-" + base::Base64Encode(HexDecode(kTarnwickLoadingPageScriptSha256)) + "'";
}

ServedPage ServePage(std::string_view page, std::string_view script_hash, std::string_view nonce) {
  ServedPage served;
  served.nonce = std::string(nonce);
  served.body.reserve(page.size());
  // `page` shrinks past each placeholder, so an inserted nonce is not searched again; without a
  // placeholder the body equals the page.
  for (size_t at; (at = page.find(kStyleNoncePlaceholder)) != std::string_view::npos;) {
    served.body.append(page.substr(0, at));
    served.body.append(nonce);
    page.remove_prefix(at + kStyleNoncePlaceholder.size());
  }
  served.body.append(page);
  std::vector<std::string> directives = Directives();
  AddSource(&directives, "script-src", script_hash);
  // The nonce gets its quotes here, while `script_hash` must arrive already quoted. Browsers that
  // know nonces then ignore 'unsafe-inline' in this directive.
  AddSource(&directives, "style-src", "'nonce-" + std::string(nonce) + "'");
  served.policy = Join(directives);
  return served;
}

base::Result<ServedPage> ServeLoadingPage() {
  // 16 bytes are 128 bits, 24 characters in Base64. A failed draw returns its error and no page.
  TW_ASSIGN_OR_RETURN(std::string random, base::RandomBytes(16));
  return ServePage(LoadingPage(), LoadingPageScriptHash(), base::Base64Encode(random));
}

}  // namespace tarnwick::desktop
