/*
 * Exercises the skill functions against real files in a temporary directory, with a settings
 * record built by hand in each test. The first tests cover the pure text rules: slugs, quoting,
 * building and stripping the header. The later ones run the reading and changing functions and
 * compare three things: the record in memory, the skill files, and often the settings file loaded
 * again. Several tests build on the state left by their own earlier steps, so the order of
 * statements inside them matters. No state passes from one test to another.
 */
#include "internal/insights/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/config/tarnwick_toml.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::insights {
namespace {

using testutil::ReadFile;

// Masks off the file type and keeps the permission and special bits. The -1 for a failed stat
// equals no real mode, so a missing file fails the comparison.
int ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The name is derived from the slug, so a test can tell an entry's name from one written in a
// file's header.
config::SkillDef UserDef(const std::string& slug, std::string instruction = "") {
  return {slug, "Name of " + slug, "", false, "", std::move(instruction)};
}

TEST(SkillSlugTest, WholeTextRule) {
  struct Case {
    std::string slug;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a", true},
      {"daily_activity", true},
      {"a" + std::string(63, 'b'), true},   // 64 characters
      {"a" + std::string(64, 'b'), false},  // 65
      {"", false},
      {"1abc", false},
      {"_abc", false},
      {"Abc", false},
      {"ab-c", false},
      {"abc\n", false},
      {"../etc", false},
      {"a/b", false},
      {"a.md", false},
  };
  // The record stays empty, so getting "invalid skill slug" instead of "not found" shows that the
  // slug is checked before the lookup.
  config::TarnwickConfig cfg;
  testutil::TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(ValidSkillSlug(c.slug), c.ok) << c.slug;
    if (c.ok) continue;
    // The line feed is the only character in the refused slugs that the quoting in the message
    // escapes; the others appear unchanged between the quotes.
    const std::string want =
        "invalid skill slug: \"" + (c.slug == "abc\n" ? std::string("abc\\n") : c.slug) + "\"";
    EXPECT_EQ(GetSkill(dir.path(), cfg.skills, c.slug).status().message(), want);
    // Name and instruction are acceptable here, so the slug is the only reason to refuse.
    EXPECT_EQ(SaveSkill(dir.path(), cfg, {c.slug, "n"}, "i").message(), want);
    EXPECT_EQ(DeleteSkill(dir.path(), cfg, c.slug).message(), want);
  }
}

TEST(SkillFileTest, QuotingAndHeader) {
  struct Case {
    std::string value, want;
  };
  // The cases cover values left alone, quoting because of a character inside, quoting because of a
  // blank at either end, and the four escapes. A tab forces quotes only at an edge: "trail\t" gets
  // them, "tab\tinside é" does not.
  const std::vector<Case> cases = {
      {"Daily Activity", "Daily Activity"},
      {"Privilege & Blast Radius", "\"Privilege & Blast Radius\""},
      {"a, b", "\"a, b\""},
      {"", "\"\""},
      {" lead", "\" lead\""},
      {"trail\t", "\"trail\t\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"two\nlines\r", "\"two\\nlines\\r\""},
      {"T1-T11 (x)", "T1-T11 (x)"},
      {"tab\tinside é", "tab\tinside é"},
      {"key: value", "\"key: value\""},
      {"100%", "\"100%\""},
  };
  for (const Case& c : cases) EXPECT_EQ(YamlQuote(c.value), c.want) << c.value;
  // This list repeats the one in YamlQuote and has to grow with it. The character stands last, but
  // none of them is a space or tab, so the quotes cannot come from the rule for blank edges.
  for (char special : std::string("\n\r:\"#'\\{}[],&*!|>%@`")) {
    EXPECT_EQ(YamlQuote(std::string("x") + special).front(), '"') << special;
  }

  // The empty category leaves no line at all, and the blank line inside the instruction comes
  // through unchanged.
  EXPECT_EQ(BuildSkillFile("My Skill", "Does: things", "", "Body\n\nmore"),
            "---\nname: My Skill\ndescription: \"Does: things\"\n---\n\nBody\n\nmore");
  EXPECT_EQ(BuildSkillFile("N", "", "review", "x"), "---\nname: N\ncategory: review\n---\n\nx");
}

TEST(SkillFileTest, StripFrontmatter) {
  struct Case {
    std::string text, want;
  };
  // Text without a complete header must come back whole, including one with CRLF line ends, as the
  // opening has to be exactly "---\n". In the last case the marker ends the text, so the rest is
  // empty.
  const std::vector<Case> cases = {
      {"---\nname: x\n---\n\n\nBody\n", "Body\n"},
      {"no header at all", "no header at all"},
      {"---\nname: x\nno closing line", "---\nname: x\nno closing line"},
      {"---\r\nname: x\r\n---\r\nBody", "---\r\nname: x\r\n---\r\nBody"},
      {"---\n---\nafter", "---\n---\nafter"},  // the closing marker must come after the first four bytes
      {"---\nname: x\n---\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripFrontmatter(c.text), c.want) << c.text;
}

TEST(SkillLibraryTest, DefaultsTable) {
  const std::vector<config::SkillDef> defs = DefaultSkillDefs();
  const std::vector<std::string> slugs = {
      "daily_activity",  "weekly_review",   "agent_analysis",    "project_health",      "token_usage",
      "code_review",     "git_workflow",    "security_analysis", "agent_trust_posture", "exfiltration_review",
      "privilege_audit", "injection_watch", "intent_drift"};
  // Fatal on a mismatch, because the loop below indexes both vectors by the same number.
  ASSERT_EQ(defs.size(), slugs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(defs[i].slug, slugs[i]);
    EXPECT_TRUE(defs[i].builtin);
    EXPECT_TRUE(defs[i].instruction.empty());
    const std::string_view text = DefaultInstruction(defs[i].slug);
    EXPECT_GE(text.size(), 900u) << defs[i].slug;
    EXPECT_LE(text.size(), 2100u) << defs[i].slug;
    // The line feed in front makes each search match only a heading that starts a line.
    EXPECT_NE(text.find("\n## Output Format\n"), std::string_view::npos) << defs[i].slug;
    EXPECT_NE(text.find("\n## Guidelines\n"), std::string_view::npos) << defs[i].slug;
    EXPECT_NE(text.find("\n### "), std::string_view::npos) << defs[i].slug;
  }
  // The fixed indexes follow the slug list above: 3 is project_health, 5 code_review, 8
  // agent_trust_posture and 10 privilege_audit.
  EXPECT_EQ(defs[3].description, "Health check for a project \u2014 velocity, blockers, and risk signals");
  EXPECT_EQ(defs[10].name, "Privilege & Blast Radius");
  EXPECT_EQ(defs[8].category, "governance");
  EXPECT_EQ(defs[5].category, "review");
  EXPECT_NE(DefaultInstruction("daily_activity").find("concise markdown report"), std::string_view::npos);
  EXPECT_NE(DefaultInstruction("weekly_review").find("structured markdown report"), std::string_view::npos);
  // A fresh copy each call.
  std::vector<config::SkillDef> changed = DefaultSkillDefs();
  // Changing one copy must not show in the next call's result.
  changed[0].name = "changed";
  EXPECT_EQ(DefaultSkillDefs()[0].name, "Daily Activity");
}

TEST(SkillLibraryTest, ListOrdersBuiltinsFirst) {
  EXPECT_TRUE(ListSkills({}).empty());
  // The groups are interleaved and the built-in ones stand in reverse order, so both the grouping
  // and the sorting by slug have work to do.
  std::vector<config::SkillDef> defs = {
      UserDef("alpha"), {"zeta", "Z", "", true, "", ""}, UserDef("beta"), {"mid", "M", "", true, "cat", ""}};
  std::vector<SkillMeta> got = ListSkills(defs);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].slug, "mid");
  EXPECT_EQ(got[0].category, "cat");
  EXPECT_EQ(got[1].slug, "zeta");
  EXPECT_EQ(got[2].slug, "alpha");
  EXPECT_EQ(got[3].slug, "beta");
}

TEST(SkillLibraryTest, GetSkillSources) {
  testutil::TempDir dir;
  dir.Write("skills/filed.md", "---\nname: Filed\n---\n\nFrom the file");
  dir.Write("skills/bare.md", "no header, used whole");
  dir.Write("skills/inline.md", "---\nname: x\n---\n\nnot read");
  // "filed" occurs twice, and the second entry has its own instruction. A lookup that took the
  // last match would return that text instead of the file's.
  std::vector<config::SkillDef> defs = {UserDef("filed"), UserDef("bare"), UserDef("inline", "hand-written"),
                                        UserDef("gone"), UserDef("filed", "second entry ignored")};
  struct Case {
    std::string slug, want, error;
  };
  const std::vector<Case> cases = {
      {"filed", "From the file", ""},
      {"bare", "no header, used whole", ""},
      {"inline", "hand-written", ""},
      {"gone", "",
       "reading skill instruction: open " + dir.File("skills/gone.md") + ": no such file or directory"},
      {"unknown", "", "skill \"unknown\" not found"},
  };
  for (const Case& c : cases) {
    base::Result<Skill> got = GetSkill(dir.path(), defs, c.slug);
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->instruction, c.want);
    // The name comes from the entry: for "filed" it is "Name of filed", although the file's header
    // says "Filed".
    EXPECT_EQ(got->meta.name, "Name of " + c.slug);
  }
}

TEST(SkillLibraryTest, SaveWritesFileAndEntry) {
  testutil::TempDir dir;
  // Nothing in the test creates this directory, so the first successful save has to make both it
  // and "skills" below it.
  const std::string data = dir.File("data");
  config::TarnwickConfig cfg;
  // A setting outside the skill list, so the comparison at the end also shows that a save keeps
  // the rest of the record.
  cfg.agent = "codex";
  cfg.skills = DefaultSkillDefs();
  // Would hide the skill's file from GetSkill if the later save of daily_activity left it in the
  // entry.
  cfg.skills[0].instruction = "hand-written in the toml";

  EXPECT_EQ(SaveSkill(data, cfg, {"mine", "  "}, "x").message(), "skill name is required");
  EXPECT_EQ(SaveSkill(data, cfg, {"mine", "Mine"}, " \n\t").message(), "skill instruction is required");

  // The two leading spaces of the instruction must reach the file; blanks are trimmed only to test
  // for an empty value, not before writing.
  ASSERT_TRUE(SaveSkill(data, cfg, {"mine", "Mine", "About: it", false, ""}, "  Do it.\n").ok());
  EXPECT_EQ(ReadFile(data + "/skills/mine.md"),
            "---\nname: Mine\ndescription: \"About: it\"\n---\n\n  Do it.\n");
  EXPECT_EQ(ModeOf(data + "/skills/mine.md"), 0644);
  EXPECT_EQ(ModeOf(data + "/skills"), 0755);
  // A new slug is appended, and its entry has an empty instruction because the text is in the
  // file.
  EXPECT_EQ(cfg.skills.back(), (config::SkillDef{"mine", "Mine", "About: it", false, "", ""}));

  // A built-in stays built in, keeps its place, and loses the hand-written text.
  ASSERT_TRUE(SaveSkill(data, cfg, {"daily_activity", "My Day", "", false, "summary"}, "Mine now").ok());
  EXPECT_EQ(cfg.skills[0], (config::SkillDef{"daily_activity", "My Day", "", true, "summary", ""}));
  base::Result<Skill> got = GetSkill(data, cfg.skills, "daily_activity");
  ASSERT_TRUE(got.ok());
  // Matches only if the entry's old text was cleared and the header was stripped from the new
  // file.
  EXPECT_EQ(got->instruction, "Mine now");

  // What was saved is what the settings file now holds.
  base::Result<config::TarnwickConfig> loaded = config::LoadTarnwick(data);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(*loaded, cfg);
}

TEST(SkillLibraryTest, Delete) {
  testutil::TempDir dir;
  config::TarnwickConfig cfg;
  // The built-in entry stands between user entries, so the final checks also show that removal
  // keeps the order of what remains.
  cfg.skills = {
      UserDef("first"), {"daily_activity", "D", "", true, "", ""}, UserDef("gone"), UserDef("last")};
  dir.Write("skills/first.md", "x");
  // Both refusals come first, while all four entries are still there.
  EXPECT_EQ(DeleteSkill(dir.path(), cfg, "daily_activity").message(),
            "cannot delete built-in skill \"daily_activity\"");
  EXPECT_EQ(DeleteSkill(dir.path(), cfg, "nothing").message(), "skill \"nothing\" not found");
  ASSERT_TRUE(DeleteSkill(dir.path(), cfg, "first").ok());
  EXPECT_NE(::access(dir.File("skills/first.md").c_str(), F_OK), 0);
  ASSERT_TRUE(DeleteSkill(dir.path(), cfg, "gone").ok());  // its file never existed
  ASSERT_EQ(cfg.skills.size(), 2u);
  EXPECT_EQ(cfg.skills[0].slug, "daily_activity");
  EXPECT_EQ(cfg.skills[1].slug, "last");
  // Loading again shows that the deletions reached the settings file and not just the record.
  EXPECT_EQ(config::LoadTarnwick(dir.path())->skills, cfg.skills);
}

TEST(SkillLibraryTest, EnsureDefaultsNeverOverwrites) {
  testutil::TempDir dir;
  config::TarnwickConfig cfg;
  // One of the 13 built-in entries is already present under another name, next to one user entry.
  cfg.skills = {UserDef("mine"), {"code_review", "Renamed", "", true, "", ""}};
  // Here the file exists but its entry does not, the reverse of the code_review case.
  dir.Write("skills/daily_activity.md", "my own edit");

  EnsureResult first = EnsureDefaults(dir.path(), cfg);
  ASSERT_TRUE(first.status.ok()) << first.status.message();
  EXPECT_TRUE(first.changed);
  // Two entries to begin with plus the 12 missing built-in ones.
  ASSERT_EQ(cfg.skills.size(), 14u);
  EXPECT_EQ(cfg.skills[0].slug, "mine");
  EXPECT_EQ(cfg.skills[1].name, "Renamed");  // an existing entry is left alone
  // Missing entries are appended in table order, so the first of them follows the two that were
  // there.
  EXPECT_EQ(cfg.skills[2].slug, "daily_activity");
  EXPECT_EQ(ReadFile(dir.File("skills/daily_activity.md")), "my own edit");
  EXPECT_EQ(ReadFile(dir.File("skills/weekly_review.md")),
            BuildSkillFile("Weekly Review", "Week-level summary of accomplishments, patterns, and momentum",
                           "summary", DefaultInstruction("weekly_review")));
  EXPECT_EQ(ModeOf(dir.File("skills/weekly_review.md")), 0644);
  EXPECT_EQ(config::LoadTarnwick(dir.path())->skills, cfg.skills);

  EnsureResult second = EnsureDefaults(dir.path(), cfg);
  EXPECT_TRUE(second.status.ok());
  // Entries and files are all in place by now, so nothing is added and no save is needed.
  EXPECT_FALSE(second.changed);

  ASSERT_EQ(::unlink(dir.File("skills/code_review.md").c_str()), 0);
  dir.Write("skills/git_workflow.md", "edited");
  EnsureResult third = EnsureDefaults(dir.path(), cfg);
  EXPECT_TRUE(third.status.ok());
  // `changed` speaks of the record only; writing the lost code_review file back does not set it.
  EXPECT_FALSE(third.changed);
  // The file comes back from the row of the table, not the renamed entry.
  EXPECT_EQ(ReadFile(dir.File("skills/code_review.md")),
            BuildSkillFile("Code Review", "Reviews code changes for quality patterns and potential issues",
                           "review", DefaultInstruction("code_review")));
  EXPECT_EQ(ReadFile(dir.File("skills/git_workflow.md")), "edited");
}

TEST(SkillLibraryTest, EnsureDefaultsStopsAtAnUnwritableFile) {
  testutil::TempDir dir;
  // A directory at the temporary path makes the open for writing fail. The skill's own path is
  // still missing, so the write is attempted.
  dir.Mkdir("skills/daily_activity.md.tmp/blocker");  // the temporary file cannot be made
  config::TarnwickConfig cfg;
  EnsureResult got = EnsureDefaults(dir.path(), cfg);
  EXPECT_FALSE(got.changed);
  EXPECT_TRUE(got.status.message().starts_with("writing default skill daily_activity: "))
      << got.status.message();
  // daily_activity is the first row, and its file is written before its entry is added, so the
  // failure leaves the record empty.
  EXPECT_TRUE(cfg.skills.empty());
}

// A tarnwick.toml that does not load (the user's skills behind one value of
// the wrong type) is never replaced, and a refused change leaves the skill
// files as they were.
TEST(SkillLibraryTest, ChangesStopAtASettingsFileThatDoesNotLoad) {
  const std::string mistyped =
      "agent = \"claude\"\nmodel = \"opus\"\n\n[[skills]]\n  slug = \"my_release_notes\"\n  name = 7\n";
  testutil::TempDir dir;
  dir.Write("skills/my_release_notes.md", "mine");
  dir.Write("tarnwick.toml", mistyped);
  config::TarnwickConfig cfg;  // what a start goes on with after the failed load
  cfg.skills = {UserDef("my_release_notes")};

  base::Status saved = SaveSkill(dir.path(), cfg, {"fresh", "Fresh"}, "text");
  // The cause must still be found under the added "saving tarnwick.toml" text, since callers can
  // test for it with Is.
  EXPECT_TRUE(saved.Is(config::ErrTarnwickInvalid())) << saved.message();
  EXPECT_TRUE(saved.message().starts_with("saving tarnwick.toml: existing tarnwick.toml invalid: "))
      << saved.message();
  // No file for the new skill: the refusal came before the write.
  EXPECT_NE(::access(dir.File("skills/fresh.md").c_str(), F_OK), 0);

  base::Status deleted = DeleteSkill(dir.path(), cfg, "my_release_notes");
  EXPECT_TRUE(deleted.Is(config::ErrTarnwickInvalid())) << deleted.message();
  EXPECT_EQ(ReadFile(dir.File("skills/my_release_notes.md")), "mine");

  EXPECT_TRUE(ResetDefaults(dir.path(), cfg).Is(config::ErrTarnwickInvalid()));
  // Has to be checked before EnsureDefaults below, which writes missing files before it tries to
  // save.
  EXPECT_NE(::access(dir.File("skills/daily_activity.md").c_str(), F_OK), 0);

  EnsureResult ensured = EnsureDefaults(dir.path(), cfg);
  // Here the refusal comes from the save itself, as EnsureDefaults makes no check up front. The
  // record lacks the built-in entries, so a save is certain to be tried.
  EXPECT_TRUE(ensured.status.Is(config::ErrTarnwickInvalid())) << ensured.status.message();

  // Placed last so that it covers all four calls: the bytes of the settings file are the same as
  // at the start.
  EXPECT_EQ(ReadFile(dir.File("tarnwick.toml")), mistyped);
}

TEST(SkillLibraryTest, ResetTouchesBuiltinsOnly) {
  testutil::TempDir dir;
  config::TarnwickConfig cfg;
  ASSERT_TRUE(EnsureDefaults(dir.path(), cfg).status.ok());
  // Changes both the name and the text of a built-in skill, so the reset has an entry and a file
  // to put back.
  ASSERT_TRUE(SaveSkill(dir.path(), cfg, {"daily_activity", "My Day"}, "edited").ok());
  ASSERT_TRUE(SaveSkill(dir.path(), cfg, {"mine", "Mine"}, "user text").ok());
  // A user entry in front shifts the others by one and shows that the reset does not reorder the
  // list.
  cfg.skills.insert(cfg.skills.begin(), UserDef("early"));
  // One built-in entry gone: it is appended again.
  cfg.skills.erase(std::find_if(cfg.skills.begin(), cfg.skills.end(),
                                [](const config::SkillDef& d) { return d.slug == "code_review"; }));

  ASSERT_TRUE(ResetDefaults(dir.path(), cfg).ok());
  base::Result<Skill> day = GetSkill(dir.path(), cfg.skills, "daily_activity");
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(day->meta.name, "Daily Activity");
  // The edited text is gone from the file, and what is read back equals the default once the
  // header is stripped.
  EXPECT_EQ(day->instruction, DefaultInstruction("daily_activity"));
  base::Result<Skill> mine = GetSkill(dir.path(), cfg.skills, "mine");
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->instruction, "user text");
  // 13 built-in entries, "mine" and "early" make 15; code_review was erased and then added again.
  // "early" is at 0, the 12 remaining built-in ones at 1 to 12, "mine" at 13 and code_review at
  // 14.
  ASSERT_EQ(cfg.skills.size(), 15u);
  EXPECT_EQ(cfg.skills[0].slug, "early");
  EXPECT_EQ(cfg.skills[13].slug, "mine");
  EXPECT_EQ(cfg.skills[14].slug, "code_review");
  EXPECT_EQ(config::LoadTarnwick(dir.path())->skills, cfg.skills);
}

}  // namespace
}  // namespace tarnwick::insights
