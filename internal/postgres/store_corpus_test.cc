// The remote store over the shared corpus: an index synced from the real
// agents' records is pushed to PostgreSQL, and the store's answers are held
// against the index's own for the same sessions. Where the two differ by
// design (message search by substring rather than by token, rank 1.0, no
// thinking text), the expected answer is worked out from the index's rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/db/analytics_types.h"
#include "internal/db/db.h"
#include "internal/db/records.h"
#include "internal/db/search.h"
#include "internal/postgres/pg_test_util.h"
#include "internal/postgres/store.h"
#include "internal/postgres/sync.h"
#include "internal/postgres/timetext.h"
#include "internal/reports/report_table.h"
#include "internal/sync/engine.h"
#include "internal/testutil/corpus.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::postgres {
namespace {

// The claude and codex roots are read straight from here; the files of the other corpus agents are
// first laid out under a CorpusHome.
const std::string kCorpus = testutil::CorpusDir();

// A time text of either store in one form, rounded to the microsecond:
// PostgreSQL keeps no finer time (a session dated by its file's
// modification time, as Cursor's are, has nanoseconds in the index).
std::string Norm(const std::string& t) {
  // Text that does not parse comes back unchanged, so two unreadable times are still compared, as
  // plain text.
  auto parsed = ParseSQLiteTimestamp(t);
  if (!parsed) return t;
  // Adding 500 before the division rounds to the nearest microsecond: 1234567 ns becomes 1235067 /
  // 1000 = 1235, where plain division would give 1234.
  const int64_t us = (parsed->UnixNanos() + 500) / 1000;  // the corpus's times are after 1970
  return FormatISO8601(timeutil::Time::FromUnixNanos(us * 1000));
}
std::string Norm(const std::optional<std::string>& t) { return t ? Norm(*t) : "<none>"; }

std::string Lower(std::string s) {
  // The cast matters for bytes above 127: where char is signed they are negative, and std::tolower
  // is undefined for such values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The index and its pushed copy are made once for the suite: every case
// only reads them (a sync and a push of the whole corpus per case would be
// most of the suite's time).
class StoreCorpusTest : public PGTest {
 protected:
  // Members are destroyed from the last to the first, so both stores are gone before the home and
  // the directory that holds the index file. Keep the directories declared above the stores.
  struct Shared {
    testutil::TempDir dir;
    testutil::CorpusHome home;
    std::unique_ptr<db::DB> local;
    std::unique_ptr<Store> remote;
    std::string error;  // why they could not be made ("" when they were)
  };

  // Releases the stores when the suite ends rather than at static destruction, after main.
  static void TearDownTestSuite() { shared_.reset(); }

  void SetUp() override {
    PGTest::SetUp();
    // A fatal failure or a skip inside PGTest::SetUp only returns from that function, so it has to
    // be looked for here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // shared_ is set before Fill runs, so a failed fill is not tried again: its text stays in
    // error and each later case fails at once with the same reason.
    if (!shared_) {
      shared_ = std::make_unique<Shared>();
      shared_->error = Fill(*shared_);
    }
    ASSERT_EQ(shared_->error, "");
    local_ = shared_->local.get();
    remote_ = shared_->remote.get();
  }

  // Syncs the corpus into a fresh index and pushes it to this case's
  // database; what went wrong, or "".
  std::string Fill(Shared& sh) {
    // Returns a text instead of using ASSERT, which needs a void function; SetUp turns any
    // non-empty text into the failure.
    auto opened = db::DB::Open(sh.dir.File("sessions.db"));
    if (!opened.ok()) return "open the index: " + opened.status().message();
    sh.local = std::move(opened).value();
    // Every agent of the corpus in its own layout, and the parser fixtures
    // of the agents whose usage records the corpus lacks (Pi, OpenClaw,
    // Cowork).
    const testutil::CorpusHome& h = sh.home;
    // Add takes a path in the corpus and the place it gets in the home. The first folder of that
    // place must match the root given for the agent in dirs below, or the engine is never pointed
    // at the file.
    for (const char* thread :
         {"T-019ca1ce-3ae2-7686-a41e-ccc078837f8a.json", "T-019ca1f6-7f21-77b5-a308-65416ebbdf48.json"}) {
      h.Add(std::string("amp/git-ai/") + thread, std::string("amp/") + thread);
    }
    h.Add("copilot-cli/git-ai/copilot_cli_session_events.jsonl",
          "copilot/session-state/301561f1-558a-43e9-a144-82d3ca12ab62/events.jsonl");
    h.Add("cursor/git-ai/cursor-session-simple.jsonl",
          "cursor/Users-u-Code-my-app/agent-transcripts/cursor-session-simple.jsonl");
    h.Add("droid/git-ai/droid-session.jsonl",
          "factory/-Users-testuser-projects-testing-git/droid-session.jsonl");
    // The settings file goes beside its transcript and shares its stem, droid-session.
    h.Add("droid/git-ai/droid-session.settings.json",
          "factory/-Users-testuser-projects-testing-git/droid-session.settings.json");
    for (const char* chat :
         {"session-2025-12-01T21-45-5b959dae.json", "session-2026-01-16T11-01-file-ops-37b7abef.json"}) {
      h.Add(std::string("gemini-cli/codemie/") + chat, std::string("gemini/tmp/my-app/chats/") + chat);
    }
    // One chat is .json and the other .jsonl, so both forms are read from the same chatSessions
    // folder.
    for (const char* chat : {"copilot_session_simple.json", "copilot_session_multiline.jsonl"}) {
      h.Add(std::string("vscode-copilot/git-ai/") + chat,
            std::string("vscode/workspaceStorage/0a1b/chatSessions/") + chat);
    }
    const std::string fixtures = testutil::SourceDir() + "/internal/parser/testdata/";
    // These fixtures come from the parser's test data, not from the corpus, and each agent's whole
    // directory is copied under the agent's name.
    for (const char* agent : {"pi", "openclaw", "cowork"}) h.dir().Copy(fixtures + agent, agent);
    // Maps each agent to the roots to scan. The second claude root lies inside the first, and
    // codex has three separate roots; the others have one each.
    sync::AgentDirs dirs{
        {"claude", {kCorpus + "/claude-code", kCorpus + "/claude-code/claude-code-log/real_projects"}},
        {"codex",
         {kCorpus + "/codex/codemie/sessions", kCorpus + "/codex/openai-codex",
          kCorpus + "/codex/simonw-claude-code-transcripts"}},
        {"amp", {h.dir().File("amp")}},
        {"copilot", {h.dir().File("copilot")}},
        {"cursor", {h.dir().File("cursor")}},
        {"factory", {h.dir().File("factory")}},
        {"gemini", {h.dir().File("gemini")}},
        {"vscode-copilot", {h.dir().File("vscode")}},
        {"pi", {h.dir().File("pi")}},
        {"openclaw", {h.dir().File("openclaw")}},
        {"cowork", {h.dir().File("cowork")}},
    };
    auto engine = sync::NewEngine(sh.local.get(), dirs, "local", {});
    sync::SyncStats stats = engine->SyncAll(ctx_, nullptr);
    // Keeps the suite from passing on a nearly empty index: 20 synced sessions still fail, 21 are
    // enough.
    if (stats.synced <= 20) return "the corpus gave too few sessions: " + std::to_string(stats.synced);

    // The machine name differs from the "local" given to the engine above, and the listing case
    // expects this one back from GetMachines.
    SyncOptions o{.url = URL(), .schema = "tarnwick", .machine = "laptop"};
    auto push = Sync::New(o, sh.local.get());
    if (!push.ok()) return "push: " + push.status().message();
    // The schema has to exist before the push, and Store::New below neither creates nor checks it.
    if (auto st = (*push)->EnsureSchema(ctx_); !st.ok()) return "schema: " + st.message();
    auto pushed = (*push)->Push(ctx_, true);
    if (!pushed.ok()) return "push: " + pushed.status().message();
    // A push can succeed as a call and still count errors, so the count is tested apart from the
    // status.
    if (pushed->errors != 0) return "push errors: " + std::to_string(pushed->errors);

    auto s = Store::New(URL(), "tarnwick", true);
    if (!s.ok()) return "store: " + s.status().message();
    // Set last, so remote stays null unless every step before it worked.
    sh.remote = std::move(s).value();
    return "";
  }

  // Every page of a listing, with the total of the first.
  std::pair<std::vector<db::Session>, int64_t> All(db::Store& store, db::SessionFilter f) {
    std::vector<db::Session> out;
    int64_t total = -1;
    // A small page makes listings go through the cursor: the more than ten roots that the cases
    // require need at least two pages of seven.
    f.limit = 7;
    // Bounds the loop at 1000 pages, or 7000 sessions, so a cursor that never ends cannot hang the
    // suite.
    for (int guard = 0; guard < 1000; ++guard) {
      auto page = store.ListSessions(ctx_, f);
      EXPECT_TRUE(page.ok()) << page.status().message();
      if (!page.ok()) break;
      // -1 means that no page has been read yet. A listing whose first page fails therefore
      // returns -1 as its total, which no count can equal.
      if (total < 0) total = page->total;
      // The total must stay the same from page to page, since a cursor carries it along
      // (EncodeCursor takes it as an argument).
      EXPECT_EQ(page->total, total);
      out.insert(out.end(), page->sessions.begin(), page->sessions.end());
      if (page->next_cursor.empty()) break;
      // Only the cursor changes between pages; the filter stays as the caller gave it.
      f.cursor = page->next_cursor;
    }
    return {out, total};
  }

  std::vector<std::string> AllIds() {
    std::vector<std::string> ids;
    // Child sessions are asked for explicitly, since the default listing is of roots. The ids come
    // from the index, so a session that was not pushed shows up as a failed comparison in the
    // cases that loop over them.
    for (const auto& s : All(*local_, {.include_children = true}).first) ids.push_back(s.id);
    return ids;
  }

  // Owns both stores for the whole suite. GoogleTest makes a new fixture object for each case, so
  // local_ and remote_ are only borrowed pointers that SetUp fills in again.
  static inline std::unique_ptr<Shared> shared_;
  db::DB* local_ = nullptr;
  Store* remote_ = nullptr;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(StoreCorpusTest, ListingsAgreeOnEveryPage) {
  auto [roots, n] = All(*local_, {});
  ASSERT_GT(n, 10);
  const std::string project = roots.front().project;
  std::string day;
  for (const db::Session& s : roots) {
    // Each root with a start time overwrites day, so it ends as the date of the last one listed.
    // The first ten characters are the date: "2025-12-01T21:45" gives "2025-12-01".
    if (s.started_at) day = Norm(*s.started_at).substr(0, 10);
  }
  ASSERT_FALSE(day.empty());
  // The project and the day come from sessions that exist, so those filters have something to
  // match. The rest cover children, one-shot and automated sessions, a list of agents, and bounds
  // on message counts, alone and combined.
  const db::SessionFilter filters[] = {
      {},
      {.include_children = true},
      {.exclude_one_shot = true},
      {.exclude_one_shot = true, .include_children = true},
      {.exclude_one_shot = true, .exclude_automated = true, .include_children = true},
      {.project = project},
      {.exclude_project = project, .include_children = true},
      {.agent = "codex"},
      {.agent = "codex,claude", .min_messages = 5},
      {.date_from = day},
      {.max_messages = 10, .min_user_messages = 2},
  };
  for (const db::SessionFilter& f : filters) {
    auto [want, want_total] = All(*local_, f);
    auto [got, got_total] = All(*remote_, f);
    EXPECT_EQ(got_total, want_total) << "project=" << f.project << " agent=" << f.agent;
    // Must be an ASSERT: the loop below indexes both lists by the size of one of them.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].id);
      // Comparing by position checks the order of the listing as well as its members.
      EXPECT_EQ(got[i].id, want[i].id);
      EXPECT_EQ(got[i].project, want[i].project);
      EXPECT_EQ(got[i].agent, want[i].agent);
      EXPECT_EQ(got[i].first_message, want[i].first_message);
      EXPECT_EQ(got[i].display_name, want[i].display_name);
      EXPECT_EQ(Norm(got[i].started_at), Norm(want[i].started_at));
      EXPECT_EQ(Norm(got[i].ended_at), Norm(want[i].ended_at));
      EXPECT_EQ(got[i].message_count, want[i].message_count);
      EXPECT_EQ(got[i].user_message_count, want[i].user_message_count);
      EXPECT_EQ(got[i].parent_session_id, want[i].parent_session_id);
      EXPECT_EQ(got[i].relationship_type, want[i].relationship_type);
      EXPECT_EQ(got[i].is_automated, want[i].is_automated);
      EXPECT_EQ(got[i].total_output_tokens, want[i].total_output_tokens);
      EXPECT_EQ(got[i].tool_call_count, want[i].tool_call_count);
    }
  }

  // One-shot sessions are left out here, while the project, agent and machine lists below are
  // taken with nothing excluded.
  auto ls = local_->GetStats(ctx_, true, false);
  auto rs = remote_->GetStats(ctx_, true, false);
  ASSERT_TRUE(ls.ok() && rs.ok());
  EXPECT_EQ(rs->session_count, ls->session_count);
  EXPECT_EQ(rs->message_count, ls->message_count);
  EXPECT_EQ(rs->project_count, ls->project_count);
  EXPECT_EQ(Norm(rs->earliest_session), Norm(ls->earliest_session));
  auto lp = local_->GetProjects(ctx_, false, false);
  auto rp = remote_->GetProjects(ctx_, false, false);
  ASSERT_EQ(rp->size(), lp->size());
  // Names are compared by position, so the two stores must also list their projects in the same
  // order.
  for (size_t i = 0; i < lp->size(); ++i) {
    EXPECT_EQ((*rp)[i].name, (*lp)[i].name);
    EXPECT_EQ((*rp)[i].session_count, (*lp)[i].session_count);
  }
  auto la = local_->GetAgents(ctx_, false, false);
  auto ra = remote_->GetAgents(ctx_, false, false);
  ASSERT_EQ(ra->size(), la->size());
  for (size_t i = 0; i < la->size(); ++i) {
    EXPECT_EQ((*ra)[i].name, (*la)[i].name);
    EXPECT_EQ((*ra)[i].session_count, (*la)[i].session_count);
    EXPECT_EQ((*ra)[i].message_count, (*la)[i].message_count);
  }
  EXPECT_EQ(*remote_->GetMachines(ctx_, false, false), std::vector<std::string>{"laptop"});
}

TEST_F(StoreCorpusTest, MessagesAndSessionsAgree) {
  // Counts the tool calls compared over all sessions; the check at the end proves that the
  // innermost loop really ran.
  int64_t calls = 0;
  for (const std::string& id : AllIds()) {
    SCOPED_TRACE(id);
    auto want = local_->GetAllMessages(ctx_, id);
    auto got = remote_->GetAllMessages(ctx_, id);
    ASSERT_TRUE(want.ok() && got.ok()) << got.status().message();
    // The sizes are settled first, since the loop reads both lists at the same index.
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < want->size(); ++i) {
      const db::Message& w = (*want)[i];
      const db::Message& g = (*got)[i];
      EXPECT_EQ(g.ordinal, w.ordinal);
      EXPECT_EQ(g.role, w.role);
      EXPECT_EQ(g.content, w.content);
      EXPECT_EQ(Norm(g.timestamp), Norm(w.timestamp));
      // Only the flag is compared, because the remote store has no thinking text to hold against
      // the index's.
      EXPECT_EQ(g.has_thinking, w.has_thinking);
      EXPECT_EQ(g.is_system, w.is_system);
      EXPECT_EQ(g.model, w.model);
      EXPECT_EQ(g.output_tokens, w.output_tokens);
      ASSERT_EQ(g.tool_calls.size(), w.tool_calls.size()) << w.ordinal;
      for (size_t c = 0; c < w.tool_calls.size(); ++c) {
        EXPECT_EQ(g.tool_calls[c].tool_name, w.tool_calls[c].tool_name);
        EXPECT_EQ(g.tool_calls[c].tool_use_id, w.tool_calls[c].tool_use_id);
        EXPECT_EQ(g.tool_calls[c].input_json, w.tool_calls[c].input_json);
        EXPECT_EQ(g.tool_calls[c].result_content, w.tool_calls[c].result_content);
        // Result events are compared by number only, not by content.
        EXPECT_EQ(g.tool_calls[c].result_events.size(), w.tool_calls[c].result_events.size());
        ++calls;
      }
    }
    // A page from the middle, newest first.
    if (want->size() > 4) {
      // With five messages this is the ordinal at index 2, and the page goes down from there with
      // at most three messages. Both stores must agree on whether the starting message itself
      // belongs to the page.
      const int64_t from = (*want)[want->size() / 2].ordinal;
      auto page = remote_->GetMessages(ctx_, id, from, 3, false);
      auto local_page = local_->GetMessages(ctx_, id, from, 3, false);
      ASSERT_TRUE(page.ok() && local_page.ok());
      ASSERT_EQ(page->size(), local_page->size());
      for (size_t i = 0; i < page->size(); ++i) EXPECT_EQ((*page)[i].ordinal, (*local_page)[i].ordinal);
    }
    auto lt = local_->GetSessionToolCalls(ctx_, id);
    auto rt = remote_->GetSessionToolCalls(ctx_, id);
    ASSERT_TRUE(lt.ok() && rt.ok());
    ASSERT_EQ(rt->size(), lt->size());
    for (size_t i = 0; i < lt->size(); ++i) {
      EXPECT_EQ((*rt)[i].ordinal, (*lt)[i].ordinal);
      EXPECT_EQ((*rt)[i].tool_name, (*lt)[i].tool_name);
      EXPECT_EQ(Norm((*rt)[i].timestamp), Norm((*lt)[i].timestamp));
    }
    auto ls = local_->GetSession(ctx_, id);
    auto rs = remote_->GetSession(ctx_, id);
    // Each result holds an optional: ok() says that the query ran, has_value() that the session
    // was found. Both are needed before the fields are read.
    ASSERT_TRUE(ls.ok() && rs.ok() && ls->has_value() && rs->has_value());
    EXPECT_EQ((*rs)->tool_call_count, (*ls)->tool_call_count);
    auto lk = local_->GetChildSessions(ctx_, id);
    auto rk = remote_->GetChildSessions(ctx_, id);
    ASSERT_TRUE(lk.ok() && rk.ok());
    // Children are compared by number here; their own fields are covered when the loop reaches
    // them, as AllIds includes them.
    EXPECT_EQ(rk->size(), lk->size());
  }
  EXPECT_GT(calls, 100);
}

TEST_F(StoreCorpusTest, PerSessionReportsAgree) {
  // Totals over all sessions, taken from the index's answers. The floors at the end keep the case
  // from passing on reports that are equal only because they are empty.
  int64_t bucketed = 0, timed = 0, with_tokens = 0, output = 0;
  std::set<std::string> agents_with_tokens;
  for (const std::string& id : AllIds()) {
    SCOPED_TRACE(id);
    // Both calls name the same report and differ only in the store, so the remote answer comes
    // from the PostgreSQL version of it.
    auto la = reports::Run(reports::kSessionActivity, *local_, ctx_, id);
    auto ra = reports::Run(reports::kSessionActivity, *remote_, ctx_, id);
    ASSERT_TRUE(la.ok() && ra.ok() && la->has_value() && ra->has_value()) << ra.status().message();
    EXPECT_EQ((*ra)->total_messages, (*la)->total_messages);
    EXPECT_EQ((*ra)->interval_seconds, (*la)->interval_seconds);
    // An ASSERT, as the loop pairs the buckets by index.
    ASSERT_EQ((*ra)->buckets.size(), (*la)->buckets.size());
    for (size_t i = 0; i < (*la)->buckets.size(); ++i) {
      const auto& l = (*la)->buckets[i];
      const auto& r = (*ra)->buckets[i];
      EXPECT_EQ(r.start_time, l.start_time);
      EXPECT_EQ(r.user_count, l.user_count);
      EXPECT_EQ(r.assistant_count, l.assistant_count);
      EXPECT_EQ(r.first_ordinal, l.first_ordinal);
    }
    bucketed += static_cast<int64_t>((*la)->buckets.size());

    auto lt = reports::Run(reports::kSessionTiming, *local_, ctx_, id);
    auto rt = reports::Run(reports::kSessionTiming, *remote_, ctx_, id);
    ASSERT_TRUE(lt.ok() && rt.ok() && lt->has_value() && rt->has_value()) << rt.status().message();
    EXPECT_EQ((*rt)->duration_ms, (*lt)->duration_ms);
    EXPECT_EQ((*rt)->turn_count, (*lt)->turn_count);
    EXPECT_EQ((*rt)->tool_call_count, (*lt)->tool_call_count);
    EXPECT_EQ((*rt)->measured_tool_call_count, (*lt)->measured_tool_call_count);
    EXPECT_EQ((*rt)->estimated_tool_call_count, (*lt)->estimated_tool_call_count);
    EXPECT_EQ((*rt)->tool_duration_ms, (*lt)->tool_duration_ms);
    EXPECT_EQ((*rt)->timing_quality, (*lt)->timing_quality);
    timed += (*lt)->tool_call_count;

    // Tokens as the index counts them: each model response once. The
    // remote store has no prices, so its cost stays unavailable.
    auto lu = reports::Run(reports::kSessionUsage, *local_, ctx_, id);
    auto ru = reports::Run(reports::kSessionUsage, *remote_, ctx_, id);
    ASSERT_TRUE(lu.ok() && ru.ok() && lu->has_value() && ru->has_value()) << ru.status().message();
    // The first star opens the result and the second the optional, both checked just above.
    const db::SessionUsage& l = **lu;
    const db::SessionUsage& r = **ru;
    EXPECT_EQ(r.input_tokens, l.input_tokens);
    EXPECT_EQ(r.output_tokens, l.output_tokens);
    EXPECT_EQ(r.cache_creation_input_tokens, l.cache_creation_input_tokens);
    EXPECT_EQ(r.cache_read_input_tokens, l.cache_read_input_tokens);
    EXPECT_EQ(r.total_tokens, l.total_tokens);
    EXPECT_EQ(r.total_output_tokens, l.total_output_tokens);
    EXPECT_EQ(r.peak_context_tokens, l.peak_context_tokens);
    EXPECT_EQ(r.has_token_data, l.has_token_data);
    EXPECT_EQ(r.models, l.models);
    EXPECT_EQ(r.cost_status, "unavailable");
    // A session without tokens still had its fields compared; it only does not count as evidence
    // that usage was found.
    if (l.total_tokens > 0) {
      ++with_tokens;
      agents_with_tokens.insert(l.agent);
    }
    output += l.output_tokens;
  }
  EXPECT_GT(bucketed, 10);
  EXPECT_GT(timed, 100);
  EXPECT_GT(with_tokens, 10);
  // Every agent whose records carry usage.
  EXPECT_EQ(agents_with_tokens, (std::set<std::string>{"amp", "claude", "codex", "cowork", "factory",
                                                       "gemini", "openclaw", "pi"}));
  EXPECT_GT(output, 100000);
}

// Every remote report against the index's own for the same filters. The
// two differ by design in one count: the remote activity and autonomy count
// user messages flagged as system among the user messages, the index does
// not; those counts are compared apart.
TEST_F(StoreCorpusTest, AnalyticsReportsAgree) {
  auto [roots, n] = All(*local_, {});
  ASSERT_GT(n, 10);
  // Start values beyond any real year: "9999" sorts after each day and "0000" before it. Days
  // written as YYYY-MM-DD sort as text in date order, so min and max on strings are enough.
  std::string first = "9999", last = "0000";
  for (const db::Session& s : roots) {
    // A session without a start time is dated by its creation.
    std::string day = Norm(s.started_at.value_or(s.created_at)).substr(0, 10);
    first = std::min(first, day);
    last = std::max(last, day);
  }
  // The day of the first listed root, used below for a range of a single day.
  const std::string busy_day =
      Norm(roots.front().started_at.value_or(roots.front().created_at)).substr(0, 10);
  // The zones make the stores agree on where a day begins: Kiritimati is 14 hours ahead of UTC,
  // Berlin and New York change their clocks, and 2025-12-01T21:45 UTC is already 2 December in
  // Sydney.
  const db::AnalyticsFilter filters[] = {
      {.from = first, .to = last},
      {.from = first, .to = last, .timezone = "Asia/Tokyo"},
      {.from = first, .to = last, .agent = "codex,claude", .timezone = "Pacific/Kiritimati"},
      {.from = first, .to = last, .timezone = "Europe/Berlin", .day_of_week = 2},
      {.from = first, .to = last, .timezone = "America/New_York", .hour = 14},
      {.from = first,
       .to = last,
       .min_user_messages = 2,
       .exclude_one_shot = true,
       .exclude_automated = true},
      {.from = first, .to = last, .project = roots.front().project},
      {.from = busy_day, .to = busy_day, .timezone = "Australia/Sydney"},
  };
  // Runs one report on the index and on the remote store, in that order, and returns both answers.
  // The casts give the generic lambda the same argument type twice, so each report goes through
  // the db::Store interface.
  auto both = [&](auto report) {
    auto l = report(static_cast<db::Store&>(*local_));
    auto r = report(static_cast<db::Store&>(*remote_));
    // EXPECT rather than ASSERT, because the lambda returns a value and ASSERT only works in
    // functions that return void.
    EXPECT_TRUE(l.ok()) << l.status().message();
    EXPECT_TRUE(r.ok()) << r.status().message();
    return std::make_pair(std::move(l).value(), std::move(r).value());
  };
  int nonempty = 0;
  for (const db::AnalyticsFilter& f : filters) {
    // Labels the failures with the filter that caused them; -1 stands for a weekday or hour that
    // is not set.
    const std::string what = fmt::format("{}..{} tz={} agent={} dow={} hour={}", f.from, f.to, f.timezone,
                                         f.agent, f.day_of_week.value_or(-1), f.hour.value_or(-1));
    auto [ls, rs] = both([&](db::Store& s) { return reports::Run(reports::kAnalyticsSummary, s, ctx_, f); });
    // Comparing the JSON covers every field that ToJson writes in one check, and a failure prints
    // both reports in full.
    EXPECT_EQ(db::ToJson(rs), db::ToJson(ls)) << what;
    if (ls.total_sessions > 0) ++nonempty;
    auto [lp, rp] = both([&](db::Store& s) { return reports::Run(reports::kAnalyticsProjects, s, ctx_, f); });
    // Equal totals may come in either order.
    for (auto* p : {&lp, &rp}) {
      // The swapped a and b sort by messages downwards and then by name upwards: 70 messages come
      // before 50, and at 50 each "api" comes before "web".
      std::stable_sort(p->projects.begin(), p->projects.end(), [](const auto& a, const auto& b) {
        return std::tie(b.messages, a.name) < std::tie(a.messages, b.name);
      });
    }
    EXPECT_EQ(db::ToJson(rp), db::ToJson(lp)) << what;
    for (const char* metric : {"messages", "sessions", "output_tokens"}) {
      auto [lh, rh] =
          both([&](db::Store& s) { return reports::Run(reports::kAnalyticsHeatmap, s, ctx_, f, metric); });
      EXPECT_EQ(db::ToJson(rh), db::ToJson(lh)) << what << " " << metric;
    }
    auto [lw, rw] =
        both([&](db::Store& s) { return reports::Run(reports::kAnalyticsHourOfWeek, s, ctx_, f); });
    EXPECT_EQ(db::ToJson(rw), db::ToJson(lw)) << what;
    for (const char* gran : {"day", "week", "month"}) {
      auto [la, ra] =
          both([&](db::Store& s) { return reports::Run(reports::kAnalyticsActivity, s, ctx_, f, gran); });
      ASSERT_EQ(ra.series.size(), la.series.size()) << what;
      for (size_t i = 0; i < la.series.size(); ++i) {
        // The remote count also includes user messages flagged as system, so it may be higher but
        // never lower. This has to be checked before the next line sets both counts to zero, which
        // lets the JSON comparison cover all the rest.
        EXPECT_GE(ra.series[i].user_messages, la.series[i].user_messages) << what;
        ra.series[i].user_messages = la.series[i].user_messages = 0;
      }
      EXPECT_EQ(db::ToJson(ra), db::ToJson(la)) << what << " " << gran;
    }
    auto [lsh, rsh] =
        both([&](db::Store& s) { return reports::Run(reports::kAnalyticsSessionShape, s, ctx_, f); });
    // A different count of user messages can move a session from one autonomy group to another, so
    // no simple bound holds for a single group. The distribution is emptied on both sides and only
    // the rest of the shape is compared.
    lsh.autonomy_distribution.clear();
    rsh.autonomy_distribution.clear();
    EXPECT_EQ(db::ToJson(rsh), db::ToJson(lsh)) << what;
    auto [lt, rt] = both([&](db::Store& s) { return reports::Run(reports::kAnalyticsTools, s, ctx_, f); });
    EXPECT_EQ(db::ToJson(rt), db::ToJson(lt)) << what;
    auto [lk, rk] = both([&](db::Store& s) { return reports::Run(reports::kAnalyticsSkills, s, ctx_, f); });
    EXPECT_EQ(db::ToJson(rk), db::ToJson(lk)) << what;
    auto [lg, rg] = both([&](db::Store& s) { return reports::Run(reports::kAnalyticsSignals, s, ctx_, f); });
    EXPECT_EQ(db::ToJson(rg), db::ToJson(lg)) << what;
    auto [lv, rv] = both([&](db::Store& s) { return reports::Run(reports::kAnalyticsVelocity, s, ctx_, f); });
    EXPECT_EQ(db::ToJson(rv), db::ToJson(lv)) << what;
    // The ranking is compared once for each metric, including the order of the sessions in it.
    for (const char* metric : {"messages", "duration", "output_tokens"}) {
      auto [lx, rx] = both(
          [&](db::Store& s) { return reports::Run(reports::kAnalyticsTopSessions, s, ctx_, f, metric); });
      EXPECT_EQ(db::ToJson(rx), db::ToJson(lx)) << what << " " << metric;
    }
  }
  // Two of the eight filters may match nothing, such as the narrow weekday or hour ones; if more
  // do, equal reports prove too little.
  EXPECT_GE(nonempty, 6) << "too few filters admitted a session to compare anything";
}

TEST_F(StoreCorpusTest, ContentSearchAgreesInBothModes) {
  struct Case {
    db::ContentSearchFilter filter;
  };
  // The first three cases use the default mode and the last three regular expressions, so both
  // ways of matching are held against the index. "(?i)" asks for any letter case inside the
  // pattern itself, and the last case starts from a cursor, so a continued page is compared too.
  const db::ContentSearchFilter cases[] = {
      {.pattern = "error"},
      {.pattern = "README", .include_children = true, .include_automated = true, .include_one_shot = true},
      {.pattern = "def ", .sources = {"messages", "tool_input", "tool_result"}, .limit = 500},
      {.pattern = "import [a-z]+", .mode = "regex", .limit = 500},
      {.pattern = "(?i)todo", .mode = "regex", .include_children = true, .include_one_shot = true},
      {.pattern = "[0-9]{4}-[0-9]{2}", .mode = "regex", .sources = {"messages"}, .limit = 20, .cursor = 20},
  };
  for (const db::ContentSearchFilter& f : cases) {
    SCOPED_TRACE(f.pattern);
    auto want = local_->SearchContent(ctx_, f);
    auto got = remote_->SearchContent(ctx_, f);
    ASSERT_TRUE(want.ok() && got.ok()) << got.status().message();
    // Equal cursors mean that both stores agree on whether more matches follow and on where the
    // next page starts.
    EXPECT_EQ(got->next_cursor, want->next_cursor);
    ASSERT_EQ(got->matches.size(), want->matches.size());
    for (size_t i = 0; i < want->matches.size(); ++i) {
      const auto& w = want->matches[i];
      const auto& g = got->matches[i];
      // Session, ordinal, location and tool are joined into one text, so a failure shows the whole
      // place of the match at once.
      EXPECT_EQ(g.session_id + ":" + std::to_string(g.ordinal) + ":" + g.location + ":" + g.tool_name,
                w.session_id + ":" + std::to_string(w.ordinal) + ":" + w.location + ":" + w.tool_name)
          << i;
      // The snippet is compared exactly, so both stores must cut the same text around a match.
      EXPECT_EQ(g.snippet, w.snippet) << i;
      EXPECT_EQ(Norm(g.timestamp), Norm(w.timestamp)) << i;
    }
  }
}

// The index ranks by its full-text index and the remote store by substring,
// so the sessions the remote search must find are worked out from the
// index's rows: those with a counted message containing the text, and those
// whose name contains it.
TEST_F(StoreCorpusTest, MessageSearchFindsEverySessionWithTheText) {
  std::vector<std::string> ids;
  for (const auto& s : All(*local_, {.include_children = true}).first) ids.push_back(s.id);
  // "def main" has a space in it, so the substring must be found across two words.
  for (const std::string query : {"README", "test", "def main"}) {
    SCOPED_TRACE(query);
    std::set<std::string> want_msg, want_name;
    for (const std::string& id : ids) {
      auto msgs = local_->GetAllMessages(ctx_, id);
      ASSERT_TRUE(msgs.ok());
      for (const db::Message& m : *msgs) {
        // Leaves out what does not count as a message for the search: system messages, and user
        // messages that begin with a system prefix.
        if (m.is_system || (m.role == "user" && db::HasSystemPrefix(m.content))) continue;
        if (Lower(m.content).find(Lower(query)) != std::string::npos) want_msg.insert(id);
      }
      // A name is looked at only when no message matched and the session has messages at all, so a
      // session is never in both wanted sets.
      if (want_msg.count(id) == 0 && !msgs->empty()) {
        auto s = local_->GetSession(ctx_, id);
        // The line break keeps a match from running across the two texts: a name ending in "def "
        // followed by a message starting with "main" must not count as "def main".
        const std::string name = (*s)->display_name.value_or("") + "\n" + (*s)->first_message.value_or("");
        if (Lower(name).find(Lower(query)) != std::string::npos) want_name.insert(id);
      }
    }
    std::set<std::string> got_msg, got_name;
    int64_t cursor = 0;
    for (int guard = 0; guard < 100; ++guard) {
      auto page = remote_->Search(ctx_, {.query = query, .cursor = cursor, .limit = 25});
      ASSERT_TRUE(page.ok()) << page.status().message();
      for (const auto& r : page->results) {
        // A negative ordinal marks a match on the name, not on a message. The second part of
        // insert's result is false for an id already in the set, so a session repeated on the same
        // or a later page fails here.
        EXPECT_TRUE((r.ordinal < 0 ? got_name : got_msg).insert(r.session_id).second) << r.session_id;
        EXPECT_EQ(r.rank, 1.0);
      }
      // A next cursor of 0 marks the last page; the guard stops the loop after 100 pages in any
      // case.
      if (page->next_cursor == 0) break;
      cursor = page->next_cursor;
    }
    // Without at least one expected session, the equality below could hold between two empty sets.
    EXPECT_FALSE(want_msg.empty());
    EXPECT_EQ(got_msg, want_msg);
    // A name match is only one when its session has a counted message.
    for (const std::string& id : got_name) EXPECT_TRUE(want_name.count(id)) << id;
  }
}

}  // namespace
}  // namespace tarnwick::postgres
