// ResponseRecorder: a ResponseWriter that keeps the reply in memory, for
// tests of handlers and middleware (httptest.ResponseRecorder in spirit).
//
// Not thread-safe except SetWriteDeadline, which only counts calls.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_RECORDER_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_RECORDER_H_

#include <atomic>
#include <string>
#include <string_view>

#include "internal/server/http/http.h"

namespace tarnwick::server {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool CanFlush() const override { return true; }
  bool Flush() override;
  base::Status SetWriteDeadline(WriteDeadline deadline) override;

  // The status sent, 200 when the handler wrote a body without one, 0 when
  // nothing was written at all.
  int status() const { return status_; }
  // The headers as they were when the status was sent (or now, before).
  const Headers& sent_headers() const { return wrote_header_ ? sent_header_ : header_; }
  std::string Header(std::string_view name) const { return sent_headers().Get(name); }
  const std::string& body() const { return body_; }
  bool flushed() const { return flushed_; }
  int deadline_calls() const { return deadline_calls_.load(); }

 private:
  Headers header_;
  Headers sent_header_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool flushed_ = false;
  std::string body_;
  std::atomic<int> deadline_calls_{0};
};

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_RECORDER_H_
