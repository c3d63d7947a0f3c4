/*
 * Asks a release service for a newer version, then downloads the installer and swaps it in for the
 * application folder. Updater::Create checks the configuration, Check turns the service's answer
 * into an OfferedUpdate, and DownloadAndInstall takes that offer through staging, signature and
 * version checks, unpacking and two renames. The release document is not signed itself, so the
 * version is checked again from the installer's signed comment. InstallStoppingSidecar stops the
 * sidecar just before the renames, and RestartInto replaces the process with the installed
 * wrapper.
 */
#include "desktop/src/updater.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/fd.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/fetch/fetch.h"
#include "internal/update/update.h"

namespace tarnwick::desktop {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxInstallerBytes = int64_t{1} << 30;
constexpr std::chrono::seconds kCheckTimeout{30};
constexpr std::chrono::minutes kDownloadTimeout{30};

std::string Semver(std::string_view v) { return update::normalizeSemver(v); }

// Text that holds no base version never counts as newer, whatever the comparison would make of it.
bool Newer(std::string_view offered, std::string_view current) {
  return !update::extractBaseSemver(offered).empty() &&
         update::CompareSemver(Semver(offered), Semver(current)) > 0;
}

// The last path segment of a URL, without query or fragment.
std::string FileNameOf(std::string_view url) {
  // Cut before looking for the slash, since a query may hold slashes too: "d/b.tar.gz?x=/c" gives
  // "b.tar.gz", not "c".
  url = url.substr(0, url.find_first_of("?#"));
  const size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Refuses a folder that someone other than this user (or root) owns or may
// write to: a path another party controls is never replaced through.
base::Status CheckOwnFolder(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link standing in for the folder is refused as not
  // a folder.
  if (::lstat(path.c_str(), &st) != 0) return base::Wrapf(base::CErrnoStatus(errno), "{}", path);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{}: not a folder", path);
  // Mode 0755 passes; 0775 is refused for its group write bit, even when the owner is right.
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return base::Errorf("{}: may be changed by other users", path);
  return base::Status::OK();
}

// The unpacked application folder: the archive's top level, or its one
// folder when that is all it holds.
base::Result<std::string> UnpackedFolder(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) entries.push_back(e);
  if (ec) return base::Errorf("read {}: {}", dir, ec.message());
  std::string root = dir;
  // is_directory follows links, so the second test is needed to keep a lone link from leading the
  // root out of the staging folder.
  if (entries.size() == 1 && entries[0].is_directory(ec) && !entries[0].is_symlink(ec))
    root = entries[0].path();
  // Both programs must be regular files their owner may execute. An archive without them is
  // refused here, while the installed folder is still untouched.
  for (std::string_view name : {kWrapperName, std::string_view("tarnwick")}) {
    struct stat st {};
    const std::string p = base::JoinPath(root, name);
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
      return base::Errorf("the installer holds no program {}", name);
  }
  return root;
}

}  // namespace

base::Status CheckUpdateURL(std::string_view url, bool allow_loopback_http) {
  // The scheme alone is 8 characters, so a longer address is required.
  if (url.rfind("https://", 0) == 0 && url.size() > 8) return base::Status::OK();
  if (allow_loopback_http) {
    // Each prefix ends in a colon or slash. Without that, a longer host name that merely begins
    // with "localhost" would match as well.
    for (std::string_view host : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                                  "http://localhost/", "http://[::1]:", "http://[::1]/"}) {
      if (url.rfind(host, 0) == 0) return base::Status::OK();
    }
  }
  return base::Errorf("not an https address: {}", url);
}

// Gives an error for a document that cannot be used, an empty optional when its version is not
// newer than `current`, and otherwise the offer with its signature decoded.
base::Result<std::optional<OfferedUpdate>> ParseReleaseDocument(std::string_view body,
                                                                std::string_view current) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse gives a value that is no object, so this one test covers
  // malformed text and other JSON types.
  if (!doc.is_object()) return base::Errorf("release document: not a JSON object");
  // A missing key and a value that is not a string both read as empty, which the callers below
  // refuse.
  auto text = [](const nlohmann::json& o, const char* key) -> std::string {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  OfferedUpdate offer;
  offer.version = text(doc, "version");
  if (update::extractBaseSemver(offer.version).empty()) return base::Errorf("release document: no version");
  // Decided before the platform entry is read, so an up-to-date application does not fail on a
  // document that lacks its platform.
  if (!Newer(offer.version, current)) return std::optional<OfferedUpdate>();
  // Without "platforms", the url and signature are taken from the top level of the document.
  const nlohmann::json* entry = &doc;
  if (auto p = doc.find("platforms"); p != doc.end()) {
    if (!p->is_object()) return base::Errorf("release document: platforms is not an object");
    auto it = p->find(std::string(kUpdatePlatform));
    if (it == p->end() || !it->is_object())
      return base::Errorf("release document: no entry for platform {}", kUpdatePlatform);
    entry = &*it;
  }
  offer.url = text(*entry, "url");
  const std::string signature = text(*entry, "signature");
  if (offer.url.empty() || signature.empty())
    return base::Errorf("release document: no url and signature for platform {}", kUpdatePlatform);
  base::Result<std::string> decoded = DecodeBase64(signature);
  if (!decoded.ok()) return base::Errorf("release document: signature is not Base64");
  offer.signature = std::move(decoded).value();
  return std::optional<OfferedUpdate>(std::move(offer));
}

// Ties a verified signature to this offer. The trusted comment is covered by the signature, while
// the offer's url and version come from the release document, so the two must agree.
base::Status CheckTrustedComment(std::string_view trusted, const OfferedUpdate& update,
                                 std::string_view current) {
  std::string file, version;
  size_t i = 0;
  // Splits at spaces and tabs and ignores other fields: "file:a.tar.gz version:0.9.4" gives
  // "a.tar.gz" and "0.9.4". If a field is repeated, the last one counts.
  while (i < trusted.size()) {
    while (i < trusted.size() && (trusted[i] == ' ' || trusted[i] == '\t')) ++i;
    size_t end = i;
    while (end < trusted.size() && trusted[end] != ' ' && trusted[end] != '\t') ++end;
    const std::string_view field = trusted.substr(i, end - i);
    if (field.rfind("file:", 0) == 0) file = field.substr(5);
    if (field.rfind("version:", 0) == 0) version = field.substr(8);
    i = end;
  }
  if (file.empty() || file != FileNameOf(update.url))
    return base::Errorf("the signature is for another file ({})", file.empty() ? "none named" : file);
  if (version.empty()) return base::Errorf("the signature names no version");
  // Stops an older installer that is validly signed but offered under a newer number. With 0.9.3
  // running, a signed 0.9.2 is refused here even if the document says 0.9.4.
  if (!Newer(version, current))
    return base::Errorf("the signed installer is version {}, not newer than {}", version, current);
  if (update::CompareSemver(Semver(version), Semver(update.version)) != 0)
    return base::Errorf("the signed installer is version {}, not the offered {}", version, update.version);
  return base::Status::OK();
}

base::Result<Updater> Updater::Create(UpdaterConfig config) {
  if (config.endpoint.empty()) return base::Errorf("no update endpoint is configured");
  TW_RETURN_IF_ERROR(CheckUpdateURL(config.endpoint, config.allow_loopback_http));
  if (config.public_key.empty()) return base::Errorf("no update signing key is configured");
  TW_ASSIGN_OR_RETURN(MinisignKey key, ParseMinisignKey(config.public_key));
  // Returns 1 when the library was already started, so only a negative result is a failure.
  if (sodium_init() < 0) return base::Errorf("the crypto library cannot start");
  return Updater(std::move(config), key);
}

base::Result<std::optional<OfferedUpdate>> Updater::Check() const {
  fetch::Request req;
  req.url = config_.endpoint;
  req.headers = {"Accept: application/json"};
  req.timeout = kCheckTimeout;
  TW_ASSIGN_OR_RETURN(fetch::Answer answer, fetch::Get(req, 1u << 20));
  // The service's way to say there is nothing to offer; callers see the same as for a document
  // that is not newer.
  if (answer.response.status == 204) return std::optional<OfferedUpdate>();
  if (answer.response.status != 200)
    return base::Errorf("release service answered {}", answer.response.status_text);
  return ParseReleaseDocument(answer.body, config_.current_version);
}

// Every check comes before the first rename, so a failure up to there leaves the application
// folder as it was. `before_swap` may be empty.
base::Status Updater::DownloadAndInstall(const OfferedUpdate& update,
                                         const std::function<void()>& before_swap) const {
  // This address comes from the release document, so it gets the same test as the configured
  // endpoint.
  TW_RETURN_IF_ERROR(CheckUpdateURL(update.url, config_.allow_loopback_http));
  if (!base::IsAbsPath(config_.app_dir)) return base::Errorf("the application folder is unknown");
  const std::string app = base::CleanPath(config_.app_dir);
  const std::string parent = base::DirName(app);
  const std::string name = base::BaseName(app);
  // The parent counts as well: whoever can write to it can rename the application folder inside
  // it.
  TW_RETURN_IF_ERROR(CheckOwnFolder(parent));
  TW_RETURN_IF_ERROR(CheckOwnFolder(app));

  // Everything is staged in a folder of our own beside the application.
  std::string stage_template = base::JoinPath(parent, "." + name + ".update-XXXXXX");
  // mkdtemp writes the chosen name into the string itself. The folder lies in the parent because a
  // rename cannot cross file systems.
  if (::mkdtemp(stage_template.data()) == nullptr)
    return base::Wrapf(base::CErrnoStatus(errno), "create a staging folder in {}", parent);
  const std::string stage = stage_template;
  // Removes the staging folder on each return below, with whatever has not been moved out of it.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{stage};

  // Download, hashing as the bytes arrive.
  const std::string archive = base::JoinPath(stage, "installer.tar.gz");
  base::UniqueFd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return base::Wrapf(base::CErrnoStatus(errno), "create {}", archive);
  // Minisign's prehashed signatures cover a 64-byte BLAKE2b digest, so hashing during the download
  // saves reading the archive again.
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, 64);
  int64_t received = 0;
  fetch::Request req;
  req.url = update.url;
  req.headers = {"Accept: application/octet-stream"};
  req.timeout = kDownloadTimeout;
  TW_ASSIGN_OR_RETURN(fetch::Response response,
                      fetch::Stream(
                          req,
                          [](const fetch::Response& r) -> base::Status {
                            if (r.status != 200) return base::Errorf("download answered {}", r.status_text);
                            return base::Status::OK();
                          },
                          [&](std::string_view chunk) -> base::Status {
                            received += static_cast<int64_t>(chunk.size());
                            // Counts the bytes that really arrive, and stops before the chunk that
                            // passes the limit is hashed or written.
                            if (received > kMaxInstallerBytes)
                              return base::Errorf("the installer is larger than 1 GiB");
                            crypto_generichash_update(
                                &hash, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
                            // A write may take only part of the chunk, so the rest is tried again
                            // until nothing is left.
                            while (!chunk.empty()) {
                              ssize_t n = ::write(out.get(), chunk.data(), chunk.size());
                              if (n < 0 && errno == EINTR) continue;
                              if (n < 0) return base::Wrapf(base::CErrnoStatus(errno), "write {}", archive);
                              chunk.remove_prefix(static_cast<size_t>(n));
                            }
                            return base::Status::OK();
                          }));
  (void)response;
  out.reset();
  std::array<uint8_t, 64> digest{};
  crypto_generichash_final(&hash, digest.data(), digest.size());

  // Nothing of the download is opened before its signature holds.
  TW_ASSIGN_OR_RETURN(std::string trusted, VerifyMinisignDigest(key_, update.signature, digest));
  TW_RETURN_IF_ERROR(CheckTrustedComment(trusted, update, config_.current_version));

  const std::string unpacked = base::JoinPath(stage, "unpacked");
  if (base::Status st = update::extractTarGz(archive, unpacked); !st.ok()) return base::Wrapf(st, "unpack");
  TW_ASSIGN_OR_RETURN(std::string root, UnpackedFolder(unpacked));
  // The archive may carry any mode for this folder. With 0755 it has no group or other write bit,
  // which CheckOwnFolder would refuse at the next update.
  if (::chmod(root.c_str(), 0755) != 0) return base::Wrapf(base::CErrnoStatus(errno), "chmod {}", root);

  // Both renames are made relative to this descriptor, and the same one is synced after them.
  base::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::Wrapf(base::CErrnoStatus(errno), "open {}", parent);
  const std::string old_name = name + ".old";
  std::error_code ec;
  // A folder left from an earlier update would make the first rename fail, as a rename does not
  // replace a folder that has contents. A missing one is no error.
  fs::remove_all(base::JoinPath(parent, old_name), ec);
  if (ec) return base::Errorf("remove {}: {}", base::JoinPath(parent, old_name), ec.message());
  // The new folder's path relative to the parent.
  const std::string root_rel = root.substr(parent.size() + 1);

  // Called only now, so a failed download, signature or unpacking does not stop anything that is
  // running.
  if (before_swap) before_swap();
  // The old folder has to move away first to free the name; between the two renames there is no
  // application folder under it.
  if (::renameat(dir.get(), name.c_str(), dir.get(), old_name.c_str()) != 0)
    return base::Wrapf(base::CErrnoStatus(errno), "move {} aside", app);
  if (::renameat(dir.get(), root_rel.c_str(), dir.get(), name.c_str()) != 0) {
    // Kept because the rename that puts the old folder back may overwrite errno.
    const int err = errno;
    // If this fails too, the old application stays under its ".old" name and the error carries
    // both causes.
    if (::renameat(dir.get(), old_name.c_str(), dir.get(), name.c_str()) != 0)
      return base::Wrapf(base::CErrnoStatus(errno),
                         "put the new folder in place: {}; and put the old one back", base::CErrnoText(err));
    return base::Wrapf(base::CErrnoStatus(err), "put the new folder in place");
  }
  ::fsync(dir.get());
  // The new folder is already in place, so a failure here does not fail the update; the next
  // update removes what is left.
  fs::remove_all(base::JoinPath(parent, old_name), ec);
  return base::Status::OK();
}

base::Status InstallStoppingSidecar(const Updater& updater, const OfferedUpdate& update,
                                    const std::function<bool()>& stop, const std::function<void()>& start) {
  bool stopped = false;
  // `stopped` stays false when the install fails before the swap, so a sidecar that was not
  // stopped is not started a second time.
  base::Status st = updater.DownloadAndInstall(update, [&] { stopped = stop(); });
  // Runs after a failed swap as well as after a good one, and the install's status is still what
  // the caller gets.
  if (stopped) start();
  return st;
}

base::Status RestartInto(const std::string& app_dir, const std::vector<std::string>& args) {
  const std::string program = base::JoinPath(app_dir, kWrapperName);
  // These pointers borrow from `program` and `args`, which both live until execv has read them.
  // The list must end in a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv failed, since on success the new program has taken over the process.
  return base::Wrapf(base::CErrnoStatus(errno), "start {}", program);
}

}  // namespace tarnwick::desktop
