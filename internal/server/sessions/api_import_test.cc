// The chat-export import routes and the imported-assets route.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/db/db_testing.h"
#include "internal/server/api_test_fixture.h"
#include "internal/server/local/served_file.h"
#include "internal/server/read_only_store_test_util.h"
#include "internal/testutil/archive.h"
#include "internal/testutil/chat_export.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;
using testutil::ArchiveEntry;

constexpr char kBoundary[] = "ImPoRtBoUnDaRy";

std::string Form(const std::string& field, const std::string& filename, const std::string& content) {
  return MultipartForm(kBoundary, field, filename, content);
}

testutil::ClaudeConversation Claude(const std::string& uuid, const std::string& text) {
  testutil::ClaudeConversation c;
  c.uuid = uuid;
  c.name = "talk " + uuid;
  c.created_at = "2026-03-01T10:00:00Z";
  c.updated_at = "2026-03-01T10:05:00Z";
  c.messages = {{"human", text, "2026-03-01T10:00:00Z", {}},
                {"assistant", "reply " + text, "2026-03-01T10:01:00Z", {}}};
  return c;
}

testutil::GptConversation Gpt(const std::string& id, const std::vector<std::string>& parts) {
  testutil::GptConversation c;
  c.conversation_id = id;
  c.title = "gpt " + id;
  c.create_time = 1700000000;
  c.update_time = 1700000100;
  c.current_node = "u";
  testutil::GptNode u;
  u.id = "u";
  u.parts = parts;
  c.nodes = {u};
  return c;
}

// The names in `dir` that an import leaves when it forgets to clean up.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("claude-import-") || n.starts_with("chatgpt-import-") ||
        n.starts_with("tarnwick-import-"))
      out.push_back(n);
  }
  return out;
}

// A connection that cannot flush, so no event stream can be opened on it.
class NoFlushRecorder : public ResponseRecorder {
 public:
  bool CanFlush() const override { return false; }
};

struct FullReply {
  int status = 0;
  std::string body;
  Headers headers;
};

class ImportApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    tmp_ = dir_.Mkdir("tmp");
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    EXPECT_EQ(Leftovers(tmp_), std::vector<std::string>{});
    unsetenv("TMPDIR");
    ApiTest::TearDown();
  }

  Reply Import(const std::string& kind, const std::string& body, const std::string& accept = "",
               const std::string& origin = "") {
    Headers h;
    h.Set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    if (!accept.empty()) h.Set("Accept", accept);
    if (!origin.empty()) h.Set("Origin", origin);
    return Call("POST", "/api/v1/import/" + kind, body, h);
  }

  std::string Zip(const std::string& name, const std::vector<ArchiveEntry>& entries) {
    const std::string path = dir_.File(name);
    testutil::WriteArchive(path, entries);
    return db::testing::ReadFile(path);
  }

  FullReply GetFull(const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    Headers h;
    h.Set("Host", "127.0.0.1:3815");
    for (const auto& [k, v] : extra) h.Set(k, v);
    auto req = Request::New("GET", target, std::move(h), "");
    EXPECT_TRUE(req.ok());
    ResponseRecorder rec;
    server().Handler()(rec, *req);
    return {rec.status(), rec.body(), rec.sent_headers()};
  }

  std::string tmp_;
};

TEST_F(ImportApiTest, ClaudeAIExportsAsAFileOrAZip) {
  const std::string json_export = testutil::ClaudeExportJSON({Claude("a", "alpha"), Claude("b", "bravo")});
  Reply r = Import("claude-ai", Form("file", "conversations.json", json_export), "application/json");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"imported\":2,\"updated\":0,\"skipped\":0,\"errors\":0}\n");
  r = Import("claude-ai", Form("file", "conversations.json", json_export));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"imported":0,"updated":0,"skipped":2,"errors":0})"));

  // A zip named in capitals, its file one folder down.
  const std::string zip = Zip(
      "claude.zip", {{"export", "", ArchiveEntry::kDir},
                     {"export/conversations.json", testutil::ClaudeExportJSON({Claude("c", "charlie")})}});
  r = Import("claude-ai", Form("file", "Export.ZIP", zip));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["imported"], 1);
  Reply found = Get("/api/v1/sessions/claude-ai:c");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.json()["agent"], "claude-ai");
}

TEST_F(ImportApiTest, ChatGPTExportWithImagesOverAnEventStream) {
  const std::string uuid = "0123abcd-4567-89ef-0123-456789abcdef";
  const std::string zip = Zip(
      "gpt.zip", {{"conversations.json",
                   testutil::GptExportJSON(
                       {Gpt("c1", {testutil::GptText("look"), testutil::GptImage("file-service://file-pic")}),
                        Gpt("c2", {testutil::GptText("second")})})},
                  {"file-pic-" + uuid + ".png", "png bytes"}});
  Reply r = Import("chatgpt", Form("file", "export.zip", zip), "text/html, text/event-stream;q=0.9");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "text/event-stream");
  EXPECT_EQ(r.body,
            "event: progress\ndata: {\"imported\":1,\"updated\":0,\"skipped\":0,\"errors\":0}\n\n"
            "event: progress\ndata: {\"imported\":2,\"updated\":0,\"skipped\":0,\"errors\":0}\n\n"
            "event: indexing\ndata: {}\n\n"
            "event: done\ndata: {\"imported\":2,\"updated\":0,\"skipped\":0,\"errors\":0}\n\n");
  const std::string asset = base::Sha256Hex("png bytes") + ".png";
  EXPECT_EQ(db::testing::ReadFile(opts_.data_dir + "/assets/" + asset), "png bytes");
  auto msgs = db_->GetAllMessages(base::Context::Background(), "chatgpt:c1");
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].content, "look\n![image](asset://" + asset + ")");
  FullReply img = GetFull("/api/v1/assets/" + asset);
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body, "png bytes");

  // Again: nothing is rewritten, and no entry is made again.
  r = Import("chatgpt", Form("file", "export.zip", zip), "text/event-stream");
  EXPECT_EQ(r.body,
            "event: progress\ndata: {\"imported\":0,\"updated\":0,\"skipped\":1,\"errors\":0}\n\n"
            "event: progress\ndata: {\"imported\":0,\"updated\":0,\"skipped\":2,\"errors\":0}\n\n"
            "event: done\ndata: {\"imported\":0,\"updated\":0,\"skipped\":2,\"errors\":0}\n\n");
}

TEST_F(ImportApiTest, FailuresOfTheUploadAndTheImport) {
  const std::string good_json = testutil::ClaudeExportJSON({Claude("a", "alpha")});
  const std::string no_conversations = Zip("none.zip", {{"other/readme.txt", "no export here"}});
  const std::string with_link =
      Zip("link.zip", {{"conversations.json", "", ArchiveEntry::kSymlink, "/etc/passwd"}});
  const std::string truncated = Form("file", "conversations.json", good_json).substr(0, 60);
  const std::string other_field = Form("upload", "conversations.json", good_json);
  // Hostile exports: a million open brackets (closed or not), a ChatGPT
  // export of such a file, a zip inside the zip and no export beside it.
  const std::string open_brackets(1000000, '[');
  const std::string closed_brackets = open_brackets + std::string(1000000, ']');
  const std::string gpt_brackets = Zip("brackets.zip", {{"conversations.json", open_brackets}});
  const std::string nested = Zip("nested.zip", {{"inner.zip", no_conversations}});
  const std::string bad_time = "[{\"uuid\":\"u\",\"created_at\":\"yesterday\",\"chat_messages\":[{}]}]";
  struct Case {
    std::string name;
    std::string kind;
    std::string body;
    std::string content_type;
    std::string accept;
    int status;
    std::string answer;
  } cases[] = {
      {"not a form", "claude-ai", good_json, "application/json", "", 400, "invalid multipart form"},
      {"a form cut short", "chatgpt", truncated, "", "", 400, "invalid multipart form"},
      {"no file field", "claude-ai", other_field, "", "", 400, "missing 'file' field in form data"},
      {"chatgpt needs a zip", "chatgpt", Form("file", "conversations.json", good_json), "", "", 400,
       "ChatGPT import requires a .zip file"},
      {"not a zip", "chatgpt", Form("file", "export.zip", "plain text"), "", "", 400,
       "failed to extract zip: opening zip "},
      {"a zip holding a link", "claude-ai", Form("file", "export.zip", with_link), "", "", 400,
       "failed to extract zip: extracting conversations.json: link entry not allowed"},
      {"claude zip without conversations", "claude-ai", Form("file", "export.zip", no_conversations), "", "",
       400, "no conversations.json found in zip"},
      {"not an export", "claude-ai", Form("file", "c.json", "{\"a\":1}"), "", "", 400,
       "import failed: expected JSON array, got {"},
      {"a million open brackets", "claude-ai", Form("file", "conversations.json", open_brackets), "", "", 400,
       "import failed: decoding conversation: unexpected EOF"},
      {"a million brackets, closed", "claude-ai", Form("file", "conversations.json", closed_brackets), "", "",
       // The array's "[", then an element of 999,999 "[" and as many "]".
       400, "import failed: decoding conversation: invalid JSON in the element ending at byte 1999999"},
      {"a time that is none", "claude-ai", Form("file", "conversations.json", bad_time), "", "", 400,
       "import failed: converting conversation u: parsing created_at: parsing time \"yesterday\""},
      {"a million brackets in a ChatGPT export", "chatgpt", Form("file", "export.zip", gpt_brackets), "", "",
       400, "import failed: parsing conversations.json: decoding conversation: unexpected EOF"},
      {"a zip in the zip", "chatgpt", Form("file", "export.zip", nested), "", "", 400,
       "import failed: no conversation files found in the export"},
      {"a zip in the zip, streamed", "chatgpt", Form("file", "export.zip", nested), "", "text/event-stream",
       200, "event: error\ndata: {\"error\":\"no conversation files found in the export\"}\n\n"},
      {"not a zip, named as sent", "claude-ai", Form("file", "mine.zip", "plain text"), "", "", 400,
       "failed to extract zip: opening zip mine.zip: "},
      {"not an export, streamed", "claude-ai", Form("file", "c.json", "{\"a\":1}"), "", "text/event-stream",
       200, "event: error\ndata: {\"error\":\"expected JSON array, got {\"}\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    h.Set("Content-Type", c.content_type.empty() ? std::string("multipart/form-data; boundary=") + kBoundary
                                                 : c.content_type);
    if (!c.accept.empty()) h.Set("Accept", c.accept);
    Reply r = Call("POST", "/api/v1/import/" + c.kind, c.body, h);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer);
    } else {
      const std::string got = r.json().value("error", "");
      EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << r.body;
    }
    // No path of this machine: the spooled upload and the unpacked export
    // lie in the temporary folder.
    EXPECT_EQ(r.body.find(tmp_), std::string::npos) << r.body;
    EXPECT_EQ(Leftovers(tmp_), std::vector<std::string>{});
  }
  EXPECT_EQ(db_->GetSession(base::Context::Background(), "claude-ai:a").value(), std::nullopt);
}

TEST_F(ImportApiTest, LocalFailuresAnswer500AndForeignOriginsAreRefused) {
  const std::string body =
      Form("file", "conversations.json", testutil::ClaudeExportJSON({Claude("a", "alpha")}));
  // No temporary folder to spool into.
  setenv("TMPDIR", dir_.File("missing-tmp").c_str(), 1);
  Reply r = Import("claude-ai", body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"failed to create temp file\"}\n");
  setenv("TMPDIR", tmp_.c_str(), 1);

  // A full disk: the spooled copy cannot grow past 16 bytes.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  r = Import("claude-ai", body);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"failed to save upload\"}\n");

  // No event stream on this connection: refused before anything is imported.
  Headers h;
  h.Set("Host", "127.0.0.1:3815");
  h.Set("Origin", "http://127.0.0.1:3815");
  h.Set("Accept", "text/event-stream");
  h.Set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  auto req = Request::New("POST", "/api/v1/import/claude-ai", std::move(h), body);
  ASSERT_TRUE(req.ok());
  NoFlushRecorder rec;
  server().Handler()(rec, *req);
  EXPECT_EQ(rec.status(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"streaming not supported\"}\n");

  r = Import("claude-ai", body, "", "http://evil.example");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(db_->GetSession(base::Context::Background(), "claude-ai:a").value(), std::nullopt);
}

// An import the index has no room for stops at its first conversation and
// is answered as every other write without room is, in a reply or on its
// event stream; search answers all the while, and the import goes through
// once there is room. A first import (into the empty index the test starts
// with) puts the full-text table back as it was, saying so on the stream,
// before it answers.
TEST_F(ImportApiTest, AnImportWithoutRoomAnswers507AndSearchKeepsAnswering) {
  const std::string disk_full = "disk full: the change could not be saved; free some space and try again";
  struct Case {
    const char* name;
    bool first;
  };
  const Case cases[] = {{"a first import", true}, {"into a synced index", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (!tc.first) AddSession("synced", 2);
    const std::string a = tc.first ? "first-a" : "a", b = tc.first ? "first-b" : "b";
    const std::string word = tc.first ? "charlie" : "bravo";
    testutil::ClaudeConversation big = Claude(a, "alpha " + std::string(200000, 'a'));
    const std::string body =
        Form("file", "conversations.json", testutil::ClaudeExportJSON({big, Claude(b, word)}));
    auto search_finds_synced = [&] {
      Reply s = Get("/api/v1/search?q=synced");
      EXPECT_EQ(s.status, 200) << s.body;
      if (tc.first) return s.status == 200 && s.json()["count"] == 0;
      return s.status == 200 && s.json()["count"] == 1 && s.json()["results"][0]["session_id"] == "synced";
    };
    db::DBTesting::LimitPages(*db_, 1);
    Reply r = Import("claude-ai", body);
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.json()["error"], disk_full);
    r = Import("claude-ai", body, "text/event-stream");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        std::string("event: progress\ndata: {\"imported\":0,\"updated\":0,\"skipped\":0,\"errors\":1}\n\n") +
            (tc.first ? "event: indexing\ndata: {}\n\n" : "") + "event: error\ndata: {\"error\":\"" +
            disk_full + "\"}\n\n");
    EXPECT_TRUE(search_finds_synced());
    EXPECT_EQ(db_->GetSession(base::Context::Background(), "claude-ai:" + b).value(), std::nullopt);

    db::DBTesting::LimitPages(*db_, 0);
    r = Import("claude-ai", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["imported"], 2);
    EXPECT_TRUE(search_finds_synced());
    Reply s = Get("/api/v1/search?q=" + word);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.json()["count"], 1);
  }
}

TEST_F(ImportApiTest, AReadOnlyStoreRefusesBeforeTheBody) {
  ReadOnlyStore ro(db_.get());
  store_ = &ro;
  for (const std::string kind : {"claude-ai", "chatgpt"}) {
    Reply r = Import(kind, "not a form at all");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, "{\"error\":\"import not available in read-only mode\"}\n");
  }
  server_.reset();
}

// Whatever else may stand in the folder under an image's name: a FIFO,
// whose plain open waits for a writer (a thread held per request), links
// that lead out of the folder (to a key), sparse files far larger than
// memory. Only the folder's own regular files are served, up to the limit
// of 32 MiB.
TEST_F(ImportApiTest, AssetsAreTheFoldersOwnRegularFiles) {
  const std::string assets = opts_.data_dir + "/assets";
  std::filesystem::create_directories(assets);
  db::testing::WriteFile(assets + "/ok.png", "png bytes");
  const std::string key = opts_.data_dir + "/id_ed25519";
  db::testing::WriteFile(key, "-----BEGIN OPENSSH PRIVATE KEY-----");
  std::filesystem::create_symlink(key, assets + "/key.png");
  std::filesystem::create_symlink("../id_ed25519", assets + "/relative-key.png");
  std::filesystem::create_symlink("ok.png", assets + "/same.png");
  const std::string fifo = assets + "/x.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, assets + "/to-fifo.png");
  // Sparse: no disk is used.
  constexpr int64_t kLimit = int64_t{32} << 20;
  for (const auto& [name, size] : {std::pair<const char*, int64_t>{"huge.png", int64_t{64} << 30},
                                   {"over.png", kLimit + 1},
                                   {"limit.png", kLimit}}) {
    db::testing::WriteFile(assets + "/" + name, "");
    ASSERT_EQ(::truncate((assets + "/" + name).c_str(), size), 0) << name;
  }
  struct Case {
    std::string name;
    int status;
    std::string body;  // the error text, or the bytes served
  } cases[] = {
      {"ok.png", 200, "png bytes"},
      {"same.png", 200, "png bytes"},  // a link that stays in the folder
      {"key.png", 404, "asset not found"},
      {"relative-key.png", 404, "asset not found"},
      {"x.png", 404, "asset not found"},
      {"to-fifo.png", 404, "asset not found"},
      {"huge.png", 413, "asset too large"},
      {"over.png", 413, "asset too large"},
      {"limit.png", 200, std::string(static_cast<size_t>(kLimit), '\0')},
  };
  // Asked on a thread of its own: should an open wait on the FIFO after
  // all, the test opens its other end to free it and fails.
  std::future<void> asked = std::async(std::launch::async, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      FullReply r = GetFull("/api/v1/assets/" + c.name);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 200) {
        EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
        EXPECT_EQ(r.headers.Get("Content-Type"), "image/png");
      } else {
        EXPECT_EQ(r.body, "{\"error\":\"" + c.body + "\"}\n");
      }
    }
  });
  if (asked.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "an asset request waits on the FIFO";
    base::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  asked.get();
}

// Between the check of an asset's name and its open another process may put
// something else in its place (a link to a key, a FIFO): the open follows
// no link and waits for no writer. Each swap is made at that moment, by the
// open's test hook.
TEST_F(ImportApiTest, AnAssetSwappedWhileItIsOpenedIsNeitherFollowedNorWaitedFor) {
  const std::string assets = opts_.data_dir + "/assets";
  std::filesystem::create_directories(assets);
  const std::string key = opts_.data_dir + "/id_ed25519";
  db::testing::WriteFile(key, "-----BEGIN OPENSSH PRIVATE KEY-----");
  // Told when anything opens the key: a followed link does, even when the
  // file opened is refused afterwards.
  base::UniqueFd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(opens.valid());
  ASSERT_GE(::inotify_add_watch(opens.get(), key.c_str(), IN_OPEN), 0);
  // The time limit of a request that waited on the FIFO after all: it is
  // answered then, and the test fails on its answer.
  opts_.write_timeout = std::chrono::seconds(5);
  const std::string name = "an-imported-image-swapped-while-it-is-opened.png";
  const std::string path = assets + "/" + name;
  const std::string swap = assets + "/.swap";
  struct {
    const char* what;
    std::function<void()> make;  // makes `swap`, which is moved over the asset
  } swaps[] = {
      {"a link to a key", [&] { std::filesystem::create_symlink(key, swap); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(swap.c_str(), 0600), 0); }},
  };
  for (const auto& c : swaps) {
    SCOPED_TRACE(c.what);
    db::testing::WriteFile(path, "png bytes");
    bool swapped = false;
    SetServedFileSwapHookForTesting([&](const std::string& real) {
      if (base::BaseName(real) != name) return;
      c.make();
      swapped = ::rename(swap.c_str(), real.c_str()) == 0;
    });
    FullReply r = GetFull("/api/v1/assets/" + name);
    SetServedFileSwapHookForTesting(nullptr);
    char events[4096];
    EXPECT_LT(::read(opens.get(), events, sizeof events), 0) << "the key was opened";
    // A reader still held on the FIFO is let go (and fails the test).
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      base::UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      EXPECT_FALSE(writer.valid()) << "the FIFO was still open for reading";
    }
    EXPECT_TRUE(swapped);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"asset not found\"}\n");
    std::filesystem::remove(path);
  }
}

TEST_F(ImportApiTest, AssetsAreServedByNameOnly) {
  const std::string assets = opts_.data_dir + "/assets";
  std::filesystem::create_directories(assets);
  db::testing::WriteFile(assets + "/ab12.PNG", "png bytes");
  db::testing::WriteFile(assets + "/c.jpeg", "jpeg bytes");
  db::testing::WriteFile(assets + "/notes.txt", "text");
  db::testing::WriteFile(assets + "/image", "no extension");
  db::testing::WriteFile(opts_.data_dir + "/secret.png", "outside");
  std::filesystem::create_directories(assets + "/dir.png");
  struct Case {
    std::string target;
    int status;
    std::string body;  // the error text, or the bytes served
    std::string type = "";
  } cases[] = {
      {"/api/v1/assets/ab12.PNG", 200, "png bytes", "image/png"},
      {"/api/v1/assets/c.jpeg", 200, "jpeg bytes", "image/jpeg"},
      {"/api/v1/assets/notes.txt", 403, "unsupported asset type"},
      {"/api/v1/assets/image", 403, "unsupported asset type"},
      {"/api/v1/assets/..png", 400, "invalid filename"},
      {"/api/v1/assets/a%5Cb.png", 400, "invalid filename"},
      {"/api/v1/assets/..%2Fsecret.png", 400, "invalid filename"},
      {"/api/v1/assets/x%2Fsecret.png", 400, "invalid filename"},
      {"/api/v1/assets/missing.png", 404, "asset not found"},
      {"/api/v1/assets/dir.png", 404, "asset not found"},
      // The NUL must not shorten the name to "ab12.PNG".
      {"/api/v1/assets/ab12.PNG%00.png", 404, "asset not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    FullReply r = GetFull(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
      EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
    } else {
      EXPECT_EQ(r.body, "{\"error\":\"" + c.body + "\"}\n");
    }
  }
}

TEST_F(ImportApiTest, AssetsHonourDatesAndRanges) {
  const std::string assets = opts_.data_dir + "/assets";
  std::filesystem::create_directories(assets);
  db::testing::WriteFile(assets + "/pic.png", "0123456789");
  // 2023-11-14T22:13:20Z
  struct utimbuf times {
    1700000000, 1700000000
  };
  ASSERT_EQ(::utime((assets + "/pic.png").c_str(), &times), 0);
  const std::string stamp = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"plain", {}, 200, "0123456789"},
      {"not modified", {{"If-Modified-Since", stamp}}, 304, ""},
      {"not modified, later date", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304, ""},
      {"not modified, RFC 850 date", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, ""},
      {"modified since", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, "0123456789"},
      {"unreadable date", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789"},
      {"changed since", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 412, ""},
      {"range", {{"Range", "bytes=2-4"}}, 206, "234"},
      {"range of this version", {{"Range", "bytes=-3"}, {"If-Range", stamp}}, 206, "789"},
      {"range of another version",
       {{"Range", "bytes=-3"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       200,
       "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullReply r = GetFull("/api/v1/assets/pic.png", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status != 412) {
      EXPECT_EQ(r.headers.Get("Last-Modified"), stamp);
    }
    if (c.status == 206) {
      EXPECT_EQ(r.headers.Get("Content-Range").substr(0, 6), "bytes ");
    }
  }
}

}  // namespace
}  // namespace tarnwick::server::testing
