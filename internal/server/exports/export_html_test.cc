/*
 * Checks the HTML export from its smallest pieces up to a whole page: escaping, turning message
 * markup into elements, spotting thinking-only messages, formatting times and file names, then
 * building pages from a session and its messages. The table tests loop over inputs and expected
 * results, with a trace that names the failing row. The page tests search the generated text for
 * fragments instead of comparing it whole, so the markup around those fragments can change without
 * breaking them. Sessions and messages are filled in by hand, and no state passes from one test to
 * the next.
 */
#include "internal/server/exports/export_html.h"

#include <gtest/gtest.h>

namespace tarnwick::server {
namespace {

TEST(ExportHtmlTest, EscapesTheFiveCharacters) {
  // An ampersand that already starts a reference is escaped again, so text must go through the
  // escaper once and not twice. The rows with a NUL pass an explicit length of 3, because a string
  // built from the bare literal would end at the first NUL.
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"</script><script>alert(1)</script>", "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\" onmouseover=\"alert(1)", "&#34; onmouseover=&#34;alert(1)"},
      {"' autofocus onfocus='x", "&#39; autofocus onfocus=&#39;x"},
      {"a&amp;b", "a&amp;amp;b"},
      {"javascript:alert(1)", "javascript:alert(1)"},  // plain text: never put in an attribute
      {"é ü\t\n", "é ü\t\n"},
      {"", ""},
      // A record's "\u0000": never a raw NUL in a page.
      {std::string("a\0b", 3), "a\uFFFDb"},
      {std::string("\0\0<", 3), "\uFFFD\uFFFD&lt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HtmlEscape(c.in), c.want);
  }
}

TEST(ExportHtmlTest, ContentMarkup) {
  // A thinking block without a closing marker ends at a marker line or at a blank line, and that
  // blank line is dropped from the output. Bracketed words that are not known markers pass through
  // as text. Link syntax is not turned into an anchor, so a javascript address never lands in an
  // attribute.
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"script stays text", "<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"fenced code drops the language", "```go\nx := <-ch\n```", "<pre><code>x := &lt;-ch\n</code></pre>"},
      {"inline code", "use `a<b` here", "use <code>a&lt;b</code> here"},
      {"closed thinking", "[Thinking]\nhmm\n[/Thinking]",
       "<div class=\"thinking-block\"><div class=\"thinking-label\">Thinking</div>hmm</div>"},
      {"open thinking up to a marker line", "[Thinking]\nplan\n[Bash]\n$ ls",
       "<div class=\"thinking-block\"><div class=\"thinking-label\">Thinking</div>plan</div>"
       "<div class=\"tool-block\">[Bash]\n$ ls</div>"},
      {"open thinking up to a blank line", "[Thinking]\nplan\n\nafter",
       "<div class=\"thinking-block\"><div class=\"thinking-label\">Thinking</div>plan</div>after"},
      {"two tool lines", "[Read: a.go]\n[Edit: b.go]",
       "<div class=\"tool-block\">[Read: a.go]</div><div class=\"tool-block\">[Edit: b.go]</div>"},
      {"marker inside code is still converted", "```\n[Bash]\n```",
       "<pre><code><div class=\"tool-block\">[Bash]\n</code></pre></div>"},
      {"unknown marker stays", "[Foo] bar", "[Foo] bar"},
      {"tool marker with markup", "[Bash: <rm>]\necho \"hi\"",
       "<div class=\"tool-block\">[Bash: &lt;rm&gt;]\necho &#34;hi&#34;</div>"},
      {"javascript link text", "[link](javascript:alert(1))", "[link](javascript:alert(1))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatContentForExport(c.in), c.want);
  }
}

TEST(ExportHtmlTest, ThinkingOnly) {
  // Blank space after the closing marker does not count as an answer, but a tool marker does.
  // Empty content gives false even though it holds nothing besides thinking.
  struct {
    std::string in;
    bool want;
  } cases[] = {
      {"", false},
      {"[Thinking]\nx\n[/Thinking]", true},
      {"[Thinking]\nx\n[/Thinking]\n\n  \n", true},
      {"[Thinking]\nold style", true},
      {"[Thinking]\nx\n[/Thinking]\nanswer", false},
      {"[Thinking]\nplan\n[Bash]\nls", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsThinkingOnly(c.in), c.want);
  }
}

TEST(ExportHtmlTest, TimesAndFileNames) {
  // The clock time is kept as written and the offset is not applied: 23:30 at +02:00 stays 23:30.
  // Nine fraction digits parse and ten do not, and 29 February is refused in 2023, which is no
  // leap year. Text that fails to parse comes back unchanged from one function and as "unknown"
  // from the other.
  struct {
    std::string in;
    std::string formatted;
    std::string date;
  } cases[] = {
      {"2024-05-01T10:11:12Z", "2024-05-01 10:11:12", "20240501"},
      {"2024-05-01T23:30:00+02:00", "2024-05-01 23:30:00", "20240501"},
      {"2024-02-29T00:00:00.123456789-05:30", "2024-02-29 00:00:00", "20240229"},
      {"2023-02-29T00:00:00Z", "2023-02-29T00:00:00Z", "unknown"},
      {"2024-05-01T10:11:12.1234567891Z", "2024-05-01T10:11:12.1234567891Z", "unknown"},
      {"2024-05-01 10:11:12", "2024-05-01 10:11:12", "unknown"},
      {"yesterday", "yesterday", "unknown"},
      {"", "", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FormatExportTimestamp(c.in), c.formatted);
    EXPECT_EQ(FormatDateShort(c.in), c.date);
  }
  EXPECT_EQ(FormatDateShort(std::nullopt), "unknown");
  EXPECT_EQ(SanitizeFilename("my project/sub dir"), "my_project_sub_dir");
  EXPECT_EQ(SanitizeFilename("a.b-c_d"), "a.b-c_d");
  // The bytes C3 A9 form one character and give one underscore; with the three marks after it that
  // makes four.
  EXPECT_EQ(SanitizeFilename("caf\xC3\xA9\"<>"), "caf____");

  db::Session s;
  s.project = "my proj";
  EXPECT_EQ(ExportHTMLFilename(s), "my_proj-unknown.html");
}

TEST(ExportHtmlTest, PageStructure) {
  db::Session s;
  s.project = "<img src=x onerror=alert(1)>";
  s.agent = "claude";
  s.message_count = 42;
  s.started_at = "2024-05-01T10:00:00+02:00";
  // The second and third messages share their content and differ in role, and the fourth has a
  // role that is neither user nor assistant.
  std::vector<db::Message> msgs(4);
  msgs[0].role = "user";
  msgs[0].content = "</script><script>alert(1)</script>";
  msgs[1].role = "assistant";
  msgs[1].content = "[Thinking]\nonly thoughts\n[/Thinking]";
  msgs[2].role = "user";
  msgs[2].content = "[Thinking]\nonly thoughts\n[/Thinking]";
  msgs[3].role = "tool";
  msgs[3].content = "x";
  msgs[3].timestamp = "2024-05-01T12:00:00Z";
  std::string page = GenerateExportHTML(s, msgs);

  EXPECT_NE(page.find("<title>&lt;img src=x onerror=alert(1)&gt; - Agent Session</title>"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  // The page may hold no script element at all, its own included, so the toggles have to work
  // without one.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("&lt;/script&gt;&lt;script&gt;"), std::string::npos);
  // The number comes from the session's message_count, not from the four messages passed in.
  EXPECT_NE(page.find("42 messages"), std::string::npos);
  EXPECT_NE(page.find("2024-05-01 10:00:00"), std::string::npos);
  EXPECT_NE(page.find("Claude Code"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"message assistant thinking-only\">"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"message user\">"), std::string::npos);
  EXPECT_EQ(page.find("message user thinking-only"), std::string::npos);
  // An unrecognised role gets the class "unknown", while the label still shows the stored role.
  EXPECT_NE(page.find("<div class=\"message unknown\">\n<div class=\"message-header\"><span class=\"role\">tool</span>"
                      "<span class=\"time\">2024-05-01 12:00:00</span>"),
            std::string::npos);
  for (const char* needle : {"id=\"thinking-toggle\"", "id=\"sort-toggle\"", ">Thinking</label>",
                             ">Newest first</label>", ">Dark</button>", "Exported from", ">Tarnwick</a>"}) {
    EXPECT_NE(page.find(needle), std::string::npos) << needle;
  }
  // The toggles come before the header so the style sheet reaches what follows.
  EXPECT_LT(page.find("id=\"sort-toggle\""), page.find("<header>"));
}

// A NUL in any text of a session (a record's "\u0000") reaches the page as
// U+FFFD, inside code, thinking and tool blocks too.
TEST(ExportHtmlTest, NoNulReachesThePage) {
  // Built by count and character, since a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  db::Session s;
  s.project = "proj" + nul;
  s.agent = "claude";
  std::vector<db::Message> msgs(2);
  msgs[0].role = "user";
  msgs[0].content = "before" + nul + "after `co" + nul + "de` ```\nfen" + nul + "ced\n```";
  msgs[1].role = "assistant";
  msgs[1].content = "[Thinking]\nthink" + nul + "\n[/Thinking]\n[Bash]\n$ echo" + nul;
  const std::string page = GenerateExportHTML(s, msgs);
  EXPECT_EQ(page.find('\0'), std::string::npos);
  for (const char* needle : {"proj\uFFFD - Agent Session", "before\uFFFDafter", "<code>co\uFFFDde</code>",
                             "fen\uFFFDced", "think\uFFFD", "$ echo\uFFFD"}) {
    EXPECT_NE(page.find(needle), std::string::npos) << needle;
  }
}

}  // namespace
}  // namespace tarnwick::server
