// Console output of the commands: whole writes to standard output or error,
// serialised across threads (the watcher's "Watching" line can come while
// the main thread prints) and flushed at once, because the desktop wrapper
// reads the lines through a pipe as they come.
#ifndef TARNWICK_CMD_TARNWICK_CONSOLE_H_
#define TARNWICK_CMD_TARNWICK_CONSOLE_H_

#include <iosfwd>
#include <string_view>

namespace tarnwick::cmd {

// Writes `text` to `out` in one piece and flushes it (unless `flush` is
// false: then it goes out with the next flush). Thread-safe.
void ConsoleWrite(std::ostream& out, std::string_view text, bool flush = true);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_CONSOLE_H_
