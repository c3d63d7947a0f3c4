// Tool categories: the one text every parser stores in a tool call's category,
// whatever the agent calls its tools. A pure function over a constant table,
// safe from any thread.
#ifndef TARNWICK_INTERNAL_PARSER_TAXONOMY_H_
#define TARNWICK_INTERNAL_PARSER_TAXONOMY_H_

#include <string_view>

namespace tarnwick::parser {

inline constexpr std::string_view kCategoryRead = "Read";
inline constexpr std::string_view kCategoryEdit = "Edit";
inline constexpr std::string_view kCategoryWrite = "Write";
inline constexpr std::string_view kCategoryBash = "Bash";
inline constexpr std::string_view kCategoryGrep = "Grep";
inline constexpr std::string_view kCategoryGlob = "Glob";
inline constexpr std::string_view kCategoryTask = "Task";
inline constexpr std::string_view kCategoryTool = "Tool";
inline constexpr std::string_view kCategoryOther = "Other";

// The category of a tool name: the known names match whole and
// case-sensitively ("Bash" and "bash" are both known, "BASH" is not); an
// unknown name containing "subagent" is "Task"; everything else, the empty
// name included, is "Other". The view refers to a constant.
std::string_view NormalizeToolCategory(std::string_view tool_name);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_TAXONOMY_H_
