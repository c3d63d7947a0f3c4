// The small index behind the analytics golden files, written through the
// store's own writes. Every figure of testdata/analytics/*.json can be
// recomputed by hand from the table below.
//
// Twelve sessions, three agents (claude, codex, gemini), four projects
// (alpha, beta, gamma, delta), all on machine "laptop". Where each session
// falls (local start date; "-" = not counted):
//
//   id   agent  project  start (UTC)           UTC    Tokyo  New York  why it matters
//   s01  claude alpha    2024-03-01 14:30      03-01  03-01  03-01     23:30 in Tokyo
//   s02  claude alpha    2024-03-01 15:30      03-01  03-02  03-01     00:30 in Tokyo
//   s03  codex  beta     2024-03-02 04:30      03-02  03-02  03-01     23:30 in New York; tools
//   s04  codex  beta     2024-03-02 05:30      03-02  03-02  03-02     00:30 in New York
//   s05  gemini gamma    2024-03-10 06:30      03-10  03-10  03-10     a Sunday; New York's DST change
//   s06  claude alpha    2024-03-05 10:00      -      -      -         sub-agent
//   s07  claude delta    2024-03-05 11:00      -      -      -         in the trash
//   s08  codex  delta    2024-03-06 22:10      03-06  03-07  03-06     automated one-shot (kept)
//   s09  gemini delta    2024-03-07 09:00      -      -      -         one-shot, not automated
//   s10  gemini gamma    2024-03-12 22:00      03-12  03-13  03-12     messages without timestamps
//   s11  claude delta    2024-03-15 22:00      03-15  03-16  03-15     system messages; odd time text
//   s12  gemini gamma    2024-04-01 05:00      04-01  04-01  04-01     inside the SQL window only
//
// The one-shot filter is on in every golden filter (the routes' default), so
// s09 drops out and s08 stays (automated sessions are kept by it).
//
// Message flags: T = has_tool_use, K = has_thinking, S = is_system. "ctx" is
// the reported context size (0 = none reported). Calls are listed under
// their message in stored order; "event" is a result event's status.
#ifndef TARNWICK_INTERNAL_DB_ANALYTICS_ANALYTICS_TEST_FIXTURE_H_
#define TARNWICK_INTERNAL_DB_ANALYTICS_ANALYTICS_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/db/db.h"

namespace tarnwick::db::testing {

// The table fills these by position and all six are strings, so swapping two of them still
// compiles. Keep the order, or change every row with it. An empty event means that the call has no
// result event.
struct FixtureCall {
  std::string tool, category, input, result, skill, event;
};

struct FixtureMessage {
  // ts is stored as written, so it may be empty (s10) or not in the usual form (s11 has
  // "2024-03-15 22:03:00"). flags may hold several letters in any order.
  std::string role, ts, flags;
  int64_t ctx = 0;
  std::string model, content;
  // The default lets a message without calls leave the list out of its row.
  std::vector<FixtureCall> calls = {};
};

// One session as the table writes it, again filled by position. The writer turns empty text and
// nullopt into fields that are not set, so a row can describe a session that lacks a value.
struct FixtureSession {
  std::string id, agent, project, started, ended;
  // Both counts are stated, not derived from the messages, so they may differ: s10 states 5
  // messages and stores 3, and s12 states 2 user messages and stores 1.
  int64_t message_count = 0, user_message_count = 0;
  // nullopt means not reported, which is not the same as 0: the writer then leaves the matching
  // has_ flag alone.
  std::optional<int64_t> output_tokens, peak_context;
  // A relationship of "subagent" also makes the writer set a parent session.
  std::string termination, relationship, first_message;
  // A trashed session is written in full and soft-deleted afterwards.
  bool trashed = false;
  std::vector<FixtureMessage> messages;
};

// Built on the first call and kept until the program ends, so the returned reference stays valid
// and tests can share it. The golden files depend on these rows: changing a time, count or call
// here changes their figures.
inline const std::vector<FixtureSession>& AnalyticsFixture() {
  // s03 carries most of the tool and context cases. Its context grows from 50000 to 110000 tokens,
  // drops to 40000 in the sixth message and grows again, and the edits of one file before and
  // after give failures and repeats. s01 has one failing command, and s05 a cancelled call.
  static const std::vector<FixtureSession> sessions = {
      {"s01",
       "claude",
       "alpha",
       "2024-03-01T14:30:00Z",
       "2024-03-01T14:50:00Z",
       4,
       2,
       300,
       1500,
       "",
       "",
       "fix the build",
       false,
       {
           {"user", "2024-03-01T14:30:00Z", "", 0, "", "fix the build"},
           {"assistant",
            "2024-03-01T14:31:00Z",
            "T",
            1000,
            "claude-sonnet-4-5",
            "Running make.",
            {{"Bash", "Bash", R"({"command":"make"})", "make: *** [all] Error 2\nexit status 2", "", ""}}},
           {"user", "2024-03-01T14:40:00Z", "", 0, "", "try again"},
           {"assistant", "2024-03-01T14:50:00Z", "", 1500, "claude-sonnet-4-5", "Fixed the build."},
       }},
      {"s02",
       "claude",
       "alpha",
       "2024-03-01T15:30:00Z",
       "2024-03-01T15:45:00Z",
       3,
       2,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "explain this",
       false,
       {
           {"user", "2024-03-01T15:30:00Z", "", 0, "", "explain this"},
           {"assistant", "2024-03-01T15:35:00Z", "K", 0, "", "Here you go."},
           {"user", "2024-03-01T15:45:00Z", "", 0, "", "thanks"},
       }},
      {"s03",
       "codex",
       "beta",
       "2024-03-02T04:30:00Z",
       "2024-03-02T05:10:00Z",
       11,
       2,
       2000,
       110000,
       "",
       "",
       "refactor the parser",
       false,
       {
           {"user", "2024-03-02T04:30:00Z", "", 0, "", "refactor the parser"},
           {"assistant",
            "2024-03-02T04:31:00Z",
            "T",
            50000,
            "gpt-4o-2024-08-06",
            "Looking.",
            {{"Read", "Read", R"({"file_path":"/r/a.go"})", "package a", "", ""},
             {"Grep", "Grep", R"({"pattern":"TODO"})", "a.go:3", "", ""}}},
           {"assistant",
            "2024-03-02T04:32:00Z",
            "T",
            90000,
            "gpt-4o-2024-08-06",
            "Testing.",
            {{"Bash", "Bash", R"({"command":"go test ./..."})", "ok  \tr 0.1s", "", ""}}},
           {"assistant",
            "2024-03-02T04:33:00Z",
            "T",
            100000,
            "gpt-4o-2024-08-06",
            "Again.",
            {{"Bash", "Bash", R"({"command":"go test ./..."})", "ok", "", ""}}},
           {"assistant",
            "2024-03-02T04:34:00Z",
            "T",
            110000,
            "gpt-4o-2024-08-06",
            "Again.",
            {{"Bash", "Bash", R"({"command":"go test ./..."})", "ok", "", ""}}},
           {"assistant", "2024-03-02T04:40:00Z", "", 40000, "gpt-4o-2024-08-06", "Context compacted."},
           {"assistant",
            "2024-03-02T04:41:00Z",
            "T",
            45000,
            "gpt-4o-2024-08-06",
            "Editing.",
            {{"Bash", "Bash", R"({"command":"go vet"})", "", "", ""},
             {"Edit", "Edit", R"({"file_path":"/r/a.go","old_string":"a","new_string":"b"})", "ok", "",
              "errored"}}},
           {"assistant",
            "2024-03-02T04:42:00Z",
            "T",
            50000,
            "gpt-4o-2024-08-06",
            "Editing.",
            {{"Read", "Read", R"({"file_path":"/r/a.go"})", "", "", ""},
             {"Edit", "Edit", R"({"file_path":"/r/a.go","old_string":"b","new_string":"c"})",
              "Edit FAILED: old_string not found", "", ""}}},
           {"assistant",
            "2024-03-02T04:43:00Z",
            "T",
            52000,
            "gpt-4o-2024-08-06",
            "Editing.",
            {{"Edit", "Edit", R"({"file_path":"/r/a.go","old_string":"c","new_string":"d"})", "", "", ""}}},
           {"user", "2024-03-02T05:00:00Z", "", 0, "", "why is it still failing?"},
           {"assistant", "2024-03-02T05:10:00Z", "", 55000, "gpt-4o-2024-08-06",
            "I'm unable to fix this without access to the CI logs."},
       }},
      {"s04",
       "codex",
       "beta",
       "2024-03-02T05:30:00Z",
       "2024-03-02T07:45:00Z",
       4,
       2,
       500,
       std::nullopt,
       "tool_call_pending",
       "",
       "add a file",
       false,
       {
           {"user", "2024-03-02T05:30:00Z", "", 0, "", "add a file"},
           {"assistant",
            "2024-03-02T05:35:00Z",
            "T",
            0,
            "",
            "Writing.",
            {{"Write", "Write", R"({"file_path":"/r/new.go","content":"package r"})", "File created", "", ""},
             {"Glob", "Glob", R"({"pattern":"**/*.go"})", "r/new.go", "", ""}}},
           {"user", "2024-03-02T07:40:00Z", "", 0, "", "deploy it"},
           {"assistant",
            "2024-03-02T07:45:00Z",
            "T",
            0,
            "",
            "Deploying.",
            {{"Skill", "Tool", R"({"skill":"deploy"})", "", "  deploy  ", ""}}},
       }},
      {"s05",
       "gemini",
       "gamma",
       "2024-03-10T06:30:00Z",
       "2024-03-10T07:30:00Z",
       4,
       2,
       std::nullopt,
       std::nullopt,
       "awaiting_user",
       "",
       "look around",
       false,
       {
           {"user", "2024-03-10T06:30:00Z", "", 0, "", "look around"},
           {"assistant",
            "2024-03-10T06:45:00Z",
            "T",
            0,
            "",
            "Exploring.",
            {{"Task", "Task", R"({"description":"explore"})", "", "", "cancelled"},
             {"mcp__search__query", "Other", R"({"q":"x"})", "found", "", ""}}},
           {"user", "2024-03-10T07:10:00Z", "", 0, "", "review it"},
           {"assistant",
            "2024-03-10T07:30:00Z",
            "T",
            0,
            "",
            "Ready for your review.",
            {{"Skill", "Tool", R"({"skill":"review:pr"})", "", "review:pr", ""}}},
       }},
      {"s06",
       "claude",
       "alpha",
       "2024-03-05T10:00:00Z",
       "2024-03-05T10:01:00Z",
       2,
       1,
       std::nullopt,
       std::nullopt,
       "",
       "subagent",
       "look into it",
       false,
       {
           {"user", "2024-03-05T10:00:00Z", "", 0, "", "look into it"},
           {"assistant",
            "2024-03-05T10:01:00Z",
            "T",
            0,
            "",
            "Looking.",
            {{"Bash", "Bash", R"({"command":"ls"})", "a b", "", ""}}},
       }},
      {"s07",
       "claude",
       "delta",
       "2024-03-05T11:00:00Z",
       "2024-03-05T11:02:00Z",
       3,
       2,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "deploy",
       true,
       {
           {"user", "2024-03-05T11:00:00Z", "", 0, "", "deploy"},
           {"assistant",
            "2024-03-05T11:01:00Z",
            "T",
            0,
            "",
            "Deploying.",
            {{"Skill", "Tool", R"({"skill":"deploy"})", "", "deploy", ""}}},
           {"user", "2024-03-05T11:02:00Z", "", 0, "", "thanks"},
       }},
      {"s08",
       "codex",
       "delta",
       "2024-03-06T22:10:00Z",
       "2024-03-06T22:12:00Z",
       2,
       1,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "You are a code reviewer. Check this diff.",
       false,
       {
           {"user", "2024-03-06T22:10:00Z", "", 0, "", "You are a code reviewer. Check this diff."},
           {"assistant", "2024-03-06T22:12:00Z", "", 0, "", "LGTM"},
       }},
      {"s09",
       "gemini",
       "delta",
       "2024-03-07T09:00:00Z",
       "2024-03-07T09:01:00Z",
       2,
       1,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "hi",
       false,
       {
           {"user", "2024-03-07T09:00:00Z", "", 0, "", "hi"},
           {"assistant", "2024-03-07T09:01:00Z", "", 0, "", "Hello!"},
       }},
      // Five messages counted by the parser, three stored, none dated.
      {"s10",
       "gemini",
       "gamma",
       "2024-03-12T22:00:00Z",
       "",
       5,
       2,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "ship it",
       false,
       {
           {"user", "", "", 0, "", "ship it"},
           {"assistant",
            "",
            "T",
            0,
            "",
            "Shipping.",
            {{"Skill", "Tool", R"({"skill":"deploy"})", "", "deploy", ""},
             {"Skill", "Tool", R"({"skill":""})", "", "   ", ""}}},
           {"user", "", "", 0, "", "and?"},
       }},
      {"s11",
       "claude",
       "delta",
       "2024-03-15T22:00:00Z",
       "2024-03-15T22:04:59Z",
       6,
       2,
       120,
       std::nullopt,
       "",
       "",
       "start",
       false,
       {
           {"user", "2024-03-15T22:00:00Z", "", 0, "", "start"},
           {"user", "2024-03-15T22:00:30Z", "S", 0, "",
            "This session is being continued from a previous one."},
           {"assistant", "2024-03-15T22:01:00Z", "K", 0, "", "Working on it."},
           {"user", "2024-03-15T22:02:00Z", "", 0, "", "ok"},
           {"assistant",
            "2024-03-15 22:03:00",
            "T",
            0,
            "",
            "All set.",
            {{"Skill", "Tool", R"({"skill":"plan"})", "", "plan", ""}}},
           {"assistant", "2024-03-15T22:04:59Z", "S", 0, "", "[system] context saved"},
       }},
      {"s12",
       "gemini",
       "gamma",
       "2024-04-01T05:00:00Z",
       "2024-04-01T05:10:00Z",
       2,
       2,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "april",
       false,
       {
           {"user", "2024-04-01T05:00:00Z", "", 0, "", "april"},
           {"assistant",
            "2024-04-01T05:10:00Z",
            "T",
            0,
            "",
            "Done.",
            {{"Bash", "Bash", R"({"command":"date"})", "Mon Apr  1", "", ""}}},
       }},
  };
  return sessions;
}

// Writes `sessions` into `db` as the sync engine would: the session row,
// then its messages with their calls and events; trashed sessions last.
inline void WriteFixtureSessions(DB& db, const std::vector<FixtureSession>& sessions) {
  // Returns void because ASSERT_TRUE leaves the function with a plain return. After a failed write
  // the remaining sessions are not written, yet the calling test goes on unless it checks for a
  // fatal failure.
  for (const FixtureSession& f : sessions) {
    Session s;
    s.id = f.id;
    s.agent = f.agent;
    s.project = f.project;
    s.machine = "laptop";
    s.first_message = f.first_message;
    s.started_at = f.started;
    // Left unset for an empty end, as in s10, so that the session has no end rather than an empty
    // one. The start is set in every case.
    if (!f.ended.empty()) s.ended_at = f.ended;
    s.message_count = f.message_count;
    s.user_message_count = f.user_message_count;
    s.relationship_type = f.relationship;
    // Any sub-agent is attached to s01. The fixture lists s01 first, so the parent's row is there
    // before s06 refers to it; a list of one's own with sub-agents should do the same.
    if (f.relationship == "subagent") s.parent_session_id = "s01";
    // The value and its flag are set together. Setting only the value would leave the session
    // marked as having reported no tokens.
    if (f.output_tokens) {
      s.total_output_tokens = *f.output_tokens;
      s.has_total_output_tokens = true;
    }
    // As with the output tokens: s02 has no peak at all, which the signals report treats
    // differently from a peak of 0.
    if (f.peak_context) {
      s.peak_context_tokens = *f.peak_context;
      s.has_peak_context_tokens = true;
    }
    // Empty text leaves the status unset. In the table only s04 and s05 carry one.
    if (!f.termination.empty()) s.termination_status = f.termination;
    // Made from the id, so sessions do not share a path. It is a name only; nothing here creates
    // the file.
    s.file_path = "/history/" + f.id + ".jsonl";
    // The session row goes in before its messages, which refer to it by id.
    base::Status st = db.UpsertSession(s);
    ASSERT_TRUE(st.ok()) << st.message();

    std::vector<Message> messages;
    // The position in the table becomes the ordinal, starting at 0 without gaps: the four messages
    // of s01 get 0 to 3. Inserting a message therefore renumbers those after it.
    for (size_t i = 0; i < f.messages.size(); ++i) {
      const FixtureMessage& fm = f.messages[i];
      Message m;
      m.session_id = f.id;
      m.ordinal = static_cast<int64_t>(i);
      m.role = fm.role;
      m.content = fm.content;
      // The length in bytes, not in characters; the two differ as soon as a text goes beyond
      // ASCII.
      m.content_length = static_cast<int64_t>(fm.content.size());
      m.timestamp = fm.ts;
      // Each flag is looked up on its own, so "TK" would set both tool use and thinking, and an
      // unknown letter is ignored.
      m.has_tool_use = fm.flags.find('T') != std::string::npos;
      m.has_thinking = fm.flags.find('K') != std::string::npos;
      m.is_system = fm.flags.find('S') != std::string::npos;
      m.model = fm.model;
      // A size of 0 means that none was reported, so the table cannot express a reported size of
      // 0.
      if (fm.ctx > 0) {
        m.context_tokens = fm.ctx;
        m.has_context_tokens = true;
      }
      // Calls are appended in table order, and that order matters: the failure streak is counted
      // back from a session's last call.
      for (const FixtureCall& fc : fm.calls) {
        ToolCall c;
        c.tool_name = fc.tool;
        c.category = fc.category;
        c.input_json = fc.input;
        c.result_content = fc.result;
        c.result_content_length = static_cast<int64_t>(fc.result.size());
        c.skill_name = fc.skill;
        // The event repeats the call's result text and adds a status, and the two may disagree.
        // The first Edit of s03 has the result "ok" but an event with the status "errored".
        if (!fc.event.empty()) {
          c.result_events.push_back({.source = "tool_result", .status = fc.event, .content = fc.result});
        }
        m.tool_calls.push_back(std::move(c));
      }
      messages.push_back(std::move(m));
    }
    // Hands over the whole list at once, after all ordinals and calls are in place.
    st = db.ReplaceSessionMessages(f.id, messages);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // A second loop, so that a trashed session such as s07 already has its messages and calls when
  // it is deleted. The reports then have real data to leave out, not an empty session.
  for (const FixtureSession& f : sessions) {
    if (!f.trashed) continue;
    base::Status st = db.SoftDeleteSession(f.id);
    ASSERT_TRUE(st.ok()) << st.message();
  }
}

// Writes the full table, trashed and dropped sessions included, so a test also checks that the
// reports leave those out.
inline void WriteAnalyticsFixture(DB& db) { WriteFixtureSessions(db, AnalyticsFixture()); }

// The same JSON in one canonical text: key order kept, numbers as parsed
// (an integer stays an integer), strings unescaped alike.
inline std::string Canonical(const std::string& json) {
  // With exceptions off, malformed text gives a discarded value instead of a throw. The ordered
  // type keeps the keys as written, so two answers that differ in key order also differ here,
  // while differences in spacing vanish.
  auto parsed = nlohmann::ordered_json::parse(json, nullptr, /*allow_exceptions=*/false);
  // Returns the text itself behind a prefix, so that a failed comparison shows what was received.
  if (parsed.is_discarded()) return "not JSON: " + json;
  // Indenting by two spaces puts each member on its own line, which makes a mismatch between long
  // answers easy to find. The number 1 stays 1 and 2.0 stays 2.0, so a change of number type shows
  // up too.
  return parsed.dump(2);
}

// A golden file of testdata/analytics (tests run in the package directory).
inline std::string ReadGolden(const std::string& name) {
  // The path is relative, so the file is found only when the working directory is the one that
  // holds testdata.
  std::ifstream in("testdata/analytics/" + name);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A missing file marks
  // the test as failed and the function goes on to return an empty string.
  EXPECT_TRUE(in.good()) << "missing golden file " << name;
  std::stringstream ss;
  // Copies the file's content as it is, including its line breaks; passing it through Canonical
  // evens out the layout before a comparison.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarnwick::db::testing

#endif  // TARNWICK_INTERNAL_DB_ANALYTICS_ANALYTICS_TEST_FIXTURE_H_
