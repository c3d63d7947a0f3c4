/*
 * Buffers a reply in memory: the first WriteHeader fixes the status and copies the headers, Write
 * and Flush trigger it with 200 if needed, and later header changes miss that copy.
 */
#include "internal/server/http/recorder.h"

namespace tarnwick::server {

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  sent_header_ = header_;
}

bool ResponseRecorder::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
  return true;
}

bool ResponseRecorder::Flush() {
  if (!wrote_header_) WriteHeader(200);
  flushed_ = true;
  return true;
}

base::Status ResponseRecorder::SetWriteDeadline(WriteDeadline) {
  deadline_calls_.fetch_add(1);
  return base::Status::OK();
}

}  // namespace tarnwick::server
