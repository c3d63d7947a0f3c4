/*
 * Turns the configuration and the stored credentials into a cloudsync::EngineConfig and hands it
 * to cloudsync::Engine::New, whose result goes back unchanged. Token requests and invalidations
 * from the engine pass through ServerTokens to the server's own provider. Most settings are read
 * once here, while the identity callback takes a new credential snapshot at each call.
 */
#include "cmd/tarnwick/cloud_sync.h"

#include "internal/config/auth.h"
#include "internal/config/config.h"
#include "internal/server/hosted/hosted.h"

namespace tarnwick::cmd {

namespace {

// The server's token provider, as cloud sync's client asks for tokens.
class ServerTokens final : public cloudsync::TokenProvider {
 public:
  explicit ServerTokens(std::shared_ptr<server::AuthTokenProvider> p) : p_(std::move(p)) {}
  base::Result<std::string> Token(const base::Context& ctx) override { return p_->Token(ctx); }
  bool CanInvalidate() const override { return true; }
  void Invalidate(const base::Context& ctx) override { p_->Invalidate(ctx); }

 private:
  std::shared_ptr<server::AuthTokenProvider> p_;
};

}  // namespace

base::Result<std::unique_ptr<cloudsync::Engine>> newCloudSyncEngine(
    db::DB* db, const config::Config& cfg, std::shared_ptr<config::Config> account,
    std::shared_ptr<server::AuthTokenProvider> tokens) {
  // ServerTokens calls through its pointer unchecked, so a null provider has to be refused before
  // the adapter is built.
  if (tokens == nullptr) return base::Status::Error("cloudsync: tokens required");
  cloudsync::EngineConfig ec;
  const config::AuthCredentials creds = config::SnapshotAuth(*account);
  ec.org_id = creds.org_id;
  ec.user_id = creds.user_id;
  // The captured shared_ptr keeps the account configuration alive as long as the callback, and one
  // snapshot supplies all three fields.
  ec.identity = [account] {
    const config::AuthCredentials now = config::SnapshotAuth(*account);
    return cloudsync::Identity{!now.access_token.empty(), now.org_id, now.user_id};
  };
  ec.agent_dirs = cloudsync::AgentDirs(cfg.agent_dirs.begin(), cfg.agent_dirs.end());
  ec.tokens = std::make_shared<ServerTokens>(std::move(tokens));
  ec.corvane_url = cfg.corvane_url.empty() ? std::string(config::kDefaultCorvaneURL) : cfg.corvane_url;
  // Zero or a negative setting becomes 30 seconds; 5 stays 5.
  ec.scan_interval =
      std::chrono::seconds(cfg.cloud_sync.scan_interval_secs > 0 ? cfg.cloud_sync.scan_interval_secs : 30);
  ec.upload_workers = static_cast<int>(cfg.cloud_sync.upload_workers);
  ec.enabled = cfg.cloud_sync.enabled;
  return cloudsync::Engine::New(db, std::move(ec));
}

}  // namespace tarnwick::cmd
