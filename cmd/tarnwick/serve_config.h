// Checks of the serve configuration before anything starts, and the small
// address helpers of the serve runtime: loopback hosts, the address shown to
// the user, moving a configured public URL to the port actually chosen, and
// the port a public URL names.
//
// Pure functions over values (validateServeConfig and requireReadableFile
// also look at the file system); safe from any thread.
#ifndef TARNWICK_CMD_TARNWICK_SERVE_CONFIG_H_
#define TARNWICK_CMD_TARNWICK_SERVE_CONFIG_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/config/netaddr.h"

namespace tarnwick::cmd {

// Whether the configuration may be served: the managed proxy settings must
// hold together (mode, public URL, loopback backend, bind host and subnets,
// the Caddy program, TLS files for HTTPS). Nothing is checked without a
// proxy mode. Values that would change the meaning of the generated
// Caddyfile (line breaks, braces, blanks in a token) are refused.
base::Status validateServeConfig(const config::Config& cfg);

// Exactly "::1", "127.0.0.1" or "localhost", or an IP address in a loopback
// range. No trimming, no brackets, no name resolution.
bool isLoopbackHost(std::string_view host);

// Fails when `path` cannot be examined, is a directory ("<path> is a
// directory") or cannot be opened for reading.
base::Status requireReadableFile(const std::string& path);

// The address to open in a browser: the public URL, else
// "http://<host>:<port>" with a bind-all host shown as 127.0.0.1.
std::string browserURL(const config::Config& cfg);

// The host in square brackets when it contains a colon.
std::string hostLiteral(std::string_view host);
// "host:port", the host bracketed when it contains a colon.
std::string joinHostPort(std::string_view host, int port);

struct RewrittenPublicURL {
  std::string public_url;
  std::vector<std::string> public_origins;
  bool changed = false;
};

// Moves a public URL that names `requested` (explicitly or as its scheme's
// default port) to `actual`, replacing its entry among the origins (or
// appending the new URL when it has none). Anything else is left alone.
base::Result<RewrittenPublicURL> rewriteConfiguredPublicURLPort(const std::string& public_url,
                                                                const std::vector<std::string>& origins,
                                                                int requested, int actual);

// Scheme, "://" and host, with ":port" unless `port` is the scheme's default.
// `text` is returned unchanged when the URL has no host.
std::string withURLPort(const config::ParsedURL& u, std::string_view text, int port);

// The port a public URL names: its explicit port, else 443 for https and 80
// for anything else.
base::Result<int> publicURLPort(std::string_view public_url);

// Finds a program the way a shell does: a name with a "/" is tried as it
// is, any other name along $PATH. The result names an executable regular
// file. Errors: `exec: "<name>": executable file not found in $PATH`, or the
// file's own problem ("stat <path>: no such file or directory").
base::Result<std::string> lookPath(const std::string& file);

// Fails when `value` could change the structure of a Caddyfile that holds it
// as a bare token: control characters, blanks, braces, quotes, "#" or "\".
// `what` names the setting in the error.
base::Status checkCaddyToken(std::string_view what, std::string_view value);
// As checkCaddyToken for a value that is written quoted (TLS paths): only
// control characters and braces (placeholders are expanded even in quotes)
// are refused.
base::Status checkCaddyQuoted(std::string_view what, std::string_view value);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_SERVE_CONFIG_H_
