// Programs started on the user's machine for the session page: resuming a
// session in its agent's command-line tool (in a terminal), opening its
// directory in a detected editor, terminal or file manager, and opening a
// local path with the desktop's default handler; plus the terminal settings
// the resume route reads.
//
// Every program is started from an argument vector (never through a shell
// with outside text; the one shell is the resume command's `bash -c`, whose
// outside words are quoted), detached: standard streams on /dev/null, no
// inherited descriptor, a session of its own, outliving the server
// (proc::LaunchDetached). Only callers on this machine may start anything
// or change the terminal settings (Server::IsLocalhostRequest); others get
// 403.
//
// Thread safety: opener detection is cached process-wide under one lock;
// TerminalSettings is guarded by its own reader/writer lock; the handlers
// keep no state.
#ifndef TARNWICK_INTERNAL_SERVER_LOCAL_LOCAL_LAUNCH_H_
#define TARNWICK_INTERNAL_SERVER_LOCAL_LOCAL_LAUNCH_H_

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/db/records.h"
#include "internal/server/http/http.h"

namespace tarnwick::server {

class Server;

// ---- Openers ----

// One installed program from the candidate table.
struct Opener {
  std::string id;
  std::string name;
  std::string kind;  // "editor", "terminal" or "files"
  std::string bin;   // the full path found on $PATH
};

// The installed candidates, in table order. A list found less than 60 s ago
// is answered again unless it was empty.
std::vector<Opener> detectOpeners();
// Forgets the cached list, so that the next detectOpeners looks again.
void ResetOpenerCacheForTesting();

// The arguments that make terminal opener `id` run `command` in bash and
// keep the shell open afterwards.
std::vector<std::string> buildTerminalArgs(std::string_view id, std::string_view command);
// The arguments that open terminal opener `id` in `dir` (xterm and unknown
// ids get none and are started in the directory).
std::vector<std::string> terminalArgsInDir(std::string_view id, const std::string& dir);

// Starts `bin` with `args`, detached, in `dir` when not empty.
base::Status launchProgram(const std::string& bin, const std::vector<std::string>& args,
                           const std::string& dir);
// Starts the opener on `dir`: editors and file managers get the directory
// as their one argument, terminals terminalArgsInDir.
base::Status launchOpener(const Opener& opener, const std::string& dir);

// "~" and "~/..." expanded, then made absolute against the process's
// directory and cleaned.
base::Result<std::string> expandLocalPath(std::string_view text);
// Hands `path` to the desktop's default handler (xdg-open from $PATH).
base::Status launchLocalPathDefault(const std::string& path);

// ---- Resume ----

// The word quoted for a POSIX shell: left as it is when empty, or when made
// only of ASCII letters, digits, "-" and "_" and not beginning with "-";
// otherwise in single quotes, each inner quote written '"'"'.
std::string shellQuote(std::string_view word);
// "cd <quoted dir> && <command>" when `dir` is an existing absolute
// directory; otherwise the command.
std::string commandWithCwd(const std::string& command, const std::string& dir);
// Splits `text` into words as a POSIX shell would, without expanding
// anything: blanks separate, single and double quotes and backslashes group
// and escape, an unquoted "#" at the start of a word comments out the rest
// of the line. An unterminated quote or a trailing backslash is an error.
base::Result<std::vector<std::string>> SplitShellWords(std::string_view text);

// What starts a resume command in a terminal: the program, its arguments
// and the name shown to the user.
struct TerminalLaunch {
  std::string bin;
  std::vector<std::string> args;
  std::string name;
};
// The terminal the settings choose for `command`: for "custom" the
// configured program (a bare name looked up on $PATH, or an absolute path,
// an existing executable file either way) with its arguments; otherwise the
// first detected terminal opener. An error when there is none.
base::Result<TerminalLaunch> detectTerminal(const std::string& command,
                                            const config::TerminalConfig& terminal);

// The terminal settings as the server holds them, and how a change is
// stored (config.toml's [terminal] table).
class TerminalSettings {
 public:
  using SaveFunc = std::function<base::Status(const config::TerminalConfig&)>;
  TerminalSettings(config::TerminalConfig initial, SaveFunc save)
      : terminal_(std::move(initial)), save_(std::move(save)) {}

  config::TerminalConfig Get() const;
  // Saves under the write lock; the copy in memory changes only when the
  // save succeeded.
  base::Status Save(const config::TerminalConfig& terminal);

 private:
  mutable std::shared_mutex mu_;
  config::TerminalConfig terminal_;  // guarded by mu_
  SaveFunc save_;
};

// ---- Handlers ----
void handleResumeSession(Server& s, ResponseWriter& w, const Request& r);
void handleGetTerminalConfig(Server& s, ResponseWriter& w, const Request& r);
void handleSetTerminalConfig(Server& s, ResponseWriter& w, const Request& r);
void handleListOpeners(Server& s, ResponseWriter& w, const Request& r);
void handleGetSessionDir(Server& s, ResponseWriter& w, const Request& r);
void handleOpenSession(Server& s, ResponseWriter& w, const Request& r);
void handleOpenLocalPath(Server& s, ResponseWriter& w, const Request& r);

namespace internal {
// The session {id} for a launch route: answers 500, 404 (missing or in the
// trash) or nothing (cancelled, 504) and returns nullopt when it is not
// there. `log_prefix` (may be empty) names the route in the failure's log.
std::optional<db::Session> LookupSession(Server& s, ResponseWriter& w, const Request& r,
                                         std::string_view log_prefix);
// The detected opener `id`; answers 400 "opener <id quoted> not found" and
// returns nullopt when there is none.
std::optional<Opener> FindDetectedOpener(ResponseWriter& w, const std::string& id);
// The fields of a JSON object body: the named text and flag keys that are
// present and not null (other keys are ignored). nullopt when the body is
// not an object, or a named key has another type; a blank body is an empty
// object when `empty_ok`, else nullopt.
struct BodyFields {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, bool, std::less<>> flags;
  std::string Text(std::string_view key) const;
  bool Flag(std::string_view key) const;
};
std::optional<BodyFields> DecodeBody(const Request& r, bool empty_ok,
                                     std::initializer_list<std::string_view> texts,
                                     std::initializer_list<std::string_view> flags = {});
}  // namespace internal

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_LOCAL_LOCAL_LAUNCH_H_
