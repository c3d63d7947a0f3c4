#include "internal/parser/project.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/testutil/paths.h"
#include "internal/testutil/prereq.h"

namespace tarnwick::parser {
namespace {

namespace fs = std::filesystem;

TEST(GetProjectNameTest, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"my-app", "my_app"},
      {"plain", "plain"},
      {"-Users-me-code-my-app", "my_app"},
      {"-home-bob-projects-api", "api"},
      {"-Users-me-Code-x", "x"},
      {"-Users-me-code", "code"},
      {"-Users-me", "me"},
      {"-Users-", "_Users_"},
      {"-tmp", "_tmp"},
      {"-Users-me-work-src-app", "app"},       // "src" is tried before "work"
      {"-Users-me-src-a-work-b", "a_work_b"},  // the first matching marker wins
      {"-Users-me-code--x", "_x"},             // empty segments are kept in the rest
      {"-Users-me-code-", "code"},             // nothing after the marker: keep looking
      {"-home-u-dev-projects-site", "site"},   // "projects" comes before "dev"
      {"-Users-me-repos-a-repos-b", "a_repos_b"},
      {"-var-Private-TMP", "_var_Private_TMP"},  // system words are matched lower-cased
      // Project directories as Claude Code names them on disk.
      {"-Users-dain-workspace-JSSoundRecorder", "JSSoundRecorder"},
      {"-Users-dain-workspace-claude-code-log-sample", "log_sample"},
      {"-experiments-ideas", "ideas"},
      {"-src-deep-manifest", "deep_manifest"},
      {"-src-experiments-claude_p", "experiments_claude_p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetProjectName(c.in), c.want);
  }
}

TEST(NeedsProjectReparseTest, Table) {
  struct {
    std::string in;
    bool want;
  } cases[] = {
      {"_Users_me_app", true}, {"_var", true},       {"x_var_folders_y", true},
      {"a_var_tmp_b", true},   {"_home_bob", true},  {"_private_x", true},
      {"_tmp", true},          {"Users_app", false}, {"_users_app", false},
      {"my_app", false},       {"", false},          {"x_var_y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NeedsProjectReparse(c.in), c.want);
  }
}

// A scratch directory holding small git layouts. Paths below it are absolute,
// and nothing above it is a repository.
class ProjectFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tw-project-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Dir(const std::string& rel) const { fs::create_directories(P(rel)); }
  void File(const std::string& rel, const std::string& body) const {
    fs::create_directories(fs::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << body;
  }
  // A repository with a .git directory.
  void Repo(const std::string& rel) const { Dir(rel + "/.git"); }
  // A linked worktree of `repo` at `wt`, optionally with git's commondir.
  void Worktree(const std::string& repo, const std::string& wt, bool commondir) const {
    std::string name = fs::path(wt).filename().string();
    Dir(repo + "/.git/worktrees/" + name);
    if (commondir) File(repo + "/.git/worktrees/" + name + "/commondir", "../..\n");
    File(wt + "/.git", "gitdir: " + P(repo + "/.git/worktrees/" + name) + "\n");
  }

  std::string root_;
};

TEST_F(ProjectFsTest, WithoutRepository) {
  Dir("work");
  struct {
    std::string cwd, branch, want;
  } cases[] = {
      {P("work/my-app-feature-x"), "feature/x", "my_app"},
      {P("work/proj_fix-login"), "refs/heads/fix_Login", "proj"},
      {P("work/my-app-main"), "main", "my_app_main"},
      {P("work/my-app-Develop"), " develop ", "my_app_Develop"},
      {P("work/-feature"), "feature", "_feature"},
      {P("work/app-JIRA-12-fix"), "Feature/JIRA-12_Fix", "app_JIRA_12_fix"},
      {P("work/app-feature-jira-12-fix"), "Feature/JIRA-12_Fix", "app"},
      {P("work/app--x--"), "x", "app__x__"},  // the suffix must end the name
      {P("work/app__x"), "x", "app"},         // trailing joiners go with the cut
      {P("work/plain"), "", "plain"},
      {P("work/plain"), "   ", "plain"},
      {P("work/plain"), "///", "plain"},       // a branch with no letters or digits
      {P("work/x/../y-dev"), "dev", "y_dev"},  // cleaned first
      {"/", "", ""},
      {"", "main", ""},
      {".", "", ""},
      {"my-app", "", "my_app"},
      {"C:\\Users\\me\\my-app", "", "my_app"},
      {"C:\\Users\\me\\my-app-topic", "topic", "my_app"},
      {P("home/.superset/worktrees/my-proj/branch-1"), "branch-1", "my_proj"},
      {P("conductor/workspaces/my-app/tokyo"), "", "my_app"},
      {P("x/conductor/workspaces/my-app"), "app", "my"},  // nothing below the project: its own name
      // A Claude Code worktree names the repository it sits in.
      {P("work/my-repo/.claude/worktrees/agent-a4ca7529"), "worktree-agent-a4ca7529", "my_repo"},
      {P("work/my-repo/.claude/worktrees/agent-a4ca7529/src/pkg"), "", "my_repo"},
      {P("work/my-repo-fix/.claude/worktrees/agent-1"), "fix",
       "my_repo_fix"},  // the agent's branch is not the repo's
      {P("home/.superset/worktrees/my-proj/b2/.claude/worktrees/agent-2"), "", "my_proj"},
      {P("work/my-repo/.claude/worktrees"), "", "worktrees"},  // no worktree below the marker
      {"/.claude/worktrees/agent-3", "", "agent_3"},           // no repository above it
      // As the corpus's sub-agent records write it, relative to the home.
      {"-experiments/worktrees/.claude/worktrees/agent-a4ca7529", "", "worktrees"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd + " @ " + c.branch);
    EXPECT_EQ(ExtractProjectFromCwdWithBranch(c.cwd, c.branch), c.want);
  }
  EXPECT_EQ(ExtractProjectFromCwd(P("work/my-app")), "my_app");
}

TEST_F(ProjectFsTest, Repositories) {
  Repo("src/my-repo");
  Dir("src/my-repo/sub/deeper");
  File("src/my-repo/file.txt", "x");
  Worktree("src/my-repo", "wt/feature", /*commondir=*/true);
  Worktree("src/my-repo", "wt/nocommon", /*commondir=*/false);
  File("wt/relative/.git", "\n  GITDIR: ../../src/my-repo/.git/worktrees/relative  \n");
  Dir("src/my-repo/.git/worktrees/relative");
  File("plain/mod-a/.git", "not a pointer\n");
  Dir("plain/mod-a/inner");
  File("super/.git/modules/mod-b/HEAD", "ref");
  File("super/mod-b/.git", "gitdir: ../.git/modules/mod-b\n");
  Dir("super/.git/refs");
  Repo("layout/.superset/worktrees/real-repo/b1");

  struct {
    std::string cwd, branch, want;
  } cases[] = {
      {P("src/my-repo"), "", "my_repo"},
      {P("src/my-repo/sub/deeper"), "feature/x", "my_repo"},
      {P("src/my-repo/file.txt"), "", "my_repo"},
      {P("src/my-repo/gone/away"), "", "my_repo"},               // deleted below a repository
      {P("wt/feature"), "feature", "my_repo"},                   // through commondir
      {P("wt/nocommon"), "", "my_repo"},                         // through the worktrees marker
      {P("wt/relative"), "", "my_repo"},                         // relative gitdir, any case of "gitdir:"
      {P("plain/mod-a/inner"), "", "mod_a"},                     // no gitdir line: its own directory
      {P("super/mod-b"), "", "mod_b"},                           // a submodule is its own project
      {P("layout/.superset/worktrees/real-repo/b1"), "", "b1"},  // a repository wins over the layout
      {P("src/my-repo/.claude/worktrees/agent-gone"), "", "my_repo"},  // a deleted sub-agent worktree
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    EXPECT_EQ(ExtractProjectFromCwdWithBranch(c.cwd, c.branch), c.want);
  }
}

TEST_F(ProjectFsTest, DeletedWorktrees) {
  // A repository and one of its linked worktrees beside a deleted directory.
  Repo("a/main");
  Worktree("a/main", "a/feature-b", /*commondir=*/true);
  EXPECT_EQ(ExtractProjectFromCwd(P("a/feature-old")), "main");
  EXPECT_EQ(ExtractProjectFromCwd(P("a/feature-old/deep/er")), "main");

  // A repository alone beside it: only when it still lists the worktree.
  Repo("b/main");
  EXPECT_EQ(ExtractProjectFromCwd(P("b/feature-old")), "feature_old");
  Dir("b/main/.git/worktrees/feature-old");
  EXPECT_EQ(ExtractProjectFromCwd(P("b/feature-old")), "main");
  EXPECT_EQ(ExtractProjectFromCwd(P("b/feature-old/sub")), "main");

  // Two unrelated repositories: the deleted directory's own name.
  Repo("c/one");
  Repo("c/two");
  Dir("c/one/.git/worktrees/gone-x");
  EXPECT_EQ(ExtractProjectFromCwd(P("c/gone-x")), "gone_x");

  // Worktrees of different repositories disagree: no answer from siblings.
  Repo("repos/r1");
  Repo("repos/r2");
  Worktree("repos/r1", "d/w1", true);
  Worktree("repos/r2", "d/w2", true);
  EXPECT_EQ(ExtractProjectFromCwd(P("d/gone")), "gone");

  // A repository beside worktrees of another repository disagrees too.
  Repo("e/other");
  Worktree("repos/r1", "e/w1", true);
  EXPECT_EQ(ExtractProjectFromCwd(P("e/gone")), "gone");

  // A symbolic link to a repository is not a sibling.
  Repo("f-target/linked");
  Dir("f");
  fs::create_directory_symlink(P("f-target/linked"), P("f/linked"));
  Dir("f-target/linked/.git/worktrees/gone");
  EXPECT_EQ(ExtractProjectFromCwd(P("f/gone")), "gone");

  // An ancestor that is itself a repository is found by the upward walk.
  Repo("g");
  Repo("g/inner");
  EXPECT_EQ(ExtractProjectFromCwd(P("g/gone")), "g");
}

TEST_F(ProjectFsTest, ExtractSessionCwd) {
  File("s1.jsonl", "{\"cwd\":\"\"}\n{\"payload\":{\"cwd\":\"/x\"}}\n");
  EXPECT_EQ(ExtractSessionCwd(P("s1.jsonl")), "/x");

  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "{\"type\":\"noise\"}\n";
  File("late.jsonl", lines + "{\"cwd\":\"/late\"}\n");
  EXPECT_EQ(ExtractSessionCwd(P("late.jsonl")), "");
  File("in-time.jsonl", lines.substr(lines.find('\n') + 1) + "{\"cwd\":\"/t\"}\n");
  EXPECT_EQ(ExtractSessionCwd(P("in-time.jsonl")), "/t");

  // The companion document answers without the session file being read (it
  // does not even exist here).
  File("comp.json", R"({"cwd":"/from/companion"})");
  EXPECT_EQ(ExtractSessionCwd(P("comp.jsonl")), "/from/companion");

  // A companion whose keys hold no string falls back to the lines.
  File("c2.json", R"({"cwd":5,"payload":{"cwd":null},"data":{"context":{"cwd":""}}})");
  File("c2.jsonl", "{\"data\":{\"context\":{\"cwd\":\"/d\"}}}\n");
  EXPECT_EQ(ExtractSessionCwd(P("c2.jsonl")), "/d");
  File("c3.json", R"({"data":{"context":{"cwd":"/ctx"}}})");
  EXPECT_EQ(ExtractSessionCwd(P("c3.jsonl")), "/ctx");

  // Keys in order within one line; broken lines are passed over.
  File("order.jsonl", "{\"cwd\":\n{\"payload\":{\"cwd\":\"/p\"},\"cwd\":\"/top\"}\n");
  EXPECT_EQ(ExtractSessionCwd(P("order.jsonl")), "/top");
  File("nolf.jsonl", "{\"cwd\":\"/no/newline\"}");
  EXPECT_EQ(ExtractSessionCwd(P("nolf.jsonl")), "/no/newline");

  // Only a .jsonl file has a companion.
  File("other.json", R"({"cwd":"/json"})");
  File("other.log", "{\"x\":1}\n");
  EXPECT_EQ(ExtractSessionCwd(P("other.log")), "");

  EXPECT_EQ(ExtractSessionCwd(P("missing.jsonl")), "");
  EXPECT_EQ(ExtractSessionCwd(P("")), "");
}

TEST(ExtractSessionCwdCorpusTest, RealFiles) {
  fs::path corpus(testutil::CorpusDir());
  TW_REQUIRE_PREREQ(fs::exists(corpus / "codex"), "corpus not found at " << corpus);
  EXPECT_EQ(
      ExtractSessionCwd((corpus / "codex/codemie/sessions/2026/01/02/"
                                  "rollout-2026-01-02T18-39-45-019b7f94-51b4-7593-922e-ba12b5b73b52.jsonl")
                            .string()),
      "/Users/Nikita_Levyankov/repos/EPMCDME/codemie-ai/codemie-code");
  EXPECT_EQ(ExtractSessionCwd(
                (corpus / "codex/simonw-claude-code-transcripts/sample_codex_session.jsonl").string()),
            "/Users/macmini/Code/homelab-migration");
  // A legacy rollout records no working directory in its first lines.
  EXPECT_EQ(ExtractSessionCwd((corpus / "codex/openai-codex/rollout-newlines.jsonl").string()), "");
  std::string claude = ExtractSessionCwd((corpus / "claude-code/git-ai/example-claude-code.jsonl").string());
  EXPECT_FALSE(claude.empty());
  EXPECT_EQ(claude.front(), '/');
}

}  // namespace
}  // namespace tarnwick::parser
