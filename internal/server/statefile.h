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

// Writes this process's start-up lock (through a temporary file and a
// rename). Failures are ignored.
void WriteStartupLock(const std::string& data_dir);
void RemoveStartupLock(const std::string& data_dir);

// Writes server.<port>.json for this process; returns its path. Errors
// "marshaling state file: ..." and "writing state file: ...".
base::Result<std::string> WriteStateFile(const std::string& data_dir, const std::string& host, int port,
                                         const std::string& version);
void RemoveStateFile(const std::string& data_dir, int port);

// The first state file (in file-name order) whose process is alive and whose
// address accepts a TCP connection within 500 ms; files of dead processes
// are deleted on the way.
std::optional<StateFile> FindRunningServer(const std::string& data_dir);
// A live state file exists, or else a live start-up lock.
bool IsServerActive(const std::string& data_dir);
// As IsServerActive, leaving out the files of process `self` (the caller's
// own start-up lock): whether another live server holds the directory.
bool IsServerActiveExcept(const std::string& data_dir, int64_t self);
// A live start-up lock exists.
bool IsStartupLocked(const std::string& data_dir);
// Waits up to `timeout` for a starting server to answer: true once one is
// found, false at once when nothing is starting, false at the deadline.
bool WaitForStartup(const std::string& data_dir, std::chrono::nanoseconds timeout);

// Process facts (Linux /proc): alive means the process exists, is ours to
// signal and is not a zombie.
bool ProcessAlive(int64_t pid);
base::Result<timeutil::Time> ProcessStartTime(int64_t pid);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_STATEFILE_H_
