// Pieces shared by the reads of the remote store: the numbered-placeholder
// builder, the time columns read as instants, the session projection and
// its reader, and the session filter as a parameterised condition.
// Stateless apart from each PGArgs, which belongs to one statement.
#ifndef TARNWICK_INTERNAL_POSTGRES_STORE_INTERNAL_H_
#define TARNWICK_INTERNAL_POSTGRES_STORE_INTERNAL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/records.h"
#include "internal/db/store_types.h"
#include "internal/postgres/pool.h"

namespace tarnwick::postgres {

// The placeholders of one statement: Add appends a value and returns its
// "$n". A text that uses one placeholder twice refers to one argument.
class PGArgs {
 public:
  std::string Add(Param p) {
    args_.push_back(std::move(p));
    return "$" + std::to_string(args_.size());
  }
  std::string Add(std::string_view text) { return Add(Param::Text(text)); }
  std::string AddInt(int64_t v) { return Add(Param::Int(v)); }
  const std::vector<Param>& args() const { return args_; }

 private:
  std::vector<Param> args_;
};

// A timestamptz expression selected as whole microseconds since the epoch
// (NULL stays NULL), which TimeText turns back into the store's time text.
std::string TimeCol(std::string_view expr);
// The time text of a column selected with TimeCol: nullopt for NULL.
std::optional<std::string> TimeText(const Rows& rows, int row, int col);
// The same, "" for NULL.
std::string TimeTextOrEmpty(const Rows& rows, int row, int col);

// The 20 session columns every session read selects, in ScanSession's order.
const std::string& SessionProjection();
// Reads the projection starting at column `first`.
db::Session ScanSession(const Rows& rows, int row, int first = 0);
std::vector<db::Session> ScanSessions(const Rows& rows);
// The session `id` when it is not in its machine's trash (Store::GetSession,
// with its tool-call count); nullopt when unknown.
base::Result<std::optional<db::Session>> ReadLiveSession(Pool& pg, const base::Context& ctx,
                                                         std::string_view id);

// The session ($1) exists and is not in its machine's trash.
inline constexpr std::string_view kLiveSession =
    "EXISTS (SELECT 1 FROM sessions s WHERE s.id = $1 AND s.deleted_at IS NULL)";

// A session's sort instant in the list: end, else start, else creation;
// rows without any time sort as the earliest instant.
inline constexpr std::string_view kPGActivityExpr = "COALESCE(ended_at, started_at, created_at, '-infinity')";

// The WHERE text (without WHERE) of a session filter; its values go into
// `args`.
std::string BuildPGSessionFilter(PGArgs& args, const db::SessionFilter& f);

// The base condition of the catalogue reads (root sessions with messages,
// not deleted) with the one-shot/automated condition appended.
std::string RootSessionConditions(bool exclude_one_shot, bool exclude_automated);

// "$a,$b,..." for the values, added in order.
std::string AddList(PGArgs& args, const std::vector<Param>& values);

// The messages of a session pass this filter when they count as written by a
// person or the agent: not flagged as system, not a user message opening
// with a system prefix.
std::string CountedMessageCondition(std::string_view alias);

}  // namespace tarnwick::postgres

#endif  // TARNWICK_INTERNAL_POSTGRES_STORE_INTERNAL_H_
