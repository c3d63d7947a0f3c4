// Secrets never reach the shared schema: every free text pushed (messages,
// tool input and output, result events, session titles) is scanned, and each
// finding is replaced by "<REDACTED>" before it leaves the machine. Lengths
// and counts stay the local ones, so a session that was pushed redacted
// compares equal the next time and is not pushed again.
#include <atomic>

#include "internal/base/log.h"
#include "internal/postgres/sync.h"
#include "internal/secretscan/scanner.h"

namespace tarnwick::postgres {
namespace {

constexpr int kMaxRedactions = 20;
constexpr std::string_view kRedacted = "<REDACTED>";

std::atomic<int64_t> g_redacted{0};

const base::Result<std::unique_ptr<secretscan::Scanner>>& SharedScanner() {
  static const auto* scanner =
      new base::Result<std::unique_ptr<secretscan::Scanner>>(secretscan::NewScanner());
  return *scanner;
}

void ReplaceAll(std::string* text, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text->find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(*text, from, at - from);
    out.append(with);
  }
  if (from == 0) return;
  out.append(*text, from, std::string::npos);
  *text = std::move(out);
}

}  // namespace

base::Status PushScannerStatus() {
  const auto& scanner = SharedScanner();
  if (!scanner.ok()) return base::Status::Wrap(scanner.status(), "secret scanner");
  return base::Status::OK();
}

std::string RedactSecrets(const secretscan::Scanner& scanner, std::string text, int64_t* found) {
  for (int i = 0; i < kMaxRedactions; ++i) {
    std::optional<secretscan::ScanHit> hit = scanner.ScanString(text);
    if (!hit.has_value() || hit->match.empty()) return text;
    ReplaceAll(&text, hit->match, kRedacted);
    ++*found;
  }
  // Still finding after that many: nothing of the text goes out.
  std::optional<secretscan::ScanHit> hit = scanner.ScanString(text);
  if (hit.has_value() && !hit->match.empty()) {
    ++*found;
    return std::string(kRedacted);
  }
  return text;
}

std::string SanitizeAndRedactPG(std::string_view s) {
  std::string clean = SanitizePG(s);
  const auto& scanner = SharedScanner();
  if (!scanner.ok() || clean.empty()) return clean;  // Sync::New refuses to push without a scanner
  int64_t found = 0;
  clean = RedactSecrets(**scanner, std::move(clean), &found);
  if (found > 0) g_redacted.fetch_add(found, std::memory_order_relaxed);
  return clean;
}

int64_t RedactedSoFar() { return g_redacted.load(std::memory_order_relaxed); }

}  // namespace tarnwick::postgres
