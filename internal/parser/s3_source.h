// Session sources in S3 buckets: s3://<bucket>[/<key prefix>] roots of
// Claude Code and Codex, listed in each agent's layout, fingerprinted from
// their listing metadata alone, and downloaded one object at a time into a
// fresh private temporary directory for the ordinary file parsers. Objects
// are only read.
//
// The bucket is reached through one process-wide client, made on first use
// under a lock by a replaceable factory (by default over libcurl, with the
// region, endpoint and credentials of internal/s3/config.h). A failed
// creation is not remembered: the next operation tries again, so mending a
// broken configuration needs no restart. Every operation may run on any
// number of threads at once; the context bounds every request it makes.
#ifndef TARNWICK_INTERNAL_PARSER_S3_SOURCE_H_
#define TARNWICK_INTERNAL_PARSER_S3_SOURCE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/parser/registry.h"
#include "internal/timeutil/time.h"

namespace tarnwick::s3 {
struct Config;
struct ClientOptions;
}  // namespace tarnwick::s3

namespace tarnwick::parser {

// The metadata of one object.
struct S3Object {
  std::string key;
  int64_t size = 0;              // 0 when the service gave none
  timeutil::Time last_modified;  // zero when the service gave none
  std::string etag;              // as sent, as a rule in double quotes
};

// How everything here reaches a bucket.
class S3Client {
 public:
  virtual ~S3Client() = default;
  // On success `dest` (created 0600, or truncated) holds the object's bytes.
  virtual base::Status DownloadObject(const base::Context& ctx, const std::string& bucket,
                                      const std::string& key, const std::string& dest) const = 0;
  virtual base::Result<S3Object> HeadObject(const base::Context& ctx, const std::string& bucket,
                                            const std::string& key) const = 0;
  // Every object below the prefix ("dir" is read as "dir/"), folder markers
  // left out, in the listing's order.
  virtual base::Result<std::vector<S3Object>> ListObjects(const base::Context& ctx, const std::string& bucket,
                                                          const std::string& prefix) const = 0;
};

struct S3Location {
  std::string bucket;
  std::string key;
};

// "parse s3 uri \"<uri>\": <cause>" for text that is no URL, "not an s3 uri:
// \"<uri>\"" for another scheme or an empty bucket. The key is the path
// percent-decoded, without its leading '/'; '?' and '#' end it.
base::Result<S3Location> ParseS3URI(std::string_view uri);
// s3://<bucket>/<key escaped as a URL path> (one leading '/' of the key
// dropped).
std::string S3ObjectURI(std::string_view bucket, std::string_view key);
// "s3:<etag without surrounding quotes>:<size>:<mtime in Unix ns>".
std::string S3SourceFingerprint(const S3Object& object);

base::Result<S3Object> StatS3URI(const base::Context& ctx, std::string_view uri);

// A downloaded copy and the operation that removes it (its directory with
// everything in it). The caller runs `cleanup` once done with the copy.
struct S3TempCopy {
  std::string path;
  std::function<void()> cleanup;
};
// Downloads the object into a new directory "tarnwick-s3-session-*" (0700)
// of the system's temporary directory, under the key's last element. A key
// whose last element is empty, "." or ".." or holds a '\' is refused. On
// every failure nothing is left behind.
base::Result<S3TempCopy> DownloadS3URIToTemp(const base::Context& ctx, std::string_view uri);

// The session objects below a root in the agent's layout (Claude Code's or
// Codex's; any other agent: none), sorted by path. A root that cannot be
// listed (no client, a refused or failed listing) logs one line and fails
// with the same text, "discover s3 <agent> root <root>: <cause>".
base::Result<std::vector<DiscoveredFile>> DiscoverS3Sessions(const base::Context& ctx, std::string_view agent,
                                                             std::string_view root);

// The layouts over an already listed root (normalised prefix as the root's
// key); exposed for tests.
std::vector<DiscoveredFile> s3ClaudeSessionsFromListing(const S3Location& root,
                                                        const std::vector<S3Object>& objects);
std::vector<DiscoveredFile> s3CodexSessionsFromListing(const S3Location& root,
                                                       const std::vector<S3Object>& objects);

// The shared client, made by the factory on first use.
base::Result<std::shared_ptr<const S3Client>> getS3Client(const base::Context& ctx);

// The default factory: the libcurl client over the configuration of the
// environment and the shared files ("load AWS S3 config: <cause>").
base::Result<std::shared_ptr<const S3Client>> newAWSS3Client(const base::Context& ctx);

// The libcurl client over a given configuration.
std::shared_ptr<const S3Client> newAWSS3ClientFrom(const s3::Config& config,
                                                   const s3::ClientOptions& options);

// For tests: replaces the factory (nullptr: the default) and forgets the
// shared client.
using S3ClientFactory = std::function<base::Result<std::shared_ptr<const S3Client>>(const base::Context&)>;
void SetS3ClientFactory(S3ClientFactory factory);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_S3_SOURCE_H_
