/*
 * Checks hashing, HMAC, random bytes and base64 against fixed vectors and against each other. The
 * one-shot SHA-256 is pinned to known digests first and then serves as the reference for the
 * incremental hasher and the file hash. The base64 tests run tables of cases through both
 * alphabets, one for round trips and one for malformed or mismatched text.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/oserror.h"

namespace tarnwick::base {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  EXPECT_EQ(HexEncode(Sha256("abc")), Sha256Hex("abc"));

  // Incremental hashing over uneven pieces gives the one-shot digest.
  std::string data;
  // 31 is odd, so the low byte runs through all 256 values before repeating, NUL and high bytes
  // included.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31));
  Sha256Hasher h;
  // Steps of 1, 4, 13, 40 and so on, kept below 9974, so that pieces start and end at uneven
  // places within the hash's 64-byte blocks. substr shortens the last piece to what is left.
  for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 3 % 9973 + 1) {
    h.Update(std::string_view(data).substr(pos, step));
  }
  EXPECT_EQ(h.FinishHex(), Sha256Hex(data));

  // A peek at a prefix does not disturb the hash of the whole.
  Sha256Hasher whole;
  whole.Update(std::string_view(data).substr(0, 777));
  EXPECT_EQ(whole.PeekHex(), Sha256Hex(data.substr(0, 777)));
  whole.Update(std::string_view(data).substr(777));
  EXPECT_EQ(whole.FinishHex(), Sha256Hex(data));
  // A hasher that was never updated has the digest of empty input.
  EXPECT_EQ(Sha256Hasher().PeekHex(), Sha256Hex(""));

  // A clone goes on from where the original was, independently.
  Sha256Hasher first;
  first.Update("ab");
  std::unique_ptr<Sha256Hasher> second = first.Clone();
  // The original and the clone take different bytes from here, so any shared state would spoil at
  // least one digest.
  first.Update("c");
  second->Update("x");
  EXPECT_EQ(first.FinishHex(), Sha256Hex("abc"));
  EXPECT_EQ(second->FinishHex(), Sha256Hex("abx"));
}

TEST(CryptoTest, Sha256File) {
  // The process id keeps test processes running at the same time from using the same file.
  auto path = std::filesystem::temp_directory_path() / ("tw-crypto-" + std::to_string(getpid()));
  // Larger than the 64 KiB read buffer, so the digest must be carried across at least four reads.
  std::string data(200000, 'q');
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(path, std::ios::binary) << data;
  auto got = Sha256FileHex(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Sha256Hex(data));
  // The file was removed above, so the open fails, and the cause must still be recognizable under
  // the added "open <path>" text.
  auto missing = Sha256FileHex(path.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.status()));
}

TEST(CryptoTest, HmacSha256) {
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Covers the empty key, for which HmacSha256 substitutes a pointer of its own.
  EXPECT_EQ(HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokeN"));
  // A common prefix is not enough when the lengths differ.
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(CryptoTest, RandomBytes) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two equal draws of 32 bytes are too improbable to make this check flaky.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
}

TEST(CryptoTest, Base64RoundTrips) {
  // The inputs cover every remainder modulo three. The bytes FB FF give the sextets 62, 63 and 60,
  // and the first two are exactly where the alphabets differ.
  struct {
    std::string in, std, url, url_padded;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg=="},
      {"fo", "Zm8=", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8", "-_8="},
      {std::string("\x00\x10\x83", 3), "ABCD", "ABCD", "ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64UrlEncode(c.in), c.url);
    EXPECT_EQ(Base64UrlPaddedEncode(c.in), c.url_padded);
    EXPECT_EQ(Base64Decode(c.std), c.in);
    EXPECT_EQ(Base64UrlDecode(c.url), c.in);
  }
}

TEST(CryptoTest, Base64RejectsMalformed) {
  // Each text goes through both decoders, and nullopt means rejection. "Zg" fails the padded
  // decoder because its length is not a multiple of four, while "Zg==" fails the unpadded one
  // because '=' is not in its alphabet.
  struct {
    std::string in;
    std::optional<std::string> std_want, url_want;
  } cases[] = {
      {"Zg", std::nullopt, "f"},  // padding required / not allowed
      {"Zg==", "f", std::nullopt},
      {"Zg=", std::nullopt, std::nullopt},
      {"Z===", std::nullopt, std::nullopt},
      {"====", std::nullopt, std::nullopt},
      {"Z", std::nullopt, std::nullopt},
      {"Zm9v!A==", std::nullopt, std::nullopt},
      {"Zg==Zg==", std::nullopt, std::nullopt},  // data after padding
      {"+/8=", "\xFB\xFF", std::nullopt},        // wrong alphabet for URL
      {"-_8", std::nullopt, "\xFB\xFF"},
      {"Zm9v\r\nYmFy", "foobar", "foobar"},  // line breaks are ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Decode(c.in), c.std_want);
    EXPECT_EQ(Base64UrlDecode(c.in), c.url_want);
  }
}

}  // namespace
}  // namespace tarnwick::base
