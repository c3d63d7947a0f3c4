// The request, header map and response-writer types that every handler of the
// HTTP server works with, and the plain replies (error text, redirect, not
// found) that users know from Go servers.
//
// A Request is a value: copies share the immutable parts (headers, body) and
// own the parts that middleware changes (path, context, matched pattern,
// remote-authenticated mark). Const methods may be called from any thread.
//
// A ResponseWriter belongs to one request and is used by one thread at a time
// (the handler's); only SetWriteDeadline may be called from another thread
// while a write is blocked.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_HTTP_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_HTTP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/status.h"

namespace tarnwick::server {

class MemoryAccount;

// Header fields with case-insensitive names. Values keep their order; names
// keep the spelling of their first use. Adding a field takes constant time,
// whatever the number of fields already there.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `key`, or "" when there is none.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of `key` with `value`.
  void Set(std::string_view key, std::string_view value);
  // Adds one more value of `key`.
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);

  bool empty() const { return entries_.empty(); }
  // In the order they were added (a name's values in their order).
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  // Lower-cased name -> the spelling of its first use, for every name held.
  std::unordered_map<std::string, std::string> spelling_;
  std::vector<Entry> entries_;
};

// One decoded query pair, in the order of the query text.
struct QueryParam {
  std::string key;
  std::string value;
};
using QueryParams = std::vector<QueryParam>;

// Parses a raw query: pairs split at "&",
// key and value at the first "=", "+" and %XX decoded. A pair with a
// malformed escape or a semicolon is skipped. Returns false when any pair was
// skipped; `out` holds the good pairs either way.
bool ParseQuery(std::string_view raw, QueryParams* out);
// url.QueryEscape: letters, digits and -_.~ stay, a space becomes "+", every
// other byte %XX with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);
// url.PathUnescape: %XX decoded, "+" kept; nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Escapes a decoded path for a Location header or a link (url.URL.EscapedPath
// of a path without a raw form).
std::string EscapePath(std::string_view path);

// A request body that its handler reads as it arrives. The upload route
// gets one over the connection (the listener streams that route's body
// instead of reading it whole); every other request has its body read
// before routing. Used by one thread at a time.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes into `buf`: the count read, 0 at the end of the
  // body, or the failure (read time limit passed, client gone, malformed
  // chunk framing, handler already returned).
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // The length the client declared; -1 for a chunked body.
  virtual int64_t ContentLength() const = 0;
};

// A reader over a body held in memory.
std::shared_ptr<BodyReader> NewStringBodyReader(std::shared_ptr<const std::string> body);

class Request {
 public:
  // Parses `target` ("/path?query", as in the request line; a URL,
  // "http://host/path?query", is read as its path and query, its host
  // replacing the Host field). Fails on a malformed percent escape in the
  // path, or on a URL that names no host of an http server.
  static base::Result<Request> New(std::string method, std::string_view target, Headers headers = {},
                                   std::string body = {}, std::string remote_addr = "127.0.0.1:1234",
                                   base::Context ctx = base::Context::Background());

  const std::string& method() const { return method_; }
  // The decoded path.
  const std::string& path() const { return path_; }
  // The path as the client escaped it (equal to path() when nothing is escaped).
  const std::string& raw_path() const { return raw_path_; }
  // The query text after "?", undecoded; "" when none.
  const std::string& raw_query() const { return raw_query_; }
  // The protocol of the request line, "HTTP/1.1" or "HTTP/1.0".
  const std::string& proto() const { return core_->proto; }
  // The peer of the connection, "ip:port" ("[::1]:5000" for IPv6).
  const std::string& remote_addr() const { return core_->remote_addr; }
  // The Host header as received (with its port when the client sent one).
  std::string host() const { return core_->headers.Get("Host"); }
  const Headers& headers() const { return core_->headers; }
  std::string Header(std::string_view name) const { return core_->headers.Get(name); }
  // The body read whole; "" for a request whose body is streamed.
  const std::string& body() const { return *core_->body; }
  // The body as a stream: the connection's reader for a streamed request
  // (every copy of the request shares it, so it can be read once), else a
  // fresh reader over body().
  std::shared_ptr<BodyReader> Body() const;
  bool body_streamed() const { return core_->stream != nullptr; }

  // The first value of query parameter `name`, "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;
  const QueryParams& query() const { return query_; }

  // The text matched by the wildcard {name} of the route, "" when none.
  std::string PathValue(std::string_view name) const;
  // The route pattern that matched ("GET /api/v1/sessions/{id}"), "" when none.
  // The router records it for the request and for every copy made before
  // routing, so middleware outside the router reads it after the handler.
  std::string pattern() const { return *pattern_slot_; }

  // Cancelled when the client goes away, the handler returns, or the
  // server's base context ends; time-limited routes add their deadline.
  const base::Context& context() const { return ctx_; }
  // True after the access check accepted the request's token.
  bool remote_authenticated() const { return remote_authenticated_; }

  // Changes used by the server's middleware and router (on copies).
  void set_path(std::string path, std::string raw_path);
  void set_context(base::Context ctx) { ctx_ = std::move(ctx); }
  void set_remote_authenticated(bool v) { remote_authenticated_ = v; }
  // Records the matched pattern (visible through every copy of this request)
  // and, on this copy, the wildcard values.
  void set_route(std::string pattern, std::vector<std::pair<std::string, std::string>> values);
  void NoteMatchedPattern(std::string pattern) const { *pattern_slot_ = std::move(pattern); }
  // Tests: a different peer address.
  void set_remote_addr(std::string addr);

 private:
  struct Core {
    std::string proto = "HTTP/1.1";
    std::string remote_addr;
    Headers headers;
    std::shared_ptr<const std::string> body;
    std::shared_ptr<BodyReader> stream;  // set when the body is streamed
  };
  Request() = default;

  std::shared_ptr<const Core> core_;
  std::string method_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  QueryParams query_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  // Written only by the router on the request's own thread.
  std::shared_ptr<std::string> pattern_slot_ = std::make_shared<std::string>();
  base::Context ctx_ = base::Context::Background();
  bool remote_authenticated_ = false;

  friend class RequestBuilder;
};

// Builds requests from the parts the listener has read (proto, body moved in).
class RequestBuilder {
 public:
  static base::Result<Request> Build(std::string method, std::string_view target, std::string proto,
                                     Headers headers, std::string body, std::string remote_addr,
                                     base::Context ctx);
  // A request whose body is read from `stream` by its handler.
  static base::Result<Request> BuildStreaming(std::string method, std::string_view target, std::string proto,
                                              Headers headers, std::shared_ptr<BodyReader> stream,
                                              std::string remote_addr, base::Context ctx);
};

// The write deadline of a connection: a point on the steady clock, or none.
using WriteDeadline = std::optional<std::chrono::steady_clock::time_point>;

// "feature not supported": a writer that cannot flush, set deadlines or
// take over its connection.
extern const base::Status kErrNotSupported;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply's header map; changes after WriteHeader have no effect.
  virtual Headers& header() = 0;
  // Sends the status with the headers. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (status 200 first when none was written). False when
  // the bytes cannot reach the client (connection broken, time limit passed).
  virtual bool Write(std::string_view data) = 0;
  // Whether Flush pushes bytes to the client now (a streaming reply).
  virtual bool CanFlush() const { return false; }
  // Pushes everything written so far to the client. False when it could not.
  virtual bool Flush() { return false; }
  // The writer that this one wraps, or nullptr.
  virtual ResponseWriter* Unwrap() { return nullptr; }
  // Why the last Write or Flush failed ("write tcp ...: i/o timeout").
  virtual base::Status LastWriteError() const {
    const ResponseWriter* inner = const_cast<ResponseWriter*>(this)->Unwrap();
    return inner != nullptr ? inner->LastWriteError() : base::Errorf("write failed");
  }
  // Sets or clears the write deadline of the connection below; any other
  // thread may call it. Passes through wrappers; kErrNotSupported at the end
  // of a chain that has no connection.
  virtual base::Status SetWriteDeadline(WriteDeadline deadline) {
    ResponseWriter* inner = Unwrap();
    return inner != nullptr ? inner->SetWriteDeadline(deadline) : kErrNotSupported;
  }
  // The clock that write deadlines are read on; any thread may call it.
  // Passes through wrappers; the real clock at the end of a chain that has
  // no connection.
  virtual base::MonotonicClock& clock() {
    ResponseWriter* inner = Unwrap();
    return inner != nullptr ? inner->clock() : base::RealClock();
  }
  // The memory account of the request (budget.h), which a handler charges
  // for a large source it holds while its reply goes out (MemoryHold).
  // Passes through wrappers; nullptr at the end of a chain that has no
  // connection (no budget: every charge is granted).
  virtual std::shared_ptr<MemoryAccount> memory() {
    ResponseWriter* inner = Unwrap();
    return inner != nullptr ? inner->memory() : nullptr;
  }
};

using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

// The standard reason phrase of a status ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

// "request body too large: the limit is 1 MiB": what every 413 for a body
// says, with the limit in the largest binary unit that divides it.
std::string BodyTooLargeText(uint64_t limit);

// The plain error reply: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the text and a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);
// "404 page not found".
void NotFound(ResponseWriter& w);
// A redirect reply: Location, and for
// GET a small HTML body naming the target.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_HTTP_H_
