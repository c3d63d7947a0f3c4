// The request-head checks of the listener. Any input: no crash, and a
// verdict either way. A head that passes must still be refused once it is
// made ambiguous in each of the ways a proxy and this server could read
// differently: a second Host, both framings of a body, a space before a
// field's colon, a field ended by a bare LF, a folded line, a DEL in a
// value, a second space in its request line, bytes after its end, "*" for
// its target outside OPTIONS and CONNECT. A head that is refused stays
// refused with more fields after its fault. The same input read as a chunk
// size line: no crash, and a line that passes is refused with a space after
// it; read as a trailer line: no crash, and a line that passes is empty or
// holds a colon, and is refused when folded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/server/http/framing.h"

namespace {

using tarnwick::server::internal::CheckRequestHead;
using tarnwick::server::internal::CheckTrailerLine;
using tarnwick::server::internal::ParseChunkSizeLine;

void Fail(const char* what, std::string_view head) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(head.size()), head.data());
  std::abort();
}

bool Accepted(std::string_view head) { return CheckRequestHead(head).ok(); }

// `head` with `lines` put in before its blank line.
std::string WithFields(std::string_view head, std::string_view lines) {
  std::string out(head.substr(0, head.size() - 2));
  out += lines;
  out += "\r\n";
  return out;
}

bool HasField(std::string_view head, std::string_view lower_name) {
  std::string lower;
  for (char c : head) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return lower.find("\r\n" + std::string(lower_name) + ":") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  (void)Accepted(input);
  const std::string chunk_line(input.substr(0, input.find("\r\n")));
  if (ParseChunkSizeLine(chunk_line).ok() && ParseChunkSizeLine(chunk_line + " ").ok()) {
    Fail("a chunk size line ended by a space accepted", chunk_line);
  }
  if (CheckTrailerLine(chunk_line).ok() && !chunk_line.empty()) {
    if (chunk_line.find(':') == std::string::npos)
      Fail("a trailer line without a colon accepted", chunk_line);
    if (CheckTrailerLine(" " + chunk_line).ok()) Fail("a folded trailer line accepted", chunk_line);
  }
  // The listener hands over a head up to its first blank line: make one.
  size_t end = input.find("\r\n\r\n");
  std::string head =
      end == std::string_view::npos ? std::string(input) + "\r\n\r\n" : std::string(input.substr(0, end + 4));
  if (!Accepted(head)) {
    if (Accepted(WithFields(head, "X-More: 1\r\n"))) Fail("a fault hidden by a later field", head);
    return 0;
  }
  if (head.find('\0') != std::string::npos) Fail("NUL accepted", head);
  if (Accepted(head + "GET / HTTP/1.1\r\n")) Fail("bytes after the head accepted", head);
  if (Accepted(WithFields(head, "Host: a\r\nHost: b\r\n"))) Fail("two more Host fields accepted", head);
  if (Accepted(WithFields(head, "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n"))) {
    Fail("a body framed two ways accepted", head);
  }
  if (Accepted(WithFields(head, "X-A : b\r\n"))) Fail("a space before a colon accepted", head);
  if (Accepted(WithFields(head, "X-A: b\n"))) Fail("a bare LF accepted", head);
  if (Accepted(WithFields(head, "X-A: b\r\n c\r\n"))) Fail("a folded line accepted", head);
  if (Accepted(WithFields(head, "X-A: b\rc\r\n"))) Fail("a bare CR accepted", head);
  if (Accepted(WithFields(head, "X-No-Colon\r\n"))) Fail("a line without a colon accepted", head);
  if (Accepted(WithFields(head, "X-A: b\x7f\r\n"))) Fail("a DEL in a value accepted", head);
  if (size_t sp = head.find(' '); sp < head.find("\r\n")) {
    std::string doubled = head;
    doubled.insert(sp, " ");
    if (Accepted(doubled)) Fail("two spaces in the request line accepted", head);
    const std::string method = head.substr(0, sp);
    if (method != "OPTIONS" && method != "CONNECT") {
      const size_t sp2 = head.find(' ', sp + 1);
      std::string star = head;
      star.replace(sp + 1, sp2 - sp - 1, "*");
      if (Accepted(star)) Fail("an asterisk target accepted outside OPTIONS", head);
    }
  }
  if (!HasField(head, "transfer-encoding") && Accepted(WithFields(head, "Transfer-Encoding: xchunked\r\n"))) {
    Fail("an unknown coding accepted", head);
  }
  // A plain field adds no fault.
  if (!Accepted(WithFields(head, "X-Plain: value\r\n"))) Fail("a plain field refused", head);
  return 0;
}
