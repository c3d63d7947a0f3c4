// The HTTP client of one upload: ask the hosted service for a presigned
// upload (POST /api/v1/sync/upload-url), send the file straight to the
// object store with it, then commit (POST /api/v1/sync/commit).
//
// The two hosted-service requests carry the account's bearer token and are
// renewed once after a 401; redirects are never followed, so the token never
// reaches another address. Hosted and presigned addresses must be https
// unless they name the loopback host. Every failure the uploader must tell
// apart carries one of four kinds; the presigned query (its signature) never
// appears in a message. The client has no mutable state.
#ifndef TARNWICK_INTERNAL_CLOUDSYNC_CLIENT_H_
#define TARNWICK_INTERNAL_CLOUDSYNC_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/status.h"

namespace tarnwick::cloudsync {

// The kinds of failure; test with Status::Is.
extern const base::Status kErrUnauthorized;       // "cloudsync: unauthorized"
extern const base::Status kErrForbidden;          // "cloudsync: forbidden"
extern const base::Status kErrBadRequest;         // "cloudsync: bad request"
extern const base::Status kErrServerUnavailable;  // "cloudsync: server unavailable"
// The object store refused the presigned request (401 or 403: an expired
// or mis-signed address); also of kind kErrBadRequest.
extern const base::Status kErrAccessRefused;

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual base::Result<std::string> Token(const base::Context& ctx) = 0;
  // Whether Invalidate makes the next Token fetch a fresh token.
  virtual bool CanInvalidate() const { return false; }
  virtual void Invalidate(const base::Context& ctx) { (void)ctx; }
};

struct PresignRequest {
  std::string bucket_key;
  std::string sha256;
  int64_t size = 0;
  std::string content_type;
  std::string agent_type;
  std::string session_id;
};

struct PresignResponse {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::string expires_at;
  std::string content_type;
};

struct CommitRequest {
  std::string bucket_key;
  std::string sha256;
  int64_t size = 0;
  std::string etag;
  std::string agent_type;
  std::string session_id;
};

struct CommitResponse {
  std::string audit_id;
};

// The bytes of one upload, read piece by piece: `read` fills the buffer and
// returns how many bytes it wrote (0 at the end).
struct Body {
  int64_t size = 0;
  std::function<base::Result<size_t>(char* buf, size_t len)> read;
};
Body BodyFromBytes(std::shared_ptr<const std::string> bytes);

// What the uploader needs.
class SyncClient {
 public:
  virtual ~SyncClient() = default;
  virtual base::Result<PresignResponse> RequestPresign(const base::Context& ctx,
                                                       const PresignRequest& req) = 0;
  // The entity tag without quotes (may be empty).
  virtual base::Result<std::string> PutObject(const base::Context& ctx, const PresignResponse& presign,
                                              const Body& body) = 0;
  virtual base::Result<CommitResponse> Commit(const base::Context& ctx, const CommitRequest& req) = 0;
};

// An http(s) address that may carry a secret: https, or http to the
// loopback host. The error names the rule, never the address's query.
base::Status CheckSecureURL(const std::string& url);

class Client final : public SyncClient {
 public:
  // `base_url` without a trailing "/"; `tokens` must outlive the client.
  Client(std::string base_url, TokenProvider* tokens,
         std::chrono::milliseconds timeout = std::chrono::seconds(30));

  base::Result<PresignResponse> RequestPresign(const base::Context& ctx, const PresignRequest& req) override;
  base::Result<std::string> PutObject(const base::Context& ctx, const PresignResponse& presign,
                                      const Body& body) override;
  base::Result<CommitResponse> Commit(const base::Context& ctx, const CommitRequest& req) override;

 private:
  base::Result<std::string> postJSON(const base::Context& ctx, const std::string& path,
                                     const std::string& body);
  base::Result<std::string> doPostJSON(const base::Context& ctx, const std::string& path,
                                       const std::string& body);

  std::string base_url_;
  TokenProvider* tokens_;
  std::chrono::milliseconds timeout_;
};

// The JSON bodies, with members in wire order.
std::string PresignRequestJSON(const PresignRequest& r);
std::string CommitRequestJSON(const CommitRequest& r);

}  // namespace tarnwick::cloudsync

#endif  // TARNWICK_INTERNAL_CLOUDSYNC_CLIENT_H_
