/*
 * Tests transcripts by what ends up on disk: most cases append through AppendTurn or
 * AppendFromRequest, read the session's file back and compare whole lines. The fixture points
 * TARNWICK_HOME at a temporary directory, and since the root is looked up at every call, that
 * alone redirects the code under test. Cases that depend on earlier content first write a
 * transcript by hand, then append one turn and look at what was added. The helper records have
 * fixed times, so the expected lines can be spelled out byte for byte.
 */
#include "internal/agent/transcript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/parser/json/json_fields.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::agent {
namespace {

// Sets an environment variable for the life of the object.
class TranscriptEnv {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive the change. A value of nullopt unsets the variable, which is a different case from
  // setting it to "".
  TranscriptEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the earlier state, including "not set at all". Nested objects for one variable
  // unwind correctly because scopes end in reverse order.
  ~TranscriptEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a plain pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The final line feed does not produce an extra empty line, so a fresh transcript with one turn
// gives exactly three entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// For valid texts: value() throws on anything ParseStamp refuses, which fails the test instead of
// carrying on with a zero time.
Stamp At(const char* text) { return ParseStamp(text).value(); }

// The default time differs from the assistant's, so a header's createdAt shows which of the two
// records it was taken from.
MessageRecord User(std::string content, const char* ts = "2026-03-04T05:06:07.25Z") {
  return MessageRecord{.role = "user", .content = std::move(content), .timestamp = At(ts)};
}
MessageRecord Assistant(std::string content, const char* ts = "2026-03-04T05:06:09Z") {
  return MessageRecord{.role = "assistant", .content = std::move(content), .timestamp = At(ts)};
}

// The members depend on their order: env_ is initialised from home_.path(), so home_ must be
// declared first. On destruction the variable is restored before home_ goes away.
class TranscriptTest : public ::testing::Test {
 protected:
  testutil::TempDir home_{"tw-transcript"};
  TranscriptEnv env_{"TARNWICK_HOME", home_.path()};
  std::string Dir() const { return home_.path() + "/agent/sessions"; }
  std::string File(const std::string& id) const { return Dir() + "/" + id + ".jsonl"; }
};

TEST_F(TranscriptTest, SessionIDs) {
  struct Case {
    std::string id;
    bool valid;
  };
  // "..." is valid because just the exact names "." and ".." are refused. The accented id fails on
  // its bytes outside ASCII. The last id needs its explicit length of 3, since a plain literal
  // would end at the NUL and be tested as the valid id "a".
  const Case cases[] = {
      {"abc-1.2_x", true},
      {"A", true},
      {"...", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    base::Result<std::string> path = SessionPath(c.id);
    EXPECT_EQ(path.ok(), c.valid) << c.id;
    if (c.valid) {
      // A valid id goes into the file name unchanged, with no escaping or change of case.
      EXPECT_EQ(*path, File(c.id));
    } else {
      EXPECT_TRUE(path.status().Is(kErrInvalidSessionID)) << c.id;
      EXPECT_EQ(path.status().message(), "invalid session ID");
    }
  }
}

// Covers the three states of TARNWICK_HOME: set, empty and unset. The last two must give the same
// fallback below HOME.
TEST_F(TranscriptTest, RootFollowsTheVariableAtEveryCall) {
  EXPECT_EQ(SessionRoot().value(), Dir());
  testutil::TempDir other("tw-home");
  // HOME is redirected as well, so the fallback path does not depend on the machine running the
  // test.
  TranscriptEnv home("HOME", other.path());
  {
    TranscriptEnv empty("TARNWICK_HOME", "");
    EXPECT_EQ(SessionRoot().value(), other.path() + "/.tarnwick/agent/sessions");
  }
  {
    TranscriptEnv unset("TARNWICK_HOME", std::nullopt);
    EXPECT_EQ(SessionRoot().value(), other.path() + "/.tarnwick/agent/sessions");
  }
}

TEST_F(TranscriptTest, FirstAppendWritesHeaderAndBothRecords) {
  MessageRecord user = User("a <b> & c\xe2\x80\xa8");
  user.message_id = "m-u";
  // Nine fraction digits and an offset other than zero, to show that neither the precision nor the
  // given zone is lost on the way to the file.
  MessageRecord assistant = Assistant("done", "2026-03-04T07:06:09.123456789+02:00");
  assistant.message_id = "m-a";
  assistant.model = "gpt-x";
  assistant.suggested_actions = {"Next", "Stop"};
  // Raw JSON with spaces inside. The expected line holds it without them, so it is compacted when
  // embedded.
  assistant.trajectory = "{\"steps\": [1, 2]}";
  assistant.generated_ui = "[ ]";
  ASSERT_TRUE(AppendTurn("", "s1", "My <title>", user, assistant).ok());

  const std::vector<std::string> lines = Lines(testutil::ReadFile(File("s1")));
  // One header and two records.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      R"({"version":"1","sessionId":"s1","title":"My \u003ctitle\u003e","createdAt":"2026-03-04T05:06:07.25Z"})");
  EXPECT_EQ(
      lines[1],
      R"({"role":"user","content":"a \u003cb\u003e \u0026 c\u2028","timestamp":"2026-03-04T05:06:07.25Z","messageId":"m-u"})");
  EXPECT_EQ(
      lines[2],
      R"({"role":"assistant","content":"done","timestamp":"2026-03-04T07:06:09.123456789+02:00",)"
      R"("messageId":"m-a","model":"gpt-x","suggestedActions":["Next","Stop"],"trajectory":{"steps":[1,2]},)"
      R"("generatedUi":[]})");

  // A later turn with another title keeps the header; an empty title is left
  // out of a new file's header.
  ASSERT_TRUE(AppendTurn("", "s1", "Other", User("u2"), Assistant("")).ok());
  const std::vector<std::string> again = Lines(testutil::ReadFile(File("s1")));
  // The three earlier lines plus two new records. The turn has neither a run id nor a message id,
  // so no duplicate check applies to it.
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[0], lines[0]);
  // An empty content is still written as a field, while the empty optional fields are absent.
  EXPECT_EQ(again[4], R"({"role":"assistant","content":"","timestamp":"2026-03-04T05:06:09Z"})");

  ASSERT_TRUE(AppendTurn("", "s2", "", User("u"), Assistant("a")).ok());
  EXPECT_EQ(Lines(testutil::ReadFile(File("s2")))[0],
            R"({"version":"1","sessionId":"s2","createdAt":"2026-03-04T05:06:07.25Z"})");
}

// The file exists with size 0, so the header comes from the size check and not from the
// missing-file branch. The run id also shows up in both records here.
TEST_F(TranscriptTest, EmptyFileGetsAHeader) {
  home_.Write("agent/sessions/e.jsonl", "");
  ASSERT_TRUE(AppendTurn("r1", "e", "T", User("u"), Assistant("a")).ok());
  const std::vector<std::string> lines = Lines(testutil::ReadFile(File("e")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"version":"1","sessionId":"e","title":"T","createdAt":"2026-03-04T05:06:07.25Z"})");
  EXPECT_EQ(lines[1], R"({"role":"user","content":"u","timestamp":"2026-03-04T05:06:07.25Z","runId":"r1"})");
  EXPECT_EQ(lines[2],
            R"({"role":"assistant","content":"a","timestamp":"2026-03-04T05:06:09Z","runId":"r1"})");
}

TEST_F(TranscriptTest, RunDeduplication) {
  const std::string header = R"({"version":"1","sessionId":"d","createdAt":"2026-03-04T05:06:07Z"})";
  // The held records say "old" and the new turn says "u" and "a", so the comparison can tell a
  // kept line from a rewritten one.
  const std::string user_r1 =
      R"({"role":"user","content":"old","timestamp":"2026-03-04T05:06:07Z","runId":"r1"})";
  const std::string asst_r1 =
      R"({"role":"assistant","content":"old","timestamp":"2026-03-04T05:06:07Z","runId":"r1"})";
  const std::string new_user =
      R"({"role":"user","content":"u","timestamp":"2026-03-04T05:06:07.25Z","runId":"r1"})";
  const std::string new_asst =
      R"({"role":"assistant","content":"a","timestamp":"2026-03-04T05:06:09Z","runId":"r1"})";
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string run_id;
    std::vector<std::string> appended;  // lines added
    std::string error;                  // "" for success
  };
  // In the damaged case both lines must be ignored. The first has a number as content; if it were
  // counted, the run would appear to have an assistant without a user and the append would be
  // refused. The second is cut off inside a key and does not parse. With neither role found, both
  // new records are written.
  const Case cases[] = {
      {"both present", {header, user_r1, asst_r1}, "r1", {}, ""},
      {"user only", {header, user_r1}, "r1", {new_asst}, ""},
      {"assistant only", {header, asst_r1}, "r1", {}, "run r1 archive contains assistant without user"},
      {"another run",
       {header, user_r1, asst_r1},
       "r2",
       {R"({"role":"user","content":"u","timestamp":"2026-03-04T05:06:07.25Z","runId":"r2"})",
        R"({"role":"assistant","content":"a","timestamp":"2026-03-04T05:06:09Z","runId":"r2"})"},
       ""},
      {"no run id",
       {header, user_r1, asst_r1},
       "",
       {R"({"role":"user","content":"u","timestamp":"2026-03-04T05:06:07.25Z"})",
        R"({"role":"assistant","content":"a","timestamp":"2026-03-04T05:06:09Z"})"},
       ""},
      // A torn last line and a line that does not decode are skipped.
      {"damaged lines",
       {header, R"({"role":"assistant","runId":"r1","content":5})", R"({"role":"user","runI)"},
       "r1",
       {new_user, new_asst},
       ""},
  };
  for (const Case& c : cases) {
    std::string before;
    for (const std::string& l : c.before) before += l + "\n";
    // Makes the last line look like a write that stopped halfway.
    if (std::string(c.name) == "damaged lines") before.pop_back();  // no final line feed
    home_.Write("agent/sessions/d.jsonl", before);
    base::Status st = AppendTurn(c.run_id, "d", "", User("u"), Assistant("a"));
    // The expected text starts with the exact earlier bytes, so the comparison also shows that an
    // append changes nothing already in the file.
    std::string want = before;
    for (const std::string& l : c.appended) want += l + "\n";
    EXPECT_EQ(testutil::ReadFile(File("d")), want) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    } else {
      // This case has an empty appended list, so the file comparison above has already shown that
      // the refusal wrote nothing. The message and the sentinel are checked separately because the
      // wrapping replaces one and keeps the other.
      EXPECT_EQ(st.message(), c.error) << c.name;
      EXPECT_TRUE(st.Is(kErrAssistantWithoutUser));
      EXPECT_TRUE(IsPermanentAppendError(st));
    }
  }
}

TEST_F(TranscriptTest, RefusalsAreRecognisable) {
  struct Case {
    std::string session;
    MessageRecord user, assistant;
    std::string message;
  };
  // The empty session id would fail the id check too; the expected message shows that the
  // "required" check comes first. The role with a line feed shows that the offending role is
  // quoted and escaped in the message.
  const Case cases[] = {
      {"", User("u"), Assistant("a"), "session ID required"},
      {"s", Assistant("u"), Assistant("a"), "expected user role, got \"assistant\""},
      {"s", User("u"), MessageRecord{.role = "tool\n"}, "expected assistant role, got \"tool\\n\""},
      {"../x", User("u"), Assistant("a"), "invalid session ID"},
  };
  for (const Case& c : cases) {
    // These refusals come before any directory is created, which the step after the loop relies
    // on: it puts a plain file where the sessions directory would be.
    base::Status st = AppendTurn("r", c.session, "", c.user, c.assistant);
    EXPECT_EQ(st.message(), c.message);
    EXPECT_TRUE(IsPermanentAppendError(st)) << c.message;
  }
  // A passing failure is not permanent: the sessions directory is a file.
  home_.Write("agent/sessions", "x");
  base::Status st = AppendTurn("r", "s", "", User("u"), Assistant("a"));
  // Only the prefix is compared, as the rest holds the temporary path and the system's error text.
  // rfind with position 0 can match at the start alone.
  EXPECT_EQ(st.message().rfind("create session dir: ", 0), 0u) << st.message();
  EXPECT_FALSE(IsPermanentAppendError(st));
}

TEST_F(TranscriptTest, ModesOfDirectoriesAndFiles) {
  ASSERT_TRUE(AppendTurn("", "m", "", User("u"), Assistant("a")).ok());
  struct stat st {};
  // Both levels are missing beforehand, so this shows that the mode is used for parents as well as
  // for the last directory.
  for (const std::string& dir : {home_.path() + "/agent", Dir()}) {
    // The stat result carries the file type in the same field, hence the 0777 mask before the
    // comparison.
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  ASSERT_EQ(::stat(File("m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// All threads append to one session, so they compete for the same lock and for the creation of the
// file and its header.
TEST_F(TranscriptTest, ConcurrentAppendsKeepWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kTurns = 25;
  const std::string big(5000, 'x');  // longer than a pipe's atomic write
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTurns; ++i) {
        // Unique for each turn, for example "r3-7", so no append is skipped as a duplicate. The
        // same text is the assistant's content, which lets the check below match a record with its
        // run.
        const std::string run = "r" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(AppendTurn(run, "c", "", User(big), Assistant(run)).ok());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> lines = Lines(testutil::ReadFile(File("c")));
  // 1 + 2 * 8 * 25 = 401 lines. A lost or torn write would change the count or fail the parse
  // below.
  ASSERT_EQ(lines.size(), 1u + 2u * kThreads * kTurns);
  int headers = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    parser::JsonDoc doc;
    ASSERT_TRUE(doc.Parse(lines[i])) << "line " << i;
    if (doc.Root().Member("version").Exists()) ++headers;
    if (i > 0 && i % 2 == 0) {
      // Every assistant record follows the user record of its own run.
      parser::JsonDoc prev;
      ASSERT_TRUE(prev.Parse(lines[i - 1]));
      EXPECT_EQ(prev.Root().Member("runId").Str(), doc.Root().Member("runId").Str());
      EXPECT_EQ(doc.Root().Member("content").Str(), doc.Root().Member("runId").Str());
    }
  }
  // A second header would mean that two threads had both found the file missing before either
  // wrote.
  EXPECT_EQ(headers, 1);
}

// Each listed form must come back unchanged, which covers one and nine fraction digits and offsets
// on both sides of UTC, one of them with minutes.
TEST(StampTest, FormsRoundTrip) {
  const char* forms[] = {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07.1Z", "2026-03-04T05:06:07.000000001Z",
                         "2026-03-04T05:06:07.5-07:30", "2026-03-04T05:06:07+14:00"};
  for (const char* f : forms) EXPECT_EQ(FormatStamp(At(f)), f);
  // Not an exact round trip: a numeric zero offset becomes "Z", and ".500" loses its trailing
  // zeros.
  EXPECT_EQ(FormatStamp(At("2026-03-04T05:06:07.500+00:00")), "2026-03-04T05:06:07.5Z");
  EXPECT_FALSE(ParseStamp("2026-03-04 05:06:07").has_value());
  EXPECT_FALSE(ParseStamp("").has_value());
}

TEST_F(TranscriptTest, AppendFromRequest) {
  struct Case {
    std::string method, body;
    int status;  // 0 for success
    std::string message;
  };
  // Several requests have more than one defect, which fixes the order of the checks. GET is
  // refused although its body is good, and the numeric sessionId is reported before the missing
  // userText. " s " is not trimmed: it passes the "required" check and fails later, as an invalid
  // id inside the append.
  const Case cases[] = {
      {"GET", R"({"sessionId":"s","userText":"u"})", 405, "method not allowed"},
      {"POST", R"({"sessionId":"s","userText":"u","extra":1})", 400,
       "bad request: json: unknown field \"extra\""},
      {"POST", R"({"sessionId":"s","userText":)", 400, "bad request: unexpected end of JSON input"},
      {"POST", "", 400, "bad request: EOF"},
      {"POST", R"({"sessionId":7})", 400,
       "bad request: json: cannot unmarshal number into Go struct field AppendRequest.sessionId of type "
       "string"},
      {"POST", R"({"userText":"u"})", 400, "sessionId required"},
      {"POST", R"({"sessionId":"s","userText":""})", 400, "userText required"},
      {"POST", R"({"sessionId":" s ","userText":"u"})", 500, "append failed"},
      {"POST", R"({"sessionId":"..","userText":"u"})", 500, "append failed"},
      {"POST", R"({"sessionId":"ok-1","userText":"u"})", 0, ""},
  };
  for (const Case& c : cases) {
    AppendOutcome out = AppendFromRequest(c.method, c.body);
    if (c.status == 0) {
      // The message after the assertion is evaluated only on failure, so error is not dereferenced
      // while it is empty.
      EXPECT_FALSE(out.error.has_value()) << c.body << ": " << out.error->message;
      EXPECT_TRUE(out.response.ok);
      EXPECT_EQ(out.response.path, File("ok-1"));
      EXPECT_EQ(AppendResponseJSON(out.response), R"({"ok":true,"path":")" + File("ok-1") + "\"}");
      continue;
    }
    ASSERT_TRUE(out.error.has_value()) << c.body;
    EXPECT_EQ(out.error->status, c.status) << c.body;
    EXPECT_EQ(out.error->message, c.message) << c.body;
    // Both 500 cases use ids that SessionPath refuses. The client sees a general text, while the
    // cause still matches the sentinel.
    if (c.status == 500) {
      EXPECT_TRUE(out.error->cause.Is(kErrInvalidSessionID)) << c.body;
    }
    // Validation failures have no underlying error, so their cause stays OK.
    if (c.message.find("required") != std::string::npos) {
      EXPECT_TRUE(out.error->cause.ok());
    }
  }
}

TEST_F(TranscriptTest, AppendFromRequestRecords) {
  // The null trajectory, the spaces in generatedUi and the absent assistantTimestamp are
  // deliberate inputs; each has its own check below.
  const std::string body =
      R"({"sessionId":"web","title":"Chat","userText":"hi","assistantText":"hello","userMessageId":"u1",)"
      R"("assistantMessageId":"a1","model":"m","suggestedActions":["x"],"trajectory":null,)"
      R"("generatedUi":{"k" : 1},"userTimestamp":"2026-05-06T07:08:09.5+01:00"})";
  // Lower bound for the clock reading that fills in the missing assistant time.
  const auto before = timeutil::Time::Now();
  // The second pass posts the identical body. It must succeed like the first, so a client that
  // repeats a request cannot tell the difference.
  for (int i = 0; i < 2; ++i) {
    AppendOutcome out = AppendFromRequest("POST", body);
    ASSERT_FALSE(out.error.has_value());
    // The repeat writes nothing and still answers with the path.
    EXPECT_TRUE(out.response.ok);
    EXPECT_EQ(out.response.path, File("web"));
  }
  const std::vector<std::string> lines = Lines(testutil::ReadFile(File("web")));
  // Posting the same turn twice with its assistant message id keeps one copy.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"version":"1","sessionId":"web","title":"Chat","createdAt":"2026-05-06T07:08:09.5+01:00"})");
  EXPECT_EQ(lines[1],
            R"({"role":"user","content":"hi","timestamp":"2026-05-06T07:08:09.5+01:00","messageId":"u1"})");
  parser::JsonDoc doc;
  ASSERT_TRUE(doc.Parse(lines[2]));
  EXPECT_EQ(doc.Root().Member("model").Str(), "m");
  // An explicit null is kept as raw JSON and written out, unlike an absent field, which would
  // leave the key out.
  EXPECT_EQ(doc.Root().Member("trajectory").Raw(), "null");
  EXPECT_EQ(doc.Root().Member("generatedUi").Raw(), R"({"k":1})");
  // The missing assistant time is the append's own clock reading, in UTC.
  const std::string ts(doc.Root().Member("timestamp").Str());
  // The user's time in this request has a +01:00 offset, so the "Z" shows that the filled-in time
  // does not borrow it.
  EXPECT_EQ(ts.back(), 'Z');
  const Stamp s = At(ts.c_str());
  // Together with the next check this places the time between the start of the test and now,
  // bounds included.
  EXPECT_FALSE(s.time.Before(before));
  EXPECT_FALSE(timeutil::Time::Now().Before(s.time));

  // Without any time the header's createdAt is the append time, equal to both records'.
  AppendOutcome first = AppendFromRequest("POST", R"({"sessionId":"plain","userText":"q"})");
  ASSERT_FALSE(first.error.has_value());
  std::vector<std::string> plain = Lines(testutil::ReadFile(File("plain")));
  ASSERT_EQ(plain.size(), 3u);
  parser::JsonDoc h, u, a;
  ASSERT_TRUE(h.Parse(plain[0]) && u.Parse(plain[1]) && a.Parse(plain[2]));
  // Equality to the last digit requires one clock reading shared by the header and both records;
  // separate readings could differ by nanoseconds.
  EXPECT_EQ(h.Root().Member("createdAt").Str(), u.Root().Member("timestamp").Str());
  EXPECT_EQ(u.Root().Member("timestamp").Str(), a.Root().Member("timestamp").Str());
  // The outcome carries the times the records were written with.
  EXPECT_EQ(FormatStamp(first.request.user_timestamp), u.Root().Member("timestamp").Str());
  EXPECT_EQ(FormatStamp(first.request.assistant_timestamp), a.Root().Member("timestamp").Str());

  // Without an assistant message id the same turn posted again is appended again.
  ASSERT_FALSE(AppendFromRequest("POST", R"({"sessionId":"plain","userText":"q"})").error.has_value());
  plain = Lines(testutil::ReadFile(File("plain")));
  // The three lines of the first post plus two records. The header is not repeated, so index 3 is
  // the second post's user record.
  ASSERT_EQ(plain.size(), 5u);
  parser::JsonDoc u2;
  ASSERT_TRUE(u2.Parse(plain[3]));
  EXPECT_EQ(u2.Root().Member("content").Str(), "q");
}

// What a transcript must already hold for a turn without a run to be left
// out: an assistant record, decodable, with the same message id.
TEST_F(TranscriptTest, RepeatedAssistantMessageIsWrittenOnce) {
  const std::string header = R"({"version":"1","sessionId":"d","createdAt":"2026-01-01T00:00:00Z"})";
  struct Case {
    std::string name;
    std::vector<std::string> existing;  // lines after the header
    std::string run_id;
    bool written;
  };
  // Each case holds one near miss or match for the id "a1". The undecodable pair has a timestamp
  // that is no time, then an object without its closing brace, and neither may count as held. In
  // the last case the turn has a run id, so only records of run r1 matter; there are none, and the
  // turn is written although "a1" is already there.
  const std::vector<Case> cases = {
      {"held by an earlier post",
       {R"({"role":"user","content":"q","timestamp":"2026-01-01T00:00:00Z","messageId":"u1"})",
        R"({"role":"assistant","content":"a","timestamp":"2026-01-01T00:00:01Z","messageId":"a1"})"},
       "",
       false},
      {"held by an archived run's record",
       {R"({"role":"assistant","content":"a","timestamp":"2026-01-01T00:00:01Z","runId":"r0","messageId":"a1"})"},
       "",
       false},
      {"the id only on a user record",
       {R"({"role":"user","content":"q","timestamp":"2026-01-01T00:00:00Z","messageId":"a1"})"},
       "",
       true},
      {"another assistant message",
       {R"({"role":"assistant","content":"a","timestamp":"2026-01-01T00:00:01Z","messageId":"a2"})"},
       "",
       true},
      {"a line that does not decode as a record",
       {R"({"role":"assistant","content":"a","timestamp":"yesterday","messageId":"a1"})",
        R"({"role":"assistant","content":"a","messageId":"a1")"},
       "",
       true},
      {"a run's turn keeps the run's own check",
       {R"({"role":"assistant","content":"a","timestamp":"2026-01-01T00:00:01Z","messageId":"a1"})"},
       "r1",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = header + "\n";
    for (const std::string& line : c.existing) text += line + "\n";
    home_.Write("agent/sessions/d.jsonl", text);
    MessageRecord assistant = Assistant("again");
    assistant.message_id = "a1";
    // Skipping a repeated turn is a success as well, so the status cannot tell the outcomes apart
    // and the line count below has to.
    ASSERT_TRUE(AppendTurn(c.run_id, "d", "", User("q"), assistant).ok());
    const std::vector<std::string> lines = Lines(testutil::ReadFile(File("d")));
    // The header, the lines put there beforehand, and two more if the turn was written. The first
    // case expects 1 + 2 + 0 = 3, the case with the id on a user record 1 + 1 + 2 = 4.
    EXPECT_EQ(lines.size(), 1 + c.existing.size() + (c.written ? 2 : 0));
  }
}

}  // namespace
}  // namespace tarnwick::agent
