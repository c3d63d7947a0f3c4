#include "internal/base/terminal_text.h"

#include "internal/base/utf8.h"

namespace tarnwick::base {

namespace {

constexpr char kEscapeHex[] = "0123456789abcdef";

void AppendEscape(std::string* out, std::string_view lead, unsigned char c) {
  out->append(lead);
  out->push_back(kEscapeHex[c >> 4]);
  out->push_back(kEscapeHex[c & 0xF]);
}

// The name of a C0 control that has one; nullptr else.
const char* NamedEscape(unsigned char c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

bool IsC1(char32_t r) { return r >= 0x80 && r <= 0x9F; }

// The walk of both forms. Every C1 control becomes \u00NN. As text, the C0
// controls and DEL become their escapes and a byte that is not UTF-8 \xNN;
// as JSON (whose writer escaped the C0 controls already and left no such
// byte), DEL becomes \u007f.
enum class Form { kText, kJson };

std::string Escape(std::string_view s, Form form) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == 0x7F && form == Form::kJson) {
        out.append("\\u007f");
      } else if ((b < 0x20 || b == 0x7F) && form == Form::kText) {
        if (const char* name = NamedEscape(b)) {
          out.append(name);
        } else {
          AppendEscape(&out, "\\x", b);
        }
      } else {
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    size_t size = 1;
    const char32_t r = DecodeRune(s.substr(i), &size);
    if (r == 0xFFFD && size == 1 && form == Form::kText) {
      AppendEscape(&out, "\\x", b);
    } else if (IsC1(r)) {
      AppendEscape(&out, "\\u00", static_cast<unsigned char>(r));
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

}  // namespace

std::string TerminalText(std::string_view s) { return Escape(s, Form::kText); }

std::string TerminalJson(std::string_view json) { return Escape(json, Form::kJson); }

bool HasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80) return true;
  }
  return false;
}

}  // namespace tarnwick::base
