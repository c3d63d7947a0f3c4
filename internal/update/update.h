// The self-update: the release check against the release service (with a
// small cache in the data directory), the version rules that decide whether
// a release is newer, and the download, verification, safe unpacking and
// swap of the program file.
//
// The release service's address is a setting: TARNWICK_UPDATE_URL when set,
// else kDefaultReleaseServiceURL (SetReleaseServiceURLForTest overrides both).
//
// Thread safety: the functions keep no state in memory beyond the address
// override and may run on any thread; the cache file may be written by two
// processes at once (each write is one small whole file, and a damaged read
// only means a new fetch). PerformUpdate replaces a file beside the running
// program and must not run twice at once.
#ifndef TARNWICK_INTERNAL_UPDATE_UPDATE_H_
#define TARNWICK_INTERNAL_UPDATE_UPDATE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"

namespace tarnwick::update {

inline constexpr std::string_view kDefaultReleaseServiceURL = "https://releases.tarnwick.dev";
inline constexpr std::string_view kLatestPath = "/api/latest";
inline constexpr std::string_view kCacheFileName = "update_check.json";
inline constexpr std::chrono::hours kReleaseCacheLifetime{1};
inline constexpr std::chrono::minutes kDevCacheLifetime{15};
inline constexpr std::chrono::seconds kRequestTimeout{30};

// This build's platform in the release service's asset naming, and the
// program file inside a release archive (also the installed file's name).
#if defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
inline constexpr std::string_view kArchiveExt = ".zip";
inline constexpr std::string_view kBinaryName = "tarnwick.exe";
#elif defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
inline constexpr std::string_view kArchiveExt = ".tar.gz";
inline constexpr std::string_view kBinaryName = "tarnwick";
#else
inline constexpr std::string_view kOS = "linux";
inline constexpr std::string_view kArchiveExt = ".tar.gz";
inline constexpr std::string_view kBinaryName = "tarnwick";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "amd64";
#endif

// ---- The release service's answer ----

struct Asset {
  std::string name;
  int64_t size = 0;
  std::string browser_download_url;
};

struct Release {
  std::string tag_name;
  std::string body;
  std::vector<Asset> assets;
};

// The answer of a release check.
struct UpdateInfo {
  std::string current_version;  // the running build's version as passed in
  std::string latest_version;   // the release tag as fetched (or cached)
  std::string download_url;
  std::string asset_name;
  int64_t size = 0;      // 0 when the release states none
  std::string checksum;  // lower-case hex SHA-256, "" when none was found
  bool is_dev_build = false;
  // The answer came from the cache alone: no download details.
  bool cache_only = false;

  bool NeedsRefetch() const { return cache_only; }
};

// ---- Settings ----

std::string ReleaseServiceURL();
void SetReleaseServiceURLForTest(std::string url);  // "" removes the override

// ---- Version rules ----

// "0.9.3-rc1" -> "0.9.3"; "" unless the text (one leading "v" dropped)
// starts with a digit and holds a ".".
std::string extractBaseSemver(std::string_view v);
// No base version, or a `git describe` suffix ("-3-gabc1234[-dirty]").
bool IsDevBuildVersion(std::string_view v);
// "rc1" -> "rc.1", "beta12.x" -> "beta.12.x"; "rc01" stays whole.
std::string normalizePrereleaseIdentifiers(std::string_view p);
// "0.10.0-rc1" -> "v0.10.0-rc.1"; "0.9.3-3-gabc12" -> "v0.9.3".
std::string normalizeSemver(std::string_view v);
// Semantic-version precedence of two "v"-prefixed texts: <0, 0, >0. Texts
// that are not valid rank below valid ones and equal to each other.
int CompareSemver(std::string_view a, std::string_view b);
// `a` ranks strictly above `b` (false when either has no base version).
bool isNewer(std::string_view a, std::string_view b);

// "1.5 KB", "10.0 MB", "512 B".
std::string FormatSize(int64_t n);

// "tarnwick_<version>_<os>_<arch><ext>" for this build.
std::string AssetNameFor(std::string_view version_without_v);

// ---- The cache file ----

struct CachedCheck {
  std::string checked_at;  // RFC 3339 with fraction and local offset
  std::string version;     // the tag as fetched
};
std::optional<CachedCheck> loadCache(const std::string& data_dir);
// Writes {"checked_at": now, "version": tag} with mode 0600; failures ignored.
void saveCache(const std::string& tag, const std::string& data_dir);
// (answer, decided): see CheckForUpdate.
std::pair<std::optional<UpdateInfo>, bool> checkCache(const std::string& version, const std::string& current,
                                                      bool dev_build, const std::string& data_dir);

// ---- The check ----

// With `ctx`, its end also stops the request.
base::Result<Release> fetchLatestRelease(const base::Context* ctx = nullptr);
base::Result<std::string> fetchChecksumFromFile(const std::string& url, const std::string& asset_name,
                                                const base::Context* ctx = nullptr);
// The first 64-hex-digit run of the first field of the first line whose
// second field (one leading "*" dropped) is exactly `asset_name`; lower case.
std::string extractChecksum(std::string_view text, std::string_view asset_name);

// nullopt when no update is due. Unless `force`, a fresh cache answers
// without a request (1 h for release builds, 15 min for development builds).
// Errors "check for updates: <cause>" and "no release asset for <os>/<arch>".
// With `ctx`, its end (a caller's time limit) also stops the requests.
base::Result<std::optional<UpdateInfo>> CheckForUpdate(const std::string& version, bool force,
                                                       const std::string& data_dir,
                                                       const base::Context* ctx = nullptr);

// ---- Download and installation ----

// (bytes written so far, expected total or 0).
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// Downloads, verifies and installs the release archive over the program;
// lines go to `out`. Refuses without a checksum.
base::Status PerformUpdate(const UpdateInfo& info, const ProgressFunc& progress, std::ostream& out);
// The lower-case SHA-256 of the bytes written, computed while they arrive.
base::Result<std::string> downloadFile(const std::string& url, const std::string& dest, int64_t total,
                                       const ProgressFunc& progress);
// Installs over kBinaryName in the directory of the running program.
base::Status installFromArchive(const std::string& archive, const std::string& expected,
                                const std::string& hash);
base::Status installFromArchiveTo(const std::string& archive, const std::string& expected,
                                  const std::string& target, const std::string& hash);
base::Status installBinaryTo(const std::string& new_file, const std::string& target);
base::Status copyFile(const std::string& src, const std::string& dst);
base::Result<std::string> hashFile(const std::string& path);
base::Status extractZip(const std::string& archive, const std::string& dest);
base::Status extractTarGz(const std::string& archive, const std::string& dest);
// Where an archive entry is written below `dest`, or why it is refused.
base::Result<std::string> sanitizePath(const std::string& dest, std::string_view name);

}  // namespace tarnwick::update

#endif  // TARNWICK_INTERNAL_UPDATE_UPDATE_H_
