// Text bound for a terminal. What the records hold (project names, working
// directories, file paths, ids) is printed by the command line with its
// control characters made visible, so that no record can move the cursor,
// clear the screen, set the window's title or write the clipboard: every
// such sequence begins with a C0 control (ESC) or a C1 control (CSI, OSC).
// Pure functions, safe from any thread.
#ifndef TARNWICK_INTERNAL_BASE_TERMINAL_TEXT_H_
#define TARNWICK_INTERNAL_BASE_TERMINAL_TEXT_H_

#include <string>
#include <string_view>

namespace tarnwick::base {

// `s` with every C0 control (U+0000 to U+001F), DEL and C1 control (U+0080
// to U+009F) written as an escape: \a \b \t \n \v \f \r by name, the other
// C0 controls and DEL as \xNN, the C1 controls as \u00NN; a byte that is
// not valid UTF-8 is written \xNN as well (a lone 0x9B is CSI to a terminal
// that reads 8-bit controls). Everything else is kept as it is: printable
// text of any script, blanks, and backslashes, so that ordinary names and
// Windows paths print unchanged (an escape is therefore not told apart from
// the same characters written out). Tabs and line feeds are escaped too:
// the texts are fields of one line, and a line feed in a project name would
// print a line of its own in a listing.
std::string TerminalText(std::string_view s);

// True when `s` holds a C0 control, DEL or a C1 control (as UTF-8): a name
// that would print differently from how it reads. Bytes that are not UTF-8
// do not count.
bool HasControlCharacter(std::string_view s);

// A JSON text as JsonWriter writes it, with DEL and the C1 controls inside
// its strings written as \u007f and \u0080 to \u009f: the same JSON value,
// holding nothing a terminal acts on (JsonWriter already escapes the C0
// controls and replaces bytes that are not UTF-8).
// REQUIRES: `json` is valid JSON.
std::string TerminalJson(std::string_view json);

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_TERMINAL_TEXT_H_
