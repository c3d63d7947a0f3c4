#include "internal/config/tarnwick_toml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config_test_util.h"

namespace tarnwick::config {
namespace {

using testing::ConfigFixture;
using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;

class TarnwickTomlTest : public ConfigFixture {
 protected:
  std::string Path() const { return data_dir_ + "/tarnwick.toml"; }
};

SkillDef Skill(std::string slug, std::string name = "n") {
  SkillDef s;
  s.slug = std::move(slug);
  s.name = std::move(name);
  return s;
}

TEST_F(TarnwickTomlTest, MissingFileIsEmpty) {
  auto cfg = LoadTarnwick(data_dir_);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(*cfg, TarnwickConfig{});
}

TEST_F(TarnwickTomlTest, SaveAndLoadRoundTrip) {
  TarnwickConfig cfg;
  cfg.agent = "claude";
  cfg.model = "";
  SkillDef review;
  review.slug = "review";
  review.name = "Code \"review\"";
  review.description = "Looks at diffs";
  review.builtin = true;
  review.category = "quality";
  review.instruction = "Line one\nLine two\twith tab";
  cfg.skills = {review, Skill("second")};
  ASSERT_TRUE(SaveTarnwick(data_dir_, cfg).ok());
  EXPECT_EQ(ReadFile(Path()),
            "agent = \"claude\"\n"
            "model = \"\"\n"
            "\n"
            "[[skills]]\n"
            "  slug = \"review\"\n"
            "  name = \"Code \\\"review\\\"\"\n"
            "  description = \"Looks at diffs\"\n"
            "  builtin = true\n"
            "  category = \"quality\"\n"
            "  instruction = \"Line one\\nLine two\\twith tab\"\n"
            "\n"
            "[[skills]]\n"
            "  slug = \"second\"\n"
            "  name = \"n\"\n"
            "  description = \"\"\n"
            "  builtin = false\n"
            "  category = \"\"\n"
            "  instruction = \"\"\n");
  auto loaded = LoadTarnwick(data_dir_);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(*loaded, cfg);

  ASSERT_TRUE(SaveTarnwick(data_dir_, TarnwickConfig{}).ok());
  EXPECT_EQ(ReadFile(Path()), "agent = \"\"\nmodel = \"\"\n");
  for (const auto& name : testing::ListDir(data_dir_)) {
    EXPECT_FALSE(name.starts_with("tarnwick.toml.tmp")) << name;
  }
}

TEST_F(TarnwickTomlTest, LoadFailures) {
  ::mkdir(data_dir_.c_str(), 0755);
  struct {
    const char* text;
    const char* mention;
  } cases[] = {
      {"[[skills]]\nslug = \"a\"\nbuiltin = \"yes\"\n", "\"skills[0].builtin\""},
      {"agent = 3\n", "\"agent\""},
      {"skills = \"x\"\n", "\"skills\""},
      {"agent = \"a\n", "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::WriteFile(Path(), c.text);
    auto cfg = LoadTarnwick(data_dir_);
    ASSERT_FALSE(cfg.ok());
    EXPECT_THAT(cfg.status().message(), StartsWith("parsing " + Path() + ": "));
    EXPECT_THAT(cfg.status().message(), HasSubstr(c.mention));
    EXPECT_EQ(ReadFile(Path()), c.text);
  }
  testing::WriteFile(Path(), "agent = \"a\"\nunknown = 1\n[other]\nx = 1\n");
  auto ok = LoadTarnwick(data_dir_);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->agent, "a");
}

TEST_F(TarnwickTomlTest, ListOperations) {
  TarnwickConfig cfg;
  cfg.skills = {Skill("a", "first a"), Skill("b"), Skill("a", "second a")};
  ASSERT_NE(cfg.FindSkillDef("a"), nullptr);
  EXPECT_EQ(cfg.FindSkillDef("a")->name, "first a");
  EXPECT_EQ(cfg.FindSkillDef("A"), nullptr);
  cfg.FindSkillDef("b")->category = "changed in place";
  EXPECT_EQ(cfg.skills[1].category, "changed in place");

  cfg.UpsertSkillDef(Skill("a", "replaced"));
  EXPECT_EQ(cfg.skills[0].name, "replaced");
  EXPECT_EQ(cfg.skills[2].name, "second a");
  cfg.UpsertSkillDef(Skill("c"));
  ASSERT_EQ(cfg.skills.size(), 4u);
  EXPECT_EQ(cfg.skills[3].slug, "c");

  EXPECT_TRUE(cfg.RemoveSkillDef("b"));
  ASSERT_EQ(cfg.skills.size(), 3u);
  EXPECT_EQ(cfg.skills[0].name, "replaced");
  EXPECT_EQ(cfg.skills[1].name, "second a");
  EXPECT_TRUE(cfg.RemoveSkillDef("a"));
  EXPECT_EQ(cfg.skills[0].name, "second a");
  EXPECT_TRUE(cfg.RemoveSkillDef("a"));
  EXPECT_FALSE(cfg.RemoveSkillDef("a"));
  ASSERT_EQ(cfg.skills.size(), 1u);
  EXPECT_EQ(cfg.skills[0].slug, "c");
}

}  // namespace
}  // namespace tarnwick::config
