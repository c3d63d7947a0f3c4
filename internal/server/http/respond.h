// JSON replies, the error forms of the API, integer query parameters and the
// per-route time limit.
//
// Every function here is stateless and may be called from any request
// thread; TaskTracker is thread-safe.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_RESPOND_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_RESPOND_H_

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json_writer.h"
#include "internal/base/status.h"
#include "internal/server/http/http.h"

namespace tarnwick::server {

// Sets Content-Type "application/json", sends `status`, then the document
// held by `value` and one line feed. When the document could not be encoded
// (value.status() is an error) the status has gone out already: nothing more
// is written and "writeJSON: encoding response: <error>" is logged.
void WriteJSON(ResponseWriter& w, int status, const base::JsonWriter& value);
// The reply WriteJSON gives for a document already encoded as `json`.
void WriteJSONBytes(ResponseWriter& w, int status, std::string_view json);

// WriteJSON(w, 200, [&](base::JsonWriter& j) { j.BeginObject()...; });
template <typename F>
requires std::invocable<F&, base::JsonWriter&>
void WriteJSON(ResponseWriter& w, int status, F&& encode) {
  base::JsonWriter j;
  encode(j);
  WriteJSON(w, status, j);
}

// {"error": message} with `status`.
void WriteError(ResponseWriter& w, int status, std::string_view message);
// The error text of a reply that the memory budget has no room for now.
inline constexpr std::string_view kBusyError =
    "server busy: the memory for replies in flight is taken; try again shortly";
// 503 {"error": kBusyError} with Retry-After: 1.
void WriteBusy(ResponseWriter& w);
// {"error": message, "limit_bytes": limit} with 413: a body or a result
// over a route's limit, the limit said beside the route's own error text.
void WriteTooLarge(ResponseWriter& w, std::string_view message, uint64_t limit);
// {"error": message, "code": code} with `status` (HTML-escaped, a line feed
// after it), for answers whose client acts on the kind of failure.
void WriteErrorCode(ResponseWriter& w, int status, std::string_view code, std::string_view message);

// A signed 64-bit decimal integer with an optional leading sign; nullopt
// for anything else (empty, other bytes, out of range).
std::optional<int64_t> ParseDecimalInt(std::string_view text);

// Reads the first value of query parameter `name` as a signed 64-bit decimal
// integer (optional sign). Absent or empty: *value = 0 and true. Malformed or
// out of range: answers 400 {"error":"invalid <name> parameter"} and returns
// false; the caller must then return without writing.
bool ParseIntParam(ResponseWriter& w, const Request& r, std::string_view name, int64_t* value);

// When `err` is or wraps the read-only store's refusal: answers 501
// {"error":"not available in remote mode"} and returns true. Otherwise writes
// nothing and returns false.
bool HandleReadOnly(ResponseWriter& w, const base::Status& err);

// The error text of a write refused for lack of space.
inline constexpr std::string_view kDiskFullError =
    "disk full: the change could not be saved; free some space and try again";

// A write refused for lack of space (sql::IsDiskFull): 507
// {"error": kDiskFullError}, logged as "<what>: <cause>",
// true. Otherwise false.
bool HandleDiskFull(ResponseWriter& w, std::string_view what, const base::Status& err);

// The error text of a read that met the index changed under it while the
// index is open for reading only (db::IsIndexChanged): the index is read
// afresh, and the same request answers again.
inline constexpr std::string_view kIndexChangedError =
    "the index changed while it was read (another process writes it); it is read again: try again";

// Failures that are not the index's own: the request's, or a moment's.
// Cancellation of the request (the client went away): writes nothing, true.
// Expired deadline: 504 {"error":"gateway timeout"}, true. A read that met
// the index changed under it (db::IsIndexChanged): 503 {"error":
// kIndexChangedError}, logged, true. Otherwise false.
bool HandleContextError(ResponseWriter& w, const base::Status& err);

// A writer that gives one status a content type when the handler set none
// (the time-limit wrapper's 503 goes out as JSON this way).
class ContentTypeWrapper : public ResponseWriter {
 public:
  ContentTypeWrapper(ResponseWriter* inner, std::string content_type, int trigger_status)
      : inner_(inner), content_type_(std::move(content_type)), trigger_status_(trigger_status) {}

  Headers& header() override { return inner_->header(); }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  ResponseWriter* Unwrap() override { return inner_; }

 private:
  ResponseWriter* inner_;
  std::string content_type_;
  int trigger_status_;
  bool wrote_header_ = false;
};

// Counts work that outlives its request (handlers still running after their
// time limit) so that the server can wait for it before it is destroyed.
class TaskTracker {
 public:
  void Add();
  void Done();
  // Waits until no task is running.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
};

// The time-limit wrapper. The inner handler runs on a thread of its own with
// a context that expires after `limit`, writing into a private buffer, which
// is charged to the request's memory account. If it finishes first, its
// headers, status and body are sent; if the limit passes first, 503
// {"error":"request timed out"} (no line feed) is sent and every later write
// of the inner handler fails; if the client goes away first, 503 with no
// body. When the buffer found no room in the memory budget (the write
// failed), the reply is WriteBusy's. The inner handler must not stream. An
// exception thrown by the inner handler is rethrown on the request's thread.
HandlerFunc WithTimeout(HandlerFunc inner, std::chrono::nanoseconds limit,
                        std::shared_ptr<TaskTracker> tracker);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_RESPOND_H_
