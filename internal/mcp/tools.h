// The six read-only tools of the MCP server over a db::Store: their names,
// descriptions and records (ToolSpecs) and the Toolset that runs a call.
//
// A Toolset is immutable after construction and may run any number of calls
// at once from any threads; each call keeps its own working data (the
// activity cache lives for one call). The store must outlive the Toolset.
#ifndef TARNWICK_INTERNAL_MCP_TOOLS_H_
#define TARNWICK_INTERNAL_MCP_TOOLS_H_

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/db/store.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/schema.h"

namespace tarnwick::mcp {

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  const Record* input;
  const Record* output;
};

// The tools in the order clients list them.
const std::vector<ToolSpec>& ToolSpecs();
// The tool of that name, or null.
const ToolSpec* FindTool(std::string_view name);

// A call's outcome: the output record as JSON text, or (is_error) the text
// of the tool error shown to the agent.
struct ToolResult {
  bool is_error = false;
  std::string text;
};

// How long a session counts as the caller's own conversation.
inline constexpr int64_t kActiveWindowNanos = int64_t{10} * 60 * 1000000000;

class Toolset {
 public:
  // `clock` empty: the system clock.
  Toolset(db::Store* store, Clock clock);

  // Checks `args` against the tool's input record (a mismatch is a tool
  // error saying why; the handler does not run), then runs the tool. Store
  // errors come back as tool errors with the store's message. `too_large`
  // (may be null): the numbers of `args` too large for a double, which the
  // check names by their text (schema.h).
  // REQUIRES: FindTool(name) != nullptr.
  ToolResult Call(const base::Context& ctx, std::string_view name, const nlohmann::json& args,
                  const NumberTexts* too_large = nullptr) const;

  // The shared pieces of the handlers (defined in tools.cc).
  timeutil::Time Now() const;
  db::Store* store() const { return store_; }

 private:
  db::Store* const store_;
  const Clock clock_;
};

// Whether `text` is an RFC 3339 time less than ten minutes before `now`
// (a future time counts; an empty or unreadable text does not).
bool IsActiveSince(std::string_view text, timeutil::Time now);

}  // namespace tarnwick::mcp

#endif  // TARNWICK_INTERNAL_MCP_TOOLS_H_
