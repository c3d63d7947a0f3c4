// The read-only Store over the shared schema: what `pg serve` and the MCP
// server with --pg hand to their callers in place of the local index.
//
// It is read-only and has no local index (Local() is nullptr): its callers
// refuse the writes with db::kErrReadOnly and find nothing of what exists
// only in a local index (stars, pins, insights, tasks, trash, file paths,
// working directories); GetSessionVersion is the change probe of the
// session watch. Sessions, messages and search are read from PostgreSQL
// (sessions.cc, messages.cc, content_search.cc); the reports are functions
// over its pool (reports.h) that the report table pairs with the local
// ones. A session in its machine's trash is unknown to every read.
//
// Keeps no copy of any data; its pool and the cursor key are its only
// state. Thread-safe.
#ifndef TARNWICK_INTERNAL_POSTGRES_STORE_H_
#define TARNWICK_INTERNAL_POSTGRES_STORE_H_

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/db/store.h"
#include "internal/postgres/pool.h"

namespace tarnwick::postgres {

class Store final : public db::Store {
 public:
  // Opens the pool (Open's checks and ping) and draws a random 32-byte
  // cursor key for this process. Neither creates nor checks the schema.
  static base::Result<std::unique_ptr<Store>> New(std::string_view url, std::string_view schema,
                                                  bool allow_insecure);
  ~Store() override;

  Pool& DB() { return *pg_; }
  base::Status Close();

  // The version of a session's row: a 31-multiplier hash over the text of
  // COALESCE(updated_at, created_at); not found for unknown, trashed or
  // unreadable rows.
  db::SessionVersion GetSessionVersion(std::string_view id) override;

  bool ReadOnly() const override { return true; }
  const db::DB* Local() const override { return nullptr; }
  db::DB* Local() override { return nullptr; }
  bool HasFTS() override { return true; }
  void SetCursorSecret(std::string_view key) override;
  std::string CursorSecret() const;
  std::string EncodeCursor(std::string_view activity, std::string_view id, int64_t total) override;
  base::Result<db::SessionCursor> DecodeCursor(std::string_view cursor) override;

  // ---- Reads over PostgreSQL ----
  base::Result<db::SessionPage> ListSessions(const base::Context& ctx,
                                             const db::SessionFilter& filter) override;
  base::Result<std::optional<db::Session>> GetSession(const base::Context& ctx, std::string_view id) override;
  base::Result<std::optional<db::Session>> GetSessionFull(const base::Context& ctx,
                                                          std::string_view id) override;
  base::Result<std::vector<db::Session>> GetChildSessions(const base::Context& ctx,
                                                          std::string_view parent_id) override;
  base::Result<std::vector<db::ProjectInfo>> GetProjects(const base::Context& ctx, bool exclude_one_shot,
                                                         bool exclude_automated) override;
  base::Result<std::vector<db::AgentInfo>> GetAgents(const base::Context& ctx, bool exclude_one_shot,
                                                     bool exclude_automated) override;
  base::Result<std::vector<std::string>> GetMachines(const base::Context& ctx, bool exclude_one_shot,
                                                     bool exclude_automated) override;
  base::Result<db::Stats> GetStats(const base::Context& ctx, bool exclude_one_shot,
                                   bool exclude_automated) override;
  base::Result<std::vector<db::Message>> GetMessages(const base::Context& ctx, std::string_view session_id,
                                                     int64_t from, int64_t limit, bool ascending) override;
  base::Result<std::vector<db::Message>> GetAllMessages(const base::Context& ctx,
                                                        std::string_view session_id) override;
  base::Result<std::vector<db::SessionToolCall>> GetSessionToolCalls(const base::Context& ctx,
                                                                     std::string_view session_id) override;
  base::Result<db::SearchPage> Search(const base::Context& ctx, const db::SearchFilter& filter) override;
  base::Result<std::vector<int64_t>> SearchSession(const base::Context& ctx, std::string_view session_id,
                                                   std::string_view query) override;
  base::Result<db::ContentSearchPage> SearchContent(const base::Context& ctx,
                                                    const db::ContentSearchFilter& filter) override;

 private:
  Store() = default;

  std::shared_ptr<Pool> pg_;
  mutable std::shared_mutex cursor_mu_;
  std::string cursor_secret_;  // guarded by cursor_mu_
};

// The version hash of a time text: v = v * 31 + code point, wrapping.
int64_t VersionHash(std::string_view text);

}  // namespace tarnwick::postgres

#endif  // TARNWICK_INTERNAL_POSTGRES_STORE_H_
