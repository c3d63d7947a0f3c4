// Factory Droid sessions: the session file, read once line by line, and its
// settings document, read whole afterwards.
//
// The lines carry no model and no token counts; both come from the settings
// document, whose token usage is one aggregate for the whole session. It is
// given to the session's totals and, as one usage object, to the last
// assistant message only, so that the session's tokens are counted once.
#include "internal/parser/factory/factory.h"

#include <utility>
#include <vector>

#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/content.h"
#include "internal/parser/document.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/json/typed_json.h"
#include "internal/parser/project.h"
#include "internal/parser/session_file.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

// A missing count stays distinct from a count of zero: applyFactorySettings tests presence, not
// value, so a reported 0 still marks the session's totals as known.
struct FactoryTokenUsage {
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cache_creation_tokens;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> thinking_tokens;
};

struct FactorySettings {
  std::string model;
  std::optional<FactoryTokenUsage> token_usage;
};

// The match is case-sensitive, and a name without the suffix comes back unchanged. The result is a
// view into the argument, so both callers copy it into a string at once.
std::string_view TrimJSONLSuffix(std::string_view name) {
  if (name.size() >= 6 && name.ends_with(".jsonl")) name.remove_suffix(6);
  return name;
}

// The settings document beside the session file, or nullopt when it is
// missing, unreadable or does not decode (none of which is reported).
std::optional<FactorySettings> readFactorySettings(const std::string& session_path) {
  // "/x/abc.jsonl" is looked up as "/x/abc.settings.json", with the default size bound and links
  // followed.
  base::Result<std::string> data =
      ReadDocument(std::string(TrimJSONLSuffix(session_path)) + ".settings.json");
  if (!data.ok()) return std::nullopt;
  JsonDoc doc;
  if (!doc.Parse(*data)) return std::nullopt;
  const JsonValue root = doc.Root();
  FactorySettings s;
  TypedDecoder dec;
  if (dec.Record(root, "settings")) {
    s.model = dec.String(root, "model");
    (void)dec.Int(root, "assistantActiveTimeMs");
    // token_usage is set only when the object exists; otherwise it stays nullopt and the token
    // step is skipped, while the model can still apply.
    if (JsonValue usage = dec.Object(root, "tokenUsage"); usage.Exists()) {
      FactoryTokenUsage& u = s.token_usage.emplace();
      u.input_tokens = dec.Int(usage, "inputTokens");
      u.output_tokens = dec.Int(usage, "outputTokens");
      u.cache_creation_tokens = dec.Int(usage, "cacheCreationTokens");
      u.cache_read_tokens = dec.Int(usage, "cacheReadTokens");
      u.thinking_tokens = dec.Int(usage, "thinkingTokens");
    }
    // The tag names are dropped. Decoding them, like the active time above, can matter only
    // through the state of dec, which is tested below.
    for (JsonValue tag : dec.Array(root, "tags").Children()) {
      if (dec.Record(tag, "tags")) (void)dec.String(tag, "name");
    }
  }
  // Tested once after all the fields, so a failed decode drops model and usage together and no
  // half-read settings are applied.
  if (!dec.ok()) return std::nullopt;
  return s;
}

// Needs the complete message list, since it searches for the last assistant message. Without a
// usable settings document, session and messages are left as they were.
void applyFactorySettings(const std::string& session_path, ParsedSession* session,
                          std::vector<ParsedMessage>* messages) {
  const std::optional<FactorySettings> settings = readFactorySettings(session_path);
  if (!settings) return;
  if (const std::optional<FactoryTokenUsage>& u = settings->token_usage) {
    const bool has_output = u->output_tokens || u->thinking_tokens;
    const bool has_context = u->input_tokens || u->cache_creation_tokens || u->cache_read_tokens;
    // Thinking tokens count as output: 100 output and 20 thinking tokens give 120, for the session
    // and for the reply's figure alike.
    const int64_t output_total =
        SumTokenCounts({u->output_tokens.value_or(0), u->thinking_tokens.value_or(0)});
    const int64_t context_total =
        SumTokenCounts({u->input_tokens.value_or(0), u->cache_creation_tokens.value_or(0),
                        u->cache_read_tokens.value_or(0)});
    if (has_output) {
      session->total_output_tokens = output_total;
      session->has_total_output_tokens = true;
      session->aggregate_token_presence_known = true;
    }
    if (has_context) {
      session->peak_context_tokens = context_total;
      session->has_peak_context_tokens = true;
      session->aggregate_token_presence_known = true;
    }
    // The aggregate under Anthropic usage names, on the last reply.
    const TokenFigures figures{.input = u->input_tokens,
                               .output = has_output ? std::optional<int64_t>(output_total) : std::nullopt,
                               .cache_creation = u->cache_creation_tokens,
                               .cache_read = u->cache_read_tokens};
    // User messages after the last reply are passed over. With no assistant message at all, only
    // the session's totals carry the tokens.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (it->role != kRoleAssistant) continue;
      SetTokenFigures(figures, &*it);
      break;
    }
  }
  if (!settings->model.empty()) {
    for (ParsedMessage& m : *messages) {
      if (m.role == kRoleAssistant && m.model.empty()) m.model = settings->model;
    }
  }
}

}  // namespace

// There are three outcomes: an error when the session file cannot be opened or read, an empty
// optional when no message is kept, and otherwise a result. Trouble with the settings document
// causes none of them; the result then just lacks its figures.
base::Result<std::optional<ParseResult>> ParseFactorySession(const std::string& path,
                                                             std::string_view project,
                                                             std::string_view machine) {
  TW_ASSIGN_OR_RETURN(SessionFile opened, OpenSessionFile(path, /*missing_ok=*/false));
  std::vector<ParsedMessage> messages;
  std::string raw_id, title, cwd, first_message;
  int64_t users = 0;
  TimeSpan span;
  {
    LineReader reader(opened.fd.get());
    JsonDoc doc;
    std::string_view line;
    while (reader.Next(&line)) {
      // A line that does not parse, such as a last line cut off mid-write, costs only itself.
      if (!doc.Parse(line)) continue;
      const JsonValue root = doc.Root();
      const std::string_view type = root.Member("type").Str();
      // A later session_start replaces the id, title and cwd of an earlier one. Values are copied
      // into strings because doc is parsed anew for the next line.
      if (type == "session_start") {
        raw_id = std::string(root.Member("id").Str());
        std::string_view name = root.Member("sessionTitle").Str();
        if (name.empty()) name = root.Member("title").Str();
        title = std::string(name);
        cwd = std::string(root.Member("cwd").Str());
        continue;
      }
      if (type != "message") continue;
      const Time t = ParseTimestamp(root.Member("timestamp").Str());
      // Done before the filters below, so a message that is dropped still counts towards the
      // session's start and end times.
      span.Widen(t);
      const std::string_view role = root.Get("message.role").Str();
      if (role != kRoleUser && role != kRoleAssistant) continue;
      ExtractedContent c = ExtractTextContent(root.Get("message.content"));
      // Stripping comes before the blank test, so user text made up only of reminders counts as
      // blank.
      if (role == kRoleUser) c.text = StripSystemReminders(c.text);
      const bool blank = base::TrimSpace(c.text).empty();
      // Blank text is kept if there are tool calls or results to carry. Thinking alone does not
      // keep a message.
      if (blank && c.tool_results.empty() && !c.has_tool_use) continue;
      // The increment stands last so that only user messages with text and no tool results are
      // counted. For "fix it", a tool result, then "thanks", users ends at 2 and the preview comes
      // from "fix it".
      if (role == kRoleUser && !blank && c.tool_results.empty() && users++ == 0) {
        first_message = FirstMessagePreview(c.text);
      }
      ParsedMessage m;
      // Numbered by kept messages, so ordinals run from 0 without gaps whatever was skipped.
      m.ordinal = static_cast<int64_t>(messages.size());
      m.role = std::string(role);
      // Length in bytes, taken before the text is moved out on the next line.
      m.content_length = static_cast<int64_t>(c.text.size());
      m.content = std::move(c.text);
      m.thinking_text = std::move(c.thinking_text);
      m.timestamp = t;
      m.has_thinking = c.has_thinking;
      m.has_tool_use = c.has_tool_use;
      m.tool_calls = std::move(c.tool_calls);
      m.tool_results = std::move(c.tool_results);
      messages.push_back(std::move(m));
    }
    // The loop ends the same way at end of file and on a failed read; this tells them apart, and a
    // failure discards the messages gathered so far.
    if (!reader.error().ok()) return base::Wrapf(reader.error(), "reading {}", path);
  }
  if (messages.empty()) return std::optional<ParseResult>();

  ParseResult r;
  ParsedSession& s = r.session;
  // Without an id from the lines, "abc.jsonl" yields "factory:abc".
  if (raw_id.empty()) raw_id = std::string(TrimJSONLSuffix(base::BaseName(path)));
  s.id = "factory:" + raw_id;
  // Must come before cwd is moved into the session below. If neither hint nor cwd gives a project,
  // the name of the directory holding the file is used.
  s.project = ProjectFromHintOrCwd(project, cwd);
  if (s.project.empty()) s.project = GetProjectName(base::BaseName(base::DirName(path)));
  s.machine = std::string(machine);
  s.agent = "factory";
  s.cwd = std::move(cwd);
  s.first_message = std::move(first_message);
  s.display_name = std::move(title);
  s.started_at = span.start;
  s.ended_at = span.end;
  s.message_count = static_cast<int64_t>(messages.size());
  s.user_message_count = users;
  s.file = std::move(opened.info);
  // Runs before the messages move into the result, because it writes to both the session and the
  // list.
  applyFactorySettings(path, &s, &messages);
  r.messages = std::move(messages);
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace tarnwick::parser
