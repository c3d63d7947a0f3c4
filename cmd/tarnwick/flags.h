// A command-line flag set, so that every tarnwick command accepts, rejects
// and reports flags the same way:
//
//   - a flag is "-name" or "--name"; "--" alone ends the flags;
//   - a value follows after "=" or as the next argument; a boolean switch
//     takes a value only after "=" ("-no-browser=false");
//   - parsing stops at the first argument that is not a flag ("-" alone is
//     not a flag);
//   - "-h" and "-help", unless defined, print the usage and end parsing with
//     the help error;
//   - a bad flag prints its message ("flag provided but not defined: -x")
//     and the usage to the output.
//
// Usage lists the flags in name order in this layout:
//   "  -name type\n    \thelp (default ...)\n".
//
// Thread safety: a FlagSet and the values it hands out belong to one thread.
#ifndef TARNWICK_CMD_TARNWICK_FLAGS_H_
#define TARNWICK_CMD_TARNWICK_FLAGS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/config/config.h"

namespace tarnwick::cmd {

// What a flag set does when parsing fails.
enum class ErrorHandling {
  // Parse returns the error; the caller reports it its own way.
  kContinueOnError,
  // The process must end: ExitCode gives 0 for a help request, else 2.
  kExitOnError,
};

// The value behind one flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Sets the value from its text; the error text is the reason ("parse error").
  virtual base::Status Set(std::string_view text) = 0;
  // The current value in its text form.
  virtual std::string String() const = 0;
  // Switches need no value argument.
  virtual bool IsBool() const { return false; }
  // The type word shown in the usage ("string", "int", "duration", "value";
  // "" for a switch).
  virtual std::string_view TypeName() const { return "value"; }
  // The usage shows the default in double quotes.
  virtual bool QuoteDefault() const { return false; }
  // The text form of the type's zero value (defaults equal to it are not shown).
  virtual std::string ZeroText() const { return ""; }
};

// One defined flag.
struct Flag {
  std::string name;
  std::string usage;
  std::string default_text;
  FlagValue* value = nullptr;
};

// Returned (and matched with IsHelpRequest) when -h or -help was asked for.
bool IsHelpRequest(const base::Status& status);

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }
  ErrorHandling error_handling() const { return handling_; }

  // Where messages and the usage go (standard error by default).
  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream& Output() const;
  // Where the usage goes when help was asked for (-h, -help, --help): the
  // answer to a question, not an error. Output() when unset.
  void SetHelpOutput(std::ostream* out) { help_out_ = out; }
  // Replaces the default usage ("Usage of <name>:\n" and the defaults).
  void SetUsage(std::function<void(FlagSet&)> usage) { usage_ = std::move(usage); }

  // Definitions. Each returns the storage of the value, owned by the set and
  // valid as long as it. Defining a name twice is a programming error.
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds def,
                                     std::string_view usage);
  // A repeatable flag whose occurrences are split at commas.
  config::StringListFlag* StringList(std::string_view name, std::string_view usage);
  // A flag with a value of the caller's own kind; the default is its current text.
  void Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage);

  // Parses `args` (without the command words). On failure the message and
  // the usage have been written to Output(), and the error is returned: its
  // message is the one the output shows, or the help request (IsHelpRequest).
  base::Status Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }

  // For kExitOnError sets: the exit status for a failed Parse (0 for help, 2).
  static int ExitCode(const base::Status& parse_error);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // The flag of that name, or null.
  const Flag* Lookup(std::string_view name) const;
  // Calls `fn` for every flag that was set, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Calls `fn` for every flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // The usage (the custom one when set), written to Output().
  void Usage();
  // The flag list in the usage layout, written to Output().
  void PrintDefaults();
  std::string DefaultsText() const;

 private:
  // One step of Parse: true when a flag was consumed.
  bool ParseOne(base::Status* error);
  base::Status Fail(std::string message);
  void Define(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage);

  std::string name_;
  ErrorHandling handling_;
  std::ostream* out_ = nullptr;
  std::ostream* help_out_ = nullptr;
  std::function<void(FlagSet&)> usage_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// True for the spellings of a help request: "-h", "-help", "--help" (and "--h").
bool IsHelpArg(std::string_view arg);

// The usage of a command in the form every command prints it:
// "Usage: <synopsis>\n", then "\n<description>\n" when one is given, then,
// when `flags` holds any flag, "\nFlags:\n" and the flag list.
std::string CommandUsageText(std::string_view synopsis, std::string_view description = "",
                             const FlagSet* flags = nullptr);
// The same as a flag set's usage function.
std::function<void(FlagSet&)> CommandUsage(std::string synopsis, std::string description = "");

// Registers the serve flags of the configuration package on `fs`, keeping
// pointers to their values so that Given can collect what was set.
class ServeFlags {
 public:
  explicit ServeFlags(FlagSet* fs);
  // The serve flags that were given, in their text forms.
  config::GivenFlags Given() const;

 private:
  FlagSet* fs_;
};

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_FLAGS_H_
