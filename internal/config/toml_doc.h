// A generic TOML document: the tree of keys and values that config.toml is
// read into, changed in, and written back from, so that keys the program does
// not know survive a save.
//
// Values keep their TOML types (text, integer, float, boolean, date/time,
// array, table). Tables remember the line their values came from for error
// messages. Plain values; copies are independent; no sharing rules beyond
// those of std::vector.
#ifndef TARNWICK_INTERNAL_CONFIG_TOML_DOC_H_
#define TARNWICK_INTERNAL_CONFIG_TOML_DOC_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::config {

class TomlValue;

// A TOML date, time or date-time, kept as its TOML literal text
// ("1979-05-27T07:32:00Z", "1979-05-27", "07:32:00").
struct TomlDateTime {
  std::string text;
  friend bool operator==(const TomlDateTime&, const TomlDateTime&) = default;
};

using TomlArray = std::vector<TomlValue>;

// An ordered list of (key, value) entries with unique keys.
class TomlTable {
 public:
  using Entry = std::pair<std::string, TomlValue>;

  TomlTable() = default;

  // nullptr when the key is absent.
  const TomlValue* Find(std::string_view key) const;
  TomlValue* Find(std::string_view key);
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // Replaces the value of an existing key in place, else appends.
  void Set(std::string key, TomlValue value);
  // True when the key was there.
  bool Erase(std::string_view key);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const;

  // A table written in the order its entries were set (a record put in by a
  // save) instead of in byte order of the keys.
  bool keep_order() const { return keep_order_; }
  void set_keep_order(bool keep) { keep_order_ = keep; }

  friend bool operator==(const TomlTable& a, const TomlTable& b);

 private:
  std::vector<Entry> entries_;
  bool keep_order_ = false;
};

class TomlValue {
 public:
  enum class Kind { kString, kInteger, kFloat, kBoolean, kDateTime, kArray, kTable };

  TomlValue() : v_(std::string()) {}
  TomlValue(std::string s) : v_(std::move(s)) {}    // NOLINT: implicit by design
  TomlValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  TomlValue(int64_t i) : v_(i) {}                   // NOLINT
  TomlValue(int i) : v_(int64_t{i}) {}              // NOLINT
  TomlValue(double d) : v_(d) {}                    // NOLINT
  TomlValue(bool b) : v_(b) {}                      // NOLINT
  TomlValue(TomlDateTime d) : v_(std::move(d)) {}   // NOLINT
  TomlValue(TomlArray a) : v_(std::move(a)) {}      // NOLINT
  TomlValue(TomlTable t) : v_(std::move(t)) {}      // NOLINT
  // An array of texts.
  static TomlValue Strings(const std::vector<std::string>& items);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_integer() const { return kind() == Kind::kInteger; }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_boolean() const { return kind() == Kind::kBoolean; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_table() const { return kind() == Kind::kTable; }

  // REQUIRES: the matching kind.
  const std::string& as_string() const { return std::get<std::string>(v_); }
  int64_t as_integer() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  bool as_boolean() const { return std::get<bool>(v_); }
  const TomlDateTime& as_datetime() const { return std::get<TomlDateTime>(v_); }
  const TomlArray& as_array() const { return std::get<TomlArray>(v_); }
  TomlArray& as_array() { return std::get<TomlArray>(v_); }
  const TomlTable& as_table() const { return std::get<TomlTable>(v_); }
  TomlTable& as_table() { return std::get<TomlTable>(v_); }

  // The line of the document the value was read from; 0 when built in code.
  int line() const { return line_; }
  void set_line(int line) { line_ = line; }

  // The TOML type name: "string", "integer", "float", "boolean", "datetime",
  // "array", "table".
  std::string_view TypeName() const;

  // Equality of kind and content (lines are not compared).
  friend bool operator==(const TomlValue& a, const TomlValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::string, int64_t, double, bool, TomlDateTime, TomlArray, TomlTable> v_;
  int line_ = 0;
};

// Defined here, where TomlValue is complete (clang instantiates the vector's
// members at the point of use).
inline bool TomlTable::empty() const { return entries_.empty(); }

// Parses a TOML document. Errors carry the parser's description and the line
// and column ("line 3, column 7: ...").
base::Result<TomlTable> ParseToml(std::string_view text);

// Encodes a document. Within each table the keys whose values are not tables
// come first, then the tables (and arrays of tables); both groups in byte
// order of the keys unless the table keeps its order. Keys inside a table are
// indented by two spaces per level. Fails on text that is not valid UTF-8
// (which no TOML reader would take back).
base::Result<std::string> EncodeToml(const TomlTable& doc);

// The TOML form of one text value: a basic string with escapes.
std::string QuoteTomlString(std::string_view s);

// Reads typed fields out of a table; the first type mismatch is remembered
// and names the key with its table path ("proxy.public_port").
class TomlFieldReader {
 public:
  // `prefix` is the dotted path of `table` ("" for the document).
  TomlFieldReader(const TomlTable& table, std::string prefix) : table_(table), prefix_(std::move(prefix)) {}

  // Each returns true when the key is present with the right type (and then
  // sets *out); false when absent or mistyped (a mismatch is recorded).
  bool String(std::string_view key, std::string* out);
  bool Integer(std::string_view key, int64_t* out);
  bool Boolean(std::string_view key, bool* out);
  bool StringList(std::string_view key, std::vector<std::string>* out);
  // The sub-table, or nullptr when absent or not a table.
  const TomlTable* Table(std::string_view key);
  // Array whose elements are all tables; nullptr when absent or mistyped.
  const TomlArray* TableArray(std::string_view key);

  // The dotted path of `key` in this table.
  std::string Path(std::string_view key) const;
  // Records a mismatch found by the caller.
  void Fail(base::Status error);

  base::Status status() const { return status_; }

  // Counts `key` as read (by code that reads it from the table itself).
  void MarkRead(std::string_view key);
  // Adds the unread keys a reader of a sub-table reported.
  void AddUnread(std::vector<std::string> paths);
  // The dotted paths of the table's keys that no read asked for, in the
  // table's order, then those added.
  std::vector<std::string> UnreadKeys() const;

 private:
  void Mismatch(std::string_view key, const TomlValue& value, std::string_view want);

  const TomlTable& table_;
  std::string prefix_;
  base::Status status_;
  std::vector<std::string> read_;    // every key asked for
  std::vector<std::string> unread_;  // added by AddUnread
};

}  // namespace tarnwick::config

#endif  // TARNWICK_INTERNAL_CONFIG_TOML_DOC_H_
