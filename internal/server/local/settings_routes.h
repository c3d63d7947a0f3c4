// The settings routes (GET and PUT /api/v1/settings), the update check, the
// desktop icon and loading theme routes, and what the server needs of the
// program for them: the telemetry switch, cloud sync's agent directories,
// the release check and the hook that follows changed agent directories.
#ifndef TARNWICK_INTERNAL_SERVER_LOCAL_SETTINGS_ROUTES_H_
#define TARNWICK_INTERNAL_SERVER_LOCAL_SETTINGS_ROUTES_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/server/http/http.h"
#include "internal/server/server.h"

namespace tarnwick::config {
class Config;
}  // namespace tarnwick::config

namespace tarnwick::telemetry {
class Controller;
}  // namespace tarnwick::telemetry

namespace tarnwick::server {

class Server;

using AgentDirMap = std::map<std::string, std::vector<std::string>>;

// The telemetry controller as the settings routes use it.
class TelemetrySettings {
 public:
  struct State {
    bool available = false;  // events can be sent at all
    bool active = false;     // consent on, sending possible, valid id, not shut down
  };
  virtual ~TelemetrySettings() = default;
  virtual State Status() const = 0;
  virtual void SetConsent(bool enabled, std::string_view installation_id) = 0;
  // Captures one event without properties.
  virtual void Capture(std::string_view event) = 0;
};

// Over the program's controller, which must outlive the server.
std::shared_ptr<TelemetrySettings> TelemetrySettingsOf(telemetry::Controller* controller);

// Hands changed agent directories to the sync engine, cloud sync and the
// agent-directories hook on one thread of its own, always the newest copy:
// a change that arrives while an older one is being applied replaces any
// copy still waiting, so the older directories never land last.
class AgentDirsPropagator {
 public:
  using Apply = std::function<void(const config::Config& cfg)>;
  explicit AgentDirsPropagator(Apply apply);
  // Applies what is waiting, then stops the thread.
  ~AgentDirsPropagator();
  AgentDirsPropagator(const AgentDirsPropagator&) = delete;
  AgentDirsPropagator& operator=(const AgentDirsPropagator&) = delete;

  void Post(std::unique_ptr<config::Config> cfg);
  // For tests: blocks until nothing is waiting or being applied.
  void Drain();

 private:
  void run();

  const Apply apply_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<config::Config> pending_;  // guarded by mu_
  bool busy_ = false;                        // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::thread worker_;
};

void handleGetSettings(Server& s, ResponseWriter& w, const Request& r);
void handleUpdateSettings(Server& s, ResponseWriter& w, const Request& r);
void handleCheckUpdate(Server& s, ResponseWriter& w, const Request& r);
void handleSetIconVariant(Server& s, ResponseWriter& w, const Request& r);
void handleSetLoadingTheme(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_LOCAL_SETTINGS_ROUTES_H_
