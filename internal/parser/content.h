// Decoding of message content values (a JSON string, or an array of typed
// blocks: text, thinking, tool calls, tool results) into the parts of a
// ParsedMessage, the bracketed display line of a tool call, and the text of a
// tool result.
//
// Nothing here fails: malformed or unexpected JSON gives empty texts, zero
// lengths and no calls or results. All functions are pure and safe from any
// thread. Functions taking a JsonValue read it in place; views they return
// point into its JsonDoc.
#ifndef TARNWICK_INTERNAL_PARSER_CONTENT_H_
#define TARNWICK_INTERNAL_PARSER_CONTENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/parser/json/json_fields.h"
#include "internal/parser/model.h"

namespace tarnwick::parser {

// The decoded parts of one content value. Callers copy them into a
// ParsedMessage (content, thinking_text, has_thinking, has_tool_use,
// tool_calls, tool_results; content_length as a rule text.size()).
struct ExtractedContent {
  // Text parts joined with "\n": texts, "[Thinking]\n<t>\n[/Thinking]" for
  // each thinking block, and the display line of each tool call.
  std::string text;
  // Thinking parts joined with "\n\n".
  std::string thinking_text;
  bool has_thinking = false;
  // Set by any tool-call block, even one without a name (which adds no call).
  bool has_tool_use = false;
  std::vector<ParsedToolCall> tool_calls;
  std::vector<ParsedToolResult> tool_results;
};

// Decodes a content value. A JSON string is the whole text; an array is
// walked block by block ("text", "thinking", "tool_use"/"toolCall",
// "tool_result"; other block types are ignored); anything else gives nothing.
ExtractedContent ExtractTextContent(const JsonValue& content);
// As above on the raw JSON text of the content value ("" or invalid JSON give
// nothing).
ExtractedContent ExtractTextContent(std::string_view content_raw);

// The text of a tool result's content given as raw JSON (leading white space
// allowed): a string unchanged; an array as the "text" strings of its
// elements run together; an object as the string at
// responseParts.functionResponse.response.output; anything else "".
std::string DecodeContent(std::string_view raw);
// As DecodeContent, on a value already read.
std::string decodeContent(const JsonValue& value);
// The byte length of decodeContent(value), without building it.
int64_t toolResultContentLength(const JsonValue& value);

// The display line of a tool-call block ("[Bash]\n$ ls", "[Read: a.go]",
// "[Tool: name]" for unknown tools). Reads only the block's "name", "input"
// and "arguments".
std::string formatToolUse(const JsonValue& block);

// The tool input of a tool-call block: "input", unless it is missing or
// written exactly "{}" and the block has "arguments" (even null), which is
// then used instead. Missing when neither exists.
JsonValue toolCallInput(const JsonValue& block);

// The tool call of a block, or false when its "name" is not a non-empty
// string. Fills id, name, category, raw input, file path and skill name.
bool parseToolCall(const JsonValue& block, ParsedToolCall* out);

// The tool result of a block, or false when its "tool_use_id" is not a
// non-empty string.
bool parseToolResult(const JsonValue& block, ParsedToolResult* out);

// The file a tool input works on: "file_path" when not empty, else "path"
// when not empty, else "filePath" (possibly empty).
std::string_view resolveFilePath(const JsonValue& input);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_CONTENT_H_
