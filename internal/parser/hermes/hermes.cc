/*
 * Turns one Hermes session file into a ParseResult. ParseHermesSession picks the format by file
 * name; ParseTranscript feeds records line by line and ParseDocument feeds them from one JSON
 * tree, both into the same HermesParse. Its Record method adds messages and widens the session's
 * time range, and Finish then builds the session, or nothing when no message was gathered. The
 * document flag and the header values have to be set before the first record, since records read
 * the flag and extend the times.
 */
#include "internal/parser/hermes/hermes.h"

#include <time.h>

#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/document.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/registry.h"
#include "internal/parser/session_file.h"
#include "internal/parser/taxonomy.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

constexpr std::string_view kSkillOpening = "[SYSTEM: The user has invoked the \"";
constexpr std::string_view kSkillInstruction =
    "The user has provided the following instruction alongside the skill invocation: ";
constexpr std::string_view kRuntimeNote = "\n\n[Runtime note:";
// An edit that changes the length of either marker stops the build. The markers are matched byte
// for byte, so a same-length edit would pass here and still stop matching.
static_assert(kSkillOpening.size() == 35 && kSkillInstruction.size() == 80);

// Seconds east of UTC in effect at `t` in the local time zone.
long LocalOffset(time_t t) {
  struct tm tm;
  // A time the C library can't break down is treated as UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// The instant at which local clocks showed `wall` (a wall-clock reading
// carried as if it were UTC). A reading that falls in a gap or an overlap of
// the zone's transitions takes the offset in effect just after the reading
// interpreted with the first guess.
Time LocalWallToInstant(Time wall) {
  const time_t as_utc = static_cast<time_t>(wall.Unix());
  long offset = LocalOffset(as_utc);
  // The first guess looks the offset up at the wrong instant, which matters near a transition. In
  // Central Europe, 01:30 on 2025-03-30 is first looked up at 01:30Z, after the change, giving
  // +2h; looked up again at 23:30Z the day before it gives +1h, so the result is 00:30Z.
  if (long after = LocalOffset(as_utc - offset); after != offset) offset = after;
  int64_t ns = 0;
  // A shift that doesn't fit in 64-bit nanoseconds gives the zero time, which callers treat as no
  // time.
  if (__builtin_mul_overflow(static_cast<int64_t>(offset), int64_t{1000000000}, &ns) ||
      __builtin_sub_overflow(wall.UnixNanos(), ns, &ns)) {
    return Time();
  }
  return Time::FromUnixNanos(ns);
}

// What one parse gathers from record to record.
struct HermesParse {
  // Set for a session document. It turns on the reasoning_details fallback and makes Record ignore
  // session_meta.
  bool document = false;
  std::string platform;
  Time started_at;
  Time ended_at;
  std::string first_message;
  // Counts typed user messages only; tool outputs carry the user role too but are left out.
  int64_t user_messages = 0;
  std::vector<ParsedMessage> messages;

  void NoteTime(Time t) {
    // A record without a usable time must not move either end of the range.
    if (t.IsZero()) return;
    if (started_at.IsZero() || t.Before(started_at)) started_at = t;
    if (t.After(ended_at)) ended_at = t;
  }

  void Emit(ParsedMessage m) {
    // The ordinal is the position in `messages`, so skipped records leave no gaps.
    m.ordinal = static_cast<int64_t>(messages.size());
    messages.push_back(std::move(m));
  }

  // One message record (a transcript line or a document's element).
  void Record(const JsonValue& rec) {
    std::string_view role = rec.Member("role").Str();
    const Time at = parseHermesTimestamp(rec.Member("timestamp").Str());
    // Runs before the role is looked at, so skipped records and unknown roles still widen the
    // session's range.
    NoteTime(at);
    if (role == "user") {
      std::string_view text = base::TrimSpace(rec.Member("content").Str());
      if (text.empty()) return;
      ParsedMessage m;
      m.role = std::string(kRoleUser);
      m.timestamp = at;
      m.content = stripHermesSkillPrefix(text);
      m.content_length = static_cast<int64_t>(text.size());  // the wrapper's length, before the rewrite
      // Keeps trying until a preview is non-empty, so it normally comes from the first user
      // message, after the skill wrapper is removed.
      if (first_message.empty()) first_message = FirstMessagePreview(m.content);
      ++user_messages;
      Emit(std::move(m));
    } else if (role == "assistant") {
      std::string_view content = base::TrimSpace(rec.Member("content").Str());
      std::string_view thinking = rec.Member("reasoning").Str();
      if (thinking.empty() && document) thinking = rec.Member("reasoning_details").Str();
      ParsedMessage m;
      m.role = std::string(kRoleAssistant);
      m.timestamp = at;
      for (JsonValue call : rec.Member("tool_calls").Children()) {
        std::string_view name = call.Get("function.name").Str();
        // A call without a function name is dropped; if the record has no other call, text or
        // thinking, the whole message goes too.
        if (name.empty()) continue;
        ParsedToolCall c;
        c.tool_use_id = std::string(call.Member("id").Str());
        c.tool_name = std::string(name);
        c.category = std::string(NormalizeToolCategory(name));
        // The arguments arrive as a string that itself holds JSON, and are stored without being
        // parsed.
        c.input_json = std::string(call.Get("function.arguments").Str());
        m.tool_calls.push_back(std::move(c));
      }
      if (!thinking.empty()) {
        m.content.append("[Thinking]\n").append(thinking).append("\n[/Thinking]\n");
        m.has_thinking = true;
      }
      m.content.append(content);
      // Tool calls alone are enough to keep a message, which then has empty content.
      if (m.content.empty() && m.tool_calls.empty()) return;
      m.has_tool_use = !m.tool_calls.empty();
      // Leaves out the [Thinking] markers: 18 bytes of text and 17 of thinking give 35, though
      // `content` is longer.
      m.content_length = static_cast<int64_t>(content.size() + thinking.size());
      Emit(std::move(m));
    } else if (role == "tool") {
      std::string_view id = rec.Member("tool_call_id").Str();
      // Without the id the output can't be matched to its call.
      if (id.empty()) return;
      std::string_view output = rec.Member("content").Str();
      ParsedMessage m;
      m.role = std::string(kRoleUser);
      m.timestamp = at;
      m.content_length = static_cast<int64_t>(output.size());
      ParsedToolResult r;
      r.tool_use_id = std::string(id);
      r.content_length = static_cast<int64_t>(output.size());
      // Stored as a JSON string literal, so it can be longer than content_length, which counts the
      // unescaped bytes.
      base::AppendJsonString(&r.content_raw, output);
      m.tool_results.push_back(std::move(r));
      Emit(std::move(m));
    } else if (role == "session_meta" && !document) {
      platform = std::string(rec.Member("platform").Str());  // a line without one clears it
    }
  }

  std::optional<ParseResult> Finish(FileInfo file, const std::string& project, const std::string& machine) {
    if (messages.empty()) return std::nullopt;
    ParseResult out;
    ParsedSession& s = out.session;
    s.id = "hermes:" + HermesSessionID(base::BaseName(file.path));
    // The caller's project wins over the platform.
    s.project = !project.empty() ? project : !platform.empty() ? "hermes-" + platform : "hermes";
    s.machine = machine;
    s.agent = std::string(kAgentHermes);
    s.first_message = std::move(first_message);
    s.started_at = started_at;
    s.ended_at = ended_at;
    // Must be read before `messages` is moved out below.
    s.message_count = static_cast<int64_t>(messages.size());
    s.user_message_count = user_messages;
    s.file = std::move(file);
    out.messages = std::move(messages);
    return out;
  }
};

base::Result<std::optional<ParseResult>> ParseTranscript(const std::string& path, const std::string& project,
                                                         const std::string& machine) {
  TW_ASSIGN_OR_RETURN(SessionFile file, OpenSessionFile(path, /*missing_ok=*/false));
  HermesParse p;
  LineReader reader(file.fd.get());
  JsonDoc doc;
  std::string_view line;
  while (reader.Next(&line)) {
    // Lines that don't parse are skipped without an error. Record copies what it keeps into its
    // own strings, so `doc` and `line` can be reused for the next line.
    if (doc.Parse(line)) p.Record(doc.Root());
  }
  // The loop ends the same way at end of file and on a read error; this check keeps a half-read
  // session from being returned as whole.
  if (!reader.error().ok()) return base::Wrapf(reader.error(), "reading {}", path);
  return p.Finish(std::move(file.info), project, machine);
}

base::Result<std::optional<ParseResult>> ParseDocument(const std::string& path, const std::string& project,
                                                       const std::string& machine) {
  TW_ASSIGN_OR_RETURN(FileInfo info, StatSessionFile(path));
  base::Result<std::string> data = ReadDocument(path);
  if (!data.ok()) return base::Wrapf(data.status(), "read {}", path);
  JsonDoc doc;
  if (!doc.Parse(*data) || !doc.Root().IsObject()) return base::Errorf("invalid JSON in {}", path);
  HermesParse p;
  p.document = true;
  const JsonValue root = doc.Root();
  p.platform = std::string(root.Member("platform").Str());
  // The header times are starting values: a record can move the start earlier or the end later,
  // but never narrow the range.
  p.started_at = parseHermesTimestamp(root.Member("session_start").Str());
  p.ended_at = parseHermesTimestamp(root.Member("last_updated").Str());
  // Any other type of "messages" counts as no messages, not as an error.
  if (const JsonValue messages = root.Member("messages"); messages.IsArray()) {
    for (JsonValue rec : messages.Children()) p.Record(rec);
  }
  return p.Finish(std::move(info), project, machine);
}

}  // namespace

std::string HermesSessionID(std::string_view name) {
  // The order matters: "abc.json.jsonl" loses both endings and becomes "abc", while testing
  // ".json" first would leave "abc.json".
  if (name.ends_with(".jsonl")) name.remove_suffix(6);
  if (name.ends_with(".json")) name.remove_suffix(5);
  if (name.starts_with("session_")) name.remove_prefix(8);
  return std::string(name);
}

timeutil::Time parseHermesTimestamp(std::string_view text) {
  if (text.empty()) return Time();
  // A text with a zone fails this zone-less form and falls through to the RFC 3339 parse.
  if (Time wall = timeutil::ParseDateTime(text, 'T', /*with_zone=*/false); !wall.IsZero()) {
    return LocalWallToInstant(wall);
  }
  return timeutil::ParseRFC3339(text);
}

std::string stripHermesSkillPrefix(std::string_view text) {
  if (!text.starts_with(kSkillOpening)) return std::string(text);
  std::string_view rest = text.substr(kSkillOpening.size());
  const size_t quote = rest.find('"');
  const std::string_view name = quote == std::string_view::npos ? std::string_view() : rest.substr(0, quote);
  if (size_t at = text.find(kSkillInstruction); at != std::string_view::npos) {
    std::string_view instruction = text.substr(at + kSkillInstruction.size());
    // The cut comes before the trim because the marker starts with two newlines. Trimming first
    // would strip them from an instruction that is nothing but a note, and the note would pass for
    // the user's words.
    if (size_t note = instruction.find(kRuntimeNote); note != std::string_view::npos) {
      instruction = instruction.substr(0, note);
    }
    instruction = base::TrimSpace(instruction);
    if (!instruction.empty()) return std::string(instruction);
  }
  if (!name.empty()) return "[Skill: " + std::string(name) + "]";
  // Reached when the name is empty or its quote never closes.
  return std::string(text);
}

base::Result<std::optional<ParseResult>> ParseHermesSession(const std::string& path,
                                                            const std::string& project,
                                                            const std::string& machine) {
  // Zone-less times are read in the local zone as TZ names it now.
  tzset();
  // A ".jsonl" path doesn't end in ".json", so it goes on to the transcript reader, as does any
  // other ending.
  if (path.ends_with(".json")) return ParseDocument(path, project, machine);
  return ParseTranscript(path, project, machine);
}

}  // namespace tarnwick::parser
