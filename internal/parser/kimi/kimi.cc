/*
 * Folds the events of a wire log into a list of messages and one session summary. ParseKimiSession
 * feeds each line that parses as JSON to KimiParse::Line, which gathers assistant parts in
 * pending_ and appends finished messages through Emit. Close turns the gathered parts into a
 * message and has to run before a user message or tool result is emitted, or the order of the
 * conversation would be lost. Finish closes what is left and moves the collected state into the
 * result, so it is the last call on a KimiParse.
 */
#include "internal/parser/kimi/kimi.h"

#include <cmath>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/registry.h"
#include "internal/parser/response_usage.h"
#include "internal/parser/session_file.h"
#include "internal/parser/taxonomy.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

// Seconds since the epoch (with a fraction) as an instant; the whole seconds
// truncated toward zero, the fraction to whole nanoseconds. Values beyond
// the instants the index can hold (about the years 1678 to 2262) count as no
// time.
bool RecordTime(const JsonValue& v, Time* out) {
  if (!v.IsNumber()) return false;
  const double f = v.Double();
  // The bound keeps the time within signed 64-bit nanoseconds, which end near 9.22e9 seconds. It
  // has to come before the casts, since converting an infinite or too large double to int64_t is
  // undefined.
  if (!std::isfinite(f) || std::fabs(f) >= 9.2e9) return false;
  int64_t sec = static_cast<int64_t>(f);
  int64_t nsec = static_cast<int64_t>((f - static_cast<double>(sec)) * 1e9);
  // A negative time truncates to a negative fraction, so one second is borrowed: -1.5 gives sec -1
  // and nsec -500000000, which become -2 and 500000000.
  if (nsec < 0) {
    sec -= 1;
    nsec += 1000000000;
  }
  *out = Time::FromUnix(sec, nsec);
  return true;
}

// The assistant message being gathered between turn boundaries.
struct Pending {
  std::vector<std::string> parts;
  std::vector<ParsedToolCall> tool_calls;
  Time started;
  bool has_thinking = false;
  bool has_tool_use = false;

  // Keeps the time of the first part. While no record has carried a time, started stays zero and a
  // later part can still set it.
  void Stamp(Time now) {
    if (started.IsZero()) started = now;
  }
};

class KimiParse {
 public:
  void Line(const JsonValue& root) {
    // Leaving before the timestamp is read keeps the metadata record out of the session's start
    // and end times.
    if (root.Member("type").Str() == "metadata") return;
    Time t;
    if (RecordTime(root.Member("timestamp"), &t)) {
      now_ = t;
      // The start is the smallest time seen, not the first, so records out of order still give the
      // right span.
      if (started_at_.IsZero() || t.Before(started_at_)) started_at_ = t;
      if (t.After(ended_at_)) ended_at_ = t;
    }
    const std::string_view kind = root.Get("message.type").Str();
    const JsonValue payload = root.Get("message.payload");
    if (kind == "TurnBegin") {
      // The reply to the previous turn is emitted before this input is looked at, so it is closed
      // even when the input holds no text and the branch returns early.
      Close();
      std::string text;
      // Only an array of parts carries input; a plain string yields nothing.
      const JsonValue input = payload.Member("user_input");
      for (JsonValue part : input.IsArray() ? input.Children() : JsonValue().Children()) {
        if (part.Member("type").Str() != "text" || part.Member("text").Str().empty()) continue;
        if (!text.empty()) text.push_back('\n');
        text.append(part.Member("text").Str());
      }
      if (text.empty()) return;
      // Only the first input with text sets the preview; later turns leave it alone.
      if (first_message_.empty()) first_message_ = FirstMessagePreview(text);
      ParsedMessage m;
      m.role = std::string(kRoleUser);
      m.content = std::move(text);
      m.content_length = static_cast<int64_t>(m.content.size());
      m.timestamp = now_;
      Emit(std::move(m));
    } else if (kind == "ContentPart") {
      const std::string_view type = payload.Member("type").Str();
      if (type == "text") {
        std::string_view text = payload.Member("text").Str();
        if (text.empty()) return;
        // Stamped after the test for empty text, so an empty part cannot set the start time of the
        // message.
        pending_.Stamp(now_);
        pending_.parts.emplace_back(text);
      } else if (type == "think") {
        std::string_view think = payload.Member("think").Str();
        if (think.empty()) return;
        pending_.Stamp(now_);
        pending_.has_thinking = true;
        // Thinking goes into the message text between markers, in its place among the other parts.
        pending_.parts.push_back("[Thinking]\n" + std::string(think) + "\n[/Thinking]");
      }
    } else if (kind == "ToolCall") {
      pending_.Stamp(now_);
      pending_.has_tool_use = true;
      ParsedToolCall call;
      call.tool_use_id = std::string(payload.Member("id").Str());
      call.tool_name = std::string(payload.Get("function.name").Str());
      call.category = std::string(NormalizeToolCategory(call.tool_name));
      call.input_json = std::string(payload.Get("function.arguments").Str());
      // The arguments arrive as a string that itself holds JSON, so they need a second parse;
      // input_json keeps that string as it came.
      args_.Parse(call.input_json);
      pending_.parts.push_back(formatKimiToolUse(call.tool_name, args_.Root()));
      // The move comes last because the display line above still reads call.tool_name.
      pending_.tool_calls.push_back(std::move(call));
    } else if (kind == "ToolResult") {
      // Puts the message with the call ahead of its result. When two results follow each other,
      // the second Close finds nothing pending and emits nothing.
      Close();
      std::string output = extractKimiToolOutput(payload.Get("return_value.output"));
      // The marker fills in only for an empty output; a failed call that printed something keeps
      // its own text.
      if (output.empty() && payload.Get("return_value.is_error").Bool()) output = "[error]";
      ParsedToolResult r;
      r.tool_use_id = std::string(payload.Member("tool_call_id").Str());
      // The length counts the bytes of the plain text, while content_raw holds it as a quoted and
      // escaped JSON string.
      r.content_length = static_cast<int64_t>(output.size());
      base::AppendJsonString(&r.content_raw, output);
      ParsedMessage m;
      m.role = std::string(kRoleUser);
      m.timestamp = now_;
      m.tool_results.push_back(std::move(r));
      Emit(std::move(m));
    } else if (kind == "TurnEnd") {
      Close();
    } else if (kind == "StatusUpdate") {
      // Presence is what counts, not the type: a null still sets the flag. Output tokens are
      // summed over the updates, whereas the context size below keeps its maximum, so 5000
      // followed by 3000 stays 5000.
      if (const JsonValue out = payload.Get("token_usage.output"); out.Exists()) {
        total_output_ = WrapAdd(total_output_, out.Int());
        has_total_output_ = true;
      }
      if (const JsonValue ctx = payload.Member("context_tokens"); ctx.Exists()) {
        peak_context_ = std::max(peak_context_, ctx.Int());
        has_peak_context_ = true;
      }
    }
  }

  std::optional<ParseResult> Finish(FileInfo file, const std::string& project, const std::string& machine) {
    // A log may end without a TurnEnd; this flushes the reply that was still being gathered.
    Close();
    if (messages_.empty()) return std::nullopt;
    ParseResult out;
    ParsedSession& s = out.session;
    const std::string session_dir = base::DirName(file.path);
    // The id comes from the two directories above the log: p/s/wire.jsonl gives "kimi:p:s". It is
    // built before file is moved into the session below.
    s.id = "kimi:" + base::BaseName(base::DirName(session_dir)) + ":" + base::BaseName(session_dir);
    s.project = project.empty() ? "kimi" : project;
    s.machine = machine;
    s.agent = std::string(kAgentKimi);
    s.first_message = std::move(first_message_);
    s.started_at = started_at_;
    s.ended_at = ended_at_;
    s.message_count = static_cast<int64_t>(messages_.size());
    for (const ParsedMessage& m : messages_) {
      // Tool results also carry the user role but have empty content, so this test leaves them out
      // of the count.
      if (m.role == kRoleUser && !m.content.empty()) ++s.user_message_count;
    }
    s.total_output_tokens = total_output_;
    s.has_total_output_tokens = has_total_output_;
    s.peak_context_tokens = peak_context_;
    s.has_peak_context_tokens = has_peak_context_;
    s.aggregate_token_presence_known = true;
    s.file = std::move(file);
    out.messages = std::move(messages_);
    return out;
  }

 private:
  void Emit(ParsedMessage m) {
    // The ordinal is the index in messages_, so numbering starts at 0 and has no gaps.
    m.ordinal = static_cast<int64_t>(messages_.size());
    messages_.push_back(std::move(m));
  }

  // Emits the pending assistant message when it holds text that is not all
  // white space or a tool call, and starts a new one either way.
  void Close() {
    std::string text;
    for (size_t i = 0; i < pending_.parts.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text.append(pending_.parts[i]);
    }
    // Trimming serves the test only; the message keeps its white space.
    if (!base::TrimSpace(text).empty() || !pending_.tool_calls.empty()) {
      ParsedMessage m;
      m.role = std::string(kRoleAssistant);
      m.content = std::move(text);
      m.content_length = static_cast<int64_t>(m.content.size());
      m.timestamp = pending_.started;
      m.has_thinking = pending_.has_thinking;
      m.has_tool_use = pending_.has_tool_use;
      m.tool_calls = std::move(pending_.tool_calls);
      Emit(std::move(m));
    }
    // The reset also drops blank text that was not emitted, so it cannot leak into the next
    // message.
    pending_ = Pending{};
  }

  Time now_;  // time of the last record that carried one
  Time started_at_;
  Time ended_at_;
  Pending pending_;
  JsonDoc args_;  // scratch for tool-call arguments
  std::string first_message_;
  std::vector<ParsedMessage> messages_;
  int64_t total_output_ = 0;
  int64_t peak_context_ = 0;
  bool has_total_output_ = false;
  bool has_peak_context_ = false;
};

}  // namespace

std::string formatKimiToolUse(std::string_view name, const JsonValue& args) {
  // A missing argument gives an empty string, and so does one that is not a string: {"command":7}
  // shows as "[Bash]\n$ ".
  auto arg = [&](std::string_view key) { return std::string(args.Member(key).Str()); };
  if (name == "Bash") {
    const std::string description = arg("description");
    if (!description.empty()) return "[Bash: " + description + "]\n$ " + arg("command");
    return "[Bash]\n$ " + arg("command");
  }
  if (name == "Read") {
    std::string path = arg("file_path");
    return "[Read: " + (path.empty() ? arg("path") : path) + "]";
  }
  if (name == "Edit" || name == "Write") return "[" + std::string(name) + ": " + arg("file_path") + "]";
  if (name == "Glob" || name == "Grep") return "[" + std::string(name) + ": " + arg("pattern") + "]";
  if (name == "Task" || name == "Agent") return "[Task: " + arg("description") + "]";
  return "[Tool: " + std::string(name) + "]";
}

std::string extractKimiToolOutput(const JsonValue& output) {
  switch (output.type()) {
    case JsonType::kMissing:
    case JsonType::kNull:
      return "";
    case JsonType::kString:
      return std::string(output.Str());
    case JsonType::kArray: {
      std::string out;
      bool any = false;
      for (JsonValue part : output.Children()) {
        // The element's type is not looked at; any element with non-empty text contributes.
        std::string_view text = part.Member("text").Str();
        if (text.empty()) continue;
        if (any) out.push_back('\n');
        out.append(text);
        any = true;
      }
      return out;
    }
    // Numbers, bools and objects keep their spelling in the log, so 12.50 stays "12.50".
    default:
      return std::string(output.Raw());
  }
}

base::Result<std::optional<ParseResult>> ParseKimiSession(const std::string& path, const std::string& project,
                                                          const std::string& machine) {
  TW_ASSIGN_OR_RETURN(SessionFile file, OpenSessionFile(path, /*missing_ok=*/false));
  KimiParse p;
  LineReader reader(file.fd.get());
  JsonDoc doc;
  std::string_view line;
  while (reader.Next(&line)) {
    // A line that is not valid JSON is skipped without an error. The document is reused for the
    // next line, so KimiParse copies the text it keeps.
    if (doc.Parse(line)) p.Line(doc.Root());
  }
  // The loop ends at a read error just as at the end of the file; without this test a partly read
  // log would pass for a whole session.
  if (!reader.error().ok()) return base::Wrapf(reader.error(), "read {}", path);
  return p.Finish(std::move(file.info), project, machine);
}

}  // namespace tarnwick::parser
