// The loading theme's script, where the wrapper finds the settings file,
// and the icon variants' names and images.
#include "desktop/src/look.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/testutil/paths.h"

namespace tarnwick::desktop {
namespace {

desktopsettings::LoadingTheme Theme(std::string scheme) {
  desktopsettings::LoadingTheme t;
  t.color_scheme = std::move(scheme);
  t.bg_primary = "#0b0c14";
  t.bg_surface = "#161822";
  t.border_default = "#2a2d3a";
  t.text_primary = "#f0f0f5";
  t.text_secondary = "#b0b3c0";
  t.text_muted = "#70738a";
  t.accent_blue = "rgb(80, 140, 255)";
  t.accent_green = "#3fb950";
  return t;
}

TEST(LoadingThemeScript, WholeDarkScript) {
  // Written out by hand from the table of properties.
  const std::string want =
      "(function(){\n"
      "var s=document.documentElement.style;\n"
      "s.setProperty('color-scheme','dark');\n"
      "s.setProperty('--bg-1','#0b0c14');\n"
      "s.setProperty('--bg-2','#161822');\n"
      "s.setProperty('--bg-glow-1','#0b0c14');\n"
      "s.setProperty('--bg-glow-2','#161822');\n"
      "s.setProperty('--ink-1','#f0f0f5');\n"
      "s.setProperty('--ink-2','#b0b3c0');\n"
      "s.setProperty('--ink-muted','#70738a');\n"
      "s.setProperty('--panel-border','#2a2d3a');\n"
      "s.setProperty('--panel-bg','#161822');\n"
      "s.setProperty('--brand','rgb(80, 140, 255)');\n"
      "s.setProperty('--brand-deep','rgb(80, 140, 255)');\n"
      "s.setProperty('--brand-glow','rgb(80, 140, 255)');\n"
      "s.setProperty('--meter-track','#2a2d3a');\n"
      "s.setProperty('--meter-mid','rgb(80, 140, 255)');\n"
      "s.setProperty('--dot-pending','#2a2d3a');\n"
      "s.setProperty('--accent-green','#3fb950');\n"
      "s.setProperty('--accent-green-bright','#3fb950');\n"
      "document.documentElement.classList.add('dark');\n"
      "})()";
  EXPECT_EQ(LoadingThemeScript(Theme("dark")), want);
}

TEST(LoadingThemeScript, SchemesAndValues) {
  struct Case {
    const char* name;
    desktopsettings::LoadingTheme theme;
    std::string want_scheme_line;
    std::string want_class_line;
    std::string want_bg1_line;
  };
  auto with_bg = [](std::string bg) {
    desktopsettings::LoadingTheme t = Theme("light");
    t.bg_primary = std::move(bg);
    return t;
  };
  const std::string light = "s.setProperty('color-scheme','light');";
  const std::string remove = "document.documentElement.classList.remove('dark');";
  const Case cases[] = {
      {"light", Theme("light"), light, remove, "s.setProperty('--bg-1','#0b0c14');"},
      {"capital D is light", Theme("Dark"), light, remove, "s.setProperty('--bg-1','#0b0c14');"},
      {"leading space is light", Theme(" dark"), light, remove, "s.setProperty('--bg-1','#0b0c14');"},
      {"auto is light", Theme("auto"), light, remove, "s.setProperty('--bg-1','#0b0c14');"},
      {"a quote cannot close the string", with_bg("#fff');alert(1);('"), light, remove,
       "s.setProperty('--bg-1','');"},
      {"filtered to a colour", with_bg("#fff'"), light, remove, "s.setProperty('--bg-1','#fff');"},
      {"two hyphens only", with_bg("--"), light, remove, "s.setProperty('--bg-1','');"},
      {"no colour after filtering", with_bg("var(--x)"), light, remove, "s.setProperty('--bg-1','');"},
      {"line breaks go", with_bg("rgb(1,\n2,\n3)"), light, remove, "s.setProperty('--bg-1','rgb(1,2,3)');"},
      {"empty", with_bg(""), light, remove, "s.setProperty('--bg-1','');"},
  };
  for (const Case& c : cases) {
    const std::string script = LoadingThemeScript(c.theme);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = script.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(script.substr(start, nl - start));
    lines.push_back(script.substr(start));
    ASSERT_EQ(lines.size(), 22u) << c.name;
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 21) << c.name;
    EXPECT_EQ(lines[2], c.want_scheme_line) << c.name;
    EXPECT_EQ(lines[3], c.want_bg1_line) << c.name;
    EXPECT_EQ(lines[5], c.want_bg1_line.substr(0, 15) + "--bg-glow-1" + c.want_bg1_line.substr(21)) << c.name;
    EXPECT_EQ(lines[20], c.want_class_line) << c.name;
    EXPECT_EQ(lines[21], "})()") << c.name;
  }
}

TEST(SidecarDataDir, ChildEnvironmentDecides) {
  struct Case {
    const char* name;
    EnvMap env;
    EnvPairs file;
    std::optional<std::string> home;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"the home's .tarnwick", {{"HOME", "/home/b"}}, {}, "/home/a", "/home/a/.tarnwick"},
      {"TARNWICK_DATA_DIR wins",
       {{"TARNWICK_DATA_DIR", "/data/t"}},
       {{"HOME", "/home/o"}},
       "/home/a",
       "/data/t"},
      {"empty TARNWICK_DATA_DIR is unset", {{"TARNWICK_DATA_DIR", ""}}, {}, "/home/a", "/home/a/.tarnwick"},
      {"desktop.env's HOME", {}, {{"HOME", "/home/o"}}, "/home/a", "/home/o/.tarnwick"},
      {"desktop.env's last HOME",
       {},
       {{"HOME", "/home/o"}, {"HOME", "/home/p"}},
       "/home/a",
       "/home/p/.tarnwick"},
      {"desktop.env's empty HOME", {}, {{"HOME", ""}}, "/home/a", "/home/a/.tarnwick"},
      {"nothing", {}, {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SidecarDataDir(c.env, c.file, c.home), c.want) << c.name;
}

TEST(IconVariants, NamesAndShippedImages) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {
      {"classic", true}, {"midnight", true}, {"forest", true}, {"sunset", true},
      {"grape", true},   {"slate", true},    {"Grape", false}, {" grape", false},
      {"grape ", false}, {"neon", false},    {"", false},      {"../grape", false},
  };
  for (const Case& c : cases) {
    base::Status st = CheckIconVariant(c.name);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(st.message(), std::string("unknown icon variant: ") + c.name);
    }
  }
  EXPECT_EQ(IconRelativePath("grape"), "icons/variants/grape/128x128.png");
  // Every variant but classic ships its image, and it is a PNG.
  for (std::string_view v : desktopsettings::IconVariants()) {
    if (v == kClassicVariant) continue;
    const std::filesystem::path p =
        std::filesystem::path(testutil::SourceDir()) / "desktop" / IconRelativePath(v);
    ASSERT_TRUE(std::filesystem::exists(p)) << p;
    std::ifstream in(p, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n") << p;
  }
}

}  // namespace
}  // namespace tarnwick::desktop
