/*
 * Checks the policy text, the filling of the placeholder and the embedded page against the source
 * tree. The first two tests use fixed input and compare exact text; the third recomputes the
 * script hash from index.html, which must therefore be readable when the test runs. The last calls
 * the real random source repeatedly.
 */
#include "desktop/src/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "internal/base/crypto.h"
#include "internal/testutil/paths.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string SourcePage() { return testutil::ReadFile(testutil::SourceDir() + "/desktop/ui/index.html"); }

// The whole string is compared, so reordering directives or changing a space fails here too.
TEST(PolicyTest, NineDirectivesWithoutOutsideOrigins) {
  EXPECT_EQ(BasePolicy(),
            "default-src 'self' http://127.0.0.1:* http://localhost:*; "
            "script-src 'self' http://127.0.0.1:* http://localhost:*; "
            "connect-src 'self' http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*; "
            "img-src 'self' data: http://127.0.0.1:* http://localhost:*; "
            "style-src 'self' 'unsafe-inline' http://127.0.0.1:* http://localhost:*; "
            "font-src 'self' data: http://127.0.0.1:* http://localhost:*; "
            "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
}

TEST(PolicyTest, ServedPageCarriesHashAndNonce) {
  // SHA-256("abc") in Base64, from the standard's test vectors.
  const std::string hash = "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='";
  const ServedPage served =
      ServePage("<style nonce=\"__TARNWICK_STYLE_NONCE__\"></style><script>abc</script>", hash, "bm9uY2U=");
  EXPECT_EQ(served.body, "<style nonce=\"bm9uY2U=\"></style><script>abc</script>");
  // The "; " on both sides shows that the hash ends its own directive and has not spilled into the
  // next one.
  EXPECT_THAT(served.policy,
              HasSubstr("; script-src 'self' http://127.0.0.1:* http://localhost:* " + hash + "; "));
  EXPECT_THAT(served.policy,
              HasSubstr("; style-src 'self' 'unsafe-inline' http://127.0.0.1:* http://localhost:* "
                        "'nonce-bm9uY2U='; "));
  // AddSource() must leave default-src alone; an added source would follow the local origins as a
  // space and a quote.
  EXPECT_THAT(served.policy, Not(HasSubstr("default-src 'self' http://127.0.0.1:* http://localhost:* '")));
}

TEST(PolicyTest, EmbeddedPageAndItsScriptHash) {
  const std::string page = SourcePage();
  // An empty read would leave nothing to compare or search.
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(LoadingPage(), page) << "the program serves the page of the source tree, byte for byte";
  const size_t open = page.find("<script>");
  const size_t close = page.find("</script>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(page.find("<script", open + 1), std::string::npos) << "one inline script";
  // "<script>" is 8 characters long, so the script starts at open + 8. The hash covers each byte
  // between the tags, white space and line ends included.
  const std::string script = page.substr(open + 8, close - open - 8);
  const std::string want = "'sha256-" + base::Base64Encode(base::Sha256(script)) + "'";
  // 8 characters for the opening quote and "sha256-", 44 for 32 bytes in Base64, 1 for the closing
  // quote.
  EXPECT_EQ(want.size(), 53u);
  EXPECT_EQ(LoadingPageScriptHash(), want);
}

TEST(PolicyTest, EveryServingDrawsAFreshNonce) {
  std::set<std::string> nonces;
  for (int i = 0; i < 20; ++i) {
    base::Result<ServedPage> served = ServeLoadingPage();
    ASSERT_TRUE(served.ok()) << served.status().message();
    EXPECT_THAT(served->body, HasSubstr("<style nonce=\"" + served->nonce + "\">"));
    EXPECT_THAT(served->body, Not(HasSubstr(std::string(kStyleNoncePlaceholder))));
    EXPECT_THAT(served->policy, HasSubstr("'nonce-" + served->nonce + "'"));
    EXPECT_THAT(served->policy, HasSubstr(LoadingPageScriptHash()));
    // 128 bits at 6 per character need 22 characters; padding brings the 16 bytes to 24.
    EXPECT_GE(served->nonce.size(), 22u) << "at least 128 random bits";
    nonces.insert(served->nonce);
  }
  // A set drops duplicates, so a single repeated nonce would leave fewer than 20.
  EXPECT_EQ(nonces.size(), 20u);
}

}  // namespace
}  // namespace tarnwick::desktop
