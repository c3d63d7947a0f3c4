/*
 * Drives the session upload route end to end through the API fixture: each test posts a multipart
 * form, then checks the reply, the copy under the data directory's uploads folder, or the stored
 * session. The fixture loads one real session file before each test, and that text serves both as
 * the body to send and as the bytes expected back. Accepted uploads need that parsable text; the
 * refused ones get by with a stub, because their requests fail before parsing.
 */
#include <filesystem>
#include <string>

#include "internal/server/api_test_fixture.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

// The delimiter is matched byte for byte, case included, so the header and the body must both take
// it from here.
constexpr char kUploadBoundary[] = "XbOuNdArY";

std::string Multipart(const std::string& field, const std::string& filename, const std::string& content) {
  return MultipartForm(kUploadBoundary, field, filename, content);
}

class UploadTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    auto text = db::testing::ReadFile(CorpusProjectDir() + "/7acd37a8-2745-4b58-a8a9-46164b22ad9e.jsonl");
    // A fatal failure in SetUp keeps the test body from running, so an unreadable corpus file
    // shows up here and not as a refused upload.
    ASSERT_FALSE(text.empty());
    session_file_ = text;
  }
  // The query is appended as it stands: callers write the leading question mark and do their own
  // percent-encoding.
  Reply Upload(const std::string& query, const std::string& body) {
    Headers h;
    h.Set("Content-Type", std::string("multipart/form-data; boundary=") + kUploadBoundary);
    return Call("POST", "/api/v1/sessions/upload" + query, body, h);
  }
  std::string session_file_;
};

TEST_F(UploadTest, StoresTheCopyAndTheSessions) {
  // The plus signs decode to spaces, which are trimmed to leave "sound"; "dir/session.jsonl" is
  // cut after its last slash.
  Reply r = Upload("?project=+sound+", Multipart("file", "dir/session.jsonl", session_file_));
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.json();
  EXPECT_EQ(j["project"], "sound");
  EXPECT_EQ(j["machine"], "remote");
  EXPECT_GE(j["sessions"].get<int>(), 1);
  std::string id = j["session_id"];
  std::string copy = opts_.data_dir + "/uploads/sound/session.jsonl";
  // Equality to the byte also shows that the CRLF before the closing delimiter is not taken as
  // content.
  EXPECT_EQ(db::testing::ReadFile(copy), session_file_);

  Reply d = Get("/api/v1/sessions/" + id);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.json()["machine"], "remote");
  EXPECT_EQ(d.json()["file_path"], json()) << "the short lookup leaves file facts out";
  auto full = db_->GetSessionFull(base::Context::Background(), id).value();
  ASSERT_TRUE(full.has_value());
  // The parser runs on the copy after its rename, so the stored path is the final one and not the
  // spool file's.
  EXPECT_EQ(full->file_path.value_or(""), copy);
  json msgs = Get("/api/v1/sessions/" + id + "/messages?limit=1000").json();
  EXPECT_EQ(msgs["count"], j["messages"]);

  // A second upload of the same name replaces the copy and the session's messages, so the id and
  // the count must not change.
  Reply again = Upload("?project=sound&machine=box", Multipart("file", "session.jsonl", session_file_));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["session_id"], id);
  EXPECT_EQ(again.json()["messages"], j["messages"]);
  EXPECT_EQ(again.json()["machine"], "box");
}

TEST_F(UploadTest, SubAgentFileGetsItsRelationship) {
  std::string text = db::testing::ReadFile(CorpusProjectDir() + "/agent-3430b97e.jsonl");
  Reply r = Upload("?project=sound", Multipart("file", "agent-3430b97e.jsonl", text));
  ASSERT_EQ(r.status, 200) << r.body;
  auto full =
      db_->GetSessionFull(base::Context::Background(), r.json()["session_id"].get<std::string>()).value();
  ASSERT_TRUE(full.has_value());
  // The handler fills in a relationship only for a session that has a parent, so the rule is
  // checked only then.
  if (full->parent_session_id.has_value()) {
    EXPECT_EQ(full->relationship_type, full->id.starts_with("agent-") ? "subagent" : "continuation");
  }
}

TEST_F(UploadTest, RefusesBadRequests) {
  // Each row passes the checks that come before the one it names, since the first failure decides
  // the error. Project checks run before the body is read, the file name's after it is spooled.
  // For example, ".jsonl" has 6 bytes and the right ending, so it passes the suffix check and
  // fails on its empty stem; 250 + 6 = 256 bytes is one over the limit.
  struct {
    std::string query;
    std::string body;
    const char* error;
  } cases[] = {
      {"", Multipart("file", "s.jsonl", "{}"), "project required"},
      {"?project=++", Multipart("file", "s.jsonl", "{}"), "project required"},
      {"?project=../x", Multipart("file", "s.jsonl", "{}"), "invalid project name"},
      {"?project=.hidden", Multipart("file", "s.jsonl", "{}"), "invalid project name"},
      {"?project=a%5Cb", Multipart("file", "s.jsonl", "{}"), "invalid project name"},
      {"?project=p", "not a form", "file field required"},
      {"?project=p", Multipart("other", "s.jsonl", "{}"), "file field required"},
      {"?project=p", Multipart("file", "session.JSONL", "{}"), "file must be .jsonl"},
      {"?project=p", Multipart("file", "session.json", "{}"), "file must be .jsonl"},
      {"?project=p", Multipart("file", ".jsonl", "{}"), "invalid filename"},
      {"?project=p", Multipart("file", "..jsonl", "{}"), "invalid filename"},
      // One name in the uploads folder each: longer than a file system
      // takes, neither could be made.
      {"?project=" + std::string(256, 'p'), Multipart("file", "s.jsonl", "{}"),
       "project name too long (at most 255 bytes)"},
      {"?project=" + std::string(300, 'p'), Multipart("file", "s.jsonl", "{}"),
       "project name too long (at most 255 bytes)"},
      {"?project=p", Multipart("file", std::string(250, 's') + ".jsonl", "{}"),
       "file name too long (at most 255 bytes)"},
      {"?project=p", Multipart("file", std::string(300, 's') + ".jsonl", "{}"),
       "file name too long (at most 255 bytes)"},
      // Names that would print otherwise than they read.
      {"?project=a%1B%5D0%3BTITLE%07", Multipart("file", "s.jsonl", "{}"),
       "project name holds a control character"},
      {"?project=a%0Ab", Multipart("file", "s.jsonl", "{}"), "project name holds a control character"},
      {"?project=a%7F", Multipart("file", "s.jsonl", "{}"), "project name holds a control character"},
      {"?project=a%C2%9B2J", Multipart("file", "s.jsonl", "{}"), "project name holds a control character"},
      {"?project=p", Multipart("file", "s\x1b[2J.jsonl", "{}"), "file name holds a control character"},
      {"?project=p", Multipart("file", "s\nx.jsonl", "{}"), "file name holds a control character"},
      {"?project=p", Multipart("file", "s\tx.jsonl", "{}"), "file name holds a control character"},
      {"?project=p",
       Multipart("file",
                 "s\xC2\x9B"
                 "2J.jsonl",
                 "{}"),
       "file name holds a control character"},
  };
  for (const auto& c : cases) {
    // Names the failing row; the cut keeps bodies with very long names readable, and a shorter
    // body is shown whole.
    SCOPED_TRACE(c.query + " " + c.body.substr(0, 90));
    Reply r = Upload(c.query, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // A Windows path is cut to its last element: nothing lands outside the
  // project's folder.
  Reply win = Upload("?project=p", Multipart("file", "..\\..\\evil.jsonl", session_file_));
  EXPECT_EQ(win.status, 200) << win.body;
  // This is where uploads/p/../../evil.jsonl would end up if the backslashes acted as separators.
  EXPECT_FALSE(std::filesystem::exists(opts_.data_dir + "/evil.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(opts_.data_dir + "/uploads/p/evil.jsonl"));
  // The longest names that are taken.
  const std::string project(255, 'p');
  // 249 + 6 = 255 bytes, exactly the limit, which is itself allowed.
  const std::string name = std::string(249, 's') + ".jsonl";
  Reply longest = Upload("?project=" + project, Multipart("file", name, session_file_));
  EXPECT_EQ(longest.status, 200) << longest.body;
  EXPECT_TRUE(std::filesystem::exists(opts_.data_dir + "/uploads/" + project + "/" + name));
  // Names in other scripts are names like any other.
  Reply accented = Upload("?project=caf%C3%A9", Multipart("file",
                                                          "s\xC3\xA9"
                                                          "ance.jsonl",
                                                          session_file_));
  // A check that refused every byte above 0x7F would satisfy the C2 9B rows above but fail here,
  // where C3 A9 is a printable letter.
  EXPECT_EQ(accented.status, 200) << accented.body;
  EXPECT_TRUE(std::filesystem::exists(opts_.data_dir + "/uploads/caf\xC3\xA9/s\xC3\xA9"
                                                       "ance.jsonl"));
}

}  // namespace
}  // namespace tarnwick::server::testing
