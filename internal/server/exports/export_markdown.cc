// How a message becomes elements: the stored content is plain text with
// markers written by the session parsers ("[Thinking]" ... "[/Thinking]",
// "[Skill: name]" ... "[/Skill]", bare "[Thinking]" of older records, tool
// lines such as "[Bash]" and fenced code). The content is cut into typed
// segments (matches found in a fixed order, each kind tested against the ones
// before it, markers inside code ignored), the tool segments are paired by
// position with the message's stored tool calls, and each segment is written
// as escaped text or as an element.
#include "internal/server/exports/export_markdown.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/db/store.h"
#include "internal/parser/registry.h"
#include "internal/server/exports/export_html.h"

namespace tarnwick::server {

namespace {

using json = nlohmann::json;

// The (?s) flag lets the dot cross lines, and the lazy group stops at the first closing marker.
// Being a function-local static, the pattern is compiled once, on first use, and C++ makes that
// initialisation thread-safe; the other pattern functions work the same way.
const RE2& ClosedThinkingRe() {
  static const RE2 re(R"((?s)\[Thinking\]\n?(.*?)\n?\[/Thinking\])");
  return re;
}
// Group 1 is the name, up to the first "]" after at least one character. Group 2 is the body, less
// one line feed at either end.
const RE2& SkillRe() {
  static const RE2 re(R"((?s)\[Skill: (.+?)\]\n?(.*?)\n?\[/Skill\])");
  return re;
}
// The language takes word characters only and a line feed must follow it, so a fence marked "go"
// opens a block and one marked "c++" does not. An unclosed fence does not match.
const RE2& FenceRe() {
  static const RE2 re(R"((?s)```(\w*)\n(.*?)```)");
  return re;
}
// Tested anchored at each "[".
const RE2& LegacyToolRe() {
  // The alternatives are tried from left to right, so longer names must stand before their own
  // prefixes: with Task first, "[TaskCreate]" would split into "Task" and "Create". The same holds
  // for shell_command and shell. Group 2 takes whatever follows the name up to the "]", so "[Read:
  // a.go]" gives "Read" and ": a.go".
  static const RE2 re(
      R"(\[(Tool|Read|Write|Edit|Bash|Glob|Grep|Other|TaskCreate|TaskUpdate|TaskGet|TaskList|Task|Agent|Skill|)"
      R"(SendMessage|Question|Todo List|Entering Plan Mode|Exiting Plan Mode|exec_command|shell_command|)"
      R"(write_stdin|apply_patch|shell|parallel|view_image|request_user_input|update_plan)([^\]]*)\])");
  return re;
}

constexpr std::string_view kMarkdownThinkingMarker = "[Thinking]";

struct ToolAlias {
  std::string_view from;
  std::string_view to;
};
// Left is a name as an agent may report it, right the name used for choosing a rendering. Matching
// is exact and case-sensitive, and names already in the right form, such as "Bash", are not listed
// on the left.
constexpr ToolAlias kToolAliases[] = {
    {"Agent", "Task"},       {"exec_command", "Bash"}, {"shell_command", "Bash"}, {"write_stdin", "Bash"},
    {"shell", "Bash"},       {"run_command", "Bash"},  {"bash", "Bash"},          {"apply_patch", "Edit"},
    {"str_replace", "Edit"}, {"edit", "Edit"},         {"create_file", "Write"},  {"write", "Write"},
    {"read_file", "Read"},   {"read", "Read"},         {"find", "Read"},          {"grep", "Grep"},
    {"glob", "Glob"},
};

bool InAliasTable(std::string_view name) {
  for (const ToolAlias& a : kToolAliases) {
    if (a.from == name) return true;
  }
  return false;
}

enum class SegType { kText, kCode, kThinking, kSkill, kTool };

// What label holds depends on the type: the language for code, the name for a skill, the marker's
// name and its extra text for a tool. Text and thinking leave it empty.
struct Segment {
  SegType type = SegType::kText;
  std::string content;
  std::string label;
  std::string tool_name;
  // Borrowed from the message's tool_calls, so segments must not outlive the message. It stays
  // null for a tool marker that has no stored call left to pair with.
  const db::ToolCall* call = nullptr;
};

// A half-open byte range of the content, markers included, with the segment that will replace it.
struct Match {
  size_t start = 0;
  size_t end = 0;
  Segment seg;
};

struct Span {
  size_t start;
  size_t end;
};

// ---- Text helpers ----

std::string_view TrimLineFeeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Gives at least one line, even for empty input, and "a\n" gives "a" and an empty line. The views
// point into s.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

void AppendJoined(std::string* out, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out->push_back('\n');
    out->append(lines[i]);
  }
}

// ---- Tags ----

std::span<const std::string_view> PreferredTagAttrOrder(std::string_view element) {
  // The tables are static so that the returned span stays valid after the call.
  static constexpr std::string_view kSession[] = {"id",         "project",  "agent",
                                                  "started_at", "ended_at", "message_count"};
  static constexpr std::string_view kChild[] = {
      "id",    "parent_session_id", "relationship", "project",
      "agent", "started_at",        "ended_at",     "message_count"};
  static constexpr std::string_view kAnchor[] = {"session_id", "tool_call_id", "depth"};
  static constexpr std::string_view kMessage[] = {"role",      "ordinal",      "timestamp",
                                                  "is_system", "has_thinking", "has_tool_use"};
  static constexpr std::string_view kToolCall[] = {"id", "name", "category", "subagent_session_id"};
  static constexpr std::string_view kToolResult[] = {"tool_call_id",        "source",   "status", "agent_id",
                                                     "subagent_session_id", "timestamp"};
  static constexpr std::string_view kCode[] = {"language"};
  static constexpr std::string_view kSkill[] = {"name"};
  if (element == "session") return kSession;
  if (element == "child_session" || element == "subagent_session") return kChild;
  if (element == "subagent_anchor") return kAnchor;
  if (element == "message") return kMessage;
  if (element == "tool_call") return kToolCall;
  if (element == "tool_result") return kToolResult;
  if (element == "code_block") return kCode;
  if (element == "skill") return kSkill;
  return {};
}

// Sanitising comes first: control characters that XML forbids are dropped before the escaper sees
// them. Quotes are escaped too, which is why the same function serves attribute values.
void AppendEscapedXML(std::string* out, std::string_view s) { AppendHtmlEscaped(out, SanitizeXMLText(s)); }

void AppendAttr(std::string* out, std::string_view name, std::string_view value) {
  out->push_back(' ');
  out->append(name);
  out->append("=\"");
  AppendEscapedXML(out, value);
  out->push_back('"');
}

// Writes the preferred attributes first, then the rest in the order given, and leaves out empty
// values. A tool_call given name, category and id comes out as id, name, category. Names are
// written as they stand and values alone are escaped, so names must come from the code and not
// from session data.
std::string OpenTag(std::string_view name, const MarkdownAttrs& attrs) {
  std::string out = "<";
  out.append(name);
  std::span<const std::string_view> order = PreferredTagAttrOrder(name);
  std::vector<bool> used(attrs.size(), false);
  for (std::string_view key : order) {
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (!used[i] && attrs[i].first == key) {
        used[i] = true;
        if (!attrs[i].second.empty()) AppendAttr(&out, key, attrs[i].second);
      }
    }
  }
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (!used[i] && !attrs[i].second.empty()) AppendAttr(&out, attrs[i].first, attrs[i].second);
  }
  out.push_back('>');
  return out;
}

std::string CloseTag(std::string_view name) {
  std::string out = "</";
  out.append(name);
  out.push_back('>');
  return out;
}

// ---- Code spans ----

std::vector<Span> ScanInlineCodeSpans(std::string_view s) {
  // A run of k backticks is closed by the next run of exactly k. In "``a`b``" the opening run is
  // two long, the single tick at offset 3 is passed over, and the run at 5 closes the span as 0 to
  // 7.
  std::vector<Span> spans;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '`') {
      ++i;
      continue;
    }
    size_t k = 0;
    while (i + k < s.size() && s[i + k] == '`') ++k;
    size_t j = i + k;
    bool closed = false;
    while (true) {
      size_t q = s.find('`', j);
      if (q == std::string_view::npos) break;
      size_t r = 0;
      while (q + r < s.size() && s[q + r] == '`') ++r;
      if (r == k) {
        spans.push_back({i, q + r});
        i = q + r;
        closed = true;
        break;
      }
      j = q + r;
    }
    // With no closing run the whole opening run is skipped, so that its tail is not taken for a
    // shorter opener.
    if (!closed) i += k;
  }
  return spans;
}

std::vector<Span> ScanCodeBlockSpans(std::string_view s) {
  std::vector<Span> spans;
  re2::StringPiece m;
  size_t pos = 0;
  // Only the whole match is asked for. It points into s, so subtracting the data pointers gives
  // its offset.
  while (pos < s.size() && FenceRe().Match(s, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - s.data());
    spans.push_back({start, start + m.size()});
    // Moving on by at least one byte keeps the loop finite whatever the pattern matches.
    pos = start + std::max<size_t>(m.size(), 1);
  }
  return spans;
}

struct CodeSpans {
  std::vector<Span> inline_spans;
  std::vector<Span> blocks;

  // Inline: start < p < end. Fenced: start <= p < end. Both lists are sorted
  // and free of overlaps, so the last span starting before p decides.
  bool Inside(size_t p) const {
    auto in_list = [p](const std::vector<Span>& spans, bool strict) {
      // Finds the first span that starts too late to hold p, and the step back below lands on the
      // last candidate. For a span from 4 to 10, position 4 is outside when strict and inside when
      // not, 9 is inside either way, and 10 is outside.
      auto it = std::upper_bound(spans.begin(), spans.end(), p, [strict](size_t v, const Span& s) {
        return strict ? v <= s.start : v < s.start;
      });
      if (it == spans.begin()) return false;
      --it;
      return p < it->end;
    };
    return in_list(inline_spans, true) || in_list(blocks, false);
  }
};

// Ranges that only touch do not overlap: 0 to 5 and 5 to 9 give false. The list is scanned in full
// because it is not sorted until all kinds have been collected.
bool Overlaps(const std::vector<Match>& matches, size_t start, size_t end) {
  for (const Match& m : matches) {
    if (m.start < end && start < m.end) return true;
  }
  return false;
}

// Finds where a block without a closing marker ends, given the offset where its body starts. The
// result lies between from and the end of the text, so callers that resume there move forward.
size_t FindLegacyBlockEnd(std::string_view s, size_t from) {
  if (from >= s.size()) return from;
  // A body that opens with a fence or another bracket is empty, as for the first of two tool lines
  // in a row.
  if (s.substr(from, 3) == "```" || s[from] == '[') return from;
  size_t p = from;
  while (true) {
    size_t q = s.find('\n', p);
    if (q == std::string_view::npos) return s.size();
    std::string_view after = s.substr(q + 1);
    // The block ends before the line feed that precedes a fence, a bracket or a blank line. In
    // "plan\n\nafter" the first line feed is at 4 and another follows it, so 4 is returned. A
    // bracket at the start of a line ends the block whether or not it is a known marker.
    if (after.substr(0, 3) == "```" || after.substr(0, 1) == "[" || after.substr(0, 1) == "\n") return q;
    p = q + 1;
  }
}

// ---- Match extraction ----

template <typename Fn>
void ForEachMatch(const RE2& re, std::string_view s, Fn fn) {
  // Three groups are requested for every pattern; RE2 leaves a group empty when the pattern lacks
  // it, as with the second group of the thinking pattern. The views handed to fn point into s, so
  // fn copies what it keeps.
  re2::StringPiece groups[3];
  size_t pos = 0;
  while (pos < s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, groups, 3)) {
    size_t start = static_cast<size_t>(groups[0].data() - s.data());
    size_t end = start + groups[0].size();
    fn(start, end, std::string_view(groups[1].data(), groups[1].size()),
       std::string_view(groups[2].data(), groups[2].size()));
    // An empty match would otherwise be found again at the same place without end.
    pos = end > start ? end : start + 1;
  }
}

// Collects the ranges kind by kind in order of precedence, then returns them sorted and free of
// overlaps, which BuildMarkdownSegments relies on. Tool markers are looked for only when the
// message is flagged as using tools, so a bracketed "[Read ...]" in ordinary prose stays text.
std::vector<Match> ExtractMarkdownMatches(std::string_view s, bool has_tool_use) {
  // Code spans are computed once over the whole content and tested against the start of a marker.
  // A block that starts outside code may therefore run across code.
  CodeSpans spans{ScanInlineCodeSpans(s), ScanCodeBlockSpans(s)};
  std::vector<Match> matches;

  ForEachMatch(ClosedThinkingRe(), s, [&](size_t start, size_t end, std::string_view g1, std::string_view) {
    // No overlap test is needed here: the list is still empty, and matches of one pattern do not
    // overlap each other.
    if (spans.Inside(start)) return;
    Match m{start, end, {}};
    m.seg.type = SegType::kThinking;
    m.seg.content = std::string(base::TrimSpace(g1));
    matches.push_back(std::move(m));
  });

  // Older records: "[Thinking]" without a closing marker.
  for (size_t pos = 0;;) {
    // This search also meets the opening markers of closed blocks. In "[Thinking]\nx\n[/Thinking]"
    // the legacy range would be 0 to 12, which overlaps the closed match from 0 to 24 and is
    // skipped below.
    size_t at = s.find(kMarkdownThinkingMarker, pos);
    if (at == std::string_view::npos) break;
    size_t after = at + kMarkdownThinkingMarker.size();
    if (spans.Inside(at)) {
      pos = after;
      continue;
    }
    // One line feed directly after the marker belongs to the marker, not to the body.
    size_t begin = after < s.size() && s[after] == '\n' ? after + 1 : after;
    size_t end = FindLegacyBlockEnd(s, begin);
    if (Overlaps(matches, at, end)) {
      // Resumes right after the marker and not at the end of the range, so that a later marker
      // within it is still looked at.
      pos = after;
      continue;
    }
    Match m{at, end, {}};
    m.seg.type = SegType::kThinking;
    m.seg.content = std::string(base::TrimSpace(s.substr(begin, end - begin)));
    matches.push_back(std::move(m));
    pos = end;
  }

  ForEachMatch(SkillRe(), s, [&](size_t start, size_t end, std::string_view g1, std::string_view g2) {
    // The start alone is tested for code, but the whole range is tested for overlap, so a skill
    // cannot cover thinking that was already claimed.
    if (spans.Inside(start) || Overlaps(matches, start, end)) return;
    Match m{start, end, {}};
    m.seg.type = SegType::kSkill;
    m.seg.label = std::string(g1);
    m.seg.content = std::string(base::TrimSpace(g2));
    matches.push_back(std::move(m));
  });

  if (has_tool_use) {
    re2::StringPiece groups[3];
    for (size_t pos = 0;;) {
      size_t at = s.find('[', pos);
      if (at == std::string_view::npos) break;
      std::string_view rest = s.substr(at);
      // The match is anchored at this bracket, so it cannot run ahead to a later marker and the
      // offsets below can be counted from here.
      if (spans.Inside(at) || !LegacyToolRe().Match(rest, 0, rest.size(), RE2::ANCHOR_START, groups, 3)) {
        pos = at + 1;
        continue;
      }
      size_t after = at + groups[0].size();
      size_t begin = after < s.size() && s[after] == '\n' ? after + 1 : after;
      size_t end = FindLegacyBlockEnd(s, begin);
      // Tool lines inside a thinking or skill block stay part of that block's body.
      if (Overlaps(matches, at, end)) {
        pos = at + 1;
        continue;
      }
      Match m{at, end, {}};
      m.seg.type = SegType::kTool;
      // Holds the mapped name: a marker for exec_command is stored as "Bash".
      m.seg.tool_name =
          std::string(NormalizeMarkdownToolName(std::string_view(groups[1].data(), groups[1].size())));
      m.seg.label = m.seg.tool_name;
      std::string_view extra = base::TrimSpace(std::string_view(groups[2].data(), groups[2].size()));
      if (!extra.empty()) {
        m.seg.label.push_back(' ');
        m.seg.label.append(extra);
      }
      m.seg.content = std::string(base::TrimSpace(s.substr(begin, end - begin)));
      matches.push_back(std::move(m));
      pos = end;
    }
  }

  ForEachMatch(FenceRe(), s, [&](size_t start, size_t end, std::string_view g1, std::string_view g2) {
    // Fences come last, so one inside thinking or a skill stays in that body. After a tool line
    // the fence becomes a code segment of its own, because a legacy block stops at a fence.
    if (Overlaps(matches, start, end)) return;
    Match m{start, end, {}};
    m.seg.type = SegType::kCode;
    m.seg.label = std::string(g1);
    // The line feed before the closing marks is not part of the code. Just one is removed, so
    // blank lines at the end of the code survive.
    if (!g2.empty() && g2.back() == '\n') g2.remove_suffix(1);
    m.seg.content = std::string(g2);
    matches.push_back(std::move(m));
  });

  // The matches were gathered by kind, so their positions are mixed until this point.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.start < b.start; });
  std::vector<Match> kept;
  kept.reserve(matches.size());
  for (Match& m : matches) {
    // Keeps the result disjoint even if a kind were added without an overlap test; with the tests
    // above it finds nothing to drop.
    if (!kept.empty() && m.start < kept.back().end) continue;
    kept.push_back(std::move(m));
  }
  return kept;
}

// Turns the gaps between matches into text segments. It moves the segments out of matches, so the
// list must not be read afterwards.
std::vector<Segment> BuildMarkdownSegments(std::string_view s, std::vector<Match>& matches) {
  std::vector<Segment> segs;
  // Without matches only the trailing line feeds are removed, while a gap between matches loses
  // them at both ends.
  if (matches.empty()) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty()) segs.push_back(Segment{SegType::kText, std::string(s), {}, {}, nullptr});
    return segs;
  }
  size_t prev = 0;
  auto text = [&](size_t from, size_t to) {
    // The subtraction cannot wrap, because the matches are sorted and disjoint.
    std::string_view t = TrimLineFeeds(s.substr(from, to - from));
    // A gap of nothing but line feeds gives no segment. Thinking blocks separated that way become
    // neighbours, which MergeThinkingSegments depends on.
    if (!t.empty()) segs.push_back(Segment{SegType::kText, std::string(t), {}, {}, nullptr});
  };
  for (Match& m : matches) {
    text(prev, m.start);
    segs.push_back(std::move(m.seg));
    prev = m.end;
  }
  text(prev, s.size());
  return segs;
}

void MergeThinkingSegments(std::vector<Segment>* segs) {
  std::vector<Segment> out;
  out.reserve(segs->size());
  for (Segment& seg : *segs) {
    // Compares with the last segment kept, so a run of three or more thinking blocks also ends up
    // as one, with a blank line between the parts.
    if (seg.type == SegType::kThinking && !out.empty() && out.back().type == SegType::kThinking) {
      out.back().content.append("\n\n");
      out.back().content.append(seg.content);
      continue;
    }
    out.push_back(std::move(seg));
  }
  *segs = std::move(out);
}

// ---- Tool call inputs ----

// The call's input as a JSON object, or nullopt.
std::optional<json> InputObject(const db::ToolCall& call) {
  if (call.input_json.empty()) return std::nullopt;
  // With exceptions off, text that does not parse gives a discarded value. Broken input, an array
  // and an empty string all end as nullopt, and callers treat them alike as a call without input.
  json v = json::parse(call.input_json, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// The first key whose value is a non-empty text.
std::string FirstText(const json& obj, std::initializer_list<const char*> keys) {
  // The order of the keys is their order of preference. An empty text or a value of another type
  // does not stop the search.
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && it->is_string()) {
      const std::string& v = it->get_ref<const std::string&>();
      if (!v.empty()) return v;
    }
  }
  return "";
}

// Needed for commands with several lines: a blank line in a command ends the legacy block early,
// so the tool segment holds just the first part and the rest lands in text segments. Returning the
// stored command lets EnrichMarkdownSegments restore it whole.
std::optional<std::string> RenderMultilineBashCommand(const db::ToolCall& call) {
  if (call.category != "Bash") return std::nullopt;
  std::optional<json> in = InputObject(call);
  if (!in) return std::nullopt;
  for (const char* k : {"command", "cmd"}) {
    auto it = in->find(k);
    if (it != in->end() && it->is_string()) {
      const std::string& v = it->get_ref<const std::string&>();
      if (v.find('\n') != std::string::npos) return "$ " + v;
    }
  }
  return std::nullopt;
}

// Decides whether a text segment is really a later part of the command. For the command "$ a\n\nb"
// with "$ a" gathered, the next text "b" gives the joined "$ a\n\nb", which the command starts
// with, so it is absorbed. Unrelated prose fails that comparison and stays in the message.
bool ShouldAbsorbBashText(std::string_view command, std::string_view gathered, std::string_view next) {
  if (next.empty()) return true;
  std::string_view cmd = base::TrimSpace(command);
  if (next == cmd) return true;
  // With nothing gathered there is no known position in the command to continue from.
  if (gathered.empty()) return false;
  std::string joined;
  joined.append(gathered).append("\n\n").append(next);
  return cmd.substr(0, joined.size()) == joined;
}

// Returns the index of the last segment absorbed (`index` when none).
size_t AbsorbBashContinuation(std::string_view command, std::string_view content,
                              const std::vector<Segment>& segs, size_t index) {
  std::string gathered(base::TrimSpace(content));
  size_t last = index;
  // Stops at the first segment that is not text, so code, thinking or another tool after the
  // command is kept.
  while (last + 1 < segs.size() && segs[last + 1].type == SegType::kText) {
    std::string_view next = base::TrimSpace(segs[last + 1].content);
    if (!ShouldAbsorbBashText(command, gathered, next)) break;
    if (!gathered.empty() && !next.empty()) {
      gathered.append("\n\n");
      gathered.append(next);
    }
    ++last;
  }
  return last;
}

// Pairs the first tool segment with the first call, the second with the second, and so on. The
// markers carry no call id, so the order of both lists is what ties them together.
std::vector<Segment> EnrichMarkdownSegments(std::vector<Segment> segs,
                                            const std::vector<db::ToolCall>& calls) {
  if (calls.empty()) return segs;
  std::vector<Segment> out;
  out.reserve(segs.size() + calls.size());
  size_t next = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    // Moves one segment at a time, because the absorbing step below still reads the contents of
    // the later ones.
    Segment seg = std::move(segs[i]);
    if (seg.type == SegType::kTool && next < calls.size()) {
      seg.call = &calls[next++];
      if (std::optional<std::string> cmd = RenderMultilineBashCommand(*seg.call)) {
        // Sets i to the last absorbed segment, and the loop's increment then steps past it. The
        // old content is passed in as the first gathered part, so it must be replaced after this
        // call and not before.
        i = AbsorbBashContinuation(*cmd, seg.content, segs, i);
        seg.content = std::move(*cmd);
      }
    }
    out.push_back(std::move(seg));
  }
  // Calls without a marker are not lost: one marker and three calls give two more tool segments at
  // the end, with their content built from the input.
  for (; next < calls.size(); ++next) {
    Segment seg;
    seg.type = SegType::kTool;
    seg.tool_name = seg.label = std::string(NormalizeMarkdownToolName(calls[next].tool_name));
    seg.content = MarkdownToolFallback(calls[next]);
    seg.call = &calls[next];
    out.push_back(std::move(seg));
  }
  return out;
}

std::vector<Segment> ParseMarkdownSegments(const db::Message& msg) {
  std::vector<Match> matches = ExtractMarkdownMatches(msg.content, msg.has_tool_use);
  std::vector<Segment> segs = BuildMarkdownSegments(msg.content, matches);
  MergeThinkingSegments(&segs);
  // The segments returned from here point into msg.tool_calls, so msg must stay alive and
  // unchanged while they are in use.
  return EnrichMarkdownSegments(std::move(segs), msg.tool_calls);
}

std::string MarkdownToolPrompt(const db::ToolCall& call) {
  // Tests the stored name and the category without mapping, so the prompt is also found for a
  // differently named tool that is filed under Task.
  if (call.tool_name != "Task" && call.tool_name != "Agent" && call.category != "Task") return "";
  std::optional<json> in = InputObject(call);
  if (!in) return "";
  auto it = in->find("prompt");
  if (it == in->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A stored call takes precedence over the marker text. The name stays as stored while the category
// falls back from the stored one to the alias and then to the name itself: exec_command without a
// category gives "exec_command" and "Bash". Neither part comes back empty unless a stored call and
// its marker have no name at all.
std::pair<std::string, std::string> MarkdownToolIdentity(const Segment& seg) {
  std::string name;
  if (seg.call != nullptr) {
    name = seg.call->tool_name.empty() ? seg.label : seg.call->tool_name;
    std::string category;
    if (!seg.call->category.empty()) {
      category = seg.call->category;
    } else if (InAliasTable(name)) {
      category = std::string(NormalizeMarkdownToolName(name));
    } else {
      category = name;
    }
    return {name, category};
  }
  name = std::string(base::TrimSpace(seg.tool_name));
  if (name.empty()) name = std::string(base::TrimSpace(seg.label));
  if (name.empty()) return {"Tool", "Tool"};
  std::string category = InAliasTable(name) ? std::string(NormalizeMarkdownToolName(name)) : name;
  return {name, category};
}

// The order of preference is a task's prompt, then the text under the marker, then a body built
// from the input. Content of blanks alone counts as none.
std::string MarkdownToolBody(const Segment& seg) {
  if (seg.call != nullptr) {
    std::string prompt = MarkdownToolPrompt(*seg.call);
    if (!prompt.empty()) return prompt;
  }
  if (!base::TrimSpace(seg.content).empty()) return seg.content;
  if (seg.call != nullptr) return MarkdownToolFallback(*seg.call);
  return "";
}

// ---- Rendering ----

struct RenderState {
  MarkdownSink& sink;
  // When empty, no sub-agent session is written at its call.
  std::string_view depth;
};

// Declared ahead because the rendering is recursive: a session writes messages, a message writes
// tool calls, and a call may write a whole session.
void RenderSessionElement(RenderState& st, const ExportSessionTree& tree, std::string_view element);

// The tool_call element holds only the arguments. The body and the results follow it as siblings,
// and the tool_call_id on result events leads back to the call.
void RenderToolSegment(RenderState& st, const ExportSessionTree& tree, std::set<std::string>* rendered,
                       const Segment& seg) {
  auto [name, category] = MarkdownToolIdentity(seg);
  const db::ToolCall* call = seg.call;
  MarkdownAttrs attrs = {{"name", name}, {"category", category}};
  if (call != nullptr) {
    attrs.emplace_back("id", call->tool_use_id);
    attrs.emplace_back("subagent_session_id", call->subagent_session_id);
  }
  st.sink.WriteString(OpenTag("tool_call", attrs));
  st.sink.WriteString("\n");
  // The input is written as stored, so arguments that are not valid JSON still appear.
  if (call != nullptr && !call->input_json.empty()) {
    st.sink.WriteString(RenderXMLBodyTag("arguments", {}, call->input_json));
    st.sink.WriteString("\n");
  }
  st.sink.WriteString(CloseTag("tool_call"));
  st.sink.WriteString("\n");
  std::string body = MarkdownToolBody(seg);
  if (!body.empty()) {
    st.sink.WriteString(RenderXMLBodyTag("tool_body", {}, body));
    st.sink.WriteString("\n");
  }
  // A marker without a stored call has no results and no sub-agent to write.
  if (call == nullptr) return;
  if (!call->result_content.empty()) {
    st.sink.WriteString(RenderXMLBodyTag("tool_result", {}, call->result_content));
    st.sink.WriteString("\n");
  }
  for (const db::ToolResultEvent& ev : call->result_events) {
    MarkdownAttrs ev_attrs = {{"tool_call_id", ev.tool_use_id},
                              {"source", ev.source},
                              {"status", ev.status},
                              {"agent_id", ev.agent_id},
                              {"subagent_session_id", ev.subagent_session_id},
                              {"timestamp", ev.timestamp}};
    st.sink.WriteString(RenderXMLBodyTag("tool_result", ev_attrs, ev.content));
    st.sink.WriteString("\n");
  }

  // The sub-agent's own session goes here, once, at the first call naming it.
  const std::string& sub_id = call->subagent_session_id;
  if (sub_id.empty() || st.depth.empty()) return;
  auto it = tree.anchored_children.find(sub_id);
  // The id may have no tree here, for instance when the session does not exist or was already
  // loaded elsewhere in the export.
  if (it == tree.anchored_children.end() || it->second == nullptr) return;
  const ExportSessionTree& child = *it->second;
  if (rendered->count(child.session.id) > 0) return;
  // The set belongs to the enclosing session. RenderSessionElement reads it after the messages so
  // that a child written here is not written again in the list at the end.
  rendered->insert(child.session.id);
  MarkdownAttrs anchor = {{"session_id", child.session.id},
                          {"tool_call_id", call->tool_use_id},
                          {"depth", std::string(st.depth)}};
  st.sink.WriteString(OpenTag("subagent_anchor", anchor));
  st.sink.WriteString("\n");
  RenderSessionElement(st, child, "subagent_session");
  st.sink.WriteString(CloseTag("subagent_anchor"));
  st.sink.WriteString("\n");
}

void RenderMarkdownMessage(RenderState& st, const ExportSessionTree& tree, const db::Message& msg,
                           std::set<std::string>* rendered) {
  // A false flag is passed as an empty value, which OpenTag leaves out. The ordinal is always
  // text, so 0 is still written.
  MarkdownAttrs attrs = {{"role", msg.role},
                         {"ordinal", std::to_string(msg.ordinal)},
                         {"timestamp", msg.timestamp},
                         {"is_system", msg.is_system ? "true" : ""},
                         {"has_thinking", msg.has_thinking ? "true" : ""},
                         {"has_tool_use", msg.has_tool_use ? "true" : ""}};
  st.sink.WriteString(OpenTag("message", attrs));
  std::vector<Segment> segs = ParseMarkdownSegments(msg);
  // A message without segments gets its opening and closing tags with nothing between them, not
  // even a line feed.
  if (!segs.empty()) {
    st.sink.WriteString("\n");
    for (const Segment& seg : segs) {
      switch (seg.type) {
        case SegType::kText: {
          std::string t;
          AppendEscapedXML(&t, seg.content);
          t.push_back('\n');
          st.sink.WriteString(t);
          break;
        }
        case SegType::kCode:
          st.sink.WriteString(RenderXMLBodyTag("code_block", {{"language", seg.label}}, seg.content));
          st.sink.WriteString("\n");
          break;
        case SegType::kSkill:
          st.sink.WriteString(RenderXMLBodyTag("skill", {{"name", seg.label}}, seg.content));
          st.sink.WriteString("\n");
          break;
        case SegType::kThinking:
          st.sink.WriteString(RenderXMLBodyTag("thinking", {}, seg.content));
          st.sink.WriteString("\n");
          break;
        case SegType::kTool:
          RenderToolSegment(st, tree, rendered, seg);
          break;
      }
    }
  }
  st.sink.WriteString(CloseTag("message"));
  st.sink.WriteString("\n");
}

std::string MarkdownAgentDisplay(std::string_view agent) {
  // An agent type the registry does not know is shown under its stored name.
  auto [def, found] = parser::AgentByType(agent);
  if (!found) return std::string(agent);
  return def.type == "claude" ? "Claude" : def.display_name;
}

// The root session leaves out its parent and relationship. For other sessions they are added here,
// and OpenTag drops those that are empty. A message count of zero is left out in the same way.
MarkdownAttrs MarkdownSessionAttrs(const db::Session& s, bool root) {
  MarkdownAttrs attrs = {{"id", s.id}, {"project", s.project}, {"agent", MarkdownAgentDisplay(s.agent)}};
  if (!root) {
    attrs.emplace_back("parent_session_id", s.parent_session_id.value_or(""));
    attrs.emplace_back("relationship", s.relationship_type);
  }
  attrs.emplace_back("started_at", s.started_at.value_or(""));
  attrs.emplace_back("ended_at", s.ended_at.value_or(""));
  attrs.emplace_back("message_count", s.message_count > 0 ? std::to_string(s.message_count) : "");
  return attrs;
}

std::vector<const ExportSessionTree*> SortedExportChildren(
    const std::vector<std::unique_ptr<ExportSessionTree>>& children) {
  std::vector<const ExportSessionTree*> out;
  out.reserve(children.size());
  for (const auto& c : children) out.push_back(c.get());
  // Orders by start time, compared as text, then by id, so that the output does not depend on the
  // order in which children were loaded. A child without a start time compares as an empty string
  // and comes first; null entries go last.
  std::stable_sort(out.begin(), out.end(), [](const ExportSessionTree* a, const ExportSessionTree* b) {
    if (a == nullptr || b == nullptr) return a != nullptr && b == nullptr;
    // The conditional produces a temporary string, and binding it to a const reference keeps it
    // alive until the comparison is done.
    const std::string& sa = a->session.started_at ? *a->session.started_at : std::string();
    const std::string& sb = b->session.started_at ? *b->session.started_at : std::string();
    if (sa != sb) return sa < sb;
    return a->session.id < b->session.id;
  });
  return out;
}

void RenderSessionElement(RenderState& st, const ExportSessionTree& tree, std::string_view element) {
  st.sink.WriteString(OpenTag(element, MarkdownSessionAttrs(tree.session, element == "session")));
  st.sink.WriteString("\n");
  // A fresh set for each session element. The messages must be written before the children below,
  // because they fill the set that decides which children are left.
  std::set<std::string> rendered;
  for (const db::Message& msg : tree.messages) RenderMarkdownMessage(st, tree, msg, &rendered);
  for (const ExportSessionTree* child : SortedExportChildren(tree.appended_children)) {
    if (child == nullptr || rendered.count(child->session.id) > 0) continue;
    RenderSessionElement(st, *child, "child_session");
  }
  st.sink.WriteString(CloseTag(element));
  st.sink.WriteString("\n");
}

}  // namespace

// The result views either the static table or the argument itself, so it must not outlive the
// argument.
std::string_view NormalizeMarkdownToolName(std::string_view name) {
  for (const ToolAlias& a : kToolAliases) {
    if (a.from == name) return a.to;
  }
  return name;
}

// Drops ASCII control characters other than tab, line feed and carriage return, and replaces bytes
// that are not valid UTF-8. The bytes 'a', 01, 'b', FF come out as "ab" and one replacement
// character.
std::string SanitizeXMLText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t size = 1;
    char32_t r = base::DecodeRune(s.substr(i), &size);
    // The size tells a decoding failure from a genuine U+FFFD in the text, which is three bytes
    // long and is copied unchanged.
    if (r == 0xFFFD && size == 1) {
      base::AppendRune(&out, r);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

std::string EscapeXMLText(std::string_view s) { return HtmlEscape(SanitizeXMLText(s)); }

// Line breaks become spaces first, since one would end the heading. The backslashes come last: the
// references made by the escaper contain none of the characters listed, so they are left intact.
// "my_proj [x]" becomes "my\_proj \[x\]".
std::string MarkdownHeadingText(std::string_view project) {
  std::string one_line(project);
  for (char& c : one_line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string escaped = EscapeXMLText(base::TrimSpace(one_line));
  std::string out;
  out.reserve(escaped.size() + 8);
  for (char c : escaped) {
    if (c == '\\' || c == '`' || c == '*' || c == '_' || c == '[' || c == ']' || c == '(' || c == ')') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

std::string RenderXMLBodyTag(std::string_view name, const MarkdownAttrs& attrs, std::string_view body) {
  std::string clean = SanitizeXMLText(body);
  std::string out = OpenTag(name, attrs);
  // The text "]]>" would end a CDATA section early, so a body holding it is escaped instead. The
  // search must run on the sanitised text, because dropping a control character can bring those
  // three characters together.
  if (clean.find("]]>") == std::string::npos) {
    out.append("<![CDATA[\n");
    out.append(clean);
    out.append("\n]]>");
  } else {
    AppendHtmlEscaped(&out, clean);
  }
  out.append(CloseTag(name));
  return out;
}

// For "a\nb\nc" and a limit of 2 the count is 3, cut moves to 2 and then to 4, and the first 3
// bytes, "a\nb", are kept before the note. The limit must be at least 1, since cut - 1 wraps
// around for 0.
std::string CapLines(std::string_view text, size_t limit) {
  size_t count = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (count <= limit) return std::string(text);
  size_t cut = 0;
  // Each search succeeds, because a count above the limit means there are at least limit line
  // feeds.
  for (size_t n = 0; n < limit; ++n) cut = text.find('\n', cut) + 1;
  std::string out(text.substr(0, cut - 1));
  out.append("\n... (" + std::to_string(count) + " lines total)");
  return out;
}

// Builds a readable body from the call's input, for use when the message text has none. A tool
// branch that lacks its expected keys falls through to the generic listing, while input that is
// not an object gives an empty body.
std::string MarkdownToolFallback(const db::ToolCall& call) {
  std::optional<json> in = InputObject(call);
  if (!in) return "";
  std::string_view name = NormalizeMarkdownToolName(call.tool_name);
  // The prompt of a task is handled by MarkdownToolBody before it gets here, so the remaining
  // input is not listed.
  if (name == "Task") return "";
  if (name == "Edit" || call.category == "Edit") {
    std::string diff = FirstText(*in, {"diff"});
    if (!diff.empty()) return CapLines(diff, 200);
    std::string old_text = FirstText(*in, {"old_string", "old_str", "oldString", "oldStr"});
    std::string new_text = FirstText(*in, {"new_string", "new_str", "newString", "newStr"});
    if (!old_text.empty() || !new_text.empty()) {
      std::vector<std::string_view> old_lines = SplitLines(old_text);
      std::vector<std::string_view> new_lines = SplitLines(new_text);
      // Old text "a" and new text "b\nc" give the header "@@ -1,1 +1,2 @@" followed by "-a", "+b"
      // and "+c". The line numbers are fixed at 1 because the input does not say where in the file
      // the text stood.
      std::string out =
          "@@ -1," + std::to_string(old_lines.size()) + " +1," + std::to_string(new_lines.size()) + " @@";
      for (std::string_view l : old_lines) out.append("\n-").append(l);
      for (std::string_view l : new_lines) out.append("\n+").append(l);
      return CapLines(out, 200);
    }
  }
  if (name == "Write") {
    std::string content = FirstText(*in, {"content"});
    if (!content.empty()) {
      std::string_view body = content;
      // Without this, content ending in a line feed would count one line too many: "a\nb\n" is two
      // lines.
      if (body.back() == '\n') body.remove_suffix(1);
      std::vector<std::string_view> lines = SplitLines(body);
      std::string out = "@@ -0,0 +1," + std::to_string(lines.size()) + " @@";
      // The cap here counts content lines, with the header on top of them; for edits CapLines
      // counts the header too.
      for (size_t i = 0; i < lines.size() && i < 200; ++i) out.append("\n+").append(lines[i]);
      if (lines.size() > 200) out.append("\n... (" + std::to_string(lines.size()) + " lines total)");
      return out;
    }
  }
  if (name == "Read") {
    std::string path = FirstText(*in, {"path", "file_path"});
    if (!path.empty()) return path;
  }
  if (name == "Bash") {
    std::string cmd = FirstText(*in, {"command", "cmd"});
    if (!cmd.empty()) return "$ " + cmd;
  }
  // Generic: one "key: value" line per key, in byte order (the object's map
  // keeps its keys sorted).
  std::vector<std::string> lines;
  for (auto it = in->begin(); it != in->end(); ++it) {
    const std::string& key = it.key();
    if (key == "agent__intent" || key == "_i" || it->is_null()) continue;
    std::string value;
    // An empty text takes the JSON path and shows as a pair of quotes, so its line does not look
    // cut off.
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
      value = it->get<std::string>();
    } else {
      // Compact JSON in the API's own encoding.
      base::JsonWriter w;
      // The replace handler keeps dump from throwing on invalid UTF-8.
      w.Raw(it->dump(-1, ' ', false, json::error_handler_t::replace));
      value = w.Take();
    }
    // The limit is in bytes and covers the value alone, not the key or the ellipsis.
    if (value.size() > 200) {
      value = std::string(base::TruncateBytes(value, 200));
      value.append("…");
    }
    lines.push_back(key + ": " + value);
  }
  std::string out;
  AppendJoined(&out, lines);
  return out;
}

bool ValidMarkdownDepth(std::string_view depth) { return depth.empty() || depth == "1" || depth == "all"; }

// The root is level 0, so "1" loads its direct children and stops there. Any other depth loads
// none.
bool ShouldLoadMarkdownChildren(std::string_view depth, int level) {
  if (depth == "all") return true;
  if (depth == "1") return level == 0;
  return false;
}

// Loads one session with its messages and, as depth allows, its descendants. A null tree is not an
// error: it means the session does not exist or was already visited. A failing step returns its
// error at once and the partial tree is discarded.
base::Result<std::unique_ptr<ExportSessionTree>> LoadExportSessionTree(
    const base::Context& ctx, db::Store& store, std::string_view id, std::string_view depth,
    std::set<std::string>* visited, int level, const BeforeMessagesFunc& before_messages) {
  TW_RETURN_IF_ERROR(ctx.Err());
  // Marked before anything is loaded, so sessions that refer to each other in a circle cannot
  // recurse without end. One set serves the whole load, so a session appears under the first
  // parent that reaches it.
  if (!visited->insert(std::string(id)).second) return std::unique_ptr<ExportSessionTree>();
  TW_ASSIGN_OR_RETURN(std::optional<db::Session> session, store.GetSession(ctx, id));
  if (!session) return std::unique_ptr<ExportSessionTree>();
  auto tree = std::make_unique<ExportSessionTree>();
  tree->session = std::move(*session);
  // Runs before the messages are fetched, so the caller can stop the load on the session record
  // alone. It is called for children as well as for the root.
  if (before_messages) TW_RETURN_IF_ERROR(before_messages(tree->session));
  TW_ASSIGN_OR_RETURN(tree->messages, store.GetAllMessages(ctx, id));
  if (!ShouldLoadMarkdownChildren(depth, level)) return tree;

  TW_ASSIGN_OR_RETURN(std::vector<db::Session> children, store.GetChildSessions(ctx, id));
  // The ids named by this session's own tool calls decide where a child goes: named ones are
  // written at their call, the others after the messages.
  std::set<std::string> anchored;
  for (const db::Message& m : tree->messages) {
    for (const db::ToolCall& c : m.tool_calls) {
      if (!c.subagent_session_id.empty()) anchored.insert(c.subagent_session_id);
    }
  }
  for (const db::Session& child : children) {
    TW_RETURN_IF_ERROR(ctx.Err());
    TW_ASSIGN_OR_RETURN(
        std::unique_ptr<ExportSessionTree> sub,
        LoadExportSessionTree(ctx, store, child.id, depth, visited, level + 1, before_messages));
    // Null results are dropped here, so both child collections hold real trees and ExportTreeBytes
    // can dereference them unchecked.
    if (sub == nullptr) continue;
    if (anchored.count(child.id) > 0) {
      std::string key = child.id;
      tree->anchored_children[key] = std::move(sub);
    } else {
      tree->appended_children.push_back(std::move(sub));
    }
  }
  return tree;
}

// An estimate, not an exact size. A message with 100 bytes of content and one call with 50 bytes
// of input, nothing else set, counts 512 + 100 + 512 + 50 = 1174.
size_t ExportMessagesBytes(const std::vector<db::Message>& messages) {
  // A record's fixed part and the short texts beside the long ones.
  constexpr size_t kPerRecord = 512;
  size_t n = 0;
  for (const db::Message& m : messages) {
    n += kPerRecord + m.content.size() + m.thinking_text.size() + m.token_usage.size();
    for (const db::ToolCall& c : m.tool_calls) {
      n += kPerRecord + c.input_json.size() + c.result_content.size();
      for (const db::ToolResultEvent& e : c.result_events) n += kPerRecord + e.content.size();
    }
  }
  return n;
}

size_t ExportTreeBytes(const ExportSessionTree& tree) {
  size_t n = ExportMessagesBytes(tree.messages);
  for (const auto& [id, child] : tree.anchored_children) n += ExportTreeBytes(*child);
  for (const auto& child : tree.appended_children) n += ExportTreeBytes(*child);
  return n;
}

// A null tree writes nothing, not even the heading. The depth should be the one the tree was
// loaded with: an empty one would leave out children anchored to tool calls.
void WriteExportMarkdownTree(MarkdownSink& sink, const ExportSessionTree* tree, std::string_view depth) {
  if (tree == nullptr) return;
  sink.WriteString("# Session: ");
  sink.WriteString(MarkdownHeadingText(tree->session.project));
  sink.WriteString("\n\n");
  RenderState st{sink, depth};
  RenderSessionElement(st, *tree, "session");
}

// A project "my proj" without a start time gives "my_proj-unknown.md".
std::string ExportMarkdownFilename(const db::Session& session) {
  return SanitizeFilename(session.project) + "-" + FormatDateShort(session.started_at) + ".md";
}

}  // namespace tarnwick::server
