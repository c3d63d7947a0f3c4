// A small S3 client over libcurl: object listings (ListObjectsV2, paged
// with the service's continuation token), object metadata (HEAD) and object
// bodies streamed to a file (GET). Requests are signed with AWS Signature
// Version 4 by curl; the query is built here already sorted by name and
// percent-encoded, since curl signs it as given.
//
// A Client is immutable after construction and may serve any number of
// threads at once: every request uses a handle of its own. Credentials and
// signatures never appear in an error text.
#ifndef TARNWICK_INTERNAL_S3_CLIENT_H_
#define TARNWICK_INTERNAL_S3_CLIENT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/s3/config.h"
#include "internal/timeutil/time.h"

namespace tarnwick::s3 {

struct Object {
  std::string key;
  int64_t size = 0;              // 0 when the service gave none
  timeutil::Time last_modified;  // zero when the service gave none
  std::string etag;              // as sent (as a rule in double quotes)
};

struct ClientOptions {
  // Objects asked for per listing page; 0 leaves it to the service.
  int max_keys = 0;
};

class Client {
 public:
  explicit Client(Config config, ClientOptions options = {});

  // Every object whose key begins with `prefix` (sent as given), in the
  // listing's order, folder markers included. A page that repeats an
  // earlier continuation token ends the listing with an error.
  base::Result<std::vector<Object>> ListObjects(const base::Context& ctx, std::string_view bucket,
                                                std::string_view prefix) const;
  base::Result<Object> HeadObject(const base::Context& ctx, std::string_view bucket,
                                  std::string_view key) const;
  // Hands the object's body to `sink` piece by piece as it arrives; an error
  // of the sink ends the transfer and is returned as it is. A body that ends
  // before its announced length is an error.
  using BodySink = std::function<base::Status(std::string_view chunk)>;
  base::Status GetObject(const base::Context& ctx, std::string_view bucket, std::string_view key,
                         const BodySink& sink) const;

  const Config& config() const { return config_; }

 private:
  Config config_;
  ClientOptions options_;
};

// Percent-encoding by S3's signing rules: every byte but A-Z a-z 0-9 - . _ ~
// becomes %XX (upper-case hex); '/' is kept when `keep_slash`.
std::string URIEncode(std::string_view text, bool keep_slash);

// "name=value&..." with names and values encoded, sorted by encoded name
// (then value): the query as the signature's canonical form wants it.
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> params);

// Buckets are addressed in the URL's path (instead of as a sub-domain) when
// the endpoint's host is an IP address or the bucket is no DNS name (3 to 63
// lower-case letters, digits, '-' and '.', no IP address; no '.' over TLS).
bool UsePathStyle(std::string_view endpoint_host, bool tls, std::string_view bucket);

// The request URL of an object ("" key: the bucket) with a canonical query
// (may be empty).
std::string RequestURL(const Config& config, std::string_view bucket, std::string_view key,
                       std::string_view query);

}  // namespace tarnwick::s3

#endif  // TARNWICK_INTERNAL_S3_CLIENT_H_
