// Reaching PostgreSQL: the checks every command runs on the configured
// connection string before anything is opened (TLS to any host that is not
// this machine, unless the user opted out), the schema name's check and
// quoting, and Open, which returns a pinged pool whose connections run in
// UTC with the schema as their search path.
//
// libpq takes neither TimeZone nor search_path as connection keywords, and
// PGTZ would override a TimeZone passed in `options`; so every new
// connection sets both itself (values bound as parameters) and checks that
// they hold before it is used.
//
// Kept as documented behaviour: sslmode=require encrypts without verifying
// the server's certificate (libpq verifies the CA only when
// ~/.postgresql/root.crt exists); verify-full checks both CA and host name.
#ifndef TARNWICK_INTERNAL_POSTGRES_CONN_H_
#define TARNWICK_INTERNAL_POSTGRES_CONN_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/postgres/pool.h"

namespace tarnwick::postgres {

// What the connection string says, as libpq reads it (environment defaults
// applied for what it leaves out).
struct ConnTarget {
  std::string primary_host;  // first of the host list, else hostaddr, else PGHOST
  bool all_attempts_tls = false;
};
// Error: "parsing pg connection string: <libpq's message>" (secrets masked).
base::Result<ConnTarget> ParseConnString(std::string_view conn);

// `text` with the connection string's password (as written, and decoded)
// replaced by "xxxxx" wherever it stands as a password in a piece of a
// connection string that the text echoes: after "user:" and before "@" in
// a URL, as the value of "password=" (keyword or query parameter), or as a
// whole double-quoted token. The same letters elsewhere in the text are left
// as they are.
std::string RedactSecrets(std::string_view conn, std::string_view text);

// Empty, exactly "localhost", a loopback IP literal (IPv4-mapped too), or a
// socket directory beginning with "/".
bool IsLoopback(std::string_view host);

// The TLS rule: loopback hosts pass; others need TLS on every attempt.
base::Status CheckSSL(std::string_view conn);
// The same test, logged as a warning instead.
void WarnInsecureSSL(std::string_view conn);
// CheckSSL, or with allow_insecure only the parse and the warning.
base::Status ValidateConfig(std::string_view conn, bool allow_insecure);

// "\"name\"" for a name matching ^[a-zA-Z_][a-zA-Z0-9_]*$.
base::Result<std::string> QuoteIdentifier(std::string_view name);

// The host to name in messages: the URL's host without port or brackets,
// or the first host of the keyword form (as ParseConnString reads it); ""
// for a string that does not parse. Never shows user or password.
std::string RedactDSN(std::string_view conn);

// Checks, opens and pings (10 s) a pool of at most five connections.
base::Result<std::shared_ptr<Pool>> Open(std::string_view conn, std::string_view schema, bool allow_insecure);

}  // namespace tarnwick::postgres

#endif  // TARNWICK_INTERNAL_POSTGRES_CONN_H_
