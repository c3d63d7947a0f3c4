#include "desktop/src/geometry.h"

#include <gtest/gtest.h>

namespace tarnwick::desktop {
namespace {

TEST(WindowSizeTest, FitsTheWorkAreaAndKeepsTheMinimum) {
  struct {
    const char* name;
    int work_width, work_height;
    WindowSize want;
  } cases[] = {
      {"a large screen: the preferred size", 1920, 1050, {1440, 900}},
      {"exactly the preferred size", 1440, 900, {1440, 900}},
      {"a 1400 px wide screen", 1400, 1020, {1400, 900}},
      {"a laptop's 1366 x 768 less its panel", 1366, 740, {1366, 740}},
      {"narrower than the minimum", 800, 1000, {1024, 900}},
      {"lower than the minimum", 1600, 600, {1440, 700}},
      {"smaller than the minimum both ways", 640, 480, {1024, 700}},
      {"work area not known", 0, 0, {1440, 900}},
      {"one side not known", 1200, -1, {1440, 900}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowSize got = FitWindowSize(c.work_width, c.work_height);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
  }
}

}  // namespace
}  // namespace tarnwick::desktop
