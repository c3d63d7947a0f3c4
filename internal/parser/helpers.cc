/*
 * Cleans and shortens text, recognises slash-command elements, builds tool-call headers and copies
 * token counts from JSON records into messages. The functions build on each other:
 * FormatToolHeader cleans both its parts with SanitizeToolLabel, which ends in JoinFields, and
 * ExtractCommandText captures a command only after IsCommandEnvelope has accepted the whole text.
 * Token fields take two steps, first read into a ClaudeTokenFields value and then applied to a
 * message. The only shared state is the set of compiled patterns, each a function-local static
 * that C++ initialises once even when several threads arrive together.
 */
#include "internal/parser/helpers.h"

#include <re2/re2.h>

#include <utility>

#include "internal/base/checked_int.h"
#include "internal/base/utf8.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

RE2::Options EnvelopeLatin1Options() {
  // Byte semantics: [^<] and . then match any byte (invalid UTF-8 included,
  // each such byte counting as one character), and captures stay byte ranges.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Needs at least one byte between the tags, so an empty name element does not match and the
// callers take their fallback. The pattern for the arguments accepts an empty body.
const RE2& EnvelopeNameRe() {
  static const RE2 re("<command-name>([^<]+)</command-name>", EnvelopeLatin1Options());
  return re;
}
const RE2& EnvelopeArgsRe() {
  static const RE2 re("<command-args>([^<]*)</command-args>", EnvelopeLatin1Options());
  return re;
}
const RE2& EnvelopeMessageRe() {
  static const RE2 re("<command-message>([^<]+)</command-message>", EnvelopeLatin1Options());
  return re;
}
// Used to delete whole elements. A body cannot contain "<", so an element with other markup inside
// is not removed and its text no longer counts as an envelope.
const RE2& EnvelopeElementRe() {
  static const RE2 re("<command-(?:name|message|args)>[^<]*</command-(?:name|message|args)>",
                      EnvelopeLatin1Options());
  return re;
}

constexpr std::string_view kReminderOpenTag = "<system-reminder>";
constexpr std::string_view kReminderCloseTag = "</system-reminder>";

// A string's contents, "" for null or missing, the JSON text otherwise.
std::string TokenTextForm(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::kString:
      return std::string(v.Str());
    case JsonType::kMissing:
    case JsonType::kNull:
      return "";
    default:
      return std::string(v.Raw());
  }
}

}  // namespace

// ---- Text ----

std::string TruncateText(std::string_view text, int n) {
  std::string_view trimmed = base::TrimSpace(text);
  // A negative limit counts as 0, which turns any text that is not blank into "...".
  size_t limit = n < 0 ? 0 : static_cast<size_t>(n);
  // Lengths are in code points: "héllo" with n = 2 gives "hé...". Text that fits is returned with
  // its bytes as they are; invalid ones are replaced only on the path that shortens.
  if (base::RuneCount(trimmed) <= limit) return std::string(trimmed);
  std::string out = base::ToValidUtf8(base::TruncateRunes(trimmed, limit));
  out += "...";
  return out;
}

std::string JoinFields(std::string_view text) {
  std::string out;
  // The result is never longer than the input, since each space written stands for at least one
  // byte of white space.
  out.reserve(text.size());
  size_t pos = 0;
  bool pending_space = false;
  while (pos < text.size()) {
    size_t size = 1;
    unsigned char c = static_cast<unsigned char>(text[pos]);
    bool space;
    if (c < 0x80) {
      // ASCII is decided without decoding: the space itself and the range from tab to carriage
      // return, which includes newline, vertical tab and form feed.
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      space = base::IsSpaceRune(base::DecodeRune(text.substr(pos), &size));
    }
    if (space) {
      // A space is only remembered here and is written when the next word starts. That drops white
      // space at both ends: "  a \n b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(pos, size));
    }
    pos += size;
  }
  return out;
}

std::string_view TrimLeftSpaceAndBOM(std::string_view text) {
  // Takes off one code point per pass, so spaces and byte order marks may come in any mix. The
  // result is a view into the caller's bytes and lives no longer than they do.
  while (!text.empty()) {
    size_t size = 0;
    char32_t r = base::DecodeRune(text, &size);
    if (r != 0xFEFF && !base::IsSpaceRune(r)) break;
    // An invalid byte decodes to U+FFFD with size 1, which is neither: the
    // loop stops there.
    text.remove_prefix(size);
  }
  return text;
}

std::string StripSystemReminders(std::string_view text) {
  size_t open = text.find(kReminderOpenTag);
  if (open == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (open != std::string_view::npos) {
    out.append(text.substr(pos, open - pos));
    // The search starts behind the opening tag and takes the first closing tag, so a second
    // opening tag within the span is removed as ordinary text.
    const size_t close = text.find(kReminderCloseTag, open + kReminderOpenTag.size());
    if (close == std::string_view::npos) {
      // Moving to the end makes the append after the loop add nothing, which drops the unclosed
      // rest.
      pos = text.size();
      break;
    }
    pos = close + kReminderCloseTag.size();
    open = text.find(kReminderOpenTag, pos);
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return std::string(base::TrimSpace(out));
}

// ---- Slash commands and agent-written user texts ----

bool IsCommandEnvelope(std::string_view text) {
  std::string_view t = TrimLeftSpaceAndBOM(text);
  // This check also turns away empty text, which would otherwise pass the test below with nothing
  // left over. Text that starts with <command-args> is refused too, although that element could be
  // removed.
  if (!t.starts_with("<command-message>") && !t.starts_with("<command-name>")) return false;
  std::string rest(t);
  RE2::GlobalReplace(&rest, EnvelopeElementRe(), "");
  return base::TrimSpace(rest).empty();
}

bool ExtractCommandText(std::string_view text, std::string* command) {
  if (!IsCommandEnvelope(text)) return false;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece captured;
  if (RE2::PartialMatch(input, EnvelopeNameRe(), &captured)) {
    std::string out(captured.data(), captured.size());
    // The slash is added only when it is missing, so "clear" and "/clear" both give "/clear".
    // Blank arguments add no trailing space.
    if (!out.starts_with("/")) out.insert(0, "/");
    re2::StringPiece args;
    if (RE2::PartialMatch(input, EnvelopeArgsRe(), &args)) {
      std::string_view trimmed = base::TrimSpace(std::string_view(args.data(), args.size()));
      if (!trimmed.empty()) {
        out += ' ';
        out += trimmed;
      }
    }
    *command = std::move(out);
    return true;
  }
  // Reached when there is no name element with text in it. The arguments are not looked at in this
  // case.
  if (RE2::PartialMatch(input, EnvelopeMessageRe(), &captured)) {
    *command = "/" + std::string(captured.data(), captured.size());
    return true;
  }
  // An envelope can still get here: an element with an empty body passes the envelope check, but
  // the capturing patterns want at least one byte.
  return false;
}

bool ExtractRenameName(std::string_view content, std::string* name) {
  re2::StringPiece input(content.data(), content.size());
  re2::StringPiece captured;
  // Searches anywhere in the content without asking for a full envelope, so other text around the
  // elements does not matter. *name is left alone on both false returns.
  if (!RE2::PartialMatch(input, EnvelopeNameRe(), &captured)) return false;
  std::string_view command = base::TrimSpace(std::string_view(captured.data(), captured.size()));
  if (command.starts_with("/")) command.remove_prefix(1);
  if (command != "rename") return false;
  re2::StringPiece args;
  if (RE2::PartialMatch(input, EnvelopeArgsRe(), &args)) {
    *name = std::string(base::TrimSpace(std::string_view(args.data(), args.size())));
  } else {
    // Clears what the caller had in *name, so that a rename without arguments is not taken for an
    // old value.
    name->clear();
  }
  return true;
}

bool IsClaudeSystemMessage(std::string_view text) {
  std::string_view t = TrimLeftSpaceAndBOM(text);
  static constexpr std::string_view kPrefixes[] = {
      "This session is being continued",
      "[Request interrupted",
      "<task-notification>",
      "<local-command-",
      "Stop hook feedback:",
  };
  for (std::string_view p : kPrefixes) {
    if (t.starts_with(p)) return true;
  }
  return false;
}

// ---- Tool-call display headers ----

std::string SanitizeToolLabel(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "";
  std::string replaced(t);
  for (char& c : replaced) {
    // A "]" inside a label would look like the end of the "[name: detail]" header; "a[0]" is shown
    // as "a[0)".
    if (c == ']') c = ')';
  }
  return JoinFields(replaced);
}

std::string FormatToolHeader(std::string_view name, std::string_view detail) {
  std::string n = SanitizeToolLabel(name);
  // Tested after cleaning, so a name of nothing but white space also becomes "Tool".
  if (n.empty()) n = "Tool";
  std::string d = SanitizeToolLabel(detail);
  if (d.empty()) return "[" + n + "]";
  return "[" + n + ": " + d + "]";
}

// ---- Values ----

bool IsTruthy(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::kBool:
      return v.Bool();
    case JsonType::kNumber:
      return v.Double() != 0;
    case JsonType::kString: {
      std::string_view s = v.Str();
      // The string must match exactly, without trimming: "yes" and " true" are false. So are null,
      // missing values, arrays and objects, through the default case.
      return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
    }
    default:
      return false;
  }
}

Time EarlierTime(Time a, Time b) {
  // A zero `a` gives `b` even when both are zero. Otherwise `b` is taken only if it is real and
  // not later than `a`, so a zero `b` leaves `a`.
  if (a.IsZero() || (!b.IsZero() && !a.Before(b))) return b;
  return a;
}

Time LaterTime(Time a, Time b) {
  if (a.IsZero() || (!b.IsZero() && !a.After(b))) return b;
  return a;
}

// ---- Sub-agent links ----

void AnnotateSubagentSessions(std::vector<ParsedMessage>* messages, const SubagentMap& map) {
  if (map.empty()) return;
  for (ParsedMessage& m : *messages) {
    for (ParsedToolCall& call : m.tool_calls) {
      // Calls without an id cannot be told apart, so they are never looked up.
      if (call.tool_use_id.empty()) continue;
      auto it = map.find(call.tool_use_id);
      if (it == map.end()) continue;
      if (call.category == "Task" || call.tool_name.find("subagent") != std::string::npos) {
        call.subagent_session_id = it->second;
      }
    }
  }
}

// ---- Token fields of Claude-style records ----

ClaudeTokenFields ReadClaudeTokenFields(const JsonValue& line) {
  ClaudeTokenFields f;
  JsonValue message = line.Member("message");
  f.model = TokenTextForm(message.Member("model"));
  f.message_id = TokenTextForm(message.Member("id"));
  f.request_id = TokenTextForm(line.Member("requestId"));
  JsonValue usage = message.Member("usage");
  // Leaves the ids filled in, has_usage false and the counts at 0.
  if (!usage.Exists()) return f;
  f.has_usage = true;
  f.usage_raw = std::string(usage.Raw());
  JsonValue input = usage.Member("input_tokens");
  JsonValue creation = usage.Member("cache_creation_input_tokens");
  JsonValue read = usage.Member("cache_read_input_tokens");
  JsonValue output = usage.Member("output_tokens");
  // Presence is kept apart from the number, so that a recorded 0 can be told from a count that was
  // not there.
  f.has_output_tokens = output.Exists();
  f.has_context_tokens = input.Exists() || creation.Exists() || read.Exists();
  // Adding in two saturating steps keeps the partial sum in range as well. Counts of 100, 20 and
  // 300 give 420.
  f.context_tokens = base::SaturatingAdd(base::SaturatingAdd(input.Int(), creation.Int()), read.Int());
  f.output_tokens = output.Int();
  return f;
}

void ApplyClaudeTokenFields(const ClaudeTokenFields& f, ParsedMessage* m) {
  m->model = f.model;
  m->claude_message_id = f.message_id;
  m->claude_request_id = f.request_id;
  // Without usage the message keeps the usage text, counts and flags it already had, whereas the
  // model and ids above are overwritten even with empty strings.
  if (!f.has_usage) return;
  m->token_usage = f.usage_raw;
  m->has_output_tokens = f.has_output_tokens;
  m->has_context_tokens = f.has_context_tokens;
  m->context_tokens = f.context_tokens;
  m->output_tokens = f.output_tokens;
}

void ExtractClaudeTokenFields(ParsedMessage* message, const JsonValue& line) {
  ApplyClaudeTokenFields(ReadClaudeTokenFields(line), message);
}

}  // namespace tarnwick::parser
