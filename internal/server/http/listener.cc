// The connection loop and the bridge between cpp-httplib and our handlers.
//
// NOTES ON THE DESIGN
// cpp-httplib parses requests and writes buffered replies well, but its own
// connection handling (a fixed pool, no per-write deadlines, handlers that
// cannot stream before they return) does not fit event streams. So:
//  1. No route is registered with the library. Every parsed request falls
//     through to its error handler with status 404, where HandleRequest runs
//     our middleware chain and router. A request that the library refused
//     (bad request line, 414, 416, unreadable body) is recognised by its
//     status or by the missing "routable" mark that setup_request sets, and
//     gets the library's own error reply.
//  2. The library's per-connection function is overridden: it hands the
//     accepted socket to the listener (Accept, on the accepting thread),
//     and ServeConnection, on the connection's own thread, owns the
//     keep-alive loop and hands the library a Stream over Conn, so every
//     byte read or written passes through Conn's deadlines.
//  3. A reply is buffered in ConnResponseWriter until the handler returns,
//     then given to the library to send. When the handler flushes first, the
//     writer sends status, headers and body itself (chunked) and sets the
//     connection to discard the library's later reply for this request.
//     The writer also compresses replies (ours, never the library's: the
//     request's Accept-Encoding is taken from the library's copy): a
//     compressible body of at least kMinCompressedSize bytes, buffered
//     whole or grown past the streaming threshold, goes out in the coding
//     the client accepts. A reply that the handler flushes before then is a
//     stream (events, progress) and goes out as it is written. When the
//     compressor of a reply going out fails, the connection is aborted
//     without the last chunk: a client must see a reply cut short, never
//     a complete one that lacks its end. A reply that ends where the
//     connection ends (HTTP/1.0, no length) has no last chunk to leave
//     out: its connection is reset instead of closed whenever it ends
//     before the reply is whole (Conn::set_reset_on_close). A reply that
//     declares its length gets no byte past it, and one whose handler
//     wrote fewer bytes has its connection closed, so that neither the
//     client nor the next request's reading takes it for whole. A write
//     longer than a piece (kPiece) goes out from the handler's own bytes,
//     a piece at a time, and is never copied whole.
//  4. Invariants of the registry (mu_), checked in debug builds where the
//     registry changes (AssertInvariants and the checks beside it): a
//     connection is in conns_ from Admit to Unregister, and is not
//     active when it leaves; its socket is closed only after MarkClosed, so
//     Abort from another thread never meets a reused descriptor (kept by
//     the connection thread's order, not checked); every active connection
//     is registered and active_ == active_conns_.size(); threads_ counts
//     connection threads, which the destructor waits for, never goes below
//     zero and is never below the number registered.
//  5. Every byte of a request's head passes ConnStream::read, which keeps a
//     copy. Once the library has parsed the head, CheckRequestHead judges
//     the copy (the pre-routing handler refuses a faulty head before any
//     body is read), and the fields it read, as sent, become the request's
//     headers.
//  6. The connection bound is kept on the accepting thread, in Admit, which
//     registers a new connection before the next one is accepted. At the
//     bound it first makes room (MakeRoom): it aborts the connection idle
//     longest, else the one whose request has been coming in longest, its
//     head (kHead) or its body (kBody) alike, counted from the start of
//     that request (each entry's phase and its order of entering it are
//     kept in conns_), else the busy one whose client has left its reply
//     unread longest (Conn::client_wait, at least the memory stall time),
//     and waits for that connection's thread to end, so
//     that the threads never outnumber the bound. A connection marked so
//     never starts another request, nor has one handled whose head or
//     body it was reading (MarkActive, MarkHeadRead, MarkBodyRead; a
//     handler reading its body meets a failed read). Only when every
//     connection is busy (kBusy: its request has come) and none has
//     stalled on its client does the new one get no thread but go to the
//     OverflowRefuser, which answers it 503 and closes it.
//  7. Phases move so, each under mu_: Admit -> kHead; MarkActive (a request
//     begins) -> kHead; MarkHeadRead -> kBody when the head declares a
//     body, else kBusy; MarkBodyRead (the body read whole, or its handler
//     has read it to its end) kBody -> kBusy; MarkIdle (the request is
//     over) -> kIdle. A body is read under two deadlines, whichever comes
//     first (ConnBodyReader): the request's own (the read limit) and the
//     one its rate floor sets, which moves on with every byte that arrives.
//     So a client that sends its body a byte at a time is cut off soon
//     after the grace period, and until then it can be made to give way.
//  8. Memory (budget.h): each request gets an account of the listener's
//     MemoryBudget when it begins (ServeConnection), closed once the
//     library has sent its reply, which gives back whatever the request
//     still held; the account's eviction aborts the connection only while
//     that request is still the one on it (Conn::AbortRequest), and only
//     once its connection has waited on the client (Conn::client_wait)
//     for the stall time. Charged to
//     it: the writer's buffer as it grows (held already, so never
//     refused), a compressor of a reply going out (sent plain when the
//     budget has no room for it), a body read whole (BodySpool: in memory
//     up to memory_body_bytes while the account has room, else in an
//     unnamed file, read back for the handler when the account has room
//     for all of it, else 413 with Retry-After), the time-limit wrapper's
//     buffered reply, and what a handler holds through MemoryHold.
#include "internal/server/http/listener.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>

#include "internal/base/check.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/utf8.h"
#include "internal/server/http/budget.h"
#include "internal/server/http/compress.h"
#include "internal/server/http/conn.h"
#include "internal/server/http/framing.h"
#include "internal/server/http/middleware.h"
#include "internal/server/http/spool.h"

namespace tarnwick::server::internal {

namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

// Limits of a request's head (request line and header fields): past
// either the request is answered 431 without being read further. The byte
// limit is 1 MiB; no client sends a thousand fields.
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
constexpr size_t kMaxHeaderFields = 1000;

// The request being read on this connection thread.
struct RequestSlot {
  Conn* conn = nullptr;
  bool routable = false;  // the library parsed it and will route it
  bool handled = false;   // our handler answered it
  bool replied = false;   // a byte of a reply has been written
  // When the whole request must have come (the read limit).
  Clock::time_point deadline;
  // The head is being read: bytes and line ends counted so far.
  bool in_head = true;
  size_t head_bytes = 0;
  size_t head_lines = 0;
  bool head_too_large = false;
  // The head as it arrived, for CheckRequestHead, what that found, and the
  // fields it read (views into `head`).
  std::string head;
  base::Status head_fault;
  std::vector<HeadField> fields;
  // What the request holds of the memory budget; closed when it ends.
  std::shared_ptr<MemoryAccount> account;
};
thread_local RequestSlot* tls_slot = nullptr;
// Set on the accepting thread while the library hands it a new connection:
// the socket is taken over here instead of being served on that thread.
thread_local int* tls_taken_fd = nullptr;
std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// A header value on the wire cannot hold a line break.
std::string HeaderSafe(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The declared body length; -1 when there is none. The fields were checked
// (CheckRequestHead): every item is the same decimal number.
int64_t ContentLengthOf(const httplib::Request& hreq) {
  std::string cl = hreq.get_header_value("Content-Length");
  cl = cl.substr(0, cl.find(','));
  size_t begin = cl.find_first_not_of(" \t");
  if (begin == std::string::npos) return -1;
  size_t end = cl.find_last_not_of(" \t");
  cl = cl.substr(begin, end - begin + 1);
  if (cl.empty() || cl.size() > 18 || !std::all_of(cl.begin(), cl.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return -1;
  }
  return std::stoll(cl);
}

// The library's view of a connection: every read and write goes through Conn.
class ConnStream final : public httplib::Stream {
 public:
  explicit ConnStream(Conn* conn) : conn_(conn) {}
  bool is_readable() const override { return true; }  // Read waits itself, up to the read deadline
  bool is_writable() const override { return !conn_->broken(); }
  ssize_t read(char* ptr, size_t size) override {
    RequestSlot* slot = tls_slot;
    if (slot == nullptr || !slot->in_head) return conn_->Read(ptr, size);
    // The head is read a byte at a time (as the library does anyway), so
    // that no byte of the body is counted, and cut off at its limits.
    ssize_t n = conn_->Read(ptr, size == 0 ? 0 : 1);
    if (n <= 0) return n;
    slot->head_bytes += static_cast<size_t>(n);
    slot->head.push_back(*ptr);
    if (*ptr == '\n') ++slot->head_lines;
    // The request line and the blank line after the fields are lines too.
    if (slot->head_bytes > kMaxHeaderBytes || slot->head_lines > kMaxHeaderFields + 2) {
      slot->head_too_large = true;
      return -1;
    }
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (tls_slot != nullptr && size > 0) tls_slot->replied = true;
    if (conn_->discard_writes()) return static_cast<ssize_t>(size);
    return conn_->WriteAll(std::string_view(ptr, size)) ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_->remote_ip();
    port = conn_->remote_port();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_->local_ip();
    port = conn_->local_port();
  }
  socket_t socket() const override { return conn_->fd(); }

 private:
  Conn* conn_;
};

// The writer our handlers get for a real connection (see note 3).
class ConnResponseWriter final : public ResponseWriter {
 public:
  static constexpr size_t kStreamThreshold = 256 * 1024;
  static constexpr size_t kFirstWriteSlack = 64;
  // The most bytes of a longer write that are framed, compressed or sent
  // at once: a write is never copied whole.
  static constexpr size_t kPiece = 256 * 1024;
  // What a compressor of a reply going out is first charged for, before
  // it tells what it holds: a Brotli stream takes about 10 MiB on its
  // first pieces (26 MiB past 4 MiB of input), a gzip one 260 KiB.
  static constexpr size_t kBrotliStartBytes = size_t{10} << 20;
  static constexpr size_t kGzipStartBytes = size_t{260} << 10;

  // Brotli's quality for replies compressed as they go out: about as fast
  // as gzip's default level, and a fifth smaller on JSON.
  static constexpr int kBrotliQuality = 5;

  // `settings` (whose new_compressor makes the compressor of a long reply)
  // must outlive the writer. `account` (may be null) is charged for what
  // the writer holds.
  ConnResponseWriter(Conn* conn, bool head, bool http10, bool closing, std::string_view accept_encoding,
                     const ListenerSettings& settings, std::shared_ptr<MemoryAccount> account)
      : conn_(conn),
        head_(head),
        http10_(http10),
        closing_(closing),
        coding_(PickContentCoding(accept_encoding)),
        new_compressor_(settings.new_compressor),
        account_(std::move(account)) {}

  Headers& header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    wrote_header_ = true;
  }
  bool Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (committed_) return Send(data);
    if (buf_.size() + data.size() < kStreamThreshold) {
      Buffer(data);
      return true;
    }
    // Past the threshold: the reply goes out as it is written. A short
    // piece joins what is buffered; a long one is sent from where it is.
    if (data.size() <= kPiece) {
      Buffer(data);
      return Commit(/*by_size=*/true);
    }
    return Commit(/*by_size=*/true, data);
  }
  bool CanFlush() const override { return true; }
  bool Flush() override {
    if (!committed_) return Commit(/*by_size=*/false);
    if (compressor_ != nullptr) return SendCompressed(compressor_->Flush());
    return !conn_->broken();
  }
  base::Status SetWriteDeadline(WriteDeadline deadline) override {
    conn_->SetWriteDeadline(deadline);
    return base::Status::OK();
  }
  base::Status LastWriteError() const override { return conn_->write_error(); }
  base::MonotonicClock& clock() override { return conn_->clock(); }
  std::shared_ptr<MemoryAccount> memory() override { return account_; }

  // The handler failed: drop the connection without a reply.
  void Abandon() {
    abandoned_ = true;
    conn_->Abort();
  }

  // After the handler returned: end a taken-over reply, or hand the
  // buffered one to the library.
  void Finish(httplib::Response* res) {
    if (abandoned_) {
      res->status = 500;
      return;
    }
    if (committed_) {
      // A failed compressor has aborted the connection already: the last
      // chunk never goes out.
      if (compressor_ != nullptr && !conn_->broken()) SendCompressed(compressor_->Finish());
      if (chunked_ && !conn_->broken()) conn_->WriteAll("0\r\n\r\n");
      // Fewer bytes than the reply's length said: the client must see it
      // cut short (and the next request must not be read from where this
      // reply's missing bytes would stand).
      if (length_left_ > 0 && BodyAllowed() && !conn_->broken()) {
        base::Logf("http: the reply to {} ended {} bytes short of its length: connection closed",
                   conn_->RemoteAddr(), length_left_);
        conn_->Abort();
      }
      // A reply that ends with the connection is whole now.
      if (!conn_->broken()) conn_->set_reset_on_close(false);
      res->status = status_;
      res->body.clear();
      return;
    }
    res->status = wrote_header_ ? status_ : 200;
    status_ = res->status;
    // A 304 stands for the content the client holds and declares no length
    // of its own: the library would add "Content-Length: 0", which a cache
    // could take for that content's. Its head is sent as ours.
    if (status_ == 304) {
      buf_.clear();
      Commit(/*by_size=*/false);
      res->body.clear();
      return;
    }
    // The library frames a buffered reply by what was written; a length
    // the handler declared still holds: no byte past it goes out, and a
    // body short of it is cut (as a reply that went out as it was written).
    if (BodyAllowed() && header_.Has("Content-Length")) {
      if (std::optional<int64_t> declared = ParseLength(header_.Get("Content-Length"))) {
        if (buf_.size() > static_cast<uint64_t>(*declared)) buf_.resize(static_cast<size_t>(*declared));
        if (buf_.size() < static_cast<uint64_t>(*declared)) {
          base::Logf("http: the reply to {} ended {} bytes short of its length: connection closed",
                     conn_->RemoteAddr(), static_cast<uint64_t>(*declared) - buf_.size());
          Abandon();
          res->status = 500;
          return;
        }
      }
    }
    if (StartCoding(buf_.size(), /*streamed=*/false)) {
      std::optional<std::string> packed = CompressBytes(buf_, *coding_, kBrotliQuality);
      if (packed) {
        buf_ = std::move(*packed);
      } else {
        header_.Del("Content-Encoding");
        if (!etag_.empty()) header_.Set("ETag", etag_);
      }
    }
    for (const auto& [key, value] : header_.entries()) {
      // The library computes the framing of buffered replies itself.
      if (base::AsciiEqualFold(key, "Content-Length") || base::AsciiEqualFold(key, "Transfer-Encoding"))
        continue;
      if (base::AsciiEqualFold(key, "Connection") && base::AsciiEqualFold(value, "close"))
        conn_->set_close_after(true);
      res->set_header(key.c_str(), HeaderSafe(value));
    }
    if (!BodyAllowed() && !head_) buf_.clear();
    // What the buffer was charged for stays charged until the library has
    // sent it (the request's account closes then).
    res->body = std::move(buf_);
  }

 private:
  bool BodyAllowed() const { return !head_ && status_ >= 200 && status_ != 204 && status_ != 304; }

  // Appends to the buffer, charging what its growth takes.
  void Buffer(std::string_view data) {
    const size_t need = buf_.size() + data.size();
    if (need > buf_.capacity()) {
      // Room past the first piece: most replies are one large piece and a
      // line end, and a buffer grown by that one byte would copy the piece.
      const size_t before = buf_.empty() ? 0 : buf_.capacity();
      buf_.reserve(buf_.empty() ? data.size() + kFirstWriteSlack : std::max(need, 2 * buf_.capacity()));
      if (account_ != nullptr && buf_.capacity() > before) account_->Force(buf_.capacity() - before);
      buf_charged_ += buf_.capacity() - before;
    }
    buf_.append(data);
  }

  // The buffer has gone out: its memory is given back.
  void DropBuffer() {
    std::string().swap(buf_);
    if (account_ != nullptr) account_->Release(buf_charged_);
    buf_charged_ = 0;
  }

  // As the head goes out with a body of `size` bytes so far: whether the
  // body is to be compressed. A compressible body names Accept-Encoding in
  // Vary, whichever form this client gets; when it is compressed, the
  // head names the coding, loses the plain length and has its entity tag
  // weakened (the same content in another representation). A HEAD reply
  // gets the head its GET would. A reply compressed as it goes out
  // (`streamed`) is sent plain when the memory budget has no room for its
  // compressor now.
  bool StartCoding(size_t size, bool streamed) {
    if (status_ < 200 || status_ == 204 || status_ == 206 || status_ == 304) return false;
    if (header_.Has("Content-Encoding") || header_.Has("Content-Range")) return false;
    if (size < kMinCompressedSize || !CompressibleContentType(header_.Get("Content-Type"))) return false;
    EnsureVaryHeader(header_, "Accept-Encoding");
    if (!coding_) return false;
    if (streamed) {
      const size_t start = *coding_ == ContentCoding::kBrotli ? kBrotliStartBytes : kGzipStartBytes;
      if (account_ != nullptr && !account_->TryCharge(start)) return false;
      compressor_charged_ = start;
    }
    header_.Set("Content-Encoding", ContentCodingName(*coding_));
    header_.Del("Content-Length");
    etag_ = header_.Get("ETag");
    if (!etag_.empty() && !etag_.starts_with("W/")) header_.Set("ETag", "W/" + etag_);
    return true;
  }

  // The compressor's charge follows what it says it holds.
  void ChargeCompressor() {
    const size_t now = compressor_->memory();
    if (now == 0 || account_ == nullptr) return;
    if (now > compressor_charged_) account_->Force(now - compressor_charged_);
    if (now < compressor_charged_) account_->Release(compressor_charged_ - now);
    compressor_charged_ = now;
  }

  // Sends what the compressor gave, unless it failed: then what went out
  // so far is no prefix of a stream that could still end well, and the
  // connection is aborted (the client sees the reply cut short; a reply
  // that ends with the connection sees a reset).
  bool SendCompressed(const std::string& data) {
    ChargeCompressor();
    if (compressor_->failed()) {
      if (!conn_->broken())
        base::Logf("http: compressing the reply to {} failed: connection aborted", conn_->RemoteAddr());
      conn_->Abort();
      return false;
    }
    return SendBody(data);
  }

  // Sends `data` of a reply that has taken the connection over, a piece
  // at a time.
  bool Send(std::string_view data) {
    if (data.empty())
      return compressor_ != nullptr ? SendCompressed(compressor_->Write(data)) : SendBody(data);
    while (!data.empty()) {
      const std::string_view piece = data.substr(0, kPiece);
      data.remove_prefix(piece.size());
      if (!(compressor_ != nullptr ? SendCompressed(compressor_->Write(piece)) : SendBody(piece)))
        return false;
    }
    return true;
  }

  bool SendBody(std::string_view data) {
    if (!BodyAllowed() || data.empty()) return !conn_->broken();
    bool over = false;
    if (length_left_ >= 0) {
      // No byte past the length the head declared goes out.
      if (static_cast<uint64_t>(length_left_) < data.size()) {
        data = data.substr(0, static_cast<size_t>(length_left_));
        over = true;
      }
      length_left_ -= static_cast<int64_t>(data.size());
    }
    if (!chunked_) return conn_->WriteAll(data) && !over;
    char size[32];
    int n = std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
    std::string frame(size, static_cast<size_t>(n));
    frame.append(data);
    frame += "\r\n";
    return conn_->WriteAll(frame);
  }

  // Sends the head, what is buffered and then `more`. `by_size`: the
  // buffer grew past the streaming threshold (a long reply, compressed
  // when it may be); otherwise the handler flushed (a stream, sent as it
  // is).
  bool Commit(bool by_size, std::string_view more = {}) {
    committed_ = true;
    conn_->set_discard_writes(true);
    if (!wrote_header_) WriteHeader(200);
    if (by_size && StartCoding(buf_.size() + more.size(), /*streamed=*/true)) {
      compressor_ = new_compressor_ ? new_compressor_(*coding_, kBrotliQuality)
                                    : StreamCompressor::New(*coding_, kBrotliQuality);
    }
    // A length the handler set that is no number frames nothing: the
    // reply is chunked (or ends with the connection) instead.
    if (header_.Has("Content-Length") && !ParseLength(header_.Get("Content-Length")))
      header_.Del("Content-Length");
    bool close = closing_ || http10_ || base::AsciiEqualFold(header_.Get("Connection"), "close");
    bool has_length = header_.Has("Content-Length");
    if (BodyAllowed() && has_length) length_left_ = *ParseLength(header_.Get("Content-Length"));
    if (BodyAllowed() && !has_length) {
      if (http10_) {
        close = true;
        conn_->set_reset_on_close(true);
      } else {
        chunked_ = true;
      }
    }
    std::string head = http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(status_);
    head += ' ';
    head += StatusText(status_);
    head += "\r\n";
    for (const auto& [key, value] : header_.entries()) {
      if (base::AsciiEqualFold(key, "Transfer-Encoding")) continue;
      if (close && base::AsciiEqualFold(key, "Connection")) continue;
      head += HeaderSafe(key);
      head += ": ";
      head += HeaderSafe(value);
      head += "\r\n";
    }
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    if (close) {
      head += "Connection: close\r\n";
      conn_->set_close_after(true);
    }
    head += "\r\n";
    bool ok = conn_->WriteAll(head);
    if (ok && !buf_.empty()) {
      ok = compressor_ != nullptr ? SendCompressed(compressor_->Write(buf_)) : SendBody(buf_);
    }
    DropBuffer();
    if (!ok) return false;
    return more.empty() || Send(more);
  }

  // A decimal length as a header holds it; nullopt for anything else.
  static std::optional<int64_t> ParseLength(std::string_view v) {
    if (v.empty() || v.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }

  Conn* conn_;
  const bool head_;
  const bool http10_;
  const bool closing_;
  Headers header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool abandoned_ = false;
  std::string buf_;
  size_t buf_charged_ = 0;  // what buf_'s growth was charged for
  // Bytes of the body still to go out under the length the head
  // declared; -1 when it declared none.
  int64_t length_left_ = -1;
  // The coding this client takes best, if any.
  const std::optional<ContentCoding> coding_;
  const std::function<std::unique_ptr<StreamCompressor>(ContentCoding, int)>& new_compressor_;
  const std::shared_ptr<MemoryAccount> account_;
  // Set when a long reply is compressed as it goes out.
  std::unique_ptr<StreamCompressor> compressor_;
  size_t compressor_charged_ = 0;
  // The handler's own entity tag, before StartCoding weakened it.
  std::string etag_;
};

}  // namespace

// Cancels the context of a request whose client went away while its handler
// runs (the peer closed its side, or the socket failed). One thread polls
// every watched connection.
//
// A request is polled only once its handler has run for kGrace: most
// replies are sent well before that, and polling each one from its start
// would wake this thread twice a request (to add it and to drop it), which
// under many connections costs more than the replies. Unwatch does not wake
// the thread either: a descriptor still polled for a request that ended
// wakes it at most once more (its entry is gone, so nothing is cancelled),
// and the next look drops it.
class DisconnectMonitor {
 public:
  static constexpr std::chrono::milliseconds kGrace{5};

  DisconnectMonitor() {
    wake_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    thread_ = std::thread([this] { Run(); });
  }
  ~DisconnectMonitor() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
  }

  uint64_t Watch(int fd, base::CancelFunc cancel) {
    uint64_t id;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      id = ++next_id_;
      const Clock::time_point from = Clock::now() + kGrace;
      entries_[id] = Entry{fd, std::move(cancel), from};
      // The thread looks again by then anyway, unless it sleeps longer.
      wake = from < next_look_;
      if (wake) next_look_ = from;
    }
    if (wake) Wake();
    return id;
  }

  void Unwatch(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(id);
  }

 private:
  struct Entry {
    int fd;
    base::CancelFunc cancel;
    Clock::time_point from;  // polled from then on
  };

  void Wake() {
    uint64_t one = 1;
    ssize_t n = write(wake_fd_.get(), &one, sizeof(one));
    (void)n;
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (true) {
      fds.clear();
      ids.clear();
      fds.push_back({wake_fd_.get(), POLLIN, 0});
      int timeout_ms = -1;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [id, e] : entries_) {
          if (e.from <= now) {
            fds.push_back({e.fd, POLLRDHUP, 0});
            ids.push_back(id);
          } else {
            next = std::min(next, e.from);
          }
        }
        next_look_ = next;
        if (next != Clock::time_point::max()) {
          timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
        }
      }
      int n = poll(fds.data(), fds.size(), timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        ssize_t r = read(wake_fd_.get(), &count, sizeof(count));
        (void)r;
      }
      std::vector<base::CancelFunc> gone;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t i = 1; i < fds.size(); ++i) {
          if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
          auto it = entries_.find(ids[i - 1]);
          if (it == entries_.end()) continue;  // unwatched meanwhile
          gone.push_back(std::move(it->second.cancel));
          entries_.erase(it);
        }
      }
      for (const auto& cancel : gone) cancel();
    }
  }

  base::UniqueFd wake_fd_;
  std::thread thread_;
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;                       // guarded by mu_
  uint64_t next_id_ = 0;                                    // guarded by mu_
  bool stop_ = false;                                       // guarded by mu_
  Clock::time_point next_look_ = Clock::time_point::max();  // guarded by mu_: when Run looks again unwoken
};

// Answers the connections past the bound (ListenerSettings::max_connections)
// with 503 and closes them, on one thread for all of them. The reply goes out
// at once (it fits any socket's buffer); then what the client sends is read
// and dropped until it closes its side or for 2 s, since closing a socket
// with unread bytes resets the connection and can destroy the reply before
// the client reads it. At most kMaxHeld are kept so; any more are closed at
// once.
class OverflowRefuser {
 public:
  static constexpr size_t kMaxHeld = 64;
  static constexpr std::chrono::seconds kLinger{2};

  OverflowRefuser() {
    wake_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    thread_ = std::thread([this] { Run(); });
  }
  ~OverflowRefuser() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
  }

  // Takes `fd` over.
  void Refuse(int fd) {
    static const std::string reply = [] {
      const std::string body = "{\"error\":\"too many connections\"}\n";
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
             "Connection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    base::UniqueFd sock(fd);
    ssize_t n = send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    shutdown(fd, SHUT_WR);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_ || held_.size() >= kMaxHeld) return;
      held_.emplace(fd, Held{std::move(sock), Clock::now() + kLinger});
    }
    Wake();
  }

 private:
  struct Held {
    base::UniqueFd sock;
    Clock::time_point until;
  };

  void Wake() {
    uint64_t one = 1;
    ssize_t n = write(wake_fd_.get(), &one, sizeof(one));
    (void)n;
  }

  void Run() {
    std::vector<pollfd> fds;
    char scratch[16384];
    while (true) {
      fds.clear();
      fds.push_back({wake_fd_.get(), POLLIN, 0});
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        auto now = Clock::now();
        for (auto it = held_.begin(); it != held_.end();) {
          if (it->second.until <= now) {
            it = held_.erase(it);
            continue;
          }
          auto left = std::chrono::ceil<std::chrono::milliseconds>(it->second.until - now).count();
          if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
          fds.push_back({it->first, POLLIN | POLLRDHUP, 0});
          ++it;
        }
      }
      // Only this thread removes held sockets, so the descriptors polled
      // stay open until the poll returns.
      int n = poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        ssize_t r = read(wake_fd_.get(), &count, sizeof(count));
        (void)r;
      }
      std::vector<int> done;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // A few reads a turn: a client that keeps sending cannot hold this
        // thread from the others, and its time runs out all the same.
        ssize_t got = 0;
        for (int reads = 0; reads < 4; ++reads) {
          got = recv(fds[i].fd, scratch, sizeof(scratch), MSG_DONTWAIT);
          if (got <= 0) break;
        }
        if (got > 0) continue;
        const bool ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (ended) done.push_back(fds[i].fd);
      }
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : done) held_.erase(fd);
    }
  }

  base::UniqueFd wake_fd_;
  std::thread thread_;
  std::mutex mu_;
  std::map<int, Held> held_;  // guarded by mu_; keyed by descriptor
  bool stop_ = false;         // guarded by mu_
};

// One thread per connection, created as connections arrive: a stream holds
// its thread for as long as it is open, so a fixed pool would starve. The
// library's task for a connection only hands its socket over (on the
// accepting thread); the listener admits it there (see note 6).
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(Listener* owner) : owner_(owner) {}

  void enqueue(std::function<void()> fn) override {
    int fd = -1;
    tls_taken_fd = &fd;
    fn();
    tls_taken_fd = nullptr;
    if (fd >= 0) owner_->Accept(fd);
  }
  // Connection threads end by themselves; the listener waits for them.
  void shutdown() override {}

 private:
  Listener* owner_;
};

class HttpLibServer final : public httplib::Server {
 public:
  explicit HttpLibServer(Listener* owner) : owner_(owner) {}

  // The library listens with a backlog of 5, so a burst of connections (a
  // browser opening its streams and page loads at once) would see dropped
  // SYNs and second-long retries. Listening again raises the backlog.
  void RaiseBacklog() {
    socket_t sock = svr_sock_.load();
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }

  // Closes a socket that was bound but never served.
  void CloseUnservedSocket() {
    if (is_running()) return;
    base::UniqueFd sock(svr_sock_.exchange(INVALID_SOCKET));
  }

  bool RunRequest(httplib::Stream& strm, bool close_connection, bool& connection_closed) {
    return process_request(strm, close_connection, connection_closed, [this](httplib::Request& req) {
      if (tls_slot != nullptr) {
        tls_slot->in_head = false;
        tls_slot->head_fault = CheckRequestHead(tls_slot->head, &tls_slot->fields);
        // Closed to make room while its head came in: not handled (the
        // refusal meets a closed connection).
        const bool body = req.has_header("Transfer-Encoding") || ContentLengthOf(req) > 0;
        if (!owner_->MarkHeadRead(tls_slot->conn, body) && tls_slot->head_fault.ok()) {
          tls_slot->head_fault = base::Errorf("connection closed to make room for others");
        }
      }
      // Ranges are for file servers; applied to API replies they would cut
      // them. A request with neither length nor chunking has no body
      // (otherwise the library would wait for the connection to close).
      req.ranges.clear();
      bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                         req.method == "DELETE" || req.method == "PRI";
      if (body_method && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        req.set_header("Content-Length", "0");
      }
      if (tls_slot != nullptr) tls_slot->routable = true;
    });
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (tls_taken_fd != nullptr) {
      *tls_taken_fd = sock;
      return true;
    }
    base::UniqueFd unexpected(sock);  // every task runs in ThreadPerConnection::enqueue
    return false;
  }

  Listener* owner_;
};

// ---- Listener ----

namespace {

// How fast a request's body must come: by the request's deadline, and
// from `start` + `grace` on at `min_rate` bytes a second on average (0: no
// floor).
struct BodyPace {
  Clock::time_point deadline;
  Clock::time_point start;
  std::chrono::nanoseconds grace{0};
  uint64_t min_rate = 0;
};

// The body of a request, read from the connection: whole before the
// handler runs, or by the handler of a streamed one (possibly on the
// time-limit wrapper's thread while the connection thread waits). Detach
// ends it when the handler returns: a read blocked then is woken, and later
// reads fail, so the connection thread alone uses the connection again.
class ConnBodyReader final : public BodyReader {
 public:
  // `length` -1: chunked transfer coding. `on_end` runs once, when the body
  // has been read to its end (on the reading thread, under the reader's
  // lock); false from it fails the last read instead (the connection was
  // closed to make room for others).
  ConnBodyReader(Conn* conn, int64_t length, BodyPace pace, std::function<bool()> on_end)
      : conn_(conn), length_(length), pace_(pace), on_end_(std::move(on_end)), left_(length) {
    pace_.min_rate = std::min<uint64_t>(pace_.min_rate, uint64_t{1} << 30);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (detached_) return base::Errorf("http: invalid Read on closed Body");
    if (!err_.ok()) return err_;
    if (done_ || n == 0) return size_t{0};
    if (length_ < 0 && left_ <= 0) {
      base::Status st = NextChunk();
      if (!st.ok()) return err_ = st;
      if (done_) return size_t{0};
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    ssize_t got = Pull(buf, want);
    if (got <= 0) return err_ = ReadFailure(got);
    left_ -= got;
    if (left_ == 0) {
      if (length_ >= 0) {
        base::Status st = End();
        if (!st.ok()) return err_ = st;
      } else {
        base::Status st = ExpectLine("");
        if (!st.ok()) return err_ = st;
      }
    }
    return static_cast<size_t>(got);
  }
  int64_t ContentLength() const override { return length_; }

  // After the handler: true when the body was read to its end.
  bool Detach() {
    detaching_.store(true);
    conn_->SetReadDeadline(conn_->clock().Now());  // wakes a read in progress
    std::lock_guard<std::mutex> lock(mu_);
    detached_ = true;
    return done_;
  }

 private:
  // REQUIRES: mu_ held.
  base::Status End() {
    if (!on_end_()) return base::Errorf("connection closed to make room for others");
    done_ = true;
    return base::Status::OK();
  }

  // The time by which the next byte must have come: the request's
  // deadline, or sooner the moment at which the bytes that came so far
  // fall below the floor. Sets `floor_at_` to that moment, or to the end
  // of time when the request's deadline comes first.
  // REQUIRES: mu_ held.
  Clock::time_point NextDeadline() {
    floor_at_ = Clock::time_point::max();
    if (pace_.min_rate == 0) return pace_.deadline;
    // received_ / min_rate seconds after the grace, in whole nanoseconds
    // (min_rate is at most 2^30, so the remainder's product fits).
    const uint64_t secs = received_ / pace_.min_rate;
    const uint64_t rem = received_ % pace_.min_rate;
    constexpr uint64_t kFar = uint64_t{1} << 32;  // past any read limit
    if (secs >= kFar) return pace_.deadline;
    const Clock::time_point floor = pace_.start + pace_.grace + std::chrono::seconds(secs) +
                                    std::chrono::nanoseconds(rem * 1'000'000'000 / pace_.min_rate);
    if (floor >= pace_.deadline) return pace_.deadline;
    floor_at_ = floor;
    return floor;
  }

  // Reads from the connection under the deadline that NextDeadline sets,
  // and counts what came. As Conn::Read.
  // REQUIRES: mu_ held.
  ssize_t Pull(char* buf, size_t n) {
    conn_->SetReadDeadline(NextDeadline());
    // Detach's deadline, set before this one, must not be lost: a read
    // that began after it fails at once.
    if (detaching_.load() || conn_->aborted()) return -1;
    ssize_t got = conn_->Read(buf, n);
    if (got > 0) received_ += static_cast<uint64_t>(got);
    return got;
  }

  // REQUIRES: mu_ held.
  base::Status ReadFailure(ssize_t got) const {
    if (got == 0) return base::Errorf("unexpected EOF");
    if (conn_->aborted())
      return base::Errorf("read tcp {}: use of closed network connection", conn_->RemoteAddr());
    if (!detaching_.load() && conn_->clock().Now() >= floor_at_) {
      return base::Errorf("read tcp {}: request body too slow: under {} bytes a second", conn_->RemoteAddr(),
                          pace_.min_rate);
    }
    return base::Errorf("read tcp {}: i/o timeout", conn_->RemoteAddr());
  }

  // One line of the chunk framing, without its CRLF (at most 4 KiB). Only
  // CRLF ends a line, and no other control byte but a tab may stand in one:
  // a proxy that ended lines at a bare LF or CR would see other chunks, and
  // so another request after the body.
  base::Status ReadLine(std::string* line) {
    line->clear();
    while (true) {
      char c;
      ssize_t got = Pull(&c, 1);
      if (got <= 0) return ReadFailure(got);
      if (c == '\n') {
        if (line->empty() || line->back() != '\r') return base::Errorf("malformed chunked encoding");
        line->pop_back();
        return base::Status::OK();
      }
      if (line->size() >= 4096) return base::Errorf("http chunk length too large");
      if (!line->empty() && line->back() == '\r') return base::Errorf("malformed chunked encoding");
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t' && c != '\r') || u == 0x7f)
        return base::Errorf("malformed chunked encoding");
      line->push_back(c);
    }
  }

  base::Status ExpectLine(std::string_view want) {
    std::string line;
    TW_RETURN_IF_ERROR(ReadLine(&line));
    if (line != want) return base::Errorf("malformed chunked encoding");
    return base::Status::OK();
  }

  // Reads the next chunk header; at the last chunk, the trailer too, whose
  // lines must be fields: a line that is none could be taken for the start
  // of the next request by a reader that skips it.
  base::Status NextChunk() {
    std::string line;
    TW_RETURN_IF_ERROR(ReadLine(&line));
    base::Result<int64_t> size = ParseChunkSizeLine(line);
    if (!size.ok()) return size.status();
    const int64_t v = *size;
    if (v == 0) {
      do {
        TW_RETURN_IF_ERROR(ReadLine(&line));
        TW_RETURN_IF_ERROR(CheckTrailerLine(line));
      } while (!line.empty());
      return End();
    }
    left_ = v;
    return base::Status::OK();
  }

  Conn* const conn_;
  const int64_t length_;
  BodyPace pace_;  // constant after construction
  const std::function<bool()> on_end_;
  std::atomic<bool> detaching_{false};  // Detach has begun
  std::mutex mu_;
  int64_t left_;           // guarded by mu_: bytes left of the body or the current chunk
  uint64_t received_ = 0;  // guarded by mu_: bytes read, framing included
  Clock::time_point floor_at_ = Clock::time_point::max();  // guarded by mu_: see NextDeadline
  bool done_ = false;                                      // guarded by mu_
  bool detached_ = false;                                  // guarded by mu_
  base::Status err_;                                       // guarded by mu_: a failure is final
};

// The reader of a request's body to be streamed; null when the request has
// no body to stream (no length, length 0) or declares one we cannot read.
std::shared_ptr<ConnBodyReader> StreamReaderFor(Conn* conn, const httplib::Request& hreq, BodyPace pace,
                                                std::function<bool()> on_end) {
  std::string te = hreq.get_header_value("Transfer-Encoding");
  if (!te.empty()) {
    if (!base::AsciiEqualFold(te, "chunked")) return nullptr;
    return std::make_shared<ConnBodyReader>(conn, -1, pace, std::move(on_end));
  }
  int64_t n = ContentLengthOf(hreq);
  if (n <= 0) return nullptr;
  return std::make_shared<ConnBodyReader>(conn, n, pace, std::move(on_end));
}

// The decoded path that the request is routed by: the library's, or for a
// URL as the target the URL's path (the library reads the whole URL as the
// path). The head check has refused a URL that does not split.
std::string RoutedPath(const httplib::Request& req) {
  if (!IsAbsoluteForm(req.target)) return req.path;
  base::Result<AbsoluteForm> split = SplitAbsoluteForm(req.target);
  if (!split.ok()) return req.path;
  std::string_view origin_form = split->origin_form;
  std::optional<std::string> path = PathUnescape(origin_form.substr(0, origin_form.find('?')));
  return path.has_value() ? std::move(*path) : req.path;
}

HandlerResponse HandleRequest(const ListenerSettings& settings, DisconnectMonitor* monitor, bool closing,
                              const httplib::Request& hreq, httplib::Response& hres,
                              std::shared_ptr<ConnBodyReader> stream = nullptr, bool body_read = false) {
  RequestSlot* slot = tls_slot;
  if (slot == nullptr || !slot->routable) return HandlerResponse::Unhandled;
  if (stream == nullptr && !body_read && hres.status != 404) return HandlerResponse::Unhandled;
  slot->routable = false;
  slot->handled = true;
  Conn* conn = slot->conn;
  // A streamed body is still to be read under the request's deadline.
  if (stream == nullptr) conn->SetReadDeadline(std::nullopt);

  // The fields as they were sent: the library decodes percent escapes in
  // header values, which would turn "%0D%0A" into a line break inside a
  // value and change any token or cookie that holds a '%'. As the library
  // does, a field without a value is left out.
  Headers headers;
  for (const HeadField& f : slot->fields) {
    if (!f.value.empty()) headers.Add(f.name, f.value);
  }
  auto [ctx, cancel] = base::WithCancel(settings.base_context);
  // The library keeps the request only to finish its reply; the body is not
  // read again, so it is moved rather than copied.
  std::string body = std::move(const_cast<httplib::Request&>(hreq).body);
  auto request = stream != nullptr
                     ? RequestBuilder::BuildStreaming(hreq.method, hreq.target, hreq.version,
                                                      std::move(headers), stream, conn->RemoteAddr(), ctx)
                     : RequestBuilder::Build(hreq.method, hreq.target, hreq.version, std::move(headers),
                                             std::move(body), conn->RemoteAddr(), ctx);
  if (!request.ok()) {
    cancel();
    conn->set_close_after(true);
    hres.status = 400;
    hres.set_header("Connection", "close");
    hres.set_content("400 Bad Request", "text/plain; charset=utf-8");
    return HandlerResponse::Handled;
  }

  // The reply's coding is ours to choose (ConnResponseWriter): the library,
  // which would compress a buffered reply itself (without a size floor,
  // Vary, or regard for q=0), is not shown what the client accepts.
  const std::string accept_encoding = request->Header("Accept-Encoding");
  const_cast<httplib::Request&>(hreq).headers.erase("Accept-Encoding");
  ConnResponseWriter w(conn, hreq.method == "HEAD", hreq.version == "HTTP/1.0", closing, accept_encoding,
                       settings, slot->account);
  conn->set_broken_hook([cancel] { cancel(); });
  uint64_t watch = monitor->Watch(conn->fd(), cancel);
  try {
    settings.handler(w, *request);
  } catch (const std::exception& e) {
    base::Logf("http: panic serving {}: {}", conn->RemoteAddr(), e.what());
    w.Abandon();
  } catch (...) {
    base::Logf("http: panic serving {}: unknown exception", conn->RemoteAddr());
    w.Abandon();
  }
  monitor->Unwatch(watch);
  conn->set_broken_hook(nullptr);
  cancel();
  // The rest of an unread body stands between us and the next request.
  if (stream != nullptr && !stream->Detach()) {
    conn->set_close_after(true);
    w.header().Set("Connection", "close");
  }
  w.Finish(&hres);
  return HandlerResponse::Handled;
}

}  // namespace

namespace {

// The bound in force: the configured one, but no more connections than a
// quarter of the process's descriptor limit; at two descriptors each (the
// socket and its wake-up event) they use half of it. Past that limit every
// accept fails and each new request waits in the queue until it times out;
// the other half is left to the index, the file watchers and the
// connections being refused.
size_t ConnectionBound(size_t configured) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    configured = std::min<size_t>(configured, lim.rlim_cur / 4);
  }
  return std::max<size_t>(configured, 1);
}

}  // namespace

Listener::Listener(ListenerSettings settings)
    : settings_(std::move(settings)),
      max_connections_(ConnectionBound(settings_.max_connections)),
      budget_(std::make_unique<MemoryBudget>(settings_.memory_budget, max_connections_,
                                             settings_.memory_stall, settings_.memory_wait)) {
  lib_ = std::make_unique<HttpLibServer>(this);
  monitor_ = std::make_unique<DisconnectMonitor>();
  refuser_ = std::make_unique<OverflowRefuser>();
  auto secs = [](std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  lib_->set_keep_alive_timeout(secs(settings_.idle_timeout));
  lib_->set_keep_alive_max_count(1000000);
  lib_->set_read_timeout(secs(settings_.read_timeout));
  lib_->set_payload_max_length(settings_.max_body_bytes);
  lib_->set_socket_options([](socket_t sock) {
    // Address reuse (a restart binds at once), but never a shared port.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  lib_->new_task_queue = [this] { return new ThreadPerConnection(this); };
  // Streamed bodies: the request is handled before the library reads its
  // body (which it would read whole).
  lib_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    RequestSlot* slot = tls_slot;
    if (slot == nullptr || !slot->routable) return HandlerResponse::Unhandled;
    auto refuse = [&](int status, const std::string& text, bool retry = false) {
      slot->conn->set_close_after(true);
      res.status = status;
      res.set_header("Connection", "close");
      if (retry) res.set_header("Retry-After", "1");
      res.set_content(text + "\n", "text/plain; charset=utf-8");
      return HandlerResponse::Handled;
    };
    // Where the fields or the body end is unclear: nothing after them on
    // this connection can be trusted.
    if (!slot->head_fault.ok()) return refuse(400, "400 Bad Request: " + slot->head_fault.message());
    // The body, read here or by the handler, is held to the floor rate from
    // now on; once it has all come the connection is busy (note 7).
    const BodyPace pace{slot->deadline, slot->conn->clock().Now(), settings_.body_rate_grace,
                        settings_.min_body_rate};
    auto body_read = [this, conn = slot->conn] { return MarkBodyRead(conn); };
    if (settings_.stream_body && settings_.stream_body(req.method, RoutedPath(req))) {
      std::shared_ptr<ConnBodyReader> stream = StreamReaderFor(slot->conn, req, pace, body_read);
      if (stream == nullptr) return HandlerResponse::Unhandled;
      return HandleRequest(settings_, monitor_.get(), shutting_down(), req, res, std::move(stream));
    }
    // Every other body is read here, whole and under the one limit, whatever
    // its content type: the library would read a chunked body without a
    // bound and refuse a form over 8 KiB with a bare 413. The route then
    // applies its own limit. A long body waits in a file until it has all
    // come (note 8).
    const bool chunked = base::AsciiEqualFold(req.get_header_value("Transfer-Encoding"), "chunked");
    const int64_t length = chunked ? -1 : ContentLengthOf(req);
    if (!chunked && length <= 0) return HandlerResponse::Unhandled;  // no body
    const size_t limit = settings_.max_body_bytes;
    if (length > 0 && static_cast<uint64_t>(length) > limit) return refuse(413, BodyTooLargeText(limit));
    ConnBodyReader reader(slot->conn, length, pace, body_read);
    BodySpool spool(slot->account, settings_.memory_body_bytes, settings_.spool_dir, length);
    char buf[16384];
    for (;;) {
      base::Result<size_t> n = reader.Read(buf, sizeof(buf));
      if (!n.ok()) return refuse(400, "400 Bad Request: " + n.status().message());
      if (spool.size() + *n > limit) return refuse(413, BodyTooLargeText(limit));
      if (*n == 0) break;
      if (base::Status st = spool.Append(std::string_view(buf, *n)); !st.ok()) {
        base::Logf("http: the body of a request from {} could not be kept: {}", slot->conn->RemoteAddr(),
                   st.message());
        if (st.IsNoSpace())
          return refuse(507, "507 Insufficient Storage: no room on the disk for the request body");
        return refuse(500, "500 Internal Server Error: the request body could not be kept");
      }
    }
    base::Result<std::string> body = spool.Take();
    if (!body.ok()) {
      if (body.status().Is(ErrBodyNoRoom())) {
        return refuse(
            413,
            "request body too large for now: the memory for requests in flight is taken; try again shortly",
            /*retry=*/true);
      }
      base::Logf("http: the body of a request from {} could not be read back: {}", slot->conn->RemoteAddr(),
                 body.status().message());
      return refuse(500, "500 Internal Server Error: the request body could not be kept");
    }
    const_cast<httplib::Request&>(req).body = std::move(body).value();
    return HandleRequest(settings_, monitor_.get(), shutting_down(), req, res, nullptr, true);
  });
  lib_->set_error_handler(
      httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
        RequestSlot* slot = tls_slot;
        if (slot != nullptr && slot->head_too_large) {
          res.status = 431;
          res.set_header("Connection", "close");
          res.set_content(fmt::format("431 Request Header Fields Too Large: at most {} fields and {} MiB\n",
                                      kMaxHeaderFields, kMaxHeaderBytes >> 20),
                          "text/plain; charset=utf-8");
          return HandlerResponse::Handled;
        }
        return HandleRequest(settings_, monitor_.get(), shutting_down(), req, res);
      }));
}

Listener::~Listener() {
  BeginShutdown();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !serving_; });
  // Aborting runs the requests' cancel hooks, which must not meet mu_ held.
  std::vector<std::shared_ptr<Conn>> left;
  for (const auto& [raw, entry] : conns_) left.push_back(entry.conn);
  lock.unlock();
  for (const auto& conn : left) conn->Abort();
  left.clear();
  lock.lock();
  cv_.wait(lock, [&] { return threads_ == 0; });
  bool never_served = !served_;
  lock.unlock();
  if (never_served) lib_->CloseUnservedSocket();
  refuser_.reset();
  monitor_.reset();
  lib_.reset();
}

base::Status Listener::Bind() {
  std::string host = settings_.host.empty() ? "::" : settings_.host;
  errno = 0;
  int port = settings_.port;
  bool ok;
  if (port == 0) {
    port = lib_->bind_to_any_port(host);
    ok = port > 0;
  } else {
    ok = lib_->bind_to_port(host, port);
  }
  if (!ok) {
    int err = errno;
    const std::string where = fmt::format("listen tcp {}: bind", HostPort(settings_.host, settings_.port));
    if (err == 0) return base::Errorf("{}: cannot listen on this address", where);
    return base::Status::Wrap(base::ErrnoStatus(err), where);
  }
  lib_->RaiseBacklog();
  bound_port_ = port;
  return base::Status::OK();
}

base::Status Listener::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutting_down_) {
      served_ = true;
      return base::Status::OK();
    }
    serving_ = true;
  }
  bool ok = lib_->listen_after_bind();
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(mu_);
    serving_ = false;
    served_ = true;
    stopping = shutting_down_;
    cv_.notify_all();
  }
  if (stopping || ok) return base::Status::OK();
  return base::Wrapf(base::CErrnoStatus(errno), "accept tcp {}", HostPort(settings_.host, bound_port_));
}

void Listener::StopAccepting() {
  // The library's stop() does nothing before its accept loop has started,
  // so wait for the loop (or for Serve never to have been entered).
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (served_ || !serving_) return;
    }
    if (lib_->is_running()) {
      lib_->stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Listener::BeginShutdown() {
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutting_down_) return;
    shutting_down_ = true;
    for (const auto& [raw, entry] : conns_) {
      if (active_conns_.count(raw) == 0) idle.push_back(entry.conn);
    }
    cv_.notify_all();
  }
  for (const auto& conn : idle) conn->Abort();
  StopAccepting();
}

base::Status Listener::WaitIdle(const base::Context& ctx) {
  uint64_t callback = ctx.AddCallback([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  bool idle;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0 || ctx.Done(); });
    idle = active_ == 0;
  }
  ctx.RemoveCallback(callback);
  return idle ? base::Status::OK() : ctx.Err();
}

size_t Listener::AbortConnections() {
  std::vector<std::shared_ptr<Conn>> open;
  size_t busy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy = active_conns_.size();
    for (const auto& [raw, entry] : conns_) open.push_back(entry.conn);
  }
  // Aborting runs the requests' cancel hooks, which must not meet mu_ held.
  for (const auto& conn : open) conn->Abort();
  return busy;
}

size_t Listener::memory_held() const { return budget_->held(); }

bool Listener::shutting_down() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shutting_down_;
}

Listener::Admission Listener::Admit(const std::shared_ptr<Conn>& conn) {
  std::unique_lock<std::mutex> lock(mu_);
  if (shutting_down_) return Admission::kClose;
  if (static_cast<size_t>(threads_) >= max_connections_ && !MakeRoom(lock)) {
    return shutting_down_ ? Admission::kClose : Admission::kRefuse;
  }
  ++threads_;
  const bool inserted = conns_.emplace(conn.get(), ConnEntry{conn, Phase::kHead, ++phase_seq_}).second;
  TW_DCHECK_MSG(inserted, "a connection is registered twice");
  AssertInvariants();
  return Admission::kServe;
}

bool Listener::MakeRoom(std::unique_lock<std::mutex>& lock) {
  // A connection that is idle loses nothing but its place (its client
  // connects again when it has a request); one whose request (head or
  // body) is still coming in has had the longest to send it; one whose
  // client has left its reply unread for the stall time holds its thread
  // for nothing as well.
  ConnEntry* idle = nullptr;
  ConnEntry* head = nullptr;
  ConnEntry* stalled = nullptr;
  std::chrono::nanoseconds longest{0};
  for (auto& [raw, entry] : conns_) {
    if (entry.evicted) continue;
    if (entry.phase == Phase::kBusy) {
      const std::chrono::nanoseconds waited = entry.conn->client_wait();
      if (waited >= settings_.memory_stall && waited > longest) {
        longest = waited;
        stalled = &entry;
      }
      continue;
    }
    ConnEntry** best = entry.phase == Phase::kIdle ? &idle : &head;
    if (*best == nullptr || entry.since < (*best)->since) *best = &entry;
  }
  ConnEntry* victim = idle != nullptr ? idle : head != nullptr ? head : stalled;
  if (victim == nullptr) return false;
  victim->evicted = true;
  std::shared_ptr<Conn> conn = victim->conn;
  // Aborting runs the connection's hooks, which must not meet mu_ held. The
  // aborted connection's thread ends at once: it waits for bytes, which
  // now fail, and never reaches a handler.
  lock.unlock();
  conn->Abort();
  conn.reset();
  lock.lock();
  constexpr std::chrono::seconds kThreadEnd{2};  // a safety limit only
  cv_.wait_for(lock, kThreadEnd,
               [&] { return static_cast<size_t>(threads_) < max_connections_ || shutting_down_; });
  return static_cast<size_t>(threads_) < max_connections_ && !shutting_down_;
}

void Listener::Accept(int fd) {
  base::UniqueFd sock(fd);
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  base::MonotonicClock& clock = settings_.clock != nullptr ? *settings_.clock : base::RealClock();
  const auto accepted = clock.Now();
  auto conn = std::make_shared<Conn>(fd, clock);
  switch (Admit(conn)) {
    case Admission::kClose:
      return;
    case Admission::kRefuse:
      refuser_->Refuse(sock.release());
      return;
    case Admission::kServe:
      break;
  }
  auto done = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    TW_DCHECK_MSG(threads_ > 0, "a connection thread ends that was never counted");
    --threads_;
    cv_.notify_all();
  };
  auto owned = std::make_shared<base::UniqueFd>(std::move(sock));
  try {
    std::thread([this, conn, accepted, done, owned] {
      ServeConnection(conn, accepted);
      // Closed last, after MarkClosed, so that no other thread meets a
      // reused descriptor.
      owned->reset();
      done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: serving the connection here would stop every
    // other one from being accepted meanwhile.
    Unregister(conn.get());
    conn->MarkClosed();
    done();
    refuser_->Refuse(owned->release());
  }
}

void Listener::Unregister(Conn* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  TW_DCHECK_MSG(active_conns_.count(conn) == 0, "a connection leaves the registry while a request is active");
  conns_.erase(conn);
  cv_.notify_all();
}

// The registry's counts. Each change of one connection checks that
// connection's own entries beside it (MarkActive, MarkIdle, Admit,
// Unregister), so no check walks the registry.
void Listener::AssertInvariants() const {
  TW_DCHECK(active_ >= 0 && threads_ >= 0);
  TW_DCHECK(static_cast<size_t>(active_) == active_conns_.size());
  TW_DCHECK(active_conns_.size() <= conns_.size());
  TW_DCHECK(conns_.size() <= static_cast<size_t>(threads_));
}

bool Listener::MarkActive(Conn* conn, bool first) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(conn);
  TW_DCHECK_MSG(it != conns_.end(), "a request is marked active on an unregistered connection");
  if (shutting_down_ || it == conns_.end() || it->second.evicted) return false;
  const bool inserted = active_conns_.insert(conn).second;
  TW_DCHECK_MSG(inserted, "a connection is marked active twice");
  ++active_;
  // The first request's head counts from the connection's acceptance.
  it->second.phase = Phase::kHead;
  if (!first) it->second.since = ++phase_seq_;
  AssertInvariants();
  return true;
}

bool Listener::MarkHeadRead(Conn* conn, bool body) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end() || it->second.evicted) return false;
  TW_DCHECK_MSG(it->second.phase == Phase::kHead, "a head is read on a connection that is not reading one");
  // The body keeps the request's place in the order: it has been coming in
  // since its head began.
  it->second.phase = body ? Phase::kBody : Phase::kBusy;
  return true;
}

bool Listener::MarkBodyRead(Conn* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end() || it->second.evicted) return false;
  TW_DCHECK_MSG(it->second.phase == Phase::kBody, "a body is read on a connection that is not reading one");
  it->second.phase = Phase::kBusy;
  return true;
}

void Listener::MarkIdle(Conn* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t erased = active_conns_.erase(conn);
  TW_DCHECK_MSG(erased == 1, "a connection that is not active is marked idle");
  --active_;
  if (auto it = conns_.find(conn); it != conns_.end()) {
    it->second.phase = Phase::kIdle;
    it->second.since = ++phase_seq_;
  }
  AssertInvariants();
  cv_.notify_all();
}

void Listener::ServeConnection(const std::shared_ptr<Conn>& conn, base::MonotonicClock::TimePoint accepted) {
  base::MonotonicClock& clock = conn->clock();
  ConnStream strm(conn.get());
  bool first = true;
  while (true) {
    // A new connection has the read limit for its whole first request;
    // later requests may be preceded by up to the idle limit.
    auto request_deadline = first ? accepted + settings_.read_timeout : Clock::time_point();
    auto wait_until = first ? request_deadline : clock.Now() + settings_.idle_timeout;
    if (!conn->WaitReadable(wait_until)) break;
    if (!MarkActive(conn.get(), first)) break;
    if (!first) request_deadline = clock.Now() + settings_.read_timeout;
    conn->SetReadDeadline(request_deadline);
    bool closed = false;
    RequestSlot slot;
    slot.conn = conn.get();
    slot.deadline = request_deadline;
    slot.account = budget_->Open([conn, request = conn->request()] { conn->AbortRequest(request); },
                                 [conn] { return conn->client_wait(); });
    tls_slot = &slot;
    bool ok = lib_->RunRequest(strm, shutting_down(), closed);
    tls_slot = nullptr;
    // Whatever the request still held (the reply the library sent, its
    // body) is given back, and an eviction chosen meanwhile finds it over.
    slot.account->Close();
    conn->NextRequest();
    // The library gives up without a word on a request line it could not
    // read whole; the client is told why, as for one it did read.
    if (slot.head_too_large && slot.head_lines == 0 && !slot.replied) {
      (void)conn->WriteAll("HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    conn->SetReadDeadline(std::nullopt);
    conn->set_discard_writes(false);
    MarkIdle(conn.get());
    // A request the library refused (malformed, too long, body not read
    // in time) leaves the stream at an unknown point: close it, once the
    // client has had the chance to read the refusal.
    if (!slot.handled) {
      conn->DrainBeforeClose(clock.Now() + std::chrono::seconds(2), size_t{4} << 20);
      break;
    }
    if (!ok || closed || conn->broken() || conn->aborted() || conn->close_after() || shutting_down()) break;
    first = false;
  }
  Unregister(conn.get());
  conn->ShutdownForClose();
  conn->MarkClosed();
}

}  // namespace tarnwick::server::internal
