/*
 * Drives the permission routes through the API test fixture against real settings files in a
 * temporary tree, and checks the replies, the rewritten files and the stored tasks. Finding ids
 * are taken from a scan's reply, so a remediation meant to succeed follows a call to Scan() and
 * uses that reply's scan id. The expected counts all go back to the files written in SetUp, so a
 * change there shifts totals, titles and summaries in several tests. Two tests stand apart from
 * that fixture: one for matching settings file names, one for the process exit on a bad local
 * tools manifest.
 */
#include "internal/server/local/permissions_routes.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/db/tasks.h"
#include "internal/localtools/localtools.h"
#include "internal/server/api_test_fixture.h"
#include "internal/server/http/test_client.h"
#include "internal/server/read_only_store_test_util.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// A home with global Claude Code settings and one project (a session's
// working directory) with project settings, local settings and a .mcp.json
// that is a link into a dotfiles directory.
class PermissionsRoutesTest : public ApiTest {
 protected:
  // The files add up to nine findings: three in the global settings (two allow rules and
  // GH_TOKEN), three in the project settings (two allow rules and defaultMode), two in the local
  // settings and one in .mcp.json.
  void SetUp() override {
    ApiTest::SetUp();
    home_ = tree_.Mkdir("home");
    scoped_home_ = std::make_unique<ScopedHome>(home_);
    global_ = tree_.Write("home/.claude/settings.json",
                          R"json({"permissions": {"allow": ["Bash(git push:*)", "Read"]},)json"
                          R"json( "env": {"GH_TOKEN": "token=abcdef123456", "EDITOR": "vim"}})json");
    alpha_ = tree_.Mkdir("work/alpha");
    // The number is 2^53 + 1, which a double cannot hold; it would come back as 9007199254740992.
    // It shows whether rewriting the file keeps integers exact.
    project_ = tree_.Write(
        "work/alpha/.claude/settings.json",
        R"json({"permissions": {"allow": ["Bash(rm -rf build)", "Bash(ls)"],)json"
        R"json( "defaultMode": "bypassPermissions"}, "cleanupPeriodDays": 9007199254740993})json");
    local_ = tree_.Write(
        "work/alpha/.claude/settings.local.json",
        R"json({"skipDangerousModePermissionPrompt": true, "enableAllProjectMcpServers": true})json");
    dotfile_ = tree_.Write("dotfiles/mcp.json",
                           R"json({"mcpServers": {"docs": {"url": "https://docs.example.com/mcp"}}})json");
    mcp_ = tree_.Symlink(dotfile_, "work/alpha/.mcp.json");
    // Holds a flag that is a finding in settings.local.json, so this file would raise the counts
    // if the name filter let it through.
    tree_.Write("work/alpha/.claude/settings.backup.json",
                R"json({"skipDangerousModePermissionPrompt": true})json");
    db::Session s;
    s.id = "s-alpha";
    s.project = "alpha";
    s.machine = "local";
    s.agent = "claude";
    s.started_at = "2026-03-02T10:00:00Z";
    s.ended_at = "2026-03-02T10:00:00Z";
    s.message_count = 1;
    // The scan request carries no path, so this session row is what makes the project directory
    // known to the server.
    s.cwd = alpha_;
    s.file_path = dir_.File("s-alpha.jsonl");
    ASSERT_TRUE(db_->UpsertSession(s).ok());
  }
  // The redirected home is dropped after the base fixture's teardown, so that teardown still runs
  // with the test home in place.
  void TearDown() override {
    ApiTest::TearDown();
    scoped_home_.reset();
  }

  // Uses EXPECT because gtest's ASSERT macros need a void function; after a wrong status the body
  // is still parsed and returned.
  json Scan() {
    Reply r = Call("POST", "/api/v1/permissions/scan");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // Leaves the status unchecked so that tests can use it for refused requests too. An empty ids
  // list is sent as [].
  Reply Remediate(const std::string& scan_id, const std::vector<std::string>& ids) {
    return Call("POST", "/api/v1/permissions/remediate",
                json{{"scan_id", scan_id}, {"finding_ids", ids}}.dump());
  }
  // permission path -> finding, for the file at `path`.
  static std::map<std::string, json> FindingsOf(const json& scan, const std::string& path) {
    // A permission path is unique only within one file: "$.permissions.allow[0]" occurs in both
    // the global and the project settings. That is why findings are filtered by file before being
    // keyed.
    std::map<std::string, json> out;
    for (const json& f : scan["findings"]) {
      if (f["source_path"] == path) out[f["permission_path"]] = f;
    }
    return out;
  }

  testutil::TempDir tree_;
  std::string home_, global_, alpha_, project_, local_, dotfile_, mcp_;
  std::unique_ptr<ScopedHome> scoped_home_;
};

// Walks one client's whole course: no scan yet, a scan, a second scan, the refusals, a remediation
// of five findings, and the scan that follows it.
TEST_F(PermissionsRoutesTest, ScanFindsTheSettingsAndRemediationRemovesPickedEntries) {
  EXPECT_EQ(Get("/api/v1/permissions/scan/latest").body, "{\"result\":null}\n");
  // Both fields are filled, so the request gets past the body checks and fails at the lookup of
  // the latest scan.
  EXPECT_EQ(Remediate("perm_x", {"pf_x"}).body, "{\"error\":\"no permissions scan available\"}\n");

  json scan = Scan();
  std::vector<std::string> paths;
  for (const json& s : scan["sources"]) {
    paths.push_back(s["path"]);
    // value() supplies "" when the key is absent, so only a source that reports an error fails
    // here.
    EXPECT_EQ(s.value("error", ""), "") << s;
  }
  // The last entry is the path of the link in the project, not of the dotfile it points to, and
  // the backup file is absent.
  EXPECT_EQ(paths, (std::vector<std::string>{global_, project_, local_, mcp_})) << "in path order";
  // Verdict and remediable are separate: the docs server in the linked .mcp.json has the verdict
  // remove and still cannot be remediated.
  struct Want {
    std::string path;
    std::string permission_path;
    std::string rule;
    std::string category;
    std::string verdict;
    bool remediable;
  } want[] = {
      {global_, "$.permissions.allow[0]", "Bash(git push:*)", "remote_push", "remove", true},
      {global_, "$.permissions.allow[1]", "Read", "scoped_read_only", "keep", false},
      {global_, "$.env.GH_TOKEN", "GH_TOKEN", "env_exposure", "remove", true},
      {project_, "$.permissions.allow[0]", "Bash(rm -rf build)", "destructive_wildcards", "remove", true},
      {project_, "$.permissions.allow[1]", "Bash(ls)", "scoped_read_only", "keep", false},
      {project_, "$.permissions.defaultMode", "bypassPermissions", "bypass_permission_mode", "remove", true},
      {local_, "$.skipDangerousModePermissionPrompt", "true", "bypass_permission_mode", "remove", true},
      {local_, "$.enableAllProjectMcpServers", "true", "mcp_server", "remove", true},
      {mcp_, "$.mcpServers.docs", "docs", "mcp_server", "remove", false},
  };
  // The equal size makes the table exhaustive: each row is looked up below, so an unexpected extra
  // finding can only show up here.
  ASSERT_EQ(scan["findings"].size(), std::size(want)) << scan["findings"].dump(2);
  for (const Want& w : want) {
    std::map<std::string, json> of = FindingsOf(scan, w.path);
    ASSERT_TRUE(of.count(w.permission_path)) << w.path << " " << w.permission_path;
    const json& f = of[w.permission_path];
    EXPECT_EQ(f["rule"], w.rule);
    EXPECT_EQ(f["category"], w.category);
    EXPECT_EQ(f["verdict"], w.verdict);
    EXPECT_EQ(f["remediable"], w.remediable);
  }
  // Counts the table above: seven rows with remove and two with keep (Read and Bash(ls)) make
  // nine, from four files.
  EXPECT_EQ(scan["summary"], (json{{"total", 9},
                                   {"remove", 7},
                                   {"review", 0},
                                   {"keep", 2},
                                   {"files_scanned", 4},
                                   {"files_errored", 0}}));
  EXPECT_EQ(Get("/api/v1/permissions/scan/latest").json()["result"], scan);

  // A second scan: a new scan id, the same finding ids.
  json again = Scan();
  EXPECT_NE(again["scan_id"], scan["scan_id"]);
  std::vector<std::string> ids_one, ids_two;
  for (const json& f : scan["findings"]) ids_one.push_back(f["id"]);
  for (const json& f : again["findings"]) ids_two.push_back(f["id"]);
  // Compared as lists, so the order of the findings must be stable between scans as well as their
  // ids.
  EXPECT_EQ(ids_one, ids_two);

  // The checks in their order.
  EXPECT_EQ(Remediate(scan["scan_id"], {FindingsOf(again, global_)["$.env.GH_TOKEN"]["id"]}).status, 409)
      << "the first scan is no longer the latest";
  // The scan id is wrong too, but the empty list is checked before the ids are compared, so this
  // is not a mismatch error.
  EXPECT_EQ(Remediate("wrong", {}).body, "{\"error\":\"finding_ids is required\"}\n");
  EXPECT_EQ(Remediate("", {"pf_x"}).body, "{\"error\":\"scan_id is required\"}\n");
  // scan_id is missing as well, yet the wrong type of finding_ids is reported, because the shape
  // of the body is checked before any required field.
  EXPECT_EQ(Call("POST", "/api/v1/permissions/remediate", "{\"finding_ids\": 3}").body,
            "{\"error\":\"invalid JSON body\"}\n");
  // Read has the verdict keep and is not remediable. Its id exists in the latest scan, and picking
  // it is still an invalid argument, answered with 400.
  std::string keep_id = FindingsOf(again, global_)["$.permissions.allow[1]"]["id"];
  Reply bad = Remediate(again["scan_id"], {keep_id});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "invalid remediation finding: " + keep_id);

  // Five picks over three files: two global, two project and one local. The other local finding is
  // left unpicked to show that it survives.
  std::vector<std::string> picks = {FindingsOf(again, global_)["$.env.GH_TOKEN"]["id"],
                                    FindingsOf(again, global_)["$.permissions.allow[0]"]["id"],
                                    FindingsOf(again, project_)["$.permissions.allow[0]"]["id"],
                                    FindingsOf(again, project_)["$.permissions.defaultMode"]["id"],
                                    FindingsOf(again, local_)["$.enableAllProjectMcpServers"]["id"]};
  Reply done = Remediate(again["scan_id"], picks);
  ASSERT_EQ(done.status, 200) << done.body;
  json resp = done.json();
  EXPECT_EQ(resp["scan_id"], again["scan_id"]);
  EXPECT_EQ(resp["changed_files"], 3);
  EXPECT_EQ(resp["removed_findings"], 5);
  // Results are per file, not per pick, so five removed findings give three entries.
  ASSERT_EQ(resp["results"].size(), 3u);
  EXPECT_EQ(resp["results"][0]["path"], global_);
  EXPECT_EQ(resp["results"][1]["path"], project_);
  EXPECT_EQ(resp["results"][2]["path"], local_);
  for (const json& r : resp["results"]) {
    EXPECT_EQ(r["status"], "updated");
    EXPECT_TRUE(std::filesystem::exists(r["backup_path"].get<std::string>())) << r;
  }
  // The comparison is literal: the file is written back with sorted keys, an indent of four spaces
  // and a final newline. GH_TOKEN and the push rule are gone, while EDITOR and Read stay.
  EXPECT_EQ(
      db::testing::ReadFile(global_),
      "{\n    \"env\": {\n        \"EDITOR\": \"vim\"\n    },\n    \"permissions\": {\n        \"allow\": [\n"
      "            \"Read\"\n        ]\n    }\n}\n");
  // The large integer keeps its last digit, and defaultMode is removed as a key instead of being
  // set to another value.
  EXPECT_EQ(db::testing::ReadFile(project_),
            "{\n    \"cleanupPeriodDays\": 9007199254740993,\n    \"permissions\": {\n        \"allow\": [\n"
            "            \"Bash(ls)\"\n        ]\n    }\n}\n");
  // This setting is switched to false where the other picks were deleted, and the unpicked flag
  // beside it is unchanged.
  EXPECT_EQ(
      db::testing::ReadFile(local_),
      "{\n    \"enableAllProjectMcpServers\": false,\n    \"skipDangerousModePermissionPrompt\": true\n}\n");

  // The remediation scanned again: the latest scan no longer lists them.
  json latest = Get("/api/v1/permissions/scan/latest").json()["result"];
  EXPECT_NE(latest["scan_id"], again["scan_id"]);
  for (const json& f : latest["findings"]) {
    EXPECT_EQ(std::find(picks.begin(), picks.end(), f["id"]), picks.end()) << f;
  }
  // Nine findings less the five picked leave Read, Bash(ls), the skip flag and the docs server.
  EXPECT_EQ(latest["summary"]["total"], 4);
}

// Picks one finding in an untouched file and one in a file rewritten after the scan, so a single
// request has both outcomes.
TEST_F(PermissionsRoutesTest, ConflictKeepsTheLatestScanAndTasksAreRecorded) {
  json scan = Scan();
  std::string global_pick = FindingsOf(scan, global_)["$.permissions.allow[0]"]["id"];
  std::string local_pick = FindingsOf(scan, local_)["$.skipDangerousModePermissionPrompt"]["id"];
  // The new text differs from the fixture's by one trailing space and parses to the same settings,
  // so equal values do not prevent a conflict.
  tree_.Write("work/alpha/.claude/settings.local.json",
              R"json({"skipDangerousModePermissionPrompt": true, "enableAllProjectMcpServers": true} )json");
  Reply r = Remediate(scan["scan_id"], {global_pick, local_pick});
  EXPECT_EQ(r.status, 409) << r.body;
  json resp = r.json();
  ASSERT_EQ(resp["results"].size(), 2u);
  // Remediation is not all or nothing: the global file is updated although the local one
  // conflicts, and the reply as a whole is still 409.
  EXPECT_EQ(resp["results"][0]["status"], "updated");
  EXPECT_EQ(resp["results"][1]["status"], "conflict");
  EXPECT_EQ(resp["results"][1]["error"], "file changed since last scan");
  EXPECT_EQ(Get("/api/v1/permissions/scan/latest").json()["result"]["scan_id"], scan["scan_id"])
      << "a conflict does not replace the latest scan";

  // Each scan of the scan route is one finished task; the remediation's
  // own scan is none.
  auto listed = db::ListTasks(*db_, base::Context::Background(), {});
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  ASSERT_EQ(listed->size(), 1u);
  auto stored = db::GetTask(*db_, base::Context::Background(), (*listed)[0].id);
  // GetTask wraps an optional in a Result, so both layers are checked before the double
  // dereference below.
  ASSERT_TRUE(stored.ok() && stored->has_value());
  const db::Task& t = **stored;
  EXPECT_EQ(t.kind, "permissions_scan");
  EXPECT_EQ(t.status, "succeeded");
  EXPECT_EQ(t.title, "Permissions scan: 9 findings");
  EXPECT_EQ(t.ref_id, scan["scan_id"]);
  // get<std::string>() is needed for the bare text; dumping the value would add quotes to the key.
  EXPECT_EQ(t.dedupe_key, "permissions_scan:" + scan["scan_id"].get<std::string>());
  EXPECT_EQ(t.created_at, scan["scanned_at"]);
  EXPECT_EQ(t.completed_at, scan["scanned_at"]);
  // The stored strings are compared as text, so a changed key order in RecordPermissionsScanTask
  // fails here even with equal values.
  EXPECT_EQ(t.params_json, "{\"files_scanned\":4,\"source\":\"claude_settings\"}");
  EXPECT_EQ(t.summary_json,
            "{\"files_errored\":0,\"files_scanned\":4,\"keep\":2,\"remove\":7,\"review\":0,\"total\":9}");
  // A missing result is parsed as JSON null, so the test fails on the comparisons below and not by
  // reading an empty optional.
  json result = json::parse(t.result_json.value_or("null"));
  EXPECT_EQ(result["scan_id"], scan["scan_id"]);
  EXPECT_FALSE(result.contains("findings"));
  ASSERT_EQ(result["sources"].size(), 4u);
  // There is no project key because the global file has no project and empty values are left out.
  // Its three findings split into two to remove and one to keep.
  EXPECT_EQ(result["sources"][0], (json{{"name", ".claude/settings.json"},
                                        {"agent", "claude"},
                                        {"type", "config"},
                                        {"scope", "global"},
                                        {"total", 3},
                                        {"remove", 2},
                                        {"review", 0},
                                        {"keep", 1}}));
}

// Over the local index a scan's task is in the task history the web app
// reads: listed by its kind, with its result in the detail.
TEST_F(PermissionsRoutesTest, ScanTasksReachTheTaskHistory) {
  json first = Scan();
  json second = Scan();
  Reply list = Get("/api/v1/tasks?kind=permissions_scan");
  ASSERT_EQ(list.status, 200) << list.body;
  json tasks = list.json()["tasks"];
  // The two scans see the same files, but their scan ids differ and so do their dedupe keys, which
  // keeps both tasks.
  ASSERT_EQ(tasks.size(), 2u) << list.body;
  std::vector<std::string> refs;
  for (const json& t : tasks) {
    EXPECT_EQ(t["status"], "succeeded");
    EXPECT_EQ(t["title"], "Permissions scan: 9 findings");
    // Over the API the summary is a nested object, while the task read from the database in the
    // test above holds it as a string.
    EXPECT_EQ(t["summary_json"], json({{"files_errored", 0},
                                       {"files_scanned", 4},
                                       {"keep", 2},
                                       {"remove", 7},
                                       {"review", 0},
                                       {"total", 9}}));
    EXPECT_FALSE(t.contains("result_json")) << "lists leave results out";
    refs.push_back(t["ref_id"]);
  }
  EXPECT_EQ(refs, (std::vector<std::string>{second["scan_id"], first["scan_id"]})) << "newest first";
  // The list is newest first, so tasks[0] is the second scan; its id opens the detail, where the
  // result is included.
  Reply one = Get("/api/v1/tasks/" + std::to_string(tasks[0]["id"].get<int64_t>()));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["task"]["result_json"]["scan_id"], second["scan_id"]) << one.body;
  EXPECT_EQ(one.json()["task"]["started_at"], second["scanned_at"]);
}

// A key that the scanner knows only by the variable it is put in (an AWS
// secret key has no prefix of its own) is a finding, and remediation takes
// it out; the key helper is a command, not a secret, and stays unflagged.
TEST_F(PermissionsRoutesTest, SecretValuesInEnvAreFoundByTheirNames) {
  // Put together here so that no source file holds one.
  const std::string aws_secret = std::string("wJalrXUtnF") + "/K7MDENGbP" + "+xRfiCYzQ8" + "v4TnPkWq1Z";
  // Replaces the fixture's global settings, so their three usual findings are gone and the key is
  // the only one expected in this file.
  tree_.Write("home/.claude/settings.json",
              R"json({"apiKeyHelper": "/usr/local/bin/print-key", "env": {"AWS_SECRET_ACCESS_KEY": ")json" +
                  aws_secret + R"json(", "AWS_REGION": "eu-west-1"}})json");
  json scan = Scan();
  std::map<std::string, json> found = FindingsOf(scan, global_);
  // Exactly one finding means that neither AWS_REGION nor apiKeyHelper is reported.
  ASSERT_EQ(found.size(), 1u) << scan["findings"].dump(2);
  const json& f = found["$.env.AWS_SECRET_ACCESS_KEY"];
  EXPECT_EQ(f["category"], "env_exposure");
  EXPECT_EQ(f["rule"], "AWS_SECRET_ACCESS_KEY");
  // Searches the whole reply, so the value must not leak through any field; the finding names just
  // the variable.
  EXPECT_EQ(scan.dump().find(aws_secret), std::string::npos);

  Reply done = Remediate(scan["scan_id"], {f["id"]});
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string left = db::testing::ReadFile(global_);
  // Checked by substring, since what matters is that the key is gone and its two neighbours
  // remain, not the file's layout.
  EXPECT_EQ(left.find(aws_secret), std::string::npos) << left;
  EXPECT_NE(left.find("\"AWS_REGION\": \"eu-west-1\""), std::string::npos) << left;
  EXPECT_NE(left.find("\"apiKeyHelper\": \"/usr/local/bin/print-key\""), std::string::npos) << left;
}

// Scanning only reads the settings and keeps its result in memory, so it works without a writable
// store; remediation is refused before its body is even parsed.
TEST_F(PermissionsRoutesTest, ReadOnlyStoreScansButRefusesRemediation) {
  ReadOnlyStore ro(db_.get());
  store_ = &ro;
  // Has to exist before the scan, since the scan's attempt to record its task is what could log
  // the failure searched for below.
  LogCapture logs;
  json scan = Scan();
  EXPECT_EQ(scan["summary"]["total"], 9);
  // The id and scan id are both valid, so the 501 can only come from the read-only check.
  Reply r = Remediate(scan["scan_id"], {scan["findings"][0]["id"]});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "{\"error\":\"permission remediation is not available in read-only mode\"}\n");
  EXPECT_EQ(logs.Find("tasks: record failed"), "") << "a read-only store refuses the task silently";
}

// The rows separate the two ways to match. The first matches by its path once backslashes are
// turned into slashes, as its name lacks the .claude part; the second matches by name alone, as
// its path is "x"; the last matches by path alone. The name mcp.json without its leading dot is no
// match.
TEST(PermissionsSettingsFile, Names) {
  struct Case {
    std::string name;
    std::string path;
    bool want;
  } cases[] = {
      {"settings.local.json", "C:\\proj\\.claude\\settings.local.json", true},
      {".claude\\settings.json", "x", true},
      {".claude/settings.backup.json", "/p/.claude/settings.backup.json", false},
      {".mcp.json", "/p/.mcp.json", true},
      {"mcp.json", "/p/mcp.json", false},
      {"x", "/p/.claude/settings.json", true},
  };
  for (const Case& c : cases) {
    ContextFile f;
    f.name = c.name;
    f.path = c.path;
    EXPECT_EQ(IsClaudeSettingsFile(f), c.want) << c.path;
  }
}

// Each case gives the server a manifest it must refuse, with no handlers registered, and expects
// exit code 1 with the reason on stderr. The last exit case discards the log and anchors its
// pattern at both ends, so the fatal line has to be there without the log and be the only output.
TEST(LocalToolsAtServerStart, MismatchEndsTheProcess) {
  // The threadsafe style runs the test binary anew for each death test instead of continuing from
  // a plain fork, which matters when threads may exist in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto start = [](std::string manifest) {
    // EXPECT_EXIT matches the child's stderr, so the log is sent there for the message to be seen.
    base::SetLogOutputStderr();
    Options opts;
    opts.local_tools = localtools::Registry::WithHandlers({}, std::move(manifest));
    (void)Server::New(opts);
  };
  auto tool = [](std::string risk) {
    return json{{"name", "list_sessions"}, {"description", "d"}, {"risk_class", risk}};
  };
  // The tool entry has no handler either, so getting the version message shows that schema_version
  // is checked first.
  EXPECT_EXIT(start(json{{"schema_version", "2"}, {"tools", {tool("read")}}}.dump()),
              ::testing::ExitedWithCode(1),
              "local-tools manifest/registry mismatch: manifest schema_version \"2\" not supported "
              "\\(expected \"1\"\\)");
  // Risk classes are case sensitive: "read" is accepted in the next case, "Read" is not. This
  // check also comes before the one for a missing handler.
  EXPECT_EXIT(start(json{{"schema_version", "1"}, {"tools", {tool("Read")}}}.dump()),
              ::testing::ExitedWithCode(1),
              "local-tools manifest/registry mismatch: tools\\[0\\] \\(list_sessions\\): invalid risk_class "
              "\"Read\"");
  EXPECT_EXIT(
      start(json{{"schema_version", "1"}, {"tools", {tool("read")}}}.dump()), ::testing::ExitedWithCode(1),
      "local-tools manifest/registry mismatch: manifest entry \"list_sessions\" has no registered handler");
  // With the process log in a file, the terminal is told all the same.
  EXPECT_EXIT(
      {
        base::SetLogOutputDiscard();
        Options opts;
        opts.local_tools = localtools::Registry::WithHandlers(
            {}, json{{"schema_version", "1"}, {"tools", {tool("read")}}}.dump());
        (void)Server::New(opts);
      },
      ::testing::ExitedWithCode(1),
      "^fatal: local-tools manifest/registry mismatch: manifest entry \"list_sessions\" has no registered "
      "handler in localtools.Registry\n$");
  // Without a registry the server builds the three tools and starts.
  std::unique_ptr<Server> srv = Server::New(Options{});
  // ASSERT stops the test here on null, since the next line dereferences the registry.
  ASSERT_NE(srv->local_tools(), nullptr);
  EXPECT_NE(srv->local_tools()->Lookup("get_session_messages"), nullptr);
}

}  // namespace
}  // namespace tarnwick::server::testing
