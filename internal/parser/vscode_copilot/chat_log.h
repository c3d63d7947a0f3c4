// VS Code's chat operation logs (`<id>.jsonl` in a `chatSessions` folder):
// the chat session document rebuilt by replaying the log's edits in order.
//
// Each line is one operation: {"kind": 0, "v": <document>} starts the
// document afresh; kind 1 sets the value at the key path "k"; kind 2 inserts
// the items of the array "v" into the array at "k" (at position "i", else at
// its end); kind 3 removes the object member at "k". Operations that name a
// place that does not exist change nothing; a set never lengthens an array, a
// push never creates one and a delete never removes array elements.
//
// A ChatLogReplay belongs to one parse on one thread; the free functions are
// safe from any thread.
#ifndef TARNWICK_INTERNAL_PARSER_VSCODE_COPILOT_CHAT_LOG_H_
#define TARNWICK_INTERNAL_PARSER_VSCODE_COPILOT_CHAT_LOG_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/json/json_fields.h"

namespace tarnwick::parser {

// The document tree of one replay, applied line by line.
//
// Values are kept as their JSON text until an operation reaches into them,
// so a long log of appended items costs about its own size in memory; every
// walk over the tree (building, writing, freeing) uses an explicit stack, so
// any nesting depth is safe on a worker thread's stack.
class ChatLogReplay {
 public:
  ChatLogReplay();
  ~ChatLogReplay();
  ChatLogReplay(const ChatLogReplay&) = delete;
  ChatLogReplay& operator=(const ChatLogReplay&) = delete;

  // Applies one line. Lines that are not operations (not a JSON object
  // holding a "kind"; "kind" or "i" not an integer; "k" not an array) and
  // operations that cannot apply are passed over. Error: an initial line
  // without a value, or with a number too large for a double, gives
  // "jsonl initial: <cause>" and leaves the tree as it was.
  base::Status Apply(std::string_view line);

  // True once an initial line set a document (and no later one cleared it).
  bool HasDocument() const { return root_ != nullptr; }

  // The document as compact JSON text: object members in ascending key
  // order without duplicates (the last one wins), numbers written back as
  // doubles (integers up to 2^53 exactly), strings escaped as the program's
  // JSON writer does. "" when there is no document. Consumes the tree.
  std::string TakeDocument();

  struct Node;

 private:
  void Set(const std::vector<std::string>& keys, std::string_view value);
  void Push(const std::vector<std::string>& keys, const JsonValue& items, bool has_position,
            int64_t position);
  void Delete(const std::vector<std::string>& keys);
  // The value at keys[0 .. n-2] (the parent of the last key), or null.
  Node* Navigate(const std::vector<std::string>& keys);
  Node* Child(Node* value, std::string_view key);
  // A value kept as text becomes a tree (no-op for other values).
  void Expand(Node* value);

  std::unique_ptr<Node> root_;
  JsonDoc line_doc_;    // the current line
  JsonDoc expand_doc_;  // a value being expanded or written out
};

// Rebuilds the document of the operation log at `path`: its JSON text (as
// ChatLogReplay::TakeDocument gives it), or "" when the log sets none.
// Errors: "open %s: %w" (the file cannot be opened); "jsonl initial: %w";
// "scan %s: %w" (a read failure, or a line over 64 MiB: "token too long").
// Lines are read with the shared line reader, so a ReadHashScope of the file
// is fed by the replay.
base::Result<std::string> reconstructJSONL(const std::string& path);

// The key texts of a key path: a JSON string gives its text, any other
// element its JSON text as written ("3" for the number 3).
std::vector<std::string> decodeJSONLKeys(const JsonValue& k);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_VSCODE_COPILOT_CHAT_LOG_H_
