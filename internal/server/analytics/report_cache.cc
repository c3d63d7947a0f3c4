#include "internal/server/analytics/report_cache.h"

#include <fmt/format.h>

#include <utility>

#include "internal/server/http/respond.h"
#include "internal/timeutil/time.h"
#include "internal/timeutil/zone.h"

namespace tarnwick::server {

namespace {

// Collects what a handler writes, to be kept and sent.
class ReplyRecorder : public ResponseWriter {
 public:
  explicit ReplyRecorder(ResponseWriter& below) : below_(below) {}
  Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!wrote_header_) {
      wrote_header_ = true;
      reply_.status = status;
    }
  }
  bool Write(std::string_view data) override {
    WriteHeader(200);
    reply_.body.append(data);
    return true;
  }
  ResponseWriter* Unwrap() override { return &below_; }

  CachedReply Take() {
    WriteHeader(200);
    reply_.headers = headers_.entries();
    return std::move(reply_);
  }

 private:
  ResponseWriter& below_;
  Headers headers_;
  bool wrote_header_ = false;
  CachedReply reply_;
};

void SendReply(ResponseWriter& w, const CachedReply& reply) {
  for (const Headers::Entry& h : reply.headers) w.header().Add(h.first, h.second);
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) w.Write(reply.body);
}

}  // namespace

std::string ReportCacheKey(std::string_view route, std::string_view today, const QueryParams& query) {
  std::string key;
  auto add = [&key](std::string_view s) { fmt::format_to(std::back_inserter(key), "{}:{}", s.size(), s); };
  add(route);
  add(today);
  for (const QueryParam& q : query) {
    add(q.key);
    add(q.value);
  }
  return key;
}

ReportCache::ReportCache(VersionFunc version, std::chrono::nanoseconds ttl,
                         FlightCache<std::shared_ptr<const CachedReply>>::Clock now)
    : version_(std::move(version)), flights_(ttl, std::move(now)) {}

uint64_t ReportCache::hits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hits_;
}

void ReportCache::Serve(std::string_view route, ResponseWriter& w, const Request& r, const Handler& handler) {
  base::Result<uint64_t> version = flights_.FollowIndex(version_);
  if (!version.ok()) {
    handler(w, r);
    return;
  }
  const std::string key = fmt::format(
      "{}:{}", *version,
      ReportCacheKey(route, timeutil::FormatDate(timeutil::Time::Now().Unix() / 86400), r.query()));
  bool computed = false;
  base::Result<std::shared_ptr<const CachedReply>> reply = flights_.Get(
      r.context(), key,
      [&](const base::Context& ctx) -> base::Result<std::shared_ptr<const CachedReply>> {
        computed = true;
        ReplyRecorder recorder(w);
        handler(recorder, r);
        // A request that went away mid-report is nobody's answer.
        if (ctx.Done()) return ctx.Err();
        return std::make_shared<const CachedReply>(recorder.Take());
      },
      [](const std::shared_ptr<const CachedReply>& kept) { return kept->status == 200; });
  if (!reply.ok()) {
    // This request's own context ended (a waiter's, or the computing one's).
    if (!HandleContextError(w, reply.status())) WriteError(w, 500, "internal server error");
    return;
  }
  if (!computed) {
    std::lock_guard<std::mutex> lock(mu_);
    ++hits_;
  }
  SendReply(w, **reply);
}

}  // namespace tarnwick::server
