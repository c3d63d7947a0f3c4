// The checks of a request's head (request line and header fields, up to and
// including the blank line) that the HTTP library below the listener does
// not make.
//
// The library drops what it cannot read (a line without a colon, a field
// whose name carries a space, a line ended by a bare LF) and reads the rest
// leniently, while a proxy in front of the server may read the same bytes
// differently. Wherever two readers could disagree on the fields, and so on
// where the body ends, the request is refused: after such a request nothing
// on its connection can be trusted.
//
// Internal to the server package; free of the library so that it can be
// fuzzed alone.
#ifndef TARNWICK_INTERNAL_SERVER_HTTP_FRAMING_H_
#define TARNWICK_INTERNAL_SERVER_HTTP_FRAMING_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::server::internal {

// One header field as it arrived: its name, and its value without the
// spaces and tabs around it. Views into the head.
struct HeadField {
  std::string_view name;
  std::string_view value;
};

// Whether a request target is in absolute form (RFC 9112 3.2.2): a scheme
// (a letter, then letters, digits, "+", "-" or ".") and "://".
bool IsAbsoluteForm(std::string_view target);

// A request target in absolute form, split into what routes it.
struct AbsoluteForm {
  std::string_view authority;  // "host:port" as the URL gives it; a view into the target
  std::string origin_form;     // "/path?query"; "/" (and the query) when the URL has no path
};
// Splits `target`, in absolute form, into its authority, which stands for
// the request's Host field, and its origin form, which is routed. An error
// (text fit for a 400 reply) for a URL that names no host of an http
// server: a scheme other than http or https, no host, or a user name
// before the host.
base::Result<AbsoluteForm> SplitAbsoluteForm(std::string_view target);

// Checks `head`, the bytes of one request from its request line to the
// blank line that ends its fields (both included), as they arrived.
// Returns OK or an error whose message names the first fault found (text
// fit for a 400 reply). Refused:
//  - a line not ended by CRLF, a bare CR or a NUL anywhere in the head;
//  - a request line that is not a method token, one space, a target of
//    visible bytes, one space and a version;
//  - a target that is neither a path ("/..."), a URL with a scheme
//    ("http://..."), "*" in an OPTIONS request, nor any target of CONNECT;
//    a URL that SplitAbsoluteForm refuses;
//  - a field line that starts with a space or tab (obs-fold), that has no
//    colon, or whose name is empty or not a token (a space before the
//    colon included);
//  - a control byte other than a tab, or DEL, in a field's value;
//  - more than one Host field, or none in an HTTP/1.1 request;
//  - Content-Length fields that are not all one decimal number;
//  - Transfer-Encoding in an HTTP/1.0 request, together with
//    Content-Length, in more than one field, or with any value but the
//    single coding "chunked".
// When the head passes and `fields` is not null, its fields are appended to
// `fields` in the order they came.
base::Status CheckRequestHead(std::string_view head, std::vector<HeadField>* fields = nullptr);

// Checks one line of a chunked body's trailer, without its CRLF: the empty
// line that ends the trailer, or a field line as in a head (a token, a
// colon, a value without control bytes but tabs; no fold). A line that is
// no field could be read as the start of the next request by a reader
// that skips it. An error names the fault.
base::Status CheckTrailerLine(std::string_view line);

// The size of one chunk of a chunked body, read from its size line (without
// the CRLF): hexadecimal digits (at most 15), then any number of extensions,
// each `;` name, optionally followed by `=` and a token or a quoted string.
// Spaces and tabs may stand before and after the `;` and around the `=`, and
// nowhere else: not after the digits unless a `;` follows, not at the end
// of the line. The extensions are checked and dropped. An error names the
// fault.
base::Result<int64_t> ParseChunkSizeLine(std::string_view line);

}  // namespace tarnwick::server::internal

#endif  // TARNWICK_INTERNAL_SERVER_HTTP_FRAMING_H_
