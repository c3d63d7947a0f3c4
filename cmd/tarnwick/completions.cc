#include "cmd/tarnwick/completions.h"

#include <ostream>

#include "cmd/tarnwick/flags.h"
#include "internal/base/gotext.h"

namespace tarnwick::cmd {

namespace {

// The flags of `serve`, shared with `pg serve`.
constexpr std::string_view kServeFlagsSpec =
    R"KDL(    flag "--host <addr>" help="Host to bind to" default="127.0.0.1"
    flag "--port <port>" help="Port to listen on" default="3815"
    flag "--public-url <url>" help="Public URL to trust and open for hostname or proxy access"
    flag "--public-origin <origin>" help="Trusted browser origin to allow for remote or proxied access (repeatable or comma-separated)" var=true
    flag "--proxy <mode>" help="Managed reverse proxy mode (currently: caddy)" {
        arg "<mode>" {
            choices "caddy"
        }
    }
    flag "--caddy-bin <path>" help="Caddy binary to use when --proxy=caddy (default: caddy)"
    flag "--proxy-bind-host <host>" help="Local interface/IP for managed Caddy to bind (default: 127.0.0.1)"
    flag "--public-port <port>" help="External port for the public URL in managed Caddy mode (default: 8443)"
    flag "--tls-cert <path>" help="TLS certificate path for managed Caddy HTTPS mode"
    flag "--tls-key <path>" help="TLS key path for managed Caddy HTTPS mode"
    flag "--allowed-subnet <cidr>" help="Client CIDR allowed to connect to the managed proxy (repeatable or comma-separated)" var=true
    flag "--no-browser" help="No effect: serve never opens a browser"
)KDL";

constexpr std::string_view kSpecHead =
    R"KDL(name "tarnwick"
bin "tarnwick"
about "Local web viewer for AI agent sessions"
long_about r#"Syncs Claude Code, Codex, Copilot CLI, Gemini CLI, OpenCode, Cursor, Amp, iFlow, and other AI agent session data into SQLite, serves an analytics dashboard and session browser via a local web UI.

Data is stored in ~/.tarnwick/ by default."#
min_usage_version "1.0.0"
flag "--version" help="Show version and exit."
flag "--help" help="Show help and exit."
cmd "serve" hide=true help="Start the web server (default command)." {
    long_help "Sync the agents' session data, watch it for changes and serve the web UI and JSON API. Running tarnwick without a command does the same."
)KDL";

constexpr std::string_view kSpecMiddle =
    R"KDL(}
cmd "sync" help="Sync session data without starting the server." {
    long_help "Index new and changed sessions of every configured agent into the local database, print a summary and exit."
    flag "--full" help="Force a full resync regardless of data version"
}
cmd "pg" subcommand_required=true help="PostgreSQL sync and serving." {
    long_help "Push local session data to a PostgreSQL database, show its sync status, or serve a read-only UI from it."
    cmd "push" help="Push local session data to PostgreSQL." {
        long_help "Sync local session data first, then push new and changed sessions to the configured PostgreSQL database."
        flag "--full" help="Force full local resync and PG push"
        flag "--projects <list>" help="Comma-separated list of projects to push (inclusive)"
        flag "--exclude-projects <list>" help="Comma-separated list of projects to exclude from push"
        flag "--all-projects" help="Ignore configured project filters for this run"
    }
    cmd "status" help="Show PostgreSQL sync status." {
        long_help "Show the last push and the session and message counts of the configured PostgreSQL database."
    }
    cmd "serve" help="Serve read-only UI from PostgreSQL." {
        long_help "Serve the web UI and JSON API read-only from the configured PostgreSQL database."
)KDL";

constexpr std::string_view kSpecTail =
    R"KDL(        flag "--base-path <path>" help="URL prefix for reverse-proxy subpath (e.g. /tarnwick)"
    }
}
cmd "mcp" help="Run an MCP server exposing read-only session retrieval tools." {
    long_help "Run a Model Context Protocol server over stdio, or over StreamableHTTP with --http, that lets agents search and read indexed sessions."
    flag "--http <addr>" help="Serve over StreamableHTTP on this address (e.g. 127.0.0.1:8085) instead of stdio. Bare port forms (':8085', '8085') bind to loopback only; non-loopback hosts require --http-allow-insecure."
    flag "--http-allow-insecure" help="Allow --http to bind a non-loopback address. Requires an auth token (auth_token in config.toml, or enable remote_access) and then enforces Authorization: Bearer on every request."
    flag "--pg" help="Read session data from configured PostgreSQL instead of local SQLite."
}
cmd "projects" help="List all projects with session counts." {
    long_help "List the projects of the indexed sessions with their session counts, as a table or as JSON."
    flag "--json" help="Output as JSON array"
}
cmd "auth" subcommand_required=true help="Authentication with Tarnwick platform." {
    long_help "Sign in to the Tarnwick gateway and sync server, sign out, or show the stored credentials."
    cmd "login" help="Authenticate with the Tarnwick gateway and sync server." {
        long_help "Sign in through the browser with a device code and store the credentials in config.toml."
    }
    cmd "logout" help="Clear stored credentials." {
        long_help "Revoke the stored session and gateway key and remove them from config.toml."
    }
    cmd "status" help="Show current auth status." {
        alias "whoami"
        long_help "Show whether you are signed in, as whom, and the gateway in use."
    }
}
cmd "token-use" help="Show token usage for a session (JSON)." {
    long_help "Print the token usage of one session as a JSON object, syncing that session first when no server is running."
    arg "<session-id>" help="ID of the session to report"
}
cmd "prune" help="Delete sessions matching filters." {
    long_help "Delete the sessions that match every given filter, together with their source files, after a confirmation. At least one filter is required."
    flag "--project <text>" help="Sessions whose project contains this substring"
    flag "--max-messages <n>" help="Sessions with at most N user messages" default="-1"
    flag "--before <date>" help="Sessions that ended before this date (YYYY-MM-DD)"
    flag "--first-message <text>" help="Sessions whose first message starts with this text"
    flag "--dry-run" help="Show what would be pruned without deleting"
    flag "--yes" help="Skip confirmation prompt"
}
cmd "update" help="Check for and install updates." {
    long_help "Check for a newer release and, after a confirmation, download, verify and install it."
    flag "--check" help="Check for updates without installing"
    flag "--yes" help="Install without confirmation prompt"
    flag "--force" help="Force check (ignore cache)"
}
cmd "version" help="Show version information." {
    long_help "Print the version, commit and build date of this build."
}
cmd "completions" help="Generate shell completion script." {
    long_help "Print the completion script for bash, zsh or fish on standard output. The script needs the usage CLI at completion time."
    arg "<shell>" help="Shell to generate the script for" {
        choices "bash" "zsh" "fish"
    }
}
)KDL";

constexpr std::string_view kMissingUsageLines =
    "Error: usage CLI not found. This is required for completions to work in tarnwick.";

// The specification file is rewritten on every completion so that a stale
// copy, or one another user left in a shared temporary directory, is never
// handed to `usage`: a symbolic link, a failed write or a file owned by
// someone else ends the completion instead.
std::string BashScript() {
  std::string s;
  s += "# @generated by usage-cli from tarnwick.usage.kdl\n";
  s += "_usage_spec_tarnwick() {\n";
  s += "    cat <<'__USAGE_EOF__'\n";
  s += UsageSpec();
  s += "__USAGE_EOF__\n";
  s += "}\n\n";
  s += R"SH(_tarnwick() {
    if ! command -v usage &> /dev/null; then
        echo >&2
        echo ")SH";
  s += kMissingUsageLines;
  s += R"SH(" >&2
        echo "See https://usage.jdx.dev for more information." >&2
        return 1
    fi

    local spec_file="${TMPDIR:-/tmp}/usage__usage_spec_tarnwick.spec"
    if [[ -L "$spec_file" ]] || ! _usage_spec_tarnwick 2>/dev/null >|"$spec_file" || [[ ! -O "$spec_file" ]]; then
        return 1
    fi

    local cur prev words cword was_split comp_args
    if declare -F _comp_initialize &> /dev/null; then
        _comp_initialize -n : -- "$@" || return
    else
        _init_completion -n : || return
    fi

    local IFS=$'\n'
    # shellcheck disable=SC2207
    COMPREPLY=($(compgen -W "$(usage complete-word --shell bash -f "$spec_file" --cword="$cword" -- "${words[@]}")" -- "$cur"))
    if declare -F _comp_ltrim_colon_completions &> /dev/null; then
        _comp_ltrim_colon_completions "$cur"
    elif declare -F __ltrim_colon_completions &> /dev/null; then
        __ltrim_colon_completions "$cur"
    fi
    return 0
}

if [[ "${BASH_VERSINFO[0]}" -eq 4 && "${BASH_VERSINFO[1]}" -ge 4 || "${BASH_VERSINFO[0]}" -gt 4 ]]; then
    shopt -u hostcomplete && complete -o nospace -o bashdefault -o default -o nosort -F _tarnwick tarnwick
else
    shopt -u hostcomplete && complete -o nospace -o bashdefault -o default -F _tarnwick tarnwick
fi
)SH";
  return s;
}

std::string ZshScript() {
  std::string s;
  s += "#compdef tarnwick\n";
  s += "# @generated by usage-cli from tarnwick.usage.kdl\n";
  s += "_usage_spec_tarnwick() {\n";
  s += "  cat <<'__USAGE_EOF__'\n";
  s += UsageSpec();
  s += "__USAGE_EOF__\n";
  s += "}\n\n";
  s += R"SH(_tarnwick() {
  typeset -A opt_args
  local curcontext="$curcontext" spec_file

  if ! command -v usage &> /dev/null; then
    echo >&2
    echo ")SH";
  s += kMissingUsageLines;
  s += R"SH(" >&2
    echo "See https://usage.jdx.dev for more information." >&2
    return 1
  fi

  spec_file="${TMPDIR:-/tmp}/usage__usage_spec_tarnwick.spec"
  if [[ -L "$spec_file" ]] || ! _usage_spec_tarnwick 2>/dev/null >|"$spec_file" || [[ ! -O "$spec_file" ]]; then
    return 1
  fi

  _arguments "*: :(($(usage complete-word --shell zsh -f "$spec_file" -- "${words[@]}")))"
  return 0
}

if [ "$funcstack[1]" = "_tarnwick" ]; then
  _tarnwick "$@"
else
  compdef _tarnwick tarnwick
fi
)SH";
  return s;
}

// Inside fish single quotes only the backslash and the single quote are special.
std::string FishQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += "'";
  return out;
}

std::string FishScript() {
  std::string s;
  s += "# @generated by usage-cli from tarnwick.usage.kdl\n";
  s += "set -g _usage_spec_tarnwick " + FishQuote(UsageSpec()) + "\n\n";
  s += R"SH(function __tarnwick_usage_complete
    if not command -v usage &> /dev/null
        echo >&2
        echo ")SH";
  s += kMissingUsageLines;
  s += R"SH(" >&2
        echo "See https://usage.jdx.dev for more information." >&2
        return 1
    end

    set -l tmpdir /tmp
    if set -q TMPDIR; and test -n "$TMPDIR"
        set tmpdir $TMPDIR
    end
    set -l spec_file "$tmpdir/usage__usage_spec_tarnwick.spec"
    if test -L "$spec_file"
        return 1
    end
    printf '%s' "$_usage_spec_tarnwick" > "$spec_file" 2>/dev/null; or return 1
    test -O "$spec_file"; or return 1

    # fish before 3.8 has no -x (expanded tokens); -o is its older form.
    set -l tokens
    if commandline -x &> /dev/null
        set tokens (commandline -xpc)
    else
        set tokens (commandline -opc)
    end
    usage complete-word --shell fish -f "$spec_file" -- $tokens (commandline -ct)
end

complete -xc tarnwick -a '(__tarnwick_usage_complete)'
)SH";
  return s;
}

}  // namespace

const std::string& UsageSpec() {
  static const std::string* const kSpec = [] {
    auto* s = new std::string;
    *s += kSpecHead;
    *s += kServeFlagsSpec;
    *s += kSpecMiddle;
    // pg serve takes the serve flags one level deeper.
    std::string_view flags = kServeFlagsSpec;
    while (!flags.empty()) {
      size_t nl = flags.find('\n');
      std::string_view line = flags.substr(0, nl == std::string_view::npos ? flags.size() : nl + 1);
      *s += "    ";
      *s += line;
      flags.remove_prefix(line.size());
    }
    *s += kSpecTail;
    return s;
  }();
  return *kSpec;
}

base::Result<std::string> CompletionScript(std::string_view shell) {
  if (shell == "bash") {
    static const std::string* const kBash = new std::string(BashScript());
    return *kBash;
  }
  if (shell == "zsh") {
    static const std::string* const kZsh = new std::string(ZshScript());
    return *kZsh;
  }
  if (shell == "fish") {
    static const std::string* const kFish = new std::string(FishScript());
    return *kFish;
  }
  return base::Errorf("unknown shell {}; use bash, zsh, or fish", base::Quote(shell));
}

int RunCompletions(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && IsHelpArg(args[0])) {
    out << CommandUsageText("tarnwick completions <bash|zsh|fish>",
                            "Generate shell completion script: print the script for the shell on standard\n"
                            "output. The script needs the usage CLI at completion time.");
    return 0;
  }
  if (args.size() != 1) {
    err << "Usage: tarnwick completions <bash|zsh|fish>\n";
    return 1;
  }
  base::Result<std::string> script = CompletionScript(args[0]);
  if (!script.ok()) {
    err << script.status().message() << "\n";
    return 1;
  }
  out << script.value();
  return 0;
}

}  // namespace tarnwick::cmd
