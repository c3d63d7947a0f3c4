/*
 * Builds one HTML page from a session record and its messages by appending fixed page pieces and
 * escaped values to a single string. GenerateExportHTML drives the work: it writes the page head
 * and controls, then sends each message's text through FormatContentForExport, which escapes it
 * and runs a fixed sequence of rewriting passes whose order matters. The open-thinking and tool
 * passes share ScanBlockEnd, so both kinds of block end by the same rule. Timestamps are checked
 * by one strict parser before they are reformatted. The theme script is shared by the page and its
 * security policy, which hashes that same constant.
 */
#include "internal/server/exports/export_html.h"

#include <re2/re2.h>

#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/utf8.h"
#include "internal/parser/registry.h"

namespace tarnwick::server {

namespace {

// Compiled once; RE2 objects are safe to share between threads.
const RE2& FencePattern() {
  // The (?s) flag lets the dot cross line feeds, and the lazy body stops at the first closing
  // fence, so two fenced blocks don't merge into one. A line feed must directly follow the
  // optional language word; a fence that lacks it, or is left unclosed, doesn't match.
  static const RE2 re(R"((?s)```(\w*)\n(.*?)```)");
  return re;
}
const RE2& InlineCodePattern() {
  static const RE2 re("`([^`]+)`");
  return re;
}
const RE2& ClosedThinkingPattern() {
  // The line feeds next to the markers stay outside group 1: "[Thinking]\nhmm\n[/Thinking]"
  // captures just "hmm". The lazy body ends at the first closing marker.
  static const RE2 re(R"((?s)\[Thinking\]\n?(.*?)\n?\[/Thinking\])");
  return re;
}

constexpr std::string_view kThinkingMarker = "[Thinking]";
constexpr std::string_view kThinkingOpen = "<div class=\"thinking-block\"><div class=\"thinking-label\">Thinking</div>";

// The words that open a tool line, tried in this order (the first one that
// prefixes the text after "[" wins, as in a leftmost-first alternation).
constexpr std::string_view kToolWords[] = {
    "Tool",        "Read",         "Write",         "Edit",          "Bash",          "Glob",
    "Grep",        "Task",         "Agent",         "Question",      "Todo List",     "Entering Plan Mode",
    "Exiting Plan Mode", "exec_command", "shell_command", "write_stdin", "apply_patch", "shell",
    "parallel",    "view_image",   "request_user_input", "update_plan",
};

// The end of a block whose body starts at `from`: the first line feed that is
// followed by "[" (the "[" stays outside the block) or by a second line feed
// (both belong to the block), else the end of the text. RE2 has no
// look-ahead, so this is scanned by hand. Sets *body_end and returns the end
// of the block.
size_t ScanBlockEnd(std::string_view s, size_t from, size_t* body_end) {
  // With "abc\n[Read]" and from 0, the line feed is at 3, so the body ends at 3 and the block at
  // 4, on the "[". With "abc\n\nx" the body also ends at 3 but the block ends at 5, past both line
  // feeds.
  size_t p = from;
  while (true) {
    size_t q = s.find('\n', p);
    if (q == std::string_view::npos) {
      *body_end = s.size();
      return s.size();
    }
    if (q + 1 < s.size() && s[q + 1] == '[') {
      *body_end = q;
      return q + 1;
    }
    if (q + 1 < s.size() && s[q + 1] == '\n') {
      *body_end = q;
      return q + 2;
    }
    // A lone line feed is part of the body, so the scan goes on behind it.
    p = q + 1;
  }
}

// Rewrites every open thinking block: "[Thinking]", one optional line feed,
// then the body up to the block end. `emit` receives the body.
template <typename Emit>
std::string ReplaceOpenThinking(std::string_view s, Emit emit) {
  // Text outside the blocks is copied through unchanged, and the line feeds that ScanBlockEnd puts
  // between body and block end are dropped. What replaces a block is up to `emit`: the formatter
  // wraps the body in markup, while IsThinkingOnly appends nothing and so deletes the block.
  std::string out;
  out.reserve(s.size() + 64);
  size_t pos = 0;
  while (true) {
    size_t m = s.find(kThinkingMarker, pos);
    if (m == std::string_view::npos) break;
    out.append(s.substr(pos, m - pos));
    size_t body = m + kThinkingMarker.size();
    // Skipping this line feed keeps it from being taken as the first half of a blank line: in
    // "[Thinking]\n\nhmm" the body would otherwise be empty and "hmm" would fall outside the
    // block.
    if (body < s.size() && s[body] == '\n') ++body;
    size_t body_end = 0;
    size_t end = ScanBlockEnd(s, body, &body_end);
    emit(&out, s.substr(body, body_end - body));
    // The end lies past the marker just found, so each round moves forward and the loop finishes.
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

// The tool word that opens a tool line at s[p] == '[' and the position of the
// closing "]", or false when there is none.
bool MatchToolMarker(std::string_view s, size_t p, std::string_view* word, size_t* close) {
  size_t c = s.find(']', p + 1);
  if (c == std::string_view::npos) return false;
  std::string_view rest = s.substr(p + 1);
  for (std::string_view w : kToolWords) {
    // The word only has to be a case-sensitive prefix of the bracket text, so "[Tool: x]" matches
    // through "Tool".
    if (rest.substr(0, w.size()) == w && p + 1 + w.size() <= c) {
      *word = w;
      *close = c;
      return true;
    }
  }
  return false;
}

std::string ReplaceToolLines(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 64);
  size_t pos = 0;    // copied up to here
  // The two positions part when a "[" opens no tool line: the search moves on, while the copy
  // position stays so that the skipped text goes out with the next copy.
  size_t search = 0;  // next "[" to try
  while (true) {
    size_t p = s.find('[', search);
    if (p == std::string_view::npos) break;
    std::string_view word;
    size_t close = 0;
    if (!MatchToolMarker(s, p, &word, &close)) {
      search = p + 1;
      continue;
    }
    out.append(s.substr(pos, p - pos));
    size_t body_end = 0;
    // For "[Read] a\n[Bash] b" the scan starts at 6, the body ends at 8 and the block at 9. The
    // next round therefore finds "[Bash]" as its own block. The line feed between them is dropped,
    // since the content is styled pre-wrap and would show it as extra space.
    size_t end = ScanBlockEnd(s, close + 1, &body_end);
    out.append("<div class=\"tool-block\">");
    out.append(s.substr(p, close + 1 - p));  // the marker in its brackets
    out.append(s.substr(close + 1, body_end - close - 1));
    out.append("</div>");
    pos = search = end;
  }
  out.append(s.substr(pos));
  return out;
}

bool AllDigits(std::string_view s, size_t at, size_t n) {
  // A range running past the end counts as no match, so callers can test fixed offsets without a
  // length check of their own.
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int Num(std::string_view s, size_t at, size_t n) {
  // The characters must already have passed AllDigits; nothing is checked here. Callers read at
  // most four digits, which cannot overflow an int.
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not. The month must be within 1 to 12,
  // as it indexes the table.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

const char kPageHead[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";

// Begins by closing the title left open by the page head and ends inside the h1, so the project
// name belongs at both seams. The two checkboxes come before the header and main elements because
// the "~" selectors reach only later siblings; that is how the thinking and sort toggles work
// without script.
const char kPageStyle[] = R"( - Agent Session</title>
<style>
:root { --bg: #ffffff; --fg: #1f2328; --muted: #656d76; --border: #d0d7de; --accent: #0969da;
  --user: #0969da; --user-bg: #f0f6ff; --assistant: #8250df; --assistant-bg: #f8f4ff;
  --code-bg: #1f2328; --code-fg: #e6edf3; --inset: #eff1f3; --tool: #bf8700; color-scheme: light; }
:root.dark { --bg: #0d1117; --fg: #e6edf3; --muted: #8d96a0; --border: #30363d; --accent: #4493f8;
  --user: #4493f8; --user-bg: #0f1b2d; --assistant: #ab7df8; --assistant-bg: #1a1328;
  --code-bg: #010409; --code-fg: #e6edf3; --inset: #161b22; --tool: #d29922; color-scheme: dark; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg);
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Helvetica, Arial, sans-serif; font-size: 14px; }
code, pre { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
.toggle { display: none; }
header { position: sticky; top: 0; z-index: 1; background: var(--bg); border-bottom: 1px solid var(--border);
  padding: 12px 16px; display: flex; flex-wrap: wrap; align-items: center; gap: 12px; }
header h1 { font-size: 18px; margin: 0; }
.meta { color: var(--muted); display: flex; gap: 12px; }
.controls { margin-left: auto; display: flex; gap: 8px; align-items: center; }
.controls label, .controls button { cursor: pointer; border: 1px solid var(--border); border-radius: 6px;
  padding: 4px 10px; background: var(--bg); color: var(--fg); font-size: 13px; }
#thinking-toggle:checked ~ header label[for="thinking-toggle"],
#sort-toggle:checked ~ header label[for="sort-toggle"] { color: var(--accent); border-color: var(--accent); }
main { max-width: 900px; margin: 0 auto; padding: 16px; display: flex; flex-direction: column; gap: 8px; }
#sort-toggle:checked ~ main { flex-direction: column-reverse; }
.message { border-left: 4px solid var(--border); border-radius: 4px; padding: 8px 12px; }
.message.user { border-left-color: var(--user); background: var(--user-bg); }
.message.assistant { border-left-color: var(--assistant); background: var(--assistant-bg); }
.message-header { display: flex; gap: 8px; align-items: baseline; margin-bottom: 4px; }
.role { font-weight: bold; }
.message.user .role { color: var(--user); }
.message.assistant .role { color: var(--assistant); }
.time { font-size: 11px; color: var(--muted); }
.content { white-space: pre-wrap; overflow-wrap: anywhere; }
.content pre { background: var(--code-bg); color: var(--code-fg); padding: 8px; border-radius: 6px; overflow-x: auto; }
.content code { background: var(--inset); padding: 1px 4px; border-radius: 4px; }
.content pre code { background: none; padding: 0; }
.thinking-block { display: none; border-left: 3px solid var(--assistant); padding-left: 8px; margin: 4px 0;
  font-style: italic; color: var(--muted); }
.thinking-label { font-weight: bold; font-style: normal; font-size: 12px; }
.message.thinking-only { display: none; }
#thinking-toggle:checked ~ main .thinking-block { display: block; }
#thinking-toggle:checked ~ main .message.thinking-only { display: block; }
.tool-block { border-left: 3px solid var(--tool); padding-left: 8px; margin: 4px 0; font-size: 12px;
  font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
footer { text-align: center; color: var(--muted); padding: 24px; font-size: 12px; }
footer a { color: var(--accent); }
</style>
</head>
<body>
<input type="checkbox" id="thinking-toggle" class="toggle">
<input type="checkbox" id="sort-toggle" class="toggle">
<header>
<h1>)";

// The page's only script: the theme button's click handler. The content
// security policy the page is served with allows exactly this text.
const char kThemeScript[] =
    "var d=document.documentElement.classList.toggle('dark');this.textContent=d?'Light':'Dark';";

// Ends inside the onclick attribute, and the tail piece starts with its closing quote. The script
// goes between them unescaped, so it must contain no double quote.
const char kControlsHead[] = R"(<div class="controls">
<label for="thinking-toggle">Thinking</label>
<label for="sort-toggle">Newest first</label>
<button type="button" onclick=")";

const char kControlsTail[] = R"(">Dark</button>
</div>
</header>
<main>
)";

const char kPageFoot[] = R"(</main>
<footer>Exported from <a href="https://github.com/tarnwick/tarnwick">Tarnwick</a></footer>
</body>
</html>
)";

}  // namespace

bool ParseExportTimestamp(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fffffffff](Z|+hh:mm|-hh:mm)
  if (s.size() < 20) return false;
  if (!AllDigits(s, 0, 4) || s[4] != '-' || !AllDigits(s, 5, 2) || s[7] != '-' || !AllDigits(s, 8, 2) ||
      s[10] != 'T' || !AllDigits(s, 11, 2) || s[13] != ':' || !AllDigits(s, 14, 2) || s[16] != ':' ||
      !AllDigits(s, 17, 2)) {
    return false;
  }
  int year = Num(s, 0, 4), month = Num(s, 5, 2), day = Num(s, 8, 2);
  // The month test has to come before DaysIn, which the short-circuit then calls only with a valid
  // month.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month)) return false;
  if (Num(s, 11, 2) > 23 || Num(s, 14, 2) > 59 || Num(s, 17, 2) > 59) return false;
  // The fixed part fills offsets 0 to 18, and the minimum length of 20 guarantees a character
  // here.
  size_t p = 19;
  if (s[p] == '.') {
    size_t digits = 0;
    while (p + 1 + digits < s.size() && s[p + 1 + digits] >= '0' && s[p + 1 + digits] <= '9') ++digits;
    if (digits == 0 || digits > 9) return false;
    // With ".123Z" there are three digits, so the position moves from 19 to 23, onto the "Z".
    p += 1 + digits;
  }
  std::string_view zone = s.substr(p);
  if (zone == "Z") return true;
  // The length test comes first and guards the indexing after it. An empty zone, as when the text
  // stops after the fraction, fails here too.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !AllDigits(zone, 1, 2) || zone[3] != ':' ||
      !AllDigits(zone, 4, 2)) {
    return false;
  }
  return Num(zone, 1, 2) <= 23 && Num(zone, 4, 2) <= 59;
}

std::string FormatExportTimestamp(std::string_view ts) {
  if (ts.empty() || !ParseExportTimestamp(ts)) return std::string(ts);
  // The clock reading is the one written in the text, in its own offset.
  std::string out(ts.substr(0, 19));
  out[10] = ' ';
  return out;
}

std::string FormatDateShort(const std::optional<std::string>& ts) {
  if (!ts || ts->empty() || !ParseExportTimestamp(*ts)) return "unknown";
  const std::string& s = *ts;
  // "2024-01-15T10:30:00Z" gives "20240115".
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2);
}

std::string SanitizeFilename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    size_t size = 1;
    // Advancing by the decoded length is what yields one underscore per character rather than per
    // byte: "é" takes two bytes and gives one "_".
    base::DecodeRune(name.substr(i), &size);
    out.push_back('_');
    i += size;
  }
  return out;
}

std::string ExportAgentDisplayName(std::string_view agent) {
  auto [def, found] = parser::AgentByType(agent);
  return found ? def.display_name : std::string(agent);
}

std::string FormatContentForExport(std::string_view content) {
  // Escaping must come first: done later, it would turn the tags added by the passes below into
  // visible text. It leaves backticks, brackets and line feeds alone, so the patterns still match.
  std::string s = HtmlEscape(content);
  // Fences go before inline code, whose pattern would otherwise pair the last backtick of an
  // opening fence with the first of the closing one. Group 2 is the body; the language word is
  // dropped.
  RE2::GlobalReplace(&s, FencePattern(), "<pre><code>\\2</code></pre>");
  RE2::GlobalReplace(&s, InlineCodePattern(), "<code>\\1</code>");
  // Closed blocks go before open ones, because the open pass looks only for the starting marker
  // and would end the block at the first blank line. The opening markup repeats kThinkingOpen, so
  // the two must be kept in step.
  RE2::GlobalReplace(&s, ClosedThinkingPattern(),
                     "<div class=\"thinking-block\"><div class=\"thinking-label\">Thinking</div>\\1</div>");
  s = ReplaceOpenThinking(s, [](std::string* out, std::string_view body) {
    out->append(kThinkingOpen);
    out->append(body);
    out->append("</div>");
  });
  // Tool lines come last because an open thinking block ends at a line starting with "[". Had the
  // tool markers been wrapped already, that line would start with a tag and the thinking block
  // would swallow it.
  return ReplaceToolLines(s);
}

bool IsThinkingOnly(std::string_view content) {
  if (content.empty()) return false;
  std::string s(content);
  // Removes blocks in the same order as the formatter, on the unescaped text. "[Thinking]\nhmm"
  // leaves nothing and gives true; "[Thinking]\nhmm\n\nDone" leaves "Done" and gives false.
  RE2::GlobalReplace(&s, ClosedThinkingPattern(), "");
  s = ReplaceOpenThinking(s, [](std::string*, std::string_view) {});
  return base::TrimSpace(s).empty();
}

std::string ExportHTMLFilename(const db::Session& session) {
  // Only the project needs sanitising, as the date part is either eight digits or "unknown".
  return SanitizeFilename(session.project) + "-" + FormatDateShort(session.started_at) + ".html";
}

std::string GenerateExportHTML(const db::Session& session, const std::vector<db::Message>& messages) {
  std::string out;
  size_t estimate = 8192;
  // An eighth of the content allows for escapes and added tags, and 192 for the markup around each
  // message. This only sizes the reservation; a longer page still grows normally.
  for (const db::Message& m : messages) estimate += m.content.size() + m.content.size() / 8 + 192;
  out.reserve(estimate);

  out.append(kPageHead);
  AppendHtmlEscaped(&out, session.project);
  out.append(kPageStyle);
  AppendHtmlEscaped(&out, session.project);
  out.append("</h1>\n<div class=\"meta\"><span>");
  AppendHtmlEscaped(&out, ExportAgentDisplayName(session.agent));
  out.append("</span><span>");
  // The count comes from the session record, not from the number of messages passed in.
  out.append(std::to_string(session.message_count));
  out.append(" messages</span><span>");
  if (session.started_at) AppendHtmlEscaped(&out, FormatExportTimestamp(*session.started_at));
  out.append("</span></div>\n");
  out.append(kControlsHead).append(kThemeScript).append(kControlsTail);

  for (const db::Message& m : messages) {
    // The class name is written unescaped, so only two known roles pass through and the rest
    // become "unknown". The visible label below still shows the real role, escaped.
    std::string_view role_class = m.role == "user" || m.role == "assistant" ? std::string_view(m.role) : "unknown";
    // The style sheet hides such a message until the thinking toggle is checked; otherwise it
    // would appear as a header with an empty body.
    bool thinking_only = m.role == "assistant" && IsThinkingOnly(m.content);
    out.append("<div class=\"message ");
    out.append(role_class);
    if (thinking_only) out.append(" thinking-only");
    out.append("\">\n<div class=\"message-header\"><span class=\"role\">");
    AppendHtmlEscaped(&out, m.role);
    out.append("</span><span class=\"time\">");
    // Text that is no valid timestamp comes back unchanged, so the result still has to be escaped.
    AppendHtmlEscaped(&out, FormatExportTimestamp(m.timestamp));
    out.append("</span></div>\n<div class=\"content\">");
    // Already escaped inside the formatter; a second escaping would show its tags as text.
    out.append(FormatContentForExport(m.content));
    out.append("</div>\n</div>\n");
  }
  out.append(kPageFoot);
  return out;
}

const std::string& ExportContentSecurityPolicy() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The hash is computed from the script constant and follows any edit to it.
  // 'unsafe-hashes' is required because a hash alone does not cover inline event handlers.
  static const std::string* policy = new std::string(
      "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-hashes' 'sha256-" +
      base::Base64Encode(base::Sha256(kThemeScript)) + "'");
  return *policy;
}

}  // namespace tarnwick::server
