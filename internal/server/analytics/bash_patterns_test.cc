// The shell-command patterns route over an index whose shell commands carry
// credentials: the commands it counts show each credential masked, as the
// governance report masks them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/server/api_test_fixture.h"
#include "internal/testutil/secret_samples.h"

namespace tarnwick::server::testing {
namespace {

using nlohmann::json;

constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

class BashPatternsTest : public ApiTest {
 protected:
  // One session of January 2026 whose assistant message runs `commands`.
  void AddCommands(const std::vector<std::string>& commands) {
    AddSession("s-bash", 1);
    db::Message m;
    m.session_id = "s-bash";
    m.ordinal = 0;
    m.role = "assistant";
    m.content = "running";
    m.content_length = 7;
    m.timestamp = "2026-01-05T10:00:00Z";
    m.has_tool_use = true;
    for (size_t i = 0; i < commands.size(); ++i) {
      db::ToolCall c;
      c.tool_name = "Bash";
      c.category = "Bash";
      c.tool_use_id = "tu" + std::to_string(i);
      c.input_json = json{{"command", commands[i]}}.dump();
      m.tool_calls.push_back(std::move(c));
    }
    ASSERT_TRUE(db_->ReplaceSessionMessages("s-bash", {m}).ok());
  }
};

// Bearer tokens, URL passwords, curl's password and code-host tokens are
// masked before the command is cut to its 80 bytes, so that a token cut
// short is masked too, and commands that differ only in their credential
// count as one.
TEST_F(BashPatternsTest, TopCommandsShowCredentialsMasked) {
  testutil::SampleChars g(105);
  const std::string bearer = g.Chars(kAlnum, 40);
  const std::string url_pw = g.Chars(kAlnum, 16);
  const std::string curl_pw = g.Chars(kAlnum, 14);
  const std::string ghp1 = "gh" + std::string("p_") + g.Chars(kAlnum, 36);
  const std::string ghp2 = "gh" + std::string("p_") + g.Chars(kAlnum, 36);
  const std::string ghp3 = "gh" + std::string("p_") + g.Chars(kAlnum, 36);
  // The token begins at byte 60 and runs past the cut at byte 80.
  const std::string deploy = "cd /srv/app && ./scripts/deploy.sh --env production --token ";
  ASSERT_EQ(deploy.size(), 60u);
  AddCommands({
      "curl -H \"Authorization: Bearer " + bearer + "\" https://api.example.test/v1/items",
      "git clone https://deploy:" + url_pw + "@git.example.test/team/app.git",
      "curl -u admin:" + curl_pw + " https://api.example.test/v1/items",
      "gh auth login --with-token <<< " + ghp1,
      deploy + ghp2,
      deploy + ghp3 + "\nsecond line",
      "ls -la",
  });
  Reply r = Get("/api/v1/analytics/bash-patterns?from=2026-01-01&to=2026-01-31&include_one_shot=true");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const std::string& secret : {bearer, url_pw, curl_pw, ghp1, ghp2, ghp3, ghp2.substr(0, 20)}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  }
  const json report = r.json();
  std::vector<std::pair<std::string, int64_t>> top;
  for (const json& c : report["top_commands"]) top.emplace_back(c["command"], c["count"]);
  // By count, then in name order.
  EXPECT_EQ(top, (std::vector<std::pair<std::string, int64_t>>{
                     {"cd /srv/app && ./scripts/deploy.sh --env production --token ***", 2},
                     {"curl -H \"Authorization: Bearer ***\" https://api.example.test/v1/items", 1},
                     {"curl -u admin:*** https://api.example.test/v1/items", 1},
                     {"gh auth login --with-token <<< ***", 1},
                     {"git clone https://deploy:***@git.example.test/team/app.git", 1},
                     {"ls -la", 1},
                 }));
  EXPECT_EQ(report["total_bash_calls"], 7);
}

}  // namespace
}  // namespace tarnwick::server::testing
