/*
 * Looks up the latest release, reports it against the given version and, unless only a check was
 * asked for, confirms and installs it. RunUpdateFor runs these steps in order and returns 0 as
 * soon as nothing is left to do, a declined prompt included. PrintUpdateProgress draws the
 * download as the install's callback, and failures after flag parsing go to the log through
 * LogFatal, not to the err stream.
 */
#include "cmd/tarnwick/update_cmd.h"

#include <fmt/core.h>

#include <istream>
#include <ostream>

#include "cmd/tarnwick/build_info.h"
#include "cmd/tarnwick/flags.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/config/config.h"
#include "internal/update/update.h"

namespace tarnwick::cmd {

namespace {

// Failures of this command go through the process log (on standard error
// here) and end it with status 1.
int LogFatal(std::string_view what, const base::Status& st) {
  base::Logf("{}: {}", what, st.message());
  return 1;
}

}  // namespace

void PrintUpdateProgress(int64_t done, int64_t total, std::ostream& out) {
  // This also keeps a zero total out of the division below.
  if (total < 1) return;
  double pct = static_cast<double>(done) / static_cast<double>(total) * 100;
  // The carriage return redraws the same line, so no newline is written here. With done 1536 and
  // total 2048, pct is 75.
  out << fmt::format("\r  {} / {} ({:.0f}%)", update::FormatSize(done), update::FormatSize(total), pct)
      << std::flush;
}

int RunUpdateFor(const std::string& version, const std::vector<std::string>& args, std::istream& in,
                 std::ostream& out, std::ostream& err) {
  FlagSet fs("update", ErrorHandling::kExitOnError);
  fs.SetOutput(&err);
  fs.SetHelpOutput(&out);
  fs.SetUsage(CommandUsage("tarnwick update [flags]"));
  bool* check = fs.Bool("check", false, "Check for updates without installing");
  bool* yes = fs.Bool("yes", false, "Install without confirmation prompt");
  bool* force = fs.Bool("force", false, "Force check (ignore cache)");
  // A help request also comes back as a failed status; ExitCode tells the two apart, giving 0 for
  // -h and 2 for an unknown flag.
  if (base::Status st = fs.Parse(args); !st.ok()) return FlagSet::ExitCode(st);

  auto data_dir = config::ResolveDataDir();
  if (!data_dir.ok()) return LogFatal("resolving data dir", data_dir.status());
  auto answer = update::CheckForUpdate(version, *force, *data_dir);
  if (!answer.ok()) return LogFatal("checking for updates", answer.status());
  if (!answer->has_value()) {
    out << "tarnwick " << version << " is up to date.\n";
    return 0;
  }
  update::UpdateInfo info = **answer;
  if (info.is_dev_build) {
    out << "Running dev build (" << info.current_version << "). Latest release: " << info.latest_version << "\n";
    if (*check) return 0;
    // The second check passes force as true whatever the flag said, so the install works from a
    // fresh answer rather than a cached one. That answer can be empty too, which ends the command
    // as up to date.
    if (info.NeedsRefetch()) {
      auto again = update::CheckForUpdate(version, true, *data_dir);
      if (!again.ok()) return LogFatal("checking for updates", again.status());
      if (!again->has_value()) {
        out << "tarnwick " << version << " is up to date.\n";
        return 0;
      }
      info = **again;
    }
  } else {
    out << "Update available: " << info.current_version << " -> " << info.latest_version;
    if (info.size > 0) out << " (" << update::FormatSize(info.size) << ")";
    out << "\n";
    if (*check) return 0;
  }
  if (!*yes) {
    out << "Install update? [y/N] " << std::flush;
    std::string line;
    // At end of input the line stays empty, which counts as a no, so a run with closed input and
    // no -yes cancels.
    std::getline(in, line);
    std::string reply(base::TrimSpace(line));
    // The cast to unsigned char is needed because tolower is undefined for negative char values,
    // which non-ASCII input can produce.
    for (char& c : reply) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (reply != "y" && reply != "yes") {
      out << "Update cancelled.\n";
      return 0;
    }
  }
  out << std::flush;
  base::Status st = update::PerformUpdate(
      info, [&](int64_t done, int64_t total) { PrintUpdateProgress(done, total, out); }, out);
  if (!st.ok()) {
    // The progress line has no newline of its own; this ends it before the failure is logged.
    out << "\n" << std::flush;
    return LogFatal("update failed", st);
  }
  return 0;
}

int RunUpdate(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  return RunUpdateFor(kVersion, args, in, out, err);
}

}  // namespace tarnwick::cmd
