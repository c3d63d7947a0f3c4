// Crash safety of the index: the built program's `sync` is killed with
// SIGKILL at seeded random moments on a home holding copies of real Claude
// Code and Codex trees, and after every kill the index must still open
// whole, the next sync must finish with every session and message, and what
// the user made in the index (stars, pins, a rename, the trash) must be as
// it was. The same for a kill during a full resync.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cmd/tarnwick/oneshot_test_util.h"
#include "cmd/tarnwick/test_programs.h"
#include "internal/db/db.h"
#include "internal/testutil/paths.h"
#include "re2/re2.h"

namespace tarnwick::cmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::RunBinary;
using testing::RunResult;
using testing::TempHome;

// What only the index holds: no source file can give it back.
struct UserState {
  std::set<std::string> starred;
  std::set<std::tuple<std::string, int64_t, std::string>> pins;  // session, ordinal, note
  std::map<std::string, std::string> names;                      // session -> display name ("" for none)
  std::set<std::string> trashed;
  bool operator==(const UserState&) const = default;
};

struct Counts {
  int64_t sessions = 0;
  int64_t messages = 0;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << c.sessions << " sessions, " << c.messages << " messages";
}

std::ostream& operator<<(std::ostream& os, const UserState& s) {
  os << "starred:";
  for (const auto& id : s.starred) os << ' ' << id;
  os << "; pins:";
  for (const auto& [id, ord, note] : s.pins) os << ' ' << id << '#' << ord << '(' << note << ')';
  os << "; named:";
  for (const auto& [id, name] : s.names) {
    if (!name.empty()) os << ' ' << id << '=' << name;
  }
  os << "; trashed:";
  for (const auto& id : s.trashed) os << ' ' << id;
  return os;
}

// A read-only handle on the index file, as a second process would hold it.
class IndexReader {
 public:
  explicit IndexReader(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    }
  }
  ~IndexReader() { sqlite3_close(db_); }
  IndexReader(const IndexReader&) = delete;
  IndexReader& operator=(const IndexReader&) = delete;

  const std::string& error() const { return error_; }

  // Every row of `sql`, each column as text (NULL as "").
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return rows;
  }

  std::string Integrity() {
    std::string out;
    for (const auto& row : Rows("PRAGMA integrity_check")) {
      if (!out.empty()) out += "; ";
      out += row.empty() ? "" : row[0];
    }
    return out;
  }

  Counts RowCounts() {
    Counts c;
    auto s = Rows("SELECT count(*) FROM sessions");
    auto m = Rows("SELECT count(*) FROM messages");
    if (!s.empty()) c.sessions = std::stoll(s[0][0]);
    if (!m.empty()) c.messages = std::stoll(m[0][0]);
    return c;
  }

  UserState State() {
    UserState st;
    for (const auto& r : Rows("SELECT session_id FROM starred_sessions")) st.starred.insert(r[0]);
    for (const auto& r : Rows("SELECT session_id, ordinal, note FROM pinned_messages")) {
      st.pins.emplace(r[0], std::stoll(r[1]), r[2]);
    }
    for (const auto& r : Rows("SELECT id, display_name, deleted_at IS NOT NULL FROM sessions")) {
      st.names[r[0]] = r[1];
      if (r[2] == "1") st.trashed.insert(r[0]);
    }
    return st;
  }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

class CrashSafetyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path corpus = testutil::CorpusDir();
    const fs::path home = home_.path();
    fs::create_directories(home / ".claude");
    fs::create_directories(home / ".codex");
    fs::copy(corpus / "claude-code/claude-code-log/real_projects", home / ".claude/projects",
             fs::copy_options::recursive);
    fs::copy(corpus / "codex/codemie/sessions", home / ".codex/sessions", fs::copy_options::recursive);
    for (const char* tree : {".claude/projects", ".codex/sessions"}) {
      for (const auto& e : fs::recursive_directory_iterator(home / tree)) {
        if (e.is_regular_file()) sources_.push_back(e.path().string());
      }
    }
    std::sort(sources_.begin(), sources_.end());
    db_path_ = home_.DataDir() + "/sessions.db";
  }

  RunResult Sync(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"sync"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunBinary(testing::TarnwickBinary(), args, home_.path());
  }

  // Starts `tarnwick sync` with its outputs discarded; the caller kills it.
  pid_t StartSync(const std::vector<std::string>& extra) {
    std::vector<std::string> argv_text = {testing::TarnwickBinary(), "sync"};
    argv_text.insert(argv_text.end(), extra.begin(), extra.end());
    std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "TZ=UTC",
                                         "TARNWICK_PRICING_URL=http://127.0.0.1:1/prices.json",
                                         "TARNWICK_UPDATE_URL=http://127.0.0.1:1"};
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    for (std::string& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // Runs a sync and kills it after `delay`. True when the kill landed before
  // the sync ended by itself.
  bool SyncKilledAfter(const std::vector<std::string>& extra, milliseconds delay) {
    pid_t pid = StartSync(extra);
    EXPECT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    int st = 0;
    bool done = ::waitpid(pid, &st, WNOHANG) == pid;
    if (!done) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
  }

  // Gives the next sync work: every other source file (alternating by
  // round) gets a new modification time, so it is parsed and written again.
  void TouchHalf(int round) {
    const auto now = fs::file_time_type::clock::now();
    for (size_t i = static_cast<size_t>(round % 2); i < sources_.size(); i += 2) {
      fs::last_write_time(sources_[i], now);
    }
  }

  // Appends a user record to `file` like the agent would (a new turn).
  void AppendTurn(const std::string& file, int n) {
    nlohmann::json last;
    {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        nlohmann::json rec = nlohmann::json::parse(line, nullptr, false);
        if (rec.is_object() && rec.value("type", "") == "user" && rec.contains("uuid")) last = rec;
      }
    }
    ASSERT_TRUE(last.is_object()) << file;
    nlohmann::json added = last;
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "c4a5e000-0000-4000-8000-%012d", n);
    added["parentUuid"] = last["uuid"];
    added["uuid"] = uuid;
    added["timestamp"] = "2030-01-01T00:00:" + std::string(n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + ".000Z";
    added["message"] = {{"role", "user"}, {"content", "appended turn " + std::to_string(n)}};
    added.erase("toolUseResult");
    std::ofstream(file, std::ios::app) << added.dump() << "\n";
  }

  // The totals a finished sync prints.
  static Counts Printed(const RunResult& r) {
    Counts c;
    EXPECT_TRUE(RE2::PartialMatch(r.out, R"(\nDatabase: (\d+) sessions, (\d+) messages\n)", &c.sessions, &c.messages))
        << r.out << r.err;
    return c;
  }

  // Sets stars, pins, a rename and the trash through the index's own API.
  void MakeUserState(const std::string& appended_id) {
    std::vector<std::string> picks;
    {
      IndexReader reader(db_path_);
      ASSERT_EQ(reader.error(), "");
      for (const auto& r : reader.Rows("SELECT id FROM sessions WHERE message_count > 2 AND parent_session_id IS NULL"
                                       " AND id <> '" + appended_id + "' ORDER BY message_count DESC, id LIMIT 4")) {
        picks.push_back(r[0]);
      }
    }
    ASSERT_EQ(picks.size(), 4u);
    auto opened = db::DB::Open(db_path_);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    db::DB& db = **opened;
    auto message_id = [&](const std::string& session, int ordinal) -> int64_t {
      IndexReader reader(db_path_);
      auto rows = reader.Rows("SELECT id FROM messages WHERE session_id = '" + session +
                              "' AND ordinal = " + std::to_string(ordinal));
      return rows.empty() ? -1 : std::stoll(rows[0][0]);
    };
    for (const std::string& id : {picks[0], picks[1], appended_id}) {
      auto starred = db.StarSession(id);
      ASSERT_TRUE(starred.ok()) << starred.status().message();
    }
    auto pin = db.PinMessage(picks[0], message_id(picks[0], 1), std::string("why it broke"));
    ASSERT_TRUE(pin.ok()) << pin.status().message();
    pin = db.PinMessage(picks[2], message_id(picks[2], 0), std::nullopt);
    ASSERT_TRUE(pin.ok()) << pin.status().message();
    pin = db.PinMessage(appended_id, message_id(appended_id, 0), std::string("first ask"));
    ASSERT_TRUE(pin.ok()) << pin.status().message();
    ASSERT_TRUE(db.RenameSession(picks[1], std::string("Crash-proof name")).ok());
    ASSERT_TRUE(db.SoftDeleteSession(picks[3]).ok());
    ASSERT_TRUE(db.Close().ok());
  }

  // After a kill: the index is whole, the next sync ends well with `want`
  // and the user's state is `state`.
  void ExpectRecovered(const Counts& want, const Counts& want_printed, const UserState& state) {
    {
      IndexReader reader(db_path_);
      ASSERT_EQ(reader.error(), "");
      EXPECT_EQ(reader.Integrity(), "ok");
    }
    RunResult r = Sync();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Printed(r), want_printed) << r.out;
    EXPECT_FALSE(fs::exists(db_path_ + "-resync"));
    IndexReader reader(db_path_);
    ASSERT_EQ(reader.error(), "");
    EXPECT_EQ(reader.Integrity(), "ok");
    EXPECT_EQ(reader.RowCounts(), want);
    UserState now = reader.State();
    EXPECT_EQ(now, state) << "now:  " << now << "\nwant: " << state;
  }

  TempHome home_;
  std::vector<std::string> sources_;
  std::string db_path_;
};

TEST_F(CrashSafetyE2E, SyncKilledAtRandomMomentsLosesNothing) {
  RunResult first = Sync();
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  // The largest top-level Claude session gets a new turn in every round.
  std::string appended, appended_id;
  uintmax_t best = 0;
  for (const std::string& p : sources_) {
    fs::path path(p);
    if (p.find("/.claude/") == std::string::npos || path.extension() != ".jsonl" ||
        path.filename().string().rfind("agent-", 0) == 0 || path.parent_path().filename() == "subagents") {
      continue;
    }
    if (fs::file_size(path) > best) {
      best = fs::file_size(path);
      appended = p;
      appended_id = path.stem().string();
    }
  }
  ASSERT_FALSE(appended.empty());

  MakeUserState(appended_id);
  ASSERT_FALSE(HasFailure());
  RunResult settled = Sync();
  ASSERT_EQ(settled.status, 0) << settled.err;
  Counts printed = Printed(settled);
  Counts want;
  UserState state;
  {
    IndexReader reader(db_path_);
    want = reader.RowCounts();
    state = reader.State();
  }
  ASSERT_GT(want.sessions, 10);
  ASSERT_EQ(state.starred.size(), 3u) << state;
  ASSERT_EQ(state.pins.size(), 3u) << state;
  ASSERT_EQ(state.trashed.size(), 1u) << state;

  // One appended turn adds the same number of messages every time; learn it
  // (and the time a sync with this much work takes) from a run nobody kills.
  int appends = 0;
  AppendTurn(appended, appends++);
  TouchHalf(0);
  auto started = steady_clock::now();
  RunResult grown = Sync();
  auto sync_time = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
  ASSERT_EQ(grown.status, 0) << grown.err;
  const int64_t per_append = Printed(grown).messages - printed.messages;
  ASSERT_GE(per_append, 1) << grown.out;
  auto expect_grown = [&](Counts c, int n) {
    c.messages += per_append * n;
    return c;
  };
  ASSERT_NO_FATAL_FAILURE(ExpectRecovered(expect_grown(want, appends), expect_grown(printed, appends), state));

  // Kills spread over the whole run, the first few right after the start
  // (while the index is opened and migrated).
  std::mt19937 rng(20261215);
  constexpr int kRounds = 30;
  int killed = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const int span = static_cast<int>(sync_time.count() * 9 / 10);
    const int delay = round <= 4 ? (round - 1) * 3 : std::uniform_int_distribution<int>(0, std::max(span, 1))(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", kill after " + std::to_string(delay) + " ms");
    AppendTurn(appended, appends++);
    TouchHalf(round);
    if (SyncKilledAfter({}, milliseconds(delay))) ++killed;
    ASSERT_NO_FATAL_FAILURE(ExpectRecovered(expect_grown(want, appends), expect_grown(printed, appends), state));
  }
  // A fair share of the kills must have landed inside a running sync for
  // this to test it. How many do depends on the machine's load (the delays
  // are spread over a sync length measured once), so the bar is low.
  RecordProperty("sync_ms", static_cast<int>(sync_time.count()));
  RecordProperty("killed", killed);
  EXPECT_GE(killed, kRounds / 4);
}

TEST_F(CrashSafetyE2E, FullResyncKilledAtRandomMomentsLosesNothing) {
  RunResult first = Sync();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::string appended_id;
  {
    IndexReader reader(db_path_);
    auto rows = reader.Rows("SELECT id FROM sessions WHERE agent = 'claude' AND message_count > 0 "
                            "AND parent_session_id IS NULL ORDER BY id LIMIT 1");
    ASSERT_FALSE(rows.empty());
    appended_id = rows[0][0];
  }
  MakeUserState(appended_id);
  ASSERT_FALSE(HasFailure());

  // A full resync nobody kills keeps everything; it also gives its length.
  auto started = steady_clock::now();
  RunResult full = Sync({"-full"});
  auto resync_time = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
  ASSERT_EQ(full.status, 0) << full.err;
  ASSERT_EQ(full.out.rfind("Data version changed, running full resync...\n", 0), 0u) << full.out;
  Counts printed = Printed(full);
  Counts want;
  UserState state;
  {
    IndexReader reader(db_path_);
    want = reader.RowCounts();
    state = reader.State();
  }
  ASSERT_EQ(state.starred.size(), 3u) << state;
  ASSERT_EQ(state.pins.size(), 3u) << state;
  ASSERT_EQ(state.trashed.size(), 1u) << state;
  ASSERT_NO_FATAL_FAILURE(ExpectRecovered(want, printed, state));

  std::mt19937 rng(1812);
  constexpr int kRounds = 10;
  int killed = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const int span = static_cast<int>(resync_time.count() * 95 / 100);
    const int delay = round == 1 ? 0 : std::uniform_int_distribution<int>(0, std::max(span, 1))(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", kill after " + std::to_string(delay) + " ms");
    if (SyncKilledAfter({"-full"}, milliseconds(delay))) ++killed;
    ASSERT_NO_FATAL_FAILURE(ExpectRecovered(want, printed, state));
  }
  RecordProperty("resync_ms", static_cast<int>(resync_time.count()));
  RecordProperty("killed", killed);
  EXPECT_GE(killed, kRounds / 4);
}

}  // namespace
}  // namespace tarnwick::cmd
