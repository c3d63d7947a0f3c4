/*
 * Checks the canonical JSON text and the request digest built on it. The first test compares
 * rewritten payloads byte for byte, the second pins two full digests, and the third changes one
 * request in small ways and asks whether its fingerprint moves. Together they separate differences
 * of spelling, which must not matter, from differences of content, which must.
 */
#include "internal/runs/fingerprint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::runs {
namespace {

TEST(FingerprintTest, CanonicalPayloads) {
  struct Case {
    const char* name;
    std::string payload;
    std::string want;
  };
  // Byte order puts "B" (0x42) before "a" (0x61), "aa" between "a" and "b", and the two-byte é
  // (0xC3 0xA9) last.
  const std::vector<Case> cases = {
      {"keys sorted by bytes", R"({"b":1,"a":2,"B":3,"é":4,"aa":5})",
       "{\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\xC3\xA9\":4}"},
      {"white space dropped", " {\n\t\"a\" : [ 1 , 2 ] , \"b\" : { } }\r\n", R"({"a":[1,2],"b":{}})"},
      {"numbers as written", R"([1,1.0,1e3,-0,1E+2,0.10])", R"([1,1.0,1e3,-0,1E+2,0.10])"},
      {"last duplicate wins", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"escapes normalised", R"(["\u0041\/\u00e9","<>&","\u003c","\n\u0007"])",
       "[\"A/\xC3\xA9\",\"\\u003c\\u003e\\u0026\",\"\\u003c\",\"\\n\\u0007\"]"},
      {"nested objects sorted too", R"({"z":{"y":1,"x":[{"b":0,"a":0}]}})",
       R"({"z":{"x":[{"a":0,"b":0}],"y":1}})"},
      {"scalars", R"("text")", R"("text")"},
      {"literals", R"([true,false,null])", R"([true,false,null])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CanonicalJSON(c.payload);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(CanonicalJSON("{").status().message(), "run: decoding params payload: invalid JSON");
}

// Fixed digests catch changes that comparisons between two fresh fingerprints would miss, such as
// a reordered key that shifts both sides alike.
TEST(FingerprintTest, KnownDigests) {
  // Digests computed with sha256sum over the hand-written documents.
  Params empty{.kind = "chat", .backend = "cloud"};
  auto got = RequestFingerprint(empty);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "c96a52a6b3ebc35c5591eee54b70125ddd99c835dd06e108187f582117d0f682");

  Params full{.kind = "chat",
              .backend = "cloud",
              .skill_slug = "s",
              .title = "T",
              .project = "p",
              .agent_session_ref = "S",
              .payload = "{ \"b\": 1, \"a\": [1.0, \"x<y\\u0026\"] }"};
  got = RequestFingerprint(full);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "48c92d6e5db1ce372a791a9715546472db4e64a98cf7e9559a3649622cfaf115");
}

TEST(FingerprintTest, SameAndDifferentRequests) {
  Params base{.kind = "chat", .backend = "cloud", .title = "t", .payload = R"({"message":"hi","n":1})"};
  auto fp = [](Params p) {
    auto r = RequestFingerprint(p);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : std::string();
  };
  const std::string want = fp(base);
  // fp returns an empty text on failure, so the length check keeps a failed baseline from matching
  // other failures.
  EXPECT_EQ(want.size(), 64u);
  struct Case {
    const char* name;
    std::function<void(Params&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"spacing and key order", [](Params& p) { p.payload = "{ \"n\" : 1 ,\n \"message\" : \"hi\" }"; },
       true},
      {"escaped letters", [](Params& p) { p.payload = R"({"message":"\u0068\u0069","n":1})"; }, true},
      {"1.0 for 1", [](Params& p) { p.payload = R"({"message":"hi","n":1.0})"; }, false},
      {"another title", [](Params& p) { p.title = "u"; }, false},
      {"title moved to project",
       [](Params& p) {
         // The value "t" only changes its field. The fingerprint still differs because each value
         // is hashed under its key.
         p.title = "";
         p.project = "t";
       },
       false},
      {"no payload", [](Params& p) { p.payload = ""; }, false},
      {"payload null", [](Params& p) { p.payload = "null"; }, false},
      {"session", [](Params& p) { p.agent_session_ref = "S"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = base;
    c.change(p);
    EXPECT_EQ(fp(p) == want, c.same);
  }
}

}  // namespace
}  // namespace tarnwick::runs
