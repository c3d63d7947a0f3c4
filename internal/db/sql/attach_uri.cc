#include <string>
#include <string_view>

#include "internal/db/sql/sqlite.h"

namespace tarnwick::db::sql {

namespace {

std::string FileURI(std::string_view path, std::string_view mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // An absolute path gets an empty authority ("file:///abs"), so a path
  // that begins with "//" is never read as a host name.
  std::string out = path.starts_with('/') ? "file://" : "file:";
  for (unsigned char c : path) {
    // Everything that would end or change the path part of the URI.
    if (c == '?' || c == '#' || c == '%' || c < 0x20 || c == 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "?mode=";
  out += mode;
  return out;
}

}  // namespace

std::string ReadOnlyFileURI(std::string_view path) { return FileURI(path, "ro"); }

std::string ReadWriteFileURI(std::string_view path) { return FileURI(path, "rw"); }

}  // namespace tarnwick::db::sql
