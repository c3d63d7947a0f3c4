// Cloud sync as serve builds it: over the index, the configuration's
// agent directories and cloud sync settings, the account's stored
// credentials (read again at every pass) and the server's token provider.
#ifndef TARNWICK_CMD_TARNWICK_CLOUD_SYNC_H_
#define TARNWICK_CMD_TARNWICK_CLOUD_SYNC_H_

#include <memory>

#include "internal/base/status.h"
#include "internal/cloudsync/engine.h"

namespace tarnwick::config {
class Config;
}
namespace tarnwick::db {
class DB;
}
namespace tarnwick::server {
class AuthTokenProvider;
}

namespace tarnwick::cmd {

// `account` is the configuration the hosted-account routes sign in and out
// through; `db` and `account` must outlive the engine.
base::Result<std::unique_ptr<cloudsync::Engine>> newCloudSyncEngine(
    db::DB* db, const config::Config& cfg, std::shared_ptr<config::Config> account,
    std::shared_ptr<server::AuthTokenProvider> tokens);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_CLOUD_SYNC_H_
