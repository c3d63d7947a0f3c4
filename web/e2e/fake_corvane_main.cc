// The hosted service and identity provider stand-in of the C++ tests
// (testutil::FakeCorvane), as a program for the browser tests: serves on a
// free loopback port, prints "listening at http://127.0.0.1:<port>" and runs
// until SIGINT or SIGTERM.
//
//   tarnwick_fake_corvane [-user-code CODE] [-verification-uri URL] [-pending-polls N]
//                         [-agent-scripts FILE]
//
// -agent-scripts names a JSON array of agent scripts, one per prompt request
// in order (FakeCorvane::ParseAgentScripts); it also turns on the chat routes
// and the /_fake/ routes through which a browser test reads what the agent
// service was asked and releases paused streams.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "internal/testutil/fake_corvane.h"

int main(int argc, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tarnwick::testutil::FakeCorvane fake;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "-user-code") {
      fake.user_code = argv[i + 1];
    } else if (arg == "-verification-uri") {
      fake.verification_uri = argv[i + 1];
    } else if (arg == "-pending-polls") {
      fake.pending_polls = std::atoi(argv[i + 1]);
    } else if (arg == "-agent-scripts") {
      std::ifstream in(argv[i + 1]);
      std::stringstream text;
      text << in.rdbuf();
      std::string error;
      auto scripts = tarnwick::testutil::FakeCorvane::ParseAgentScripts(text.str(), &error);
      if (!in || !scripts) {
        std::fprintf(stderr, "%s: %s\n", argv[i + 1], in ? error.c_str() : "cannot read");
        return 1;
      }
      fake.SetAgentScripts(std::move(*scripts));
      fake.serve_chats = true;
    } else {
      std::fprintf(
          stderr,
          "usage: tarnwick_fake_corvane [-user-code CODE] [-verification-uri URL] [-pending-polls N] "
          "[-agent-scripts FILE]\n");
      return 2;
    }
  }
  if (!fake.Start()) {
    std::fprintf(stderr, "fake corvane: could not bind a port\n");
    return 1;
  }
  std::printf("listening at %s\n", fake.Url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
