// Claude Cowork sessions: the audit log with its metadata document.
//
// One pass over the log files each valid line by its type (user, assistant,
// result, tool-use summary; a "system" line gives the model). The kept lines
// stay text until the messages are built, in this order: assistant chunks of
// one message id collapse into their last chunk; user and assistant lines
// merge into one total order (timed lines by time, then untimed ones, ties by
// position in the file); then the model is filled in, the summaries become
// tool results and the result lines add their usage.
#include "internal/parser/cowork/cowork.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/parser/content.h"
#include "internal/parser/document.h"
#include "internal/parser/helpers.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/json/typed_json.h"
#include "internal/parser/session_file.h"

namespace tarnwick::parser {

namespace {

using timeutil::Time;

constexpr std::string_view kLocalPrefix = "local_";

struct CoworkMetadata {
  std::string session_id;
  std::string title;
  std::string model;
  int64_t created_at = 0;
  int64_t last_activity_at = 0;
  std::string cwd;
};

// One kept line of the log.
struct CoworkEntry {
  std::string line;
  Time timestamp;          // from _audit_timestamp; zero when the line has none
  int64_t source_order;    // position among the log's valid JSON lines
  std::string message_id;  // assistant lines: message.id
};

base::Result<CoworkMetadata> readCoworkMetadata(const std::string& path) {
  TW_ASSIGN_OR_RETURN(std::string data, ReadDocument(path));
  JsonDoc doc;
  if (!doc.Parse(data)) return base::Status::Error("invalid JSON");
  const JsonValue root = doc.Root();
  CoworkMetadata m;
  TypedDecoder dec;
  if (dec.Record(root, "metadata")) {
    m.session_id = dec.String(root, "sessionId");
    m.title = dec.String(root, "title");
    m.model = dec.String(root, "model");
    m.created_at = dec.Int(root, "createdAt").value_or(0);
    m.last_activity_at = dec.Int(root, "lastActivityAt").value_or(0);
    m.cwd = dec.String(root, "cwd");
    for (std::string_view unused : {"sessionType", "cliSessionId", "processName"})
      (void)dec.String(root, unused);
  }
  TW_RETURN_IF_ERROR(dec.status());
  return m;
}

std::string_view StripLocalPrefix(std::string_view id) {
  if (id.starts_with(kLocalPrefix)) id.remove_prefix(kLocalPrefix.size());
  return id;
}

Time coworkTime(int64_t ms) { return ms > 0 ? TimeFromUnixMillis(ms) : Time(); }

// The last chunk of each assistant message, in the place of its first chunk.
std::vector<CoworkEntry> collapseCoworkAssistants(std::vector<CoworkEntry> entries) {
  if (entries.size() < 2) return entries;
  std::vector<CoworkEntry> out;
  out.reserve(entries.size());
  std::unordered_map<std::string, size_t> place;
  for (CoworkEntry& e : entries) {
    if (!e.message_id.empty()) {
      auto [it, inserted] = place.try_emplace(e.message_id, out.size());
      if (!inserted) {
        out[it->second] = std::move(e);
        continue;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Timed entries first, by time; then untimed ones; ties by source order.
bool CoworkBefore(const CoworkEntry& a, const CoworkEntry& b) {
  const bool at = !a.timestamp.IsZero();
  const bool bt = !b.timestamp.IsZero();
  if (at && bt && a.timestamp != b.timestamp) return a.timestamp.Before(b.timestamp);
  if (at != bt) return at;
  return a.source_order < b.source_order;
}

// The message of one user or assistant line, or false when the line gives
// none (another role, or nothing but blank text).
bool buildCoworkMessage(const CoworkEntry& entry, JsonDoc* doc, ParsedMessage* m) {
  if (!doc->Parse(entry.line)) return false;
  const JsonValue root = doc->Root();
  std::string_view role = root.Get("message.role").Str();
  if (role.empty()) role = root.Member("type").Str();
  if (role != kRoleUser && role != kRoleAssistant) return false;
  ExtractedContent c = ExtractTextContent(root.Get("message.content"));
  if (base::TrimSpace(c.text).empty() && c.tool_results.empty() && !c.has_tool_use) return false;
  m->role = std::string(role);
  m->content_length = static_cast<int64_t>(c.text.size());
  m->content = std::move(c.text);
  m->thinking_text = std::move(c.thinking_text);
  m->timestamp = entry.timestamp;
  m->has_thinking = c.has_thinking;
  m->has_tool_use = c.has_tool_use;
  m->tool_calls = std::move(c.tool_calls);
  m->tool_results = std::move(c.tool_results);
  if (role == kRoleAssistant) ExtractClaudeTokenFields(m, root);
  return true;
}

std::vector<ParsedMessage> mergeCoworkMessages(std::vector<CoworkEntry> users,
                                               std::vector<CoworkEntry> assistants) {
  std::vector<CoworkEntry> all = std::move(users);
  all.reserve(all.size() + assistants.size());
  for (CoworkEntry& e : assistants) all.push_back(std::move(e));
  std::sort(all.begin(), all.end(), CoworkBefore);
  std::vector<ParsedMessage> out;
  JsonDoc doc;
  for (const CoworkEntry& e : all) {
    ParsedMessage m;
    if (!buildCoworkMessage(e, &doc, &m)) continue;
    m.ordinal = static_cast<int64_t>(out.size());
    out.push_back(std::move(m));
  }
  return out;
}

// Each summary becomes a tool result of the assistant messages whose calls it
// lists.
void applyCoworkToolResults(const std::vector<CoworkEntry>& summaries, std::vector<ParsedMessage>* messages) {
  if (summaries.empty()) return;
  std::unordered_map<std::string, size_t> owner;
  for (size_t i = 0; i < messages->size(); ++i) {
    if ((*messages)[i].role != kRoleAssistant) continue;
    for (const ParsedToolCall& call : (*messages)[i].tool_calls) {
      if (!call.tool_use_id.empty()) owner[call.tool_use_id] = i;
    }
  }
  if (owner.empty()) return;
  JsonDoc doc;
  for (const CoworkEntry& e : summaries) {
    if (!doc.Parse(e.line)) continue;
    const JsonValue ids = doc.Root().Member("preceding_tool_use_ids");
    if (!ids.IsArray()) continue;
    const std::string_view summary = doc.Root().Member("summary").Str();
    std::string literal;
    base::AppendJsonString(&literal, summary);
    for (JsonValue id : ids.Children()) {
      if (!id.IsString() || id.Str().empty()) continue;
      auto it = owner.find(std::string(id.Str()));
      if (it == owner.end()) continue;
      ParsedToolResult result;
      result.tool_use_id = std::string(id.Str());
      result.content_length = static_cast<int64_t>(summary.size());
      result.content_raw = literal;
      (*messages)[it->second].tool_results.push_back(std::move(result));
    }
  }
}

// The last assistant message that is not after `at` (an untimed line or
// message always qualifies); nullptr when there is none.
ParsedMessage* lastAssistantBefore(std::vector<ParsedMessage>* messages, Time at) {
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (it->role != kRoleAssistant) continue;
    if (at.IsZero() || it->timestamp.IsZero() || !it->timestamp.After(at)) return &*it;
  }
  return nullptr;
}

// The four counters of a Claude usage object, each only when present.
TokenFigures coworkUsageFigures(const JsonValue& usage) {
  auto given = [&](std::string_view key) -> std::optional<int64_t> {
    const JsonValue v = usage.Member(key);
    if (!v.Exists()) return std::nullopt;
    return v.Int();
  };
  return {.input = given("input_tokens"),
          .output = given("output_tokens"),
          .cache_creation = given("cache_creation_input_tokens"),
          .cache_read = given("cache_read_input_tokens")};
}

// The larger of two counts, either of which may be missing; `raised` is set
// when `by` adds a count or is the larger one.
std::optional<int64_t> coworkRaise(std::optional<int64_t> own, std::optional<int64_t> by, bool* raised) {
  if (!by) return own;
  if (!own || *by > *own) {
    *raised = true;
    return by;
  }
  return own;
}

void applyUsageToMessage(const JsonValue& usage, ParsedMessage* m) {
  const JsonValue output = usage.Member("output_tokens");
  if (output.Exists()) {
    m->output_tokens = std::max(m->output_tokens, output.Int());
    m->has_output_tokens = true;
  }
  const JsonValue input = usage.Member("input_tokens");
  const JsonValue creation = usage.Member("cache_creation_input_tokens");
  const JsonValue read = usage.Member("cache_read_input_tokens");
  if (input.Exists() || creation.Exists() || read.Exists()) {
    m->context_tokens =
        std::max(m->context_tokens, SumTokenCounts({input.Int(), creation.Int(), read.Int()}));
    m->has_context_tokens = true;
  }
  if (m->token_usage.empty()) {
    if (!usage.Raw().empty()) m->token_usage = std::string(usage.Raw());
    return;
  }
  // The message's usage is often a figure taken while the reply streamed
  // (8 output tokens where the result says 28): the counts the result
  // raises are written into it too, so that the usage reports count what
  // the message's own figures say.
  JsonDoc own_doc;
  if (!own_doc.Parse(m->token_usage) || !own_doc.Root().IsObject() || !usage.IsObject()) return;
  const TokenFigures own = coworkUsageFigures(own_doc.Root());
  const TokenFigures by = coworkUsageFigures(usage);
  bool raised = false;
  const TokenFigures merged{.input = coworkRaise(own.input, by.input, &raised),
                            .output = coworkRaise(own.output, by.output, &raised),
                            .cache_creation = coworkRaise(own.cache_creation, by.cache_creation, &raised),
                            .cache_read = coworkRaise(own.cache_read, by.cache_read, &raised)};
  if (raised) m->token_usage = ClaudeUsageJSON(merged);
}

void applyCoworkResultUsage(const std::vector<CoworkEntry>& results, std::vector<ParsedMessage>* messages) {
  JsonDoc doc;
  for (const CoworkEntry& e : results) {
    ParsedMessage* target = lastAssistantBefore(messages, e.timestamp);
    if (target == nullptr || !doc.Parse(e.line)) continue;
    const JsonValue usage = doc.Root().Member("usage");
    if (usage.Exists()) applyUsageToMessage(usage, target);
  }
}

}  // namespace

base::Result<std::optional<ParseResult>> ParseCoworkSession(const std::string& path, std::string_view project,
                                                            std::string_view machine) {
  TW_ASSIGN_OR_RETURN(FileInfo file, StatSessionFile(path));
  const std::string session_dir = base::DirName(path);
  base::Result<CoworkMetadata> metadata = readCoworkMetadata(session_dir + ".json");
  if (!metadata.ok()) return base::Wrapf(metadata.status(), "read cowork metadata for {}", path);
  TW_ASSIGN_OR_RETURN(SessionFile opened, OpenSessionFile(path, /*missing_ok=*/false));

  std::vector<CoworkEntry> users, assistants, results, summaries;
  std::string session_model;
  {
    LineReader reader(opened.fd.get());
    JsonDoc doc;
    std::string_view line;
    int64_t order = 0;
    while (reader.Next(&line)) {
      if (!doc.Parse(line)) continue;
      const JsonValue root = doc.Root();
      const std::string_view type = root.Member("type").Str();
      CoworkEntry e{std::string(), ParseTimestamp(root.Member("_audit_timestamp").Str()), order++,
                    std::string()};
      std::vector<CoworkEntry>* list = nullptr;
      if (type == "user") {
        list = &users;
      } else if (type == "assistant") {
        list = &assistants;
        e.message_id = std::string(root.Get("message.id").Str());
      } else if (type == "result") {
        list = &results;
      } else if (type == "tool_use_summary") {
        list = &summaries;
      } else if (type == "system" && session_model.empty()) {
        session_model = std::string(root.Member("model").Str());
      }
      if (list == nullptr) continue;
      e.line = std::string(line);
      list->push_back(std::move(e));
    }
    if (!reader.error().ok()) return base::Wrapf(reader.error(), "reading {}", path);
  }

  std::vector<ParsedMessage> messages =
      mergeCoworkMessages(std::move(users), collapseCoworkAssistants(std::move(assistants)));
  if (messages.empty()) return std::optional<ParseResult>();

  const std::string& model = session_model.empty() ? metadata->model : session_model;
  if (!model.empty()) {
    for (ParsedMessage& m : messages) {
      if (m.role == kRoleAssistant && m.model.empty()) m.model = model;
    }
  }
  applyCoworkToolResults(summaries, &messages);
  applyCoworkResultUsage(results, &messages);

  ParseResult r;
  ParsedSession& s = r.session;
  std::string raw_id(StripLocalPrefix(metadata->session_id));
  if (raw_id.empty()) raw_id = std::string(StripLocalPrefix(base::BaseName(session_dir)));
  s.id = "cowork:" + raw_id;
  s.project = ProjectFromHintOrCwd(project, metadata->cwd);
  s.machine = std::string(machine);
  s.agent = "cowork";
  s.cwd = metadata->cwd;
  s.display_name = metadata->title;
  for (const ParsedMessage& m : messages) {
    if (m.role != kRoleUser || base::TrimSpace(m.content).empty()) continue;
    if (s.user_message_count++ == 0) s.first_message = FirstMessagePreview(m.content);
  }
  s.message_count = static_cast<int64_t>(messages.size());
  s.started_at = coworkTime(metadata->created_at);
  s.ended_at = coworkTime(metadata->last_activity_at);
  s.file = std::move(file);
  SumMessageTokens(messages, &s);
  r.messages = std::move(messages);
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace tarnwick::parser
