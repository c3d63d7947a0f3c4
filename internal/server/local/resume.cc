// Resuming a session in its agent's command-line tool, and the terminal
// settings.
#include <mutex>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/db/store.h"
#include "internal/proc/proc.h"
#include "internal/server/http/respond.h"
#include "internal/server/local/local_launch.h"
#include "internal/server/local/session_dir.h"
#include "internal/server/server.h"

namespace tarnwick::server {

namespace {

// One row of the resume table. The id is quoted by shellQuote before it is put between the two
// texts, so a prefix ending in "=" works as well as one ending in a space.
struct ResumeCommand {
  const char* agent;
  const char* prefix;  // the template's text before the quoted id
  const char* suffix;  // and after it
};

// The agents that can be resumed; the id goes between prefix and suffix.
const ResumeCommand kResumeCommands[] = {
    {"claude", "claude --resume ", ""},   {"codex", "codex resume ", ""},
    {"copilot", "copilot --resume=", ""}, {"cursor", "cursor agent --resume ", ""},
    {"gemini", "gemini --resume ", ""},   {"opencode", "opencode --session ", ""},
    {"amp", "amp --resume ", ""},
};

// Matches the agent name exactly, byte for byte. The pointer is into the static table, so it stays
// valid; nullptr means the agent cannot be resumed, which the handler answers with 400.
const ResumeCommand* FindResumeCommand(std::string_view agent) {
  for (const ResumeCommand& c : kResumeCommands) {
    if (agent == c.agent) return &c;
  }
  return nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// A bare program name (looked up on $PATH) or an absolute path. A relative
// path with a directory part would depend on the server's directory.
bool IsProgramNameOrAbsolute(std::string_view bin) {
  // An empty name has no slash, so the first test already holds and front() is not reached.
  // "xterm" and "/usr/bin/xterm" pass, "bin/xterm" and "./xterm" do not.
  return bin.find('/') == std::string_view::npos || bin.front() == '/';
}

// What a resume request is answered with. The command is filled in even when nothing was launched,
// so that the user can still run it by hand.
struct ResumeAnswer {
  bool launched = false;
  std::string terminal, command, cwd, error;
};

// Answers 200 even when a launch failed: the failure is told by "launched" being false and a code
// in "error". Empty terminal, cwd and error are left out, while launched and command are written
// in each reply.
void WriteResume(ResponseWriter& w, const ResumeAnswer& a) {
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().KV("launched", a.launched);
    if (!a.terminal.empty()) j.KV("terminal", a.terminal);
    j.KV("command", a.command);
    if (!a.cwd.empty()) j.KV("cwd", a.cwd);
    if (!a.error.empty()) j.KV("error", a.error);
    j.EndObject();
  });
}

void WriteTerminalConfig(ResponseWriter& w, const config::TerminalConfig& t) {
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().KV("mode", t.mode);
    if (!t.custom_bin.empty()) j.KV("custom_bin", t.custom_bin);
    if (!t.custom_args.empty()) j.KV("custom_args", t.custom_args);
    j.EndObject();
  });
}

// A server without terminal settings gets a default TerminalConfig. The value is a copy, so a
// later Save does not change it under the caller.
config::TerminalConfig CurrentTerminal(const Server& s) {
  const auto& settings = s.options().terminal;
  return settings != nullptr ? settings->Get() : config::TerminalConfig{};
}

}  // namespace

// Makes one shell word of the text. Words of letters, digits, "-" and "_" that do not start with
// "-" stay as they are; others, such as a path with its slashes, are put in single quotes.
std::string shellQuote(std::string_view word) {
  bool plain = word.empty() || word.front() != '-';
  for (char c : word) {
    if (!plain) break;
    plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, the quote is given
      // in double quotes, and the quoting is opened again: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Joined by "&&", so the command does not run when the cd fails. A directory that is empty,
// relative or gone leaves the command unchanged.
std::string commandWithCwd(const std::string& command, const std::string& dir) {
  if (!isDir(dir)) return command;
  return "cd " + shellQuote(dir) + " && " + command;
}

base::Result<std::vector<std::string>> SplitShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty(), so that '' or "" counts as a word of its own, though an empty
  // one. It also makes "#" start a comment only at the beginning of a word: a#b is one word.
  bool in_word = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return base::Errorf("trailing backslash");
      // A backslash before a line feed joins the lines.
      if (text[i + 1] != '\n') {
        word += text[i + 1];
        in_word = true;
      }
      // Steps over both characters. For a joined line in_word stays as it was, so the text on the
      // two sides of the break forms one word.
      i += 2;
    } else if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return base::Errorf("unterminated single-quoted string");
      // Taken as it stands up to the next single quote; a backslash in between is an ordinary
      // character.
      word.append(text.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return base::Errorf("unterminated double-quoted string");
        const char d = text[i];
        if (d == '"') break;
        // Inside double quotes a backslash escapes only these.
        if (d == '\\' && i + 1 < text.size() &&
            (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' || text[i + 1] == '`' ||
             text[i + 1] == '\n')) {
          // An escaped line feed vanishes together with its backslash. A backslash before a
          // character not listed above falls through and is kept, so "\n" written in double quotes
          // stays two characters.
          if (text[i + 1] != '\n') word += text[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
      in_word = true;
      ++i;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Builds the arguments that make the terminal `id` run the command in bash. After the command,
// "exec bash" puts an interactive shell in its place, so the window stays open and its output can
// be read.
std::vector<std::string> buildTerminalArgs(std::string_view id, std::string_view command) {
  const std::string x = std::string(command) + "; exec bash";
  if (id == "kitty" || id == "gnome-terminal") return {"--", "bash", "-c", x};
  if (id == "wezterm") return {"start", "--", "bash", "-c", x};
  // These get the whole command line as one argument after -e, which is split again by quoting
  // rules. The command therefore goes inside single quotes, and its own single quotes are
  // rewritten as in shellQuote.
  if (id == "tilix" || id == "xfce4-terminal") {
    std::string q;
    for (char c : command) {
      if (c == '\'') {
        q += "'\"'\"'";
      } else {
        q += c;
      }
    }
    return {"-e", "bash -c '" + q + "; exec bash'"};
  }
  // Other terminals get the program and its arguments as separate words after -e, so no further
  // quoting is needed.
  return {"-e", "bash", "-c", x};
}

// Chooses the program and arguments to start, without starting it. Custom mode without a program
// falls through to the search for an installed terminal; a custom program that cannot be found is
// an error and does not fall back to that search.
base::Result<TerminalLaunch> detectTerminal(const std::string& command,
                                            const config::TerminalConfig& terminal) {
  if (terminal.mode == "custom" && !terminal.custom_bin.empty()) {
    const std::string& bin = terminal.custom_bin;
    base::Result<std::string> found = IsProgramNameOrAbsolute(bin)
                                          ? proc::LookPath(bin)
                                          : base::Result<std::string>(base::Errorf(
                                                "custom_bin must be a program name or an absolute path"));
    if (!found.ok())
      return base::Status::Wrap(found.status(), "custom terminal " + base::Quote(bin) + " not found");
    TerminalLaunch launch{*found, {}, base::BaseName(bin)};
    if (terminal.custom_args.empty()) {
      launch.args = {"-e", "bash", "-c", command + "; exec bash"};
      return launch;
    }
    base::Result<std::vector<std::string>> words = SplitShellWords(terminal.custom_args);
    if (!words.ok()) return base::Status::Wrap(words.status(), "parsing custom_args");
    // The placeholder is filled in after the split, so the spaces and quotes of the command cannot
    // break it up: "-e bash -c {cmd}" gives four arguments, the last being the whole command. No
    // "; exec bash" is added here, unlike in the default above.
    for (std::string& word : *words) {
      std::string filled;
      for (size_t pos = 0;;) {
        const size_t at = word.find("{cmd}", pos);
        filled.append(word, pos, at == std::string::npos ? std::string::npos : at - pos);
        if (at == std::string::npos) break;
        filled += command;
        // Goes on behind the five characters of "{cmd}" in the template word, so a "{cmd}" inside
        // the command itself is not filled again. For "x{cmd}y" and the command ls, `at` is 1, pos
        // becomes 6, and the result is "xlsy".
        pos = at + 5;
      }
      launch.args.push_back(std::move(filled));
    }
    return launch;
  }
  // Otherwise the first terminal that is installed, in the order of the
  // candidate table, started as a chosen terminal opener would be.
  for (const Opener& o : detectOpeners()) {
    if (o.kind == "terminal") return TerminalLaunch{o.bin, buildTerminalArgs(o.id, command), o.name};
  }
  return base::Errorf("no terminal program found on $PATH");
}

// Returns a copy made under the shared lock, so callers can use it without holding the lock.
config::TerminalConfig TerminalSettings::Get() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return terminal_;
}

// The exclusive lock is held while save_ runs, so two saves cannot interleave and leave file and
// memory different. For the same reason save_ must not call Get or Save on this object: the mutex
// is not recursive.
base::Status TerminalSettings::Save(const config::TerminalConfig& terminal) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (!save_) return base::Errorf("no configuration file to write the terminal settings to");
  TW_RETURN_IF_ERROR(save_(terminal));
  // Set only after save_ succeeded; on a failure the old settings stay in force.
  terminal_ = terminal;
  return base::Status::OK();
}

// Builds the resume command first, then decides whether to start it: by command_only, by where the
// request came from, by the chosen opener, and last by the terminal settings.
void handleResumeSession(Server& s, ResponseWriter& w, const Request& r) {
  std::optional<db::Session> session = internal::LookupSession(s, w, r, "resume");
  if (!session) return;
  const ResumeCommand* tmpl = FindResumeCommand(session->agent);
  if (tmpl == nullptr) {
    WriteError(w, 400, "agent " + base::Quote(session->agent) + " does not support resume");
    return;
  }
  std::optional<internal::BodyFields> body = internal::DecodeBody(
      r, /*empty_ok=*/true, {"opener_id"}, {"skip_permissions", "fork_session", "command_only"});
  if (!body) {
    WriteError(w, 400, "invalid JSON body");
    return;
  }
  std::string_view raw_id = session->id;
  const std::string prefix = session->agent + ":";
  // A stored id may carry its agent's name: "codex:abc" is cut to "abc", giving "codex resume
  // abc". An id without the prefix is used as it is.
  if (raw_id.starts_with(prefix)) raw_id.remove_prefix(prefix.size());
  std::string command = tmpl->prefix + shellQuote(raw_id) + tmpl->suffix;
  const bool claude = session->agent == "claude";
  if (claude && body->Flag("skip_permissions")) command += " --dangerously-skip-permissions";
  if (claude && body->Flag("fork_session")) command += " --fork-session";
  auto [cwd, workspace] = resolveResumePaths(*session);
  if (session->agent == "cursor" && !workspace.empty()) command += " --workspace " + shellQuote(workspace);

  ResumeAnswer answer;
  // Only the answered text gets the "cd"; the launches below pass the plain command and hand cwd
  // to launchProgram instead.
  answer.command = claude ? commandWithCwd(command, cwd) : command;
  answer.cwd = cwd;
  // Answered before the localhost and read-only checks, since nothing is started: a remote client
  // can still fetch the command.
  if (body->Flag("command_only")) {
    WriteResume(w, answer);
    return;
  }
  if (!s.IsLocalhostRequest(r)) {
    WriteError(w, 403, "launching a session is only available from localhost");
    return;
  }
  if (s.store()->ReadOnly()) {
    WriteError(w, 501, "session launch not available in remote mode");
    return;
  }
  // An opener named in the request goes before the saved settings, even when their mode is
  // "clipboard".
  if (const std::string opener_id = body->Text("opener_id"); !opener_id.empty()) {
    const std::optional<Opener> opener = internal::FindDetectedOpener(w, opener_id);
    if (!opener) return;
    if (opener->kind != "terminal") {
      answer.error = "unsupported_opener";
    } else if (base::Status st = launchProgram(opener->bin, buildTerminalArgs(opener->id, command), cwd);
               !st.ok()) {
      base::Logf("resume: opener start failed: {}", st.message());
      answer.error = "terminal_launch_failed";
    } else {
      answer.launched = true;
      answer.terminal = opener->name;
    }
    WriteResume(w, answer);
    return;
  }
  const config::TerminalConfig terminal = CurrentTerminal(s);
  // Neither launched nor an error: the client gets the command to copy.
  if (terminal.mode == "clipboard") {
    WriteResume(w, answer);
    return;
  }
  base::Result<TerminalLaunch> launch = detectTerminal(command, terminal);
  if (!launch.ok()) {
    base::Logf("resume: terminal detection failed: {}", launch.status().message());
    answer.error = "no_terminal_found";
  } else if (base::Status st = launchProgram(launch->bin, launch->args, cwd); !st.ok()) {
    base::Logf("resume: terminal start failed: {}", st.message());
    answer.error = "terminal_launch_failed";
  } else {
    answer.launched = true;
    answer.terminal = launch->name;
  }
  WriteResume(w, answer);
}

void handleGetTerminalConfig(Server& s, ResponseWriter& w, const Request&) {
  config::TerminalConfig terminal = CurrentTerminal(s);
  // An unset mode is shown as "auto", which is how detectTerminal treats it.
  if (terminal.mode.empty()) terminal.mode = "auto";
  WriteTerminalConfig(w, terminal);
}

// Checks the settings before they are saved, so that mistakes show here and not at the next
// resume. Restricted to localhost because custom_bin names a program that this server will start.
void handleSetTerminalConfig(Server& s, ResponseWriter& w, const Request& r) {
  if (!s.IsLocalhostRequest(r)) {
    WriteError(w, 403, "changing the terminal settings is only available from localhost");
    return;
  }
  std::optional<internal::BodyFields> body =
      internal::DecodeBody(r, /*empty_ok=*/false, {"mode", "custom_bin", "custom_args"});
  if (!body) {
    WriteError(w, 400, "invalid JSON");
    return;
  }
  const config::TerminalConfig terminal{body->Text("mode"), body->Text("custom_bin"),
                                        body->Text("custom_args")};
  if (terminal.mode != "auto" && terminal.mode != "custom" && terminal.mode != "clipboard") {
    WriteError(w, 400, "mode must be \"auto\", \"custom\", or \"clipboard\"");
    return;
  }
  // The custom fields are checked in this mode only; in the other modes they are saved as given.
  if (terminal.mode == "custom") {
    if (terminal.custom_bin.empty()) {
      WriteError(w, 400, "custom_bin is required when mode is \"custom\"");
      return;
    }
    if (!IsProgramNameOrAbsolute(terminal.custom_bin)) {
      WriteError(w, 400, "custom_bin must be a program name or an absolute path");
      return;
    }
    if (!terminal.custom_args.empty()) {
      if (terminal.custom_args.find("{cmd}") == std::string::npos) {
        WriteError(
            w, 400,
            "custom_args must contain the {cmd} placeholder so the resume command is passed to the terminal");
        return;
      }
      // Split only to find syntax errors; the words are dropped, and detectTerminal splits the
      // saved text again at launch.
      if (base::Result<std::vector<std::string>> words = SplitShellWords(terminal.custom_args); !words.ok()) {
        WriteError(w, 400, "custom_args has invalid shell syntax: " + words.status().message());
        return;
      }
    }
  }
  const auto& settings = s.options().terminal;
  base::Status saved = settings != nullptr
                           ? settings->Save(terminal)
                           : base::Errorf("no configuration file to write the terminal settings to");
  if (!saved.ok()) {
    // No room for config.toml is answered as a change the index has no
    // room for: 507, which the user can act on.
    if (HandleDiskFull(w, "save terminal config", saved)) return;
    base::Logf("save terminal config: {}", saved.message());
    WriteError(w, 500, "internal error");
    return;
  }
  WriteTerminalConfig(w, terminal);
}

}  // namespace tarnwick::server
