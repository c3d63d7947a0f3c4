/*
 * Turns JSON text into an editable tree and writes such a tree back as indented text. The parser
 * descends recursively and shares one read position and one error text among its methods; a method
 * that fails returns false, and its callers pass that up until Document makes a status of the
 * first error. Object members are stored through Set, which keeps keys unique. The writer walks
 * the finished tree and sorts the keys as it goes, so the stored order of members does not show in
 * the output.
 */
#include "internal/permissions/json_tree.h"

#include <algorithm>
#include <cstdio>

#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"

namespace tarnwick::permissions {

Json Json::Bool(bool b) {
  Json j;
  j.kind_ = Kind::kBool;
  j.bool_ = b;
  return j;
}

Json Json::Object() {
  Json j;
  j.kind_ = Kind::kObject;
  return j;
}

// Scans from the front, which is enough because Set keeps keys unique. The pointer refers into the
// member vector, so adding a new key or erasing one can leave it dangling.
const Json* Json::Find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Json* Json::Find(std::string_view key) {
  for (Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

bool Json::Erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.first == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

// A key that is present keeps its place and loses its old value whole: reading
// {"a":1,"b":2,"a":{}} gives a with {} in front of b with 2.
void Json::Set(std::string_view key, Json value) {
  if (Json* have = Find(key)) {
    *have = std::move(value);
    return;
  }
  members_.emplace_back(std::string(key), std::move(value));
}

std::vector<std::string> Json::SortedKeys() const {
  std::vector<std::string> keys;
  keys.reserve(members_.size());
  for (const Member& m : members_) keys.push_back(m.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// ---- reading ----

namespace {

// Deeper documents are refused; settings files are a few levels deep and
// the reader recurses once per level.
constexpr int kMaxDepth = 1000;

// A byte quoted for the decoder's messages: 'x', '\'', '"', '\n', '\x01'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  switch (c) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    case '\\':
      out += "\\\\";
      break;
    default: {
      char buf[8];
      if (c < 0x20 || c == 0x7f) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (base::IsPrintRune(c)) {
        // The single byte is taken as a code point: 0xE9, when printable, comes out as é in two
        // bytes of UTF-8, whatever character the byte was part of.
        base::AppendRune(&out, c);
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  return out + "'";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads one text, once. On success a reading method leaves pos_ just after what it read, so the
// caller can judge the next byte; on failure the half-built node is dropped, since Document
// returns the error alone.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  // Only white space may follow the value, so {} x fails with "invalid character 'x' after
  // top-level value".
  base::Result<Json> Document() {
    Json doc;
    if (!Value(doc, 0, "looking for beginning of value")) return Failure();
    SkipSpace();
    if (pos_ < s_.size()) {
      Fail(s_[pos_], "after top-level value");
      return Failure();
    }
    return doc;
  }

 private:
  base::Status Failure() const { return base::Errorf("{}", error_); }
  // Returns false so that callers can write return Eof(); like Fail, it keeps an error that is
  // already set.
  bool Eof() {
    if (error_.empty()) error_ = "unexpected end of JSON input";
    return false;
  }
  bool Fail(char c, std::string_view where) {
    if (error_.empty())
      error_ = "invalid character " + QuoteChar(static_cast<unsigned char>(c)) + " " + std::string(where);
    return false;
  }
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // The depth counts the containers around the value. It is 0 for the document, so the outermost
  // array or object gets 1 and the 1001st level is the first to be refused. The context ends the
  // message for a byte that can start no value.
  bool Value(Json& out, int depth, std::string_view context) {
    SkipSpace();
    if (pos_ >= s_.size()) return Eof();
    char c = s_[pos_];
    switch (c) {
      case '{':
        return ObjectValue(out, depth + 1);
      case '[':
        return ArrayValue(out, depth + 1);
      case '"':
        out.kind_ = Json::Kind::kString;
        return String(out.text_);
      case 't':
        out.kind_ = Json::Kind::kBool;
        out.bool_ = true;
        return Literal("true");
      case 'f':
        out.kind_ = Json::Kind::kBool;
        out.bool_ = false;
        return Literal("false");
      case 'n':
        out.kind_ = Json::Kind::kNull;
        return Literal("null");
      default:
        if (c == '-' || IsDigit(c)) {
          out.kind_ = Json::Kind::kNumber;
          return Number(out.text_);
        }
        return Fail(c, context);
    }
  }

  // Stops at the first wrong byte: trux is reported at x, expecting 'e', and tru as an unexpected
  // end. Text right after the word, as in truex, is left for the caller to reject.
  bool Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != word[i]) {
        return Fail(s_[pos_], "in literal " + std::string(word) + " (expecting " +
                                  QuoteChar(static_cast<unsigned char>(word[i])) + ")");
      }
    }
    return true;
  }

  bool Number(std::string& out) {
    size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Fail(s_[pos_], "in numeric literal");
    }
    // A leading zero ends the integer part, so 01 is read as 0 and the caller then rejects the 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Fail(s_[pos_], "after decimal point in numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Fail(s_[pos_], "in exponent of numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Four hex digits after "\u"; -1 after a failure.
  int Hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      // The comma runs Eof for its message and then yields -1, since this method returns a number
      // and not a bool.
      if (pos_ >= s_.size()) return Eof(), -1;
      int h = HexValue(s_[pos_]);
      if (h < 0) return Fail(s_[pos_], "in \\u hexadecimal character escape"), -1;
      v = v * 16 + h;
    }
    return v;
  }

  bool String(std::string& out) {
    ++pos_;  // the opening quote
    out.clear();
    while (true) {
      if (pos_ >= s_.size()) return Eof();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Eof();
        char e = s_[pos_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            int r = Hex4();
            if (r < 0) return false;
            char32_t rune = static_cast<char32_t>(r);
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs only with an escaped low one that follows.
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                size_t save = pos_;
                pos_ += 2;
                int lo = Hex4();
                if (lo < 0) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  rune = 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) +
                         (static_cast<char32_t>(lo) - 0xDC00);
                } else {
                  rune = 0xFFFD;
                  pos_ = save;  // the second escape is read on its own
                }
              } else {
                rune = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              rune = 0xFFFD;
            }
            base::AppendRune(&out, rune);
            break;
          }
          default:
            return Fail(e, "in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      size_t n = 0;
      char32_t r = base::DecodeRune(s_.substr(pos_), &n);
      // A length of 1 marks a byte that does not decode; a U+FFFD written in the text takes three
      // bytes and is copied as it stands. Bad bytes are replaced one by one, as pos_ then moves by
      // 1.
      if (r == 0xFFFD && n == 1) {
        base::AppendRune(&out, 0xFFFD);
      } else {
        out.append(s_.substr(pos_, n));
      }
      pos_ += n;
    }
  }

  bool ArrayValue(Json& out, int depth) {
    // Refuses before reading on, which bounds the recursion. The comma sets the message and yields
    // false.
    if (depth > kMaxDepth) return error_.empty() ? (error_ = "exceeded max depth", false) : false;
    out.kind_ = Json::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (pos_ >= s_.size()) return Eof();
    // An empty array is accepted only here: after a comma Value must find an element, so [1,]
    // fails at the bracket.
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      Json item;
      if (!Value(item, depth, "looking for beginning of value")) return false;
      out.items_.push_back(std::move(item));
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') return Fail(c, "after array element");
    }
  }

  bool ObjectValue(Json& out, int depth) {
    if (depth > kMaxDepth) return error_.empty() ? (error_ = "exceeded max depth", false) : false;
    out.kind_ = Json::Kind::kObject;
    ++pos_;
    SkipSpace();
    if (pos_ >= s_.size()) return Eof();
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      // This also catches a comma before the closing brace: {"a":1,} fails at the brace.
      if (s_[pos_] != '"') return Fail(s_[pos_], "looking for beginning of object key string");
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != ':') return Fail(s_[pos_], "after object key");
      ++pos_;
      Json value;
      if (!Value(value, depth, "looking for beginning of value")) return false;
      // Set searches the members read so far, so a repeated key replaces the earlier value, and
      // the cost grows with the square of the key count.
      out.Set(key, std::move(value));
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') return Fail(c, "after object key:value pair");
    }
  }

  // A view, not a copy: the text must outlive the parser. The finished tree holds its own strings.
  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

base::Result<Json> ParseJson(std::string_view text) { return JsonParser(text).Document(); }

base::Result<Json> ParseJsonObject(std::string_view text) {
  base::Result<Json> doc = ParseJson(text);
  if (!doc.ok()) return doc;
  const char* kind = nullptr;
  switch (doc->kind()) {
    case Json::Kind::kObject:
      return doc;
    case Json::Kind::kNull:
      // Gives callers an object they can add members to. Set does not change the kind, so members
      // added to a null node would be lost when Encode writes null.
      return Json::Object();
    case Json::Kind::kBool:
      kind = "bool";
      break;
    case Json::Kind::kNumber:
      kind = "number";
      break;
    case Json::Kind::kString:
      kind = "string";
      break;
    case Json::Kind::kArray:
      kind = "array";
      break;
  }
  return base::Errorf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", kind);
}

// ---- writing ----

namespace {

void Indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 4, ' ');
}

// The level is the depth of the line v starts on: children go one deeper, and the closing bracket
// returns to it. Empty containers stay on one line. {"b":[1],"a":{}} puts a before b and indents
// the 1 by eight blanks.
void Encode(std::string& out, const Json& v, int level) {
  switch (v.kind()) {
    case Json::Kind::kNull:
      out += "null";
      return;
    case Json::Kind::kBool:
      out += v.IsTrue() ? "true" : "false";
      return;
    case Json::Kind::kNumber:
      out += v.text();
      return;
    case Json::Kind::kString:
      base::AppendJsonString(&out, v.text());
      return;
    case Json::Kind::kArray: {
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& item : v.items()) {
        if (!first) out += ',';
        first = false;
        Indent(out, level + 1);
        Encode(out, item, level + 1);
      }
      Indent(out, level);
      out += ']';
      return;
    }
    case Json::Kind::kObject: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const std::string& key : v.SortedKeys()) {
        if (!first) out += ',';
        first = false;
        Indent(out, level + 1);
        base::AppendJsonString(&out, key);
        out += ": ";
        // Find cannot return null here, as the keys were just taken from v.
        Encode(out, *v.Find(key), level + 1);
      }
      Indent(out, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string EncodeIndented(const Json& doc) {
  std::string out;
  Encode(out, doc, 0);
  out += '\n';
  return out;
}

}  // namespace tarnwick::permissions
