#include "desktop/src/geometry.h"

#include <algorithm>

namespace tarnwick::desktop {

WindowSize FitWindowSize(int work_width, int work_height) {
  if (work_width <= 0 || work_height <= 0) return WindowSize{};
  return WindowSize{std::max(kMinWindowWidth, std::min(kWindowWidth, work_width)),
                    std::max(kMinWindowHeight, std::min(kWindowHeight, work_height))};
}

}  // namespace tarnwick::desktop
