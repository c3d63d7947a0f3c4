/*
 * Writes server-sent events to a ResponseWriter: New sets the headers and flushes them, then each
 * send builds one frame, writes it and flushes at once. Named events all go through SendFrame,
 * while comments build their own frame. Both put a write deadline on the writer for that one frame
 * and clear it afterwards. The stream keeps a pointer to the writer, which must outlive it.
 */
#include "internal/server/http/sse.h"

#include <string>

#include "internal/base/gotext.h"
#include "internal/base/log.h"

namespace tarnwick::server {

base::Result<SSEStream> SSEStream::New(ResponseWriter& w) {
  if (!w.CanFlush()) return base::Errorf("streaming not supported");
  Headers& h = w.header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  w.Flush();
  return SSEStream(&w);
}

bool SSEStream::Send(std::string_view event, std::string_view data) {
  return SendFrame(std::nullopt, event, data);
}

bool SSEStream::SendWithID(int64_t id, std::string_view event, std::string_view data) {
  if (id < 0) {
    base::Logf("SSE rejected negative event ID {}", id);
    return false;
  }
  return SendFrame(id, event, data);
}

bool SSEStream::SendJSON(std::string_view event, const base::JsonWriter& value) {
  if (!value.status().ok()) {
    base::Logf("SSE marshal error for {}: {}", base::Quote(event), value.status().message());
    return false;
  }
  return SendFrame(std::nullopt, event, value.str());
}

void SSEStream::ForceWriteDeadlineNow() { (void)w_->SetWriteDeadline(w_->clock().Now()); }

bool SSEStream::SendComment(std::string_view text) {
  // A line break would end the comment early and turn the rest into a field of its own.
  if (text.find_first_of("\r\n") != std::string_view::npos) return false;
  std::string frame = ": ";
  frame += text;
  frame += "\n\n";
  (void)w_->SetWriteDeadline(w_->clock().Now() + kEventWriteLimit);
  bool ok = w_->Write(frame) && w_->Flush();
  (void)w_->SetWriteDeadline(std::nullopt);
  return ok;
}

bool SSEStream::SendFrame(std::optional<int64_t> id, std::string_view event, std::string_view data) {
  if (event.empty() || event.find_first_of("\r\n") != std::string_view::npos) {
    base::Logf("SSE rejected invalid event name {}", base::Quote(event));
    return false;
  }
  std::string frame;
  // The labels and line breaks take 16 bytes without an ID; a long ID can exceed the reserve, and
  // the string then simply grows.
  frame.reserve(event.size() + data.size() + 32);
  if (id) {
    frame += "id: ";
    frame += std::to_string(*id);
    frame += '\n';
  }
  frame += "event: ";
  frame += event;
  frame += "\ndata: ";
  frame += data;
  frame += "\n\n";

  (void)w_->SetWriteDeadline(w_->clock().Now() + kEventWriteLimit);
  // A failed write skips the flush.
  bool ok = w_->Write(frame) && w_->Flush();
  (void)w_->SetWriteDeadline(std::nullopt);
  if (!ok) {
    base::Logf("SSE write error for {}: {}", base::Quote(event), w_->LastWriteError().message());
    return false;
  }
  return true;
}

}  // namespace tarnwick::server
