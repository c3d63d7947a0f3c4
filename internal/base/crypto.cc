/*
 * Hashes, authenticates and encodes byte strings, using OpenSSL for SHA-256 and HMAC and the
 * kernel for random bytes. The functions returning a hex digest end in HexEncode, whether the
 * digest came from one call, from a hasher fed piece by piece or from a file read in blocks. The
 * base64 functions share one encoder and one decoder, told apart by alphabet and padding. Raw
 * digests, MACs and decoded data are held in std::string and may contain NUL bytes.
 */
#include "internal/base/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"

namespace tarnwick::base {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet only in the last two characters, since '+' and '/' have
// meanings of their own in URLs.
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  // Without padding this is an upper bound.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the 24-bit group with zeros below. "fo"
    // gives 0x666F00, whose leading sextets 25, 38 and 60 are "Zm8", and padding adds one '='. A
    // single byte needs two characters and two '='.
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) {
      out.push_back(alphabet[(v >> 6) & 63]);
    } else if (pad) {
      out.push_back('=');
    }
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes base64: line feeds and carriage returns are
// ignored; with `pad` the text must be padded to a multiple of four, without
// it '=' is not allowed. Unused low bits of the last character are ignored.
std::optional<std::string> Decode(std::string_view text, const char* alphabet, bool pad) {
  // Maps each byte value to its sextet, with -1 for characters outside the alphabet. The index is
  // cast to unsigned char so that bytes from 0x80 up do not index below the table.
  int8_t table[256];
  for (int8_t& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);

  // Line breaks are dropped first, so that the length and padding checks below count only
  // significant characters.
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  size_t n = chars.size();
  if (pad) {
    if (n % 4 != 0) return std::nullopt;
    // At most two '=' are stripped. "Z===" therefore keeps "Z=", and the '=' left over fails the
    // table lookup below.
    size_t pads = 0;
    while (pads < 2 && pads < n && chars[n - 1 - pads] == '=') ++pads;
    n -= pads;
    if (pads > 0 && n % 4 == 1) return std::nullopt;  // "x===" and the like
  } else if (n % 4 == 1) {
    // A lone last character carries 6 bits, too few for a byte.
    return std::nullopt;
  }
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int8_t v = table[static_cast<unsigned char>(chars[i])];
    if (v < 0) return std::nullopt;  // includes a '=' out of place
    // Older bits fall off the top of acc, which does no harm: at most 12 bits are pending at any
    // time, and only those are read. For "Zg" the second character brings bits to 12, one byte
    // goes out and the 4 bits left are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Taken as unsigned char so that the shift yields 0 to 15 for high bytes too: 0xAF becomes "af".
  for (unsigned char c : data) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

// One digest context, freed with its owner.
struct Sha256Hasher::Impl {
  Impl() : ctx(EVP_MD_CTX_new()) {}
  ~Impl() { EVP_MD_CTX_free(ctx); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  EVP_MD_CTX* ctx;
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Sha256Hasher::FinishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

// Finalizing ends a digest context, so the work is done on a copy and this hasher can still be
// updated.
std::string Sha256Hasher::PeekHex() const {
  Impl copy;
  EVP_MD_CTX_copy_ex(copy.ctx, impl_->ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy.ctx, md, &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

// The constructor starts a fresh digest, which the copy then replaces with this hasher's state.
// The two share nothing afterwards.
std::unique_ptr<Sha256Hasher> Sha256Hasher::Clone() const {
  auto out = std::make_unique<Sha256Hasher>();
  EVP_MD_CTX_copy_ex(out->impl_->ctx, impl_->ctx);
  return out;
}

Result<std::string> Sha256FileHex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Wrapf(ErrnoStatus(errno), "open {}", path);
  // Closes the descriptor on every return below, while the loop goes on using the plain fd.
  base::UniqueFd fd_owner(fd);
  Sha256Hasher hasher;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any data was read, so the read is simply repeated.
      if (errno == EINTR) continue;
      Status err = Wrapf(ErrnoStatus(errno), "read {}", path);
      return err;
    }
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return hasher.FinishHex();
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so the comparison is skipped.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Read from the kernel's generator, which the crypto library seeds its own
// from: the library's takes milliseconds to set up on first use, a cost
// every open of the index paid for its one key.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // getrandom may return fewer bytes than asked for, so the loop fills the rest from where it
    // stopped. With n of 0 it is not called at all.
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::Wrap(ErrnoStatus(errno), "reading random bytes");
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

std::string Base64Encode(std::string_view data) { return Encode(data, kStdAlphabet, true); }
std::string Base64UrlEncode(std::string_view data) { return Encode(data, kUrlAlphabet, false); }
std::string Base64UrlPaddedEncode(std::string_view data) { return Encode(data, kUrlAlphabet, true); }

std::optional<std::string> Base64Decode(std::string_view text) { return Decode(text, kStdAlphabet, true); }
std::optional<std::string> Base64UrlDecode(std::string_view text) {
  return Decode(text, kUrlAlphabet, false);
}

}  // namespace tarnwick::base
