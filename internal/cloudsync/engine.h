// Cloud sync's owner and clock: builds the manifest, client, walker and
// status (the uploader and its secret scanner at the first upload), and
// runs passes at start, after every scan interval and whenever asked, while
// enabled. A pass walks the agent directories, writes every candidate into
// the manifest, takes up to one batch of queued rows and uploads them with a
// few workers.
//
// The signed-in identity is read at every pass: signed out, no pass runs;
// another organisation or user, and a new walker keys the files under the
// new owner (rows under the old one count as not sent).
//
// Threads: one loop thread per Start; during a pass up to the worker count
// of upload threads, never more than the rows queued. Any thread may call
// the public methods.
#ifndef TARNWICK_INTERNAL_CLOUDSYNC_ENGINE_H_
#define TARNWICK_INTERNAL_CLOUDSYNC_ENGINE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/cloudsync/client.h"
#include "internal/cloudsync/manifest.h"
#include "internal/cloudsync/status.h"
#include "internal/cloudsync/uploader.h"
#include "internal/cloudsync/walker.h"

namespace tarnwick::db {
class DB;
}
namespace tarnwick::secretscan {
class Scanner;
}

namespace tarnwick::cloudsync {

// Who uploads: the stored credentials' organisation and user.
struct Identity {
  bool signed_in = false;
  std::string org_id;
  std::string user_id;
};

struct EngineConfig {
  // Used when `identity` is absent; then both are required.
  std::string org_id;
  std::string user_id;
  // Read at the start of every pass when set.
  std::function<Identity()> identity;
  AgentDirs agent_dirs;
  std::shared_ptr<TokenProvider> tokens;
  std::string corvane_url;
  std::chrono::milliseconds scan_interval{0};  // <= 0: 30 s
  int batch_size = 0;                          // < 1: 100
  int upload_workers = 0;                      // < 1: 4
  bool enabled = false;
  // Test seams: the agent registry the walker reads, the upload client and
  // the uploader's wait; absent means the program's own.
  std::span<const parser::AgentDef> registry = parser::AgentRegistry();
  std::shared_ptr<SyncClient> client;
  Uploader::WaitFunc wait;
};

class Engine {
 public:
  // `db` must outlive the engine.
  static base::Result<std::unique_ptr<Engine>> New(db::DB* db, EngineConfig cfg);
  ~Engine();

  void Start(const base::Context& ctx);
  void Stop();
  void Trigger();
  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  void CancelCurrent();
  void SetAgentDirs(const AgentDirs& dirs);
  // One pass on the caller's thread.
  void RunOnce(const base::Context& ctx);
  void RefreshCounts(const base::Context& ctx);

  Status& status() { return *status_; }
  Manifest& manifest() { return *manifest_; }
  // The client's base address (trailing "/" removed).
  const std::string& corvane_url() const { return corvane_url_; }

 private:
  Engine() = default;
  void loop(base::Context ctx, std::chrono::milliseconds interval);
  void runOnce(const base::Context& ctx);
  std::shared_ptr<const Walker> currentWalker();
  // The uploader, made (with its scanner) at the first call.
  base::Result<Uploader*> uploader();

  EngineConfig cfg_;
  std::string corvane_url_;
  std::unique_ptr<Manifest> manifest_;
  std::shared_ptr<SyncClient> client_;
  std::unique_ptr<Status> status_;
  std::mutex uploader_mu_;
  std::unique_ptr<secretscan::Scanner> scanner_;  // guarded by uploader_mu_, with uploader_
  std::unique_ptr<Uploader> uploader_;

  std::shared_mutex walker_mu_;
  std::shared_ptr<const Walker> walker_;  // guarded by walker_mu_, with cfg_.agent_dirs

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool running_ = false;
  base::CancelFunc cancel_;
  std::thread thread_;
  bool trigger_ = false;         // one request waits at most
  bool accept_trigger_ = false;  // the loop is there to take requests
  bool enabled_ = false;
  std::optional<base::CancelFunc> op_cancel_;
};

}  // namespace tarnwick::cloudsync

#endif  // TARNWICK_INTERNAL_CLOUDSYNC_ENGINE_H_
