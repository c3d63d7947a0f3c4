// The five-character HTML escaper of the server's pages: the redirect
// bodies, the HTML export and what a published gist holds. Pure; any thread.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_HTML_ESCAPE_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_HTML_ESCAPE_H_

#include <string>
#include <string_view>

namespace tarnwick::server {

// Replaces "&", "'", "<", ">" and '"' by "&amp;", "&#39;", "&lt;", "&gt;" and
// "&#34;", and a NUL byte by U+FFFD (the character an HTML parser reads in
// its place); every other byte is copied unchanged.
std::string HtmlEscape(std::string_view s);
// The same, appending to *out.
void AppendHtmlEscaped(std::string* out, std::string_view s);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_HTML_ESCAPE_H_
