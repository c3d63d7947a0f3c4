// The HTML export of a session (one self-contained page offered as a
// download, also what a published gist holds), and the small text helpers
// that the Markdown export and gist publishing share with it: the
// five-character HTML escaper (http/html_escape.h), the time formatting and the file-name
// sanitiser.
//
// Every function here is pure and may be called from any thread; the
// compiled patterns behind them are built once and only read afterwards.
#ifndef TARNWICK_INTERNAL_SERVER_EXPORTS_EXPORT_HTML_H_
#define TARNWICK_INTERNAL_SERVER_EXPORTS_EXPORT_HTML_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/records.h"
#include "internal/server/http/html_escape.h"

namespace tarnwick::server {

// A timestamp as the export shows it: "YYYY-MM-DD HH:MM:SS" in the offset
// written in the text (never converted), for an RFC 3339 date-time with "Z"
// or a numeric offset and an optional fraction of up to nine digits. ""
// gives ""; any other text comes back unchanged.
std::string FormatExportTimestamp(std::string_view ts);
// "YYYYMMDD" of such a timestamp; "unknown" when absent, empty or unparseable.
std::string FormatDateShort(const std::optional<std::string>& ts);
// Every character other than ASCII letters, digits, "_", "." and "-"
// becomes one "_" (a multi-byte character gives one underscore).
std::string SanitizeFilename(std::string_view name);
// Whether a timestamp text is one that FormatExportTimestamp accepts.
bool ParseExportTimestamp(std::string_view ts);

// The display name of an agent type: the registry's display name, the type
// itself when the registry does not know it.
std::string ExportAgentDisplayName(std::string_view agent);

// The content of a message as page markup: escaped, then fenced and inline
// code, closed and open thinking blocks and tool lines turned into elements.
std::string FormatContentForExport(std::string_view content);
// Whether the content is nothing but thinking blocks (closed or open).
bool IsThinkingOnly(std::string_view content);

// The whole page for a session and its messages (in ascending ordinal).
std::string GenerateExportHTML(const db::Session& session, const std::vector<db::Message>& messages);

// The content security policy the page is served with: nothing loaded,
// its own style sheet, and of scripts only its theme button's handler, so
// that markup slipping through the escaping cannot run as the API's page.
const std::string& ExportContentSecurityPolicy();

// "<sanitized project>-<date>.html", the download name of the page.
std::string ExportHTMLFilename(const db::Session& session);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_EXPORTS_EXPORT_HTML_H_
