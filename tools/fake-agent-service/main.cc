// tarnwick_fake_agent_service --port N --script FILE
//
// Serves the scripted fake of the hosted services (testutil::FakeCorvane)
// on 127.0.0.1:N until it is ended with SIGINT or SIGTERM. The script is a
// JSON object:
//   {"status": 200, "prompt_statuses": [401, 200], "error_body": "...",
//    "location": "http://...",
//    "steps": [{"event": "text.delta", "data": {"text": "Hi"}},
//              {"raw": ": a comment\n\n"}, {"pause": true}, {"hold": true}],
//    "tool_result_statuses": [503, 204]}
// Every key is optional. A pause is released by an accepted tool result.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "internal/testutil/fake_corvane.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr, "usage: tarnwick_fake_agent_service --port N --script FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string script_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--script") {
      script_path = argv[i + 1];
    } else {
      return Usage();
    }
  }
  if (port <= 0 || script_path.empty()) return Usage();
  std::ifstream in(script_path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", script_path.c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  using tarnwick::testutil::FakeCorvane;
  std::string error;
  std::optional<FakeCorvane::AgentScript> script = FakeCorvane::ParseAgentScript(text.str(), &error);
  if (!script) {
    std::fprintf(stderr, "%s: %s\n", script_path.c_str(), error.c_str());
    return 1;
  }
  FakeCorvane fake;
  fake.SetAgentScript(std::move(*script));
  if (!fake.Start(port)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("listening on %s\n", fake.Url().c_str());
  std::fflush(stdout);
  while (g_stop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
