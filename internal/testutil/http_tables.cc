// Under ThreadSanitizer, every test program links this file (see
// cmake/tarnwick.cmake): before main, one request and one response go through
// the HTTP library's parsers in memory.
//
// The library is Debian's build, made without the sanitizer. Its parsers keep
// function-local statics (the set of known methods, the range and status-line
// patterns) that the first request or response builds; later readers skip the
// static's guard with an inlined acquire load the sanitizer cannot see, so a
// request parsed on one server's thread was reported as racing with the
// thread of another server that built the set. Built here on the main thread
// before any other thread exists, every later thread starts after them.
#if defined(__SANITIZE_THREAD__)

#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace tarnwick::testutil {
namespace {

// A connection that reads a fixed text and swallows what is written.
class ScriptedStream final : public httplib::Stream {
 public:
  explicit ScriptedStream(std::string_view input) : input_(input) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, input_.size() - pos_);
    std::memcpy(ptr, input_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view input_;
  size_t pos_ = 0;
};

class TableServer final : public httplib::Server {
 public:
  void Parse() {
    // Two ranges: the first and the following ones have patterns of their own.
    ScriptedStream conn("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-1, 2-3\r\n\r\n");
    bool closed = false;
    process_request(conn, true, closed, [](httplib::Request&) {});
  }
};

class TableClient final : public httplib::ClientImpl {
 public:
  TableClient() : httplib::ClientImpl("127.0.0.1", 1) {}
  void Parse() {
    ScriptedStream conn("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    httplib::Request req;
    req.method = "GET";
    req.path = "/";
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    process_request(conn, req, res, false, error);
  }
};

const bool built = [] {
  TableServer().Parse();
  TableClient().Parse();
  return true;
}();

}  // namespace
}  // namespace tarnwick::testutil

#endif  // defined(__SANITIZE_THREAD__)
