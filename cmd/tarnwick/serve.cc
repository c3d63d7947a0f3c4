#include "cmd/tarnwick/serve.h"

#include <ostream>

#include "cmd/tarnwick/flags.h"

namespace tarnwick::cmd {

int RunServeCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("tarnwick", ErrorHandling::kExitOnError);
  fs.SetOutput(&err);
  fs.SetUsage([](FlagSet& set) {
    set.Output() << kServeUsageHead;
    set.PrintDefaults();
  });
  ServeFlags serve_flags(&fs);
  if (base::Status st = fs.Parse(args); !st.ok()) return FlagSet::ExitCode(st);
  return RunServe(serve_flags.Given(), out, err);
}

int RunServe(const config::GivenFlags& given, std::ostream& out, std::ostream& err) {
  (void)out;
  base::Result<config::Config> cfg = config::Load(&given);
  if (!cfg.ok()) {
    err << "loading config: " << cfg.status().message() << "\n";
    return 1;
  }
  err << "serve: not available in this build yet\n";
  return 1;
}

}  // namespace tarnwick::cmd
