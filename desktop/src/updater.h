// The wrapper's updater: asks the release service whether a newer release
// exists, downloads its installer (a signed .tar.gz of the application
// folder), verifies the signature with the build's public key, and swaps
// the application folder for the installer's, keeping the old one as
// "<folder>.old" until the swap has succeeded.
//
// The release document is not signed: the version it names is only a
// claim. The installer's signed trusted comment must name the installer's
// file ("file:<name>") and a version ("version:<v>") that equals the claim
// and is newer than the running one, so an old signed installer cannot be
// passed off as an update.
#ifndef TARNWICK_DESKTOP_SRC_UPDATER_H_
#define TARNWICK_DESKTOP_SRC_UPDATER_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/minisign.h"
#include "internal/base/status.h"

namespace tarnwick::desktop {

inline constexpr std::string_view kDesktopVersion = "0.9.3";
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
// The files every application folder holds.
inline constexpr std::string_view kWrapperName = "tarnwick-desktop";

struct UpdaterConfig {
  std::string endpoint;
  std::string public_key;  // Base64 of the minisign public-key file
  std::string current_version{kDesktopVersion};
  // The application folder that an installation replaces.
  std::string app_dir;
  // Plain http to 127.0.0.1, ::1 or localhost (test builds only); https
  // otherwise.
  bool allow_loopback_http = false;
};

struct OfferedUpdate {
  std::string version;
  std::string url;
  std::string signature;  // the signature file's text
};

// The release document's entry for this platform, or nullopt when its
// version is not newer than `current`.
base::Result<std::optional<OfferedUpdate>> ParseReleaseDocument(std::string_view body,
                                                                std::string_view current);

// Checks a verified trusted comment against the offered update: its file
// is the installer's file name and its version equals the offer's and is
// newer than `current`.
base::Status CheckTrustedComment(std::string_view trusted, const OfferedUpdate& update,
                                 std::string_view current);

// Refuses a URL the updater may not fetch.
base::Status CheckUpdateURL(std::string_view url, bool allow_loopback_http);

class Updater {
 public:
  // Errors when the endpoint or the key is missing or unusable.
  static base::Result<Updater> Create(UpdaterConfig config);

  // The offered update, nullopt when there is none.
  base::Result<std::optional<OfferedUpdate>> Check() const;

  // Downloads and verifies the installer and unpacks it beside the
  // application folder; then runs `before_swap` (which stops what runs
  // from the folder) and swaps the folders, putting the old one back when
  // the swap fails. Nothing outside the folder's parent is written.
  base::Status DownloadAndInstall(const OfferedUpdate& update,
                                  const std::function<void()>& before_swap) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, MinisignKey key) : config_(std::move(config)), key_(key) {}
  UpdaterConfig config_;
  MinisignKey key_;
};

// The installation with the local server out of the way: `stop` ends it
// (by request) right before the folders are swapped, and `start` runs it
// again after the swap, from the new folder, or from the old one when the
// swap failed. A download or signature that is refused stops nothing.
base::Status InstallStoppingSidecar(const Updater& updater, const OfferedUpdate& update,
                                    const std::function<bool()>& stop, const std::function<void()>& start);

// Replaces this process with the wrapper of `app_dir`, with `args`
// (argv[1...]). Returns only when that fails.
base::Status RestartInto(const std::string& app_dir, const std::vector<std::string>& args);

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_UPDATER_H_
