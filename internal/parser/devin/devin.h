// Devin sessions: Devin's command-line agent keeps its sessions in
// "sessions.db" (table sessions, and the conversation as JSON chat messages
// in message_nodes), with one transcripts/<id>.json file per session beside
// it that is watched only as a change signal. The database is opened
// read-only (sqlite_dsn.h) and closed before every function returns; nothing
// is kept between calls, so any number of threads may call them at once.
#ifndef TARNWICK_INTERNAL_PARSER_DEVIN_DEVIN_H_
#define TARNWICK_INTERNAL_PARSER_DEVIN_DEVIN_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/parser/model.h"
#include "internal/parser/provider.h"
#include "internal/timeutil/time.h"

namespace tarnwick::parser {

inline constexpr std::string_view kDevinDBName = "sessions.db";

// One listed (visible) session.
struct DevinSessionMeta {
  std::string session_id;    // the raw id
  std::string virtual_path;  // <db path>#<raw id>
  std::string title;
  std::string cwd;
  std::string model;
  timeutil::Time created_at;
  timeutil::Time last_activity;  // zero when last_activity_at is NULL
  timeutil::Time updated_at;     // last_activity_at, else created_at
  int64_t file_mtime = 0;        // updated_at in Unix ns; 0 when none
};

// The existing sessions.db files of one configured directory, at most two,
// in order: for a root ending in "cli" root/sessions.db and its parent's,
// for any other root root/cli/sessions.db and root/sessions.db.
std::vector<std::string> devinDBPathCandidates(const std::string& root);

// The session's stored epoch number as an instant: 0 or less is no time, up
// to 1,000,000,000,000 seconds, above that milliseconds.
timeutil::Time devinUnixTime(int64_t value);

// The visible sessions (hidden is not 1) of one database, most recently
// active first. A database file that does not exist gives an empty list. A
// row without an id is passed over (one log line counts them).
// Errors: "opening devin db %s: %w", "listing devin sessions: %w".
base::Result<std::vector<DevinSessionMeta>> ListDevinSessionMeta(const std::string& db_path);

// The listing's entry for one session, read as one row with the listing's
// filter; nullopt when it is not listed (also when hidden).
base::Result<std::optional<DevinSessionMeta>> lookupDevinSessionMeta(const std::string& db_path,
                                                                     const std::string& session_id);

// One session by its raw id, hidden or not; nullopt when the id is not in
// the database or nothing in it is worth keeping. Errors: "devin db not
// found: %s", "opening devin db %s: %w", "loading devin session %s: %w",
// "loading message nodes for %s: %w".
base::Result<std::optional<ParseResult>> ParseDevinSession(const std::string& db_path,
                                                           const std::string& session_id,
                                                           const std::string& machine);

// SHA-256 (lower-case hex) of the listed facts a change of the session
// shows in: id, title, working directory, model, then the creation,
// last-activity and update instants in Unix ns, NUL between them.
std::string devinMetaHash(const DevinSessionMeta& meta);

// The provider of agent "devin".
std::unique_ptr<ProviderFactory> newDevinReaderFactory(const AgentDef& def);

}  // namespace tarnwick::parser

#endif  // TARNWICK_INTERNAL_PARSER_DEVIN_DEVIN_H_
