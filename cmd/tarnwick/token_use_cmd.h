// `tarnwick token-use <session-id>`: one session's token figures as JSON,
// re-synced first unless a server owns the data directory.
#ifndef TARNWICK_CMD_TARNWICK_TOKEN_USE_CMD_H_
#define TARNWICK_CMD_TARNWICK_TOKEN_USE_CMD_H_

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/config/config.h"

namespace tarnwick::cmd {

// How long token-use waits for a starting server.
inline constexpr std::chrono::seconds kStartupWait{30};

// token-use over the configuration `cfg`: re-syncs the session itself
// unless a server is running or starting for the data directory (it never
// calls that server), then prints the stored token figures as one JSON
// object.
base::Status TokenUse(const config::Config& cfg, const std::string& session_id, std::ostream& out,
                      std::ostream& err, std::chrono::nanoseconds startup_wait = kStartupWait);

// The token-use command; returns the exit status.
int RunTokenUse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_TOKEN_USE_CMD_H_
