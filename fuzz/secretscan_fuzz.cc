// The secret scanner over arbitrary text (seeded with private keys that
// ssh-keygen and openssl wrote, in the forms sessions hold them): a scan
// never crashes; the text read in pieces, cut where the input's first two
// bytes say, gives the finding of the whole text; and a masked text holds
// no finding any more.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/secretscan/scanner.h"

namespace {

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool SameHit(const std::optional<tarnwick::secretscan::ScanHit>& a,
             const std::optional<tarnwick::secretscan::ScanHit>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a ||
         (a->rule_id == b->rule_id && a->line == b->line && a->match == b->match && a->secret == b->secret);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnwick;
  static const secretscan::Scanner* scanner = secretscan::SharedScanner();
  if (scanner == nullptr) Fail("scanner", "cannot be built");
  if (size < 2) return 0;
  // The first two bytes give the size of the pieces (1 to 65,536 bytes).
  const size_t piece = (static_cast<size_t>(bytes[0]) << 8 | bytes[1]) + 1;
  const std::string_view text(reinterpret_cast<const char*>(bytes) + 2, size - 2);

  const std::optional<secretscan::ScanHit> whole = scanner->ScanBytes(text);
  secretscan::ScanStream stream(scanner);
  for (size_t off = 0; off < text.size() && !stream.Decided(); off += piece)
    stream.Write(text.substr(off, piece));
  if (!SameHit(whole, stream.Finish())) Fail("pieces of the text give another finding", text.substr(0, 200));

  const secretscan::Masked masked = secretscan::MaskSecrets(scanner, std::string(text), "<REDACTED>");
  if (whole.has_value() == masked.rule_ids.empty())
    Fail("masking and scanning disagree", text.substr(0, 200));
  if (std::optional<secretscan::ScanHit> left = scanner->ScanBytes(masked.text)) {
    Fail("the masked text still holds a finding", left->rule_id);
  }
  return 0;
}
