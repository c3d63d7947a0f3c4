// Helpers for the server's tests: a log capture, and a small raw-socket
// HTTP/1.1 client that sends exact bytes, reads replies with a time limit and
// can stop reading (a slow client). Test use only; one thread per client.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_TEST_CLIENT_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_TEST_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/log.h"

namespace tarnwick::server::testing {

// Collects the process log while it lives.
class LogCapture {
 public:
  // The callback keeps `this`, so the capture must stay in place until its destructor replaces the
  // callback. Lines can arrive from server threads while the test reads, hence the lock.
  LogCapture() {
    base::SetLogOutputCallback([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Output goes to stderr, not back to an earlier callback, so captures do not nest: when an inner
  // one ends, the outer one gets no more lines.
  ~LogCapture() { base::SetLogOutputStderr(); }
  // Returns a copy, so the caller can walk the lines without the lock while logging goes on.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The first line holding `text`, or "".
  std::string Find(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return l;
    }
    return "";
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names match without regard to case and the first match wins. A missing header and one with an
  // empty value both give "".
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          })) {
        return v;
      }
    }
    return "";
  }
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port (or [::1]:port); check ok().
  explicit RawClient(int port, int rcvbuf = 0, bool ipv6 = false)
      : host_((ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port)) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the TCP window scale is agreed in the handshake. A small buffer
    // makes the server's writes back up soon after the client stops reading.
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    int rc;
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      addr.sin6_addr = in6addr_loopback;
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    // A failed socket() also ends up here, since connect on -1 fails. ok() then answers false.
    if (rc != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    // Resetting fd_ lets the destructor run after an explicit Close without closing a descriptor
    // number that may have been reused.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the test process. send may take just part of the data, hence the loop.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // A GET with the given extra header lines ("Name: value\r\n" each).
  bool Get(std::string_view path, std::string_view extra = "", std::string_view method = "GET") {
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
    // The empty line that ends the headers follows directly, so `extra` must end with its own
    // "\r\n".
    req += extra;
    req += "\r\n";
    return Send(req);
  }

  // Reads until `needle` has arrived (kept in the buffer) or the time limit.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches the whole buffer each time: a needle split over two reads is found, and one that
    // arrived earlier succeeds without reading.
    while (buf_.find(needle) == std::string::npos) {
      if (!Fill(deadline)) return false;
    }
    return true;
  }

  // Reads one whole reply (Content-Length, chunked, or up to the close).
  std::optional<RawResponse> ReadResponse(std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                                          bool head = false) {
    // One deadline covers headers and body together, so a server that trickles bytes cannot extend
    // the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    RawResponse r;
    std::string head_text = buf_.substr(0, end);
    // Bytes after the empty line stay in the buffer, so the body now starts at offset 0.
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters: the code starts at offset 9 and takes 3.
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    // Without header lines there is no "\r\n" in head_text; pos then starts at the end and the
    // loop is skipped.
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = next + 2;
    }
    // Replies to HEAD, and 204 and 304, carry no body even when a Content-Length is present;
    // waiting for one would run into the limit.
    if (head || r.status == 204 || r.status == 304) return r;
    std::string length = r.Header("Content-Length");
    if (!length.empty()) {
      size_t n = std::stoul(length);
      while (buf_.size() < n) {
        if (!Fill(deadline)) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      // Takes exactly n bytes and leaves the rest, which may be the start of the next reply on the
      // same connection.
      buf_.erase(0, n);
      return r;
    }
    if (r.Header("Transfer-Encoding") == "chunked") {
      while (true) {
        size_t crlf;
        while ((crlf = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill(deadline)) return std::nullopt;
        }
        size_t n = std::stoul(buf_.substr(0, crlf), nullptr, 16);
        // Size line, its CRLF, the data and the closing CRLF must all be there. For
        // "5\r\nhello\r\n", crlf is 1 and n is 5: 10 bytes are needed, the data starts at offset
        // 3, and 10 bytes are erased. The last chunk, "0\r\n\r\n", takes 5.
        while (buf_.size() < crlf + 2 + n + 2) {
          if (!Fill(deadline)) return std::nullopt;
        }
        r.body += buf_.substr(crlf + 2, n);
        buf_.erase(0, crlf + 2 + n + 2);
        if (n == 0) return r;
      }
    }
    // With neither length nor chunks the body runs to the close. Fill also returns false at the
    // deadline, so the body is whatever had arrived by then.
    while (Fill(deadline)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // How the server ended the stream: a close (its end of the stream), a
  // reset, or neither within the limit. What came before is in buffer().
  enum class End { kClosed, kReset, kOpen };
  End ReadToEnd(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char tmp[65536];
    while (true) {
      // Worked out again on each pass, so the limit covers the whole call and not each read.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return End::kOpen;
      ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        continue;
      }
      eof_ = true;
      // recv gives 0 for an orderly close and -1 for a reset; Fill folds both into false, which is
      // why this method reads the socket itself.
      return n == 0 ? End::kClosed : errno == ECONNRESET ? End::kReset : End::kOpen;
    }
  }

  // True when the server closed the connection within the limit.
  bool WaitClosed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Fill fails both at the deadline and at the end of the stream; eof_ tells which. Data read
      // on the way is kept in the buffer.
      if (!Fill(deadline)) return eof_;
    }
  }

  std::string& buffer() { return buf_; }

 private:
  // Reads more bytes; false at the end of the stream or the deadline.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must come before poll: a negative timeout would make it wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  std::string host_;
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace tarnwick::server::testing

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_TEST_CLIENT_H_
