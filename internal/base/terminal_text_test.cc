/*
 * Runs tables of strings through the two escaping functions and compares the exact output. Plain
 * text goes straight to TerminalText and HasControlCharacter, while JSON values first pass through
 * JsonWriter, so that the second table covers the writer and TerminalJson together.
 */
#include "internal/base/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json_writer.h"

namespace tarnwick::base {
namespace {

// Expected values with escapes are raw strings, so their backslashes are literal characters. Some
// inputs are split into adjacent literals because a hex escape swallows every hex digit after it:
// "\x9b" followed directly by 2 would be read as one number. The input holding a NUL gives its
// length, as the string would otherwise end there.
TEST(TerminalTextTest, ControlsAreShownAndTextIsKept) {
  struct {
    const char* name;
    std::string in;
    std::string want;
    bool has_control;  // a control character, not counting bytes that are not UTF-8
  } cases[] = {
      {"plain", "my-project", "my-project", false},
      {"empty", "", "", false},
      {"title and clear screen", "\x1b]0;TITLE\a\x1b[2J", R"(\x1b]0;TITLE\a\x1b[2J)", true},
      {"clipboard write", "\x1b]52;c;ZXZpbA==\x1b\\", R"(\x1b]52;c;ZXZpbA==\x1b\)", true},
      {"named C0 controls", "\a\b\t\n\v\f\r", R"(\a\b\t\n\v\f\r)", true},
      {"other C0 controls and DEL", std::string("\x00\x01\x1f\x7f", 4), R"(\x00\x01\x1f\x7f)", true},
      {"DEL alone", "a\x7f", R"(a\x7f)", true},
      {"a line of its own", "a\nDeleted 0 sessions", R"(a\nDeleted 0 sessions)", true},
      {"C1 CSI and OSC",
       "\xC2\x9B"
       "2J \xC2\x9D"
       "0;x",
       R"(\u009b2J \u009d0;x)", true},
      {"C1 bounds", "\xC2\x80\xC2\x9F", R"(\u0080\u009f)", true},
      {"just past C1", "\xC2\xA0|\xC2\xA9", "\xC2\xA0|\xC2\xA9", false},
      {"a lone 8-bit CSI byte",
       "a\x9b"
       "2Jb",
       R"(a\x9b2Jb)", false},
      {"a cut rune", "caf\xC3", R"(caf\xc3)", false},
      {"other scripts stay", "héllo 世界 😀", "héllo 世界 😀", false},
      {"backslashes stay", R"(C:\work\app)", R"(C:\work\app)", false},
      {"space and tilde", " ~ ", " ~ ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalText(c.in), c.want);
    // The two functions differ on purpose for malformed bytes: a lone 0x9B is escaped in the
    // output yet does not count as a control character, which needs the pair C2 80 to C2 9F.
    EXPECT_EQ(HasControlCharacter(c.in), c.has_control);
  }
}

// The JSON keeps its value: only DEL and the C1 controls, which JsonWriter
// writes as they are, become escapes.
TEST(TerminalTextTest, JsonKeepsItsValue) {
  struct {
    const char* name;
    std::string value;
    std::string want;  // the JSON string as printed
  } cases[] = {
      {"plain", "alpha", R"("alpha")"},
      {"C0 escaped by the writer already", "\x1b]0;T\a", R"("\u001b]0;T\u0007")"},
      {"DEL",
       "a\x7f"
       "b",
       R"("a\u007fb")"},
      {"C1",
       "\xC2\x9B"
       "2J\xC2\x85",
       R"("\u009b2J\u0085")"},
      {"other text stays", "héllo 世界 \xC2\xA0", "\"héllo 世界 \xC2\xA0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh writer for each case, so that every output is one complete JSON string.
    JsonWriter w;
    w.String(c.value);
    // The surrounding quotes come from the writer and must pass through unescaped.
    EXPECT_EQ(TerminalJson(w.Take()), c.want);
  }
  // Structure, spacing and numbers outside strings are copied byte for byte.
  EXPECT_EQ(TerminalJson(R"({"a": [1, 2.5, true, null]})"), R"({"a": [1, 2.5, true, null]})");
}

}  // namespace
}  // namespace tarnwick::base
