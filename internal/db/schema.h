// The schema of `sessions.db`, as scripts the open runs on every start.
// Every statement is idempotent (IF NOT EXISTS, INSERT OR IGNORE).
// Internal to the package.
#ifndef TARNWICK_INTERNAL_DB_SCHEMA_H_
#define TARNWICK_INTERNAL_DB_SCHEMA_H_

#include <string>
#include <string_view>

namespace tarnwick::db::schema {

// Tables, counters, indexes and the counter triggers.
extern const std::string_view kSchemaScript;
// The external-content full-text table over messages.content and the three
// triggers that keep it in step: kFtsTable then kFtsTriggers.
extern const std::string_view kFtsScript;
extern const std::string_view kFtsTable;
extern const std::string_view kFtsTriggers;
// Refills the full-text table from `messages`.
extern const std::string_view kFtsRebuild;

// The definitions the column migrations re-create when absent.
extern const std::string_view kCreatePgDeletionQueue;
extern const std::string_view kCreateParserDisplayNames;

// Each session's number of tool calls, kept beside `tool_calls` by
// triggers, so that a list reads one small row per session instead of
// counting its calls in idx_tool_calls_session: a page of that index per
// session, most of a cold first page's reads. A session without calls has
// no row. The table, its three triggers (kToolCallCountInsertTrigger is the
// one a session batch suspends: it writes each entry's count itself) and
// the statement that fills the table from the calls.
extern const std::string_view kCreateToolCallCounts;
extern const std::string_view kToolCallCountObjects[4];
extern const std::string_view kToolCallCountInsertTrigger;
extern const std::string_view kFillToolCallCounts;

// The sessions' small columns, without the texts that fill most of the
// table's pages, for the reads that go through every session: the sync's
// file facts (LoadStoredFileFacts), the index-wide figures (GetStats) and
// the ordering keys of a list's first page (ListSessions), from a third of
// the pages. Its condition holds for every row and is one no other query
// states, so the planner takes the index only for the reads that name it;
// every other query reads the table as before, in the same order.
extern const std::string_view kCreateSessionsScanIndex;
extern const std::string_view kSessionsScanCondition;

}  // namespace tarnwick::db::schema

#endif  // TARNWICK_INTERNAL_DB_SCHEMA_H_
