// The compressors, and the coding of replies over a real connection: which
// replies go out compressed, with which headers, and that what arrives
// decodes to what the handler wrote.
#include "internal/server/http/compress.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/http/listener.h"
#include "internal/server/http/test_client.h"

namespace tarnwick::server {
namespace {

using std::chrono::milliseconds;

// Decodes what is there of a gzip stream, complete or not: the bytes it
// gives so far, or nullopt when they are not gzip.
std::optional<std::string> InflateGzip(std::string_view data, bool want_end) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  if (rc == Z_STREAM_END || (!want_end && (rc == Z_OK || rc == Z_BUF_ERROR))) return out;
  return std::nullopt;
}

std::optional<std::string> InflateBrotli(std::string_view data, bool want_end) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  size_t avail_in = data.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  std::string out;
  BrotliDecoderResult rc;
  do {
    uint8_t buf[16384];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    // The decoder may ask for input while it still holds output.
  } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT ||
           (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && BrotliDecoderHasMoreOutput(s)));
  BrotliDecoderDestroyInstance(s);
  if (rc == BROTLI_DECODER_RESULT_SUCCESS || (!want_end && rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)) {
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> DecodeBody(std::string_view coding, std::string_view data, bool want_end = true) {
  if (coding == "gzip") return InflateGzip(data, want_end);
  if (coding == "br") return InflateBrotli(data, want_end);
  return std::string(data);
}

// JSON of about `size` bytes, repetitive as the API's answers are.
std::string JsonText(size_t size) {
  std::string out = "[";
  for (int i = 0; out.size() < size; ++i) {
    if (i > 0) out += ",";
    out += R"({"id":"session-)" + std::to_string(i) + R"(","project":"tarnwick","messages":)" +
           std::to_string(i * 13 % 977) + "}";
  }
  return out + "]\n";
}

TEST(CompressTest, StreamsDecodeToWhatWasFed) {
  const std::string text = JsonText(300 * 1024);
  struct {
    const char* name;
    ContentCoding coding;
    size_t piece;  // bytes per Write
    bool flush_midway;
  } cases[] = {
      {"gzip, one piece", ContentCoding::kGzip, text.size(), false},
      {"gzip, small pieces", ContentCoding::kGzip, 777, false},
      {"gzip, flushed midway", ContentCoding::kGzip, 4096, true},
      {"brotli, one piece", ContentCoding::kBrotli, text.size(), false},
      {"brotli, small pieces", ContentCoding::kBrotli, 777, false},
      {"brotli, flushed midway", ContentCoding::kBrotli, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<StreamCompressor> z = StreamCompressor::New(c.coding, 5);
    std::string out;
    const size_t half = text.size() / 2;
    for (size_t at = 0; at < text.size(); at += c.piece) {
      const size_t end = std::min(text.size(), at + c.piece);
      if (c.flush_midway && at < half && end >= half) {
        out += z->Write(std::string_view(text).substr(at, half - at));
        out += z->Flush();
        // Everything fed so far can be read by the client now.
        std::optional<std::string> so_far = DecodeBody(ContentCodingName(c.coding), out, /*want_end=*/false);
        ASSERT_TRUE(so_far.has_value());
        EXPECT_EQ(so_far->size(), half);
        EXPECT_TRUE(*so_far == text.substr(0, half));
        out += z->Write(std::string_view(text).substr(half, end - half));
      } else {
        out += z->Write(std::string_view(text).substr(at, end - at));
      }
    }
    out += z->Finish();
    EXPECT_FALSE(z->failed());
    EXPECT_LT(out.size(), text.size() / 4);
    std::optional<std::string> back = DecodeBody(ContentCodingName(c.coding), out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), text.size());
    EXPECT_TRUE(*back == text);
  }
  // The one-piece form is the same stream.
  for (ContentCoding coding : {ContentCoding::kGzip, ContentCoding::kBrotli}) {
    std::optional<std::string> packed = CompressBytes(text, coding, 5);
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(DecodeBody(ContentCodingName(coding), *packed), text);
  }
}

TEST(CompressTest, CompressibleTypes) {
  struct {
    const char* type;
    bool want;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"text/html; charset=utf-8", true},
      {"text/markdown; charset=utf-8", true},
      {"text/javascript; charset=utf-8", true},
      {"image/svg+xml", true},
      {"text/event-stream", false},
      {"text/event-stream; charset=utf-8", false},
      {"image/png", false},
      {"font/woff2", false},
      {"application/zip", false},
      {"application/octet-stream", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CompressibleContentType(c.type), c.want) << c.type;
}

class ReplyCodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ListenerSettings s;
    s.host = "127.0.0.1";
    s.port = 0;
    s.handler = [this](ResponseWriter& w, const Request& r) {
      if (r.path().starts_with("/held/")) {
        Held(w, r);
      } else {
        Answer(w, r);
      }
    };
    listener_ = std::make_unique<internal::Listener>(std::move(s));
    ASSERT_TRUE(listener_->Bind().ok());
    serve_ = std::thread([this] { (void)listener_->Serve(); });
  }
  void TearDown() override {
    listener_->BeginShutdown();
    serve_.join();
    listener_.reset();
  }

  // /<kind>/<size>: a reply of that kind and body size.
  static void Answer(ResponseWriter& w, const Request& r) {
    const std::string& path = r.path();
    const size_t slash = path.rfind('/');
    const std::string kind = path.substr(1, slash - 1);
    const size_t size = std::stoul(path.substr(slash + 1));
    const std::string body = Body(kind, size);
    Headers& h = w.header();
    if (kind == "json" || kind == "json-flushed" || kind == "json-tagged" || kind == "json-range" ||
        kind == "json-304") {
      h.Set("Content-Type", "application/json");
    } else if (kind == "events") {
      h.Set("Content-Type", "text/event-stream");
    } else if (kind == "png") {
      h.Set("Content-Type", "image/png");
    }
    if (kind == "json-tagged" || kind == "json-304") h.Set("ETag", "\"v7\"");
    if (kind == "json-range") {
      // As the file server answers a range: with its length.
      h.Set("Content-Range", "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size * 2));
      h.Set("Content-Length", std::to_string(size));
      w.WriteHeader(206);
    }
    // A careless handler writes a body after a 304: it must not go out.
    if (kind == "json-304") w.WriteHeader(304);
    if (kind == "json-flushed" || kind == "events") {
      // A stream: a first part now, the rest later.
      w.Write(std::string_view(body).substr(0, size / 2));
      w.Flush();
      w.Write(std::string_view(body).substr(size / 2));
      return;
    }
    // Written in pieces, as the exports do.
    for (size_t at = 0; at < body.size(); at += 64 * 1024) w.Write(std::string_view(body).substr(at, 64 * 1024));
  }
  static std::string Body(const std::string& kind, size_t size) {
    if (kind == "png") return std::string(size, 'P');
    if (kind == "events") {
      std::string out;
      while (out.size() < size) out += "event: tick\ndata: {\"n\":1}\n\n";
      return out.substr(0, size);
    }
    return JsonText(size).substr(0, size);
  }

  // /held/<type>/<size>: a stream of that content type ("events" or
  // "json") that writes and flushes its first half, then waits until the
  // test has read it (Release) before it writes the rest.
  void Held(ResponseWriter& w, const Request& r) {
    const std::string& path = r.path();
    const size_t slash = path.rfind('/');
    const std::string type = path.substr(6, slash - 6);
    const std::string body = Body(type, std::stoul(path.substr(slash + 1)));
    w.header().Set("Content-Type", type == "events" ? "text/event-stream" : "application/json");
    w.Write(std::string_view(body).substr(0, body.size() / 2));
    w.Flush();
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Bounded, so that a failed test cannot hold the server's shutdown.
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      released_ = false;
    }
    w.Write(std::string_view(body).substr(body.size() / 2));
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  int port() const { return listener_->port(); }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;

  std::unique_ptr<internal::Listener> listener_;
  std::thread serve_;
};

TEST_F(ReplyCodingTest, CompressesLargeEnoughRepliesInTheAcceptedCoding) {
  // The length a reply declares: that of the bytes sent (a buffered reply,
  // or a partial one as its handler framed it), or none (a stream, chunked).
  enum class Length { kOfBody, kAbsent };
  struct {
    const char* name;
    std::string method;
    std::string path;
    std::string accept;  // "" sends no Accept-Encoding
    std::string want_coding;
    bool want_vary;
    std::string want_etag;
    int want_status;
    Length want_length;
  } cases[] = {
      {"small JSON stays plain", "GET", "/json/500", "gzip, br", "", false, "", 200, Length::kOfBody},
      {"JSON in Brotli", "GET", "/json/4096", "gzip, deflate, br", "br", true, "", 200, Length::kOfBody},
      {"JSON in gzip", "GET", "/json/4096", "gzip", "gzip", true, "", 200, Length::kOfBody},
      {"any coding: gzip", "GET", "/json/4096", "*", "gzip", true, "", 200, Length::kOfBody},
      {"no coding accepted", "GET", "/json/4096", "", "", true, "", 200, Length::kOfBody},
      {"identity only", "GET", "/json/4096", "identity", "", true, "", 200, Length::kOfBody},
      {"codings refused", "GET", "/json/4096", "br;q=0, gzip;q=0", "", true, "", 200, Length::kOfBody},
      {"gzip refused, any other taken", "GET", "/json/4096", "gzip;q=0, *", "", true, "", 200,
       Length::kOfBody},
      {"brotli refused, gzip taken", "GET", "/json/4096", "br;q=0, gzip", "gzip", true, "", 200,
       Length::kOfBody},
      {"long JSON past the streaming threshold", "GET", "/json/700000", "br", "br", true, "", 200,
       Length::kAbsent},
      {"long JSON in gzip", "GET", "/json/700000", "gzip", "gzip", true, "", 200, Length::kAbsent},
      {"long JSON plain", "GET", "/json/700000", "", "", true, "", 200, Length::kAbsent},
      {"a tag is weakened", "GET", "/json-tagged/4096", "gzip", "gzip", true, "W/\"v7\"", 200, Length::kOfBody},
      {"a tag stays with the plain form", "GET", "/json-tagged/4096", "", "", true, "\"v7\"", 200,
       Length::kOfBody},
      {"a flushed reply is a stream", "GET", "/json-flushed/8192", "gzip", "", false, "", 200, Length::kAbsent},
      {"an event stream", "GET", "/events/8192", "gzip", "", false, "", 200, Length::kAbsent},
      {"a long event stream", "GET", "/events/700000", "gzip, br", "", false, "", 200, Length::kAbsent},
      {"an image", "GET", "/png/8192", "gzip", "", false, "", 200, Length::kOfBody},
      {"a partial reply", "GET", "/json-range/4096", "gzip", "", false, "", 206, Length::kOfBody},
      {"a long partial reply", "GET", "/json-range/300000", "gzip", "", false, "", 206, Length::kOfBody},
      {"not modified", "GET", "/json-304/4096", "gzip", "", false, "\"v7\"", 304, Length::kAbsent},
      {"HEAD has the head of GET", "HEAD", "/json/4096", "gzip", "gzip", true, "", 200, Length::kOfBody},
      {"HEAD of a plain reply", "HEAD", "/json/4096", "", "", true, "", 200, Length::kOfBody},
      {"HEAD of a long reply", "HEAD", "/json/700000", "br", "br", true, "", 200, Length::kAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::testing::RawClient client(port());
    ASSERT_TRUE(client.ok());
    std::string extra = c.accept.empty() ? "" : "Accept-Encoding: " + c.accept + "\r\n";
    ASSERT_TRUE(client.Get(c.path, extra, c.method));
    std::optional<server::testing::RawResponse> r = client.ReadResponse(milliseconds(10000), c.method == "HEAD");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.want_status);
    EXPECT_EQ(r->Header("Content-Encoding"), c.want_coding);
    EXPECT_EQ(r->Header("Vary"), c.want_vary ? "Accept-Encoding" : "");
    EXPECT_EQ(r->Header("ETag"), c.want_etag);
    // The reply ends where it says it does: a request after it on the same
    // connection is answered as its own (no stray body of a HEAD or 304
    // answer, no length that is off).
    {
      SCOPED_TRACE("the next request on the connection");
      ASSERT_TRUE(client.Get("/json/10"));
      std::optional<server::testing::RawResponse> next = client.ReadResponse(milliseconds(10000));
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->status, 200);
      EXPECT_EQ(next->body, Body("json", 10));
    }
    if (c.method == "HEAD") {
      // The head its GET gets, length included.
      server::testing::RawClient get_client(port());
      ASSERT_TRUE(get_client.ok());
      ASSERT_TRUE(get_client.Get(c.path, extra));
      std::optional<server::testing::RawResponse> get = get_client.ReadResponse(milliseconds(10000));
      ASSERT_TRUE(get.has_value());
      EXPECT_EQ(get->Header("Content-Encoding"), c.want_coding);
      EXPECT_EQ(r->Header("Content-Length"), get->Header("Content-Length"));
      if (c.want_length == Length::kOfBody) {
        EXPECT_EQ(r->Header("Content-Length"), std::to_string(get->body.size()));
      } else {
        EXPECT_EQ(r->Header("Content-Length"), "");
      }
      continue;
    }
    if (c.want_length == Length::kOfBody) {
      EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
    } else {
      EXPECT_EQ(r->Header("Content-Length"), "");
    }
    if (c.want_status == 304) {
      EXPECT_EQ(r->body, "");
      continue;
    }
    const size_t slash = c.path.rfind('/');
    const std::string kind = c.path.substr(1, slash - 1);
    const std::string plain = Body(kind, std::stoul(c.path.substr(slash + 1)));
    std::optional<std::string> got = DecodeBody(c.want_coding, r->body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), plain.size());
    EXPECT_TRUE(*got == plain);
    if (!c.want_coding.empty()) {
      EXPECT_LT(r->body.size(), plain.size() / 3);
    }
  }
}

// A stream goes out as it is written, whatever the client accepts: the
// handler writes the second half only once the client has read the first,
// so a stream held back (buffered, or compressed and waiting for more)
// never gets that far.
TEST_F(ReplyCodingTest, StreamsReachTheClientAsTheyAreWritten) {
  for (const std::string& type : std::vector<std::string>{"events", "json"}) {
    for (const std::string& accept : std::vector<std::string>{"", "gzip", "br, gzip"}) {
      SCOPED_TRACE(type + ", Accept-Encoding: " + accept);
      const size_t size = 8192;
      const std::string plain = Body(type, size);
      server::testing::RawClient client(port());
      ASSERT_TRUE(client.ok());
      ASSERT_TRUE(client.Get("/held/" + type + "/" + std::to_string(size),
                             accept.empty() ? "" : "Accept-Encoding: " + accept + "\r\n"));
      const bool first_half = client.WaitFor(plain.substr(0, size / 2), milliseconds(20000));
      Release();
      EXPECT_TRUE(first_half);
      std::optional<server::testing::RawResponse> r = client.ReadResponse(milliseconds(20000));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->Header("Content-Encoding"), "");
      EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
      EXPECT_TRUE(r->body == plain);
    }
  }
}

// Memory that runs out at any one of a compressor's allocations (as past an
// address-space limit) fails that stream and nothing else: Brotli's own
// allocator would end the process there. Each coding is run once with
// memory to spare, counting its allocations, and then once failing at each
// of them in turn, fed text in pieces and flushed as a long reply is.
TEST(CompressTest, MemoryRunningOutFailsTheStreamAndNotTheProcess) {
  const std::string text = JsonText(600 * 1024);
  auto feed = [&](StreamCompressor& z) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += 64 * 1024) {
      out += z.Write(std::string_view(text).substr(at, 64 * 1024));
      if (at == 256 * 1024) out += z.Flush();
    }
    return out + z.Finish();
  };
  for (ContentCoding coding : {ContentCoding::kGzip, ContentCoding::kBrotli}) {
    SCOPED_TRACE(std::string(ContentCodingName(coding)));
    int allocations = 0;
    {
      std::unique_ptr<StreamCompressor> z = StreamCompressor::New(coding, 5, [&](size_t n) {
        ++allocations;
        return std::malloc(n);
      });
      std::optional<std::string> back = DecodeBody(ContentCodingName(coding), feed(*z));
      EXPECT_FALSE(z->failed());
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(*back == text);
    }
    ASSERT_GT(allocations, 0);
    for (int fail_at = 1; fail_at <= allocations; ++fail_at) {
      SCOPED_TRACE(fail_at);
      int calls = 0;
      std::unique_ptr<StreamCompressor> z = StreamCompressor::New(
          coding, 5, [&](size_t n) -> void* { return ++calls >= fail_at ? nullptr : std::malloc(n); });
      const std::string out = feed(*z);
      EXPECT_TRUE(z->failed());
      // Nothing more comes once it has failed.
      EXPECT_EQ(z->Write(text.substr(0, 4096)), "");
      EXPECT_EQ(z->Finish(), "");
      // What came before the failure is no whole stream.
      EXPECT_FALSE(DecodeBody(ContentCodingName(coding), out).has_value());
    }
    // Every other stream goes on as ever.
    std::optional<std::string> again = CompressBytes(text, coding, 5);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(DecodeBody(ContentCodingName(coding), *again) == text);
  }
}

// A compressor that passes what it is fed to a real one until its
// `fail_at`th call (Write, Flush and Finish counted from 1), which fails
// as one that ran out of memory would: "" from then on, and failed().
class FailingCompressor final : public StreamCompressor {
 public:
  FailingCompressor(ContentCoding coding, int fail_at)
      : inner_(StreamCompressor::New(coding, 5)), fail_at_(fail_at) {}

  std::string Write(std::string_view data) override {
    return Step([&] { return inner_->Write(data); });
  }
  std::string Flush() override {
    return Step([&] { return inner_->Flush(); });
  }
  std::string Finish() override {
    return Step([&] { return inner_->Finish(); });
  }
  bool failed() const override { return failed_; }

 private:
  template <typename F>
  std::string Step(F next) {
    if (failed_ || ++calls_ == fail_at_) {
      failed_ = true;
      return "";
    }
    return next();
  }

  std::unique_ptr<StreamCompressor> inner_;
  const int fail_at_;
  int calls_ = 0;
  bool failed_ = false;
};

// A long reply whose compressor fails while it goes out is cut short: the
// connection ends without the last chunk, so that no client takes what
// came for the whole reply. The handler learns of it from its next write.
// An HTTP/1.0 reply has no chunks and ends where the connection ends: its
// connection is reset, never closed as if the reply were whole.
TEST(CompressFailureTest, AReplyWhoseCompressorFailsIsCutShort) {
  // 700,000 bytes in pieces of 64 KiB: the fourth piece passes the
  // streaming threshold (call 1 compresses those four), seven more pieces
  // follow (calls 2 to 8), and the reply's end is call 9.
  const std::string body = JsonText(700000).substr(0, 700000);
  struct {
    const char* name;
    bool http10;
    int fail_at;
    bool want_write_failed;  // a Write of the handler's returned false
    bool want_complete;
  } cases[] = {
      {"the first compressed piece", false, 1, true, false},
      {"a piece midway", false, 4, true, false},
      {"the reply's end", false, 9, false, false},
      {"never", false, 1000, false, true},
      {"HTTP/1.0, the first compressed piece", true, 1, true, false},
      {"HTTP/1.0, a piece midway", true, 4, true, false},
      {"HTTP/1.0, the reply's end", true, 9, false, false},
      {"HTTP/1.0, never", true, 1000, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> write_failed{false};
    std::atomic<bool> handled{false};
    internal::ListenerSettings s;
    s.host = "127.0.0.1";
    s.new_compressor = [&](ContentCoding coding, int) -> std::unique_ptr<StreamCompressor> {
      return std::make_unique<FailingCompressor>(coding, c.fail_at);
    };
    s.handler = [&](ResponseWriter& w, const Request&) {
      w.header().Set("Content-Type", "application/json");
      for (size_t at = 0; at < body.size(); at += 64 * 1024) {
        if (!w.Write(std::string_view(body).substr(at, 64 * 1024))) write_failed = true;
      }
      handled = true;
    };
    auto listener = std::make_unique<internal::Listener>(std::move(s));
    ASSERT_TRUE(listener->Bind().ok());
    std::thread serve([&] { (void)listener->Serve(); });

    server::testing::RawClient client(listener->port());
    const std::string& got = client.buffer();
    if (c.http10) {
      ASSERT_TRUE(client.Send("GET /long HTTP/1.0\r\nHost: a\r\nAccept-Encoding: gzip\r\n\r\n"));
      // Read up to the server's end of the connection, however it came.
      const auto end = client.ReadToEnd(milliseconds(10000));
      if (c.want_complete) {
        EXPECT_EQ(end, server::testing::RawClient::End::kClosed);
        EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got.substr(0, 200);
        const size_t head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        EXPECT_NE(got.substr(0, head_end).find("Content-Encoding: gzip"), std::string::npos);
        std::optional<std::string> plain = DecodeBody("gzip", got.substr(head_end + 4));
        ASSERT_TRUE(plain.has_value());
        EXPECT_TRUE(*plain == body);
      } else {
        EXPECT_EQ(end, server::testing::RawClient::End::kReset) << got.size() << " bytes before the end";
      }
    } else {
      ASSERT_TRUE(client.Get("/long", "Accept-Encoding: gzip\r\n"));
      ASSERT_TRUE(client.WaitFor("\r\n\r\n", milliseconds(10000)));
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
      EXPECT_NE(got.find("Content-Encoding: gzip\r\n"), std::string::npos);
      if (c.want_complete) {
        std::optional<server::testing::RawResponse> r = client.ReadResponse(milliseconds(10000));
        ASSERT_TRUE(r.has_value());
        std::optional<std::string> plain = DecodeBody("gzip", r->body);
        ASSERT_TRUE(plain.has_value());
        EXPECT_TRUE(*plain == body);
      } else {
        // Everything the server sends, up to its end of the connection.
        EXPECT_TRUE(client.WaitClosed(milliseconds(10000)));
        EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n")) << "the reply was ended as if whole";
        std::optional<server::testing::RawResponse> r = client.ReadResponse(milliseconds(10000));
        EXPECT_FALSE(r.has_value());
      }
    }
    listener->BeginShutdown();
    serve.join();
    listener.reset();  // waits for the connection's thread, handler and all
    EXPECT_TRUE(handled);
    EXPECT_EQ(write_failed.load(), c.want_write_failed);
  }
}

}  // namespace
}  // namespace tarnwick::server
