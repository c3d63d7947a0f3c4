/*
 * Pins the JSON text that ToJson gives for sessions, messages and tool calls, and the way
 * TokenPresence reads usage data. Most JSON checks compare whole strings, so key order, dropped
 * keys, null against empty text and escaping all count, and moving or adding a field in the writer
 * breaks them. The session and message tests each go from a sparse record to a filled one, so a
 * key seen only in the second string is one that is left out while unset.
 */
#include "internal/db/records.h"

#include <gtest/gtest.h>

namespace tarnwick::db {
namespace {

// Unset fields come in two kinds that must stay apart. first_message, started_at and ended_at are
// written as null, while display_name, cwd, file_path and the other keys absent from the first
// string vanish altogether. Counters and flags are written even at 0 or false.
TEST(RecordsJsonTest, SessionKeysFollowTheirRules) {
  Session bare;
  bare.id = "s1";
  bare.project = "p";
  bare.machine = "local";
  bare.agent = "claude";
  bare.created_at = "2026-01-01T00:00:00.000Z";
  EXPECT_EQ(
      ToJson(bare),
      R"({"id":"s1","project":"p","machine":"local","agent":"claude","first_message":null,)"
      R"("started_at":null,"ended_at":null,"message_count":0,"user_message_count":0,"malformed_lines":0,)"
      R"("is_truncated":false,"total_output_tokens":0,"peak_context_tokens":0,)"
      R"("has_total_output_tokens":false,"has_peak_context_tokens":false,"is_automated":false,)"
      R"("tool_call_count":0,"total_cost":0,"created_at":"2026-01-01T00:00:00.000Z"})");

  // The copy keeps the identity fields and created_at, so the two expected strings differ only
  // through the fields set below.
  Session full = bare;
  full.first_message = "hi <b>";
  full.display_name = "Name";
  full.started_at = "2026-01-01T00:00:00Z";
  full.ended_at = "2026-01-01T01:00:00Z";
  full.message_count = 4;
  full.user_message_count = 2;
  full.parent_session_id = "parent";
  full.relationship_type = "fork";
  full.git_branch = "main";
  full.source_session_id = "raw";
  full.source_version = "1.2.3";
  full.malformed_lines = 1;
  full.is_truncated = true;
  full.total_output_tokens = 10;
  full.peak_context_tokens = 20;
  full.has_total_output_tokens = true;
  full.has_peak_context_tokens = true;
  full.is_automated = true;
  full.tool_call_count = 3;
  full.total_cost = 0.5;
  full.cwd = "/w";
  full.termination_status = "clean";
  full.deleted_at = "2026-01-02T00:00:00.000Z";
  full.file_path = "/f.jsonl";
  full.file_size = 99;
  // This value is far above 2^53, past which a double no longer holds every integer, so the
  // expected digits call for integer output without an exponent.
  full.file_mtime = 1700000000000000000;
  full.file_hash = "ab";
  full.local_modified_at = "2026-01-02T00:00:00.000Z";
  // Optional keys take fixed places among the others instead of being appended: display_name lands
  // between first_message and started_at, and created_at remains last.
  EXPECT_EQ(
      ToJson(full),
      R"({"id":"s1","project":"p","machine":"local","agent":"claude","first_message":"hi \u003cb\u003e",)"
      R"("display_name":"Name","started_at":"2026-01-01T00:00:00Z","ended_at":"2026-01-01T01:00:00Z",)"
      R"("message_count":4,"user_message_count":2,"parent_session_id":"parent","relationship_type":"fork",)"
      R"("git_branch":"main","source_session_id":"raw","source_version":"1.2.3","malformed_lines":1,)"
      R"("is_truncated":true,"total_output_tokens":10,"peak_context_tokens":20,)"
      R"("has_total_output_tokens":true,"has_peak_context_tokens":true,"is_automated":true,)"
      R"("tool_call_count":3,"total_cost":0.5,"cwd":"/w","termination_status":"clean",)"
      R"("deleted_at":"2026-01-02T00:00:00.000Z","file_path":"/f.jsonl","file_size":99,)"
      R"("file_mtime":1700000000000000000,"file_hash":"ab","local_modified_at":"2026-01-02T00:00:00.000Z",)"
      R"("created_at":"2026-01-01T00:00:00.000Z"})");
}

TEST(RecordsJsonTest, MessageKeysFollowTheirRules) {
  Message m;
  m.id = 7;
  m.session_id = "s1";
  m.ordinal = 2;
  m.role = "user";
  m.content = "hello";
  m.content_length = 5;
  m.tool_results.push_back(ToolResult{"t", 1, "\"x\""});  // never written
  // timestamp and model keep their keys with an empty string, whereas thinking_text, token_usage
  // and tool_calls have no key at all while empty.
  EXPECT_EQ(ToJson(m),
            R"({"id":7,"session_id":"s1","ordinal":2,"role":"user","content":"hello","timestamp":"",)"
            R"("has_thinking":false,"has_tool_use":false,"content_length":5,"model":"","context_tokens":0,)"
            R"("output_tokens":0,"has_context_tokens":false,"has_output_tokens":false,"is_system":false})");

  m.thinking_text = "hmm";
  // Usage is held as JSON text and embedded as an object, not as a quoted string. The spaces here
  // show that it is compacted on the way out, to {"input_tokens":3}.
  m.token_usage = R"({ "input_tokens": 3 })";
  m.claude_message_id = "msg";
  m.claude_request_id = "req";
  m.source_type = "user";
  m.source_subtype = "st";
  m.source_uuid = "u";
  m.source_parent_uuid = "pu";
  m.is_sidechain = true;
  m.is_compact_boundary = true;
  m.stop_reason = "end_turn";
  ToolCall call;
  // The ids are filled in to show that a call nested in its message does not repeat them; only
  // tool_name and category appear.
  call.message_id = 7;
  call.session_id = "s1";
  call.tool_name = "Bash";
  call.category = "Bash";
  m.tool_calls.push_back(call);
  // has_thinking and has_tool_use are still expected to be false although thinking text and a call
  // are now present: the writer reports the stored flags and does not derive them from the
  // content.
  EXPECT_EQ(
      ToJson(m),
      R"({"id":7,"session_id":"s1","ordinal":2,"role":"user","content":"hello","thinking_text":"hmm",)"
      R"("timestamp":"","has_thinking":false,"has_tool_use":false,"content_length":5,"model":"",)"
      R"("token_usage":{"input_tokens":3},"context_tokens":0,"output_tokens":0,"has_context_tokens":false,)"
      R"("has_output_tokens":false,"claude_message_id":"msg","claude_request_id":"req","source_type":"user",)"
      R"("source_subtype":"st","source_uuid":"u","source_parent_uuid":"pu","is_sidechain":true,)"
      R"("is_compact_boundary":true,"stop_reason":"end_turn",)"
      R"("tool_calls":[{"tool_name":"Bash","category":"Bash"}],"is_system":false})");
}

// Text that can't be embedded must not spoil the surrounding object. Empty usage drops the key, as
// the message test shows, but malformed usage keeps it with null.
TEST(RecordsJsonTest, TokenUsageThatIsNotJsonIsWrittenAsNull) {
  // Three ways to fail: a broken object, a valid value followed by a second one, and a string that
  // never closes. The middle case needs a check that the whole text was consumed.
  const char* bad[] = {"{not json", "12 34", "\"unterminated"};
  for (const char* usage : bad) {
    SCOPED_TRACE(usage);
    Message m;
    m.token_usage = usage;
    std::string json = ToJson(m);
    EXPECT_NE(json.find(R"("token_usage":null,)"), std::string::npos) << json;
  }
}

TEST(RecordsJsonTest, ToolCallsAndEvents) {
  ToolCall c;
  c.message_id = 1;
  c.session_id = "s";
  c.tool_name = "Task";
  c.category = "Task";
  c.tool_use_id = "t1";
  // Unlike token_usage, the tool input is written as a JSON string, so its inner quotes come out
  // escaped.
  c.input_json = R"({"a":1})";
  c.skill_name = "sk";
  c.file_path = "/f";
  c.result_content_length = 4;
  c.result_content = "done";
  c.subagent_session_id = "agent-1";
  // Empty content, a zero content_length and event_index 0 are still written for an event, while
  // the empty tool_use_id, agent_id, subagent_session_id and timestamp are left out. The second
  // event fills them all.
  c.result_events.push_back(
      ToolResultEvent{.source = "wait", .status = "completed", .content = "", .event_index = 0});
  c.result_events.push_back(ToolResultEvent{.tool_use_id = "t1",
                                            .agent_id = "a",
                                            .subagent_session_id = "agent-1",
                                            .source = "notify",
                                            .status = "errored",
                                            .content = "x",
                                            .content_length = 1,
                                            .timestamp = "2026-01-01T00:00:00Z",
                                            .event_index = 1});
  EXPECT_EQ(
      ToJson(c),
      R"({"tool_name":"Task","category":"Task","tool_use_id":"t1","input_json":"{\"a\":1}","skill_name":"sk",)"
      R"("file_path":"/f","result_content_length":4,"result_content":"done","subagent_session_id":"agent-1",)"
      R"("result_events":[{"source":"wait","status":"completed","content":"","content_length":0,)"
      R"("event_index":0},{"tool_use_id":"t1","agent_id":"a","subagent_session_id":"agent-1",)"
      R"("source":"notify","status":"errored","content":"x","content_length":1,)"
      R"("timestamp":"2026-01-01T00:00:00Z","event_index":1}]})");

  // The flat form keeps every key: empty strings stay as "", and a result_length that was not set
  // becomes null, which keeps it distinct from a real length.
  SessionToolCall flat;
  flat.ordinal = 3;
  flat.tool_name = "Read";
  flat.category = "Read";
  EXPECT_EQ(ToJson(flat),
            R"({"ordinal":3,"timestamp":"","tool_use_id":"","tool_name":"Read","category":"Read",)"
            R"("input_json":"","result_length":null})");
  flat.result_length = 4;
  EXPECT_EQ(ToJson(flat),
            R"({"ordinal":3,"timestamp":"","tool_use_id":"","tool_name":"Read","category":"Read",)"
            R"("input_json":"","result_length":4})");

  // An empty list must give [] and not null.
  base::JsonWriter w;
  WriteJsonArray(w, std::vector<SessionToolCall>{});
  EXPECT_EQ(w.str(), "[]");
}

TEST(RecordsTest, TokenPresenceInfersFromUsageKeys) {
  Message m;
  // A key in the usage text counts as presence even when its number is 0, so output is present
  // here; nothing in the text speaks for context.
  m.token_usage = R"({"output_tokens":0})";
  parser::MessageTokenPresence p = TokenPresence(m);
  EXPECT_FALSE(p.has_context);
  EXPECT_TRUE(p.has_output);
  // Without usage text the counters decide: 5 context tokens count as present, 0 output tokens do
  // not.
  m.token_usage = "";
  m.context_tokens = 5;
  p = TokenPresence(m);
  EXPECT_TRUE(p.has_context);
  EXPECT_FALSE(p.has_output);
}

}  // namespace
}  // namespace tarnwick::db
