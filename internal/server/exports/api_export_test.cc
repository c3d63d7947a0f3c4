/*
 * Drives the export, publish and GitHub token routes through the test server and checks status
 * codes, headers, bodies and what reaches GitHub. FakeGithub takes GitHub's place on a loopback
 * port and remembers the last request; ExportApiTest points the server's options at it and
 * collects tokens saved and lines logged. A test sets the fake's replies, calls a route, then
 * compares the answer with what the fake recorded, where an empty record means that no request
 * came. Tests that change the settings after a call drop server_ first, so that the next call runs
 * with the new ones.
 */
#include <httplib.h>

#include <mutex>
#include <thread>

#include "internal/server/api_test_fixture.h"
#include "internal/server/gist.h"
#include "internal/testutil/prereq.h"
#include "internal/testutil/private_keys.h"
#include "internal/testutil/secret_samples.h"

namespace tarnwick::server {
namespace {

using testing::ApiTest;
using testing::Reply;

// A stand-in for GitHub's REST API on a loopback port. It records what it
// was sent and answers with the status and body a test sets.
class FakeGithub {
 public:
  FakeGithub() {
    srv_.Post("/gists", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = gist_status;
      res.set_content(gist_body, "application/json");
    });
    srv_.Get("/user", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = user_status;
      res.set_content(user_body, "application/json");
    });
    // The port is bound before the thread starts, so base() is already right when the constructor
    // returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence the thread. The constructor then
    // waits until the server runs, so a test's first request finds it ready.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening call return, and only then can join() finish. The thread must be
  // joined, since destroying a joinable std::thread ends the process.
  ~FakeGithub() {
    srv_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The getters take the lock because Record runs on the server's threads. They return copies,
  // which are empty while no request has been recorded.
  std::string last_auth() {
    std::lock_guard<std::mutex> l(mu_);
    return auth_;
  }
  std::string last_body() {
    std::lock_guard<std::mutex> l(mu_);
    return body_;
  }
  // Knows just the headers that Record copies; other names give an empty string, as does a header
  // the client did not send.
  std::string last_header(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }

  // The replies the handlers give; the defaults describe a successful publish by the user octo.
  // The handlers read them without the lock, so change them between calls, not while a request is
  // running.
  int gist_status = 201;
  std::string gist_body = R"({"id":"g123","html_url":"https://gist.example/g123","owner":{"login":"octo"}})";
  int user_status = 200;
  std::string user_body = R"({"login":"octo"})";

 private:
  // Each request overwrites the one before. Both routes record here, so an empty auth_ and body_
  // after a publish show that neither was called with a token or a body.
  void Record(const httplib::Request& req) {
    std::lock_guard<std::mutex> l(mu_);
    auth_ = req.get_header_value("Authorization");
    body_ = req.body;
    headers_ = {{"Accept", req.get_header_value("Accept")},
                {"User-Agent", req.get_header_value("User-Agent")},
                {"Content-Type", req.get_header_value("Content-Type")}};
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string auth_, body_;
  std::map<std::string, std::string> headers_;
};

class ExportApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Log lines can come from request threads, hence the separate lock. They are gathered in one
    // string because the tests search it for tokens that must not be there.
    base::SetLogOutputCallback([this](std::string_view line) {
      std::lock_guard<std::mutex> l(log_mu_);
      log_.append(line);
    });
  }

  // Publishing settings over the fake; `saved` receives stored tokens.
  void UseGithub(const std::string& api_base, std::string token, bool save_fails = false) {
    // Requests go to api_base alone. The raw and preview bases are just put into the links of the
    // answer, so made-up hosts do and nothing is fetched from them.
    GithubEndpoints ep;
    ep.api_base = api_base;
    ep.raw_base = "https://raw.example";
    ep.preview_base = "https://preview.example";
    opts_.github = std::make_shared<GithubSettings>(
        std::move(token),
        [this, save_fails](const std::string& t) {
          // The failing store returns before it records the token, so saved_ holds only tokens
          // that were accepted.
          if (save_fails) return base::Errorf("writing config: permission denied");
          saved_.push_back(t);
          return base::Status::OK();
        },
        ep);
  }

  std::string log() {
    std::lock_guard<std::mutex> l(log_mu_);
    return log_;
  }

  // Adds a one-message session below `parent`. The start time is a parameter because siblings are
  // ordered by it. The function returns void, as ASSERT_TRUE requires; a failed assertion leaves
  // this helper, not the calling test.
  void AddChild(const std::string& id, const std::string& parent, const std::string& rel,
                const std::string& started) {
    db::Session s;
    s.id = id;
    s.project = "fixed";
    s.machine = "local";
    s.agent = "claude";
    s.started_at = started;
    s.parent_session_id = parent;
    s.relationship_type = rel;
    s.message_count = 1;
    ASSERT_TRUE(db_->UpsertSession(s).ok());
    db::Message m;
    m.session_id = id;
    m.role = "user";
    m.content = "hello from " + id;
    m.timestamp = started;
    ASSERT_TRUE(db_->ReplaceSessionMessages(id, {m}).ok());
  }

  std::vector<std::string> saved_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(ExportApiTest, MarkdownOfCorpusSession) {
  std::vector<std::string> ids = FillFromCorpus();
  ASSERT_FALSE(ids.empty());
  Reply r = Get("/api/v1/sessions/" + ids[0] + "/md");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "text/markdown; charset=utf-8");
  // rfind with position 0 matches only at the start, so this checks a prefix: the heading must be
  // the very first text of the document.
  EXPECT_EQ(r.body.rfind("# Session: JSSoundRecorder\n\n<session id=\"" + ids[0] + "\"", 0), 0u) << r.body.substr(0, 200);
  EXPECT_NE(r.body.find("<message role=\"user\" ordinal=\"0\""), std::string::npos);
  // The closing tag and its newline are 11 characters, so this checks that the document ends there
  // and was not cut off.
  EXPECT_EQ(r.body.substr(r.body.size() - 11), "</session>\n");
}

TEST_F(ExportApiTest, MarkdownDepthAndErrors) {
  AddSession("root", 2);
  // kid-b is added before kid-a with the same start time, so the order checked further down cannot
  // come from insertion order.
  AddChild("kid-b", "root", "continuation", "2026-01-06T00:00:00Z");
  AddChild("kid-a", "root", "continuation", "2026-01-06T00:00:00Z");
  AddChild("grandkid", "kid-a", "continuation", "2026-01-07T00:00:00Z");

  // Depth is trimmed before it is checked: two encoded spaces count as no depth and " all " as
  // all. The match is exact, so ALL is refused, and so are the numbers 0 and 2. Depth 1 shows the
  // children but not the grandchild.
  struct {
    std::string query;
    int status;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"", 200, {"<session id=\"root\""}, {"child_session"}},
      {"?depth=%20%20", 200, {"<session id=\"root\""}, {"child_session"}},
      {"?depth=1", 200, {"<child_session id=\"kid-a\"", "<child_session id=\"kid-b\""}, {"grandkid"}},
      {"?depth=%20all%20", 200, {"<child_session id=\"grandkid\" parent_session_id=\"kid-a\""}, {}},
      {"?depth=ALL", 400, {"invalid depth"}, {}},
      {"?depth=2", 400, {"invalid depth"}, {}},
      {"?depth=0", 400, {"invalid depth"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Get("/api/v1/sessions/root/md" + c.query);
    EXPECT_EQ(r.status, c.status);
    for (const auto& p : c.present) EXPECT_NE(r.body.find(p), std::string::npos) << p << "\n" << r.body;
    for (const auto& a : c.absent) EXPECT_EQ(r.body.find(a), std::string::npos) << a;
  }
  // Equal start times: ascending ids.
  Reply r = Get("/api/v1/sessions/root/md?depth=1");
  EXPECT_LT(r.body.find("id=\"kid-a\""), r.body.find("id=\"kid-b\""));

  Reply missing = Get("/api/v1/sessions/nope/md");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "session not found");
  // A trashed child is left out of its parent's document, and the document itself still succeeds.
  ASSERT_TRUE(db_->SoftDeleteSession("kid-b").ok());
  r = Get("/api/v1/sessions/root/md?depth=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("kid-b"), std::string::npos);
}

TEST_F(ExportApiTest, HtmlDownload) {
  // The project name has a space and a slash, neither of which may reach the download's filename:
  // "my proj/x" comes out as my_proj_x.
  AddSession("s1", 3, "my proj/x");
  Headers h;
  h.Set("Host", "127.0.0.1:3815");
  auto req = Request::New("GET", "/api/v1/sessions/s1/export", h, "");
  ASSERT_TRUE(req.ok());
  ResponseRecorder rec;
  // The handler is run directly on a recorder, so that the security headers can be read back along
  // with the body.
  server().Handler()(rec, *req);
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.Header("Content-Disposition"), "attachment; filename=\"my_proj_x-20260105.html\"");
  EXPECT_NE(rec.body().find("message 2 of s1"), std::string::npos);
  EXPECT_EQ(Get("/api/v1/sessions/none/export").status, 404);
  // Served from the API's origin: nothing may load, and of scripts only the
  // theme button's handler may run (its hash, worked out by hand from the
  // handler's text).
  EXPECT_EQ(rec.Header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-hashes' "
            "'sha256-xjLGPDPYLXnpjKfeIitHig0DotByf6PzQBR35NmS5Eo='");
  EXPECT_EQ(rec.Header("X-Content-Type-Options"), "nosniff");
  // The hash in the policy covers the handler's exact text, so one changed character would make
  // browsers refuse to run it. When the button's script changes, this string and the expected hash
  // must change together.
  const std::string handler =
      "onclick=\"var d=document.documentElement.classList.toggle('dark');"
      "this.textContent=d?'Light':'Dark';\"";
  EXPECT_NE(rec.body().find(handler), std::string::npos);
  EXPECT_EQ(rec.body().find("<script"), std::string::npos);
}

TEST_F(ExportApiTest, PublishCreatesGist) {
  FakeGithub gh;
  UseGithub(gh.base(), "ghp_secret_token_1");
  AddSession("s1", 2, "my proj");
  Reply r = Call("POST", "/api/v1/sessions/s1/publish");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["gist_id"], "g123");
  EXPECT_EQ(j["gist_url"], "https://gist.example/g123");
  // The gist's file keeps the space of the project name, as the check of "files" below shows,
  // while the raw link has it as %20. The preview link is the preview base followed by the raw
  // link as it stands.
  EXPECT_EQ(j["raw_url"], "https://raw.example/octo/g123/raw/my%20proj-20260105.html");
  EXPECT_EQ(j["view_url"], "https://preview.example/?https://raw.example/octo/g123/raw/my%20proj-20260105.html");

  EXPECT_EQ(gh.last_auth(), "token ghp_secret_token_1");
  EXPECT_EQ(gh.last_header("Accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(gh.last_header("User-Agent"), "tarnwick");
  EXPECT_EQ(gh.last_header("Content-Type"), "application/json");
  auto sent = nlohmann::json::parse(gh.last_body(), nullptr, false);
  ASSERT_TRUE(sent.is_object()) << gh.last_body();
  EXPECT_EQ(sent["description"], "Agent session: my proj - first of s1");
  EXPECT_EQ(sent["public"], true);
  EXPECT_NE(sent["files"]["my proj-20260105.html"]["content"].get<std::string>().find("message 1 of s1"),
            std::string::npos);
  // Looks at the raw text because the order of keys is lost once parsed: nlohmann::json keeps
  // object keys sorted.
  EXPECT_EQ(gh.last_body().rfind("{\"description\":", 0), 0u);
  EXPECT_EQ(log().find("ghp_secret_token_1"), std::string::npos);
}

// A public gist is never made of a session that holds a credential: the
// refusal names the scanner's rules, and nothing reaches GitHub.
TEST_F(ExportApiTest, PublishRefusesSessionsHoldingSecrets) {
  FakeGithub gh;
  UseGithub(gh.base(), "ghp_secret_token_3");
  for (const testutil::SecretSample& sample : testutil::SecretSamples()) {
    SCOPED_TRACE(sample.rule);
    // The same session is used for each sample and its messages are replaced, so a sample is
    // scanned without the ones before it and the rule list must hold exactly its own rule.
    AddSession("s-secret", 3, "proj");
    db::Message m;
    m.session_id = "s-secret";
    m.ordinal = 1;
    m.role = "assistant";
    m.content = "run this:\n" + sample.line;
    m.content_length = static_cast<int64_t>(m.content.size());
    ASSERT_TRUE(db_->ReplaceSessionMessages("s-secret", {m}).ok());
    Reply r = Call("POST", "/api/v1/sessions/s-secret/publish");
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json()["code"], "secrets_found");
    // The sample stands in the message and can be found again in the page made from it, yet its
    // rule is listed once, because SecretsInGist drops repeated ids.
    EXPECT_EQ(r.json()["rule_ids"], nlohmann::json::array({sample.rule}));
    EXPECT_EQ(r.json()["error"], "session holds secrets (" + sample.rule + "): not published");
    // The refusal names the rule but must not repeat the secret itself.
    EXPECT_EQ(r.body.find(sample.secret), std::string::npos);
    EXPECT_EQ(gh.last_body(), "") << "nothing was posted";
  }
  // The first message is in the description: found there too.
  db::Session s;
  // This session is stored without messages, so the refusal has to come from the description or
  // the page, which SecretsInGist scans after the messages.
  s.id = "s-first";
  s.project = "proj";
  s.machine = "local";
  s.agent = "claude";
  s.first_message = testutil::SecretSamples().front().line;
  ASSERT_TRUE(db_->UpsertSession(s).ok());
  Reply r = Call("POST", "/api/v1/sessions/s-first/publish");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(gh.last_body(), "");
}

// What only looks like a credential (hashes, ids, images, public keys, a
// password named in prose or code, variables), in messages and so in the
// page's HTML, does not keep a session from being published.
TEST_F(ExportApiTest, PublishLetsLookalikesThrough) {
  FakeGithub gh;
  UseGithub(gh.base(), "ghp_secret_token_5");
  AddSession("s-alike", 3, "proj");
  std::vector<db::Message> messages;
  // The lookalikes go into one session with ordinals counted from 0, so a single false match is
  // enough to turn the 200 into a 422.
  for (const std::string& text : testutil::SecretLookalikes()) {
    db::Message m;
    m.session_id = "s-alike";
    m.ordinal = static_cast<int64_t>(messages.size());
    m.role = "user";
    m.content = text;
    m.content_length = static_cast<int64_t>(text.size());
    messages.push_back(std::move(m));
  }
  ASSERT_TRUE(db_->ReplaceSessionMessages("s-alike", messages).ok());
  Reply r = Call("POST", "/api/v1/sessions/s-alike/publish");
  EXPECT_EQ(r.status, 200) << r.body;
  // A body at the fake shows that the gist was really posted.
  EXPECT_NE(gh.last_body(), "");
}

// Every private key that ssh-keygen and openssl write, made now, as a
// message holds it or as a tool's JSON output escapes it: the publish is
// refused before any request leaves for GitHub.
TEST_F(ExportApiTest, PublishRefusesSessionsHoldingPrivateKeys) {
  TW_REQUIRE_PREREQ(testutil::HaveKeyTools(), "ssh-keygen and openssl are needed to make the keys");
  const auto& keys = testutil::GeneratedPrivateKeys();
  ASSERT_TRUE(keys.ok()) << keys.status().message();
  FakeGithub gh;
  UseGithub(gh.base(), "ghp_secret_token_4");
  AddSession("s-key", 3, "proj");
  for (const testutil::GeneratedKey& key : *keys) {
    // dump() gives a quoted JSON string in which each newline is written as a backslash and an n,
    // so a key of many lines becomes one long line. The scanner has to find it in that form too.
    const std::string escaped = nlohmann::json(key.text).dump();
    for (const std::string& content : {"here is the key:\n" + key.text, "{\"stdout\":" + escaped + "}"}) {
      // The trace keeps just the first 20 characters, enough to tell the two forms apart without
      // printing the key when a check fails.
      SCOPED_TRACE(key.name + ": " + content.substr(0, 20));
      db::Message m;
      m.session_id = "s-key";
      m.ordinal = 1;
      m.role = "user";
      m.content = content;
      m.content_length = static_cast<int64_t>(m.content.size());
      ASSERT_TRUE(db_->ReplaceSessionMessages("s-key", {m}).ok());
      Reply r = Call("POST", "/api/v1/sessions/s-key/publish");
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(r.json()["code"], "secrets_found");
      EXPECT_EQ(r.json()["rule_ids"], nlohmann::json::array({"private-key"}));
    }
  }
  // Checked once after the loops: the fake keeps its record between calls, so an empty one covers
  // every key and both forms.
  EXPECT_EQ(gh.last_auth(), "") << "a request reached GitHub";
  EXPECT_EQ(gh.last_body(), "");
}

TEST_F(ExportApiTest, PublishFailures) {
  FakeGithub gh;
  AddSession("s1", 1);

  // An empty token is refused before the session is loaded.
  UseGithub(gh.base(), "");
  Reply r = Call("POST", "/api/v1/sessions/s1/publish");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["error"], "GitHub token not configured");

  // The server is dropped so that the next call uses the new token. The 404 then shows that a
  // missing session is noticed before anything is posted.
  server_.reset();
  UseGithub(gh.base(), "ghp_secret_token_2");
  EXPECT_EQ(Call("POST", "/api/v1/sessions/missing/publish").status, 404);

  gh.gist_status = 422;
  // The reply is 604 bytes long, and the error quotes its first 512: the remaining 88 x's and TAIL
  // must not appear.
  gh.gist_body = std::string(600, 'x') + "TAIL";
  r = Call("POST", "/api/v1/sessions/s1/publish");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json()["error"], "github API error: 422: " + std::string(512, 'x'));

  gh.gist_status = 201;
  // A success status is not enough: without an id no link could be built, so the answer is 502.
  gh.gist_body = R"({"id":"","html_url":"x"})";
  r = Call("POST", "/api/v1/sessions/s1/publish");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json()["error"], "GitHub API returned incomplete gist data");

  gh.gist_body = "not json";
  r = Call("POST", "/api/v1/sessions/s1/publish");
  EXPECT_EQ(r.status, 502);
  // Compares just the prefix, since what follows is the JSON parser's own wording.
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("parsing github response: ", 0), 0u);

  // Nothing listens on the port of a server that has gone.
  std::string dead;
  {
    FakeGithub gone;
    dead = gone.base();
  }
  server_.reset();
  UseGithub(dead, "ghp_secret_token_2");
  r = Call("POST", "/api/v1/sessions/s1/publish");
  EXPECT_EQ(r.status, 502);
  std::string msg = r.json()["error"];
  // The cause after the prefix depends on the system, so it is not compared. The message must not
  // carry the token, though, and neither must the log.
  EXPECT_EQ(msg.rfind("github request failed: ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("ghp_secret_token_2"), std::string::npos);
  EXPECT_EQ(log().find("ghp_secret_token_2"), std::string::npos);
}

TEST_F(ExportApiTest, TokenConfiguration) {
  FakeGithub gh;
  UseGithub(gh.base(), "");
  Reply r = Get("/api/v1/config/github");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["configured"], false);

  // The first two bodies are not JSON or hold a token that is not a string. The last two are
  // valid, but their token is blank after trimming or absent, which gives the other message.
  struct {
    std::string body;
    int status;
    std::string error;
  } bad[] = {
      {"not json", 400, "invalid request body"},
      {R"({"token":5})", 400, "invalid request body"},
      {R"({"token":"   "})", 400, "token required"},
      {"{}", 400, "token required"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    r = Call("POST", "/api/v1/config/github", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["error"], c.error);
  }

  // GitHub's 401 and 403 both reach the client as 401 and differ in the message. Neither token may
  // be saved.
  gh.user_status = 401;
  r = Call("POST", "/api/v1/config/github", R"({"token":"ghp_bad"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["error"], "invalid GitHub token");
  gh.user_status = 403;
  r = Call("POST", "/api/v1/config/github", R"({"token":"ghp_bad"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["error"], "GitHub API error: 403");
  EXPECT_TRUE(saved_.empty());

  gh.user_status = 200;
  // The token arrives with spaces and a newline around it. It must be trimmed before it is used,
  // so the fake and the store both see the bare token.
  r = Call("POST", "/api/v1/config/github", R"({"token":"  ghp_secret_token_3 \n"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["success"], true);
  EXPECT_EQ(r.json()["username"], "octo");
  EXPECT_EQ(gh.last_auth(), "token ghp_secret_token_3");
  EXPECT_EQ(saved_, std::vector<std::string>{"ghp_secret_token_3"});
  // The same server reports the new token as configured without a restart, and the answer tells
  // that one exists, not what it is.
  r = Get("/api/v1/config/github");
  EXPECT_EQ(r.json()["configured"], true);
  EXPECT_EQ(r.body.find("ghp_secret"), std::string::npos);
  EXPECT_EQ(log().find("ghp_secret_token_3"), std::string::npos);

  server_.reset();
  // GitHub accepts the new token here, since user_status is still 200, but saving it fails. The
  // settings must then keep the old token and not use one that was never written.
  UseGithub(gh.base(), "old", /*save_fails=*/true);
  r = Call("POST", "/api/v1/config/github", R"({"token":"ghp_new"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["error"], "failed to save token");
  EXPECT_EQ(opts_.github->token(), "old");
}

TEST(GistTest, DescriptionAndEscaping) {
  db::Session s;
  s.project = "p";
  EXPECT_EQ(GistDescription(s), "Agent session: p - ");
  // Exactly 100 characters is the longest text kept whole, so no dots are added.
  s.first_message = std::string(100, 'a');
  EXPECT_EQ(GistDescription(s), "Agent session: p - " + std::string(100, 'a'));
  std::string long_text;
  // Each é takes two bytes, so the text has 150 characters in 300 bytes. The cut keeps 100
  // characters, which are 200 bytes: the limit counts characters and does not split one.
  for (int i = 0; i < 150; ++i) long_text += "\xC3\xA9";
  s.first_message = long_text;
  std::string want_cut;
  for (int i = 0; i < 100; ++i) want_cut += "\xC3\xA9";
  EXPECT_EQ(GistDescription(s), "Agent session: p - " + want_cut + "...");
  // Space, slash and question mark are escaped because they would break the path, and é is escaped
  // byte by byte as %C3%A9. The characters $&+:=@~ stay as they are.
  EXPECT_EQ(EscapePathSegment("a b/c?d$&+:=@~é"), "a%20b%2Fc%3Fd$&+:=@~%C3%A9");
}

}  // namespace
}  // namespace tarnwick::server
