// `tarnwick auth`: sign in to the hosted service and out again, show the
// sign-in state, and print the gateway key (for Codex's provider block).
//
// Thread safety: call from the command's one thread.
#ifndef TARNWICK_CMD_TARNWICK_AUTH_CMD_H_
#define TARNWICK_CMD_TARNWICK_AUTH_CMD_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cmd {

// `args` are the words after "auth". Returns the exit status; fatal errors
// end the process ("fatal: <message>", status 1).
int RunAuth(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// `text` without control characters (C0, DEL and C1), for printing what a
// server chose.
std::string StripControl(std::string_view text);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_AUTH_CMD_H_
