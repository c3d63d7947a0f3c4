// `tarnwick pg push|status|serve`: share one PostgreSQL copy of a team's
// indexes. push syncs the local index and pushes it; status reports what
// PostgreSQL holds; serve runs the web application and the HTTP API
// read-only over the shared copy.
#ifndef TARNWICK_CMD_TARNWICK_PG_CMD_H_
#define TARNWICK_CMD_TARNWICK_PG_CMD_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/config/config.h"

namespace tarnwick::cmd {

// Dispatches on args[0]; returns the exit status (fatal errors end the
// process).
int RunPG(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Items of a comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> splitProjectList(std::string_view text);

// The sign-in check of the commands that write for an account: nothing to
// do when no OAuth client id resolves; otherwise a valid access token in
// cfg->auth, refreshed (and saved) when within 30 seconds of its end, else
// the credential store's error ("not authenticated: run 'tarnwick auth
// login'", "session expired: ...", "token refresh failed: ...").
base::Status requireAuth(config::Config* cfg);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_PG_CMD_H_
