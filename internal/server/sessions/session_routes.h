// The session routes of the API: browsing (list, detail, children, find in a
// session, messages, tool calls, timing, usage, activity), full-text search,
// rename and trash, pins and stars, the watch stream, the sync triggers and
// index lists, and the upload of a session file.
//
// Each handler is a free function over the server that registers it; it
// reads the index through Server::store() and the sync engine through
// Server::sync_service(). Handlers keep no state of their own and may run on
// any number of request threads at once.
#ifndef TARNWICK_INTERNAL_SERVER_SESSIONS_SESSION_ROUTES_H_
#define TARNWICK_INTERNAL_SERVER_SESSIONS_SESSION_ROUTES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_writer.h"
#include "internal/base/status.h"
#include "internal/server/http/http.h"
#include "internal/server/http/params.h"

namespace tarnwick::server {

class Server;

// The sync engine as the session routes use it. The serve command installs
// an adapter over the real engine with Server::SetSyncService; without one
// (read-only mode) the sync routes answer 501 and the watch stream only
// polls the index. Implementations are thread-safe.
class SyncService {
 public:
  // Receives each progress report, as the engine's JSON form, on the
  // syncing thread.
  using ProgressFunc = std::function<void(const base::JsonWriter& progress)>;

  virtual ~SyncService() = default;
  // One incremental sync of every source; returns the outcome as the
  // engine's JSON form. `progress` may be empty.
  virtual base::JsonWriter SyncAll(const base::Context& ctx, const ProgressFunc& progress) = 0;
  // A rebuild of the whole index; as SyncAll.
  virtual base::JsonWriter ResyncAll(const base::Context& ctx, const ProgressFunc& progress) = 0;
  // Re-parses one session's source and rewrites it in the index.
  virtual base::Status SyncSingleSession(const std::string& session_id) = 0;
  // The source file of a session, "" when unknown.
  virtual std::string FindSourceFile(const std::string& session_id) = 0;
  // Unix nanoseconds of the last completed sync, 0 before the first.
  virtual int64_t LastSyncUnixNanos() = 0;
  // The outcome of the last sync in the engine's JSON form (zero counts
  // before the first).
  virtual base::JsonWriter LastSyncStats() = 0;
  // Replaces the directories later syncs read, per agent type.
  virtual void SetAgentDirs(const std::map<std::string, std::vector<std::string>>& dirs) = 0;
};

// Chat-export imports and the images they copy (api_import.cc).
void handleImportClaudeAI(Server& s, ResponseWriter& w, const Request& r);
void handleImportChatGPT(Server& s, ResponseWriter& w, const Request& r);
void handleGetAsset(Server& s, ResponseWriter& w, const Request& r);

// Clears the caches that are built from the index (governance analytics,
// context files) after a change to the sessions.
void ClearIndexCaches(Server& s);

// True when `name` is not empty, holds neither "/" nor "\" and does not
// begin with ".".
bool isSafeName(std::string_view name);

// Whether the store holds the session named by the path value "id" (one in
// the trash counts). When it does not, answers as the session's own route
// does, 404 "session not found", and returns false; a failed lookup is
// answered as the read routes answer one (no answer for a client gone, 504,
// else 500 with its text), false too. The routes about one session whose
// answer would be empty ask it, so that an unknown id is never answered 200.
bool SessionKnown(Server& s, ResponseWriter& w, const Request& r);

// statMtime: the file's modification time in Unix nanoseconds, 0 when it
// cannot be examined.
int64_t statMtime(const std::string& path);

// ---- Handlers ----
void handleListSessions(Server& s, ResponseWriter& w, const Request& r);
// Answers a first page of the session list from the replies kept for the
// index version now (list_cache.h), as handleListSessions would; false,
// with nothing written, when none is kept for the request (a cursor, a
// parameter handleListSessions refuses, a filter not asked for since the
// index last changed).
bool serveKeptSessionPage(Server& s, ResponseWriter& w, const Request& r);
void handleGetSession(Server& s, ResponseWriter& w, const Request& r);
void handleGetChildSessions(Server& s, ResponseWriter& w, const Request& r);
void handleSearchSession(Server& s, ResponseWriter& w, const Request& r);

void handleGetMessages(Server& s, ResponseWriter& w, const Request& r);
void handleGetToolCalls(Server& s, ResponseWriter& w, const Request& r);
void handleGetSessionUsage(Server& s, ResponseWriter& w, const Request& r);
void handleGetTiming(Server& s, ResponseWriter& w, const Request& r);
void handleGetSessionActivity(Server& s, ResponseWriter& w, const Request& r);

void handleSearch(Server& s, ResponseWriter& w, const Request& r);

void handleRenameSession(Server& s, ResponseWriter& w, const Request& r);
void handleDeleteSession(Server& s, ResponseWriter& w, const Request& r);
void handleRestoreSession(Server& s, ResponseWriter& w, const Request& r);
void handlePermanentDeleteSession(Server& s, ResponseWriter& w, const Request& r);
void handleListTrash(Server& s, ResponseWriter& w, const Request& r);
void handleEmptyTrash(Server& s, ResponseWriter& w, const Request& r);

void handlePinMessage(Server& s, ResponseWriter& w, const Request& r);
void handleUnpinMessage(Server& s, ResponseWriter& w, const Request& r);
void handleListPins(Server& s, ResponseWriter& w, const Request& r);
void handleListSessionPins(Server& s, ResponseWriter& w, const Request& r);
void handleStarSession(Server& s, ResponseWriter& w, const Request& r);
void handleUnstarSession(Server& s, ResponseWriter& w, const Request& r);
void handleListStarred(Server& s, ResponseWriter& w, const Request& r);
void handleBulkStar(Server& s, ResponseWriter& w, const Request& r);

void handleWatchSession(Server& s, ResponseWriter& w, const Request& r);

void handleTriggerSync(Server& s, ResponseWriter& w, const Request& r);
void handleTriggerResync(Server& s, ResponseWriter& w, const Request& r);
void handleSyncStatus(Server& s, ResponseWriter& w, const Request& r);
void handleGetStats(Server& s, ResponseWriter& w, const Request& r);
void handleListProjects(Server& s, ResponseWriter& w, const Request& r);
void handleListMachines(Server& s, ResponseWriter& w, const Request& r);
void handleListAgents(Server& s, ResponseWriter& w, const Request& r);

void handleUploadSession(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_SESSIONS_SESSION_ROUTES_H_
