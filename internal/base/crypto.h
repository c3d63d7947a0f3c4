// Hashing, MACs, random bytes and encodings over OpenSSL. Safe from any thread.
#ifndef TARNWICK_INTERNAL_BASE_CRYPTO_H_
#define TARNWICK_INTERNAL_BASE_CRYPTO_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::base {

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);
// Raw 32-byte SHA-256.
std::string Sha256(std::string_view data);
// Lower-case hex SHA-256 of a file's contents.
Result<std::string> Sha256FileHex(const std::string& path);

// Incremental SHA-256 (hash while reading). Not thread-safe.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  // Lower-case hex digest; the hasher must not be updated afterwards.
  std::string FinishHex();
  // The lower-case hex digest of the bytes so far; the hasher goes on.
  std::string PeekHex() const;
  // A hasher that has seen the same bytes as this one.
  std::unique_ptr<Sha256Hasher> Clone() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raw 32-byte HMAC-SHA-256.
std::string HmacSha256(std::string_view key, std::string_view data);
// Constant-time comparison (length differences return false without early exit on content).
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// n bytes from the system's cryptographic generator.
Result<std::string> RandomBytes(size_t n);

std::string HexEncode(std::string_view data);
std::string Base64Encode(std::string_view data);          // standard, padded
std::string Base64UrlEncode(std::string_view data);       // URL-safe, unpadded
std::string Base64UrlPaddedEncode(std::string_view data);  // URL-safe, padded
// nullopt on malformed input.
std::optional<std::string> Base64Decode(std::string_view text);
std::optional<std::string> Base64UrlDecode(std::string_view text);  // unpadded

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_CRYPTO_H_
