/*
 * Cuts a byte stream into lines and gathers those lines into events for the handler. Feed
 * completes lines across chunk borders and passes each to Line, which collects the name and data
 * until an empty line makes Dispatch call the handler. The first error is kept in err_ and ends
 * all further reading.
 */
#include "internal/runs/sse_scan.h"

#include <fmt/core.h>

#include "internal/base/utf8.h"

namespace tarnwick::runs {

namespace {

base::Status LineTooLong() {
  return base::Errorf("event stream line longer than {} bytes", SSEScanner::kMaxLineBytes);
}

}  // namespace

SSEScanner::SSEScanner(Handler handler, size_t max_event_bytes)
    : handler_(std::move(handler)), max_event_bytes_(max_event_bytes) {
  partial_.reserve(kInitialLineBytes);
}

base::Status SSEScanner::Feed(std::string_view chunk) {
  if (!err_.ok()) return err_;
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    // The line with its line end must fit the line buffer.
    const size_t need = partial_.size() + piece.size() + (nl == std::string_view::npos ? 0 : 1);
    // Without a line end yet, exactly kMaxLineBytes is already too much, since the "\n" still to
    // come would need one more byte.
    if (need > kMaxLineBytes || (nl == std::string_view::npos && need >= kMaxLineBytes)) {
      err_ = LineTooLong();
      return err_;
    }
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return base::Status();
    }
    chunk.remove_prefix(nl + 1);
    std::string_view line;
    // A line that lies whole in the chunk is viewed in place; only one that straddles chunks is
    // copied.
    if (partial_.empty()) {
      line = piece;
    } else {
      partial_.append(piece);
      line = partial_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    err_ = Line(line);
    // Cleared only after Line returns, because `line` may be a view into partial_.
    partial_.clear();
    if (!err_.ok()) return err_;
  }
  return base::Status();
}

base::Status SSEScanner::Finish() {
  if (!err_.ok()) return err_;
  if (!partial_.empty()) {
    std::string_view line = partial_;
    if (line.back() == '\r') line.remove_suffix(1);
    err_ = Line(line);
    partial_.clear();
    if (!err_.ok()) return err_;
  }
  if (has_data_) err_ = Dispatch();
  return err_;
}

base::Status SSEScanner::Line(std::string_view line) {
  if (line.empty()) return Dispatch();
  std::string_view rest;
  if (line.starts_with("event:")) {
    name_ = std::string(base::TrimSpace(line.substr(6)));
    return base::Status();
  }
  if (line.starts_with("data: ")) {
    rest = line.substr(6);
  } else if (line.starts_with("data:")) {
    rest = line.substr(5);
  } else {
    return base::Status();
  }
  // The joining "\n" counts too: "1234" and "56789" make 4 + 1 + 5 = 10 bytes.
  const size_t grown = data_.size() + (has_data_ ? 1 : 0) + rest.size();
  if (grown > max_event_bytes_) {
    return base::Errorf("event stream event data longer than {} bytes", max_event_bytes_);
  }
  if (has_data_) data_.push_back('\n');
  data_.append(rest);
  // Tells an empty "data:" line, which still dispatches, from no data line.
  has_data_ = true;
  return base::Status();
}

base::Status SSEScanner::Dispatch() {
  base::Status st;
  if (has_data_) st = handler_(name_.empty() ? std::string_view("message") : std::string_view(name_), data_);
  name_.clear();
  data_.clear();
  has_data_ = false;
  return st;
}

}  // namespace tarnwick::runs
