// The per-session figures that the analytics reports would otherwise gather
// from every message and tool call of a window: message counts by kind, the
// message times, the velocity samples, the signals' judgement apart from the
// clock, the token rows of the assistant messages, and what the reports over
// tool calls read from the calls (categories, shell commands, paths, web
// fetches and searches, skills, risky commands, sensitive files). They depend only on
// the session's rows in `messages`, `tool_calls` and `tool_result_events`
// (never on its `sessions` row, which the reports read themselves), and are
// kept in `session_facts`, one row per session.
//
// How the table stays right:
//   - Triggers delete a session's row whenever one of its messages, tool
//     calls or result events is inserted, updated or deleted, so a stored row
//     is never older than the rows it was made from. (The batched writer
//     suspends the insert triggers inside its own transaction and writes the
//     rows of its sessions itself.)
//   - A write of a whole session (the batched writer's new sessions,
//     WriteSessionWithMessages, ReplaceSessionMessages) stores the figures of
//     the messages it wrote, in the same transaction; an append or a partial
//     replacement leaves the row missing until RefreshSessionFacts reads the
//     session's rows again (the sync engine calls it after its incremental
//     writes; the carry-over of a rebuilt file and every open of the index do
//     it for every session that lacks a current row).
//   - A report that finds no current row for a session computes the same
//     figures from the session's rows itself.
// A row whose version differs from kSessionFactsVersion counts as missing:
// any change to the rules these figures follow (the signals' failure and
// give-up tests, the usage counters, the velocity limits) must raise it.
#ifndef TARNWICK_INTERNAL_DB_ANALYTICS_SESSION_FACTS_H_
#define TARNWICK_INTERNAL_DB_ANALYTICS_SESSION_FACTS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/analytics/usage_keys.h"
#include "internal/db/records.h"
#include "internal/db/sql/sqlite.h"

namespace tarnwick::db {

// 3: the shell commands counted are stored with their credentials masked.
inline constexpr int64_t kSessionFactsVersion = 3;

// The table and the triggers that invalidate its rows.
extern const std::string_view kSessionFactsSchema;
// Creates the table and its triggers; a table of another layout (columns
// added or renamed since) is dropped and made again, empty.
base::Status EnsureSessionFactsTable(sql::Conn& conn);
// The names of the insert triggers, which the batched writer drops and
// creates again inside its transaction.
extern const std::string_view kSessionFactsInsertTriggerNames[3];

// The signals' judgement of a session apart from its `sessions` row and the
// clock (see BuildSignalRowFromFigures).
struct SignalFigures {
  int64_t loaded = 0;                     // message rows
  std::optional<int64_t> latest_ns = {};  // the latest message time that parses
  std::string last_role = {};             // of the last non-system user or assistant message
  bool gives_up = false;                  // the last non-system assistant message gives up
  std::string model = {};                 // the first non-empty model
  bool any_context = false;               // some message reports its context size
  int64_t compactions = 0;
  int64_t mid_task_compactions = 0;
  int64_t failures = 0, retries = 0, edit_churn = 0, consecutive_failure_max = 0;
  int64_t final_failure_streak = 0;
  bool has_calls = false;  // a call whose message is stored

  bool operator==(const SignalFigures&) const = default;
};

// One session's share of the velocity report (see VelocityBuilder).
struct VelocityFigures {
  int64_t messages = 0;
  std::vector<double> turn_cycles = {};
  std::optional<double> first_response = {};
  double active_sec = 0;
  int64_t assistant_chars = 0;

  bool operator==(const VelocityFigures&) const = default;
};

// One assistant message with a model, as token economics counts it.
struct TokenFigureRow {
  std::optional<ResponseKey> key = {};
  uint32_t model = 0;  // index into TokenFigures::models
  int32_t output = 0, input = 0, cache_read = 0, cache_creation = 0;
  int32_t cache_creation_1h = 0;  // of cache_creation, the writes kept for one hour
  bool has_input = false, has_output = false;

  bool operator==(const TokenFigureRow&) const = default;
};

struct TokenFigures {
  std::vector<std::string> models = {};       // in order of first sight
  std::vector<TokenFigureRow> rows = {};      // in ordinal order
  std::vector<int64_t> assistant_calls = {};  // per model: calls of its assistant messages
  // Calls of the session's other messages that name a model, by model (in
  // order of first sight); they count for a model only where an assistant
  // message of the window has it.
  std::vector<std::pair<std::string, int64_t>> other_calls = {};

  bool operator==(const TokenFigures&) const = default;
};

// What the reports over the tool calls of a window (tools, investigation
// ratio, shell patterns, file hotspots, security, governance) take from
// each session's calls, every row of `tool_calls` of the session counted,
// the texts read from the calls' inputs by SQLite's own JSON functions as
// those reports read them. Lists are in order of first sight.
struct CallFigures {
  // Calls per category (as stored, "" included).
  std::vector<std::pair<std::string, int64_t>> categories = {};
  // Shell calls (category "Bash") with a command: per first line cut to 80
  // bytes (normalizeCommand) and kind (categorizeBash).
  struct BashCommand {
    std::string command, kind;
    int64_t count = 0;
    bool operator==(const BashCommand&) const = default;
  };
  std::vector<BashCommand> bash = {};
  // Read, Edit and Write calls with a path: reads (Read) and edits (the
  // others) per path.
  struct PathUse {
    std::string path;
    int64_t reads = 0, edits = 0;
    bool operator==(const PathUse&) const = default;
  };
  std::vector<PathUse> paths = {};
  // Web tools' calls with an input: the fetches' domains, and the
  // searches' queries cut to 100 bytes, each with its count.
  std::vector<std::pair<std::string, int64_t>> domains = {}, queries = {};
  // Calls with a skill name: per name.
  std::vector<std::pair<std::string, int64_t>> skills = {};
  // Governance: the shell commands that are risky (risk category, whole
  // command) and the file accesses that are sensitive (tool, kind, whole
  // path), in call order.
  struct Risky {
    std::string category, command;
    bool operator==(const Risky&) const = default;
  };
  struct Sensitive {
    std::string tool, kind, path;
    bool operator==(const Sensitive&) const = default;
  };
  std::vector<Risky> risky = {};
  std::vector<Sensitive> sensitive = {};

  bool operator==(const CallFigures&) const = default;
};

// The usage rows of a session as the usage reports read them: its messages
// with usage (token_usage != '' AND model != '' AND model != '<synthetic>'),
// in ordinal order.
struct UsageFigureRow {
  int64_t ordinal = 0;
  // The message's own time when it has one (not '' or NULL): its text in
  // UsageFigures::texts, and its instant when the text parses. A row
  // without one is dated by its session's start.
  bool has_time = false, has_time_ns = false;
  uint32_t time_at = 0, time_len = 0;
  int64_t time_ns = 0;
  uint32_t model = 0;  // index into UsageFigures::models
  int64_t input = 0, output = 0, cache_creation = 0, cache_read = 0;
  int64_t cache_creation_1h = 0;  // of cache_creation, the writes kept for one hour
  std::optional<ResponseKey> key = {};

  bool operator==(const UsageFigureRow&) const = default;
};

struct UsageFigures {
  std::vector<std::string> models = {};  // in order of first sight
  std::vector<UsageFigureRow> rows = {};
  std::string texts = {};  // the rows' time texts, one after the other

  std::string_view time(const UsageFigureRow& r) const {
    return std::string_view(texts).substr(r.time_at, r.time_len);
  }
  // The earliest and latest own times (byte order), and the rows without one.
  std::optional<std::string> first_time() const;
  std::optional<std::string> last_time() const;
  int64_t timeless() const;

  bool operator==(const UsageFigures&) const = default;
};

// A stored usage part decoded in place: the models and the time texts are
// views of the blob, which must outlive it. A view kept across calls keeps
// the capacity of its rows.
struct UsageFiguresView {
  std::vector<std::string_view> models;
  std::string_view texts;
  std::vector<UsageFigureRow> rows;

  std::string_view time(const UsageFigureRow& r) const { return texts.substr(r.time_at, r.time_len); }
};

// Decodes the blob of the usage part (EncodeFactsPart's kUsage) into *out;
// false, *out then unspecified, where DecodeFactsPart would fail.
bool DecodeUsageFiguresView(std::string_view data, UsageFiguresView* out);

struct SessionFacts {
  // Message rows, and of them: users' (not system), assistants', with
  // thinking, assistants' that use tools.
  int64_t messages = 0, user_messages = 0, assistant_messages = 0, thinking_messages = 0,
          tool_using_assistant = 0;
  int64_t tool_calls = 0;  // rows of tool_calls of the session
  SignalFigures signals = {};
  VelocityFigures velocity = {};
  // Unix seconds of the messages whose time is set and parses, ascending.
  std::vector<int64_t> message_seconds = {};
  TokenFigures tokens = {};
  CallFigures calls = {};
  UsageFigures usage = {};

  bool operator==(const SessionFacts&) const = default;
};

// The parts a report reads; each is a column of its own.
enum class FactsPart { kCore, kVelocity, kTimes, kTokens, kCalls, kUsage };

// ---- Building ----

// One message as the figures read it.
struct FactsMessage {
  int64_t ordinal = 0;
  std::string_view role, timestamp;
  int64_t has_thinking = 0, has_tool_use = 0, is_system = 0;
  int64_t content_length = 0;
  std::string_view model, token_usage;
  int64_t context_tokens = 0;
  bool has_context_tokens = false;
  int64_t output_tokens = 0;
  bool has_output_tokens = false;
  std::string_view message_id, request_id;
};

// One tool call whose message is stored, in session order (message ordinal,
// then position in the message).
struct FactsCall {
  int64_t ordinal = 0, call_index = 0;
  std::string_view tool_name, category, input_json;
  // The first 4000 characters of the result of a shell, edit or write call
  // (SQLite's substr), else empty.
  std::string_view result_prefix;
  bool failed_event = false;  // a result event 'errored' or 'cancelled'
};

// One row of `tool_calls` of the session, in id order, with the texts the
// call reports read from its input (see CallInputTexts).
struct FactsCallRow {
  std::string_view tool_name = {}, category = {};
  std::optional<std::string_view> skill_name = {};  // NULL when absent
  bool has_input = false;                      // input_json IS NOT NULL
  // CASE WHEN json_valid(input_json) THEN COALESCE(json_extract(input_json,
  // '$.command'), json_extract(input_json, '$.cmd')) END, and the same of
  // file_path and path, of url, and COALESCE(NULLIF(<query>, ''),
  // <search_term>); nullopt for NULL. Filled only where a report reads them.
  std::optional<std::string> command = {}, path = {}, url = {}, query = {};
};

// The input texts of a call as the call reports read them, evaluated by
// SQLite on `conn` (any connection: the values are bound); only for calls
// whose category or tool a report reads them for.
base::Status CallInputTexts(sql::Conn& conn, std::optional<std::string_view> input_json, FactsCallRow* row);

// Builds one session's figures from its messages in ordinal order, the text
// of its last non-system assistant message, its calls in session order and
// every row of its tool calls.
class SessionFactsBuilder {
 public:
  explicit SessionFactsBuilder(std::span<const FactsMessage> messages);
  // The position of the last non-system assistant message, whose text
  // SetLastAssistantContent wants.
  std::optional<size_t> last_assistant() const { return last_assistant_; }
  void SetLastAssistantContent(std::string_view content);
  SessionFacts Finish(std::span<const FactsCall> calls, std::span<const FactsCallRow> call_rows);

 private:
  std::span<const FactsMessage> messages_;
  std::optional<size_t> last_assistant_;
  bool gives_up_ = false;
};

// The figures of one session's messages as they are about to be written
// (all of one session; any order: they are taken by ordinal). The input
// texts of the calls are read by SQLite on a connection of this thread's
// own (in memory).
base::Result<SessionFacts> SessionFactsOfMessages(const std::vector<Message>& messages);

// The figures from the session's stored rows.
base::Result<SessionFacts> ReadSessionFacts(sql::Conn& conn, std::string_view session_id);

// ---- Storing and loading ----

// Writes the row of `session_id` (its session row must exist).
base::Status StoreSessionFactsStep(sql::Conn& conn, std::string_view session_id, const SessionFacts& facts);
// Reads the stored rows again and writes the figures; nothing for a session
// that no longer exists.
base::Status RefreshSessionFactsStep(sql::Conn& conn, std::string_view session_id);
// Fills the row of every session the reports read (one with messages:
// every analytics report asks for message_count > 0) that lacks a current
// one, in transactions of a few hundred sessions; returns how many were
// written. Runs under the caller's write token.
base::Result<int64_t> FillMissingSessionFactsLocked(sql::Conn& conn);

// The `part` (with the core) of each session of `ids` (a chunk of at most
// a few hundred), from its stored row or, without a current one, from its
// rows; `use` is called once per id, in the order of `ids`, and may move
// what it keeps out of the figures.
base::Status ForEachSessionFacts(sql::Conn& conn, std::span<const std::string> ids, FactsPart part,
                                 const std::function<void(size_t index, SessionFacts&)>& use);

// The same figures for any number of sessions, into (*out)[i] for ids[i]:
// the stored rows are read on `conn` a chunk at a time and decoded on up to
// `threads` threads; the sessions without a current row (or whose row does
// not decode) are then read from their rows on `conn`, in the order of ids.
base::Status ReadSessionFactsOf(sql::Conn& conn, std::span<const std::string> ids, FactsPart part,
                                int threads, std::vector<SessionFacts>* out);

// The blob encodings of the parts (exposed for the tests).
std::string EncodeFactsPart(const SessionFacts& f, FactsPart part);
bool DecodeFactsPart(std::string_view data, FactsPart part, SessionFacts* f);

// The first `chars` characters of `s` as SQLite's substr counts them: a byte
// from 0xC0 up begins a character together with the continuation bytes
// (0x80-0xBF) after it; every other byte is a character of its own.
std::string_view SqliteSubstrPrefix(std::string_view s, size_t chars);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_ANALYTICS_SESSION_FACTS_H_
