// The checks that the command-line agents' one-file parsers (Kimi, Kiro,
// Zencoder) share, as one table over their fixtures: the facts of the
// fixture's session, and what a missing or unreadable file gives. Each
// agent's own test keeps its message-by-message checks.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/parser/cli_test_util.h"
#include "internal/parser/discovery_test_util.h"
#include "internal/parser/kimi/kimi.h"
#include "internal/parser/kiro/kiro.h"
#include "internal/parser/zencoder/zencoder.h"

namespace tarnwick::parser {
namespace {

using testing::Fixture;
using testing::T;
using testing::TempTree;

// path, machine -> the parse of one file.
using ParseOne = std::function<base::Result<std::optional<ParseResult>>(const std::string& path,
                                                                        const std::string& machine)>;

const ParseOne kParseKimi = [](const std::string& path, const std::string& machine) {
  return ParseKimiSession(path, "", machine);
};
const ParseOne kParseKiro = [](const std::string& path, const std::string& machine) {
  return ParseKiroSession(path, machine);
};
const ParseOne kParseZencoder = [](const std::string& path, const std::string& machine) {
  return ParseZencoderSession(path, machine);
};

// Token totals of a session, as the fixture's records add them up.
struct WantTokens {
  int64_t total_output = 0;
  int64_t peak_context = 0;
  bool has_total_output = false;
  bool has_peak_context = false;
  bool presence_known = false;
};

TEST(CliAgentSessionTest, FixtureSessions) {
  struct {
    const char* agent;
    ParseOne parse;
    const char* fixture;
    const char* machine;
    std::string id, project, first_message, started, ended;
    int64_t messages, users;
    // Checked where set.
    std::optional<std::string> cwd = std::nullopt;
    std::optional<std::string> parent = std::nullopt;
    std::optional<std::string> relationship = std::nullopt;
    std::optional<WantTokens> tokens = std::nullopt;
    // The parser's own file facts: size and time taken, no hash.
    bool file_facts = false;
  } cases[] = {
      {.agent = "kimi",
       .parse = kParseKimi,
       .fixture = "kimi/e3b0c44298fc1c14/4f1d2c3b-aaaa-bbbb-cccc-123456789abc/wire.jsonl",
       .machine = "host",
       .id = "kimi:e3b0c44298fc1c14:4f1d2c3b-aaaa-bbbb-cccc-123456789abc",
       .project = "kimi",
       .first_message = "List the files and show the readme",
       // The metadata record's earlier time does not count.
       .started = "2025-03-04T09:00:00.25Z",
       .ended = "2025-03-04T09:00:06Z",
       .messages = 5,
       .users = 1,
       .tokens = WantTokens{.total_output = 25,
                            .peak_context = 5000,
                            .has_total_output = true,
                            .has_peak_context = true,
                            .presence_known = true}},
      {.agent = "kiro",
       .parse = kParseKiro,
       .fixture = "kiro/5b8e2f1a-kiro-cli.jsonl",
       .machine = "laptop",
       .id = "kiro:5b8e2f1a-kiro-cli",
       .project = "kiro_app",
       .first_message = "Fix the failing test  in parser_test.go",
       .started = "2025-03-04T09:00:00Z",
       .ended = "2025-03-04T09:06:30.25Z",
       .messages = 6,
       .users = 1,
       .cwd = "/home/dev/kiro-app",
       .parent = "",
       .tokens = WantTokens{},
       .file_facts = true},
      {.agent = "zencoder",
       .parse = kParseZencoder,
       .fixture = "zencoder/z-7a1c.jsonl",
       .machine = "box",
       .id = "zencoder:z-7a1c",
       .project = "zen_app",
       .first_message = "Summarise the repo",
       .started = "2025-03-04T10:00:00Z",
       .ended = "2025-03-04T10:10:00Z",
       .messages = 8,
       .users = 1,
       .cwd = "/home/dev/zen-app",
       .parent = "zencoder:z-6f00",
       .relationship = "continuation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const std::string path = Fixture(c.fixture);
    auto parsed = c.parse(path, c.machine);
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    ASSERT_TRUE(parsed->has_value());
    const ParsedSession& s = (*parsed)->session;
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.agent, c.agent);
    EXPECT_EQ(s.machine, c.machine);
    EXPECT_EQ(s.project, c.project);
    EXPECT_EQ(s.first_message, c.first_message);
    EXPECT_EQ(T(s.started_at), c.started);
    EXPECT_EQ(T(s.ended_at), c.ended);
    EXPECT_EQ(s.message_count, c.messages);
    EXPECT_EQ(s.user_message_count, c.users);
    EXPECT_EQ(s.message_count, static_cast<int64_t>((*parsed)->messages.size()));
    EXPECT_EQ(s.file.path, path);
    if (c.cwd) {
      EXPECT_EQ(s.cwd, *c.cwd);
    }
    if (c.parent) {
      EXPECT_EQ(s.parent_session_id, *c.parent);
    }
    if (c.relationship) {
      EXPECT_EQ(s.relationship_type, *c.relationship);
    }
    if (c.tokens) {
      EXPECT_EQ(s.total_output_tokens, c.tokens->total_output);
      EXPECT_EQ(s.peak_context_tokens, c.tokens->peak_context);
      EXPECT_EQ(s.has_total_output_tokens, c.tokens->has_total_output);
      EXPECT_EQ(s.has_peak_context_tokens, c.tokens->has_peak_context);
      EXPECT_EQ(s.aggregate_token_presence_known, c.tokens->presence_known);
    }
    if (c.file_facts) {
      EXPECT_GT(s.file.size, 0);
      EXPECT_GT(s.file.mtime, 0);
      EXPECT_EQ(s.file.hash, "");
    }
  }
}

// What each parser gives for a file it cannot read: no session (a missing
// file for the agents whose files come and go), or the error of the step
// that failed, naming the path.
TEST(CliAgentSessionTest, MissingAndUnreadableFiles) {
  enum class Kind { kMissing, kDirectory, kSocket, kSymlinkLoop };
  struct {
    const char* agent;
    ParseOne parse;
    Kind kind;
    const char* rel;  // the file below the temporary root
    // "" for no session and no error; else the error is
    // "<step> <path>: <reason>".
    std::string step, reason;
  } cases[] = {
      {"kimi", kParseKimi, Kind::kMissing, "p/s/wire.jsonl", "stat", "no such file or directory"},
      {"kimi", kParseKimi, Kind::kDirectory, "p/d/wire.jsonl", "open", "not a regular file"},
      {"kimi", kParseKimi, Kind::kSocket, "p/u/wire.jsonl", "open", "no such device or address"},
      {"kiro", kParseKiro, Kind::kMissing, "gone.jsonl", "", ""},
      {"kiro", kParseKiro, Kind::kDirectory, "dir.jsonl", "open", "not a regular file"},
      {"kiro", kParseKiro, Kind::kSocket, "sock.jsonl", "open", "no such device or address"},
      {"kiro", kParseKiro, Kind::kSymlinkLoop, "loop.jsonl", "stat", "too many levels of symbolic links"},
      {"zencoder", kParseZencoder, Kind::kMissing, "gone.jsonl", "", ""},
      {"zencoder", kParseZencoder, Kind::kDirectory, "d.jsonl", "open", "not a regular file"},
      {"zencoder", kParseZencoder, Kind::kSocket, "s.jsonl", "open", "no such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.rel);
    TempTree t;
    std::string path;
    switch (c.kind) {
      case Kind::kMissing:
        path = t.Path(c.rel);
        break;
      case Kind::kDirectory:
        // Anything but a regular file is refused at the open.
        path = t.Mkdir(c.rel);
        break;
      case Kind::kSocket: {
        const std::string rel = c.rel;
        if (const size_t slash = rel.rfind('/'); slash != std::string::npos) t.Mkdir(rel.substr(0, slash));
        path = t.Path(c.rel);
        testing::MakeUnopenable(path);
        break;
      }
      case Kind::kSymlinkLoop:
        path = t.Symlink(c.rel, c.rel);
        break;
    }
    auto parsed = c.parse(path, "m");
    if (c.step.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.status().message();
      EXPECT_FALSE(parsed->has_value());
      continue;
    }
    EXPECT_EQ(parsed.status().message(), c.step + " " + path + ": " + c.reason);
  }
}

}  // namespace
}  // namespace tarnwick::parser
