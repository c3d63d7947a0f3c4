// SSEStream: the writer of server-sent event streams.
//
// Each event is one frame ("id: N\n" when an id is given, "event: NAME\n",
// "data: DATA\n", an empty line), written in one piece and flushed at once,
// with at most 3 seconds for the client to take it; between events the
// stream has no deadline. A stream belongs to one handler: exactly one thread
// sends at a time; only ForceWriteDeadlineNow may be called from another
// thread during a send.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_SSE_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_SSE_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/json_writer.h"
#include "internal/base/status.h"
#include "internal/server/http/http.h"

namespace tarnwick::server {

class SSEStream {
 public:
  static constexpr std::chrono::seconds kEventWriteLimit{3};

  // Fails with "streaming not supported" when `w` cannot flush (no header is
  // written then). Otherwise sets Content-Type "text/event-stream",
  // Cache-Control "no-cache" and Connection "keep-alive" and flushes, so the
  // client has the status and headers before the first event. `w` must
  // outlive the stream.
  static base::Result<SSEStream> New(ResponseWriter& w);

  // Each send returns true when the frame was written and flushed. Invalid
  // event names (empty, or holding CR or LF) and negative ids are refused
  // and logged without writing anything.
  bool Send(std::string_view event, std::string_view data);
  bool SendWithID(int64_t id, std::string_view event, std::string_view data);
  // Sends the compact JSON held by `value`; an encoding failure is logged
  // ("SSE marshal error for ...") and nothing is written.
  bool SendJSON(std::string_view event, const base::JsonWriter& value);
  template <typename F>
  requires std::invocable<F&, base::JsonWriter&>
  bool SendJSON(std::string_view event, F&& encode) {
    base::JsonWriter j;
    encode(j);
    return SendJSON(event, j);
  }

  // A comment line (": <text>" and an empty line), which clients skip; a
  // stream sends one to find out whether its client is still there. Text
  // holding CR or LF is refused.
  bool SendComment(std::string_view text);

  // Makes a send that is blocked now, or the next one, fail at once.
  void ForceWriteDeadlineNow();

 private:
  explicit SSEStream(ResponseWriter* w) : w_(w) {}
  bool SendFrame(std::optional<int64_t> id, std::string_view event, std::string_view data);

  ResponseWriter* w_;
};

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_SSE_H_
