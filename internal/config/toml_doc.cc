/*
 * Converts TOML text into the program's own value tree, writes such a tree back as text, and reads
 * typed fields out of a table. ParseToml leaves the parsing to toml++ and copies its nodes, with
 * their line numbers, into TomlTable and TomlValue. EncodeToml walks a tree with Encoder and
 * returns the text only if the whole walk succeeds. TomlFieldReader remembers the keys asked for
 * and the first error, so a caller can read a run of fields, check status() and then ask for the
 * keys nobody read.
 */
#include "internal/config/toml_doc.h"

#include <fmt/core.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "internal/base/utf8.h"

namespace tarnwick::config {
namespace {

using base::Errorf;
using base::Result;
using base::Status;

// ---- reading ----------------------------------------------------------------

int LineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// Dates and times are kept as the text toml++ prints for them. Encoder writes that text back
// unchanged, so it must stay valid TOML.
template <typename T>
std::string StreamText(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Declared ahead because ConvertTable and Convert call each other for nested values.
TomlValue Convert(const toml::node& node);

// toml++ iterates a table in key order, so the entries arrive sorted by key and not in the order
// of the file.
TomlTable ConvertTable(const toml::table& table) {
  TomlTable out;
  for (const auto& [key, node] : table) out.Set(std::string(key.str()), Convert(node));
  return out;
}

TomlValue Convert(const toml::node& node) {
  TomlValue v;
  switch (node.type()) {
    case toml::node_type::string:
      v = TomlValue(std::string(*node.as_string()));
      break;
    case toml::node_type::integer:
      v = TomlValue(static_cast<int64_t>(*node.as_integer()));
      break;
    case toml::node_type::floating_point:
      v = TomlValue(static_cast<double>(*node.as_floating_point()));
      break;
    case toml::node_type::boolean:
      v = TomlValue(static_cast<bool>(*node.as_boolean()));
      break;
    case toml::node_type::date:
      v = TomlValue(TomlDateTime{StreamText(*node.as_date())});
      break;
    case toml::node_type::time:
      v = TomlValue(TomlDateTime{StreamText(*node.as_time())});
      break;
    case toml::node_type::date_time:
      v = TomlValue(TomlDateTime{StreamText(*node.as_date_time())});
      break;
    case toml::node_type::array: {
      TomlArray items;
      for (const toml::node& item : *node.as_array()) items.push_back(Convert(item));
      v = TomlValue(std::move(items));
      break;
    }
    case toml::node_type::table:
      v = TomlValue(ConvertTable(*node.as_table()));
      break;
    case toml::node_type::none:
      break;
  }
  // Set after the switch because the cases assign a whole new TomlValue to v, which would discard
  // a line stored earlier. Error messages of TomlFieldReader depend on it.
  v.set_line(LineOf(node));
  return v;
}

// ---- writing ----------------------------------------------------------------

bool IsBareKey(std::string_view key) {
  // TOML allows an empty key only in quotes, and all_of would return true for an empty range.
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A key such as "a.b" must be quoted: written bare, the dot would make it a key b inside a table
// a.
std::string Key(std::string_view key) { return IsBareKey(key) ? std::string(key) : QuoteTomlString(key); }

std::string FloatText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  // A whole number such as 3.0 is formatted as "3", which would be read back as an integer, so
  // ".0" is added. Text like "1e+20" is already a TOML float.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// An empty array does not count: [[name]] headers would leave no trace of it, so it is written
// inline as []. An array that mixes tables with other values is written inline too.
bool IsTableArray(const TomlValue& v) {
  if (!v.is_array() || v.as_array().empty()) return false;
  const auto& items = v.as_array();
  return std::all_of(items.begin(), items.end(), [](const TomlValue& i) { return i.is_table(); });
}

// Sections: values written as [table] or [[array of tables]].
bool IsSection(const TomlValue& v) { return v.is_table() || IsTableArray(v); }

// Appends to one buffer while it recurses: Body handles tables that get a header, Inline handles
// what stands after an equals sign. After an error the buffer holds partial text, which EncodeToml
// does not return.
class Encoder {
 public:
  Status Document(const TomlTable& doc) {
    TW_RETURN_IF_ERROR(Body(doc, {}, 0));
    return Status::OK();
  }
  // Moves the buffer out, so it is meant to be called once, after Document succeeds.
  std::string take() { return std::move(out_); }

 private:
  // Returns pointers into the table instead of copies; they hold as long as the table is not
  // changed. Without keep_order() the entries are sorted by key, which gives the same text
  // whatever the order of insertion.
  static std::vector<const TomlTable::Entry*> Ordered(const TomlTable& t) {
    std::vector<const TomlTable::Entry*> entries;
    for (const auto& e : t.entries()) entries.push_back(&e);
    if (!t.keep_order()) {
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    return entries;
  }

  // Parts are quoted one by one: the path skills, my key becomes skills."my key".
  static std::string Header(const std::vector<std::string>& path) {
    std::string h;
    for (const auto& part : path) {
      if (!h.empty()) h += '.';
      h += Key(part);
    }
    return h;
  }

  // Writes the plain values of `t`, then its sections. `depth` is the
  // nesting level of `t` (0 for the document).
  Status Body(const TomlTable& t, const std::vector<std::string>& path, int depth) {
    const std::string indent(2 * depth, ' ');
    auto entries = Ordered(t);
    for (const auto* e : entries) {
      TW_RETURN_IF_ERROR(CheckKey(e->first));
    }
    // Plain values must come before the sections. In TOML a key after a [table] header belongs to
    // that table, so a value written later would move into the last section.
    for (const auto* e : entries) {
      if (IsSection(e->second)) continue;
      out_ += indent;
      out_ += Key(e->first);
      out_ += " = ";
      TW_RETURN_IF_ERROR(Inline(e->second, Path(path, e->first)));
      out_ += '\n';
    }
    for (const auto* e : entries) {
      if (!IsSection(e->second)) continue;
      std::vector<std::string> sub = path;
      sub.push_back(e->first);
      if (e->second.is_table()) {
        Separate();
        out_ += indent + "[" + Header(sub) + "]\n";
        TW_RETURN_IF_ERROR(Body(e->second.as_table(), sub, depth + 1));
      } else {
        // The items share one path, since repeating the [[...]] header is what starts a new
        // element. Tables nested in an item are written before the next header and so attach to
        // that item.
        for (const TomlValue& item : e->second.as_array()) {
          Separate();
          out_ += indent + "[[" + Header(sub) + "]]\n";
          TW_RETURN_IF_ERROR(Body(item.as_table(), sub, depth + 1));
        }
      }
    }
    return Status::OK();
  }

  static Status CheckKey(std::string_view key) {
    if (!base::ValidUtf8(key)) return Errorf("key {} is not valid UTF-8", QuoteTomlString(key));
    return Status::OK();
  }

  // The dotted path for error messages. Unlike Header it does not quote the parts.
  static std::string Path(const std::vector<std::string>& path, std::string_view key) {
    std::string p;
    for (const auto& part : path) p += part + ".";
    return p + std::string(key);
  }

  // Puts one blank line before a header, except at the start of the text or where a blank line
  // already stands.
  void Separate() {
    if (!out_.empty() && !out_.ends_with("\n\n")) out_ += '\n';
  }

  // `where` is the path used in errors. Items of an array are reported under the array's own path,
  // without an index.
  Status Inline(const TomlValue& v, const std::string& where) {
    switch (v.kind()) {
      case TomlValue::Kind::kString:
        if (!base::ValidUtf8(v.as_string())) {
          return Errorf("value of {} is not valid UTF-8", where);
        }
        out_ += QuoteTomlString(v.as_string());
        return Status::OK();
      case TomlValue::Kind::kInteger:
        out_ += std::to_string(v.as_integer());
        return Status::OK();
      case TomlValue::Kind::kFloat:
        out_ += FloatText(v.as_float());
        return Status::OK();
      case TomlValue::Kind::kBoolean:
        out_ += v.as_boolean() ? "true" : "false";
        return Status::OK();
      case TomlValue::Kind::kDateTime:
        out_ += v.as_datetime().text;
        return Status::OK();
      case TomlValue::Kind::kArray: {
        out_ += '[';
        bool first = true;
        for (const TomlValue& item : v.as_array()) {
          if (!first) out_ += ", ";
          first = false;
          TW_RETURN_IF_ERROR(Inline(item, where));
        }
        out_ += ']';
        return Status::OK();
      }
      case TomlValue::Kind::kTable: {
        out_ += '{';
        bool first = true;
        for (const auto* e : Ordered(v.as_table())) {
          TW_RETURN_IF_ERROR(CheckKey(e->first));
          // Gives "{ a = 1, b = 2 }" for two entries and "{}" for none.
          out_ += first ? " " : ", ";
          first = false;
          out_ += Key(e->first) + " = ";
          TW_RETURN_IF_ERROR(Inline(e->second, where + "." + e->first));
        }
        out_ += first ? "}" : " }";
        return Status::OK();
      }
    }
    return Status::OK();
  }

  std::string out_;
};

}  // namespace

// ---- TomlTable / TomlValue ----------------------------------------------------

const TomlValue* TomlTable::Find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

TomlValue* TomlTable::Find(std::string_view key) {
  for (auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

// An existing key keeps its position and gets the new value; a new key goes to the end. Tables
// built through here hold a key at most once, which Find and operator== rely on.
void TomlTable::Set(std::string key, TomlValue value) {
  if (TomlValue* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool TomlTable::Erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Order does not matter. With equal sizes and unique keys, finding each key of `a` in `b` is
// enough, and no second pass from `b` is needed.
bool operator==(const TomlTable& a, const TomlTable& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  for (const auto& [key, value] : a.entries_) {
    const TomlValue* other = b.Find(key);
    if (other == nullptr || !(*other == value)) return false;
  }
  return true;
}

TomlValue TomlValue::Strings(const std::vector<std::string>& items) {
  TomlArray arr;
  arr.reserve(items.size());
  for (const auto& s : items) arr.emplace_back(s);
  return TomlValue(std::move(arr));
}

std::string_view TomlValue::TypeName() const {
  switch (kind()) {
    case Kind::kString:
      return "string";
    case Kind::kInteger:
      return "integer";
    case Kind::kFloat:
      return "float";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kDateTime:
      return "datetime";
    case Kind::kArray:
      return "array";
    case Kind::kTable:
      return "table";
  }
  return "unknown";
}

// ---- parse / encode -------------------------------------------------------------

Result<TomlTable> ParseToml(std::string_view text) {
  try {
    // The toml++ table is a local that ends with this function; the returned tree is a copy and
    // does not refer to it.
    toml::table table = toml::parse(text);
    return ConvertTable(table);
  } catch (const toml::parse_error& err) {
    // parse_error derives from std::exception, so its handler has to come first or the line and
    // column would be lost.
    return Errorf("line {}, column {}: {}", err.source().begin.line, err.source().begin.column,
                  err.description());
  } catch (const std::exception& err) {
    return Errorf("{}", err.what());
  }
}

Result<std::string> EncodeToml(const TomlTable& doc) {
  Encoder enc;
  TW_RETURN_IF_ERROR(enc.Document(doc));
  return enc.take();
}

// Gives a basic TOML string on one line: quotes, backslashes and control characters are escaped,
// so a line break in the value becomes \n. Bytes of 0x80 and above pass through unchanged, and
// UTF-8 is not checked here.
std::string QuoteTomlString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Read as unsigned char: where char is signed, the bytes of a multi-byte character would be
  // negative and fall under the c < 0x20 test.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// ---- typed reads ------------------------------------------------------------------

std::string TomlFieldReader::Path(std::string_view key) const {
  return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
}

// Called before the lookup and the type check, so a key of the wrong type is reported as an error
// and not as unknown as well.
void TomlFieldReader::MarkRead(std::string_view key) {
  if (std::find(read_.begin(), read_.end(), key) == read_.end()) read_.emplace_back(key);
}

void TomlFieldReader::AddUnread(std::vector<std::string> paths) {
  for (std::string& p : paths) unread_.push_back(std::move(p));
}

// Gives this table's own unread keys first, then the paths passed to AddUnread. A nested reader
// with the prefix skills[1] yields "skills[1].icon", already complete, so those paths get no
// second prefix.
std::vector<std::string> TomlFieldReader::UnreadKeys() const {
  std::vector<std::string> out;
  for (const TomlTable::Entry& e : table_.entries()) {
    if (std::find(read_.begin(), read_.end(), e.first) == read_.end()) out.push_back(Path(e.first));
  }
  out.insert(out.end(), unread_.begin(), unread_.end());
  return out;
}

// Keeps the first error and drops later ones, so reads can go on after a failure and status()
// still names the earliest problem met.
void TomlFieldReader::Fail(Status error) {
  if (status_.ok()) status_ = std::move(error);
}

void TomlFieldReader::Mismatch(std::string_view key, const TomlValue& value, std::string_view want) {
  Fail(Errorf("line {}: key \"{}\": expected {}, found {}", value.line(), Path(key), want, value.TypeName()));
}

// Returns false both for a missing key and for a wrong type; status() tells them apart. In both
// cases *out is untouched, so a default set by the caller stays. Integer, Boolean and StringList
// follow the same rule.
bool TomlFieldReader::String(std::string_view key, std::string* out) {
  MarkRead(key);
  const TomlValue* v = table_.Find(key);
  if (v == nullptr) return false;
  if (!v->is_string()) {
    Mismatch(key, *v, "string");
    return false;
  }
  *out = v->as_string();
  return true;
}

bool TomlFieldReader::Integer(std::string_view key, int64_t* out) {
  MarkRead(key);
  const TomlValue* v = table_.Find(key);
  if (v == nullptr) return false;
  if (!v->is_integer()) {
    Mismatch(key, *v, "integer");
    return false;
  }
  *out = v->as_integer();
  return true;
}

bool TomlFieldReader::Boolean(std::string_view key, bool* out) {
  MarkRead(key);
  const TomlValue* v = table_.Find(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    Mismatch(key, *v, "boolean");
    return false;
  }
  *out = v->as_boolean();
  return true;
}

bool TomlFieldReader::StringList(std::string_view key, std::vector<std::string>* out) {
  MarkRead(key);
  const TomlValue* v = table_.Find(key);
  if (v == nullptr) return false;
  if (!v->is_array()) {
    Mismatch(key, *v, "array of strings");
    return false;
  }
  // Collected in a local list first, so that a bad element halfway through does not leave *out
  // partly filled.
  std::vector<std::string> items;
  for (size_t i = 0; i < v->as_array().size(); ++i) {
    const TomlValue& item = v->as_array()[i];
    if (!item.is_string()) {
      // Names the element by its index from 0, and falls back to the array's line when the item
      // has none.
      Fail(Errorf("line {}: key \"{}\": expected array of strings, element {} is {}",
                  item.line() != 0 ? item.line() : v->line(), Path(key), i, item.TypeName()));
      return false;
    }
    items.push_back(item.as_string());
  }
  *out = std::move(items);
  return true;
}

// The result points into the table being read and is not a copy. As with the other reads, nullptr
// means missing or mistyped.
const TomlTable* TomlFieldReader::Table(std::string_view key) {
  MarkRead(key);
  const TomlValue* v = table_.Find(key);
  if (v == nullptr) return nullptr;
  if (!v->is_table()) {
    Mismatch(key, *v, "table");
    return nullptr;
  }
  return &v->as_table();
}

const TomlArray* TomlFieldReader::TableArray(std::string_view key) {
  MarkRead(key);
  const TomlValue* v = table_.Find(key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) {
    Mismatch(key, *v, "array of tables");
    return nullptr;
  }
  for (const TomlValue& item : v->as_array()) {
    if (!item.is_table()) {
      // Passes the item rather than the array, so the message gives the offending element's line
      // and type. An empty array skips this loop and is returned as valid.
      Mismatch(key, item, "array of tables");
      return nullptr;
    }
  }
  return &v->as_array();
}

}  // namespace tarnwick::config
