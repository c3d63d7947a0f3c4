/*
 * Helpers that load configuration, prepare directories and the database, and make text fit for the
 * console. Failures come back as a status or nullopt, so the caller decides how to end. Messages
 * go through ConsoleWrite to the stream the caller passes in.
 */
#include "cmd/tarnwick/cmds_shared.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cmd/tarnwick/console.h"
#include "internal/base/crypto.h"
#include "internal/base/json_writer.h"
#include "internal/base/oserror.h"
#include "internal/base/terminal_text.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"

namespace tarnwick::cmd::oneshot {

std::optional<config::Config> LoadConfigOrSay(std::ostream& err) {
  base::Result<config::Config> cfg = config::LoadMinimal();
  if (!cfg.ok()) {
    ConsoleWrite(err, "fatal: loading config: " + cfg.status().message() + "\n");
    return std::nullopt;
  }
  return std::move(cfg).value();
}

base::Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return base::Errorf("mkdir : no such file or directory");
  // Each prefix that ends before a slash is created in turn, parents first: "/a/b" gives "/a" at i
  // = 2 and "/a/b" at i = 4. Starting at 1 keeps a leading slash from yielding an empty path.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string cur = dir.substr(0, i);
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Wrapf(base::CErrnoStatus(errno), "mkdir {}", cur);
    }
  }
  // EEXIST is also what mkdir reports for a regular file, so the final path still has to prove it
  // is a directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Errorf("mkdir {}: not a directory", dir);
  }
  return base::Status();
}

db::OpenOptions WriterOpenOptions(std::ostream& err) {
  db::OpenOptions options;
  options.on_lock_wait = [&err](std::string_view holders) {
    ConsoleWrite(err, fmt::format("waiting for the full resync of another process to end ({})\n", holders));
  };
  return options;
}

std::string ConsoleJsonText(std::string_view s) {
  base::JsonWriter w;
  w.String(s);
  return base::TerminalJson(w.Take());
}

std::string ConsoleColumn(std::string_view s, size_t width) {
  std::string out = base::TerminalText(s);
  // Counted after escaping, which can lengthen the text. "abc" at width 5 gains two blanks; longer
  // text is left uncut.
  const size_t n = base::RuneCount(out);
  if (n < width) out.append(width - n, ' ');
  return out;
}

base::Status InstallCursorSecret(db::DB* db, const config::Config& cfg) {
  // No configured secret counts as success and leaves `db` untouched.
  if (cfg.cursor_secret.empty()) return base::Status();
  std::optional<std::string> key = base::Base64Decode(cfg.cursor_secret);
  if (!key) return base::Errorf("invalid cursor secret: illegal base64 data");
  db->SetCursorSecret(*key);
  return base::Status();
}

}  // namespace tarnwick::cmd::oneshot
