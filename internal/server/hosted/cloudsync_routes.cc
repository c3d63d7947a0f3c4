/*
 * Answers the cloud sync requests: status, switching on and off, recent entries, retrying
 * failures, and the explanation with its dismissal. Each handler takes its own shared_ptr to the
 * engine and answers 501 when there is none; those that change something then refuse a read-only
 * store with 409. Settings live in the server's configuration, read and written under the server's
 * lock, while progress and entries come from the engine and its manifest. Details of an internal
 * failure go to the log, and the client sees only "internal error".
 */
#include "internal/server/hosted/cloudsync_routes.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <mutex>

#include "internal/base/log.h"
#include "internal/cloudsync/engine.h"
#include "internal/config/auth.h"
#include "internal/config/config.h"
#include "internal/db/store.h"
#include "internal/server/http/http.h"
#include "internal/server/http/respond.h"
#include "internal/server/server.h"

namespace tarnwick::server {

namespace {

constexpr std::string_view kNotConfigured = "cloudsync not configured";
constexpr std::string_view kReadOnly = "cloudsync cannot be toggled in read-only mode";

void writeSnapshot(ResponseWriter& w, int status, const cloudsync::Snapshot& snap) {
  WriteJSONBytes(w, status, cloudsync::SnapshotJSON(snap));
}

// Shared by the enable and disable routes. Only enabling needs a login, with both an access token
// and an organisation; disabling works without one, so a user who has logged out can still switch
// sync off.
void setCloudSyncEnabled(Server& s, ResponseWriter& w, bool enabled) {
  std::shared_ptr<cloudsync::Engine> engine = s.cloud_sync();
  if (engine == nullptr) return WriteError(w, 501, kNotConfigured);
  if (s.store()->ReadOnly()) return WriteError(w, 409, kReadOnly);
  if (enabled) {
    const config::AuthCredentials creds = config::SnapshotAuth(s.account());
    if (creds.access_token.empty() || creds.org_id.empty()) {
      return WriteError(w, 412, "cloudsync requires an active account login");
    }
  }
  base::Status saved;
  {
    std::unique_lock lock(s.mu());
    config::Config& cfg = s.config_locked();
    // Starts from the current settings, so only `enabled` changes. Reading and saving in one
    // holding of the lock keeps a concurrent dismissal from being overwritten by an older copy.
    config::CloudSyncSettings settings = cfg.cloud_sync;
    settings.enabled = enabled;
    saved = cfg.SaveCloudSyncSettings(settings);
  }
  // The engine is touched only after a successful save, so a failed one leaves it running, or
  // stopped, as before.
  if (!saved.ok()) {
    base::Logf("save cloudsync settings: {}", saved.message());
    return WriteError(w, 500, "internal error");
  }
  if (!enabled) engine->CancelCurrent();
  engine->SetEnabled(enabled);
  writeSnapshot(w, 200, engine->status().Snap());
}

}  // namespace

void handleCloudSyncStatus(Server& s, ResponseWriter& w, const Request&) {
  std::shared_ptr<cloudsync::Engine> engine = s.cloud_sync();
  if (engine == nullptr) return WriteError(w, 501, kNotConfigured);
  writeSnapshot(w, 200, engine->status().Snap());
}

void handleCloudSyncEnable(Server& s, ResponseWriter& w, const Request&) { setCloudSyncEnabled(s, w, true); }
void handleCloudSyncDisable(Server& s, ResponseWriter& w, const Request&) {
  setCloudSyncEnabled(s, w, false);
}

void handleCloudSyncLog(Server& s, ResponseWriter& w, const Request& r) {
  std::shared_ptr<cloudsync::Engine> engine = s.cloud_sync();
  if (engine == nullptr) return WriteError(w, 501, kNotConfigured);
  // A missing or empty `limit` means 50. "20" gives 20 and "2000" is lowered to 500, while "0",
  // "-3", "12x" and a number too large for 64 bits are answered with 400.
  int limit = 50;
  const std::vector<std::string> values = r.QueryValues("limit");
  if (!values.empty() && !values.front().empty()) {
    const std::string& text = values.front();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n <= 0)
      return WriteError(w, 400, "invalid limit");
    // The cap is applied in 64 bits before the cast, so 5000000000 becomes 500 instead of being
    // cut to an unrelated int.
    limit = static_cast<int>(std::min<int64_t>(n, 500));
  }
  base::Result<std::vector<cloudsync::Entry>> rows = engine->manifest().Recent(r.context(), limit);
  if (!rows.ok()) {
    // A request that ended by itself is not logged as a failure of the manifest.
    if (HandleContextError(w, rows.status())) return;
    base::Logf("cloudsync recent: {}", rows.status().message());
    return WriteError(w, 500, "internal error");
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Key("entries").BeginArray();
    for (const cloudsync::Entry& e : *rows) {
      j.BeginObject();
      j.KV("file_path", e.file_path);
      // Empty and zero fields are left out, so a reader must take a missing `size` or `rule_line`
      // as 0. `file_path` and `status` are always written.
      if (!e.agent_type.empty()) j.KV("agent_type", e.agent_type);
      if (!e.session_id.empty()) j.KV("session_id", e.session_id);
      j.KV("status", e.status);
      if (!e.rule.empty()) j.KV("rule", e.rule);
      if (e.rule_line != 0) j.KV("rule_line", e.rule_line);
      if (!e.error.empty()) j.KV("error", e.error);
      if (!e.etag.empty()) j.KV("etag", e.etag);
      if (!e.updated_at.IsZero()) j.KV("updated_at", timeutil::Format(e.updated_at));
      if (e.size != 0) j.KV("size", e.size);
      j.EndObject();
    }
    j.EndArray();
    j.EndObject();
  });
}

void handleCloudSyncRetryFailed(Server& s, ResponseWriter& w, const Request& r) {
  std::shared_ptr<cloudsync::Engine> engine = s.cloud_sync();
  if (engine == nullptr) return WriteError(w, 501, kNotConfigured);
  if (s.store()->ReadOnly()) return WriteError(w, 409, kReadOnly);
  base::Result<int64_t> n = engine->manifest().RetryFailed(r.context());
  if (!n.ok()) {
    if (HandleContextError(w, n.status())) return;
    base::Logf("cloudsync retry-failed: {}", n.status().message());
    return WriteError(w, 500, "internal error");
  }
  // The engine is woken only when some entry was set to be retried; with none the call still
  // succeeds and reports "retried": 0.
  if (*n > 0) engine->Trigger();
  // Comes before the snapshot is taken, so that the counts in the answer reflect the retry.
  engine->RefreshCounts(r.context());
  const std::string snapshot = cloudsync::SnapshotJSON(engine->status().Snap());
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.KV("retried", *n);
    // The snapshot is already JSON text, so it goes in as it is; writing it as a string would
    // quote it.
    j.Key("snapshot").Raw(snapshot);
    j.EndObject();
  });
}

void handleCloudSyncExplain(Server& s, ResponseWriter& w, const Request&) {
  std::shared_ptr<cloudsync::Engine> engine = s.cloud_sync();
  if (engine == nullptr) return WriteError(w, 501, kNotConfigured);
  const std::string org_id = config::SnapshotAuth(s.account()).org_id;
  bool show = false;
  std::map<std::string, std::vector<std::string>> dirs;
  {
    // What the answer needs is copied out under the shared lock, so the lock is not held while the
    // response is written. The explanation is shown as long as no dismissal time is stored.
    std::shared_lock lock(s.mu());
    const config::Config& cfg = s.config_locked();
    show = cfg.cloud_sync.explained_at.empty();
    for (const auto& [agent, list] : cfg.agent_dirs) dirs[agent] = list;
  }
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.KV("show", show);
    j.KV("org_id", org_id);
    j.Key("agent_dirs").BeginObject();
    for (const auto& [agent, list] : dirs) {
      j.Key(agent).BeginArray();
      for (const std::string& d : list) j.String(d);
      j.EndArray();
    }
    j.EndObject();
    j.EndObject();
  });
}

void handleCloudSyncExplainDismiss(Server& s, ResponseWriter& w, const Request&) {
  std::shared_ptr<cloudsync::Engine> engine = s.cloud_sync();
  if (engine == nullptr) return WriteError(w, 501, kNotConfigured);
  if (s.store()->ReadOnly()) return WriteError(w, 409, kReadOnly);
  base::Status saved;
  {
    std::unique_lock lock(s.mu());
    config::Config& cfg = s.config_locked();
    config::CloudSyncSettings settings = cfg.cloud_sync;
    // The first dismissal's time is kept: a repeated call saves the same settings again and also
    // answers 204.
    if (settings.explained_at.empty()) {
      const std::time_t now = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&now, &tm);
      // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 give "2026-01". The time is UTC,
      // as the closing Z says.
      settings.explained_at = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900,
                                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    saved = cfg.SaveCloudSyncSettings(settings);
  }
  if (!saved.ok()) {
    base::Logf("cloudsync explain dismiss: {}", saved.message());
    return WriteError(w, 500, "internal error");
  }
  w.WriteHeader(204);
}

}  // namespace tarnwick::server
