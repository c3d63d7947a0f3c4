#include "internal/secretscan/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/secretscan/engine.h"

namespace tarnwick::secretscan {

Scanner::Scanner(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
Scanner::~Scanner() = default;

base::Result<std::unique_ptr<Scanner>> NewScanner() {
  base::Result<std::unique_ptr<Engine>> engine = Engine::Build(DefaultRules());
  if (!engine.ok()) return base::Status::Wrap(engine.status(), "building secret detector");
  return std::unique_ptr<Scanner>(new Scanner(std::move(engine).value()));
}

std::optional<ScanHit> Scanner::ScanBytes(std::string_view data) const {
  if (engine_ == nullptr) return std::nullopt;
  return engine_->Detect(data);
}

std::optional<ScanHit> ScanBytes(const Scanner* scanner, std::string_view data) {
  if (scanner == nullptr) return std::nullopt;
  return scanner->ScanBytes(data);
}

namespace {

// The line breaks in `s`, found by memchr: a byte-by-byte count costs the
// stream several instructions for every byte it lets go.
int64_t countLineBreaks(std::string_view s) {
  int64_t n = 0;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end &&
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
    ++n;
    ++p;
  }
  return n;
}

}  // namespace

struct ScanStream::State {
  // The unscanned tail of the text, with the context the rules need before
  // it; buffer[0] is at offset `base` of the whole text.
  std::string buffer;
  size_t base = 0;
  // Offset of the next keyword position to try.
  size_t next = 0;
  int64_t lines_before = 0;
  std::optional<Engine::Best> best;
};

ScanStream::ScanStream(const Scanner* scanner) : state_(std::make_unique<State>()) {
  if (scanner != nullptr) engine_ = scanner->engine_.get();
  if (engine_ == nullptr) decided_ = true;
}
ScanStream::~ScanStream() = default;

void ScanStream::Write(std::string_view piece) {
  if (decided_) return;
  state_->buffer.append(piece);
  // Scan once a good stretch has gathered beyond the context a keyword
  // needs, so that small writes do not move the kept bytes each time.
  if (state_->buffer.size() >= engine_->ContextBefore() + engine_->ContextAfter() + (256u << 10)) scan(false);
}

void ScanStream::scan(bool final) {
  State& st = *state_;
  const size_t end = st.base + st.buffer.size();
  const size_t limit = final ? end : (end > engine_->ContextAfter() ? end - engine_->ContextAfter() : 0);
  if (limit > st.next) {
    decided_ =
        engine_->ScanRange(st.buffer, st.next - st.base, limit - st.base, st.base, st.lines_before, &st.best);
    st.next = limit;
  }
  if (decided_) {
    st.buffer.clear();
    return;
  }
  const size_t keep_from = st.next > engine_->ContextBefore() ? st.next - engine_->ContextBefore() : 0;
  if (keep_from > st.base) {
    const size_t drop = keep_from - st.base;
    st.lines_before += countLineBreaks(std::string_view(st.buffer).substr(0, drop));
    st.buffer.erase(0, drop);
    st.base = keep_from;
  }
}

std::optional<ScanHit> ScanStream::Finish() {
  if (engine_ == nullptr) return std::nullopt;
  if (!decided_) scan(true);
  decided_ = true;
  if (!state_->best) return std::nullopt;
  return state_->best->hit;
}

base::Result<std::optional<ScanHit>> Scanner::ScanFile(const std::string& path) const {
  auto fail = [&](int err) { return base::Status::Wrap(base::ErrnoStatus(err), "reading " + path); };
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Read, never mapped: a mapped file that shrinks under the scan ends the
  // process (SIGBUS) when the scan reaches the lost pages.
  ScanStream scan(this);
  std::string buf(1u << 20, '\0');
  while (!scan.Decided()) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    scan.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return scan.Finish();
}

const Scanner* SharedScanner() {
  static const Scanner* shared = [] {
    base::Result<std::unique_ptr<Scanner>> built = NewScanner();
    if (!built.ok()) {
      base::Logf("secret scanner unavailable: {}", built.status().message());
      return static_cast<Scanner*>(nullptr);
    }
    return std::move(built).value().release();
  }();
  return shared;
}

namespace {

// Replaces every occurrence of `what` (not empty); false when there was none.
bool ReplaceEvery(std::string* text, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text->find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(*text, from, at - from);
    out.append(with);
  }
  if (from == 0) return false;
  out.append(*text, from, std::string::npos);
  *text = std::move(out);
  return true;
}

}  // namespace

Masked MaskSecrets(const Scanner* scanner, std::string text, std::string_view mask) {
  constexpr int kMaxMasked = 20;
  Masked out;
  auto note = [&](const std::string& rule) {
    if (std::find(out.rule_ids.begin(), out.rule_ids.end(), rule) == out.rule_ids.end())
      out.rule_ids.push_back(rule);
  };
  for (int i = 0; i <= kMaxMasked; ++i) {
    std::optional<ScanHit> hit = ScanBytes(scanner, text);
    if (!hit) {
      out.text = std::move(text);
      return out;
    }
    note(hit->rule_id);
    const std::string& secret = hit->secret.empty() ? hit->match : hit->secret;
    if (i == kMaxMasked || secret.empty() || !ReplaceEvery(&text, secret, mask)) break;
  }
  // Too many credentials, or one that cannot be cut out: nothing of the
  // text is shown.
  out.text = std::string(mask);
  return out;
}

std::string Redacted(std::string_view match) {
  const size_t keep = match.size() > 8 ? 4 : 0;
  std::string out(match.substr(0, keep));
  out.append(std::min<size_t>(match.size() - keep, 8), '*');
  return out;
}

}  // namespace tarnwick::secretscan
