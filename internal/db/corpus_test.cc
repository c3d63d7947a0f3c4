// Real Claude Code sessions from the shared corpus, parsed by the Claude
// parser, written to the index and read back unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/search.h"
#include "internal/parser/claude/claude.h"
#include "internal/testutil/paths.h"
#include "internal/timeutil/time.h"

namespace tarnwick::db {
namespace {

namespace fs = std::filesystem;
using testing::DBTest;
using testing::QueryInt;
using testing::QueryText;

// A missing corpus directory sets ec and gives an empty list, which the callers report as a
// failure. Directory iteration has no fixed order; the sort makes a file's index, which becomes
// part of its session ids, repeatable from run to run.
std::vector<std::string> CorpusFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  std::string root = testutil::CorpusDir() + "/claude-code";
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file() && it->path().extension() == ".jsonl") out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Turns an empty parsed text into nullopt, so that absent text is compared as absent and not as an
// empty string when the columns are read back.
std::optional<std::string> OptionalText(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The stored forms of a parsed session and its messages, as the sync engine
// builds them (without its tool-result pairing).
Session ToSession(const parser::ParsedSession& p, const std::string& id) {
  Session s;
  // The id is the caller's, not the parsed session's own, because the tests prefix it with the
  // file's index. The messages must be given the same id.
  s.id = id;
  s.project = p.project;
  s.machine = p.machine;
  s.agent = p.agent;
  s.first_message = OptionalText(p.first_message);
  s.display_name = OptionalText(p.display_name);
  s.started_at = timeutil::Ptr(p.started_at);
  s.ended_at = timeutil::Ptr(p.ended_at);
  s.message_count = p.message_count;
  s.user_message_count = p.user_message_count;
  s.parent_session_id = OptionalText(p.parent_session_id);
  s.relationship_type = p.relationship_type;
  s.git_branch = OptionalText(p.git_branch);
  s.source_session_id = OptionalText(p.source_session_id);
  s.source_version = OptionalText(p.source_version);
  s.malformed_lines = p.malformed_lines;
  s.is_truncated = p.is_truncated;
  s.total_output_tokens = p.total_output_tokens;
  s.peak_context_tokens = p.peak_context_tokens;
  s.has_total_output_tokens = p.has_total_output_tokens;
  s.has_peak_context_tokens = p.has_peak_context_tokens;
  s.cwd = OptionalText(p.cwd);
  s.termination_status = OptionalText(p.termination_status);
  s.file_path = p.file.path;
  s.file_size = p.file.size;
  s.file_mtime = p.file.mtime;
  s.file_hash = OptionalText(p.file.hash);
  return s;
}

// Copies one parsed message with its tool calls and their result events. The row id is left alone
// here, since it is known only once the message is stored; the round-trip test fills it in before
// it compares.
Message ToMessage(const parser::ParsedMessage& p, const std::string& session_id) {
  Message m;
  m.session_id = session_id;
  m.ordinal = p.ordinal;
  m.role = p.role;
  m.content = p.content;
  m.thinking_text = p.thinking_text;
  m.timestamp = timeutil::Format(p.timestamp);
  m.has_thinking = p.has_thinking;
  m.has_tool_use = p.has_tool_use;
  m.content_length = p.content_length;
  m.model = p.model;
  m.token_usage = p.token_usage;
  m.context_tokens = p.context_tokens;
  m.output_tokens = p.output_tokens;
  // Whether token counts are present is asked of the parser rather than inferred from the numbers,
  // so a count of zero is not mistaken here for a missing one.
  parser::MessageTokenPresence presence = parser::TokenPresence(p);
  m.has_context_tokens = presence.has_context;
  m.has_output_tokens = presence.has_output;
  m.claude_message_id = p.claude_message_id;
  m.claude_request_id = p.claude_request_id;
  m.source_type = p.source_type;
  m.source_subtype = p.source_subtype;
  m.source_uuid = p.source_uuid;
  m.source_parent_uuid = p.source_parent_uuid;
  m.is_sidechain = p.is_sidechain;
  m.is_compact_boundary = p.is_compact_boundary;
  m.stop_reason = p.stop_reason;
  m.is_system = p.is_system;
  for (const parser::ParsedToolCall& c : p.tool_calls) {
    ToolCall call;
    call.tool_name = c.tool_name;
    call.category = c.category;
    call.tool_use_id = c.tool_use_id;
    call.input_json = c.input_json;
    call.skill_name = c.skill_name;
    call.file_path = c.file_path;
    call.subagent_session_id = c.subagent_session_id;
    for (size_t k = 0; k < c.result_events.size(); ++k) {
      const parser::ParsedToolResultEvent& e = c.result_events[k];
      // event_index is the event's position within its own call, starting at 0 for each call.
      // content_length is counted in bytes, so a two-byte UTF-8 letter adds two.
      call.result_events.push_back(ToolResultEvent{.tool_use_id = e.tool_use_id,
                                                   .agent_id = e.agent_id,
                                                   .subagent_session_id = e.subagent_session_id,
                                                   .source = e.source,
                                                   .status = e.status,
                                                   .content = e.content,
                                                   .content_length = static_cast<int64_t>(e.content.size()),
                                                   .timestamp = timeutil::Format(e.timestamp),
                                                   .event_index = static_cast<int64_t>(k)});
    }
    m.tool_calls.push_back(std::move(call));
  }
  return m;
}

// Adds the corpus loader to the database fixture, for tests that need all sessions in the index
// before they start.
class CorpusTest : public DBTest {
 protected:
  // Writes every Claude Code session of the corpus (each file's own ids).
  void WriteCorpus() {
    std::vector<std::string> files = CorpusFiles();
    ASSERT_FALSE(files.empty()) << "no Claude Code corpus under " << testutil::CorpusDir();
    base::SetLogOutputDiscard();
    for (size_t f = 0; f < files.size(); ++f) {
      auto parsed = parser::ParseClaudeSession(files[f], "corpus", "local");
      ASSERT_TRUE(parsed.ok()) << files[f] << ": " << parsed.status().message();
      // One file can yield several sessions, and each is stored with its own messages.
      for (const parser::ParseResult& r : *parsed) {
        // The file index keeps equal ids from different files apart: session abc of the fourth
        // file becomes 3:abc. Without it a later file would replace the messages of an earlier
        // one.
        std::string id = fmt::format("{}:{}", f, r.session.id);
        std::vector<Message> msgs;
        for (const parser::ParsedMessage& pm : r.messages) msgs.push_back(ToMessage(pm, id));
        ASSERT_TRUE(db_->UpsertSession(ToSession(r.session, id)).ok());
        ASSERT_TRUE(db_->ReplaceSessionMessages(id, msgs).ok());
      }
    }
    base::SetLogOutputStderr();
  }
};

// Stores one session at a time and reads it straight back, first through the handle's own getters
// and then with plain SQL. It does its own writing because the expected messages must be at hand
// for the comparison.
TEST_F(CorpusTest, ClaudeSessionsRoundTrip) {
  std::vector<std::string> files = CorpusFiles();
  ASSERT_FALSE(files.empty()) << "no Claude Code corpus under " << testutil::CorpusDir();
  base::SetLogOutputDiscard();
  int sessions = 0;
  int64_t messages = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(files[f]);
    auto parsed = parser::ParseClaudeSession(files[f], "corpus", "local");
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    for (const parser::ParseResult& r : *parsed) {
      // Corpus files may repeat a session id; each file gets its own rows.
      std::string id = fmt::format("{}:{}", f, r.session.id);
      Session s = ToSession(r.session, id);
      std::vector<Message> want;
      for (const parser::ParsedMessage& pm : r.messages) want.push_back(ToMessage(pm, id));
      base::Status st = db_->UpsertSession(s);
      ASSERT_TRUE(st.ok()) << st.message();
      st = db_->ReplaceSessionMessages(id, want);
      ASSERT_TRUE(st.ok()) << st.message();

      auto got = db_->GetAllMessages(base::Context::Background(), id);
      ASSERT_TRUE(got.ok()) << got.status().message();
      // Fatal on a mismatch, since the loop below indexes both lists by the same position.
      ASSERT_EQ(got->size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        // Row ids are taken over from the stored messages, so they drop out of the comparison and
        // the other fields decide it.
        want[i].id = (*got)[i].id;
        // Comparing the JSON forms covers every field that ToJson writes; a field it leaves out is
        // not checked here.
        ASSERT_EQ(ToJson((*got)[i]), ToJson(want[i])) << "ordinal " << want[i].ordinal;
      }
      // A session without messages must report -1. Otherwise the last parsed message is expected
      // to carry the highest ordinal, which relies on the parser returning messages in ascending
      // order.
      EXPECT_EQ(db_->MaxOrdinal(id), want.empty() ? -1 : want.back().ordinal);
      sql::Conn c = Side();
      EXPECT_EQ(QueryText(c, "SELECT first_message FROM sessions WHERE id = ?", {id}), s.first_message);
      EXPECT_EQ(QueryText(c, "SELECT started_at FROM sessions WHERE id = ?", {id}), s.started_at);
      EXPECT_EQ(QueryInt(c, "SELECT user_message_count FROM sessions WHERE id = ?", {id}),
                s.user_message_count);
      ++sessions;
      messages += static_cast<int64_t>(want.size());
    }
  }
  base::SetLogOutputStderr();
  // These two keep the test from passing when the files parse but yield no sessions or no
  // messages.
  EXPECT_GT(sessions, 0);
  EXPECT_GT(messages, 0);
  sql::Conn c = Side();
  // The stored counter must equal the sum over all sessions. That holds because each id is written
  // once; a repeated id would replace messages that were already added to the sum.
  EXPECT_EQ(QueryInt(c, "SELECT value FROM stats WHERE key = 'message_count'"), messages);
}

// Real records name the agent as typed (claude-code), in words ("Claude
// Code") and as identifiers (claude_code, CLAUDE_CODE), and hold common
// words with a symbol (error:, to:, file_path). Searching for one of the
// typed forms lists first every session with a message that holds it, each
// shown by such a message, then the sessions that hold the words only; the
// ranked search and the plain query agree on every page.
TEST_F(CorpusTest, SessionsHoldingTheTypedNameComeFirst) {
  WriteCorpus();
  sql::Conn c = Side();
  // Each form must be in lower case, because the marked text is lowered before it is compared with
  // it, and at least three sessions must hold it.
  for (const std::string typed : {"claude-code", "claude_code", "error:", "a:", "to:", "file_path"}) {
    SCOPED_TRACE(typed);
    // The sessions whose shown messages hold it as typed, from the records.
    std::set<std::string> holders;
    {
      // The quoted phrase finds the words, and LIKE then keeps only messages with the symbol in
      // place: for claude-code, a message that has just Claude Code is dropped. LIKE ignores ASCII
      // case, so CLAUDE-CODE still counts.
      auto stmt = c.Prepare(fmt::format(
          "SELECT DISTINCT m.session_id FROM messages m JOIN messages_fts f ON f.rowid = m.id "
          "WHERE messages_fts MATCH ?1 AND m.is_system = 0 AND {} AND m.content LIKE ?2 ESCAPE '\\'",
          SystemPrefixSQL("m.content", "m.role")));
      ASSERT_TRUE(stmt.ok()) << stmt.status().message();
      // Bound texts must outlive the statement's steps.
      const std::string match = "\"" + typed + "\"", like = "%" + EscapeLike(typed) + "%";
      // Escaping matters for the forms with an underscore, which LIKE otherwise reads as any
      // single character: claude-code would then count as holding claude_code.
      ASSERT_TRUE(stmt->BindAll({match, like}).ok());
      for (;;) {
        auto row = stmt->Step();
        ASSERT_TRUE(row.ok());
        if (!*row) break;
        holders.insert(stmt->Text(0));
      }
    }
    ASSERT_GE(holders.size(), 3u);
    // The empty sort is relevance order, the only one for which the holders must come first. Under
    // recency the other checks still apply.
    for (const char* sort : {"", "recency"}) {
      SCOPED_TRACE(sort);
      // Indexed by the ranked flag: rows[0] collects the plain query's results and rows[1] those
      // of the ranked search.
      std::vector<SearchResult> rows[2];
      for (bool ranked : {true, false}) {
        db_->SetRankedSearchEnabled(ranked);
        // Cursor 0 asks for the first page, and a next_cursor of 0 says there is no further one.
        // The small limit makes longer results cross page borders: ten sessions come as seven and
        // then three.
        for (int64_t cursor = 0;;) {
          auto page = db_->Search(base::Context::Background(),
                                  {.query = typed, .sort = sort, .cursor = cursor, .limit = 7});
          ASSERT_TRUE(page.ok()) << page.status().message();
          rows[ranked].insert(rows[ranked].end(), page->results.begin(), page->results.end());
          if (page->next_cursor == 0) break;
          cursor = page->next_cursor;
        }
      }
      db_->SetRankedSearchEnabled(true);
      ASSERT_EQ(rows[0].size(), rows[1].size());
      // Both searches must agree on the message chosen for each session and on its snippet, not
      // just on the order of sessions.
      for (size_t i = 0; i < rows[0].size(); ++i) {
        EXPECT_EQ(rows[1][i].session_id, rows[0][i].session_id) << "row " << i;
        EXPECT_EQ(rows[1][i].ordinal, rows[0][i].ordinal) << "row " << i;
        EXPECT_EQ(rows[1][i].snippet, rows[0][i].snippet) << "row " << i;
      }
      std::set<std::string> seen;
      size_t shown_holding = 0;
      for (size_t i = 0; i < rows[1].size(); ++i) {
        const SearchResult& r = rows[1][i];
        SCOPED_TRACE(fmt::format("row {} {} ordinal {}", i, r.session_id, r.ordinal));
        // Fails when a session is listed twice, for instance once on each side of a page border.
        EXPECT_TRUE(seen.insert(r.session_id).second);
        if (!holders.contains(r.session_id)) {
          // With relevance order, the holders are all before it.
          if (*sort == '\0') {
            // With five holders, a words-only session in sixth place finds the count at five and
            // passes; in fourth place it finds at most three and fails.
            EXPECT_EQ(shown_holding, holders.size());
          }
          continue;
        }
        ++shown_holding;
        // A session that holds the typed form must be shown by a real message, whose ordinal the
        // lookup below needs.
        ASSERT_GE(r.ordinal, 0);
        auto content = QueryText(c, "SELECT content FROM messages WHERE session_id = ?1 AND ordinal = ?2",
                                 {r.session_id, r.ordinal});
        ASSERT_TRUE(content.has_value());
        const std::string like = "%" + EscapeLike(typed) + "%";
        // SQLite does the matching here too, so case and escapes follow the same rules as in the
        // query that collected the holders.
        EXPECT_EQ(QueryInt(c, "SELECT ?1 LIKE ?2 ESCAPE '\\'", {*content, like}), 1);
        EXPECT_NE(r.snippet.find("<mark>"), std::string::npos);
        const size_t mark = r.snippet.find("<mark>");
        // Skips the six characters of the opening tag. For "use <mark>Claude-Code</mark>" the tag
        // is at 4, so eleven characters are taken from 10. A mark that closed before the symbol
        // would fail: error: would be compared with "error<".
        std::string marked = r.snippet.substr(mark + 6, typed.size());
        std::transform(marked.begin(), marked.end(), marked.begin(),
                       [](char ch) { return std::tolower(ch); });
        EXPECT_EQ(marked, typed) << r.snippet;
      }
      // As no session repeats, equal counts mean that every holder was listed, under either sort.
      EXPECT_EQ(shown_holding, holders.size());
    }
  }
}

}  // namespace
}  // namespace tarnwick::db
