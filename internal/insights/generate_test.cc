/*
 * Drives GenerateStream against small shell scripts that stand in for the three agent tools and
 * compares the returned report or the exact error text. A FakeAgents object puts its directory
 * first on PATH, so it must exist before Generate runs; Write then replaces a tool's script from
 * case to case. Each script leaves its arguments, directory, environment and input in files that
 * Recorded reads back, and a LogSink keeps the lines passed to the log callback. ExtractContent is
 * tested by a direct call, with no process. PATH and the other variables set here belong to the
 * whole process, so these tests cannot share one process at the same time.
 */
#include "internal/insights/generate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/insights/generate_test_util.h"

namespace tarnwick::insights {
namespace {

using testing::FakeAgents;
using testing::LogSink;

// Splits at newlines; a final newline adds no empty entry, but a blank line is kept. "--tools\n\n"
// gives {"--tools", ""}, which is how an empty last argument stays visible in the recorded argv.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // On a last line without a newline nl is npos, and npos - start is still longer than the rest,
    // so substr stops at the end of the text.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Runs with a context that never ends. Without a sink the callback is an empty std::function, so
// those calls also check that GenerateStream copes with having nobody to log to.
base::Result<Result> Generate(std::string_view agent, std::string_view prompt = "the prompt",
                              LogSink* sink = nullptr) {
  return GenerateStream(base::Context::Background(), agent, prompt,
                        sink != nullptr ? sink->Func() : LogFunc());
}

// Checks everything a tool is started with: the exact arguments, the working directory, the prompt
// on standard input and the filtered environment.
TEST(GenerateTest, ArgumentsDirectoryInputAndEnvironment) {
  FakeAgents fakes;
  ::setenv("TARNWICK_AUTH_TOKEN", "secret-token", 1);
  ::setenv("PGPASSWORD", "db-password", 1);
  ::setenv("POSTHOG_API_KEY", "telemetry-key", 1);
  ::setenv("OPENAI_API_KEY", "agent-key", 1);
  ::setenv("CLAUDE_NO_SOUND", "0", 1);
  // The program's own secrets, and what an agent may sign in with.
  const std::vector<std::pair<std::string, bool>> secrets = {
      {"GH_TOKEN", false},
      {"GITHUB_TOKEN", false},
      {"AWS_ACCESS_KEY_ID", false},
      {"AWS_SECRET_ACCESS_KEY", false},
      {"AWS_SESSION_TOKEN", false},
      {"AWS_S3_ENDPOINT", false},
      {"AWS_ENDPOINT_URL_S3", false},
      {"TIGRIS_ENDPOINT", false},
      {"AWS_PROFILE", true},
      {"AWS_REGION", true},
      {"ANTHROPIC_API_KEY", true},
      {"GH_TOKEN_NOTE", true},
  };
  // The flag says whether the variable must reach the agent. GH_TOKEN is dropped while
  // GH_TOKEN_NOTE passes, and AWS_PROFILE and AWS_REGION pass beside dropped AWS_ names, so a
  // filter on those prefixes would be too broad. All of this is set before the first run because
  // the child's environment is derived from this process.
  for (const auto& [name, kept] : secrets) ::setenv(name.c_str(), ("value-of-" + name).c_str(), 1);
  fakes.Write("claude", R"(printf '{"result":"report"}')");
  fakes.Write("codex",
              R"(echo '{"type":"item.completed","item":{"id":"a","type":"agent_message","text":"r"}}')");
  fakes.Write("gemini", R"(echo '{"type":"result","result":"r"}')");
  // Order counts, and so does Claude's empty last argument: it is a real argument after --tools
  // and is recorded as a blank line.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want_args = {
      {"claude", {"-p", "--output-format", "json", "--no-session-persistence", "--tools", ""}},
      {"codex", {"exec", "--json", "--sandbox", "read-only", "--skip-git-repo-check", "--ephemeral", "-"}},
      {"gemini", {"--output-format", "stream-json", "--skip-trust", "--approval-mode", "plan"}},
  };
  // An empty TMPDIR counts as unset, and /tmp is expected then.
  const char* tmp = std::getenv("TMPDIR");
  const std::string want_cwd = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  for (const auto& [agent, args] : want_args) {
    // The prompt carries a newline, a semicolon, a command substitution and backticks. Had a shell
    // seen it, the recorded input would differ from these bytes.
    base::Result<Result> got = Generate(agent, "line one\nline two; $(rm -rf /) `x`");
    ASSERT_TRUE(got.ok()) << agent << ": " << got.status().message();
    EXPECT_EQ(got->agent, agent);
    EXPECT_EQ(Lines(fakes.Recorded(agent, "argv")), args) << agent;
    EXPECT_EQ(fakes.Recorded(agent, "cwd"), want_cwd + "\n") << agent;
    EXPECT_EQ(fakes.Recorded(agent, "stdin"), "line one\nline two; $(rm -rf /) `x`") << agent;
    const std::vector<std::string> env = Lines(fakes.Recorded(agent, "env"));
    ASSERT_FALSE(env.empty());
    // The record comes from /proc/$$/environ, which holds the environment as it was at exec, so
    // the last line is the last entry the runner passed.
    EXPECT_EQ(env.back(), "CLAUDE_NO_SOUND=1") << agent;
    for (const std::string& e : env) {
      EXPECT_FALSE(e.starts_with("TARNWICK_") || e.starts_with("PG") || e.starts_with("POSTHOG_")) << e;
      // The inherited value 0 has to be removed, not just followed by a second entry: with
      // duplicates, which one wins is up to the reader.
      EXPECT_NE(e, "CLAUDE_NO_SOUND=0");
    }
    EXPECT_NE(std::find(env.begin(), env.end(), "OPENAI_API_KEY=agent-key"), env.end()) << agent;
    for (const auto& [name, kept] : secrets) {
      // Compares the whole NAME=value entry, so GH_TOKEN_NOTE cannot pass for GH_TOKEN.
      const bool passed = std::find(env.begin(), env.end(), name + "=value-of-" + name) != env.end();
      EXPECT_EQ(passed, kept) << agent << " " << name;
    }
  }
  // Takes the variables out of the process again, or the tests that run later would hand them to
  // their own tools.
  for (const auto& [name, kept] : secrets) ::unsetenv(name.c_str());
  for (const char* name :
       {"TARNWICK_AUTH_TOKEN", "PGPASSWORD", "POSTHOG_API_KEY", "OPENAI_API_KEY", "CLAUDE_NO_SOUND"}) {
    ::unsetenv(name);
  }
}

// No script is written, so the fake directory holds no tool to find. The first two messages carry
// no lookup error: an unknown name, the empty one included, is turned away before PATH is
// searched.
TEST(GenerateTest, RefusesBeforeStartingAnything) {
  FakeAgents fakes;
  EXPECT_EQ(Generate("cursor").status().message(), "unsupported agent: cursor");
  EXPECT_EQ(Generate("").status().message(), "unsupported agent: ");
  EXPECT_EQ(Generate("gemini").status().message(),
            "gemini CLI not found: exec: \"gemini\": executable file not found in $PATH");
}

TEST(GenerateTest, ClaudeOutputs) {
  struct Case {
    std::string name, script, content, model, error;
  };
  // The content keeps its outer blanks, as " The report\n" shows. A model of "" falls back to the
  // usage keys, where "haiku-a" sorts before "opus-b", while "sonnet" beats the key "a". A usable
  // result outweighs exit status 1. Among JSON lines, junk and the blank result are passed over
  // until "from lines" is found. In an array, one element that is no object, the 5, spoils the
  // whole answer although a good result stands before it.
  const std::vector<Case> cases = {
      {"object with usage keys",
       R"(printf '{"result":" The report\\n","model":"","modelUsage":{"opus-b":{},"haiku-a":{}}}')",
       " The report\n", "haiku-a", ""},
      {"object with model", R"(printf '{"result":"r","model":"sonnet","modelUsage":{"a":1}}')", "r", "sonnet",
       ""},
      {"failed exit with a result", R"(printf '{"result":"still good"}'; echo oops >&2; exit 1)",
       "still good", "", ""},
      {"json lines",
       "echo '{\"type\":\"system\"}'; echo 'not json'; echo '  {\"type\":\"result\",\"result\":\"  \"}';"
       " echo '{\"type\":\"result\",\"result\":\"from lines\",\"modelUsage\":{\"m\":0}}'",
       "from lines", "m", ""},
      {"array", R"(printf '[{"type":"assistant"},{"type":"result","result":"from array","model":"x"}]')",
       "from array", "x", ""},
      {"array with a bad element", R"(printf '[{"type":"result","result":"r"}, 5]')", "", "",
       "claude returned empty result\nraw: [{\"type\":\"result\",\"result\":\"r\"}, 5]"},
      {"blank result", R"(printf '{"result":"  "}')", "", "",
       "claude returned empty result\nraw: {\"result\":\"  \"}"},
      {"failure", R"(echo boom >&2; echo again >&2; exit 3)", "", "",
       "claude CLI failed: exit status 3\nstderr: boom\nagain"},
  };
  FakeAgents fakes;
  for (const Case& c : cases) {
    fakes.Write("claude", c.script);
    base::Result<Result> got = Generate("claude");
    // A case with an error text expects no value, so content and model are not looked at.
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
    EXPECT_EQ(got->content, c.content) << c.name;
    EXPECT_EQ(got->model, c.model) << c.name;
    EXPECT_EQ(got->agent, "claude");
  }
}

// The cap applies to what the callback gets, not to the output that is parsed and quoted in the
// error: of 20000 bytes the log shows 16384 and reports 20000 - 16384 = 3616 as cut.
TEST(GenerateTest, ClaudeLogLineIsCapped) {
  FakeAgents fakes;
  fakes.Write("claude", "head -c 20000 /dev/zero | tr '\\000' x; echo warn >&2");
  LogSink sink;
  base::Result<Result> got = Generate("claude", "p", &sink);
  EXPECT_TRUE(got.status().message().starts_with("claude returned empty result\nraw: xxxx"));
  // The exact length shows that the raw output is quoted whole and that the warning on standard
  // error is not added after it.
  EXPECT_EQ(got.status().message().size(), std::string("claude returned empty result\nraw: ").size() + 20000);
  std::vector<std::string> out = sink.Lines("stdout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], std::string(16384, 'x') + "... [truncated 3616 bytes]");
  EXPECT_EQ(sink.Lines("stderr"), std::vector<std::string>{"warn"});
}

TEST(GenerateTest, CodexStream) {
  struct Case {
    std::string name, script, content, error;
  };
  // a1 and a3 share the id "a", so the later one replaces the text of the earlier. noid has no id
  // to be replaced by, and other is not an agent message and must not show up in the report.
  const std::string a1 = R"({"type":"item.completed","item":{"id":"a","type":"agent_message","text":"one"}})";
  const std::string b2 = R"({"type":"item.completed","item":{"id":"b","type":"agent_message","text":"two"}})";
  const std::string a3 = R"({"type":"item.updated","item":{"id":"a","type":"agent_message","text":"uno"}})";
  const std::string noid = R"({"type":"item.completed","item":{"type":"agent_message","text":"three"}})";
  const std::string other = R"({"type":"item.completed","item":{"id":"c","type":"reasoning","text":"hmm"}})";
  // Each event becomes a single-quoted shell word, so the events must not contain a single quote.
  auto echo = [](const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += "echo '" + l + "'\n";
    return s;
  };
  // In the first case a1 and b2 take places one and two, a3 turns "one" into "uno" where it stood,
  // and noid goes to the end. A failed turn discards the report even with messages before and
  // after it; its text is error.message, else message, else a fixed phrase. Exit status 0 gives
  // the "parse codex stream" form, any other the "codex failed" form with the parse error in
  // brackets. A stream with no message at all is a success with empty content.
  const std::vector<Case> cases = {
      {"replacement in first place", echo({a1, "", "garbage", b2, other, a3, noid}), "uno\ntwo\nthree", ""},
      {"nothing usable", echo({"{\"type\":\"turn.started\"}"}), "", ""},
      {"turn failed, clean exit", echo({a1, R"({"type":"turn.failed"})", b2}), "",
       "parse codex stream: codex: codex stream error\nstderr: "},
      {"turn failed with messages", echo({R"({"type":"turn.failed","message":"m","error":{"message":"e"}})"}),
       "", "parse codex stream: codex: e\nstderr: "},
      {"turn failed with top message",
       echo({R"({"type":"turn.failed","message":"m","error":{}})"}) + "exit 2", "",
       "codex failed: exit status 2 (parse: codex: m)\nstderr: "},
      {"exit failure", echo({a1}) + "echo bad >&2; exit 1", "", "codex failed: exit status 1\nstderr: bad"},
  };
  FakeAgents fakes;
  for (const Case& c : cases) {
    fakes.Write("codex", c.script);
    LogSink sink;
    base::Result<Result> got = Generate("codex", "p", &sink);
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
    EXPECT_EQ(got->content, c.content) << c.name;
    EXPECT_EQ(got->model, "");
  }
  // The blanks are inside the quotes and so reach the tool's output, where they must not stop the
  // event from being parsed.
  fakes.Write("codex", echo({"  " + a1 + "  ", "", b2}));
  LogSink sink;
  ASSERT_TRUE(Generate("codex", "p", &sink).ok());
  EXPECT_EQ(sink.Lines("stdout"), (std::vector<std::string>{a1, b2}));  // trimmed, blank lines left out
}

TEST(GenerateTest, GeminiStream) {
  struct Case {
    std::string name, script, content, error;
  };
  // The last result event beats an earlier one and the messages. Without a result, the assistant
  // and model texts are joined by newlines, the user's is left out, and blocks within one message
  // are joined with nothing between, whatever their type: "Hello" and " world" give "Hello world".
  // The runaway case sends 17000000 bytes without a newline, over the 16 << 20 = 16777216 allowed
  // for a line.
  const std::vector<Case> cases = {
      {"result wins",
       "echo '{\"type\":\"message\",\"role\":\"assistant\",\"content\":\"part\"}'\n"
       "echo '{\"type\":\"result\",\"result\":\"first\"}'\n"
       "echo '{\"type\":\"result\",\"result\":\"final\"}'",
       "final", ""},
      {"messages joined",
       "echo '{\"type\":\"message\",\"role\":\"assistant\",\"content\":\"one\"}'\n"
       "echo '{\"type\":\"message\",\"role\":\"user\",\"content\":\"not me\"}'\n"
       "echo '{\"type\":\"message\",\"role\":\"model\",\"content\":[{\"type\":\"text\",\"text\":\"Hello\"},"
       "{\"type\":\"x\",\"text\":\" world\"}]}'\n"
       "echo '{\"type\":\"assistant\",\"message\":{\"content\":\"three\"}}'",
       "one\nHello world\nthree", ""},
      {"nothing usable", "echo 'junk'; echo '[1,2]'", "", ""},
      {"error event", "echo '{\"type\":\"error\"}'", "",
       "parse gemini stream: stream: stream error\nstderr: "},
      {"result error",
       "echo '{\"type\":\"result\",\"status\":\"error\",\"error\":{\"message\":\"quota\"}}'; exit 4", "",
       "gemini failed: exit status 4 (parse: stream: quota)\nstderr: "},
      {"runaway line", "head -c 17000000 /dev/zero | tr '\\000' a", "",
       "parse gemini stream: read stream: line longer than 16777216 bytes\nstderr: "},
  };
  FakeAgents fakes;
  for (const Case& c : cases) {
    fakes.Write("gemini", c.script);
    base::Result<Result> got = Generate("gemini");
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
    EXPECT_EQ(got->content, c.content) << c.name;
  }
}

TEST(GenerateTest, ExtractContent) {
  struct Case {
    std::string raw, want;
  };
  // The input is JSON text, so a string keeps its quotes here. A block counts without a "type",
  // but a "text" that is no string adds nothing, and a lone object is not taken for a block.
  const std::vector<Case> cases = {
      {"", ""},
      {"\"plain\"", "plain"},
      {R"([{"type":"text","text":"Hello"},{"type":"text","text":" world"}])", "Hello world"},
      {R"([{"type":"text","text":""},{"text":"x"}])", "x"},
      {R"([{"type":"text","text":5}])", ""},
      {"42", ""},
      {"{\"text\":\"x\"}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::ExtractContent(c.raw), c.want) << c.raw;
}

TEST(GenerateTest, CancellationKillsTheToolAndWhatItLeftBehind) {
  FakeAgents fakes;
  for (const std::string agent : {"claude", "codex", "gemini"}) {
    // A grandchild keeps standard output and error open for a minute and
    // then leaves a mark: a run that ends with no mark ended because the
    // cancellation killed the grandchild too, not because it finished.
    const std::string late = fakes.dir() + "/" + agent + ".late";
    // The subshell in the background inherits both output pipes, and the last sleep keeps the tool
    // itself alive. "started" goes to standard error, so standard output stays empty.
    fakes.Write(agent, "(sleep 60; echo late > '" + late + "') & echo started >&2; sleep 60");
    base::WithCancelResult run = base::WithCancel(base::Context::Background());
    // Cancelled once the tool is known to be running.
    LogFunc cancel_when_started = [&run](const LogEvent& e) {
      // Cancels from inside the callback, while GenerateStream is still reading the streams. The
      // reference to run stays valid because no callback comes after GenerateStream has returned.
      if (e.stream == "stderr" && e.line == "started") run.cancel();
    };
    base::Result<Result> got = GenerateStream(run.ctx, agent, "p", cancel_when_started);
    // Covers a run that ended before the line arrived; otherwise this is a second cancel, which
    // must do no harm.
    run.cancel();
    // Claude's runner reports why the context ended, the other two how the process died, along
    // with its standard error.
    const std::string want = agent == "claude" ? "claude CLI cancelled: context canceled"
                                               : agent + " failed: signal: killed\nstderr: started";
    EXPECT_EQ(got.status().message(), want);
    EXPECT_FALSE(std::filesystem::exists(late)) << agent;
  }
}

TEST(GenerateTest, PromptLargerThanThePipe) {
  FakeAgents fakes;
  // 4 << 20 is 4194304 bytes, far more than a Linux pipe holds by default. The script first writes
  // 300000 bytes to standard error, also too many for a pipe, so input and output must be served
  // side by side or both processes would wait for each other. read_stdin is false because the
  // recording step would otherwise swallow the prompt before the body runs.
  const std::string prompt(4 << 20, 'p');
  // Writes a lot before it reads anything: the prompt must not block it.
  fakes.Write("claude",
              "head -c 300000 /dev/zero | tr '\\000' e >&2; echo; wc -c | tr -d ' ' > '" + fakes.dir() +
                  "/count'; printf '{\"result\":\"ok\"}'",
              /*read_stdin=*/false);
  base::Result<Result> got = Generate("claude", prompt);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // The tool counted its own input, so equality means that the whole prompt arrived.
  EXPECT_EQ(testutil::ReadFile(fakes.dir() + "/count"), std::to_string(prompt.size()) + "\n");
  // A tool that exits without reading its input is no failure of ours.
  fakes.Write("claude", "printf '{\"result\":\"ok\"}'", /*read_stdin=*/false);
  // The reading end closes with most of the prompt unsent, so the write fails with a broken pipe;
  // neither that error nor its signal may spoil the result.
  got = Generate("claude", prompt);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->content, "ok");
}

}  // namespace
}  // namespace tarnwick::insights
