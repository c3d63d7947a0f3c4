// One queued file of a pass from start to end: read it once (hash and
// secret scan together), refuse to send it when it holds a credential, run
// presign, upload and commit (again only while the hosted service is
// unavailable), and record the outcome in the manifest and the status.
//
// The hash and size sent are those of the bytes read, not of the walk: a
// file that changed since is first recorded as its new content, and the
// outcome lands on that row. The upload streams the file and checks, as it
// sends, that the bytes are still the ones hashed; a file that changes
// under the upload fails and is tried again later.
//
// Outcomes: uploaded; blocked (a credential, a file that no longer exists,
// or a request the hosted service rejects as malformed) until the content
// changes; failed (anything that may pass later: a refused token or access,
// a file that now lies outside its agent's directories) with the
// manifest's growing wait before the next try.
#ifndef TARNWICK_INTERNAL_CLOUDSYNC_UPLOADER_H_
#define TARNWICK_INTERNAL_CLOUDSYNC_UPLOADER_H_

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/cloudsync/client.h"
#include "internal/cloudsync/manifest.h"
#include "internal/cloudsync/status.h"
#include "internal/cloudsync/walker.h"

namespace tarnwick::secretscan {
class Scanner;
}

namespace tarnwick::cloudsync {

inline constexpr std::string_view kReasonFileVanished = "file-vanished";
inline constexpr std::string_view kReasonServerRejected = "server-rejected";

struct UploadResult {
  bool uploaded = false;
  bool blocked = false;
  std::string rule;
  int64_t rule_line = 0;
  std::string etag;
  base::Status err;
  // The hosted service refused the account's token (after a renewal): the
  // pass should stop sending.
  bool auth_refused = false;
};

class Uploader {
 public:
  // The real path to open for a candidate, or why it may not be opened
  // (ENOENT when it is gone). Absent: the candidate's path as it is.
  using ConfineFunc = std::function<base::Result<std::string>(const Candidate&)>;
  using WaitFunc = std::function<base::Status(const base::Context&, std::chrono::milliseconds)>;

  // `scanner` and `status` may be null (no scan, no events); the others
  // must outlive the uploader.
  Uploader(Manifest* manifest, const secretscan::Scanner* scanner, SyncClient* client, Status* status,
           ConfineFunc confine = nullptr);

  UploadResult UploadOne(const base::Context& ctx, const Candidate& c) const;

  int max_attempts = 3;
  std::chrono::milliseconds initial_backoff{500};
  WaitFunc wait;  // absent: CtxWait

 private:
  UploadResult blockRow(const base::Context& ctx, const Candidate& c, const std::string& sha,
                        std::string_view rule, int64_t line, base::Status err) const;
  UploadResult failRow(const base::Context& ctx, const Candidate& c, const std::string& sha,
                       base::Status err) const;

  Manifest* manifest_;
  const secretscan::Scanner* scanner_;
  SyncClient* client_;
  Status* status_;
  ConfineFunc confine_;
};

// Waits `d` or until ctx is done (its error).
base::Status CtxWait(const base::Context& ctx, std::chrono::milliseconds d);

}  // namespace tarnwick::cloudsync

#endif  // TARNWICK_INTERNAL_CLOUDSYNC_UPLOADER_H_
