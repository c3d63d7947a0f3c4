// The release check: the cached answer, the release service's latest
// release, the asset for this build and its checksum.
#include <fcntl.h>
#include <fmt/core.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/fd.h"
#include "internal/base/json_writer.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/fetch/fetch.h"
#include "internal/timeutil/time.h"
#include "internal/update/update.h"

namespace tarnwick::update {

namespace {

using json = nlohmann::json;

// The override is shared by the whole process, and this mutex guards it: ReleaseServiceURL and
// SetReleaseServiceURLForTest both lock it before they touch the string. Both objects are
// function-local statics, so they are built on first use and do not depend on the order of static
// initialisation in other files.
std::mutex& UrlMu() {
  static std::mutex mu;
  return mu;
}
std::string& UrlOverride() {
  static std::string url;
  return url;
}

// Drops one leading "v", so "v0.10.0" gives "0.10.0" while "vv1" still keeps a "v". The result
// points into the caller's text, which must outlive it; CheckForUpdate copies it into strings for
// that reason.
std::string_view TrimV(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return v;
}

// Now as RFC 3339 with nanoseconds (trailing zeros dropped) and the local
// offset ("Z" when it is zero).
std::string NowLocalRFC3339() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (ts.tv_nsec != 0) {
    // The padding to nine digits keeps the place value: 5000000 ns becomes "005000000" and, with
    // its zeros dropped, ".005". Because zero nanoseconds are skipped above, at least one digit
    // survives the trimming.
    std::string frac = fmt::format("{:09d}", ts.tv_nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive, so that the division and remainder work
  // on a magnitude. An offset of -12600 seconds gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30,
  // hence "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

// A text member: absent and null give ""; another type is an error.
base::Status ReadText(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Status();
  if (!it->is_string()) return base::Errorf("decoding release: field {} is not a string", key);
  *out = it->get<std::string>();
  return base::Status();
}

// Turns parser exceptions and wrong types into a status, so callers need no try block. Missing
// members are accepted: an answer without "assets" decodes to a release with an empty list, and
// members not named here are ignored.
base::Result<Release> DecodeRelease(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    return base::Errorf("decoding release: {}", e.what());
  }
  if (!doc.is_object()) return base::Errorf("decoding release: answer is not an object");
  Release r;
  TW_RETURN_IF_ERROR(ReadText(doc, "tag_name", &r.tag_name));
  TW_RETURN_IF_ERROR(ReadText(doc, "body", &r.body));
  if (auto it = doc.find("assets"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::Errorf("decoding release: field assets is not an array");
    for (const json& a : *it) {
      Asset asset;
      // A null element is kept as an asset with default members instead of failing the whole
      // release.
      if (a.is_null()) {
        r.assets.push_back(asset);
        continue;
      }
      if (!a.is_object()) return base::Errorf("decoding release: an asset is not an object");
      TW_RETURN_IF_ERROR(ReadText(a, "name", &asset.name));
      TW_RETURN_IF_ERROR(ReadText(a, "browser_download_url", &asset.browser_download_url));
      if (auto s = a.find("size"); s != a.end() && !s->is_null()) {
        if (!s->is_number_integer()) return base::Errorf("decoding release: field size is not an integer");
        asset.size = s->get<int64_t>();
      }
      r.assets.push_back(std::move(asset));
    }
  }
  return r;
}

}  // namespace

// The override wins over the environment, which wins over the built-in address. A variable that is
// set but empty counts as unset. The override is copied while the lock is held, so a concurrent
// setter cannot change it during the copy.
std::string ReleaseServiceURL() {
  {
    std::lock_guard<std::mutex> lock(UrlMu());
    if (!UrlOverride().empty()) return UrlOverride();
  }
  if (const char* env = std::getenv("TARNWICK_UPDATE_URL"); env != nullptr && *env != '\0') return env;
  return std::string(kDefaultReleaseServiceURL);
}

// An empty string removes the override, because ReleaseServiceURL tests it for emptiness.
void SetReleaseServiceURLForTest(std::string url) {
  std::lock_guard<std::mutex> lock(UrlMu());
  UrlOverride() = std::move(url);
}

// A missing, unreadable or malformed cache gives nullopt in place of an error, so a damaged file
// costs one more request and does not stop the check.
std::optional<CachedCheck> loadCache(const std::string& data_dir) {
  std::ifstream in(base::JoinPath(data_dir, kCacheFileName), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  try {
    json doc = json::parse(ss.str());
    if (!doc.is_object()) return std::nullopt;
    CachedCheck c;
    if (auto it = doc.find("checked_at"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      c.checked_at = it->get<std::string>();
      if (timeutil::ParseRFC3339(c.checked_at).IsZero()) return std::nullopt;
    }
    if (auto it = doc.find("version"); it != doc.end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      c.version = it->get<std::string>();
    }
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Saving is best effort and reports nothing: if it fails, a later check simply has no usable
// answer here and asks the service again. A write cut short leaves incomplete JSON, which
// loadCache rejects.
void saveCache(const std::string& tag, const std::string& data_dir) {
  ::mkdir(data_dir.c_str(), 0755);  // parents are the caller's; failures show at open
  base::JsonWriter w;
  w.BeginObject().KV("checked_at", NowLocalRFC3339()).KV("version", tag).EndObject();
  std::string path = base::JoinPath(data_dir, kCacheFileName);
  // O_NOFOLLOW makes the open fail when the cache path itself is a symbolic link, so no linked
  // file is truncated. The mode given to open applies to a newly created file; the fchmod below
  // also tightens one that already existed.
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return;
  const int fd = file.get();
  ::fchmod(fd, 0600);
  const std::string& s = w.str();
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // An interrupted write is retried, and a short one continues from the new offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// The second member of the pair says whether the cache settled the question. When it is false the
// caller has to fetch; when it is true an empty first member means that no update is due.
std::pair<std::optional<UpdateInfo>, bool> checkCache(const std::string& version, const std::string& current,
                                                      bool dev_build, const std::string& data_dir) {
  auto cached = loadCache(data_dir);
  if (!cached) return {std::nullopt, false};
  timeutil::Time checked = timeutil::ParseRFC3339(cached->checked_at);
  // loadCache lets an absent or null checked_at through, so the time is tested again before an age
  // is computed from it.
  if (checked.IsZero()) return {std::nullopt, false};
  auto lifetime = dev_build ? std::chrono::duration_cast<std::chrono::nanoseconds>(kDevCacheLifetime)
                            : std::chrono::duration_cast<std::chrono::nanoseconds>(kReleaseCacheLifetime);
  // The age is in nanoseconds. A checked_at in the future gives a negative age and so counts as
  // fresh, while an age equal to the lifetime is already expired.
  int64_t age = timeutil::Time::Now().Sub(checked);
  if (age >= lifetime.count()) return {std::nullopt, false};
  // A development build gets the cached tag without any comparison, even if it is older. The cache
  // stores no asset or checksum, so cache_only marks the answer as one that must be fetched again
  // before installing.
  if (dev_build) {
    UpdateInfo info;
    info.current_version = version;
    info.latest_version = cached->version;
    info.is_dev_build = true;
    info.cache_only = true;
    return {info, true};
  }
  // The cache can settle only the "nothing newer" case for a release build. With "v0.10.0" cached
  // and "0.9.3" running, the download details are still needed, so the undecided result below
  // sends the caller to the service.
  if (!isNewer(TrimV(cached->version), current)) return {std::nullopt, true};
  return {std::nullopt, false};
}

base::Result<Release> fetchLatestRelease(const base::Context* ctx) {
  fetch::Request req;
  req.context = ctx;
  req.url = ReleaseServiceURL() + std::string(kLatestPath);
  req.headers = {"Accept: application/json", "User-Agent: tarnwick-update"};
  req.timeout = kRequestTimeout;
  TW_ASSIGN_OR_RETURN(fetch::Answer a, fetch::Get(req, 16u << 20));
  // The status is tested before decoding, so an error page is reported as a bad status and not as
  // malformed JSON.
  if (a.response.status != 200) return base::Errorf("release API returned {}", a.response.status_text);
  return DecodeRelease(a.body);
}

// A file that was fetched but has no line for the asset gives a successful empty string.
// CheckForUpdate treats that like a failure and turns to the release notes.
base::Result<std::string> fetchChecksumFromFile(const std::string& url, const std::string& asset_name,
                                                const base::Context* ctx) {
  fetch::Request req;
  req.context = ctx;
  req.url = url;
  req.timeout = kRequestTimeout;
  TW_ASSIGN_OR_RETURN(fetch::Answer a, fetch::Get(req, 16u << 20));
  if (a.response.status != 200) return base::Errorf("failed to fetch checksums: {}", a.response.status_text);
  return extractChecksum(a.body, asset_name);
}

// Reads lines of the form "<hash>  <name>" or "<hash> *<name>" and returns the first usable hash
// for the name in lower case, or "" when there is none. The text may be a checksum file or free
// release notes, so lines that do not fit are passed over.
std::string extractChecksum(std::string_view text, std::string_view asset_name) {
  static const RE2 hex("(?i)([a-f0-9]{64})");
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // The start moves on before any of the continue statements below can run; otherwise a skipped
    // line would loop for ever. After the last line it becomes size + 1, which ends the loop.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // Fields split at runs of white space.
    std::vector<std::string_view> fields;
    size_t i = 0;
    auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
    };
    while (i < line.size()) {
      while (i < line.size() && space(line[i])) ++i;
      size_t j = i;
      while (j < line.size() && !space(line[j])) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 2) continue;
    std::string_view name = fields[1];
    if (!name.empty() && name[0] == '*') name.remove_prefix(1);
    if (name != asset_name) continue;
    std::string found;
    // A line with the right name but no run of 64 hex digits in its first field does not end the
    // search; a later line may still match.
    if (RE2::PartialMatch(fields[0], hex, &found)) {
      for (char& c : found) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return found;
    }
  }
  return "";
}

// An empty optional means no update is due. Release builds are offered only newer versions, while
// development builds are offered whatever the service or a fresh cache names.
base::Result<std::optional<UpdateInfo>> CheckForUpdate(const std::string& version, bool force,
                                                       const std::string& data_dir,
                                                       const base::Context* ctx) {
  std::string current(TrimV(version));
  bool dev = IsDevBuildVersion(current);
  if (!force) {
    auto [answer, decided] = checkCache(version, current, dev, data_dir);
    if (decided) return answer;
  }
  auto release = fetchLatestRelease(ctx);
  if (!release.ok()) return base::Wrapf(release.status(), "check for updates");
  // The tag is saved before the asset is looked up, so it stays cached even if this build has no
  // archive. A failed fetch has returned by now and leaves the earlier cache alone.
  saveCache(release->tag_name, data_dir);
  std::string latest(TrimV(release->tag_name));
  if (!dev && !isNewer(latest, current)) return std::optional<UpdateInfo>();

  std::string asset_name = AssetNameFor(latest);
  const Asset* archive = nullptr;
  const Asset* sums = nullptr;
  // There is no break, so the last asset with a matching name wins. The pointers refer into
  // release->assets, which must not change while they are in use.
  for (const Asset& a : release->assets) {
    if (a.name == asset_name) archive = &a;
    if (a.name == "SHA256SUMS" || a.name == "checksums.txt") sums = &a;
  }
  if (archive == nullptr) return base::Errorf("no release asset for {}/{}", kOS, kArch);
  std::string checksum;
  // A failed checksum download is not an error here: the release notes are searched next, and if
  // they have no hash either, the update is returned with an empty checksum, which PerformUpdate
  // refuses.
  if (sums != nullptr) {
    auto c = fetchChecksumFromFile(sums->browser_download_url, asset_name, ctx);
    if (c.ok()) checksum = *c;
  }
  if (checksum.empty()) checksum = extractChecksum(release->body, asset_name);

  UpdateInfo info;
  info.current_version = version;
  info.latest_version = release->tag_name;
  info.download_url = archive->browser_download_url;
  info.asset_name = archive->name;
  info.size = archive->size;
  info.checksum = checksum;
  info.is_dev_build = dev;
  return std::optional<UpdateInfo>(info);
}

}  // namespace tarnwick::update
