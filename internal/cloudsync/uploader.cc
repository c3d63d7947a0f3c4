/*
 * Takes one file found by the walk through a fixed path: confine, open, hash and scan, then
 * presign, put and commit. A secret ends the path before any request is made. Each attempt reads
 * the same open descriptor again and checks the bytes against the hash of the scanned content, so
 * what is committed is what was scanned. Outcomes go to the manifest and, if there is one, to the
 * Status, while a cancelled pass records neither a failure nor a block.
 */
#include "internal/cloudsync/uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/regular_file.h"
#include "internal/secretscan/scanner.h"

namespace tarnwick::cloudsync {

namespace {

// Files are read in pieces of 256 KiB, so the read buffer does not grow with the file.
constexpr size_t kReadPiece = 256u << 10;

// Not a kErrServerUnavailable, so UploadOne does not retry it: the row fails with this message.
const base::Status kErrFileChanged = base::NewSentinel("file changed while it was sent");

struct ReadOutcome {
  std::string sha256;
  int64_t size = 0;
  int64_t mtime_nanos = 0;
  std::optional<secretscan::ScanHit> hit;
};

// Reads at an explicit offset and leaves the descriptor's own position alone, which lets every
// attempt start again at 0. An interrupted call is repeated; 0 means end of file, and a result
// shorter than len is normal.
base::Result<size_t> readSome(int fd, char* buf, size_t len, off_t at) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoStatus(errno);
    return static_cast<size_t>(n);
  }
}

// One pass over the open file: its hash, size and first secret.
base::Result<ReadOutcome> readAndScan(int fd, const secretscan::Scanner* scanner) {
  ReadOutcome out;
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::ErrnoStatus(errno);
  // Checked on the open descriptor, so it holds for the very file that is read below.
  if (!S_ISREG(st.st_mode)) return base::ErrnoStatus(EINVAL);
  out.mtime_nanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  base::Sha256Hasher h;
  secretscan::ScanStream scan(scanner);
  std::string buf(kReadPiece, '\0');
  for (;;) {
    // The bytes counted so far are also the next offset. The loop ends at a read of 0 and not at
    // the size from fstat, so size and hash describe the bytes really read.
    TW_ASSIGN_OR_RETURN(size_t n, readSome(fd, buf.data(), buf.size(), static_cast<off_t>(out.size)));
    if (n == 0) break;
    const std::string_view piece(buf.data(), n);
    h.Update(piece);
    scan.Write(piece);
    out.size += static_cast<int64_t>(n);
  }
  out.sha256 = h.FinishHex();
  out.hit = scan.Finish();
  return out;
}

// The file's bytes for one upload, checked against the hash of the read
// that preceded it.
struct SendState {
  // Borrowed: UploadOne's UniqueFd owns and closes it, so the body must not be read after
  // UploadOne returns.
  int fd = -1;
  int64_t size = 0;
  std::string sha256;
  int64_t sent = 0;
  std::unique_ptr<base::Sha256Hasher> hasher = std::make_unique<base::Sha256Hasher>();
  // Set when the bytes no longer match, so UploadOne can name that cause whatever error PutObject
  // returns.
  bool changed = false;
};

Body fileBody(std::shared_ptr<SendState> s) {
  Body b;
  b.size = s->size;
  b.read = [s](char* buf, size_t len) -> base::Result<size_t> {
    // Never reads past the announced size: with 600 bytes and a buffer of 256 the reads want 256,
    // 256 and 88. Bytes appended to the file since the scan are not sent.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), s->size - s->sent));
    size_t n = 0;
    if (want > 0) {
      TW_ASSIGN_OR_RETURN(n, readSome(s->fd, buf, want, static_cast<off_t>(s->sent)));
    }
    s->hasher->Update(std::string_view(buf, n));
    s->sent += static_cast<int64_t>(n);
    const bool short_read = want > 0 && n == 0;
    // The hash is compared before the last piece is handed over, so changed content never makes a
    // complete body. A read of 0 with bytes still due means the file was cut short. PeekHex leaves
    // the hasher usable, as a further call at the end compares again.
    if (short_read || (s->sent == s->size && s->hasher->PeekHex() != s->sha256)) {
      s->changed = true;
      return kErrFileChanged;
    }
    return n;
  };
  return b;
}

}  // namespace

base::Status CtxWait(const base::Context& ctx, std::chrono::milliseconds d) {
  // A wait of zero or less succeeds at once, without looking at the context.
  if (d.count() <= 0) return base::Status();
  if (ctx.WaitFor(d)) return ctx.Err();
  return base::Status();
}

Uploader::Uploader(Manifest* manifest, const secretscan::Scanner* scanner, SyncClient* client, Status* status,
                   ConfineFunc confine)
    : manifest_(manifest),
      scanner_(scanner),
      client_(client),
      status_(status),
      confine_(std::move(confine)) {}

// A manifest error is only logged, and the result still says blocked. An OK err, as for a found
// secret, leaves the last error alone; any other err replaces it.
UploadResult Uploader::blockRow(const base::Context& ctx, const Candidate& c, const std::string& sha,
                                std::string_view rule, int64_t line, base::Status err) const {
  if (base::Status st = manifest_->MarkBlocked(ctx, c.path, sha, std::string(rule), line); !st.ok()) {
    base::Logf("cloudsync: mark blocked: {}", st.message());
  }
  if (status_ != nullptr) {
    status_->RecordBlocked(c.agent_type, c.path, std::string(rule), line);
    if (!err.ok()) status_->SetLastError(err.message());
  }
  UploadResult r;
  r.blocked = true;
  r.rule = std::string(rule);
  r.rule_line = line;
  r.err = std::move(err);
  return r;
}

// Leaves both uploaded and blocked false, so err alone tells the caller of the failure.
UploadResult Uploader::failRow(const base::Context& ctx, const Candidate& c, const std::string& sha,
                               base::Status err) const {
  if (base::Status st = manifest_->MarkFailed(ctx, c.path, sha, err.message()); !st.ok()) {
    base::Logf("cloudsync: mark failed: {}", st.message());
  }
  if (status_ != nullptr) status_->RecordFailed(c.agent_type, c.path, err.message());
  UploadResult r;
  r.err = std::move(err);
  return r;
}

UploadResult Uploader::UploadOne(const base::Context& ctx, const Candidate& c) const {
  UploadResult cancelled;
  if (ctx.Done()) {
    cancelled.err = ctx.Err();
    return cancelled;
  }
  // Open what the walk saw, never a link put in its place since.
  std::string real = c.path;
  if (confine_) {
    base::Result<std::string> r = confine_(c);
    if (!r.ok()) {
      const base::Status err = base::Wrapf(r.status(), "read file");
      if (base::IsNotExist(r.status())) {
        return blockRow(ctx, c, c.sha256, kReasonFileVanished, 0, err);
      }
      // Outside the agent's directories now (a link put in its place, or
      // directories changed since the walk): not sent, tried again later.
      return failRow(ctx, c, c.sha256, err);
    }
    // Only the opening uses the confined path; the manifest and the events keep c.path.
    real = *r;
  }
  // Opened as the parsers open a session file: a FIFO or a device put in
  // its place never stalls the upload.
  base::UniqueFd fd = base::OpenRegularFd(real, {.no_follow = true});
  if (!fd.valid()) {
    // Saved first, because later calls may overwrite errno.
    const int e = errno;
    const base::Status err = base::Wrapf(base::ErrnoStatus(e), "read file");
    if (e == ENOENT) return blockRow(ctx, c, c.sha256, kReasonFileVanished, 0, err);
    return failRow(ctx, c, c.sha256, err);
  }
  base::Result<ReadOutcome> read = readAndScan(fd.get(), scanner_);
  if (!read.ok()) return failRow(ctx, c, c.sha256, base::Wrapf(read.status(), "read file"));
  const ReadOutcome& got = *read;
  if (got.sha256 != c.sha256 || got.size != c.size) {
    // The file changed since the walk: what is decided here is about the
    // content read, so its row is brought up to it first.
    Entry e;
    e.file_path = c.path;
    e.sha256 = got.sha256;
    e.size = got.size;
    e.mtime_nanos = got.mtime_nanos;
    e.agent_type = c.agent_type;
    e.session_id = c.session_id;
    e.bucket_key = c.bucket_key;
    // A failed upsert is logged and the upload goes on, unless the pass was cancelled meanwhile.
    if (base::Status st = manifest_->Upsert(ctx, e); !st.ok()) {
      base::Logf("cloudsync: manifest upsert: {}", st.message());
      if (ctx.Done()) {
        cancelled.err = ctx.Err();
        return cancelled;
      }
    }
  }
  // Carries the hash of the content just read, not the walk's, so the block applies to what was
  // scanned.
  if (got.hit) return blockRow(ctx, c, got.sha256, got.hit->rule_id, got.hit->line, base::Status());

  // Values of zero or less fall back to 3 attempts and 500 ms. With these the waits are 500 ms and
  // 1 s, and none follows the third attempt.
  const int attempts = max_attempts > 0 ? max_attempts : 3;
  std::chrono::milliseconds backoff =
      initial_backoff.count() > 0 ? initial_backoff : std::chrono::milliseconds(500);
  const WaitFunc& waiter = wait ? wait : WaitFunc(CtxWait);
  base::Status last;
  for (int i = 1; i <= attempts; ++i) {
    if (ctx.Done()) {
      cancelled.err = ctx.Err();
      return cancelled;
    }
    // New for each attempt, since the count of sent bytes and the running hash must start from
    // nothing.
    auto send = std::make_shared<SendState>();
    send->fd = fd.get();
    send->size = got.size;
    send->sha256 = got.sha256;
    // One whole attempt, so a retry also asks for a new presigned request. Commit needs the tag
    // that the put returned, and the prefix on an error names the step that failed.
    base::Result<std::string> etag = [&]() -> base::Result<std::string> {
      PresignRequest pr{c.bucket_key,           got.sha256,   got.size,
                        "application/x-ndjson", c.agent_type, c.session_id};
      base::Result<PresignResponse> presign = client_->RequestPresign(ctx, pr);
      if (!presign.ok()) return base::Wrapf(presign.status(), "presign");
      base::Result<std::string> tag = client_->PutObject(ctx, *presign, fileBody(send));
      if (!tag.ok()) {
        if (send->changed) return base::Wrapf(kErrFileChanged, "put");
        return base::Wrapf(tag.status(), "put");
      }
      CommitRequest cr{c.bucket_key, got.sha256, got.size, *tag, c.agent_type, c.session_id};
      base::Result<CommitResponse> commit = client_->Commit(ctx, cr);
      if (!commit.ok()) return base::Wrapf(commit.status(), "commit");
      return tag;
    }();
    if (etag.ok()) {
      // The service has already accepted the commit, so a manifest error is logged and the file
      // still counts as uploaded.
      if (base::Status st = manifest_->MarkUploaded(ctx, c.path, got.sha256, *etag); !st.ok()) {
        base::Logf("cloudsync: mark uploaded: {}", st.message());
      }
      if (status_ != nullptr) status_->RecordUploaded(c.agent_type, c.path, c.bucket_key);
      UploadResult r;
      r.uploaded = true;
      r.etag = *etag;
      return r;
    }
    last = etag.status();
    // Only an unavailable server is worth another attempt; other errors go straight to the sorting
    // below.
    if (!last.Is(kErrServerUnavailable) || ctx.Done()) break;
    if (i == attempts) break;
    // A wait that ends early counts as cancellation, so the row is not marked failed.
    if (base::Status st = waiter(ctx, backoff); !st.ok()) {
      cancelled.err = st;
      return cancelled;
    }
    backoff *= 2;
  }
  if (ctx.Done()) {
    // The pass was cancelled under the request: the row stays as it was.
    cancelled.err = last;
    return cancelled;
  }
  // A refused token or refused access may pass later (a renewed sign-in, a
  // fresh presigned address): the row fails and waits; only a request the
  // service calls malformed blocks this content.
  if (last.Is(kErrUnauthorized)) {
    UploadResult r = failRow(ctx, c, got.sha256, last);
    r.auth_refused = true;
    return r;
  }
  if (last.Is(kErrForbidden) || last.Is(kErrAccessRefused)) return failRow(ctx, c, got.sha256, last);
  if (last.Is(kErrBadRequest)) return blockRow(ctx, c, got.sha256, kReasonServerRejected, 0, last);
  // Reached, among others, by a file that changed while it was sent and by a server still
  // unavailable after the last attempt.
  return failRow(ctx, c, got.sha256, last);
}

}  // namespace tarnwick::cloudsync
