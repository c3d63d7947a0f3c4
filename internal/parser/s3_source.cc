/*
 * Finds agent session files in S3 buckets and copies single objects to local temp files. A URI is
 * split into bucket and key, one shared client does the network work, and the listed objects are
 * filtered by the folder layout of the agent and returned as discovered files sorted by URI. The
 * client is made on first use and kept under a mutex until another factory is set. Keys are
 * percent-escaped when a URI is built and decoded when one is parsed, so an object found by
 * discovery can be passed back by its path for a stat or a download.
 */
#include "internal/parser/s3_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "internal/base/fd.h"
#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/s3/client.h"
#include "internal/s3/config.h"

namespace tarnwick::parser {

namespace {

// ---- URIs -------------------------------------------------------------------

int hexValue(char c) {
  // Gives 0 to 15 in either letter case and -1 for anything else, which percentDecode uses to
  // detect a bad escape.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes; false on a malformed escape.
bool percentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // An escape cut off by the end of the text also gives -1, so "%4" fails just as "%4g" does.
    // "%4a" yields 4 * 16 + 10 = 74, the letter J. On failure `out` holds the part decoded so far,
    // so callers must not use it.
    const int hi = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// A URL path's escaping: letters, digits and -_.~$&+,/:;=@ stay; every
// other byte becomes %XX.
std::string escapePath(std::string_view path) {
  // Works byte by byte, so a UTF-8 character becomes one escape per byte. '?', '#' and '%' are
  // escaped too: "a b?c" becomes "a%20b%3Fc". Left bare, '?' or '#' would make ParseS3URI cut the
  // key short, and '%' would be read as the start of an escape.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// "" → "", else "p" → "p/", one leading '/' removed first.
std::string normalisePrefix(std::string_view prefix) {
  // The closing '/' makes a prefix match whole folder names: "logs" becomes "logs/", which does
  // not match "logs-old/x". Both "" and "/" give "", which matches the whole bucket.
  if (prefix.starts_with('/')) prefix.remove_prefix(1);
  std::string out(prefix);
  if (!out.empty() && !out.ends_with('/')) out.push_back('/');
  return out;
}

// The last element by '/' rules: trailing '/' ignored; "." for "", "/" for
// slashes only.
std::string lastElement(std::string_view key) {
  // "a/b/" gives "b" and "a" gives "a". The result is never empty, so callers test for "." and "/"
  // to detect a key without a name.
  if (key.empty()) return ".";
  while (key.size() > 1 && key.back() == '/') key.remove_suffix(1);
  if (key == "/") return "/";
  const size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// ---- The shared client --------------------------------------------------------

std::mutex client_mu;
std::shared_ptr<const S3Client> shared_client;  // guarded by client_mu
S3ClientFactory client_factory;                 // guarded by client_mu; null: newAWSS3Client

class AWSS3Client : public S3Client {
 public:
  AWSS3Client(const s3::Config& config, const s3::ClientOptions& options) : client_(config, options) {}

  base::Status DownloadObject(const base::Context& ctx, const std::string& bucket, const std::string& key,
                              const std::string& dest) const override {
    // Session text is private: the copy is readable by its owner only.
    const int raw = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0) return base::Wrapf(base::ErrnoStatus(errno), "create temp session file");
    base::UniqueFd fd(raw);
    // Tells a local write error apart from an S3 error after GetObject returns, because both
    // arrive as a status and only the S3 one should be reported with the object's address.
    bool write_failed = false;
    base::Status st = client_.GetObject(ctx, bucket, key, [&](std::string_view chunk) -> base::Status {
      size_t done = 0;
      // write may take fewer bytes than offered, so the loop goes on from `done` until the chunk
      // is complete. An interrupted call is repeated with nothing lost.
      while (done < chunk.size()) {
        const ssize_t n = ::write(fd.get(), chunk.data() + done, chunk.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          write_failed = true;
          return base::Wrapf(base::ErrnoStatus(errno), "write temp session file");
        }
        done += static_cast<size_t>(n);
      }
      return base::Status::OK();
    });
    if (st.ok() || write_failed) return st;
    return base::Wrapf(st, "s3 get s3://{}/{}", bucket, key);
  }

  base::Result<S3Object> HeadObject(const base::Context& ctx, const std::string& bucket,
                                    const std::string& key) const override {
    base::Result<s3::Object> o = client_.HeadObject(ctx, bucket, key);
    if (!o.ok()) return base::Wrapf(o.status(), "s3 head s3://{}/{}", bucket, key);
    // The key is the one asked for; size, time and etag come from the answer.
    return S3Object{key, o->size, o->last_modified, o->etag};
  }

  base::Result<std::vector<S3Object>> ListObjects(const base::Context& ctx, const std::string& bucket,
                                                  const std::string& prefix) const override {
    // The same normalising is done in s3ClaudeSessionsFromListing, so the listing and the later
    // prefix test agree on where the root ends.
    const std::string normalised = normalisePrefix(prefix);
    base::Result<std::vector<s3::Object>> listed = client_.ListObjects(ctx, bucket, normalised);
    if (!listed.ok()) return base::Wrapf(listed.status(), "s3 list s3://{}/{}", bucket, normalised);
    std::vector<S3Object> out;
    out.reserve(listed->size());
    for (s3::Object& o : *listed) {
      if (o.key.empty() || o.key.ends_with('/')) continue;  // folder markers
      out.push_back(S3Object{std::move(o.key), o.size, o.last_modified, std::move(o.etag)});
    }
    return out;
  }

 private:
  s3::Client client_;
};

// ---- Layouts ------------------------------------------------------------------

DiscoveredFile s3File(const S3Location& root, const S3Object& o, std::string_view agent,
                      std::string project) {
  // The path is the escaped URI, not the bare key. Size, time and fingerprint are taken from the
  // listing, so no object is opened to fill them in.
  DiscoveredFile f;
  f.path = S3ObjectURI(root.bucket, o.key);
  f.project = std::move(project);
  f.agent = std::string(agent);
  f.source_size = o.size;
  f.source_mtime = o.last_modified.UnixNanos();
  f.source_fingerprint = S3SourceFingerprint(o);
  return f;
}

void sortByPath(std::vector<DiscoveredFile>* files) {
  std::sort(files->begin(), files->end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.path < b.path; });
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  // Empty parts are kept: "a//b" gives three parts and "" gives one empty part. The result is
  // therefore never empty, and its views are valid only as long as the text behind `s`.
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    const size_t slash = s.find('/', pos);
    parts.push_back(s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

}  // namespace

base::Result<S3Location> ParseS3URI(std::string_view uri) {
  for (unsigned char c : uri) {
    if (c < 0x20 || c == 0x7f) {
      return base::Errorf("parse s3 uri {}: net/url: invalid control character in URL", base::Quote(uri));
    }
  }
  const size_t colon = uri.find(':');
  const std::string scheme = colon == std::string_view::npos ? "" : base::AsciiLower(uri.substr(0, colon));
  std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  // Query and fragment are cut off before any decoding. An escaped "%3F" in a key is still text at
  // this point and survives as '?'.
  const size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  std::string host;
  std::string_view raw_path;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    raw_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User information before the last '@' is dropped, so that only the bucket name is left.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!percentDecode(authority, &host)) {
      return base::Errorf("parse s3 uri {}: invalid URL escape in host", base::Quote(uri));
    }
  }
  std::string decoded;
  if (!percentDecode(raw_path, &decoded)) {
    return base::Errorf("parse s3 uri {}: invalid URL escape in path", base::Quote(uri));
  }
  // "s3:bucket/key" lacks the "//", leaves the host empty and fails here. An empty key is
  // accepted, because a root may be a whole bucket.
  if (scheme != "s3" || host.empty()) return base::Errorf("not an s3 uri: {}", base::Quote(uri));
  std::string_view key = decoded;
  if (key.starts_with('/')) key.remove_prefix(1);
  if (key.starts_with('/')) key.remove_prefix(1);
  return S3Location{std::move(host), std::string(key)};
}

std::string S3ObjectURI(std::string_view bucket, std::string_view key) {
  if (key.starts_with('/')) key.remove_prefix(1);
  return "s3://" + std::string(bucket) + "/" + escapePath(key);
}

std::string S3SourceFingerprint(const S3Object& object) {
  // An etag is compared without its surrounding quotes, so the fingerprint is the same whether or
  // not they were delivered. Etag "abc" with size 10 and time 5 gives s3:abc:10:5; a change in any
  // of the three gives a new fingerprint.
  std::string_view etag = object.etag;
  while (etag.starts_with('"')) etag.remove_prefix(1);
  while (etag.ends_with('"')) etag.remove_suffix(1);
  return fmt::format("s3:{}:{}:{}", etag, object.size, object.last_modified.UnixNanos());
}

std::shared_ptr<const S3Client> newAWSS3ClientFrom(const s3::Config& config,
                                                   const s3::ClientOptions& options) {
  return std::make_shared<AWSS3Client>(config, options);
}

base::Result<std::shared_ptr<const S3Client>> newAWSS3Client(const base::Context&) {
  base::Result<s3::Config> config = s3::LoadConfig();
  if (!config.ok()) return base::Wrapf(config.status(), "load AWS S3 config");
  return newAWSS3ClientFrom(*config, s3::ClientOptions{});
}

base::Result<std::shared_ptr<const S3Client>> getS3Client(const base::Context& ctx) {
  // The lock is held while the client is made, so threads that arrive together share one client. A
  // factory must not call getS3Client or SetS3ClientFactory, since the mutex is not recursive.
  std::lock_guard<std::mutex> lock(client_mu);
  if (shared_client) return shared_client;
  base::Result<std::shared_ptr<const S3Client>> made =
      client_factory ? client_factory(ctx) : newAWSS3Client(ctx);
  if (!made.ok()) return made.status();  // not remembered: the next call tries again
  shared_client = *made;
  return shared_client;
}

void SetS3ClientFactory(S3ClientFactory factory) {
  std::lock_guard<std::mutex> lock(client_mu);
  client_factory = std::move(factory);
  // Dropping the cached client makes the next getS3Client call use the new factory. Callers that
  // still hold the old client keep it alive through their shared_ptr. A null factory brings back
  // newAWSS3Client.
  shared_client.reset();
}

base::Result<S3Object> StatS3URI(const base::Context& ctx, std::string_view uri) {
  TW_ASSIGN_OR_RETURN(S3Location loc, ParseS3URI(uri));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const S3Client> client, getS3Client(ctx));
  return client->HeadObject(ctx, loc.bucket, loc.key);
}

base::Result<S3TempCopy> DownloadS3URIToTemp(const base::Context& ctx, std::string_view uri) {
  TW_ASSIGN_OR_RETURN(S3Location loc, ParseS3URI(uri));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const S3Client> client, getS3Client(ctx));
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      base::JoinPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "tarnwick-s3-session-XXXXXX");
  // mkdtemp makes the directory 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Wrapf(base::ErrnoStatus(errno), "create temp dir for {}", uri);
  }
  // mkdtemp has replaced the X's in `pattern` in place, so the real directory name is known only
  // from here on.
  const std::string dir = pattern;
  S3TempCopy copy;
  // The directory name is captured by value because the function outlives this call. Removal
  // errors go into `ec` and are ignored instead of thrown. Each failure below runs the cleanup
  // itself, since the caller then receives only a status.
  copy.cleanup = [dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  const std::string name = lastElement(loc.key);
  if (name == "." || name == "/") {
    copy.cleanup();
    return base::Errorf("s3 uri has no object basename: {}", uri);
  }
  // The name becomes a file name inside the directory: it may not climb out
  // of it or name a directory.
  if (name.empty() || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    copy.cleanup();
    return base::Errorf("s3 uri has no usable object basename: {}", uri);
  }
  copy.path = base::JoinPath(dir, name);
  base::Status st = client->DownloadObject(ctx, loc.bucket, loc.key, copy.path);
  if (!st.ok()) {
    copy.cleanup();
    return st;
  }
  return copy;
}

std::vector<DiscoveredFile> s3ClaudeSessionsFromListing(const S3Location& root,
                                                        const std::vector<S3Object>& objects) {
  std::vector<DiscoveredFile> out;
  // With root key "logs", the object "logs/p/s1.jsonl" has the relative path "p/s1.jsonl", whose
  // first folder names the project.
  const std::string prefix = normalisePrefix(root.key);
  for (const S3Object& o : objects) {
    if (!std::string_view(o.key).starts_with(prefix)) continue;
    std::string_view rel = std::string_view(o.key).substr(prefix.size());
    if (rel.starts_with('/')) rel.remove_prefix(1);
    const std::string name = lastElement(rel);
    if (!name.ends_with(".jsonl")) continue;
    // The 6 is the length of ".jsonl". The view points into `name`, which lives until the end of
    // this loop step.
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 6);
    const std::vector<std::string_view> parts = splitSlash(rel);
    // A session file directly under the root has no project folder and is filed under "unknown".
    const std::string project = parts.size() >= 2 && !parts[0].empty() ? std::string(parts[0]) : "unknown";
    // "p/s1/subagents/agent-7.jsonl" has four parts and is kept, and so is "p/agent-7.jsonl" with
    // two. "p/s1/agent-7.jsonl" has three and is skipped.
    const bool subagent = parts.size() >= 4 && parts[parts.size() - 2] == "subagents";
    // A sub-agent file lies in a session's "subagents" folder, or (up to
    // Claude Code 2.0) beside the session files of its project.
    if (stem.starts_with("agent-") && !subagent && parts.size() != 2) continue;
    if (subagent && !stem.starts_with("agent-")) continue;
    out.push_back(s3File(root, o, kAgentClaude, project));
  }
  sortByPath(&out);
  return out;
}

std::vector<DiscoveredFile> s3CodexSessionsFromListing(const S3Location& root,
                                                       const std::vector<S3Object>& objects) {
  std::vector<DiscoveredFile> out;
  for (const S3Object& o : objects) {
    // Any depth is accepted, and the project stays empty because the key is not examined for one.
    if (lastElement(o.key).ends_with(".jsonl")) out.push_back(s3File(root, o, kAgentCodex, ""));
  }
  sortByPath(&out);
  return out;
}

base::Result<std::vector<DiscoveredFile>> DiscoverS3Sessions(const base::Context& ctx, std::string_view agent,
                                                             std::string_view root) {
  // An agent without an S3 layout gives an empty success before the URI is parsed or a client is
  // made.
  if (agent != kAgentClaude && agent != kAgentCodex) return std::vector<DiscoveredFile>{};
  // The lambda is called at once, so that an early return from any of its three steps ends up in
  // `listing` and one place below adds the context and logs the failure.
  auto listing = [&]() -> base::Result<std::pair<S3Location, std::vector<S3Object>>> {
    TW_ASSIGN_OR_RETURN(S3Location loc, ParseS3URI(root));
    TW_ASSIGN_OR_RETURN(std::shared_ptr<const S3Client> client, getS3Client(ctx));
    TW_ASSIGN_OR_RETURN(std::vector<S3Object> objects, client->ListObjects(ctx, loc.bucket, loc.key));
    return std::make_pair(std::move(loc), std::move(objects));
  }();
  if (!listing.ok()) {
    base::Status failed = base::Wrapf(listing.status(), "discover s3 {} root {}", agent, root);
    base::LogLine(failed.message());
    return failed;
  }
  return agent == kAgentClaude ? s3ClaudeSessionsFromListing(listing->first, listing->second)
                               : s3CodexSessionsFromListing(listing->first, listing->second);
}

}  // namespace tarnwick::parser
