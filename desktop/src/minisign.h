// Minisign signatures of update installers: the public key as the build
// carries it (Base64 of the key file's two lines) and the check of a
// signature file against a file's bytes.
#ifndef TARNWICK_DESKTOP_SRC_MINISIGN_H_
#define TARNWICK_DESKTOP_SRC_MINISIGN_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::desktop {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// `text` is the Base64 form of a public-key file ("untrusted comment: ..."
// and the Base64 of "Ed", the key id and the key), or that file itself.
base::Result<MinisignKey> ParseMinisignKey(std::string_view text);

// Checks `signature_file` (its four lines) over `data`: a prehashed ("ED")
// signature by `key` (same key id) and the global signature over the
// signature and its trusted comment. Returns the trusted comment.
base::Result<std::string> VerifyMinisign(const MinisignKey& key, std::string_view signature_file,
                                         std::string_view data);

// The same over the BLAKE2b-512 digest of the file's bytes (computed while
// they were downloaded).
base::Result<std::string> VerifyMinisignDigest(const MinisignKey& key, std::string_view signature_file,
                                               const std::array<uint8_t, 64>& digest);

// Base64 (standard alphabet, padded) decoded; refuses anything else.
base::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_MINISIGN_H_
