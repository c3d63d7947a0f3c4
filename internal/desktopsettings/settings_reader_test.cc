// The wrapper's strict reading of desktop-settings.json and the filter of
// the colours it pastes into its loading page.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/desktopsettings/desktop_settings.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::desktopsettings {
namespace {

// The js delimiter is needed because the accent_blue value ends in a parenthesis followed by a
// quote, which would close a plain raw string early. All nine fields are present and hold texts,
// so the cases below can break exactly one of them.
constexpr char kTheme[] =
    R"js({"color_scheme": "dark", "bg_primary": "#0b0c14", "bg_surface": "#161822",
        "border_default": "#2a2d3a", "text_primary": "#f0f0f5", "text_secondary": "#b0b3c0",
        "text_muted": "#70738a", "accent_blue": "rgb(80, 140, 255)", "accent_green": "#3fb950"})js";

// Both arguments are pasted verbatim around the theme member, so a non-empty `before` must end
// with its own comma and a non-empty `after` must start with one. With two empty texts the result
// is an object whose single member is loading_theme.
std::string WithTheme(const std::string& before, const std::string& after = "") {
  return "{" + before + R"("loading_theme": )" + kTheme + after + "}";
}

// The outcome a row expects. `theme` says merely whether a theme came out at all; the values
// inside it are compared in ThemeFieldsInOrder.
struct Want {
  std::optional<bool> cli;
  bool theme = false;
  std::optional<std::string> icon;
};

TEST(DesktopSettingsReader, Table) {
  struct Case {
    const char* name;
    std::string text;
    Want want;
  };
  // Nothing set: no flag, no theme, no icon. Valid inputs without settings and faulty inputs share
  // this outcome, so many faulty rows also carry a good icon such as "grape": it would come
  // through if the reader kept what it had parsed before or after the fault.
  const Want none{};
  // The rows using replace() edit the text of WithTheme: length 0 inserts a member in front of
  // color_scheme, and length 9 swaps out "#3fb950" with its two quotes (7 + 2 characters).
  // Top-level arrays are read by position as flag, theme, icon, and may stop early. A repeated
  // unknown key such as "x" passes, while a repeated known key is a fault even when both values
  // agree. The surrogate pair d83c df47 decodes to U+1F347, hence the four UTF-8 bytes expected.
  const Case cases[] = {
      {"empty", "", none},
      {"blanks only", " \n\t\r ", none},
      {"empty object", "{}", none},
      {"all three",
       WithTheme(R"("cli_install_to_path": false, "icon_variant": "grape", )"),
       {false, true, "grape"}},
      {"blanks around", "\n  " + WithTheme("") + "\r\n\t ", {std::nullopt, true, std::nullopt}},
      {"theme null, icon grape",
       R"({"loading_theme": null, "icon_variant": "grape"})",
       {std::nullopt, false, "grape"}},
      {"nulls leave fields unset", R"({"cli_install_to_path": null, "icon_variant": null})", none},
      {"icon any text", R"({"icon_variant": "neon"})", {std::nullopt, false, "neon"}},
      {"escapes decoded", R"({"icon_variant": "gr\u0061pe\/"})", {std::nullopt, false, "grape/"}},
      {"surrogate pair", R"({"icon_variant": "\ud83c\udf47"})", {std::nullopt, false, "\xF0\x9F\x8D\x87"}},
      {"other keys skipped with nested values",
       R"({"x": [1, {"a": [true, null, -0.5e+3]}], "icon_variant": "slate", "x": "again", "y": {}})",
       {std::nullopt, false, "slate"}},
      {"unknown theme keys skipped",
       WithTheme("").replace(WithTheme("").find("\"color_scheme\""), 0, R"("extra": [1,2], )"),
       {std::nullopt, true, std::nullopt}},
      {"theme as nine texts",
       R"({"loading_theme": ["light","#1","#2","#3","#4","#5","#6","#7","#8"]})",
       {std::nullopt, true, std::nullopt}},
      {"positional: false only", "[false]", {false, false, std::nullopt}},
      {"positional: three", R"([true, null, "forest"])", {true, false, "forest"}},
      {"positional: empty", "[]", none},

      // Each fault leaves all three unset.
      {"theme without accent_green",
       R"({"icon_variant": "grape", "loading_theme": {"color_scheme": "dark", "bg_primary": "#0", "bg_surface": "#0",
          "border_default": "#0", "text_primary": "#0", "text_secondary": "#0", "text_muted": "#0",
          "accent_blue": "#0"}})",
       none},
      {"theme field a number",
       WithTheme(R"("icon_variant": "grape", )")
           .replace(WithTheme(R"("icon_variant": "grape", )").find("\"#3fb950\""), 9, "12"),
       none},
      {"theme field null", WithTheme("").replace(WithTheme("").find("\"#3fb950\""), 9, "null"), none},
      {"theme key twice",
       WithTheme("").replace(WithTheme("").find("\"color_scheme\""), 0, R"("bg_primary": "#1", )"), none},
      {"theme of eight texts", R"({"loading_theme": ["light","#1","#2","#3","#4","#5","#6","#7"]})", none},
      {"theme of ten texts", R"({"loading_theme": ["light","#1","#2","#3","#4","#5","#6","#7","#8","#9"]})",
       none},
      {"theme a text", R"({"loading_theme": "dark"})", none},
      {"cli as the word false", R"({"cli_install_to_path": "false", "icon_variant": "grape"})", none},
      {"cli as a number", R"({"cli_install_to_path": 0})", none},
      {"icon a number", R"({"icon_variant": 5})", none},
      {"same key twice, same value", R"({"icon_variant": "grape", "icon_variant": "grape"})", none},
      {"cli twice", R"({"cli_install_to_path": true, "cli_install_to_path": null})", none},
      {"trailing comma", R"({"icon_variant": "grape",})", none},
      {"trailing comma in a skipped array", R"({"x": [1,], "icon_variant": "grape"})", none},
      {"comment", "{/* c */ \"icon_variant\": \"grape\"}", none},
      {"single quotes", "{'icon_variant': 'grape'}", none},
      {"text after the value", R"({"icon_variant": "grape"} x)", none},
      {"second value", R"({"icon_variant": "grape"}{})", none},
      {"byte-order mark", "\xEF\xBB\xBF{\"icon_variant\": \"grape\"}", none},
      {"form feed is no blank", "\f{\"icon_variant\": \"grape\"}", none},
      {"not UTF-8", "{\"icon_variant\": \"gr\xFFpe\"}", none},
      {"UTF-8 in a skipped value, overlong", "{\"x\": \"\xC0\xAF\", \"icon_variant\": \"grape\"}", none},
      {"lone surrogate escape", R"({"icon_variant": "\ud83c"})", none},
      {"raw line feed in a text", "{\"icon_variant\": \"gr\nape\"}", none},
      {"bad escape", R"({"icon_variant": "\x41"})", none},
      {"number with leading zero", R"({"x": 01, "icon_variant": "grape"})", none},
      {"top-level null", "null", none},
      {"top-level text", R"("grape")", none},
      {"top-level number", "1", none},
      {"positional: four", R"([true, null, "grape", 1])", none},
      {"positional: wrong type", R"(["true"])", none},
      {"unclosed", R"({"icon_variant": "grape")", none},
  };
  // Failures are reported with EXPECT and the row's name, so one bad row does not hide the rows
  // after it.
  for (const Case& c : cases) {
    const DesktopSettings got = ParseDesktopSettings(c.text);
    // Optionals are compared as a whole, so an unset flag and a flag set to false count as
    // different.
    EXPECT_EQ(got.cli_install_to_path, c.want.cli) << c.name;
    EXPECT_EQ(got.loading_theme.has_value(), c.want.theme) << c.name;
    EXPECT_EQ(got.icon_variant, c.want.icon) << c.name;
  }
}

// Gives every field a value of its own, so two fields swapped in the reader would show up here
// though the table above would still pass.
TEST(DesktopSettingsReader, ThemeFieldsInOrder) {
  const DesktopSettings object = ParseDesktopSettings(WithTheme(""));
  // Must be an ASSERT: the next line dereferences the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(object.loading_theme);
  const LoadingTheme& t = *object.loading_theme;
  EXPECT_EQ(t.color_scheme, "dark");
  EXPECT_EQ(t.bg_primary, "#0b0c14");
  EXPECT_EQ(t.bg_surface, "#161822");
  EXPECT_EQ(t.border_default, "#2a2d3a");
  EXPECT_EQ(t.text_primary, "#f0f0f5");
  EXPECT_EQ(t.text_secondary, "#b0b3c0");
  EXPECT_EQ(t.text_muted, "#70738a");
  EXPECT_EQ(t.accent_blue, "rgb(80, 140, 255)");
  EXPECT_EQ(t.accent_green, "#3fb950");

  // The outer array leaves flag and icon null and puts the theme second. Inside, the nine texts
  // fill the fields in the order checked above: "light" is color_scheme, "a" is bg_primary, and
  // the eighth and ninth, "g" and "h", are the two accents.
  const DesktopSettings array =
      ParseDesktopSettings(R"([null, ["light","a","b","c","d","e","f","g","h"], null])");
  ASSERT_TRUE(array.loading_theme);
  EXPECT_EQ(array.loading_theme->color_scheme, "light");
  EXPECT_EQ(array.loading_theme->bg_primary, "a");
  EXPECT_EQ(array.loading_theme->accent_blue, "g");
  EXPECT_EQ(array.loading_theme->accent_green, "h");
}

// Covers the path from disk: the argument is the directory, and the file name is added by the
// loader.
TEST(DesktopSettingsReader, FileInTheDataDirectory) {
  testutil::TempDir dir("desktop-settings-read");
  // No file, and a directory in its place: nothing set.
  EXPECT_FALSE(LoadDesktopSettings(dir.path()).icon_variant);
  // Creates a directory that bears the settings file's name, so the path exists but cannot be read
  // as a file. The loader must treat that like a missing file.
  dir.Mkdir("other/desktop-settings.json");
  EXPECT_FALSE(LoadDesktopSettings(dir.File("other")).icon_variant);
  // The file as the server writes it reads back.
  ASSERT_TRUE(Update(dir.path(), kIconVariantKey, R"("midnight")").ok());
  // The second update has to keep the icon stored by the first, since both are read back from one
  // load below. Values are handed over as JSON text, which is why the icon above carries its own
  // quotes.
  ASSERT_TRUE(Update(dir.path(), kLoadingThemeKey, kTheme).ok());
  const DesktopSettings got = LoadDesktopSettings(dir.path());
  EXPECT_EQ(got.icon_variant, "midnight");
  ASSERT_TRUE(got.loading_theme);
  EXPECT_EQ(got.loading_theme->accent_green, "#3fb950");
  // This key was not written by either update, so it must come back unset and not as false.
  EXPECT_EQ(got.cli_install_to_path, std::nullopt);
}

// The filter deletes characters one by one and neither rejects the value nor trims it. Letters,
// digits, spaces, '#', '%', '.', ',' and parentheses stay in these rows; quotes, slashes, hyphens,
// semicolons, angle brackets, line feeds and non-ASCII bytes go.
TEST(CSSValueFilter, Table) {
  struct Case {
    std::string value;
    std::string want;
  };
  // Removing a character leaves its neighbours as they are: "50% / 0.8" loses the slash and keeps
  // both spaces around it. The accented letter is two bytes in UTF-8 and both are dropped, giving
  // "crme".
  const Case cases[] = {
      {"rgb(12, 34, 56)", "rgb(12, 34, 56)"},
      {"#0b0c14", "#0b0c14"},
      {"hsl(210 40% 50% / 0.8)", "hsl(210 40% 50%  0.8)"},
      {"var(--x)", "var(x)"},
      {"#fff'", "#fff"},
      {"--", ""},
      {"cr\xC3\xA8me", "crme"},
      {"", ""},
      {"red;}</style><script>x=\"1\\\"", "redstylescriptx1"},
      {"a\nb\tc:d_e+f/g", "abcdefg"},
      {"  #abc  ", "  #abc  "},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeCSSValue(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace tarnwick::desktopsettings
