#include "internal/importer/importer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/db_testing.h"
#include "internal/parser/json/json_array_stream.h"
#include "internal/testutil/chat_export.h"
#include "internal/testutil/faults/fault_vfs.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::importer {
namespace {

using db::testing::QueryInt;
using db::testing::QueryText;
using testutil::ClaudeConversation;
using testutil::ClaudeMessage;
using testutil::GptConversation;
using testutil::GptNode;
using testutil::GptText;

ClaudeConversation Claude(const std::string& uuid, const std::string& text,
                          const std::string& updated = "2026-03-01T10:05:00Z") {
  ClaudeConversation c;
  c.uuid = uuid;
  c.name = "talk " + uuid;
  c.created_at = "2026-03-01T10:00:00.120Z";
  c.updated_at = updated;
  c.messages = {{"human", text, "2026-03-01T10:00:00.120Z", {}},
                {"assistant", "reply to " + text, "2026-03-01T10:01:00Z", {}}};
  return c;
}

GptConversation Gpt(const std::string& id, const std::string& text) {
  GptConversation c;
  c.conversation_id = id;
  c.title = "gpt " + id;
  c.create_time = 1700000000;
  c.update_time = 1700000100;
  c.current_node = "a";
  GptNode u;
  u.id = "u";
  u.parts = {GptText(text)};
  u.create_time = 1700000000.5;
  GptNode a;
  a.id = "a";
  a.parent = "u";
  a.role = "assistant";
  a.parts = {GptText("answer to " + text)};
  c.nodes = {u, a};
  return c;
}

// Log lines written while the object lives.
class LogLines {
 public:
  LogLines() {
    base::SetLogOutputCallback([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { base::SetLogOutputStderr(); }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::move(lines_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The progress reports of one import.
struct Recorder {
  std::vector<ImportStats> progress;
  ImportCallbacks callbacks() {
    ImportCallbacks cb;
    cb.on_progress = [this](ImportStats s) { progress.push_back(s); };
    return cb;
  }
};

class ImporterTest : public ::testing::Test {
 public:
  void SetUp() override {
    path_ = dir_.File("sessions.db");
    auto d = db::DB::Open(path_);
    ASSERT_TRUE(d.ok()) << d.status().message();
    db_ = std::move(d).value();
  }

  ImportResult RunClaude(const std::string& json, Recorder* rec = nullptr,
                         const base::Context& ctx = base::Context::Background()) {
    parser::StringByteReader in(json);
    ImportCallbacks cb;
    if (rec != nullptr) cb = rec->callbacks();
    return ImportClaudeAI(ctx, *db_, &in, rec != nullptr ? &cb : nullptr);
  }

  ImportResult RunGpt(const std::vector<GptConversation>& cs, Recorder* rec = nullptr) {
    const std::string folder = dir_.Mkdir("gpt");
    dir_.Write("gpt/conversations.json", testutil::GptExportJSON(cs));
    ImportCallbacks cb;
    if (rec != nullptr) cb = rec->callbacks();
    return ImportChatGPT(base::Context::Background(), *db_, folder, dir_.File("assets"),
                         rec != nullptr ? &cb : nullptr);
  }

  int64_t Count(std::string_view sql) {
    db::sql::Conn c = db::testing::SideConn(path_);
    return QueryInt(c, sql);
  }
  int64_t SearchHits(const std::string& word) {
    return Count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '" + word + "'");
  }

  // A session synced before the import, which search must keep finding.
  static constexpr std::string_view kOriginalId = "claude:original";
  static constexpr std::string_view kOriginalWord = "yankee";
  void WriteOriginal() {
    db::Session s;
    s.id = kOriginalId;
    s.project = "proj";
    s.machine = "local";
    s.agent = "claude";
    s.message_count = 2;
    db::Message m;
    m.session_id = s.id;
    m.role = "user";
    m.content = "the yankee question";
    db::Message reply = m;
    reply.ordinal = 1;
    reply.role = "assistant";
    reply.content = "an answer";
    base::Status st = db_->WriteSessionWithMessages(s, {m, reply});
    ASSERT_TRUE(st.ok()) << st.message();
  }
  static void ExpectFindsOriginal(db::DB& d) {
    auto page = d.Search(base::Context::Background(), db::SearchFilter{.query = std::string(kOriginalWord)});
    ASSERT_TRUE(page.ok()) << page.status().message();
    ASSERT_EQ(page->results.size(), 1u);
    EXPECT_EQ(page->results[0].session_id, kOriginalId);
  }
  // The full-text table of the file at `path` indexes every message and
  // nothing else, through its three triggers.
  static void ExpectIndexesEveryMessage(const std::string& path) {
    db::sql::Conn c = db::testing::SideConn(path);
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts_docsize"), QueryInt(c, "SELECT COUNT(*) FROM messages"));
    base::Status check = c.ExecScript("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_TRUE(check.ok()) << check.message();
    EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                          "('messages_ai', 'messages_ad', 'messages_au')"),
              3);
  }
  // The index at `path` as the next start opens it: whole, and a search
  // finds the session synced before the import (when `synced`) and each
  // imported conversation by the word its messages hold ("claude-ai:<id>",
  // "<word><n>" for the n-th).
  static void ExpectWholeIndex(const std::string& path, bool synced = true, const std::string& word = "") {
    auto d = db::DB::Open(path);
    ASSERT_TRUE(d.ok()) << d.status().message();
    ExpectIndexesEveryMessage(path);
    if (synced) ExpectFindsOriginal(**d);
    if (word.empty()) return;
    db::sql::Conn c = db::testing::SideConn(path);
    auto ids = c.Prepare("SELECT id FROM sessions WHERE agent = 'claude-ai'");
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    while (true) {
      auto row = ids->Step();
      ASSERT_TRUE(row.ok()) << row.status().message();
      if (!*row) break;
      const std::string id = ids->Text(0);
      const std::string query = word + id.substr(id.size() - 1);
      auto page = (*d)->Search(base::Context::Background(), db::SearchFilter{.query = query});
      ASSERT_TRUE(page.ok()) << page.status().message();
      EXPECT_TRUE(std::any_of(page->results.begin(), page->results.end(), [&](const db::SearchResult& r) {
        return r.session_id == id;
      })) << query;
    }
  }
  // The fixture's index opened (again) at path_, through the file layer
  // installed by now.
  void ReopenThroughFaults() {
    db_.reset();
    auto d = db::DB::Open(path_);
    ASSERT_TRUE(d.ok()) << d.status().message();
    db_ = std::move(d).value();
  }

  testutil::TempDir dir_;
  std::string path_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(ImporterTest, ConvertsTimesAndTakesTheFirstResultWithContent) {
  struct Case {
    timeutil::Time t;
    std::optional<std::string> text;
  } cases[] = {
      {timeutil::Time(), std::nullopt},
      {timeutil::Time::FromUnix(1700000000), "2023-11-14T22:13:20Z"},
      {timeutil::Time::FromUnix(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
      {timeutil::Time::FromUnix(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z"},
      {timeutil::Time::FromUnix(1700000000, 120), "2023-11-14T22:13:20.00000012Z"},
  };
  for (const Case& c : cases) {
    parser::ParsedSession s;
    s.id = "x";
    s.started_at = c.t;
    EXPECT_EQ(ToStoredSession(s).started_at, c.text);
    parser::ParsedMessage m;
    m.timestamp = c.t;
    EXPECT_EQ(ToStoredMessages("x", {m})[0].timestamp, c.text.value_or(""));
  }

  parser::ParsedMessage m;
  m.ordinal = 3;
  m.role = "assistant";
  m.content = "ran it";
  m.content_length = 6;
  m.has_tool_use = true;
  m.model = "gpt-4o";
  parser::ParsedToolCall call;
  call.tool_name = "code_interpreter";
  call.category = "Bash";
  call.result_events = {{.content = ""}, {.content = "first"}, {.content = "second"}};
  parser::ParsedToolCall bare;
  bare.tool_name = "web_search";
  bare.result_events = {{.content = ""}};
  m.tool_calls = {call, bare};
  const std::vector<db::Message> got = ToStoredMessages("chatgpt:c", {m});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].session_id, "chatgpt:c");
  EXPECT_EQ(got[0].ordinal, 3);
  EXPECT_EQ(got[0].content_length, 6);
  EXPECT_EQ(got[0].model, "gpt-4o");
  ASSERT_EQ(got[0].tool_calls.size(), 2u);
  EXPECT_EQ(got[0].tool_calls[0].session_id, "chatgpt:c");
  EXPECT_EQ(got[0].tool_calls[0].result_content, "first");
  EXPECT_EQ(got[0].tool_calls[0].result_content_length, 5);
  EXPECT_EQ(got[0].tool_calls[1].result_content, "");
  EXPECT_EQ(got[0].tool_calls[1].result_content_length, 0);
  EXPECT_TRUE(got[0].tool_calls[0].result_events.empty());

  parser::ParsedSession empty;
  const db::Session s = ToStoredSession(empty);
  EXPECT_FALSE(s.first_message.has_value());
  EXPECT_FALSE(s.display_name.has_value());
}

TEST_F(ImporterTest, ClaudeImportInsertsSkipsAndUpdates) {
  Recorder first;
  ImportResult r =
      RunClaude(testutil::ClaudeExportJSON({Claude("a", "alpha"), Claude("b", "bravo")}), &first);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.imported = 2}));
  EXPECT_EQ(first.progress, (std::vector<ImportStats>{{.imported = 1}, {.imported = 2}}));
  EXPECT_TRUE(db_->HasFTS());
  EXPECT_EQ(SearchHits("bravo"), 2);

  auto s = db_->GetSession(base::Context::Background(), "claude-ai:a");
  ASSERT_TRUE(s.ok() && s->has_value());
  EXPECT_EQ((*s)->agent, "claude-ai");
  EXPECT_EQ((*s)->display_name, "talk a");
  EXPECT_EQ((*s)->started_at, "2026-03-01T10:00:00.12Z");
  EXPECT_EQ((*s)->ended_at, "2026-03-01T10:05:00Z");
  EXPECT_EQ((*s)->message_count, 2);
  auto msgs = db_->GetAllMessages(base::Context::Background(), "claude-ai:a");
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[1].content, "reply to alpha");
  EXPECT_EQ((*msgs)[0].timestamp, "2026-03-01T10:00:00.12Z");

  // Unchanged: everything skipped.
  r = RunClaude(testutil::ClaudeExportJSON({Claude("a", "alpha"), Claude("b", "bravo")}));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.skipped = 2}));

  // A later end time rewrites the conversation; the old text is no longer
  // found, the new one is.
  ClaudeConversation changed = Claude("b", "bravo", "2026-03-02T09:00:00Z");
  changed.messages.push_back({"human", "charlie", "2026-03-02T09:00:00Z", {}});
  r = RunClaude(testutil::ClaudeExportJSON({Claude("a", "alpha"), changed}));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.updated = 1, .skipped = 1}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE session_id = 'claude-ai:b'"), 3);
  EXPECT_EQ(SearchHits("charlie"), 1);
  EXPECT_EQ(SearchHits("bravo"), 2);
  ExpectIndexesEveryMessage(path_);
}

TEST_F(ImporterTest, ChatGPTImportInsertsSkipsAndUpdatesAContinuedConversation) {
  ImportResult r = RunGpt({Gpt("c1", "kilo"), Gpt("c2", "lima")});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.imported = 2}));
  EXPECT_EQ(SearchHits("lima"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE agent = 'chatgpt' AND project = 'chatgpt.com'"), 2);
  // The first import into this empty index made its full-text entries at
  // its end: one per message, with the triggers back for the imports after.
  ExpectIndexesEveryMessage(path_);

  // Unchanged: everything skipped.
  r = RunGpt({Gpt("c1", "kilo"), Gpt("c2", "lima")});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.skipped = 2}));

  // c2 continued after the first export: a third message and a later
  // update time.
  GptConversation continued = Gpt("c2", "lima");
  continued.update_time = 1800000000;
  GptNode more;
  more.id = "u2";
  more.parent = "a";
  more.parts = {GptText("november")};
  more.create_time = 1799999990;
  continued.nodes.push_back(more);
  continued.current_node = "u2";
  r = RunGpt({Gpt("c1", "kilo"), continued, Gpt("c3", "mike")});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.imported = 1, .updated = 1, .skipped = 1}));
  EXPECT_EQ(SearchHits("mike"), 2);
  EXPECT_EQ(Count("SELECT message_count FROM sessions WHERE id = 'chatgpt:c2'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE session_id = 'chatgpt:c2'"), 3);
  EXPECT_EQ(SearchHits("november"), 1);
  ExpectIndexesEveryMessage(path_);
}

TEST_F(ImporterTest, AnExcludedConversationIsSkippedWithoutTouchingTheIndex) {
  {
    db::sql::Conn c = db::testing::SideConn(path_);
    ASSERT_TRUE(c.Exec("INSERT INTO excluded_sessions (id, created_at) VALUES "
                       "('claude-ai:gone', '2026-01-01T00:00:00Z'), ('chatgpt:gone', '2026-01-01T00:00:00Z')")
                    .ok());
  }
  ImportResult r = RunClaude(testutil::ClaudeExportJSON({Claude("gone", "hotel")}));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.skipped = 1}));
  r = RunGpt({Gpt("gone", "india")});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.skipped = 1}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(ImporterTest, AFailedMessageWriteLeavesNothingAndIsRetried) {
  struct Case {
    const char* name;
    std::string failing_id;
    std::string log;
    std::string word;
    std::function<ImportResult(ImporterTest*)> run;
  };
  const Case cases[] = {
      {"claude-ai", "claude-ai:bad", "import: skipping claude-ai:bad: replacing messages: ", "papa",
       [](ImporterTest* t) {
         return t->RunClaude(testutil::ClaudeExportJSON({Claude("ok", "oscar"), Claude("bad", "papa")}));
       }},
      {"chatgpt", "chatgpt:bad", "import: skipping messages for chatgpt:bad: replacing messages: ", "quebec",
       [](ImporterTest* t) {
         return t->RunGpt({Gpt("ok", "romeo"), Gpt("bad", "quebec")});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      db::sql::Conn side = db::testing::SideConn(path_);
      ASSERT_TRUE(side.Exec("CREATE TRIGGER refuse_one BEFORE INSERT ON messages WHEN NEW.session_id = '" +
                            c.failing_id + "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END")
                      .ok());
    }
    LogLines log;
    ImportResult r = c.run(this);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(r.stats, (ImportStats{.imported = 1, .errors = 1}));
    // Lines carry the date and time first; slow writes may log too.
    std::vector<std::string> lines;
    for (const std::string& l : log.Take()) {
      if (l.find(" import: ") != std::string::npos) lines.push_back(l.substr(l.find("import: ")));
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("refused by test"), std::string::npos) << lines[0];
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = '" + c.failing_id + "'"), 0);
    EXPECT_TRUE(db_->HasFTS());

    {
      db::sql::Conn side = db::testing::SideConn(path_);
      ASSERT_TRUE(side.Exec("DROP TRIGGER refuse_one").ok());
    }
    r = c.run(this);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(r.stats, (ImportStats{.imported = 1, .skipped = 1}));
    EXPECT_EQ(SearchHits(c.word), 2);
  }
}

TEST_F(ImporterTest, AReaderErrorOrCancellationEndsTheImportKeepingWhatWasWritten) {
  // The second conversation's end time does not parse.
  ClaudeConversation bad = Claude("b", "bravo");
  bad.updated_at = "yesterday";
  ImportResult r = RunClaude(testutil::ClaudeExportJSON({Claude("a", "alpha"), bad, Claude("c", "charlie")}));
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.message().rfind("converting conversation b: parsing updated_at: ", 0), 0u)
      << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.imported = 1}));
  EXPECT_TRUE(db_->HasFTS());
  EXPECT_EQ(SearchHits("alpha"), 2);

  // Cancelled after the first conversation: the rest are never written.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ImportCallbacks cb;
  cb.on_progress = [c = cancel](ImportStats) { c(); };
  const std::string three =
      testutil::ClaudeExportJSON({Claude("d", "delta"), Claude("e", "echo"), Claude("f", "foxtrot")});
  parser::StringByteReader in(three);
  r = ImportClaudeAI(ctx, *db_, &in, &cb);
  EXPECT_TRUE(r.status.Is(base::kErrCanceled)) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.imported = 1}));
  EXPECT_TRUE(db_->HasFTS());
  EXPECT_EQ(SearchHits("delta"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = 'claude-ai:e'"), 0);
}

// Killed part-way: every conversation written is whole, its text found by
// search after the next open; into a synced index also at the kill, while a
// first import's table holds nothing yet and lacks its triggers, which the
// next open finds and fills the table for.
TEST_F(ImporterTest, AnImportKilledMidWayLeavesSearchableTextAfterTheNextOpen) {
  std::vector<ClaudeConversation> cs;
  for (int i = 0; i < 5; ++i) cs.push_back(Claude("k" + std::to_string(i), "zulu" + std::to_string(i)));
  const std::string json = testutil::ClaudeExportJSON(cs);
  struct Case {
    const char* name;
    bool synced;
  };
  const Case cases[] = {{"into a synced index", true}, {"a first import", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    path_ = dir_.Mkdir(fmt::format("killed-{}", &tc - cases)) + "/sessions.db";
    ReopenThroughFaults();
    if (tc.synced) WriteOriginal();
    db_.reset();
    // Forked without a new start, so the child writes the index this test
    // made (a re-run test would make a folder of its own). The index was
    // closed first: the child opens its own handle.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
          auto d = db::DB::Open(path_);
          if (!d.ok()) std::_Exit(2);
          parser::StringByteReader in(json);
          ImportCallbacks cb;
          int seen = 0;
          cb.on_progress = [&](ImportStats) {
            if (++seen == 3) ::kill(::getpid(), SIGKILL);
          };
          ImportClaudeAI(base::Context::Background(), **d, &in, &cb);
          std::_Exit(3);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    {
      db::sql::Conn c = db::testing::SideConn(path_);
      EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts_docsize"),
                tc.synced ? QueryInt(c, "SELECT COUNT(*) FROM messages") : 0);
      EXPECT_EQ(QueryInt(c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'zulu2'"),
                tc.synced ? 2 : 0);
      EXPECT_EQ(QueryInt(c,
                         "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                         "('messages_ai', 'messages_ad', 'messages_au')"),
                tc.synced ? 3 : 0);
    }
    ExpectWholeIndex(path_, tc.synced, "zulu");
    auto d = db::DB::Open(path_);
    ASSERT_TRUE(d.ok()) << d.status().message();
    db_ = std::move(d).value();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE agent = 'claude-ai'"), 3);
    auto page = db_->Search(base::Context::Background(), db::SearchFilter{.query = "zulu1"});
    ASSERT_TRUE(page.ok()) << page.status().message();
    EXPECT_FALSE(page->results.empty());
  }
}

// Search answers all through an import: the messages synced before it and
// every conversation as soon as it is written.
TEST_F(ImporterTest, SearchFindsOldAndNewMessagesWhileAnImportRuns) {
  WriteOriginal();
  std::vector<std::string> missed;
  ImportCallbacks cb;
  int seen = 0;
  cb.on_progress = [&](ImportStats) {
    const std::string word = "whiskey" + std::to_string(seen++);
    for (const auto& [query, id] : {std::pair<std::string, std::string>{kOriginalWord, kOriginalId},
                                    {word, "claude-ai:w" + word.substr(7)}}) {
      if (!db_->HasFTS()) missed.push_back("no full-text table");
      auto page = db_->Search(base::Context::Background(), db::SearchFilter{.query = query});
      const bool found = page.ok() && std::any_of(page->results.begin(), page->results.end(),
                                                  [&](const db::SearchResult& r) { return r.session_id == id; });
      if (!found) missed.push_back(query);
    }
  };
  std::vector<ClaudeConversation> cs;
  for (int i = 0; i < 3; ++i) cs.push_back(Claude("w" + std::to_string(i), "whiskey" + std::to_string(i)));
  const std::string json = testutil::ClaudeExportJSON(cs);
  parser::StringByteReader in(json);
  ImportResult r = ImportClaudeAI(base::Context::Background(), *db_, &in, &cb);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.imported = 3}));
  EXPECT_EQ(seen, 3);
  EXPECT_THAT(missed, ::testing::IsEmpty());
}

// A first import (the index holds no message) leaves the full-text entries
// out while its conversations land: a search answers all the while and
// finds none of their messages by their text, nor a message another writer
// adds meanwhile (a conversation is found by its name or first message
// alone, which the search reads from the session rows), until the end,
// where the entries are made from the rows once, announced by on_indexing,
// and every message is found. The next import goes into an index with
// messages and writes its entries as each conversation lands.
TEST_F(ImporterTest, AFirstImportIsSearchedByTextOnceItEnds) {
  std::vector<ClaudeConversation> cs;
  for (int i = 0; i < 3; ++i) {
    cs.push_back(Claude("u" + std::to_string(i), "uniform" + std::to_string(i)));
    cs.back().messages[1].text = "answer victor" + std::to_string(i);
  }
  // Each search's answer, mid-import: the sessions found, or the error.
  std::vector<std::string> events;
  ImportCallbacks cb;
  auto search = [&](const std::string& word) {
    auto page = db_->Search(base::Context::Background(), db::SearchFilter{.query = word});
    std::string found = word + ":";
    if (!page.ok()) return found + " " + page.status().message();
    for (const db::SearchResult& r : page->results) found += " " + r.session_id;
    return found;
  };
  cb.on_progress = [&](ImportStats s) {
    events.push_back("progress");
    if (s.imported == 1) WriteOriginal();
    for (const std::string& word :
         std::vector<std::string>{"victor0", std::string(kOriginalWord), "uniform0"}) {
      events.push_back(search(word));
    }
  };
  cb.on_indexing = [&] { events.push_back("indexing"); };
  std::string json = testutil::ClaudeExportJSON(cs);
  parser::StringByteReader in(json);
  ImportResult r = ImportClaudeAI(base::Context::Background(), *db_, &in, &cb);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.imported = 3}));
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    want.insert(want.end(), {"progress", "victor0:", "yankee:", "uniform0: claude-ai:u0"});
  }
  want.push_back("indexing");
  EXPECT_EQ(events, want);
  EXPECT_TRUE(db_->HasFTS());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(search("victor" + std::to_string(i)), fmt::format("victor{0}: claude-ai:u{0}", i));
  }
  ExpectFindsOriginal(*db_);
  ExpectIndexesEveryMessage(path_);

  events.clear();
  cb.on_progress = [&](ImportStats) {
    events.push_back("progress");
    events.push_back(search("victor3"));
  };
  cs = {Claude("u3", "uniform3")};
  cs[0].messages[1].text = "answer victor3";
  json = testutil::ClaudeExportJSON(cs);
  parser::StringByteReader next(json);
  r = ImportClaudeAI(base::Context::Background(), *db_, &next, &cb);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(events, (std::vector<std::string>{"progress", "victor3: claude-ai:u3"}));
  ExpectIndexesEveryMessage(path_);
}

// A first import that the disk fills part-way keeps the conversations it
// wrote; when their full-text entries find no room at the end either, the
// error says so on a line after the import's (a full disk), a search still
// answers, finding none of them, and the next import, once there is room,
// makes them, through the same handle.
TEST_F(ImporterTest, AFirstImportWhoseEntriesFindNoRoomIsCompletedByTheNextImport) {
  std::vector<ClaudeConversation> cs;
  for (int i = 0; i < 3; ++i) {
    cs.push_back(
        Claude("f" + std::to_string(i), "foxtrot" + std::to_string(i) + " " + std::string(200000, 'x')));
    cs.back().messages[1].text = "golf" + std::to_string(i);
  }
  const std::string json = testutil::ClaudeExportJSON(cs);
  Recorder rec;
  ImportCallbacks cb = rec.callbacks();
  // The file may not grow once the first conversation is written.
  bool limit = true;
  cb.on_progress = [&](ImportStats s) {
    rec.progress.push_back(s);
    if (limit && s.imported == 1) db::DBTesting::LimitPages(*db_, 1);
  };
  int indexing = 0;
  cb.on_indexing = [&] { ++indexing; };
  parser::StringByteReader in(json);
  ImportResult r = ImportClaudeAI(base::Context::Background(), *db_, &in, &cb);
  ASSERT_FALSE(r.status.ok());
  EXPECT_TRUE(db::sql::IsDiskFull(r.status)) << r.status.message();
  EXPECT_EQ(r.status.message().rfind("importing claude-ai:f1: ", 0), 0u) << r.status.message();
  EXPECT_THAT(r.status.message(), ::testing::HasSubstr("\nrebuilding FTS index: ")) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.imported = 1, .errors = 1}));
  EXPECT_EQ(indexing, 1);
  EXPECT_TRUE(db_->HasFTS());
  auto page = db_->Search(base::Context::Background(), db::SearchFilter{.query = "golf0"});
  ASSERT_TRUE(page.ok()) << page.status().message();
  EXPECT_TRUE(page->results.empty());

  db::DBTesting::LimitPages(*db_, 0);
  limit = false;
  indexing = 0;
  rec.progress.clear();
  parser::StringByteReader again(json);
  r = ImportClaudeAI(base::Context::Background(), *db_, &again, &cb);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.imported = 2, .skipped = 1}));
  EXPECT_EQ(indexing, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SearchHits("golf" + std::to_string(i)), 1) << i;
  page = db_->Search(base::Context::Background(), db::SearchFilter{.query = "golf0"});
  ASSERT_TRUE(page.ok()) << page.status().message();
  ASSERT_EQ(page->results.size(), 1u);
  EXPECT_EQ(page->results[0].session_id, "claude-ai:f0");
  ExpectIndexesEveryMessage(path_);
}

// A full disk (or a file that cannot be written) stops the import at the
// first conversation it cannot write, with an error that says so: the
// conversations after it are not tried, the full-text index holds what it
// held plus what was written, and a second import with room writes the
// rest.
TEST_F(ImporterTest, AFullDiskStopsTheImportAtTheFirstConversationItCannotWrite) {
  testutil::FaultVfs& vfs = testutil::FaultVfs::Install();
  ReopenThroughFaults();
  WriteOriginal();
  // Each conversation is larger than anything the log held so far, so
  // that its write must grow the files.
  std::vector<ClaudeConversation> cs;
  for (int i = 0; i < 3; ++i) {
    cs.push_back(Claude("f" + std::to_string(i), "foxtrot" + std::to_string(i) + " " + std::string(400000, 'x')));
  }
  const std::string json = testutil::ClaudeExportJSON(cs);
  struct Case {
    const char* name;
    testutil::FaultVfs::Op op;
    std::string file;
    bool disk_full;
  };
  const Case cases[] = {
      {"no room left", testutil::FaultVfs::Op::kGrow, "", true},
      {"the log cannot be written", testutil::FaultVfs::Op::kWrite, "sessions.db-wal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    vfs.FailOn(c.op, c.file);
    ImportResult r = RunClaude(json, &rec);
    vfs.Clear();
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(db::sql::IsDiskFull(r.status), c.disk_full) << r.status.message();
    EXPECT_TRUE(db::IsIndexFailure(r.status)) << r.status.message();
    EXPECT_EQ(r.status.message().rfind("importing claude-ai:f0: ", 0), 0u) << r.status.message();
    EXPECT_EQ(r.stats, (ImportStats{.errors = 1}));
    EXPECT_EQ(rec.progress.size(), 1u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE agent = 'claude-ai'"), 0);
    ExpectFindsOriginal(*db_);
  }
  ImportResult r = RunClaude(json);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.stats, (ImportStats{.imported = 3}));
  EXPECT_EQ(SearchHits("foxtrot2"), 2);
  db_.reset();
  ExpectWholeIndex(path_);
}

// A failing write at each step of an import (a full disk, a log that
// cannot be written), into a synced index and as a first import (whose
// entries are made at the end), and the files as a crash at that instant
// would leave them: the import fails with the index's error, the index left
// behind and every crash copy open with a full-text table that indexes
// every message and nothing else, and a search finds the message synced
// before the import and every conversation written. Each conversation's
// commit writes some forty pages; a fault from every ninth write on meets
// each commit at several points.
TEST_F(ImporterTest, AFaultAtAnyStepOfAnImportLeavesAWholeFullTextIndex) {
  using Op = testutil::FaultVfs::Op;
  testutil::FaultVfs& vfs = testutil::FaultVfs::Install();
  std::vector<ClaudeConversation> cs;
  for (int i = 0; i < 3; ++i) {
    ClaudeConversation c = Claude("s" + std::to_string(i), "sierra" + std::to_string(i));
    // Enough messages for the write to index them itself (see
    // WriteMessagesWithKeysStep), and a conversation the import updates.
    for (int k = 0; k < 10; ++k) c.messages.push_back({"human", "more sierra text " + std::to_string(k), "", {}});
    cs.push_back(std::move(c));
  }
  const std::string before = testutil::ClaudeExportJSON({cs[0]});
  cs[0].updated_at = "2026-03-02T10:00:00Z";
  const std::string json = testutil::ClaudeExportJSON(cs);
  struct Case {
    const char* name;
    Op op;
    std::string file;
  };
  const Case cases[] = {
      {"a full disk", Op::kGrow, ""},
      {"the log cannot be written", Op::kWrite, "sessions.db-wal"},
  };
  constexpr int kStride = 9;
  for (const bool synced : {true, false}) {
    for (const Case& c : cases) {
      bool completed = false;
      for (int nth = 1; !completed; nth += kStride) {
        SCOPED_TRACE(fmt::format("{}, {}, from the write {} on",
                                 synced ? "into a synced index" : "a first import", c.name, nth));
        ASSERT_LT(nth, 400) << "the import never completed";
        const std::string dir = dir_.Mkdir(fmt::format("{}-{}-{}", synced, static_cast<int>(c.op), nth));
        path_ = dir + "/sessions.db";
        ReopenThroughFaults();
        if (synced) {
          WriteOriginal();
          ASSERT_TRUE(RunClaude(before).status.ok());
        }
        std::vector<std::string> copies;
        vfs.CopyOnFault(path_, &copies);
        const int injected = vfs.injected();
        vfs.FailOn(c.op, c.file, nth);
        ImportResult r = RunClaude(json);
        vfs.Clear();
        completed = vfs.injected() == injected;
        if (completed) {
          ASSERT_TRUE(r.status.ok()) << r.status.message();
          EXPECT_EQ(r.stats,
                    synced ? (ImportStats{.imported = 2, .updated = 1}) : (ImportStats{.imported = 3}));
        } else if (!r.status.ok()) {
          EXPECT_TRUE(db::IsIndexFailure(r.status)) << r.status.message();
          EXPECT_EQ(db::sql::IsDiskFull(r.status), c.op == Op::kGrow) << r.status.message();
        }
        db_.reset();
        ExpectWholeIndex(path_, synced, "sierra");
        for (const std::string& copy : copies) {
          SCOPED_TRACE(copy);
          ExpectWholeIndex(copy, synced, "sierra");
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::importer
