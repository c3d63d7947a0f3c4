// The insight prompt: a skill's instruction, the date range, an optional
// project and request of the user, and short metadata blocks of up to 50
// sessions of the range, as one text for an agent's standard input.
#ifndef TARNWICK_INTERNAL_INSIGHTS_PROMPT_H_
#define TARNWICK_INTERNAL_INSIGHTS_PROMPT_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/status.h"

namespace tarnwick::db {
class Store;
}  // namespace tarnwick::db

namespace tarnwick::insights {

// The dates are YYYY-MM-DD texts the caller has checked. Makes one
// ListSessions call (limit 51, so that it learns whether there are more
// than 50); its failure gives "querying sessions: %w" and no text.
base::Result<std::string> BuildPrompt(const base::Context& ctx, db::Store& store,
                                      std::string_view instruction, std::string_view date_from,
                                      std::string_view date_to, std::string_view project,
                                      std::string_view user_request);

// A session's length from its optional RFC 3339 start and end: "%ds",
// "%dm", "%dh" or "%dh%dm", truncated; empty when either is absent or
// unreadable, or the end comes before the start.
std::string SessionDuration(const std::optional<std::string>& started_at,
                            const std::optional<std::string>& ended_at);

}  // namespace tarnwick::insights

#endif  // TARNWICK_INTERNAL_INSIGHTS_PROMPT_H_
