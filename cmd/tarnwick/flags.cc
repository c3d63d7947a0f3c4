/*
 * Parses a command line into typed values that callers read through plain pointers. Each
 * definition wraps its storage in a value object that the set owns, and records the value's text
 * at that moment as the default. Parse then takes arguments off the front one step at a time,
 * looks the name up, hands the text to the value object and notes the flag as set. A rejected
 * argument goes through one failure path that prints the message and the usage before the error is
 * returned. The same table of definitions feeds the usage text and the serve flags, so definitions
 * have to come before parsing.
 */
#include "cmd/tarnwick/flags.h"

#include <fmt/core.h>

#include <cassert>
#include <iostream>
#include <limits>
#include <ostream>
#include <set>

#include "internal/base/gotext.h"

namespace tarnwick::cmd {

namespace {

// One shared status stands for a help request: ParseOne returns it and IsHelpRequest matches
// against it. It is allocated once and not deleted, so it stays usable while other static objects
// are being destroyed.
const base::Status& HelpSentinel() {
  static const base::Status* const kHelp = new base::Status(base::NewSentinel("flag: help requested"));
  return *kHelp;
}

// The reasons a flag value gives for a rejected text.
base::Status ParseError() { return base::Errorf("parse error"); }
base::Status RangeError() { return base::Errorf("value out of range"); }

// Folds ASCII letters without consulting the locale; other characters pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits, or a base prefix from a digit.
bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' for the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" is accepted while "_1f" is not.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore needs a digit right before it, which rejects "_1" and the second underscore
      // of "1__0".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", has no digit after it.
  return saw != '_';
}

// A 64-bit integer with an optional sign and base prefix (0x, 0o, 0b, or a
// leading 0 for octal), underscores allowed between digits.
base::Status ParseGoInt(std::string_view text, int64_t* out) {
  // The sign and prefix are cut from this copy; the full text is still needed for the underscore
  // check at the end. On failure *out is left untouched, so a rejected text keeps the flag's old
  // value.
  std::string_view s = text;
  if (s.empty()) return ParseError();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return ParseError();
  int base = 10;
  // The prefix forms need at least one character after them, hence the size of 3. A bare leading 0
  // means octal: "010" gives 8, and "08" fails because 8 is not an octal digit.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 2 && (Lower(s[1]) == 'x' || Lower(s[1]) == 'o' || Lower(s[1]) == 'b')) {
      return ParseError();  // a prefix with no digits
    } else {
      base = 8;
      s.remove_prefix(1);
      // The text was just "0", perhaps with a sign; the zero that marks octal is also the whole
      // number.
      if (s.empty()) {
        *out = 0;
        return base::Status::OK();
      }
    }
  }
  // The magnitude of the smallest int64_t, 9223372036854775808, which is one more than the largest
  // positive value.
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  uint64_t n = 0;
  bool underscores = false;
  bool any_digit = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    // Letters map to 10 and up whatever the base, and the comparison with base below rejects those
    // that do not belong: 'f' is 15, valid in base 16 and an error in base 10.
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return ParseError();
    }
    if (d >= base) return ParseError();
    any_digit = true;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. In
    // base 10 with d = 6 the limit is 1844674407370955160, so an n of 1844674407370955161 is
    // refused, while d = 5 still fits.
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return RangeError();
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Catches a prefix followed by underscores alone, such as "0x_". Base 8 is exempt because its
  // leading 0 may itself be a digit; "0_" is then turned down by the underscore check.
  if (!any_digit && base != 8) return ParseError();
  if (underscores && !UnderscoreOK(text)) return ParseError();
  // Minus 2^63 is representable but plus 2^63 is not, so the limit depends on the sign. Negation
  // is done on the unsigned value with ~n + 1, which avoids the signed overflow of negating the
  // smallest int64_t.
  if (n > kMaxMagnitude || (!neg && n == kMaxMagnitude)) return RangeError();
  *out = neg ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
  return base::Status::OK();
}

// Matches exact spellings, so "tRUE" or "yes" is refused. On false, *out keeps its value.
bool ParseGoBool(std::string_view s, bool* out) {
  static const std::set<std::string_view> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.count(s)) {
    *out = true;
    return true;
  }
  if (kFalse.count(s)) {
    *out = false;
    return true;
  }
  return false;
}

// Accepts any text, including an empty one. As with the other kinds here, ptr() points into the
// object itself, so it stays valid while the owning FlagSet keeps the object on the heap.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string def) : v_(std::move(def)) {}
  base::Status Set(std::string_view text) override {
    v_ = std::string(text);
    return base::Status::OK();
  }
  std::string String() const override { return v_; }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }
  std::string* ptr() { return &v_; }

 private:
  std::string v_;
};

// Stores the number, not the text given, so String() is always decimal: after Set("0x10") it
// returns "16".
class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t def) : v_(def) {}
  base::Status Set(std::string_view text) override { return ParseGoInt(text, &v_); }
  std::string String() const override { return std::to_string(v_); }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }
  int64_t* ptr() { return &v_; }

 private:
  int64_t v_;
};

// A switch, so ParseOne calls Set("true") when no "=" value is given. The empty type word keeps
// the usage line short.
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool def) : v_(def) {}
  base::Status Set(std::string_view text) override {
    return ParseGoBool(text, &v_) ? base::Status::OK() : ParseError();
  }
  std::string String() const override { return v_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }
  bool* ptr() { return &v_; }

 private:
  bool v_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds def) : v_(def) {}
  base::Status Set(std::string_view text) override {
    // Parsing into a local keeps v_ unchanged when the text is rejected.
    int64_t nanos = 0;
    if (!base::ParseDuration(text, &nanos)) return ParseError();
    v_ = std::chrono::nanoseconds(nanos);
    return base::Status::OK();
  }
  std::string String() const override { return base::FormatDuration(v_); }
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }
  std::chrono::nanoseconds* ptr() { return &v_; }

 private:
  std::chrono::nanoseconds v_;
};

// Repeated Set calls add to the list instead of replacing it: "a, b" and then "c" gives "a,b,c".
// It keeps the base class's type word "value" and empty zero text.
class StringListValue : public FlagValue {
 public:
  base::Status Set(std::string_view text) override {
    v_.Set(text);
    return base::Status::OK();
  }
  std::string String() const override { return v_.String(); }
  config::StringListFlag* ptr() { return &v_; }

 private:
  config::StringListFlag v_;
};

// The usage's type word: a `back-quoted` word in the help text names the
// value and loses its quotes; otherwise the value kind's own word.
void UnquoteUsage(const Flag& flag, std::string* type, std::string* usage) {
  *usage = flag.usage;
  // For "read `path` then", the type becomes "path" and the usage "read path then". Just the first
  // pair of quotes is handled.
  size_t open = usage->find('`');
  if (open != std::string::npos) {
    // Without a closing quote the text stays as written and the value's own type word is used.
    size_t close = usage->find('`', open + 1);
    if (close != std::string::npos) {
      *type = usage->substr(open + 1, close - open - 1);
      *usage = usage->substr(0, open) + *type + usage->substr(close + 1);
      return;
    }
  }
  *type = std::string(flag.value->TypeName());
}

}  // namespace

bool IsHelpRequest(const base::Status& status) { return status.Is(HelpSentinel()); }

// Compares the whole argument, without consulting a flag set, so a set that defines its own "h"
// makes no difference here.
bool IsHelpArg(std::string_view arg) {
  return arg == "-h" || arg == "-help" || arg == "--help" || arg == "--h";
}

// A null `flags` and a set without flags both leave out the "Flags:" section.
std::string CommandUsageText(std::string_view synopsis, std::string_view description, const FlagSet* flags) {
  std::string out = "Usage: ";
  out += synopsis;
  out += "\n";
  if (!description.empty()) {
    out += "\n";
    out += description;
    out += "\n";
  }
  if (flags != nullptr) {
    if (std::string defaults = flags->DefaultsText(); !defaults.empty()) out += "\nFlags:\n" + defaults;
  }
  return out;
}

// The strings are moved into the closure because the flag set stores it and calls it later, after
// the arguments here are gone. Writing through set.Output() lets a help request redirect the text.
std::function<void(FlagSet&)> CommandUsage(std::string synopsis, std::string description) {
  return [synopsis = std::move(synopsis), description = std::move(description)](FlagSet& set) {
    set.Output() << CommandUsageText(synopsis, description, &set);
  };
}

FlagSet::FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}

std::ostream& FlagSet::Output() const { return out_ != nullptr ? *out_ : std::cerr; }

// The name must be new to the set; the assert checks this in builds without NDEBUG.
void FlagSet::Define(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage) {
  assert(formal_.find(name) == formal_.end() && "flag redefined");
  Flag flag;
  flag.name = std::string(name);
  flag.usage = std::string(usage);
  // The default is whatever the value holds now, so it has to be read before parsing changes it.
  flag.default_text = value->String();
  // The raw pointer must be taken before the next line moves ownership away.
  flag.value = value.get();
  owned_.push_back(std::move(value));
  // std::move is just a cast here, so flag.name is still intact when it is used as the key; the
  // move itself happens in the assignment.
  formal_[flag.name] = std::move(flag);
}

// The pointer is taken before v is moved into the set. It stays valid because the move transfers
// the unique_ptr, not the object. The other typed definitions work the same way.
std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  auto v = std::make_unique<StringValue>(std::string(def));
  std::string* p = v->ptr();
  Define(std::move(v), name, usage);
  return p;
}

int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) {
  auto v = std::make_unique<IntValue>(def);
  int64_t* p = v->ptr();
  Define(std::move(v), name, usage);
  return p;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  auto v = std::make_unique<BoolValue>(def);
  bool* p = v->ptr();
  Define(std::move(v), name, usage);
  return p;
}

std::chrono::nanoseconds* FlagSet::Duration(std::string_view name, std::chrono::nanoseconds def,
                                            std::string_view usage) {
  auto v = std::make_unique<DurationValue>(def);
  std::chrono::nanoseconds* p = v->ptr();
  Define(std::move(v), name, usage);
  return p;
}

config::StringListFlag* FlagSet::StringList(std::string_view name, std::string_view usage) {
  auto v = std::make_unique<StringListValue>();
  config::StringListFlag* p = v->ptr();
  Define(std::move(v), name, usage);
  return p;
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage) {
  Define(std::move(value), name, usage);
}

// Prints the message first and the usage after it, then returns the same message as the error, so
// callers need not print it again.
base::Status FlagSet::Fail(std::string message) {
  Output() << message << "\n";
  Usage();
  return base::Status::Error(std::move(message));
}

// Returning false ends the loop in Parse; *error tells why. It stays untouched when the flags
// simply end, and is set for a bad flag or a help request.
bool FlagSet::ParseOne(base::Status* error) {
  if (args_.empty()) return false;
  // A copy, because the erase calls below destroy the original element.
  const std::string s = args_.front();
  // An empty argument, "-" alone and a plain word end the flags and stay in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // "---b" leaves the name "-b" and "-=b" leaves "=b"; both are syntax errors.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *error = Fail("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits, so "name=y=z" gives the value "y=z". "name=" counts as having an empty
  // value and does not take the next argument. The value is copied out before the name is cut.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  // The lookup comes before the help check, so a set that defines "h" or "help" gets its own flag.
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      // A custom usage function writes to Output(), so out_ is swapped for the duration of the
      // call and then put back.
      std::ostream* saved = out_;
      if (help_out_ != nullptr) out_ = help_out_;
      Usage();
      out_ = saved;
      *error = HelpSentinel();
      return false;
    }
    *error = Fail("flag provided but not defined: -" + name);
    return false;
  }
  Flag& flag = it->second;
  if (flag.value->IsBool()) {
    if (has_value) {
      if (base::Status st = flag.value->Set(value); !st.ok()) {
        *error = Fail(fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value), name, st.message()));
        return false;
      }
    } else {
      (void)flag.value->Set("true");
    }
  } else {
    // The next argument is taken even if it looks like a flag: "-name -n" sets name to "-n".
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) {
      *error = Fail("flag needs an argument: -" + name);
      return false;
    }
    if (base::Status st = flag.value->Set(value); !st.ok()) {
      *error = Fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, st.message()));
      return false;
    }
  }
  // Reached after a successful Set, so a rejected flag is not recorded. A repeated flag keeps one
  // entry, and the pointer holds because std::map nodes do not move.
  actual_[flag.name] = &flag;
  return true;
}

// Values set before a failing argument stay set, and parsed_ becomes true even when parsing fails.
base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    base::Status error;
    if (ParseOne(&error)) continue;
    return error;
  }
}

// Meant for a failed Parse: a successful status is not a help request and would also give 2.
int FlagSet::ExitCode(const base::Status& parse_error) { return IsHelpRequest(parse_error) ? 0 : 2; }

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Name order comes from the map's sorted keys, not from the order on the command line.
void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Usage() {
  if (usage_) {
    usage_(*this);
    return;
  }
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() { Output() << DefaultsText(); }

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + flag.name;
    std::string type, usage;
    UnquoteUsage(flag, &type, &usage);
    if (!type.empty()) line += " " + type;
    // A one-letter switch keeps its help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      line += c;
      // Indents continuation lines so that they align with the first line of help.
      if (c == '\n') line += "    \t";
    }
    // Compares texts, so an int default of 0 is hidden while a switch that defaults to "true"
    // shows it.
    if (flag.default_text != flag.value->ZeroText()) {
      if (flag.value->QuoteDefault()) {
        line += " (default " + base::Quote(flag.default_text) + ")";
      } else {
        line += " (default " + flag.default_text + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

// The set must outlive this object, because Given reads the values back through it.
ServeFlags::ServeFlags(FlagSet* fs) : fs_(fs) {
  for (const config::FlagSpec& spec : config::ServeFlagSpecs()) {
    switch (spec.kind) {
      case config::FlagKind::kString:
        fs->String(spec.name, spec.default_text, spec.usage);
        break;
      case config::FlagKind::kInt: {
        int64_t def = 0;
        // Uses the command line's own parser, so a default may be written in the same number
        // forms.
        base::Status st = ParseGoInt(spec.default_text, &def);
        assert(st.ok() && "serve flag default is not an integer");
        (void)st;
        fs->Int(spec.name, def, spec.usage);
        break;
      }
      case config::FlagKind::kBool:
        fs->Bool(spec.name, spec.default_text == "true", spec.usage);
        break;
      case config::FlagKind::kStringList:
        fs->StringList(spec.name, spec.usage);
        break;
    }
  }
}

// Builds its answer from the flags Visit reports, so defaults that nobody set are absent, even
// though a flag explicitly set to its default is present.
config::GivenFlags ServeFlags::Given() const {
  std::set<std::string_view> serve_names;
  for (const config::FlagSpec& spec : config::ServeFlagSpecs()) serve_names.insert(spec.name);
  config::GivenFlags given;
  fs_->Visit([&](const Flag& flag) {
    // The set may also hold a command's own flags, which are filtered out here. Values come in
    // normalized form: "-port 0x10" yields "16".
    if (serve_names.count(flag.name)) given[flag.name] = flag.value->String();
  });
  return given;
}

}  // namespace tarnwick::cmd
