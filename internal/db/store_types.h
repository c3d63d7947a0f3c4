// Inputs and results of the session list, catalogue, search, pin and insight
// operations of Store, and the filter of the local index's prune search
// (DB::FindPruneCandidates). Plain values; copy freely.
//
// The JSON forms of these records are written by the code of their
// operations.
#ifndef TARNWICK_INTERNAL_DB_STORE_TYPES_H_
#define TARNWICK_INTERNAL_DB_STORE_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/records.h"

namespace tarnwick::db {

// ---- Session list ----

// Filter of ListSessions. A text applies when not empty, a bound when > 0.
struct SessionFilter {
  std::string project = {};
  std::string exclude_project = {};
  std::string machine = {};  // one name or several separated by commas
  std::string agent = {};    // likewise
  std::string date = {};     // YYYY-MM-DD
  std::string date_from = {};
  std::string date_to = {};
  std::string active_since = {};
  int64_t min_messages = 0;
  int64_t max_messages = 0;
  int64_t min_user_messages = 0;
  bool exclude_one_shot = false;
  bool exclude_automated = false;
  bool include_children = false;
  bool include_archived = false;
  std::string cursor = {};
  int64_t limit = 0;
};

struct SessionPage {
  std::vector<Session> sessions = {};
  std::string next_cursor = {};
  int64_t total = 0;
};

// The payload of a signed session-list cursor.
struct SessionCursor {
  std::string ended_at = {};
  std::string id = {};
  int64_t total = 0;
};

// Every failure to decode a cursor wraps this ("invalid cursor").
extern const base::Status kErrInvalidCursor;

// ---- Catalogue ----

struct ProjectInfo {
  std::string name = {};
  int64_t session_count = 0;
};

struct AgentInfo {
  std::string name = {};
  int64_t session_count = 0;
  int64_t message_count = 0;
  std::optional<std::string> last_seen = {};
};

struct Stats {
  int64_t session_count = 0;
  int64_t message_count = 0;
  int64_t project_count = 0;
  int64_t machine_count = 0;
  std::optional<std::string> earliest_session = {};
};

struct ProjectCwd {
  std::string project = {};
  std::string cwd = {};
};

struct ProjectFilePath {
  std::string project = {};
  std::string file_path = {};
};

// The change probe of one session (GetSessionVersion).
struct SessionVersion {
  int64_t message_count = 0;
  int64_t file_mtime = 0;
  bool found = false;
};

// ---- Search ----

struct SearchFilter {
  std::string query = {};
  std::string project = {};
  std::string sort = {};  // "recency" or relevance
  int64_t cursor = 0;
  int64_t limit = 0;
};

struct SearchResult {
  std::string session_id = {};
  std::string project = {};
  std::string agent = {};
  std::string name = {};
  int64_t ordinal = 0;
  std::string session_ended_at = {};
  std::string snippet = {};
  double rank = 0;
};

struct SearchPage {
  std::vector<SearchResult> results = {};
  int64_t next_cursor = 0;
  // How the query was read where it was not taken as typed (a lone
  // operator searched as a word, a query without a word searched for
  // nothing); empty otherwise.
  std::string notice = {};
};

struct ContentSearchFilter {
  std::string pattern = {};
  std::string mode = {};  // "substring", "regex" or empty
  std::vector<std::string> sources = {};
  std::string project = {};
  std::string exclude_project = {};
  std::string machine = {};
  std::string agent = {};
  std::string date = {};
  std::string date_from = {};
  std::string date_to = {};
  std::string active_since = {};
  bool include_children = false;
  bool include_automated = false;
  bool include_one_shot = false;
  int64_t limit = 0;
  int64_t cursor = 0;
};

struct ContentMatch {
  std::string session_id = {};
  std::string project = {};
  std::string agent = {};
  std::string location = {};
  std::string role = {};
  std::string tool_name = {};
  int64_t ordinal = 0;
  std::string timestamp = {};
  std::string snippet = {};
};

struct ContentSearchPage {
  std::vector<ContentMatch> matches = {};
  int64_t next_cursor = 0;
};

// ---- Pins ----

struct PinnedMessage {
  int64_t id = 0;
  std::string session_id = {};
  int64_t message_id = 0;
  int64_t ordinal = 0;
  std::optional<std::string> note = {};
  std::optional<std::string> content = {};
  std::optional<std::string> role = {};
  std::string created_at = {};
  std::optional<std::string> session_project = {};
  std::optional<std::string> session_agent = {};
  std::optional<std::string> session_display_name = {};
  std::optional<std::string> session_first_message = {};
};

// ---- Insights ----

struct Insight {
  int64_t id = 0;
  std::string type = {};
  std::string date_from = {};
  std::string date_to = {};
  std::optional<std::string> project = {};
  std::string agent = {};
  std::optional<std::string> model = {};
  std::optional<std::string> prompt = {};
  std::string content = {};
  std::string created_at = {};
};

struct InsightFilter {
  std::string type = {};
  std::string project = {};
  bool global_only = false;
};

// ---- Prune (the prune command's candidate search) ----

// Filter of FindPruneCandidates; a text applies when not empty.
struct PruneFilter {
  std::string project = {};                  // substring of the project
  std::optional<int64_t> max_messages = {};  // at most this many real user messages
  std::string before = {};                   // last activity earlier than this (as text)
  std::string first_message = {};            // prefix of the first message

  bool HasFilters() const {
    return !project.empty() || max_messages.has_value() || !before.empty() || !first_message.empty();
  }
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_STORE_TYPES_H_
