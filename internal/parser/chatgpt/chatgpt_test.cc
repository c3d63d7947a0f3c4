/*
 * Feeds small export texts and folders to the reader and compares the sessions that reach the
 * callback with what the rules of the format ask for. Most tests build nodes with Msg, turn them
 * into JSON with the testutil helpers and run them through ReadText, which gathers the results and
 * the final status. FakeResolver stands in for the image files, so its table decides which
 * pointers resolve and its log shows what was copied. One large conversation covers the branch
 * walk and the folding of tool messages; the later tests each take one concern: rendering,
 * skipping, decoding errors, choice of files and times.
 */
#include "internal/parser/chatgpt/chatgpt.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/parser/json/json_array_stream.h"
#include "internal/testutil/chat_export.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::parser {
namespace {

using testutil::GptConversation;
using testutil::GptImage;
using testutil::GptNode;
using testutil::GptText;

// Resolves pointers from a table; copies give "asset://<path>" unless the
// path is listed as failing. Records every copy.
class FakeResolver : public AssetResolver {
 public:
  std::map<std::string, std::string> files;
  std::string failing;
  std::vector<std::string> copies;

  std::optional<std::string> Resolve(std::string_view pointer) override {
    auto it = files.find(std::string(pointer));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  base::Result<std::string> Copy(const std::string& path) override {
    // Recorded before the failure check, so a copy that fails is in the list as well.
    copies.push_back(path);
    if (path == failing) return base::Status::Error("copy failed");
    return "asset://" + path;
  }
};

// Holds both outcomes, because a reading that ends with an error may already have handed over
// conversations.
struct Collected {
  std::vector<ParseResult> results;
  base::Status status;
};

Collected ReadText(const std::string& json, AssetResolver* resolver) {
  Collected c;
  StringByteReader in(json);
  // The callback accepts everything, so an error in the returned status comes from the reader
  // itself.
  c.status = parseChatGPTStream(&in, resolver, [&](ParseResult r) {
    c.results.push_back(std::move(r));
    return base::Status();
  });
  return c;
}

// Each part is the text of a JSON value: GptText and GptImage build strings and image pointers,
// while a bare "7" stands for a number. The fields that only some content types use (text,
// thoughts, language, title, url) are set by the caller afterwards.
GptNode Msg(std::string id, std::string parent, std::string role, std::string type,
            std::vector<std::string> parts = {}) {
  GptNode n;
  n.id = std::move(id);
  n.parent = std::move(parent);
  n.role = std::move(role);
  n.content_type = std::move(type);
  n.parts = std::move(parts);
  return n;
}

// One conversation that walks every rule of the reader: a regenerated
// branch, a hidden system message, thoughts, code with its execution output
// and images, a quoted source, tool messages that attach or are dropped,
// and a model that only a later message names.
GptConversation RichConversation() {
  GptConversation c;
  // Both ids are set, and the session must come out as "chatgpt:conv-1": conversation_id wins over
  // id.
  c.conversation_id = "conv-1";
  c.id = "ignored-when-conversation-id-is-set";
  c.title = "Plotting “data”";
  c.create_time = 1700000000.25;
  c.update_time = 1700000100;
  // The leaf is a tool message, so the walk to the root passes every node except "a-old".
  c.current_node = "a4-tool";
  GptNode root;
  root.id = "root";
  // A node without a message still links its child to the top of the tree but gives no message of
  // its own.
  root.no_message = true;
  GptNode sys = Msg("sys", "root", "system", "text", {GptText("")});
  GptNode u1 = Msg("u1", "sys", "user", "text", {GptText("")});
  // The only node given a time. It shows up as the timestamp of message 1, while message 0 keeps
  // the zero instant.
  u1.create_time = 1700000000.5;
  // A sibling of a1 under u1. It does not lie on the parent chain of the current node, so its text
  // must not appear.
  GptNode old = Msg("a-old", "u1", "assistant", "text", {GptText("regenerated away")});
  GptNode a1 = Msg("a1", "u1", "assistant", "thoughts");
  // The empty thought in the middle must leave no blank line, and the curly quotes become
  // straight: the body reads First "idea", then second.
  a1.thoughts = {"First \xE2\x80\x9Cidea\xE2\x80\x9D", "", "second"};
  GptNode a2 = Msg("a2", "a1", "assistant", "code");
  a2.language = "python";
  // The same curly quotes inside code must survive, since changing them would alter what the code
  // says.
  a2.text = "print(\xE2\x80\x9Cx\xE2\x80\x9D)";
  a2.model_slug = "gpt-4o";
  GptNode t1 = Msg("t1", "a2", "tool", "code");
  // Code from a tool opens a code_interpreter call on a2. The call's input_json stays empty, and
  // "print(1)" is expected nowhere in the result.
  t1.text = "print(1)";
  GptNode t2 = Msg("t2", "t1", "tool", "execution_output");
  // Becomes the result event of the call that t1 opened, not part of a2's content.
  t2.text = "42";
  // Image and text from a tool are added to the content of a2 after a blank line, and the em dash
  // in the text turns into "--".
  GptNode t3 = Msg("t3", "t2", "tool", "multimodal_text",
                   {GptImage("file-service://file-chart"), GptText("chart \xE2\x80\x94 done")});
  GptNode t4 = Msg("t4", "t3", "tool", "tether_quote");
  // Adds a web_search call without result events; the quoted text itself is not kept.
  t4.text = "quoted";
  GptNode u2 = Msg("u2", "t4", "user", "text",
                   {GptText("Thanks \xE2\x80\x93 \xE2\x9D\x9Dgreat\xE2\x9D\x9E\xE2\x80\xA6 it\xE2\x80\x99s"),
                    GptImage("sediment://missing")});
  // The last kept message before it is the user's u2, so there is no assistant message to attach
  // to and the content is lost.
  GptNode dropped = Msg("t5", "u2", "tool", "multimodal_text", {GptImage("file-service://file-dropped")});
  GptNode a3 = Msg("a3", "t5", "assistant", "reasoning_recap");
  // Only the first part is a string. The audio object and the number add nothing, not even an
  // empty line, so the content is just "plain".
  GptNode a4 = Msg("a4", "a3", "assistant", "text", {GptText("plain"), "{\"content_type\":\"audio\"}", "7"});
  GptNode other = Msg("critic", "a4", "critic", "text", {GptText("not kept")});
  // The role "critic" gives no message, yet its model still becomes the fallback for assistant
  // messages that name none. Even a1, which comes before the "gpt-4o" of a2, gets "o1-late".
  other.model_slug = "o1-late";
  GptNode a4_tool = Msg("a4-tool", "critic", "tool", "execution_output");
  // Folds into a4, since the critic between them is not kept. It sets a4's tool-use flag, but a4
  // has no open call, so the output goes nowhere.
  a4_tool.text = "no call to attach to";
  c.nodes = {root, sys, u1, old, a1, a2, t1, t2, t3, t4, u2, dropped, a3, a4, other, a4_tool};
  return c;
}

TEST(ChatGPTReaderTest, ConvertsTheCurrentBranch) {
  FakeResolver resolver;
  // Both images resolve, so that the copy log can tell a dropped message from a pointer that was
  // not found.
  resolver.files = {{"file-service://file-chart", "chart.png"},
                    {"file-service://file-dropped", "dropped.png"}};
  Collected got = ReadText(testutil::GptExportJSON({RichConversation()}), &resolver);
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  ASSERT_EQ(got.results.size(), 1u);
  const ParsedSession& s = got.results[0].session;
  EXPECT_EQ(s.id, "chatgpt:conv-1");
  EXPECT_EQ(s.project, "chatgpt.com");
  EXPECT_EQ(s.machine, "local");
  EXPECT_EQ(s.agent, "chatgpt");
  EXPECT_EQ(s.display_name, "Plotting “data”");  // titles are not normalised
  EXPECT_EQ(s.started_at, timeutil::Time::FromUnix(1700000000, 250000000));
  EXPECT_EQ(s.ended_at, timeutil::Time::FromUnix(1700000100));
  // Sixteen nodes come down to seven messages: the root, the abandoned reply, the critic and six
  // tool messages give none of their own.
  EXPECT_EQ(s.message_count, 7);
  EXPECT_EQ(s.user_message_count, 2);
  // The empty u1 counts as a user message but cannot serve as the first one, so the text comes
  // from u2.
  EXPECT_EQ(s.first_message, "Thanks - \"great\"... it's\n[image unavailable]");

  struct Want {
    const char* role;
    bool system, thinking, tool_use;
    std::string content;
    const char* model;
  } want[] = {
      {"assistant", true, false, false, "", "o1-late"},
      {"user", false, false, false, "", ""},
      {"assistant", false, true, false, "[Thinking]\nFirst \"idea\"\nsecond\n[/Thinking]", "o1-late"},
      {"assistant", false, false, true,
       "```python\nprint(\xE2\x80\x9Cx\xE2\x80\x9D)\n```\n\n![image](asset://chart.png)\nchart -- done",
       "gpt-4o"},
      {"user", false, false, false, "Thanks - \"great\"... it's\n[image unavailable]", ""},
      {"assistant", false, false, false, "", "o1-late"},
      {"assistant", false, false, true, "plain", "o1-late"},
  };
  const auto& msgs = got.results[0].messages;
  ASSERT_EQ(msgs.size(), std::size(want));
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(msgs[i].ordinal, static_cast<int64_t>(i));
    EXPECT_EQ(msgs[i].role, want[i].role);
    EXPECT_EQ(msgs[i].is_system, want[i].system);
    EXPECT_EQ(msgs[i].has_thinking, want[i].thinking);
    EXPECT_EQ(msgs[i].has_tool_use, want[i].tool_use);
    EXPECT_EQ(msgs[i].content, want[i].content);
    // The length is in bytes, not characters: each curly quote left in the code block of message 3
    // counts as three.
    EXPECT_EQ(msgs[i].content_length, static_cast<int64_t>(want[i].content.size()));
    EXPECT_EQ(msgs[i].model, want[i].model);
  }
  EXPECT_EQ(msgs[1].timestamp, timeutil::Time::FromUnix(1700000000, 500000000));
  EXPECT_TRUE(msgs[0].timestamp.IsZero());
  ASSERT_EQ(msgs[3].tool_calls.size(), 2u);
  EXPECT_EQ(msgs[3].tool_calls[0].tool_name, "code_interpreter");
  EXPECT_EQ(msgs[3].tool_calls[0].category, "Bash");
  EXPECT_EQ(msgs[3].tool_calls[0].tool_use_id, "");
  EXPECT_EQ(msgs[3].tool_calls[0].input_json, "");
  ASSERT_EQ(msgs[3].tool_calls[0].result_events.size(), 1u);
  EXPECT_EQ(msgs[3].tool_calls[0].result_events[0].content, "```\n42\n```");
  EXPECT_TRUE(msgs[3].tool_calls[0].result_events[0].timestamp.IsZero());
  EXPECT_EQ(msgs[3].tool_calls[1].tool_name, "web_search");
  EXPECT_EQ(msgs[3].tool_calls[1].category, "Tool");
  EXPECT_TRUE(msgs[3].tool_calls[1].result_events.empty());
  EXPECT_TRUE(msgs[6].tool_calls.empty());
  // The image of the dropped tool message was copied all the same.
  EXPECT_EQ(resolver.copies, (std::vector<std::string>{"chart.png", "dropped.png"}));
}

TEST(ChatGPTReaderTest, RendersEveryContentType) {
  struct {
    const char* name;
    GptNode node;
    std::string want;
  } cases[] = {
      {"code stays as written",
       [] {
         GptNode n = Msg("n", "", "assistant", "code");
         n.language = "js";
         n.text = "a \xE2\x80\x94 b";
         return n;
       }(),
       "```js\na \xE2\x80\x94 b\n```"},
      {"execution output",
       [] {
         GptNode n = Msg("n", "", "assistant", "execution_output");
         n.text = "\xE2\x80\xA6";
         return n;
       }(),
       "```\n\xE2\x80\xA6\n```"},
      {"thoughts without content",
       [] {
         // Without any thought text even the [Thinking] markers are left out.
         GptNode n = Msg("n", "", "assistant", "thoughts");
         n.thoughts = {"", ""};
         return n;
       }(),
       ""},
      {"browsing display", Msg("n", "", "assistant", "tether_browsing_display", {GptText("x")}), ""},
      {"system error normalised",
       [] {
         GptNode n = Msg("n", "", "assistant", "system_error");
         n.text = "it\xE2\x80\x98s";
         return n;
       }(),
       "it's"},
      {"quote with source",
       [] {
         // Quote and title are normalised, but the URL keeps its em dash, because a changed
         // address would lead elsewhere.
         GptNode n = Msg("n", "", "assistant", "tether_quote");
         n.text = "\xE2\x80\x9Cq\xE2\x80\x9D";
         n.title = "T\xE2\x80\x93t";
         n.url = "https://e.x/\xE2\x80\x94";
         return n;
       }(),
       "> \"q\"\n> -- [T-t](https://e.x/\xE2\x80\x94)"},
      {"quote without source",
       [] {
         GptNode n = Msg("n", "", "assistant", "tether_quote");
         n.text = "q";
         return n;
       }(),
       "> q"},
      {"unknown type keeps string parts only, unchanged",
       Msg("n", "", "assistant", "user_editable_context",
           {GptText("a\xE2\x80\x94"), GptText(""), "3", GptImage("file-service://file-x"), GptText("b")}),
       "a\xE2\x80\x94\nb"},
      {"image without a resolver entry", Msg("n", "", "assistant", "text", {GptImage("other://file-x")}),
       "[image unavailable]"},
      {"image whose copy fails",
       Msg("n", "", "assistant", "multimodal_text", {GptImage("file-service://bad")}), "[image unavailable]"},
  };
  // Every case is a single node in its own conversation. Cases that expect "" still expect one
  // message, so a type that renders to nothing does not remove the message. The conversation sets
  // only id, which tests the fallback for a missing conversation_id.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver resolver;
    resolver.files = {{"file-service://file-x", "x.png"}, {"file-service://bad", "bad.png"}};
    resolver.failing = "bad.png";
    GptConversation conv;
    conv.id = "only-id";
    conv.current_node = "n";
    conv.nodes = {c.node};
    Collected got = ReadText(testutil::GptExportJSON({conv}), &resolver);
    ASSERT_TRUE(got.status.ok()) << got.status.message();
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_EQ(got.results[0].session.id, "chatgpt:only-id");
    ASSERT_EQ(got.results[0].messages.size(), 1u);
    EXPECT_EQ(got.results[0].messages[0].content, c.want);
  }
}

TEST(ChatGPTReaderTest, PassesOverConversationsWithNothingToKeep) {
  // Has a usable message and current node, so the lack of both ids is the sole reason to skip it.
  GptConversation no_id;
  no_id.current_node = "n";
  no_id.nodes = {Msg("n", "", "user", "text", {GptText("hi")})};
  GptConversation empty_mapping;
  empty_mapping.id = "e";
  // From here each conversation is copied from the one before with one thing changed, so an edit
  // to an earlier one carries through to only_tools.
  GptConversation no_current = no_id;
  no_current.id = "c";
  no_current.current_node = "";
  GptConversation dangling = no_current;
  dangling.current_node = "not-there";
  GptConversation only_tools = dangling;
  only_tools.current_node = "n";
  // The node exists and is current, but a tool message with no assistant message before it leaves
  // nothing to keep.
  only_tools.nodes = {Msg("n", "", "tool", "code")};
  // A parent chain that comes back to itself ends at the first repeat.
  GptConversation cycle;
  // The walk from x goes x, y and then meets x again, where it must stop. Put in reading order
  // that gives y, then x.
  cycle.id = "cycle";
  cycle.current_node = "x";
  cycle.nodes = {Msg("x", "y", "assistant", "text", {GptText("x")}),
                 Msg("y", "x", "user", "text", {GptText("y")})};
  const std::string json =
      "[" + testutil::GptConversationJSON(no_id) + "," + testutil::GptConversationJSON(empty_mapping) +
      ",null," + testutil::GptConversationJSON(no_current) + "," + testutil::GptConversationJSON(dangling) +
      "," + testutil::GptConversationJSON(only_tools) + "," + testutil::GptConversationJSON(cycle) + "]";
  // The array also holds a bare null, which must be passed over like the others and not end the
  // reading as the number 17 does in the next test.
  Collected got = ReadText(json, nullptr);
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].session.id, "chatgpt:cycle");
  ASSERT_EQ(got.results[0].messages.size(), 2u);
  EXPECT_EQ(got.results[0].messages[0].content, "y");
  EXPECT_EQ(got.results[0].messages[1].content, "x");
}

TEST(ChatGPTReaderTest, AListedKeyOfAnotherTypeEndsTheReading) {
  GptConversation good;
  good.id = "good";
  good.current_node = "n";
  good.nodes = {Msg("n", "", "user", "text", {GptText("hi")})};
  struct {
    const char* name;
    std::string element;
    std::string want;
  } cases[] = {
      {"title", "{\"id\":\"b\",\"title\":5}", "cannot decode title: number where string expected"},
      {"time as text", "{\"id\":\"b\",\"create_time\":\"1\"}",
       "cannot decode create_time: string where number expected"},
      {"off-branch node", "{\"id\":\"b\",\"mapping\":{\"z\":{\"parent\":7}}}",
       "cannot decode parent: number where string expected"},
      {"children of numbers", "{\"id\":\"b\",\"mapping\":{\"z\":{\"children\":[1]}}}",
       "cannot decode children: number where string expected"},
      {"role", "{\"id\":\"b\",\"mapping\":{\"z\":{\"message\":{\"author\":{\"role\":1}}}}}",
       "cannot decode role: number where string expected"},
      {"model slug", "{\"id\":\"b\",\"mapping\":{\"z\":{\"message\":{\"metadata\":{\"model_slug\":[]}}}}}",
       "cannot decode model_slug: array where string expected"},
      {"element not an object", "17", "cannot decode conversation: number where object expected"},
      {"time out of range", "{\"id\":\"b\",\"update_time\":1e999}",
       "cannot decode update_time: number 1e999 out of range"},
  };
  // The bad element stands between two good ones: exactly one result proves that the first was
  // handed over before the error and that nothing after it was read. The cases set no current
  // node, so the types under mapping are checked before any branch is chosen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected got = ReadText("[" + testutil::GptConversationJSON(good) + "," + c.element + "," +
                                 testutil::GptConversationJSON(good) + "]",
                             nullptr);
    EXPECT_EQ(got.status.message(), "decoding conversation: " + c.want);
    EXPECT_NE(got.status.As<InputError>(), nullptr);
    EXPECT_EQ(got.results.size(), 1u);
  }
  // Keys of records match without regard to case; keys of parts exactly.
  Collected got = ReadText(
      "[{\"ID\":\"k\",\"Current_Node\":\"n\",\"mapping\":{\"n\":{\"Message\":{\"Author\":{\"ROLE\":\"user\"},"
      "\"content\":{\"content_type\":\"text\",\"parts\":[{\"Content_Type\":\"image_asset_pointer\"},\"t\"]}}}"
      "}}]",
      nullptr);
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].session.id, "chatgpt:k");
  // Had "Content_Type" been matched without regard to case, the first part would have been an
  // image and "[image unavailable]" would stand before "t".
  EXPECT_EQ(got.results[0].messages[0].content, "t");
}

TEST(ChatGPTReaderTest, ChoosesFilesByListingAndWrapsErrorsWithTheFile) {
  testutil::TempDir tmp;
  GptConversation c;
  c.current_node = "n";
  c.nodes = {Msg("n", "", "user", "text", {GptText("hi")})};
  // Changes the shared conversation, so each call gives a file that can be told apart by its
  // session id.
  auto file = [&](std::string id) {
    c.id = std::move(id);
    return testutil::GptExportJSON({c});
  };
  // Pattern characters in the folder's name mean nothing.
  const std::string dir = tmp.Mkdir("a[1]*?");
  tmp.Write("a[1]*?/conversations-2.json", file("two"));
  tmp.Write("a[1]*?/conversations-10.json", file("ten"));
  tmp.Write("a[1]*?/conversations.json", file("single"));
  tmp.Write("a[1]*?/conversations-x.txt", "not read");
  std::vector<std::string> ids;
  auto collect = [&](ParseResult r) {
    ids.push_back(r.session.id);
    return base::Status();
  };
  base::Status st = ParseChatGPTExport(dir, nullptr, collect);
  ASSERT_TRUE(st.ok()) << st.message();
  // Byte order puts "conversations-10" before "conversations-2", since '1' sorts before '2'. The
  // single file is left out because numbered ones exist.
  EXPECT_EQ(ids, (std::vector<std::string>{"chatgpt:ten", "chatgpt:two"}));

  const std::string single = tmp.Mkdir("single");
  tmp.Write("single/conversations.json", file("single"));
  ids.clear();
  ASSERT_TRUE(ParseChatGPTExport(single, nullptr, collect).ok());
  EXPECT_EQ(ids, std::vector<std::string>{"chatgpt:single"});

  const std::string none = tmp.Mkdir("none");
  base::Status no_files = ParseChatGPTExport(none, nullptr, collect);
  EXPECT_EQ(no_files.message(), "no conversation files found in " + none);
  EXPECT_NE(no_files.As<InputError>(), nullptr);

  const std::string bad = tmp.Mkdir("bad");
  tmp.Write("bad/conversations-1.json", file("first"));
  tmp.Write("bad/conversations-2.json", "{\"not\":\"an array\"}");
  tmp.Write("bad/conversations-3.json", file("never"));
  // collect appends to the shared list, so it is emptied before each reading that is checked.
  ids.clear();
  st = ParseChatGPTExport(bad, nullptr, collect);
  EXPECT_EQ(st.message(), "parsing " + bad + "/conversations-2.json: expected JSON array, got {");
  // File 1 was delivered before file 2 failed, and file 3 was not reached.
  EXPECT_EQ(ids, std::vector<std::string>{"chatgpt:first"});

  // A directory under a matching name is still chosen. The error comes at the first read and not
  // at opening, hence the "reading opening token" context.
  tmp.Mkdir("dirfile/conversations-1.json");
  st = ParseChatGPTExport(tmp.File("dirfile"), nullptr, collect);
  EXPECT_EQ(st.message(), "parsing " + tmp.File("dirfile") +
                              "/conversations-1.json: reading opening token: read " + tmp.File("dirfile") +
                              "/conversations-1.json: is a directory");

  st = ParseChatGPTExport(single, nullptr, [](ParseResult) { return base::Status::Error("stop"); });
  // The callback's error gets the file's name in front but no "decoding conversation", as the
  // content was not at fault.
  EXPECT_EQ(st.message(), "parsing " + single + "/conversations.json: stop");
}

TEST(ChatGPTReaderTest, UnixFloatTimes) {
  struct {
    std::optional<double> in;
    timeutil::Time want;
  } cases[] = {
      {std::nullopt, {}},
      {0.0, {}},
      {1700000000.5, timeutil::Time::FromUnix(1700000000, 500000000)},
      {1700000000.0, timeutil::Time::FromUnix(1700000000)},
      {-1.5, timeutil::Time::FromUnixNanos(-1500000000)},
      {0.000000001, timeutil::Time::FromUnixNanos(1)},
      {1e300, {}},
  };
  // -1.5 cuts to -1 second and -500000000 nanoseconds, -1500000000 in all; rounding down would
  // start from -2 instead. 1e300 seconds fits no instant and gives the zero one.
  for (const auto& c : cases) EXPECT_EQ(unixFloatToTime(c.in), c.want);
}

}  // namespace
}  // namespace tarnwick::parser
