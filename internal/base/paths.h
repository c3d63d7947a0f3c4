// Slash-separated path helpers for Unix paths (lexical cleaning, joining,
// relative paths, base and directory names), plus home-directory expansion. Pure text functions unless stated.
#ifndef TARNWICK_INTERNAL_BASE_PATHS_H_
#define TARNWICK_INTERNAL_BASE_PATHS_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::base {

// filepath.Clean: collapses "//", ".", ".."; "" gives ".".
std::string CleanPath(std::string_view p);
// filepath.Join: joins non-empty elements with "/" and cleans; all empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> elems);
std::string JoinPath(std::string_view a, std::string_view b);
// filepath.Rel: `target` relative to `base`; nullopt when it cannot be made
// relative (one absolute and the other not).
std::optional<std::string> RelPath(std::string_view base, std::string_view target);
// True when `path` is `root` or lies below it (both cleaned first, textually).
bool IsWithin(std::string_view root, std::string_view path);
// filepath.Base / Dir / Ext.
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
std::string Extension(std::string_view p);
bool IsAbsPath(std::string_view p);

// The user's home directory ($HOME, else the password database); "" if unknown.
std::string HomeDir();
// "~" or "~/x" become the home directory (or home/x); other paths unchanged.
std::string ExpandHome(std::string_view p);

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_PATHS_H_
