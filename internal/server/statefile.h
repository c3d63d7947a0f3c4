// The files by which a running `serve` announces itself to other tarnwick
// processes on the machine: the start-up lock server.starting.<pid> (from
// start-up until the server listens) and the state file server.<port>.json
// (while it listens), both in the data directory.
//
// They are hints, not mutual exclusion: readers check each file against the
// process table and delete files whose process is gone (or whose pid now
// belongs to a process started at another time). Every function tolerates
// files that vanish meanwhile; none keeps state, so any thread and any
// number of processes may call them at once.
#ifndef TARNWICK_INTERNAL_SERVER_STATEFILE_H_
#define TARNWICK_INTERNAL_SERVER_STATEFILE_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/env.h"
#include "internal/base/status.h"
#include "internal/timeutil/time.h"

namespace tarnwick::server {

struct StateFile {
  int64_t pid = 0;
  int port = 0;
  std::string host;
  std::string version;
  std::string started_at;  // RFC 3339, UTC

  friend bool operator==(const StateFile&, const StateFile&) = default;
};

// The functions that take an Env or a Clock use the default one (the real
// file system, the real clock) when given none.

// Writes this process's start-up lock (through a temporary file and a
// rename; in place when that fails). Failures are ignored.
void WriteStartupLock(const std::string& data_dir, base::Env* env = nullptr);
void RemoveStartupLock(const std::string& data_dir);

// Writes server.<port>.json for this process (through a temporary file and
// a rename: on an error the file is left as it was); returns its path.
// Errors "marshaling state file: ..." and "writing state file: ...".
base::Result<std::string> WriteStateFile(const std::string& data_dir, const std::string& host, int port,
                                         const std::string& version, base::Env* env = nullptr);
void RemoveStateFile(const std::string& data_dir, int port);

// The first state file (in file-name order) whose process is alive and whose
// address accepts a TCP connection within 500 ms; files of dead processes
// are deleted on the way; files that cannot be read are passed over.
std::optional<StateFile> FindRunningServer(const std::string& data_dir, base::Env* env = nullptr);
// A live state file exists, or else a live start-up lock.
bool IsServerActive(const std::string& data_dir);
// A live start-up lock exists.
bool IsStartupLocked(const std::string& data_dir);
// Another process than this one holds the data directory: it has a live
// state file or a live start-up lock there. Work that only the directory's
// owner may do at start (closing what an ended process left running) is
// skipped while this is true.
bool OtherServerHoldsDataDir(const std::string& data_dir);
// Waits up to `timeout` on `clock` for a starting server to answer: true
// once one is found, false at once when nothing is starting, false at the
// deadline.
bool WaitForStartup(const std::string& data_dir, std::chrono::nanoseconds timeout,
                    base::MonotonicClock* clock = nullptr);

// Process facts (Linux /proc): alive means the process exists, is ours to
// signal and is not a zombie.
bool ProcessAlive(int64_t pid);
base::Result<timeutil::Time> ProcessStartTime(int64_t pid);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_STATEFILE_H_
