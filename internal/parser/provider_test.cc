/*
 * Tests the provider layer: factories make providers from agent definitions, and a provider then
 * lists, finds, fingerprints and parses sessions or parses just what was appended to one. The
 * tests start with the factory list and its capability table, go on to error texts, id handling
 * and the path helpers, and end with whole calls over small trees in temporary directories.
 * SourceRef ties the steps together: discovery fills it, fingerprinting and parsing read it. S3 is
 * never contacted; the S3 client factory is a process-wide setting that one test swaps and must
 * put back.
 */
#include "internal/parser/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/parser/claude/claude_test_util.h"
#include "internal/parser/codex/codex.h"
#include "internal/parser/codex/codex_testing.h"
#include "internal/parser/discovery_test_util.h"
#include "internal/parser/s3_source.h"

namespace tarnwick::parser {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempTree;

// The tests of cancellation derive a child from this shared context and cancel the child, so the
// other tests can go on using it.
const base::Context kProviderBackground = base::Context::Background();

// Looks the agent up by exact type in ProviderFactories. An unknown type records a test failure
// and yields null, so a caller must pass a registered type or check the result before using it.
std::shared_ptr<Provider> ProviderFor(std::string_view type, std::vector<std::string> roots,
                                      std::string machine = "m1") {
  for (const auto& factory : ProviderFactories()) {
    if (factory->Definition().type != type) continue;
    ProviderConfig config;
    // Moving the arguments inside the loop is fine because the function returns in the same pass;
    // passes that do not match leave before reaching this.
    config.roots = std::move(roots);
    config.machine = std::move(machine);
    return factory->NewProvider(config);
  }
  ADD_FAILURE() << "no factory for " << type;
  return nullptr;
}

// Keeps the order of the sources, so an ElementsAre over the result checks the sorting as well as
// the set.
std::vector<std::string> DisplayPaths(const std::vector<SourceRef>& refs) {
  std::vector<std::string> out;
  for (const SourceRef& r : refs) out.push_back(r.display_path);
  return out;
}

// Flattens the source flags to numbers so that a whole agent fits in one table row. The order here
// defines the columns of the table in the Capabilities test: the sixth is incremental_append,
// which is 1 for claude and 0 for gemini. Reordering either side alone breaks the match.
std::vector<int> ProviderSourceVector(const SourceCapabilities& s) {
  return {int(s.discover_sources),      int(s.watch_sources),         int(s.classify_changed_path),
          int(s.find_source),           int(s.composite_fingerprint), int(s.incremental_append),
          int(s.multi_session_source),  int(s.per_session_errors),    int(s.excluded_sessions),
          int(s.force_replace_on_parse)};
}

// ---- Factories --------------------------------------------------------------

TEST(ProviderFactoriesTest, OnePerAgentInRegistryOrder) {
  const auto factories = ProviderFactories();
  // Must stop the test on a mismatch, since the fixed indices 23 and 24 below would be out of
  // range in a shorter list.
  ASSERT_EQ(factories.size(), 25u);
  const auto registry = AgentRegistry();
  for (size_t i = 0; i < registry.size(); ++i) EXPECT_EQ(factories[i]->Definition().type, registry[i].type);
  // The import-only agents come last. NewProvidersForAgentDirs leaves these two out, which is how
  // 25 factories become 23 providers there.
  EXPECT_EQ(factories[23]->Definition().type, "claude-ai");
  EXPECT_EQ(factories[24]->Definition().type, "chatgpt");
}

TEST(ProviderFactoriesTest, Capabilities) {
  // Each row follows the column order of ProviderSourceVector and compares raw enumerator values,
  // so renumbering the enumerators changes the expected rows too.
  struct {
    std::string_view type;
    std::vector<int> source;
  } cases[] = {
      {"claude", {1, 1, 1, 1, 1, 1, 2, 2, 2, 2}},   {"gemini", {1, 1, 1, 1, 1, 0, 2, 2, 2, 2}},
      {"opencode", {1, 1, 1, 1, 1, 0, 1, 2, 2, 1}}, {"warp", {1, 1, 1, 1, 1, 0, 1, 2, 2, 1}},
      {"devin", {1, 1, 1, 1, 1, 0, 2, 2, 2, 1}},    {"chatgpt", {2, 2, 2, 2, 2, 0, 0, 0, 0, 0}},
  };
  const auto factories = ProviderFactories();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    for (const auto& f : factories) {
      if (f->Definition().type != c.type) continue;
      EXPECT_EQ(ProviderSourceVector(f->Capabilities().source), c.source);
      // A provider made from an empty config must report the same capabilities as its factory:
      // they depend on the agent, not on roots or machine.
      EXPECT_EQ(f->NewProvider({})->Capabilities(), f->Capabilities());
    }
  }
  // Content capabilities are a separate group that the table above does not cover, so two of
  // Devin's are checked by name.
  const Capabilities devin = devinProviderCapabilities(AgentByType("devin").first);
  EXPECT_EQ(devin.content.session_name, CapabilitySupport::kSupported);
  EXPECT_EQ(devin.content.per_message_token_usage, CapabilitySupport::kSupported);
}

TEST(ProviderFactoriesTest, ProvidersKeepTheirOwnCopies) {
  TempTree t;
  ProviderConfig config;
  config.roots = {t.Path("a")};
  auto factory = providerFactoryForDef(AgentByType("claude").first);
  auto provider = factory->NewProvider(config);
  // Changes the caller's config in both ways that could show through: one element is overwritten
  // and the vector grows. A provider that kept a reference would now plan for b and c.
  config.roots[0] = t.Path("b");
  config.roots.push_back(t.Path("c"));
  auto plan = provider->WatchPlan(kProviderBackground);
  ASSERT_TRUE(plan.ok());
  // One root shows that the added c did not arrive; the path a below shows that the overwritten
  // element did not either.
  ASSERT_EQ(plan->roots.size(), 1u);
  EXPECT_EQ(plan->roots[0].path, t.Path("a"));

  // Works on a copy of the definition. Asking the provider again must still give the registry's
  // directories, without "changed".
  AgentDef def = provider->Definition();
  def.default_dirs.push_back("changed");
  EXPECT_EQ(provider->Definition().default_dirs, AgentByType("claude").first.default_dirs);
}

TEST(ProviderFactoriesTest, ProvidersForAgentDirs) {
  // Agents that the map does not name still get a provider, and the /y given for claude-ai does
  // not create one.
  const auto providers = NewProvidersForAgentDirs({{"codex", {"/x/sessions"}}, {"claude-ai", {"/y"}}}, "m");
  ASSERT_EQ(providers.size(), 23u);  // the import-only agents get none
  // Relies on codex being second in the list; the index needs changing if an agent is put in
  // before it.
  EXPECT_EQ(providers[1]->Definition().type, "codex");
  auto plan = providers[1]->WatchPlan(kProviderBackground);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->roots.size(), 1u);
  EXPECT_EQ(plan->roots[0].path, "/x/sessions");
}

// ---- Errors and defaults ----------------------------------------------------

TEST(ProviderErrorsTest, UnsupportedFeatureTexts) {
  // The agent's name becomes a "gemini: " prefix; with an empty name the prefix goes away together
  // with its colon.
  const base::Status with = NewUnsupportedProviderFeatureError("gemini", "parse");
  const base::Status without = NewUnsupportedProviderFeatureError("", "fingerprint");
  EXPECT_EQ(with.message(), "gemini: unsupported provider feature parse");
  EXPECT_EQ(without.message(), "unsupported provider feature fingerprint");
  // Wrapping adds context around the error. Both the sentinel test and the typed lookup must see
  // through it, or callers could not recognise the error once another layer has added its text.
  const base::Status wrapped = base::Wrapf(with, "sync");
  for (const base::Status* s : {&with, &without, &wrapped}) {
    EXPECT_TRUE(s->Is(ErrUnsupportedProviderFeature()));
    // The fatal check also guards the dereference after the loop, because the wrapped error is one
    // of the three visited here.
    ASSERT_NE(s->As<UnsupportedProviderFeatureError>(), nullptr);
  }
  EXPECT_EQ(wrapped.As<UnsupportedProviderFeatureError>()->provider, "gemini");
  EXPECT_EQ(ErrUnsupportedProviderFeature().message(), "unsupported provider feature");

  // Has a text of its own but matches the same sentinel, so one check covers both a feature that
  // an agent lacks and a parser that is still to come.
  const base::Status not_yet = NotYetParsedError("gemini");
  EXPECT_EQ(not_yet.message(), "parsing gemini sessions is not supported yet");
  EXPECT_TRUE(not_yet.Is(ErrUnsupportedProviderFeature()));
}

// The default answers come in two kinds: listing, watching, finding and incremental parsing
// succeed with nothing to report, while fingerprinting and full parsing, which need a source,
// return an error.
TEST(ProviderDefaultsTest, ImportOnlyProviderHasNothing) {
  // A root is given on purpose, to show that an import-only provider leaves it unused.
  auto provider = ProviderFor("claude-ai", {"/somewhere"});
  ASSERT_NE(provider, nullptr);
  auto sources = provider->Discover(kProviderBackground);
  ASSERT_TRUE(sources.ok());
  EXPECT_THAT(*sources, IsEmpty());
  auto plan = provider->WatchPlan(kProviderBackground);
  ASSERT_TRUE(plan.ok());
  EXPECT_THAT(plan->roots, IsEmpty());
  FindSourceRequest find;
  find.full_session_id = "claude-ai:x";
  auto found = provider->FindSource(kProviderBackground, find);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
  auto changed = provider->SourcesForChangedPath(kProviderBackground, {"/somewhere/x", "", "", {}});
  ASSERT_TRUE(changed.ok());
  EXPECT_THAT(*changed, IsEmpty());
  IncrementalOutcome outcome;
  // Starts at a value the call must not leave in place, so the check below proves that the
  // provider wrote the status itself.
  IncrementalStatus status = IncrementalStatus::kAppended;
  ASSERT_TRUE(provider->ParseIncremental(kProviderBackground, {}, &outcome, &status).ok());
  EXPECT_EQ(status, IncrementalStatus::kUnsupported);
  EXPECT_EQ(provider->Fingerprint(kProviderBackground, {}).status().message(),
            "claude-ai: unsupported provider feature fingerprint");
  EXPECT_EQ(provider->Parse(kProviderBackground, {}).status().message(),
            "claude-ai: unsupported provider feature parse");
}

// A database that is not there counts as an agent without sessions, not as a failure of discovery.
// Asking for a source's content is different: with no path to read, parse and fingerprint both
// fail with the same text.
TEST(ProviderDefaultsTest, DatabaseAgentsWithoutTheirDatabase) {
  for (std::string_view type : {"warp", "mastracode", "devin"}) {
    SCOPED_TRACE(type);
    auto provider = ProviderFor(type, {"/nonexistent/data"});
    auto sources = provider->Discover(kProviderBackground);
    ASSERT_TRUE(sources.ok()) << sources.status().message();
    EXPECT_THAT(*sources, IsEmpty());
    const std::string unavailable = std::string(type) + " source path unavailable";
    // The source is empty here, so the text can name the agent only, as in "warp source path
    // unavailable".
    EXPECT_EQ(provider->Parse(kProviderBackground, {}).status().message(), unavailable);
    EXPECT_EQ(provider->Fingerprint(kProviderBackground, {}).status().message(), unavailable);
  }
}

// ---- Session ids ------------------------------------------------------------

TEST(ProviderSessionIDTest, RawIDFromRequest) {
  // Local copies keep the definitions alive for the whole test, since the table below holds
  // pointers to them.
  const AgentDef codex = AgentByType("codex").first;
  const AgentDef claude = AgentByType("claude").first;
  // The raw id is settled in this order: a given raw id wins, losing the agent's prefix if it has
  // one ("codex:abc" becomes "abc"); otherwise the full id is used, but only if it carries the
  // agent's prefix. Claude ids have no prefix, so a full id is taken whole, even "codex:abc".
  struct {
    const AgentDef* def;
    std::string raw, full, want;
  } cases[] = {
      {&codex, "", "codex:abc", "abc"},
      {&codex, "", "abc", ""},  // another agent's id: no search by id
      {&codex, "codex:abc", "", "abc"},
      {&codex, "abc", "codex:zzz", "abc"},  // a given raw id wins
      {&codex, "", "", ""},
      {&claude, "", "abc", "abc"},
      {&claude, "", "codex:abc", "codex:abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def->type + " raw=" + c.raw + " full=" + c.full);
    FindSourceRequest request;
    request.raw_session_id = c.raw;
    request.full_session_id = c.full;
    // Set so that the checks below can show that working out the raw id leaves the rest of the
    // request as it was.
    request.stored_file_path = "/kept";
    request.require_fresh_source = true;
    const FindSourceRequest got = ProviderFindRequestWithRawSessionID(*c.def, request);
    EXPECT_EQ(got.raw_session_id, c.want);
    EXPECT_EQ(got.full_session_id, c.full);
    EXPECT_EQ(got.stored_file_path, "/kept");
    EXPECT_TRUE(got.require_fresh_source);
  }
}

// ---- Shared source operations -----------------------------------------------

TEST(SourceOpsTest, CleanRoots) {
  // Eight inputs come down to four. Blank entries go, the others are trimmed and cleaned, and
  // duplicates keep the first spelling. Local paths compare without regard to case, so /home/u
  // repeats /Home/u, while S3 roots compare exactly and both Bucket and bucket stay.
  EXPECT_THAT(cleanJSONLRoots({"  /Home/u/.claude/projects/ ", "/home/u/.claude/projects", "   ", "",
                               "s3://Bucket/x", "s3://bucket/x", "s3://bucket/x", "rel/./dir"}),
              ElementsAre("/Home/u/.claude/projects", "s3://Bucket/x", "s3://bucket/x", "rel/dir"));
  EXPECT_THAT(cleanJSONLRoots({}), IsEmpty());
}

TEST(SourceOpsTest, SamePathAndRelUnder) {
  // Both sides are cleaned as text first: /a/b/../c and /a//c both become /a/c. An empty path
  // equals nothing, not even another empty one, and case counts here, unlike in cleanJSONLRoots.
  EXPECT_TRUE(samePath("/a/b/../c", "/a//c"));
  EXPECT_FALSE(samePath("", ""));
  EXPECT_FALSE(samePath("/a/B", "/a/b"));
  // No value means "not below the root", which includes the root itself and a relative path
  // against an absolute root. The match goes by whole path elements: /r/ab is not below /r/a
  // although the text starts the same.
  struct {
    std::string_view root, path;
    std::optional<std::string> want;
  } cases[] = {
      {"/r", "/r", std::nullopt}, {"/r", "/r/a/b.jsonl", "a/b.jsonl"}, {"/r/a", "/r/ab", std::nullopt},
      {"/r/", "/r/x/", "x"},      {"/r", "/x", std::nullopt},          {"/r", "r/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + std::string(c.path));
    EXPECT_EQ(relUnder(c.root, c.path), c.want);
  }
}

TEST(SourceOpsTest, AddAndSortSources) {
  std::vector<SourceRef> out;
  std::unordered_set<std::string> seen;
  // The fingerprint key defaults to the path, so a test source is its own identity unless the
  // third argument says otherwise.
  auto ref = [](std::string path, int64_t mtime, std::string fingerprint_key = "") {
    SourceRef r;
    r.display_path = path;
    r.key = path;
    r.fingerprint_key = fingerprint_key.empty() ? path : fingerprint_key;
    r.discovery_mtime_ns = mtime;
    return r;
  };
  // Seven calls leave five sources. Identity is the fingerprint key, not the display path, which
  // is why /elsewhere is dropped as a repeat of /a. The first source added under a key is the one
  // that stays.
  addJSONLSource(&out, &seen, ref("/b", 0));
  addJSONLSource(&out, &seen, ref("/a", 0));
  addJSONLSource(&out, &seen, ref("s3://x/old", 5));
  addJSONLSource(&out, &seen, ref("s3://x/new", 9));
  addJSONLSource(&out, &seen, ref("/b", 7));                // seen: dropped
  addJSONLSource(&out, &seen, ref("/c", 0, "  "));          // a blank fingerprint key falls back to the key
  addJSONLSource(&out, &seen, ref("/elsewhere", 0, "/a"));  // same fingerprint key as /a
  // The newest discovery time comes first, so 9 goes before 5; the sources with time 0 follow in
  // path order. The second /b, with time 7, would have landed between the two S3 entries had it
  // replaced the first.
  sortJSONLSources(&out);
  EXPECT_THAT(DisplayPaths(out), ElementsAre("s3://x/new", "s3://x/old", "/a", "/b", "/c"));
  // Whitespace counts only in deciding whether a text is blank. The chosen text comes back
  // untrimmed, as " x ".
  EXPECT_EQ(firstNonEmptyJSONLString({"", " \t", " x ", "y"}), " x ");
  EXPECT_EQ(firstNonEmptyJSONLString({"", " "}), "");
}

TEST(SourceOpsTest, FingerprintIntoFileInfo) {
  // Stands for the facts a parser has already filled in. The fingerprint is laid over them field
  // by field: its time 30 replaces 20, while the size, which it does not set, stays 10.
  FileInfo file;
  file.size = 10;
  file.mtime = 20;
  SourceFingerprint fp;
  fp.key = "/k";
  fp.mtime_ns = 30;
  fp.inode = 4;
  applyFingerprintToFileInfo(fp, &file);
  EXPECT_EQ(file.path, "/k");
  EXPECT_EQ(file.size, 10);  // unknown size keeps the parser's
  EXPECT_EQ(file.mtime, 30);
  EXPECT_EQ(file.inode, 4);
  EXPECT_EQ(file.hash, "");
  // The key fills in the path only where the path is empty, so a second application leaves a path
  // already set.
  file.path = "/kept";
  applyFingerprintToFileInfo(fp, &file);
  EXPECT_EQ(file.path, "/kept");
}

// ---- Legacy provider ----------------------------------------------------------

TEST(LegacyProviderTest, DiscoverDeduplicatesAcrossRoots) {
  TempTree t;
  t.Write("projects/p/s1.jsonl");
  t.Write("projects/p/s2.jsonl");
  t.Write("other/q/s3.jsonl");
  // The bucket cannot be listed: it is one entry that says why, and the
  // local roots are found as ever.
  SetS3ClientFactory([](const base::Context&) -> base::Result<std::shared_ptr<const S3Client>> {
    // Fails before any request is made, so the test needs no network and the cause has a known
    // text to look for.
    return base::Errorf("no client in this test");
  });
  // The first root is given twice, the second time with a trailing slash, and must not yield its
  // sessions twice. The missing directory adds nothing and raises no error.
  auto provider = ProviderFor("claude", {t.Path("projects"), t.Path("projects") + "/", "s3://b/claude",
                                         t.Path("other"), t.Path("missing")});
  auto sources = provider->Discover(kProviderBackground);
  // Put back before the first fatal check. A failing ASSERT leaves the test at once, and the
  // failing factory would then stay in place for the tests that run after it.
  SetS3ClientFactory(nullptr);
  ASSERT_TRUE(sources.ok());
  // The result is sorted across all roots, so other/ comes before projects/ although it was given
  // later. The S3 entry is last because "s" sorts after the "/" that starts the local paths.
  EXPECT_THAT(DisplayPaths(*sources), ElementsAre(t.Path("other/q/s3.jsonl"), t.Path("projects/p/s1.jsonl"),
                                                  t.Path("projects/p/s2.jsonl"), "s3://b/claude"));
  for (const SourceRef& s : *sources) {
    EXPECT_EQ(s.provider, "claude");
    EXPECT_EQ(s.key, s.display_path);
    // The type behind opaque tells an unlisted root from a session. Its display path is the root
    // itself, and the error it carries names the agent, the root and the cause.
    if (auto* unlisted = dynamic_cast<const UnlistedRoot*>(s.opaque.get())) {
      EXPECT_EQ(s.display_path, "s3://b/claude");
      EXPECT_EQ(unlisted->err.message(), "discover s3 claude root s3://b/claude: no client in this test");
      continue;
    }
    EXPECT_EQ(s.fingerprint_key, s.display_path);
    EXPECT_EQ(s.opaque, nullptr);
  }
  // The hint is the name of the project directory that holds the file.
  EXPECT_EQ((*sources)[1].project_hint, "p");

  auto [ctx, cancel] = base::WithCancel(kProviderBackground);
  // A cancelled context must surface as the cancellation error, not as an empty or partial list
  // that a caller could take for "no sessions".
  cancel();
  EXPECT_TRUE(provider->Discover(ctx).status().Is(base::kErrCanceled));
}

TEST(LegacyProviderTest, WatchPlan) {
  // Plans come from the root texts; the test creates none of these directories. Gemini narrows its
  // root to tmp and VS Code splits its root in two. Claude's root keeps its trailing slash as
  // written, while blank and S3 roots are left out because there is no local directory to watch.
  struct {
    std::string_view type;
    std::vector<std::string> roots;
    std::vector<std::string> want;
  } cases[] = {
      {"gemini", {"/h/.gemini"}, {"/h/.gemini/tmp"}},
      {"claude", {"/h/.claude/projects/", "", "s3://b/p"}, {"/h/.claude/projects/"}},
      {"vscode-copilot", {"/c"}, {"/c/workspaceStorage", "/c/globalStorage"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto plan = ProviderFor(c.type, c.roots)->WatchPlan(kProviderBackground);
    ASSERT_TRUE(plan.ok());
    std::vector<std::string> got;
    for (const WatchRoot& r : plan->roots) {
      got.push_back(r.path);
      EXPECT_TRUE(r.recursive);
      EXPECT_THAT(r.include_globs, IsEmpty());
      // The key joins agent and watched path, as in "gemini:/h/.gemini/tmp", so two watch roots of
      // one agent do not share a key.
      EXPECT_EQ(r.debounce_key, std::string(c.type) + ":" + r.path);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(LegacyProviderTest, FindSource) {
  TempTree t;
  const std::string root = t.Mkdir("sessions");
  const std::string uuid = "0a1b2c3d-1111-2222-3333-444455556666";
  const std::string rollout = t.Write("sessions/2025/01/02/rollout-x-" + uuid + ".jsonl");
  // The S3 root comes first, so the search has to get past a root that is no local directory
  // before it reaches the rollout.
  auto provider = ProviderFor("codex", {"s3://b/codex", root});
  auto find = [&](FindSourceRequest r) -> std::string {
    auto got = provider->FindSource(kProviderBackground, r);
    EXPECT_TRUE(got.ok());
    return got.ok() && got->has_value() ? (*got)->display_path : "<none>";
  };
  // One request is changed step by step and each check builds on the fields set before it, so the
  // order of the steps matters.
  FindSourceRequest r;
  r.full_session_id = "codex:" + uuid;
  r.stored_file_path = t.Path("gone.jsonl");
  r.prefer_stored_source = true;
  EXPECT_EQ(find(r), t.Path("gone.jsonl"));  // trusted without a check
  r.require_fresh_source = true;
  EXPECT_EQ(find(r), rollout);  // skipped; the find function is asked
  // Comes back although a fresh source is still required: the freshness rule that turned down the
  // missing local file does not reject an S3 path.
  r.stored_file_path = "s3://b/codex/x.jsonl";
  EXPECT_EQ(find(r), "s3://b/codex/x.jsonl");
  r.stored_file_path = "";
  r.full_session_id = uuid;  // not a codex id: no search
  EXPECT_EQ(find(r), "<none>");
  // The full id still lacks the codex prefix, but a raw id given directly makes the search
  // possible again.
  r.raw_session_id = uuid;
  EXPECT_EQ(find(r), rollout);

  auto [ctx, cancel] = base::WithCancel(kProviderBackground);
  cancel();
  EXPECT_FALSE(provider->FindSource(ctx, r).ok());
}

TEST(LegacyProviderTest, Fingerprint) {
  TempTree t;
  auto provider = ProviderFor("claude", {t.root()});
  // A file that is gone is no error: the fingerprint carries its key with all facts zero, so the
  // caller can still tell which source it belongs to.
  SourceRef missing;
  missing.display_path = t.Path("p/missing.jsonl");
  missing.fingerprint_key = "fk";
  auto fp = provider->Fingerprint(kProviderBackground, missing);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(*fp, (SourceFingerprint{"fk", 0, 0, 0, 0, ""}));

  const std::string content = "{\"type\":\"user\"}\n";
  SourceRef present;
  present.display_path = t.Write("p/s.jsonl", content);
  // The helper takes whole seconds while the fingerprint counts nanoseconds, hence the factor of
  // 1000000000 in the check below.
  t.SetMtime("p/s.jsonl", 1700000000);
  fp = provider->Fingerprint(kProviderBackground, present);
  ASSERT_TRUE(fp.ok());
  // With no fingerprint key on the source, the display path serves as the key; the missing file
  // above had one, and "fk" was used.
  EXPECT_EQ(fp->key, present.display_path);
  EXPECT_EQ(fp->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(fp->mtime_ns, 1700000000LL * 1000000000LL);
  EXPECT_EQ(fp->hash, base::Sha256Hex(content));
  EXPECT_EQ(fp->inode, 0u);

  // An S3 object's facts come from discovery without any request.
  SourceRef object;
  object.fingerprint_key = "s3://b/k.jsonl";
  // The provider recognises an S3 object by this type behind opaque. Size and time are copied
  // over, and the object's own fingerprint text takes the place of a content hash.
  auto s3 = std::make_shared<S3DiscoveredSource>();
  s3->uri = object.fingerprint_key;
  s3->size = 5;
  s3->mtime_ns = 6;
  s3->fingerprint = "etag";
  object.opaque = s3;
  fp = provider->Fingerprint(kProviderBackground, object);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(*fp, (SourceFingerprint{"s3://b/k.jsonl", 5, 6, 0, 0, "etag"}));
}

TEST(LegacyProviderTest, CodexFingerprintFollowsTheThreadIndex) {
  TempTree t;
  // The index lies one level above the sessions directory, next to it. Its time of 5000 is later
  // than the rollout's 1000, so a changed index makes an untouched rollout count as changed.
  const std::string rollout = t.Write("codex/sessions/rollout-x-0a1b2c3d-1111-2222-3333-444455556666.jsonl");
  t.Write("codex/session_index.jsonl");
  t.SetMtime("codex/sessions/rollout-x-0a1b2c3d-1111-2222-3333-444455556666.jsonl", 1000);
  t.SetMtime("codex/session_index.jsonl", 5000);
  SourceRef ref;
  ref.display_path = rollout;
  auto fp = ProviderFor("codex", {t.Path("codex/sessions")})->Fingerprint(kProviderBackground, ref);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(fp->mtime_ns, 5000LL * 1000000000LL);
  // The same file through the claude provider shows that the index matters to Codex alone of the
  // two. Empty roots do no harm, since the fingerprint works from the source's own path.
  fp = ProviderFor("claude", {})->Fingerprint(kProviderBackground, ref);
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(fp->mtime_ns, 1000LL * 1000000000LL);
}

TEST(LegacyProviderTest, ParseOutcomes) {
  TempTree t;
  using claudetest::Assistant;
  using claudetest::Lines;
  using claudetest::TextBlocks;
  using claudetest::User;
  const std::string claude =
      t.Write("projects/-Users-u-app/s1.jsonl",
              Lines({User("u1", "", "hello", 1), Assistant("a1", "u1", TextBlocks("hi"), 2)}));
  SourceRef source;
  source.display_path = claude;
  source.fingerprint_key = claude;
  source.project_hint = "-Users-u-app";
  auto provider = ProviderFor("claude", {t.Path("projects")}, "configured");
  ParseRequest request;
  request.source = source;
  // Made-up facts that do not fit the real file. Finding 123, 456 and "h" in the session later
  // proves that they come from the request and were not read again from disk.
  request.fingerprint = {claude, 123, 456, 0, 0, "h"};
  auto outcome = provider->Parse(kProviderBackground, request);
  ASSERT_TRUE(outcome.ok()) << outcome.status().message();
  ASSERT_EQ(outcome->results.size(), 1u);
  EXPECT_TRUE(outcome->result_set_complete);
  EXPECT_FALSE(outcome->force_replace);
  EXPECT_EQ(outcome->skip_reason, SkipReason::kNone);
  const ParseResultOutcome& r = outcome->results[0];
  EXPECT_EQ(r.data_version, DataVersionState::kCurrent);
  EXPECT_EQ(r.result.session.machine, "configured");
  // The Claude parser turns the hint "-Users-u-app" into the project "app".
  EXPECT_EQ(r.result.session.project, "app");
  EXPECT_EQ(r.result.messages.size(), 2u);
  EXPECT_EQ(r.result.session.file.size, 123);
  EXPECT_EQ(r.result.session.file.mtime, 456);
  EXPECT_EQ(r.result.session.file.hash, "h");

  // A local copy is read instead; the index keeps naming the source.
  auto copy = std::make_shared<MaterializedFileSource>();
  // Its text differs from the original's, so the message content shows which of the two files was
  // read.
  copy->path = t.Write("copy/s1.jsonl", Lines({User("u1", "", "from the copy", 1)}));
  // The display path still names the original file. The session's path must follow this key, so a
  // temporary copy never ends up in the index.
  request.source.fingerprint_key = "s3://b/p/s1.jsonl";
  request.source.opaque = copy;
  // A machine named in the request goes before the one the provider was configured with.
  request.machine = "asked";
  outcome = provider->Parse(kProviderBackground, request);
  ASSERT_TRUE(outcome.ok()) << outcome.status().message();
  ASSERT_EQ(outcome->results.size(), 1u);
  EXPECT_EQ(outcome->results[0].result.session.file.path, "s3://b/p/s1.jsonl");
  EXPECT_EQ(outcome->results[0].result.session.machine, "asked");
  ASSERT_FALSE(outcome->results[0].result.messages.empty());
  EXPECT_EQ(outcome->results[0].result.messages[0].content, "from the copy");

  // A file with no conversation still parses to a session.
  const std::string empty = t.Write("projects/-Users-u-app/s2.jsonl", "{\"type\":\"summary\"}\n");
  // Clears the local copy and the requested machine as well; with the copy still attached, the
  // provider would read that instead of the new path.
  request = {};
  request.source.display_path = empty;
  outcome = provider->Parse(kProviderBackground, request);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->skip_reason, SkipReason::kNone);

  // Codex: a rollout without messages is skipped as "no session".
  const std::string rollout =
      t.Write("codex/rollout-x-0a1b2c3d-1111-2222-3333-444455556666.jsonl",
              codex_testing::Line(codex_testing::Ts(0), "session_meta",
                                  codex_testing::Meta("0a1b2c3d-1111-2222-3333-444455556666")) +
                  "\n");
  // Only the path changes; the request is otherwise still the cleared one from above.
  request.source.display_path = rollout;
  outcome = ProviderFor("codex", {})->Parse(kProviderBackground, request);
  ASSERT_TRUE(outcome.ok()) << outcome.status().message();
  EXPECT_EQ(outcome->skip_reason, SkipReason::kNoSession);
  EXPECT_TRUE(outcome->result_set_complete);

  // A chat document without requests holds no session.
  request.source.display_path = t.Write("positron/workspaceStorage/w/chatSessions/x.json");
  outcome = ProviderFor("positron", {t.Path("positron")})->Parse(kProviderBackground, request);
  ASSERT_TRUE(outcome.ok()) << outcome.status().message();
  EXPECT_EQ(outcome->skip_reason, SkipReason::kNoSession);
  // A file agent without any parser.
  AgentDef mystery = AgentByType("claude").first;
  // A copy of Claude's definition under a type that has no parser. The parser is chosen by type,
  // so everything else being Claude's does not help.
  mystery.type = "mystery";
  // Built straight from the definition, since the regular list has no such agent. The outcome is a
  // skip with a reason, not an error.
  outcome = newLegacyProviderFactory(mystery)->NewProvider({})->Parse(kProviderBackground, request);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->skip_reason, SkipReason::kNoParser);
}

// The single-file agents' parsers through the provider: the hint reaches
// only the parsers that take one, unchanged, and an empty file is a skip.
TEST(LegacyProviderTest, SingleFileAgentsParse) {
  TempTree t;
  // The ids show where each parser takes them from: amp uses the file name, gemini the document
  // ("g1"), and Kiro IDE joins directory and file name as "ws:k1". Amp and Copilot ignore the hint
  // "x"; Gemini stores "-Users-u-app" as it stands, where Claude would shorten it.
  const struct {
    std::string agent, rel, content, hint, id, project;  // id "" = no session
  } cases[] = {
      {"amp", "T-1.json", R"({"messages":[{"role":"user","content":"hi"}]})", "x", "amp:T-1", "amp"},
      {"amp", "T-2.json", R"({"messages":[]})", "x", "", ""},
      {"copilot", "session-state/c1.jsonl", R"({"type":"user.message","data":{"content":"hi"}})", "x",
       "copilot:c1", "unknown"},
      {"cursor", "p/agent-transcripts/t1.txt", "user:\nhi\n", "my_app", "cursor:t1", "my_app"},
      {"gemini", "tmp/p/chats/session-1.json", R"({"sessionId":"g1"})", "-Users-u-app", "gemini:g1",
       "-Users-u-app"},
      // The editors' chats: VS Code and Positron store the hint as the
      // project; Kiro IDE takes none and derives its own.
      {"vscode-copilot", "workspaceStorage/h/chatSessions/v1.json",
       R"({"requests":[{"message":{"text":"hi"}}]})", "my_app", "vscode-copilot:v1", "my_app"},
      {"positron", "workspaceStorage/h/chatSessions/p1.jsonl",
       R"({"kind":0,"v":{"sessionId":"p1","requests":[{"message":{"text":"hi"}}]}})", "-Users-u-app",
       "positron:p1", "-Users-u-app"},
      {"kiro-ide", "ws/k1.chat", R"({"chat":[{"role":"human","content":"hi"}]})", "my_app", "kiro-ide:ws:k1",
       "unknown"},
      {"kiro-ide", "workspace-sessions/w/k2.json", R"({"history":[]})", "my_app", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.rel);
    ParseRequest request;
    // Each agent gets a directory of its own, which is also its root below, so the rows cannot see
    // each other's files.
    request.source.display_path = t.Write(c.agent + "/" + c.rel, c.content);
    request.source.project_hint = c.hint;
    auto outcome = ProviderFor(c.agent, {t.Path(c.agent)})->Parse(kProviderBackground, request);
    ASSERT_TRUE(outcome.ok()) << outcome.status().message();
    // An empty id in the row expects a successful parse with no results, so the fields of the
    // first result must not be touched.
    if (c.id.empty()) {
      EXPECT_EQ(outcome->skip_reason, SkipReason::kNoSession);
      EXPECT_TRUE(outcome->results.empty());
      continue;
    }
    ASSERT_EQ(outcome->results.size(), 1u);
    EXPECT_EQ(outcome->results[0].result.session.id, c.id);
    EXPECT_EQ(outcome->results[0].result.session.project, c.project);
    EXPECT_EQ(outcome->results[0].result.session.agent, c.agent);
  }
}

TEST(LegacyProviderTest, SourcesForChangedPath) {
  TempTree t;
  const std::string s1 = t.Write("projects/p/s1.jsonl");
  auto provider = ProviderFor("claude", {t.Path("projects")});
  auto changed =
      provider->SourcesForChangedPath(kProviderBackground, {t.Path("projects/p/../p//s1.jsonl"), "", "", {}});
  ASSERT_TRUE(changed.ok());
  EXPECT_THAT(DisplayPaths(*changed), ElementsAre(s1));
  // A deleted file is named by its stored path.
  const std::string gone = t.Path("projects/p/gone.jsonl");
  // Of the stored paths, only those equal to the changed path count: the blank one and s1 are
  // passed over, and the repeated path gives one source.
  changed = provider->SourcesForChangedPath(kProviderBackground, {gone, "", "", {"", s1, gone, gone}});
  ASSERT_TRUE(changed.ok());
  EXPECT_THAT(DisplayPaths(*changed), ElementsAre(gone));
  // Without a changed path the stored paths are not used on their own.
  changed = provider->SourcesForChangedPath(kProviderBackground, {"", "", "", {gone}});
  ASSERT_TRUE(changed.ok());
  EXPECT_THAT(*changed, IsEmpty());
}

// ---- Incremental parse --------------------------------------------------------

class IncrementalTest : public ::testing::Test {
 protected:
  // Runs ParseIncremental of `type` over `path` with the current size.
  IncrementalStatus Run(std::string_view type, const std::string& path, int64_t offset, int64_t size,
                        IncrementalOutcome* outcome, base::Status* err, int64_t start_ordinal = 0,
                        std::string last_uuid = "") {
    IncrementalRequest request;
    request.source.display_path = path;
    // The size comes from the caller, not from the disk, so a test can claim that a file shrank or
    // stayed the same without touching it.
    request.fingerprint.size = size;
    // A fixed text that the outcome must hand back, so the caller can match it to the stored
    // session.
    request.session_id = "sid";
    request.offset = offset;
    request.start_ordinal = start_ordinal;
    request.last_entry_uuid = std::move(last_uuid);
    IncrementalStatus status = IncrementalStatus::kUnsupported;
    *err = ProviderFor(type, {})->ParseIncremental(kProviderBackground, request, outcome, &status);
    return status;
  }

  TempTree t_;
};

TEST_F(IncrementalTest, StatusTable) {
  const std::string file = t_.Write("x.jsonl", "{}\n");
  // The provider compares the stored offset with the reported size before reading: equal means no
  // change, and a smaller size means the stored state no longer fits and must be replaced. An
  // agent without append support, an empty path and an S3 object are unsupported.
  struct {
    std::string_view type;
    std::string path;
    int64_t offset, size;
    IncrementalStatus want;
    bool force_replace;
  } cases[] = {
      {"claude", file, 0, 0, IncrementalStatus::kNoChange, false},
      {"claude", file, 100, 50, IncrementalStatus::kNeedsFullParse, true},  // the file shrank
      {"codex", file, 3, 3, IncrementalStatus::kNoChange, false},
      {"gemini", file, 0, 3, IncrementalStatus::kUnsupported, false},
      {"claude", "", 0, 3, IncrementalStatus::kUnsupported, false},
      {"claude", "s3://b/x.jsonl", 0, 3, IncrementalStatus::kUnsupported, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.path + " " + std::to_string(c.offset) + "/" +
                 std::to_string(c.size));
    // A new outcome for each row, so that the force_replace of the shrunken file cannot carry over
    // into the next one.
    IncrementalOutcome outcome;
    base::Status err;
    EXPECT_EQ(Run(c.type, c.path, c.offset, c.size, &outcome, &err), c.want);
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(outcome.force_replace, c.force_replace);
  }
}

TEST_F(IncrementalTest, ClaudeAppendAndFallback) {
  using claudetest::Assistant;
  using claudetest::Lines;
  using claudetest::TextBlocks;
  using claudetest::User;
  claudetest::json usage = {{"input_tokens", 10}, {"output_tokens", 7}, {"cache_read_input_tokens", 5}};
  // The usage is attached to a1, which is in the head of the first file and so outside its
  // appended part; the second file below puts the same reply in the tail.
  claudetest::json reply = Assistant("a1", "u1", TextBlocks("hi"), 2, "msg_1");
  reply["message"]["usage"] = usage;
  // Head and tail are built apart and then joined, so head.size() is exactly the offset where the
  // append begins.
  const std::string head = Lines({User("u1", "", "hello", 1), reply});
  const std::string tail = Lines({User("u2", "a1", "more", 3), Assistant("a2", "u2", TextBlocks("sure"), 4)});
  const std::string path = t_.Write("p/s1.jsonl", head + tail);
  IncrementalOutcome outcome;
  base::Status err;
  const int64_t size = static_cast<int64_t>(head.size() + tail.size());
  // The head holds ordinals 0 and 1, so numbering goes on at 2, and "a1" is the entry that the
  // tail's first line names as its parent.
  ASSERT_EQ(Run("claude", path, static_cast<int64_t>(head.size()), size, &outcome, &err, 2, "a1"),
            IncrementalStatus::kAppended)
      << err.message();
  EXPECT_EQ(outcome.session_id, "sid");
  EXPECT_EQ(outcome.message_count, 2);
  EXPECT_EQ(outcome.user_message_count, 1);
  // Counted from the offset, not from the start of the file; the caller adds it to the offset to
  // get the next one.
  EXPECT_EQ(outcome.consumed_bytes, static_cast<int64_t>(tail.size()));
  ASSERT_EQ(outcome.messages.size(), 2u);
  EXPECT_EQ(outcome.messages[0].ordinal, 2);
  EXPECT_FALSE(outcome.ended_at.IsZero());

  // Token totals of the appended messages.
  const std::string path2 = t_.Write("p/s2.jsonl", Lines({User("u1", "", "hello", 1)}) + Lines({reply}));
  // The boundary now falls after the user line, so the reply with its usage is what was appended.
  const int64_t head2 = static_cast<int64_t>(Lines({User("u1", "", "hello", 1)}).size());
  ASSERT_EQ(Run("claude", path2, head2, head2 + static_cast<int64_t>(Lines({reply}).size()), &outcome, &err,
                1, "u1"),
            IncrementalStatus::kAppended)
      << err.message();
  EXPECT_TRUE(outcome.has_total_output_tokens);
  EXPECT_EQ(outcome.total_output_tokens, 7);
  EXPECT_TRUE(outcome.has_peak_context_tokens);
  // Input 10 and cache read 5 make 15; the 7 output tokens count towards the total above but not
  // towards the context.
  EXPECT_EQ(outcome.peak_context_tokens, 15);

  // An append that does not continue the stored chain: a full parse that
  // replaces what is stored, and no error.
  ASSERT_EQ(Run("claude", path, static_cast<int64_t>(head.size()), size, &outcome, &err, 2, "not-the-last"),
            IncrementalStatus::kNeedsFullParse);
  // A needed full parse is a normal answer, so the error stays empty; force_replace tells the
  // caller that adding to the stored messages is not enough.
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(outcome.force_replace);

  // A file that cannot be read: a full parse is needed and the error comes along.
  ASSERT_EQ(Run("claude", t_.Path("p/missing.jsonl"), 1, 10, &outcome, &err),
            IncrementalStatus::kNeedsFullParse);
  EXPECT_FALSE(err.ok());
  // The same outcome object held true after the call before, so the provider must have reset it. A
  // failed read gives no ground to replace what is stored.
  EXPECT_FALSE(outcome.force_replace);
}

TEST_F(IncrementalTest, CodexAppendAndFallback) {
  using codex_testing::Line;
  using codex_testing::Ts;
  const std::string uuid = "0a1b2c3d-1111-2222-3333-444455556666";
  const std::string head = Line(Ts(0), "session_meta", codex_testing::Meta(uuid)) + "\n" +
                           Line(Ts(1), "response_item", codex_testing::User("first")) + "\n";
  const std::string tail = Line(Ts(2), "response_item", codex_testing::Assistant("answer")) + "\n";
  const std::string path = t_.Write("rollout-x-" + uuid + ".jsonl", head + tail);
  IncrementalOutcome outcome;
  base::Status err;
  const int64_t offset = static_cast<int64_t>(head.size());
  // Numbering goes on at 1, because the session_meta line of the head is no message and only the
  // user line took an ordinal.
  ASSERT_EQ(Run("codex", path, offset, offset + static_cast<int64_t>(tail.size()), &outcome, &err, 1),
            IncrementalStatus::kAppended)
      << err.message();
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_EQ(outcome.messages[0].content, "answer");
  // Counts the appended part only; the user message of the head is not included again.
  EXPECT_EQ(outcome.user_message_count, 0);

  // Lifecycle events need the whole file: full parse with replacement.
  const std::string event = Line(Ts(3), "event_msg", codex_testing::Event("task_complete")) + "\n";
  const std::string path2 = t_.Write("rollout-y-" + uuid + ".jsonl", head + event);
  // The event lies in the appended bytes, so the provider finds out only by reading them: offset
  // and size look like those of an ordinary append.
  ASSERT_EQ(Run("codex", path2, offset, offset + static_cast<int64_t>(event.size()), &outcome, &err, 1),
            IncrementalStatus::kNeedsFullParse);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(outcome.force_replace);
  // Appended bytes that hold no message: consumed, nothing new.
  const std::string meta_only = Line(Ts(4), "turn_context", codex_testing::Turn("m")) + "\n";
  const std::string path3 = t_.Write("rollout-z-" + uuid + ".jsonl", head + meta_only);
  ASSERT_EQ(Run("codex", path3, offset, offset + static_cast<int64_t>(meta_only.size()), &outcome, &err, 1),
            IncrementalStatus::kAppended)
      << err.message();
  EXPECT_THAT(outcome.messages, IsEmpty());
  // The bytes must count as consumed even without a message; otherwise the offset would stand
  // still and the same line would be read again on the next call.
  EXPECT_EQ(outcome.consumed_bytes, static_cast<int64_t>(meta_only.size()));
}

}  // namespace
}  // namespace tarnwick::parser
