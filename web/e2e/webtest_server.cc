// A server for the browser tests: the real route table and middleware chain
// with the web application compiled into this program, on a free loopback
// port, over the index in the data directory (created empty when missing),
// after one sync of the given agent directories. Prints "listening at
// http://127.0.0.1:<port>/" once it accepts connections and serves until
// SIGINT or SIGTERM.
//
//   tarnwick_webtest_server -data-dir DIR [-agent-dir AGENT=DIR]... [-port N] [-base-path /prefix]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/paths.h"
#include "internal/db/db.h"
#include "internal/server/server.h"
#include "internal/server/webapp_embedded.h"
#include "internal/sync/engine.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: tarnwick_webtest_server -data-dir DIR [-agent-dir AGENT=DIR]... [-port N] [-base-path "
               "/prefix]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  server::Options opts;
  opts.host = "127.0.0.1";
  opts.port = 0;
  opts.version.version = "0.0.0-webtest";
  opts.version.commit = "unknown";
  opts.version.build_date = "1970-01-01T00:00:00Z";
  opts.web = &server::EmbeddedWebApp();
  sync::AgentDirs agent_dirs;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "-port") {
      opts.port = std::atoi(argv[++i]);
    } else if (arg == "-agent-dir") {
      std::string_view spec = argv[++i];
      std::size_t eq = spec.find('=');
      if (eq == std::string_view::npos || eq == 0) return Usage();
      agent_dirs[std::string(spec.substr(0, eq))].emplace_back(spec.substr(eq + 1));
    } else if (arg == "-data-dir") {
      opts.data_dir = argv[++i];
    } else if (arg == "-base-path") {
      opts.base_path = argv[++i];
    } else {
      return Usage();
    }
  }

  // Signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (opts.data_dir.empty()) return Usage();
  base::Result<std::unique_ptr<db::DB>> index = db::DB::Open(base::JoinPath(opts.data_dir, "sessions.db"));
  if (!index.ok()) {
    std::fprintf(stderr, "webtest server: opening the index: %s\n", index.status().message().c_str());
    return 1;
  }
  std::unique_ptr<db::DB> store = std::move(index).value();
  if (!agent_dirs.empty()) {
    std::unique_ptr<sync::Engine> engine = sync::NewEngine(store.get(), agent_dirs, "local", {});
    sync::SyncStats stats = engine->SyncAll(base::Context::Background(), {});
    std::fprintf(stderr, "webtest server: synced %lld sessions, %lld failed\n",
                 static_cast<long long>(stats.synced), static_cast<long long>(stats.failed));
  }

  std::unique_ptr<server::Server> srv = server::Server::New(opts, store.get());
  base::Status serve_status;
  std::thread serving([&] { serve_status = srv->ListenAndServe(); });
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (srv->port() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (srv->port() == 0) {
    std::fprintf(stderr, "webtest server: did not start listening\n");
    std::_Exit(1);
  }
  std::printf("listening at http://127.0.0.1:%d%s/\n", srv->port(), srv->base_path().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  base::Status st = srv->Shutdown(ctx);
  cancel();
  serving.join();
  srv.reset();
  if (base::Status closed = store->Close(); !closed.ok()) {
    std::fprintf(stderr, "webtest server: closing the index: %s\n", closed.message().c_str());
  }
  if (!st.ok()) {
    std::fprintf(stderr, "webtest server: shutdown: %s\n", st.message().c_str());
    return 1;
  }
  return 0;
}
