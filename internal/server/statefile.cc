/*
 * Lets processes that share a data directory find out whether a server is starting or running
 * there. A starting server leaves a lock holding its pid, and a listening one a JSON state file
 * named after its port. Readers scan the directory, check each recorded pid against /proc and
 * delete files whose process is gone, so a crash needs no separate cleanup. FindRunningServer also
 * demands a TCP connection, while the activity checks settle for a live process. The files are the
 * only shared state and no file lock guards them, so one that cannot be read or decoded is
 * skipped, not deleted.
 */
#include "internal/server/statefile.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/fd.h"
#include "internal/base/json_writer.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/server/http/middleware.h"

namespace tarnwick::server {

namespace {

namespace fs = std::filesystem;

// The pid follows the prefix. Lock names do not end in .json, so IsStateFileName never takes a
// lock for a state file.
constexpr std::string_view kLockPrefix = "server.starting.";
// The largest gap between the recorded and the actual start time at which a pid still counts as
// the same process.
constexpr auto kStaleStartSkew = std::chrono::minutes(2);
constexpr auto kDialTimeout = std::chrono::milliseconds(500);
constexpr auto kStartupPoll = std::chrono::milliseconds(250);

// The name holds the caller's own pid, so servers starting side by side do not overwrite each
// other's locks.
std::string LockPath(const std::string& data_dir) {
  return base::JoinPath(data_dir, std::string(kLockPrefix) + std::to_string(getpid()));
}

std::string StatePath(const std::string& data_dir, int port) {
  return base::JoinPath(data_dir, "server." + std::to_string(port) + ".json");
}

// Writes `content` to `path` (created 0644, truncated).
base::Status WriteFileInPlace(base::Env& env, const std::string& path, std::string_view content) {
  // A reader can meet the file empty or half written, hence the temporary names used by the
  // callers that can rename. The result of Close is returned because a write error may only show
  // there.
  TW_ASSIGN_OR_RETURN(base::UniqueFd fd, env.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  TW_RETURN_IF_ERROR(env.Write(fd.get(), path, content));
  return env.Close(std::move(fd), path);
}

// A file of /proc, read the way the kernel hands it out; none when it
// cannot be read.
std::optional<std::string> ReadProcFile(const std::string& path) {
  // Files of /proc report a size of 0, so the text is read to the end of the stream and not by
  // size.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// A state file or start-up lock; none when it cannot be read (it may be
// being replaced, or gone).
std::optional<std::string> ReadAnnouncement(base::Env& env, const std::string& path) {
  base::Result<std::string> text = env.ReadFile(path);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

// The entries of the data directory, sorted by name; empty when it cannot
// be listed.
std::vector<std::string> ListNames(const std::string& data_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a missing or vanishing directory from throwing. If a later step
  // fails, the names gathered so far are still returned.
  fs::directory_iterator it(data_dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool IsStateFileName(const std::string& name) {
  // 12 is the length of "server." plus ".json". Without it "server.json", 11 characters long,
  // would match with one dot serving both ends. The part between is not checked to be a number.
  return name.size() >= 12 && name.rfind("server.", 0) == 0 && name.compare(name.size() - 5, 5, ".json") == 0;
}

// The result is dropped because another process may have removed the same file first.
void RemoveQuietly(base::Env& env, const std::string& path) { (void)env.Remove(path); }

// Decodes a state file the way a typed JSON decoder would: unknown keys are
// ignored, a key of the wrong type is an error, null leaves the zero value.
std::optional<StateFile> DecodeStateFile(const std::string& text) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object()) return std::nullopt;
    StateFile sf;
    // Both helpers return false only for a value of the wrong type; an absent or null key leaves
    // the field as it was. A port written as 8080.0 is not an integer and rejects the whole file.
    auto int_field = [&](const char* key, auto* out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_number_integer()) return false;
      *out = it->template get<std::remove_pointer_t<decltype(out)>>();
      return true;
    };
    auto str_field = [&](const char* key, std::string* out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      *out = it->get<std::string>();
      return true;
    };
    if (!int_field("pid", &sf.pid) || !int_field("port", &sf.port) || !str_field("host", &sf.host) ||
        !str_field("version", &sf.version) || !str_field("started_at", &sf.started_at)) {
      return std::nullopt;
    }
    return sf;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Wildcard addresses are for listening, not dialling, so they map to the loopback address of the
// same family.
std::string DialHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "::1";
  return host;
}

// A TCP connection to host:port within the time limit.
bool CanConnect(const std::string& host, int port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  // One deadline covers all addresses of the host together. Name resolution above has already
  // happened and does not count against it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    base::UniqueFd owner(fd);
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) == 1) {
        // A refused connection also wakes poll, so only SO_ERROR tells success from failure.
        int err = 0;
        socklen_t len = sizeof(err);
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
  }
  freeaddrinfo(res);
  return ok;
}

// Reads the number at the front and ignores what follows: "4711 x" gives 4711, while "-" or empty
// text gives none. Stopping at 18 digits keeps the value within int64_t.
std::optional<int64_t> LeadingInteger(std::string_view text) {
  text = base::TrimSpace(text);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t start = i;
  int64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 18)
    v = v * 10 + (text[i++] - '0');
  if (i == start) return std::nullopt;
  return negative ? -v : v;
}

// Files of process `ignore_pid` (0: none) are passed over.
bool HasLiveStateFile(base::Env& env, const std::string& data_dir, int64_t ignore_pid = 0) {
  for (const auto& name : ListNames(data_dir)) {
    if (!IsStateFileName(name)) continue;
    std::string path = base::JoinPath(data_dir, name);
    auto text = ReadAnnouncement(env, path);
    if (!text) continue;
    auto sf = DecodeStateFile(*text);
    if (!sf) continue;
    // Tested before the liveness check, so a file of the ignored process is neither counted nor
    // removed.
    if (ignore_pid != 0 && sf->pid == ignore_pid) continue;
    bool stale = false;
    if (ProcessAlive(sf->pid)) {
      // A live pid may have been reused by another process, so the start times are compared.
      // Recorded 10:00:00 against actual 10:01:30 is within two minutes and counts as live;
      // 10:05:00 makes the file stale. If either time is unavailable the file counts as live.
      timeutil::Time recorded = timeutil::ParseRFC3339(sf->started_at);
      auto actual = ProcessStartTime(sf->pid);
      if (!recorded.IsZero() && actual.ok()) {
        int64_t skew = actual->Sub(recorded);
        if (skew < 0) skew = -skew;
        stale = skew > std::chrono::duration_cast<std::chrono::nanoseconds>(kStaleStartSkew).count();
      }
      if (!stale) return true;
    }
    // Reached for a dead process and for a reused pid alike.
    RemoveQuietly(env, path);
  }
  return false;
}

bool IsServerStarting(base::Env& env, const std::string& data_dir, int64_t ignore_pid = 0) {
  for (const auto& name : ListNames(data_dir)) {
    if (name.rfind(kLockPrefix, 0) != 0) continue;
    std::string path = base::JoinPath(data_dir, name);
    auto text = ReadAnnouncement(env, path);
    if (!text) continue;
    auto pid = LeadingInteger(*text);
    // A lock without a number, such as one just created and still empty, is left alone because its
    // owner is unknown.
    if (!pid) continue;
    if (ignore_pid != 0 && *pid == ignore_pid) continue;
    if (ProcessAlive(*pid)) return true;
    RemoveQuietly(env, path);
  }
  return false;
}

}  // namespace

bool ProcessAlive(int64_t pid) {
  // kill treats 0 and negative pids as process groups, and a pid above INT32_MAX would be changed
  // by the cast.
  if (pid <= 0 || pid > INT32_MAX) return false;
  // A process of another user cannot be ours: treat it like a dead one.
  if (kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A zombie still accepts signal 0, so the state letter has to be read as well.
  auto stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The command name may itself hold spaces and parentheses, so the last ")" ends it. In "42 (a)
  // b) S 1" the state is the S two places after it.
  size_t close_paren = stat->rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat->size()) return false;
  char state = (*stat)[close_paren + 2];
  return state != 'Z' && state != 'X';
}

base::Result<timeutil::Time> ProcessStartTime(int64_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto stat = ReadProcFile(path);
  if (!stat) return base::Wrapf(base::CErrnoStatus(errno), "reading {}", path);
  size_t close_paren = stat->rfind(')');
  if (close_paren == std::string::npos) return base::Errorf("parsing {}: no command field", path);
  std::istringstream fields(stat->substr(close_paren + 1));
  std::string field;
  // The fields after the command start with field 3 (state); field 22 is the
  // start time in clock ticks after boot.
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) return base::Errorf("parsing {}: too few fields", path);
  }
  auto ticks = LeadingInteger(field);
  auto proc_stat = ReadProcFile("/proc/stat");
  if (!ticks || !proc_stat) return base::Errorf("parsing {}: no start time", path);
  std::optional<int64_t> boot;
  std::istringstream lines(*proc_stat);
  for (std::string line; std::getline(lines, line);) {
    // btime is the boot time in Unix seconds, the base to which the ticks are added.
    if (line.rfind("btime ", 0) == 0) boot = LeadingInteger(std::string_view(line).substr(6));
  }
  long hz = sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0) return base::Errorf("reading boot time from /proc/stat");
  // Whole seconds and the rest are converted apart, since ticks times 1000000000 could overflow.
  // At 100 ticks a second, 12345 ticks give 123 s plus 45 * 10000000 ns, which is 123.45 s.
  int64_t nanos = *ticks / hz * 1000000000LL + (*ticks % hz) * (1000000000LL / hz);
  return timeutil::Time::FromUnix(*boot).Add(nanos);
}

// Failures are not reported to the caller. The rename lets readers see the complete pid under the
// final name.
void WriteStartupLock(const std::string& data_dir, base::Env* env_or_null) {
  base::Env& env = env_or_null != nullptr ? *env_or_null : base::DefaultEnv();
  std::string path = LockPath(data_dir);
  std::string content = std::to_string(getpid());
  // This name also begins with kLockPrefix, so a scan that meets it before the rename reads it as
  // a lock of the same process.
  std::string tmp = path + ".tmp";
  if (!WriteFileInPlace(env, tmp, content).ok()) {
    // A part of a pid left behind would pass for the lock of another
    // process, and nothing would ever remove it.
    RemoveQuietly(env, tmp);
    (void)WriteFileInPlace(env, path, content);
    return;
  }
  // The lock is written in place before the temporary file goes, so the announcement does not
  // lapse in between.
  if (!env.Rename(tmp, path).ok()) {
    (void)WriteFileInPlace(env, path, content);
    RemoveQuietly(env, tmp);
  }
}

// The path is built from the current pid, so this must run in the process that wrote the lock.
void RemoveStartupLock(const std::string& data_dir) { RemoveQuietly(base::DefaultEnv(), LockPath(data_dir)); }

base::Result<std::string> WriteStateFile(const std::string& data_dir, const std::string& host, int port,
                                         const std::string& version, base::Env* env) {
  // HasLiveStateFile later compares this value with the kernel's start time, so the kernel's own
  // figure is recorded. The current time is only a fallback, and matches only if written within
  // the allowed skew of the process start.
  auto started = ProcessStartTime(getpid());
  timeutil::Time t = started.ok() ? *started : timeutil::Time::Now();
  base::JsonWriter j;
  j.BeginObject()
      .KV("pid", static_cast<int64_t>(getpid()))
      .KV("port", port)
      .KV("host", host)
      .KV("version", version)
      .KV("started_at", timeutil::Format(t))
      .EndObject();
  if (!j.status().ok()) return base::Wrapf(j.status(), "marshaling state file");
  std::string path = StatePath(data_dir, port);
  // Through a temporary file: a write that fails (a full disk) leaves what
  // was there, and no reader ever meets half a file.
  if (base::Status st =
          base::WriteFileAtomically(env != nullptr ? *env : base::DefaultEnv(), path, j.str(), 0644);
      !st.ok()) {
    return base::Wrapf(st, "writing state file");
  }
  return path;
}

// The port must be the one given to WriteStateFile, as it alone picks the file.
void RemoveStateFile(const std::string& data_dir, int port) {
  RemoveQuietly(base::DefaultEnv(), StatePath(data_dir, port));
}

// Returns the first server, in name order, that accepts a connection. Names sort as text, so port
// 10000 is tried before 8080.
std::optional<StateFile> FindRunningServer(const std::string& data_dir, base::Env* env_or_null) {
  base::Env& env = env_or_null != nullptr ? *env_or_null : base::DefaultEnv();
  for (const auto& name : ListNames(data_dir)) {
    if (!IsStateFileName(name)) continue;
    std::string path = base::JoinPath(data_dir, name);
    auto text = ReadAnnouncement(env, path);
    if (!text) continue;
    auto sf = DecodeStateFile(*text);
    if (!sf) continue;
    if (!ProcessAlive(sf->pid)) {
      RemoveQuietly(env, path);
      continue;
    }
    // A live process that does not accept keeps its file, as it may yet answer. Each such file can
    // cost up to kDialTimeout.
    if (CanConnect(DialHost(sf->host), sf->port, kDialTimeout)) return sf;
  }
  return std::nullopt;
}

// No connection is tried, so a live server that is not accepting still counts as active.
bool IsServerActive(const std::string& data_dir) {
  base::Env& env = base::DefaultEnv();
  return HasLiveStateFile(env, data_dir) || IsServerStarting(env, data_dir);
}

bool IsStartupLocked(const std::string& data_dir) { return IsServerStarting(base::DefaultEnv(), data_dir); }

// Skipping the caller's own pid lets a server ask this after it has written its own lock or state
// file.
bool OtherServerHoldsDataDir(const std::string& data_dir) {
  const int64_t self = getpid();
  base::Env& env = base::DefaultEnv();
  return HasLiveStateFile(env, data_dir, self) || IsServerStarting(env, data_dir, self);
}

// False means either that the time ran out or that no start-up is under way. A timeout of zero
// returns false without looking.
bool WaitForStartup(const std::string& data_dir, std::chrono::nanoseconds timeout,
                    base::MonotonicClock* clock_or_null) {
  base::MonotonicClock& clock = clock_or_null != nullptr ? *clock_or_null : base::RealClock();
  const auto deadline = clock.Now() + timeout;
  while (clock.Now() < deadline) {
    // Asked before the lock, so a server that has finished starting and dropped its lock is
    // reported as running.
    if (FindRunningServer(data_dir)) return true;
    if (!IsServerStarting(base::DefaultEnv(), data_dir)) return false;
    // The sleep is not cut to the deadline, so the call can run past the timeout by up to one poll
    // interval, plus the time of the checks.
    clock.SleepUntil(clock.Now() + kStartupPoll);
  }
  return false;
}

}  // namespace tarnwick::server
