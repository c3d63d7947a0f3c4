// The task routes over a real index: lists, details, deletes and the two
// browser reports, their size limits, and the read-only answers.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/ledger/insights.h"
#include "internal/db/tasks.h"
#include "internal/server/api_test_fixture.h"
#include "internal/server/read_only_store_test_util.h"
#include "internal/server/task_record.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// Sets up rows in a test database, sends requests through the fixture, then compares either the
// reply's exact text or the stored row. Tests that need fixed timestamps, kinds or references
// insert straight into the ledger, while tests of the report rules create their rows by posting.
// The shared state is the fixture's database and its store pointer, and the read-only test
// redirects that pointer before its first request. Near the end the payload helpers are checked
// without a server, and the recording helpers are called directly on a store.
db::Task NewTask(std::string kind, std::string status, std::string created_at) {
  db::Task t;
  t.kind = std::move(kind);
  t.status = std::move(status);
  t.title = "t";
  t.created_at = std::move(created_at);
  return t;
}

class TaskRoutesTest : public ApiTest {
 protected:
  // A failed insert marks the test as failed but does not stop it; the -1 returned then avoids
  // reading a value out of a failed result.
  int64_t Insert(const db::Task& t) {
    auto id = db::InsertTask(*db_, t);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : -1;
  }
  // Reads the row without going through the routes, so the JSON columns come back as the stored
  // text rather than as decoded objects. A missing row fails the test and yields an empty task,
  // which keeps the caller from dereferencing nothing.
  db::Task Stored(int64_t id) {
    auto t = db::GetTask(*db_, base::Context::Background(), id);
    EXPECT_TRUE(t.ok() && t->has_value()) << id;
    return t.ok() && t->has_value() ? **t : db::Task{};
  }
  // Callers pass nested braces: the JSON library turns a list of pairs whose first items are
  // strings into an object, so {{"status", "running"}, {"file_path", "f"}} is sent as an object
  // with two keys.
  Reply Post(const std::string& target, const json& body) { return Call("POST", target, body.dump()); }
  // A failed listing gives -1, which cannot be mistaken for the 0 of an empty table.
  int64_t CountTasks() {
    auto all = db::ListTasks(*db_, base::Context::Background(), {});
    return all.ok() ? static_cast<int64_t>(all->size()) : -1;
  }
};

TEST_F(TaskRoutesTest, ListFiltersNewestFirstWithoutResults) {
  // The four rows are dated one day apart, from January 1 to January 4, so newest first has
  // exactly one right order: id, ic, ib, ia. Only this oldest row has a result and a project.
  db::Task a = NewTask("insight", "succeeded", "2026-01-01T00:00:00.000Z");
  a.result_json = R"({"big":1})";
  a.project = "p";
  int64_t ia = Insert(a);
  int64_t ib = Insert(NewTask("insight", "failed", "2026-01-02T00:00:00.000Z"));
  int64_t ic = Insert(NewTask("insight", "succeeded", "2026-01-03T00:00:00.000Z"));
  int64_t id = Insert(NewTask("context_analysis", "succeeded", "2026-01-04T00:00:00.000Z"));
  auto ids = [](const Reply& r) {
    std::vector<int64_t> out;
    const json body = r.json();  // kept: the loop must not run over a destroyed temporary
    for (const auto& t : body["tasks"]) out.push_back(t["id"].get<int64_t>());
    return out;
  };
  struct Case {
    std::string query;
    std::vector<int64_t> want;
  };
  // Filters combine, so kind and status together leave ic and ia but drop the failed ib. When a
  // parameter is repeated its first value counts: insight followed by context_analysis gives the
  // three insight rows and not id.
  const std::vector<Case> cases = {
      {"", {id, ic, ib, ia}},
      {"?kind=insight&status=succeeded", {ic, ia}},
      {"?project=p", {ia}},
      {"?limit=1", {id, ic, ib, ia}},  // no limit parameter
      {"?kind=insight&kind=context_analysis", {ic, ib, ia}},
  };
  for (const Case& c : cases) {
    Reply r = Get("/api/v1/tasks" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(ids(r), c.want) << c.query;
  }
  Reply all = Get("/api/v1/tasks");
  // Index 3 is the oldest row, the one stored with a result. Comparing the whole object proves
  // that result_json is left out and that unset columns add no keys. Both sides pass through the
  // JSON library, so the order of keys in the reply is not checked here.
  EXPECT_EQ(all.json()["tasks"][3].dump(),
            json::parse(R"({"id":)" + std::to_string(ia) +
                        R"(,"kind":"insight","status":"succeeded","title":"t","project":"p",)"
                        R"("created_at":"2026-01-01T00:00:00.000Z"})")
                .dump());

  Reply bad = Get("/api/v1/tasks?kind=bogus");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid task kind \\\"bogus\\\"\"}\n");
  // The ledger's spelling is "canceled", which the agent-session test below posts successfully;
  // the spelling with two l's is refused as an unknown status.
  EXPECT_EQ(Get("/api/v1/tasks?status=cancelled").status, 400);

  // With the table emptied the list must still be an array, so a client can loop over "tasks"
  // without a check for null.
  ASSERT_TRUE(db::DeleteTask(*db_, ia).ok() && db::DeleteTask(*db_, ib).ok() &&
              db::DeleteTask(*db_, ic).ok() && db::DeleteTask(*db_, id).ok());
  EXPECT_EQ(Get("/api/v1/tasks").body, "{\"tasks\":[]}\n");
}

TEST_F(TaskRoutesTest, DetailDecodesStoredJSONExactly) {
  db::Task t = NewTask("permissions_scan", "succeeded", "2026-01-01T00:00:00.000Z");
  t.params_json = R"({"b":1,"a":{"d":[2,"<&>"],"c":null}})";
  // Text that does not parse is not an error for the reader: the reply wraps it as {"raw":"not
  // json"}.
  t.summary_json = "not json";
  // 2^60 + 1 has no exact double.
  t.result_json = R"({"bytes":1152921504606846977,"ratio":1.50})";
  // An empty error is treated like an absent one, so the expected reply has no "error" key.
  t.error = "";
  t.started_at = "2026-01-01T00:00:01Z";
  int64_t id = Insert(t);
  Reply r = Get("/api/v1/tasks/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  // The body is compared as text because parsing it would hide what matters: 1.50 must keep its
  // trailing zero and 1152921504606846977 its last digit. Reading either through a double would
  // give 1.5 and 1152921504606846976.
  EXPECT_EQ(r.body,
            "{\"task\":{\"id\":" + std::to_string(id) +
                ",\"kind\":\"permissions_scan\",\"status\":\"succeeded\",\"title\":\"t\","
                "\"params_json\":{\"a\":{\"c\":null,\"d\":[2,\"\\u003c\\u0026\\u003e\"]},\"b\":1},"
                "\"summary_json\":{\"raw\":\"not json\"},"
                "\"result_json\":{\"bytes\":1152921504606846977,\"ratio\":1.50},"
                "\"created_at\":\"2026-01-01T00:00:00.000Z\",\"started_at\":\"2026-01-01T00:00:01Z\"}}\n");

  db::Task nulls = NewTask("permissions_scan", "running", "2026-01-01T00:00:00.000Z");
  // A stored JSON null and an empty string both count as no value, so their keys disappear from
  // the reply instead of being shown as null or wrapped as raw text.
  nulls.params_json = "null";
  nulls.summary_json = "";
  json item = Get("/api/v1/tasks/" + std::to_string(Insert(nulls))).json()["task"];
  EXPECT_FALSE(item.contains("params_json"));
  EXPECT_FALSE(item.contains("summary_json"));
}

TEST_F(TaskRoutesTest, DetailOfInsightTasksAndBadIDs) {
  db::Insight in;
  in.type = "daily";
  in.date_from = "2026-01-01";
  in.date_to = "2026-01-02";
  in.agent = "claude";
  in.content = "report";
  auto kept = db::InsertInsight(*db_, in);
  // The second insight exists only to be deleted, which gives a reference that is well formed but
  // no longer leads anywhere.
  auto gone = db::InsertInsight(*db_, in);
  ASSERT_TRUE(kept.ok() && gone.ok());
  ASSERT_TRUE(db::DeleteInsight(*db_, *gone).ok());
  // Stores a task with the given reference and returns its id as text, ready to be appended to the
  // route.
  auto with_ref = [&](const char* kind, std::string ref) {
    db::Task t = NewTask(kind, "succeeded", "2026-01-01T00:00:00.000Z");
    t.ref_id = std::move(ref);
    return std::to_string(Insert(t));
  };
  struct Case {
    std::string name, id;
    bool insight, missing_ref;
  };
  // A reference is followed only for tasks of kind insight. The last row holds the id of an
  // insight that does exist, yet its reply has neither key because its kind is context_analysis. A
  // task without a reference is not reported as missing one either.
  const std::vector<Case> cases = {
      {"insight present", with_ref("insight", std::to_string(*kept)), true, false},
      {"insight deleted", with_ref("insight", std::to_string(*gone)), false, true},
      {"ref not a number", with_ref("insight", "x"), false, true},
      {"no ref", std::to_string(Insert(NewTask("insight", "succeeded", "2026-01-01T00:00:00.000Z"))), false,
       false},
      {"another kind", with_ref("context_analysis", std::to_string(*kept)), false, false},
  };
  for (const Case& c : cases) {
    Reply r = Get("/api/v1/tasks/" + c.id);
    ASSERT_EQ(r.status, 200) << c.name;
    json j = r.json();
    EXPECT_EQ(j.contains("insight"), c.insight) << c.name;
    // The key is tested for presence, since missing_ref is left out rather than sent as false.
    EXPECT_EQ(j.contains("missing_ref"), c.missing_ref) << c.name;
    if (c.insight) {
      EXPECT_EQ(j["insight"]["content"], "report");
      // The insight was stored without a project, and here the field is sent as null, unlike the
      // task's own unset fields, which are omitted.
      EXPECT_TRUE(j["insight"]["project"].is_null());
    }
    if (c.missing_ref) {
      EXPECT_EQ(j["missing_ref"], true);
    }
  }

  struct Answer {
    std::string method, target;
    int status;
    std::string body;
  };
  // The rows run in order, and the last one deletes a task that the check after the loop expects
  // to be gone. -3 is a valid number that matches no row, hence 404, while 99999999999999999999
  // does not fit in 64 bits (the maximum is 9223372036854775807), hence 400. Deleting an id that
  // does not exist still answers 204.
  const std::vector<Answer> answers = {
      {"GET", "/api/v1/tasks/abc", 400, "{\"error\":\"invalid id\"}\n"},
      {"DELETE", "/api/v1/tasks/abc", 400, "{\"error\":\"invalid id\"}\n"},
      {"GET", "/api/v1/tasks/-3", 404, "{\"error\":\"task not found\"}\n"},
      {"GET", "/api/v1/tasks/99999999999999999999", 400, "{\"error\":\"invalid id\"}\n"},
      {"DELETE", "/api/v1/tasks/424242", 204, ""},
      {"DELETE", "/api/v1/tasks/" + cases[0].id, 204, ""},
  };
  for (const Answer& a : answers) {
    Reply r = Call(a.method, a.target);
    EXPECT_EQ(r.status, a.status) << a.method << " " << a.target;
    EXPECT_EQ(r.body, a.body) << a.method << " " << a.target;
  }
  EXPECT_EQ(Get("/api/v1/tasks/" + cases[0].id).status, 404);
}

// The width includes the newline, so the result is exactly count * width bytes: 2560 lines of 99
// characters plus a newline make 256000. The width must be at least 2, because the first character
// is overwritten with the lead.
std::string Lines(char lead, size_t count, size_t width) {
  std::string line(width - 1, 'x');
  line[0] = lead;
  std::string out;
  for (size_t i = 0; i < count; ++i) out += line + "\n";
  return out;
}

TEST_F(TaskRoutesTest, ContextAnalysisArtifactLimit) {
  const std::string diff_256000 = Lines('+', 2560, 100);  // 2560 lines of 100 bytes
  const std::string diff_300000 = Lines('+', 3000, 100);
  ASSERT_EQ(diff_256000.size(), 256000u);
  struct Case {
    std::string name, status, diff, proposed;
    int want_status;
    bool stored_in_full;
  };
  // The limit covers the diff and the proposed content together and is inclusive: 256000 bytes
  // pass, while 256000 + 1 do not. What happens above it depends on the status. A running report
  // is refused with 413, but a finished or failed one is accepted and its artifact replaced by a
  // stub, so the outcome of the analysis is still recorded.
  const std::vector<Case> cases = {
      {"running at the limit", "running", diff_256000, "", 200, true},
      {"finished at the limit", "succeeded", diff_256000, "", 200, true},
      {"running one byte over with proposed content", "running", diff_256000, "p", 413, false},
      {"running over", "running", diff_300000, "", 413, false},
      {"finished over", "succeeded", diff_300000, "", 200, false},
      {"failed over", "failed", diff_300000, "", 200, false},
  };
  for (const Case& c : cases) {
    const int64_t before = CountTasks();
    Reply r = Post("/api/v1/tasks/context-analysis", {{"status", c.status},
                                                      {"file_path", "/p/CLAUDE.md"},
                                                      {"file_name", "CLAUDE.md"},
                                                      {"original_sha256", "aa"},
                                                      {"proposed_sha256", "bb"},
                                                      {"unified_diff", c.diff},
                                                      {"proposed_content", c.proposed}});
    ASSERT_EQ(r.status, c.want_status) << c.name << ": " << r.body.substr(0, 200);
    if (r.status == 413) {
      EXPECT_EQ(r.body, "{\"error\":\"context analysis result is too large\",\"limit_bytes\":256000}\n")
          << c.name;
      // A refused report must leave no row behind, so the count is compared with the one taken
      // just before the request.
      EXPECT_EQ(CountTasks(), before) << c.name;
      continue;
    }
    json task = r.json()["task"];
    // Each generated line is 100 bytes and starts with '+', so the added lines follow from the
    // size: 300000 / 100 = 3000. The summary has the full count even when the diff itself is not
    // kept.
    const int64_t lines = static_cast<int64_t>(c.diff.size() / 100);
    EXPECT_EQ(task["summary_json"]["added_lines"], lines) << c.name;
    EXPECT_EQ(task["summary_json"]["removed_lines"], 0) << c.name;
    const json& result = task["result_json"];
    if (c.stored_in_full) {
      EXPECT_EQ(result["unified_diff"], c.diff) << c.name;
      EXPECT_FALSE(result.contains("artifact_omitted")) << c.name;
    } else {
      // The stub keeps the file's identity, both hashes and the sizes of what was dropped, so a
      // reader can tell an omitted artifact from an analysis that produced none.
      EXPECT_EQ(result, json::parse(R"({"artifact_omitted":true,"file_name":"CLAUDE.md",)"
                                    R"("file_path":"/p/CLAUDE.md","max_result_bytes":256000,)"
                                    R"("omission_reason":"context analysis result is too large",)"
                                    R"("original_sha256":"aa","proposed_content_bytes":0,)"
                                    R"("proposed_sha256":"bb","unified_diff_bytes":300000})"))
          << c.name;
    }
    EXPECT_EQ(task.contains("completed_at"), c.status != "running") << c.name;
  }
}

TEST_F(TaskRoutesTest, ContextAnalysisCreateThenUpdate) {
  // The diff's two header lines, "--- a" and "+++ b", are not counted as changes. That leaves one
  // removed line and two added ones, and the unchanged " same" counts for neither.
  Reply first =
      Post("/api/v1/tasks/context-analysis", {{"status", "running"},
                                              {"file_path", "/p/AGENTS.md"},
                                              {"project", "proj"},
                                              {"content_length", 42},
                                              {"unified_diff", "--- a\n+++ b\n-old\n+new1\n+new2\n same"}});
  ASSERT_EQ(first.status, 200) << first.body;
  json task = first.json()["task"];
  const int64_t id = task["id"];
  EXPECT_EQ(task["title"], "Context analysis");
  EXPECT_EQ(task["project"], "proj");
  // Fields missing from the report are written with empty defaults, "" for text and 0 for
  // proposed_length below, so the stored objects keep the same set of keys.
  EXPECT_EQ(task["params_json"].dump(), R"({"content_length":42,"file_name":"","file_path":"/p/AGENTS.md",)"
                                        R"("file_type":"","original_sha256":""})");
  EXPECT_EQ(task["summary_json"].dump(), R"({"added_lines":2,"file_name":"","file_path":"/p/AGENTS.md",)"
                                         R"("proposed_length":0,"removed_lines":1})");
  EXPECT_FALSE(task.contains("completed_at"));
  // The raw column text is kept so that the later comparison shows the result was left untouched,
  // not merely rebuilt with equal content.
  const std::string first_result = *Stored(id).result_json;

  // The final report: no artifact keeps the earlier one; an empty project
  // clears it.
  Reply done = Post("/api/v1/tasks/context-analysis",
                    {{"id", id}, {"status", "succeeded"}, {"file_path", "/p/AGENTS.md"}, {"project", ""}});
  ASSERT_EQ(done.status, 200) << done.body;
  db::Task stored = Stored(id);
  EXPECT_EQ(stored.status, "succeeded");
  EXPECT_EQ(stored.project, std::nullopt);
  EXPECT_TRUE(stored.completed_at.has_value());
  EXPECT_EQ(stored.result_json, first_result);
  // A running update clears the end again.
  ASSERT_EQ(
      Post("/api/v1/tasks/context-analysis", {{"id", id}, {"status", "running"}, {"file_path", "f"}}).status,
      200);
  EXPECT_EQ(Stored(id).completed_at, std::nullopt);

  // A task of another kind, used to show that an id alone is not enough: the analysis route
  // refuses to patch a row it did not create.
  db::Task session = NewTask("agent_session", "running", "");
  session.title = "chat";
  const int64_t other = Insert(session);
  // Taken after the session row is added, so it is the number the refused requests below must
  // leave unchanged.
  const int64_t count = CountTasks();
  struct Case {
    json body;
    int status;
    std::string answer;  // "" : not compared
  };
  // The rows also fix the order of the checks. A report with the unknown status "done" and no
  // file_path is told about the file_path, so required fields are tested before the status value.
  // A field of the wrong type, or a body that is not an object, is refused as invalid JSON.
  const std::vector<Case> cases = {
      {{{"id", other}, {"status", "failed"}, {"file_path", "f"}},
       400,
       "{\"error\":\"invalid task kind \\\"agent_session\\\" for context_analysis patch\"}\n"},
      {{{"id", 987654}, {"status", "failed"}, {"file_path", "f"}}, 404, "{\"error\":\"task not found\"}\n"},
      {{{"status", "done"}, {"file_path", "f"}}, 400, "{\"error\":\"invalid task status \\\"done\\\"\"}\n"},
      {{{"file_path", "f"}}, 400, "{\"error\":\"status is required\"}\n"},
      {{{"status", "done"}}, 400, "{\"error\":\"file_path is required\"}\n"},
      {{{"status", "running"}, {"file_path", 7}}, 400, "{\"error\":\"invalid JSON body\"}\n"},
      {json::array(), 400, "{\"error\":\"invalid JSON body\"}\n"},
  };
  for (const Case& c : cases) {
    Reply r = Post("/api/v1/tasks/context-analysis", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body, c.answer) << c.body.dump();
  }
  EXPECT_EQ(CountTasks(), count);
  EXPECT_EQ(Stored(other).status, "running");

  // Ids of 0 and below create; a failed analysis keeps its error.
  for (int64_t fresh : {int64_t{0}, int64_t{-5}}) {
    Reply r = Post("/api/v1/tasks/context-analysis",
                   {{"id", fresh}, {"status", "failed"}, {"file_path", "f"}, {"error", "agent crashed"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["task"]["error"], "agent crashed");
    // Without a diff or proposed content no result is stored at all, so the key is absent rather
    // than an empty object.
    EXPECT_FALSE(r.json()["task"].contains("result_json"));
  }
  // Two new rows, one for each of the two ids, show that neither request was taken as an update.
  EXPECT_EQ(CountTasks(), count + 2);
}

// A deleted task's id is never given to a new one: a page that still holds
// the old id and sends its final report gets "task not found" instead of
// rewriting another analysis.
TEST_F(TaskRoutesTest, DeletedTaskIdsAreNotGivenAgain) {
  const json started = {{"status", "running"}, {"file_path", "/p/AGENTS.md"}};
  Reply first = Post("/api/v1/tasks/context-analysis", started);
  ASSERT_EQ(first.status, 200) << first.body;
  const int64_t gone = first.json()["task"]["id"];
  // The deleted row holds the highest id in the table. This is the case in which SQLite, for a
  // table without AUTOINCREMENT, would hand the same id out again.
  ASSERT_EQ(Call("DELETE", "/api/v1/tasks/" + std::to_string(gone)).status, 204);
  Reply second =
      Post("/api/v1/tasks/context-analysis", {{"status", "running"}, {"file_path", "/p/CLAUDE.md"}});
  ASSERT_EQ(second.status, 200) << second.body;
  const int64_t next = second.json()["task"]["id"];
  EXPECT_EQ(next, gone + 1);
  Reply late = Post("/api/v1/tasks/context-analysis",
                    {{"id", gone}, {"status", "succeeded"}, {"file_path", "/p/AGENTS.md"}});
  EXPECT_EQ(late.status, 404) << late.body;
  EXPECT_EQ(late.json()["error"], "task not found");
  EXPECT_EQ(Stored(next).status, "running");
  // The late report named AGENTS.md, so finding that name in the new task's params would mean it
  // had been written to the wrong row.
  EXPECT_EQ(Stored(next).params_json.value_or("").find("AGENTS.md"), std::string::npos);
}

TEST_F(TaskRoutesTest, AgentSessionAbsentAndEmptyDiffer) {
  // Every case starts from this report, which fills each column under test. Whatever the second
  // report leaves out can then be seen to be kept or cleared.
  const json opening = {{"status", "failed"}, {"title", "T"},  {"project", "p"},
                        {"model", "m"},       {"error", "e0"}, {"user_prompt_length", 12},
                        {"message_count", 2}};
  struct Case {
    std::string name;
    json report;  // session_id added
    std::string column;
    std::optional<std::string> want;  // "{sid}" stands for the session id
  };
  // The summary and the params are each replaced as a whole once a report has one of their keys.
  // Sending only a title drops message_count from the summary, and sending only a model drops
  // user_prompt_length from the params. A missing error is cleared by succeeded and running but
  // kept by failed and canceled, while an empty string clears it even for failed.
  const std::vector<Case> cases = {
      {"no title keeps it", {{"status", "succeeded"}}, "title", "T"},
      {"another title renames", {{"status", "succeeded"}, {"title", "U"}}, "title", "U"},
      {"an empty title is the default", {{"status", "succeeded"}, {"title", ""}}, "title", "Agent session"},
      {"and stays in the summary",
       {{"status", "succeeded"}, {"title", ""}},
       "summary_json",
       R"({"title":""})"},
      {"no summary keys keep it",
       {{"status", "succeeded"}},
       "summary_json",
       R"({"message_count":2,"title":"T"})"},
      {"no project keeps it", {{"status", "succeeded"}}, "project", "p"},
      {"an empty project clears it", {{"status", "succeeded"}, {"project", ""}}, "project", std::nullopt},
      {"a null project is absent", {{"status", "succeeded"}, {"project", nullptr}}, "project", "p"},
      {"an empty model clears the column", {{"status", "succeeded"}, {"model", ""}}, "model", std::nullopt},
      {"and is written into the params",
       {{"status", "succeeded"}, {"model", ""}},
       "params_json",
       R"({"model":"","session_id":"{sid}"})"},
      {"no params keys keep them",
       {{"status", "succeeded"}},
       "params_json",
       R"({"model":"m","session_id":"{sid}","user_prompt_length":12})"},
      {"succeeded without error clears it", {{"status", "succeeded"}}, "error", std::nullopt},
      {"running without error clears it", {{"status", "running"}}, "error", std::nullopt},
      {"failed without error keeps it", {{"status", "failed"}}, "error", "e0"},
      {"canceled without error keeps it", {{"status", "canceled"}}, "error", "e0"},
      {"an empty error clears it", {{"status", "failed"}, {"error", ""}}, "error", std::nullopt},
      {"a new error replaces it", {{"status", "failed"}, {"error", "e1"}}, "error", "e1"},
      {"running clears the end", {{"status", "running"}}, "completed_at", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own session id and therefore its own row, so nothing carries over from
    // the case before.
    const std::string sid = "s" + std::to_string(++n);
    json open = opening;
    open["session_id"] = sid;
    Reply a = Post("/api/v1/tasks/agent-session", open);
    ASSERT_EQ(a.status, 200) << c.name << a.body;
    json report = c.report;
    report["session_id"] = sid;
    Reply b = Post("/api/v1/tasks/agent-session", report);
    ASSERT_EQ(b.status, 200) << c.name << b.body;
    // The session id decides which row a report belongs to: the second report must update the
    // first one's task instead of adding another.
    ASSERT_EQ(a.json()["task"]["id"], b.json()["task"]["id"]) << c.name;
    const int64_t id = b.json()["task"]["id"];
    db::sql::Conn side = db::testing::SideConn(db_->Path());
    // The column name is joined into the statement because SQL parameters can stand for values
    // only. The names come from the table above, and the id is bound.
    std::optional<std::string> got =
        db::testing::QueryText(side, "SELECT " + c.column + " FROM tasks WHERE id = ?", {id});
    // The case is const, so the placeholder is replaced in a copy. It is 5 characters long; in the
    // tenth case the wanted params become {"model":"","session_id":"s10"}.
    std::optional<std::string> want = c.want;
    if (want) {
      size_t at = want->find("{sid}");
      if (at != std::string::npos) want->replace(at, 5, sid);
    }
    EXPECT_EQ(got, want) << c.name;
    db::Task t = Stored(id);
    EXPECT_EQ(t.dedupe_key, "agent_session:" + sid);
    EXPECT_EQ(t.ref_id, sid);
  }

  // A first report without a title takes the default; a terminal status
  // stamps the end, a running one does not.
  Reply fresh = Post("/api/v1/tasks/agent-session", {{"status", "running"}, {"session_id", "new"}});
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.json()["task"]["title"], "Agent session");
  // A first report with no summary keys stores an empty object, and the default title is not
  // copied into it.
  EXPECT_EQ(fresh.json()["task"]["summary_json"], json::object());
  EXPECT_FALSE(fresh.json()["task"].contains("completed_at"));
  EXPECT_TRUE(fresh.json()["task"].contains("started_at"));

  struct Bad {
    json body;
    std::string answer;
  };
  // Counts must be JSON integers: both the string "2" and the number 1.5 fail as an invalid body
  // and are not converted.
  const std::vector<Bad> bad = {
      {{{"session_id", "x"}}, "status is required"},
      {{{"status", "running"}}, "session_id is required"},
      {{{"status", "running"}, {"session_id", "x"}, {"message_count", "2"}}, "invalid JSON body"},
      {{{"status", "running"}, {"session_id", "x"}, {"message_count", 1.5}}, "invalid JSON body"},
      {{{"status", "sleeping"}, {"session_id", "x"}}, "invalid task status \"sleeping\""},
  };
  for (const Bad& b : bad) {
    Reply r = Post("/api/v1/tasks/agent-session", b.body);
    EXPECT_EQ(r.status, 400) << b.body.dump();
    EXPECT_EQ(r.json()["error"], b.answer) << b.body.dump();
  }
}

TEST_F(TaskRoutesTest, BodiesOverTheirLimitAnswer413) {
  const std::string big_8m(size_t{8} << 20, ' ');
  const std::string big_1m(size_t{1} << 20, ' ');
  struct Case {
    std::string method, target, body;
    int status;
  };
  // One body serves both report routes: it has the required fields of each, and each route ignores
  // the other's field.
  const std::string ok_body = R"({"status":"running","session_id":"s","file_path":"f"})";
  // Spaces after a JSON value are legal, so padding changes the size without making the body
  // invalid. Cutting the body's own length off the padding gives exactly 8388608 or 1048576 bytes,
  // which must pass; adding the full padding goes over. The DELETE row is one byte over and shows
  // that the limit holds there too, although the route needs no body.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/tasks/context-analysis", ok_body + big_8m.substr(ok_body.size()), 200},
      {"POST", "/api/v1/tasks/context-analysis", ok_body + big_8m, 413},
      {"POST", "/api/v1/tasks/agent-session", ok_body + big_1m.substr(ok_body.size()), 200},
      {"POST", "/api/v1/tasks/agent-session", ok_body + big_1m, 413},
      {"POST", "/api/v1/local-tools/c1/execute", R"({"tool_name":"x"})" + big_1m, 413},
      {"DELETE", "/api/v1/tasks/1", big_1m + " ", 413},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.size();
    if (c.status == 413) {
      const std::string limit = c.target == "/api/v1/tasks/context-analysis" ? "8388608" : "1048576";
      EXPECT_EQ(r.body, "{\"error\":\"request body too large\",\"limit_bytes\":" + limit + "}\n");
    }
  }
}

// Task writes that fail in the database with texts that happen to hold the
// words the old status mapping looked for: a trigger refuses every insert.
TEST_F(TaskRoutesTest, StoreFailuresAreServerErrorsWhateverTheirWords) {
  db::sql::Conn side = ::tarnwick::db::testing::SideConn(db_->Path());
  // Dropping the trigger first lets a second call replace the message. The text is placed inside a
  // single-quoted SQL literal, so it must not contain a single quote.
  auto refuse_inserts = [&](const std::string& text) {
    base::Status st = side.ExecScript(
        "DROP TRIGGER IF EXISTS refuse_task; CREATE TRIGGER refuse_task BEFORE INSERT ON tasks "
        "BEGIN SELECT RAISE(ABORT, '" +
        text + "'); END");
    ASSERT_TRUE(st.ok()) << st.message();
  };
  refuse_inserts("NOT NULL constraint failed: a required column");
  Reply a = Post("/api/v1/tasks/context-analysis", {{"status", "running"}, {"file_path", "f"}});
  EXPECT_EQ(a.status, 500);
  // The database's message is passed on behind the "inserting task: " prefix, and the status stays
  // 500 although the text reads like a mistake in the request.
  EXPECT_EQ(a.json()["error"], "inserting task: NOT NULL constraint failed: a required column");
  refuse_inserts("table not found");
  Reply b = Post("/api/v1/tasks/agent-session", {{"status", "running"}, {"session_id", "s"}});
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.json()["error"], "inserting task: table not found");
}

TEST_F(TaskRoutesTest, ReadOnlyStoreAnswers) {
  // Puts a row in the database behind the wrapper, so the empty list expected below comes from the
  // read-only store and not from an empty table.
  Insert(NewTask("insight", "running", ""));
  ReadOnlyStore ro(db_.get());
  // This must come before the first request, and the wrapper must stay alive for as long as
  // requests are sent, since only its address is stored.
  store_ = &ro;
  const std::string remote = "{\"error\":\"not available in remote mode\"}\n";
  const std::string big(300000, '+');
  struct Case {
    std::string method, target;
    json body;
    int status;
    std::string answer;
  };
  // The rows show which checks need the store. Missing fields and an oversized artifact are
  // refused as usual, with 400 and 413. An unknown kind or status is not noticed: the list is
  // simply empty and the report gets 501. An update by id answers 404 instead of 501.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/tasks?kind=bogus", nullptr, 200, "{\"tasks\":[]}\n"},
      {"GET", "/api/v1/tasks/1", nullptr, 404, "{\"error\":\"task not found\"}\n"},
      {"DELETE", "/api/v1/tasks/1", nullptr, 501, remote},
      {"POST", "/api/v1/tasks/context-analysis", {{"status", "bogus"}, {"file_path", "f"}}, 501, remote},
      {"POST",
       "/api/v1/tasks/context-analysis",
       {{"id", 1}, {"status", "running"}, {"file_path", "f"}},
       404,
       "{\"error\":\"task not found\"}\n"},
      {"POST",
       "/api/v1/tasks/context-analysis",
       {{"status", "running"}},
       400,
       "{\"error\":\"file_path is required\"}\n"},
      {"POST",
       "/api/v1/tasks/context-analysis",
       {{"status", "running"}, {"file_path", "f"}, {"unified_diff", big}},
       413,
       "{\"error\":\"context analysis result is too large\",\"limit_bytes\":256000}\n"},
      {"POST", "/api/v1/tasks/agent-session", {{"status", "bogus"}, {"session_id", "s"}}, 501, remote},
      {"POST",
       "/api/v1/tasks/agent-session",
       {{"status", "running"}},
       400,
       "{\"error\":\"session_id is required\"}\n"},
  };
  for (const Case& c : cases) {
    // A null body stands for no body at all; dumping it would send the four characters "null".
    Reply r = Call(c.method, c.target, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.dump();
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
  }
}

TEST_F(TaskRoutesTest, RecordingNeverFailsTheJob) {
  std::vector<std::string> lines;
  std::mutex mu;
  base::SetLogOutputCallback([&](std::string_view line) {
    // The lock keeps the vector intact if a log line is written from another thread.
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  ReadOnlyStore ro(db_.get());
  db::Task t = NewTask("insight", "running", "");
  // A store that cannot write is an expected condition, so the helpers return nothing and also log
  // nothing, as the empty list of lines confirms further down.
  EXPECT_EQ(RecordTask(ro, t), std::nullopt);
  db::TaskPatch patch;
  patch.status = "failed";
  PatchRecordedTask(ro, 3, patch);
  t.dedupe_key = "k";
  EXPECT_EQ(UpsertRecordedTask(ro, t, patch), std::nullopt);
  // Ids of 0 and below mean that no task was recorded. The patch is skipped silently even though
  // this store could write.
  PatchRecordedTask(*db_, 0, patch);
  PatchRecordedTask(*db_, -1, patch);
  EXPECT_TRUE(lines.empty());

  std::optional<int64_t> id = RecordTask(*db_, t);
  ASSERT_TRUE(id.has_value());
  PatchRecordedTask(*db_, *id, patch);
  EXPECT_EQ(Stored(*id).status, "failed");
  // From here on the store is writable and the values are wrong, so each of the three calls must
  // fail without an exception and log one line. Their order matters, because the checks below look
  // the lines up by position.
  db::Task bad = t;
  bad.kind = "nope";
  EXPECT_EQ(RecordTask(*db_, bad), std::nullopt);
  patch.status = "nope";
  PatchRecordedTask(*db_, *id, patch);
  EXPECT_EQ(UpsertRecordedTask(*db_, bad, {}), std::nullopt);
  // Logging is detached before the checks, because the callback refers to local variables that are
  // gone once the test returns.
  base::SetLogOutputDiscard();
  // This has to stop the test on a mismatch, since the next lines index the vector.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("tasks: record failed: invalid task kind \"nope\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("tasks: patch " + std::to_string(*id) + " failed: invalid task status \"nope\""),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("tasks: upsert failed: invalid task kind \"nope\""), std::string::npos) << lines[2];
}

TEST(TaskPayloadTest, DiffLineCountsAndMarshal) {
  struct Case {
    std::string diff;
    DiffCounts want;
  };
  // The pairs are added, then removed. Anything that starts with "---" is taken as a header, so
  // the line with four hyphens counts as no removal. Hunk lines starting with "@@" are ignored,
  // carriage returns do not matter, and a bare '+' or '-' counts as a changed empty line.
  const std::vector<Case> cases = {
      {"--- a\n+++ b\n-old\n+new1\n+new2\n same", {2, 1}},
      {"+only line", {1, 0}},
      {"---- removed line that starts with two hyphens\n+x", {1, 0}},
      {"@@ -1,2 +1,2 @@\n-a\r\n+b\r\n", {1, 1}},
      {"", {0, 0}},
      {"\n\n+\n-", {1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(DiffLineCounts(c.diff), c.want) << c.diff;

  auto text = MarshalTaskPayload(json{{"b", "<a&b>"}, {"a", 1152921504606846977LL}, {"c", nullptr}});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"a":1152921504606846977,"b":"\u003ca\u0026b\u003e","c":null})");
  // The byte 0xff can never occur in UTF-8, and the JSON library's default dump throws on it. Here
  // it must become the replacement character U+FFFD, which is ef bf bd in UTF-8.
  auto bad_utf8 = MarshalTaskPayload(json{{"k", std::string("a\xff")}});
  ASSERT_TRUE(bad_utf8.ok());
  EXPECT_EQ(*bad_utf8, "{\"k\":\"a\xef\xbf\xbd\"}");
}

// Over an index synced from real records, the web app's task pages: the
// two browser reports name a synced session and its project, and the
// list, its project filter and the details answer with them.
TEST_F(TaskRoutesTest, WebListsAndDetailsOverASyncedIndex) {
  std::vector<std::string> ids = FillFromCorpus();
  ASSERT_FALSE(ids.empty());
  auto session = db_->GetSession(base::Context::Background(), ids[0]);
  ASSERT_TRUE(session.ok() && session->has_value());
  const db::Session& s = **session;
  ASSERT_FALSE(s.project.empty());
  const std::string file = s.cwd.value_or("/w") + "/CLAUDE.md";

  Reply chat = Post("/api/v1/tasks/agent-session", {{"status", "succeeded"},
                                                    {"session_id", s.id},
                                                    {"project", s.project},
                                                    {"message_count", s.message_count}});
  ASSERT_EQ(chat.status, 200) << chat.body;
  Reply analysis = Post("/api/v1/tasks/context-analysis", {{"status", "succeeded"},
                                                           {"file_path", file},
                                                           {"file_name", "CLAUDE.md"},
                                                           {"ref_id", file},
                                                           {"project", s.project},
                                                           {"unified_diff", "--- a\n+++ b\n+one\n"},
                                                           {"proposed_content", "one\n"}});
  ASSERT_EQ(analysis.status, 200) << analysis.body;
  // A third task in another project, so the project filter has something to leave out: 2 rows with
  // it, 3 without.
  Post("/api/v1/tasks/agent-session", {{"status", "running"}, {"session_id", "elsewhere"}, {"project", "x"}});

  Reply list = Get("/api/v1/tasks?project=" + s.project);
  ASSERT_EQ(list.status, 200) << list.body;
  json tasks = list.json()["tasks"];
  ASSERT_EQ(tasks.size(), 2u) << list.body;
  // The analysis was posted after the chat, so it comes first.
  EXPECT_EQ(tasks[0]["kind"], "context_analysis");  // newest first
  EXPECT_EQ(tasks[0]["ref_id"], file);
  EXPECT_EQ(tasks[1]["kind"], "agent_session");
  EXPECT_EQ(tasks[1]["ref_id"], s.id);
  EXPECT_EQ(tasks[1]["dedupe_key"], "agent_session:" + s.id);
  EXPECT_EQ(tasks[1]["summary_json"]["message_count"], s.message_count);
  for (const json& t : tasks) EXPECT_FALSE(t.contains("result_json")) << t;
  EXPECT_EQ(Get("/api/v1/tasks").json()["tasks"].size(), 3u);
  // The chat for the synced session has succeeded, which leaves only the report for "elsewhere"
  // running.
  EXPECT_EQ(Get("/api/v1/tasks?kind=agent_session&status=running").json()["tasks"].size(), 1u);

  Reply detail = Get("/api/v1/tasks/" + std::to_string(tasks[0]["id"].get<int64_t>()));
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.json()["task"]["result_json"]["proposed_content"], "one\n") << detail.body;
  EXPECT_EQ(detail.json()["task"]["summary_json"]["added_lines"], 1);
}

// A task changed while it is listed: every list sees a whole row.
TEST_F(TaskRoutesTest, ReportsAndListsAtOnce) {
  server();  // made here, before the two threads use it
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  // All 60 reports name the same session and so keep rewriting one row. Even rounds reopen it and
  // odd rounds finish it, which makes status and completed_at change together on every write.
  std::thread reporter([&] {
    for (int i = 0; i < 60; ++i) {
      const char* status = i % 2 == 0 ? "running" : "succeeded";
      Reply r = Post("/api/v1/tasks/agent-session",
                     {{"status", status}, {"session_id", "busy"}, {"message_count", i}});
      // Problems are counted in an atomic that both threads share, and the total is checked once
      // after the join.
      if (r.status != 200) ++bad;
    }
    stop = true;
  });
  int lists = 0;
  // The second condition guarantees at least one list even if the reporter finishes before this
  // loop starts.
  while (!stop || lists == 0) {
    Reply r = Get("/api/v1/tasks?kind=agent_session");
    ++lists;
    if (r.status != 200) {
      ++bad;
      continue;
    }
    json tasks = r.json()["tasks"];
    // No rows is a valid answer before the first report arrives; more than one would mean the
    // session had been given a second task.
    if (tasks.size() > 1) ++bad;
    for (const auto& t : tasks) {
      // A running task never carries an end; a finished one always does.
      if ((t["status"] == "running") == t.contains("completed_at")) ++bad;
    }
  }
  // Joining first makes sure the last report has been counted before the totals are read.
  reporter.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(CountTasks(), 1);
}

}  // namespace
}  // namespace tarnwick::server::testing
