/*
 * Turns a loaded configuration into the options a server starts with: a plain copy of fields, plus
 * terminal settings tied to a callback that saves them.
 */
#include "internal/config/config.h"
#include "internal/server/local/local_launch.h"
#include "internal/server/server.h"

namespace tarnwick::server {

Options OptionsFromConfig(const config::Config& cfg) {
  Options o;
  o.host = cfg.host;
  o.port = cfg.port;
  o.data_dir = cfg.data_dir;
  o.public_url = cfg.public_url;
  o.public_origins = cfg.public_origins;
  o.remote_access = cfg.remote_access;
  o.auth_token = cfg.auth_token;
  o.proxy_mode = cfg.proxy.mode;
  o.write_timeout = cfg.write_timeout;
  // A copy of the configuration of its own writes the [terminal] table.
  auto owner = std::make_shared<config::Config>(cfg);
  // The lambda captures `owner`, so that copy of the configuration lives as long as the callback.
  o.terminal = std::make_shared<TerminalSettings>(
      cfg.terminal, [owner](const config::TerminalConfig& t) { return owner->SaveTerminalConfig(t); });
  return o;
}

}  // namespace tarnwick::server
