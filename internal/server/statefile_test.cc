/*
 * Drives the state-file and start-up-lock functions against real files, real child processes and
 * real loopback sockets, and checks both the answer and which files are left, since a read may
 * delete entries of dead processes. The file tests share a fixture that supplies a temporary data
 * directory and helpers to plant state files with a chosen pid, port, host and start time. Disk
 * errors are injected through a FaultEnv handed in place of the default Env. Waits run on a
 * ManualClock that the test itself advances, so a wait that should not sleep shows up as a hang or
 * a sleep count.
 */
#include "internal/server/statefile.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "internal/base/oserror.h"
#include "internal/testutil/faults/fault_env.h"
#include "internal/testutil/manual_clock.h"

namespace tarnwick::server {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The pid of a process that has ended and been reaped.
int64_t DeadPid() {
  // The child leaves through _exit, so it runs none of the exit handlers and flushes none of the
  // buffers it inherited from the test process.
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/tarnwick-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the
  // content is on disk before the function under test looks. An existing file is truncated first.
  void Put(const std::string& name, const std::string& content) { std::ofstream(Path(name)) << content; }
  bool Exists(const std::string& name) const { return fs::exists(Path(name)); }
  // A missing file reads as the empty string; use Exists to tell the two apart.
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The host and start time are pasted in unescaped, so pass text without quotes or backslashes.
  static std::string StateJson(int64_t pid, int port, const std::string& host,
                               const std::string& started_at) {
    return "{\"pid\":" + std::to_string(pid) + ",\"port\":" + std::to_string(port) + ",\"host\":\"" + host +
           "\",\"version\":\"1.0\",\"started_at\":\"" + started_at + "\"}";
  }
  // This process's start time shifted by `seconds`, as stored text.
  static std::string MyStartShifted(int64_t seconds) {
    auto start = ProcessStartTime(getpid());
    EXPECT_TRUE(start.ok());
    // Add takes nanoseconds: a shift of 90 becomes 90,000,000,000.
    return timeutil::Format(start->Add(seconds * 1000000000LL));
  }

  std::string dir_;
};

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listening {
 public:
  Listening() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // Listening is enough for a probe to connect: the kernel completes the handshake into the
    // backlog, and accept is never called here.
    listen(fd_, 4);
    // The bind used port 0, which lets the kernel choose; the chosen port has to be read back.
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listening() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST_F(StateFileTest, WritesTheStateFileAndTheLock) {
  // The expected mode 0644 depends on the umask, so it is pinned for the write and restored before
  // an assertion can leave the test.
  mode_t old = umask(022);
  auto path = WriteStateFile(dir_, "::", 3815, "1.0");
  umask(old);
  ASSERT_TRUE(path.ok()) << path.status().message();
  EXPECT_EQ(*path, Path("server.3815.json"));
  std::string text = Read("server.3815.json");
  // A search limited to position 0 is a prefix test. The text is compared only up to the start
  // time, whose value differs from run to run.
  EXPECT_EQ(text.rfind("{\"pid\":" + std::to_string(getpid()) +
                           ",\"port\":3815,\"host\":\"::\",\"version\":\"1.0\","
                           "\"started_at\":\"",
                       0),
            0u)
      << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  WriteStartupLock(dir_);
  std::string lock = "server.starting." + std::to_string(getpid());
  EXPECT_EQ(Read(lock), std::to_string(getpid()));
  EXPECT_FALSE(Exists(lock + ".tmp"));
  EXPECT_TRUE(IsStartupLocked(dir_));
  RemoveStartupLock(dir_);
  EXPECT_FALSE(Exists(lock));
  RemoveStateFile(dir_, 3815);
  EXPECT_FALSE(Exists("server.3815.json"));
}

TEST_F(StateFileTest, FindRunningServerReachesTheServerAndDropsDeadOnes) {
  Listening server;
  int64_t dead = DeadPid();
  // File-name order: server.1.json (dead), server.2.json (not JSON),
  // server.3.json (alive, nothing listening), then the live one.
  Put("server.1.json", StateJson(dead, server.port(), "127.0.0.1", MyStartShifted(0)));
  Put("server.2.json", "not json");
  Put("server.3.json", StateJson(getpid(), 1, "127.0.0.1", MyStartShifted(0)));
  Put("server.4.json", StateJson(getpid(), server.port(), "0.0.0.0", MyStartShifted(0)));
  auto found = FindRunningServer(dir_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, server.port());
  EXPECT_EQ(found->host, "0.0.0.0");  // as stored; dialled as 127.0.0.1
  // Only the entry of the dead process is deleted. Being unparsable or unreachable does not prove
  // that a process has ended, so those two files stay.
  EXPECT_FALSE(Exists("server.1.json"));
  EXPECT_TRUE(Exists("server.2.json"));
  EXPECT_TRUE(Exists("server.3.json"));
}

TEST_F(StateFileTest, StaleStartTimesMakeAStateFileDead) {
  // The stored start time guards against a reused pid, with some slack: 90 s off still matches,
  // 180 s off does not. A time that cannot be parsed proves nothing, so the live pid decides.
  struct {
    const char* name;
    std::string started_at;
    bool live;
  } cases[] = {
      {"matching start", MyStartShifted(0), true},
      {"90 s off", MyStartShifted(90), true},
      {"3 min off", MyStartShifted(-180), false},
      {"malformed start", "yesterday", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("server.3815.json", StateJson(getpid(), 3815, "127.0.0.1", c.started_at));
    // This call does the deleting, so it has to come before the check for the file.
    EXPECT_EQ(IsServerActive(dir_), c.live);
    EXPECT_EQ(Exists("server.3815.json"), c.live);
  }
  Put("server.3815.json", StateJson(DeadPid(), 3815, "127.0.0.1", MyStartShifted(0)));
  EXPECT_FALSE(IsServerActive(dir_));
  EXPECT_FALSE(Exists("server.3815.json"));
}

TEST_F(StateFileTest, StartupLocksOfDeadProcessesAreDeleted) {
  std::string dead = "server.starting." + std::to_string(DeadPid());
  // Name and content carry pids of two separately ended processes, so the lock is dead whichever
  // of them is consulted.
  Put(dead, std::to_string(DeadPid()));
  Put("server.starting.junk", "no number here");
  EXPECT_FALSE(IsStartupLocked(dir_));
  EXPECT_FALSE(IsServerActive(dir_));
  EXPECT_FALSE(Exists(dead));
  EXPECT_TRUE(Exists("server.starting.junk"));
  // A left-over temporary file of a live writer counts as its lock.
  Put("server.starting.1.tmp", std::to_string(getpid()));
  EXPECT_TRUE(IsStartupLocked(dir_));
}

TEST_F(StateFileTest, WaitForStartupGivesUpAtOnceWhenNothingStarts) {
  // On a clock that never moves, a wait that slept would never end.
  testutil::ManualClock clock;
  auto waiting =
      std::async(std::launch::async, [&] { return WaitForStartup(dir_, std::chrono::seconds(5), &clock); });
  if (waiting.wait_for(testutil::ManualClock::kHangGuard) != std::future_status::ready) {
    // Moving the clock past the deadline releases the sleeping thread; otherwise the future's
    // destructor would block on it and the failure would never be reported.
    clock.Advance(std::chrono::seconds(5));
    FAIL() << "the wait slept although nothing is starting";
  }
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(clock.sleeps(), 0);
}

TEST_F(StateFileTest, WaitForStartupGivesUpOnlyAtItsDeadline) {
  // A live start-up lock and no state file: the server never answers.
  WriteStartupLock(dir_);
  testutil::ManualClock clock;
  const auto start = clock.Now();
  const auto timeout = std::chrono::seconds(1);
  auto waiting = std::async(std::launch::async, [&] { return WaitForStartup(dir_, timeout, &clock); });
  // Each time the wait sleeps, the clock is moved to its wake-up point.
  for (int i = 0; i < 60000 && waiting.wait_for(milliseconds(1)) != std::future_status::ready; ++i) {
    // No waiter means the thread is between sleeps, so the next round, about 1 ms of real time
    // later, looks again. The round limit turns a wait that never ends into a failure.
    if (std::optional<base::MonotonicClock::TimePoint> wake = clock.EarliestWaiter())
      clock.Advance(*wake - clock.Now());
  }
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // Judged on the manual clock: giving up before a full second of it had passed would fail here.
  EXPECT_GE(clock.Now() - start, timeout);
  EXPECT_GT(clock.sleeps(), 0);
}

TEST_F(StateFileTest, WaitForStartupFindsTheServer) {
  Listening server;
  WriteStartupLock(dir_);
  Put("server." + std::to_string(server.port()) + ".json",
      StateJson(getpid(), server.port(), "127.0.0.1", MyStartShifted(0)));
  testutil::ManualClock clock;
  // Nobody advances this clock, so the server has to be found without sleeping.
  EXPECT_TRUE(WaitForStartup(dir_, std::chrono::seconds(5), &clock));
}

TEST_F(StateFileTest, AFailedWriteLeavesTheStateFileAsItWas) {
  // The old content has version 1.0 and the attempts write 2.0, so even a partial overwrite would
  // show.
  const std::string before = StateJson(DeadPid(), 3815, "127.0.0.1", MyStartShifted(0));
  const std::string path = Path("server.3815.json");
  const std::string tmp = path + ".tmp";
  struct {
    testutil::FaultEnv::Op op;
    int err;
    std::string want;
  } cases[] = {
      {testutil::FaultEnv::Op::kOpen, EACCES, "writing state file: open " + tmp + ": permission denied"},
      {testutil::FaultEnv::Op::kWrite, ENOSPC,
       "writing state file: write " + tmp + ": no space left on device"},
      {testutil::FaultEnv::Op::kClose, EIO, "writing state file: close " + tmp + ": input/output error"},
      {testutil::FaultEnv::Op::kRename, EIO,
       "writing state file: rename " + tmp + " " + path + ": input/output error"},
  };
  // The cases follow the write's steps: open, write, close, rename. An error at close must also
  // stop the rename, since the data may not have reached the disk.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Put("server.3815.json", before);
    testutil::FaultEnv env;
    env.FailOn(c.op, "", c.err);
    base::Result<std::string> got = WriteStateFile(dir_, "127.0.0.1", 3815, "2.0", &env);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.want);
    // The errno has to survive the wrapping of the message.
    EXPECT_EQ(base::ErrnoOf(got.status()), c.err);
    EXPECT_EQ(Read("server.3815.json"), before);
    EXPECT_FALSE(Exists("server.3815.json.tmp"));
  }
  // Once the disk recovers the file is replaced whole.
  ASSERT_TRUE(WriteStateFile(dir_, "127.0.0.1", 3815, "2.0").ok());
  EXPECT_NE(Read("server.3815.json").find("\"version\":\"2.0\""), std::string::npos);
  EXPECT_FALSE(Exists("server.3815.json.tmp"));
}

TEST_F(StateFileTest, TheStartupLockIsWrittenInPlaceWhenItsTemporaryFileFails) {
  const std::string lock = "server.starting." + std::to_string(getpid());
  // The first three faults hit the temporary-file route, and the lock must still appear by the
  // in-place write. In the last case that write is refused too, and the call returns without a
  // lock.
  struct {
    const char* name;
    testutil::FaultEnv::Op op;
    std::string suffix;
    bool written;
  } cases[] = {
      {"temporary file not made", testutil::FaultEnv::Op::kOpen, lock + ".tmp", true},
      {"temporary file not filled", testutil::FaultEnv::Op::kWrite, lock + ".tmp", true},
      {"rename refused", testutil::FaultEnv::Op::kRename, lock, true},
      {"no file can be made", testutil::FaultEnv::Op::kOpen, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FaultEnv env;
    env.FailOn(c.op, c.suffix, ENOSPC);
    WriteStartupLock(dir_, &env);
    // Without this check, a fault that never fired would let the case pass by the ordinary route.
    EXPECT_GT(env.injected(), 0);
    EXPECT_EQ(Exists(lock), c.written);
    if (c.written) {
      EXPECT_EQ(Read(lock), std::to_string(getpid()));
    }
    // A left-over temporary file would itself count as a live lock.
    EXPECT_FALSE(Exists(lock + ".tmp"));
    EXPECT_EQ(IsStartupLocked(dir_), c.written);
    RemoveStartupLock(dir_);
  }
}

TEST_F(StateFileTest, AStateFileThatCannotBeReadIsPassedOverAndKept) {
  Listening server;
  Put("server.1.json", StateJson(getpid(), server.port(), "127.0.0.1", MyStartShifted(0)));
  Put("server.2.json", StateJson(getpid(), server.port(), "localhost", MyStartShifted(0)));
  for (int err : {EACCES, EIO}) {
    SCOPED_TRACE(err);
    testutil::FaultEnv env;
    env.FailOn(testutil::FaultEnv::Op::kRead, "server.1.json", err);
    auto found = FindRunningServer(dir_, &env);
    ASSERT_TRUE(found);
    // Both files name the same listening port, so the host is what tells which one was used.
    EXPECT_EQ(found->host, "localhost");
    EXPECT_TRUE(Exists("server.1.json"));
  }
}

TEST(ProcessFactsTest, AliveAndStartTime) {
  EXPECT_TRUE(ProcessAlive(getpid()));
  EXPECT_FALSE(ProcessAlive(DeadPid()));
  // To kill(2), zero and negative pids mean process groups, so a bare signal probe could succeed
  // for them.
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-5));
  // A child that has exited but is not reaped yet is a zombie: not alive.
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  // The child exits in its own time, so this polls for up to about a second (200 rounds of 5 ms).
  for (int i = 0; i < 200 && ProcessAlive(zombie); ++i) usleep(5000);
  EXPECT_FALSE(ProcessAlive(zombie));
  waitpid(zombie, nullptr, 0);

  auto start = ProcessStartTime(getpid());
  ASSERT_TRUE(start.ok()) << start.status().message();
  EXPECT_TRUE(start->Before(timeutil::Time::Now()));
  // One hour is a loose bound that still catches a start time computed in the wrong unit or from
  // the wrong epoch.
  EXPECT_TRUE(start->After(timeutil::Time::Now().Add(-3600LL * 1000000000LL)));
  EXPECT_FALSE(ProcessStartTime(DeadPid()).ok());
}

}  // namespace
}  // namespace tarnwick::server
