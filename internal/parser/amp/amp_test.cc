/*
 * Checks the thread parser through its entry points: whole files go through ParseAmpSession, while
 * file-name ids, tool-result blocks and result values are also checked on their own. Many cases
 * build a document with Thread, write it into a TempTree and parse it at once, comparing session
 * and message fields with literal expectations; ParseAmpOrFail sits between where no error is
 * expected. The later tests cover what short documents cannot: nesting close to the reader's limit
 * on a small stack, a file above the size bound, and recorded threads from the corpus directory.
 */
#include "internal/parser/amp/amp.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/parser/content.h"
#include "internal/parser/discovery_test_util.h"
#include "internal/parser/json/jsonl.h"
#include "internal/testutil/paths.h"

namespace tarnwick::parser {
namespace {

using testing::TempTree;

std::string CorpusFile(std::string_view name) {
  return testutil::CorpusDir() + "/amp/git-ai/" + std::string(name);
}

// A thread document with one user message and the given extra top-level
// members (a leading comma is added).
std::string Thread(std::string_view members,
                   std::string_view messages = R"([{"role":"user","content":"hi"}])") {
  // The messages text is pasted in unquoted, so a caller can pass null or an object as readily as
  // an array. With the member "id":7 the result is {"messages":[...],"id":7}.
  std::string doc = R"({"messages":)" + std::string(messages);
  if (!members.empty()) doc += "," + std::string(members);
  return doc + "}";
}

// Uses EXPECT, since gtest's ASSERT macros cannot stand in a function that returns a value.
// nullopt comes back both for an error and for a thread with no kept message, so callers assert
// the result before they dereference it.
std::optional<ParseResult> ParseAmpOrFail(const std::string& path) {
  auto got = ParseAmpSession(path, "m");
  EXPECT_TRUE(got.ok()) << got.status().message();
  return got.ok() ? *got : std::nullopt;
}

TEST(AmpTest, ThreadIDFromFileNameThenDocument) {
  TempTree t;
  const struct {
    std::string name, id_member, want;  // want "" = fails
  } cases[] = {
      {"T-abc-1.json", R"("id":"T-other")", "amp:T-abc-1"},  // the name wins
      {"thread.json", R"("id":"T-xyz_2")", "amp:T-xyz_2"},
      {"T-.json", R"("id":"T-9")", "amp:T-9"},      // "T-" alone is no id
      {"T-_x.json", R"("id":"T-ok")", "amp:T-ok"},  // the third character must be a letter or digit
      {"thread.json", R"("id":"abc")", ""},         // an id without "T-"
      {"T-a.b.json", R"("id":7)", ""},
      {"thread.json", "", ""},
  };
  // thread.json occurs three times in the table, so each case is parsed right after its own write.
  // In T-a.b.json the name is refused for its second dot, and the number 7 is no usable id either,
  // so nothing is left to name the session.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.id_member);
    const std::string path = t.Write(c.name, Thread(c.id_member));
    auto got = ParseAmpSession(path, "m");
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), "missing or invalid id in " + path);
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->session.id, c.want);
    }
  }
  EXPECT_EQ(ampThreadIDFromPath("/a/T-1.json"), "T-1");
  EXPECT_EQ(ampThreadIDFromPath("/a/T-1.jsonl"), "");
  EXPECT_EQ(ampThreadIDFromPath("T-1"), "");
}

TEST(AmpTest, UnreadableAndEmptyThreads) {
  TempTree t;
  const std::string bad = t.Write("T-bad.json", R"({"messages": [)");
  EXPECT_EQ(ParseAmpSession(bad, "m").status().message(), "invalid JSON in " + bad);
  const std::string missing = t.Path("T-missing.json");
  EXPECT_EQ(ParseAmpSession(missing, "m").status().message(),
            "stat " + missing + ": no such file or directory");

  // Nothing to store: no session and no error.
  for (std::string_view messages :
       {std::string_view("null"), std::string_view("[]"),
        std::string_view(R"([{"role":"system","content":"x"}])"),
        std::string_view(R"([{"content":"no role"},{"role":"user","content":"  \n "}])"),
        std::string_view(R"({"role":"user","content":"an object is not a list"})")}) {
    SCOPED_TRACE(messages);
    // T-empty.json names a valid id, which leaves the message list as the sole reason for getting
    // no session. A null, an empty array, an unknown role, a missing role, blank text and an
    // object in place of the array all end the same way.
    const std::string path = t.Write("T-empty.json", Thread("", messages));
    auto got = ParseAmpSession(path, "m");
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_FALSE(got->has_value());
  }
}

TEST(AmpTest, SessionFieldsFromTheDocument) {
  TempTree t;
  const std::string tree =
      R"("env":{"initial":{"trees":[{"displayName":"my-app","uri":"file:///C:/Users/u/my%20app"}]}})";
  // The last trace has no endTime; it must not clear the time taken from the second one.
  const std::string traces =
      R"("meta":{"traces":[{"endTime":"2026-02-28T01:00:00Z"},{"endTime":"2026-02-28T01:13:38.821Z"},{"name":"open"}]})";
  const std::string path = t.Write("T-1.json", Thread(R"("created":1772241173221,)" + tree + "," + traces));
  auto got = ParseAmpOrFail(path);
  ASSERT_TRUE(got);
  const ParsedSession& s = got->session;
  EXPECT_EQ(s.agent, "amp");
  EXPECT_EQ(s.machine, "m");
  EXPECT_EQ(s.project, "my-app");
  EXPECT_EQ(s.cwd, "C:/Users/u/my%20app");  // no percent-decoding
  EXPECT_EQ(s.started_at.UnixMillis(), 1772241173221);
  EXPECT_EQ(s.ended_at.UnixMillis(), 1772241218821);  // the last trace that has a time
  EXPECT_EQ(s.file.path, path);
  EXPECT_GT(s.file.size, 0);
  EXPECT_GT(s.file.mtime, 0);
  EXPECT_EQ(s.file.hash, "");

  // Working directories, the project fallback and start times that are not
  // a positive number.
  const struct {
    std::string members, cwd, project;
    bool started;
  } cases[] = {
      {R"("env":{"initial":{"trees":[{"uri":"file:///home/u/app"}]}},"created":0)", "/home/u/app", "amp",
       false},
      {R"("env":{"initial":{"trees":[{"uri":"/plain/path","displayName":7}]}},"created":-5)", "/plain/path",
       "amp", false},
      {R"("env":{"initial":{"trees":{"uri":"file:///x"}}},"created":"1772241173221")", "", "amp", false},
      {R"("created":1.5)", "", "amp", true},
  };
  // A displayName of 7 is not a string, so the project falls back to amp, and a uri without the
  // file scheme is used as it stands. Trees given as an object yield no directory. For the start,
  // 0, -5 and a quoted number are refused while 1.5 counts as positive. No case has traces, hence
  // the zero end time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto r = ParseAmpOrFail(t.Write("T-2.json", Thread(c.members)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->session.cwd, c.cwd);
    EXPECT_EQ(r->session.project, c.project);
    EXPECT_EQ(!r->session.started_at.IsZero(), c.started);
    EXPECT_TRUE(r->session.ended_at.IsZero());
  }
}

TEST(AmpTest, FirstMessageFromTitleOrFirstUserText) {
  TempTree t;
  // 400 is above the 300-rune limit put on user text, so an uncut result shows that a title is not
  // subject to it.
  const std::string long_title(400, 't');
  auto titled = ParseAmpOrFail(t.Write("T-1.json", Thread(R"("title":")" + long_title + R"(")")));
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->session.first_message, long_title);  // neither trimmed nor cut

  // A user message of only tool results gives no first message; the next
  // user text does, line feeds turned into spaces and cut to 300 runes.
  std::string long_text;
  // Each é takes two bytes in UTF-8, so a limit counted in bytes would cut at a different place
  // than one counted in runes. With the 18 characters before it the text has 328 runes.
  for (int i = 0; i < 310; ++i) long_text += "é";
  const std::string messages =
      R"([{"role":"user","content":[{"type":"tool_result","toolUseID":"t1","run":{"status":"cancelled"}}]},)"
      R"({"role":"assistant","content":"ok"},)"
      R"({"role":"user","content":"line one\nline two )" +
      long_text + R"("}])";
  auto r = ParseAmpOrFail(t.Write("T-2.json", Thread(R"("title":"")", messages)));
  ASSERT_TRUE(r);
  std::string want = "line one line two ";
  // The words before the é take 18 runes, which leaves 282 of the 300. The three dots come on top
  // of the limit and are not counted in it.
  for (int i = 0; i < 300 - 18; ++i) want += "é";
  EXPECT_EQ(r->session.first_message, want + "...");
  // The first message has no text but is kept for its tool result, so it still takes ordinal 0 and
  // counts towards message_count.
  ASSERT_EQ(r->messages.size(), 3u);
  EXPECT_EQ(r->messages[0].content, "");
  ASSERT_EQ(r->messages[0].tool_results.size(), 1u);
  EXPECT_EQ(r->messages[2].content, "line one\nline two " + long_text);  // the message keeps its line feed
  EXPECT_EQ(r->session.message_count, 3);
  EXPECT_EQ(r->session.user_message_count, 1);  // the results-only message has no content
  for (size_t i = 0; i < r->messages.size(); ++i) EXPECT_EQ(r->messages[i].ordinal, static_cast<int64_t>(i));
}

TEST(AmpTest, SerializeResultValues) {
  const struct {
    std::string json, want;
  } cases[] = {
      {R"(null)", ""},
      {R"("plain")", "plain"},
      {R"({"output":"out","content":"c"})", "out"},
      {R"({"output":"","content":"c"})", "c"},
      {R"({"output":null,"diff":"d"})", "d"},
      {R"({"output":{"content":{"diff":"deep"}}})", "deep"},
      {R"({"output":{"output":""},"content":"next"})", "next"},
      {R"({"success":false})", "failed"},
      {R"({"success":true,"output":""})", "success"},
      {R"({"success":1})", "success"},
      {R"({"success":0})", "failed"},
      {R"({"success":"True"})", "success"},
      {R"({"success":"yes"})", "failed"},
      {R"({"success":null})", "failed"},
      {R"({"output":""})", ""},
      {R"({"output":{}})", "{}"},
      {R"({"absolutePath":"/a", "n":1})", R"({"absolutePath":"/a", "n":1})"},
      {R"([])", ""},
      {R"(["a","b"])", "a\nb"},
      {R"(["a",1])", R"(["a",1])"},
      {R"([{"type":"image","data":"..."}])", "[binary content]"},
      {R"([{"type":"text"}])", R"([{"type":"text"}])"},
      {R"(42)", "42"},
      {R"(true)", "true"},
  };
  // Output is tried first, and an empty answer, even from a nested object, moves on to the next
  // key. Success is looked at only after that, so {"success":true,"output":""} gives success. An
  // object with none of these keys comes out as its source text, with the space after the comma
  // kept, yet {"output":""} gives an empty string and not its JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    JsonDoc doc;
    ASSERT_TRUE(doc.Parse(c.json));
    EXPECT_EQ(serializeAmpResult(doc.Root()), c.want);
  }
  EXPECT_EQ(serializeAmpResult(JsonValue()), "");
}

TEST(AmpTest, ToolResultBlocks) {
  const std::string content = R"([
    {"type":"tool_result","toolUseID":"a","run":{"status":"cancelled"}},
    {"type":"tool_result","toolUseID":"b","run":{"status":"error"}},
    {"type":"tool_result","toolUseID":"c","run":{"status":"error","error":{"message":"boom"}}},
    {"type":"tool_result","toolUseID":"d","run":{"status":"done"}},
    {"type":"tool_result","toolUseID":"e","run":{"status":"done","result":{"output":""}}},
    {"type":"tool_result","toolUseID":"f","run":{"result":"<a & b>\u2028\u2029 \"q\"\n"}},
    {"type":"tool_result","toolUseID":"g","tool_use_id":"g","content":"by the block decoder"},
    {"type":"tool_result","run":{"status":"cancelled"}},
    {"type":"text","toolUseID":"h","run":{"status":"cancelled"}}
  ])";
  JsonDoc doc;
  ASSERT_TRUE(doc.Parse(content));
  // Five of the nine blocks give a result. Block d is done but has no result member, g is left to
  // the block decoder because it has tool_use_id, the eighth has no id at all, and h is not a
  // tool_result.
  const std::vector<ParsedToolResult> got = extractAmpToolResults(doc.Root());
  const struct {
    std::string id, raw;
    int64_t length;
  } want[] = {
      {"a", R"("[cancelled]")", 11},
      {"b", R"("[unknown error]")", 15},
      {"c", R"("boom")", 4},
      {"e", R"("")", 0},  // an empty result is still a result
      {"f", R"("\u003ca \u0026 b\u003e\u2028\u2029 \"q\"\n")", 18},
  };
  ASSERT_EQ(got.size(), std::size(want));
  // The length counts the bytes of the decoded text, not of the escaped JSON. For f that is 7 for
  // <a & b>, 3 each for U+2028 and U+2029, 1 for the space, 3 for the quoted q and 1 for the line
  // feed, 18 in all.
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got[i].tool_use_id, want[i].id);
    EXPECT_EQ(got[i].content_raw, want[i].raw);
    EXPECT_EQ(got[i].content_length, want[i].length);
  }
  // Invalid UTF-8 in a result comes out as U+FFFD.
  ASSERT_TRUE(doc.Parse("[{\"type\":\"tool_result\",\"toolUseID\":\"x\",\"run\":{\"result\":\"a\xff\"}}]"));
  const std::vector<ParsedToolResult> bad = extractAmpToolResults(doc.Root());
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(DecodeContent(bad[0].content_raw), "a\uFFFD");
  EXPECT_EQ(bad[0].content_length, 4);
  EXPECT_TRUE(extractAmpToolResults(JsonValue()).empty());
}

// A message whose block carries both ids yields one result, from the block
// decoder; the two kinds of result keep their order.
TEST(AmpTest, MessageResultsCombineBothKinds) {
  TempTree t;
  const std::string messages = R"([{"role":"user","content":[
      {"type":"tool_result","toolUseID":"amp1","run":{"result":{"output":"done"}}},
      {"type":"tool_result","tool_use_id":"std1","toolUseID":"std1","content":"text"}]}])";
  auto r = ParseAmpOrFail(t.Write("T-1.json", Thread("", messages)));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->messages.size(), 1u);
  const auto& results = r->messages[0].tool_results;
  ASSERT_EQ(results.size(), 2u);
  // std1 stands second in the content array but first here, because block-decoder results come
  // before Amp's own. A third entry would mean that the block with both ids had been read twice.
  EXPECT_EQ(results[0].tool_use_id, "std1");
  EXPECT_EQ(results[0].content_raw, R"("text")");
  EXPECT_EQ(results[1].tool_use_id, "amp1");
  EXPECT_EQ(results[1].content_raw, R"("done")");
}

// A result nested as deep as the JSON reader allows is serialised on a
// thread with a small stack.
TEST(AmpTest, DeepResultOnASmallStack) {
  TempTree t;
  // Six levels hold the result: root, messages, message, content, block, run.
  const int depth = JsonDoc::kMaxDepth - 8;
  std::string nest;
  // For a depth of 2 this builds {"output":{"output":"bottom"}}, so each level makes the
  // serialiser go one object further in before it finds any text.
  for (int i = 0; i < depth; ++i) nest += R"({"output":)";
  nest += R"("bottom")";
  nest += std::string(depth, '}');
  const std::string path = t.Write(
      "T-deep.json",
      Thread("", R"([{"role":"user","content":[{"type":"tool_result","toolUseID":"x","run":{"result":)" +
                     nest + "}}]}]"));
  struct Job {
    std::string path;
    // Starts as an error so that a thread whose body never ran cannot pass for a parsed one.
    base::Result<std::optional<ParseResult>> got = base::Errorf("not run");
  } job{path};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // std::thread has no way to set a stack size, hence the pthread calls. The small stack leaves
  // little room for a walk that would take a frame for each nested object.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  j->got = ParseAmpSession(j->path, "m");
                  return nullptr;
                },
                &job),
            0);
  // The job lives on this function's stack and the thread writes into it, so nothing may read
  // job.got or leave the test between a successful create and this join.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(job.got.ok()) << job.got.status().message();
  ASSERT_TRUE(job.got->has_value());
  ASSERT_EQ((*job.got)->messages.size(), 1u);
  ASSERT_EQ((*job.got)->messages[0].tool_results.size(), 1u);
  EXPECT_EQ((*job.got)->messages[0].tool_results[0].content_raw, R"("bottom")");
}

// A thread over the document bound fails with the skip text, having read no
// more than the bound and one byte.
TEST(AmpTest, OversizedThreadIsRefused) {
  TempTree t;
  const std::string path = t.Path("T-huge.json");
  { std::ofstream(path) << "{"; }
  // truncate needs an existing file, which is why one byte is written and closed first. The file
  // is 1 MiB above the bound and its content is not valid JSON, so getting the skip text shows
  // that the size is checked before parsing. 268435456 is 256 * 1024 * 1024, and the read count is
  // one more.
  ASSERT_EQ(::truncate(path.c_str(), int64_t{257} * 1024 * 1024), 0);  // sparse: costs no disk
  auto got = ParseAmpSession(path, "m");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(),
            "skip " + path + ": file too large (read 268435457 bytes, max 268435456)");
}

TEST(AmpTest, AssistantUsage) {
  TempTree t;
  const struct {
    std::string_view name, usage, model, want;
    int64_t context, output;
    // These flags tell a counter that was reported from one that is absent, since context and
    // output read 0 when absent.
    bool has_context, has_output;
  } cases[] = {
      {"the recorded form",
       R"({"model":"claude-opus-4-6","maxInputTokens":168000,"inputTokens":3,"outputTokens":70,)"
       R"("cacheCreationInputTokens":1601,"cacheReadInputTokens":13248,"totalInputTokens":14852,)"
       R"("timestamp":"2026-02-28T01:56:54.783Z"})",
       "claude-opus-4-6",
       R"({"cache_creation_input_tokens":1601,"cache_read_input_tokens":13248,"input_tokens":3,"output_tokens":70})",
       14852, 70, true, true},
      {"output only, no model", R"({"outputTokens":9})", "", R"({"output_tokens":9})", 0, 9, false, true},
      {"no counters", R"({"model":"m","maxInputTokens":1})", "m", "", 0, 0, false, false},
      {"not an object", "7", "", "", 0, 0, false, false},
  };
  // The expected usage has the counters renamed to snake case in alphabetical order, with absent
  // ones left out and maxInputTokens ignored. In the recorded form 3 + 1601 + 13248 gives 14852,
  // the same as its totalInputTokens. An output count alone sets no context, and a usage of 7 is
  // ignored without losing the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = t.Write(
        "T-usage.json",
        Thread(
            "",
            R"([{"role":"user","content":"hi","usage":{"outputTokens":1}},{"role":"assistant","content":"ok","usage":)" +
                std::string(c.usage) + "}]"));
    auto r = ParseAmpOrFail(path);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->messages.size(), 2u);
    const ParsedMessage& m = r->messages[1];
    EXPECT_EQ(m.model, c.model);
    EXPECT_EQ(m.token_usage, c.want);
    EXPECT_EQ(m.context_tokens, c.context);
    EXPECT_EQ(m.output_tokens, c.output);
    EXPECT_EQ(m.has_context_tokens, c.has_context);
    EXPECT_EQ(m.has_output_tokens, c.has_output);
    EXPECT_EQ(r->session.has_total_output_tokens, c.has_output);
    EXPECT_EQ(r->session.total_output_tokens, c.output);
    EXPECT_EQ(r->session.peak_context_tokens, c.context);
    EXPECT_EQ(r->messages[0].token_usage, "");  // a user message's usage is never read
  }
}

TEST(AmpTest, CorpusThreads) {
  const struct {
    std::string file, title;
    int64_t created_ms;
    std::string last_end;
    size_t messages;
    size_t tool_results;
    // One result's text: the record's run.result content (a file read) or
    // diff (an edit), in bytes.
    size_t result_message;
    size_t result_length;
    // The three replies' "usage": output tokens added up, the largest
    // "totalInputTokens".
    int64_t output, peak;
  } cases[] = {
      {"T-019ca1ce-3ae2-7686-a41e-ccc078837f8a.json", "Add jokes CLI with CSV data source", 1772241173221,
       "2026-02-28T01:13:38.821Z", 6, 4, 2, 1070, 239 + 71 + 245, 16208},
      {"T-019ca1f6-7f21-77b5-a308-65416ebbdf48.json", "Read jokes CSV and append new row", 1772243812131,
       "2026-02-28T01:57:00.164Z", 6, 2, 4, 714, 70 + 170 + 30, 15684},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = ParseAmpOrFail(CorpusFile(c.file));
    ASSERT_TRUE(r) << "corpus not found under " << testutil::CorpusDir();
    const ParsedSession& s = r->session;
    EXPECT_EQ(s.id, "amp:" + c.file.substr(0, c.file.size() - 5));
    EXPECT_EQ(s.project, "testing-git-amp");
    EXPECT_EQ(s.cwd, "/Users/svarlamov/projects/testing-git-amp");
    EXPECT_EQ(s.first_message, c.title);
    EXPECT_EQ(s.started_at.UnixMillis(), c.created_ms);
    EXPECT_EQ(s.ended_at, ParseTimestamp(c.last_end));
    EXPECT_EQ(r->messages.size(), c.messages);
    // Each thread has six messages, but user messages that only carry tool results are not
    // counted.
    EXPECT_EQ(s.user_message_count, 1);
    size_t results = 0;
    for (const ParsedMessage& m : r->messages) {
      results += m.tool_results.size();
      for (const ParsedToolResult& tr : m.tool_results) {
        EXPECT_EQ(static_cast<size_t>(tr.content_length), DecodeContent(tr.content_raw).size());
      }
      for (const ParsedToolCall& call : m.tool_calls) EXPECT_FALSE(call.tool_use_id.empty());
    }
    EXPECT_EQ(results, c.tool_results);
    EXPECT_TRUE(s.has_total_output_tokens && s.has_peak_context_tokens);
    // The table spells the total out per reply, 239 + 71 + 245 = 555 for the first thread, while
    // the peak is the largest single value and not a sum.
    EXPECT_EQ(s.total_output_tokens, c.output);
    EXPECT_EQ(s.peak_context_tokens, c.peak);
    for (const ParsedMessage& m : r->messages) {
      EXPECT_EQ(m.model, m.role == "assistant" ? "claude-opus-4-6" : "");
      EXPECT_EQ(m.token_usage.empty(), m.role != "assistant");
    }
    ASSERT_FALSE(r->messages[c.result_message].tool_results.empty());
    EXPECT_EQ(static_cast<size_t>(r->messages[c.result_message].tool_results[0].content_length),
              c.result_length);
  }
}

}  // namespace
}  // namespace tarnwick::parser
