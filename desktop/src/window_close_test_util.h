// Closing a program's window from outside it, as a window manager does, for
// the window tests (which run on a virtual display with no window manager).
// The Xlib side lives in its own source: its macros (Status, None, Bool)
// would clash with the code of the tests.
#ifndef TARNWICK_DESKTOP_SRC_WINDOW_CLOSE_TEST_UTIL_H_
#define TARNWICK_DESKTOP_SRC_WINDOW_CLOSE_TEST_UTIL_H_

#include <sys/types.h>

namespace tarnwick::desktop::testkit {

// The shown top-level window of process `pid` on GTK's default display
// (found by its _NET_WM_PID), or 0 when it has none yet.
unsigned long TopLevelWindowOf(pid_t pid);

// Sends the window the WM_DELETE_WINDOW message a window manager sends when
// the user closes it.
void CloseLikeAWindowManager(unsigned long window);

}  // namespace tarnwick::desktop::testkit

#endif  // TARNWICK_DESKTOP_SRC_WINDOW_CLOSE_TEST_UTIL_H_
