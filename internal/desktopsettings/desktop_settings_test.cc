/*
 * Checks the colour rules, the theme check and the rewriting of the settings file through the
 * public functions. The table tests stream the row's value or name, so a failure says which row
 * broke. The file tests work in temporary directories, some seeding the file with raw text first,
 * and then compare its bytes, its parsed document or the icon variant read back. The last test
 * runs two writers and a reader against one file, to show that a rewrite keeps the other writer's
 * key and that a reader meets whole JSON.
 */
#include "internal/desktopsettings/desktop_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/testutil/tempdir.h"

namespace tarnwick::desktopsettings {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

// Several refused rows sit just past a limit: five hex digits, a component of 256, an alpha of
// 1.5, two components instead of three. The rows with text after a complete colour show that the
// whole value has to match, not just its beginning.
TEST(DesktopColor, Grammar) {
  struct Case {
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"#abc", true},
      {"#AABBCC", true},
      {"#aabbccdd", true},
      {"#abcd", true},
      {"  #0d1117 ", true},
      {"rgb(1,2,3)", true},
      {"rgb(255, 255, 255)", true},
      {"rgb(10% 20% 30%)", true},
      {"rgba(0 0 0 / 50%)", true},
      {"rgba(0,0,0,0.5)", true},
      {"rgba(0, 0, 0, 1)", true},
      {"#", false},
      {"#ggg", false},
      {"#abcde", false},
      {"rgb(1,2)", false},
      {"rgb(256,0,0)", false},
      {"rgba(0,0,0,1.5)", false},
      {"#fff;}</style>", false},
      {"#fff;}</style><script>alert(1)</script>", false},
      {"rgb(0,0,0)x", false},
      {"rgb(0,0,0);background:url(x)", false},
      {"RGB(0,0,0)", false},
      {"blue", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCSSColor(c.value), c.ok) << c.value;
}

// Aggregate initialisation fills the members in declaration order, so reordering the fields of
// LoadingTheme would shift these values without a compile error.
LoadingTheme GoodTheme() {
  return LoadingTheme{"dark",    "#0d1117", "#161b22", "#30363d", "#e6edf3",
                      "#8b949e", "#6e7681", "#58a6ff", "#3fb950"};
}

TEST(DesktopColor, ThemeReportsFirstFailure) {
  EXPECT_EQ(ValidateLoadingTheme(GoodTheme()), "");
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer. Each one spoils a fresh
    // copy of the good theme, so rows cannot affect one another.
    void (*change)(LoadingTheme&);
    const char* want;
  };
  const Case cases[] = {
      {"scheme case", [](LoadingTheme& t) { t.color_scheme = "Dark"; },
       R"(color_scheme must be "light" or "dark")"},
      {"blank muted", [](LoadingTheme& t) { t.text_muted = "   "; }, "text_muted is required"},
      {"word", [](LoadingTheme& t) { t.accent_blue = "blue"; },
       "accent_blue must be a CSS color (hex or rgb)"},
      {"first of two",
       [](LoadingTheme& t) {
         // Both colours are bad and accent_green is spoiled first, yet bg_surface is the one
         // reported because it comes earlier in field order.
         t.accent_green = "x";
         t.bg_surface = "";
       },
       "bg_surface is required"},
      {"injection", [](LoadingTheme& t) { t.bg_primary = "#fff;}</style><script>"; },
       "bg_primary must be a CSS color (hex or rgb)"},
  };
  for (const Case& c : cases) {
    LoadingTheme t = GoodTheme();
    c.change(t);
    EXPECT_EQ(ValidateLoadingTheme(t), c.want) << c.name;
  }
  LoadingTheme padded = GoodTheme();
  padded.bg_primary = "  #fff  ";
  EXPECT_EQ(ValidateLoadingTheme(padded), "");
}

TEST(DesktopFile, WritesTheFixedFormat) {
  TempDir dir;
  ASSERT_TRUE(Update(dir.path(), kIconVariantKey, R"("slate")").ok());
  EXPECT_EQ(ReadFile(FilePath(dir.path())), "{\n  \"icon_variant\": \"slate\"\n}");
  EXPECT_EQ(ReadIconVariant(dir.path()), "slate");

  // Other keys survive, top-level keys in byte order, nested keys sorted,
  // numbers as doubles, <>& escaped; the theme keeps its own order when it
  // is the value being set.
  dir.Write(kFileName,
            R"({"zeta": {"b": 1, "a": [true, null, 12345678901234567890]}, "cli_install_to_path": false,)"
            R"( "note": "<a & b>", "big": 1e21})");
  LoadingTheme t = GoodTheme();
  // Blanks around a colour are kept in the file as given; the expected text below has them too.
  t.bg_primary = " #0d1117 ";
  ASSERT_TRUE(Update(dir.path(), kLoadingThemeKey, LoadingThemeJSON(t)).ok());
  // The long integer has more digits than a double holds, so 12345678901234567890 comes back as
  // 12345678901234567000, while 1e21 stays in exponent form and 1 gets no fraction. Inside zeta
  // the keys were given as b, a and come out as a, b.
  std::string want =
      "{\n"
      "  \"big\": 1e+21,\n"
      "  \"cli_install_to_path\": false,\n"
      "  \"loading_theme\": {\n"
      "    \"color_scheme\": \"dark\",\n"
      "    \"bg_primary\": \" #0d1117 \",\n"
      "    \"bg_surface\": \"#161b22\",\n"
      "    \"border_default\": \"#30363d\",\n"
      "    \"text_primary\": \"#e6edf3\",\n"
      "    \"text_secondary\": \"#8b949e\",\n"
      "    \"text_muted\": \"#6e7681\",\n"
      "    \"accent_blue\": \"#58a6ff\",\n"
      "    \"accent_green\": \"#3fb950\"\n"
      "  },\n"
      "  \"note\": \"\\u003ca \\u0026 b\\u003e\",\n"
      "  \"zeta\": {\n"
      "    \"a\": [\n"
      "      true,\n"
      "      null,\n"
      "      12345678901234567000\n"
      "    ],\n"
      "    \"b\": 1\n"
      "  }\n"
      "}";
  EXPECT_EQ(ReadFile(FilePath(dir.path())), want);

  // After the icon route rewrites the file the theme's keys are sorted.
  ASSERT_TRUE(Update(dir.path(), kIconVariantKey, R"("forest")").ok());
  nlohmann::json doc = nlohmann::json::parse(ReadFile(FilePath(dir.path())));
  EXPECT_EQ(doc["icon_variant"], "forest");
  EXPECT_EQ(doc["cli_install_to_path"], false);
  // Order is checked on the raw text because nlohmann::json keeps object keys sorted, so the
  // parsed document would look ordered whatever the file held.
  std::string text = ReadFile(FilePath(dir.path()));
  EXPECT_LT(text.find("\"accent_blue\""), text.find("\"color_scheme\""));
  EXPECT_LT(text.find("\"cli_install_to_path\""), text.find("\"icon_variant\""));
  EXPECT_LT(text.find("\"icon_variant\""), text.find("\"loading_theme\""));
  EXPECT_FALSE(std::filesystem::exists(dir.File(std::string(kFileName) + ".tmp")));
}

// Broken JSON, valid JSON of another type and an empty file all count as an empty object, so the
// result holds the new key alone.
TEST(DesktopFile, ReplacesWhatIsNotAnObject) {
  for (const char* content : {"not json", "[1, 2]", "\"text\"", ""}) {
    TempDir dir;
    dir.Write(kFileName, content);
    ASSERT_TRUE(Update(dir.path(), kIconVariantKey, R"("grape")").ok()) << content;
    EXPECT_EQ(ReadFile(FilePath(dir.path())), "{\n  \"icon_variant\": \"grape\"\n}") << content;
  }
}

TEST(DesktopFile, ReadIconVariant) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* want;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"{", ""},
      {R"({"icon_variant": "Slate"})", ""},
      {R"({"icon_variant": "rainbow"})", ""},
      {R"({"icon_variant": 3})", ""},
      {R"(["midnight"])", ""},
      {R"({"icon_variant": "midnight", "other": 1})", "midnight"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A null content leaves the directory empty, which makes that row the missing-file case.
    if (c.content != nullptr) dir.Write(kFileName, c.content);
    EXPECT_EQ(ReadIconVariant(dir.path()), c.want) << (c.content ? c.content : "(none)");
  }
}

TEST(DesktopFile, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  ASSERT_TRUE(Update(dir.path(), kIconVariantKey, R"("classic")").ok());
  // A directory in the temporary file's place makes the write fail.
  dir.Mkdir(std::string(kFileName) + ".tmp");
  // The failure comes before the rename, so the value stored first must still be readable
  // afterwards.
  base::Status st = Update(dir.path(), kIconVariantKey, R"("slate")");
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(st.message().rfind("write: ", 0), 0u) << st.message();
  EXPECT_EQ(ReadIconVariant(dir.path()), "classic");
}

TEST(DesktopFile, ConcurrentUpdatesKeepBothKeys) {
  TempDir dir;
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string text = ReadFile(FilePath(dir.path()));
      if (text.empty()) continue;  // not written yet
      if (!nlohmann::json::accept(text)) ++bad_reads;
    }
  });
  // The threads only count their failures; the expectations run on the main thread after the
  // joins.
  std::atomic<int> failures{0};
  auto writer = [&](bool icon) {
    for (int i = 0; i < 200; ++i) {
      // The last pass has i = 199, which is odd, so this writer ends on slate and the final check
      // can name one value.
      base::Status st = icon ? Update(dir.path(), kIconVariantKey, i % 2 ? R"("slate")" : R"("forest")")
                             : Update(dir.path(), kLoadingThemeKey, LoadingThemeJSON(GoodTheme()));
      if (!st.ok()) ++failures;
    }
  };
  std::thread a(writer, true);
  std::thread b(writer, false);
  a.join();
  b.join();
  // Set after both writers have joined, so the reader keeps running through all their updates.
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  nlohmann::json doc = nlohmann::json::parse(ReadFile(FilePath(dir.path())));
  // Either writer may finish last, and its rewrite must have carried over the key the other one
  // set.
  EXPECT_EQ(doc["icon_variant"], "slate");
  EXPECT_EQ(doc["loading_theme"]["accent_green"], "#3fb950");
}

}  // namespace
}  // namespace tarnwick::desktopsettings
