// The update command against a loopback release service: its lines, prompt
// answers, exit statuses and refusals. Installing is covered end to end
// (oneshot_e2e_test.cc, from a copy of the program) because it replaces the
// program beside the running binary.
#include "cmd/tarnwick/update_cmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <sstream>

#include "cmd/tarnwick/oneshot_test_util.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/testutil/fake_server.h"
#include "internal/timeutil/time.h"
#include "internal/update/update.h"

namespace tarnwick::cmd {
namespace {

// Points the update code at a local fake release service and at a data directory under a temporary
// home. The service answers with whatever status_ and release_ hold at that moment, so a test sets
// them first and then calls Run. Log lines collect in logs_, and mu_ guards all three where the
// handler and the log callback touch them.
class UpdateCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.server().Get("/api/latest", [this](const httplib::Request&, httplib::Response& w) {
      std::lock_guard<std::mutex> lock(mu_);
      w.status = status_;
      w.set_content(release_, "application/json");
    });
    // The handler is registered before the start, and the service's URL is taken after it.
    ASSERT_TRUE(fake_.Start());
    update::SetReleaseServiceURLForTest(fake_.Url(""));
    ASSERT_EQ(::setenv("TARNWICK_DATA_DIR", home_.DataDir().c_str(), 1), 0);
    // The command reports its failures through the log rather than the err stream, so Outcome
    // alone would not show them.
    base::SetLogOutputCallback([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_ += std::string(line);
    });
  }
  void TearDown() override {
    // The callback holds this fixture's pointer, so it has to be replaced before the fixture is
    // destroyed.
    base::SetLogOutputStderr();
    ::unsetenv("TARNWICK_DATA_DIR");
    update::SetReleaseServiceURLForTest("");
  }
  // Sets the release the service offers, with a single asset and no checksum for it. The tag needs
  // its leading "v": "v0.10.0" gives "0.10.0" for the asset name.
  void Release(const std::string& tag, int64_t size) {
    std::string v = tag.substr(1);
    base::JsonWriter w;
    w.BeginObject().KV("tag_name", tag).KV("body", "").Key("assets").BeginArray();
    w.BeginObject().KV("name", update::AssetNameFor(v)).KV("size", size).KV("browser_download_url", fake_.Url("/dl"));
    w.EndObject().EndArray().EndObject();
    // The lock is taken only for the assignment; the JSON is built in a local writer first.
    std::lock_guard<std::mutex> lock(mu_);
    release_ = w.str();
  }
  struct Outcome {
    int status;
    std::string out, err;
  };
  // With the default input, a prompt meets end of input at once, which cancels.
  Outcome Run(const std::string& version, const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    int status = RunUpdateFor(version, args, in, out, err);
    return {status, out.str(), err.str()};
  }

  testing::TempHome home_;
  testutil::FakeServer fake_;
  std::mutex mu_;
  int status_ = 200;
  std::string release_;
  std::string logs_;
};

TEST_F(UpdateCmdTest, CheckOnlyLines) {
  struct {
    const char* name;
    std::string version;
    std::string tag;
    int64_t size;
    std::string out;
  } cases[] = {
      {"release build with an update", "v0.9.3", "v0.10.0", 1536, "Update available: v0.9.3 -> v0.10.0 (1.5 KB)\n"},
      {"no size stated", "v0.9.3", "v0.10.0", 0, "Update available: v0.9.3 -> v0.10.0\n"},
      {"up to date", "v0.10.0", "v0.10.0", 10, "tarnwick v0.10.0 is up to date.\n"},
      {"dev build offered an older release", "dev", "v0.8.0", 10,
       "Running dev build (dev). Latest release: v0.8.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release(c.tag, c.size);
    // With -force each case asks the service, so an answer cached by an earlier case cannot stand
    // in for the release just set. The size 1536 prints as 1.5 KB, being 1536 / 1024.
    Outcome o = Run(c.version, {"-check", "-force"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(UpdateCmdTest, AnswersThatCancel) {
  Release("v0.10.0", 0);
  // "ja" and "no way" show that the whole reply must match, and "" is end of input without even a
  // newline.
  for (const char* answer : {"n\n", "ja\n", "\n", "", "no way\n"}) {
    SCOPED_TRACE(answer);
    // The double dash is deliberate coverage: the flag is accepted as --force as well as -force.
    Outcome o = Run("v0.9.3", {"--force"}, answer);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Update available: v0.9.3 -> v0.10.0\nInstall update? [y/N] Update cancelled.\n");
  }
}

// The offered release carries no checksum, so a confirmed install is refused, which also keeps
// this test from replacing a program.
TEST_F(UpdateCmdTest, MissingChecksumRefusesAfterConfirmation) {
  Release("v0.10.0", 2048);
  // The replies cover upper case, surrounding spaces and a last line without a newline; each must
  // count as a yes.
  for (const char* answer : {"Y\n", " yes \n", "YES"}) {
    SCOPED_TRACE(answer);
    // Cleared so that each answer has to produce its own refusal message.
    logs_.clear();
    Outcome o = Run("v0.9.3", {"-force"}, answer);
    EXPECT_EQ(o.status, 1);
    // The newline after the prompt is the one the command writes when the install fails, not an
    // echo of the reply.
    EXPECT_EQ(o.out, "Update available: v0.9.3 -> v0.10.0 (2.0 KB)\nInstall update? [y/N] \n");
    EXPECT_NE(logs_.find("update failed: no checksum for " + update::AssetNameFor("0.10.0") +
                         " - refusing unverified binary\n"),
              std::string::npos)
        << logs_;
  }
}

TEST_F(UpdateCmdTest, DevBuildFromCacheAsksAgainBeforeInstalling) {
  // The entry is stamped with the current time so that it still counts as fresh, and it holds a
  // version but no asset details.
  home_.Write(".tarnwick/update_check.json",
              "{\"checked_at\":\"" + timeutil::Format(timeutil::Time::Now()) + "\",\"version\":\"v0.8.0\"}");
  Release("v0.8.0", 10);
  // Without -force the first check can be answered from the cache; the single request counted
  // below shows that it was.
  Outcome o = Run("dev", {"-yes"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Running dev build (dev). Latest release: v0.8.0\n\n");
  EXPECT_EQ(fake_.requests(), 1);  // the forced second check
  EXPECT_NE(logs_.find("update failed: no checksum for"), std::string::npos) << logs_;
}

TEST_F(UpdateCmdTest, FlagAndServiceFailures) {
  Outcome o = Run("v0.9.3", {"-bogus"});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("flag provided but not defined: -bogus\nUsage: tarnwick update [flags]\n\nFlags:\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("  -check\n    \tCheck for updates without installing\n"), std::string::npos) << o.err;
  o = Run("v0.9.3", {"-h"});
  EXPECT_EQ(o.status, 0);

  {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = 500;
  }
  // Forced, so that the request reaches the service and meets the 500.
  o = Run("v0.9.3", {"-force"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(logs_.find("checking for updates: check for updates: release API returned 500 Internal Server Error\n"),
            std::string::npos)
      << logs_;
}

}  // namespace
}  // namespace tarnwick::cmd
