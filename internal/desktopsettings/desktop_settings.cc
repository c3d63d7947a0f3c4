/*
 * Reads and rewrites one JSON settings file in a data directory, and checks and renders the values
 * kept there. A file that is missing, unreadable or too large is taken as holding no settings.
 * Update changes a single key: under a process-wide mutex it reads the file, writes the whole
 * object to a temporary file and renames that into place. Readers take no lock, since the rename
 * shows them either the old file or the new one. Update checks only that its value is JSON; the
 * icon and theme checks are separate calls.
 */
#include "internal/desktopsettings/desktop_settings.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/fd.h"
#include "internal/base/json_writer.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"

namespace tarnwick::desktopsettings {

namespace {

// The count is part of the type. Set higher than the number of names, it would leave empty entries
// at the end, and IsIconVariant would accept an empty text.
constexpr std::array<std::string_view, 6> kIconVariants = {"classic", "midnight", "forest",
                                                           "sunset",  "grape",    "slate"};

// Files larger than this are not settings files; they are replaced.
constexpr size_t kMaxFileBytes = 1u << 20;

// Held from the read of the file to its rename.
std::mutex& FileMutex() {
  static std::mutex mu;
  return mu;
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The whole file, or nullopt when it cannot be read or is too large.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO at this path would hang until a writer came. The type is
  // then checked on the open descriptor, so it describes the very file that is read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Counted while reading, so a file that grows meanwhile is still bounded. Exactly 1048576
    // bytes pass; one more is refused.
    if (out.size() > kMaxFileBytes) return std::nullopt;
  }
  return out;
}

// The file's object, or an empty object.
nlohmann::json ReadObject(const std::string& path) {
  std::optional<std::string> text = ReadSmallFile(path);
  if (!text) return nlohmann::json::object();
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends as an empty one. Update then writes a file holding its own key alone.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return nlohmann::json::object();
  return doc;
}

void Indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

std::string Scalar(const auto& v) {
  base::JsonWriter j;
  if (v.is_string()) {
    j.String(v.template get_ref<const std::string&>());
  } else if (v.is_boolean()) {
    // The unsigned test below must precede the integer one, which is true for unsigned values too
    // and would turn those above the int64_t maximum negative. Numbers are printed through a
    // double, exact for integers up to 2^53.
    j.Bool(v.template get<bool>());
  } else if (v.is_number_unsigned()) {
    j.Double(static_cast<double>(v.template get<uint64_t>()));
  } else if (v.is_number_integer()) {
    j.Double(static_cast<double>(v.template get<int64_t>()));
  } else if (v.is_number()) {
    j.Double(v.template get<double>());
  } else {
    j.Null();
  }
  return j.Take();
}

// One value in the indented form (a member or element per line, nested
// ones indented one step more, empty ones as {} and []); objects
// in the iteration order of their JSON type (sorted for nlohmann::json,
// insertion order for ordered_json).
template <typename J>
void Emit(const J& v, int depth, std::string& out) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      Indent(out, depth + 1);
      base::JsonWriter key;
      key.String(it.key());
      out += key.str();
      out += ": ";
      Emit(it.value(), depth + 1, out);
    }
    Indent(out, depth);
    out.push_back('}');
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Indent(out, depth + 1);
      Emit(e, depth + 1, out);
    }
    Indent(out, depth);
    out.push_back(']');
  } else {
    out += Scalar(v);
  }
}

// A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// other 6.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::CErrnoStatus(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::OK();
}

}  // namespace

std::string FilePath(const std::string& data_dir) { return base::JoinPath(data_dir, kFileName); }

std::span<const std::string_view> IconVariants() { return kIconVariants; }

bool IsIconVariant(std::string_view v) {
  for (std::string_view known : kIconVariants) {
    if (v == known) return true;
  }
  return false;
}

// Gives an empty text when the key is missing, is not a string or names an unknown variant, so a
// caller need not check the result again.
std::string ReadIconVariant(const std::string& data_dir) {
  nlohmann::json doc = ReadObject(FilePath(data_dir));
  auto it = doc.find(kIconVariantKey);
  if (it == doc.end() || !it->is_string()) return "";
  const std::string& v = it->get_ref<const std::string&>();
  return IsIconVariant(v) ? v : "";
}

DesktopSettings LoadDesktopSettings(const std::string& data_dir) {
  std::optional<std::string> text = ReadSmallFile(FilePath(data_dir));
  if (!text) return {};
  return ParseDesktopSettings(*text);
}

bool IsCSSColor(std::string_view value) {
  static const RE2 hex("#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})");
  // A component: 0-255, or a percentage up to 100.
#define TW_PCT "(?:100(?:\\.0+)?|[0-9]{1,2}(?:\\.[0-9]+)?)%"
#define TW_COMP "(?:" TW_PCT "|25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])"
#define TW_SEP "(?:\\s*,\\s*|\\s+)"
#define TW_ALPHA "(?:" TW_PCT "|1(?:\\.0+)?|0?\\.[0-9]+|0)"
  static const RE2 rgb("rgba?\\(\\s*" TW_COMP TW_SEP TW_COMP TW_SEP TW_COMP "(?:\\s*[,/]\\s*" TW_ALPHA
                       ")?\\s*\\)");
#undef TW_PCT
#undef TW_COMP
#undef TW_SEP
#undef TW_ALPHA
  std::string_view v = TrimBlanks(value);
  re2::StringPiece piece(v.data(), v.size());
  // FullMatch anchors both ends. "#fff" and "rgb(10 20 30 / 50%)" pass; "#12345" fails on its
  // digit count and "rgb(256,0,0)" on its range.
  return RE2::FullMatch(piece, hex) || RE2::FullMatch(piece, rgb);
}

std::string ValidateLoadingTheme(const LoadingTheme& t) {
  if (t.color_scheme != "light" && t.color_scheme != "dark")
    return R"(color_scheme must be "light" or "dark")";
  const std::pair<const char*, const std::string*> colors[] = {
      {"bg_primary", &t.bg_primary},         {"bg_surface", &t.bg_surface},
      {"border_default", &t.border_default}, {"text_primary", &t.text_primary},
      {"text_secondary", &t.text_secondary}, {"text_muted", &t.text_muted},
      {"accent_blue", &t.accent_blue},       {"accent_green", &t.accent_green},
  };
  // Reports the first failing color in table order; an empty result means the theme is valid.
  // Blank values are caught first to get their own message.
  for (const auto& [key, value] : colors) {
    if (TrimBlanks(*value).empty()) return std::string(key) + " is required";
    if (!IsCSSColor(*value)) return std::string(key) + " must be a CSS color (hex or rgb)";
  }
  return "";
}

std::string LoadingThemeJSON(const LoadingTheme& t) {
  base::JsonWriter j;
  j.BeginObject()
      .KV("color_scheme", t.color_scheme)
      .KV("bg_primary", t.bg_primary)
      .KV("bg_surface", t.bg_surface)
      .KV("border_default", t.border_default)
      .KV("text_primary", t.text_primary)
      .KV("text_secondary", t.text_secondary)
      .KV("text_muted", t.text_muted)
      .KV("accent_blue", t.accent_blue)
      .KV("accent_green", t.accent_green)
      .EndObject();
  return j.Take();
}

base::Status Update(const std::string& data_dir, std::string_view key, std::string_view value_json) {
  // Parsed as ordered_json so that the new value keeps its member order in the file; the rest of
  // the document is sorted by key.
  nlohmann::ordered_json value =
      nlohmann::ordered_json::parse(value_json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return base::Errorf("marshal: value is not JSON");

  // Two updates running together could otherwise read the same old file, and the later rename
  // would drop the other's key. They also share one temporary name.
  std::lock_guard<std::mutex> lock(FileMutex());
  const std::string path = FilePath(data_dir);
  nlohmann::json doc = ReadObject(path);
  // Only a placeholder: the loop below emits value when it reaches this key. Storing value in doc
  // would sort its members.
  doc[std::string(key)] = nullptr;  // the key's place in byte order

  std::string text = "{";
  bool first = true;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!first) text.push_back(',');
    first = false;
    Indent(text, 1);
    base::JsonWriter k;
    k.String(it.key());
    text += k.str();
    text += ": ";
    if (it.key() == key) {
      Emit(value, 1, text);
    } else {
      Emit(it.value(), 1, text);
    }
  }
  Indent(text, 0);
  text.push_back('}');

  // Kept in the same directory, because a rename replaces the target in one step only within a
  // file system.
  const std::string tmp = path + ".tmp";
  {
    base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return base::Wrapf(base::CErrnoStatus(errno), "write: open {}", tmp);
    base::Status st = WriteAll(fd.get(), text);
    // Flushed before the rename, so that a crash cannot leave the final name on a file whose
    // contents never reached the disk. On failure the old settings file is untouched.
    if (st.ok() && ::fsync(fd.get()) != 0) st = base::Status::Wrap(base::CErrnoStatus(errno), "fsync");
    if (!st.ok()) {
      ::unlink(tmp.c_str());
      return base::Wrapf(st, "write: {}", tmp);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink can overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Wrapf(base::CErrnoStatus(err), "rename: {}", path);
  }
  return base::Status::OK();
}

}  // namespace tarnwick::desktopsettings
