#include "internal/server/http/framing.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "internal/base/utf8.h"

namespace tarnwick::server::internal {

namespace {

// A token's characters (RFC 9110, 5.6.2).
bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}
std::string_view TrimSpace(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}
// A control byte (tab aside) or DEL: no part of a field value or target.
bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One field line (without its CRLF) of a head or a chunked trailer:
// a token, a colon, and a value of visible bytes, spaces and tabs. The
// value is given without the spaces and tabs around it.
base::Status CheckFieldLine(std::string_view line, HeadField* field) {
  if (line.front() == ' ' || line.front() == '\t') return base::Errorf("folded header line");
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return base::Errorf("header line without a colon");
  std::string_view name = line.substr(0, colon);
  if (name.empty()) return base::Errorf("empty header name");
  for (unsigned char c : name) {
    if (c == ' ' || c == '\t') return base::Errorf("whitespace before the colon of a header");
    if (!IsTokenChar(c)) return base::Errorf("invalid byte in header name");
  }
  std::string_view value = TrimSpace(line.substr(colon + 1));
  for (unsigned char c : value) {
    if (IsControl(c)) return base::Errorf("invalid byte in header value");
  }
  *field = HeadField{name, value};
  return base::Status::OK();
}

// method SP request-target SP HTTP-version, one space each: a reader that
// splits at runs of spaces would see the same words, one that splits at
// each space another target or version. `version` gets the third word.
base::Status CheckRequestLine(std::string_view line, std::string_view* version) {
  constexpr std::string_view kMalformed = "malformed request line";
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return base::Errorf("{}", kMalformed);
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return base::Errorf("{}", kMalformed);
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  *version = line.substr(sp2 + 1);
  if (method.empty() || target.empty()) return base::Errorf("{}", kMalformed);
  for (unsigned char c : method) {
    if (!IsTokenChar(c)) return base::Errorf("invalid byte in request method");
  }
  for (unsigned char c : target) {
    if (IsControl(c)) return base::Errorf("invalid byte in request target");
  }
  // A path, a whole URL, or "*" for the server itself (OPTIONS only);
  // CONNECT names a host instead. Anything else is no target to route: a
  // router that cleaned it into a path would answer for a resource that
  // was never asked for.
  if (method != "CONNECT" && target.front() != '/' && !(target == "*" && method == "OPTIONS") &&
      !IsAbsoluteForm(target)) {
    return base::Errorf("invalid request target");
  }
  // A URL is routed by its path, and its host stands for the Host field: one
  // that names no host of ours (another scheme, no host, a user name) is
  // refused here, before any body is read.
  if (method != "CONNECT" && IsAbsoluteForm(target)) TW_RETURN_IF_ERROR(SplitAbsoluteForm(target).status());
  const std::string_view v = *version;
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !IsDigit(v[5]) || v[6] != '.' || !IsDigit(v[7])) {
    return base::Errorf("malformed HTTP version");
  }
  return base::Status::OK();
}

}  // namespace

bool IsAbsoluteForm(std::string_view target) {
  const size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0 || !IsAlpha(target[0])) return false;
  return std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(sep),
                     [](char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; });
}

base::Result<AbsoluteForm> SplitAbsoluteForm(std::string_view target) {
  const size_t sep = target.find("://");
  if (sep == std::string_view::npos) return base::Errorf("invalid request target");
  const std::string_view scheme = target.substr(0, sep);
  if (!base::AsciiEqualFold(scheme, "http") && !base::AsciiEqualFold(scheme, "https")) {
    return base::Errorf("invalid request target: not an http URL");
  }
  const std::string_view rest = target.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return base::Errorf("invalid request target: no host in the URL");
  // RFC 9110 4.2.4: a user name in an http URL is an error, and one that
  // would make the host read two ways ("a@b").
  if (authority.find('@') != std::string_view::npos) {
    return base::Errorf("invalid request target: user information in the URL");
  }
  AbsoluteForm out;
  out.authority = authority;
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (tail.empty() || tail.front() != '/') out.origin_form = "/";
  out.origin_form += tail;
  return out;
}

base::Status CheckRequestHead(std::string_view head, std::vector<HeadField>* fields) {
  constexpr std::string_view kBadLength = "invalid or conflicting Content-Length";
  std::string_view version;
  bool request_line = true;
  bool ended = false;  // the blank line came
  int hosts = 0;
  bool has_length = false;
  std::string_view length;  // the one number every Content-Length item must be
  int codings = 0;          // Transfer-Encoding fields
  std::string_view coding;
  std::vector<HeadField> found;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t lf = head.find('\n', pos);
    if (lf == std::string_view::npos) return base::Errorf("request head cut short");
    if (lf == pos || head[lf - 1] != '\r') return base::Errorf("line not ended by CRLF");
    std::string_view line = head.substr(pos, lf - 1 - pos);
    pos = lf + 1;
    if (line.find('\0') != std::string_view::npos) return base::Errorf("NUL byte in request head");
    if (line.find('\r') != std::string_view::npos) return base::Errorf("bare CR in request head");
    if (request_line) {
      request_line = false;
      TW_RETURN_IF_ERROR(CheckRequestLine(line, &version));
      continue;
    }
    if (line.empty()) {
      if (pos != head.size()) return base::Errorf("bytes after the end of the request head");
      ended = true;
      break;
    }
    HeadField field;
    TW_RETURN_IF_ERROR(CheckFieldLine(line, &field));
    found.push_back(field);
    const std::string_view name = field.name;
    const std::string_view value = field.value;
    if (base::AsciiEqualFold(name, "Host")) {
      if (++hosts > 1) return base::Errorf("more than one Host header");
    } else if (base::AsciiEqualFold(name, "Content-Length")) {
      has_length = true;
      // Every item of every field (a comma list is allowed) is the same
      // decimal number.
      std::string_view rest = value;
      while (true) {
        size_t comma = rest.find(',');
        std::string_view item = TrimSpace(rest.substr(0, comma));
        if (item.empty() || item.size() > 18 ||
            !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return base::Errorf("{}", kBadLength);
        }
        if (!length.empty() && item != length) return base::Errorf("{}", kBadLength);
        length = item;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (base::AsciiEqualFold(name, "Transfer-Encoding")) {
      ++codings;
      coding = value;
    }
  }
  if (!ended) return base::Errorf("request head cut short");
  // HTTP/1.1 names the authority in Host; without it the host check and
  // any proxy in front would each pick a name of their own.
  if (hosts == 0 && version != "HTTP/1.0") return base::Errorf("missing Host header");
  if (codings > 0) {
    // A body framed two ways, or by a coding the server cannot undo, ends
    // where no one can say.
    if (version == "HTTP/1.0") return base::Errorf("Transfer-Encoding in an HTTP/1.0 request");
    if (has_length) return base::Errorf("both Content-Length and Transfer-Encoding");
    if (codings > 1 || !base::AsciiEqualFold(coding, "chunked")) {
      return base::Errorf("unsupported Transfer-Encoding: only chunked is accepted");
    }
  }
  if (fields != nullptr) fields->insert(fields->end(), found.begin(), found.end());
  return base::Status::OK();
}

base::Status CheckTrailerLine(std::string_view line) {
  if (line.empty()) return base::Status::OK();
  if (line.find('\0') != std::string_view::npos) return base::Errorf("malformed chunked trailer: NUL byte");
  if (line.find('\r') != std::string_view::npos) return base::Errorf("malformed chunked trailer: bare CR");
  HeadField field;
  base::Status st = CheckFieldLine(line, &field);
  if (!st.ok()) return base::Errorf("malformed chunked trailer: {}", st.message());
  return base::Status::OK();
}

base::Result<int64_t> ParseChunkSizeLine(std::string_view line) {
  constexpr std::string_view kBadExtension = "malformed chunk extension";
  size_t i = 0;
  int64_t size = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int d = IsDigit(c)               ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) break;
    if (i == 15) return base::Errorf("http chunk length too large");
    size = size * 16 + d;
  }
  if (i == 0) return base::Errorf("invalid byte in chunk length");
  auto skip_space = [&](size_t at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return at;
  };
  auto skip_token = [&](size_t at) {
    while (at < line.size() && IsTokenChar(static_cast<unsigned char>(line[at]))) ++at;
    return at;
  };
  const size_t digits_end = i;
  while (i < line.size()) {
    const size_t from = i;
    i = skip_space(i);
    // Spaces only before a ";": none after the digits or at the end.
    if (i == line.size() || line[i] != ';') {
      if (from == digits_end && i == from) return base::Errorf("invalid byte in chunk length");
      return base::Errorf("{}", kBadExtension);
    }
    i = skip_space(i + 1);
    const size_t name_end = skip_token(i);
    if (name_end == i) return base::Errorf("{}", kBadExtension);  // ";;", a ";" at the end
    i = skip_space(name_end);
    if (i == line.size() || line[i] != '=') {
      i = name_end;  // the spaces, if any, belong before the next ";"
      continue;
    }
    i = skip_space(i + 1);
    if (i < line.size() && line[i] == '"') {
      // quoted-string: qdtext, or a backslash and the byte it quotes.
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\') {
          if (++i == line.size()) break;
          if (IsControl(static_cast<unsigned char>(line[i]))) return base::Errorf("{}", kBadExtension);
        } else if (IsControl(c)) {
          return base::Errorf("{}", kBadExtension);
        }
        ++i;
      }
      if (!closed) return base::Errorf("{}", kBadExtension);
    } else {
      const size_t value_end = skip_token(i);
      if (value_end == i) return base::Errorf("{}", kBadExtension);
      i = value_end;
    }
  }
  return size;
}

}  // namespace tarnwick::server::internal
