// OpenCode's storage sessions as sources of the SQLite-backed provider: how
// they are recognised, discovered, looked up, mapped from a changed message
// or part file, preferred over the same session in opencode.db, and
// fingerprinted.
//
// Nothing survives between calls: every operation looks at the file system
// afresh. Discovery and lookups never fail because of unreadable entries;
// errors come only from a part file that exists but cannot be read, and from
// the fingerprint's modification-time walk.
#include <sys/stat.h>

#include <cerrno>
#include <unordered_map>

#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/parser/discovery.h"
#include "internal/parser/document.h"
#include "internal/parser/opencode/opencode.h"
#include "internal/parser/opencode/opencode_internal.h"
#include "internal/parser/sqlite_db_provider.h"
#include "internal/parser/sqlite_dsn.h"

namespace tarnwick::parser {

namespace {

// Splits a relative path into its components, treating a backslash as a slash. Empty components
// are kept and the result holds at least one element, since "" gives {""}, so callers may use
// back() without a check. For example, "storage\session/p1/ses_9.json" gives four components.
std::vector<std::string> SplitRel(std::string rel) {
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    // At the last component slash is npos, and npos - start is still larger than what remains, so
    // substr stops at the end of the string.
    out.push_back(rel.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// The source `path` names when it is a storage session file of `root`:
// storage/session/<at least one directory>/<id>.json under it, a regular
// file unless vouched for. The modification time only when asked for.
std::optional<openCodeStorageSource> StorageSourceFor(const std::string& root, const std::string& path,
                                                      bool vouched, bool with_mtime) {
  // The path's shape is checked before the disk is touched, so paths that do not fit cost no file
  // system call here. Four components is the minimum: "storage/session/p1/ses_9.json" passes,
  // while "storage/session/ses_9.json" has three and is refused. Deeper nesting is accepted
  // because the name is taken from the back.
  if (root.empty() || path.empty()) return std::nullopt;
  std::optional<std::string> rel = relUnder(root, path);
  if (!rel) return std::nullopt;
  const std::vector<std::string> parts = SplitRel(*rel);
  if (parts.size() < 4 || parts[0] != "storage" || parts[1] != "session" ||
      !parts.back().ends_with(".json")) {
    return std::nullopt;
  }
  const std::string cleaned = base::CleanPath(path);
  // A vouched path may name a file that no longer exists, which lets a deleted session file still
  // be mapped to its session.
  if (!vouched && !IsRegularFile(cleaned)) return std::nullopt;
  const std::string& name = parts.back();
  // The suffix was checked above, so dropping five characters cannot underflow. A file named just
  // ".json" leaves an empty id and is refused below.
  std::string session_id = name.substr(0, name.size() - 5);
  if (session_id.empty()) return std::nullopt;
  openCodeStorageSource source;
  source.root = base::CleanPath(root);
  source.path = cleaned;
  source.session_id = std::move(session_id);
  // A failed time lookup is not an error here. The source is still returned with 0, which
  // Fingerprint treats as unknown.
  if (with_mtime) {
    base::Result<int64_t> mtime = OpenCodeSourceMtime(cleaned);
    source.mtime_ns = mtime.ok() ? *mtime : 0;
  }
  return source;
}

// Builds the reference with the same cleaned path in key, display_path and fingerprint_key.
// StorageSourceFromRef can recover the session from any of these when the opaque record is absent.
SourceRef StorageRef(openCodeStorageSource source) {
  SourceRef ref;
  ref.provider = std::string(kAgentOpenCode);
  ref.key = source.path;
  ref.display_path = source.path;
  ref.fingerprint_key = source.path;
  ref.discovery_mtime_ns = source.mtime_ns;
  // This has to come last, because the move empties the source that the lines above copy from.
  ref.opaque = std::make_shared<openCodeStorageSource>(std::move(source));
  return ref;
}

// Walks dir in lexical order (links are not followed); calls visit(path,
// name) for every entry that is not a directory. Unlistable directories are
// passed over.
template <typename Visit>
void WalkStorage(const std::string& dir, const Visit& visit) {
  base::Result<std::vector<openCodeDirEntry>> entries = listOpenCodeStorageDir(dir, false, true);
  if (!entries.ok()) return;
  for (const openCodeDirEntry& e : *entries) {
    const std::string path = base::JoinPath(dir, e.name);
    if (e.is_dir) {
      WalkStorage(path, visit);
    } else {
      // A link to a directory also arrives here, since its is_dir is false, so the visitor has to
      // filter what it accepts.
      visit(path, e.name);
    }
  }
}

// The first file named `target` in the lexical walk of dir that accept()
// takes. A streaming session maps many changed files a second to their
// session, and each mapping walks the whole tree, so the walk is kept
// cheap: each directory is listed once, only its sub-directories are
// sorted, and a directory without sub-directories is not listed at all (on
// file systems whose directory link count is 2 + its sub-directories, a
// count of 2 says so), since the target file is the only match it can hold.
template <typename Accept>
std::optional<SourceRef> FindInStorage(const std::string& dir, const std::string& target,
                                       const Accept& accept) {
  struct stat st;
  // The shortcut needs a count of exactly 2. Any other count, such as 1 on file systems that do
  // not count sub-directories, falls through to the full listing.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_nlink == 2) {
    const std::string path = base::JoinPath(dir, target);
    // A directory that happens to carry the target's name is not a match. st is reused here, as
    // the directory's own data is no longer needed.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    return accept(path);
  }
  // The listing is requested unsorted and without times, because just the sub-directory names need
  // an order and they are sorted below.
  base::Result<std::vector<openCodeDirEntry>> entries = listOpenCodeStorageDir(dir, false, false);
  if (!entries.ok()) return std::nullopt;
  std::vector<std::string> subdirs;
  bool has_target = false;
  for (openCodeDirEntry& e : *entries) {
    if (e.is_dir) {
      subdirs.push_back(std::move(e.name));
    } else if (e.name == target) {
      has_target = true;
    }
  }
  std::sort(subdirs.begin(), subdirs.end());
  // The index is shared by both loops to keep the order of a sorted walk. With target "ses_9.json"
  // and sub-directories "a", "ses_1" and "z", the search visits "a" and "ses_1", then the file,
  // then "z". Without the target in this directory, the first loop takes every sub-directory and
  // the second has nothing left.
  size_t i = 0;
  // Directories that sort before the file are walked before it.
  for (; i < subdirs.size() && (!has_target || subdirs[i] < target); ++i) {
    if (auto hit = FindInStorage(base::JoinPath(dir, subdirs[i]), target, accept)) return hit;
  }
  if (has_target) {
    // A refusal by accept() does not end the search; the remaining sub-directories are still
    // tried.
    if (auto hit = accept(base::JoinPath(dir, target))) return hit;
  }
  for (; i < subdirs.size(); ++i) {
    if (auto hit = FindInStorage(base::JoinPath(dir, subdirs[i]), target, accept)) return hit;
  }
  return std::nullopt;
}

// The storage source a reference stands for, without its modification time.
std::optional<openCodeStorageSource> StorageSourceFromRef(const SQLiteDBSourceSet& set,
                                                          const SourceRef& ref) {
  // A reference carrying the storage record is answered from it without touching the disk. An
  // incomplete record is refused outright, with no attempt to recover from the path fields.
  if (const auto* own = dynamic_cast<const openCodeStorageSource*>(ref.opaque.get())) {
    if (own->path.empty() || own->session_id.empty()) return std::nullopt;
    // The copy keeps the mtime_ns recorded when the reference was built, which Fingerprint may
    // fall back on.
    return *own;
  }
  // References without the record are matched by path against each root, and the first fit wins.
  // The paths are vouched for, so a session whose file is gone still resolves, and the caller
  // finds out when it opens the file.
  for (const std::string* path : {&ref.display_path, &ref.fingerprint_key, &ref.key}) {
    for (const std::string& root : set.roots()) {
      if (auto source = StorageSourceFor(root, *path, true, false)) return source;
    }
  }
  return std::nullopt;
}

// Holds no state: each call works from the root or reference it is given. Lookups that return a
// reference build it through openCodeStorageSourceRef, so they share one test of what a storage
// session file is.
class OpenCodeStorageSources : public SQLiteDBFileSources {
 public:
  // Messages and parts are watched as well as session files, because a change in either alters the
  // session's content. ForChangedPath maps all three kinds back to a session.
  std::vector<std::string> WatchGlobs() const override {
    return {"storage/session/**/*.json", "storage/message/**/*.json", "storage/part/**/*.json"};
  }

  // Lists the root's storage sessions in walk order. A null `only` means no filter, while an empty
  // set matches nothing. One id found in two directories gives two references here; Prefer is what
  // reduces them to one.
  std::vector<SourceRef> Discover(const SQLiteDBSourceSet&, const std::string& root,
                                  const std::unordered_set<std::string>* only) const override {
    std::vector<SourceRef> out;
    if (root.empty()) return out;
    WalkStorage(base::JoinPath({root, "storage", "session"}),
                [&](const std::string& path, const std::string& name) {
                  if (!name.ends_with(".json")) return;
                  // The id filter runs on the bare name, before the reference is built, because
                  // building it checks the file and looks up the session's modification time.
                  if (only != nullptr && only->count(name.substr(0, name.size() - 5)) == 0) return;
                  if (std::optional<SourceRef> ref = openCodeStorageSourceRef(root, path, false))
                    out.push_back(std::move(*ref));
                });
    return out;
  }

  // Maps a changed file to the session it belongs to. An empty optional means the path concerns no
  // storage session that can be found; an error comes from a part file that exists but cannot be
  // read.
  base::Result<std::optional<SourceRef>> ForChangedPath(const SQLiteDBSourceSet&, const std::string& root,
                                                        const std::string& path) const override {
    // A session file just deleted still maps to its session.
    if (std::optional<SourceRef> ref = openCodeStorageSourceRef(root, path, true)) return ref;
    std::optional<std::string> rel = relUnder(root, path);
    if (!rel) return std::optional<SourceRef>();
    const std::vector<std::string> parts = SplitRel(*rel);
    if (parts.size() < 4 || parts[0] != "storage") return std::optional<SourceRef>();
    // The third component is the session id here: "storage/message/ses_9/msg_1.json" looks for
    // "ses_9.json". A fresh file is required, so a message left behind by a deleted session maps
    // to nothing.
    if (parts[1] == "message") return findOpenCodeStorageByRawSessionID(root, parts[2], true);
    if (parts[1] == "part" && parts.back().ends_with(".json")) {
      // Under "part" the third component is a message id, not a session id, so the session must
      // first be found from the part's text or from the message tree.
      TW_ASSIGN_OR_RETURN(std::string session_id, openCodeStorageSessionIDForPartPath(root, path, parts[2]));
      if (session_id.empty()) return std::optional<SourceRef>();
      return findOpenCodeStorageByRawSessionID(root, session_id, true);
    }
    return std::optional<SourceRef>();
  }

  // Resolves a path saved earlier, which may name a storage file or a session in the database. A
  // non-empty raw_id must agree with the session the path names, otherwise the path is not used.
  std::optional<SourceRef> ForStoredPath(const SQLiteDBSourceSet& set, const std::string& root,
                                         const std::string& path, const std::string& raw_id,
                                         bool require_fresh) const override {
    if (std::optional<openCodeStorageSource> source = StorageSourceFor(root, path, true, false)) {
      if (!raw_id.empty() && raw_id != source->session_id) return std::nullopt;
      if (require_fresh && !IsRegularFile(source->path)) return std::nullopt;
      // Vouching is right at this point: either the file was just checked, or the caller accepts
      // one that is gone.
      return openCodeStorageSourceRef(root, path, true);
    }
    // The storage copy of a database session, when there is one.
    if (std::optional<SourceRef> db_ref = set.sourceRef(root, path, true)) {
      // The cast is unchecked, so it relies on set.sourceRef giving references whose opaque record
      // is an sqliteDBSource.
      const std::string& id = static_cast<const sqliteDBSource*>(db_ref->opaque.get())->session_id;
      if (!raw_id.empty() && raw_id != id) return std::nullopt;
      return findOpenCodeStorageByRawSessionID(root, id, require_fresh);
    }
    return std::nullopt;
  }

  std::optional<SourceRef> ByRawSessionID(const SQLiteDBSourceSet&, const std::string& root,
                                          const std::string& raw_id, bool require_fresh) const override {
    return findOpenCodeStorageByRawSessionID(root, raw_id, require_fresh);
  }

  bool Owns(const SQLiteDBSourceSet& set, const SourceRef& ref) const override {
    return StorageSourceFromRef(set, ref).has_value();
  }

  // Identifies the session's state by its id, the session file's size and the newest known
  // modification time. File contents are not hashed here, so a change is noticed through size or
  // time.
  base::Result<SourceFingerprint> Fingerprint(const SQLiteDBSourceSet& set,
                                              const SourceRef& ref) const override {
    std::optional<openCodeStorageSource> source = StorageSourceFromRef(set, ref);
    if (!source) return base::Errorf("{} source path unavailable", kAgentOpenCode);
    SourceFingerprint fp;
    fp.key = firstNonEmptyJSONLString({ref.fingerprint_key, ref.key, source->path});
    TW_ASSIGN_OR_RETURN(int64_t mtime, OpenCodeSourceMtime(source->path));
    // A zero means no time was found, so the time recorded in the source is used, then the
    // reference's own, with negative values raised to 0.
    if (mtime == 0)
      mtime = source->mtime_ns > 0 ? source->mtime_ns : std::max<int64_t>(ref.discovery_mtime_ns, 0);
    struct stat st;
    // The session file's own time can raise the result but not lower it. Seconds are scaled to
    // nanoseconds first: 2 s and 500 ns become 2000000500. A missing file is tolerated and leaves
    // the size unset, while other stat failures are returned.
    if (::stat(source->path.c_str(), &st) == 0) {
      fp.size = st.st_size;
      mtime = std::max<int64_t>(mtime,
                                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
    } else if (errno != ENOENT) {
      return base::Wrapf(base::ErrnoStatus(errno), "stat {}", source->path);
    }
    fp.mtime_ns = mtime;
    fp.hash = sqliteDBSourceHash(kAgentOpenCode, source->session_id, fp.size, mtime);
    return fp;
  }

  base::Result<std::optional<ParseResult>> Parse(const SQLiteDBSourceSet& set, const SourceRef& ref,
                                                 const std::string& machine) const override {
    std::optional<openCodeStorageSource> source = StorageSourceFromRef(set, ref);
    if (!source) return base::Errorf("{} source path unavailable", kAgentOpenCode);
    base::Result<std::optional<ParseResult>> parsed = parseOpenCodeStorageFile(source->path, machine);
    // A file deleted after its reference was built counts as no session, not as a failure. Other
    // errors pass through unchanged.
    if (!parsed.ok() && base::IsNotExist(parsed.status())) return std::optional<ParseResult>();  // gone
    return parsed;
  }

  // Answers for database references too, since openCodeSourceSession recognises both kinds of
  // record.
  std::optional<std::string> SessionOf(const SourceRef& ref) const override {
    std::optional<openCodeSourceSessionInfo> info = openCodeSourceSession(ref);
    if (!info) return std::nullopt;
    return std::move(info->session_id);
  }

  void Prefer(std::vector<SourceRef>* refs) const override { preferOpenCodeStorageSources(refs); }
};

}  // namespace

// Includes the modification time, so each reference costs an OpenCodeSourceMtime call. Code that
// needs just the identity calls StorageSourceFor with with_mtime false. Vouching skips the file
// check, not the check of the path's shape.
std::optional<SourceRef> openCodeStorageSourceRef(const std::string& root, const std::string& path,
                                                  bool vouched) {
  std::optional<openCodeStorageSource> source = StorageSourceFor(root, path, vouched, true);
  if (!source) return std::nullopt;
  return StorageRef(std::move(*source));
}

std::optional<openCodeSourceSessionInfo> openCodeSourceSession(const SourceRef& ref) {
  openCodeSourceSessionInfo info;
  if (const auto* db = dynamic_cast<const sqliteDBSource*>(ref.opaque.get())) {
    // An sqliteDBSource does not by itself say which provider it belongs to, so the provider name
    // decides. The storage record is OpenCode's own type and needs no such test.
    if (ref.provider != kAgentOpenCode) return std::nullopt;
    info.session_id = db->session_id;
  } else if (const auto* storage = dynamic_cast<const openCodeStorageSource*>(ref.opaque.get())) {
    info.session_id = storage->session_id;
    info.storage = true;
  } else {
    return std::nullopt;
  }
  if (info.session_id.empty()) return std::nullopt;
  return info;
}

// Works in one pass, replacing a database reference in place when its storage twin turns up later.
// For example, [database A, database B, storage A] becomes [storage A, database B]. Between two
// references of the same kind the first stays.
void preferOpenCodeStorageSources(std::vector<SourceRef>* refs) {
  if (refs->size() < 2) return;
  std::vector<SourceRef> out;
  out.reserve(refs->size());
  std::unordered_map<std::string, size_t> at;  // session id -> position in out
  for (SourceRef& ref : *refs) {
    std::optional<openCodeSourceSessionInfo> info = openCodeSourceSession(ref);
    // References that name no OpenCode session are passed through in order and are not compared
    // with one another.
    if (!info) {
      out.push_back(std::move(ref));
      continue;
    }
    // out.size() is the index the reference will have once pushed, so the push must follow
    // directly. When the id is already known, emplace leaves the stored position as it was.
    auto [kept, inserted] = at.emplace(info->session_id, out.size());
    if (inserted) {
      out.push_back(std::move(ref));
      continue;
    }
    SourceRef& existing = out[kept->second];
    // Read again from the kept reference, because an earlier step may have replaced it with a
    // storage one. It has a value, since the map holds positions of recognised sessions only.
    const std::optional<openCodeSourceSessionInfo> existing_info = openCodeSourceSession(existing);
    if (info->storage && !existing_info->storage) existing = std::move(ref);
  }
  *refs = std::move(out);
}

// Searches by file name, because a message directory is named after its session: with
// "storage/message/ses_9/msg_1.json" present, "msg_1" gives "ses_9". Directories are tried in name
// order and the first hit wins. The result is empty when nothing matches or the tree cannot be
// listed.
std::string findOpenCodeStorageSessionIDByMessageID(const std::string& root, const std::string& message_id) {
  if (root.empty() || message_id.empty()) return "";
  const std::string message_root = base::JoinPath({root, "storage", "message"});
  base::Result<std::vector<openCodeDirEntry>> entries = listOpenCodeStorageDir(message_root, false, true);
  if (!entries.ok()) return "";
  const std::string file = message_id + ".json";
  for (const openCodeDirEntry& e : *entries) {
    if (!e.is_dir) continue;
    struct stat st;
    const std::string candidate = base::JoinPath({message_root, e.name, file});
    // stat follows links, so a linked message file counts, although a linked session directory was
    // skipped above.
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return e.name;
  }
  return "";
}

// The part's own text is asked first, as that takes one read where the fallback may probe every
// session directory. The fallback also covers a part file that was just deleted or has no session
// id in it. The result is empty when neither knows the session.
base::Result<std::string> openCodeStorageSessionIDForPartPath(const std::string& root,
                                                              const std::string& path,
                                                              const std::string& message_id) {
  base::Result<std::string> text = ReadDocument(path);
  if (!text.ok()) {
    if (!base::IsNotExist(text.status()))
      return base::Wrapf(text.status(), "reading opencode part file {}", path);
  } else if (std::string session_id = openCodePartFileSessionID(*text); !session_id.empty()) {
    return session_id;
  }
  return findOpenCodeStorageSessionIDByMessageID(root, message_id);
}

std::optional<SourceRef> findOpenCodeStorageByRawSessionID(const std::string& root, const std::string& raw_id,
                                                           bool require_fresh) {
  // An empty id would otherwise search for a file named ".json".
  if (root.empty() || raw_id.empty()) return std::nullopt;
  return FindInStorage(base::JoinPath({root, "storage", "session"}), raw_id + ".json",
                       [&](const std::string& path) -> std::optional<SourceRef> {
                         if (require_fresh && !IsRegularFile(path)) return std::nullopt;
                         // A file lying directly in storage/session can match by name but has too
                         // few path components, so it is refused here and the search goes on.
                         // Without require_fresh the path is vouched for, which also admits a
                         // symbolic link.
                         return openCodeStorageSourceRef(root, path, !require_fresh);
                       });
}

std::shared_ptr<const SQLiteDBFileSources> newOpenCodeStorageSources() {
  return std::make_shared<OpenCodeStorageSources>();
}

}  // namespace tarnwick::parser
