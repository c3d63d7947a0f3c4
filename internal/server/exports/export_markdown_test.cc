/*
 * Exercises the Markdown export on hand-built session trees, without a store. Small builders make
 * sessions, messages and tool calls, Tree joins them into an owned node, and Render runs the
 * document writer into a string. Two tests compare a whole document with a golden file, which pins
 * the layout and the order of elements; the others call the exposed helpers directly or search the
 * rendered text for one fragment. The builders fill only a few fields, so a test sets flags,
 * result events and sub-agent links itself before it copies a record into its parent.
 */
#include "internal/server/exports/export_markdown.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/testutil/paths.h"

namespace tarnwick::server {
namespace {

// Golden files live in testdata/export/. Run with TARNWICK_UPDATE_GOLDEN=1
// to rewrite them after a deliberate change (then read the diff).
void ExpectGolden(const std::string& name, const std::string& got) {
  // The path leads into the source tree, so an update run rewrites the checked-in file itself.
  std::string path = testutil::SourceDir() + "/internal/server/testdata/export/" + name;
  // Only the exact value "1" switches to writing; in that mode nothing is compared, so the golden
  // check cannot fail.
  if (const char* up = std::getenv("TARNWICK_UPDATE_GOLDEN"); up != nullptr && std::string(up) == "1") {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the return. Binary mode here and in the read below keeps line endings byte for byte.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // ASSERT_TRUE needs a function returning void and leaves only this helper; the calling test goes
  // on after a missing file.
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "golden " << name;
}

// A nullopt `started` gives a session without a start time, which the ordering and pairing tests
// use. `count` is stored as given and is not derived from the messages.
db::Session MakeSession(std::string id, std::string project, std::optional<std::string> started,
                        int64_t count = 0) {
  db::Session s;
  s.id = std::move(id);
  s.project = std::move(project);
  s.agent = "claude";
  s.started_at = std::move(started);
  s.message_count = count;
  return s;
}

db::Message Msg(int64_t ordinal, std::string role, std::string content, bool tool_use = false) {
  db::Message m;
  m.ordinal = ordinal;
  m.role = std::move(role);
  m.content = std::move(content);
  m.has_tool_use = tool_use;
  // The modulo keeps the seconds to one digit so that the text stays a valid time: ordinal 3 gives
  // 10:00:03, and ordinal 10 would give 10:00:00 again.
  m.timestamp = "2024-05-01T10:00:0" + std::to_string(ordinal % 10) + "Z";
  return m;
}

// `input` is kept as raw JSON text and not parsed here, so a test can also pass malformed input
// such as "{".
db::ToolCall Call(std::string name, std::string category, std::string id, std::string input) {
  db::ToolCall c;
  c.tool_name = std::move(name);
  c.category = std::move(category);
  c.tool_use_id = std::move(id);
  c.input_json = std::move(input);
  return c;
}

// The result is returned by value, so callers may pass a dereferenced temporary tree and keep the
// text after the tree is gone.
std::string Render(const ExportSessionTree& tree, std::string_view depth) {
  StringMarkdownSink sink;
  WriteExportMarkdownTree(sink, &tree, depth);
  return sink.str();
}

// Returns an owning pointer so that the node can be moved straight into a parent's anchored or
// appended children.
std::unique_ptr<ExportSessionTree> Tree(db::Session s, std::vector<db::Message> msgs) {
  auto t = std::make_unique<ExportSessionTree>();
  t->session = std::move(s);
  t->messages = std::move(msgs);
  return t;
}

// One session with every kind of segment: text, closed and legacy thinking,
// skills, fenced and inline code, tool markers paired with stored calls,
// result events, a call without a marker and hostile characters.
TEST(MarkdownExportTest, SegmentsGolden) {
  std::vector<db::Message> msgs;
  msgs.push_back(Msg(0, "user", "\n\nPlease look at <main.go> & fix it\n\n\n"));

  // Three tool markers stand against two stored calls here, so the last [Bash] has no call of its
  // own. The backquoted and fenced "[Thinking]" texts must stay code and open no thinking block.
  db::Message a = Msg(1, "assistant",
                      "[Thinking]\nfirst part\n[/Thinking]\n\n[Thinking]\nsecond part\n[/Thinking]\n"
                      "Here is `[Thinking] not a marker` and a fence:\n"
                      "```go\nfmt.Println(\"[Thinking] still code\")\n```\n"
                      "[Bash: build]\n$ go build\n\n[Read: main.go]\nmain.go\n[Bash]",
                      true);
  a.has_thinking = true;
  db::ToolCall bash = Call("Bash", "Bash", "toolu_1", R"({"command":"go build"})");
  // The space after \x01 ends the hex escape; without it the "d" of "done" would be read as a
  // further hex digit.
  bash.result_content = "ok\x01 done";
  db::ToolResultEvent ev;
  ev.tool_use_id = "toolu_1";
  ev.source = "hook";
  ev.status = "completed";
  ev.timestamp = "2024-05-01T10:00:05Z";
  // The "]]>" would end a CDATA section early, so this body has to take the escaped form.
  ev.content = "contains ]]> and <b>";
  bash.result_events.push_back(ev);
  // This copies the call, so its result and events must be attached before this line; the same
  // holds for pushing the message itself.
  a.tool_calls.push_back(bash);
  a.tool_calls.push_back(Call("Read", "Read", "toolu_2", R"({"file_path":"main.go"})"));
  msgs.push_back(a);

  // The reverse imbalance: one marker and three calls, which leaves two calls without a marker.
  db::Message b = Msg(2, "assistant", "[Edit: a.go]\n", true);
  b.tool_calls.push_back(Call("Edit", "Edit", "toolu_3", R"({"old_string":"a\nb","new_string":"c\nd\ne"})"));
  b.tool_calls.push_back(Call("Grep", "", "toolu_4", R"({"pattern":"x\"y","_i":"skip","n":3,"z":null})"));
  b.tool_calls.push_back(Call("Task", "Task", "toolu_5", R"({"prompt":"Explore the repo","x":1})"));
  msgs.push_back(b);

  db::Message skill = Msg(3, "user", "[Skill: review]\nCheck the diff\n[/Skill]\nthanks");
  skill.is_system = true;
  msgs.push_back(skill);

  msgs.push_back(Msg(4, "assistant", ""));
  // This message and the next have the same text and differ only in has_tool_use, which pins how
  // that flag affects the reading of a legacy [Bash] marker after unclosed thinking.
  msgs.push_back(Msg(5, "assistant", "[Thinking]\nplan the work\n[Bash]\nls -la", true));
  msgs.push_back(Msg(6, "assistant", "[Thinking]\nplan the work\n[Bash]\nls -la", false));

  auto tree = Tree(MakeSession("root-1", "a_b (x) <y>", "2024-05-01T10:00:00Z", 7), std::move(msgs));
  tree->session.ended_at = "2024-05-01T11:00:00Z";
  ExpectGolden("segments.md", Render(*tree, ""));
}

// Sub-agents written at their first anchoring call, appended children sorted
// by start time then ID, a grandchild under depth "all".
TEST(MarkdownExportTest, SubagentTreeGolden) {
  db::Message m = Msg(0, "assistant", "[Task: explore]\nlook around", true);
  db::ToolCall task = Call("Agent", "", "toolu_a", R"({"prompt":"Map the code","subagent_type":"explore"})");
  // This ID must equal the key in anchored_children below; that match ties the loaded child to the
  // call.
  task.subagent_session_id = "agent-1";
  m.tool_calls.push_back(task);
  db::ToolCall again = Call("Task", "Task", "toolu_b", R"({"prompt":"Again"})");
  // A second call names the same sub-agent, so the golden file shows what a repeated anchor gives.
  again.subagent_session_id = "agent-1";
  m.tool_calls.push_back(again);

  auto root = Tree(MakeSession("root", "proj", "2024-05-01T09:00:00Z", 1), {m});

  db::Session sub_s = MakeSession("agent-1", "proj", "2024-05-01T09:01:00Z", 1);
  sub_s.parent_session_id = "root";
  sub_s.relationship_type = "subagent";
  sub_s.agent = "codex";
  auto sub = Tree(sub_s, {Msg(0, "user", "Map the code")});
  root->anchored_children["agent-1"] = std::move(sub);

  auto child = [](std::string id, std::optional<std::string> start) {
    db::Session s = MakeSession(std::move(id), "proj", std::move(start));
    s.parent_session_id = "root";
    s.relationship_type = "continuation";
    s.agent = "not-a-registered-agent";
    return s;
  };
  // The children are added out of order on purpose: c-b and c-a share a start time, so only the ID
  // can put c-a first, and c-none has no start time at all.
  root->appended_children.push_back(Tree(child("c-b", "2024-05-02T00:00:00Z"), {}));
  root->appended_children.push_back(Tree(child("c-a", "2024-05-02T00:00:00Z"), {Msg(0, "user", "hi")}));
  root->appended_children.push_back(Tree(child("c-none", std::nullopt), {}));
  db::Session gc = child("gc", "2024-05-03T00:00:00Z");
  gc.parent_session_id = "c-a";
  // Index 1 is c-a, the parent named by gc. Reordering the pushes above would hang the grandchild
  // under another session.
  root->appended_children[1]->appended_children.push_back(Tree(gc, {}));

  ExpectGolden("subagents.md", Render(*root, "all"));

  // Without a depth the same tool calls write no anchors.
  std::string flat = Render(*root, "");
  // The children are still loaded in `root`, so this shows that the depth passed to the writer,
  // not the presence of children, decides about anchors.
  EXPECT_EQ(flat.find("subagent_anchor"), std::string::npos);
}

TEST(MarkdownExportTest, HeadingEscapes) {
  struct {
    std::string project;
    std::string want;
  } cases[] = {
      {"a_b (x)", "a\\_b \\(x\\)"},
      {"<script>&", "&lt;script&gt;&amp;"},
      {"  two\nlines\r ", "two lines"},
      {"ctl\x01[x]*`\\", "ctl\\[x\\]\\*\\`\\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    EXPECT_EQ(MarkdownHeadingText(c.project), c.want);
  }
}

TEST(MarkdownExportTest, XmlTextAndBodies) {
  // U+0001 is dropped while tab, line feed and carriage return stay. U+007F stays too, as it is
  // not below U+0020.
  EXPECT_EQ(SanitizeXMLText("a\x01\tb\x7f\n\r"), "a\tb\x7f\n\r");
  // The single bad byte turns into the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(SanitizeXMLText("bad\xff"), "bad\xEF\xBF\xBD");
  EXPECT_EQ(EscapeXMLText("'\"<>&"), "&#39;&#34;&lt;&gt;&amp;");
  EXPECT_EQ(RenderXMLBodyTag("thinking", {}, "x < y"), "<thinking><![CDATA[\nx < y\n]]></thinking>");
  // The escaped form adds no line breaks around the body, unlike the CDATA form above.
  EXPECT_EQ(RenderXMLBodyTag("skill", {{"name", "a\"b"}}, "a]]>b<&"),
            "<skill name=\"a&#34;b\">a]]&gt;b&lt;&amp;</skill>");
  // An attribute with an empty value is left out, and an empty body still gets both line breaks of
  // the CDATA form.
  EXPECT_EQ(RenderXMLBodyTag("code_block", {{"language", ""}}, ""), "<code_block><![CDATA[\n\n]]></code_block>");
}

TEST(MarkdownExportTest, ToolFallbacks) {
  std::string write250;
  // The doubled backslash puts a backslash and an "n" into the JSON text, which decode to a line
  // feed; a raw line feed would be invalid inside a JSON string. The last line also ends in one,
  // yet the expected header counts 250 lines, not 251.
  for (int i = 0; i < 250; ++i) write250 += "line" + std::to_string(i) + "\\n";
  std::string long_value(300, 'v');
  // 199 letters and a two-byte character make 201 bytes. A cut at 200 would split the character,
  // so it is dropped whole and 199 letters remain before the ellipsis.
  std::string multibyte = std::string(199, 'a') + "\xC3\xA9";  // the cut falls inside the é
  // want_prefix is compared with the start of the result, and want_lines counts all its lines: the
  // 250-line write gives 202, made of the header, 200 content lines and the total-lines note.
  // Cases that expect an empty result leave the loop before want_lines is used.
  struct {
    const char* name;
    db::ToolCall call;
    std::string want_prefix;
    size_t want_lines;
  } cases[] = {
      {"edit counts", Call("Edit", "Edit", "", R"({"old_string":"a\nb","new_string":"c\nd\ne"})"),
       "@@ -1,2 +1,3 @@\n-a\n-b\n+c\n+d\n+e", 6},
      {"edit one side", Call("str_replace", "", "", R"({"new_str":"x"})"), "@@ -1,1 +1,1 @@\n-\n+x", 3},
      {"diff capped", Call("apply_patch", "", "", R"({"diff":"a\nb"})"), "a\nb", 2},
      {"write 250", Call("Write", "Write", "", "{\"content\":\"" + write250 + "\"}"), "@@ -0,0 +1,250 @@\n+line0",
       202},
      {"read", Call("read_file", "", "", R"({"path":"/a/b"})"), "/a/b", 1},
      {"bash", Call("exec_command", "", "", R"({"cmd":"ls"})"), "$ ls", 1},
      {"task", Call("Agent", "", "", R"({"prompt":"p"})"), "", 1},
      {"generic sorted", Call("Other", "", "", R"({"b":"x","a":{"k":[1,2]},"_i":1,"n":null,"e":""})"),
       "a: {\"k\":[1,2]}\nb: x\ne: \"\"", 3},
      {"generic long", Call("Other", "", "", "{\"v\":\"" + long_value + "\"}"),
       "v: " + std::string(200, 'v') + "…", 1},
      {"generic rune cut", Call("Other", "", "", "{\"v\":\"" + multibyte + "\"}"),
       "v: " + std::string(199, 'a') + "…", 1},
      {"not an object", Call("Other", "", "", "[1]"), "", 1},
      {"bad json", Call("Bash", "Bash", "", "{"), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = MarkdownToolFallback(c.call);
    EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix);
    // An empty want_prefix matches any result, so these cases need their own check for "". The
    // string_view makes the comparison one of text, not of pointers.
    if (std::string_view(c.name) == "task" || std::string_view(c.name) == "not an object" ||
        std::string_view(c.name) == "bad json") {
      EXPECT_EQ(got, "");
      continue;
    }
    // Lines are line feeds plus one, so a result that ended in a line feed would count one more.
    EXPECT_EQ(static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) + 1, c.want_lines);
  }
  // The note comes on top of the limit, so three lines capped at two still give three; a text of
  // exactly two lines is left alone.
  EXPECT_EQ(CapLines("a\nb\nc", 2), "a\nb\n... (3 lines total)");
  EXPECT_EQ(CapLines("a\nb", 2), "a\nb");
}

TEST(MarkdownExportTest, PairingAndBashContinuation) {
  // Three markers and two calls: the third keeps its marker; one marker and
  // three calls: the extra calls come at the end of the message.
  db::Message m = Msg(0, "assistant", "[Read: a]\n[Read: b]\n[Glob: c]", true);
  m.tool_calls = {Call("Read", "Read", "t1", R"({"path":"a"})"), Call("Read", "Read", "t2", R"({"path":"b"})")};
  std::string got = Render(*Tree(MakeSession("s", "p", std::nullopt), {m}), "");
  // The ID t2 shows that the second Read marker took the second Read call and did not reuse the
  // first.
  EXPECT_NE(got.find("<tool_call id=\"t2\" name=\"Read\" category=\"Read\">"), std::string::npos) << got;
  // With no stored call left, the element is made from the marker alone and so has no id
  // attribute.
  EXPECT_NE(got.find("<tool_call name=\"Glob\" category=\"Glob\">"), std::string::npos) << got;

  // A multi-line command whose marker block was split by a blank line.
  db::Message b = Msg(0, "assistant", "[Bash]\n$ cat <<EOF\nline one\n\nline two\nEOF", true);
  // In the raw string \n is a JSON escape, while the message text above holds real line feeds;
  // decoded, both give the same command.
  b.tool_calls = {Call("Bash", "Bash", "t", R"({"command":"cat <<EOF\nline one\n\nline two\nEOF"})")};
  got = Render(*Tree(MakeSession("s", "p", std::nullopt), {b}), "");
  // The closing message tag right after the body proves that "line two" and "EOF" were taken into
  // the call and not repeated as plain text.
  EXPECT_NE(got.find("<tool_body><![CDATA[\n$ cat <<EOF\nline one\n\nline two\nEOF\n]]></tool_body>\n"
                     "</message>"),
            std::string::npos)
      << got;

  // Empty content and no calls: the tags stand on one line.
  got = Render(*Tree(MakeSession("s", "p", std::nullopt), {Msg(3, "user", "")}), "");
  EXPECT_NE(got.find("<message role=\"user\" ordinal=\"3\" timestamp=\"2024-05-01T10:00:03Z\"></message>\n"),
            std::string::npos)
      << got;

  // A legacy marker followed straight by "[" or a fence has an empty block.
  got = Render(*Tree(MakeSession("s", "p", std::nullopt), {Msg(0, "assistant", "[Bash][Read]", true)}), "");
  EXPECT_EQ(got.find("tool_body"), std::string::npos) << got;
}

TEST(MarkdownExportTest, DepthRules) {
  for (std::string_view ok : {"", "1", "all"}) EXPECT_TRUE(ValidMarkdownDepth(ok)) << ok;
  // The match is exact: case counts, and " all" fails because trimming is left to the caller.
  for (std::string_view bad : {"ALL", "2", "0", " all"}) EXPECT_FALSE(ValidMarkdownDepth(bad)) << bad;
  // `level` is that of the parent, with the root at 0: depth "1" loads the root's children but not
  // theirs.
  EXPECT_TRUE(ShouldLoadMarkdownChildren("1", 0));
  EXPECT_FALSE(ShouldLoadMarkdownChildren("1", 1));
  EXPECT_TRUE(ShouldLoadMarkdownChildren("all", 5));
  EXPECT_FALSE(ShouldLoadMarkdownChildren("", 0));
}

TEST(MarkdownExportTest, NormalizesToolNames) {
  EXPECT_EQ(NormalizeMarkdownToolName("Agent"), "Task");
  EXPECT_EQ(NormalizeMarkdownToolName("shell"), "Bash");
  EXPECT_EQ(NormalizeMarkdownToolName("glob"), "Glob");
  // The lookup is case-sensitive: "shell" is in the table and becomes "Bash", but "Shell" is not
  // and comes back as it is.
  EXPECT_EQ(NormalizeMarkdownToolName("Shell"), "Shell");
  EXPECT_EQ(NormalizeMarkdownToolName("mcp__x"), "mcp__x");
}

}  // namespace
}  // namespace tarnwick::server
