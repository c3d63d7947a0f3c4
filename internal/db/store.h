// Store: the reads through which the HTTP server, the MCP server, insight
// prompt building and the local read-only tools reach the sessions, served
// by either of two implementations: DB (the local SQLite index) and the
// read-only PostgreSQL store of the shared team view. What only a local
// index has (trash, stars, pins, insights, source paths, working
// directories) is read through Local(), and every write goes through
// WritableLocal(): a caller that gets nullptr answers as the PostgreSQL
// store does (a read finds nothing, a write is refused with kErrReadOnly).
// Implementations are thread-safe: any number of threads may call any
// operation at once.
//
// The reports are not operations of a store: each is a function of its own,
// and the report table (internal/reports/report_table.h) asks the one that
// serves a store.
//
// Conventions: operations that take a Context honour it. Failures are
// errors wrapping their cause behind a lower-case context. A lookup of one
// row that finds nothing answers nullopt (or not found) without an error.
#ifndef TARNWICK_INTERNAL_DB_STORE_H_
#define TARNWICK_INTERNAL_DB_STORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/records.h"
#include "internal/db/store_types.h"

namespace tarnwick::db {

// The one error by which a read-only store refuses an operation ("not
// available in remote mode"); compare with Status::Is. DB never returns it.
extern const base::Status kErrReadOnly;

// True when `st` is DB::WriteSessionWithMessages' failure of the
// messages ("replacing messages: ..."), after the session row was written.
bool IsMessagesWriteFailure(const base::Status& st);

class DB;

class Store {
 public:
  virtual ~Store() = default;

  // ---- Handle, paging and capabilities ----
  // True when every write is refused with kErrReadOnly.
  virtual bool ReadOnly() const = 0;
  // The local index behind this store, for reading what only it holds;
  // nullptr for a store without one (the PostgreSQL store). The index lives
  // as long as the store.
  virtual const DB* Local() const = 0;
  virtual DB* Local() = 0;
  // The local index for a write (and for the task history, which only a
  // store that writes keeps); nullptr when the store is read-only or has
  // none, and the write is refused with kErrReadOnly.
  DB* WritableLocal() { return ReadOnly() ? nullptr : Local(); }
  virtual bool HasFTS() = 0;
  virtual void SetCursorSecret(std::string_view key) = 0;
  // total: 0 when not carried.
  virtual std::string EncodeCursor(std::string_view activity, std::string_view id, int64_t total) = 0;
  // Errors wrap kErrInvalidCursor.
  virtual base::Result<SessionCursor> DecodeCursor(std::string_view cursor) = 0;

  // ---- Sessions ----
  virtual base::Result<SessionPage> ListSessions(const base::Context& ctx, const SessionFilter& filter) = 0;
  virtual base::Result<std::optional<Session>> GetSession(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<std::optional<Session>> GetSessionFull(const base::Context& ctx,
                                                              std::string_view id) = 0;
  virtual base::Result<std::vector<Session>> GetChildSessions(const base::Context& ctx,
                                                              std::string_view parent_id) = 0;
  virtual SessionVersion GetSessionVersion(std::string_view id) = 0;

  // ---- Catalogue and totals ----
  virtual base::Result<std::vector<ProjectInfo>> GetProjects(const base::Context& ctx, bool exclude_one_shot,
                                                             bool exclude_automated) = 0;
  virtual base::Result<std::vector<AgentInfo>> GetAgents(const base::Context& ctx, bool exclude_one_shot,
                                                         bool exclude_automated) = 0;
  virtual base::Result<std::vector<std::string>> GetMachines(const base::Context& ctx, bool exclude_one_shot,
                                                             bool exclude_automated) = 0;
  virtual base::Result<Stats> GetStats(const base::Context& ctx, bool exclude_one_shot,
                                       bool exclude_automated) = 0;

  // ---- Messages ----
  // One page from ordinal `from` (inclusive), upwards or downwards; limit
  // outside 1..1000 means 100. Tool calls and their events are attached. An
  // empty result means "no messages" (the API writes it as null).
  virtual base::Result<std::vector<Message>> GetMessages(const base::Context& ctx,
                                                         std::string_view session_id, int64_t from,
                                                         int64_t limit, bool ascending) = 0;
  virtual base::Result<std::vector<Message>> GetAllMessages(const base::Context& ctx,
                                                            std::string_view session_id) = 0;
  virtual base::Result<std::vector<SessionToolCall>> GetSessionToolCalls(const base::Context& ctx,
                                                                         std::string_view session_id) = 0;

  // ---- Search ----
  virtual base::Result<SearchPage> Search(const base::Context& ctx, const SearchFilter& filter) = 0;
  virtual base::Result<std::vector<int64_t>> SearchSession(const base::Context& ctx,
                                                           std::string_view session_id,
                                                           std::string_view query) = 0;
  virtual base::Result<ContentSearchPage> SearchContent(const base::Context& ctx,
                                                        const ContentSearchFilter& filter) = 0;

};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_STORE_H_
