// The program's outbound HTTP client, over libcurl: its background fetches
// (the model price list, the release service, release downloads) and the
// calls of outside APIs (GitHub's, for publishing gists).
//
// Each call is one blocking transfer on the calling thread; redirects are
// followed unless the request says otherwise (release assets are usually
// served through one) and only http and https are spoken. Any number of
// threads may call these functions at once; nothing is shared between calls.
// Header values may be secrets (tokens): they never appear in an error text,
// and curl's verbose output stays off.
#ifndef TARNWICK_INTERNAL_FETCH_FETCH_H_
#define TARNWICK_INTERNAL_FETCH_FETCH_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"

namespace tarnwick::fetch {

struct Request {
  std::string url;
  // Extra header lines, "Name: value" ("Name:" alone drops a header curl
  // would send, e.g. "Expect:").
  std::vector<std::string> headers;
  // Overall limit for connection, headers and body; zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit for establishing the connection alone; zero: curl's default.
  std::chrono::milliseconds connect_timeout{0};
  // When set and it becomes true, the transfer stops with the error
  // "Get \"<url>\": cancelled".
  const std::atomic<bool>* cancel = nullptr;
  // "GET" or "POST"; a POST sends `body`.
  std::string method = "GET";
  std::string body{};
  // When set, the body is read from it instead of `body`, piece by piece:
  // it fills the buffer and returns the bytes written (0 at the end); an
  // error aborts the transfer and is returned as it is. `body_size` is the
  // length sent as Content-Length.
  std::function<base::Result<size_t>(char* buf, size_t len)> body_source{};
  int64_t body_size = 0;
  bool follow_redirects = true;
  // When set, its deadline also bounds the transfer, and once it is done the
  // transfer stops with its error, wrapped as "<Method> \"<url>\": ...".
  const base::Context* context = nullptr;
};

// The final answer's status after redirects.
struct Response {
  long status = 0;
  // "404 Not Found": the code and the reason phrase (the standard phrase
  // when the server sent none).
  std::string status_text;
};

// Called once with the answer's status before any body byte; an error aborts
// the transfer and is returned by Stream as it is.
using StartFunc = std::function<base::Status(const Response&)>;
// Called with each piece of the body as it arrives (at most 32 KiB each);
// an error aborts the transfer and is returned as it is.
using BodyFunc = std::function<base::Status(std::string_view chunk)>;

// One request. A transport failure gives "<Method> \"<url>\": <reason>"
// (the method as "Get" or "Post").
base::Result<Response> Stream(const Request& req, const StartFunc& on_start, const BodyFunc& on_body);

// One request that keeps the whole body (at most `max_body` bytes; more is the
// error "response body larger than <n> bytes").
struct Answer {
  Response response;
  std::string body{};
};
base::Result<Answer> Get(const Request& req, size_t max_body = 64u << 20);

struct Reply;

// One request to an API that may carry a secret (a token in a header or in
// the body). Redirects are never followed: a redirect answer is returned as
// it is, so a token is never carried to another address. Any method is
// sent as written ("GET", "POST", "PUT", "DELETE", ...).
struct Call {
  std::string method = "GET";
  std::string url;
  // Header lines, "Name: value".
  std::vector<std::string> headers{};
  std::string body{};
  // A body read piece by piece (see Request::body_source), e.g. a large
  // file sent without holding it in memory.
  std::function<base::Result<size_t>(char* buf, size_t len)> body_source{};
  int64_t body_size = 0;
  // At most this many bytes of the answer's body are kept; the rest is not
  // read and `truncated` says so.
  size_t max_body = 1u << 20;
  // Overall limit for connection, headers and body; zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit for establishing the connection alone; zero: curl's default.
  std::chrono::milliseconds connect_timeout{0};
  // When set, its cancellation and deadline also end the transfer, with the
  // context's error wrapped as "<Method> \"<url>\": ...".
  const base::Context* context = nullptr;
  // Streamed answers: when `on_body` is set the body is not kept (max_body
  // does not apply) but handed over piece by piece as it arrives; `on_start`
  // (optional) gets the status and header fields first, before any body
  // byte. An error from either aborts the transfer and is returned as it is.
  std::function<base::Status(const Reply&)> on_start{};
  std::function<base::Status(std::string_view chunk)> on_body{};
};

struct Reply {
  long status = 0;
  std::string status_text;
  // The answer's header fields in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool truncated = false;

  // The first value of the header `name` (compared without case), "" when
  // absent.
  std::string Header(std::string_view name) const;
};

// Sends `call` and collects the answer. Only a transport failure is an error
// ("<Method> \"<url>\": <reason>"); every status is a reply. With a
// streamed call the reply's body stays empty.
base::Result<Reply> Send(const Call& call);

// Opens the client library on a thread of its own and returns at once, for a
// command that will make a request after other work: its first request then
// finds the library open instead of waiting for the loader. A request made
// while the library is being opened waits for it, and so does every thread
// the process starts meanwhile (the loader holds the lock that a new
// thread's start takes): call it before work that starts none for a while.
void OpenLibraryInBackground();

}  // namespace tarnwick::fetch

#endif  // TARNWICK_INTERNAL_FETCH_FETCH_H_
