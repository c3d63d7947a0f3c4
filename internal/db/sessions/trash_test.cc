/*
 * Runs the trash, rename, deletion and prune operations on the fixture's database, then checks
 * their results through the DB's own readers and through direct SQL on a side connection. The
 * state table drives single sessions through sequences of operations and compares visibility and
 * deletion records after each step. Separate tests cover deletion times, display names, batch
 * boundaries and prune filters. Stars, pins and insights are exercised on the same fixture,
 * including how stars and pins treat a trashed session.
 */
#include <gtest/gtest.h>

#include "internal/db/db_test_util.h"
#include "internal/db/ledger/insights.h"
#include "internal/db/sessions/stars_pins.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;
using testing::QueryInt;

class TrashTest : public DBTest {
 protected:
  // Adds the matches from both tables, so 0 means nothing was recorded and 2 means both were
  // written. A 1 would show that a deletion reached only one of them.
  int64_t Excluded(const std::string& id) {
    sql::Conn side = Side();
    return QueryInt(side, "SELECT COUNT(*) FROM excluded_sessions WHERE id = ?", {id}) +
           QueryInt(side, "SELECT COUNT(*) FROM pg_deletion_queue WHERE session_id = ?", {id});
  }
  // GetSession does not return trashed sessions, so this turns false as soon as a session is
  // trashed.
  bool Live(const std::string& id) {
    auto s = db_->GetSession(base::Context::Background(), id);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() && s->has_value();
  }
  // GetSessionFull also returns trashed rows, so this turns false only after a permanent deletion.
  // Live false with Exists true therefore means "in the trash".
  bool Exists(const std::string& id) {
    auto s = db_->GetSessionFull(base::Context::Background(), id);
    EXPECT_TRUE(s.ok());
    return s.ok() && s->has_value();
  }
};

// Walks the live -> trashed -> live / gone transitions.
TEST_F(TrashTest, StateTable) {
  enum Op { kTrash, kRestore, kDeleteIfTrashed, kEmpty, kDelete };
  struct Step {
    Op op;
    // Ignored for kTrash and kDelete, whose calls return only a status; the 0 in those steps is a
    // filler.
    int64_t want_count;  // for the counting operations
    bool live, exists;
    int64_t excluded;  // rows in excluded_sessions + pg_deletion_queue
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"restore a live session", {{kRestore, 0, true, true, 0}}},
      {"trash twice then restore", {{kTrash, 0, false, true, 0}, {kTrash, 0, false, true, 0}, {kRestore, 1, true, true, 0}}},
      {"delete a live session only when trashed", {{kDeleteIfTrashed, 0, true, true, 0}}},
      {"trash then delete", {{kTrash, 0, false, true, 0}, {kDeleteIfTrashed, 1, false, false, 2}}},
      {"trash then empty", {{kTrash, 0, false, true, 0}, {kEmpty, 1, false, false, 2}}},
      {"empty leaves live sessions", {{kEmpty, 0, true, true, 0}}},
      {"delete outright", {{kDelete, 0, false, false, 2}}},
  };
  // Ids follow the position in the table, so "trash then delete" gets s3, the id used after the
  // loop; reordering the cases would change that. All cases share one database, and EmptyTrash
  // counts every trashed row, so a case must not leave its session in the trash for a later kEmpty
  // step.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "s" + std::to_string(n++);
    Upsert(MakeSession(id));
    for (const Step& st : c.steps) {
      switch (st.op) {
        case kTrash:
          ASSERT_TRUE(db_->SoftDeleteSession(id).ok());
          break;
        case kRestore: {
          auto r = db_->RestoreSession(id);
          ASSERT_TRUE(r.ok());
          EXPECT_EQ(*r, st.want_count);
          break;
        }
        case kDeleteIfTrashed: {
          auto r = db_->DeleteSessionIfTrashed(id);
          ASSERT_TRUE(r.ok()) << r.status().message();
          EXPECT_EQ(*r, st.want_count);
          break;
        }
        case kEmpty: {
          auto r = db_->EmptyTrash();
          ASSERT_TRUE(r.ok()) << r.status().message();
          EXPECT_EQ(*r, st.want_count);
          break;
        }
        case kDelete:
          ASSERT_TRUE(db_->DeleteSession(id).ok());
          break;
      }
      // Checked after every step rather than at the end, so intermediate states are covered too.
      EXPECT_EQ(Live(id), st.live);
      EXPECT_EQ(Exists(id), st.exists);
      EXPECT_EQ(Excluded(id), st.excluded);
    }
  }
  // A gone id is refused by the next sync.
  base::Status st = db_->UpsertSession(MakeSession("s3"));
  // The permanent deletion of s3 put it in excluded_sessions, which makes a later upsert of the
  // same id fail with this status.
  EXPECT_TRUE(st.Is(kErrSessionExcluded)) << st.message();
}

TEST_F(TrashTest, SoftDeleteKeepsFirstTimeAndListsTrash) {
  Upsert(MakeSession("a"));
  ASSERT_TRUE(db_->SoftDeleteSession("a").ok());
  auto first = db_->ListTrashedSessions(base::Context::Background());
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  std::string when = first->front().deleted_at.value_or("");
  EXPECT_FALSE(when.empty());
  // The second call must succeed without touching the row, so the time read below has to equal the
  // first one.
  ASSERT_TRUE(db_->SoftDeleteSession("a").ok());
  auto again = db_->ListTrashedSessions(base::Context::Background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->front().deleted_at.value_or(""), when);
}

TEST_F(TrashTest, RenameAndParserMarker) {
  Upsert(MakeSession("a"));
  ASSERT_TRUE(db_->RefreshParserDisplayName("a", "parser title", false).ok());
  ASSERT_TRUE(db_->SoftDeleteSession("a").ok());
  // Succeeds although the session is trashed: the name update matches no row, while the parser's
  // entry is removed all the same.
  ASSERT_TRUE(db_->RenameSession("a", std::string("mine")).ok());
  sql::Conn side = Side();
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM parser_display_names WHERE session_id = 'a'"), 0);
  auto full = db_->GetSessionFull(base::Context::Background(), "a");
  ASSERT_TRUE(full.ok());
  EXPECT_NE((*full)->display_name.value_or(""), "mine");  // trashed: name unchanged
  // The rename takes effect only on a live session, so the session is restored before trying
  // again.
  ASSERT_EQ(db_->RestoreSession("a").value(), 1);
  ASSERT_TRUE(db_->RenameSession("a", std::string("mine")).ok());
  EXPECT_EQ(db_->GetSession(base::Context::Background(), "a").value()->display_name.value_or(""), "mine");
  // A nullopt name is stored as NULL, which reads back as no display name rather than an empty
  // one.
  ASSERT_TRUE(db_->RenameSession("a", std::nullopt).ok());
  EXPECT_FALSE(db_->GetSession(base::Context::Background(), "a").value()->display_name.has_value());
}

TEST_F(TrashTest, DeleteSessionsInBatches) {
  std::vector<std::string> ids;
  // With batches of 500, 1001 ids take two full batches and a last one holding a single id.
  for (int i = 0; i < 1001; ++i) ids.push_back("x" + std::to_string(i));
  // Only every tenth id exists.
  ASSERT_TRUE(db_->Update([&](sql::Tx& tx) {
                   // Creates x0, x10 and so on up to x1000, which is 101 rows: 50 in the first
                   // batch, 50 in the second and x1000 alone in the third. Losing the short last
                   // batch would give 100.
                   for (int i = 0; i < 1001; i += 10) {
                     TW_RETURN_IF_ERROR(tx.Exec("INSERT INTO sessions (id, project, message_count) VALUES (?, 'p', 1)",
                                                {ids[i]}));
                   }
                   return base::Status::OK();
                 })
                  .ok());
  auto n = db_->DeleteSessions(ids);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 101);
  sql::Conn side = Side();
  // 101 and not 1001: ids without a session row must leave no record in either table.
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM excluded_sessions"), 101);
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM pg_deletion_queue"), 101);
  EXPECT_EQ(db_->DeleteSessions({}).value(), 0);
}

TEST_F(TrashTest, PruneCandidates) {
  Session a = MakeSession("a");
  a.project = "my_proj";
  a.first_message = "fix the bug";
  a.ended_at = "2025-01-01T00:00:00Z";
  Session b = MakeSession("b");
  b.project = "myXproj";
  b.ended_at = "2026-01-01T00:00:00Z";
  Session child = MakeSession("child");
  // Makes b a parent, which keeps it out of every result below whatever the filter says.
  child.parent_session_id = "b";
  child.project = "zzz";
  for (const Session& s : {a, b, child}) Upsert(s);
  Message sys = MakeMessage("a", 0, "hello");
  // System messages do not count as user messages, so a stays at zero for the max_messages case
  // although it has messages.
  sys.is_system = true;
  ASSERT_TRUE(db_->InsertMessages({sys, MakeMessage("a", 1, "answer")}).ok());
  ASSERT_TRUE(db_->InsertMessages({MakeMessage("b", 0, "real user")}).ok());

  // Reduces the result to ids in returned order, so the cases check the sorting as well as the
  // selection. With max_messages 0, child comes before a because its last activity is later.
  auto ids = [&](const PruneFilter& f) {
    auto r = db_->FindPruneCandidates(f);
    EXPECT_TRUE(r.ok()) << r.status().message();
    std::vector<std::string> out;
    if (r.ok()) {
      for (auto& s : *r) out.push_back(s.id);
    }
    return out;
  };
  struct Case {
    std::string name;
    PruneFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"underscore literal", {.project = "y_p"}, {"a"}},
      {"no real user messages", {.max_messages = 0}, {"child", "a"}},
      {"before", {.before = "2025-06-01"}, {"a"}},
      {"first message prefix", {.first_message = "FIX"}, {"a"}},
      {"parent never a candidate", {.project = "proj"}, {"a"}},
  };
  // The project filter "proj" fits both "my_proj" and "myXproj", yet only a is expected, since b
  // has a child. "FIX" finds "fix the bug" because the prefix match ignores case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.filter), c.want);
  }
  // A filter with nothing set is refused, so it can never mean "every session".
  auto none = db_->FindPruneCandidates({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "at least one filter is required");
  auto withfile = db_->FindPruneCandidates({.before = "2025-06-01"});
  ASSERT_TRUE(withfile.ok());
  // The path comes from the columns added after the common session list, so this also guards the
  // fixed index used to read it.
  EXPECT_EQ(withfile->front().file_path.value_or(""), "/src/a.jsonl");
}

TEST_F(TrashTest, StarsAndPins) {
  Upsert(MakeSession("a"));
  Upsert(MakeSession("b"));
  ASSERT_TRUE(db_->InsertMessages({MakeMessage("a", 0, "one"), MakeMessage("b", 0, "two")}).ok());
  // Starring an unknown session gives false without an error, while starring a twice gives true
  // both times.
  EXPECT_FALSE(db_->StarSession("nope").value());
  EXPECT_TRUE(db_->StarSession("a").value());
  EXPECT_TRUE(db_->StarSession("a").value());
  ASSERT_TRUE(db_->SoftDeleteSession("b").ok());
  // A trashed session can still be starred.
  EXPECT_TRUE(db_->StarSession("b").value());
  ASSERT_TRUE(db_->UnstarSession("zzz").ok());
  ASSERT_TRUE(db_->UnstarSession("b").ok());
  // The unknown id "ghost" is skipped without failing the call. The list then holds a and b, so
  // stars on trashed sessions are listed too.
  ASSERT_TRUE(db_->BulkStarSessions({"b", "ghost"}).ok());
  auto starred = db_->ListStarredSessionIDs(base::Context::Background());
  ASSERT_TRUE(starred.ok());
  EXPECT_EQ(starred->size(), 2u);

  sql::Conn side = Side();
  // Each session has exactly one message, so the query yields that message's row id.
  int64_t ma = QueryInt(side, "SELECT id FROM messages WHERE session_id = 'a'");
  int64_t mb = QueryInt(side, "SELECT id FROM messages WHERE session_id = 'b'");
  // mb belongs to session b, so pinning it under a is refused with id 0 rather than an error.
  EXPECT_EQ(db_->PinMessage("a", mb, std::nullopt).value(), 0);
  int64_t pin = db_->PinMessage("a", ma, std::string("note")).value();
  EXPECT_GT(pin, 0);
  // Pinning the same message again keeps the pin's id and replaces its note.
  EXPECT_EQ(db_->PinMessage("a", ma, std::string("new")).value(), pin);
  auto one = db_->ListPinnedMessages(base::Context::Background(), "a");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().note.value_or(""), "new");
  // Listing one session's pins leaves the content unset; the listing across sessions below fills
  // in content and project.
  EXPECT_FALSE(one->front().content.has_value());
  // Pinning again without a note clears the stored one, which the listing across sessions
  // confirms.
  EXPECT_EQ(db_->PinMessage("a", ma, std::nullopt).value(), pin);
  EXPECT_EQ(db_->PinMessage("b", mb, std::nullopt).value() > 0, true);
  // An empty session id lists the pins of all sessions that are not in the trash.
  auto across = db_->ListPinnedMessages(base::Context::Background(), "");
  ASSERT_TRUE(across.ok());
  ASSERT_EQ(across->size(), 1u);  // b is in the trash
  EXPECT_FALSE(across->front().note.has_value());
  EXPECT_EQ(across->front().content.value_or(""), "one");
  EXPECT_EQ(across->front().session_project.value_or(""), "proj");
  EXPECT_EQ(GetPinnedMessageIDs(*db_, base::Context::Background(), "a").value(), std::set<int64_t>{ma});
  ASSERT_TRUE(db_->UnpinMessage("a", ma).ok());
  // Removing a pin that is already gone succeeds.
  ASSERT_TRUE(db_->UnpinMessage("a", ma).ok());
}

TEST_F(TrashTest, Insights) {
  // The id and created_at given here must be ignored on insert; 99 and "bogus" are chosen so that
  // a copied value would show up.
  Insight in{.id = 99, .type = "summary", .date_from = "2026-01-01", .date_to = "2026-01-02", .agent = "claude",
             .content = "report", .created_at = "bogus"};
  int64_t global = db::InsertInsight(*db_, in).value();
  in.project = "p";
  int64_t proj = db::InsertInsight(*db_, in).value();
  in.project = "";
  in.type = "other";
  // The returned id is dropped; the first case below expects it to be proj + 1, as the next row
  // inserted.
  db::InsertInsight(*db_, in).value();
  EXPECT_NE(global, 99);
  auto got = db::GetInsight(*db_, base::Context::Background(), global);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_NE((*got)->created_at, "bogus");
  EXPECT_FALSE((*got)->project.has_value());
  struct {
    InsightFilter f;
    std::vector<int64_t> want;
  } cases[] = {
      {{}, {proj + 1, proj, global}},
      {{.project = "p", .global_only = true}, {global}},
      {{.type = "summary", .project = "p"}, {proj}},
  };
  for (const auto& c : cases) {
    auto list = db::ListInsights(*db_, base::Context::Background(), c.f);
    ASSERT_TRUE(list.ok());
    std::vector<int64_t> ids;
    for (auto& i : *list) ids.push_back(i.id);
    // Compares whole vectors, so order matters: the empty filter must give the newest insight
    // first.
    EXPECT_EQ(ids, c.want);
  }
  ASSERT_TRUE(db::DeleteInsight(*db_, global).ok());
  // Deleting an unknown id is not an error.
  ASSERT_TRUE(db::DeleteInsight(*db_, 12345).ok());
  EXPECT_FALSE(db::GetInsight(*db_, base::Context::Background(), global).value().has_value());
}

}  // namespace
}  // namespace tarnwick::db
