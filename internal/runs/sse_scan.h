// SSEScanner: the reader of the hosted agent service's server-sent event
// stream, fed the body piece by piece as it arrives.
//
// Lines end at "\n" (one "\r" before it is dropped); a last line without a
// line end still counts. "event:" sets the event name (trimmed); "data: "
// and "data:" add a data line (the rest after six or five characters, not
// trimmed further); every other non-empty line is ignored. An empty line
// dispatches the pending event when it has data lines, under its name or
// "message", with the data lines joined by "\n", and then clears the name
// and the data. At the end of input a pending event is dispatched the same
// way.
//
// Bounds: one line, with its line end, at most kMaxLineBytes; one event's
// joined data at most the given event bound. Either breach stops the reading
// with an error. Not thread-safe: one reader per stream.
#ifndef TARNWICK_INTERNAL_RUNS_SSE_SCAN_H_
#define TARNWICK_INTERNAL_RUNS_SSE_SCAN_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::runs {

class SSEScanner {
 public:
  static constexpr size_t kInitialLineBytes = 64 * 1024;
  static constexpr size_t kMaxLineBytes = 4 * 1024 * 1024;

  // Called once per complete event; its first error stops the reading and
  // is returned by Feed or Finish.
  using Handler = std::function<base::Status(std::string_view name, std::string_view data)>;

  SSEScanner(Handler handler, size_t max_event_bytes);

  // Reads the next piece of the stream. After an error every call returns
  // that error again.
  base::Status Feed(std::string_view chunk);
  // The end of input: the last line and the pending event.
  base::Status Finish();

 private:
  base::Status Line(std::string_view line);
  base::Status Dispatch();

  Handler handler_;
  const size_t max_event_bytes_;
  std::string partial_;  // the current line so far, without its end
  std::string name_;
  std::string data_;
  bool has_data_ = false;
  base::Status err_;
};

}  // namespace tarnwick::runs

#endif  // TARNWICK_INTERNAL_RUNS_SSE_SCAN_H_
