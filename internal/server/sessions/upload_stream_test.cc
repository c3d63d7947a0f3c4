// The upload's body is read as it arrives: the multipart reader over bodies
// cut into pieces of every size, and the route over a real connection
// (length-framed, chunked, too large, read-only).
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/server/api_test_fixture.h"
#include "internal/server/http/test_client.h"
#include "internal/server/read_only_store_test_util.h"

namespace tarnwick::server::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kType[] = "multipart/form-data; boundary=XbOuNdArY";

// Hands out the body `step` bytes at a time.
class PieceReader : public BodyReader {
 public:
  PieceReader(std::string body, size_t step, bool fail_at_end = false)
      : body_(std::move(body)), step_(step), fail_at_end_(fail_at_end) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == body_.size() && fail_at_end_) return base::Errorf("read tcp: i/o timeout");
    size_t take = std::min({n, step_, body_.size() - pos_});
    std::memcpy(buf, body_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  int64_t ContentLength() const override { return static_cast<int64_t>(body_.size()); }

 private:
  std::string body_;
  size_t step_;
  bool fail_at_end_;
  size_t pos_ = 0;
};

std::string Part(const std::string& name, const std::string& filename, const std::string& content) {
  std::string b = "--XbOuNdArY\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (!filename.empty()) b += "; filename=\"" + filename + "\"";
  return b + "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

TEST(MultipartReaderTest, CopiesTheFilePartWhateverThePieces) {
  // Content that holds most of a delimiter, and a large part that spans
  // many read blocks.
  const std::string tricky = "a\r\n--XbOuNdAr\r\n--XbOuNdArYz?\r\n-\r\n--";
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = '\n';
  struct {
    const char* name;
    std::string body;
    std::string want_name;
    std::string want;
  } cases[] = {
      {"tricky content", Part("file", "s.jsonl", tricky) + "--XbOuNdArY--\r\n", "s.jsonl", tricky},
      {"preamble, a field first, a second file ignored",
       "ignored preamble\r\n" + Part("project", "", "p") + Part("file", "C:\\dir\\a.jsonl", "one") +
           Part("file", "b.jsonl", "two") + "--XbOuNdArY--",
       "a.jsonl", "one"},
      {"large part, no closing line break", Part("file", "dir/big.jsonl", big) + "--XbOuNdArY--", "big.jsonl",
       big},
      {"empty content", Part("file", "e.jsonl", "") + "--XbOuNdArY--\r\n", "e.jsonl", ""},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      if (step == 1 && c.body.size() > 10000) continue;
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      PieceReader r(c.body, step);
      std::string got;
      auto name = ReadMultipartFile(kType, r, "file", kMaxUploadBytes, [&](std::string_view piece) {
        got.append(piece);
        return base::Status::OK();
      });
      ASSERT_TRUE(name.ok()) << name.status().message();
      EXPECT_EQ(*name, c.want_name);
      EXPECT_EQ(got.size(), c.want.size());
      EXPECT_TRUE(got == c.want);
    }
  }
}

TEST(MultipartReaderTest, RefusesWhatIsNoCompleteFormWithAFile) {
  const std::string file = Part("file", "s.jsonl", "{}");
  struct {
    const char* name;
    std::string type;
    std::string body;
    bool read_fails = false;
  } cases[] = {
      {"not a form", "text/plain", file + "--XbOuNdArY--"},
      {"no boundary", "multipart/form-data", file + "--XbOuNdArY--"},
      {"no such field", kType, Part("other", "s.jsonl", "{}") + "--XbOuNdArY--"},
      {"field without a file name", kType, Part("file", "", "{}") + "--XbOuNdArY--"},
      {"no delimiter at all", kType, "just text"},
      {"cut inside the file", kType, file.substr(0, file.size() - 3)},
      {"no closing delimiter", kType, file},
      {"read failure after the file", kType, file, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceReader r(c.body, 5, c.read_fails);
    auto name = ReadMultipartFile(c.type, r, "file", kMaxUploadBytes,
                                  [](std::string_view) { return base::Status::OK(); });
    ASSERT_FALSE(name.ok());
    EXPECT_TRUE(name.status().Is(kErrMissingFile)) << name.status().message();
  }

  // The limit counts every byte of the body, and the sink's failure comes
  // back as it is.
  PieceReader big(Part("file", "s.jsonl", std::string(5000, 'x')) + "--XbOuNdArY--", 100);
  auto too_large =
      ReadMultipartFile(kType, big, "file", 4096, [](std::string_view) { return base::Status::OK(); });
  EXPECT_TRUE(too_large.status().Is(kErrUploadTooLarge));
  PieceReader full(file + "--XbOuNdArY--", 100);
  auto failed = ReadMultipartFile(kType, full, "file", kMaxUploadBytes,
                                  [](std::string_view) { return base::Errorf("disk full"); });
  EXPECT_EQ(failed.status().message(), "disk full");
}

// The route over a listening server.
class UploadStreamTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    opts_.host = "127.0.0.1";
    opts_.port = 0;
    session_ = db::testing::ReadFile(CorpusProjectDir() + "/7acd37a8-2745-4b58-a8a9-46164b22ad9e.jsonl");
    ASSERT_FALSE(session_.empty());
  }
  void Start() {
    ASSERT_NO_FATAL_FAILURE(Listen());
    port_ = server().port();
  }
  // The request head of an upload; `framing` is the Content-Length or
  // Transfer-Encoding line.
  std::string Head(const std::string& query, const std::string& framing) {
    std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    return "POST /api/v1/sessions/upload" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nOrigin: " + origin + "\r\nContent-Type: " + kType + "\r\n" + framing + "\r\n";
  }
  std::string Body() { return Part("file", "session.jsonl", session_) + "--XbOuNdArY--\r\n"; }

  std::string session_;
  int port_ = 0;
};

TEST_F(UploadStreamTest, LengthFramedAndChunkedBodiesAreStoredWhole) {
  Start();
  const std::string copy = opts_.data_dir + "/uploads/p/session.jsonl";
  RawClient c(port_);
  ASSERT_TRUE(c.ok());
  std::string body = Body();
  ASSERT_TRUE(c.Send(Head("?project=p", "Content-Length: " + std::to_string(body.size()) + "\r\n")));
  // The body arrives in pieces, slower than the handler reads.
  for (size_t i = 0; i < body.size(); i += 50000) {
    ASSERT_TRUE(c.Send(body.substr(i, 50000)));
    std::this_thread::sleep_for(5ms);
  }
  RawResponse r = c.ReadResponse(5s).value_or(RawResponse{});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(db::testing::ReadFile(copy) == session_);

  // The same connection carries the next request: the body was read to
  // its end, chunked this time.
  std::filesystem::remove(copy);
  std::string chunked;
  for (size_t i = 0; i < body.size(); i += 70001) {
    std::string piece = body.substr(i, 70001);
    char size[32];
    std::snprintf(size, sizeof(size), "%zx;ext=1\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\nX-Trailer: 1\r\n\r\n";
  ASSERT_TRUE(c.Send(Head("?project=p&machine=box", "Transfer-Encoding: chunked\r\n") + chunked));
  RawResponse again = c.ReadResponse(5s).value_or(RawResponse{});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.body.find("\"machine\":\"box\""), std::string::npos) << again.body;
  EXPECT_TRUE(db::testing::ReadFile(copy) == session_);

  // Nothing is left of the spooled copies.
  for (const auto& e : std::filesystem::directory_iterator(opts_.data_dir + "/uploads")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

TEST_F(UploadStreamTest, RefusalsComeBeforeTheBodyIsRead) {
  Start();
  // A declared length over the limit: 413 at once, and the connection is
  // closed since the body was never read.
  {
    RawClient c(port_);
    ASSERT_TRUE(
        c.Send(Head("?project=p", "Content-Length: " + std::to_string(kMaxUploadBytes + 1) + "\r\n")));
    RawResponse r = c.ReadResponse(5s).value_or(RawResponse{});
    EXPECT_EQ(r.status, 413);
    EXPECT_NE(r.body.find("upload too large"), std::string::npos) << r.body;
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  // A client fault found before the file part: the rest of the body is
  // not waited for.
  {
    RawClient c(port_);
    ASSERT_TRUE(c.Send(Head("", "Content-Length: 100000\r\n") + "--XbOuNdArY\r\n"));
    RawResponse r = c.ReadResponse(5s).value_or(RawResponse{});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"project required\"}\n");
  }
  // A body cut short by the client: the form is incomplete.
  {
    RawClient c(port_);
    std::string body = Body();
    ASSERT_TRUE(c.Send(Head("?project=p", "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                       body.substr(0, body.size() / 2)));
    ::shutdown(c.fd(), SHUT_WR);
    RawResponse r = c.ReadResponse(5s).value_or(RawResponse{});
    // 400, or 503 without a body once the half-closed client counts as gone.
    EXPECT_TRUE(r.status == 400 || r.status == 503 || r.status == 0) << r.status << " " << r.body;
    EXPECT_FALSE(std::filesystem::exists(opts_.data_dir + "/uploads/p/session.jsonl"));
  }
}

// An upload addressed by URL, as to a proxy, is the same route: its body
// is read by the route as it arrives, so a fault found before the file part
// is answered without waiting for the rest.
TEST_F(UploadStreamTest, AnUploadAddressedByURLIsReadAsItArrives) {
  Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/sessions/upload";
  std::string head = Head("", "Content-Length: 100000\r\n");
  head.replace(head.find("/api/v1/sessions/upload"), std::strlen("/api/v1/sessions/upload"), url);
  RawClient c(port_);
  ASSERT_TRUE(c.Send(head + "--XbOuNdArY\r\n"));
  RawResponse r = c.ReadResponse(5s).value_or(RawResponse{});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"project required\"}\n");
}

TEST_F(ApiTest, UploadNamesWithANulByteTouchNoOtherPath) {
  Headers h;
  h.Set("Content-Type", kType);
  const std::string body = Part("file", std::string("a\0b.jsonl", 9), "{}") + "--XbOuNdArY--\r\n";
  struct {
    std::string query;
    std::string body;
    std::string error;
  } cases[] = {
      {"?project=a%00b", Part("file", "s.jsonl", "{}") + "--XbOuNdArY--\r\n",
       "project name holds a control character"},
      {"?project=p", body, "file name holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Call("POST", "/api/v1/sessions/upload" + c.query, c.body, h);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // Neither uploads/a nor uploads/p/a was made from a cut name; no spool
  // file is left.
  EXPECT_FALSE(std::filesystem::exists(opts_.data_dir + "/uploads/a"));
  EXPECT_FALSE(std::filesystem::exists(opts_.data_dir + "/uploads/p/a"));
  for (const auto& e : std::filesystem::recursive_directory_iterator(opts_.data_dir + "/uploads")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".upload-")) << e.path();
  }
}

TEST_F(UploadStreamTest, ReadOnlyStoreAnswers501WithoutReadingTheBody) {
  ReadOnlyStore ro(db_.get());
  store_ = &ro;
  Start();
  RawClient c(port_);
  ASSERT_TRUE(c.Send(Head("?project=p", "Content-Length: 5000\r\n")));
  RawResponse r = c.ReadResponse(5s).value_or(RawResponse{});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "{\"error\":\"uploads are not available in read-only mode\"}\n");
  EXPECT_FALSE(std::filesystem::exists(opts_.data_dir + "/uploads"));
}

}  // namespace
}  // namespace tarnwick::server::testing
