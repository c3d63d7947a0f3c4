#include "internal/secretscan/scanner.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd.h"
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

// A read-only private mapping of a whole file, unmapped on destruction.
class Mapping {
 public:
  Mapping(void* p, size_t n) : p_(p), n_(n) {}
  ~Mapping() {
    if (p_ != MAP_FAILED && p_ != nullptr) ::munmap(p_, n_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::string_view view() const { return {static_cast<const char*>(p_), n_}; }

 private:
  void* p_;
  size_t n_;
};

}  // namespace

base::Result<std::optional<ScanHit>> Scanner::ScanFile(const std::string& path) const {
  auto fail = [&](int err) { return base::Status::Wrap(base::ErrnoStatus(err), "reading " + path); };
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (S_ISREG(st.st_mode)) {
    if (st.st_size == 0) return ScanBytes(std::string_view());
    const auto size = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return fail(errno);
    Mapping map(p, size);
    ::madvise(p, size, MADV_SEQUENTIAL);
    return ScanBytes(map.view());
  }
  // A pipe or device: read it through.
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return ScanBytes(data);
}

std::string Redacted(std::string_view match) {
  const size_t keep = match.size() > 8 ? 4 : 0;
  std::string out(match.substr(0, keep));
  out.append(std::min<size_t>(match.size() - keep, 8), '*');
  return out;
}

}  // namespace tarnwick::secretscan
