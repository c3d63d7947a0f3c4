// Amp threads. The document is read whole and parsed once; single keys are
// then read from it by path.
#include "internal/parser/amp/amp.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "internal/base/json_writer.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/content.h"
#include "internal/parser/discovery.h"
#include "internal/parser/document.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/registry.h"
#include "internal/parser/session_file.h"

namespace tarnwick::parser {

namespace {

// Whether `s` is one of the texts read as true: 1, t, T, true, TRUE, True.
bool StringReadsTrue(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

// "success" as a boolean: JSON true, a number other than 0, or a string that
// reads as true.
bool ReadsTrue(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::kBool:
      return v.Bool();
    case JsonType::kNumber:
      return v.Double() != 0;
    case JsonType::kString:
      return StringReadsTrue(v.Str());
    default:
      return false;
  }
}

// serializeAmpResult of anything but an object.
std::string SerializeNonObject(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::kMissing:
    case JsonType::kNull:
      return "";
    case JsonType::kString:
      return std::string(v.Str());
    case JsonType::kArray: {
      if (v.Size() == 0) return "";
      const JsonValue first = v.At(0);
      if (first.IsString()) {
        std::string joined;
        bool all_strings = true;
        bool sep = false;
        for (JsonValue e : v.Children()) {
          if (!e.IsString()) {
            all_strings = false;
            break;
          }
          if (sep) joined += '\n';
          joined += e.Str();
          sep = true;
        }
        return all_strings ? joined : std::string(v.Raw());
      }
      if (first.IsObject() && first.Member("type").Str() == "image") return "[binary content]";
      return std::string(v.Raw());
    }
    default:
      return std::string(v.Raw());
  }
}

// "file://" removed, and the slash before a drive letter ("/C:/x"); no
// percent-decoding.
std::string CwdFromTreeURI(std::string_view uri) {
  if (!uri.starts_with("file://")) return std::string(uri);
  std::string_view rest = uri.substr(7);
  if (rest.size() > 2 && rest[0] == '/' && rest[2] == ':') rest.remove_prefix(1);
  return std::string(rest);
}

timeutil::Time StartTime(const JsonValue& created) {
  if (!created.IsNumber()) return {};
  const int64_t ms = created.Int();
  // Beyond what a nanosecond instant holds (year 2262) is no real time.
  if (ms <= 0 || ms > std::numeric_limits<int64_t>::max() / 1000000) return {};
  return timeutil::Time::FromUnixMillis(ms);
}

// The end time of the last trace whose endTime parses.
timeutil::Time EndTime(const JsonValue& traces) {
  timeutil::Time end;
  if (!traces.IsArray()) return end;
  for (JsonValue trace : traces.Children()) {
    const timeutil::Time t = ParseTimestamp(trace.Member("endTime").Str());
    if (!t.IsZero()) end = t;
  }
  return end;
}

// The usage Amp records on an assistant message ("model", "inputTokens",
// "outputTokens", "cacheCreationInputTokens", "cacheReadInputTokens"; its
// "totalInputTokens" is the sum of the three input kinds) as the message's
// model and token fields.
void applyAmpUsage(const JsonValue& usage, ParsedMessage* m) {
  if (!usage.IsObject()) return;
  m->model = std::string(usage.Member("model").Str());
  auto given = [&](std::string_view key) -> std::optional<int64_t> {
    const JsonValue v = usage.Member(key);
    if (!v.Exists()) return std::nullopt;
    return v.Int();
  };
  SetTokenFigures({.input = given("inputTokens"),
                   .output = given("outputTokens"),
                   .cache_creation = given("cacheCreationInputTokens"),
                   .cache_read = given("cacheReadInputTokens")},
                  m);
}

}  // namespace

std::string ampThreadIDFromPath(std::string_view path) {
  const std::string name = base::BaseName(path);
  if (!name.ends_with(".json")) return "";
  std::string id = name.substr(0, name.size() - 5);
  return isValidAmpThreadID(id) ? id : "";
}

std::string serializeAmpResult(const JsonValue& value) {
  if (!value.IsObject()) return SerializeNonObject(value);
  // An object gives the first non-empty text of its keys in order, so the
  // first non-empty text found anywhere below is the answer; an object whose
  // keys are present but give nothing hands the search back to its parent.
  static constexpr std::string_view kKeys[] = {"output", "content", "diff"};
  struct Frame {
    JsonValue object;
    size_t next_key = 0;
    bool any_present = false;
  };
  std::vector<Frame> stack;
  stack.push_back({value});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next_key < std::size(kKeys)) {
      const JsonValue child = f.object.Member(kKeys[f.next_key++]);
      if (!child.Exists()) continue;
      f.any_present = true;
      if (child.IsObject()) {
        stack.push_back({child});  // f is not used after this
        continue;
      }
      std::string text = SerializeNonObject(child);
      if (!text.empty()) return text;
      continue;
    }
    const JsonValue success = f.object.Member("success");
    if (success.Exists()) return ReadsTrue(success) ? "success" : "failed";
    if (!f.any_present) return std::string(f.object.Raw());
    stack.pop_back();
  }
  return "";
}

std::vector<ParsedToolResult> extractAmpToolResults(const JsonValue& content) {
  std::vector<ParsedToolResult> out;
  if (!content.IsArray()) return out;
  for (JsonValue block : content.Children()) {
    if (block.Member("type").Str() != "tool_result") continue;
    if (!block.Member("tool_use_id").Str().empty()) continue;  // the block decoder's
    const std::string_view id = block.Member("toolUseID").Str();
    if (id.empty()) continue;
    const JsonValue run = block.Member("run");
    const JsonValue result = run.Member("result");
    std::string text;
    if (result.Exists() && !result.IsNull()) {
      text = serializeAmpResult(result);
    } else {
      const std::string_view status = run.Member("status").Str();
      if (status == "error") {
        text = std::string(run.Get("error.message").Str());
        if (text.empty()) text = "[unknown error]";
      } else if (status == "cancelled") {
        text = "[cancelled]";
      } else {
        continue;
      }
    }
    ParsedToolResult r;
    r.tool_use_id = std::string(id);
    r.content_length = static_cast<int64_t>(text.size());
    base::AppendJsonString(&r.content_raw, text);
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::optional<ParseResult>> ParseAmpSession(const std::string& path, std::string_view machine) {
  ParseResult r;
  ParsedSession& s = r.session;
  TW_ASSIGN_OR_RETURN(s.file, StatSessionFile(path));
  JsonDoc doc;
  {
    TW_ASSIGN_OR_RETURN(std::string data, ReadDocument(path));
    if (!doc.Parse(data)) return base::Errorf("invalid JSON in {}", path);
  }  // the doc holds its own copy
  const JsonValue root = doc.Root();

  std::string thread_id = ampThreadIDFromPath(path);
  if (thread_id.empty()) {
    const std::string_view id = root.Member("id").Str();
    if (isValidAmpThreadID(id)) thread_id = std::string(id);
  }
  if (thread_id.empty()) return base::Errorf("missing or invalid id in {}", path);

  std::string first_message;
  const JsonValue messages = root.Member("messages");
  if (messages.IsArray()) {
    for (JsonValue m : messages.Children()) {
      const std::string_view role = m.Member("role").Str();
      if (role != kRoleUser && role != kRoleAssistant) continue;
      const JsonValue content = m.Member("content");
      ExtractedContent ec = ExtractTextContent(content);
      std::vector<ParsedToolResult> amp_results = extractAmpToolResults(content);
      for (ParsedToolResult& tr : amp_results) ec.tool_results.push_back(std::move(tr));
      if (base::TrimSpace(ec.text).empty() && ec.tool_results.empty()) continue;
      if (role == kRoleUser && first_message.empty()) first_message = FirstMessagePreview(ec.text);
      ParsedMessage msg;
      msg.ordinal = static_cast<int64_t>(r.messages.size());
      msg.role = std::string(role);
      msg.content_length = static_cast<int64_t>(ec.text.size());
      msg.content = std::move(ec.text);
      msg.thinking_text = std::move(ec.thinking_text);
      msg.has_thinking = ec.has_thinking;
      msg.has_tool_use = ec.has_tool_use;
      msg.tool_calls = std::move(ec.tool_calls);
      msg.tool_results = std::move(ec.tool_results);
      if (role == kRoleAssistant) applyAmpUsage(m.Member("usage"), &msg);
      r.messages.push_back(std::move(msg));
    }
  }
  if (r.messages.empty()) return std::optional<ParseResult>();

  const std::string_view title = root.Member("title").Str();
  s.id = "amp:" + thread_id;
  s.project = std::string(root.Get("env.initial.trees.0.displayName").Str());
  if (s.project.empty()) s.project = "amp";
  s.machine = std::string(machine);
  s.agent = std::string(kAgentAmp);
  s.cwd = CwdFromTreeURI(root.Get("env.initial.trees.0.uri").Str());
  s.first_message = title.empty() ? std::move(first_message) : std::string(title);
  s.started_at = StartTime(root.Member("created"));
  s.ended_at = EndTime(root.Get("meta.traces"));
  s.message_count = static_cast<int64_t>(r.messages.size());
  s.user_message_count = CountUserMessages(r.messages);
  SumMessageTokens(r.messages, &s);
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace tarnwick::parser
