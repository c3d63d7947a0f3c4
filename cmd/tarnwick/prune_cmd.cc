/*
 * Turns command-line filters into a list of matching sessions, deletes their index rows, then
 * removes the files those rows recorded. Flags become a PruneOptions, and Pruner::Prune carries it
 * through search, summary, dry-run stop, confirmation, row deletion and file deletion. That order
 * matters: the check for files still in use queries the index and gives the right answer only once
 * the candidates' own rows are gone. A problem with a single file is logged or passed over and
 * does not fail the command, while an error in the search or the row deletion ends it before a
 * file is touched.
 */
#include "cmd/tarnwick/prune_cmd.h"

#include <dirent.h>
#include <fmt/core.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <map>
#include <ostream>
#include <set>

#include "cmd/tarnwick/cmds_shared.h"
#include "cmd/tarnwick/flags.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/terminal_text.h"
#include "internal/base/utf8.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/db/sql/sqlite.h"
#include "internal/parser/discovery.h"

namespace tarnwick::cmd {

namespace {

constexpr size_t kMaxAnswer = 64 * 1024;

// Resolves links through realpath. An empty string stands for failure, such as a directory that
// does not exist, and Deletable treats it as no match.
std::string RealDir(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

// A directory that cannot be opened counts as not empty, so DeleteFiles leaves it in place.
bool DirEmpty(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

}  // namespace

base::Result<PruneOptions> ParsePruneFlags(const std::vector<std::string>& args, std::ostream& out,
                                           std::ostream& err) {
  FlagSet fs("prune", ErrorHandling::kContinueOnError);
  fs.SetOutput(&err);
  fs.SetHelpOutput(&out);
  fs.SetUsage(CommandUsage("tarnwick prune [flags]", "Delete sessions matching filters."));
  std::string* project = fs.String("project", "", "Sessions whose project contains this substring");
  // -1 marks the flag as not given, because 0 is a real filter: sessions with at most zero user
  // messages.
  int64_t* max_messages = fs.Int("max-messages", -1, "Sessions with at most N user messages");
  std::string* before = fs.String("before", "", "Sessions that ended before this date (YYYY-MM-DD)");
  std::string* first = fs.String("first-message", "", "Sessions whose first message starts with this text");
  bool* dry = fs.Bool("dry-run", false, "Show what would be pruned without deleting");
  bool* yes = fs.Bool("yes", false, "Skip confirmation prompt");
  // The pointers above get the user's values here, so they are read after this call.
  TW_RETURN_IF_ERROR(fs.Parse(args));
  PruneOptions o;
  o.filter.project = *project;
  o.filter.before = *before;
  o.filter.first_message = *first;
  // -1 passes as the unset mark and leaves the filter field untouched; -2 and below are refused.
  if (*max_messages < -1) return base::Errorf("max-messages must be >= 0");
  if (*max_messages >= 0) o.filter.max_messages = *max_messages;
  o.dry_run = *dry;
  o.yes = *yes;
  if (!o.filter.HasFilters()) {
    return base::Errorf(
        "at least one filter is required\nuse --project, --max-messages, --before, or --first-message");
  }
  return o;
}

// The unit is chosen before rounding: 1536 gives "1.5 KB", and 1048575, one byte short of a
// megabyte, gives "1024.0 KB".
std::string FormatBytes(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGB);
  if (n >= kMB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMB);
  if (n >= kKB) return fmt::format("{:.1f} KB", static_cast<double>(n) / kKB);
  return fmt::format("{} B", n);
}

bool Confirm(std::istream& in, std::ostream& out, std::string_view prompt) {
  out << prompt << " [y/N] " << std::flush;
  std::string line;
  bool too_long = false;
  char c;
  while (in.get(c)) {
    if (c == '\n') break;
    // Past the limit characters are dropped but still read up to the newline, so memory stays
    // bounded and the tail of the line is not left in the stream for a later read.
    if (line.size() >= kMaxAnswer) {
      too_long = true;
      continue;
    }
    line += c;
  }
  if (too_long) return false;
  std::string answer(base::TrimSpace(line));
  for (char& ch : answer) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return answer == "y" || answer == "yes";
}

void WriteSummary(std::ostream& out, const std::vector<db::Session>& candidates) {
  std::map<std::string, int64_t> per_project;
  int64_t bytes = 0;
  for (const db::Session& s : candidates) {
    ++per_project[s.project];
    // A session with no recorded size adds nothing. Sizes are summed per session, so two sessions
    // recording one 10 KB file show as 20 KB here although one file is removed later.
    if (s.file_size) bytes += *s.file_size;
  }
  out << fmt::format("Found {} sessions ({} on disk)\n", candidates.size(), FormatBytes(bytes));
  out << "\nBy project:\n";
  for (const auto& [project, count] : per_project)
    out << "  " << oneshot::ConsoleColumn(project, 40) << " " << count << "\n";
}

// A path must pass two tests against the same root: by its cleaned text, then by its parent
// directory with links resolved. With root /a/logs and /a/logs/x a link to /b, the path
// /a/logs/x/s passes the first test but fails the second, since its real parent is /b. On refusal
// `why` holds the reason for the log; on success it is not written.
bool Pruner::Deletable(const std::string& path, std::string* why) const {
  if (parser::IsS3URI(path) || !base::IsAbsPath(path)) {
    *why = "not a local file path";
    return false;
  }
  std::string clean = base::CleanPath(path);
  // The parent is resolved rather than the file, because unlink acts on the last path component
  // itself and does not follow it.
  std::string real_parent = RealDir(base::DirName(clean));
  for (const std::string& root : roots_) {
    if (root.empty() || parser::IsS3URI(root)) continue;
    if (!base::IsWithin(base::CleanPath(root), clean) || base::CleanPath(root) == clean) continue;
    // The directory that holds the file must also lie under the root once
    // links are resolved.
    std::string real_root = RealDir(root);
    // A root or parent that cannot be resolved proves nothing, so this root is passed over and the
    // next one is tried.
    if (real_root.empty() || real_parent.empty()) continue;
    if (real_parent == real_root || base::IsWithin(real_root, real_parent)) return true;
  }
  *why = "outside the agent directories and the uploads folder";
  return false;
}

// Run this after the candidates' rows are deleted. Were they still present, the query below would
// find each path in its own row, count it as shared and keep the file.
Pruner::Removed Pruner::DeleteFiles(const std::vector<db::Session>& candidates) {
  Removed removed;
  // Paths that sessions still in the index record: those files stay.
  std::set<std::string> paths;
  for (const db::Session& s : candidates) {
    if (s.file_path && !s.file_path->empty()) paths.insert(*s.file_path);
  }
  std::set<std::string> shared;
  base::Status check = db_->Update([&](db::sql::Tx& tx) -> base::Status {
    TW_ASSIGN_OR_RETURN(db::sql::Stmt stmt, tx.Prepare("SELECT 1 FROM sessions WHERE file_path = ? LIMIT 1"));
    for (const std::string& p : paths) {
      // One prepared statement serves all the paths, so it is reset before each new binding.
      stmt.Reset();
      TW_RETURN_IF_ERROR(stmt.BindAll({p}));
      TW_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (row) shared.insert(p);
    }
    return base::Status();
  });
  // Without an answer on sharing, no file is removed. The rows are already gone by now, so the
  // caller reports zero files rather than an error.
  if (!check.ok()) {
    base::Logf("warning: not removing source files: checking for shared files: {}", check.message());
    return removed;
  }
  // Holds the roots as cleaned text, with no links resolved, to compare with the cleaned parent
  // directory further down.
  std::set<std::string> roots_real;
  for (const std::string& r : roots_) roots_real.insert(base::CleanPath(r));

  for (const db::Session& s : candidates) {
    if (!s.file_path || s.file_path->empty()) continue;
    const std::string& path = *s.file_path;
    if (shared.count(path) > 0) continue;
    // The warnings reach the terminal: the recorded path is shown escaped.
    const std::string shown = base::TerminalText(path);
    struct stat st;
    // lstat describes a link itself and not its target, so a symbolic link fails the regular-file
    // test below.
    if (::lstat(path.c_str(), &st) != 0) {
      // A file that is already gone is no cause for a warning. This also covers two candidates
      // with the same path: the first removes it, the second ends here, and it is counted once.
      if (errno != ENOENT && errno != ENOTDIR) {
        base::Logf("warning: removing {}: lstat {}: {}", shown, shown, base::ErrnoText(errno));
      }
      continue;
    }
    std::string why;
    if (!S_ISREG(st.st_mode)) {
      base::Logf("warning: not removing {}: not a regular file", shown);
      continue;
    }
    if (!Deletable(path, &why)) {
      base::Logf("warning: not removing {}: {}", shown, why);
      continue;
    }
    // The reclaimed total uses the size on disk now, which can differ from the recorded sizes in
    // the summary.
    int64_t size = static_cast<int64_t>(st.st_size);
    if (::unlink(path.c_str()) != 0) {
      if (errno != ENOENT)
        base::Logf("warning: removing {}: remove {}: {}", shown, shown, base::ErrnoText(errno));
      continue;
    }
    ++removed.files;
    removed.bytes += size;
    // A directory the prune emptied goes too (one level, never a root).
    std::string dir = base::DirName(base::CleanPath(path));
    // rmdir refuses a directory that is not empty, so a file created just after the DirEmpty test
    // is kept. Its result is ignored because the tidying is optional.
    if (roots_real.count(dir) == 0 && DirEmpty(dir)) ::rmdir(dir.c_str());
  }
  return removed;
}

// Finding no match, a dry run and a declined prompt are all OK results.
base::Status Pruner::Prune(const PruneOptions& opts) {
  // Repeats the check in ParsePruneFlags for callers that build PruneOptions themselves.
  if (!opts.filter.HasFilters())
    return base::Errorf("at least one filter is required (refusing to prune all sessions)");
  auto candidates = db_->FindPruneCandidates(opts.filter);
  if (!candidates.ok()) return base::Wrapf(candidates.status(), "finding candidates");
  if (candidates->empty()) {
    out_ << "No sessions match the given filters.\n";
    return base::Status();
  }
  WriteSummary(out_, *candidates);
  // Tested before the prompt and before `yes`, so --dry-run together with --yes deletes nothing.
  if (opts.dry_run) {
    out_ << "\nDry run: no changes made.\n";
    return base::Status();
  }
  if (!opts.yes && !Confirm(in_, out_, fmt::format("\nDelete {} sessions?", candidates->size()))) {
    out_ << "Aborted.\n";
    return base::Status();
  }
  std::vector<std::string> ids;
  ids.reserve(candidates->size());
  for (const db::Session& s : *candidates) ids.push_back(s.id);
  // Rows go first: if this fails, the files are still there for the sessions that remain.
  auto deleted = db_->DeleteSessions(ids);
  if (!deleted.ok()) return base::Wrapf(deleted.status(), "deleting sessions");
  Removed removed = DeleteFiles(*candidates);
  out_ << fmt::format("\nDeleted {} sessions, removed {} files ({} reclaimed)\n", *deleted, removed.files,
                      FormatBytes(removed.bytes));
  out_ << std::flush;
  return base::Status();
}

// Returns 0 for a help request and whenever Prune returns OK, and 1 for bad flags, a configuration
// that does not load, a database that does not open or a failed prune.
int RunPrune(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  auto opts = ParsePruneFlags(args, out, err);
  if (!opts.ok()) {
    if (IsHelpRequest(opts.status())) return 0;
    err << "error: " << opts.status().message() << "\n";
    return 1;
  }
  std::optional<config::Config> cfg = oneshot::LoadConfigOrSay(err);
  if (!cfg) return 1;
  auto db = db::DB::Open(cfg->db_path, oneshot::WriterOpenOptions(err));
  if (!db.ok()) {
    base::Logf("opening database: {}", db.status().message());
    return 1;
  }
  // These roots bound what may be deleted: files elsewhere lose their sessions from the index but
  // stay on disk.
  std::vector<std::string> roots;
  for (const auto& [agent, dirs] : cfg->agent_dirs) roots.insert(roots.end(), dirs.begin(), dirs.end());
  roots.push_back(base::JoinPath(cfg->data_dir, "uploads"));
  Pruner pruner(db->get(), std::move(roots), out, in);
  if (base::Status st = pruner.Prune(*opts); !st.ok()) {
    base::Logf("prune: {}", base::TerminalText(st.message()));
    return 1;
  }
  (void)(*db)->Close();
  return 0;
}

}  // namespace tarnwick::cmd
