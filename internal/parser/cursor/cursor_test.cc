/*
 * Checks the Cursor transcript parser from its helpers up to whole files. The helper tests cover
 * session ids, block ends, user queries and the choice between plain text and JSON Lines. The file
 * tests go through ParseCursorSession, with inputs from the testdata directory, the corpus or a
 * temporary tree written by the test itself. Its answer has three forms which the tests keep
 * apart: an error status, a success without a value when the transcript holds no messages, and a
 * parsed session.
 */
#include "internal/parser/cursor/cursor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/parser/discovery_test_util.h"
#include "internal/testutil/paths.h"

namespace tarnwick::parser {
namespace {

using testing::TempTree;

std::string Testdata(std::string_view name) {
  return testutil::SourceDir() + "/internal/parser/testdata/cursor/" + std::string(name);
}

// Binary mode keeps the bytes as they are on disk, which the hash comparisons rely on. A file that
// cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses EXPECT because ASSERT macros only work in functions returning void. On failure the caller
// gets an empty ParseResult, so callers check the number of messages before they index into them.
ParseResult MustParseCursor(const std::string& path, std::string_view project = "proj") {
  auto got = ParseCursorSession(path, project, "m");
  EXPECT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(got.ok() && got->has_value());
  return got.ok() && got->has_value() ? **got : ParseResult{};
}

// The views point at string literals, which outlive the table, so nothing is copied or left
// dangling.
std::vector<std::string_view> Lines(std::initializer_list<std::string_view> lines) { return lines; }

TEST(CursorTest, SessionIDs) {
  const struct {
    std::string path, want;
  } cases[] = {
      {"/p/agent-transcripts/abc.txt", "cursor:abc"},
      {"/p/agent-transcripts/abc.jsonl", "cursor:abc"},
      {"/p/agent-transcripts/a.b.txt", "cursor:a.b"},
      {"/p/agent-transcripts/noext", "cursor:noext"},
  };
  for (const auto& c : cases) EXPECT_EQ(CursorSessionID(c.path), c.want) << c.path;
}

TEST(CursorTest, BodyEndsAndUserQueries) {
  // A space or a tab at the start keeps a line inside the block, and so does a blank line; a
  // carriage return does not count as indentation. An indented marker still ends the block, except
  // a bare "[Tool call]" without a tool name, which ends it only when it is not indented.
  const struct {
    std::string line;
    bool end;
  } ends[] = {
      {"text", true},
      {"  indented", false},
      {"\tindented", false},
      {"", false},
      {"   ", false},
      {"  [Thinking]", true},
      {"  [Tool call] X", true},
      {"  [Tool result]", true},
      {"[Tool call]", true},
      {"  [Tool call]", false},
      {"\rx", true},
  };
  for (const auto& c : ends) EXPECT_EQ(isBlockBodyEnd(c.line), c.end) << "[" << c.line << "]";

  // Only an opening tag followed by a closing tag selects the text between them. In the other
  // cases the whole input comes back, trimmed at the ends with its tags left in place.
  const struct {
    std::vector<std::string_view> lines;
    std::string want;
  } queries[] = {
      {Lines({"<user_query>", "only this", "</user_query>", "and not this"}), "only this"},
      {Lines({"  no tags  ", ""}), "no tags"},
      {Lines({"</user_query> x <user_query>"}), "</user_query> x <user_query>"},  // closing tag first
      {Lines({"<user_query>open only"}), "<user_query>open only"},
  };
  for (const auto& c : queries) EXPECT_EQ(extractUserQuery(c.lines), c.want);
}

TEST(CursorTest, PlainTextTranscript) {
  const std::string path = Testdata("plain-transcript.txt");
  const ParseResult r = MustParseCursor(path, "my_app");
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "cursor:plain-transcript");
  EXPECT_EQ(s.project, "my_app");
  EXPECT_EQ(s.agent, "cursor");
  EXPECT_EQ(s.first_message, "Rename the helper in utils.go");
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(s.message_count, 3);
  EXPECT_EQ(s.user_message_count, 2);

  EXPECT_EQ(r.messages[0].role, "user");
  EXPECT_EQ(r.messages[0].content, "Rename the helper in utils.go");
  const ParsedMessage& a = r.messages[1];
  EXPECT_EQ(a.role, "assistant");
  // Thinking, tool-call and tool-result sections are left out; a bare
  // "[Tool call]" is text.
  EXPECT_EQ(a.content, "I'll rename it and update the callers.\nDone: renamed in both files.\n[Tool call]");
  // The length is counted in bytes of the cleaned content, so the omitted sections do not add to
  // it.
  EXPECT_EQ(a.content_length, static_cast<int64_t>(a.content.size()));
  // The section sets the flag although its text is not kept, so has_thinking cannot be derived
  // from thinking_text for this format.
  EXPECT_TRUE(a.has_thinking);
  EXPECT_EQ(a.thinking_text, "");
  EXPECT_TRUE(a.has_tool_use);
  ASSERT_EQ(a.tool_calls.size(), 2u);
  EXPECT_EQ(a.tool_calls[0].tool_name, "Grep");
  EXPECT_EQ(a.tool_calls[0].category, "Grep");
  // Plain-text calls keep their name and category only; the argument lines below the marker are
  // dropped.
  EXPECT_EQ(a.tool_calls[0].input_json, "");
  EXPECT_EQ(a.tool_calls[1].tool_name, "Edit");  // an indented marker still counts
  EXPECT_TRUE(a.tool_results.empty());
  EXPECT_EQ(r.messages[2].content, "thanks");
  for (size_t i = 0; i < r.messages.size(); ++i) {
    EXPECT_EQ(r.messages[i].ordinal, static_cast<int64_t>(i));
    EXPECT_TRUE(r.messages[i].timestamp.IsZero());
  }
  // Transcripts carry no times: both are the file's modification time.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Seconds and the nanosecond remainder are joined into one count, so the comparison is exact to
  // the nanosecond and not just to the second.
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  EXPECT_EQ(s.file.mtime, mtime);
  EXPECT_EQ(s.started_at.UnixNanos(), mtime);
  EXPECT_EQ(s.ended_at.UnixNanos(), mtime);
  EXPECT_EQ(s.file.size, static_cast<int64_t>(st.st_size));
  EXPECT_EQ(s.file.hash, base::Sha256Hex(ReadFile(path)));
}

TEST(CursorTest, AssistantBlocks) {
  TempTree t;
  const struct {
    std::string name, text;
    size_t messages;
    std::string content;
  } cases[] = {
      {"thinking then text", "assistant:\n[Thinking]\n  a\n\tb\n\nanswer\n", 1, "answer"},
      {"thinking only", "assistant:\n[Thinking]\n  a\n\tb\n\n", 0, ""},
      {"call only", "assistant:\n[Tool call] Bash\n  command: ls\n", 1, ""},
      {"marker with blanks", "  \tassistant:  \nhello\n", 1, "hello"},
      {"nothing", "no markers at all\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file name serves each case in turn, so the outcomes differ by content alone.
    const std::string path = t.Write("a.txt", c.text);
    auto got = ParseCursorSession(path, "p", "m");
    ASSERT_TRUE(got.ok()) << got.status().message();
    // No messages is a success without a value. Thinking alone falls in this group, while a tool
    // call alone still makes a message, with empty content.
    if (c.messages == 0) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    ASSERT_EQ((*got)->messages.size(), c.messages);
    EXPECT_EQ((*got)->messages[0].content, c.content);
    EXPECT_EQ((*got)->session.user_message_count, 0);
  }
}

TEST(CursorTest, JSONLinesTranscript) {
  TempTree t;
  // Four records become messages. The blank lines, the line that is not JSON, the system record,
  // the missing or null content and the content holding only an image are passed over without
  // failing the file. The last record has spaces around it and no newline after it, and is still
  // read.
  const std::string text =
      "\n  \n"
      R"({"role":"user","message":{"content":[{"type":"text","text":"<user_query>\nwhat is x?\n</user_query>"},{"type":"image"}]}})"
      "\n"
      R"({"role":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{"path":"x.go"}}]}})"
      "\n"
      "not json\n"
      R"({"role":"system","message":{"content":"skip"}})"
      "\n"
      R"({"role":"user","message":{}})"
      "\n"
      R"({"role":"user","message":{"content":null}})"
      "\n"
      R"({"role":"user","message":{"content":[{"type":"image"}]}})"
      "\n"
      R"({"role":"assistant","message":{"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":" done "}]}})"
      "\n"
      R"(  {"role":"user","message":{"content":"plain words"}}  )";
  const ParseResult r = MustParseCursor(t.Write("s.jsonl", text));
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[0].content, "what is x?");
  EXPECT_EQ(r.session.first_message, "what is x?");
  const ParsedMessage& call = r.messages[1];
  // A tool_use part has no text of its own, so the content shows a short label made from the tool
  // name and its path.
  EXPECT_EQ(call.content, "[Read: x.go]");
  EXPECT_TRUE(call.has_tool_use);
  ASSERT_EQ(call.tool_calls.size(), 1u);
  EXPECT_EQ(call.tool_calls[0].tool_use_id, "t1");
  EXPECT_EQ(call.tool_calls[0].input_json, R"({"path":"x.go"})");
  EXPECT_EQ(r.messages[2].content, "[Thinking]\nhm\n[/Thinking]\n done");  // trimmed at the ends only
  EXPECT_EQ(r.messages[2].thinking_text, "hm");
  EXPECT_TRUE(r.messages[2].has_thinking);
  EXPECT_EQ(r.messages[3].content, "plain words");
  // The two user messages are "what is x?" and "plain words"; user records without text are not
  // counted.
  EXPECT_EQ(r.session.user_message_count, 2);
}

TEST(CursorTest, FormatDetection) {
  const std::string record = R"({"role":"user","message":{"content":"hi"}})";
  EXPECT_TRUE(isCursorJSONL(record));
  // With 4095 blanks the opening brace is the 4096th byte, the last one looked at. It is enough
  // that the record starts within that window; the rest may lie beyond it.
  EXPECT_TRUE(isCursorJSONL(std::string(4095, ' ') + record));
  EXPECT_FALSE(isCursorJSONL(std::string(4096, '\n') + record));  // beyond the first 4096 bytes
  // The first text that is not blank decides, so a record further down does not turn a plain
  // transcript into JSON Lines.
  EXPECT_FALSE(isCursorJSONL("user:\n" + record));
  EXPECT_FALSE(isCursorJSONL(""));
  EXPECT_TRUE(isCursorJSONL(" \t\r\n" + record + "\nuser:\n"));

  // A JSON Lines file read as plain text holds no marker lines: nothing.
  TempTree t;
  // The .jsonl extension does not choose the format. The 5000 newlines push the record out of the
  // detection window, and the file is read as plain text.
  auto got = ParseCursorSession(t.Write("late.jsonl", std::string(5000, '\n') + record + "\n"), "p", "m");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST(CursorTest, SizeLimit) {
  TempTree t;
  const std::string head = "user:\nhello\n";
  // The head is 12 bytes, so 10485760 - 12 = 10485748 spaces fill the file to exactly the limit,
  // which is still accepted. The padding is trimmed from the message.
  const std::string at_limit =
      t.Write("at.txt", head + std::string(kMaxCursorTranscriptBytes - head.size(), ' '));
  const ParseResult r = MustParseCursor(at_limit);
  EXPECT_EQ(r.session.file.size, kMaxCursorTranscriptBytes);
  EXPECT_EQ(r.messages.at(0).content, "hello");

  // One byte more is refused, and the message reports the count that was read, 10485761.
  const std::string over =
      t.Write("over.txt", head + std::string(kMaxCursorTranscriptBytes + 1 - head.size(), ' '));
  auto got = ParseCursorSession(over, "p", "m");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "skip " + over + ": file too large (read 10485761 bytes, max 10485760)");
}

TEST(CursorTest, OnlyRegularFilesAreRead) {
  TempTree t;
  const std::string file = t.Write("real.txt", "user:\nhi\n");
  const std::string link = t.Symlink(file, "link.txt");
  const std::string fifo = t.Path("fifo.txt");
  // Opening a FIFO for reading normally waits until a writer appears. None does here, so a parser
  // that simply opened the path would hang the test instead of returning the error.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ParseCursorSession(fifo, "p", "m").status().message(), "skip " + fifo + ": not a regular file");
  auto through_link = ParseCursorSession(link, "p", "m");
  ASSERT_FALSE(through_link.ok());
  // rfind with position 0 tests for a prefix; the system's reason after the path is left open. The
  // link is refused although its target is a regular file that could be parsed.
  EXPECT_EQ(through_link.status().message().rfind("open " + link + ": ", 0), 0u);
  const std::string missing = t.Path("missing.txt");
  EXPECT_EQ(ParseCursorSession(missing, "p", "m").status().message(),
            "open " + missing + ": no such file or directory");
}

TEST(CursorTest, CorpusTranscript) {
  const std::string path = testutil::CorpusDir() + "/cursor/git-ai/cursor-session-simple.jsonl";
  const ParseResult r = MustParseCursor(path, "testing_gitflows_git_ai");
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "cursor:cursor-session-simple");
  EXPECT_EQ(s.first_message, "Generate a file with all the HBO shows from the 90's in it");
  ASSERT_EQ(r.messages.size(), 11u);
  EXPECT_EQ(s.user_message_count, 1);
  // Calls are summed over the messages because one message can hold several, as messages[1] does.
  size_t calls = 0;
  for (const ParsedMessage& m : r.messages) calls += m.tool_calls.size();
  EXPECT_EQ(calls, 10u);
  EXPECT_EQ(r.messages[1].tool_calls.at(1).tool_name, "WebSearch");
  EXPECT_EQ(s.file.hash, base::Sha256Hex(ReadFile(path)));
}

}  // namespace
}  // namespace tarnwick::parser
