#include "internal/server/local/context_files.h"

#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <latch>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/config/config.h"
#include "internal/server/api_test_fixture.h"
#include "internal/testutil/prereq.h"
#include "internal/testutil/private_keys.h"
#include "internal/testutil/secret_samples.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

std::string Bytes(size_t n) { return std::string(n, 'x'); }

// A home with the agents' folders (credentials included), two projects, a
// directory outside both, and sessions that name them; three uploaded
// sessions claim "/", the home directory and the outside directory.
class ContextFilesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    home_ = tree_.Mkdir("home");
    scoped_home_ = std::make_unique<ScopedHome>(home_);
    tree_.Write("home/.claude/settings.json", "{\"global\": true}\n");
    tree_.Write("home/.claude/agents/team/reviewer.md", "---\nname: reviewer\n---\nReview.\n");
    tree_.Write("home/.claude/skills/tidy/SKILL.md", "---\ndescription: tidy up\ntools: [Read, Edit]\n---\n");
    tree_.Write("home/.claude/commands/deep/ship.md", "Ship it.\n");
    tree_.Write("home/.claude/.credentials.json", "{\"secret\": \"claude\"}");
    tree_.Write("home/.codex/instructions.md", "Codex rules.\n");
    tree_.Write("home/.codex/auth.json", "{\"secret\": \"codex\"}");
    tree_.Write("home/.gemini/settings.json", "{}");
    tree_.Write("home/.gemini/oauth_creds.json", "{\"secret\": \"gemini\"}");
    tree_.Write("home/notes/idea.md", "an idea\n");

    a_ = tree_.Mkdir("work/alpha");
    tree_.Write("work/alpha/CLAUDE.md", "# Alpha\n");
    tree_.Write("work/alpha/.claude/agents/helper.md", "---\nrole: helper\n---\n");
    tree_.Write("work/alpha/.claude/agents/team/deep.md", "---\nrole: deep\n---\n");  // top level only
    tree_.Write("work/alpha/AGENTS.md", "agents\n");
    tree_.Write("work/alpha/docs/guide.md", "guide\n");
    tree_.Write("work/alpha/docs/more/inner.md", "inner\n");
    tree_.Symlink(a_ + "/docs", "work/alpha/docs/loop");  // a directory link loop
    tree_.Write("work/alpha/exact.bin", Bytes(1 << 20));
    tree_.Write("work/alpha/over.bin", Bytes((1 << 20) + 1));
    tree_.Mkdir("work/alpha/sub");
    EXPECT_EQ(::mkfifo((a_ + "/pipe.md").c_str(), 0600), 0);
    MakeSocket(a_ + "/sock.md");
    outside_ = tree_.Mkdir("outside");
    tree_.Write("outside/secret.txt", "outside secret\n");
    tree_.Symlink(outside_ + "/secret.txt", "work/alpha/leak.md");
    tree_.Symlink(outside_, "work/alpha/outdir");
    tree_.Symlink(home_ + "/.claude/.credentials.json", "work/alpha/creds.json");
    b_ = tree_.Mkdir("work/beta");
    tree_.Write("work/beta/GEMINI.md", "gemini\n");

    // Most recent first: beta, alpha, then the refused ones.
    AddCwdSession("s-beta", "beta", b_, "2026-03-03T10:00:00Z");
    AddCwdSession("s-alpha-old", "alpha-old", a_, "2026-03-01T10:00:00Z");
    AddCwdSession("s-alpha", "alpha", a_, "2026-03-02T10:00:00Z");
    AddCwdSession("s-root", "root", "/", "2026-02-01T10:00:00Z");
    AddCwdSession("s-home", "home", home_, "2026-02-01T10:00:00Z");
    AddCwdSession("s-relative", "rel", "work/alpha", "2026-02-01T10:00:00Z");
    AddCwdSession("s-gone", "gone", tree_.File("work/gone"), "2026-02-01T10:00:00Z");

    auto cfg = std::make_shared<config::Config>();
    cfg->data_dir = opts_.data_dir;
    cfg->context_file_patterns = {"~/notes/*.md", "docs/**/*.md", "~/.claude/settings.json"};
    opts_.config = cfg;
  }
  void TearDown() override {
    ApiTest::TearDown();
    scoped_home_.reset();
  }

  // A Unix socket's file at `path` (it stays when the socket closes).
  static void MakeSocket(const std::string& path) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(fd.valid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  }

  void AddCwdSession(const std::string& id, const std::string& project, const std::string& cwd,
                     const std::string& ended) {
    db::Session s;
    s.id = id;
    s.project = project;
    s.machine = "local";
    s.agent = "claude";
    s.started_at = ended;
    s.ended_at = ended;
    s.message_count = 1;
    s.cwd = cwd;
    s.file_path = dir_.File(id + ".jsonl");
    ASSERT_TRUE(db_->UpsertSession(s).ok());
  }

  // Uploads a real Claude Code session whose records claim `cwd`.
  void UploadClaiming(const std::string& project, const std::string& cwd) {
    std::string text =
        db::testing::ReadFile(CorpusProjectDir() + "/7acd37a8-2745-4b58-a8a9-46164b22ad9e.jsonl");
    ASSERT_FALSE(text.empty());
    text = std::regex_replace(text, std::regex("\"cwd\":\"[^\"]*\""), "\"cwd\":\"" + cwd + "\"");
    Headers h;
    h.Set("Content-Type", "multipart/form-data; boundary=XbOuNdArY");
    Reply r = Call("POST", "/api/v1/sessions/upload?project=" + project,
                   MultipartForm("XbOuNdArY", "file", project + ".jsonl", text), h);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void UploadAll() {
    UploadClaiming("claims-root", "/");
    UploadClaiming("claims-home", home_);
    UploadClaiming("claims-outside", outside_);
  }

  testutil::TempDir tree_;
  std::string home_, a_, b_, outside_;
  std::unique_ptr<ScopedHome> scoped_home_;
};

TEST_F(ContextFilesTest, ProjectDirsLeaveOutUploadedHomeRootAndMissingDirectories) {
  UploadAll();
  json j = Get("/api/v1/project-dirs").json();
  EXPECT_EQ(j, json::parse(R"({"projects": [{"name": "beta", "dir": ")" + b_ + R"("},
                                            {"name": "alpha", "dir": ")" +
                           a_ + R"("}]})"));
}

TEST_F(ContextFilesTest, ContentRouteChecksEveryRequest) {
  UploadAll();
  const std::string kOutside = "path not within a known project or config directory";
  struct Case {
    std::string name;
    std::string path;  // the query value, escaped by the test
    int status;
    std::string error;  // the error text, or the body's first bytes on 200
  };
  const std::vector<Case> cases = {
      {"project file", a_ + "/CLAUDE.md", 200, "# Alpha\n"},
      {"global agent file", home_ + "/.claude/settings.json", 200, "{\"global\": true}\n"},
      {"missing parameter", "", 400, "path parameter required"},
      {"relative", "work/alpha/CLAUDE.md", 403, "absolute path required"},
      {"dot-dot out of the project", a_ + "/../../outside/secret.txt", 403, kOutside},
      {"the agent folder itself", home_ + "/.claude", 403, kOutside},
      {"file link out of the project", a_ + "/leak.md", 403, kOutside},
      {"directory link out of the project", a_ + "/outdir/secret.txt", 403, kOutside},
      {"uploaded session's root", outside_ + "/secret.txt", 403, kOutside},
      {"home root", home_ + "/notes/idea.md", 403, kOutside},
      {"root directory", "/etc/hostname", 403, kOutside},
      {"letter case of the project", tree_.File("work/ALPHA/CLAUDE.md"), 403, kOutside},
      {"claude credentials", home_ + "/.claude/.credentials.json", 403, kOutside},
      {"codex credentials", home_ + "/.codex/auth.json", 403, kOutside},
      {"gemini credentials", home_ + "/.gemini/oauth_creds.json", 403, kOutside},
      {"credentials through a project link", a_ + "/creds.json", 403, kOutside},
      {"missing file", a_ + "/nothing.md", 404, "file not found"},
      // Refused before they are opened: a FIFO without a writer would wait.
      {"FIFO", a_ + "/pipe.md", 400, "not a regular file"},
      {"socket", a_ + "/sock.md", 400, "not a regular file"},
      {"directory", a_ + "/sub", 400, "not a regular file"},
      {"over 1 MiB", a_ + "/over.bin", 413, "file too large (1048577 bytes, max 1MB)"},
  };
  for (const Case& c : cases) {
    std::string target = "/api/v1/context-files/content";
    if (!c.path.empty()) target += "?path=" + QueryEscape(c.path);
    Reply r = Get(target);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.error) << c.name;
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << c.name;
    } else {
      EXPECT_EQ(r.json()["error"], c.error) << c.name;
      EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.name;
    }
  }
  Reply exact = Get("/api/v1/context-files/content?path=" + QueryEscape(a_ + "/exact.bin"));
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), 1u << 20);
}

// What holds keys is never served, whatever name or directory reaches it;
// a settings file that holds one is served with the key masked.
TEST_F(ContextFilesTest, CredentialsAreNeverServed) {
  const std::string kOutside = "path not within a known project or config directory";
  // Hard links are the credential file itself under another name.
  ASSERT_EQ(::link((home_ + "/.claude/.credentials.json").c_str(), (a_ + "/hard.json").c_str()), 0);
  ASSERT_EQ(::link((home_ + "/.codex/auth.json").c_str(), (home_ + "/.codex/backup.json").c_str()), 0);
  tree_.Write("home/.gemini/.env", "GEMINI_API_KEY=secret-gemini\n");
  tree_.Write("work/alpha/.env.production", "DB_PASSWORD=secret-db\n");
  tree_.Write("work/alpha/.env.example", "DB_PASSWORD=\n");
  tree_.Symlink(a_ + "/.env.production", "work/alpha/settings.md");
  // An OpenCode configuration with a provider key in it (put together here
  // so that no source file holds one).
  const std::string key = std::string("Zx81kQ2m") + "Lp0vTr7Y" + "c4Ws9NbE";
  tree_.Write("home/.config/opencode/config.json",
              "{\"provider\": {\"openai\": {\"options\": {\"apiKey\": \"" + key + "\"}}}}\n");
  // Sessions run inside the key folders: ~/.ssh is never a project, and a
  // project above ~/.config/gcloud still does not open it.
  tree_.Write("home/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY----- secret\n");
  tree_.Write("home/.ssh/CLAUDE.md", "# keys\n");
  tree_.Write("home/.config/gcloud/application_default_credentials.json", "{\"secret\": \"gcloud\"}");
  // Keys under harmless names by hard link, as `ln ~/.ssh/id_rsa
  // ~/.claude/notes.md` makes them: their real path is the link's.
  tree_.Write("home/.aws/credentials", "[default]\naws_secret_access_key = secret-aws\n");
  std::vector<std::pair<std::string, std::string>> key_links = {
      {home_ + "/.ssh/id_rsa", home_ + "/.claude/notes.md"},
      {home_ + "/.aws/credentials", home_ + "/.claude/aws.txt"},
      {home_ + "/.ssh/id_rsa", a_ + "/id.md"},
      {home_ + "/.ssh/id_rsa", home_ + "/.claude/commands/deploy.md"},
  };
  // The home's login files under an agent's folder or a project, as a
  // container's bind mount hands them over: the same device and inode, as a
  // hard link has.
  tree_.Write("home/.netrc", "machine git.example.test login dev password secret-netrc\n");
  tree_.Write("home/.pgpass", "db.example.test:5432:*:dev:secret-pgpass\n");
  // Docker's registry logins, whose "auth" a config of its own name would
  // show to anyone who reads it.
  tree_.Write("home/.docker/config.json",
              "{\"auths\": {\"registry.example.test\": {\"auth\": \"secret\"}}}\n");
  key_links.push_back({home_ + "/.netrc", home_ + "/.claude/commands/netrc.md"});
  key_links.push_back({home_ + "/.pgpass", a_ + "/pgpass.md"});
  tree_.Mkdir("work/alpha/.codex");
  key_links.push_back({home_ + "/.docker/config.json", a_ + "/.codex/config.json"});
  key_links.push_back({home_ + "/.docker/config.json", home_ + "/.claude/commands/docker.md"});
  for (const auto& [from, to] : key_links) ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << to;
  // Files of two names that hold no key: one the list offers, one it does
  // not, and a project's file kept in a dotfiles folder.
  tree_.Write("home/dotfiles/ready.md", "Ready.\n");
  tree_.Write("home/dotfiles/todo.md", "To do.\n");
  tree_.Write("home/dotfiles/TESTING.md", "Test it.\n");
  ASSERT_EQ(
      ::link((home_ + "/dotfiles/ready.md").c_str(), (home_ + "/.claude/commands/deep/ready.md").c_str()), 0);
  ASSERT_EQ(::link((home_ + "/dotfiles/todo.md").c_str(), (home_ + "/.claude/todo.md").c_str()), 0);
  ASSERT_EQ(::link((home_ + "/dotfiles/TESTING.md").c_str(), (a_ + "/TESTING.md").c_str()), 0);
  AddCwdSession("s-ssh", "ssh", home_ + "/.ssh", "2026-03-04T10:00:00Z");
  AddCwdSession("s-aws", "aws", tree_.Mkdir("home/.aws/sso"), "2026-03-04T10:00:00Z");
  AddCwdSession("s-config", "config", home_ + "/.config", "2026-03-04T10:00:00Z");

  std::vector<std::string> dirs;
  const json projects = Get("/api/v1/project-dirs").json();
  for (const json& p : projects["projects"]) dirs.push_back(p["dir"]);
  EXPECT_EQ(dirs, (std::vector<std::string>{home_ + "/.config", b_, a_}));

  struct Case {
    std::string name;
    std::string query;  // escaped by the test, unless raw_query is set
    int status;
    std::string error;  // the error text, or the body on 200
    std::string raw_query = {};
  };
  const std::vector<Case> cases = {
      {"hard link in a project", a_ + "/hard.json", 403, kOutside},
      {"hard link in the agent folder", home_ + "/.codex/backup.json", 403, kOutside},
      {"a key hard-linked into the agent folder", home_ + "/.claude/notes.md", 403, kOutside},
      {"cloud credentials hard-linked into the agent folder", home_ + "/.claude/aws.txt", 403, kOutside},
      {"a key hard-linked into a project", a_ + "/id.md", 403, kOutside},
      {"a key hard-linked under a listed name", home_ + "/.claude/commands/deploy.md", 403, kOutside},
      {"~/.netrc under a listed name", home_ + "/.claude/commands/netrc.md", 403, kOutside},
      {"~/.pgpass in a project", a_ + "/pgpass.md", 403, kOutside},
      {"~/.docker/config.json as a project's codex config", a_ + "/.codex/config.json", 403, kOutside},
      {"~/.docker/config.json under a listed name", home_ + "/.claude/commands/docker.md", 403, kOutside},
      {"a listed file of two names", home_ + "/.claude/commands/deep/ready.md", 200, "Ready.\n"},
      {"an unlisted file of two names in the agent folder", home_ + "/.claude/todo.md", 403, kOutside},
      {"a project's file of two names", a_ + "/TESTING.md", 200, "Test it.\n"},
      {"gemini's .env", home_ + "/.gemini/.env", 403, kOutside},
      {"a project's .env.production", a_ + "/.env.production", 403, kOutside},
      {"a link to a .env file", a_ + "/settings.md", 403, kOutside},
      {"an example .env holds no key", a_ + "/.env.example", 200, "DB_PASSWORD=\n"},
      {"key-holding config, masked", home_ + "/.config/opencode/config.json", 200,
       "{\"provider\": {\"openai\": {\"options\": {\"apiKey\": \"<REDACTED>\"}}}}\n"},
      {"~/.ssh as a session's directory", home_ + "/.ssh/id_rsa", 403, kOutside},
      {"~/.ssh's instruction file", home_ + "/.ssh/CLAUDE.md", 403, kOutside},
      {"~/.config/gcloud under a project", home_ + "/.config/gcloud/application_default_credentials.json",
       403, kOutside},
      {"NUL byte", "", 400, "invalid path", "path=" + QueryEscape(a_ + "/CLAUDE.md") + "%00.txt"},
      {"NUL byte alone", "", 400, "invalid path", "path=%00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Get("/api/v1/context-files/content?" +
                  (c.raw_query.empty() ? "path=" + QueryEscape(c.query) : c.raw_query));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.error);
    } else {
      EXPECT_EQ(r.json()["error"], c.error);
      EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
  }
}

// The logins of the tools beside the agents (Kubernetes, the GitHub CLI,
// Terraform, Azure, Docker, Vault, Cargo) are refused as ~/.ssh is: a
// session that ran in their folder makes no project of it, a project above
// them does not open them, and their token files are refused under any
// name. A file of the same name elsewhere is served as ever.
TEST_F(ContextFilesTest, ToolLoginsAreRefusedAsKeysAre) {
  const std::string kOutside = "path not within a known project or config directory";
  struct Login {
    std::string file;     // under the home directory
    std::string session;  // the folder a session ran in ("" none)
  } logins[] = {
      {".kube/config", ".kube"},
      {".kube/cache/oidc-login/a-token-cache-entry-of-more-than-forty-characters", ".kube"},
      {".config/gh/hosts.yml", ""},  // under the project ~/.config
      {".terraform.d/credentials.tfrc.json", ".terraform.d"},
      {".azure/msal_token_cache.json", ".azure"},
      {".docker/daemon.json", ".docker"},
      {".docker/contexts/meta/a-docker-context-name-of-more-than-forty-characters/meta.json", ".docker"},
      {".cargo/credentials.toml", ".cargo"},
      {".cargo/credentials", ".cargo"},
  };
  for (const Login& l : logins) tree_.Write("home/" + l.file, "token = \"secret-" + l.file + "\"\n");
  for (const Login& l : logins) {
    if (!l.session.empty())
      AddCwdSession("s" + l.session, l.session, home_ + "/" + l.session, "2026-03-04T10:00:00Z");
  }
  AddCwdSession("s-config", "config", home_ + "/.config", "2026-03-04T10:00:00Z");
  // Vault's token, and Cargo's, under harmless names in a project.
  tree_.Write("home/.vault-token", "secret-vault-token\n");
  ASSERT_EQ(::link((home_ + "/.vault-token").c_str(), (a_ + "/vault.md").c_str()), 0);
  ASSERT_EQ(::link((home_ + "/.cargo/credentials.toml").c_str(), (a_ + "/cargo.md").c_str()), 0);
  ASSERT_EQ(::link((home_ + "/.kube/config").c_str(), (home_ + "/.claude/kube.md").c_str()), 0);
  // Look-alikes that hold no login: a project's own kube and docker files,
  // and Cargo's settings beside its credentials.
  tree_.Write("work/alpha/.kube/config", "apiVersion: v1\n");
  tree_.Write("work/alpha/.docker/daemon.json", "{}\n");
  tree_.Write("home/.cargo/config.toml", "[build]\njobs = 4\n");

  std::vector<std::string> dirs;
  const json projects = Get("/api/v1/project-dirs").json();
  for (const json& p : projects["projects"]) dirs.push_back(p["dir"]);
  for (const char* refused : {"/.kube", "/.terraform.d", "/.azure", "/.docker"}) {
    EXPECT_THAT(dirs, ::testing::Not(::testing::Contains(home_ + refused)));
  }
  EXPECT_THAT(dirs, ::testing::Contains(home_ + "/.cargo"));

  std::vector<std::pair<std::string, int>> cases;
  for (const Login& l : logins) cases.emplace_back(home_ + "/" + l.file, 403);
  cases.emplace_back(a_ + "/vault.md", 403);
  cases.emplace_back(a_ + "/cargo.md", 403);
  cases.emplace_back(home_ + "/.claude/kube.md", 403);
  cases.emplace_back(a_ + "/.kube/config", 200);
  cases.emplace_back(a_ + "/.docker/daemon.json", 200);
  cases.emplace_back(home_ + "/.cargo/config.toml", 200);
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    Reply r = Get("/api/v1/context-files/content?path=" + QueryEscape(path));
    EXPECT_EQ(r.status, status) << r.body;
    if (status == 403) {
      EXPECT_EQ(r.json()["error"], kOutside);
      EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
  }
}

// Every private key that ssh-keygen and openssl write, and an HTTP
// credential, pasted into the agent's instructions: the file is served with
// each masked whole and the words around them kept.
TEST_F(ContextFilesTest, PastedKeysAndTokensAreServedMasked) {
  TW_REQUIRE_PREREQ(testutil::HaveKeyTools(), "ssh-keygen and openssl are needed to make the keys");
  const auto& keys = testutil::GeneratedPrivateKeys();
  ASSERT_TRUE(keys.ok()) << keys.status().message();
  const std::string path = home_ + "/.claude/CLAUDE.md";
  for (const testutil::GeneratedKey& key : *keys) {
    SCOPED_TRACE(key.name);
    const std::string text = "# Deploy\nThe build box key:\n" + key.text + "\nKeep it safe.\n";
    tree_.Write("home/.claude/CLAUDE.md", text);
    Reply r = Get("/api/v1/context-files/content?path=" + QueryEscape(path));
    ASSERT_EQ(r.status, 200) << r.body;
    std::string want = text;
    want.replace(want.find(key.block), key.block.size(), "<REDACTED>");
    EXPECT_EQ(r.body, want);
  }
  const std::string token = testutil::SampleChars(5).Chars("abcdefghijklmnopqrstuvwxyz0123456789", 40);
  tree_.Write("home/.claude/CLAUDE.md",
              "curl -H 'Authorization: Bearer " + token + "' https://api.example.com\n");
  Reply r = Get("/api/v1/context-files/content?path=" + QueryEscape(path));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "curl -H 'Authorization: Bearer <REDACTED>' https://api.example.com\n");
}

// Each credential form of the shared samples (curl's user flag, a URL's
// password, an Authorization scheme, a key cut short or in PuTTY's file, a
// tool's JSON input) in a project's instructions: served masked, the rest
// of the file as it is; what only looks like a credential is served whole.
TEST_F(ContextFilesTest, EachCredentialFormIsServedMasked) {
  const std::string path = a_ + "/CLAUDE.md";
  for (const testutil::SecretSample& sample : testutil::SecretSamples()) {
    SCOPED_TRACE(sample.line);
    tree_.Write("work/alpha/CLAUDE.md", "# Alpha\n" + sample.line + "\n");
    Reply r = Get("/api/v1/context-files/content?path=" + QueryEscape(path));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "# Alpha\n" + sample.masked + "\n");
  }
  std::string lookalikes = "# Alpha\n";
  for (const std::string& text : testutil::SecretLookalikes()) lookalikes += text + "\n";
  tree_.Write("work/alpha/CLAUDE.md", lookalikes);
  Reply r = Get("/api/v1/context-files/content?path=" + QueryEscape(path));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, lookalikes);
}

// One listed file as (name, agent, type, project, scope).
std::vector<std::vector<std::string>> Rows(const json& j) {
  std::vector<std::vector<std::string>> out;
  for (const json& f : j["files"]) {
    out.push_back({f["name"], f["agent"], f["type"], f["project"], f["scope"]});
  }
  return out;
}

TEST_F(ContextFilesTest, ListsInDiscoveryOrder) {
  // Real sessions too: their recorded directories do not exist here, so
  // they add no project.
  ASSERT_FALSE(FillFromCorpus().empty());
  UploadAll();
  json j = Get("/api/v1/context-files").json();
  std::vector<std::vector<std::string>> want = {
      {".claude/settings.json", "claude", "config", "", "global"},
      {".claude/agents/team/reviewer.md", "claude", "agent-definition", "", "global"},
      {".claude/skills/tidy/SKILL.md", "claude", "skill", "", "global"},
      {".claude/commands/deep/ship.md", "claude", "command", "", "global"},
      {".codex/instructions.md", "codex", "context", "", "global"},
      {".gemini/settings.json", "gemini", "config", "", "global"},
      {"idea.md", "", "custom", "", "global"},
      {"GEMINI.md", "gemini", "context", "beta", "project"},
      {"CLAUDE.md", "claude", "context", "alpha", "project"},
      {".claude/agents/helper.md", "claude", "agent-definition", "alpha", "project"},
      {"AGENTS.md", "amp", "context", "alpha", "project"},
      {"docs/guide.md", "", "custom", "alpha", "project"},
      {"docs/more/inner.md", "", "custom", "alpha", "project"},
  };
  EXPECT_EQ(Rows(j), want);
  ASSERT_GE(j["files"].size(), 4u);
  EXPECT_EQ(j["files"][0]["path"], home_ + "/.claude/settings.json");
  EXPECT_EQ(j["files"][0]["size"], 17);
  EXPECT_FALSE(j["files"][0].contains("frontmatter"));
  EXPECT_EQ(j["files"][1]["frontmatter"], json::parse(R"({"name": "reviewer"})"));
  EXPECT_EQ(j["files"][2]["frontmatter"],
            json::parse(R"({"description": "tidy up", "tools": ["Read", "Edit"]})"));
  EXPECT_EQ(j["files"][9]["frontmatter"], json::parse(R"({"role": "helper"})"));
}

TEST_F(ContextFilesTest, FiltersChooseRowsAndProjects) {
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"?agent=codex", {".codex/instructions.md"}},
      // The global row did not run, so the user pattern finds settings.json.
      {"?type=custom", {"idea.md", "settings.json", "docs/guide.md", "docs/more/inner.md"}},
      {"?agent=claude&type=custom", {}},
      {"?agent=gemini&project=beta", {".gemini/settings.json", "GEMINI.md"}},
      {"?type=context&project=alpha", {".codex/instructions.md", "CLAUDE.md", "AGENTS.md"}},
      {"?project=nobody&type=custom", {"idea.md", "settings.json"}},
  };
  for (const Case& c : cases) {
    json j = Get("/api/v1/context-files" + c.query).json();
    std::vector<std::string> names;
    for (const json& f : j["files"]) names.push_back(f["name"]);
    EXPECT_EQ(names, c.names) << c.query;
  }
}

TEST(ContextFilesCacheKeyTest, ElevenPartsJoinedByNul) {
  using namespace std::string_literals;
  EXPECT_EQ(ContextFilesCacheKey("p", "claude", "", {"a", "b/**"}, {{"x", "/d/x"}, {"y", "/d/y"}}),
            "v1\0project\0p\0agent\0claude\0type\0\0patterns\0a\x1f"
            "b/**\0projects\0x=/d/x\x1fy=/d/y"s);
  EXPECT_EQ(ContextFilesCacheKey("", "", "", {}, {}),
            "v1\0project\0\0agent\0\0type\0\0patterns\0\0projects\0"s);
}

TEST(FrontmatterTest, Blocks) {
  std::string still_open = "---\nname: a\n";
  while (still_open.size() < 8300) still_open += "line: 1\n";
  still_open += "---\n";
  // Nine levels of nine aliases each: a few hundred bytes that would expand
  // to 387 million strings.
  std::string bomb = "---\na0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) bomb += (k ? ", " : "") + prev;
    bomb += "]\n";
  }
  bomb += "---\n";
  ASSERT_LT(bomb.size(), 8192u);
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain", "---\nname: a\n---\nbody", R"({"name":"a"})"},
      {"closing at the end", "---\nname: a\n---", R"({"name":"a"})"},
      {"trailing blanks", "--- \t\nname: a\n---  \n", R"({"name":"a"})"},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: a\n---\n", R"({"name":"a"})"},
      {"CR LF", "---\r\nname: a\r\nmore: b\r\n---\r\nbody", R"({"more":"b","name":"a"})"},
      {"typed values", "---\nn: 3\nf: 1.5\nb: true\nz: ~\nq: \"3\"\nd: 2024-01-02\nl: [1, two]\n---\n",
       R"({"b":true,"d":"2024-01-02","f":1.5,"l":[1,"two"],"n":3,"q":"3","z":null})"},
      {"nested map", "---\nmeta:\n  tags: [x]\n---\n", R"({"meta":{"tags":["x"]}})"},
      {"escaped html", "---\nt: \"<b>&\"\n---\n", R"({"t":"\u003cb\u003e\u0026"})"},
      {"a list", "---\n- a\n- b\n---\n", std::nullopt},
      {"a scalar", "---\njust text\n---\n", std::nullopt},
      {"empty block", "---\n\n---\n", std::nullopt},
      {"empty mapping", "---\n{}\n---\n", std::nullopt},
      {"not at the start", "x\n---\na: 1\n---\n", std::nullopt},
      {"never closed", "---\na: 1\n", std::nullopt},
      {"still open after 8 KiB", still_open, std::nullopt},
      {"alias bomb", bomb, std::nullopt},
      {"one anchor", "---\na: &x 1\n---\n", std::nullopt},
      {"repeated key", "---\na: 1\na: 2\n---\n", std::nullopt},
      {"broken yaml", "---\na: [1, 2\n---\n", std::nullopt},
      {"infinity", "---\na: .inf\n---\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FrontmatterJSON(c.text), c.want) << c.name;
}

// ---- The cache ----

using Files = std::vector<ContextFile>;

Files OneFile(const std::string& name) {
  ContextFile f;
  f.name = name;
  f.path = "/p/" + name;
  f.frontmatter = R"({"k":"v"})";
  return {f};
}

class ContextCacheTest : public ::testing::Test {
 protected:
  ContextFilesCache::TimePoint Now() { return start_ + std::chrono::milliseconds(clock_ms_.load()); }
  std::unique_ptr<ContextFilesCache> Make(std::chrono::nanoseconds ttl) {
    return std::make_unique<ContextFilesCache>(ttl, [this] { return Now(); });
  }
  static void WaitForWaiters(ContextFilesCache& c, size_t n) {
    while (c.waiters() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const ContextFilesCache::TimePoint start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> clock_ms_{0};
};

TEST_F(ContextCacheTest, CallersShareOneDiscoveryAndGetCopies) {
  auto cache = Make(std::chrono::seconds(30));
  std::atomic<int> runs{0};
  std::latch release(1);
  auto blocking = [&](const base::Context&) -> base::Result<Files> {
    ++runs;
    release.wait();
    return OneFile("a.md");
  };
  base::Result<Files> first = base::Errorf("unset");
  std::thread t([&] { first = cache->Get(base::Context::Background(), "k", blocking); });
  while (runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  base::Result<Files> second = base::Errorf("unset");
  std::thread u([&] { second = cache->Get(base::Context::Background(), "k", blocking); });
  WaitForWaiters(*cache, 1);
  release.count_down();
  t.join();
  u.join();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(*first, OneFile("a.md"));
  EXPECT_EQ(*second, OneFile("a.md"));

  // A caller's change to its copy reaches neither the cache nor others.
  first->front().frontmatter = "{}";
  first->push_back(OneFile("b.md").front());
  auto again = cache->Get(base::Context::Background(), "k", blocking);
  EXPECT_EQ(*again, OneFile("a.md"));
  EXPECT_EQ(runs.load(), 1);

  // Entries live for the time to live, then the disk is walked again.
  clock_ms_ = 30001;
  auto late = cache->Get(base::Context::Background(), "k", [&](const base::Context&) -> base::Result<Files> {
    ++runs;
    return OneFile("c.md");
  });
  EXPECT_EQ(*late, OneFile("c.md"));
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(ContextCacheTest, ClearDuringADiscoveryStoresNothing) {
  auto cache = Make(std::chrono::seconds(30));
  std::latch started(1), release(1);
  base::Result<Files> got = base::Errorf("unset");
  std::thread t([&] {
    got = cache->Get(base::Context::Background(), "k", [&](const base::Context&) -> base::Result<Files> {
      started.count_down();
      release.wait();
      return OneFile("old.md");
    });
  });
  started.wait();
  cache->Clear();
  release.count_down();
  t.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, OneFile("old.md"));  // its own caller still gets it
  EXPECT_EQ(cache->size(), 0u);
  auto next = cache->Get(base::Context::Background(), "k",
                         [](const base::Context&) -> base::Result<Files> { return OneFile("new.md"); });
  EXPECT_EQ(*next, OneFile("new.md"));
}

TEST_F(ContextCacheTest, ADiscoveryCutShortIsNeverStoredAndALiveWaiterDiscoversAgain) {
  auto cache = Make(std::chrono::seconds(30));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::latch started(1);
  std::atomic<int> runs{0};
  // Stops when its request ends, as the walk does.
  auto discovery = [&](const base::Context& c) -> base::Result<Files> {
    if (++runs == 1) {
      started.count_down();
      c.Wait();
      return c.Err();
    }
    return OneFile("full.md");
  };
  base::Result<Files> computing = OneFile("unset");
  std::thread t([&, ctx = ctx] { computing = cache->Get(ctx, "k", discovery); });
  started.wait();
  base::Result<Files> waiting = base::Errorf("unset");
  std::thread u([&] { waiting = cache->Get(base::Context::Background(), "k", discovery); });
  WaitForWaiters(*cache, 1);
  cancel();
  t.join();
  u.join();
  EXPECT_FALSE(computing.ok());
  ASSERT_TRUE(waiting.ok()) << waiting.status().message();
  EXPECT_EQ(*waiting, OneFile("full.md"));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(cache->size(), 1u);
  auto stored = cache->Get(base::Context::Background(), "k", discovery);
  EXPECT_EQ(*stored, OneFile("full.md"));
  EXPECT_EQ(runs.load(), 2);
}

TEST(ContextDiscoveryTest, AnEndedRequestGetsNoPartialList) {
  testutil::TempDir tree;
  tree.Write("home/.claude/settings.json", "{}");
  for (int i = 0; i < 50; ++i) tree.Write("p/docs/f" + std::to_string(i) + ".md", "x");
  std::vector<ResolvedProject> projects = {{"p", tree.File("p")}};
  auto full = DiscoverContextFilesUncached(base::Context::Background(), tree.File("home"), "", "", "",
                                           {"docs/**/*.md"}, projects);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), 51u);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cut = DiscoverContextFilesUncached(ctx, tree.File("home"), "", "", "", {"docs/**/*.md"}, projects);
  EXPECT_FALSE(cut.ok());
}

}  // namespace
}  // namespace tarnwick::server::testing
