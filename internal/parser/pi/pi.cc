// Pi sessions: title lines, the session header, then the entries, streamed
// once.
//
// State of one parse, besides the messages built so far:
//  1. The message-parent table maps every entry id seen so far to the id of
//     its nearest ancestor that gave a user, assistant or compaction message
//     (or "" when there is none). Tool results and entries that give no
//     message map to their own message parent, so they are transparent: the
//     entry after a tool result points past it to the message it answers. A
//     parent that stands later in the file than its child is unknown to it.
//  2. The current model is the last non-empty "model_change" model or model
//     of an assistant message; assistant messages without a model of their
//     own take it.
#include "internal/parser/pi/pi.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/content.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/session_file.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

// The entry's time: its "timestamp" text, else "message.timestamp" read as
// Unix milliseconds (0: unknown).
Time piTimestamp(const JsonValue& entry) {
  // ParseTimestamp gives the zero time for text it can't read, so an unreadable "timestamp" falls
  // through to the milliseconds just as a missing one does. With "bad" here and 1000000 in
  // "message.timestamp", the result is 1000 seconds after the epoch, 1970-01-01T00:16:40Z.
  const Time t = ParseTimestamp(entry.Member("timestamp").Str());
  if (!t.IsZero()) return t;
  const int64_t ms = entry.Get("message.timestamp").Int();
  return ms == 0 ? Time() : TimeFromUnixMillis(ms);
}

// Fills the fields that the four message kinds share; content, its length and the timestamp are
// left to the caller. `ordinal` has to be the index the message will get in the result, and
// `parent` is an already resolved message parent, not the entry's raw "parentId".
ParsedMessage NewMessage(std::string_view role, std::string_view source_type, int64_t ordinal,
                         std::string_view id, std::string_view parent) {
  ParsedMessage m;
  m.ordinal = ordinal;
  m.role = std::string(role);
  m.source_type = std::string(source_type);
  m.source_uuid = std::string(id);
  m.source_parent_uuid = std::string(parent);
  return m;
}

// A string content is taken whole, while an array gives its non-empty text parts joined by
// newlines. Content of another type, such as a number, leaves the text empty, yet the message is
// still returned, so it keeps its place in the order and in the user count.
ParsedMessage parsePiUserMessage(const JsonValue& entry, int64_t ordinal, std::string_view id,
                                 std::string_view parent) {
  ParsedMessage m = NewMessage(kRoleUser, "user", ordinal, id, parent);
  const JsonValue content = entry.Get("message.content");
  if (content.IsString()) {
    m.content = std::string(content.Str());
  } else if (content.IsArray()) {
    for (JsonValue part : content.Children()) {
      if (part.Member("type").Str() != "text") continue;
      const std::string_view text = part.Member("text").Str();
      // Skipped before the separator is added, so an empty part leaves no blank line between its
      // neighbours.
      if (text.empty()) continue;
      if (!m.content.empty()) m.content += '\n';
      m.content.append(text);
    }
  }
  // The length is in bytes of UTF-8, not in characters.
  m.content_length = static_cast<int64_t>(m.content.size());
  m.timestamp = piTimestamp(entry);
  return m;
}

// The display line of a call: the shared tool display over a block of the
// call's name and its (normalised) arguments.
std::string formatPiToolUse(std::string_view name, std::string_view input_json, JsonDoc* scratch) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("name", name);
  // A call without arguments has empty text here, and a key without a value would break the
  // object, so the display block gets "{}". The call's own input_json stays empty.
  w.Key("input").Raw(input_json.empty() ? std::string_view("{}") : input_json);
  w.EndObject();
  // The parsed block stays in `scratch` after the return: parsePiAssistantMessage reads the
  // "input" member back from it to find the file path.
  scratch->Parse(w.str());
  return formatToolUse(scratch->Root());
}

}  // namespace

// The model is set before the usage is looked at, so a message without usage still gets one and
// can hand it on to later messages. The token fields are written together further down, or not at
// all.
void applyPiTokenUsage(ParsedMessage* m, const JsonValue& entry, std::string_view current_model) {
  const std::string_view model = entry.Get("message.model").Str();
  m->model = std::string(model.empty() ? current_model : model);
  const JsonValue usage = entry.Get("message.usage");
  if (!usage.Exists()) return;
  const JsonValue input = usage.Member("input");
  const JsonValue output = usage.Member("output");
  JsonValue read = usage.Get("cache.read");
  // Presence decides, not the value: a "cache.read" of 0 still hides "cacheRead". Given a nested
  // read of 2 and a flat one of 20, the count is 2.
  if (!read.Exists()) read = usage.Member("cacheRead");
  // Pi itself writes "cacheRead" and "cacheWrite"; the other two forms are
  // older ones.
  JsonValue write = usage.Get("cache.write");
  if (!write.Exists()) write = usage.Member("cacheWrite");
  if (!write.Exists()) write = usage.Member("cacheCreation");
  // A usage holding just other members, such as "totalTokens", stops here with token_usage empty
  // and token_presence_known untouched. A null usage ends here too, since a JSON null counts as
  // existing in the check above.
  if (!input.Exists() && !output.Exists() && !read.Exists() && !write.Exists()) return;
  base::JsonWriter w;
  w.BeginObject();
  w.KV("cache_creation_input_tokens", write.Int());
  w.KV("cache_read_input_tokens", read.Int());
  w.KV("input_tokens", input.Int());
  w.KV("output_tokens", output.Int());
  w.EndObject();
  m->token_usage = w.Take();
  m->output_tokens = output.Int();
  m->has_output_tokens = output.Exists();
  // The context is what went into the model, so output is left out: input 3, cache read 14000 and
  // cache write 5000 give 19003, whatever the output count is.
  m->context_tokens = SumTokenCounts({input.Int(), read.Int(), write.Int()});
  m->has_context_tokens = input.Exists() || read.Exists() || write.Exists();
  // The usage object always names all four counters: only the flags say
  // which of them the entry gave.
  m->token_presence_known = true;
}

namespace {

// Walks the content parts once and feeds three results: the display text, the thinking text on its
// own, and the tool calls. Pieces keep the order of the file, so a call shows between the texts it
// stood between. `current_model` must be the model in force before this entry.
ParsedMessage parsePiAssistantMessage(const JsonValue& entry, int64_t ordinal, std::string_view current_model,
                                      std::string_view id, std::string_view parent) {
  ParsedMessage m = NewMessage(kRoleAssistant, "assistant", ordinal, id, parent);
  std::vector<std::string> pieces;
  std::vector<std::string_view> thinking;
  const JsonValue content = entry.Get("message.content");
  if (content.IsString()) {
    pieces.emplace_back(content.Str());
  } else {
    // Tool blocks are parsed into a document of their own, because the loop is still walking the
    // one behind `entry` and `thinking` holds views of its text.
    JsonDoc scratch;
    // There is no array check as in parsePiUserMessage: when the content is an object, its member
    // values are walked as parts.
    for (JsonValue part : content.Children()) {
      const std::string_view type = part.Member("type").Str();
      if (type == "text") {
        const std::string_view text = part.Member("text").Str();
        if (!text.empty()) pieces.emplace_back(text);
      } else if (type == "thinking") {
        // Set ahead of the check for empty text, so a thinking part without text still marks the
        // message although it adds nothing to the content.
        m.has_thinking = true;
        const std::string_view text = part.Member("thinking").Str();
        if (text.empty()) continue;
        thinking.push_back(text);
        pieces.push_back("[Thinking]\n" + std::string(text) + "\n[/Thinking]");
      } else if (type == "toolCall") {
        m.has_tool_use = true;
        ParsedToolCall call;
        call.tool_use_id = std::string(part.Member("id").Str());
        call.tool_name = std::string(part.Member("name").Str());
        call.category = std::string(NormalizeToolCategory(call.tool_name));
        // Normalised before the display line is made, so that the display and the path lookup both
        // see the intent as "description".
        call.input_json = normalizePiIntent(part.Member("arguments").Raw());
        pieces.push_back(formatPiToolUse(call.tool_name, call.input_json, &scratch));
        // Must follow formatPiToolUse, which has just filled `scratch` with this call; earlier it
        // would hold the previous call or nothing.
        call.file_path = std::string(resolveFilePath(scratch.Root().Member("input")));
        m.tool_calls.push_back(std::move(call));
      }
    }
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) m.content += '\n';
    m.content += pieces[i];
  }
  // Thinking blocks are parted by a blank line here, while the pieces of the content are parted by
  // a single newline.
  for (size_t i = 0; i < thinking.size(); ++i) {
    if (i > 0) m.thinking_text += "\n\n";
    m.thinking_text.append(thinking[i]);
  }
  m.content_length = static_cast<int64_t>(m.content.size());
  m.timestamp = piTimestamp(entry);
  // The camel-case key goes first; a value that is blank after trimming counts as missing, so the
  // other spelling gets its turn.
  for (std::string_view key : {"message.stopReason", "message.stop_reason"}) {
    const std::string_view reason = base::TrimSpace(entry.Get(key).Str());
    if (!reason.empty()) {
      m.stop_reason = std::string(reason);
      break;
    }
  }
  applyPiTokenUsage(&m, entry, current_model);
  return m;
}

// The message has the user role but the source type "toolResult", which is how the session loop
// keeps it out of the user count and the first-message preview. Its content stays empty: the
// result is kept as raw JSON, with a length worked out by toolResultContentLength.
ParsedMessage parsePiToolResultMessage(const JsonValue& entry, int64_t ordinal, std::string_view id,
                                       std::string_view parent) {
  ParsedMessage m = NewMessage(kRoleUser, "toolResult", ordinal, id, parent);
  const JsonValue content = entry.Get("message.content");
  ParsedToolResult result;
  result.tool_use_id = std::string(entry.Get("message.toolCallId").Str());
  result.content_raw = std::string(content.Raw());
  result.content_length = toolResultContentLength(content);
  m.tool_results.push_back(std::move(result));
  m.timestamp = piTimestamp(entry);
  return m;
}

// Carries the summary as an assistant message marked as a system one and as a compaction boundary.
// The time is the entry's own "timestamp" alone, without the fallback of piTimestamp, so it is
// zero when that text can't be read.
ParsedMessage parsePiCompactionMessage(const JsonValue& entry, int64_t ordinal, std::string_view id,
                                       std::string_view parent) {
  ParsedMessage m = NewMessage(kRoleAssistant, "system", ordinal, id, parent);
  m.source_subtype = "compact_boundary";
  m.is_system = true;
  m.is_compact_boundary = true;
  m.content = std::string(entry.Member("summary").Str());
  m.content_length = static_cast<int64_t>(m.content.size());
  m.timestamp = ParseTimestamp(entry.Member("timestamp").Str());
  return m;
}

// The session a branch was split from: the last element of the path it was
// branched from, without its extension.
std::string BranchParentID(std::string_view branched_from) {
  // Both separators count, since the path may come from another platform: "dir\plain" gives
  // "plain".
  const size_t sep = branched_from.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? branched_from : branched_from.substr(sep + 1);
  // Just the last extension goes: "name.tar.gz" becomes "name.tar".
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace

// Each early return hands back the argument text byte for byte. Once an intent is moved, the
// object is written anew, so spacing and escapes may change: "[1, 2]" comes out as "[1,2]".
std::string normalizePiIntent(std::string_view arguments) {
  if (arguments.empty()) return std::string(arguments);
  JsonDoc doc;
  if (!doc.Parse(arguments)) return std::string(arguments);
  const JsonValue root = doc.Root();
  // A "description" that is null still exists and so blocks the move.
  if (!root.IsObject() || root.Member("description").Exists()) return std::string(arguments);
  JsonValue intent = root.Member("agent__intent");
  if (!intent.Exists()) intent = root.Member("_i");
  if (!intent.Exists()) return std::string(arguments);
  // The members as a map keeps them: a repeated key keeps its last value, and
  // keys come out in ascending byte order.
  std::map<std::string, std::string_view> members;
  for (JsonValue member : root.Children()) members[std::string(member.Key())] = member.Raw();
  // Read from the map and not from `intent`, so that a repeated intent key also gives its last
  // value. When both intent keys are there, "agent__intent" wins and "_i" is dropped with it
  // below.
  members["description"] = members.count("agent__intent") ? members["agent__intent"] : members["_i"];
  members.erase("agent__intent");
  members.erase("_i");
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, raw] : members) w.Key(key).Raw(raw);
  w.EndObject();
  if (!w.status().ok()) return std::string(arguments);
  return w.Take();
}

// Works in three steps: find and check the header, stream the entries while carrying the parent
// table and the current model, then fill in the session fields that depend on the whole file.
// `doc` and `line` are reused for each line, so whatever must outlast a line is copied into
// strings.
base::Result<ParseResult> parsePiLikeSession(const std::string& path, std::string_view project,
                                             std::string_view machine, std::string_view agent,
                                             std::string_view id_prefix) {
  TW_ASSIGN_OR_RETURN(SessionFile opened, OpenSessionFile(path, /*missing_ok=*/false));
  LineReader reader(opened.fd.get());
  JsonDoc doc;
  std::string_view line;

  // Title lines, then the header.
  std::string line_title;
  bool have_header = false;
  while (reader.Next(&line)) {
    if (base::TrimSpace(line).empty()) continue;
    if (doc.Parse(line) && doc.Root().Member("type").Str() == "title") {
      // A later title line replaces an earlier one even when its title is empty, in which case the
      // other sources of a name get their chance.
      line_title = std::string(doc.Root().Member("title").Str());
      continue;
    }
    have_header = true;
    break;
  }
  if (!have_header) return base::Errorf("not a pi session: missing session header in {}", path);
  // The loop above stops at the first line that isn't a title, parsed or not; parsing it again
  // tells a broken header from a line of the wrong type.
  if (!doc.Parse(line)) return base::Errorf("not a pi session: invalid JSON header in {}", path);
  const JsonValue header = doc.Root();
  if (header.Member("type").Str() != "session") {
    return base::Errorf("not a pi session: missing session header in {}", path);
  }

  ParseResult r;
  ParsedSession& s = r.session;
  std::string raw_id(header.Member("id").Str());
  if (raw_id.empty()) {
    raw_id = base::BaseName(path);
    if (raw_id.ends_with(".jsonl")) raw_id.resize(raw_id.size() - 6);
  }
  s.cwd = std::string(header.Member("cwd").Str());
  s.project = ProjectFromHintOrCwd(project, s.cwd);
  const std::string header_title(header.Member("title").Str());
  TimeSpan span{ParseTimestamp(header.Member("timestamp").Str()), Time()};
  // A non-empty "branchedFrom" is a path and is cut down to a session id; "parentSession" is used
  // as it stands.
  if (std::string_view from = header.Member("branchedFrom").Str(); !from.empty()) {
    s.parent_session_id = std::string(id_prefix) + BranchParentID(from);
  } else if (std::string_view parent = header.Member("parentSession").Str(); !parent.empty()) {
    s.parent_session_id = std::string(id_prefix) + std::string(parent);
  }

  std::vector<ParsedMessage>& messages = r.messages;
  std::unordered_map<std::string, std::string> message_parent;
  std::string current_model, info_name;
  while (reader.Next(&line)) {
    // Past the header, a line that doesn't parse is skipped and costs just that entry, not the
    // session.
    if (!doc.Parse(line)) continue;
    const JsonValue entry = doc.Root();
    const std::string_view type = entry.Member("type").Str();
    if (type.empty()) continue;
    const std::string_view id = entry.Member("id").Str();
    const std::string_view parent_id = entry.Member("parentId").Str();
    std::string parent;
    if (!parent_id.empty()) {
      if (auto it = message_parent.find(std::string(parent_id)); it != message_parent.end())
        parent = it->second;
    }
    // Taken before a message is added, so it is both the new message's index and, further down,
    // the mark that tells whether this entry added one.
    const int64_t ordinal = static_cast<int64_t>(messages.size());
    // Whether the entry is a message that later entries name as their parent.
    bool anchor = false;
    if (type == "message") {
      const std::string_view role = entry.Get("message.role").Str();
      if (role == "user") {
        messages.push_back(parsePiUserMessage(entry, ordinal, id, parent));
        anchor = true;
      } else if (role == "assistant") {
        messages.push_back(parsePiAssistantMessage(entry, ordinal, current_model, id, parent));
        if (!messages.back().model.empty()) current_model = messages.back().model;
        anchor = true;
      } else if (role == "toolResult") {
        messages.push_back(parsePiToolResultMessage(entry, ordinal, id, parent));
      }
    } else if (type == "compaction") {
      messages.push_back(parsePiCompactionMessage(entry, ordinal, id, parent));
      anchor = true;
    } else if (type == "model_change") {
      if (std::string_view model = entry.Member("modelId").Str(); !model.empty()) current_model = model;
    } else if (type == "session_info") {
      // The member's presence counts, not its text: an empty name clears an earlier one, while an
      // entry without "name" leaves it alone.
      if (JsonValue name = entry.Member("name"); name.Exists()) info_name = std::string(name.Str());
    }
    // Must come after the message is built, as `parent` is moved from here. A tool result e3 under
    // e2 is stored as e3 to e2, so an entry e4 naming e3 is linked to e2.
    if (!id.empty()) message_parent[std::string(id)] = anchor ? std::string(id) : std::move(parent);

    // Entries that gave no message neither widen the time span nor touch the counts.
    if (static_cast<int64_t>(messages.size()) > ordinal) {
      const ParsedMessage& m = messages.back();
      span.Widen(m.timestamp);
      if (m.role == kRoleUser && m.source_type == "user") {
        ++s.user_message_count;
        if (s.first_message.empty() && !m.content.empty()) s.first_message = FirstMessagePreview(m.content);
      }
    }
  }
  // Next also returns false on a read error, so this check tells a failure from the end of the
  // file; the messages read so far are then given up.
  if (!reader.error().ok()) return base::Wrapf(reader.error(), "reading pi {}", path);

  s.id = std::string(id_prefix) + raw_id;
  // Moves raw_id away, so the prefixed id has to be built first.
  s.source_session_id = std::move(raw_id);
  s.machine = std::string(machine);
  s.agent = std::string(agent);
  if (!line_title.empty()) {
    s.session_name = std::move(line_title);
  } else if (!info_name.empty()) {
    s.session_name = std::move(info_name);
  } else {
    s.session_name = header_title;
  }
  s.started_at = span.start;
  s.ended_at = span.end;
  s.message_count = static_cast<int64_t>(messages.size());
  s.file = std::move(opened.info);
  // Needs the complete message list, since the session's totals and peak are taken over it.
  SumMessageTokens(messages, &s);
  return r;
}

base::Result<ParseResult> ParsePiSession(const std::string& path, std::string_view project,
                                         std::string_view machine) {
  return parsePiLikeSession(path, project, machine, "pi", "pi:");
}

}  // namespace tarnwick::parser
