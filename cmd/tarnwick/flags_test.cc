/*
 * Checks flag parsing through the public interface: accepted forms, error messages, help requests,
 * usage layout and the collection of serve flags. The table tests build a new fixture for each
 * case, parse the arguments, and compare the values, the leftover arguments and the captured
 * output. The usage tests compare exact text, so a change in spacing or wording there shows up as
 * a failure. The serve test also depends on the flag table of the configuration package.
 */
#include "cmd/tarnwick/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/gotext.h"

namespace tarnwick::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A flag set with one flag of every kind.
struct Fixture {
  // Declared before fs, which keeps a pointer to it, so the stream is destroyed after the set.
  std::ostringstream out;
  FlagSet fs{"demo", ErrorHandling::kContinueOnError};
  // These pointers lead into values owned by fs and show the results of parsing without a lookup.
  std::string* name;
  int64_t* n;
  bool* b;
  bool* on;
  std::chrono::nanoseconds* d;
  config::StringListFlag* list;

  // The defaults differ from the zero values for name, n, on and d, so a test can tell an
  // untouched value from a cleared one.
  Fixture() {
    fs.SetOutput(&out);
    name = fs.String("name", "x", "the name");
    n = fs.Int("n", 7, "a number");
    b = fs.Bool("b", false, "a switch");
    on = fs.Bool("on", true, "a switch that is on");
    d = fs.Duration("d", std::chrono::seconds(1), "a wait");
    list = fs.StringList("list", "repeatable");
  }

  // Joins the six values in a fixed order so that one comparison also catches a flag that changed
  // by mistake. The untouched fixture gives "x|7|false|true|1s|", with nothing after the last bar
  // because the list is empty.
  std::string Values() const {
    return *name + "|" + std::to_string(*n) + "|" + (*b ? "true" : "false") + "|" + (*on ? "true" : "false") +
           "|" + base::FormatDuration(*d) + "|" + list->String();
  }
};

TEST(FlagSetTest, ParsesLikeGo) {
  const std::string kDefaults = "x|7|false|true|1s|";
  struct {
    std::vector<std::string> args;
    std::string values;                 // Fixture::Values after parsing
    std::vector<std::string> rest;      // Args()
  } cases[] = {
      {{}, kDefaults, {}},
      {{"-name", "y"}, "y|7|false|true|1s|", {}},
      {{"--name", "y"}, "y|7|false|true|1s|", {}},
      {{"-name=y"}, "y|7|false|true|1s|", {}},
      {{"--name=y=z"}, "y=z|7|false|true|1s|", {}},
      {{"-name="}, "|7|false|true|1s|", {}},
      {{"-name", "-n"}, "-n|7|false|true|1s|", {}},  // a value may look like a flag
      {{"-n", "-3"}, "x|-3|false|true|1s|", {}},
      {{"-n=0x1f"}, "x|31|false|true|1s|", {}},
      {{"-n=010"}, "x|8|false|true|1s|", {}},
      {{"-n=0b101"}, "x|5|false|true|1s|", {}},
      {{"-n=1_000"}, "x|1000|false|true|1s|", {}},
      {{"-b"}, "x|7|true|true|1s|", {}},
      {{"--b"}, "x|7|true|true|1s|", {}},
      {{"-b=false", "-on=false"}, "x|7|false|false|1s|", {}},
      {{"-b=T", "-on=0"}, "x|7|true|false|1s|", {}},
      // A switch never takes the next argument: "false" ends the flags.
      {{"-on", "false", "-n", "1"}, "x|7|false|true|1s|", {"false", "-n", "1"}},
      {{"-d", "1h2m3.5s"}, "x|7|false|true|1h2m3.5s|", {}},
      {{"-list", "a, b", "--list=c", "-list", ",,"}, "x|7|false|true|1s|a,b,c", {}},
      {{"-n", "1", "--", "-b"}, "x|1|false|true|1s|", {"-b"}},
      {{"--", "--"}, kDefaults, {"--"}},
      {{"arg", "-b"}, kDefaults, {"arg", "-b"}},
      {{"-", "-b"}, kDefaults, {"-", "-b"}},
      {{"-b", "serve", "-n", "2"}, "x|7|true|true|1s|", {"serve", "-n", "2"}},
  };
  // Parsing changes the set for good, so each case needs its own fixture.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    base::Status st = f.fs.Parse(c.args);
    // Stops at the first rejected case, since comparing values after a failed parse would tell
    // nothing useful.
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(f.Values(), c.values);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.fs.NArg(), c.rest.size());
    // A successful parse must print nothing.
    EXPECT_EQ(f.out.str(), "");
  }
}

// Covers the ways an argument can be refused: unknown name, missing value, bad value, number out
// of range and bad syntax. "-n=08" fails because the leading 0 selects octal, and
// 9223372036854775808 is one above the largest int64_t.
TEST(FlagSetTest, ReportsErrorsInGoWords) {
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"--n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n=1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-d=5"}, "invalid value \"5\" for flag -d: parse error"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=b"}, "bad flag syntax: -=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    base::Status st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.ok());
    // An ordinary error must not be taken for a help request, because that would turn exit status
    // 2 into 0.
    EXPECT_FALSE(IsHelpRequest(st));
    // The message names the flag with one dash even when two were typed: "--nope=1" is reported as
    // "-nope". Syntax errors quote the argument as given.
    EXPECT_EQ(st.message(), c.message);
    EXPECT_EQ(FlagSet::ExitCode(st), 2);
    // The message, then the usage.
    EXPECT_EQ(f.out.str(), c.message + "\nUsage of demo:\n" + f.fs.DefaultsText());
  }
}

TEST(FlagSetTest, HelpRequestPrintsUsageOnly) {
  // The fixture defines neither "h" nor "help", so these four spellings reach the built-in help.
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(arg);
    Fixture f;
    // The help argument sits between two flags to show where parsing stops: "-b" has already taken
    // effect, while "-n 1" is never read and n keeps its default of 7.
    base::Status st = f.fs.Parse({"-b", arg, "-n", "1"});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(IsHelpRequest(st));
    EXPECT_EQ(FlagSet::ExitCode(st), 0);
    // The usage appears without an error message before it, and on the normal output because no
    // help output is set.
    EXPECT_EQ(f.out.str(), "Usage of demo:\n" + f.fs.DefaultsText());
    EXPECT_TRUE(*f.b);
    EXPECT_EQ(*f.n, 7);
  }
  // A set that defines -h itself gets the flag instead.
  FlagSet fs("own", ErrorHandling::kContinueOnError);
  // The lookup of defined flags comes first, so "-h" is an ordinary switch here and Parse
  // succeeds.
  bool* h = fs.Bool("h", false, "own help");
  EXPECT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(*h);
}

TEST(FlagSetTest, UsageListsFlagsInNameOrderInGoLayout) {
  FlagSet fs("demo", ErrorHandling::kExitOnError);
  // The flags are defined out of name order, so the sorted listing below cannot come from the
  // order of definition.
  fs.String("zeta", "", "no default shown");
  fs.String("host", "127.0.0.1", "Host to bind to");
  fs.Int("port", 3815, "Port to listen on");
  fs.Int("zero", 0, "zero default");
  // The single-letter switch is the case whose help stays on the same line; "x" below also has one
  // letter, but its type word pushes the help to the next line.
  fs.Bool("v", false, "one-letter switch");
  fs.Bool("on", true, "on by default");
  // The default is shown as formatted, not as given: 1500 milliseconds become "1.5s".
  fs.Duration("wait", std::chrono::milliseconds(1500), "how long");
  fs.Duration("never", std::chrono::nanoseconds(0), "zero wait");
  fs.StringList("origin", "repeatable");
  // Covers two features at once: the back-quoted word replaces "string" as the type, and the line
  // break must be followed by the same indentation.
  fs.String("file", "", "read `path` then\nstop");
  fs.Int("x", 1, "one-letter int");
  // Defaults equal to the zero value ("", 0, 0s and false) leave no "(default ...)" behind, and
  // the string default alone is quoted.
  EXPECT_EQ(fs.DefaultsText(),
            "  -file path\n"
            "    \tread path then\n"
            "    \tstop\n"
            "  -host string\n"
            "    \tHost to bind to (default \"127.0.0.1\")\n"
            "  -never duration\n"
            "    \tzero wait\n"
            "  -on\n"
            "    \ton by default (default true)\n"
            "  -origin value\n"
            "    \trepeatable\n"
            "  -port int\n"
            "    \tPort to listen on (default 3815)\n"
            "  -v\tone-letter switch\n"
            "  -wait duration\n"
            "    \thow long (default 1.5s)\n"
            "  -x int\n"
            "    \tone-letter int (default 1)\n"
            "  -zero int\n"
            "    \tzero default\n"
            "  -zeta string\n"
            "    \tno default shown\n");
}

TEST(FlagSetTest, VisitSeesOnlySetFlagsInNameOrder) {
  Fixture f;
  // "-b=false" repeats the default yet counts as set, and the two "-list" arguments must lead to
  // one visit with both items.
  ASSERT_TRUE(f.fs.Parse({"-n", "3", "-b=false", "-list", "a", "-list", "b"}).ok());
  std::vector<std::string> seen;
  f.fs.Visit([&](const Flag& flag) { seen.push_back(flag.name + "=" + flag.value->String()); });
  // Sorted by name, although n came first on the command line.
  EXPECT_THAT(seen, ElementsAre("b=false", "list=a,b", "n=3"));
  ASSERT_NE(f.fs.Lookup("name"), nullptr);
  // Lookup also finds a flag that was not set.
  EXPECT_EQ(f.fs.Lookup("name")->default_text, "x");
  EXPECT_EQ(f.fs.Lookup("missing"), nullptr);
}

TEST(ServeFlagsTest, GivenHoldsTextFormsOfSetFlagsOnly) {
  FlagSet fs("tarnwick", ErrorHandling::kExitOnError);
  std::ostringstream out;
  fs.SetOutput(&out);
  ServeFlags serve(&fs);
  // Defined on the same set after the serve flags, to prove that Given leaves out flags that are
  // not in the serve table.
  std::string* base_path = fs.String("base-path", "", "not a serve flag");
  // Mixes one and two dashes, "=" and separate values, and a repeated list. "leftover" ends the
  // flags, so "-proxy caddy" after it stays unparsed.
  ASSERT_TRUE(fs.Parse({"--host=0.0.0.0", "-public-origin", "https://a.example, https://b.example",
                        "-public-origin=https://c.example", "-no-browser", "-port", "0x10", "-base-path", "/tw",
                        "leftover", "-proxy", "caddy"})
                  .ok());
  EXPECT_EQ(*base_path, "/tw");
  // Texts are normalized: "0x10" becomes "16", the bare switch becomes "true", and the two origin
  // arguments merge into one list without the space.
  config::GivenFlags want = {
      {"host", "0.0.0.0"},
      {"no-browser", "true"},
      {"port", "16"},
      {"public-origin", "https://a.example,https://b.example,https://c.example"},
  };
  EXPECT_EQ(serve.Given(), want);
  // The word that stopped parsing is kept as the first remaining argument.
  EXPECT_THAT(fs.Args(), ElementsAre("leftover", "-proxy", "caddy"));

  // Every serve flag is registered with its kind and default.
  std::string defaults = fs.DefaultsText();
  // These fragments tie the test to the names, help texts and defaults in the serve table, so
  // changing one of them there means changing it here.
  EXPECT_THAT(defaults, HasSubstr("  -host string\n    \tHost to bind to (default \"127.0.0.1\")\n"));
  EXPECT_THAT(defaults, HasSubstr("  -port int\n    \tPort to listen on (default 3815)\n"));
  EXPECT_THAT(defaults, HasSubstr("  -allowed-subnet value\n"));
  EXPECT_THAT(defaults, HasSubstr("  -no-browser\n    \tNo effect: serve never opens a browser\n"));
  EXPECT_THAT(defaults, HasSubstr("  -public-port int\n"));
  // Walks the table itself, so a newly added serve flag is checked without editing this test.
  for (const config::FlagSpec& spec : config::ServeFlagSpecs()) {
    EXPECT_NE(fs.Lookup(spec.name), nullptr) << spec.name;
  }
}

}  // namespace
}  // namespace tarnwick::cmd
