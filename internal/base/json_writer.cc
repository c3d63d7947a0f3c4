/*
 * Writes JSON text piece by piece, and checks and compacts JSON that was made elsewhere.
 * JsonWriter appends to out_; its value methods first call BeforeValue, which places commas by the
 * state letter on top of stack_, while Key writes its own comma and sets after_key_ so that the
 * value after it adds none. Raw passes its text through IsValidJson and then AppendCompact, which
 * relies on that check; a refused text becomes null and leaves an error in status_. Callers must
 * pair Begin and End calls and give a Key before a value in an object.
 */
#include "internal/base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/utf8.h"

namespace tarnwick::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Nesting deeper than this is rejected.
constexpr size_t kMaxDepth = 10000;

// Bytes that may appear unescaped inside a JSON string without ending it:
// everything but '"', '\\' and control characters. Bytes >= 0x80 pass
// (UTF-8 is not checked by the grammar).
struct StringTable {
  // Indexed by the unsigned byte value, hence 256 entries.
  bool plain[256];
  constexpr StringTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
  }
};
constexpr StringTable kString;

bool IsWs(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A one-pass grammar check. Each Scan* advances p past one token or returns
// false.
class Validator {
 public:
  Validator(const unsigned char* p, const unsigned char* end) : p_(p), end_(end) {}

  // Keeps the open containers in a string instead of recursing, so deep nesting costs a byte a
  // level and no call stack. The outer loop reads a value, the inner one what may follow it. In
  // the switch, `continue` goes on to the first value inside a container just opened, and `break`
  // means that a value is complete.
  bool Run() {
    std::string stack;  // 'o' object, 'a' array
    SkipWs();
    for (;;) {
      // Expecting a value.
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          // Tested before looking for the closing brace, so an empty container counts as a level
          // too.
          if (stack.size() >= kMaxDepth) return false;
          SkipWs();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            break;
          }
          stack.push_back('o');
          if (!ScanKey()) return false;
          continue;
        case '[':
          ++p_;
          if (stack.size() >= kMaxDepth) return false;
          SkipWs();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            break;
          }
          stack.push_back('a');
          continue;
        case '"':
          if (!ScanString()) return false;
          break;
        case 't':
          if (!ScanLiteral("true")) return false;
          break;
        case 'f':
          if (!ScanLiteral("false")) return false;
          break;
        case 'n':
          if (!ScanLiteral("null")) return false;
          break;
        default:
          if (!ScanNumber()) return false;
          break;
      }
      // After a value: close containers, or find the next member.
      for (;;) {
        SkipWs();
        // After the outermost value nothing but white space may follow: "1 2" is refused here.
        if (stack.empty()) return p_ == end_;
        if (p_ == end_) return false;
        char top = stack.back();
        if (*p_ == ',') {
          ++p_;
          SkipWs();
          // A comma must be followed by another member or value. In "[1,]" the ']' is taken for
          // the start of a value and ScanNumber refuses it; in an object ScanKey refuses the '}'.
          if (top == 'o' && !ScanKey()) return false;
          break;
        }
        if ((top == 'o' && *p_ == '}') || (top == 'a' && *p_ == ']')) {
          ++p_;
          // The closed container is itself a complete value of the one around it, so the inner
          // loop goes on.
          stack.pop_back();
          continue;
        }
        return false;
      }
    }
  }

 private:
  void SkipWs() {
    while (p_ < end_ && IsWs(*p_)) ++p_;
  }

  // A member name and its colon; leaves p_ at the value.
  bool ScanKey() {
    if (p_ == end_ || *p_ != '"' || !ScanString()) return false;
    SkipWs();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    SkipWs();
    return true;
  }

  bool ScanString() {
    ++p_;  // opening quote
    for (;;) {
      // The word loop stops at a word holding a special byte or when fewer than eight bytes are
      // left; the byte loop covers the rest.
      SkipPlainWords();
      while (p_ < end_ && kString.plain[*p_]) ++p_;
      if (p_ == end_) return false;
      unsigned char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a control character
      if (p_ == end_) return false;
      c = *p_++;
      switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          // The length is tested first, so the four reads stay inside the input. Surrogates are
          // not checked for pairing.
          if (end_ - p_ < 4 || !IsHex(p_[0]) || !IsHex(p_[1]) || !IsHex(p_[2]) || !IsHex(p_[3])) return false;
          p_ += 4;
          break;
        default:
          return false;
      }
    }
  }

  // Skips eight bytes at a time while none is '"', '\\' or a control
  // character (the bulk of long string values).
  void SkipPlainWords() {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    while (end_ - p_ >= 8) {
      uint64_t w;
      // memcpy reads the word without requiring p_ to be aligned.
      std::memcpy(&w, p_, 8);
      // kOnes times a byte repeats that byte eight times, so the XOR leaves a zero byte where w
      // holds a quote, and in b where it holds a backslash.
      uint64_t q = w ^ (kOnes * '"');
      uint64_t b = w ^ (kOnes * '\\');
      // Subtracting 1 from a zero byte borrows into its top bit, and & ~q discards bytes whose top
      // bit was set before. The third term finds bytes below 0x20 the same way, and bytes from
      // 0x80 up pass. A borrow may also mark the byte above a match, which does not matter: the
      // test asks whether there is a match, not where.
      uint64_t special = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
      if ((special & kHigh) != 0) return;
      p_ += 8;
    }
  }

  // Does not look at what follows the word; in "truex" the x is refused by Run.
  bool ScanLiteral(const char* word) {
    size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // Needs p_ < end_, which Run has tested. As the default case of the switch it also refuses
  // characters that start no value.
  bool ScanNumber() {
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return false;
    }
    // A leading zero stands alone: in "01" the 1 is left over, and Run refuses it.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// Appends s[start, i) and then the six-character escape \u00XX of byte c.
void AppendU00(std::string* out, unsigned char c) {
  out->append("\\u00");
  out->push_back(kHexDigits[c >> 4]);
  out->push_back(kHexDigits[c & 0xF]);
}

// Appends valid JSON without insignificant white space, with <, >, & and
// U+2028/U+2029 escaped and invalid UTF-8 bytes inside strings written as
// \ufffd. REQUIRES: IsValidJson(json).
void AppendCompact(std::string* out, std::string_view json) {
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const size_t n = json.size();
  bool in_string = false;
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (!in_string) {
      if (!IsWs(c)) out->push_back(static_cast<char>(c));
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out->push_back('"');
      ++i;
    } else if (c == '\\') {
      out->append(json.substr(i, 2));  // an escape stays as written
      i += 2;
    } else if (c == '<' || c == '>' || c == '&') {
      AppendU00(out, c);
      ++i;
    } else if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      ++i;
    } else {
      size_t size;
      char32_t r = DecodeRune(json.substr(i), &size);
      // A real U+FFFD has size 3 and is copied unchanged.
      if (r == 0xFFFD && size == 1) {
        out->append("\\ufffd");
      } else if (r == 0x2028 || r == 0x2029) {
        out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out->append(json.substr(i, size));
      }
      i += size;
    }
  }
}

// Appends the decimal form of an integer.
template <typename Int>
void AppendInteger(std::string* out, Int v) {
  // Holds the 20 characters of the smallest int64 or the largest uint64. to_chars adds no
  // terminator, so the length comes from res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

}  // namespace

bool IsValidJson(std::string_view json) {
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  return Validator(p, p + json.size()).Run();
}

void AppendJsonString(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out->append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          AppendU00(out, c);
          break;
      }
      start = ++i;
      continue;
    }
    size_t size;
    char32_t r = DecodeRune(s.substr(i), &size);
    // Only one byte is skipped, so decoding resumes at the very next one.
    if (r == 0xFFFD && size == 1) {
      out->append(s.substr(start, i - start));
      out->append("\\ufffd");
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out->append(s.substr(start, i - start));
      out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out->append(s.substr(start));
  out->push_back('"');
}

std::string FormatJsonFloat(double v) {
  // JSON has no notation for these values.
  if (std::isnan(v) || std::isinf(v)) return "null";
  // -0.0 equals 0, so its sign has to be asked for separately.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits from the scientific form "d.ddde[+-]xx".
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double:
  // 1234.5 becomes "1.2345e+03", hence digits "12345" and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  // A one-digit value such as "1e+20" has no point, and e is then 1.
  if (e > 1) digits.append(sci.substr(2, e - 2));  // skip the point
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);

  std::string out;
  if (neg) out.push_back('-');
  double abs = std::fabs(v);
  // So 1e-7 is written "1e-7" and 1e21 "1e+21", while 1e20 is written out in full.
  if (abs < 1e-6 || abs >= 1e21) {
    // d[.ddd]e±x: the exponent form, the exponent without a leading zero.
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int mag = exp < 0 ? -exp : exp;
    std::string e_digits = std::to_string(mag);
    if (exp >= 0 && e_digits.size() < 2) out.push_back('0');
    out.append(e_digits);
    return out;
  }
  // 'f' form: digits placed around the decimal point, zeros as needed.
  const int n = static_cast<int>(digits.size());
  const int point = exp + 1;  // digits before the decimal point
  // 0.00015 has digits "15" and exp -4, so point is -3 and three zeros follow "0.".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    out.append(digits);
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

// Must run once before a value is written. On the stack a small letter is a container that is
// still empty, a capital one that has an entry: the first array element turns 'a' into 'A', later
// ones get a comma. After a key, and outside any container, nothing is added.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  char& top = stack_.back();
  if (top == 'A') {
    out_.push_back(',');
  } else if (top == 'a') {
    top = 'A';
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back('o');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  assert(!stack_.empty() && (stack_.back() == 'o' || stack_.back() == 'O') && !after_key_);
  // Where asserts are compiled out, this test keeps pop_back off an empty stack.
  if (!stack_.empty()) stack_.pop_back();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back('a');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  assert(!stack_.empty() && (stack_.back() == 'a' || stack_.back() == 'A'));
  if (!stack_.empty()) stack_.pop_back();
  out_.push_back(']');
  return *this;
}

// The comma between members is written here, and 'O' records that the object has one. The name is
// escaped like any string; duplicate names are not looked for.
JsonWriter& JsonWriter::Key(std::string_view key) {
  assert(!stack_.empty() && (stack_.back() == 'o' || stack_.back() == 'O') && !after_key_);
  if (!stack_.empty()) {
    char& top = stack_.back();
    if (top == 'O') out_.push_back(',');
    top = 'O';
  }
  AppendJsonString(&out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(&out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  AppendInteger(&out_, v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  AppendInteger(&out_, v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  out_.append(FormatJsonFloat(v));
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

// Text with nothing in it counts as null and is no error. BeforeValue comes first on all paths,
// since all of them write a value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  if (json.empty()) {
    out_.append("null");
    return *this;
  }
  // null takes the place of the refused text, so the surrounding document stays well formed.
  // status_ keeps the first error; later ones do not replace it.
  if (!IsValidJson(json)) {
    out_.append("null");
    if (status_.ok()) status_ = Status::Error("json: invalid raw JSON value");
    return *this;
  }
  AppendCompact(&out_, json);
  return *this;
}

}  // namespace tarnwick::base
