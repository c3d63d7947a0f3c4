/*
 * Edits scanned settings files so that the picked findings are gone. Remediate checks the picked
 * ids against the scan, groups them by source and hands each group to RemediateSource. That
 * function reads the file once, compares its hash with the scanned one, lets ApplyRemediation edit
 * the parsed tree, and then calls WriteBackup before AtomicWrite. No text is searched for: each
 * candidate entry gets its FindingID computed again and is edited if that id was picked. The
 * permission paths and rule strings built here must therefore match those the scan builds.
 */
#include "internal/permissions/remediate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/json_writer.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/permissions/file_io.h"
#include "internal/timeutil/zone.h"

namespace tarnwick::permissions {

const base::Status kErrInvalidFinding =
    base::NewSentinel(base::Status::Code::kInvalidArgument, "invalid remediation finding");

// Looks for conflicts alone; a file that ended in an error does not count.
bool RemediationResponse::HasConflict() const {
  for (const RemediationFileResult& r : results) {
    if (r.status == kStatusConflict) return true;
  }
  return false;
}

namespace internal {

namespace {

// Highest numeric suffix WriteBackup tries, which keeps its search from running without end.
constexpr int kMaxBackupNames = 1000;

// Recomputes the id the scan would give this entry. An entry that has since changed gets another
// id and is left alone.
bool Picked(const std::set<std::string>& picked, std::string_view path, std::string_view permission_path,
            std::string_view rule) {
  return picked.count(FindingID(path, permission_path, rule)) > 0;
}

// Sets a `true` flag to false when its finding is picked.
int64_t SwitchOff(Json& obj, std::string_view key, const std::set<std::string>& picked, std::string_view path,
                  std::string_view permission_path) {
  // The rule text is the word "true" because the scan records these flags under that text. A flag
  // that is absent, false or not a boolean yields no edit and counts as 0.
  Json* flag = obj.Find(key);
  if (flag == nullptr || !flag->IsTrue() || !Picked(picked, path, permission_path, "true")) return 0;
  *flag = Json::Bool(false);
  return 1;
}

// Deletes a non-empty string key when its finding is picked.
int64_t DropMode(Json& obj, std::string_view key, const std::set<std::string>& picked, std::string_view path,
                 std::string_view permission_path) {
  // The id is built from the mode exactly as written, with its case and spaces, since the scan
  // hashes the same raw text. The key is erased instead of being set to another mode.
  const Json* mode = obj.Find(key);
  if (mode == nullptr || !mode->IsString() || mode->text().empty() ||
      !Picked(picked, path, permission_path, mode->text())) {
    return 0;
  }
  obj.Erase(key);
  return 1;
}

// The real path of a link's final target; `path` itself for anything else.
base::Result<std::string> WriteTarget(const std::string& path) {
  // Uses lstat because stat would report on the target and hide the link. AtomicWrite needs the
  // real path, as a rename onto a link would replace the link itself and leave its target
  // unedited.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Status::Wrap(base::ErrnoStatus(errno), "lstat " + path);
  if (!S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return base::Status::Wrap(base::ErrnoStatus(errno), "resolving " + path);
  }
  return std::string(buf);
}

base::Status WriteAll(int fd, std::string_view bytes) {
  // write may accept only part of the bytes, so the view is advanced by what was taken and the
  // rest is tried again. A call interrupted by a signal is repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoStatus(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::OK();
}

// Writes `bytes` to a new file at `path` (never an existing one) with exactly
// the permission bits `perm`; removes it again on failure.
base::Status WriteNewFile(const std::string& path, std::string_view bytes, mode_t perm) {
  // O_EXCL makes an existing name fail with EEXIST, which both callers take as a cue to try
  // another name. The file starts with owner bits at most, so group and others cannot open it
  // while it is being filled.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm & 0600));
  if (!fd.valid()) return base::Status::Wrap(base::ErrnoStatus(errno), "open " + path);
  base::Status st = WriteAll(fd.get(), bytes);
  // The final bits are set by fchmod because the mode given to open is reduced by the umask. With
  // perm 0640 the file is created as 0600 and becomes 0640 here.
  if (st.ok() && ::fchmod(fd.get(), perm & 0777) != 0) st = base::ErrnoStatus(errno);
  // The data has to reach the disk before AtomicWrite renames the file, or a crash could leave the
  // new name with missing content.
  if (st.ok() && ::fsync(fd.get()) != 0) st = base::ErrnoStatus(errno);
  if (st.ok()) {
    // A failed close is treated as a failed write, so the file is removed below.
    if (int err = fd.Close(); err != 0) st = base::ErrnoStatus(err);
  }
  if (!st.ok()) {
    fd.reset();
    ::unlink(path.c_str());
    return base::Status::Wrap(st, "write " + path);
  }
  return base::Status::OK();
}

std::string BackupStamp(timeutil::Time now) {
  // Offset 0 gives UTC, which the trailing Z states: 2025-03-04 05:06:07 becomes 20250304T050607Z.
  timeutil::CivilTime c = timeutil::CivilAt(now, 0);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

}  // namespace

// Works on the tree in memory and touches no file; `path` serves only to compute ids. Each section
// is skipped when it is absent or has another type.
int64_t ApplyRemediation(const std::string& path, Json& doc, const std::vector<std::string>& picked_ids) {
  std::set<std::string> picked(picked_ids.begin(), picked_ids.end());
  int64_t removed = 0;
  if (Json* perms = doc.Find("permissions"); perms != nullptr && perms->IsObject()) {
    if (Json* allow = perms->Find("allow"); allow != nullptr && allow->IsArray()) {
      std::vector<Json> kept;
      // Counts string entries only, in step with the scan. In [7, "Bash(rm -rf /x)", "Read"] the
      // rm rule is allow[0] and Read is allow[1], while 7 is kept without taking a number.
      int n = 0;
      for (Json& entry : allow->items()) {
        if (entry.IsString() &&
            Picked(picked, path, "$.permissions.allow[" + std::to_string(n++) + "]", entry.text())) {
          ++removed;
          continue;
        }
        kept.push_back(std::move(entry));
      }
      // Put back even when nothing is left, so an emptied list stays in the file as [].
      allow->items() = std::move(kept);
    }
    removed += DropMode(*perms, "defaultMode", picked, path, "$.permissions.defaultMode");
    removed += SwitchOff(*perms, "skipDangerousModePermissionPrompt", picked, path,
                         "$.permissions.skipDangerousModePermissionPrompt");
  }
  removed += DropMode(doc, "permissionMode", picked, path, "$.permissionMode");
  removed += SwitchOff(doc, "skipDangerousModePermissionPrompt", picked, path,
                       "$.skipDangerousModePermissionPrompt");
  if (Json* env = doc.Find("env"); env != nullptr && env->IsObject()) {
    for (const std::string& key : env->SortedKeys()) {
      // The rule is the variable's name and not its value, as in the scan.
      if (env->Find(key)->IsString() && Picked(picked, path, "$.env." + key, key)) {
        env->Erase(key);
        ++removed;
      }
    }
  }
  removed += SwitchOff(doc, "enableAllProjectMcpServers", picked, path, "$.enableAllProjectMcpServers");
  return removed;
}

base::Result<std::string> WriteBackup(const std::string& path, std::string_view old_bytes, mode_t perm,
                                      timeutil::Time now) {
  const std::string first = path + "." + BackupStamp(now) + ".bak";
  // Round 0 tries the bare stamped name, and later rounds add .1, .2 and so on up to .1000. Two
  // edits within the same second share a stamp and so need the suffix.
  for (int i = 0; i <= kMaxBackupNames; ++i) {
    std::string name = i == 0 ? first : first + "." + std::to_string(i);
    struct stat st {};
    // lstat also sees a dangling link, so such a name counts as taken.
    if (::lstat(name.c_str(), &st) == 0 || errno != ENOENT) continue;  // taken, or not examinable
    base::Status written = WriteNewFile(name, old_bytes, perm);
    if (written.ok()) return name;
    if (base::ErrnoOf(written) == EEXIST) continue;  // created meanwhile
    return written;
  }
  return base::Errorf("no free backup name after {} tries beside {}", kMaxBackupNames, path);
}

// Readers see either the old content or the new, since the bytes are complete before the rename.
// The temporary file sits beside the final target because rename cannot cross file systems.
base::Status AtomicWrite(const std::string& path, std::string_view bytes, mode_t perm) {
  base::Result<std::string> target = WriteTarget(path);
  if (!target.ok()) return target.status();
  const std::string dir = base::DirName(*target);
  const std::string base_name = base::BaseName(*target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Eight random bytes give 16 hex digits in the temporary name. A clash is still possible, so
    // EEXIST draws a new name, up to 100 times.
    base::Result<std::string> random = base::RandomBytes(8);
    if (!random.ok()) return random.status();
    std::string tmp = base::JoinPath(dir, "." + base_name + "." + base::HexEncode(*random) + ".tmp");
    base::Status written = WriteNewFile(tmp, bytes, perm);
    if (!written.ok()) {
      if (base::ErrnoOf(written) == EEXIST) continue;
      return written;
    }
    if (::rename(tmp.c_str(), target->c_str()) != 0) {
      base::Status st = base::Status::Wrap(base::ErrnoStatus(errno), "rename " + tmp + " " + *target);
      ::unlink(tmp.c_str());
      return st;
    }
    return base::Status::OK();
  }
  return base::Errorf("no free temporary name beside {}", *target);
}

}  // namespace internal

namespace {

// Handles one file from reading to replacement. Problems go into the returned result, so one bad
// file does not stop the others.
RemediationFileResult RemediateSource(const std::vector<std::string>& picked, timeutil::Time now,
                                      const Source& src) {
  RemediationFileResult res;
  res.source_id = src.id;
  res.path = src.path;
  // Returns a copy of res, so a field that belongs in an error result must be set before the call.
  auto fail = [&res](std::string error) {
    res.status = std::string(kStatusError);
    res.error = std::move(error);
    return res;
  };
  // The hash check, the parse and the backup all use these bytes, so the backup holds exactly the
  // content that was compared with the scan.
  base::Result<std::string> bytes = internal::ReadWholeFile(src.path);
  if (!bytes.ok()) return fail(bytes.status().message());
  if (HashString(*bytes) != src.hash) {
    res.status = std::string(kStatusConflict);
    res.error = "file changed since last scan";
    return res;
  }
  base::Result<Json> doc = ParseJsonObject(*bytes);
  if (!doc.ok()) return fail("parsing JSON: " + doc.status().message());
  int64_t removed = internal::ApplyRemediation(src.path, *doc, picked);
  if (removed == 0) {
    res.status = std::string(kStatusUnchanged);
    return res;
  }
  // The whole document is encoded again, so the file's spacing and key order change along with the
  // picked entries.
  std::string encoded = EncodeIndented(*doc);
  if (encoded == *bytes) {
    res.status = std::string(kStatusUnchanged);
    return res;
  }
  struct stat st {};
  // stat follows a link, so perm holds the bits of the real file and not those of the link.
  if (::stat(src.path.c_str(), &st) != 0) {
    return fail(base::Status::Wrap(base::ErrnoStatus(errno), "stat " + src.path).message());
  }
  const mode_t perm = st.st_mode & 0777;
  base::Result<std::string> backup = internal::WriteBackup(src.path, *bytes, perm, now);
  if (!backup.ok()) return fail("writing backup: " + backup.status().message());
  if (base::Status st2 = internal::AtomicWrite(src.path, encoded, perm); !st2.ok()) {
    // The backup already exists at this point, so its path is reported along with the error.
    res.backup_path = *backup;
    return fail("writing file: " + st2.message());
  }
  res.status = std::string(kStatusUpdated);
  res.removed = removed;
  res.backup_path = *backup;
  return res;
}

}  // namespace

base::Result<RemediationResponse> Remediate(const std::vector<std::string>& finding_ids, timeutil::Time now,
                                            const ScanResult& scan) {
  // The keys are views into scan.findings, which must stay unchanged while the map is in use.
  std::map<std::string_view, const Finding*> by_id;
  for (const Finding& f : scan.findings) by_id.emplace(f.id, &f);
  std::map<std::string, std::vector<std::string>> by_source;
  std::set<std::string_view> seen;
  for (const std::string& id : finding_ids) {
    auto it = by_id.find(id);
    // Returning from this loop, before the one that edits files, makes the request all or nothing
    // as far as invalid ids go.
    if (it == by_id.end() || !it->second->remediable) {
      return base::Status::WrapWithText(kErrInvalidFinding, "invalid remediation finding: " + id);
    }
    if (!seen.insert(id).second) continue;
    by_source[it->second->source_id].push_back(id);
  }
  RemediationResponse resp;
  resp.scan_id = scan.scan_id;
  for (const Source& src : scan.sources) {
    // Walking the scan's sources instead of by_source gives the results the scan's order. A source
    // without picks gets no result.
    auto it = by_source.find(src.id);
    if (it == by_source.end()) continue;
    RemediationFileResult r = RemediateSource(it->second, now, src);
    if (r.status == kStatusUpdated) {
      ++resp.changed_files;
      resp.removed_findings += r.removed;
    }
    resp.results.push_back(std::move(r));
  }
  return resp;
}

void WriteRemediationResponse(base::JsonWriter& w, const RemediationResponse& resp) {
  w.BeginObject();
  w.KV("scan_id", resp.scan_id)
      .KV("changed_files", resp.changed_files)
      .KV("removed_findings", resp.removed_findings);
  w.Key("results").BeginArray();
  for (const RemediationFileResult& r : resp.results) {
    w.BeginObject();
    w.KV("source_id", r.source_id).KV("path", r.path).KV("status", r.status).KV("removed", r.removed);
    if (!r.backup_path.empty()) w.KV("backup_path", r.backup_path);
    if (!r.error.empty()) w.KV("error", r.error);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace tarnwick::permissions
