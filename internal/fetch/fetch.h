// Outbound HTTP GET over libcurl for the program's own background fetches
// (the model price list, the release service, release downloads).
//
// Each call is one blocking transfer on the calling thread; redirects are
// followed (release assets are usually served through one) and only http
// and https are spoken. Any number of threads may call these functions at
// once; nothing is shared between calls.
#ifndef TARNWICK_INTERNAL_FETCH_FETCH_H_
#define TARNWICK_INTERNAL_FETCH_FETCH_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::fetch {

struct Request {
  std::string url;
  // Extra header lines, "Name: value".
  std::vector<std::string> headers;
  // Overall limit for connection, headers and body; zero means none.
  std::chrono::milliseconds timeout{0};
  // When set and it becomes true, the transfer stops with the error
  // "Get \"<url>\": cancelled".
  const std::atomic<bool>* cancel = nullptr;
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

// One GET. A transport failure gives "Get \"<url>\": <reason>".
base::Result<Response> Stream(const Request& req, const StartFunc& on_start, const BodyFunc& on_body);

// One GET that keeps the whole body (at most `max_body` bytes; more is the
// error "response body larger than <n> bytes").
struct Answer {
  Response response;
  std::string body;
};
base::Result<Answer> Get(const Request& req, size_t max_body = 64u << 20);

// The standard reason phrase of an HTTP status code ("" when unknown).
std::string_view StatusPhrase(long code);

}  // namespace tarnwick::fetch

#endif  // TARNWICK_INTERNAL_FETCH_FETCH_H_
