// Download, verification, unpacking and the swap of the program file.
//
// The archive's SHA-256 is computed while it downloads and checked before
// anything of it is unpacked. Unpacking writes only regular files and
// directories, each at a path checked to stay inside the extraction
// directory; links and special files are skipped. The old program is moved
// to "<target>.old" before the new one is copied in, and moved back when
// the copy fails.
#include <fcntl.h>
#include <fmt/core.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "internal/base/crypto.h"
#include "internal/base/fd.h"
#include "internal/base/gotext.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/fetch/fetch.h"
#include "internal/unpack/unpack.h"
#include "internal/update/update.h"

namespace tarnwick::update {

namespace {

constexpr size_t kChunk = 32 * 1024;

// The error code is passed in as a value, so building the message cannot disturb the errno being
// reported.
base::Status Errno(std::string_view op, const std::string& path, int e) {
  return base::Wrapf(base::CErrnoStatus(e), "{} {}", op, path);
}

// Recognises Windows forms that a leading-slash test misses: a letter and a colon as in "C:x", or
// two leading backslashes as in "\\host". Only ASCII letters count as drives, so "1:x" is not one.
bool IsDriveOrShare(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return true;
  }
  return name.substr(0, 2) == "\\\\";
}
// If the current directory cannot be read, the result is p cleaned as it stands, which is still
// relative.
std::string AbsPath(const std::string& p) {
  if (base::IsAbsPath(p)) return base::CleanPath(p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return base::CleanPath(p);
  return base::JoinPath(cwd, p);
}

// Both archive formats run through here. The target callback sends each entry name it is given
// through sanitizePath and adds the format and the quoted name to a refusal. It captures locals by
// reference, so the options must not outlive this call.
base::Status Extract(const std::string& archive_path, const std::string& dest, unpack::Format format) {
  TW_RETURN_IF_ERROR(unpack::MkdirAll(dest));
  std::string abs_dest = AbsPath(dest);
  if (abs_dest.empty()) return base::Errorf("resolve dest dir: cannot resolve {}", dest);
  TW_ASSIGN_OR_RETURN(unpack::Archive a, unpack::Archive::Open(archive_path, format));
  const char* what = format == unpack::Format::kZip ? "zip" : "tar";
  unpack::ExtractOptions options;
  options.target = [&](std::string_view name) -> base::Result<std::string> {
    auto target = sanitizePath(abs_dest, name);
    if (!target.ok()) return base::Wrapf(target.status(), "invalid {} entry {}", what, base::Quote(name));
    return target;
  };
  // Modes stored in the archive are asked for with tar.gz but not with zip. The installed program
  // does not depend on them, since installBinaryTo sets its mode itself.
  options.keep_permissions = format == unpack::Format::kTarGz;
  return unpack::Extract(a, options);
}

}  // namespace

// Checks the name as given, then its cleaned form, then the joined path. The returned path is
// built on dest as passed, so a relative dest gives a relative result.
base::Result<std::string> sanitizePath(const std::string& dest, std::string_view name) {
  if (!name.empty() && name[0] == '/') return base::Errorf("absolute path not allowed");
  std::string cleaned = base::CleanPath(name);
  if (base::IsAbsPath(cleaned) || IsDriveOrShare(cleaned)) return base::Errorf("absolute path not allowed");
  // These are text tests on the cleaned name, so they refuse ".." and "../x" and also a plain name
  // that begins with two dots, such as "..data".
  if (cleaned.rfind("..", 0) == 0 || cleaned.find("/..") != std::string::npos) {
    return base::Errorf("path traversal not allowed");
  }
  std::string joined = base::JoinPath(dest, cleaned);
  std::string abs_dest = AbsPath(dest);
  std::string abs_joined = AbsPath(joined);
  // The added slash matters: with dest "/tmp/x", the path "/tmp/xy/f" begins with "/tmp/x" but not
  // with "/tmp/x/". Equality is allowed for an entry that names the directory itself.
  if (abs_joined != abs_dest && abs_joined.rfind(abs_dest + "/", 0) != 0) {
    return base::Errorf("path escapes destination directory");
  }
  return joined;
}

base::Status extractZip(const std::string& archive, const std::string& dest) {
  return Extract(archive, dest, unpack::Format::kZip);
}

base::Status extractTarGz(const std::string& archive, const std::string& dest) {
  return Extract(archive, dest, unpack::Format::kTarGz);
}

base::Result<std::string> hashFile(const std::string& path) { return base::Sha256FileHex(path); }

// Copying by content works even when the two paths are on different file systems, where a rename
// would fail. On error a partial dst is left behind for the caller to deal with, as
// installBinaryTo does.
base::Status copyFile(const std::string& src, const std::string& dst) {
  base::UniqueFd in_file(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in_file.valid()) return Errno("open", src, errno);
  base::UniqueFd out_file(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out_file.valid()) return Errno("open", dst, errno);
  const int in = in_file.get(), out = out_file.get();
  base::Status st;
  char buf[kChunk];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Errno("read", src, errno);
      break;
    }
    if (n == 0) break;
    st = unpack::WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), dst);
    if (!st.ok()) break;
  }
  in_file.reset();
  // Some file systems report a failed write only at close, so that result counts too. An earlier
  // read or write error takes precedence.
  if (int err = out_file.Close(); err != 0 && st.ok()) st = Errno("close", dst, err);
  return st;
}

// The old file is renamed and not overwritten because Linux refuses to open a running program for
// writing. After the rename the running process keeps its old file, and the target name is free
// for a new one.
base::Status installBinaryTo(const std::string& new_file, const std::string& target) {
  const std::string backup = target + ".old";
  ::unlink(backup.c_str());
  struct stat st;
  // lstat looks at the name itself, so a symbolic link at target is moved aside as a link and its
  // destination stays untouched.
  bool had_target = ::lstat(target.c_str(), &st) == 0;
  if (had_target && ::rename(target.c_str(), backup.c_str()) != 0) {
    return base::Wrapf(Errno("rename", target, errno), "backup");
  }
  if (base::Status copied = copyFile(new_file, target); !copied.ok()) {
    if (!had_target) {
      // Nothing was moved aside, so there is nothing to put back.
      ::unlink(target.c_str());
      return base::Errorf("install: {} (no previous program to restore)", copied.message());
    }
    // Renaming the backup over the target also replaces any partial copy in one step. If this
    // fails as well, the message carries both errors, and the old program is still under the
    // backup name.
    if (::rename(backup.c_str(), target.c_str()) != 0) {
      base::Status back = Errno("rename", backup, errno);
      return base::Errorf("install: {} (rollback also failed: {})", copied.message(), back.message());
    }
    return base::Wrapf(copied, "install");
  }
  // copyFile creates the file without execute permission, so the program could not be started
  // without this. The backup is deleted only after it succeeds.
  if (::chmod(target.c_str(), 0755) != 0) return base::Wrapf(Errno("chmod", target, errno), "chmod");
  ::unlink(backup.c_str());
  return base::Status();
}

// A non-empty hash is taken as the archive's digest, already computed by the caller; an empty one
// makes this function read the file and compute it. Nothing is unpacked until the digest matches
// expected.
base::Status installFromArchiveTo(const std::string& archive, const std::string& expected,
                                  const std::string& target, const std::string& hash) {
  if (expected.empty()) return base::Errorf("empty checksum - refusing unverified binary");
  std::string got = hash;
  if (got.empty()) {
    auto h = hashFile(archive);
    if (!h.ok()) return base::Wrapf(h.status(), "hash archive");
    got = *h;
  }
  // Hex digits compare without regard to case, so "AB" matches "ab".
  if (!base::AsciiEqualFold(got, expected)) {
    return base::Errorf("checksum mismatch: expected {}, got {}", expected, got);
  }
  auto dir = unpack::TempFolder::Make("tarnwick-extract-");
  if (!dir.ok()) return base::Wrapf(dir.status(), "create extract dir");
  const std::string& xdir = (*dir)->path();
  // The format is chosen from the file name: ".zip" means zip, and anything else, including the
  // "download" fallback in PerformUpdate, is read as tar.gz. The length test keeps size() - 4 from
  // wrapping around on a short name.
  bool zip = archive.size() >= 4 && archive.compare(archive.size() - 4, 4, ".zip") == 0;
  base::Status ex = zip ? extractZip(archive, xdir) : extractTarGz(archive, xdir);
  if (!ex.ok()) return base::Wrapf(ex, "extract");
  std::string bin = base::JoinPath(xdir, kBinaryName);
  struct stat st;
  // The program has to be a regular file at the top of the archive. lstat does not follow links,
  // so a link under that name is refused.
  if (::lstat(bin.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Errorf("binary {} not found in archive", kBinaryName);
  }
  return installBinaryTo(bin, target);
}

base::Status installFromArchive(const std::string& archive, const std::string& expected,
                                const std::string& hash) {
  char self[PATH_MAX];
  // readlink does not terminate its result; reading one byte less than the buffer holds leaves
  // room for the terminator written below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) return base::Wrapf(Errno("readlink", "/proc/self/exe", errno), "find current executable");
  self[n] = '\0';
  char resolved[PATH_MAX];
  if (::realpath(self, resolved) == nullptr) {
    return base::Wrapf(Errno("realpath", self, errno), "resolve symlinks");
  }
  // The new program goes into the directory of the real running file, under kBinaryName, even if
  // the running file has another name.
  return installFromArchiveTo(archive, expected, base::JoinPath(base::DirName(resolved), kBinaryName), hash);
}

// Returns the hex SHA-256 of the received bytes, so the caller need not read the file again. total
// is only handed on to progress and is not compared with the number of bytes that arrive.
base::Result<std::string> downloadFile(const std::string& url, const std::string& dest, int64_t total,
                                       const ProgressFunc& progress) {
  base::UniqueFd file;
  base::Sha256Hasher hasher;
  int64_t written = 0;
  fetch::Request req;
  req.url = url;
  // The file is opened once the status is known, so an error answer neither creates dest nor
  // truncates an existing one.
  auto start = [&](const fetch::Response& resp) -> base::Status {
    if (resp.status != 200) return base::Errorf("download failed: {}", resp.status_text);
    file.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) return Errno("open", dest, errno);
    return base::Status();
  };
  auto body = [&](std::string_view chunk) -> base::Status {
    if (chunk.empty()) return base::Status();
    // The digest and the count advance after the write succeeds, so they cover bytes that reached
    // the file. Chunks of 1000 and 500 bytes report 1000 and then 1500.
    TW_RETURN_IF_ERROR(unpack::WriteAll(file.get(), chunk, dest));
    hasher.Update(chunk);
    written += static_cast<int64_t>(chunk.size());
    if (progress) progress(written, total);
    return base::Status();
  };
  auto r = fetch::Stream(req, start, body);
  base::Status closed;
  // The file is closed before either result is examined, so a failed transfer does not skip it. A
  // transfer error is reported ahead of a close error.
  if (int err = file.Close(); err != 0) closed = Errno("close", dest, err);
  if (!r.ok()) return r.status();
  if (!closed.ok()) return closed;
  return hasher.FinishHex();
}

base::Status PerformUpdate(const UpdateInfo& info, const ProgressFunc& progress, std::ostream& out) {
  // Refusing here saves a download that installFromArchiveTo would reject anyway.
  if (info.checksum.empty()) {
    return base::Errorf("no checksum for {} - refusing unverified binary", info.asset_name);
  }
  out << "Downloading " << info.asset_name << "...\n" << std::flush;
  auto dir = unpack::TempFolder::Make("tarnwick-update-");
  if (!dir.ok()) return base::Wrapf(dir.status(), "create temp dir");
  // The asset name comes from the release service: only its last element
  // names the file, so it cannot point outside the download directory.
  std::string file = base::BaseName(info.asset_name);
  // These results name a directory or nothing at all, so a fixed file name is used instead.
  if (file.empty() || file == "." || file == ".." || file == "/") file = "download";
  std::string archive = base::JoinPath((*dir)->path(), file);
  auto hash = downloadFile(info.download_url, archive, info.size, progress);
  if (!hash.ok()) return base::Wrapf(hash.status(), "download");
  if (progress) out << "\n";
  out << "Verifying and installing...\n" << std::flush;
  // Passing the digest from the download avoids hashing the archive a second time. The temporary
  // folder in dir has to stay alive until this returns, because the archive is read from it.
  TW_RETURN_IF_ERROR(installFromArchive(archive, info.checksum, *hash));
  out << "Update complete.\n" << std::flush;
  return base::Status();
}

}  // namespace tarnwick::update
