/*
 * Parses minisign public keys and checks signature files against a file's content; a refusal comes
 * back as an error that names the reason. Whole data is first hashed to a 64-byte digest and
 * passed on to the digest check, so both entry points follow one set of rules. That check runs
 * through layout, format mark and key id before the two signature checks, first over the digest,
 * then over the trusted comment. The comment is returned only when both hold.
 */
#include "desktop/src/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace tarnwick::desktop {

namespace {

constexpr size_t kSignatureBytes = 64;

// The lines of a small text file, without their line ends ("\r\n" too).
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line feed adds no empty line:
  // "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool SodiumReady() {
  // The static makes initialisation run once; sodium_init gives 1 when the library was already set
  // up, hence >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

base::Result<std::string> DecodeBase64(std::string_view text) {
  // Four characters carry three bytes, and the extra three cover the division's remainder: 56
  // characters get room for 45 bytes, of which 42 are used.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // `end` is where decoding stopped; comparing it with the end of the text refuses a valid start
  // followed by other characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return base::Errorf("invalid base64");
  }
  out.resize(len);
  return out;
}

base::Result<MinisignKey> ParseMinisignKey(std::string_view text) {
  std::string file(text);
  if (file.rfind("untrusted comment:", 0) != 0) {
    base::Result<std::string> decoded = DecodeBase64(text);
    if (!decoded.ok()) return base::Errorf("public key: {}", decoded.status().message());
    file = std::move(decoded).value();
  }
  std::vector<std::string_view> lines = Lines(file);
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0)
    return base::Errorf("public key: not a minisign public key");
  base::Result<std::string> raw = DecodeBase64(lines[1]);
  // 42 bytes are the 2-byte mark, the 8-byte key id and the 32-byte key, which fixes the copy
  // offsets 2 and 10 below.
  if (!raw.ok() || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return base::Errorf("public key: not an Ed25519 minisign key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

base::Result<std::string> VerifyMinisign(const MinisignKey& key, std::string_view signature_file,
                                         std::string_view data) {
  if (!SodiumReady()) return base::Errorf("signature: the crypto library cannot start");
  std::array<uint8_t, 64> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), nullptr, 0);
  return VerifyMinisignDigest(key, signature_file, digest);
}

base::Result<std::string> VerifyMinisignDigest(const MinisignKey& key, std::string_view signature_file,
                                               const std::array<uint8_t, 64>& digest) {
  if (!SodiumReady()) return base::Errorf("signature: the crypto library cannot start");
  std::vector<std::string_view> lines = Lines(signature_file);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind("trusted comment: ", 0) != 0) {
    return base::Errorf("signature: not a minisign signature");
  }
  base::Result<std::string> sig = DecodeBase64(lines[1]);
  if (!sig.ok() || sig->size() != 2 + 8 + kSignatureBytes) return base::Errorf("signature: malformed");
  // "Ed" marks a signature over the file's bytes themselves, which cannot be checked here because
  // only their digest is known.
  if (sig->compare(0, 2, "ED") != 0)
    return base::Errorf("signature: only prehashed (ED) signatures are accepted");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return base::Errorf("signature: made by another key");
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  if (crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.public_key.data()) != 0)
    return base::Errorf("signature: does not match the file");

  const std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  base::Result<std::string> global = DecodeBase64(lines[3]);
  if (!global.ok() || global->size() != kSignatureBytes)
    return base::Errorf("signature: malformed global signature");
  // The global signature covers the 64 raw signature bytes, without mark and key id, followed by
  // the comment text without its "trusted comment: " prefix.
  std::string signed_part(reinterpret_cast<const char*>(signature), kSignatureBytes);
  signed_part.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.public_key.data()) != 0) {
    return base::Errorf("signature: the trusted comment is not signed");
  }
  return std::string(trusted);
}

}  // namespace tarnwick::desktop
