// Signatures made by the real minisign, checked by the updater's verifier.
#include "desktop/src/minisign.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "desktop/src/update_test_util.h"
#include "internal/testutil/prereq.h"

namespace tarnwick::desktop {
namespace {

// Each test gets its own fixture object and so its own directory, which lets several tests name
// their key "k" without meeting each other's files.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override { TW_REQUIRE_PREREQ(testkit::HaveMinisign(), "minisign is not installed"); }
  testutil::TempDir dir_{"desktop-minisign"};
};

TEST_F(MinisignTest, KeyTextAsTheBuildCarriesIt) {
  testkit::SigningKey key = testkit::SigningKey::Make(dir_, "k");
  // The key file as the format fixes it: a comment line that names the key
  // id, then the Base64 of "Ed", the 8-byte key id and the 32-byte key (56
  // characters). The comment prints the id as a hexadecimal number, without
  // its leading zeros, so its length is not fixed.
  const std::string file = testutil::ReadFile(key.public_file);
  const size_t nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos) << file;
  ASSERT_TRUE(file.ends_with('\n')) << file;
  const std::string comment = file.substr(0, nl);
  // The length leaves out the first line with its line feed and the final line feed: for a
  // 56-character key line the file has nl + 58 bytes, and nl + 58 - nl - 2 is 56.
  const std::string key_line = file.substr(nl + 1, file.size() - nl - 2);
  EXPECT_EQ(key_line.find('\n'), std::string::npos) << file;
  // 42 bytes are 14 groups of three, so the Base64 is 14 * 4 = 56 characters and needs no padding.
  EXPECT_EQ(key_line.size(), 56u);
  base::Result<std::string> raw = DecodeBase64(key_line);
  ASSERT_TRUE(raw.ok()) << raw.status().message();
  ASSERT_EQ(raw->size(), 42u);
  EXPECT_EQ(raw->substr(0, 2), "Ed");
  // The id in the comment is the key line's, read as a little-endian number.
  uint64_t id = 0;
  // Byte 7 goes in first and ends up highest, as little-endian order asks. The cast to uint8_t
  // keeps a byte of 0x80 or more from being sign-extended over the bits already gathered.
  for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<uint8_t>((*raw)[2 + i]);
  EXPECT_EQ(comment, fmt::format("untrusted comment: minisign public key {:X}", id));
  // The build carries the file as Base64.
  base::Result<std::string> carried = DecodeBase64(key.PublicKeyText());
  ASSERT_TRUE(carried.ok()) << carried.status().message();
  EXPECT_EQ(*carried, file);
  // Both accepted forms, the Base64 of the file and the file itself, must give the same key; the
  // fields are then compared with the raw bytes at offsets 2 and 10.
  base::Result<MinisignKey> from_text = ParseMinisignKey(key.PublicKeyText());
  ASSERT_TRUE(from_text.ok()) << from_text.status().message();
  base::Result<MinisignKey> from_file = ParseMinisignKey(testutil::ReadFile(key.public_file));
  ASSERT_TRUE(from_file.ok()) << from_file.status().message();
  EXPECT_EQ(from_text->public_key, from_file->public_key);
  EXPECT_EQ(from_text->key_id, from_file->key_id);
  EXPECT_EQ(std::string(from_file->key_id.begin(), from_file->key_id.end()), raw->substr(2, 8));
  EXPECT_EQ(std::string(from_file->public_key.begin(), from_file->public_key.end()), raw->substr(10, 32));

  // Text without the comment prefix is taken as Base64 first, so "not base64!" already fails at
  // decoding, on its space.
  for (const char* bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKeHl6Cg=="}) {
    EXPECT_FALSE(ParseMinisignKey(bad).ok()) << bad;
  }
}

// One good signature is checked first, then each case changes one thing about it, so a refusal can
// be put down to that change. The wanted message shows which step of the verifier refused.
TEST_F(MinisignTest, VerifiesAndRefuses) {
  testkit::SigningKey key = testkit::SigningKey::Make(dir_, "k");
  testkit::SigningKey other = testkit::SigningKey::Make(dir_, "other");
  // The 22 bytes of text are followed by a long run of 'x', so the byte flipped below at index
  // 5000 lies in that run and turns from 'x' into 'y'.
  const std::string data = "the installer's bytes\n" + std::string(100000, 'x');
  const std::string file = dir_.Write("installer.tar.gz", data);
  const std::string trusted = "timestamp:1\tfile:installer.tar.gz\tversion:0.9.4";
  const std::string sig = key.Sign(file, trusted);
  base::Result<MinisignKey> k = ParseMinisignKey(key.PublicKeyText());
  ASSERT_TRUE(k.ok());

  base::Result<std::string> good = VerifyMinisign(*k, sig, data);
  ASSERT_TRUE(good.ok()) << good.status().message();
  EXPECT_EQ(*good, trusted);

  // The signature lines: 0 untrusted comment, 1 signature, 2 trusted comment, 3 global signature.
  auto line = [&](int n) {
    // Gives the start of line n and its length without the line feed, by skipping n line feeds.
    // The positions come from `sig` but also fit its copies, since each copy is edited only once.
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = sig.find('\n', start) + 1;
    return std::make_pair(start, sig.find('\n', start) - start);
  };
  std::string edited_comment = sig;
  {
    auto [at, len] = line(2);
    // The signature over the file stays intact, so the check gets as far as the global signature,
    // which covers the comment and must fail.
    edited_comment.replace(at, len, "trusted comment: timestamp:1\tfile:installer.tar.gz\tversion:9.9.9");
  }
  std::string flipped_signature = sig;
  {
    auto [at, len] = line(1);
    // 74 bytes make 100 characters ending in one '='. Index 95 closes the last full group of four,
    // so either letter leaves valid Base64, and the change falls in byte 71, inside the signature
    // and behind the mark and key id.
    char& c = flipped_signature[at + len - 5];
    c = c == 'A' ? 'B' : 'A';
  }
  std::string flipped_data = data;
  flipped_data[5000] ^= 1;
  base::Result<MinisignKey> wrong_key = ParseMinisignKey(other.PublicKeyText());
  ASSERT_TRUE(wrong_key.ok());
  // Signs the same bytes with the same comment, so the key is what sets this signature apart from
  // the good one.
  const std::string other_sig = other.Sign(dir_.Write("again.tar.gz", data), trusted);

  struct Case {
    const char* name;
    const MinisignKey* key;
    std::string sig;
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"a flipped byte of the file", &*k, sig, flipped_data, "does not match the file"},
      {"a flipped byte of the signature", &*k, flipped_signature, data, "signature"},
      {"another key's signature", &*k, other_sig, data, "made by another key"},
      {"checked with another key", &*wrong_key, sig, data, "made by another key"},
      {"an edited trusted comment", &*k, edited_comment, data, "trusted comment is not signed"},
      {"no signature", &*k, "", data, "not a minisign signature"},
      {"cut short", &*k, sig.substr(0, line(2).first), data, "not a minisign signature"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = VerifyMinisign(*c.key, c.sig, c.data);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.status().message(), ::testing::HasSubstr(c.want)) << c.name;
  }
}

// With -l minisign signs the file directly and marks the signature "Ed". The verifier must refuse
// it by its mark, although key and data are the right ones.
TEST_F(MinisignTest, LegacySignaturesAreRefused) {
  testkit::SigningKey key = testkit::SigningKey::Make(dir_, "k");
  const std::string file = dir_.Write("f", "data");
  const std::string sig = file + ".minisig";
  ASSERT_TRUE(
      testkit::RunQuiet({TARNWICK_MINISIGN, "-S", "-l", "-s", key.secret_file, "-m", file, "-x", sig}));
  base::Result<MinisignKey> k = ParseMinisignKey(key.PublicKeyText());
  ASSERT_TRUE(k.ok());
  // The literal equals what was written to the file, so the refusal cannot come from differing
  // content.
  base::Result<std::string> got = VerifyMinisign(*k, testutil::ReadFile(sig), "data");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.status().message(), ::testing::HasSubstr("prehashed"));
}

}  // namespace
}  // namespace tarnwick::desktop
