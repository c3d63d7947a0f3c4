// The server's big replies under clients that never read them: the
// Markdown export of a long session and an imported image, beside a normal
// client that must still be served; and what they held comes back.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/server/api_test_fixture.h"
#include "internal/server/http/test_client.h"

namespace tarnwick::server::testing {
namespace {

using std::chrono::milliseconds;

constexpr size_t kMiB = size_t{1} << 20;

// Printable bytes that no coding shrinks much (base64 of a hash chain).
std::string Text(size_t n, int seed) {
  std::string out;
  std::string block = std::to_string(seed);
  while (out.size() < n) {
    block = base::Sha256(block);
    out += base::Base64Encode(block);
  }
  out.resize(n);
  return out;
}

bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class ReplyMemoryTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    opts_.port = 0;
    opts_.memory_budget = 8 * kMiB;
    opts_.memory_stall = milliseconds(100);
    opts_.max_connections = 64;
    // A session of 8 MiB of messages: its export is far more than the
    // budget and than what the sockets' buffers take in.
    db::Session s;
    s.id = "long-session-with-a-name-of-forty-characters";
    s.project = "p";
    s.machine = "local";
    s.agent = "claude";
    s.started_at = "2026-01-05T10:00:00Z";
    s.message_count = 32;
    s.file_path = dir_.File("long.jsonl");
    s.file_size = int64_t{9} << 20;  // as a synced session's record says
    ASSERT_TRUE(db_->UpsertSession(s).ok());
    std::vector<db::Message> msgs;
    for (int i = 0; i < 32; ++i) {
      db::Message m;
      m.session_id = s.id;
      m.ordinal = i;
      m.role = i % 2 == 0 ? "user" : "assistant";
      m.content = Text(256 * 1024, i);
      m.content_length = static_cast<int64_t>(m.content.size());
      m.timestamp = "2026-01-05T10:00:00Z";
      msgs.push_back(std::move(m));
    }
    ASSERT_TRUE(db_->ReplaceSessionMessages(s.id, msgs).ok());
    std::filesystem::create_directories(opts_.data_dir + "/assets");
    image_ = Text(12 * kMiB, 99);
    db::testing::WriteFile(opts_.data_dir + "/assets/0123456789abcdef0123456789abcdef01234567.png", image_);
    Listen();
  }

  std::string Request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server().port()) + "\r\n\r\n";
  }
  std::optional<RawResponse> Ask(const std::string& target) {
    RawClient c(server().port());
    if (!c.Send(Request(target))) return std::nullopt;
    return c.ReadResponse(milliseconds(60000));
  }

  std::string image_;
};

TEST_F(ReplyMemoryTest, UnreadExportsAndImagesLeaveOthersServed) {
  const std::string md = "/api/v1/sessions/long-session-with-a-name-of-forty-characters/md";
  const std::string png = "/api/v1/assets/0123456789abcdef0123456789abcdef01234567.png";
  std::optional<RawResponse> whole = Ask(md);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  ASSERT_GT(whole->body.size(), 8 * kMiB);
  EXPECT_EQ(whole->body.rfind("# Session: ", 0), 0u);

  struct {
    const char* name;
    std::string target;
    size_t most_held;  // what the unread replies may hold of the budget
    bool want_closed;  // the stalled clients are closed to make room
  } cases[] = {
      // The loaded session is held while its export goes out: one at a
      // time past the budget, the stalled ones closed to make room.
      {"Markdown export", md, opts_.memory_budget + 2 * whole->body.size(), true},
      // Read from the file as it goes out: next to nothing is held.
      {"image", png, 2 * kMiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 6; ++i) {
      auto client = std::make_unique<RawClient>(server().port(), /*rcvbuf=*/4096);
      ASSERT_TRUE(client->Send(Request(c.target)));
      ASSERT_TRUE(client->WaitFor("\r\n\r\n", milliseconds(60000))) << i;
      EXPECT_LE(server().memory_in_flight(), c.most_held);
      stalled.push_back(std::move(client));
    }
    std::optional<RawResponse> version = Ask("/api/v1/version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    std::optional<RawResponse> again = Ask(c.target);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_TRUE(again->body == (c.target == md ? whole->body : image_)) << again->body.size();
    EXPECT_LE(server().memory_in_flight(), c.most_held);
    if (c.want_closed) {
      for (auto& client : stalled) EXPECT_TRUE(client->WaitClosed(milliseconds(60000)));
    }
    stalled.clear();
    EXPECT_TRUE(Eventually([&] { return server().memory_in_flight() == 0; })) << server().memory_in_flight();
  }
}

}  // namespace
}  // namespace tarnwick::server::testing
