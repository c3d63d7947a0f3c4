// Agent transcripts: one JSON Lines file per agent chat session under
// $TARNWICK_HOME/agent/sessions (else ~/.tarnwick/agent/sessions), a header
// line first, then the user's and the agent's records, one pair per turn.
//
// Two writers append turns: the transcript append route (AppendFromRequest,
// turns without a run id) and the run archive hand-off of the serve runtime
// (AppendTurn with the run's id, delivered at least once and written at most
// once: a turn already held for that run is skipped). A turn without a run id
// is appended unless its assistant message id is one the transcript already
// holds in an assistant record (the same turn posted twice); without a
// message id it is always appended.
//
// Appends to one file are serialised in the process by a lock per path (a
// table that never shrinks); each turn is one write followed by an fsync.
// Thread-safe.
#ifndef TARNWICK_INTERNAL_AGENT_TRANSCRIPT_H_
#define TARNWICK_INTERNAL_AGENT_TRANSCRIPT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/timeutil/time.h"

namespace tarnwick::agent {

// Permanent refusals of AppendTurn, compared with Status::Is through any
// wrapping: a caller that retries can tell them from a passing failure.
extern const base::Status kErrInvalidSessionID;      // "invalid session ID"
extern const base::Status kErrSessionIDRequired;     // "session ID required"
extern const base::Status kErrUnexpectedRole;        // "expected user role, got ..." and the like
extern const base::Status kErrAssistantWithoutUser;  // "run ... archive contains assistant without user"

// True for the refusals above.
bool IsPermanentAppendError(const base::Status& st);

// An instant with the zone offset it was given in (seconds east of UTC).
struct Stamp {
  timeutil::Time time = {};
  int offset_seconds = 0;
  bool IsZero() const { return time.IsZero(); }
  static Stamp UTC(timeutil::Time t) { return Stamp{.time = t, .offset_seconds = 0}; }
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped; "Z" for
// a zero offset, "+hh:mm" otherwise. "" for the zero instant.
std::string FormatStamp(const Stamp& s);
// The inverse; nullopt when `text` is no RFC 3339 time.
std::optional<Stamp> ParseStamp(std::string_view text);

// One message line of a transcript. Empty optional fields are left out.
struct MessageRecord {
  std::string role = {};
  std::string content = {};
  Stamp timestamp = {};
  std::string run_id = {};
  std::string message_id = {};
  std::string model = {};
  std::vector<std::string> suggested_actions = {};
  std::string trajectory = {};    // raw JSON
  std::string generated_ui = {};  // raw JSON
};

// The JSON line of a record (no line feed).
base::Result<std::string> EncodeRecord(const MessageRecord& r);

// The transcript root ("resolve home dir: ..." without a home directory).
base::Result<std::string> SessionRoot();
// The root, then "<session id>.jsonl"; kErrInvalidSessionID unless the id is
// non-empty, neither "." nor "..", and only ASCII letters, digits, ".", "_"
// and "-".
base::Result<std::string> SessionPath(std::string_view session_id);

// Appends one turn (a user record, then an assistant record) to the session's
// transcript, with a header first when the file is new or empty. With a run
// id, both records carry it and a turn already held for the run is not
// written again (see the .cc for the cases). Without one, a turn whose
// assistant message id the transcript holds in an assistant record is not
// written again either; that is a success.
base::Status AppendTurn(std::string_view run_id, std::string_view session_id, std::string_view title,
                        MessageRecord user, MessageRecord assistant);

// Whether the transcript at `path` holds a user and an assistant record of
// `run_id`. Lines that do not decode are skipped.
struct TurnRoles {
  bool user = false;
  bool assistant = false;
};
base::Result<TurnRoles> RunTurnRoles(const std::string& path, std::string_view run_id);
// Whether the transcript at `path` holds an assistant record whose
// "messageId" is `message_id`. Lines that do not decode are skipped.
base::Result<bool> HoldsAssistantMessage(const std::string& path, std::string_view message_id);

// ---- the transcript append route ----

struct AppendRequest {
  std::string session_id = {};
  std::string title = {};
  std::string user_text = {};
  std::string assistant_text = {};
  std::string user_message_id = {};
  std::string assistant_message_id = {};
  std::string model = {};
  std::vector<std::string> suggested_actions = {};
  std::string trajectory = {};    // raw JSON as written; "" when absent
  std::string generated_ui = {};  // raw JSON as written; "" when absent
  Stamp user_timestamp = {};
  Stamp assistant_timestamp = {};
};

struct AppendResponse {
  bool ok = false;
  std::string path = {};
};
// {"ok":...,"path":...}
std::string AppendResponseJSON(const AppendResponse& r);

struct AppendHTTPError {
  int status = 0;
  std::string message = {};  // for the client
  base::Status cause = {};   // OK for validation failures
};

struct AppendOutcome {
  AppendRequest request = {};  // as far as it was decoded
  AppendResponse response = {};
  std::optional<AppendHTTPError> error = {};
};

// Reads one agent turn from a request (its method and body) and appends it
// to the transcript: 405 "method not allowed", 400 "bad request: <decoder
// message>", 400 "sessionId required", 400 "userText required", 500 "append
// failed" (cause kept). Once the body is checked, the outcome's request holds
// the times the records were written with (missing ones filled in with the
// append's clock reading, in UTC). A turn whose assistant message is already
// held succeeds without writing (see AppendTurn).
AppendOutcome AppendFromRequest(std::string_view method, std::string_view body);

}  // namespace tarnwick::agent

#endif  // TARNWICK_INTERNAL_AGENT_TRANSCRIPT_H_
