// Front matter of agent and skill definitions: the YAML block at the head of
// the file, decoded into a JSON object text.
//
// The YAML is read through the parser's event stream and built into the
// JSON tree directly, never into a node graph: a document with anchors or
// aliases is refused outright (a few KiB of nested aliases would expand to
// gigabytes), and so is one whose JSON form passes 64 KiB.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/json_writer.h"
#include "internal/server/local/context_files.h"

namespace tarnwick::server {

namespace {

constexpr size_t kHeadBytes = 8192;
constexpr size_t kMaxJSONBytes = 64 * 1024;

// A plain scalar resolved as YAML's core schema does; nullopt for values
// JSON cannot hold (infinities, NaN).
std::optional<nlohmann::json> ResolvePlain(const std::string& v) {
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return nlohmann::json(nullptr);
  if (v == "true" || v == "True" || v == "TRUE") return nlohmann::json(true);
  if (v == "false" || v == "False" || v == "FALSE") return nlohmann::json(false);
  static const RE2 dec("[-+]?[0-9]+");
  static const RE2 hex("0x[0-9a-fA-F]+");
  static const RE2 oct("0o[0-7]+");
  static const RE2 flt("[-+]?(?:\\.[0-9]+|[0-9]+(?:\\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?");
  static const RE2 special("[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  if (RE2::FullMatch(v, special)) return std::nullopt;
  auto parse_int = [&](std::string_view text, int base) -> std::optional<nlohmann::json> {
    std::string_view digits = text;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    if (!neg && u <= static_cast<uint64_t>(INT64_MAX)) return nlohmann::json(static_cast<int64_t>(u));
    if (!neg) return nlohmann::json(u);
    if (u <= static_cast<uint64_t>(INT64_MAX) + 1) return nlohmann::json(static_cast<int64_t>(0 - u));
    return std::nullopt;
  };
  if (RE2::FullMatch(v, dec)) {
    if (auto i = parse_int(v, 10)) return i;
  } else if (RE2::FullMatch(v, hex)) {
    if (auto i = parse_int(std::string_view(v).substr(2), 16)) return i;
  } else if (RE2::FullMatch(v, oct)) {
    if (auto i = parse_int(std::string_view(v).substr(2), 8)) return i;
  }
  if (RE2::FullMatch(v, flt)) {
    double d = std::strtod(v.c_str(), nullptr);
    if (!std::isfinite(d)) return std::nullopt;
    return nlohmann::json(d);
  }
  return nlohmann::json(v);
}

// Builds the JSON tree from the parser's events. Any anchor or alias, a
// repeated mapping key or an unrepresentable value marks the document bad.
class TreeBuilder : public YAML::EventHandler {
 public:
  bool bad() const { return bad_; }
  std::optional<nlohmann::json>& root() { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (anchor != YAML::NullAnchor) bad_ = true;
    Add(nlohmann::json(nullptr), "");
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { bad_ = true; }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (anchor != YAML::NullAnchor) bad_ = true;
    std::optional<nlohmann::json> v;
    if (tag == "?") {
      v = ResolvePlain(value);
    } else if (tag == "!" || tag == "tag:yaml.org,2002:str") {
      v = nlohmann::json(value);
    } else {
      v = ResolvePlain(value);
    }
    if (!v) {
      bad_ = true;
      return;
    }
    Add(std::move(*v), value);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    if (anchor != YAML::NullAnchor) bad_ = true;
    stack_.push_back(Frame{nlohmann::json::array(), {}, false});
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    if (anchor != YAML::NullAnchor) bad_ = true;
    stack_.push_back(Frame{nlohmann::json::object(), {}, false});
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    nlohmann::json value;
    std::string key;  // the pending key of a mapping
    bool has_key = false;
  };

  // `text` is the scalar's own text, the key when it lands in key position.
  void Add(nlohmann::json v, const std::string& text) {
    if (bad_) return;
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
      return;
    }
    if (!top.has_key) {
      if (v.is_object() || v.is_array()) {  // a complex key has no JSON form
        bad_ = true;
        return;
      }
      top.key = v.is_string() ? v.get<std::string>() : text;
      top.has_key = true;
      return;
    }
    if (top.value.contains(top.key)) {
      bad_ = true;
      return;
    }
    top.value[top.key] = std::move(v);
    top.has_key = false;
  }
  void Close() {
    if (stack_.empty()) return;
    nlohmann::json v = std::move(stack_.back().value);
    stack_.pop_back();
    Add(std::move(v), "");
  }

  std::vector<Frame> stack_;
  std::optional<nlohmann::json> root_;
  bool bad_ = false;
};

void WriteValue(const nlohmann::json& v, base::JsonWriter& j) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      j.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        j.Key(it.key());
        WriteValue(it.value(), j);
      }
      j.EndObject();
      break;
    case nlohmann::json::value_t::array:
      j.BeginArray();
      for (const auto& e : v) WriteValue(e, j);
      j.EndArray();
      break;
    case nlohmann::json::value_t::string:
      j.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      j.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      j.Int(v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      j.Uint(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      j.Double(v.get<double>());
      break;
    default:
      j.Null();
  }
}

}  // namespace

std::optional<std::string> FrontmatterJSON(std::string_view head) {
  if (head.size() > kHeadBytes) head = head.substr(0, kHeadBytes);
  // Optional byte-order mark, "---" with trailing blanks, the block (lazily,
  // across lines), and a closing "---" line; LF or CR LF.
  static const RE2 block("^(?:\\xEF\\xBB\\xBF)?---[ \\t]*\\r?\\n((?s:.*?))\\r?\\n---[ \\t]*(?:\\r?\\n|$)",
                         RE2::Latin1);
  re2::StringPiece text(head.data(), head.size());
  std::string yaml;
  if (!RE2::PartialMatch(text, block, &yaml)) return std::nullopt;
  if (yaml.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;

  TreeBuilder builder;
  try {
    std::istringstream in(yaml);
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
  } catch (const std::exception&) {  // YAML::Exception, and allocation failures
    return std::nullopt;
  }
  std::optional<nlohmann::json>& root = builder.root();
  if (builder.bad() || !root || !root->is_object() || root->empty()) return std::nullopt;
  base::JsonWriter j;
  WriteValue(*root, j);
  if (!j.status().ok() || j.str().size() > kMaxJSONBytes) return std::nullopt;
  return j.Take();
}

std::optional<std::string> ParseFrontmatter(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string head(kHeadBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return FrontmatterJSON(head);
}

}  // namespace tarnwick::server
