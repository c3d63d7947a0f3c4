/*
 * Exercises the load, save, set-aside and list functions for tarnwick.toml, using real files in
 * the fixture's data directory. The tests put TOML text in place or call SaveTarnwick, then
 * compare the file's bytes, the decoded record, the returned status or the log. Where a load fails
 * or a save is refused, the file is read back too, since the user's text must survive both. The
 * list test works on a record in memory and touches no file.
 */
#include "internal/config/tarnwick_toml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Sets the two fields the tests tell skills apart by. The rest keep their defaults (empty strings,
// builtin false), so an expected file can be spelled out in full.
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

// Pins the written form byte for byte, then the decoded record. No mkdir comes first because
// SaveTarnwick creates the data directory itself.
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
  // The second skill leaves four fields at their defaults. They are still written, as "" and
  // false, so a skill's table has the same six keys whatever its values.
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

  // Saving an empty record over a file with two skills leaves just the two settings lines: the old
  // content is replaced, not merged.
  ASSERT_TRUE(SaveTarnwick(data_dir_, TarnwickConfig{}).ok());
  EXPECT_EQ(ReadFile(Path()), "agent = \"\"\nmodel = \"\"\n");
  for (const auto& name : testing::ListDir(data_dir_)) {
    EXPECT_FALSE(name.starts_with("tarnwick.toml.tmp")) << name;
  }
}

TEST_F(TarnwickTomlTest, LoadFailures) {
  ::mkdir(data_dir_.c_str(), 0755);
  // `mention` is text the error must contain. The three wrong types are found while decoding and
  // name the key by its quoted path. The unterminated string fails earlier, in ParseToml, which
  // knows a position but no key.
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
    // A failed load leaves the file as it was, so the user can still correct it.
    EXPECT_EQ(ReadFile(Path()), c.text);
  }
  // Unlike a value of the wrong type, an unknown key or table does not fail the load.
  testing::WriteFile(Path(), "agent = \"a\"\nunknown = 1\n[other]\nx = 1\n");
  auto ok = LoadTarnwick(data_dir_);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->agent, "a");
}

// Keys of the user's own, at the top, as a table of their own and inside a
// skill's table, are named once each with the file, however often it is
// loaded (a save loads it first), before a save writes the file without
// them.
TEST_F(TarnwickTomlTest, UnknownKeysAreNamedOnceWithTheFile) {
  ::mkdir(data_dir_.c_str(), 0755);
  testing::WriteFile(Path(),
                     "agent = \"claude\"\ntheme = \"dark\"\nmodel = \"\"\n\n"
                     "[[skills]]\n  slug = \"a\"\n  name = \"A\"\n\n"
                     "[[skills]]\n  slug = \"b\"\n  icon = \"star\"\n  name = \"B\"\n\n"
                     "[notes]\n  x = 1\n");
  // These three loads, the one below and the one inside SaveTarnwick make five before the log is
  // read, yet each unknown key may appear there once.
  for (int i = 0; i < 3; ++i) {
    auto cfg = LoadTarnwick(data_dir_);
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    ASSERT_EQ(cfg->skills.size(), 2u);
    EXPECT_EQ(cfg->skills[1].name, "B");
  }
  auto cfg = LoadTarnwick(data_dir_);
  ASSERT_TRUE(cfg.ok());
  ASSERT_TRUE(SaveTarnwick(data_dir_, *cfg).ok());
  const std::string log = LogText();
  for (const char* key : {"theme", "skills[1].icon", "notes"}) {
    SCOPED_TRACE(key);
    const std::string line = std::string("warning: tarnwick.toml: unknown key \"") + key + "\" in " + Path() +
                             " is ignored and not kept when the file is saved\n";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // The second search starts one character past the first hit, so it finds a repeat but not the
    // same line again.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "warned twice:\n" << log;
  }
  for (const char* key : {"agent", "model", "skills", "skills[0].slug", "skills[1].name", "notes.x"}) {
    // The closing quote is part of the pattern, so the warning for "skills[1].icon" does not count
    // as one for "skills". "notes.x" must be absent because an unknown table is named as a whole,
    // without its inner keys.
    EXPECT_THAT(log, ::testing::Not(HasSubstr(std::string("key \"") + key + "\""))) << key;
  }
  // The saved file holds the record's keys alone, and loads without a word.
  EXPECT_THAT(ReadFile(Path()), ::testing::Not(HasSubstr("icon")));
  ASSERT_TRUE(LoadTarnwick(data_dir_).ok());
  EXPECT_EQ(LogText(), log);
}

// The file from the report: a custom skill and one value of the wrong type.
constexpr const char* kMistyped =
    "agent = \"claude\"\nmodel = \"opus\"\n\n[[skills]]\n  slug = \"my_release_notes\"\n  name = 7\n";

// Covers a wrong type inside a skill, a syntax error and a wrong type at the top. For all three
// the refusal must carry the sentinel, keep the load's own message and leave the file's bytes
// alone.
TEST_F(TarnwickTomlTest, SaveNeverReplacesAFileThatDoesNotLoad) {
  ::mkdir(data_dir_.c_str(), 0755);
  TarnwickConfig defaults;
  defaults.skills = {Skill("daily_activity")};
  for (const char* text : {kMistyped, "agent = \"a\n", "skills = \"x\"\n"}) {
    SCOPED_TRACE(text);
    testing::WriteFile(Path(), text);
    base::Status refused = SaveTarnwick(data_dir_, defaults);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.Is(ErrTarnwickInvalid()));
    EXPECT_THAT(refused.message(), StartsWith("existing tarnwick.toml invalid: parsing " + Path() + ": "));
    EXPECT_FALSE(CheckTarnwickReplaceable(data_dir_).ok());
    EXPECT_EQ(ReadFile(Path()), text);
  }
  // The check runs before the temporary file is created, so a refused save leaves none behind.
  for (const auto& name : testing::ListDir(data_dir_)) {
    EXPECT_FALSE(name.starts_with("tarnwick.toml.tmp")) << name;
  }
  // A file that loads, unknown keys and all, and a missing one are replaced.
  testing::WriteFile(Path(), "agent = \"a\"\nunknown = 1\n");
  EXPECT_TRUE(CheckTarnwickReplaceable(data_dir_).ok());
  EXPECT_TRUE(SaveTarnwick(data_dir_, defaults).ok());
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  EXPECT_TRUE(SaveTarnwick(data_dir_, defaults).ok());
  EXPECT_EQ(*LoadTarnwick(data_dir_), defaults);
}

TEST_F(TarnwickTomlTest, SetAsideKeepsEveryFileWhole) {
  ::mkdir(data_dir_.c_str(), 0755);
  testing::WriteFile(Path(), kMistyped);
  base::Result<std::string> first = SetAsideTarnwick(data_dir_);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_THAT(*first, StartsWith(Path() + ".invalid-"));
  EXPECT_EQ(ReadFile(*first), kMistyped);
  // The file was moved rather than copied: its old name is free for a new save.
  EXPECT_NE(::access(Path().c_str(), F_OK), 0);

  // A second file set aside in the same second gets a name of its own.
  testing::WriteFile(Path(), "agent = 3\n");
  base::Result<std::string> second = SetAsideTarnwick(data_dir_);
  ASSERT_TRUE(second.ok()) << second.status().message();
  // Within the same second the second name gets "-2"; if the clock has moved on, the stamp itself
  // differs. The test therefore asks only that the names are unequal.
  EXPECT_NE(*second, *first);
  EXPECT_EQ(ReadFile(*second), "agent = 3\n");
  EXPECT_EQ(ReadFile(*first), kMistyped);

  // With the file moved, the defaults can be saved; nothing to move is an
  // error that names the file.
  EXPECT_TRUE(SaveTarnwick(data_dir_, TarnwickConfig{}).ok());
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  base::Result<std::string> none = SetAsideTarnwick(data_dir_);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.status().message(), StartsWith("moving " + Path() + " aside: "));
}

TEST_F(TarnwickTomlTest, ListOperations) {
  TarnwickConfig cfg;
  // The slug "a" appears twice on purpose: the list does not enforce unique slugs, and the
  // operations below must act on the first match.
  cfg.skills = {Skill("a", "first a"), Skill("b"), Skill("a", "second a")};
  ASSERT_NE(cfg.FindSkillDef("a"), nullptr);
  EXPECT_EQ(cfg.FindSkillDef("a")->name, "first a");
  EXPECT_EQ(cfg.FindSkillDef("A"), nullptr);
  // The returned pointer refers to the element in the list, so writing through it changes the
  // record.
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
  // The list is now "replaced", "second a", "c". Two removals of "a" take the duplicates one at a
  // time, and the third finds nothing and returns false.
  EXPECT_TRUE(cfg.RemoveSkillDef("a"));
  EXPECT_EQ(cfg.skills[0].name, "second a");
  EXPECT_TRUE(cfg.RemoveSkillDef("a"));
  EXPECT_FALSE(cfg.RemoveSkillDef("a"));
  ASSERT_EQ(cfg.skills.size(), 1u);
  EXPECT_EQ(cfg.skills[0].slug, "c");
}

}  // namespace
}  // namespace tarnwick::config
