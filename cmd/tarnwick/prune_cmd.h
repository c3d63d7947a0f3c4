// `tarnwick prune`: removes the sessions that match the user's filters from
// the index for good (recording them as excluded) and deletes their source
// files, after showing what was found and asking for confirmation.
#ifndef TARNWICK_CMD_TARNWICK_PRUNE_CMD_H_
#define TARNWICK_CMD_TARNWICK_PRUNE_CMD_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/records.h"
#include "internal/db/store_types.h"

namespace tarnwick::db {
class DB;
}

namespace tarnwick::cmd {

struct PruneOptions {
  db::PruneFilter filter;
  bool dry_run = false;
  bool yes = false;
};

// The flag set "prune" writes its own message and usage to `err`, and the
// usage asked for with -h, -help or --help to `out`; the help request comes
// back as the help error. Positional arguments are ignored.
base::Result<PruneOptions> ParsePruneFlags(const std::vector<std::string>& args, std::ostream& out,
                                           std::ostream& err);

// Binary multiples with the letters GB, MB, KB: "1.5 MB", "1023 B".
std::string FormatBytes(int64_t n);

// Asks "<prompt> [y/N] "; only "y" and "yes" (any case, blanks around)
// confirm. A line over 64 KiB, end of input or a read error is a no.
bool Confirm(std::istream& in, std::ostream& out, std::string_view prompt);

// "Found N sessions (size on disk)", then the count per project.
void WriteSummary(std::ostream& out, const std::vector<db::Session>& candidates);

// The prune operation over one open index. Source files are deleted only
// when they are regular files (not links) inside one of `roots` (the
// configured agent directories and the uploads folder), and only when no
// session left in the index records the same file.
class Pruner {
 public:
  Pruner(db::DB* db, std::vector<std::string> roots, std::ostream& out, std::istream& in)
      : db_(db), roots_(std::move(roots)), out_(out), in_(in) {}

  base::Status Prune(const PruneOptions& opts);

  struct Removed {
    int64_t files = 0;
    int64_t bytes = 0;
  };
  // Deletes the candidates' source files (after their rows are gone).
  Removed DeleteFiles(const std::vector<db::Session>& candidates);

 private:
  // Where a file may be deleted: a regular file below one of the roots.
  bool Deletable(const std::string& path, std::string* why) const;

  db::DB* db_;
  std::vector<std::string> roots_;
  std::ostream& out_;
  std::istream& in_;
};

// The whole command; returns the exit status.
int RunPrune(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cmd

#endif  // TARNWICK_CMD_TARNWICK_PRUNE_CMD_H_
