/*
 * Decides whether the shipped program has to be copied into the home folder, and does the copy.
 * InstallCli finds the shipped file, asks it and any installed copy for their versions through
 * CliVersion, and then leaves the copy alone, refuses or calls CopyInto. CliVersion runs the
 * program as a child with its output on a pipe and a deadline over the reading. CopyInto prepares
 * a temporary file beside the destination and renames it into place, so the destination name never
 * shows a half-written program. Results are reported only through the log callback.
 */
#include "desktop/src/cli_install.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/status.h"
#include "internal/proc/proc.h"

namespace tarnwick::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// Follows links, so a link to nothing counts as absent, as does any other failure of stat.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The words are views into `s` and live only as long as its storage. The blanks tested here ('\t'
// to '\r' and the space) must match those of Trim: a character only this loop treated as blank
// would give an empty word and no progress.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  s = Trim(s);
  while (!s.empty()) {
    size_t end = 0;
    while (end < s.size() && !(s[end] == ' ' || (s[end] >= '\t' && s[end] <= '\r'))) ++end;
    out.push_back(s.substr(0, end));
    s = Trim(s.substr(end));
  }
  return out;
}

// A write may take only part of the data: if 40000 of 65536 bytes go out, the loop carries on with
// the remaining 25536.
base::Status WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Wrapf(base::CErrnoStatus(errno), "write");
    data += w;
    n -= static_cast<size_t>(w);
  }
  return base::Status::OK();
}

// Copies `src` to `tmp` (replacing an earlier one, never through a link
// left in its place), mode 0755, synced, then renames it over `dest`.
base::Status CopyInto(const std::string& src, const std::string& tmp, const std::string& dest) {
  std::error_code ec;
  std::filesystem::create_directories(base::DirName(dest), ec);
  if (ec) return base::Errorf("create {}: {}", base::DirName(dest), ec.message());
  // The source is opened before `tmp` is touched, so a missing source changes neither `tmp` nor
  // `dest`.
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Wrapf(base::CErrnoStatus(errno), "open {}", src);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return base::Wrapf(base::CErrnoStatus(errno), "remove {}", tmp);
  // O_EXCL makes the open fail if anything, even a link, has appeared under this name since the
  // unlink.
  base::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!out.valid()) return base::Wrapf(base::CErrnoStatus(errno), "create {}", tmp);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrapf(base::CErrnoStatus(errno), "read {}", src);
    if (n == 0) break;
    TW_RETURN_IF_ERROR(WriteAll(out.get(), buf, static_cast<size_t>(n)));
  }
  // The mode given to open is cut by the umask (077 would leave 0700); this sets it exactly.
  if (::fchmod(out.get(), 0755) != 0) return base::Wrapf(base::CErrnoStatus(errno), "chmod {}", tmp);
  // Synced before the rename, or a crash could leave `dest` naming a file whose contents never
  // reached the disk.
  if (::fsync(out.get()) != 0) return base::Wrapf(base::CErrnoStatus(errno), "sync {}", tmp);
  // Closed before the rename, since Linux refuses to execute a file that is still open for
  // writing.
  out.reset();
  // Replaces the name and not the old file's contents, so a copy that is running at the moment
  // keeps its own file.
  if (::rename(tmp.c_str(), dest.c_str()) != 0)
    return base::Wrapf(base::CErrnoStatus(errno), "rename {} to {}", tmp, dest);
  return base::Status::OK();
}

// Stops at one character, so "/" stays "/" while "/a//" becomes "/a".
std::string_view NoTrailingSlash(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> CliVersion(const std::string& path, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  proc::Options options;
  options.stdout_fd = write_end.get();
  base::Result<std::shared_ptr<proc::Child>> child = proc::Child::Start({path, "--version"}, options);
  // The parent's write end must go, or the read below would never see the end of the output.
  write_end.reset();
  if (!child.ok()) return std::nullopt;

  std::string output;
  bool timed_out = false;
  // One deadline covers the whole reading, so a program that prints slowly cannot extend it.
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      if (r < 0) break;
      continue;
    }
    char buf[4096];
    ssize_t n = ::read(read_end.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past 1 MiB the output is still read but dropped, so the child does not block on a full pipe.
    if (output.size() < (1u << 20)) output.append(buf, static_cast<size_t>(n));
  }
  // A program that outlives its output (or the limit) is ended by force.
  if (timed_out) (*child)->Kill();
  base::Status st = (*child)->Wait();
  if (timed_out || !st.ok()) return std::nullopt;
  // For "tarnwick v0.9.3 (commit abc, built now)" the result is "v0.9.3", with its "v". It is
  // copied because the words point into `output`.
  std::vector<std::string_view> words = Words(output);
  if (words.size() < 2 || words[0] != "tarnwick") return std::nullopt;
  return std::string(words[1]);
}

// Compares whole entries: for "/x/bin", the entry "/x/bin/" matches and "/x/bin2" does not.
bool PathHasEntry(std::string_view path_env, std::string_view dir) {
  const std::string_view want = NoTrailingSlash(dir);
  while (true) {
    const size_t colon = path_env.find(':');
    if (NoTrailingSlash(path_env.substr(0, colon)) == want) return true;
    if (colon == std::string_view::npos) return false;
    path_env.remove_prefix(colon + 1);
  }
}

void InstallCli(const CliInstallOptions& o, const std::function<void(const std::string&)>& log) {
  if (o.skip && *o.skip == "1") return;
  // True only for a setting that is present and false; nullopt lets the install go on.
  if (o.install_to_path == false) return;
  if (!o.wrapper_dir || o.wrapper_dir->empty()) {
    log("[tarnwick] could not locate sidecar binary, skipping CLI install");
    return;
  }
  std::string shipped;
  for (std::string_view name : {kShippedTargetName, kShippedName}) {
    const std::string candidate = base::JoinPath(*o.wrapper_dir, name);
    if (Exists(candidate)) {
      shipped = candidate;
      break;
    }
  }
  if (shipped.empty()) {
    log("[tarnwick] could not locate sidecar binary, skipping CLI install");
    return;
  }
  if (!o.home || o.home->empty()) {
    log("[tarnwick] could not determine home directory, skipping CLI install");
    return;
  }
  const std::string dest_dir = base::JoinPath(base::JoinPath(*o.home, ".local"), "bin");
  const std::string dest = base::JoinPath(dest_dir, "tarnwick");
  const std::string tmp = dest + ".tmp";

  const std::optional<std::string> shipped_version = CliVersion(shipped, o.version_limit);
  const bool dest_exists = Exists(dest);
  const std::optional<std::string> dest_version =
      dest_exists ? CliVersion(dest, o.version_limit) : std::optional<std::string>();
  // Plain text comparison, with no notion of newer: an installed v1.0.0 is replaced by a shipped
  // v0.9.3.
  if (shipped_version && dest_version && *shipped_version == *dest_version) return;
  // Without a shipped version there is nothing to compare, so an existing copy is kept; with no
  // copy, the install goes ahead and logs "vunknown".
  if (!shipped_version && dest_exists) {
    log("[tarnwick] could not determine sidecar version, skipping CLI install");
    return;
  }
  if (base::Status st = CopyInto(shipped, tmp, dest); !st.ok()) {
    log("[tarnwick] CLI install failed: " + st.message());
    return;
  }
  std::string shown = "unknown";
  if (shipped_version) {
    shown = *shipped_version;
    // The message adds its own "v", so "v0.9.3" and "0.9.3" both show as "v0.9.3".
    if (!shown.empty() && shown.front() == 'v') shown.erase(0, 1);
  }
  log("[tarnwick] " + std::string(dest_version ? "Updated" : "Installed") + " CLI v" + shown + " to " + dest);
  // Reached only after a copy was made, so the hint is not repeated at starts that find the same
  // version.
  if (!PathHasEntry(o.path_env, dest_dir)) {
    log("[tarnwick] " + dest_dir +
        " is not on your PATH; add it (for instance in ~/.profile) to run tarnwick in a terminal");
  }
}

}  // namespace tarnwick::desktop
