/*
 * Carries out blocking HTTP requests through a table of libcurl functions. Stream, Get and Send
 * all end in Perform, which sets up one curl handle and runs it, while libcurl calls back into
 * OnHeader, OnBody, OnRead and OnProgress with a Transfer living on the caller's stack. Start
 * passes the status to the caller's start callback once, before the first body piece or, for an
 * empty body, after the transfer. A callback that wants to stop records why in the Transfer and
 * returns a value libcurl takes as failure; Perform looks at that record before curl's own result
 * code.
 */
#include "internal/fetch/fetch.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>
#include <thread>

#include "internal/base/gotext.h"
#include "internal/base/http_status.h"
#include "internal/fetch/libcurl.h"

namespace tarnwick::fetch {

namespace {

// Declared long because easy_setopt is variadic and libcurl reads this option as a long. It is the
// receive buffer size, and so bounds the pieces OnBody gets.
constexpr long kChunkBytes = 32 * 1024;

// Frees a handle or a list through the library's table it came from.
struct CurlDeleter {
  // Borrowed, not owned: the table has to outlive every handle and list that carries this deleter.
  const LibCurl* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

// State of one transfer, reached by the callbacks through their `user` pointer. The pointers are
// borrowed from the request and the callers' callbacks, which stay alive because Perform blocks
// until the transfer is over.
struct Transfer {
  const LibCurl* api = nullptr;
  CURL* curl = nullptr;
  const StartFunc* on_start = nullptr;
  const BodyFunc* on_body = nullptr;
  bool started = false;
  std::string last_reason;  // reason phrase of the latest status line
  Response response;
  base::Status abort;  // set when a callback stopped the transfer
  const std::atomic<bool>* cancel = nullptr;
  const base::Context* context = nullptr;
  // When set, the header fields of the last answer of the chain.
  std::vector<std::pair<std::string, std::string>>* header_fields = nullptr;
  // Set by a body callback that has all it wants: the transfer stops and
  // what arrived so far is the answer.
  bool enough = false;
  const std::function<base::Result<size_t>(char*, size_t)>* body_source = nullptr;
};

// Supplies the next piece of an upload; a return of 0 tells libcurl the body has ended. The
// source's error is kept in `abort`, as the abort code alone cannot carry it, and the count is
// clamped so that it never exceeds the buffer offered.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  base::Result<size_t> got = (*t->body_source)(buf, size * n);
  if (!got.ok()) {
    t->abort = got.status();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, size * n);
}

// The methods a request may name: an HTTP token of capital letters.
bool ValidMethod(std::string_view method) {
  // The method is sent as written, so a space or line break in it would alter the request line.
  // "BREW COFFEE" fails at the space, and an empty method fails here.
  if (method.empty()) return false;
  for (char c : method)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// libcurl polls this during the transfer, and a non-zero return ends it with
// CURLE_ABORTED_BY_CALLBACK. The flag is atomic since another thread may set it meanwhile.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel != nullptr && t->cancel->load()) return 1;
  return t->context != nullptr && t->context->Done() ? 1 : 0;
}

// "Get", "Post": the method as the errors name it.
std::string MethodName(std::string_view method) {
  // Keeps the first character and lowers the rest. The cast to unsigned char matters because
  // tolower is undefined for negative values.
  std::string out;
  for (char c : method)
    out.push_back(out.empty() ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// Status lines arrive once per hop of a redirect chain; the last one counts.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    t->last_reason.clear();
    // In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 enclose the code, and the reason starts
    // at 13. Without a second space the reason stays empty and FillResponse looks up a standard
    // phrase.
    size_t sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      size_t sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) {
        std::string_view reason = line.substr(sp2 + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' ')) {
          reason.remove_suffix(1);
        }
        t->last_reason = std::string(reason);
      }
    }
    // A new status line starts a new answer, so fields gathered from an earlier hop are dropped.
    if (t->header_fields != nullptr) t->header_fields->clear();
  } else if (t->header_fields != nullptr) {
    // The blank line that closes the header block has no colon and is passed over here.
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
          v.remove_suffix(1);
        return v;
      };
      t->header_fields->emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
    }
  }
  // Any other count than the full size would make libcurl fail the transfer.
  return size * n;
}

void FillResponse(Transfer* t) {
  long code = 0;
  t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  t->response.status = code;
  std::string reason = t->last_reason;
  // A server may send no reason phrase. A code that has no standard phrase either gives just the
  // number as status text.
  if (reason.empty()) reason = std::string(base::HttpStatusText(static_cast<int>(code)));
  t->response.status_text = reason.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, reason);
}

// Tells whether the transfer may go on. Later calls skip the callback and repeat the first
// verdict, so OnBody can call it for every piece.
bool Start(Transfer* t) {
  if (t->started) return t->abort.ok();
  t->started = true;
  FillResponse(t);
  if (*t->on_start) t->abort = (*t->on_start)(t->response);
  return t->abort.ok();
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!Start(t)) return 0;
  // libcurl may call with no bytes for an empty body; 0 then equals the count offered and is no
  // failure.
  if (len == 0) return 0;
  if (*t->on_body) {
    // Returning 0 for a non-empty piece makes libcurl stop with a write error. Perform finds
    // `abort` or `enough` set and does not report that error.
    t->abort = (*t->on_body)(std::string_view(data, len));
    if (!t->abort.ok()) return 0;
    if (t->enough) return 0;
  }
  return len;
}

base::Result<Response> Perform(const Request& req, const StartFunc& on_start, const BodyFunc& on_body,
                               Transfer& t) {
  const std::string op = MethodName(req.method) + " " + base::Quote(req.url);
  const base::Result<const LibCurl*>& loaded = LoadLibCurl();
  if (!loaded.ok()) return base::Status::Wrap(loaded.status(), op);
  const LibCurl& api = **loaded;
  if (!ValidMethod(req.method)) return base::Errorf("{}: unsupported method", op);
  std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init(), CurlDeleter{&api});
  if (curl == nullptr) return base::Errorf("{}: curl_easy_init failed", op);
  std::unique_ptr<curl_slist, CurlDeleter> headers(nullptr, CurlDeleter{&api});
  for (const std::string& h : req.headers) {
    // The append returns the list's head, which after the first header is the one already owned.
    // Ownership is released before the reset because a plain reset would free the list just
    // extended. When the append fails, `headers` still owns the old list and frees it.
    curl_slist* l = api.slist_append(headers.get(), h.c_str());
    if (l == nullptr) return base::Errorf("{}: out of memory", op);
    headers.release();
    headers.reset(l);
  }
  // The whole transfer ends at the request's limit or the context's deadline.
  std::chrono::milliseconds limit = req.timeout;
  bool limit_from_context = false;
  if (req.context != nullptr) {
    // A context that has already ended is reported before any connection is made.
    if (req.context->Done()) return base::Status::Wrap(req.context->Err(), op);
    if (req.context->Deadline() != base::Context::Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req.context->Deadline() -
                                                                        base::Context::Clock::now());
      // A remainder below one millisecond is cut to 0, which would mean no limit at all further
      // down, so at least 1 ms is kept.
      if (left.count() <= 0) left = std::chrono::milliseconds(1);
      // The shorter limit wins: with a timeout of 5000 ms and 200 ms left, the limit becomes 200
      // and a time-out is later reported as the context's deadline.
      if (limit.count() <= 0 || left < limit) {
        limit = left;
        limit_from_context = true;
      }
    }
  }
  t.api = &api;
  t.curl = curl.get();
  t.on_start = &on_start;
  t.on_body = &on_body;
  t.cancel = req.cancel;
  t.context = req.context;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  if (headers) api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Keeps libcurl from using signals for its time-outs, which does not work well with several
  // threads transferring at once.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_VERBOSE, 0L);
  if (req.method == "GET") {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.body_source) {
    // The upload option makes libcurl pull the body through OnRead. It also makes the method PUT,
    // which the custom request below replaces with the requested name.
    t.body_source = &req.body_source;
    api.easy_setopt(c, CURLOPT_UPLOAD, 1L);
    api.easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    api.easy_setopt(c, CURLOPT_READDATA, &t);
    api.easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
  } else if (req.method == "POST" || !req.body.empty()) {
    api.easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the body, so req.body must stay unchanged until
    // easy_perform returns. The explicit size lets the body hold zero bytes.
    api.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // GET, HEAD and a POST from memory get their name from the options above. The others need it set
  // here, including a POST from a source, which would go out as PUT.
  if (req.method != "GET" && req.method != "HEAD" && (req.method != "POST" || req.body_source)) {
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_BUFFERSIZE, kChunkBytes);
  if (limit.count() > 0) api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (req.connect_timeout.count() > 0) {
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // The progress callback is off by default in libcurl, so it is switched on when there is a flag
  // or a context to watch.
  if (req.cancel != nullptr || req.context != nullptr) {
    api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  CURLcode rc = api.easy_perform(c);
  // Checked before `rc`, which would merely report a failed write or an aborted callback in place
  // of the caller's own error.
  if (!t.abort.ok()) return t.abort;
  if (t.enough) return t.response;
  if (rc != CURLE_OK) {
    // A context that ended the transfer (cancelled, or its deadline passed)
    // is the cause.
    if (req.context != nullptr && req.context->Done()) return base::Status::Wrap(req.context->Err(), op);
    // curl's own clock may run out a moment before the context's: the
    // context's deadline is still the cause.
    if (rc == CURLE_OPERATION_TIMEDOUT && limit_from_context) {
      return base::Status::Wrap(base::kErrDeadlineExceeded, op);
    }
    // An ended context has been handled above, so what remains here is the request's cancel flag.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return base::Errorf("{}: cancelled", op);
    // The buffer holds the more specific message when libcurl wrote one; the generic text for the
    // code is the fallback.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(api.easy_strerror(rc));
    return base::Errorf("{}: {}", op, detail);
  }
  // An empty body never reached OnBody.
  if (!Start(&t)) return t.abort;
  return t.response;
}

}  // namespace

base::Result<Response> Stream(const Request& req, const StartFunc& on_start, const BodyFunc& on_body) {
  Transfer t;
  return Perform(req, on_start, on_body, t);
}

std::string Reply::Header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return "";
}

base::Result<Reply> Send(const Call& call) {
  Request req;
  req.url = call.url;
  req.headers = call.headers;
  req.timeout = call.timeout;
  req.connect_timeout = call.connect_timeout;
  req.method = call.method;
  req.body = call.body;
  req.body_source = call.body_source;
  req.body_size = call.body_size;
  req.follow_redirects = false;
  req.context = call.context;
  Reply reply;
  Transfer t;
  // OnHeader fills the reply directly, so the fields are already there when on_start runs before
  // the first body piece.
  t.header_fields = &reply.headers;
  if (call.on_body) {
    StartFunc start = [&](const Response& r) -> base::Status {
      reply.status = r.status;
      reply.status_text = r.status_text;
      return call.on_start ? call.on_start(reply) : base::Status();
    };
    TW_ASSIGN_OR_RETURN(Response r, Perform(req, start, call.on_body, t));
    reply.status = r.status;
    reply.status_text = std::move(r.status_text);
    return reply;
  }
  auto body = [&](std::string_view chunk) -> base::Status {
    // The kept body never grows past max_body, so this cannot wrap. A body of exactly max_body
    // bytes fits without being marked truncated; one more byte sets the mark.
    const size_t room = call.max_body - reply.body.size();
    if (chunk.size() > room) {
      reply.body.append(chunk.substr(0, room));
      reply.truncated = true;
      // Stops the transfer without an error: OnBody sees the flag after this callback returns, and
      // Perform then answers with the status it has.
      t.enough = true;
    } else {
      reply.body.append(chunk);
    }
    return base::Status();
  };
  TW_ASSIGN_OR_RETURN(Response r, Perform(req, nullptr, body, t));
  reply.status = r.status;
  reply.status_text = std::move(r.status_text);
  return reply;
}

base::Result<Answer> Get(const Request& req, size_t max_body) {
  Answer a;
  auto body = [&](std::string_view chunk) -> base::Status {
    // Unlike Send, which cuts the body, this fails the whole request, and the partial body is
    // discarded with it.
    if (a.body.size() + chunk.size() > max_body) {
      return base::Errorf("response body larger than {} bytes", max_body);
    }
    a.body.append(chunk);
    return base::Status();
  };
  TW_ASSIGN_OR_RETURN(a.response, Stream(req, nullptr, body));
  return a;
}

void OpenLibraryInBackground() {
  try {
    // The outcome is dropped on purpose: Perform asks LoadLibCurl again and reports a failure to
    // the caller there.
    std::thread([] { (void)LoadLibCurl(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the first request opens the library itself.
  }
}

}  // namespace tarnwick::fetch
