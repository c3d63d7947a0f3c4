// Shell-style pattern matching for watch exclusions and watch-plan globs.
//
// Two levels:
//   * MatchPattern: one pattern against one text, the rules of a shell's
//     file-name matching. "*" matches any run of characters other than "/",
//     "?" one such character, "[...]" one character of a set or range
//     ("[^...]" negated; a class never matches "/"), "\" makes the next
//     character literal. Characters are UTF-8 code points; comparison is
//     case-sensitive. A malformed pattern (an unclosed "[", an empty class, a
//     range with a missing end, a trailing "\") matches nothing, whatever the
//     text: callers never see an error.
//   * GlobMatch: a slash-separated glob against a slash-separated relative
//     path, where a segment that is exactly "**" matches any number of path
//     segments (none included) and every other segment is a MatchPattern.
//
// All functions are pure and safe to call from any thread.
#ifndef TARNWICK_INTERNAL_SYNC_GLOB_H_
#define TARNWICK_INTERNAL_SYNC_GLOB_H_

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::sync {

// True when `pattern` is well formed (see above).
bool ValidPattern(std::string_view pattern);

// True when `text` matches `pattern` as a whole. False for a malformed pattern.
bool MatchPattern(std::string_view pattern, std::string_view text);

// True when the glob matches the relative path. Both have every "\" turned
// into "/" and are cleaned as slash-separated paths first; when either is then
// empty ("."), nothing matches. A malformed segment matches nothing.
bool GlobMatch(std::string_view glob, std::string_view rel_path);

// True when any of `globs` matches `rel_path` (GlobMatch).
bool GlobsMatch(const std::vector<std::string>& globs, std::string_view rel_path);

}  // namespace tarnwick::sync

#endif  // TARNWICK_INTERNAL_SYNC_GLOB_H_
