// The OpenCode session builder, shared by the database reader and the
// storage tree reader: both fill the same row records and hand them here.
//
// A message's or part's JSON decodes only when its fields have the kinds the
// records expect (a string may also be null); a record that does not decode
// is dropped like one of an unknown kind, and the rest of the session is
// still built. Record fields match their keys without regard to letter case,
// as OpenCode's own decoding does; the token counts are read by exact path.
#include <re2/re2.h>

#include <algorithm>
#include <limits>

#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/parser/content.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/typed_json.h"
#include "internal/parser/opencode/opencode_internal.h"
#include "internal/parser/project.h"
#include "internal/parser/registry.h"
#include "internal/parser/response_usage.h"
#include "internal/parser/session_file.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

// This bounds only the title copied into first_message; the display name comes from the uncut
// title.
constexpr int kFirstMessageRunes = 300;

// An absent member and a null are accepted like a string, so only a value of another kind, such as
// a number or an object, makes the record undecodable.
bool StringOrNull(const JsonValue& v) { return !v.Exists() || v.IsNull() || v.IsString(); }
bool ObjectOrNull(const JsonValue& v) { return !v.Exists() || v.IsNull() || v.IsObject(); }

// The record view decodes when the root is an object (or null) and each
// named member is a string (or null or absent).
bool DecodesWithStrings(const JsonValue& root, std::initializer_list<std::string_view> keys) {
  if (!ObjectOrNull(root)) return false;
  for (std::string_view key : keys) {
    if (!StringOrNull(RecordField(root, key))) return false;
  }
  return true;
}

// Checks everything the builder later reads as text from a message: role, modelID and
// model.modelID. One wrong kind rejects the whole message, so {"role":"user","model":"gpt-5"}
// fails because model is a string and not an object.
bool DecodesAsMessageData(const JsonValue& root) {
  if (!DecodesWithStrings(root, {"role", "modelID"})) return false;
  const JsonValue model = RecordField(root, "model");
  return ObjectOrNull(model) && StringOrNull(RecordField(model, "modelID"));
}

// Overlays one source's counts on what earlier sources left in `out`. Nothing is added up: input
// 100 followed by input 120 gives 120. The caller's order of sources therefore decides the result.
void AddTokenFields(const JsonValue& source, openCodeTokenFields* out) {
  const JsonValue tokens = source.Member("tokens");
  if (!tokens.Exists()) return;
  struct Field {
    const char* path;
    int64_t* value;
    bool* has;
  } fields[] = {{"input", &out->input, &out->has_input},
                {"output", &out->output, &out->has_output},
                {"cache.read", &out->cache_read, &out->has_cache_read},
                {"cache.write", &out->cache_write, &out->has_cache_write}};
  for (const Field& f : fields) {
    const JsonValue v = tokens.Get(f.path);
    // A path that is absent keeps both the earlier value and its flag, so a source giving only
    // output leaves input and the cache counts alone. An empty tokens object changes nothing, and
    // found stays false.
    if (!v.Exists()) continue;
    *f.value = v.Int();  // null gives 0 and still counts as present
    *f.has = true;
    out->found = true;
  }
}

// Turns the collected counts into the message's usage fields. Presence is marked as known before
// the early return, so a message without counts still says that its tokens were looked for.
void ApplyTokenFields(const openCodeTokenFields& t, ParsedMessage* m) {
  m->token_presence_known = true;
  if (!t.found) return;
  // All four keys are written once any count was found, and those never given appear as 0. The
  // has_ flags below are what tell a missing count from a real zero.
  base::JsonWriter w;
  w.BeginObject()
      .KV("cache_creation_input_tokens", t.cache_write)
      .KV("cache_read_input_tokens", t.cache_read)
      .KV("input_tokens", t.input)
      .KV("output_tokens", t.output)
      .EndObject();
  m->token_usage = w.Take();
  m->output_tokens = t.output;
  m->has_output_tokens = t.has_output;
  // Context is input plus both cache counts, without output: input 120, cache read 0 and cache
  // write 7 give 127. The counts come straight from the JSON, and a plain signed + would be
  // undefined on overflow.
  m->context_tokens = WrapAdd(WrapAdd(t.input, t.cache_read), t.cache_write);
  m->has_context_tokens = t.has_input || t.has_cache_read || t.has_cache_write;
}

// A non-empty content wins over text. Both must have an accepted kind before either is used, so
// {"content":5,"text":"hi"} gives an empty string.
std::string TextOf(const JsonValue& root) {
  if (!DecodesWithStrings(root, {"content", "text"})) return "";
  std::string_view content = RecordField(root, "content").Str();
  return std::string(content.empty() ? RecordField(root, "text").Str() : content);
}

// Returns a call with an empty tool_name when the part does not decode or names no tool;
// BuildMessage takes the empty name as the sign not to record it.
ParsedToolCall ToolCallOf(const JsonValue& root) {
  ParsedToolCall call;
  if (!DecodesWithStrings(root, {"tool", "callID"})) return call;
  call.tool_name = std::string(RecordField(root, "tool").Str());
  call.tool_use_id = std::string(RecordField(root, "callID").Str());
  call.category = std::string(NormalizeToolCategory(call.tool_name));
  // A missing state, or one that is not an object, costs only the input and file path. The call
  // keeps its name and id.
  const JsonValue state = RecordField(root, "state");
  if (state.IsObject()) {
    const JsonValue input = RecordField(state, "input");
    if (input.Exists()) {
      call.input_json = std::string(input.Raw());  // byte for byte as stored
      call.file_path = std::string(resolveFilePath(input));
    }
  }
  return call;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// One message from its sorted parts; `tokens` gains the counts of its
// "step-finish" parts in part order.
ParsedMessage BuildMessage(int64_t ordinal, std::string_view role, const std::string& message_id,
                           int64_t time_ms, const std::vector<const openCodePartRow*>& parts,
                           openCodeTokenFields* tokens, JsonDoc* doc) {
  // The parts are taken in the order given, which fixes the order of the content and thinking
  // blocks and decides which step-finish counts stand last.
  ParsedMessage m;
  std::vector<std::string> content;
  std::vector<std::string> thinking;
  for (const openCodePartRow* part : parts) {
    // A part that does not parse is left out alone; the message goes on with the next one.
    if (!doc->Parse(part->data)) continue;
    const JsonValue root = doc->Root();
    if (!DecodesWithStrings(root, {"type"})) continue;  // no type
    const std::string_view type = RecordField(root, "type").Str();
    if (type == "text") {
      std::string text = TextOf(root);
      if (!text.empty()) content.push_back(std::move(text));
    } else if (type == "reasoning") {
      std::string text = TextOf(root);
      if (text.empty()) continue;
      // Reasoning is stored twice: between markers in the content, where it keeps its place among
      // the text parts, and bare in thinking_text. The content copy is made first because the next
      // line moves the text away.
      content.push_back("[Thinking]\n" + text + "\n[/Thinking]");
      thinking.push_back(std::move(text));
      m.has_thinking = true;
    } else if (type == "tool") {
      // A tool part that does not decode ends up here as a nameless call as well. The has_tool_use
      // flag matters to the builder, which keeps a message with blank content only when it is set.
      ParsedToolCall call = ToolCallOf(root);
      if (!call.tool_name.empty()) m.tool_calls.push_back(std::move(call));
      m.has_tool_use = true;  // a nameless call is not recorded, but it is a tool use
    } else if (type == "step-finish") {
      // The tokens already hold the message data's counts, so a step-finish part replaces them
      // field by field. Outputs of 20, 30 and 40 leave 40, not 90.
      AddTokenFields(root, tokens);
    }
  }
  m.ordinal = ordinal;
  m.role = std::string(role);
  m.content = Join(content, "\n");
  m.thinking_text = Join(thinking, "\n\n");
  // This is the length in bytes, not in characters: a two-byte UTF-8 letter counts as 2.
  m.content_length = static_cast<int64_t>(m.content.size());
  m.timestamp = openCodeMillis(time_ms);
  m.source_type = "message";
  m.source_subtype = m.role;
  m.source_uuid = message_id;
  return m;
}

}  // namespace

// Zero nanoseconds stands for "no time", so a stored 0 and a value out of range both become the
// zero Time instead of 1970.
timeutil::Time openCodeMillis(int64_t ms) {
  const int64_t ns = openCodeMillisToNanos(ms);
  return ns == 0 ? timeutil::Time() : timeutil::Time::FromUnixNanos(ns);
}

// Converts after a range check, since overflowing a signed multiplication is undefined. The limit
// is 9223372036854 ms; anything beyond it on either side gives 0. In range, 1700000600000 becomes
// 1700000600000000000.
int64_t openCodeMillisToNanos(int64_t ms) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000;
  if (ms > kLimit || ms < -kLimit) return 0;
  return ms * 1000000;
}

// The pattern is anchored at both ends, so PartialMatch accepts only a title that is the automatic
// form and nothing more; one with " (copy)" after it is kept. The static pattern is built once, on
// the first call.
std::string nonDefaultOpenCodeTitle(std::string_view title) {
  static const RE2 kDefaultTitle(
      R"(^(New session|Child session) - \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)");
  if (title.empty() || RE2::PartialMatch(title, kDefaultTitle)) return "";
  return std::string(title);
}

// The part's type is not checked here. Data that does not parse gives the same empty string as a
// part without text.
std::string extractOpenCodeText(std::string_view part_data) {
  JsonDoc doc;
  if (!doc.Parse(part_data)) return "";
  return TextOf(doc.Root());
}

ParsedToolCall extractOpenCodeToolCall(std::string_view part_data) {
  JsonDoc doc;
  if (!doc.Parse(part_data)) return ParsedToolCall{};
  return ToolCallOf(doc.Root());
}

// Applies the sources from first to last, so the last one that gives a field wins. A source that
// does not parse is passed over without disturbing the counts gathered so far.
openCodeTokenFields collectOpenCodeTokenFields(const std::vector<std::string_view>& sources) {
  openCodeTokenFields out;
  JsonDoc doc;
  for (std::string_view raw : sources) {
    if (doc.Parse(raw)) AddTokenFields(doc.Root(), &out);
  }
  return out;
}

// Builds the session in two passes: the first turns the rows into kept messages in the caller's
// order, the second sums up the kept ones. The parts map is keyed by message id, so parts of a
// message that is not kept are never looked at.
std::optional<ParseResult> buildOpenCodeParsedSession(const std::string& cwd, const std::string& source_path,
                                                      int64_t mtime_ns, const std::string& machine,
                                                      const openCodePartsMap& parts,
                                                      const openCodeSessionRow& row,
                                                      const std::vector<openCodeMessageRow>& messages) {
  const std::string title = nonDefaultOpenCodeTitle(row.title);
  std::string first_message = title.empty() ? "" : TruncateText(title, kFirstMessageRunes);
  ParseResult out;
  JsonDoc doc;
  // Holds pointers into the caller's map, so part data is not copied for sorting. It is cleared
  // for each message and lives outside the loop to reuse its storage.
  std::vector<const openCodePartRow*> sorted;
  for (const openCodeMessageRow& message : messages) {
    if (!doc.Parse(message.data) || !DecodesAsMessageData(doc.Root())) continue;
    const JsonValue data = doc.Root();
    const std::string_view role = RecordField(data, "role").Str();
    if (role != kRoleUser && role != kRoleAssistant) continue;
    // The role is a view of text held by doc, and BuildMessage parses every part into that same
    // doc. Whatever is needed from the message data, the model and token counts included, has to
    // be taken before that call.
    const std::string role_text(role);
    std::string model(RecordField(data, "modelID").Str());
    if (model.empty()) model = std::string(RecordField(RecordField(data, "model"), "modelID").Str());
    // The message data is the first token source, its step-finish parts
    // the later ones.
    openCodeTokenFields tokens;
    AddTokenFields(data, &tokens);

    sorted.clear();
    if (auto found = parts.find(message.id); found != parts.end()) {
      for (const openCodePartRow& part : found->second) sorted.push_back(&part);
    }
    // The id breaks ties because std::sort does not keep the order of equal elements. Ids compare
    // as text, so with equal times "prt_10" comes before "prt_9".
    std::sort(sorted.begin(), sorted.end(), [](const openCodePartRow* a, const openCodePartRow* b) {
      if (a->time_created != b->time_created) return a->time_created < b->time_created;
      return a->id < b->id;
    });
    // Counting the messages already kept leaves no gaps: when the third message is dropped, the
    // fourth one gets ordinal 2.
    const int64_t ordinal = static_cast<int64_t>(out.messages.size());
    ParsedMessage m =
        BuildMessage(ordinal, role_text, message.id, message.time_created, sorted, &tokens, &doc);
    m.model = std::move(model);
    ApplyTokenFields(tokens, &m);
    // Reasoning is part of the content, so a message with only reasoning is kept. A message
    // dropped here also takes its token counts out of the session totals below.
    if (base::TrimSpace(m.content).empty() && !m.has_tool_use) continue;
    // Runs only for want of a usable title, and stops at the first user message that gives a
    // non-empty preview.
    if (m.role == kRoleUser && first_message.empty()) first_message = FirstMessagePreview(m.content);
    out.messages.push_back(std::move(m));
  }
  if (out.messages.empty()) return std::nullopt;

  ParsedSession& s = out.session;
  s.id = "opencode:" + row.id;
  s.source_session_id = row.id;
  s.agent = std::string(kAgentOpenCode);
  s.machine = machine;
  s.project = ExtractProjectFromCwdWithBranch(cwd, "");
  if (s.project.empty()) s.project = "unknown";
  s.cwd = cwd;
  if (!row.parent_id.empty()) s.parent_session_id = "opencode:" + row.parent_id;
  s.first_message = first_message;
  // The name starts from the full title, not from the cut first_message, which serves only when
  // the trimmed title is empty.
  std::string name(base::TrimSpace(title));
  if (name.empty()) name = std::string(base::TrimSpace(first_message));
  s.display_name = name;
  s.session_name = std::move(name);
  s.started_at = openCodeMillis(row.time_created);
  s.ended_at = openCodeMillis(row.time_updated);
  s.message_count = static_cast<int64_t>(out.messages.size());
  s.user_message_count = CountUserMessages(out.messages);
  s.file.path = source_path;
  s.file.mtime = mtime_ns;
  // Output counts add up over the session, while context takes the largest single message. The
  // flags are set only when some message carried the count, which keeps "no counts" apart from a
  // total of 0.
  for (const ParsedMessage& m : out.messages) {
    if (m.has_output_tokens) {
      s.has_total_output_tokens = true;
      s.total_output_tokens = WrapAdd(s.total_output_tokens, m.output_tokens);
    }
    if (m.has_context_tokens) {
      s.has_peak_context_tokens = true;
      s.peak_context_tokens = std::max(s.peak_context_tokens, m.context_tokens);
    }
  }
  s.aggregate_token_presence_known = true;
  return out;
}

}  // namespace tarnwick::parser
