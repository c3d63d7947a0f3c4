// The desktop wrapper's strict reading of desktop-settings.json: a small
// recursive-descent JSON reader that knows the three keys the wrapper uses
// and refuses everything a lenient reader would let through (duplicates,
// a byte-order mark, comments, trailing commas, lone surrogates).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/desktopsettings/desktop_settings.h"

namespace tarnwick::desktopsettings {

namespace {

// Deeper nesting in a skipped value is no settings file.
constexpr int kMaxDepth = 256;

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // n is the number of continuation bytes, cp collects the payload bits and min is the smallest
    // code point that needs this length. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    size_t n = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    // C0 and C1 could start only overlong forms and F5 upwards only values above U+10FFFF, so they
    // fall through to the refusal along with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so a sequence cut off by the end of the text
    // is refused before the loop reads past it.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone does not settle these cases: E0 80 80 decodes to 0, below its min of
    // 0x800, and ED A0 80 decodes to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Does no checking of its own: String passes code points that are neither surrogates nor above
// U+10FFFF. For example 0x1F600 becomes F0 9F 98 80.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One cursor, pos_, moves forward over the text and is shared by all the methods. A method that
// reports a fault may leave the cursor in mid-value, so callers must give up at once rather than
// try another reading. The reader holds a view, so the text has to outlive it.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // The whole text; nullopt at the first fault.
  std::optional<DesktopSettings> Read() {
    // The result is built in a local object and returned only at the end, so fields filled before
    // a fault never reach the caller.
    SkipBlanks();
    DesktopSettings out;
    if (Peek() == '{') {
      if (!ReadTopObject(out)) return std::nullopt;
    } else if (Peek() == '[') {
      if (!ReadTopArray(out)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    SkipBlanks();
    // Compared by position because Peek gives '\0' both at the end and on a real NUL byte; a
    // trailing NUL is therefore refused.
    if (pos_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  enum class Kind { kNull, kTrue, kFalse, kString, kObject, kArray, kNumber, kEnd };

  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ >= s_.size(); }

  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // Blanks before the wanted character are skipped even when it does not follow; that is harmless,
  // since the methods that read the next token skip blanks themselves.
  bool Consume(char c) {
    SkipBlanks();
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  // Skips no blanks, because String also uses it inside a text, where a blank counts. It does not
  // look at what follows the word: in "nullx" the x is left for the caller's next step to refuse.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // The kind of the next value, without consuming it.
  Kind Next() {
    // The blanks are consumed although the value is not, so after Next the cursor stands on the
    // value's first character and callers can step over a bracket with a bare ++pos_.
    SkipBlanks();
    switch (Peek()) {
      case 'n':
        return Kind::kNull;
      case 't':
        return Kind::kTrue;
      case 'f':
        return Kind::kFalse;
      case '"':
        return Kind::kString;
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      default:
        // Any other character is reported as a number, so a stray one such as "]" is refused later
        // by Number or by a switch that does not accept kNumber.
        return AtEnd() ? Kind::kEnd : Kind::kNumber;
    }
  }

  // Reads four hex digits, either case, and gives -1 when there are too few or one is not hex. The
  // cursor moves only on success. For example "00e9" gives 14 * 16 + 9 = 233.
  int Hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_ + k];
      int d = 0;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  // Returns the text with its escapes resolved. Bytes from 0x80 up are copied unchecked, which
  // relies on ParseDesktopSettings having validated the whole input as UTF-8 first.
  std::optional<std::string> String() {
    SkipBlanks();
    if (Peek() != '"') return std::nullopt;
    ++pos_;
    std::string out;
    for (;;) {
      if (AtEnd()) return std::nullopt;
      const auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return out;
      // JSON requires control characters to be escaped, so a raw line feed or tab inside a text is
      // a fault.
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (AtEnd()) return std::nullopt;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          int hi = Hex4();
          if (hi < 0) return std::nullopt;
          uint32_t cp = static_cast<uint32_t>(hi);
          // A low surrogate is legal only as the second half of a pair, which is consumed below,
          // so meeting one here means it stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!Literal("\\u")) return std::nullopt;
            int lo = Hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
  }

  bool Digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Checks the shape without computing a value, so 1e999 passes. After a leading 0 no more digits
  // are taken: for "01" it succeeds on the 0 and the left-over 1 makes the caller fail.
  bool Number() {
    SkipBlanks();
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      Digits();
    } else {
      return false;
    }
    if (Peek() == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  // Any well-formed value, dropped.
  bool Skip(int depth) {
    // Bounds the recursion, so a deeply nested value cannot exhaust the stack. Skipped members
    // start at depth 1; with 256 nested arrays the innermost must be empty, as its element would
    // be at depth 257.
    if (depth > kMaxDepth) return false;
    switch (Next()) {
      case Kind::kNull:
        return Literal("null");
      case Kind::kTrue:
        return Literal("true");
      case Kind::kFalse:
        return Literal("false");
      case Kind::kString:
        return String().has_value();
      case Kind::kNumber:
        return Number();
      case Kind::kEnd:
        return false;
      case Kind::kObject:
        ++pos_;
        if (Consume('}')) return true;
        // After a comma another member is required, which is how a trailing comma is refused. Keys
        // repeated inside a skipped object are not noticed.
        do {
          if (!String() || !Consume(':') || !Skip(depth + 1)) return false;
        } while (Consume(','));
        return Consume('}');
      case Kind::kArray:
        ++pos_;
        if (Consume(']')) return true;
        do {
          if (!Skip(depth + 1)) return false;
        } while (Consume(','));
        return Consume(']');
    }
    return false;
  }

  // null (nothing set) or a boolean.
  bool Bool(std::optional<bool>& out) {
    // The value is set before the word is fully checked; on "trux" Literal fails and Read then
    // discards the whole result.
    switch (Next()) {
      case Kind::kNull:
        return Literal("null");
      case Kind::kTrue:
        out = true;
        return Literal("true");
      case Kind::kFalse:
        out = false;
        return Literal("false");
      default:
        return false;
    }
  }

  // Accepts any text without comparing it with the known icon variants. A value of another type
  // fails in String, which wants a quote.
  bool Text(std::optional<std::string>& out) {
    if (Next() == Kind::kNull) return Literal("null");
    out = String();
    return out.has_value();
  }

  // The order must match kKeys in Theme, where an index found in one is used in the other. The
  // pointers refer into t and are valid only as long as it is.
  static std::array<std::string*, 9> ThemeFields(LoadingTheme& t) {
    return {&t.color_scheme,   &t.bg_primary, &t.bg_surface,  &t.border_default, &t.text_primary,
            &t.text_secondary, &t.text_muted, &t.accent_blue, &t.accent_green};
  }

  bool Theme(std::optional<LoadingTheme>& out) {
    static constexpr std::array<std::string_view, 9> kKeys = {
        "color_scheme",   "bg_primary", "bg_surface",  "border_default", "text_primary",
        "text_secondary", "text_muted", "accent_blue", "accent_green"};
    LoadingTheme theme;
    const std::array<std::string*, 9> fields = ThemeFields(theme);
    switch (Next()) {
      case Kind::kNull:
        return Literal("null");
      case Kind::kObject: {
        ++pos_;
        std::array<bool, 9> seen{};
        if (!Consume('}')) {
          do {
            std::optional<std::string> key = String();
            if (!key || !Consume(':')) return false;
            size_t i = 0;
            while (i < kKeys.size() && kKeys[i] != *key) ++i;
            if (i == kKeys.size()) {
              if (!Skip(1)) return false;
              // In a do-while loop, continue jumps to the condition, so the comma after the
              // skipped member is still consumed.
              continue;
            }
            if (seen[i]) return false;
            seen[i] = true;
            std::optional<std::string> value = String();
            if (!value) return false;
            *fields[i] = std::move(*value);
          } while (Consume(','));
          if (!Consume('}')) return false;
        }
        // All nine keys are required. An empty object reaches this point with nothing seen and is
        // refused here.
        for (bool s : seen) {
          if (!s) return false;
        }
        out = std::move(theme);
        return true;
      }
      case Kind::kArray: {
        ++pos_;
        for (size_t i = 0; i < fields.size(); ++i) {
          if (i > 0 && !Consume(',')) return false;
          std::optional<std::string> value = String();
          if (!value) return false;
          *fields[i] = std::move(*value);
        }
        // A tenth element fails here, because a comma stands where the bracket must be; a shorter
        // array already failed in the loop.
        if (!Consume(']')) return false;
        out = std::move(theme);
        return true;
      }
      default:
        return false;
    }
  }

  bool ReadTopObject(DesktopSettings& out) {
    ++pos_;
    if (Consume('}')) return true;
    // Separate flags are needed because null leaves a field unset: {"icon_variant": null,
    // "icon_variant": "slate"} is refused as a duplicate although the optional was still empty.
    bool seen_cli = false, seen_theme = false, seen_icon = false;
    do {
      std::optional<std::string> key = String();
      if (!key || !Consume(':')) return false;
      if (*key == kCLIInstallKey) {
        if (seen_cli || !Bool(out.cli_install_to_path)) return false;
        seen_cli = true;
      } else if (*key == kLoadingThemeKey) {
        if (seen_theme || !Theme(out.loading_theme)) return false;
        seen_theme = true;
      } else if (*key == kIconVariantKey) {
        if (seen_icon || !Text(out.icon_variant)) return false;
        seen_icon = true;
      } else if (!Skip(1)) {
        return false;
      }
    } while (Consume(','));
    return Consume('}');
  }

  // Position decides the field, so [true, null, "slate"] sets the first and third. A shorter array
  // such as [true] leaves the rest unset.
  bool ReadTopArray(DesktopSettings& out) {
    ++pos_;
    if (Consume(']')) return true;
    int index = 0;
    do {
      bool ok = false;
      switch (index++) {
        case 0:
          ok = Bool(out.cli_install_to_path);
          break;
        case 1:
          ok = Theme(out.loading_theme);
          break;
        case 2:
          ok = Text(out.icon_variant);
          break;
        // A fourth element is a fault whatever it holds, even null.
        default:
          ok = false;
      }
      if (!ok) return false;
    } while (Consume(','));
    return Consume(']');
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

DesktopSettings ParseDesktopSettings(std::string_view text) {
  // Has to come before the reader, which copies non-ASCII bytes as they are. A byte-order mark is
  // valid UTF-8 and passes here, but Read refuses it because the text then starts with neither a
  // brace nor a bracket.
  if (!ValidUTF8(text)) return {};
  std::optional<DesktopSettings> read = Reader(text).Read();
  return read ? std::move(*read) : DesktopSettings{};
}

// Filters byte by byte and does not check that the result is still a colour: "#fff;}</style>"
// becomes "#fffstyle".
std::string SanitizeCSSValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == ' ' || c == '#' || c == '%' || c == '(' || c == ')' || c == ',' || c == '.';
    // Bytes of characters outside ASCII are all >= 0x80 and go with them.
    if (keep) out.push_back(ch);
  }
  return out;
}

}  // namespace tarnwick::desktopsettings
