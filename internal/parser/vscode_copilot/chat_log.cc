// The replay of VS Code chat operation logs.
//
// The tree: every value is a Node. A value that arrives in a line (the
// initial document, a set value, each pushed item) is stored as its JSON text
// (kind kText) and becomes a tree of nodes only when an operation navigates
// into it, or when the document is written out. Arrays hold their elements
// in order; objects hold their members sorted by key with no duplicates, so
// lookups are binary searches and the written document needs no sorting.
//
// Invariants:
//   1. The JSON text of a kText node is one valid JSON value whose numbers
//      all fit a double (checked before it is stored).
//   2. No kText node has children, and no node below a kText node exists.
//   3. Building, writing and destroying use explicit stacks; nothing here
//      recurses over the tree.
#include "internal/parser/vscode_copilot/chat_log.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/json_writer.h"
#include "internal/base/oserror.h"
#include "internal/base/regular_file.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/json/typed_json.h"

namespace tarnwick::parser {

struct ChatLogReplay::Node {
  struct Member;
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kText };

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  // A string's value, or the JSON text of a kText value.
  std::string text;
  std::vector<std::unique_ptr<Node>> elements;
  // Ascending by key, keys unique.
  std::vector<Member> members;
};

struct ChatLogReplay::Node::Member {
  std::string key;
  std::unique_ptr<Node> value;
};

namespace {

using Node = ChatLogReplay::Node;
using Kind = Node::Kind;

// Moves the children of `n` to `out`, leaving `n` childless.
void TakeChildren(Node* n, std::vector<std::unique_ptr<Node>>* out) {
  for (std::unique_ptr<Node>& e : n->elements) out->push_back(std::move(e));
  n->elements.clear();
  for (Node::Member& m : n->members) out->push_back(std::move(m.value));
  n->members.clear();
}

std::unique_ptr<Node> TextNode(std::string_view json) {
  auto n = std::make_unique<Node>();
  n->kind = Kind::kText;
  n->text = std::string(json);
  return n;
}

// The member named `key`, or members.end().
std::vector<Node::Member>::iterator FindMember(Node* object, std::string_view key) {
  auto it = std::lower_bound(object->members.begin(), object->members.end(), key,
                             [](const Node::Member& m, std::string_view k) { return m.key < k; });
  return it != object->members.end() && it->key == key ? it : object->members.end();
}

// A key read as an array index the way strconv.Atoi reads it (an optional
// sign, decimal digits, leading zeros allowed), within [0, size).
bool ArrayIndex(std::string_view key, size_t size, size_t* index) {
  bool negative = false;
  if (!key.empty() && (key[0] == '+' || key[0] == '-')) {
    negative = key[0] == '-';
    key.remove_prefix(1);
  }
  if (key.empty()) return false;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (ec != std::errc() || end != key.data() + key.size()) return false;  // beyond any index
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  if (negative) return v == 0 && size > 0 ? (*index = 0, true) : false;
  if (v >= size) return false;
  *index = static_cast<size_t>(v);
  return true;
}

// The double a JSON number literal reads as, as a float64 decoder reads it:
// a magnitude beyond the largest double fails; one below the smallest reads
// as zero.
bool NumberValue(std::string_view lit, double* out) {
  const auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  if (ec == std::errc()) return end == lit.data() + lit.size();
  if (ec != std::errc::result_out_of_range) return false;
  // Decimal magnitude of the literal: position of its first significant
  // digit, shifted by the exponent.
  size_t i = lit[0] == '-' ? 1 : 0;
  int64_t magnitude = 0;
  bool significant = false;
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
    if (lit[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      if (significant) continue;
      --magnitude;
      if (lit[i] != '0') significant = true;
    }
  }
  int64_t exponent = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (lit[i] - '0'), 1 << 30);
    if (neg) exponent = -exponent;
  }
  if (magnitude + exponent > 0) return false;  // too large for a double
  *out = lit[0] == '-' ? -0.0 : 0.0;
  return true;
}

// The first number below `v` that no double holds, or "".
std::string_view FindHugeNumber(const JsonValue& v) {
  std::vector<JsonValue> pending{v};
  while (!pending.empty()) {
    const JsonValue x = pending.back();
    pending.pop_back();
    if (x.IsNumber()) {
      const std::string_view lit = x.Raw();
      // Only an exponent or more than 308 digits can leave the range.
      if (lit.find_first_of("eE") == std::string_view::npos && lit.size() < 300) continue;
      double ignored;
      if (!NumberValue(lit, &ignored)) return lit;
    } else if (x.IsArray() || x.IsObject()) {
      for (JsonValue c : x.Children()) pending.push_back(c);
    }
  }
  return {};
}

}  // namespace

ChatLogReplay::Node::~Node() {
  if (elements.empty() && members.empty()) return;
  std::vector<std::unique_ptr<Node>> pending;
  TakeChildren(this, &pending);
  while (!pending.empty()) {
    std::unique_ptr<Node> n = std::move(pending.back());
    pending.pop_back();
    if (n) TakeChildren(n.get(), &pending);
  }  // each node is destroyed childless
}

ChatLogReplay::ChatLogReplay() = default;
ChatLogReplay::~ChatLogReplay() = default;

void ChatLogReplay::Expand(Node* value) {
  if (value->kind != Kind::kText) return;
  const std::string text = std::move(value->text);
  value->text.clear();
  value->kind = Kind::kNull;
  if (!expand_doc_.Parse(text)) return;  // never: the text was valid when stored
  struct Job {
    JsonValue v;
    Node* node;
  };
  std::vector<Job> jobs{{expand_doc_.Root(), value}};
  std::vector<std::pair<std::string_view, JsonValue>> fields;
  while (!jobs.empty()) {
    const Job job = jobs.back();
    jobs.pop_back();
    Node* n = job.node;
    switch (job.v.type()) {
      case JsonType::kBool:
        n->kind = Kind::kBool;
        n->boolean = job.v.Bool();
        break;
      case JsonType::kNumber:
        n->kind = Kind::kNumber;
        if (!NumberValue(job.v.Raw(), &n->number)) n->number = 0;
        break;
      case JsonType::kString:
        n->kind = Kind::kString;
        n->text = std::string(job.v.Str());
        break;
      case JsonType::kArray:
        n->kind = Kind::kArray;
        n->elements.reserve(job.v.Size());
        for (JsonValue e : job.v.Children()) {
          n->elements.push_back(std::make_unique<Node>());
          jobs.push_back({e, n->elements.back().get()});
        }
        break;
      case JsonType::kObject: {
        n->kind = Kind::kObject;
        fields.clear();
        for (JsonValue m : job.v.Children()) fields.emplace_back(m.Key(), m);
        std::stable_sort(fields.begin(), fields.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        n->members.reserve(fields.size());
        for (size_t i = 0; i < fields.size(); ++i) {
          // Of members with one key, the last written wins.
          if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;
          n->members.push_back({std::string(fields[i].first), std::make_unique<Node>()});
          jobs.push_back({fields[i].second, n->members.back().value.get()});
        }
        break;
      }
      default:
        n->kind = Kind::kNull;
        break;
    }
  }
}

ChatLogReplay::Node* ChatLogReplay::Child(Node* value, std::string_view key) {
  Expand(value);
  if (value->kind == Kind::kObject) {
    auto it = FindMember(value, key);
    return it == value->members.end() ? nullptr : it->value.get();
  }
  size_t index;
  if (value->kind == Kind::kArray && ArrayIndex(key, value->elements.size(), &index)) {
    return value->elements[index].get();
  }
  return nullptr;
}

ChatLogReplay::Node* ChatLogReplay::Navigate(const std::vector<std::string>& keys) {
  Node* at = root_.get();
  for (size_t i = 0; at != nullptr && i + 1 < keys.size(); ++i) at = Child(at, keys[i]);
  if (at != nullptr) Expand(at);
  return at;
}

void ChatLogReplay::Set(const std::vector<std::string>& keys, std::string_view value) {
  Node* parent = Navigate(keys);
  if (parent == nullptr) return;
  const std::string& last = keys.back();
  if (parent->kind == Kind::kObject) {
    auto it = std::lower_bound(parent->members.begin(), parent->members.end(), last,
                               [](const Node::Member& m, const std::string& k) { return m.key < k; });
    if (it != parent->members.end() && it->key == last) {
      it->value = TextNode(value);
    } else {
      parent->members.insert(it, Node::Member{last, TextNode(value)});
    }
    return;
  }
  size_t index;
  if (parent->kind == Kind::kArray && ArrayIndex(last, parent->elements.size(), &index)) {
    parent->elements[index] = TextNode(value);
  }
}

void ChatLogReplay::Push(const std::vector<std::string>& keys, const JsonValue& items, bool has_position,
                         int64_t position) {
  Node* parent = Navigate(keys);
  if (parent == nullptr) return;
  Node* target = nullptr;
  if (parent->kind == Kind::kObject) {
    auto it = FindMember(parent, keys.back());
    if (it != parent->members.end()) target = it->value.get();
  } else if (size_t index;
             parent->kind == Kind::kArray && ArrayIndex(keys.back(), parent->elements.size(), &index)) {
    target = parent->elements[index].get();
  }
  if (target == nullptr) return;
  Expand(target);
  if (target->kind != Kind::kArray) return;
  const size_t size = target->elements.size();
  size_t at = size;
  if (has_position) {
    at = position <= 0 ? 0 : std::min(static_cast<uint64_t>(position), static_cast<uint64_t>(size));
  }
  std::vector<std::unique_ptr<Node>> added;
  added.reserve(items.Size());
  for (JsonValue item : items.Children()) added.push_back(TextNode(item.Raw()));
  // In place: appending costs the items alone, so a long log of pushes is
  // replayed in time linear in its size.
  target->elements.insert(target->elements.begin() + static_cast<ptrdiff_t>(at),
                          std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
}

void ChatLogReplay::Delete(const std::vector<std::string>& keys) {
  Node* parent = Navigate(keys);
  if (parent == nullptr || parent->kind != Kind::kObject) return;
  auto it = FindMember(parent, keys.back());
  if (it != parent->members.end()) parent->members.erase(it);
}

base::Status ChatLogReplay::Apply(std::string_view line) {
  if (!line_doc_.Parse(line)) return base::Status::OK();
  const JsonValue op = line_doc_.Root();
  if (!op.IsObject()) return base::Status::OK();
  // A line that does not decode as an operation is passed over.
  TypedDecoder d;
  if (!d.Record(op, "operation")) return base::Status::OK();
  const std::optional<int64_t> kind = d.Int(op, "kind");
  const JsonValue k = d.Array(op, "k");
  const JsonValue v = RecordField(op, "v");
  const std::optional<int64_t> position = d.Int(op, "i");
  if (!d.ok()) return base::Status::OK();
  // A line without a kind is not an operation: logs of another shape that
  // share the extension (an agent's event stream) set no document.
  if (!kind) return base::Status::OK();
  if (*kind == 0) {
    if (!v.Exists()) return base::Status::Error("jsonl initial: unexpected end of JSON input");
    if (const std::string_view huge = FindHugeNumber(v); !huge.empty()) {
      return base::Errorf("jsonl initial: number {} out of range", huge);
    }
    root_ = v.IsNull() ? nullptr : TextNode(v.Raw());
    return base::Status::OK();
  }
  if (root_ == nullptr || k.Size() == 0 || *kind < 1 || *kind > 3) return base::Status::OK();
  const std::vector<std::string> keys = decodeJSONLKeys(k);
  if (*kind == 1) {
    if (v.Exists() && FindHugeNumber(v).empty()) Set(keys, v.Raw());
  } else if (*kind == 2) {
    // null pushes no items; any other value that is not an array is no push.
    if (v.IsArray() && FindHugeNumber(v).empty()) Push(keys, v, position.has_value(), position.value_or(0));
  } else {
    Delete(keys);
  }
  return base::Status::OK();
}

std::string ChatLogReplay::TakeDocument() {
  std::string out;
  if (root_ == nullptr) return out;
  struct Frame {
    Node* node;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  // Writes a scalar, or opens a container (pushed for the loop to fill).
  auto write = [&](Node* n) {
    Expand(n);
    switch (n->kind) {
      case Kind::kBool:
        out += n->boolean ? "true" : "false";
        break;
      case Kind::kNumber:
        out += base::FormatJsonFloat(n->number);
        break;
      case Kind::kString:
        base::AppendJsonString(&out, n->text);
        break;
      case Kind::kArray:
        out += '[';
        stack.push_back({n});
        break;
      case Kind::kObject:
        out += '{';
        stack.push_back({n});
        break;
      default:
        out += "null";
        break;
    }
  };
  write(root_.get());
  while (!stack.empty()) {
    Frame& f = stack.back();
    Node* n = f.node;
    const bool object = n->kind == Kind::kObject;
    const size_t size = object ? n->members.size() : n->elements.size();
    if (f.next < size) {
      const size_t i = f.next++;
      if (i > 0) out += ',';
      if (object) {
        base::AppendJsonString(&out, n->members[i].key);
        out += ':';
        write(n->members[i].value.get());  // may push: `f` is stale below
      } else {
        write(n->elements[i].get());
      }
      continue;
    }
    out += object ? '}' : ']';
    // Written children are closed and childless: freeing them is flat.
    n->members.clear();
    n->elements.clear();
    stack.pop_back();
  }
  root_.reset();
  return out;
}

std::vector<std::string> decodeJSONLKeys(const JsonValue& k) {
  std::vector<std::string> keys;
  keys.reserve(k.Size());
  for (JsonValue e : k.Children()) keys.emplace_back(e.IsString() ? e.Str() : e.Raw());
  return keys;
}

base::Result<std::string> reconstructJSONL(const std::string& path) {
  TW_ASSIGN_OR_RETURN(base::RegularFile opened, base::OpenRegularFile(path));
  const base::UniqueFd fd = std::move(opened.fd);
  LineReader reader(fd.get(), LongLines::kFail);
  ChatLogReplay replay;
  std::string_view line;
  while (reader.Next(&line)) TW_RETURN_IF_ERROR(replay.Apply(line));
  if (!reader.error().ok()) return base::Wrapf(reader.error(), "scan {}", path);
  return replay.TakeDocument();
}

}  // namespace tarnwick::parser
