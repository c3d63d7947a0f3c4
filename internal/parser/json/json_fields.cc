// JsonDoc builds its index in one pass of simdjson's on-demand parser over a
// padded copy of the input:
//
//  1. The input is copied as "[" + text + "]" followed by simdjson's padding.
//     Wrapping makes every value of the text an array element, so scalars at
//     the top level need no special path, and "exactly one value, nothing
//     after it" becomes "the wrapper holds one element and ends the input".
//  2. Every value is visited and appended to a flat vector of nodes in
//     document order (pre-order). A node records its kind, its exact source
//     span, its key and, for strings, its decoded text; a container records
//     the index one past its subtree, so siblings are reached in O(1).
//  3. Spans: a value starts where simdjson's token for it starts. A scalar
//     ends where its token ends, less trailing white space; a container ends
//     at the first non-space byte after its last child (or after its opening
//     bracket when empty), which must be its closing bracket.
//  4. simdjson checks structure and UTF-8. Scalars are checked here: number
//     grammar, the three literals, and string escapes, which are decoded
//     leniently (an escaped lone surrogate gives U+FFFD) into an arena
//     reserved to the input size up front, so views into it never move.
//     Strings without a backslash are views into the input copy.
#include "internal/parser/json/json_fields.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "internal/base/utf8.h"

namespace tarnwick::parser {

namespace od = simdjson::ondemand;

struct JsonDoc::Node {
  JsonType type = JsonType::kMissing;
  uint32_t end = 0;    // index one past this value's subtree
  uint32_t count = 0;  // children (members or elements)
  uint32_t raw_begin = 0;
  uint32_t raw_end = 0;
  std::string_view key;
  std::string_view str;  // decoded text of a string
};

namespace {

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v |= c - 'A' + 10;
    } else {
      return -1;
    }
  }
  return v;
}

// Decodes the body of a JSON string (the bytes between its quotes). A body
// without escapes is returned as a view of itself; otherwise the decoded text
// is appended to `arena`, which REQUIRES spare capacity of body.size() so
// that earlier views into it stay valid. False on a malformed escape.
bool DecodeBody(std::string_view body, std::string* arena, std::string_view* out) {
  const char* p = body.data();
  const char* end = p + body.size();
  const char* bs = static_cast<const char*>(std::memchr(p, '\\', body.size()));
  if (bs == nullptr) {
    *out = body;
    return true;
  }
  size_t start = arena->size();
  arena->append(p, bs);
  p = bs;
  while (p < end) {
    if (*p != '\\') {
      const char* next = static_cast<const char*>(std::memchr(p, '\\', end - p));
      if (next == nullptr) next = end;
      arena->append(p, next);
      p = next;
      continue;
    }
    if (end - p < 2) return false;
    char e = p[1];
    p += 2;
    switch (e) {
      case '"':
        arena->push_back('"');
        break;
      case '\\':
        arena->push_back('\\');
        break;
      case '/':
        arena->push_back('/');
        break;
      case 'b':
        arena->push_back('\b');
        break;
      case 'f':
        arena->push_back('\f');
        break;
      case 'n':
        arena->push_back('\n');
        break;
      case 'r':
        arena->push_back('\r');
        break;
      case 't':
        arena->push_back('\t');
        break;
      case 'u': {
        if (end - p < 4) return false;
        int cp = Hex4(p);
        if (cp < 0) return false;
        p += 4;
        char32_t r = static_cast<char32_t>(cp);
        if (cp >= 0xD800 && cp < 0xE000) {
          // A surrogate: only a high one followed by an escaped low one pairs
          // up; anything else is U+FFFD and the next escape is read on its own.
          r = 0xFFFD;
          if (cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            int lo = Hex4(p + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) +
                  (static_cast<char32_t>(lo) - 0xDC00);
              p += 6;
            }
          }
        }
        base::AppendRune(arena, r);
        break;
      }
      default:
        return false;
    }
  }
  *out = std::string_view(arena->data() + start, arena->size() - start);
  return true;
}

// Given a pointer just past a string's opening quote, the pointer to its
// closing quote, or nullptr when there is none before `end`.
const char* FindClosingQuote(const char* p, const char* end) {
  for (;;) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', end - p));
    if (q == nullptr) return nullptr;
    // Count the backslashes right before the quote: an odd count escapes it.
    const char* b = q;
    while (b > p && b[-1] == '\\') --b;
    if (((q - b) & 1) == 0) return q;
    p = q + 1;
  }
}

bool ParseNumberText(std::string_view s, int64_t* i, double* d) {
  if (!IsJsonNumber(s)) return false;
  bool integral = s.find_first_of(".eE") == std::string_view::npos;
  if (integral) {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && ptr == s.data() + s.size()) {
      if (i != nullptr) *i = v;
      if (d != nullptr) *d = static_cast<double>(v);
      return true;
    }
  }
  std::string copy(s);
  double v = std::strtod(copy.c_str(), nullptr);  // overflow gives +-HUGE_VAL
  if (d != nullptr) *d = v;
  if (i != nullptr) {
    if (std::isnan(v)) {
      *i = 0;
    } else if (v >= 9223372036854775807.0) {
      *i = std::numeric_limits<int64_t>::max();
    } else if (v <= -9223372036854775808.0) {
      *i = std::numeric_limits<int64_t>::min();
    } else {
      *i = static_cast<int64_t>(v);  // truncates toward zero
    }
  }
  return true;
}

}  // namespace

struct JsonDoc::Impl {
  // An open container during the walk.
  struct Frame {
    uint32_t idx;  // its node
    bool is_object;
    bool stepped_in;   // the iterator stands on a child already visited
    const char* last;  // end of the last finished child, or just past the bracket
    uint32_t count;
    od::object_iterator oit, oend;
    od::array_iterator ait, aend;
  };

  od::parser parser;
  std::string buf;    // "[" + text + "]" + padding
  std::string arena;  // decoded escaped strings
  std::vector<Node> nodes;
  std::vector<Frame> stack;
  bool ok = false;

  uint32_t Offset(const char* p) const { return static_cast<uint32_t>(p - buf.data()); }

  bool Enter(od::value& v, std::string_view key);
  bool Walk(od::value& root);
  bool Build(size_t text_len);
};

// Appends the node of `v`. A scalar is complete on return; a container is
// left open on the stack for Walk to fill.
bool JsonDoc::Impl::Enter(od::value& v, std::string_view key) {
  std::string_view tok = v.raw_json_token();
  if (tok.empty()) return false;
  uint32_t idx = static_cast<uint32_t>(nodes.size());
  nodes.emplace_back();
  Node& n = nodes[idx];
  n.key = key;
  n.raw_begin = Offset(tok.data());

  switch (tok[0]) {
    case '{':
    case '[': {
      if (stack.size() >= static_cast<size_t>(JsonDoc::kMaxDepth)) return false;
      Frame f{};
      f.idx = idx;
      f.is_object = tok[0] == '{';
      f.last = tok.data() + 1;
      if (f.is_object) {
        od::object obj;
        if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
        if (obj.begin().get(f.oit) != simdjson::SUCCESS || obj.end().get(f.oend) != simdjson::SUCCESS)
          return false;
      } else {
        od::array arr;
        if (v.get_array().get(arr) != simdjson::SUCCESS) return false;
        if (arr.begin().get(f.ait) != simdjson::SUCCESS || arr.end().get(f.aend) != simdjson::SUCCESS)
          return false;
      }
      stack.push_back(f);
      return true;
    }
    case '"': {
      std::string_view s = TrimRightSpace(tok);
      if (s.size() < 2 || s.back() != '"') return false;
      std::string_view decoded;
      if (!DecodeBody(s.substr(1, s.size() - 2), &arena, &decoded)) return false;
      n.type = JsonType::kString;
      n.str = decoded;
      n.raw_end = Offset(s.data() + s.size());
      break;
    }
    default: {
      std::string_view s = TrimRightSpace(tok);
      if (s == "null") {
        n.type = JsonType::kNull;
      } else if (s == "true" || s == "false") {
        n.type = JsonType::kBool;
      } else if (IsJsonNumber(s)) {
        n.type = JsonType::kNumber;
      } else {
        return false;
      }
      n.raw_end = Offset(s.data() + s.size());
      break;
    }
  }
  n.end = idx + 1;
  return true;
}

// Visits `root` and everything below it, depth first, with an explicit stack
// so that deep nesting costs heap rather than thread stack.
bool JsonDoc::Impl::Walk(od::value& root) {
  stack.clear();
  if (!Enter(root, std::string_view())) return false;
  while (!stack.empty()) {
    const size_t top = stack.size() - 1;
    Frame& f = stack[top];
    uint32_t child = static_cast<uint32_t>(nodes.size());
    bool has_child;
    if (f.is_object) {
      if (f.stepped_in) ++f.oit;
      f.stepped_in = true;
      has_child = f.oit != f.oend;
      if (has_child) {
        od::field field;
        if ((*f.oit).get(field) != simdjson::SUCCESS) return false;
        const char* key_begin = field.key().raw();
        const char* key_end = FindClosingQuote(key_begin, buf.data() + buf.size());
        if (key_end == nullptr) return false;
        std::string_view key;
        if (!DecodeBody(std::string_view(key_begin, key_end - key_begin), &arena, &key)) return false;
        ++f.count;
        if (!Enter(field.value(), key)) return false;  // may grow the stack: `f` is stale below
      }
    } else {
      if (f.stepped_in) ++f.ait;
      f.stepped_in = true;
      has_child = f.ait != f.aend;
      if (has_child) {
        od::value elem;
        if ((*f.ait).get(elem) != simdjson::SUCCESS) return false;
        ++f.count;
        if (!Enter(elem, std::string_view())) return false;
      }
    }
    if (has_child) {
      // A scalar child is finished at once; a container child now sits on
      // top of the stack and updates its parent when it closes.
      if (stack.size() == top + 1) stack[top].last = buf.data() + nodes[child].raw_end;
      continue;
    }
    // No more children: close the container at its bracket.
    Frame done = stack[top];
    stack.pop_back();
    const char* close = done.last;
    while (IsJsonSpace(*close)) ++close;
    if (*close != (done.is_object ? '}' : ']')) return false;
    Node& n = nodes[done.idx];
    n.type = done.is_object ? JsonType::kObject : JsonType::kArray;
    n.count = done.count;
    n.raw_end = Offset(close + 1);
    n.end = static_cast<uint32_t>(nodes.size());
    if (!stack.empty()) stack.back().last = close + 1;
  }
  return true;
}

bool JsonDoc::Impl::Build(size_t text_len) {
  od::document doc;
  if (parser.iterate(buf.data(), text_len + 2, buf.size()).get(doc) != simdjson::SUCCESS) return false;
  od::array wrapper;
  if (doc.get_array().get(wrapper) != simdjson::SUCCESS) return false;
  int count = 0;
  for (auto elem_result : wrapper) {
    od::value elem;
    if (std::move(elem_result).get(elem) != simdjson::SUCCESS) return false;
    if (++count > 1) return false;
    if (!Walk(elem)) return false;
  }
  if (count != 1) return false;
  // Anything after the wrapper's closing bracket means the text held more
  // than one value (or stray brackets): "1] [2" wraps to "[1] [2]".
  const char* after = buf.data() + nodes[0].raw_end;
  while (IsJsonSpace(*after)) ++after;
  if (*after != ']' || after != buf.data() + text_len + 1) return false;
  const char* location = nullptr;
  if (doc.current_location().get(location) == simdjson::SUCCESS) return false;
  return true;
}

JsonDoc::JsonDoc() : impl_(std::make_unique<Impl>()) {
  // Keep the nesting limit explicit rather than simdjson's default. A failed
  // allocation here is retried by the parser's first iterate.
  if (impl_->parser.allocate(4096, kMaxDepth + 2) != simdjson::SUCCESS) return;
}
JsonDoc::~JsonDoc() = default;
JsonDoc::JsonDoc(JsonDoc&&) noexcept = default;
JsonDoc& JsonDoc::operator=(JsonDoc&&) noexcept = default;

bool JsonDoc::Parse(std::string_view text) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  if (Load(text)) return true;
  // The line validator upstream does not check UTF-8, so records
  // with stray invalid bytes reach here; read them with each invalid byte as
  // U+FFFD rather than losing the whole record.
  if (!base::ValidUtf8(text)) return Load(base::ToValidUtf8(text));
  return false;
}

bool JsonDoc::Load(std::string_view text) {
  Impl& im = *impl_;
  im.ok = false;
  im.nodes.clear();
  im.arena.clear();
  if (text.size() >= std::numeric_limits<uint32_t>::max() - simdjson::SIMDJSON_PADDING - 2) return false;
  im.buf.clear();
  im.buf.reserve(text.size() + 2 + simdjson::SIMDJSON_PADDING);
  im.buf.push_back('[');
  im.buf.append(text);
  im.buf.push_back(']');
  im.buf.append(simdjson::SIMDJSON_PADDING, ' ');
  if (im.arena.capacity() < text.size()) im.arena.reserve(text.size());
  im.ok = im.Build(text.size());
  if (!im.ok) im.nodes.clear();
  return im.ok;
}

JsonValue JsonDoc::Root() const {
  if (!impl_ || !impl_->ok || impl_->nodes.empty()) return JsonValue();
  return JsonValue(this, 0);
}

const JsonDoc::Node& JsonDoc::node(uint32_t i) const { return impl_->nodes[i]; }

// ---- JsonValue ----

JsonType JsonValue::type() const { return doc_ == nullptr ? JsonType::kMissing : doc_->node(index_).type; }

std::string_view JsonValue::Str() const {
  if (doc_ == nullptr) return {};
  const auto& n = doc_->node(index_);
  return n.type == JsonType::kString ? n.str : std::string_view();
}

std::string_view JsonValue::Raw() const {
  if (doc_ == nullptr) return {};
  const auto& n = doc_->node(index_);
  return std::string_view(doc_->impl_->buf.data() + n.raw_begin, n.raw_end - n.raw_begin);
}

bool JsonValue::Bool() const { return type() == JsonType::kBool && Raw() == "true"; }

int64_t JsonValue::Int() const {
  int64_t v = 0;
  switch (type()) {
    case JsonType::kNumber:
      ParseNumberText(Raw(), &v, nullptr);
      return v;
    case JsonType::kString:
      if (!ParseNumberText(Str(), &v, nullptr)) return 0;
      return v;
    default:
      return 0;
  }
}

double JsonValue::Double() const {
  double v = 0;
  switch (type()) {
    case JsonType::kNumber:
      ParseNumberText(Raw(), nullptr, &v);
      return v;
    case JsonType::kString:
      if (!ParseNumberText(Str(), nullptr, &v)) return 0;
      return v;
    default:
      return 0;
  }
}

JsonValue JsonValue::Member(std::string_view key) const {
  if (doc_ == nullptr) return {};
  const auto& n = doc_->node(index_);
  if (n.type != JsonType::kObject) return {};
  for (uint32_t i = index_ + 1; i < n.end; i = doc_->node(i).end) {
    if (doc_->node(i).key == key) return JsonValue(doc_, i);
  }
  return {};
}

JsonValue JsonValue::LastMember(std::string_view key) const {
  if (doc_ == nullptr) return {};
  const auto& n = doc_->node(index_);
  if (n.type != JsonType::kObject) return {};
  JsonValue found;
  for (uint32_t i = index_ + 1; i < n.end; i = doc_->node(i).end) {
    if (doc_->node(i).key == key) found = JsonValue(doc_, i);
  }
  return found;
}

JsonValue JsonValue::At(size_t index) const {
  if (doc_ == nullptr) return {};
  const auto& n = doc_->node(index_);
  if (n.type != JsonType::kArray || index >= n.count) return {};
  uint32_t i = index_ + 1;
  for (size_t k = 0; k < index; ++k) i = doc_->node(i).end;
  return JsonValue(doc_, i);
}

JsonValue JsonValue::Get(std::string_view path) const {
  JsonValue cur = *this;
  if (path.empty()) return cur;
  size_t pos = 0;
  for (;;) {
    if (!cur.Exists()) return {};
    size_t dot = path.find('.', pos);
    std::string_view seg =
        path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (cur.IsArray()) {
      size_t idx = 0;
      auto [ptr, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), idx);
      if (seg.empty() || ec != std::errc() || ptr != seg.data() + seg.size()) return {};
      cur = cur.At(idx);
    } else {
      cur = cur.Member(seg);
    }
    if (dot == std::string_view::npos) return cur;
    pos = dot + 1;
  }
}

size_t JsonValue::Size() const {
  if (doc_ == nullptr) return 0;
  return doc_->node(index_).count;
}

std::string_view JsonValue::Key() const {
  if (doc_ == nullptr) return {};
  return doc_->node(index_).key;
}

JsonValue::Iterator& JsonValue::Iterator::operator++() {
  index_ = doc_->node(index_).end;
  return *this;
}

JsonValue::Range JsonValue::Children() const {
  if (doc_ == nullptr) return Range{Iterator(nullptr, 0), Iterator(nullptr, 0)};
  const auto& n = doc_->node(index_);
  if (n.type != JsonType::kObject && n.type != JsonType::kArray) {
    return Range{Iterator(doc_, index_), Iterator(doc_, index_)};
  }
  return Range{Iterator(doc_, index_ + 1), Iterator(doc_, n.end)};
}

}  // namespace tarnwick::parser
