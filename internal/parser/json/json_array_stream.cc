/*
 * Reads a JSON array from a byte source and hands out its elements one at a time, so that the
 * whole array need not fit in memory. Begin has to come first: it consumes the opening bracket or
 * reports what stood there instead. Next then finds the extent of one element without parsing it
 * and returns a view into the shared buffer, which Fill refills and shifts. Malformed input is
 * marked with MarkInputError, while read failures stay unmarked, so that callers can tell the two
 * apart. ForEachArrayElement ties the steps together and adds the parse.
 */
#include "internal/parser/json/json_array_stream.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "internal/base/gotext.h"
#include "internal/base/oserror.h"
#include "internal/parser/json/json_fields.h"

namespace tarnwick::parser {

namespace {

constexpr size_t kReadChunk = 1 << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Looks at the first byte only; whether the value is well formed is left to the JSON parser.
bool StartsValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

// A byte that may stand inside a number or a literal (true, false, null).
bool InScalar(char c) {
  // Deliberately wide: a malformed word such as "trux" is taken as one token, which the parser
  // then rejects as a whole.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

base::Status InvalidStart(char c) {
  return MarkInputError(base::Errorf("invalid character {} looking for beginning of value",
                                     GoQuoteChar(static_cast<unsigned char>(c))));
}

}  // namespace

// Keeps the message text of the cause and attaches an InputError that callers can look for.
base::Status MarkInputError(const base::Status& cause, bool too_large) {
  return base::Status::WrapWithText(cause, cause.message(), std::make_shared<InputError>(too_large));
}

base::Result<size_t> FdByteReader::Read(char* buf, size_t n) {
  while (true) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    // A signal interrupted the call before any byte was read, so it is simply repeated.
    if (errno == EINTR) continue;
    return base::Wrapf(base::ErrnoStatus(errno), "read {}", name_);
  }
}

base::Result<size_t> StringByteReader::Read(char* buf, size_t n) {
  n = std::min(n, rest_.size());
  std::memcpy(buf, rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

JsonArrayStream::JsonArrayStream(ByteReader* in, int64_t max_element_bytes)
    : in_(in), max_element_(max_element_bytes) {}

bool JsonArrayStream::Fill() {
  // End of input and a read error are both final; the source is not asked again after either.
  if (eof_ || !read_error_.ok()) return false;
  // Drops the bytes already handed out and moves the rest to the front. This overwrites what
  // earlier views point at. consumed_ takes up the dropped count, so consumed_ + pos_ remains the
  // position in the input.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    consumed_ += static_cast<int64_t>(pos_);
    pos_ = 0;
  }
  // Grows only when unread bytes fill the whole buffer: to 1 MiB at first, then doubling. There is
  // thus room for at least one byte below, and a read of 0 can only mean the end.
  if (len_ == buf_.size()) buf_.resize(std::max(kReadChunk, buf_.size() * 2));
  auto r = in_->Read(buf_.data() + len_, buf_.size() - len_);
  if (!r.ok()) {
    read_error_ = r.status();
    return false;
  }
  if (*r == 0) {
    eof_ = true;
    return false;
  }
  len_ += *r;
  return true;
}

// Skips white space but leaves the byte found unread. No value means either the end or a read
// failure, so callers have to check read_error_.
std::optional<char> JsonArrayStream::PeekSignificant() {
  while (true) {
    while (pos_ < len_ && IsSpace(buf_[pos_])) ++pos_;
    if (pos_ < len_) return buf_[pos_];
    if (!Fill()) return std::nullopt;
  }
}

base::Status JsonArrayStream::EndOfInput() const {
  return read_error_.ok() ? MarkInputError(base::Status::Error("unexpected EOF")) : read_error_;
}

// Returns the length of the value at pos_ without consuming it. Brackets are counted by depth and
// not matched by kind, and those inside strings are ignored: for {"a":"}"} the first closing brace
// is string text and the second ends the value, giving 9.
base::Result<size_t> JsonArrayStream::ScanValue() {
  const char first = buf_[pos_];
  const bool container = first == '{' || first == '[';
  const bool string = first == '"';
  size_t k = string ? 1 : 0;
  int64_t depth = 0;
  bool in_str = string;
  bool escaped = false;
  while (true) {
    // Taken anew in each round because Fill may move or reallocate the buffer. k counts from pos_,
    // so it stays right across a refill.
    const char* p = buf_.data() + pos_;
    const size_t avail = len_ - pos_;
    if (container || string) {
      for (; k < avail; ++k) {
        const char c = p[k];
        if (in_str) {
          if (escaped) {
            escaped = false;
          } else if (c == '\\') {
            escaped = true;
          } else if (c == '"') {
            in_str = false;
            if (string) return k + 1;
          }
          continue;
        }
        if (c == '"') {
          in_str = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return k + 1;
        }
      }
    } else {
      while (k < avail && InScalar(p[k])) ++k;
      // A scalar has no closing mark; it ends only when a byte that cannot belong to it is seen.
      if (k < avail) return k;
    }
    // Stops an oversized element from growing the buffer further. An element that was already
    // buffered in full returns before this check, so Next compares the exact length again.
    if (static_cast<int64_t>(k) > max_element_) {
      return MarkInputError(base::Errorf("element larger than {} bytes", max_element_), /*too_large=*/true);
    }
    if (!Fill()) {
      // A number or literal may end with the input; nothing else may.
      if (!container && !string && read_error_.ok()) return k;
      return EndOfInput();
    }
  }
}

base::Status JsonArrayStream::Begin() {
  std::optional<char> c = PeekSignificant();
  if (!c) {
    return base::Status::Wrap(read_error_.ok() ? MarkInputError(base::Status::Error("EOF")) : read_error_,
                              "reading opening token");
  }
  if (*c == '[') {
    ++pos_;
    return base::Status();
  }
  if (*c == '{') return MarkInputError(base::Status::Error("expected JSON array, got {"));
  if (!StartsValue(*c)) return base::Status::Wrap(InvalidStart(*c), "reading opening token");
  auto n = ScanValue();
  if (!n.ok()) return base::Status::Wrap(n.status(), "reading opening token");
  const std::string_view text(buf_.data() + pos_, *n);
  JsonDoc doc;
  // The scan only delimits the token, so a word such as "trux" is caught here; at most 64 bytes of
  // it are quoted.
  if (!doc.Parse(text)) {
    return MarkInputError(
        base::Errorf("reading opening token: invalid token {}", base::Quote(text.substr(0, 64))));
  }
  pos_ += *n;
  const JsonValue v = doc.Root();
  std::string shown;
  switch (v.type()) {
    case JsonType::kString:
      shown = v.Str();
      break;
    case JsonType::kNumber:
      shown = GoFormatFloatV(v.Double());
      break;
    case JsonType::kBool:
      shown = v.Bool() ? "true" : "false";
      break;
    default:
      // Only null gets here, since objects and arrays were dealt with by their first byte.
      shown = "<nil>";
      break;
  }
  return MarkInputError(base::Errorf("expected JSON array, got {}", shown));
}

base::Result<std::optional<std::string_view>> JsonArrayStream::Next() {
  std::optional<char> c = PeekSignificant();
  if (!c) {
    if (!read_error_.ok()) return read_error_;
    return std::optional<std::string_view>();
  }
  if (*c == ']' || *c == '}') return std::optional<std::string_view>();
  // A comma must precede each element but the first. After it a value is required: in "[1,]" the
  // closing bracket is reported as an invalid character.
  if (!first_) {
    if (*c != ',') return MarkInputError(base::Status::Error("expected comma after array element"));
    ++pos_;
    c = PeekSignificant();
    if (!c) return EndOfInput();
  }
  first_ = false;
  if (!StartsValue(*c)) return InvalidStart(*c);
  TW_ASSIGN_OR_RETURN(size_t n, ScanValue());
  if (static_cast<int64_t>(n) > max_element_)
    return MarkInputError(base::Errorf("element larger than {} bytes", max_element_), /*too_large=*/true);
  // The view lasts only until the next call, which may refill the buffer.
  const std::string_view element(buf_.data() + pos_, n);
  pos_ += n;
  return std::optional<std::string_view>(element);
}

base::Status ForEachArrayElement(ByteReader* in, std::string_view what,
                                 const std::function<base::Status(const JsonValue& element)>& fn) {
  JsonArrayStream stream(in);
  TW_RETURN_IF_ERROR(stream.Begin());
  JsonDoc doc;
  while (true) {
    auto next = stream.Next();
    if (!next.ok()) return base::Wrapf(next.status(), "decoding {}", what);
    if (!next->has_value()) return base::Status();
    if (!doc.Parse(**next)) {
      return MarkInputError(
          base::Errorf("decoding {}: invalid JSON in the element ending at byte {}", what, stream.offset()));
    }
    // An error from fn ends the loop and is returned without the "decoding" text. doc is parsed
    // again for the next element, so fn has to copy whatever it wants to keep.
    TW_RETURN_IF_ERROR(fn(doc.Root()));
  }
}

// Writes the shortest digits that read back as the same number, in the style of Go's %v: 100000
// has exponent 5 and stays "100000", while 1000000 has exponent 6 and becomes "1e+06".
std::string GoFormatFloatV(double v) {
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  const size_t e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);  // inf, nan
  int exp = 0;
  // from_chars takes a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  char fixed[64];
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, static_cast<size_t>(r.ptr - fixed));
}

// Quotes one byte like a Go character literal. The two quote marks come first because their
// escaping differs between single and double quotes.
std::string GoQuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  if (c < 0x80) {
    rune.push_back(static_cast<char>(c));
  } else {
    // A byte from 0x80 up is taken as the code point of that number and encoded as two bytes of
    // UTF-8: 0xE9 becomes 0xC3 0xA9.
    rune.push_back(static_cast<char>(0xC0 | (c >> 6)));
    rune.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  const std::string q = base::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace tarnwick::parser
