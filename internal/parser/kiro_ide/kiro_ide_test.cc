/*
 * Checks the Kiro IDE parser against a fixture tree and against small files that single tests
 * write into a TempTree. The session tests go through ParseKiroIDESession, which picks the layout
 * from the file's extension, and compare messages flattened into strings so that order, role and
 * text are checked together. The other tests call the index, log folder, diff and system prompt
 * helpers directly, where limits and broken input are easier to set up. Input that is missing or
 * does not decode is expected to give an empty result, while a path that exists but cannot be read
 * gives an error.
 */
#include "internal/parser/kiro_ide/kiro_ide.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/parser/agent_test_util.h"
#include "internal/parser/discovery_test_util.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {
namespace {

using testing::Describe;
using ::testing::ElementsAre;
using testing::MustHaveSession;
using testing::TempTree;

// Must stay above kWorkspace, which is built from it: globals in one source file are initialized
// in order of definition.
const std::string kRoot = testing::Fixture("kiro_ide");
const std::string kWorkspace = kRoot + "/workspace-sessions/L2hvbWUvbWUvcHJvamVjdHMvc2hvcA__";
// The first 32 hex digits of the SHA-256 of "/home/me/projects/shop".
const std::string kShopHash = "f6845106c6abce221c2b14c93f681ce3";

// The expected time is read from the disk because a fixture's modification time depends on when it
// was written out. EXPECT is used since gtest's ASSERT macros cannot return from a function with a
// value; after a failed stat the zeroed struct gives the Unix epoch.
std::string MtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Seconds are widened to 64 bits before the multiplication, as 1,760,000,000 seconds in
  // nanoseconds is far beyond 32 bits.
  return timeutil::Format(
      timeutil::Time::FromUnixNanos(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec));
}

// The two hunks of a replacement of lines 2 and 11 of twelve, checked line
// by line: three lines of context, the piece after the last line break as a
// line of its own.
const std::string kLinesDiff =
    "--- a/src/lines.txt\n"
    "+++ b/src/lines.txt\n"
    "@@ -1,5 +1,5 @@\n"
    " l1\n"
    "-l2\n"
    "+L2\n"
    " l3\n"
    " l4\n"
    " l5\n"
    "@@ -8,6 +8,6 @@\n"
    " l8\n"
    " l9\n"
    " l10\n"
    "-l11\n"
    "+L11\n"
    " l12\n"
    " \n";

// Covers the three sources of an assistant turn in one document: text and calls from a log, calls
// alone, and prompt log completions when the id has no log.
TEST(KiroIDETest, WorkspaceSessionFromItsExecutionLogs) {
  const std::string path = kWorkspace + "/s-login.json";
  const ParseResult r = MustHaveSession(ParseKiroIDESession(path, "m"), "s-login");
  const ParsedSession& s = r.session;
  EXPECT_EQ(s.id, "kiro-ide:s-login");
  EXPECT_EQ(s.agent, "kiro-ide");
  EXPECT_EQ(s.machine, "m");
  EXPECT_EQ(s.project, "shop");
  EXPECT_EQ(s.cwd, "/home/me/projects/shop");
  EXPECT_EQ(s.display_name, "Fix the login form");
  // The line break of the message becomes a space here, while the stored message below keeps it.
  EXPECT_EQ(s.first_message, "Fix the login form It rejects valid emails.");
  // Start and end are both the file's modification time.
  EXPECT_EQ(timeutil::Format(s.started_at), MtimeOf(path));
  EXPECT_EQ(timeutil::Format(s.ended_at), MtimeOf(path));
  // The assistant turn with tool calls and no text is counted as well.
  EXPECT_EQ(s.message_count, 5);
  EXPECT_EQ(s.user_message_count, 2);
  EXPECT_EQ(s.file.path, path);
  EXPECT_THAT(Describe(r.messages),
              ElementsAre("0 user - Fix the login form\nIt rejects valid emails.",
                          // From log 0001-exec: its two "say" actions (the
                          // hidden file naming the same id is passed over).
                          "1 assistant - I'll look at the form.\n\nThe email check was too strict.",
                          "2 user - Now uppercase lines 2 and 11.",
                          // From 0002-exec (not 0000-stale, which sorts first):
                          // tool calls and no text.
                          "3 assistant - ",
                          // No log for e-missing: the prompt logs' completions.
                          "4 assistant - First part.\n\nSecond part."));
  // Flattens each call to id|name|category|input, and checks on the way that file_path stays
  // empty, as FileCall never sets it.
  auto calls = [](const ParsedMessage& m) {
    std::vector<std::string> out;
    for (const ParsedToolCall& c : m.tool_calls) {
      out.push_back(c.tool_use_id + "|" + c.tool_name + "|" + c.category + "|" + c.input_json);
      EXPECT_TRUE(c.file_path.empty());
    }
    return out;
  };
  EXPECT_TRUE(r.messages[1].has_tool_use);
  EXPECT_THAT(calls(r.messages[1]),
              ElementsAre(R"(a2|Write|Write|{"content":"export const ok = true;\n","file":"src/email.js"})"));
  EXPECT_TRUE(r.messages[3].has_tool_use);
  // ASSERT, because the lines below index both calls.
  ASSERT_EQ(r.messages[3].tool_calls.size(), 2u);
  EXPECT_EQ(r.messages[3].tool_calls[0].tool_name, "Edit");
  EXPECT_EQ(r.messages[3].tool_calls[0].category, "Edit");
  EXPECT_EQ(r.messages[3].tool_calls[0].tool_use_id, "b1");
  // The expected JSON is made by escaping line breaks alone, which is enough because kLinesDiff
  // holds no quotes, backslashes or other control characters.
  EXPECT_EQ(
      r.messages[3].tool_calls[0].input_json, "{\"diff\":" + std::string(R"(")") + [] {
        std::string escaped;
        for (char c : kLinesDiff) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        return escaped;
      }() + R"(","file":"src/lines.txt"})");
  // The empty contents are still written out, which tells this input from that of a "create".
  EXPECT_EQ(calls(r.messages[3])[1],
            R"(b2|readCode|Read|{"file":"src/lines.txt","originalContent":"","modifiedContent":""})");
  EXPECT_FALSE(r.messages[4].has_tool_use);
}

// Only a tool call without text, and a user entry without text: nothing to
// store.
TEST(KiroIDETest, WorkspaceSessionWithoutTextIsNoSession) {
  // The result must be ok and hold nullopt: a session without text is not an error.
  auto r = ParseKiroIDESession(kWorkspace + "/s-empty.json", "m");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_FALSE(r->has_value());
}

TEST(KiroIDETest, ChatFiles) {
  const std::string one = kRoot + "/" + kShopHash + "/chat-1.chat";
  const ParseResult r = MustHaveSession(ParseKiroIDESession(one, "m"), "chat-1");
  // The folder is part of the id, so chat files of the same name in two workspaces stay apart.
  EXPECT_EQ(r.session.id, "kiro-ide:" + kShopHash + ":chat-1");
  EXPECT_EQ(r.session.project, "shop");  // the workspace whose directory hashes to the folder
  EXPECT_EQ(r.session.cwd, "/home/me/projects/shop");
  // A chat file gets no display name, whereas an untitled workspace session takes its first
  // message.
  EXPECT_TRUE(r.session.display_name.empty());
  EXPECT_EQ(r.session.first_message, "Add a README");
  EXPECT_EQ(timeutil::Format(r.session.started_at), "2025-10-09T08:53:20Z");
  EXPECT_EQ(timeutil::Format(r.session.ended_at), "2025-10-09T08:54:20Z");
  EXPECT_EQ(r.session.message_count, 3);
  EXPECT_EQ(r.session.user_message_count, 2);
  // The system prompt and its acknowledgement are dropped; the tags are
  // taken off (a missing closing tag keeps the rest).
  EXPECT_THAT(Describe(r.messages),
              ElementsAre("0 user - Add a README", "1 assistant - Added README.md.", "2 user - Thanks"));
  // The model is set on the assistant's message and left empty on the user's.
  EXPECT_EQ(r.messages[1].model, "claude-sonnet-4");
  EXPECT_TRUE(r.messages[0].model.empty());

  // No workspace hashes to this folder; no start time: the file's time.
  const std::string two = kRoot + "/0123456789abcdef0123456789abcdef/chat-2.chat";
  const ParseResult r2 = MustHaveSession(ParseKiroIDESession(two, "m"), "chat-2");
  EXPECT_EQ(r2.session.project, "unknown");
  EXPECT_TRUE(r2.session.cwd.empty());
  // The two times are settled separately: the start falls back to the file's time while the end
  // still comes from the document.
  EXPECT_EQ(timeutil::Format(r2.session.started_at), MtimeOf(two));
  EXPECT_EQ(timeutil::Format(r2.session.ended_at), "2025-10-09T08:55:20Z");
}

// Documents written in place: (file name, content) -> the session as
// "<id>|<project>|<cwd>|<display name>|<messages>", or "none".
TEST(KiroIDETest, WorkspaceDocuments) {
  // A row reads like kiro-ide:abc|unknown||hello there|user:hello... where the empty third field
  // is the cwd and each message ends in a semicolon. The "none" rows stand for an ok result
  // without a session, so a row can't tell a decode failure from a document without text.
  struct {
    const char* name;
    const char* file;
    std::string content;
    std::string want;
  } cases[] = {
      {"no title: the first message; no sessionId: the file name", "abc.json",
       R"({"workspaceDirectory":"","history":[{"message":{"role":"user","content":"hello\nthere"}},{"message":{"role":"assistant","content":[{"type":"text","text":" hi "}]}}]})",
       "kiro-ide:abc|unknown||hello there|user:hello\nthere;assistant:hi;"},
      {"text parts are joined, other parts and empty texts dropped", "p.json",
       R"({"sessionId":"p","title":"T","history":[{"message":{"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"  "},{"type":"text","text":5},{"type":"text","text":"b"}]}}]})",
       "kiro-ide:p|unknown||T|user:a\nb;"},
      {"an assistant without log, text or completions gives nothing", "q.json",
       R"({"sessionId":"q","history":[{"message":{"role":"user","content":"x"}},{"message":{"role":"assistant","content":"  "},"promptLogs":[{"completion":" "}]}]})",
       "kiro-ide:q|unknown||x|user:x;"},
      {"a document that does not decode holds nothing", "bad.json",
       R"({"sessionId":"s","history":[{"message":{"role":1,"content":"x"}}]})", "none"},
      {"a prompt log of the wrong type fails the document", "bad2.json",
       R"({"history":[{"message":{"role":"user","content":"x"},"promptLogs":[{"completion":3}]}]})", "none"},
      {"not JSON", "bad3.json", "{", "none"},
      {"empty history", "e.json", R"({"sessionId":"e","history":[]})", "none"},
      {"a chat file that does not decode", "c.chat", R"({"chat":[{"role":"human","content":["x"]}]})",
       "none"},
      {"a chat start time with a fraction fails the chat file", "d.chat",
       R"({"chat":[{"role":"human","content":"x"}],"metadata":{"startTime":1.5}})", "none"},
      {"only system prompts", "s.chat",
       R"({"chat":[{"role":"human","content":"# Identity\nx"},{"role":"human","content":"<identity>"},{"role":"human","content":"You are operating in a workspace"},{"role":"human","content":"## Included Rules"},{"role":"bot","content":" I will follow these instructions. "}]})",
       "none"},
      {"a system prefix counts only at the start of the trimmed text", "t.chat",
       R"({"chat":[{"role":"human","content":"  # System Prompt?"},{"role":"human","content":"see # Identity"},{"role":"human","content":"<kiro-ide-message> </kiro-ide-message>"}]})",
       "kiro-ide:w:t|unknown|||user:see # Identity;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so no file or sessions.json is left over from the one before.
    TempTree t;
    // The folder "w" shows up in chat ids: t.chat becomes kiro-ide:w:t. As no sessions.json is
    // written, the project is "unknown" in every row that gives a session.
    const std::string path = t.Write(std::string("w/") + c.file, c.content);
    auto got = ParseKiroIDESession(path, "m");
    // Holds for the broken documents too: content that does not decode must not surface as an
    // error.
    ASSERT_TRUE(got.ok()) << got.status().message();
    if (!got->has_value()) {
      EXPECT_EQ("none", c.want);
      // Needed before the session is dereferenced below.
      continue;
    }
    const ParsedSession& s = (*got)->session;
    std::string text = s.id + "|" + s.project + "|" + s.cwd + "|" + s.display_name + "|";
    for (const ParsedMessage& m : (*got)->messages) text += m.role + ":" + m.content + ";";
    EXPECT_EQ(text, c.want);
  }
}

TEST(KiroIDETest, FileErrors) {
  TempTree t;
  // One name for each layout, as the two extensions are parsed by different functions.
  for (const char* name : {"gone.json", "gone.chat"}) {
    auto missing = ParseKiroIDESession(t.Path(name), "m");
    ASSERT_TRUE(missing.ok()) << name;
    EXPECT_FALSE(missing->has_value());
  }
  // A directory exists, so it is not taken for a missing file; it fails at the read, and the
  // message must start with that step and the path.
  const std::string dir = t.Mkdir("dir.chat");
  EXPECT_THAT(ParseKiroIDESession(dir, "m").status().message(), ::testing::StartsWith("read " + dir + ": "));
}

// Each log but the first two breaks one condition for being indexed, so a single entry in the
// result covers them all.
TEST(KiroIDETest, ExecutionIndex) {
  TempTree t;
  const std::string dir = t.Mkdir("logs");
  t.Write("logs/a", R"({ "executionId" : "e-1", "actions": []})");
  t.Write("logs/b", R"({"actions": [], "executionId": "e-1"})");  // the later name wins
  // The key starts at byte 1,022 (9 bytes before the padding, 1,010 of it, 3 after), so the
  // 1,024-byte prefix ends inside the key.
  t.Write("logs/c", R"({"pad": ")" + std::string(1010, 'x') + R"(", "executionId": "late"})");
  // The id opens within the prefix, but its closing quote is at byte 1,125. Nothing may be
  // indexed, not even the part that was read.
  t.Write("logs/d", R"({"executionId": "unclosed)" + std::string(1100, 'x') + R"("})");
  // The quoted key is found here as a value, and with no further quote after it there is no id to
  // take.
  t.Write("logs/e", R"({"id": "executionId"})");  // the key's text alone, unquoted after
  t.Write("logs/.f", R"({"executionId": "hidden"})");
  // Subdirectories are passed over and not searched, so "nested" must not appear.
  t.Mkdir("logs/sub");
  t.Write("logs/sub/g", R"({"executionId": "nested"})");
  const auto index = kiroIDEBuildExecIndex(dir);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->size(), 1u);
  EXPECT_EQ(index->at("e-1"), dir + "/b");
  // A folder that cannot be listed gives nullopt, which differs from an index without entries.
  EXPECT_FALSE(kiroIDEBuildExecIndex(t.Path("nothing")).has_value());
  EXPECT_FALSE(kiroIDEBuildExecIndex("").has_value());

  // A log that does not decode, and a turn without an id, give nothing.
  t.Write("logs/b",
          R"({"executionId": "e-1", "actions": [{"actionType": "say", "output": {"message": 1}}]})");
  // The index keeps paths and not contents, so it still finds logs/b after the rewrite and the new
  // text is what gets decoded. The numeric message fails the whole log.
  const KiroIDEAssistantTurn broken = kiroIDEResolveAssistant(&*index, "e-1");
  EXPECT_TRUE(broken.text.empty());
  EXPECT_TRUE(broken.tool_calls.empty());
  EXPECT_TRUE(kiroIDEResolveAssistant(&*index, "").text.empty());
  // A null index is allowed and means that no logs are known.
  EXPECT_TRUE(kiroIDEResolveAssistant(nullptr, "e-1").text.empty());
}

// Only sessions.json is written: the log folder's path is computed, and neither it nor the
// document a.json has to exist.
TEST(KiroIDETest, ExecutionLogFolder) {
  TempTree t;
  t.Write("root/workspace-sessions/w/sessions.json",
          R"([{"sessionId":"a","workspaceDirectory":"/home/me/projects/shop"}])");
  EXPECT_EQ(kiroIDEExecLogDir(t.Path("root/workspace-sessions/w/a.json")),
            t.Path("root/" + kShopHash + "/414d1636299d2b9e4ce7e17fb11f63e9"));
  // Only the first entry counts, and every entry must decode.
  t.Write("root/workspace-sessions/x/sessions.json",
          R"([{"sessionId":"a","workspaceDirectory":""},{"workspaceDirectory":"/home/me/projects/shop"}])");
  t.Write("root/workspace-sessions/y/sessions.json",
          R"([{"workspaceDirectory":"/home/me/projects/shop"},{"title":7}])");
  t.Write("root/workspace-sessions/z/sessions.json", "[]");
  // In turn: an empty directory in the first entry, a later entry with a numeric title, an empty
  // list, and no sessions.json at all.
  for (const char* folder : {"x", "y", "z", "none"}) {
    EXPECT_EQ(kiroIDEExecLogDir(t.Path(std::string("root/workspace-sessions/") + folder + "/a.json")), "")
        << folder;
  }
}

// Diff inputs: (before, after) -> the diff, or "" when the input names the
// file alone.
TEST(KiroIDETest, ReplacementDiffs) {
  // Both inputs sit at a limit: 9,999 line breaks plus the last piece make exactly
  // kMaxDiffSideLines, and big is one byte over kMaxDiffSideBytes.
  std::string lines_10000, big;
  for (int i = 0; i < 9999; ++i) lines_10000 += "x\n";  // 10,000 lines with the last piece
  big.assign((size_t{1} << 20) + 1, 'y');
  // A diff of "diff" is a marker for the 10,000-line case, where only the start of the result is
  // compared. In the "from nothing" row "" counts as one line, "\n", which matches the last piece
  // of "x\n"; hence the ranges 1 and 1,2.
  struct {
    const char* name;
    std::string before, after, diff;
  } cases[] = {
      {"one line each, no line breaks", "a", "b", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n"},
      {"a line break gains an empty last line", "a\n", "b\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-a\n+b\n \n"},
      {"from nothing", "", "x\n", "--- a/f\n+++ b/f\n@@ -1 +1,2 @@\n+x\n \n"},
      {"to nothing", "x\n", "", "--- a/f\n+++ b/f\n@@ -1,2 +1 @@\n-x\n \n"},
      {"context is three lines", "a\nb\nc\nd\ne\nf\ng\nh\n", "b\nc\nd\ne\nf\ng\nh\n",
       "--- a/f\n+++ b/f\n@@ -1,4 +1,3 @@\n-a\n b\n c\n d\n"},
      {"equal contents", "same\n", "same\n", ""},
      {"both empty", "", "", ""},
      {"10,000 lines are compared", lines_10000, lines_10000 + "z", "diff"},
      {"10,001 lines are not", lines_10000 + "x\n", "z", ""},
      {"a side over 1 MiB is not compared", big, "z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is named "f", which gives the a/f and b/f of the headers.
    const std::string input = kiroIDEComputeDiff("f", c.before, c.after);
    JsonDoc doc;
    ASSERT_TRUE(doc.Parse(input)) << input;
    EXPECT_EQ(doc.Root().Member("file").Str(), "f");
    const JsonValue diff = doc.Root().Member("diff");
    if (c.diff.empty()) {
      // The whole input is compared, which also proves that no "diff" key was written.
      EXPECT_EQ(input, R"({"file":"f"})");
    } else if (c.diff == "diff") {
      // Only the last piece differs, at index 9,999. Three lines of context put the start at index
      // 9,996, which prints as 9997, and the hunk spans 4 lines on both sides.
      EXPECT_TRUE(diff.Str().starts_with("--- a/f\n+++ b/f\n@@ -9997,4 +9997,4 @@\n"))
          << diff.Str().substr(0, 80);
    } else {
      EXPECT_EQ(diff.Str(), c.diff);
      EXPECT_TRUE(input.starts_with(R"({"diff":)")) << "diff before file";
    }
  }
  // A hunk that adds lines between two others names the line before it.
  EXPECT_EQ(unifiedDiff({"a\n", "b\n"}, {"a\n", "X\n", "b\n"}, "a/f", "b/f", 0),
            "--- a/f\n+++ b/f\n@@ -1,0 +2 @@\n+X\n");
  EXPECT_EQ(unifiedDiff({"a\n", "b\n"}, {"b\n"}, "a/f", "b/f", 0), "--- a/f\n+++ b/f\n@@ -1 +0,0 @@\n-a\n");
}

TEST(KiroIDETest, SystemPrompts) {
  // Text after the prefix does not matter, whether it is a line break or more words.
  for (std::string_view text : {"# System Prompt", "# Identity\n", "<identity>x", "## Included Rules: a",
                                "You are operating in a workspace"}) {
    EXPECT_TRUE(isKiroIDESystemMessage(text)) << text;
  }
  // The match is exact in case and takes the text as given. The leading space fails here, so
  // trimming is up to the caller; "## Included" is only part of a known prefix.
  for (std::string_view text : {"# system prompt", " # Identity", "<Identity>", "## Included", "hello"}) {
    EXPECT_FALSE(isKiroIDESystemMessage(text)) << text;
  }
}

}  // namespace
}  // namespace tarnwick::parser
