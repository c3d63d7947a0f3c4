/*
 * Escapes text for HTML in one pass: AppendHtmlEscaped copies unchanged stretches whole with
 * replacements between them, and HtmlEscape runs it on a fresh string.
 */
#include "internal/server/http/html_escape.h"

namespace tarnwick::server {

void AppendHtmlEscaped(std::string* out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\0':
        rep = "\xEF\xBF\xBD";  // U+FFFD, what a browser shows for a NUL
        break;
      // Skips the appends below, so the pending stretch that begins at start keeps growing.
      default: continue;
    }
    out->append(s.substr(start, i - start));
    out->append(rep);
    start = i + 1;
  }
  // When the last byte was replaced, start equals s.size() and this appends nothing.
  out->append(s.substr(start));
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  AppendHtmlEscaped(&out, s);
  return out;
}

}  // namespace tarnwick::server
