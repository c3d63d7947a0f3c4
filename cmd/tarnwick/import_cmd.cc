/*
 * Runs a chat-history import as one straight path: parse the flags, load the configuration, make
 * the data directory, open the index for writing, import, close the index. ImportInto does the
 * middle part: it turns the argument into a readable file or folder, picks the importer for the
 * type, and turns the importer's result into log lines, a summary and an exit status. Progress and
 * summary share one terminal line through a leading carriage return, so whatever is printed after
 * a count must either overwrite that line or end it first.
 */
#include "cmd/tarnwick/import_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>

#include "cmd/tarnwick/cmds_shared.h"
#include "cmd/tarnwick/flags.h"
#include "cmd/tarnwick/signals.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/terminal_text.h"
#include "internal/base/utf8.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/db/sql/sqlite.h"
#include "internal/importer/archive.h"
#include "internal/parser/json/json_array_stream.h"

namespace tarnwick::cmd {

namespace {

// What the path names: an unpacked zip (its folder removed when the source
// goes) or the path itself.
struct ImportSource {
  // Points at the folder below when there is one, so it must not be used after this struct is
  // gone.
  std::string path;
  std::unique_ptr<unpack::TempFolder> folder;
};

// The suffix alone decides, in any letter case: "Export.ZIP" is unpacked, and any other path only
// has to exist. The stat result is not used further; it is there to report a missing path before
// an importer starts.
base::Result<ImportSource> resolveImportSource(const std::string& path) {
  ImportSource src;
  if (base::AsciiLower(path).ends_with(".zip")) {
    TW_ASSIGN_OR_RETURN(src.folder, importer::ExtractZip(path));
    src.path = src.folder->path();
    return src;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Wrapf(base::ErrnoStatus(errno), "cannot access {}: stat {}", path, path);
  }
  src.path = path;
  return src;
}

// Follows symbolic links. A path that cannot be examined counts as no directory, so
// runClaudeAIImport goes on to open it and reports that error instead.
bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The callbacks keep a reference to `err`, so the stream must outlive them. Conversations that
// failed are not part of the running count.
importer::ImportCallbacks ConsoleCallbacks(std::ostream& err) {
  importer::ImportCallbacks cb;
  cb.on_progress = [&err](importer::ImportStats s) {
    err << "\r" << (s.imported + s.updated + s.skipped) << " conversations processed..." << std::flush;
  };
  cb.on_indexing = [&err] { err << "\rRebuilding search index...   " << std::flush; };
  return cb;
}

// Accepts a folder, which is searched for the conversations file, or that file itself. The reader
// gets only the descriptor number; `fd` keeps ownership and closes it once the import has
// returned.
importer::ImportResult runClaudeAIImport(const base::Context& ctx, db::DB& index, const std::string& source,
                                         std::ostream& err) {
  std::string file = source;
  if (IsDir(source)) {
    auto found = importer::FindConversationsJSON(source);
    if (!found.ok()) return {{}, found.status()};
    file = *found;
  }
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {{}, base::Wrapf(base::ErrnoStatus(errno), "opening {}: open {}", file, file)};
  parser::FdByteReader in(fd.get(), file);
  importer::ImportCallbacks cb = ConsoleCallbacks(err);
  return importer::ImportClaudeAI(ctx, index, &in, &cb);
}

// Everything after the index is open; the caller closes it on every way out.
int ImportInto(db::DB& index, const config::Config& cfg, const std::string& type, const std::string& path,
               std::ostream& err) {
  // Installed before the unpack: a signal during it no longer ends the
  // process with the folder half written; the import then stops at once.
  StopSignals stop;
  // Not fatal: without the signal handling the import still runs.
  if (base::Status st = stop.Start(); !st.ok()) base::Logf("import: {}", st.message());
  auto source = resolveImportSource(path);
  if (!source.ok()) {
    base::Logf("Error: {}", base::TerminalText(source.status().message()));
    return 1;
  }
  // From here the unpacked folder (if any) goes when `source` does, before
  // the caller closes the index.
  importer::ImportResult result;
  // The type is checked only after the path has been resolved, so when both are wrong the path's
  // error is the one reported.
  if (type == "claude-ai") {
    result = runClaudeAIImport(stop.ctx(), index, source->path, err);
  } else if (type == "chatgpt") {
    // An unpacked zip passes here because its path is the temporary folder; a bare
    // conversations.json is refused.
    if (!IsDir(source->path)) {
      base::LogLine("ChatGPT import requires a directory (extracted zip or export folder)");
      return 1;
    }
    importer::ImportCallbacks cb = ConsoleCallbacks(err);
    result =
        importer::ImportChatGPT(stop.ctx(), index, source->path, base::JoinPath(cfg.data_dir, "assets"), &cb);
  } else {
    base::Logf("Unknown import type: {} (use claude-ai or chatgpt)", type);
    return 1;
  }
  stop.Release();
  if (!result.status.ok()) {
    // Ends the progress line, so the log message starts on a line of its own.
    err << "\n" << std::flush;
    // A full disk is said first, in the words of every other command; the
    // archive's own names and texts may be quoted.
    const std::string why = base::TerminalText(result.status.message());
    if (db::sql::IsDiskFull(result.status)) {
      base::Logf("Import failed: disk full: the index could not be written: {}", why);
    } else {
      base::Logf("Import failed: {}", why);
    }
    return 1;
  }
  err << importSummary(result.stats) << std::flush;
  return result.stats.errors >= 1 ? 1 : 0;
}

}  // namespace

// With 3 imported, 0 updated, 2 skipped and 1 error the result is "\rDone: 5 processed (3 new, 2
// skipped)\n  1 errors\n". Errors stay out of the processed total, and when all counts are zero
// the parentheses are dropped.
std::string importSummary(const importer::ImportStats& s) {
  std::string out = "\rDone: " + std::to_string(s.imported + s.updated + s.skipped) + " processed";
  std::string parts;
  auto add = [&parts](int64_t n, std::string_view what) {
    if (n <= 0) return;
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(n) + " " + std::string(what);
  };
  add(s.imported, "new");
  add(s.updated, "updated");
  add(s.skipped, "skipped");
  if (!parts.empty()) out += " (" + parts + ")";
  out += "\n";
  if (s.errors > 0) out += "  " + std::to_string(s.errors) + " errors\n";
  return out;
}

int RunImport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("import", ErrorHandling::kContinueOnError);
  fs.SetOutput(&err);
  fs.SetHelpOutput(&out);
  fs.SetUsage(CommandUsage("tarnwick import --type <type> <path>",
                           "Import a Claude.ai or ChatGPT export: <path> is its .zip file, the unpacked\n"
                           "directory, or (claude-ai only) its conversations.json."));
  std::string* type = fs.String("type", "", "Import type: claude-ai, chatgpt");
  if (base::Status st = fs.Parse(args); !st.ok()) return IsHelpRequest(st) ? 0 : 1;
  // Only the first positional argument is used; further ones are ignored.
  if (type->empty() || fs.NArg() < 1) {
    err << "usage: tarnwick import --type <type> <path>\n"
        << "  --type   claude-ai or chatgpt\n"
        << "  <path>   .zip file, directory, or .json (claude-ai only)\n";
    return 1;
  }
  std::optional<config::Config> cfg = oneshot::LoadConfigOrSay(err);
  if (!cfg) return 1;
  if (base::Status st = oneshot::MakeDirs(cfg->data_dir); !st.ok()) {
    base::Logf("Error opening database: {}", st.message());
    return 1;
  }
  auto index = db::DB::Open(cfg->db_path, oneshot::WriterOpenOptions(err));
  if (!index.ok()) {
    base::Logf("Error opening database: {}", index.status().message());
    return 1;
  }
  // ImportInto returns its status instead of exiting, so the close below is reached after failures
  // too.
  int status = ImportInto(**index, *cfg, *type, fs.Arg(0), err);
  (void)(*index)->Close();
  return status;
}

}  // namespace tarnwick::cmd
