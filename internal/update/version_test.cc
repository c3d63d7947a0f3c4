/*
 * Pins down the text rules of the updater with tables of inputs and expected results: version
 * parsing and ranking, size formatting, checksum lookup and the placing of archive entries. No
 * network or archive is involved. The version tables cover each step alone and then isNewer, which
 * joins them, so a failure there with the others passing points to the comparison.
 */
#include <gtest/gtest.h>

#include "internal/update/update.h"

namespace tarnwick::update {
namespace {

TEST(VersionRulesTest, BaseVersionsAndDevelopmentBuilds) {
  struct {
    const char* v;
    const char* base;
    bool dev;
  } cases[] = {
      {"0.9.3-rc1", "0.9.3", false}, {"v0.9.3", "0.9.3", false},   {"1.2", "1.2", false},
      {"dev", "", true},             {"7", "", true},              {"", "", true},
      {"0.9.3-3-gabc1234", "0.9.3", true}, {"v0.9.3-3-gabc1234-dirty", "0.9.3", true},
      {"0.10.0-rc1", "0.10.0", false}, {"V1.2.3", "", true},  // only a lower-case v is dropped
      {"vv1.2", "", false},  // the check drops one v before the base rule drops another
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(extractBaseSemver(c.v), c.base);
    EXPECT_EQ(IsDevBuildVersion(c.v), c.dev);
  }
}

// The same text goes to both functions to show what each one looks at. The first splits at dots
// alone, so "v0.9.3-3-gabc12" starts with "v0", which becomes "v.0", while "0-rc1" starts with a
// digit and stays whole. normalizeSemver hands over just the part after the first dash, so "rc1"
// without a dash is not split.
TEST(VersionRulesTest, PrereleaseNormalisation) {
  struct {
    const char* in;
    const char* ids;        // normalizePrereleaseIdentifiers
    const char* semver;     // normalizeSemver of the same text
  } cases[] = {
      {"rc1", "rc.1", "vrc1"},
      {"beta12", "beta.12", "vbeta12"},
      {"rc01", "rc01", "vrc01"},
      {"1.rc.2", "1.rc.2", "v1.rc.2"},
      {"0.10.0-rc1", "0.10.0-rc1", "v0.10.0-rc.1"},
      {"v0.9.3-3-gabc12", "v.0.9.3-3-gabc12", "v0.9.3"},
      {"0.10.0-rc10.beta2", "0.10.0-rc10.beta.2", "v0.10.0-rc.10.beta.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizePrereleaseIdentifiers(c.in), c.ids);
    EXPECT_EQ(normalizeSemver(c.in), c.semver);
  }
}

// The rc10 and rc9 row depends on normalisation: as plain text "rc10" sorts below "rc9", but as
// "rc.10" and "rc.9" the numbers decide. "01.2.3" passes the base version check and is then
// refused by Parse, so it ranks below "0.1.0".
TEST(VersionRulesTest, IsNewerFollowsSemverPrecedence) {
  struct {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"0.10.0", "0.9.3", true},
      {"0.9.3", "0.10.0", false},
      {"0.10.0", "0.10.0-rc.2", true},
      {"0.10.0-rc.10", "0.10.0-rc.9", true},
      {"0.10.0-rc10", "0.10.0-rc9", true},
      {"0.10.0-rc10", "0.10.0", false},
      {"v0.9.3", "0.9.3", false},
      {"0.9.3", "0.9.3", false},
      {"v1.0.0", "0.9.9", true},
      {"1.2.3.4", "0.0.1", false},
      {"0.0.1", "1.2.3.4", true},  // an invalid text ranks below every valid one
      {"dev", "0.1.0", false},
      {"0.1.0", "dev", false},
      {"1.2", "1.1.9", true},
      {"1.2", "1.2.0", false},
      {"1.2.3-alpha", "1.2.3-1", true},  // alphanumeric identifiers above numeric
      {"1.2.3-rc.1.1", "1.2.3-rc.1", true},
      {"1.2.3+build5", "1.2.3+build4", false},
      {"01.2.3", "0.1.0", false},  // leading zero: not valid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(isNewer(c.a, c.b), c.newer);
  }
}

// 1048575 shows that the unit is picked before rounding: one byte short of a megabyte stays in KB
// and prints as 1024.0.
TEST(FormatSizeTest, BinaryUnits) {
  struct {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},         {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {10485760, "10.0 MB"}, {3LL << 30, "3.0 GB"}, {-5, "-5 B"},
      {1LL << 62, "4.0 EB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatSize(c.n), c.text);
  }
}

TEST(ExtractChecksumTest, FindsTheLineOfTheAsset) {
  const std::string hash(64, 'a');
  const std::string upper(64, 'B');
  // A fixed name and not AssetNameFor, so the table is the same on each platform.
  const std::string asset = "tarnwick_1.0.0_linux_amd64.tar.gz";
  struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain", hash + "  " + asset + "\n", hash},
      {"star mark and capitals", upper + " *" + asset + "\r\n", std::string(64, 'b')},
      {"longer name does not count", hash + "  " + asset + ".sig\n", ""},
      {"other assets first", std::string(64, 'c') + "  other.zip\n" + hash + "  " + asset, hash},
      {"hash inside a longer field", "sha256:" + hash + "  " + asset + " extra", hash},
      {"short hash", "abc  " + asset, ""},
      {"notes prose", "Checksums:\n\n" + hash + " " + asset + "\n", hash},
      {"case of the name matters", hash + "  TARNWICK_1.0.0_linux_amd64.tar.gz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractChecksum(c.text, asset), c.want);
  }
}

// Dot segments and doubled or trailing slashes are resolved before joining. The rule is stricter
// than escape alone requires: "..config" is refused although it is an ordinary file name, and a
// drive letter counts as absolute on non-Windows builds too.
TEST(SanitizePathTest, KeepsEntriesInsideTheDestination) {
  struct {
    const char* name;
    const char* want;  // path or error text
    bool ok;
  } cases[] = {
      {"tarnwick", "/dest/tarnwick", true},
      {"./docs/../README", "/dest/README", true},
      {"a//b/", "/dest/a/b", true},
      {"/etc/passwd", "absolute path not allowed", false},
      {"C:/Windows/evil", "absolute path not allowed", false},
      {"../escape", "path traversal not allowed", false},
      {"a/../../escape", "path traversal not allowed", false},
      {"..config", "path traversal not allowed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sanitizePath("/dest", c.name);
    // Has to be an ASSERT, because the next line reads the value or the error according to c.ok.
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.status().message(), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::update
