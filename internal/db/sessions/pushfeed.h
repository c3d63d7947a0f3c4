// The local side of the PostgreSQL push: the change fingerprints of one
// session, the queue of permanent deletions still to be sent, the sessions
// that changed inside a time window, and the push's key-value state. Free
// functions over an open index: reads on its reader pool, writes under its
// write token. Thread-safe, like DB.
#ifndef TARNWICK_INTERNAL_DB_SESSIONS_PUSHFEED_H_
#define TARNWICK_INTERNAL_DB_SESSIONS_PUSHFEED_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/records.h"

namespace tarnwick::db {

class DB;

// Change fingerprints of one session's messages and tool calls, read
// through the reader pool; the push compares them with its own copy.
base::Result<int64_t> MessageCount(DB& db, std::string_view session_id);
struct ContentFingerprint {
  int64_t sum = 0;
  int64_t max = 0;
  int64_t min = 0;
  bool operator==(const ContentFingerprint&) const = default;
};
base::Result<ContentFingerprint> MessageContentFingerprint(DB& db, std::string_view session_id);
base::Result<int64_t> ToolCallCount(DB& db, std::string_view session_id);
base::Result<std::string> SystemMessageFingerprint(DB& db, std::string_view session_id);
base::Result<int64_t> ToolCallContentFingerprint(DB& db, std::string_view session_id);
base::Result<std::string> MessageTokenFingerprint(DB& db, std::string_view session_id);

// Every change figure of one session at once: the figures above plus the
// number of result events and the sum of their content lengths. With
// `max_ordinal`, only messages up to that ordinal count, with their calls
// and events (the push compares them to tell an append from a change).
struct PushFigures {
  int64_t message_count = 0;
  int64_t max_ordinal = -1;  // -1 when no message counts
  ContentFingerprint content = {};
  std::string system_ordinals = {};
  int64_t tool_call_count = 0;
  int64_t result_length_sum = 0;
  int64_t event_count = 0;
  int64_t event_length_sum = 0;
  std::string token_fingerprint = {};
  bool operator==(const PushFigures&) const = default;
};
base::Result<PushFigures> SessionPushFigures(DB& db, std::string_view session_id,
                                             std::optional<int64_t> max_ordinal);

// One message's part of the token fingerprint, the same text on both
// sides of the push: "ordinal|len:model|len:usage|context|output|has
// context|has output;", and before the ";" "|len:message id|len:request
// id" when the message has either (so that a copy pushed without them
// differs, and the fingerprint of a message without them is unchanged).
struct TokenFields {
  int64_t ordinal = 0;
  std::string_view model, token_usage;
  int64_t context_tokens = 0, output_tokens = 0;
  bool has_context_tokens = false, has_output_tokens = false;
  std::string_view message_id, request_id;
};
void AppendTokenFingerprint(const TokenFields& m, std::string* out);

// The ids of sessions deleted for good that the push has not yet removed
// from PostgreSQL, and their removal from that queue once sent.
base::Result<std::vector<std::string>> PendingPGDeletions(DB& db);
base::Status ClearPGDeletions(DB& db, const std::vector<std::string>& session_ids);

// Sessions changed after `since` and not after `until` (RFC 3339; empty
// means unbounded), by created_at; trashed sessions included.
base::Result<std::vector<Session>> ListSessionsModifiedBetween(
    DB& db, const base::Context& ctx, std::string_view since, std::string_view until,
    const std::vector<std::string>& projects, const std::vector<std::string>& excluded_projects);

// Key-value state of the PostgreSQL push; a key never set reads "".
base::Result<std::string> GetSyncState(DB& db, std::string_view key);
base::Status SetSyncState(DB& db, std::string_view key, std::string_view value);

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_SESSIONS_PUSHFEED_H_
