// The writes that keep files of their own beside the index (an upload's
// copy, config.toml, the skill files) answer a full disk as every write to
// the index does: 507 and "disk full: ...", and the change goes through once
// there is room. Another failure of the disk stays what it was.
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/server/api_test_fixture.h"
#include "internal/testutil/faults/fault_env.h"

namespace tarnwick::server::testing {
namespace {

using Op = testutil::FaultEnv::Op;

constexpr char kDiskFull[] = "disk full: the change could not be saved; free some space and try again";

// A Claude Code session of one prompt and one reply.
std::string SessionLines() {
  return R"({"type":"user","uuid":"u0","parentUuid":null,"sessionId":"s","cwd":"/Users/sam/code/p","timestamp":"2026-01-05T10:00:00Z","message":{"role":"user","content":"a prompt"}})"
         "\n"
         R"({"type":"assistant","uuid":"u1","parentUuid":"u0","sessionId":"s","timestamp":"2026-01-05T10:00:05Z","message":{"role":"assistant","model":"claude-test","stop_reason":"end_turn","content":[{"type":"text","text":"a reply"}]}})"
         "\n";
}

class FullDiskWritesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    std::filesystem::create_directories(opts_.data_dir);
    auto cfg = std::make_shared<config::Config>();
    cfg->data_dir = opts_.data_dir;
    cfg->port = 3815;
    cfg->env = &disk_;
    opts_.config = cfg;
  }

  // Outlives the server, whose configuration points at it.
  testutil::FaultEnv disk_;
};

TEST_F(FullDiskWritesTest, AWriteWithoutRoomAnswers507UntilThereIsRoom) {
  const std::string upload_name = "a-session-uploaded-while-the-disk-has-no-room-left.jsonl";
  Headers form;
  form.Set("Content-Type", "multipart/form-data; boundary=XbOuNdArY");
  const std::string upload = MultipartForm("XbOuNdArY", "file", upload_name, SessionLines());
  const std::string skill = "a_skill_written_while_the_disk_has_no_room_left";
  struct {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    Headers headers;
    Op op;
    int other_failure;  // the status of a failure that is no lack of room (EIO)
  } cases[] = {
      {"an upload's spooled copy", "POST", "/api/v1/sessions/upload?project=p", upload, form, Op::kWrite,
       500},
      {"an upload's spool file", "POST", "/api/v1/sessions/upload?project=p", upload, form, Op::kOpen, 500},
      {"an upload moved into place", "POST", "/api/v1/sessions/upload?project=p", upload, form, Op::kRename,
       500},
      {"the settings",
       "PUT",
       "/api/v1/settings",
       R"({"context_file_patterns":["AGENTS.md","CLAUDE.md"]})",
       {},
       Op::kWrite,
       500},
      {"a skill",
       "PUT",
       "/api/v1/skills/" + skill,
       R"({"name":"Room","description":"When there is none","category":"ops","instruction":"Say so."})",
       {},
       Op::kWrite,
       400},
      {"the built-in skills", "POST", "/api/v1/skills/reset-defaults", "", {}, Op::kWrite, 500},
  };
  for (const auto& c : cases) {
    for (int err : {ENOSPC, EDQUOT}) {
      SCOPED_TRACE(std::string(c.name) + ", errno " + std::to_string(err));
      disk_.FailOn(c.op, "", err);
      Reply full = Call(c.method, c.target, c.body, c.headers);
      EXPECT_EQ(full.status, 507) << full.body;
      EXPECT_EQ(full.json().value("error", ""), kDiskFull) << full.body;
      EXPECT_GE(disk_.injected(), 1);
      disk_.Clear();
      Reply room = Call(c.method, c.target, c.body, c.headers);
      EXPECT_EQ(room.status, 200) << room.body;
    }
    SCOPED_TRACE(std::string(c.name) + ", an I/O error");
    disk_.FailOn(c.op, "", EIO);
    Reply failed = Call(c.method, c.target, c.body, c.headers);
    disk_.Clear();
    EXPECT_EQ(failed.status, c.other_failure) << failed.body;
    EXPECT_NE(failed.json().value("error", ""), kDiskFull);
  }
  // What went through once there was room is there, and no spooled copy is
  // left of the uploads that had none.
  EXPECT_TRUE(std::filesystem::exists(opts_.data_dir + "/uploads/p/" + upload_name));
  for (const auto& e : std::filesystem::directory_iterator(opts_.data_dir + "/uploads")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".upload-")) << e.path();
  }
  EXPECT_TRUE(std::filesystem::exists(opts_.data_dir + "/skills/" + skill + ".md"));
  Reply settings = Get("/api/v1/settings");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(settings.json()["context_file_patterns"], nlohmann::json::parse(R"(["AGENTS.md","CLAUDE.md"])"));
}

}  // namespace
}  // namespace tarnwick::server::testing
