/*
 * Polls a loopback port over plain sockets until the answers identify the expected server.
 * WaitForSidecar() repeats RawGet(), which opens a new connection for each request and returns the
 * raw bytes, and the classifiers judge those bytes without a full HTTP or JSON parser. Failures to
 * connect, send or read become nullopt and count as one more failed attempt. No state outlives a
 * call.
 */
#include "desktop/src/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/utf8.h"

namespace tarnwick::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// The status of an HTTP/1.0 or 1.1 response ("200"), or "" when it has none.
std::string_view StatusCode(std::string_view response) {
  // "HTTP/1.1 200" is the shortest usable status line: 8 characters of version, a space and 3 of
  // status. The result is a view into `response` and lives no longer than it.
  if (response.size() < 12) return {};
  const std::string_view version = response.substr(0, 8);
  if ((version != "HTTP/1.1" && version != "HTTP/1.0") || response[8] != ' ') return {};
  return response.substr(9, 3);
}

// Takes what follows the first blank line, trying CRLF line ends before bare LF. Nullopt means the
// header never ended, which differs from an empty body.
std::optional<std::string> Body(std::string_view response) {
  size_t at = response.find("\r\n\r\n");
  if (at != std::string_view::npos) return std::string(response.substr(at + 4));
  at = response.find("\n\n");
  if (at != std::string_view::npos) return std::string(response.substr(at + 2));
  return std::nullopt;
}

// Connects without blocking so that `limit`, not the system's own connect timeout, bounds the
// wait.
bool ConnectWithin(int fd, const sockaddr_in& addr, std::chrono::milliseconds limit) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS means the connection is still being made; other errors are final.
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // A socket also turns writable when the connection fails, so SO_ERROR has to tell the outcome.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // Blocking mode must return, because the send and receive timeouts set in RawGet() have no
  // effect on a non-blocking socket.
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

std::string NavigationUrl(uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?desktop=1";
}

std::string ProbeRequest(uint16_t port, std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

VersionAnswer ClassifyVersionResponse(std::string_view response) {
  const std::string_view status = StatusCode(response);
  if (status == "401") return VersionAnswer::kUnauthorized;
  if (status != "200") return VersionAnswer::kNotReady;
  const std::optional<std::string> body = Body(response);
  if (!body) return VersionAnswer::kNotReady;
  const std::string text = base::ToValidUtf8(*body);
  // The quotes belong to the search, so a bare word does not count. Only the keys matter: empty
  // values still give kReady.
  for (std::string_view key : {"\"version\"", "\"commit\"", "\"build_date\""}) {
    if (text.find(key) == std::string::npos) return VersionAnswer::kNotReady;
  }
  return VersionAnswer::kReady;
}

bool IsHealthyResponse(std::string_view response) {
  if (StatusCode(response) != "200") return false;
  const std::optional<std::string> body = Body(response);
  return body && base::TrimSpace(*body) == "ok";
}

std::optional<std::string> RawGet(uint16_t port, std::string_view path) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!ConnectWithin(fd.get(), addr, kProbeIoTimeout)) return std::nullopt;
  // 250 ms becomes 250000 microseconds. The seconds field stays 0, so kProbeIoTimeout must remain
  // below one second.
  timeval tv{0, static_cast<suseconds_t>(kProbeIoTimeout.count() * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const std::string request = ProbeRequest(port, path);
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the process. A short send continues from `sent`.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }
  std::string response;
  response.reserve(4096);
  char buf[4096];
  for (;;) {
    // The timeout bounds each read, not the whole answer. The end of the answer is the server's
    // close, which the request's "Connection: close" asks for; a server that keeps the connection
    // open runs into the timeout.
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // a read timeout included
    if (n == 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  if (response.empty()) return std::nullopt;
  return response;
}

bool WaitForSidecar(uint16_t port, std::chrono::milliseconds wait) {
  const Clock::time_point deadline = Clock::now() + wait;
  // The deadline is tested only between attempts, so a zero `wait` makes none and a running
  // attempt may end after it.
  while (Clock::now() < deadline) {
    if (std::optional<std::string> response = RawGet(port, "/api/v1/version")) {
      switch (ClassifyVersionResponse(*response)) {
        case VersionAnswer::kReady:
          return true;
        case VersionAnswer::kUnauthorized:
          // A 401 alone proves only that something wants a token: the main
          // program's health route answers without one.
          if (std::optional<std::string> health = RawGet(port, "/healthz");
              health && IsHealthyResponse(*health)) {
            return true;
          }
          break;
        case VersionAnswer::kNotReady:
          break;
      }
    }
    // Also paces refused connections, which fail at once and would otherwise make this a busy
    // loop.
    std::this_thread::sleep_for(kProbePause);
  }
  return false;
}

}  // namespace tarnwick::desktop
