// The main window's size: its preferred size, fitted to the work area of
// the screen it opens on, never below its minimum.
#ifndef TARNWICK_DESKTOP_SRC_GEOMETRY_H_
#define TARNWICK_DESKTOP_SRC_GEOMETRY_H_

namespace tarnwick::desktop {

inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 900;
inline constexpr int kMinWindowWidth = 1024;
inline constexpr int kMinWindowHeight = 700;

struct WindowSize {
  int width = kWindowWidth;
  int height = kWindowHeight;

  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// The window's first size on a work area (the screen less its panels and
// docks) of `work_width` x `work_height` pixels: each side the preferred
// one or the work area's, whichever is smaller, but never below the
// minimum. A work area that is not known (a side of 0 or less) leaves the
// preferred size.
WindowSize FitWindowSize(int work_width, int work_height);

}  // namespace tarnwick::desktop

#endif  // TARNWICK_DESKTOP_SRC_GEOMETRY_H_
