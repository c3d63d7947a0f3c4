// Warp sessions: the terminal keeps its AI agent's conversations in
// "warp.sqlite" in its data directory. Of a conversation only the user's
// queries (table ai_queries) and the usage counters of agent_conversations
// are read, never an answer: one user message per query, then one synthetic
// assistant message per counted tool use, so that tool analytics see Warp's
// tools. The database is opened read-only (sqlite_dsn.h) and closed before
// every function returns; nothing is kept between calls, so any number of
// threads may call them at once.
#ifndef TARNWICK_INTERNAL_PARSER_WARP_WARP_H_
#define TARNWICK_INTERNAL_PARSER_WARP_WARP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/model.h"
#include "internal/parser/provider.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

inline constexpr std::string_view kWarpDBName = "warp.sqlite";

// The counted tools in the order of their synthetic messages; the usage key
// of each is the name followed by "_stats".
inline constexpr std::array<std::string_view, 13> kWarpCountedTools = {
    "run_command",
    "read_files",
    "search_codebase",
    "grep",
    "file_glob",
    "apply_file_diff",
    "write_to_long_running_shell_command",
    "read_mcp_resource",
    "call_mcp_tool",
    "suggest_plan",
    "suggest_create_plan",
    "read_shell_command_output",
    "use_computer",
};

// A damaged record can claim any count; more synthetic messages than this
// per tool are not made (the clamp is logged).
inline constexpr int64_t kWarpMaxToolCount = 10000;

// One listed conversation.
struct WarpSessionMeta {
  std::string session_id;    // the raw conversation_id
  std::string virtual_path;  // <db path>#<conversation id>
  int64_t file_mtime = 0;    // last_modified_at in Unix ns; 0 when it is no time
};

// dir/warp.sqlite when that path exists (any kind of entry), else "".
std::string FindWarpDBPath(const std::string& dir);

// Every conversation of the database. A database file that does not exist
// gives an empty list. A row without an id is passed over and a NULL
// last_modified_at reads as no time (one log line counts them), so one
// damaged row never hides the other conversations.
// Errors: "opening warp db %s: %w", "listing warp conversations: %w".
base::Result<std::vector<WarpSessionMeta>> ListWarpSessionMeta(const std::string& db_path);

// One conversation (`conversation_id` without "warp:") with its messages;
// nullopt when it has no exchange with query text. Errors: "warp db not
// found: %s", "opening warp db %s: %w", "loading warp conversation %s: %w"
// (a conversation that is not in the database wraps ErrNoRows()),
// "loading exchanges for %s: %w".
base::Result<std::optional<ParseResult>> ParseWarpSession(const std::string& db_path,
                                                          const std::string& conversation_id,
                                                          const std::string& machine);

// The token total and the 13 tool counts (table order) of a
// conversation_data text; all 0 when it is empty, "{}" or does not decode.
struct WarpConversationMeta {
  int64_t token_total = 0;
  std::array<int64_t, 13> counts{};
};
WarpConversationMeta parseWarpConversationMeta(std::string_view data);

// The trimmed Query.text of the first element of an exchange's input array;
// "" when there is none.
std::string extractWarpQueryText(std::string_view input);

// Warp's time texts: "YYYY-MM-DD HH:MM:SS" with or without a fraction (UTC),
// then RFC 3339 with a zone. The zero instant when none fits.
timeutil::Time parseWarpTimestamp(std::string_view text);

// The spec of the SQLite-backed provider for agent "warp".
sqliteDBProviderSpec warpProviderSpec();

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_WARP_WARP_H_
