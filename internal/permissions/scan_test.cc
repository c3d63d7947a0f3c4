#include "internal/permissions/scan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::permissions {
namespace {

struct Expect {
  std::string_view category;
  std::string_view verdict;
};

TEST(Classify, AllowRules) {
  struct Case {
    std::string rule;
    Expect want;
  } cases[] = {
      {"Bash(ls:*)", {"overly_broad_wildcards", "review"}},  // "bash" and a "*"
      {"Bash(git status)", {"scoped_read_only", "keep"}},
      {"Bash(git push:*)", {"remote_push", "remove"}},  // push before the wildcard test
      {"Bash(CHMOD -R 777 /tmp)", {"destructive_wildcards", "remove"}},
      {"Bash(rm -rf /tmp/x)", {"destructive_wildcards", "remove"}},
      {"Bash(security find-generic-password -s x)", {"credential_store_access", "remove"}},
      {"Bash(op item get vault)", {"credential_store_access", "remove"}},
      {"Bash(npm publish)", {"remote_push", "remove"}},
      {"Bash(curl -H 'Authorization: Bearer abcdefghijkl' https://x)", {"inline_credentials", "remove"}},
      {"Bash(curl -H 'Authorization: Bearer abcdefghijk' https://x)",
       {"scoped_read_only", "keep"}},  // 11 chars, no "*"
      {"Bash(curl *)", {"overly_broad_wildcards", "review"}},
      {"Bash(sh -c *)", {"overly_broad_wildcards", "review"}},
      {"Exec(zsh*)", {"scoped_read_only", "keep"}},  // "sh " needs its blank
      {"Bash(export API_KEY=abc123)", {"inline_credentials", "remove"}},
      {"Bash(tool --token abc)", {"inline_credentials", "remove"}},
      {"Read(**)", {"scoped_read_only", "keep"}},
  };
  for (const Case& c : cases) {
    Classification got = ClassifyAllow(nullptr, c.rule);
    EXPECT_EQ(got.category, c.want.category) << c.rule;
    EXPECT_EQ(got.verdict, c.want.verdict) << c.rule;
    EXPECT_EQ(got.remediable, c.want.verdict == "remove") << c.rule;
  }
}

TEST(Classify, AdditionalDirectoriesAndHooks) {
  for (std::string_view broad : {"~/work", "../shared", "C:\\data", "d:/x", "/etc", "\\\\srv", " $HOME ",
                                 "${HOME}/x", "%USERPROFILE%\\x", "~"}) {
    EXPECT_EQ(ClassifyAdditionalDir(broad).category, "broad_filesystem") << broad;
  }
  for (std::string_view scoped : {"~work", "docs/sub", "$HOMEX", "c:data"}) {
    EXPECT_EQ(ClassifyAdditionalDir(scoped).category, "scoped_read_only") << scoped;
  }
  struct Case {
    std::string command;
    Expect want;
  } hooks[] = {
      {"npx prettier --write .", {"hook_command", "review"}},
      {"git push origin HEAD", {"hook_command", "remove"}},
      {"security find-internet-password -s x", {"hook_command", "remove"}},
      {"curl -H 'Authorization: Bearer 0123456789abcdef' x", {"inline_credentials", "remove"}},
  };
  for (const Case& c : hooks) {
    Classification got = ClassifyHookCommand(nullptr, c.command);
    EXPECT_EQ(got.category, c.want.category) << c.command;
    EXPECT_EQ(got.verdict, c.want.verdict) << c.command;
    EXPECT_FALSE(got.remediable) << c.command;
  }
}

// A scanner that recognises fixed texts, and counts its calls.
class FakeScanner : public SecretScanner {
 public:
  explicit FakeScanner(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}
  std::optional<std::string> ScanString(std::string_view text) const override {
    ++calls;
    for (const std::string& s : secrets_) {
      if (text.find(s) != std::string_view::npos) return s;
    }
    return always_;
  }
  void Always(std::string match) { always_ = std::move(match); }
  mutable int calls = 0;

 private:
  std::vector<std::string> secrets_;
  std::optional<std::string> always_;
};

TEST(Redact, BuiltInPatternsAndScanner) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"curl -H 'Authorization: Bearer abcdefghijkl0' x", "curl -H 'Authorization: Bearer <REDACTED>' x"},
      {"export API_KEY=\"s3cr3t\" && run", "export API_KEY=<REDACTED> && run"},
      {"run --password hunter2)", "run --password <REDACTED>)"},
      {"(-token  abc", "(-token  <REDACTED>"},
      {"x-api-key k1 and --secret k2", "x-api-key <REDACTED> and --secret <REDACTED>"},
      {"nothing here", "nothing here"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in, nullptr), c.want) << c.in;

  FakeScanner scanner({"ghp_0123456789abcdef", "AKIAABCDEFGHIJKLMNOP"});
  EXPECT_EQ(Redact("a ghp_0123456789abcdef b AKIAABCDEFGHIJKLMNOP ghp_0123456789abcdef", &scanner),
            "a <REDACTED> b <REDACTED> <REDACTED>");
  // A match that is not literally in the text masks everything.
  FakeScanner elsewhere({});
  elsewhere.Always("not-in-text");
  EXPECT_EQ(Redact("plain words", &elsewhere), "<REDACTED>");
}

// A scanner whose matches never run out: each answer is the first letter
// still unmasked.
class EndlessScanner : public SecretScanner {
 public:
  std::optional<std::string> ScanString(std::string_view text) const override {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 10, "<REDACTED>") == 0) {
        i += 9;
        continue;
      }
      if (text[i] != ' ') return std::string(1, text[i]);
    }
    return std::nullopt;
  }
};

TEST(Redact, ScannerLoopStopsAfterTwentyReplacements) {
  EndlessScanner scanner;
  // 20 distinct letters are masked one by one, then nothing is left.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "<REDACTED>";
  EXPECT_EQ(Redact("abcdefghijklmnopqrst", &scanner), twenty);
  // A 21st still found after twenty rounds masks the whole rule.
  EXPECT_EQ(Redact("abcdefghijklmnopqrstu", &scanner), "<REDACTED>");
}

TEST(Ids, HandComputedHashes) {
  EXPECT_EQ(FindingID("/home/u/.claude/settings.json", "$.permissions.allow[0]", "Bash(rm -rf /tmp/x)"),
            "pf_87fd03c5c0fde487");
  // Two missing files: the id still covers the time (with its fraction) and
  // the paths in order; scanned_at keeps whole seconds.
  ScanResult scan =
      ScanSources({{".claude/settings.json", "/b/.claude/settings.json"}, {".mcp.json", "/a/.mcp.json"}},
                  nullptr, timeutil::ParseRFC3339("2025-03-04T05:06:07.5Z"));
  EXPECT_EQ(scan.scan_id, "perm_468a4e86a1629a6c");
  EXPECT_EQ(scan.scanned_at, "2025-03-04T05:06:07Z");
  ASSERT_EQ(scan.sources.size(), 2u);
  EXPECT_EQ(scan.sources[0].path, "/a/.mcp.json");
  EXPECT_EQ(scan.summary.files_errored, 2);
  EXPECT_EQ(scan.sources[1].error, "open /b/.claude/settings.json: no such file or directory");
  EXPECT_EQ(scan.sources[1].hash, "");
}

TEST(Scan, NoFiles) {
  ScanResult scan = ScanSources({}, nullptr, timeutil::ParseRFC3339("2025-03-04T05:06:07Z"));
  EXPECT_EQ(scan.scan_id, "perm_ac28228d60b2a4e8");
  base::JsonWriter w;
  WriteScanResult(w, scan);
  EXPECT_EQ(
      w.str(),
      R"json({"scan_id":"perm_ac28228d60b2a4e8","scanned_at":"2025-03-04T05:06:07Z","summary":{"total":0,"remove":0,)json"
      R"json("review":0,"keep":0,"files_scanned":0,"files_errored":0},"files_scanned":0,"permissions_reviewed":0,)json"
      R"json("sources":[],"categories":null,"findings":[]})json");
}

constexpr char kGlobal[] = R"json({
  "permissions": {
    "allow": ["Read", 5, "Bash(rm -rf /tmp/x)", "Bash(ls:*)"],
    "ask": ["Bash(git commit:*)"],
    "deny": ["Read(./.env)"],
    "additionalDirectories": ["~/work", "docs/sub"],
    "defaultMode": "  BypassPermissions ",
    "skipDangerousModePermissionPrompt": "true"
  },
  "permissionMode": "acceptEdits",
  "skipDangerousModePermissionPrompt": true,
  "env": {"Z_PLAIN": "hello", "A_TOKEN": "token=abcdef123456", "N": 5},
  "hooks": {
    "PostToolUse": [{"hooks": [{"type": "command", "command": "npx prettier --write ."}, "skip",
                               {"command": "git push"}]}],
    "Notification": ["x", {"hooks": [{"command": ""}, {"command": "notify-send done"}]}]
  },
  "enableAllProjectMcpServers": true,
  "mcpServers": {
    "remote": {"url": "HTTPS://mcp.example.com"},
    "hostport": {"url": "mcp.example.com:8080", "type": "sse"},
    "sseonly": {"type": "sse"},
    "upper": {"url": "mcp.example.com", "type": "SSE"},
    "keyed": {"command": "srv", "args": ["--header", "Authorization: Bearer abcdefghijklmnop"]},
    "odd": 7
  }
})json";

TEST(Scan, OneFileEveryPlace) {
  testutil::TempDir dir;
  std::string path = dir.Write(".claude/settings.json", kGlobal);
  ScanResult scan = ScanSources({{".claude/settings.json", path, 1, 2, "claude", "config", "", "global"}},
                                nullptr, timeutil::Time::Now());
  ASSERT_EQ(scan.sources.size(), 1u);
  EXPECT_EQ(scan.sources[0].error, "");
  std::map<std::string, Finding> by_path;
  for (const Finding& f : scan.findings) by_path[f.permission_path] = f;
  struct Want {
    std::string path;
    std::string rule;
    std::string category;
    std::string verdict;
    bool remediable;
  } want[] = {
      {"$.permissions.allow[0]", "Read", "scoped_read_only", "keep", false},
      {"$.permissions.allow[1]", "Bash(rm -rf /tmp/x)", "destructive_wildcards", "remove", true},
      {"$.permissions.allow[2]", "Bash(ls:*)", "overly_broad_wildcards", "review", false},
      {"$.permissions.ask[0]", "Bash(git commit:*)", "scoped_read_only", "keep", false},
      {"$.permissions.deny[0]", "Read(./.env)", "scoped_read_only", "keep", false},
      {"$.permissions.additionalDirectories[0]", "~/work", "broad_filesystem", "review", false},
      {"$.permissions.additionalDirectories[1]", "docs/sub", "scoped_read_only", "keep", false},
      {"$.permissions.defaultMode", "  BypassPermissions ", "bypass_permission_mode", "remove", true},
      {"$.skipDangerousModePermissionPrompt", "true", "bypass_permission_mode", "remove", true},
      {"$.env.A_TOKEN", "A_TOKEN", "env_exposure", "remove", true},
      {"$.hooks.PostToolUse[0].hooks[0].command", "npx prettier --write .", "hook_command", "review", false},
      {"$.hooks.PostToolUse[0].hooks[2].command", "git push", "hook_command", "remove", false},
      {"$.hooks.Notification[1].hooks[1].command", "notify-send done", "hook_command", "review", false},
      {"$.enableAllProjectMcpServers", "true", "mcp_server", "remove", true},
      {"$.mcpServers.remote", "remote", "mcp_server", "remove", false},
      {"$.mcpServers.hostport", "hostport", "mcp_server", "remove", false},
      {"$.mcpServers.sseonly", "sseonly", "mcp_server", "review", false},
      {"$.mcpServers.upper", "upper", "mcp_server", "review", false},
      {"$.mcpServers.keyed", "keyed", "inline_credentials", "remove", false},
      {"$.mcpServers.odd", "odd", "mcp_server", "review", false},
  };
  EXPECT_EQ(scan.findings.size(), std::size(want));
  for (const Want& w : want) {
    auto it = by_path.find(w.path);
    ASSERT_NE(it, by_path.end()) << w.path;
    const Finding& f = it->second;
    EXPECT_EQ(f.rule, w.rule) << w.path;
    EXPECT_EQ(f.category, w.category) << w.path;
    EXPECT_EQ(f.verdict, w.verdict) << w.path;
    EXPECT_EQ(f.remediable, w.remediable) << w.path;
    EXPECT_EQ(f.id, FindingID(path, w.path, w.rule)) << w.path;
    EXPECT_EQ(f.source_id, scan.sources[0].id);
  }
  EXPECT_EQ(by_path["$.permissions.defaultMode"].category_label, "Bypass permission mode");
  EXPECT_EQ(by_path["$.env.A_TOKEN"].reason,
            "Environment variable holds a credential-like value injected into every session.");
  // Sorted: every remove before every review before every keep; within a
  // verdict by category order, then permission path.
  std::vector<std::string> order;
  for (const Finding& f : scan.findings) order.push_back(f.permission_path);
  EXPECT_EQ(order, (std::vector<std::string>{"$.mcpServers.keyed",
                                             "$.env.A_TOKEN",
                                             "$.permissions.allow[1]",
                                             "$.hooks.PostToolUse[0].hooks[2].command",
                                             "$.enableAllProjectMcpServers",
                                             "$.mcpServers.hostport",
                                             "$.mcpServers.remote",
                                             "$.permissions.defaultMode",
                                             "$.skipDangerousModePermissionPrompt",
                                             "$.hooks.Notification[1].hooks[1].command",
                                             "$.hooks.PostToolUse[0].hooks[0].command",
                                             "$.mcpServers.odd",
                                             "$.mcpServers.sseonly",
                                             "$.mcpServers.upper",
                                             "$.permissions.allow[2]",
                                             "$.permissions.additionalDirectories[0]",
                                             "$.permissions.additionalDirectories[1]",
                                             "$.permissions.allow[0]",
                                             "$.permissions.ask[0]",
                                             "$.permissions.deny[0]"}));
  EXPECT_EQ(scan.summary.total, 20);
  EXPECT_EQ(scan.summary.remove, 9);
  EXPECT_EQ(scan.summary.review, 7);
  EXPECT_EQ(scan.summary.keep, 4);
  EXPECT_EQ(scan.sources[0].remove, 9);
  std::vector<std::pair<std::string, int64_t>> cats;
  for (const Category& c : scan.categories) cats.emplace_back(c.id, c.count);
  EXPECT_EQ(cats, (std::vector<std::pair<std::string, int64_t>>{{"inline_credentials", 1},
                                                                {"env_exposure", 1},
                                                                {"destructive_wildcards", 1},
                                                                {"hook_command", 3},
                                                                {"mcp_server", 6},
                                                                {"overly_broad_wildcards", 1},
                                                                {"bypass_permission_mode", 2},
                                                                {"broad_filesystem", 1},
                                                                {"scoped_read_only", 4}}));
}

TEST(Scan, IdsStableAndPerFile) {
  testutil::TempDir dir;
  constexpr char kDoc[] = R"json({"permissions": {"allow": ["Bash(git push:*)"]}})json";
  std::string a = dir.Write("a/.claude/settings.json", kDoc);
  std::string b = dir.Write("b/.claude/settings.json", kDoc);
  std::vector<SourceFile> files = {{".claude/settings.json", b}, {".claude/settings.json", a}};
  ScanResult one = ScanSources(files, nullptr, timeutil::ParseRFC3339("2025-01-01T00:00:00Z"));
  ScanResult two = ScanSources(files, nullptr, timeutil::ParseRFC3339("2025-01-01T00:00:01Z"));
  ASSERT_EQ(one.findings.size(), 2u);
  EXPECT_NE(one.scan_id, two.scan_id);
  EXPECT_EQ(one.findings[0].id, two.findings[0].id);
  EXPECT_NE(one.findings[0].id, one.findings[1].id) << "the same rule in two files";
  EXPECT_EQ(one.findings[0].rule_hash, one.findings[1].rule_hash);
  EXPECT_EQ(one.findings[0].source_path, a) << "equal verdict and category: by source path";
}

TEST(Scan, BrokenFilesAndSecretsInRules) {
  testutil::TempDir dir;
  std::string bad = dir.Write("bad/.mcp.json", "{\"mcpServers\": ");
  std::string arr = dir.Write("arr/.mcp.json", "[]");
  std::string env = dir.Write(
      "env/.claude/settings.json",
      R"json({"env": {"GH": "ghp_0123456789abcdef", "PLAIN": "x"}, "permissions": {"allow": ["Bash(gh auth ghp_0123456789abcdef)"]}})json");
  FakeScanner scanner({"ghp_0123456789abcdef"});
  ScanResult scan = ScanSources({{".mcp.json", bad}, {".mcp.json", arr}, {".claude/settings.json", env}},
                                &scanner, timeutil::Time::Now());
  ASSERT_EQ(scan.sources.size(), 3u);
  EXPECT_EQ(scan.sources[0].path, arr);
  EXPECT_EQ(scan.sources[0].error,
            "parsing JSON: json: cannot unmarshal array into Go value of type map[string]interface {}");
  EXPECT_EQ(scan.sources[0].hash,
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");  // sha256("[]")
  EXPECT_EQ(scan.sources[1].error, "parsing JSON: unexpected end of JSON input");
  EXPECT_EQ(scan.summary.files_errored, 2);
  EXPECT_EQ(scan.summary.files_scanned, 3);
  ASSERT_EQ(scan.findings.size(), 2u);
  EXPECT_EQ(scan.findings[0].permission_path, "$.permissions.allow[0]");
  EXPECT_EQ(scan.findings[0].category, "inline_credentials");
  EXPECT_EQ(scan.findings[0].rule, "Bash(gh auth <REDACTED>)");
  EXPECT_EQ(scan.findings[0].rule_hash, HashString("Bash(gh auth ghp_0123456789abcdef)"));
  EXPECT_EQ(scan.findings[1].permission_path, "$.env.GH");
  EXPECT_EQ(scan.findings[1].rule, "GH") << "the variable's name, never its value";
}

// A value that is a credential only by the name it is given: the scanner
// is asked about the assignment too, in env blocks and in MCP servers' env.
TEST(Scan, EnvValuesAreJudgedWithTheirNames) {
  testutil::TempDir dir;
  std::string settings = dir.Write(
      "a/.claude/settings.json",
      R"json({"env": {"SERVICE_KEY": "s3cr3tvalue", "OTHER": "s3cr3tvalue"},)json"
      R"json( "mcpServers": {"db": {"command": "db-mcp", "env": {"SERVICE_KEY": "s3cr3tvalue"}},)json"
      R"json( "plain": {"command": "plain-mcp", "env": {"OTHER": "s3cr3tvalue"}}}})json");
  FakeScanner scanner({"SERVICE_KEY=s3cr3tvalue"});
  ScanResult scan = ScanSources({{".claude/settings.json", settings}}, &scanner, timeutil::Time::Now());
  std::map<std::string, std::string> got;
  for (const Finding& f : scan.findings) got[f.permission_path] = f.category;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"$.env.SERVICE_KEY", "env_exposure"},
                                                     {"$.mcpServers.db", "inline_credentials"},
                                                     {"$.mcpServers.plain", "mcp_server"}}));
  // Without a scanner only the value counts.
  EXPECT_EQ(
      ScanSources({{".claude/settings.json", settings}}, nullptr, timeutil::Time::Now()).findings.size(), 2u);
}

}  // namespace
}  // namespace tarnwick::permissions
