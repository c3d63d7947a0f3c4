/*
 * Checks how session files of many agents are named, found on disk and looked up by id. The first
 * tests run the pure name and path rules over tables of cases and touch no disk. The later ones
 * build a directory tree with TempTree, pass its root to a Discover function, and compare the
 * returned paths in order. They then ask the matching Find function for single ids, where a miss
 * is an empty string. Two tests walk AgentRegistry, so a newly registered agent is held to the
 * same rules on missing roots and escaping ids. No tree is shared between tests, so their order
 * does not matter.
 */
#include "internal/parser/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/paths.h"
#include "internal/parser/discovery_test_util.h"

namespace tarnwick::parser {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::PathsOf;
using testing::TempTree;

// ---- Pure rules -------------------------------------------------------------

TEST(DiscoveryRulesTest, SessionIDRule) {
  // The accepted rows use only ASCII letters, digits, hyphen and underscore. Leaving out the dot,
  // slash, backslash and colon matters most: the lookups join ids into file paths, and some use a
  // colon to split an id into two parts. A trailing line feed also fails, so "a\n" does not pass
  // as "a".
  struct {
    std::string_view id;
    bool want;
  } cases[] = {
      {"0a1b-C3_d", true},    {"x", true},    {"", false},    {".", false},    {"..", false},
      {"a.b", false},         {"a:b", false}, {"a/b", false}, {"a\\b", false}, {"a b", false},
      {"caf\xc3\xa9", false}, {"a\n", false},
  };
  for (const auto& c : cases) {
    // The trace adds the row's text to a failure message. EXPECT does not stop the loop, so one
    // run reports every failing row, and without the trace they would all point to the same line.
    SCOPED_TRACE(c.id);
    EXPECT_EQ(isValidSessionID(c.id), c.want);
  }
}

TEST(DiscoveryRulesTest, IsDigits) {
  // The rule works on decoded characters, not bytes: decimal digits of other scripts count, while
  // a superscript does not. The text must be nonempty and consist of digits throughout, so one
  // invalid byte at the end of "12\xff" is enough to fail it. A sign is not a digit either.
  struct {
    std::string_view text;
    bool want;
  } cases[] = {
      {"", false},
      {"2025", true},
      {"01", true},
      {"20a5", false},
      {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa5", true},  // Arabic-Indic 2025
      {"\xef\xbc\x91\xef\xbc\x92", true},          // fullwidth 12
      {"\xc2\xb2", false},                         // superscript two is not a decimal digit
      {"12\xff", false},                           // an invalid byte
      {"-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsDigits(c.text), c.want);
  }
}

TEST(DiscoveryRulesTest, IsContainedIn) {
  // Containment is strict and goes by whole path components: the root is not inside itself, with
  // or without a trailing slash, and "/rab/x" is not in "/r" although the text starts the same.
  // Dot-dot parts are resolved first, so "/r/../x" counts as "/x" and falls outside. A relative
  // path is never matched to an absolute root, but two relative ones can be compared.
  struct {
    std::string_view path, root;
    bool want;
  } cases[] = {
      {"/r/a", "/r", true}, {"/r/a/b.jsonl", "/r/", true}, {"/r", "/r", false},
      {"/r/", "/r", false}, {"/rab/x", "/r", false},       {"/r/../x", "/r", false},
      {"/x", "/r", false},  {"r/a", "/r", false},          {"a/b", "a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.root));
    EXPECT_EQ(isContainedIn(c.path, c.root), c.want);
  }
}

TEST(DiscoveryRulesTest, IsS3URI) {
  struct {
    std::string_view text;
    bool want;
  } cases[] = {
      {"s3://bucket/key", true},  {"S3://bucket", true},  {"s3:///key", false}, {"s3:bucket", false},
      {"/home/u/.claude", false}, {"https://x/y", false}, {"s3://", false},     {"s3://b?x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsS3URI(c.text), c.want);
  }
}

TEST(DiscoveryRulesTest, DecodeCursorProjectDir) {
  // The name is split at hyphens. Below a home directory, the parts after a marker such as
  // Documents, src or repos are joined with underscores: "Users-alice-repos-a-b-c" gives "a_b_c".
  // With no usable marker the last two parts are taken, so "tmp-foo-bar" gives "foo_bar" and "-",
  // which splits into two empty parts, gives "_". A single part is returned as it is.
  struct {
    std::string_view name, want;
  } cases[] = {
      {"", ""},
      {"Users-alice-Documents-my-app", "my_app"},
      {"home-bob-src-proj", "proj"},
      {"C-Users-alice-code-x", "x"},
      {"C-Users-alice-projects", "alice_projects"},  // nothing after the start part to scan
      {"Users-alice-work", "alice_work"},
      {"Users-alice-Code-dev-thing", "dev_thing"},  // the first marker set is tried first
      {"Users-alice-dev-Code", "Code"},             // the last part is never a marker
      {"Users-alice-Documents-code-app", "code_app"},
      {"Users-x-code-", "code_"},  // a marker with nothing after it does not count
      {"tmp-foo-bar", "foo_bar"},  // no marker search outside a home directory
      {"myproject", "myproject"},
      {"-", "_"},
      {"Users-alice-repos-a-b-c", "a_b_c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeCursorProjectDir(c.name), c.want);
  }
}

TEST(DiscoveryRulesTest, OpenClawNames) {
  // A name is accepted when it ends in ".jsonl", or when ".jsonl" is followed by ".reset.",
  // ".deleted." or exactly ".full.bak". The text after "reset." or "deleted." may be empty or no
  // time at all. The id is what stands before the first ".jsonl", so "a.jsonl.b.jsonl" belongs to
  // "a", and an empty id makes the name invalid.
  struct {
    std::string_view name;
    bool session_file;
    std::string_view id;
  } cases[] = {
      {"s1.jsonl", true, "s1"},
      {"s1.jsonl.reset.2025-03-01T10-20-30.000Z", true, "s1"},
      {"s1.jsonl.deleted.2025-03-01T10-20-30Z", true, "s1"},
      {"s1.jsonl.full.bak", true, "s1"},
      {"s1.jsonl.full.bak2", false, ""},
      {"s1.jsonl.other", false, ""},
      {".jsonl.reset.x", false, ""},
      {"s1.json", false, ""},
      {"a.jsonl.b.jsonl", true, "a"},
      {"s1.jsonl.deleted.", true, "s1"},
      {"s1.jsonl.reset.", true, "s1"},
      {"s1.jsonl.deleted", false, ""},
      {"s1.jsonl.bak", false, ""},
      {"s1.jsonl.", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsOpenClawSessionFile(c.name), c.session_file);
    // The id is compared only for accepted names. What OpenClawSessionID returns for other names
    // is left open, so callers need to ask IsOpenClawSessionFile first.
    if (c.session_file) {
      EXPECT_EQ(OpenClawSessionID(c.name), c.id);
    }
  }
}

TEST(DiscoveryRulesTest, RolloutUUID) {
  // The UUID must come last, before an optional ".jsonl", and needs a "rollout-" prefix plus a
  // further part ending in a hyphen. That part may be empty, as in "rollout--", may hold hyphens
  // or an invalid byte, but not a line feed. The prefix is case-sensitive, while hex digits may be
  // of either case and are returned unchanged.
  struct {
    std::string_view name, want;
  } cases[] = {
      {"rollout-2025-01-02T03-04-05-0a1b2c3d-1111-2222-3333-444455556666.jsonl",
       "0a1b2c3d-1111-2222-3333-444455556666"},
      {"rollout-x-0A1B2C3D-1111-2222-3333-444455556666", "0A1B2C3D-1111-2222-3333-444455556666"},
      {"rollout-0a1b2c3d-1111-2222-3333-444455556666.jsonl", ""},  // needs a part before the UUID
      {"rollout-x-0a1b2c3d-1111-2222-3333-444455556666-extra.jsonl", ""},
      {"notes.jsonl", ""},
      {"rollout--0a1b2c3d-1111-2222-3333-444455556666", "0a1b2c3d-1111-2222-3333-444455556666"},
      {"rollout-a-b-0a1b2c3d-1111-2222-3333-444455556666.jsonl", "0a1b2c3d-1111-2222-3333-444455556666"},
      {"rollout-\xff-0a1b2c3d-1111-2222-3333-444455556666.jsonl", "0a1b2c3d-1111-2222-3333-444455556666"},
      {"rollout-a\nb-0a1b2c3d-1111-2222-3333-444455556666.jsonl", ""},
      {"rollout-x-0a1b2c3d-1111-2222-3333-44445555666g.jsonl", ""},
      {"rollout-x-0a1b2c3d_1111-2222-3333-444455556666.jsonl", ""},
      {"Rollout-x-0a1b2c3d-1111-2222-3333-444455556666.jsonl", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractUUIDFromRollout(c.name), c.want);
  }
}

TEST(DiscoveryRulesTest, AmpThreadNames) {
  // The prefix "T-" and the suffix ".json" must match in case. The part between them has to start
  // with a letter or digit, which rules out "T-.json" and "T-_x.json", and may not contain a dot,
  // which rules out "T-a.b.json".
  struct {
    std::string_view name;
    bool want;
  } cases[] = {
      {"T-abc.json", true},  {"T-019ca1f6-7f21.json", true}, {"T-.json", false},    {"T-_x.json", false},
      {"t-abc.json", false}, {"T-a.b.json", false},          {"T-abc.JSON", false}, {"T-abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAmpThreadFileName(c.name), c.want);
  }
}

// ---- File tests ---------------------------------------------------------------

TEST(DiscoveryFilesTest, IsRegularFileDoesNotFollowLinks) {
  // The link here points to a file that passed the check one line earlier, so the false result
  // comes from the link itself and not from its target. Directories, missing paths and the empty
  // path give false too, which lets callers test a candidate path without checking first that it
  // exists.
  TempTree t;
  const std::string file = t.Write("f.jsonl");
  EXPECT_TRUE(IsRegularFile(file));
  EXPECT_FALSE(IsRegularFile(t.Symlink(file, "link.jsonl")));
  EXPECT_FALSE(IsRegularFile(t.root()));
  EXPECT_FALSE(IsRegularFile(t.Path("missing")));
  EXPECT_FALSE(IsRegularFile(""));
}

TEST(DiscoveryFilesTest, MissingRootsGiveNothing) {
  TempTree t;
  const std::string missing = t.Path("missing");
  // Going through the registry makes this a contract for each agent that can be discovered: a
  // missing or empty root is an ordinary case that gives an empty result. Entries without a
  // discover function are skipped. The lookup is then called with no null check of its own, so an
  // entry that has a discover function must have a lookup as well.
  for (const AgentDef& def : AgentRegistry()) {
    if (def.discover_func == nullptr) continue;
    SCOPED_TRACE(def.type);
    EXPECT_THAT(def.discover_func(missing), IsEmpty());
    EXPECT_THAT(def.discover_func(""), IsEmpty());
    // The id is well formed and eight characters long, so it also passes the minimum length that
    // the Gemini lookup asks for. The empty result therefore comes from the root and not from a
    // refused id.
    EXPECT_EQ(def.find_source_func(missing, "abc12345"), "");
    EXPECT_EQ(def.find_source_func("", "abc12345"), "");
  }
}

// An id that walks out of the root finds nothing, even when the file it names
// exists; every agent's lookup refuses it before touching the disk.
TEST(DiscoveryFilesTest, LookupsNeverLeaveTheRoot) {
  TempTree t;
  // The root lies two levels deep so that ids with one and with two "../" steps both land inside
  // the temporary tree, where real files can be planted. From home/root, "../outside" leads to
  // home/outside.jsonl and "../../outside" to the outside.jsonl at the top.
  const std::string root = t.Mkdir("home/root");
  for (std::string_view rel :
       {"outside.jsonl", "outside.json", "session_outside.json", "home/outside.jsonl", "home/outside.json",
        "home/session_outside.json", "home/p/s/wire.jsonl", "home/w/s.chat"}) {
    t.Write(rel);
  }
  // The directory x has to exist, because the system resolves "x/../../outside" step by step and
  // would fail at a missing x. The lookup would then find nothing for the wrong reason and the
  // test would prove less.
  t.Mkdir("home/root/x");
  // The ids with a colon aim at agents that split an id into two directory names: "../p:s" would
  // reach home/p/s/wire.jsonl and "../w:s" would reach home/w/s.chat. The last one hides the
  // dot-dot behind the "cortex:" prefix, so the part left after removing the prefix has to be
  // checked too.
  const std::string_view evil[] = {"../outside", "../../outside", "..",          "x/../../outside",  "../p:s",
                                   "..:..",      "../w:s",        "/etc/passwd", "cortex:../outside"};
  for (const AgentDef& def : AgentRegistry()) {
    if (def.find_source_func == nullptr) continue;
    for (std::string_view id : evil) {
      SCOPED_TRACE(def.type + " " + std::string(id));
      EXPECT_EQ(def.find_source_func(root, id), "");
    }
  }
}

// ---- Claude Code --------------------------------------------------------------

TEST(ClaudeDiscoveryTest, SessionsAndSubagents) {
  TempTree t;
  const std::string root = t.Mkdir("projects");
  const std::string p = "projects/-Users-u-app/";
  t.Write(p + "s1.jsonl");
  // Directly in a project directory any .jsonl file is a source, whatever its stem, so agent.jsonl
  // and Agent-1.jsonl are listed as well. The "agent-" prefix is required only below subagents,
  // where notes.jsonl is left out.
  t.Write(p + "agent-42.jsonl");
  t.Write(p + "agent.jsonl");
  t.Write(p + "Agent-1.jsonl");
  t.Write(p + "notes.txt");
  t.Write(p + "s1/subagents/agent-7.jsonl");
  t.Write(p + "s1/subagents/notes.jsonl");
  t.Write(p + "s1/subagents/agent-8.json");
  // A project that is a link to a directory is searched, sub-agents included.
  t.Write("elsewhere/linked/s2.jsonl");
  t.Write("elsewhere/linked/s2/subagents/agent-9.jsonl");
  t.Symlink(t.Path("elsewhere/linked"), "projects/-linked");
  // A session directory that is a link is not searched for sub-agents.
  t.Write("elsewhere/sess/subagents/agent-10.jsonl");
  t.Symlink(t.Path("elsewhere/sess"), "projects/-Users-u-app/s3");
  // Links to files and broken links are not projects.
  t.Symlink(t.Path("projects/-Users-u-app/s1.jsonl"), "projects/file-link");
  t.Symlink(t.Path("nowhere"), "projects/broken");

  // agent-42.jsonl beside the session files is a sub-agent of an older
  // release's layout: a source like agent-7.jsonl.
  const auto files = DiscoverClaudeProjects(root);
  // The expected order is the byte order of the full paths, not the order of the visits. Capitals
  // sort before small letters, so Agent-1 comes first and "-Users" precedes "-linked". The hyphen
  // sorts before the dot, which puts agent-42.jsonl ahead of agent.jsonl, and the dot before the
  // slash, which puts s1.jsonl ahead of s1/subagents.
  EXPECT_THAT(PathsOf(files),
              ElementsAre(root + "/-Users-u-app/Agent-1.jsonl", root + "/-Users-u-app/agent-42.jsonl",
                          root + "/-Users-u-app/agent.jsonl", root + "/-Users-u-app/s1.jsonl",
                          root + "/-Users-u-app/s1/subagents/agent-7.jsonl", root + "/-linked/s2.jsonl",
                          root + "/-linked/s2/subagents/agent-9.jsonl"));
  for (const DiscoveredFile& f : files) {
    EXPECT_EQ(f.agent, "claude");
    // For a linked project the name of the link is reported, "-linked", and not the name of the
    // directory it points to, "linked". Paths likewise stay below the root as given instead of
    // being resolved to the target.
    EXPECT_EQ(f.project, f.path.find("-linked") != std::string::npos ? "-linked" : "-Users-u-app");
  }
}

TEST(ClaudeDiscoveryTest, Lookup) {
  TempTree t;
  const std::string root = t.Mkdir("projects");
  t.Write("projects/a/s1.jsonl");
  t.Write("projects/a/agent-42.jsonl");
  t.Write("projects/b/s2/subagents/agent-7.jsonl");
  t.Write("projects/b/s2/subagents/s9.jsonl");
  EXPECT_EQ(FindClaudeSourceFile(root, "s1"), root + "/a/s1.jsonl");
  EXPECT_EQ(FindClaudeSourceFile(root, "agent-42"), root + "/a/agent-42.jsonl");
  EXPECT_EQ(FindClaudeSourceFile(root, "agent-7"), root + "/b/s2/subagents/agent-7.jsonl");
  // The file s9.jsonl does exist in a subagents directory, so the empty result shows that the
  // prefix of the id decides whether those directories are searched at all.
  EXPECT_EQ(FindClaudeSourceFile(root, "s9"), "");  // only agent- ids are searched below sessions
  // A dot or a colon makes an id invalid, so passing a file name with its extension, or an id with
  // a project in front, finds nothing even though s1 itself exists.
  EXPECT_EQ(FindClaudeSourceFile(root, "s1.jsonl"), "");
  EXPECT_EQ(FindClaudeSourceFile(root, "a:s1"), "");
}

// ---- Codex --------------------------------------------------------------------

TEST(CodexDiscoveryTest, OneFilePerSession) {
  TempTree t;
  const std::string root = t.Mkdir("sessions");
  const std::string u1 = "11111111-1111-2222-3333-444455556666";
  const std::string u2 = "22222222-1111-2222-3333-444455556666";
  const std::string u3 = "33333333-1111-2222-3333-444455556666";
  // Three UUIDs separate the three rules for duplicates: u1 has only top-level copies that count,
  // u2 has one at the top level and one in a day directory, and u3 has one in each of two day
  // directories.
  t.Write("sessions/rollout-a-" + u1 + ".jsonl");
  t.Write("sessions/rollout-b-" + u1 + ".jsonl");  // same session: the first by name stays
  t.Write("sessions/rollout-a-" + u2 + ".jsonl");
  t.Write("sessions/2025/01/02/rollout-c-" + u2 + ".jsonl");  // replaces the top-level copy
  t.Write("sessions/2025/01/02/rollout-c-" + u3 + ".jsonl");
  t.Write("sessions/2025/01/03/rollout-d-" + u3 + ".jsonl");  // the greater path wins
  t.Write("sessions/rollout-nouuid.jsonl");
  t.Write("sessions/2025/01/02/rollout-nouuid.jsonl");  // no UUID: listed every time
  t.Write("sessions/2025/01/02/notes.jsonl");           // day directories need no prefix
  t.Write("sessions/notes.jsonl");                      // the top level does
  // Year, month and day directories must consist of digits, so "x" and "jan" are not entered. Both
  // files carry u1 on purpose: if either directory were searched, its copy would replace the
  // top-level rollout-a file and the expected list below would no longer match.
  t.Write("sessions/2025/01/x/rollout-e-" + u1 + ".jsonl");
  t.Write("sessions/2025/jan/05/rollout-f-" + u1 + ".jsonl");

  EXPECT_THAT(
      PathsOf(DiscoverCodexSessions(root)),
      ElementsAre(root + "/2025/01/02/notes.jsonl", root + "/2025/01/02/rollout-c-" + u2 + ".jsonl",
                  root + "/2025/01/02/rollout-nouuid.jsonl", root + "/2025/01/03/rollout-d-" + u3 + ".jsonl",
                  root + "/rollout-a-" + u1 + ".jsonl", root + "/rollout-nouuid.jsonl"));

  EXPECT_EQ(FindCodexSourceFile(root, u1), root + "/rollout-a-" + u1 + ".jsonl");
  EXPECT_EQ(FindCodexSourceFile(root, u2), root + "/2025/01/02/rollout-c-" + u2 + ".jsonl");
  // Lookup and discovery disagree for u3. Lookup stops at the first day that holds the UUID and
  // returns the copy of 01/02, while discovery lists the one of 01/03. Code that needs the listed
  // path should keep it from discovery instead of looking it up again.
  EXPECT_EQ(FindCodexSourceFile(root, u3),
            root + "/2025/01/02/rollout-c-" + u3 + ".jsonl");  // first day wins
  // The id must equal the UUID in the file name in full: one extra character finds nothing, and
  // the letters are compared with regard to case, as the capital ABCDEF shows.
  EXPECT_EQ(FindCodexSourceFile(root, "11111111-1111-2222-3333-444455556666x"), "");
  t.Write("sessions/rollout-z-" + std::string("abcdef12-1111-2222-3333-444455556666") + ".jsonl");
  EXPECT_EQ(FindCodexSourceFile(root, "ABCDEF12-1111-2222-3333-444455556666"), "");
}

// ---- Cursor -------------------------------------------------------------------

TEST(CursorDiscoveryTest, TranscriptChoiceAndContainment) {
  TempTree t;
  const std::string root = t.Mkdir("cursor");
  const std::string tr = "cursor/Users-u-Documents-app/agent-transcripts/";
  // Files are grouped by stem and one is kept per transcript. The extension decides first and the
  // nested place second: mix.jsonl beats mix/mix.txt although the latter is nested, while
  // nest/nest.jsonl beats nest.jsonl because both have the same extension.
  t.Write(tr + "abc.txt");
  t.Write(tr + "abc.jsonl");  // .jsonl over .txt
  t.Write(tr + "nest/nest.jsonl");
  t.Write(tr + "nest.jsonl");  // nested over flat with one extension
  t.Write(tr + "mix/mix.txt");
  t.Write(tr + "mix.jsonl");  // .jsonl over a nested .txt
  // A nested transcript counts only when the file has the name of its directory, as in
  // nest/nest.jsonl. Here "other" differs from "dir", so it is not listed.
  t.Write(tr + "dir/other.jsonl");
  // The target of this link lies inside the root and is itself listed, yet the link is left out: a
  // transcript has to be a regular file, not merely something that resolves to one within the
  // root.
  t.Symlink(t.Path(tr + "abc.jsonl"), tr + "linked.jsonl");
  // Transcripts that link out of the root, and a project that is a link.
  t.Write("outside/agent-transcripts/evil.jsonl");
  t.Mkdir("cursor/escape");
  t.Symlink(t.Path("outside/agent-transcripts"), "cursor/escape/agent-transcripts");
  t.Symlink(t.Path("outside"), "cursor/linked-project");

  const auto files = DiscoverCursorSessions(root);
  const std::string base = root + "/Users-u-Documents-app/agent-transcripts/";
  EXPECT_THAT(PathsOf(files), ElementsAre(base + "abc.jsonl", base + "mix.jsonl", base + "nest/nest.jsonl"));
  // The project is not the raw directory name but its decoded form: "Users-u-Documents-app" has
  // the marker Documents, and what follows it is "app".
  for (const DiscoveredFile& f : files) EXPECT_EQ(f.project, "app");
}

TEST(CursorDiscoveryTest, LookupPrefersJSONLAnywhere) {
  TempTree t;
  const std::string root = t.Mkdir("cursor");
  t.Write("cursor/a/agent-transcripts/abc.txt");
  t.Write("cursor/b/agent-transcripts/abc.jsonl");
  t.Write("cursor/b/agent-transcripts/n/n.txt");
  t.Write("cursor/c/agent-transcripts/n.txt");
  // Project a comes first and has a match, but only as .txt. The search must go through all
  // projects for a .jsonl before it settles for a .txt, otherwise the answer would be
  // a/agent-transcripts/abc.txt.
  EXPECT_EQ(FindCursorSourceFile(root, "abc"), root + "/b/agent-transcripts/abc.jsonl");
  EXPECT_EQ(FindCursorSourceFile(root, "n"), root + "/b/agent-transcripts/n/n.txt");
  // A candidate that resolves out of the root is passed over.
  t.Write("outside/agent-transcripts/far.jsonl");
  t.Mkdir("cursor/d");
  t.Symlink(t.Path("outside/agent-transcripts"), "cursor/d/agent-transcripts");
  EXPECT_EQ(FindCursorSourceFile(root, "far"), "");
}

// ---- Gemini -------------------------------------------------------------------

TEST(GeminiDiscoveryTest, ProjectsFromProjectFiles) {
  TempTree t;
  const std::string root = t.Mkdir("gemini");
  const std::string trusted = t.Mkdir("work/trusted-app");
  const std::string named = t.Mkdir("work/named-app");
  t.Write("gemini/trustedFolders.json", R"({"trustedFolders": [")" + trusted + R"("]})");
  // In projects.json the key is the project's path and the value is the directory name used below
  // tmp. The directory "short" is therefore reported by the last part of the key, "named-app",
  // with the hyphen turned into an underscore. A trusted folder has no such short name and is
  // found by the hash of its path.
  t.Write("gemini/projects.json", R"({"projects": {")" + named + R"(": "short"}})");
  const std::string hash = geminiPathHash(trusted);
  // A path hash has 64 characters. The length is also what tells a hash directory without a known
  // path, reported as "unknown", from a directory with a plain name such as my-app, whose own name
  // serves as the project.
  ASSERT_EQ(hash.size(), 64u);
  t.Write("gemini/tmp/" + hash + "/chats/session-1.json");
  t.Write("gemini/tmp/short/chats/session-2.json");
  t.Write("gemini/tmp/" + std::string(64, 'a') + "/chats/session-3.json");
  t.Write("gemini/tmp/my-app/chats/session-4.json");
  t.Write("gemini/tmp/my-app/chats/checkpoint-1.json");
  t.Write("gemini/tmp/my-app/chats/session-1.json.bak");

  const auto files = DiscoverGeminiSessions(root);
  // The exact count shows that checkpoint-1.json, which lacks the "session-" prefix, and the .bak
  // file are not listed. It has to be a fatal check, because the map below is keyed by base name
  // and would not show extra entries.
  ASSERT_EQ(files.size(), 4u);
  std::map<std::string, std::string> project_of;
  for (const DiscoveredFile& f : files) project_of[base::BaseName(f.path)] = f.project;
  EXPECT_EQ(project_of["session-1.json"], "trusted_app");
  EXPECT_EQ(project_of["session-2.json"], "named_app");
  EXPECT_EQ(project_of["session-3.json"], "unknown");
  EXPECT_EQ(project_of["session-4.json"], "my_app");
}

TEST(GeminiDiscoveryTest, MalformedProjectFilesAddNothing) {
  TempTree t;
  const std::string root = t.Mkdir("gemini");
  // The path is a valid key, but its value is a number and not a string, so the whole entry is
  // dropped, its path hash included. The second file does not parse at all; it is ignored without
  // spoiling the rest.
  t.Write("gemini/projects.json", R"({"projects": {"/a/b": 7}})");
  t.Write("gemini/trustedFolders.json", "not json");
  EXPECT_TRUE(BuildGeminiProjectMap(root).empty());
}

TEST(GeminiDiscoveryTest, LookupConfirmsTheSessionID) {
  TempTree t;
  const std::string root = t.Mkdir("gemini");
  const std::string id = "5b959dae-1111-2222";
  // All three file names contain "5b959dae", the first eight characters of the id, so the name
  // alone cannot decide. The first document names another session with the same start, the second
  // has a number as its sessionId, and only the third holds the full id as a string.
  t.Write("gemini/tmp/a/chats/session-2025-5b959dae.json", R"({"sessionId": "5b959dae-other"})");
  t.Write("gemini/tmp/b/chats/session-2025-5b959dae-x.json", R"({"sessionId": 5})");
  t.Write("gemini/tmp/c/chats/session-2025-5b959dae-y.json", R"({"sessionId": ")" + id + R"("})");
  EXPECT_EQ(FindGeminiSourceFile(root, id), root + "/tmp/c/chats/session-2025-5b959dae-y.json");
  EXPECT_EQ(FindGeminiSourceFile(root, "5b959da"), "");  // fewer than 8 characters
}

// Chat logs are listed beside documents; a document whose log of the same
// name exists (a migrated chat) is not, nor are sub-agent chats below chats/.
TEST(GeminiDiscoveryTest, LogsAndMigratedDocuments) {
  TempTree t;
  const std::string root = t.Mkdir("gemini");
  const std::string chats = root + "/tmp/my-app/chats";
  t.Write("gemini/tmp/my-app/chats/session-a.json");
  t.Write("gemini/tmp/my-app/chats/session-a.jsonl");
  t.Write("gemini/tmp/my-app/chats/session-b.json");
  t.Write("gemini/tmp/my-app/chats/session-c.jsonl");
  t.Mkdir("gemini/tmp/my-app/chats/session-d.jsonl");  // a directory is no log
  // The directory session-d.jsonl has the name of a log twin but is not a regular file, so it must
  // not hide session-d.json. Otherwise the chat would vanish from the list, with neither form
  // reported.
  t.Write("gemini/tmp/my-app/chats/session-d.json");
  t.Write("gemini/tmp/my-app/chats/session-a/session-sub.jsonl");
  std::vector<std::string> paths;
  for (const DiscoveredFile& f : DiscoverGeminiSessions(root)) {
    EXPECT_EQ(f.project, "my_app");
    paths.push_back(f.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{chats + "/session-a.jsonl", chats + "/session-b.json",
                                             chats + "/session-c.jsonl", chats + "/session-d.json"}));
}

// A log is confirmed by its first line alone; its document twin is never
// the answer.
TEST(GeminiDiscoveryTest, LookupPrefersTheLogAndReadsItsFirstLine) {
  TempTree t;
  const std::string root = t.Mkdir("gemini");
  const std::string id = "9a8b7c6d-1e2f";
  const std::string meta = R"({"sessionId":")" + id + R"(","projectHash":"h"})";
  // The document holds the same full id as the log, so it would be a match by itself. The result
  // shows that the log is preferred and not that the document was rejected for its content.
  t.Write("gemini/tmp/a/chats/session-2026-9a8b7c6d.json", R"({"sessionId":")" + id + R"("})");
  // The second line is deliberately not JSON. A lookup that parsed the whole log would stumble
  // over it, while one that reads only the first line confirms the id and never gets there.
  const std::string log = t.Write("gemini/tmp/a/chats/session-2026-9a8b7c6d.jsonl", meta + "\nnot json\n");
  EXPECT_EQ(FindGeminiSourceFile(root, id), log);

  // A log whose first line names another session is not it, whatever
  // follows.
  const std::string other = "0f0e0d0c-aaaa";
  // The file name matches the first eight characters of the id and the second line holds the full
  // id, so only the first line, a message without a sessionId, can be the reason for the empty
  // result.
  t.Write("gemini/tmp/b/chats/session-2026-0f0e0d0c.jsonl", R"({"id":"m1","type":"user","content":"x"})"
                                                            "\n"
                                                            R"({"sessionId":")" +
                                                                other +
                                                                R"("})"
                                                                "\n");
  EXPECT_EQ(FindGeminiSourceFile(root, other), "");
}

// ---- Amp, Copilot, Pi ---------------------------------------------------------

TEST(AmpDiscoveryTest, ThreadFilesAtTheTopOnly) {
  TempTree t;
  const std::string root = t.Mkdir("amp");
  // Only the first name is valid and at the top level. T-def.json would pass the name rule, but it
  // lies in a subdirectory, which shows that the search does not descend.
  for (std::string_view name :
       {"T-abc.json", "T-.json", "T-_x.json", "t-abc.json", "T-a.b.json", "T-abc.JSON", "sub/T-def.json"}) {
    t.Write("amp/" + std::string(name));
  }
  EXPECT_THAT(PathsOf(DiscoverAmpSessions(root)), ElementsAre(root + "/T-abc.json"));
  EXPECT_EQ(FindAmpSourceFile(root, "T-abc"), root + "/T-abc.json");
  // The "T-" prefix is part of the id and is not added by the lookup, so "abc" alone finds
  // nothing.
  EXPECT_EQ(FindAmpSourceFile(root, "abc"), "");
}

TEST(CopilotDiscoveryTest, DirectoryFormWins) {
  TempTree t;
  const std::string root = t.Mkdir("copilot");
  // The three sessions cover each state of the directory form. For x both forms exist and
  // x/events.jsonl wins. For y the directory is there but has no events.jsonl, so the flat y.jsonl
  // is used: the bare directory must not hide it. For z there is only an empty directory, and
  // nothing is found.
  t.Write("copilot/session-state/x/events.jsonl");
  t.Write("copilot/session-state/x.jsonl");
  t.Mkdir("copilot/session-state/y");
  t.Write("copilot/session-state/y.jsonl");
  t.Mkdir("copilot/session-state/z");
  const std::string state = root + "/session-state";
  EXPECT_THAT(PathsOf(DiscoverCopilotSessions(root)),
              ElementsAre(state + "/x/events.jsonl", state + "/y.jsonl"));
  EXPECT_EQ(FindCopilotSourceFile(root, "x"), state + "/x/events.jsonl");
  EXPECT_EQ(FindCopilotSourceFile(root, "y"), state + "/y.jsonl");
  EXPECT_EQ(FindCopilotSourceFile(root, "z"), "");
}

TEST(PiDiscoveryTest, HeaderDecides) {
  TempTree t;
  const std::string root = t.Mkdir("pi");
  // The header is the first line that is not blank, so empty lines and lines of spaces before it
  // are skipped. In b.jsonl the session object comes second, after a message, and the file is left
  // out. An empty file and one that does not start with JSON are left out as well, and a missing
  // final line feed does no harm.
  t.Write("pi/p/a.jsonl", "\n  \n{\"type\":\"session\",\"id\":\"a\"}\n");
  t.Write("pi/p/b.jsonl", "{\"type\":\"message\"}\n{\"type\":\"session\"}\n");
  t.Write("pi/p/c.jsonl", "{\"type\":\"session\"}");  // no final line feed
  t.Write("pi/p/d.jsonl", "not json\n");
  t.Write("pi/p/e.jsonl", "");
  // This file has a valid header but lies in the root itself. Sessions are looked for one level
  // down, in project directories, by both discovery and lookup.
  t.Write("pi/top.jsonl", "{\"type\":\"session\"}\n");
  EXPECT_THAT(PathsOf(DiscoverPiSessions(root)), ElementsAre(root + "/p/a.jsonl", root + "/p/c.jsonl"));
  EXPECT_EQ(FindPiSourceFile(root, "b"), root + "/p/b.jsonl");  // lookup does not read the header
  EXPECT_EQ(FindPiSourceFile(root, "top"), "");
}

// ---- VS Code Copilot ----------------------------------------------------------

TEST(VSCodeDiscoveryTest, WorkspacesAndEmptyWindows) {
  TempTree t;
  const std::string root = t.Mkdir("Code/User");
  t.Write("Code/User/workspaceStorage/h1/workspace.json", R"({"folder": "file:///home/u/my-proj"})");
  t.Write("Code/User/workspaceStorage/h1/chatSessions/s1.json");
  t.Write("Code/User/workspaceStorage/h1/chatSessions/s1.jsonl");
  t.Write("Code/User/workspaceStorage/h1/chatSessions/s2.json");
  t.Write("Code/User/workspaceStorage/h2/chatSessions/s3.jsonl");
  t.Write("Code/User/globalStorage/emptyWindowChatSessions/e1.json");
  t.Write("Code/User/globalStorage/transferredChatSessions/e2.jsonl");
  const auto files = DiscoverVSCodeCopilotSessions(root);
  // The whole map is compared, so an extra file such as s1.json, which has a .jsonl twin, would
  // show up as an additional key. The order of the results is not checked here. The "unknown"
  // project belongs to h2, which has no workspace.json.
  std::map<std::string, std::string> project_of;
  for (const DiscoveredFile& f : files) project_of[base::BaseName(f.path)] = f.project;
  EXPECT_EQ(project_of, (std::map<std::string, std::string>{{"s1.jsonl", "my-proj"},
                                                            {"s2.json", "my-proj"},
                                                            {"s3.jsonl", "unknown"},
                                                            {"e1.json", "empty-window"},
                                                            {"e2.jsonl", "empty-window"}}));
  EXPECT_EQ(FindVSCodeCopilotSourceFile(root, "s1"), root + "/workspaceStorage/h1/chatSessions/s1.jsonl");
  EXPECT_EQ(FindVSCodeCopilotSourceFile(root, "e2"),
            root + "/globalStorage/transferredChatSessions/e2.jsonl");
}

TEST(VSCodeDiscoveryTest, WorkspaceManifest) {
  TempTree t;
  struct {
    // The project is the last part of the folder URI, with a trailing slash ignored and percent
    // escapes kept as written. An empty folder falls back to the workspace entry. A value of the
    // wrong type, a document that is no object and text that does not parse all give the empty
    // string, just as a missing directory does.
    std::string_view manifest, want;
  } cases[] = {
      {R"({"folder": "file:///Users/u/app"})", "app"},
      {R"({"folder": "file:///c:/work/app"})", "app"},
      {R"({"folder": "file:///C:/Users/me/app/"})", "app"},
      {R"({"folder": "file:///c%3A/Users/me/my%20app"})", "my%20app"},  // escapes stay
      {R"({"folder": "", "workspace": "file:///Users/u/ws.code-workspace"})", "ws.code-workspace"},
      {R"({"folder": "vscode-remote://ssh-remote+h/home/u/remote-app"})", "remote-app"},
      {R"({"folder": 5})", ""},
      {R"({})", ""},
      {"[1]", ""},
      {"nope", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    // Each case gets a directory of its own, w0, w1 and so on, so no case can read the manifest
    // that an earlier one left behind.
    const std::string dir = "w" + std::to_string(i++);
    t.Write(dir + "/workspace.json", c.manifest);
    EXPECT_EQ(ReadVSCodeWorkspaceManifest(t.Path(dir)), c.want);
  }
  EXPECT_EQ(ReadVSCodeWorkspaceManifest(t.Path("missing")), "");
}

// ---- OpenClaw -----------------------------------------------------------------

TEST(OpenClawDiscoveryTest, BestCopyPerSession) {
  TempTree t;
  const std::string root = t.Mkdir("agents");
  const std::string s = "agents/main/sessions/";
  // Each session id tests one step in choosing among its copies: the live file first, then the
  // latest readable time in the name, then the modification time when no name has a readable one,
  // and at last the copy already held.
  t.Write(s + "s1.jsonl");
  t.Write(s + "s1.jsonl.reset.2025-03-01T10-20-30.000Z");  // the live file wins
  t.Write(s + "s2.jsonl.reset.2025-03-01T10-20-30.000Z");
  t.Write(s + "s2.jsonl.reset.2025-03-02T10-20-30.000Z");  // the later time wins
  t.Write(s + "s3.jsonl.full.bak");
  t.Write(s + "s3.jsonl.deleted.2025-01-01T00-00-00Z");  // a readable time beats full.bak
  t.Write(s + "s4.jsonl.deleted.notatime");
  t.Write(s + "s4.jsonl.reset.alsonot");  // no times: modification time decides
  // Modification times are set explicitly because files written one after the other could get the
  // same time or an uncertain order. With 1000 against 2000 the reset copy of s4 has to win,
  // although the deleted copy sorts first by name.
  t.SetMtime(s + "s4.jsonl.deleted.notatime", 1000);
  t.SetMtime(s + "s4.jsonl.reset.alsonot", 2000);
  t.Write(s + "s5.jsonl.deleted.a");
  t.Write(s + "s5.jsonl.reset.b");  // equal times: the copy held first stays
  t.SetMtime(s + "s5.jsonl.deleted.a", 1000);
  t.SetMtime(s + "s5.jsonl.reset.b", 1000);
  t.Write("agents/bad.name/sessions/x.jsonl");  // agent names follow the id rule
  const std::string dir = root + "/main/sessions/";
  EXPECT_THAT(PathsOf(DiscoverOpenClawSessions(root)),
              ElementsAre(dir + "s1.jsonl", dir + "s2.jsonl.reset.2025-03-02T10-20-30.000Z",
                          dir + "s3.jsonl.deleted.2025-01-01T00-00-00Z", dir + "s4.jsonl.reset.alsonot",
                          dir + "s5.jsonl.deleted.a"));

  EXPECT_EQ(FindOpenClawSourceFile(root, "main:s1"), dir + "s1.jsonl");
  // Lookup ranks the copies by the same rule as discovery and returns the path of the later reset,
  // not simply the first file found for s2. The id must name the agent before the colon, so a
  // plain "s1" finds nothing.
  EXPECT_EQ(FindOpenClawSourceFile(root, "main:s2"), dir + "s2.jsonl.reset.2025-03-02T10-20-30.000Z");
  EXPECT_EQ(FindOpenClawSourceFile(root, "s1"), "");
  EXPECT_EQ(FindOpenClawSourceFile(root, "main:nope"), "");
}

// ---- iFlow --------------------------------------------------------------------

TEST(IflowDiscoveryTest, ProjectsAndSuffixedIDs) {
  TempTree t;
  const std::string root = t.Mkdir("iflow");
  t.Write("iflow/-Users-u-my-app/session-0a1b2c3d-1111-2222-3333-444455556666.jsonl");
  t.Write("iflow/-Users-u-my-app/other.jsonl");
  const auto files = DiscoverIflowProjects(root);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].project, "-Users-u-my-app");
  // An id may carry a number after the UUID, here "-2". Lookup cuts it off and returns the same
  // file as for the plain UUID, so several ids can lead to one path and a path does not identify a
  // single id.
  EXPECT_EQ(FindIflowSourceFile(root, "0a1b2c3d-1111-2222-3333-444455556666-2"), files[0].path);
  EXPECT_EQ(FindIflowSourceFile(root, "0a1b2c3d-1111-2222-3333-444455556666"), files[0].path);
  EXPECT_EQ(FindIflowSourceFile(root, "a:b"), "");
}

// ---- The agents with layouts of their own -------------------------------------

TEST(OtherAgentsDiscoveryTest, HermesPrefersJSONLines) {
  TempTree t;
  const std::string root = t.Mkdir("hermes");
  t.Write("hermes/a.jsonl");
  t.Write("hermes/session_a.json");  // has a .jsonl twin
  t.Write("hermes/session_b.json");
  t.Write("hermes/notes.json");
  EXPECT_THAT(PathsOf(DiscoverHermesSessions(root)),
              ElementsAre(root + "/a.jsonl", root + "/session_b.json"));
  EXPECT_EQ(FindHermesSourceFile(root, "a"), root + "/a.jsonl");
  EXPECT_EQ(FindHermesSourceFile(root, "b"), root + "/session_b.json");
}

TEST(OtherAgentsDiscoveryTest, HermesTwinsByTheParsersID) {
  TempTree t;
  const std::string root = t.Mkdir("hermes");
  // Twins are matched by id and not by file name form: in the test above a.jsonl hides
  // session_a.json, and here session_c.jsonl hides session_c.json, as both stand for "c". The
  // directory e.jsonl and the file in sub are ignored.
  t.Write("hermes/session_c.jsonl");
  t.Write("hermes/session_c.json");  // hidden by the transcript of the same id
  t.Write("hermes/d.json");          // not a session document name
  t.Mkdir("hermes/e.jsonl");
  t.Write("hermes/sub/session_f.json");
  EXPECT_THAT(PathsOf(DiscoverHermesSessions(root)), ElementsAre(root + "/session_c.jsonl"));
  // Lookup does not try "session_<id>.jsonl".
  EXPECT_EQ(FindHermesSourceFile(root, "c"), root + "/session_c.json");
  EXPECT_EQ(FindHermesSourceFile(root, "d"), "");
  for (std::string_view bad : {"", "../hermes/c", "session_c.json", "c c"}) {
    EXPECT_EQ(FindHermesSourceFile(root, bad), "") << bad;
  }
}

// Kiro CLI and Zencoder keep their logs flat in one directory.
TEST(OtherAgentsDiscoveryTest, KiroAndZencoderFlatLogs) {
  // Both agents follow one layout, so a single table of function pointers runs the same checks on
  // each. A new agent with flat logs can be added as a row, provided its functions have these
  // signatures and it reports no project.
  struct {
    std::string_view agent;
    std::vector<DiscoveredFile> (*discover)(std::string_view);
    std::string (*find)(std::string_view, std::string_view);
  } agents[] = {
      {"kiro", DiscoverKiroSessions, FindKiroSourceFile},
      {"zencoder", DiscoverZencoderSessions, FindZencoderSourceFile},
  };
  for (const auto& a : agents) {
    SCOPED_TRACE(a.agent);
    TempTree t;
    const std::string root = t.Mkdir("logs");
    t.Write("logs/c.jsonl");
    t.Write("logs/b.jsonl");
    t.Write("logs/b.json");
    t.Write("logs/notes.txt");
    t.Mkdir("logs/d.jsonl");
    t.Write("logs/sub/e.jsonl");
    const std::vector<DiscoveredFile> files = a.discover(root);
    EXPECT_THAT(PathsOf(files), ElementsAre(root + "/b.jsonl", root + "/c.jsonl"));
    for (const DiscoveredFile& f : files) {
      EXPECT_EQ(f.agent, a.agent);
      // A flat directory says nothing about the project, so the field stays empty; discovery does
      // not put a placeholder such as "unknown" there.
      EXPECT_EQ(f.project, "");
    }
    EXPECT_THAT(a.discover(t.Path("missing")), IsEmpty());
    EXPECT_THAT(a.discover(""), IsEmpty());
    EXPECT_EQ(a.find(root, "b"), root + "/b.jsonl");
    EXPECT_EQ(a.find(root, "gone"), "");
    EXPECT_EQ(a.find("", "b"), "");
    for (std::string_view bad : {"", "../logs/b", "a.b", "sub/e", "b c", "b\\c"}) {
      EXPECT_EQ(a.find(root, bad), "") << bad;
    }
  }
}

TEST(OtherAgentsDiscoveryTest, KimiSessionDirectories) {
  TempTree t;
  const std::string root = t.Mkdir("kimi");
  t.Write("kimi/p1/s1/wire.jsonl");
  t.Mkdir("kimi/p1/s2");  // no log
  t.Write("kimi/p1/s3.jsonl");
  t.Write("elsewhere/proj/s4/wire.jsonl");
  t.Symlink(t.Path("elsewhere/proj"), "kimi/p2");  // a project reached through a link
  t.Write("elsewhere/sess/wire.jsonl");
  // Links are followed at both levels here, for a project as for a session. This differs from the
  // Claude layout, where a session directory that is a link is not searched. The reported paths
  // and projects use the names of the links.
  t.Symlink(t.Path("elsewhere/sess"), "kimi/p3/s5");  // a session reached through a link
  t.Write("kimi/loose.jsonl");
  const std::vector<DiscoveredFile> files = DiscoverKimiSessions(root);
  EXPECT_THAT(PathsOf(files), ElementsAre(root + "/p1/s1/wire.jsonl", root + "/p2/s4/wire.jsonl",
                                          root + "/p3/s5/wire.jsonl"));
  std::vector<std::string> projects;
  for (const DiscoveredFile& f : files) projects.push_back(f.project);
  EXPECT_THAT(projects, ElementsAre("p1", "p2", "p3"));
  EXPECT_THAT(DiscoverKimiSessions(""), IsEmpty());

  EXPECT_EQ(FindKimiSourceFile(root, "p1:s1"), root + "/p1/s1/wire.jsonl");
  EXPECT_EQ(FindKimiSourceFile(root, "p2:s4"), root + "/p2/s4/wire.jsonl");
  EXPECT_EQ(FindKimiSourceFile("", "p1:s1"), "");
  // An id must have exactly one colon with a valid, nonempty name on each side. The first entry is
  // the exception: it is well formed and its directory exists, but there is no wire.jsonl in it,
  // so the lookup must check for the log itself.
  for (std::string_view bad :
       {"p1:s2", "p1", "p1s1", ":s1", "p1:", "p1:s1:x", "p 1:s1", "p1:s/1", "..:s1", "p1:s\u00e9"}) {
    EXPECT_EQ(FindKimiSourceFile(root, bad), "") << bad;
  }
}

TEST(OtherAgentsDiscoveryTest, KiroIDESkipsItsOwnDirectories) {
  TempTree t;
  const std::string root = t.Mkdir("kiro");
  t.Write("kiro/ws1/a.chat");
  // These names are not treated as workspaces, and neither is a name that starts with a dot, so
  // the x.chat planted in each must stay out of the list.
  for (std::string_view skipped : {"default", "dev_data", "index", ".hidden"}) {
    t.Write("kiro/" + std::string(skipped) + "/x.chat");
  }
  t.Write("kiro/workspace-sessions/w/s1.json");
  // This name is excluded although it lies beside s1.json and has the same extension, so no
  // session with the id "sessions" is listed.
  t.Write("kiro/workspace-sessions/w/sessions.json");
  EXPECT_THAT(PathsOf(DiscoverKiroIDESessions(root)),
              ElementsAre(root + "/workspace-sessions/w/s1.json", root + "/ws1/a.chat"));
  EXPECT_EQ(FindKiroIDESourceFile(root, "ws1:a"), root + "/ws1/a.chat");
  // The form of the id picks the layout: with a colon it names a workspace directory and a .chat
  // file, without one it names a .json document below workspace-sessions.
  EXPECT_EQ(FindKiroIDESourceFile(root, "s1"), root + "/workspace-sessions/w/s1.json");
  EXPECT_EQ(FindKiroIDESourceFile(root, "ws1:nope"), "");
}

TEST(OtherAgentsDiscoveryTest, KiroIDETakesDirectoriesAndDocumentsByName) {
  TempTree t;
  const std::string root = t.Mkdir("kiro");
  t.Write("kiro/loose.chat");                         // in the root itself
  t.Write("kiro/workspace-sessions/w/inside.chat");   // not a chat folder
  t.Mkdir("kiro/workspace-sessions/w/folder.json");   // listed by its name
  t.Write("elsewhere/ws/linked.chat");
  t.Symlink(t.Path("elsewhere/ws"), "kiro/ws-link");  // a link is not a chat folder
  t.Write("elsewhere/w2/linked.json");
  t.Symlink(t.Path("elsewhere/w2"), "kiro/workspace-sessions/w2");
  t.Write("kiro/h1/c.chat");
  // A directory named like a chat is left out, while folder.json below workspace-sessions is
  // listed although it is a directory too. The two layouts check their entries differently, and a
  // shared check would change one of the results.
  t.Mkdir("kiro/h1/d.chat");
  EXPECT_THAT(PathsOf(DiscoverKiroIDESessions(root)),
              ElementsAre(root + "/h1/c.chat", root + "/workspace-sessions/w/folder.json"));
  EXPECT_THAT(DiscoverKiroIDESessions(""), IsEmpty());
  for (std::string_view bad : {"a.b", "../x", "h1:c.d", "h1/c", "h1:../c", ":c", "h1:"}) {
    EXPECT_EQ(FindKiroIDESourceFile(root, bad), "") << bad;
  }
}

TEST(OtherAgentsDiscoveryTest, PositronWorkspaces) {
  TempTree t;
  const std::string root = t.Mkdir("User");
  // Name order of the folders ("a" before "a-b") is not path order.
  t.Write("User/workspaceStorage/a/workspace.json", R"({"folder": "file:///home/me/app"})");
  t.Write("User/workspaceStorage/a/chatSessions/abc.json");
  t.Write("User/workspaceStorage/a/chatSessions/abc.jsonl");
  t.Write("User/workspaceStorage/a/chatSessions/abc.JSON");
  t.Mkdir("User/workspaceStorage/a/chatSessions/dir.json");
  t.Write("User/workspaceStorage/a-b/chatSessions/abc.json");  // no manifest
  t.Write("User/workspaceStorage/c/other.json");               // no chatSessions
  const auto files = DiscoverPositronSessions(root);
  // Folders are visited in name order and the result is not sorted again by path. Sorted by path,
  // "a-b/" would come before "a/", because the hyphen precedes the slash. Unlike the VS Code list,
  // both abc.json and abc.jsonl appear here, and only the lookup prefers the log.
  EXPECT_THAT(PathsOf(files), ElementsAre(root + "/workspaceStorage/a/chatSessions/abc.json",
                                          root + "/workspaceStorage/a/chatSessions/abc.jsonl",
                                          root + "/workspaceStorage/a-b/chatSessions/abc.json"));
  std::vector<std::string> projects;
  for (const DiscoveredFile& f : files) {
    projects.push_back(f.project);
    EXPECT_EQ(f.agent, "positron");
  }
  EXPECT_THAT(projects, ElementsAre("app", "app", "unknown"));
  // The log before the document, the folder that sorts first.
  EXPECT_EQ(FindPositronSourceFile(root, "abc"), root + "/workspaceStorage/a/chatSessions/abc.jsonl");
  for (std::string_view bad : {"a.b", "../x", "", "nope"}) EXPECT_EQ(FindPositronSourceFile(root, bad), "") << bad;
  EXPECT_THAT(DiscoverPositronSessions(t.Path("nothing")), IsEmpty());
  EXPECT_EQ(FindPositronSourceFile(t.Path("nothing"), "abc"), "");
}

TEST(OtherAgentsDiscoveryTest, CoworkNeedsItsMetadata) {
  TempTree t;
  const std::string root = t.Mkdir("cowork");
  t.Write("cowork/org/acct/local_s1/audit.jsonl");
  t.Write("cowork/org/acct/local_s1.json");
  t.Write("cowork/org/acct/local_s2/audit.jsonl");  // no metadata beside it
  t.Write("cowork/org/acct/remote_s3/audit.jsonl");
  t.Write("cowork/org/acct/remote_s3.json");
  EXPECT_THAT(PathsOf(DiscoverCoworkSessions(root)), ElementsAre(root + "/org/acct/local_s1/audit.jsonl"));
  // Discovery requires the file local_<id>.json beside the session directory, but lookup does not:
  // s2 has only its audit.jsonl and is still found. The id is given without the "local_" prefix,
  // which the lookup adds.
  EXPECT_EQ(FindCoworkSourceFile(root, "s2"), root + "/org/acct/local_s2/audit.jsonl");
  EXPECT_EQ(FindCoworkSourceFile(root, "s1/../s2"), "");
  EXPECT_EQ(FindCoworkSourceFile(root, ""), "");
}

TEST(OtherAgentsDiscoveryTest, CortexSkipsHistoryAndBackups) {
  TempTree t;
  const std::string root = t.Mkdir("cortex");
  t.Write("cortex/c1.json");
  t.Write("cortex/c1.history.jsonl");
  t.Write("cortex/c1.json.bak");
  t.Write("cortex/c1.backup.json");
  EXPECT_THAT(PathsOf(DiscoverCortexSessions(root)), ElementsAre(root + "/c1.json"));
  EXPECT_EQ(FindCortexSourceFile(root, "cortex:c1"), root + "/c1.json");
  EXPECT_EQ(FindCortexSourceFile(root, "c1"), root + "/c1.json");
  // The "cortex:" prefix is optional and removed before the rest is checked, so what remains must
  // itself be a valid, nonempty id. "c1.history" fails because of its dot, even though a file of
  // that stem exists.
  for (std::string_view id : {"cortex:../c1", "c1.history", "", "cortex:", "nope"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(FindCortexSourceFile(root, id), "");
  }
}

TEST(OtherAgentsDiscoveryTest, CortexConversationNames) {
  // The stem must follow the session id rule, and the suffix must be ".json" in small letters.
  // Banning dots in the stem is enough to keep out histories, numbered backups and versions, with
  // no list of such names to maintain.
  const struct {
    std::string_view name;
    bool want;
  } cases[] = {
      {"abc-DEF_1.json", true},
      {"0a1b2c3d-0000-4000-8000-00000000000a.json", true},
      {"0a1b2c3d-0000-4000-8000-00000000000a.back.1.json", false},
      {"c1.history.jsonl", false},
      {"c1.v2.json", false},
      {"c 1.json", false},
      {"caf\xc3\xa9.json", false},
      {"c1.JSON", false},
      {".json", false},
      {"json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCortexSessionFile(c.name), c.want);
  }
}

TEST(OtherAgentsDiscoveryTest, FactoryProjectFolders) {
  TempTree t;
  const std::string root = t.Mkdir("factory");
  t.Write("factory/-Users-u-projects-shop/s1.jsonl");
  t.Write("factory/-Users-u-projects-shop/s1.settings.json");
  t.Mkdir("factory/-Users-u-projects-shop/d1.jsonl");  // a directory is no session file
  t.Write("factory/-Users-u-projects-shop/deep/s2.jsonl");
  t.Write("factory/top.jsonl");
  t.Symlink(root + "/-Users-u-projects-shop", "factory/linked");
  const auto files = DiscoverFactorySessions(root);
  // The session appears twice, once through the real folder and once through the link to it:
  // copies are not merged by session id or by target. Files below deep and in the root itself are
  // not listed.
  EXPECT_THAT(PathsOf(files),
              ElementsAre(root + "/-Users-u-projects-shop/s1.jsonl", root + "/linked/s1.jsonl"));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].project, "shop");
  EXPECT_EQ(files[0].agent, "factory");
  // Both folders hold s1.jsonl, and the lookup returns the one whose folder sorts first, the
  // hyphen coming before "l". That is also the first path in the discovered list.
  EXPECT_EQ(FindFactorySourceFile(root, "s1"), root + "/-Users-u-projects-shop/s1.jsonl");
  // Lookup takes any entry of that name.
  EXPECT_EQ(FindFactorySourceFile(root, "d1"), root + "/-Users-u-projects-shop/d1.jsonl");
  EXPECT_EQ(FindFactorySourceFile(root, "s1.settings"), "");
  EXPECT_EQ(FindFactorySourceFile(root, "top"), "");
  EXPECT_EQ(FindFactorySourceFile("", "s1"), "");
}

}  // namespace
}  // namespace tarnwick::parser
