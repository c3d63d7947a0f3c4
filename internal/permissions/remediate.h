// Removal of picked findings of a permission scan from the settings files:
// allow rules dropped, bypass switches removed or turned off,
// credential-bearing environment entries deleted, blanket approval of
// project MCP servers switched off.
//
// A file is edited only while its bytes are those that were scanned (else
// "conflict"). Its old bytes go first to a backup beside it
// (<path>.<YYYYMMDDTHHMMSSZ>.bak, then .1, .2, ...) with the file's own
// permission bits; the new content is written to a temporary file in the
// same directory and renamed over the file, with the same permission bits.
// A settings file that is a symbolic link (a dotfiles repository) is written
// through: the link stays and its target is replaced, through a temporary
// file beside the target; the backup stays beside the settings path, out of
// the repository, since it holds what was removed.
//
// Holds no lock: works on the caller's copy of the scan.
#ifndef TARNWICK_INTERNAL_PERMISSIONS_REMEDIATE_H_
#define TARNWICK_INTERNAL_PERMISSIONS_REMEDIATE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/permissions/json_tree.h"
#include "internal/permissions/scan.h"
#include "internal/timeutil/time.h"

namespace tarnwick::base {
class JsonWriter;
}  // namespace tarnwick::base

namespace tarnwick::permissions {

inline constexpr std::string_view kStatusUpdated = "updated";
inline constexpr std::string_view kStatusUnchanged = "unchanged";
inline constexpr std::string_view kStatusConflict = "conflict";
inline constexpr std::string_view kStatusError = "error";

// Wrapped with ": <id>" for an unknown or non-remediable finding id;
// compare with Status::Is.
extern const base::Status kErrInvalidFinding;

struct RemediationFileResult {
  std::string source_id;
  std::string path;
  std::string status;
  int64_t removed = 0;
  std::string backup_path;  // omitted when empty
  std::string error;        // omitted when empty
};

struct RemediationResponse {
  std::string scan_id;
  int64_t changed_files = 0;
  int64_t removed_findings = 0;
  std::vector<RemediationFileResult> results;  // in the scan's source order
  bool HasConflict() const;
};

// Applies the picked findings of `scan`. The only error is
// kErrInvalidFinding (before any file is read); per-file problems are in
// the results.
base::Result<RemediationResponse> Remediate(const std::vector<std::string>& finding_ids, timeutil::Time now,
                                            const ScanResult& scan);

void WriteRemediationResponse(base::JsonWriter& w, const RemediationResponse& resp);

// The steps, for tests.
namespace internal {
// Edits a parsed settings document; returns the number of entries removed
// or switched off.
int64_t ApplyRemediation(const std::string& path, Json& doc, const std::vector<std::string>& picked);
// Writes the backup and returns its path. Gives up after 1,000 names.
base::Result<std::string> WriteBackup(const std::string& path, std::string_view old_bytes, mode_t perm,
                                      timeutil::Time now);
// Temporary file beside `path`, then a rename over it.
base::Status AtomicWrite(const std::string& path, std::string_view bytes, mode_t perm);
}  // namespace internal

}  // namespace tarnwick::permissions

#endif  // TARNWICK_INTERNAL_PERMISSIONS_REMEDIATE_H_
