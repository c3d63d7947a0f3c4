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

}  // namespace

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
      size_t sp = line.rfind(' ');
      if (sp != std::string_view::npos) version = line.substr(sp + 1);
      continue;
    }
    if (line.empty()) {
      if (pos != head.size()) return base::Errorf("bytes after the end of the request head");
      ended = true;
      break;
    }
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
    found.push_back(HeadField{name, value});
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

}  // namespace tarnwick::server::internal
