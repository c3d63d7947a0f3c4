/*
 * Exercises the task functions of the db layer (insert, get, patch, upsert by dedupe key, list and
 * delete) on a database that the DBTest base supplies. The fixture's helpers turn results into
 * plain values and record a test failure on an error, so the tests can compare fields directly.
 * Several tests also read the table with raw SQL on a separate connection, which checks what was
 * stored apart from the functions under test. The table-driven tests print a case's name when it
 * fails.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/db/tasks.h"

namespace tarnwick::db {
namespace {

using testing::DBTest;
using testing::QueryInt;
using testing::QueryText;

// Fills just the three fields that an insert is checked for. The others keep Task's defaults, so a
// test sets only the columns it is about.
Task MakeTask(std::string kind, std::string status, std::string title) {
  Task t;
  t.kind = std::move(kind);
  t.status = std::move(status);
  t.title = std::move(title);
  return t;
}

base::Context Bg() { return base::Context::Background(); }

class TaskLedgerTest : public DBTest {
 protected:
  // Gives -1 after a failed insert. The ASSERT macros can't be used in a function that returns a
  // value, so the failure is recorded with EXPECT and the test goes on.
  int64_t Insert(const Task& t) {
    auto id = db::InsertTask(*db_, t);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : -1;
  }
  // GetTask's answer has two layers: a result that can fail, and inside it an optional that is
  // empty for an unknown id. Both are tested before `**t`, since dereferencing an empty one would
  // be undefined; an empty Task stands in otherwise.
  Task Get(int64_t id) {
    auto t = db::GetTask(*db_, Bg(), id);
    EXPECT_TRUE(t.ok() && t->has_value()) << id;
    return t.ok() && t->has_value() ? **t : Task{};
  }
  // Reduces a listing to its ids in the order returned, so one vector comparison checks which rows
  // matched, their order and the limit together.
  std::vector<int64_t> ListIDs(const TaskFilter& f) {
    auto got = db::ListTasks(*db_, Bg(), f);
    EXPECT_TRUE(got.ok()) << got.status().message();
    std::vector<int64_t> ids;
    if (got.ok()) {
      for (const auto& t : *got) ids.push_back(t.id);
    }
    return ids;
  }
};

// The refusals show the order of the checks: kind, then status, then title. A task that is wrong
// in all three reports its kind. Each refusal is checked twice, by its exact text and by the
// sentinel that Is() finds in the status although the text also quotes the offending value.
TEST_F(TaskLedgerTest, ValidationRefusesBeforeWriting) {
  struct Case {
    const char* name;
    Task task;
    std::string text;
    const base::Status* sentinel;
  };
  const std::vector<Case> cases = {
      {"kind is case sensitive", MakeTask("Insight", "running", "t"), R"(invalid task kind "Insight")",
       &kErrInvalidTaskKind},
      {"empty kind", MakeTask("", "running", "t"), R"(invalid task kind "")", &kErrInvalidTaskKind},
      {"kind checked before status", MakeTask("bogus", "bogus", ""), R"(invalid task kind "bogus")",
       &kErrInvalidTaskKind},
      {"status with two l", MakeTask("insight", "cancelled", "t"), R"(invalid task status "cancelled")",
       &kErrInvalidTaskStatus},
      {"pending is no task status", MakeTask("insight", "pending", "t"), R"(invalid task status "pending")",
       &kErrInvalidTaskStatus},
      {"blank title", MakeTask("insight", "running", "   "), "task title is required",
       &kErrTaskTitleRequired},
      {"tab and newline title", MakeTask("insight", "running", "\t\n"), "task title is required",
       &kErrTaskTitleRequired},
  };
  for (const Case& c : cases) {
    auto id = db::InsertTask(*db_, c.task);
    ASSERT_FALSE(id.ok()) << c.name;
    EXPECT_EQ(id.status().message(), c.text) << c.name;
    EXPECT_TRUE(id.status().Is(*c.sentinel)) << c.name;
  }
  // Counting on a separate connection shows that none of the refused inserts left a row behind.
  sql::Conn side = Side();
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM tasks"), 0);

  // A title with surrounding blanks is stored as given.
  int64_t id = Insert(MakeTask("insight", "running", "  spaced  "));
  EXPECT_EQ(Get(id).title, "  spaced  ");

  // A patch checks a present status and title the same way.
  TaskPatch bad_status;
  bad_status.status = "done";
  EXPECT_EQ(db::PatchTask(*db_, id, bad_status).message(), R"(invalid task status "done")");
  TaskPatch blank_title;
  blank_title.title = " ";
  EXPECT_TRUE(db::PatchTask(*db_, id, blank_title).Is(kErrTaskTitleRequired));
  EXPECT_EQ(Get(id).title, "  spaced  ");

  // The upsert asks for its dedupe key before anything else.
  Task no_key = MakeTask("bogus", "bogus", "");
  // This task is also wrong in kind, status and title, so getting the dedupe key error proves that
  // the key is looked at first.
  auto up = db::UpsertTaskByDedupeKey(*db_, no_key, {});
  EXPECT_EQ(up.status().message(), "dedupe_key is required");
  EXPECT_TRUE(up.status().Is(kErrDedupeKeyRequired));
  // An empty key counts as missing, just like an unset one. With "k" in place, the next check to
  // fail is the kind, as it is for an insert.
  no_key.dedupe_key = "";
  EXPECT_TRUE(db::UpsertTaskByDedupeKey(*db_, no_key, {}).status().Is(kErrDedupeKeyRequired));
  no_key.dedupe_key = "k";
  EXPECT_TRUE(db::UpsertTaskByDedupeKey(*db_, no_key, {}).status().Is(kErrInvalidTaskKind));
  Task good = MakeTask("insight", "running", "t");
  good.dedupe_key = "k";
  // The patch is checked even though no row has the key "k" yet and an insert would not use it.
  // The single row counted below is the "spaced" task, so the bad patch also kept the good task
  // from being stored.
  TaskPatch patch_bad;
  patch_bad.status = "x";
  EXPECT_TRUE(db::UpsertTaskByDedupeKey(*db_, good, patch_bad).status().Is(kErrInvalidTaskStatus));
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM tasks"), 1);
}

// Each text column gets a value of its own, so two values bound in the wrong order would show up
// as a mismatch when the row is read back.
TEST_F(TaskLedgerTest, InsertStoresEveryColumnAndStampsCreatedAt) {
  Task t = MakeTask("context_analysis", "failed", "Analyse");
  t.project = "proj";
  t.agent = "claude";
  t.model = "m";
  t.params_json = R"({"a":1})";
  t.summary_json = "{}";
  t.result_json = R"({"r":true})";
  t.ref_id = "s1";
  t.dedupe_key = "d";
  t.error = "boom";
  // Nine fraction digits here and none in the end time: both must come back character for
  // character, so given timestamps are not brought into a common form.
  t.started_at = "2026-01-02T03:04:05.123456789Z";
  t.completed_at = "2026-01-02T03:04:06Z";
  int64_t id = Insert(t);
  Task got = Get(id);
  t.id = id;
  t.created_at = got.created_at;
  EXPECT_EQ(got.kind, t.kind);
  EXPECT_EQ(got.project, t.project);
  EXPECT_EQ(got.agent, t.agent);
  EXPECT_EQ(got.model, t.model);
  EXPECT_EQ(got.params_json, t.params_json);
  EXPECT_EQ(got.summary_json, t.summary_json);
  EXPECT_EQ(got.result_json, t.result_json);
  EXPECT_EQ(got.ref_id, t.ref_id);
  EXPECT_EQ(got.dedupe_key, t.dedupe_key);
  EXPECT_EQ(got.error, t.error);
  EXPECT_EQ(got.started_at, t.started_at);
  EXPECT_EQ(got.completed_at, t.completed_at);
  // The database's clock: 2026-01-02T03:04:05.123Z has 24 characters.
  EXPECT_EQ(got.created_at.size(), 24u) << got.created_at;
  EXPECT_EQ(got.created_at.back(), 'Z');

  // A given created_at is kept; absent optionals stay NULL.
  Task plain = MakeTask("insight", "running", "p");
  plain.created_at = "2020-01-01T00:00:00Z";
  Task back = Get(Insert(plain));
  EXPECT_EQ(back.created_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(back.project, std::nullopt);
  EXPECT_EQ(back.result_json, std::nullopt);

  // A dedupe key is unique within its kind only.
  Task dup = MakeTask("context_analysis", "running", "again");
  dup.dedupe_key = "d";
  auto refused = db::InsertTask(*db_, dup);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; what SQLite adds
  // after the prefix is left open.
  EXPECT_EQ(refused.status().message().rfind("inserting task: UNIQUE constraint failed", 0), 0u)
      << refused.status().message();
  dup.kind = "agent_session";
  EXPECT_TRUE(db::InsertTask(*db_, dup).ok());
}

TEST_F(TaskLedgerTest, PatchSetsLeavesAndClears) {
  // A finished task with an error, a model and an end time, so the cases have old values to
  // overwrite, clear or leave.
  Task base = MakeTask("agent_session", "succeeded", "Title");
  base.project = "p";
  base.error = "old error";
  base.model = "m1";
  base.completed_at = "C";

  struct Case {
    const char* name;
    TaskPatch patch;
    std::string column;
    // An empty optional means the column must be NULL, which is different from the empty text that
    // one of the cases expects.
    std::optional<std::string> want;
  };
  TaskPatch clear_error;
  // A nullable column takes a flag beside its value, because a patch must tell "write NULL" (set,
  // no value) from "leave it alone" (not set), and a bare optional can't say both. status and
  // title are assigned a plain value instead.
  clear_error.error = {.set = true, .value = std::nullopt};
  TaskPatch set_error;
  set_error.error = {.set = true, .value = "new"};
  TaskPatch leave_error;
  leave_error.model = {.set = true, .value = "m2"};
  TaskPatch empty_text;
  empty_text.project = {.set = true, .value = ""};
  TaskPatch back_to_running;
  back_to_running.status = "running";
  back_to_running.completed_at = {.set = true, .value = std::nullopt};
  TaskPatch rename;
  rename.title = "Renamed";
  const std::vector<Case> cases = {
      {"set without value writes NULL", clear_error, "error", std::nullopt},
      {"set with value writes it", set_error, "error", "new"},
      {"unset keeps the old text", leave_error, "error", "old error"},
      {"the other field of that patch", leave_error, "model", "m2"},
      {"an empty text stays empty", empty_text, "project", ""},
      {"a finished task may run again", back_to_running, "status", "running"},
      {"and loses its end", back_to_running, "completed_at", std::nullopt},
      {"title replaced", rename, "title", "Renamed"},
      {"status untouched by a rename", rename, "status", "succeeded"},
  };
  sql::Conn side = Side();
  for (const Case& c : cases) {
    // A new row for each case, so that no patch meets what an earlier case wrote.
    int64_t id = Insert(base);
    base::Status st = db::PatchTask(*db_, id, c.patch);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
    // A column name can't be a bound parameter, so it is joined into the SQL text; the id is
    // bound.
    EXPECT_EQ(QueryText(side, "SELECT " + c.column + " FROM tasks WHERE id = ?", {id}), c.want) << c.name;
  }

  // Nothing set, or an id that doesn't exist: success, nothing changes.
  const int64_t before = QueryInt(side, "SELECT total_changes()");
  EXPECT_TRUE(db::PatchTask(*db_, 424242, TaskPatch{}).ok());
  EXPECT_TRUE(db::PatchTask(*db_, 424242, set_error).ok());
  // The one row is that of the "set with value" case. Had the patch of id 424242 created a row,
  // there would be two.
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM tasks WHERE error = 'new'"), 1);
  EXPECT_EQ(QueryInt(side, "SELECT total_changes()"), before);
}

// Follows one task through two reports with the same key. The patch is passed both times but takes
// effect only the second time, when the task argument merely finds the row: its changed title and
// project are dropped.
TEST_F(TaskLedgerTest, SecondUpsertAppliesOnlyItsPatch) {
  Task first = MakeTask("agent_session", "running", "First title");
  first.project = "proj";
  first.agent = "claude";
  first.ref_id = "s1";
  first.dedupe_key = "agent_session:s1";
  first.started_at = "S1";
  TaskPatch patch;
  patch.status = "succeeded";
  patch.completed_at = {.set = true, .value = "C2"};

  auto a = db::UpsertTaskByDedupeKey(*db_, first, patch);
  ASSERT_TRUE(a.ok()) << a.status().message();
  Task stored = Get(*a);
  EXPECT_EQ(stored.status, "running");  // a first report inserts the task, not the patch
  EXPECT_EQ(stored.completed_at, std::nullopt);

  Task second = first;
  second.title = "Second title";
  second.project = "other";
  auto b = db::UpsertTaskByDedupeKey(*db_, second, patch);
  ASSERT_TRUE(b.ok()) << b.status().message();
  // Equal ids show that the second call found the first one's row and did not add another.
  EXPECT_EQ(*b, *a);
  stored = Get(*a);
  EXPECT_EQ(stored.status, "succeeded");
  EXPECT_EQ(stored.completed_at, "C2");
  EXPECT_EQ(stored.title, "First title");
  EXPECT_EQ(stored.project, "proj");
  EXPECT_EQ(stored.agent, "claude");
  EXPECT_EQ(stored.started_at, "S1");

  // The same key under another kind is another task.
  Task other_kind = first;
  other_kind.kind = "permissions_scan";
  auto c = db::UpsertTaskByDedupeKey(*db_, other_kind, patch);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(*c, *a);
}

// Eight threads upsert the same key at once. Whichever inserts first, the other seven must find
// its row and return its id. If lookup and insert were not one step, two threads could both miss
// the row, and the later insert would then fail on the unique key.
TEST_F(TaskLedgerTest, ConcurrentUpsertsOfOneKeyMakeOneTask) {
  Task t = MakeTask("agent_session", "running", "t");
  t.dedupe_key = "agent_session:race";
  TaskPatch patch;
  patch.status = "succeeded";
  std::vector<std::thread> threads;
  // Sized before the threads start: the vector never reallocates and each thread writes only its
  // own element, so no lock is needed.
  std::vector<int64_t> ids(8, 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    // `i` is captured by value because the loop keeps changing it while the threads run. The rest
    // is captured by reference, which works because the threads are joined before these locals go
    // away.
    threads.emplace_back([&, i] {
      auto id = db::UpsertTaskByDedupeKey(*db_, t, patch);
      ids[i] = id.ok() ? *id : -1;
    });
  }
  for (auto& th : threads) th.join();
  // Equal ids would also result if all calls had failed with -1; the row count of 1 below rules
  // that out.
  for (int64_t id : ids) EXPECT_EQ(id, ids[0]);
  sql::Conn side = Side();
  EXPECT_EQ(QueryInt(side, "SELECT COUNT(*) FROM tasks"), 1);
}

TEST_F(TaskLedgerTest, ListFiltersOrdersAndLimits) {
  // Fixes each row's creation time, so the expected order follows from the data and not from the
  // moment of the insert.
  auto at = [&](const char* kind, const char* status, const char* created,
                std::optional<std::string> project) {
    Task t = MakeTask(kind, status, "t");
    t.created_at = created;
    t.project = std::move(project);
    t.result_json = R"({"big":true})";
    return Insert(t);
  };
  int64_t a = at("insight", "succeeded", "2026-01-01T00:00:00.000Z", "p1");
  int64_t b = at("insight", "failed", "2026-01-03T00:00:00.000Z", std::nullopt);
  int64_t c = at("context_analysis", "succeeded", "2026-01-02T00:00:00.000Z", "p1");
  int64_t d = at("insight", "succeeded", "2026-01-02T00:00:00.000Z", "p2");  // same instant as c

  struct Case {
    const char* name;
    TaskFilter filter;
    std::vector<int64_t> want;
  };
  // Without a filter, b (January 3) comes first. c and d tie on January 2, and d, inserted later
  // and so with the higher id, goes before c; a (January 1) is last. The limit cuts after this
  // ordering, so a limit of 2 gives b and d.
  const std::vector<Case> cases = {
      {"all, newest first, higher id first on a tie", {}, {b, d, c, a}},
      {"kind", {.kind = "insight"}, {b, d, a}},
      {"kind and status", {.kind = "insight", .status = "succeeded"}, {d, a}},
      {"project", {.project = "p1"}, {c, a}},
      {"project matches exactly", {.project = "p"}, {}},
      {"limit 1", {.limit = 1}, {b}},
      {"limit 2", {.limit = 2}, {b, d}},
  };
  for (const Case& cs : cases) EXPECT_EQ(ListIDs(cs.filter), cs.want) << cs.name;

  // A filter's kind and status are checked like those of an insert, so a misspelt one is an error
  // and not an empty list.
  auto bad_kind = db::ListTasks(*db_, Bg(), {.kind = "Insight"});
  EXPECT_EQ(bad_kind.status().message(), R"(invalid task kind "Insight")");
  EXPECT_TRUE(bad_kind.status().Is(kErrInvalidTaskKind));
  auto bad_status = db::ListTasks(*db_, Bg(), {.status = "cancelled"});
  EXPECT_EQ(bad_status.status().message(), R"(invalid task status "cancelled")");
  EXPECT_TRUE(bad_status.status().Is(kErrInvalidTaskStatus));

  // Limits outside 1..500 mean 500.
  for (int i = 0; i < 500; ++i) at("permissions_scan", "succeeded", "2025-01-01T00:00:00.000Z", std::nullopt);
  // The table now holds 504 rows, the four above and these 500, which is more than the cap.
  // Exactly 500 therefore shows both that the cap applies and that 0 or -1 is neither raised to 1
  // nor taken as "no limit".
  for (int64_t limit : {int64_t{0}, int64_t{-1}, int64_t{501}, int64_t{1} << 40}) {
    EXPECT_EQ(ListIDs({.limit = limit}).size(), 500u) << limit;
  }
  EXPECT_EQ(ListIDs({.limit = 500}).size(), 500u);
  EXPECT_EQ(ListIDs({.limit = 499}).size(), 499u);
}

// Absence is not an error: an unknown id gives an ok result with an empty optional, and deleting
// it succeeds, so a delete can be repeated.
TEST_F(TaskLedgerTest, MissingTasksAreAbsentAndDeleteSucceeds) {
  auto got = db::GetTask(*db_, Bg(), 99);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(db::DeleteTask(*db_, 99).ok());

  int64_t id = Insert(MakeTask("insight", "running", "t"));
  EXPECT_TRUE(db::DeleteTask(*db_, id).ok());
  got = db::GetTask(*db_, Bg(), id);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());

  // A cancelled caller's read ends with its context's error.
  auto [ctx, cancel] = base::WithCancel(Bg());
  // Cancelled before the call is made, so the outcome doesn't depend on timing.
  cancel();
  EXPECT_FALSE(db::ListTasks(*db_, ctx, {}).ok());
}

}  // namespace
}  // namespace tarnwick::db
