#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/sessions/pushfeed.h"
#include "internal/db/sql/sqlite.h"
#include "internal/postgres/pg_test_util.h"
#include "internal/postgres/store.h"
#include "internal/postgres/sync.h"
#include "internal/reports/report_table.h"
#include "internal/testutil/prereq.h"
#include "internal/testutil/private_keys.h"
#include "internal/testutil/secret_samples.h"
#include "internal/timeutil/time.h"

namespace tarnwick::postgres {
namespace {

using ::testing::HasSubstr;

db::Session MakeSession(const std::string& id, int64_t messages) {
  db::Session s;
  s.id = id;
  s.project = "proj";
  s.machine = "local";
  s.agent = "claude";
  s.first_message = "fix the build";
  s.started_at = "2026-01-02T03:04:05Z";
  s.ended_at = "2026-01-02T04:04:05.250Z";
  s.message_count = messages;
  s.user_message_count = (messages + 1) / 2;
  s.file_path = "/tmp/" + id + ".jsonl";
  s.file_mtime = 1767323045000000000;  // 2026-01-02T03:04:05Z
  return s;
}

db::Message MakeMessage(const std::string& session, int64_t ordinal) {
  db::Message m;
  m.session_id = session;
  m.ordinal = ordinal;
  m.role = ordinal % 2 == 0 ? "user" : "assistant";
  m.content = "message " + std::to_string(ordinal);
  m.content_length = static_cast<int64_t>(m.content.size());
  m.timestamp = "2026-01-02T03:04:05Z";
  if (ordinal % 2 == 1) {
    db::ToolCall c;
    c.tool_name = "Bash";
    c.category = "Bash";
    c.tool_use_id = "tu" + std::to_string(ordinal);
    c.input_json = "{\"command\":\"ls\"}";
    c.result_content = "ok";
    c.result_content_length = 2;
    m.tool_calls.push_back(c);
    m.has_tool_use = true;
  }
  return m;
}

class PushTest : public PGTest {
 protected:
  void SetUp() override {
    PGTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto opened = db::DB::Open(dir_.File("sessions.db"));
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    local_ = std::move(opened).value();
    base::SetLogOutputCallback([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_ += line;
    });
  }
  void TearDown() override { base::SetLogOutputStderr(); }

  std::unique_ptr<Sync> Engine(SyncOptions o = {}) {
    o.url = URL();
    if (o.schema.empty()) o.schema = "tarnwick";
    if (o.machine.empty()) o.machine = "laptop";
    auto s = Sync::New(o, local_.get());
    EXPECT_TRUE(s.ok()) << s.status().message();
    if (!s.ok()) return nullptr;
    EXPECT_TRUE((*s)->EnsureSchema(ctx_).ok());
    return std::move(s).value();
  }
  void AddSession(const db::Session& s, int64_t messages) {
    ASSERT_TRUE(local_->UpsertSession(s).ok());
    std::vector<db::Message> msgs;
    for (int64_t i = 0; i < messages; ++i) msgs.push_back(MakeMessage(s.id, i));
    if (!msgs.empty()) {
      ASSERT_TRUE(local_->InsertMessages(msgs).ok());
    }
  }
  // The session as changed now, after the last push's cutoff and before the
  // next one's. A push reads up to its start cut to the millisecond, so the
  // change must lie in an earlier millisecond than the next push begins in
  // (a change in that same millisecond is the push after's).
  void Touch(db::Session* s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    s->file_mtime = timeutil::Time::Now().UnixNanos();
    ASSERT_TRUE(local_->UpsertSession(*s).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  PushResult MustPush(Sync& s, bool full = false) {
    auto r = s.Push(ctx_, full);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : PushResult{};
  }
  std::string State(std::string_view key) { return *db::GetSyncState(*local_, key); }
  std::string Log() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }
  db::sql::Conn Side() {
    auto c = db::sql::Conn::Open(dir_.File("sessions.db"), db::sql::ConnOptions{.writer = true});
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  testutil::TempDir dir_;
  std::unique_ptr<db::DB> local_;
  base::Context ctx_ = base::Context::Background();
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(PushTest, FirstPushThenNothing) {
  AddSession(MakeSession("s1", 3), 3);
  AddSession(MakeSession("s2", 4), 4);
  db::Session odd = MakeSession("s3", 0);
  odd.project = std::string("pro\xff\x00j", 6);
  odd.first_message = std::string("\0\0", 2);
  odd.termination_status = "completed";
  AddSession(odd, 0);
  auto engine = Engine({.user_id = "u-1", .email = "dev@example.com"});
  ASSERT_NE(engine, nullptr);

  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.sessions_pushed, 3);
  EXPECT_EQ(r.messages_pushed, 7);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(Q("SELECT string_agg(id || ':' || machine || ':' || project || ':' || COALESCE(first_message, "
              "'NULL') || "
              "':' || COALESCE(pushed_by_email, 'NULL'), ' ' ORDER BY id) FROM sessions"),
            "s1:laptop:proj:fix the build:dev@example.com s2:laptop:proj:fix the build:dev@example.com "
            "s3:laptop:proj:NULL:dev@example.com");
  EXPECT_EQ(Q("SELECT to_char(ended_at, 'YYYY-MM-DD HH24:MI:SS.MS') FROM sessions WHERE id = 's1'"),
            "2026-01-02 04:04:05.250");
  EXPECT_EQ(Q("SELECT COUNT(*) || ',' || SUM(content_length) FROM messages"), "7,63");
  EXPECT_EQ(Q("SELECT string_agg(message_ordinal || '/' || call_index || '/' || "
              "COALESCE(result_content_length, -1), "
              "' ' ORDER BY session_id, message_ordinal) FROM tool_calls"),
            "1/0/2 1/0/2 3/0/2");
  const std::string watermark = State(kLastPushAtKey);
  ASSERT_EQ(watermark.size(), 24u) << watermark;
  auto boundary = nlohmann::json::parse(State(kBoundaryStateKey));
  EXPECT_EQ(boundary["cutoff"], watermark);
  EXPECT_EQ(boundary["fingerprints"].size(), 3u);
  EXPECT_TRUE(std::string(boundary["fingerprints"]["s1"]).starts_with("2:s14:proj5:local6:claude"));

  const std::string updated = Q("SELECT updated_at::text FROM sessions WHERE id = 's1'");
  r = MustPush(*engine);
  EXPECT_EQ(r.sessions_pushed, 0);
  EXPECT_EQ(r.messages_pushed, 0);
  EXPECT_GE(State(kLastPushAtKey), watermark);
  EXPECT_EQ(nlohmann::json::parse(State(kBoundaryStateKey))["fingerprints"], nlohmann::json::object());

  // A full push sends every session again but leaves rows that did not
  // change alone.
  r = MustPush(*engine, true);
  EXPECT_EQ(r.sessions_pushed, 3);
  EXPECT_EQ(r.messages_pushed, 7);
  EXPECT_NE(Q("SELECT updated_at::text FROM sessions WHERE id = 's1'"), updated);  // messages rewritten
  EXPECT_EQ(Q("SELECT termination_status FROM sessions WHERE id = 's3'"), "completed");
}

// Pasted credentials never reach the shared schema: each one is replaced by
// "<REDACTED>" in every pushed text, while lengths stay the local ones, so
// the next push finds nothing changed. The secrets are put together here
// from pieces so that no source file holds one.
TEST_F(PushTest, SecretsAreRedactedInPushedText) {
  const std::string aws = std::string("AK") + "IA" + "Q7WZ4LMN2RTX6VBY";
  const std::string gh = std::string("gh") + "p_" + "r8Kd2LqW9zXc4VbN7mTy1HsJ6uEa3GfP0oRi";
  const std::string url = std::string("postgres://deploy:") + "Tr0ub4dor-" + "x9Q2@db.internal:5432/app";
  db::Session s = MakeSession("s1", 0);
  s.first_message = "use " + gh + " for the release";
  AddSession(s, 0);
  db::Message m = MakeMessage("s1", 1);
  m.content = "the key is " + aws + " and again " + aws;
  m.content_length = static_cast<int64_t>(m.content.size());
  m.tool_calls[0].input_json = "{\"command\":\"psql " + url + "\"}";
  m.tool_calls[0].result_content = "connected with " + gh;
  m.tool_calls[0].result_content_length = static_cast<int64_t>(m.tool_calls[0].result_content.size());
  db::Message plain = MakeMessage("s1", 2);
  ASSERT_TRUE(local_->InsertMessages({MakeMessage("s1", 0), m, plain}).ok());
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);

  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.sessions_pushed, 1);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(Q("SELECT first_message FROM sessions WHERE id = 's1'"), "use <REDACTED> for the release");
  EXPECT_EQ(Q("SELECT content FROM messages WHERE ordinal = 1"),
            "the key is <REDACTED> and again <REDACTED>");
  EXPECT_EQ(Q("SELECT content_length FROM messages WHERE ordinal = 1"), std::to_string(m.content_length));
  EXPECT_EQ(Q("SELECT content FROM messages WHERE ordinal = 2"), "message 2");
  const std::string input = Q("SELECT input_json FROM tool_calls WHERE message_ordinal = 1");
  EXPECT_EQ(input.find("Tr0ub4dor"), std::string::npos) << input;
  EXPECT_NE(input.find("<REDACTED>"), std::string::npos) << input;
  EXPECT_EQ(Q("SELECT result_content FROM tool_calls WHERE message_ordinal = 1"),
            "connected with <REDACTED>");
  // Nothing of a secret in the log either, only the count.
  const std::string log = Log();
  EXPECT_NE(log.find("replaced 4 secret(s) in pushed text with <REDACTED>"), std::string::npos) << log;
  for (const std::string& secret : {aws, gh, url}) EXPECT_EQ(log.find(secret), std::string::npos);

  r = MustPush(*engine);
  EXPECT_EQ(r.sessions_pushed, 0);
  EXPECT_EQ(r.messages_pushed, 0);
}

// Every credential format the scanner knows, one per message: none of them
// reaches the shared schema, and what only looks like one reaches it as it
// is.
TEST_F(PushTest, EachSecretFormatIsRedacted) {
  const std::vector<testutil::SecretSample> samples = testutil::SecretSamples();
  AddSession(MakeSession("s1", 0), 0);
  std::vector<db::Message> messages;
  for (size_t i = 0; i < samples.size(); ++i) {
    db::Message m = MakeMessage("s1", static_cast<int64_t>(i));
    m.content = "pasted: " + samples[i].line;
    m.content_length = static_cast<int64_t>(m.content.size());
    messages.push_back(std::move(m));
  }
  for (const std::string& text : testutil::SecretLookalikes()) {
    db::Message m = MakeMessage("s1", static_cast<int64_t>(messages.size()));
    m.content = text;
    m.content_length = static_cast<int64_t>(m.content.size());
    messages.push_back(std::move(m));
  }
  ASSERT_TRUE(local_->InsertMessages(messages).ok());
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.errors, 0);
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i].rule);
    const std::string pushed = Q("SELECT content FROM messages WHERE ordinal = " + std::to_string(i));
    EXPECT_EQ(pushed.find(samples[i].secret), std::string::npos) << pushed;
    EXPECT_NE(pushed.find("<REDACTED>"), std::string::npos) << pushed;
  }
  // What only looks like a credential goes out as it is.
  const std::vector<std::string> lookalikes = testutil::SecretLookalikes();
  for (size_t i = 0; i < lookalikes.size(); ++i) {
    SCOPED_TRACE(lookalikes[i]);
    EXPECT_EQ(Q("SELECT content FROM messages WHERE ordinal = " + std::to_string(samples.size() + i)),
              lookalikes[i]);
  }
}

// Every credential form, in every free text a push stores: the session's
// first message and title, a message, a tool call's input and result, and
// a result event. No text keeps the credential, and each keeps the words
// before it.
TEST_F(PushTest, EachSecretFormatIsRedactedInEveryFreeTextField) {
  const std::vector<testutil::SecretSample> samples = testutil::SecretSamples();
  std::vector<std::string> ids;
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::string& line = samples[i].line;
    db::Session s = MakeSession("f" + std::to_string(i), 1);
    s.first_message = line;
    s.display_name = "title: " + line;
    AddSession(s, 0);
    db::Message m = MakeMessage(s.id, 1);
    m.content = "said: " + line;
    m.content_length = static_cast<int64_t>(m.content.size());
    db::ToolCall& c = m.tool_calls[0];
    // A JSON sample is a tool's input as it stands.
    c.input_json = line.starts_with("{") ? line : nlohmann::json{{"command", line}}.dump();
    c.result_content = "out: " + line;
    c.result_content_length = static_cast<int64_t>(c.result_content.size());
    db::ToolResultEvent e;
    e.source = "agent";
    e.status = "completed";
    e.content = "event: " + line;
    e.content_length = static_cast<int64_t>(e.content.size());
    c.result_events.push_back(e);
    ASSERT_TRUE(local_->InsertMessages({m}).ok());
    ids.push_back(s.id);
  }
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.errors, 0);
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i].line);
    const std::string where = " WHERE session_id = '" + ids[i] + "'";
    const std::pair<std::string, std::string> fields[] = {
        {"SELECT first_message FROM sessions WHERE id = '" + ids[i] + "'", ""},
        {"SELECT display_name FROM sessions WHERE id = '" + ids[i] + "'", "title: "},
        {"SELECT content FROM messages" + where, "said: "},
        {"SELECT input_json FROM tool_calls" + where, "{\""},
        {"SELECT result_content FROM tool_calls" + where, "out: "},
        {"SELECT content FROM tool_result_events" + where, "event: "},
    };
    for (const auto& [query, prefix] : fields) {
      const std::string pushed = Q(query);
      EXPECT_EQ(pushed.find(samples[i].secret), std::string::npos) << query << ": " << pushed;
      EXPECT_THAT(pushed, HasSubstr("<REDACTED>")) << query;
      EXPECT_TRUE(pushed.starts_with(prefix)) << query << ": " << pushed;
    }
  }
  // The passwords of URLs that follow a line break escaped in a tool's JSON
  // input: each URL up to its host is masked, its path and the JSON kept.
  for (size_t i = 0; i < samples.size(); ++i) {
    std::string want;
    if (samples[i].line.starts_with(R"({"command":"echo ready\nmysql://)")) {
      want = R"({"command":"echo ready\n<REDACTED>/shop"})";
    } else if (samples[i].line.starts_with(R"({"command":"cat notes.txt\nmongodb+srv://)")) {
      want = R"({"command":"cat notes.txt\n<REDACTED>/app\n"})";
    } else {
      continue;
    }
    EXPECT_EQ(Q("SELECT input_json FROM tool_calls WHERE session_id = '" + ids[i] + "'"), want);
  }
}

// A private key pasted as a session's first prompt: the preview the index
// keeps of it (its lines joined by blanks, cut to 300 characters with "..."
// added) holds no END line, and goes out masked from the key's BEGIN line
// to the cut, whatever kind of key it is; the words before it stay.
TEST_F(PushTest, AKeyCutShortInTheFirstMessageIsRedacted) {
  TW_REQUIRE_PREREQ(testutil::HaveKeyTools(), "ssh-keygen and openssl are needed to make the keys");
  const auto& keys = testutil::GeneratedPrivateKeys();
  ASSERT_TRUE(keys.ok()) << keys.status().message();
  auto flat = [](std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  };
  std::vector<std::string> wants;
  for (size_t i = 0; i < keys->size(); ++i) {
    const testutil::GeneratedKey& key = (*keys)[i];
    std::string text = flat("Deploy with this key:\n" + key.text);
    while (text.back() == ' ') text.pop_back();
    db::Session s = MakeSession("k" + std::to_string(i), 0);
    // The smallest keys fit whole, and are masked whole.
    s.first_message = text.size() > 300 ? text.substr(0, 300) + "..." : text;
    AddSession(s, 0);
    const std::string block_start = flat(key.block.substr(0, key.block.find('\n')));
    wants.push_back(text.substr(0, text.find(block_start)) + "<REDACTED>");
  }
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  MustPush(*engine);
  for (size_t i = 0; i < keys->size(); ++i) {
    SCOPED_TRACE((*keys)[i].name);
    EXPECT_EQ(Q("SELECT first_message FROM sessions WHERE id = 'k" + std::to_string(i) + "'"), wants[i]);
  }
}

// The one secret the fixture of PushedRowsMatchTheRowByRowPath holds.
const std::string& FixtureSecret() {
  static const std::string aws = std::string("AK") + "IA" + "Q7WZ4LMN2RTX6VBY";
  return aws;
}

// What a push must make of the fixture's texts, worked out by hand: NUL
// removed, the fixture's invalid UTF-8 (the bytes FF and FE, and E2 82, a
// sequence cut short, all in AwkwardTexts) dropped and, in the free texts
// (`redact`), the fixture's secret replaced by "<REDACTED>". An empty
// result is stored as NULL.
std::optional<std::string> ExpectedText(std::string_view text, bool redact) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0' || c == '\xff' || c == '\xfe') continue;
    if (c == '\xe2' && i + 1 < text.size() && text[i + 1] == '\x82') {
      ++i;
      continue;
    }
    out += c;
  }
  if (redact) {
    for (size_t at = out.find(FixtureSecret()); at != std::string::npos; at = out.find(FixtureSecret(), at))
      out.replace(at, FixtureSecret().size(), "<REDACTED>");
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The instants of the fixture's time texts, read by hand; none for the
// texts that are no time ("garbage", ""). 2026-01-02T03:04:05Z is Unix
// second 1767323045.
std::optional<timeutil::Time> ExpectedTime(std::string_view text) {
  const timeutil::Time base = timeutil::Time::FromUnix(1767323045);
  if (text == "2026-01-02T03:04:05Z" || text == "2026-01-02 03:04:05" || text == "2026-01-02T08:34:05+05:30")
    return base;
  if (text == "2026-01-02T03:04:05.123456789Z") return base.Add(123456789);
  if (text == "2026-01-02T04:04:05.250Z") return base.Add(3600250000000LL);
  EXPECT_TRUE(text == "garbage" || text.empty()) << "no hand-read instant for " << text;
  return std::nullopt;
}

// The rows a push writes, as row-by-row statements would write
// them: each value bound as a parameter, one row per statement, into a
// second schema made by the same migrations, every value as worked out by
// hand above. The push itself sends its rows with COPY; both sides must
// hold the same rows, value for value.
class ReferenceWriter {
 public:
  explicit ReferenceWriter(Pool& pool, std::string machine) : pool_(pool), machine_(std::move(machine)) {}

  void Session(const db::Session& s) {
    auto opt_text = [](const std::optional<std::string>& v, bool redact) {
      if (!v.has_value()) return Param::Null();
      std::optional<std::string> clean = ExpectedText(*v, redact);
      return clean ? Param::Text(*clean) : Param::Null();
    };
    auto opt_time = [](const std::optional<std::string>& v) {
      if (!v.has_value()) return Param::Null();
      std::optional<timeutil::Time> t = ExpectedTime(*v);
      return t ? Param::Time(*t) : Param::Null();
    };
    // Nothing in the fixture reads as an automated session's first message.
    const bool automated = false;
    Exec(
        "INSERT INTO sessions (id, machine, project, agent, first_message, display_name, created_at, "
        "started_at, ended_at, deleted_at, message_count, user_message_count, total_output_tokens, "
        "peak_context_tokens, has_total_output_tokens, has_peak_context_tokens, is_automated, "
        "termination_status, parent_session_id, relationship_type, pushed_by_user_id, pushed_by_email) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, "
        "NULL, NULL)",
        {Param::Text(s.id), Param::Text(machine_), Param::Text(ExpectedText(s.project, false).value_or("")),
         Param::Text(s.agent), opt_text(s.first_message, true), opt_text(s.display_name, true),
         // Made by the local index when the session was stored.
         Param::Time(timeutil::ParseRFC3339(s.created_at)), opt_time(s.started_at), opt_time(s.ended_at),
         opt_time(s.deleted_at), Param::Int(s.message_count), Param::Int(s.user_message_count),
         Param::Int(s.total_output_tokens), Param::Int(s.peak_context_tokens),
         Param::Bool(s.has_total_output_tokens), Param::Bool(s.has_peak_context_tokens),
         Param::Bool(automated), opt_text(s.termination_status, false), opt_text(s.parent_session_id, false),
         Param::Text(s.relationship_type)});
  }

  void Messages(const std::string& id, const std::vector<db::Message>& msgs) {
    auto opt = [](const std::string& v, bool redact) {
      std::optional<std::string> clean = ExpectedText(v, redact);
      return clean ? Param::Text(*clean) : Param::Null();
    };
    // A text that must stay as it is stored, NOT NULL.
    auto text = [](const std::string& v, bool redact) {
      return Param::Text(ExpectedText(v, redact).value_or(""));
    };
    auto time = [](const std::string& v) {
      std::optional<timeutil::Time> t = ExpectedTime(v);
      return t ? Param::Time(*t) : Param::Null();
    };
    for (const db::Message& m : msgs) {
      Exec(
          "INSERT INTO messages (session_id, ordinal, role, content, timestamp, has_thinking, has_tool_use, "
          "content_length, is_system, model, token_usage, context_tokens, output_tokens, has_context_tokens, "
          "has_output_tokens, claude_message_id, claude_request_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
          "$9, $10, $11, $12, $13, $14, $15, $16, $17)",
          {Param::Text(id), Param::Int(m.ordinal), Param::Text(m.role), text(m.content, true),
           time(m.timestamp), Param::Bool(m.has_thinking), Param::Bool(m.has_tool_use),
           Param::Int(m.content_length), Param::Bool(m.is_system), Param::Text(m.model),
           Param::Text(m.token_usage), Param::Int(m.context_tokens), Param::Int(m.output_tokens),
           Param::Bool(m.has_context_tokens), Param::Bool(m.has_output_tokens),
           Param::Text(m.claude_message_id), Param::Text(m.claude_request_id)});
    }
    for (const db::Message& m : msgs) {
      for (size_t i = 0; i < m.tool_calls.size(); ++i) {
        const db::ToolCall& c = m.tool_calls[i];
        Exec(
            "INSERT INTO tool_calls (session_id, tool_name, category, call_index, tool_use_id, input_json, "
            "skill_name, result_content_length, result_content, subagent_session_id, message_ordinal) VALUES "
            "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
            {Param::Text(id), text(c.tool_name, false), text(c.category, false),
             Param::Int(static_cast<int64_t>(i)), text(c.tool_use_id, false), opt(c.input_json, true),
             opt(c.skill_name, false),
             c.result_content_length == 0 ? Param::Null() : Param::Int(c.result_content_length),
             opt(c.result_content, true), opt(c.subagent_session_id, false), Param::Int(m.ordinal)});
      }
    }
    for (const db::Message& m : msgs) {
      for (size_t i = 0; i < m.tool_calls.size(); ++i) {
        for (const db::ToolResultEvent& e : m.tool_calls[i].result_events) {
          Exec(
              "INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, call_index, "
              "tool_use_id, "
              "agent_id, subagent_session_id, source, status, content, content_length, timestamp, "
              "event_index) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
              {Param::Text(id), Param::Int(m.ordinal), Param::Int(static_cast<int64_t>(i)),
               opt(e.tool_use_id, false), opt(e.agent_id, false), opt(e.subagent_session_id, false),
               text(e.source, false), text(e.status, false), text(e.content, true),
               Param::Int(e.content_length), time(e.timestamp), Param::Int(e.event_index)});
        }
      }
    }
  }

 private:
  void Exec(std::string_view sql, const std::vector<Param>& params) {
    base::Status st = pool_.Exec(base::Context::Background(), sql, params);
    EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
  }

  Pool& pool_;
  std::string machine_;
};

// Texts that COPY's text format has to carry unchanged: its separators and
// escapes, NUL (a parameter's text ends there), invalid UTF-8, and text
// beyond ASCII.
const std::vector<std::string>& AwkwardTexts() {
  static const std::vector<std::string> texts = {
      "",
      "plain",
      "tab\there",
      "line one\nline two\r\nline three\r",
      "back\\slash \\N \\. \\t \\\\",
      "\\.",
      "\\N",
      std::string("nul\0after", 9),
      "invalid \xff\xfe utf-8 \xe2\x82",
      "\xe6\x8e\xa7\xe5\x88\xb6\xe5\x99\xa8 \xf0\x9f\x9a\x80 caf\xc3\xa9",
      "quotes ' \" and commas, {braces} [brackets]",
      "\x01\x7f control",
  };
  return texts;
}

TEST_F(PushTest, PushedRowsMatchTheRowByRowPath) {
  const std::vector<std::string>& texts = AwkwardTexts();
  const std::vector<std::string> stamps = {"2026-01-02T03:04:05Z",
                                           "2026-01-02 03:04:05",
                                           "2026-01-02T03:04:05.123456789Z",
                                           "2026-01-02T08:34:05+05:30",
                                           "garbage",
                                           ""};
  const std::string& aws = FixtureSecret();
  std::vector<db::Session> sessions;
  auto add = [&](db::Session s, std::vector<db::Message> msgs) {
    ASSERT_TRUE(local_->UpsertSession(s).ok());
    if (!msgs.empty()) {
      ASSERT_TRUE(local_->InsertMessages(msgs).ok());
    }
    sessions.push_back(s);
  };
  // Sessions whose every field takes the awkward values in turn.
  for (size_t k = 0; k < texts.size(); ++k) {
    db::Session s = MakeSession(fmt::format("odd{:02d}", k), 0);
    s.project = "proj " + texts[k];
    s.first_message = k % 3 == 0 ? std::optional<std::string>() : texts[k] + " key " + aws;
    s.display_name = k % 2 == 0 ? std::optional<std::string>(texts[k]) : std::nullopt;
    // The local index lists only sessions whose times it can read; the
    // trash time is not one of them.
    s.started_at = stamps[(k + 1) % 4];
    s.ended_at = k % 4 == 0 ? std::optional<std::string>() : stamps[(k + 2) % 4];
    s.deleted_at = k % 5 == 1 ? std::optional<std::string>(stamps[k % stamps.size()]) : std::nullopt;
    s.parent_session_id = k % 2 == 1 ? std::optional<std::string>(texts[k]) : std::nullopt;
    s.relationship_type = k % 3 == 1 ? "subagent" : "";
    s.termination_status = k % 3 == 2 ? std::optional<std::string>(texts[k]) : std::nullopt;
    s.total_output_tokens = static_cast<int64_t>(k) * 1000;
    s.has_total_output_tokens = k % 2 == 0;
    s.peak_context_tokens = 2147483647 - static_cast<int64_t>(k);
    s.has_peak_context_tokens = k % 3 == 0;
    std::vector<db::Message> msgs;
    for (size_t j = 0; j < texts.size(); ++j) {
      db::Message m = MakeMessage(s.id, static_cast<int64_t>(j));
      const std::string& t = texts[(j + k) % texts.size()];
      m.role = j % 5 == 4 ? std::string("user\0tail", 9) : m.role;
      m.content = t + (j % 4 == 3 ? " pasted " + aws : "");
      m.content_length = static_cast<int64_t>(m.content.size());
      m.timestamp = stamps[j % stamps.size()];
      m.has_thinking = j % 2 == 0;
      m.is_system = j % 7 == 6;
      m.model = j % 3 == 0 ? "" : "model\t" + std::to_string(j);
      m.token_usage = j % 3 == 1 ? R"({"input_tokens":1,"note":"a\\b\nc"})" : "";
      m.context_tokens = static_cast<int64_t>(j) * 7;
      m.output_tokens = static_cast<int64_t>(j) * 3;
      m.has_context_tokens = j % 2 == 1;
      m.has_output_tokens = j % 3 == 2;
      // Not cleaned on the way: text PostgreSQL takes (the invalid UTF-8 not).
      m.claude_message_id = j % 4 == 1 ? "msg_" + texts[k == 8 ? 2 : k] : "";
      m.claude_request_id = j % 4 == 1 ? "req\\" + std::to_string(j) : "";
      if (!m.tool_calls.empty()) {
        db::ToolCall& c = m.tool_calls[0];
        c.tool_name = "Tool " + texts[j];
        c.category = texts[k];
        c.tool_use_id = j % 3 == 0 ? "" : "tu" + texts[j];
        c.input_json = j % 3 == 2 ? "" : "{\"command\":\"echo " + texts[j] + " " + aws + "\"}";
        c.skill_name = j % 2 == 0 ? texts[k] : "";
        c.result_content = texts[(j + 3) % texts.size()];
        c.result_content_length = j % 5 == 0 ? 0 : static_cast<int64_t>(c.result_content.size());
        c.subagent_session_id = j % 3 == 1 ? texts[j] : "";
        db::ToolCall second = c;
        second.tool_use_id = "second" + std::to_string(j);
        for (int e = 0; e < 2; ++e) {
          db::ToolResultEvent ev;
          ev.tool_use_id = e == 0 ? c.tool_use_id : "";
          ev.agent_id = e == 1 ? "agent " + texts[k] : "";
          ev.subagent_session_id = e == 0 ? texts[j] : "";
          ev.source = "src" + texts[(k + e) % texts.size()];
          ev.status = e == 0 ? "ok" : texts[j];
          ev.content = texts[(j + e) % texts.size()] + (e == 1 ? " " + aws : "");
          ev.content_length = static_cast<int64_t>(ev.content.size());
          ev.timestamp = stamps[(j + e) % stamps.size()];
          ev.event_index = e;
          second.result_events.push_back(ev);
        }
        m.tool_calls.push_back(second);
      }
      msgs.push_back(std::move(m));
    }
    s.message_count = static_cast<int64_t>(msgs.size());
    add(s, std::move(msgs));
  }
  // A long session: more than one page of local messages, and more than one
  // COPY of rows inside its transaction.
  {
    db::Session s = MakeSession("long", 2300);
    s.file_size = 6 << 20;
    std::vector<db::Message> msgs;
    for (int64_t j = 0; j < 2300; ++j) {
      db::Message m = MakeMessage("long", j);
      m.content = texts[static_cast<size_t>(j) % texts.size()] + std::string(2500, 'a' + j % 26);
      m.content_length = static_cast<int64_t>(m.content.size());
      msgs.push_back(std::move(m));
    }
    add(s, std::move(msgs));
  }
  // Many small sessions, several runs of them.
  for (int k = 0; k < 120; ++k) {
    db::Session s = MakeSession(fmt::format("small{:03d}", k), k % 4);
    std::vector<db::Message> msgs;
    for (int j = 0; j < k % 4; ++j) msgs.push_back(MakeMessage(s.id, j));
    add(s, std::move(msgs));
  }
  if (HasFatalFailure()) return;

  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(r.sessions_pushed, static_cast<int64_t>(sessions.size()));

  // The reference rows, from what the local index reads back.
  auto reference = Sync::New({.url = URL(), .schema = "reference", .machine = "laptop"}, local_.get());
  ASSERT_TRUE(reference.ok()) << reference.status().message();
  ASSERT_TRUE((*reference)->EnsureSchema(ctx_).ok());
  ReferenceWriter ref((*reference)->pool(), "laptop");
  int64_t messages_written = 0;
  auto listed = db::ListSessionsModifiedBetween(*local_, ctx_, "", "", {}, {});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), sessions.size());
  for (const db::Session& s : *listed) {
    ref.Session(s);
    for (int64_t from = 0;;) {
      auto msgs = local_->GetMessages(ctx_, s.id, from, 1000, true);
      ASSERT_TRUE(msgs.ok()) << msgs.status().message();
      if (msgs->empty()) break;
      messages_written += static_cast<int64_t>(msgs->size());
      ref.Messages(s.id, *msgs);
      from = msgs->back().ordinal + 1;
    }
  }
  EXPECT_EQ(r.messages_pushed, messages_written);

  // Every table's rows, both ways; the generated ids only by their order
  // within a session.
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"sessions",
       "id, machine, project, agent, first_message, display_name, created_at, started_at, ended_at, "
       "deleted_at, "
       "message_count, user_message_count, parent_session_id, relationship_type, total_output_tokens, "
       "peak_context_tokens, has_total_output_tokens, has_peak_context_tokens, is_automated, "
       "termination_status, pushed_by_user_id, pushed_by_email"},
      {"messages",
       "session_id, ordinal, role, content, timestamp, has_thinking, has_tool_use, content_length, "
       "is_system, "
       "model, token_usage, context_tokens, output_tokens, has_context_tokens, has_output_tokens, "
       "claude_message_id, claude_request_id"},
      {"tool_calls",
       "session_id, row_number() OVER (PARTITION BY session_id ORDER BY id), tool_name, category, "
       "call_index, "
       "tool_use_id, input_json, skill_name, result_content_length, result_content, subagent_session_id, "
       "message_ordinal"},
      {"tool_result_events",
       "session_id, row_number() OVER (PARTITION BY session_id ORDER BY id), tool_call_message_ordinal, "
       "call_index, tool_use_id, agent_id, subagent_session_id, source, status, content, content_length, "
       "timestamp, event_index"},
  };
  for (const auto& [table, columns] : tables) {
    SCOPED_TRACE(table);
    const std::string pushed = fmt::format("SELECT {} FROM tarnwick.{}", columns, table);
    const std::string expected = fmt::format("SELECT {} FROM reference.{}", columns, table);
    EXPECT_NE(Q(fmt::format("SELECT COUNT(*) FROM ({}) x", expected)), "0");
    EXPECT_EQ(Q(fmt::format("SELECT COUNT(*) FROM ({}) x", pushed)),
              Q(fmt::format("SELECT COUNT(*) FROM ({}) x", expected)));
    EXPECT_EQ(Q(fmt::format("SELECT COUNT(*) FROM (({}) EXCEPT ALL ({})) x", pushed, expected)), "0");
    EXPECT_EQ(Q(fmt::format("SELECT COUNT(*) FROM (({}) EXCEPT ALL ({})) x", expected, pushed)), "0");
  }
  // A few values by hand, as the records hold them.
  EXPECT_EQ(Q("SELECT content FROM messages WHERE session_id = 'odd04' AND ordinal = 0"),
            "back\\slash \\N \\. \\t \\\\");
  EXPECT_EQ(Q("SELECT content FROM messages WHERE session_id = 'odd01' AND ordinal = 6"), "nulafter");
  EXPECT_EQ(Q("SELECT role FROM messages WHERE session_id = 'odd00' AND ordinal = 4"), "user");
  EXPECT_EQ(Q("SELECT content FROM messages WHERE session_id = 'odd00' AND ordinal = 3"),
            "line one\nline two\r\nline three\r pasted <REDACTED>");
  EXPECT_EQ(Q("SELECT COALESCE(timestamp::text, 'NULL') FROM messages WHERE session_id = 'odd00' AND "
              "ordinal = 4"),
            "NULL");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM messages WHERE session_id = 'long'"), "2300");

  // Nothing changed: nothing is sent again.
  r = MustPush(*engine);
  EXPECT_EQ(r.sessions_pushed, 0);
  EXPECT_EQ(r.messages_pushed, 0);
}

// A run is one transaction: when one of its sessions fails (here at the last
// COPY of a run whose rows already went out in an earlier COPY, and at
// commit), nothing of the run stays in PostgreSQL or in the push state; the
// run is pushed again one session at a time, and only the failing session
// is missing afterwards, to be sent by the next push.
TEST_F(PushTest, FailureInsideARunLeavesNothingOfItPushed) {
  AddSession(MakeSession("a1", 2), 2);
  // 1,100 messages of 4 KB: its rows go out in more than one COPY, and its
  // last message cannot be stored.
  db::Session big = MakeSession("a2", 1100);
  ASSERT_TRUE(local_->UpsertSession(big).ok());
  std::vector<db::Message> msgs;
  for (int64_t j = 0; j < 1100; ++j) {
    db::Message m = MakeMessage("a2", j);
    m.content = j == 1099 ? "poison" : std::string(4000, 'x');
    m.content_length = static_cast<int64_t>(m.content.size());
    msgs.push_back(std::move(m));
  }
  ASSERT_TRUE(local_->InsertMessages(msgs).ok());
  AddSession(MakeSession("a3", 2), 2);
  // The commit of a run holding a4 fails (a check deferred to the commit).
  AddSession(MakeSession("a4", 3), 3);
  auto engine = Engine();
  Q("ALTER TABLE messages ADD CONSTRAINT refuse_poison CHECK (content <> 'poison'); "
    "CREATE FUNCTION refuse_a4() RETURNS trigger AS $$ BEGIN IF NEW.id = 'a4' THEN RAISE EXCEPTION "
    "'a4 refused at commit'; END IF; RETURN NULL; END $$ LANGUAGE plpgsql; "
    "CREATE CONSTRAINT TRIGGER refuse_a4 AFTER INSERT OR UPDATE ON sessions DEFERRABLE INITIALLY DEFERRED "
    "FOR EACH ROW EXECUTE FUNCTION refuse_a4(); SELECT 1");
  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.errors, 2);
  EXPECT_EQ(r.sessions_pushed, 2);
  EXPECT_EQ(r.messages_pushed, 4);
  EXPECT_EQ(Q("SELECT string_agg(id, ',' ORDER BY id) FROM sessions"), "a1,a3");
  EXPECT_EQ(Q("SELECT string_agg(DISTINCT session_id, ',') FROM messages"), "a1,a3");
  EXPECT_EQ(Q("SELECT string_agg(DISTINCT session_id, ',') FROM tool_calls"), "a1,a3");
  EXPECT_EQ(State(kLastPushAtKey), "");  // the watermark stays where it was
  auto fps = nlohmann::json::parse(State(kBoundaryStateKey))["fingerprints"];
  EXPECT_EQ(fps.size(), 2u);
  EXPECT_TRUE(fps.contains("a1") && fps.contains("a3")) << fps.dump();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("pgsync: session a2: bulk inserting messages: "));
  EXPECT_THAT(log, HasSubstr("refuse_poison"));
  EXPECT_THAT(log, HasSubstr("pgsync: batch commit failed: ERROR: a4 refused at commit"));

  // Once PostgreSQL takes them, the next push sends the two failed sessions
  // and nothing else.
  Q("ALTER TABLE messages DROP CONSTRAINT refuse_poison; DROP TRIGGER refuse_a4 ON sessions; SELECT 1");
  r = MustPush(*engine);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(r.sessions_pushed, 2);
  EXPECT_EQ(r.messages_pushed, 1103);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM messages WHERE session_id = 'a2'"), "1100");
  EXPECT_EQ(State(kLastPushAtKey).size(), 24u);
  EXPECT_EQ(MustPush(*engine).sessions_pushed, 0);
}

TEST_F(PushTest, UnchangedRowKeepsUpdatedAtAndNullStatusKeepsStored) {
  db::Session s = MakeSession("s1", 0);
  s.termination_status = "completed";
  AddSession(s, 0);
  auto engine = Engine();
  MustPush(*engine);
  const std::string updated = Q("SELECT updated_at::text FROM sessions");
  MustPush(*engine, true);  // same row again
  EXPECT_EQ(Q("SELECT updated_at::text FROM sessions"), updated);

  s.termination_status.reset();
  s.display_name = "renamed";
  ASSERT_TRUE(local_->UpsertSession(s).ok());
  ASSERT_TRUE(Side().Exec("UPDATE sessions SET termination_status = NULL, display_name = 'renamed'").ok());
  MustPush(*engine, true);
  EXPECT_EQ(Q("SELECT display_name || '/' || termination_status FROM sessions"), "renamed/completed");
}

TEST_F(PushTest, OneFailingSessionAmongFifty) {
  for (int i = 0; i < 50; ++i) AddSession(MakeSession(fmt::format("s{:02d}", i), 2), 2);
  auto engine = Engine();
  Q("ALTER TABLE sessions ADD CONSTRAINT refuse_s17 CHECK (id <> 's17'); SELECT 1");
  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.sessions_pushed, 49);
  EXPECT_EQ(r.messages_pushed, 98);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM sessions"), "49");
  EXPECT_EQ(State(kLastPushAtKey), "");  // the watermark stays where it was
  EXPECT_THAT(Log(), HasSubstr("pgsync: session s17: "));

  Q("ALTER TABLE sessions DROP CONSTRAINT refuse_s17; SELECT 1");
  r = MustPush(*engine);
  EXPECT_EQ(r.sessions_pushed, 1);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM sessions"), "50");
  EXPECT_EQ(State(kLastPushAtKey).size(), 24u);
}

// Many runs of 50 go out on several connections at once: every session is
// written once, a failing one costs only itself in its own run, and the
// counts and the push state are those of one run after another.
TEST_F(PushTest, RunsOnSeveralConnectionsWriteEverySessionOnce) {
  for (int i = 0; i < 260; ++i) AddSession(MakeSession(fmt::format("s{:03d}", i), i % 7), i % 7);
  int64_t messages = 0;
  for (int i = 0; i < 260; ++i) messages += i == 117 ? 0 : i % 7;
  auto engine = Engine();
  Q("ALTER TABLE sessions ADD CONSTRAINT refuse_s117 CHECK (id <> 's117'); SELECT 1");
  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.sessions_pushed, 259);
  EXPECT_EQ(r.messages_pushed, messages);
  EXPECT_EQ(Q("SELECT COUNT(*) || ',' || COUNT(DISTINCT id) FROM sessions"), "259,259");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM messages"), std::to_string(messages));
  EXPECT_EQ(
      Q("SELECT COUNT(*) FROM (SELECT session_id, ordinal FROM messages GROUP BY 1, 2 HAVING COUNT(*) > "
        "1) d"),
      "0");
  EXPECT_EQ(State(kLastPushAtKey), "");
  EXPECT_EQ(nlohmann::json::parse(State(kBoundaryStateKey))["fingerprints"].size(), 259u);

  Q("ALTER TABLE sessions DROP CONSTRAINT refuse_s117; SELECT 1");
  r = MustPush(*engine);
  EXPECT_EQ(r.sessions_pushed, 1);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM sessions"), "260");
  EXPECT_EQ(MustPush(*engine).sessions_pushed, 0);
}

TEST_F(PushTest, BoundaryMillisecond) {
  AddSession(MakeSession("early", 1), 1);
  auto engine = Engine();
  MustPush(*engine);
  // A session that changed in the very millisecond of the watermark, after
  // the earlier push had listed its candidates. (The watermark lies ahead of
  // the local rows' creation times, which are now.)
  db::Session edge = MakeSession("edge", 1);
  edge.file_mtime = 1893456000123000000;  // 2030-01-01T00:00:00.123Z
  AddSession(edge, 1);
  const std::string at = "2030-01-01T00:00:00.123Z";
  ASSERT_TRUE(db::SetSyncState(*local_, kLastPushAtKey, at).ok());
  ASSERT_TRUE(
      db::SetSyncState(*local_, kBoundaryStateKey, "{\"cutoff\":\"" + at + "\",\"fingerprints\":{}}").ok());
  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.sessions_pushed, 1);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM sessions WHERE id = 'edge'"), "1");

  // Pushed with this fingerprint already: not again.
  auto listed = db::ListSessionsModifiedBetween(*local_, ctx_, "", "", {}, {});
  ASSERT_TRUE(listed.ok());
  std::string fp;
  for (const db::Session& s : *listed) {
    if (s.id == "edge") {
      fp = Sync::SessionPushFingerprint(s);
      EXPECT_EQ(Sync::LocalSessionSyncMarker(s), at);
    }
  }
  Q("DELETE FROM sessions WHERE id = 'edge'; SELECT 1");
  nlohmann::json rec = {{"cutoff", at}, {"fingerprints", {{"edge", fp}}}};
  ASSERT_TRUE(db::SetSyncState(*local_, kLastPushAtKey, at).ok());
  ASSERT_TRUE(db::SetSyncState(*local_, kBoundaryStateKey, rec.dump()).ok());
  r = MustPush(*engine);
  EXPECT_EQ(r.sessions_pushed, 0);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM sessions WHERE id = 'edge'"), "0");
}

TEST_F(PushTest, DeletionsFiftyPerStatement) {
  auto engine = Engine();
  db::sql::Conn side = Side();
  ASSERT_TRUE(side.ExecScript("BEGIN").ok());
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(
        side.Exec("INSERT INTO pg_deletion_queue (session_id) VALUES (?)", {fmt::format("gone{:03d}", i)})
            .ok());
  }
  ASSERT_TRUE(side.ExecScript("COMMIT").ok());
  Q("CREATE TABLE delete_log (n INT, at SERIAL); CREATE FUNCTION log_delete() RETURNS trigger AS $$ BEGIN "
    "INSERT "
    "INTO tarnwick.delete_log (n) SELECT COUNT(*) FROM old_rows; RETURN NULL; END $$ LANGUAGE plpgsql; "
    "CREATE TRIGGER d AFTER DELETE ON sessions REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE "
    "FUNCTION log_delete(); INSERT INTO sessions (id, machine, project, agent) SELECT 'gone' || "
    "lpad(g::text, 3, "
    "'0'), 'other-machine', 'p', 'a' FROM generate_series(0, 119) g; SELECT 1");
  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.sessions_deleted, 120);
  EXPECT_EQ(Q("SELECT string_agg(n::text, ',' ORDER BY at) FROM delete_log"), "50,50,20");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM sessions"), "0");  // whatever machine pushed them
  EXPECT_TRUE(db::PendingPGDeletions(*local_)->empty());
}

TEST_F(PushTest, FailedDeletionStatementKeepsTheRestQueued) {
  auto engine = Engine();
  db::sql::Conn side = Side();
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(
        side.Exec("INSERT INTO pg_deletion_queue (session_id) VALUES (?)", {fmt::format("gone{:03d}", i)})
            .ok());
  }
  std::vector<std::string> queue = *db::PendingPGDeletions(*local_);
  ASSERT_EQ(queue.size(), 120u);
  // The 60th queued id cannot be deleted.
  Q("INSERT INTO sessions (id, machine, project, agent) VALUES ('" + queue[59] +
    "', 'm', 'p', 'a'); CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'kept'; END $$ "
    "LANGUAGE plpgsql; CREATE TRIGGER r BEFORE DELETE ON sessions FOR EACH ROW EXECUTE FUNCTION refuse(); "
    "SELECT 1");
  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.sessions_deleted, 50);
  EXPECT_EQ(db::PendingPGDeletions(*local_)->size(), 70u);
  EXPECT_THAT(
      Log(),
      HasSubstr("pgsync: deletion propagation: deleting sessions from PG: ERROR: kept (SQLSTATE P0001)"));
}

TEST_F(PushTest, OnlyNewMessagesOfAGrownSession) {
  AddSession(MakeSession("s1", 5), 5);
  auto engine = Engine();
  EXPECT_EQ(MustPush(*engine).messages_pushed, 5);
  const std::string old_ids = Q("SELECT string_agg(id::text, ',' ORDER BY id) FROM tool_calls");

  // One more message (with a tool call) appended to the session.
  db::Session grown = MakeSession("s1", 6);
  ASSERT_TRUE(local_->InsertMessages({MakeMessage("s1", 5)}).ok());
  Touch(&grown);
  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.sessions_pushed, 1);
  EXPECT_EQ(r.messages_pushed, 1);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM messages"), "6");
  EXPECT_TRUE(Q("SELECT string_agg(id::text, ',' ORDER BY id) FROM tool_calls").starts_with(old_ids + ","));

  // A result event added to an old call whose result length stayed the
  // same: the event figures tell, and the session is written again.
  Touch(&grown);
  ASSERT_TRUE(
      Side()
          .Exec("INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, call_index, source, "
                "status, content, content_length) VALUES ('s1', 1, 0, 'tool', 'ok', 'late', 4)")
          .ok());
  r = MustPush(*engine);
  EXPECT_EQ(r.messages_pushed, 6);
  EXPECT_EQ(Q("SELECT content || '/' || content_length || '/' || COALESCE(agent_id, 'NULL') FROM "
              "tool_result_events"),
            "late/4/NULL");

  // One model changed: everything is rewritten.
  Touch(&grown);
  ASSERT_TRUE(Side().Exec("UPDATE messages SET model = 'm2' WHERE ordinal = 2").ok());
  EXPECT_EQ(MustPush(*engine).messages_pushed, 6);
  EXPECT_EQ(Q("SELECT model FROM messages WHERE ordinal = 2"), "m2");

  // Content changed but its stored length did not: nothing is written.
  Touch(&grown);
  ASSERT_TRUE(Side().Exec("UPDATE messages SET content = 'MESSAGE 0' WHERE ordinal = 0").ok());
  r = MustPush(*engine);
  EXPECT_EQ(r.sessions_pushed, 1);
  EXPECT_EQ(r.messages_pushed, 0);
}

// Claude Code writes a reply with two tool calls as two lines that carry
// the same response and request ids. The ids travel with the messages, so
// the shared server counts the reply once, as the local index does; a copy
// that an earlier release pushed without them is written again.
TEST_F(PushTest, ResponseKeysCountEachReplyOnce) {
  db::Session s = MakeSession("s1", 6);
  ASSERT_TRUE(local_->UpsertSession(s).ok());
  std::vector<db::Message> msgs;
  for (int64_t i = 0; i < 6; ++i) msgs.push_back(MakeMessage("s1", i));
  auto reply = [](db::Message& m, const char* usage, const char* id) {
    m.model = "claude-opus-4-7";
    m.token_usage = usage;
    m.claude_message_id = id;
    m.claude_request_id = std::string("req_") + id;
  };
  reply(msgs[1], R"({"input_tokens":100,"output_tokens":7,"cache_read_input_tokens":50})", "A");
  reply(msgs[3], R"({"input_tokens":100,"output_tokens":7,"cache_read_input_tokens":50})", "A");
  reply(msgs[5], R"({"input_tokens":1,"output_tokens":20})", "B");
  ASSERT_TRUE(local_->InsertMessages(msgs).ok());
  auto engine = Engine();
  EXPECT_EQ(MustPush(*engine).messages_pushed, 6);
  EXPECT_EQ(Q("SELECT string_agg(claude_message_id || '/' || claude_request_id, ',' ORDER BY ordinal) FROM "
              "messages WHERE claude_message_id <> ''"),
            "A/req_A,A/req_A,B/req_B");

  auto store = Store::New(URL(), "tarnwick", true);
  ASSERT_TRUE(store.ok()) << store.status().message();
  auto remote = reports::Run(reports::kSessionUsage, **store, ctx_, "s1");
  auto local = reports::Run(reports::kSessionUsage, *local_, ctx_, "s1");
  ASSERT_TRUE(remote.ok() && remote->has_value()) << remote.status().message();
  ASSERT_TRUE(local.ok() && local->has_value()) << local.status().message();
  // Reply A once (100 in, 7 out, 50 cache reads) and reply B (1 in, 20 out).
  for (const db::SessionUsage* u : {&**remote, &**local}) {
    EXPECT_EQ(u->input_tokens, 101);
    EXPECT_EQ(u->output_tokens, 27);
    EXPECT_EQ(u->cache_read_input_tokens, 50);
    EXPECT_EQ(u->total_tokens, 178);
  }

  EXPECT_EQ(State(kResponseKeysKey), "1");

  // As an earlier release left the copy and its push state: no ids, and no
  // mark that they were sent. The session did not change since, yet the
  // next push looks at it again and writes its messages with the ids; a
  // session without ids is looked at and left alone.
  db::Session plain = MakeSession("plain", 2);
  AddSession(plain, 2);
  Touch(&plain);
  EXPECT_EQ(MustPush(*engine).messages_pushed, 2);
  Q("UPDATE messages SET claude_message_id = '', claude_request_id = ''; SELECT 1");
  ASSERT_TRUE(db::SetSyncState(*local_, kResponseKeysKey, "").ok());
  PushResult again = MustPush(*engine);
  EXPECT_EQ(again.messages_pushed, 6);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM messages WHERE claude_message_id <> ''"), "3");
  EXPECT_EQ(State(kResponseKeysKey), "1");
  EXPECT_EQ(MustPush(*engine).sessions_pushed, 0);
}

// A shared schema that an older release made, without the response keys:
// its usage counts each row once.
TEST_F(PushTest, UsageOfASchemaWithoutResponseKeysCountsEveryRow) {
  ASSERT_TRUE(local_->UpsertSession(MakeSession("s1", 3)).ok());
  std::vector<db::Message> msgs;
  for (int64_t i = 0; i < 3; ++i) msgs.push_back(MakeMessage("s1", i));
  for (int64_t i = 0; i < 3; ++i) {
    msgs[i].model = "claude-opus-4-7";
    msgs[i].claude_message_id = i < 2 ? "A" : "B";
  }
  msgs[0].token_usage = msgs[1].token_usage =
      R"({"input_tokens":100,"output_tokens":7,"cache_read_input_tokens":50})";
  msgs[2].token_usage = R"({"input_tokens":1,"output_tokens":20})";
  ASSERT_TRUE(local_->InsertMessages(msgs).ok());
  auto engine = Engine();
  MustPush(*engine);
  Q("ALTER TABLE messages DROP COLUMN claude_message_id, DROP COLUMN claude_request_id; SELECT 1");

  auto store = Store::New(URL(), "tarnwick", true);
  ASSERT_TRUE(store.ok()) << store.status().message();
  auto usage = reports::Run(reports::kSessionUsage, **store, ctx_, "s1");
  ASSERT_TRUE(usage.ok() && usage->has_value()) << usage.status().message();
  // Both copies of reply A (100 in, 7 out, 50 cache reads each) and B (1 in, 20 out).
  EXPECT_EQ((*usage)->input_tokens, 201);
  EXPECT_EQ((*usage)->output_tokens, 34);
  EXPECT_EQ((*usage)->cache_read_input_tokens, 100);
  EXPECT_EQ((*usage)->total_tokens, 335);
}

TEST_F(PushTest, LocalMessagesGoneDeletesRemoteOnes) {
  AddSession(MakeSession("s1", 4), 4);
  auto engine = Engine();
  MustPush(*engine);
  ASSERT_TRUE(local_->ReplaceSessionMessages("s1", {}).ok());
  db::Session s = MakeSession("s1", 0);
  Touch(&s);
  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.messages_pushed, 0);
  EXPECT_EQ(Q("SELECT (SELECT COUNT(*) FROM messages) + (SELECT COUNT(*) FROM tool_calls)"), "0");
}

TEST_F(PushTest, ManyMessagesInPages) {
  AddSession(MakeSession("big", 2500), 2500);
  auto engine = Engine();
  EXPECT_EQ(MustPush(*engine).messages_pushed, 2500);
  EXPECT_EQ(Q("SELECT COUNT(*) || ',' || MIN(ordinal) || ',' || MAX(ordinal) FROM messages"), "2500,0,2499");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM tool_calls"), "1250");
}

TEST_F(PushTest, WatermarkWithoutRemoteRowsForcesFullPush) {
  AddSession(MakeSession("s1", 1), 1);
  auto engine = Engine();
  ASSERT_TRUE(db::SetSyncState(*local_, kLastPushAtKey, "2030-01-01T00:00:00.000Z").ok());
  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.sessions_pushed, 1);
  EXPECT_THAT(Log(),
              HasSubstr("pgsync: local watermark set but PG has 0 sessions for machine \"laptop\"; forcing "
                        "full push"));
}

TEST_F(PushTest, UnreadableWatermark) {
  AddSession(MakeSession("s1", 1), 1);
  auto engine = Engine();
  ASSERT_TRUE(db::SetSyncState(*local_, kLastPushAtKey, "last tuesday").ok());
  auto r = engine->Push(ctx_, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().message().starts_with("normalizing last_push_at: ")) << r.status().message();
  EXPECT_TRUE(IsUnreadableWatermark(r.status()));
  // A full push starts over without it.
  PushResult full = MustPush(*engine, true);
  EXPECT_EQ(full.sessions_pushed, 1);
  EXPECT_EQ(State(kLastPushAtKey).size(), 24u);
  EXPECT_THAT(Log(), HasSubstr("pgsync: clearing unreadable push state for full push"));
}

TEST_F(PushTest, FilteredPushNeverMovesTheWatermark) {
  db::Session a = MakeSession("a1", 1);
  a.project = "alpha";
  db::Session b = MakeSession("b1", 1);
  b.project = "beta";
  AddSession(a, 1);
  AddSession(b, 1);
  auto engine = Engine({.projects = {"alpha"}});
  PushResult r = MustPush(*engine);
  EXPECT_EQ(r.sessions_pushed, 1);
  EXPECT_EQ(Q("SELECT string_agg(id, ',') FROM sessions"), "a1");
  EXPECT_EQ(State(kLastPushAtKey), "");
  // The fingerprints keep the second filtered push from sending it again.
  EXPECT_EQ(MustPush(*engine).sessions_pushed, 0);
}

TEST_F(PushTest, StatusCountsEveryMachine) {
  auto engine = Engine();
  auto st = engine->Status(ctx_);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->machine, "laptop");
  EXPECT_EQ(st->last_push_at, "");
  AddSession(MakeSession("s1", 2), 2);
  MustPush(*engine);
  Q("INSERT INTO sessions (id, machine, project, agent) VALUES ('x', 'desktop', 'p', 'a'); SELECT 1");
  st = engine->Status(ctx_);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->pg_sessions, 2);
  EXPECT_EQ(st->pg_messages, 2);
  EXPECT_EQ(st->last_push_at, State(kLastPushAtKey));
}

TEST_F(PushTest, StatusWithoutTables) {
  auto s = Sync::New({.url = URL(), .schema = "tarnwick", .machine = "laptop"}, local_.get());
  ASSERT_TRUE(s.ok()) << s.status().message();
  auto st = (*s)->Status(ctx_);
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_EQ(st->pg_sessions, 0);
  EXPECT_EQ(st->pg_messages, 0);
}

TEST(SyncNew, RefusesBeforeConnecting) {
  auto opened = db::DB::Open(testutil::TempDir().File("x.db"));
  struct {
    SyncOptions o;
    bool with_db;
    const char* want;
  } cases[] = {
      {{.url = "", .machine = "m"}, true, "postgres URL is required"},
      {{.url = "postgres://127.0.0.1:1/db", .machine = ""}, true, "machine name must not be empty"},
      {{.url = "postgres://127.0.0.1:1/db", .machine = "local"},
       true,
       "machine name \"local\" is reserved; choose a different pg.machine_name"},
      {{.url = "postgres://127.0.0.1:1/db", .machine = "m"}, false, "local db is required"},
      {{.url = "postgres://127.0.0.1:1/db?sslmode=disable", .schema = "tarnwick", .machine = "Local"},
       true,
       "pg ping (host=127.0.0.1): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto s = Sync::New(c.o, c.with_db ? opened->get() : nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.status().message().starts_with(c.want)) << s.status().message();
  }
}

TEST(SanitizePG, DropsNulAndInvalidBytes) {
  EXPECT_EQ(SanitizePG(std::string("a\0b", 3)), "ab");
  EXPECT_EQ(SanitizePG("caf\xc3\xa9 \xff\xfe ok \xe2\x82"), "caf\xc3\xa9  ok ");
  EXPECT_EQ(SanitizePG("\xef\xbf\xbd"), "\xef\xbf\xbd");  // a real U+FFFD stays
}

TEST(Fingerprint, ItemsWithLengths) {
  db::Session s;
  s.id = "s1";
  s.project = "p";
  s.machine = "m";
  s.agent = "claude";
  s.message_count = 12;
  s.has_total_output_tokens = true;
  s.file_mtime = 5;
  s.created_at = "2026-01-02T03:04:05.000Z";
  EXPECT_EQ(Sync::SessionPushFingerprint(s),
            "2:s11:p1:m6:claude0:0:0:0:0:2:121:01:01:04:true5:false0:0:0:1:50:24:2026-01-02T03:04:05.000Z");
}

TEST(SplitRuns, FiftySessionsOrAShareOfTheWeight) {
  auto weights = [](const std::vector<Sync::Run>& runs) {
    std::vector<size_t> out;
    for (const Sync::Run& r : runs) out.push_back(r.sessions.size());
    return out;
  };
  // Light sessions: runs of 50, the last shorter.
  std::vector<db::Session> light(120);
  std::vector<const db::Session*> order;
  for (db::Session& s : light) {
    s.message_count = 3;
    order.push_back(&s);
  }
  EXPECT_EQ(weights(Sync::SplitRuns(order, 5)), (std::vector<size_t>{50, 50, 20}));
  EXPECT_TRUE(Sync::SplitRuns({}, 5).empty());

  // Sessions with large sources: each run stays below a twentieth of the
  // whole (five workers, four runs each), a session heavier than that
  // is alone, and the order is kept.
  std::vector<db::Session> mixed(40);
  order.clear();
  for (size_t i = 0; i < mixed.size(); ++i) {
    mixed[i].message_count = 100;
    mixed[i].file_size = i == 7 ? int64_t{60} << 20 : int64_t{2} << 20;
    order.push_back(&mixed[i]);
  }
  const std::vector<Sync::Run> runs = Sync::SplitRuns(order, 5);
  int64_t total = 0;
  size_t at = 0;
  for (const Sync::Run& r : runs) {
    int64_t w = 0;
    for (const db::Session* s : r.sessions) {
      EXPECT_EQ(s, order[at++]);
      w += (s->message_count + 1) * 1024 + *s->file_size;
    }
    EXPECT_EQ(r.weight, w);
    total += w;
  }
  EXPECT_EQ(at, order.size());
  for (const Sync::Run& r : runs) {
    if (r.sessions.size() > 1) {
      EXPECT_LE(r.weight, total / 20);
    }
  }
  bool alone = false;
  for (const Sync::Run& r : runs) alone = alone || (r.sessions.size() == 1 && r.sessions[0] == &mixed[7]);
  EXPECT_TRUE(alone);
  // A source larger than a megabyte per row weighs only that much.
  db::Session shared;
  shared.message_count = 1;
  shared.file_size = int64_t{1} << 40;
  EXPECT_EQ(Sync::SplitRuns({&shared}, 5)[0].weight, 2 * 1024 + 2 * (int64_t{1} << 20));
}

TEST(SyncMarker, LatestChange) {
  db::Session s;
  s.id = "s";
  s.created_at = "2026-01-02T03:04:05.000Z";
  EXPECT_EQ(Sync::LocalSessionSyncMarker(s), "2026-01-02T03:04:05.000Z");
  s.ended_at = "2026-01-02T05:00:00+01:00";  // 04:00 UTC
  s.started_at = "2026-01-02T03:30:00Z";
  EXPECT_EQ(Sync::LocalSessionSyncMarker(s), "2026-01-02T04:00:00.000Z");
  s.file_mtime = 1767330000999999999;  // 2026-01-02T05:00:00.999999999Z
  EXPECT_EQ(Sync::LocalSessionSyncMarker(s), "2026-01-02T05:00:00.999Z");
  s.local_modified_at = "2026-01-03T00:00:00Z";
  EXPECT_EQ(Sync::LocalSessionSyncMarker(s), "2026-01-03T00:00:00.000Z");
  db::Session raw;
  raw.id = "r";
  raw.created_at = "garbage";
  EXPECT_EQ(Sync::LocalSessionSyncMarker(raw), "garbage");
}

}  // namespace
}  // namespace tarnwick::postgres
