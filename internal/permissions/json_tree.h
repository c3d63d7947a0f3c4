// A JSON document as a tree that can be edited and written back: the form
// in which the permission audit reads and rewrites agents' settings files.
//
// Objects keep one value per key (a repeated key: the last one wins, as a
// decoder into a map does); numbers keep the text they were written with,
// so that rewriting a file never changes a number (integers beyond 2^53
// included). Plain values; not thread-safe while being changed.
#ifndef TARNWICK_INTERNAL_PERMISSIONS_JSON_TREE_H_
#define TARNWICK_INTERNAL_PERMISSIONS_JSON_TREE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::permissions {

class Json {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Json>;

  Json() = default;
  static Json Bool(bool b);
  static Json Object();

  Kind kind() const { return kind_; }
  bool IsObject() const { return kind_ == Kind::kObject; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsTrue() const { return kind_ == Kind::kBool && bool_; }
  // A string's decoded text, a number's written text; "" otherwise.
  const std::string& text() const { return text_; }

  // Array elements.
  const std::vector<Json>& items() const { return items_; }
  std::vector<Json>& items() { return items_; }
  // Object members in the order first seen.
  const std::vector<Member>& members() const { return members_; }
  // The member's value, or null when absent (or this is no object).
  const Json* Find(std::string_view key) const;
  Json* Find(std::string_view key);
  // Removes the member; false when there was none.
  bool Erase(std::string_view key);
  // Replaces or adds the member.
  void Set(std::string_view key, Json value);
  // Keys in ascending byte order.
  std::vector<std::string> SortedKeys() const;

 private:
  friend class JsonParser;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Json> items_;
  std::vector<Member> members_;
};

// Parses one JSON text. Errors carry the decoder's message in the form a
// user of Go tools knows ("unexpected end of JSON input", "invalid character
// 'x' looking for beginning of value"). Invalid UTF-8 inside strings reads
// as U+FFFD; a lone escaped surrogate too.
base::Result<Json> ParseJson(std::string_view text);

// Parses a settings document: one JSON object; `null` reads as an empty
// object; any other kind gives "json: cannot unmarshal <kind> into Go value
// of type map[string]interface {}".
base::Result<Json> ParseJsonObject(std::string_view text);

// The document written back: object keys in ascending byte order at every
// level, four blanks of indentation per level, strings escaped HTML-safe
// (\u003c \u003e \u0026 \u2028 \u2029), numbers as written, and a final
// line feed.
std::string EncodeIndented(const Json& doc);

}  // namespace tarnwick::permissions

#endif  // TARNWICK_INTERNAL_PERMISSIONS_JSON_TREE_H_
