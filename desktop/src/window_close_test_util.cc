#include "desktop/src/window_close_test_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace tarnwick::desktop::testkit {

namespace {

Display* XDisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

}  // namespace

unsigned long TopLevelWindowOf(pid_t pid) {
  Display* x = XDisplay();
  // Other programs' windows come and go while they are looked at; an error
  // about one that went is no failure here.
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  const Atom wm_pid = XInternAtom(x, "_NET_WM_PID", True);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (wm_pid == None || !XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n)) {
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return 0;
  }
  Window found = 0;
  for (unsigned int i = 0; i < n && found == 0; ++i) {
    // GDK's hidden client-leader window carries the pid too: only a window
    // on the screen is the program's window.
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(x, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr && items == 1 && format == 32 &&
        static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      found = children[i];
    }
    if (data != nullptr) XFree(data);
  }
  if (children != nullptr) XFree(children);
  gdk_x11_display_error_trap_pop_ignored(gdk);
  return found;
}

void CloseLikeAWindowManager(unsigned long window) {
  Display* x = XDisplay();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  XSendEvent(x, window, False, NoEventMask, &ev);
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(gdk);
}

}  // namespace tarnwick::desktop::testkit
