// The tools' names, descriptions and records. The description texts are
// what agents read to choose a tool and fill its arguments.
#include <string_view>
#include <vector>

#include "internal/mcp/tools.h"

namespace tarnwick::mcp {

namespace {

// Names for Property's `required` field, so that the tables below do not show bare booleans.
constexpr bool kReq = true;
constexpr bool kOpt = false;

// Used by search_sessions; search_content words its own version around matches. Property keeps
// only a view of its description, so these texts must outlive the records, as string literals do.
constexpr std::string_view kIncludeActive =
    "Include sessions active in the last 10 minutes. Default false: the conversation you are in right now is "
    "also recorded, so without this exclusion you would find yourself.";
// Shared by list_sessions and search_content, so an edit changes the published input schema of
// both tools.
constexpr std::string_view kDateFrom = "Only sessions on or after this date (YYYY-MM-DD).";
constexpr std::string_view kDateTo = "Only sessions on or before this date (YYYY-MM-DD).";
// Also shared by list_sessions and search_content.
constexpr std::string_view kIncludeAutomated = "Include automated (non-interactive) sessions.";

// Defaults and maxima appear only in the descriptions, because a Kind carries no bounds: a limit
// of 31 still fits this record. An integer cursor is held to the int64 range, so
// 18446744073709551615 is refused by Validate.
const Record kSearchSessionsIn{{
    {"query", Kind::kString, kReq,
     "Search terms across all agent sessions. Multi-word queries are matched as an exact phrase; wrap the "
     "query "
     "in double quotes yourself for the same effect, or use a single word for a looser match."},
    {"project", Kind::kString, kOpt, "Restrict to one project (repo/directory name)."},
    {"sort", Kind::kString, kOpt, "relevance (default) or recency."},
    {"limit", Kind::kInteger, kOpt, "Max results, default 10, max 30."},
    {"cursor", Kind::kInteger, kOpt, "Pagination cursor from a previous next_cursor."},
    {"include_active", Kind::kBoolean, kOpt, kIncludeActive},
}};

// No key is required, so {} is a valid call. The cursor is a string here, unlike the integer
// cursors of the two search tools, and has to keep the kind of next_cursor in kListSessionsOut.
// Dates and timestamps are checked only for being strings, so "yesterday" passes Validate.
const Record kListSessionsIn{{
    {"project", Kind::kString, kOpt, "Filter by project name."},
    {"agent", Kind::kString, kOpt, "Filter by agent (e.g. claude, codex, gemini, opencode)."},
    {"machine", Kind::kString, kOpt, "Filter by machine name."},
    {"date_from", Kind::kString, kOpt, kDateFrom},
    {"date_to", Kind::kString, kOpt, kDateTo},
    {"active_since", Kind::kString, kOpt, "Only sessions active since this RFC3339 timestamp."},
    {"include_one_shot", Kind::kBoolean, kOpt,
     "Include one-shot sessions (a single user message with no follow-up)."},
    {"include_automated", Kind::kBoolean, kOpt, kIncludeAutomated},
    {"limit", Kind::kInteger, kOpt, "Max results, default 20, max 100."},
    {"cursor", Kind::kString, kOpt, "Pagination cursor from a previous next_cursor."},
}};

// An empty session_id satisfies this record, since kString sets no minimum length.
const Record kSessionOverviewIn{{
    {"session_id", Kind::kString, kReq, "The session to summarize."},
}};

// `from` is nullable so that a caller can send null as well as leave the key out, while 0 remains
// a real ordinal. `roles` also accepts null, but a list such as ["user", 3] fails with a message
// naming roles[1].
const Record kGetMessagesIn{{
    {"session_id", Kind::kString, kReq, "The session to read."},
    {"from", Kind::kNullableInteger, kOpt,
     "Ordinal to start from (e.g. match_ordinal from search_sessions). Ordinal 0 is a valid anchor (the "
     "first "
     "message)."},
    {"direction", Kind::kString, kOpt, "asc (default, oldest first) or desc (newest first)."},
    {"limit", Kind::kInteger, kOpt,
     "Max messages scanned, default 20, max 100. System/tool messages are filtered after this limit, so a "
     "page "
     "can return fewer; use next_from to continue."},
    {"roles", Kind::kStringList, kOpt,
     "Roles to include, e.g. tool. Default: user and assistant only. System messages are always excluded."},
    {"max_chars_per_message", Kind::kInteger, kOpt,
     "Truncate each message to this many characters, default 2000, max 20000."},
}};

// The allowed values of `mode` and `sources` are given in prose only; Validate accepts any string
// there. `cursor` must stay an integer like next_cursor in kSearchContentOut, because callers send
// that value back.
const Record kSearchContentIn{{
    {"pattern", Kind::kString, kReq,
     "Exact substring or regex to find across message text and tool inputs/results."},
    {"mode", Kind::kString, kOpt, "substring (default) or regex."},
    {"sources", Kind::kStringList, kOpt, "Subset of messages, tool_input, tool_result. Default: all three."},
    {"project", Kind::kString, kOpt, "Restrict to one project."},
    {"date_from", Kind::kString, kOpt, kDateFrom},
    {"date_to", Kind::kString, kOpt, kDateTo},
    {"include_one_shot", Kind::kBoolean, kOpt,
     "Include one-shot sessions (a single user message with no follow-up). Default false, matching "
     "list_sessions."},
    {"include_automated", Kind::kBoolean, kOpt, kIncludeAutomated},
    {"limit", Kind::kInteger, kOpt, "Max matches, default 50, max 500."},
    {"cursor", Kind::kInteger, kOpt, "Pagination cursor from a previous next_cursor."},
    {"include_active", Kind::kBoolean, kOpt,
     "Include matches from sessions active in the last 10 minutes. Default false: the conversation you are "
     "in "
     "right now is also recorded, so without this exclusion you would find yourself."},
}};

// Every key is optional, so {} is accepted. `from` is a date string here, whereas in get_messages
// it is an ordinal.
const Record kUsageSummaryIn{{
    {"from", Kind::kString, kOpt, "Range start date (YYYY-MM-DD)."},
    {"to", Kind::kString, kOpt, "Range end date (YYYY-MM-DD)."},
    {"project", Kind::kString, kOpt, "Filter by project."},
    {"agent", Kind::kString, kOpt, "Filter by agent."},
}};

// ---- outputs ----

const Record kSessionHit{{
    {"session_id", Kind::kString, kReq},
    {"project", Kind::kString, kOpt},
    {"agent", Kind::kString, kReq},
    {"name", Kind::kString, kReq},
    {"ended_at", Kind::kString, kReq},
    {"snippet", Kind::kString, kReq},
    {"match_ordinal", Kind::kInteger, kReq},
}};

// The {} fills the description so that the record pointer lands in Property's last field.
// next_cursor is optional, which lets a final page leave it out. As the schema forbids additional
// properties, a key added to the tool's output has to be listed here too.
const Record kSearchSessionsOut{{
    {"results", Kind::kObjectList, kReq, {}, &kSessionHit},
    {"next_cursor", Kind::kInteger, kOpt},
    {"excluded_active", Kind::kInteger, kOpt},
    {"notice", Kind::kString, kOpt,
     "How the query was read where it was not taken as typed, e.g. a lone AND searched as a word."},
}};

// Used both for the rows of list_sessions and for the `session` of get_session_overview, so a
// change here alters two published output schemas. A key that one of them may lack has to be kOpt.
const Record kSessionRow{{
    {"session_id", Kind::kString, kReq},
    {"project", Kind::kString, kOpt},
    {"machine", Kind::kString, kOpt},
    {"agent", Kind::kString, kReq},
    {"name", Kind::kString, kReq},
    {"started_at", Kind::kString, kReq},
    {"ended_at", Kind::kString, kReq},
    {"message_count", Kind::kInteger, kReq},
    {"user_message_count", Kind::kInteger, kReq},
    {"output_tokens", Kind::kInteger, kOpt},
    {"termination_status", Kind::kString, kOpt},
}};

// `sessions` must be present but may be null or empty, as kObjectList accepts both. next_cursor is
// a string to match the input's cursor.
const Record kListSessionsOut{{
    {"sessions", Kind::kObjectList, kReq, {}, &kSessionRow},
    {"total", Kind::kInteger, kReq},
    {"next_cursor", Kind::kString, kOpt},
}};

// A narrower shape than kMessageOut: get_session_overview publishes no timestamp, model or length
// for its messages.
const Record kOverviewMessage{{
    {"ordinal", Kind::kInteger, kReq},
    {"role", Kind::kString, kReq},
    {"content", Kind::kString, kReq},
    {"truncated", Kind::kBoolean, kOpt},
}};

// `session` is a single nested record, so null does not fit it, while the list in last_messages
// may be null.
const Record kSessionOverviewOut{{
    {"session", Kind::kObject, kReq, {}, &kSessionRow},
    {"is_automated", Kind::kBoolean, kReq},
    {"first_message", Kind::kString, kReq},
    {"last_messages", Kind::kObjectList, kReq, {}, &kOverviewMessage},
}};

// The three required keys are those of kOverviewMessage; the rest may be left out message by
// message.
const Record kMessageOut{{
    {"ordinal", Kind::kInteger, kReq},
    {"role", Kind::kString, kReq},
    {"content", Kind::kString, kReq},
    {"timestamp", Kind::kString, kOpt},
    {"model", Kind::kString, kOpt},
    {"has_tool_use", Kind::kBoolean, kOpt},
    {"full_length", Kind::kInteger, kOpt},
    {"truncated", Kind::kBoolean, kOpt},
}};

// next_from is passed back as the input's `from`, so both must remain integers. `messages` can be
// empty while next_from is present, since filtering happens after the limit: a page of 20 scanned
// tool messages may return none.
const Record kGetMessagesOut{{
    {"messages", Kind::kObjectList, kReq, {}, &kMessageOut},
    {"filtered", Kind::kInteger, kOpt},
    {"next_from", Kind::kInteger, kOpt},
}};

// `location` is a plain string in the schema; its three values are known to readers only through
// the description. Together with session_id, `ordinal` gives the place to continue reading with
// get_messages.
const Record kContentMatch{{
    {"session_id", Kind::kString, kReq},
    {"project", Kind::kString, kOpt},
    {"agent", Kind::kString, kReq},
    {"location", Kind::kString, kReq,
     "Where the match occurred: one of message, tool_input, or tool_result."},
    {"role", Kind::kString, kOpt},
    {"ordinal", Kind::kInteger, kReq},
    {"timestamp", Kind::kString, kReq},
    {"snippet", Kind::kString, kReq},
}};

// next_cursor has to keep the integer kind of the input's cursor.
const Record kSearchContentOut{{
    {"matches", Kind::kObjectList, kReq, {}, &kContentMatch},
    {"next_cursor", Kind::kInteger, kOpt},
    {"excluded_active", Kind::kInteger, kOpt},
}};

// The daily usage report as the store gives it (camel-case keys).
const Record kModelBreakdown{{
    {"modelName", Kind::kString, kReq},
    {"inputTokens", Kind::kInteger, kReq},
    {"outputTokens", Kind::kInteger, kReq},
    {"cacheCreationTokens", Kind::kInteger, kReq},
    {"cacheReadTokens", Kind::kInteger, kReq},
    {"cost", Kind::kNumber, kReq},
}};

// Has the same figures as kModelBreakdown under a different leading key. The four token keys also
// recur in the agent, daily and totals records, so renaming one means editing five tables.
const Record kProjectBreakdown{{
    {"project", Kind::kString, kReq},
    {"inputTokens", Kind::kInteger, kReq},
    {"outputTokens", Kind::kInteger, kReq},
    {"cacheCreationTokens", Kind::kInteger, kReq},
    {"cacheReadTokens", Kind::kInteger, kReq},
    {"cost", Kind::kNumber, kReq},
}};

// `cost` is kNumber so that fractions fit; a whole value such as 3 fits as well. The token counts
// would be refused with a fraction.
const Record kAgentBreakdown{{
    {"agent", Kind::kString, kReq},
    {"inputTokens", Kind::kInteger, kReq},
    {"outputTokens", Kind::kInteger, kReq},
    {"cacheCreationTokens", Kind::kInteger, kReq},
    {"cacheReadTokens", Kind::kInteger, kReq},
    {"cost", Kind::kNumber, kReq},
}};

// A day's sum is called totalCost, while the breakdowns inside it use cost. modelsUsed must be
// present yet may be null, because `required` concerns presence and kStringList admits null. The
// three breakdown lists may be missing altogether.
const Record kDailyUsageEntry{{
    {"date", Kind::kString, kReq},
    {"inputTokens", Kind::kInteger, kReq},
    {"outputTokens", Kind::kInteger, kReq},
    {"cacheCreationTokens", Kind::kInteger, kReq},
    {"cacheReadTokens", Kind::kInteger, kReq},
    {"totalCost", Kind::kNumber, kReq},
    {"modelsUsed", Kind::kStringList, kReq},
    {"modelBreakdowns", Kind::kObjectList, kOpt, {}, &kModelBreakdown},
    {"projectBreakdowns", Kind::kObjectList, kOpt, {}, &kProjectBreakdown},
    {"agentBreakdowns", Kind::kObjectList, kOpt, {}, &kAgentBreakdown},
}};

// Repeats the daily token keys and totalCost, then adds two figures that exist only for the whole
// range.
const Record kUsageTotals{{
    {"inputTokens", Kind::kInteger, kReq},
    {"outputTokens", Kind::kInteger, kReq},
    {"cacheCreationTokens", Kind::kInteger, kReq},
    {"cacheReadTokens", Kind::kInteger, kReq},
    {"totalCost", Kind::kNumber, kReq},
    {"cacheSavings", Kind::kNumber, kReq},
    {"unpricedModels", Kind::kStringList, kOpt},
}};

// `totals` must be an object even when `daily` is empty or null.
const Record kUsageSummaryOut{{
    {"daily", Kind::kObjectList, kReq, {}, &kDailyUsageEntry},
    {"totals", Kind::kObject, kReq, {}, &kUsageTotals},
}};

}  // namespace

// The table is built on the first call, once even with several threads, and is not changed
// afterwards. It holds addresses of the records above, which are themselves filled during static
// initialization; code running before that has finished could follow a pointer to a record that is
// still empty.
const std::vector<ToolSpec>& ToolSpecs() {
  // Each entry gives name, description, input record and output record. Both records share one
  // type, so swapping the last two would still compile and publish the wrong schemas.
  static const std::vector<ToolSpec> specs = {
      {"search_sessions",
       "Full-text search across all recorded AI agent sessions (Claude Code, Codex, Copilot CLI, Gemini CLI, "
       "OpenCode, Amp, and others) from every project and machine. Returns ranked snippets with a "
       "match_ordinal "
       "usable with get_messages to read the surrounding conversation. Use this to answer questions like "
       "'have I "
       "solved this before?' or to find prior work on a topic. Sessions active in the last 10 minutes "
       "(including "
       "the current conversation) are excluded unless include_active is set.",
       &kSearchSessionsIn, &kSearchSessionsOut},
      {"list_sessions",
       "List recorded agent sessions with filters (project, agent, machine, date range). Returns compact "
       "metadata "
       "rows, newest first. Use search_sessions instead when looking for specific content.",
       &kListSessionsIn, &kListSessionsOut},
      {"get_session_overview",
       "Cheap summary of one session: metadata, the opening user message, and the last few conversation "
       "messages. Call this before get_messages to decide whether a session is relevant.",
       &kSessionOverviewIn, &kSessionOverviewOut},
      {"get_messages",
       "Read a slice of one session's transcript, paginated by message ordinal. Defaults return only user "
       "and "
       "assistant messages, each truncated to 2000 characters; truncated messages are flagged so you can "
       "re-fetch with a higher max_chars_per_message.",
       &kGetMessagesIn, &kGetMessagesOut},
      {"search_content",
       "Exact substring or regex search over raw session text, including tool inputs and results. Slower but "
       "more precise than search_sessions; use it for error messages, identifiers, or code fragments. "
       "Matches "
       "from the last 10 minutes (including the current conversation) are excluded unless include_active is "
       "set.",
       &kSearchContentIn, &kSearchContentOut},
      {"get_usage_summary",
       "Aggregate token usage and cost across all agents: totals plus per-day breakdown, filterable by "
       "project, "
       "agent, and date range.",
       &kUsageSummaryIn, &kUsageSummaryOut},
  };
  return specs;
}

const ToolSpec* FindTool(std::string_view name) {
  // Bound by reference because the address is returned: it must point into the static table, where
  // it stays valid after the call, and not at a loop copy.
  for (const ToolSpec& spec : ToolSpecs()) {
    if (spec.name == name) return &spec;
  }
  // Names are compared exactly, so "Search_Sessions" ends up here; callers have to test for null
  // before using the result.
  return nullptr;
}

}  // namespace tarnwick::mcp
