// OpenCode's storage tree: one JSON file per session, message and part.
//
//   storage/session/<project id>/<session id>.json
//   storage/message/<session id>/<message id>.json
//   storage/part/<message id>/<part id>.json
//
// The session file names its messages' directory by the "id" inside it, and
// each message file names its parts' directory the same way. Those ids come
// from files that any program may write, so an id is used as a path element
// only when it is a plain file name: "../../.." would otherwise read (and
// index) JSON from outside the storage tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/base/json_writer.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/parser/discovery_internal.h"
#include "internal/parser/document.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"
#include "internal/parser/json/typed_json.h"
#include "internal/parser/opencode/opencode.h"
#include "internal/parser/opencode/opencode_internal.h"
#include "internal/parser/sqlite_dsn.h"

namespace tarnwick::parser {

namespace {

// Put in front of the JSON that buildOpenCodeStorageFingerprint writes. The storage test spells
// out both literally, and a changed prefix makes each new fingerprint differ from any built
// before.
constexpr std::string_view kFingerprintPrefix = "opencode-storage:v1:";

bool EndsWithJSON(std::string_view name) { return name.ends_with(".json"); }

// Turns "msg_1.json" into "msg_1", the name under which openCodeStorageSessionMtime looks for the
// message's parts. A name without the suffix comes back unchanged.
std::string StripJSON(std::string_view name) {
  return std::string(name.ends_with(".json") ? name.substr(0, name.size() - 5) : name);
}

// ---- Decoding the files -----------------------------------------------------

struct StorageTime {
  // Zero stands for "not given", so a file that states 0 is treated like one without the field.
  int64_t created = 0, start = 0, end = 0, updated = 0;
  // The first nonzero time wins. A message with only "start":1700001002000 sorts by that value.
  int64_t MessageSortTime() const { return created ? created : start ? start : end ? end : updated; }
  // Parts try start before created: {"created":1,"start":1700001002100} gives 1700001002100, where
  // MessageSortTime would give 1.
  int64_t PartSortTime() const { return start ? start : created ? created : end ? end : updated; }
};

// The "time" record of a session, message or part file.
void DecodeTime(TypedDecoder& d, const JsonValue& record, StorageTime* out) {
  // A record without a time object keeps its zeros. A field of the wrong type is remembered by the
  // decoder and not returned here, so the caller has to look at d.status() afterwards.
  const JsonValue t = d.Object(record, "time");
  if (!t.IsObject()) return;
  out->created = d.Int(t, "created").value_or(0);
  out->start = d.Int(t, "start").value_or(0);
  out->end = d.Int(t, "end").value_or(0);
  out->updated = d.Int(t, "updated").value_or(0);
}

// The strings are owned copies, because the JsonDoc they are read from ends with the decoding
// function.
struct StorageSessionFile {
  std::string id, directory, parent_id, title;
  StorageTime time;
};

struct StorageRecordFile {  // a message or part file
  std::string id, message_id, session_id;
  StorageTime time;
};

// Decodes the files the way OpenCode's own records are read: a field of
// another JSON type fails the file (null or absent leaves it empty).
base::Status DecodeSessionFile(std::string_view text, StorageSessionFile* out) {
  JsonDoc doc;
  // Text that is not JSON ends here. Wrong field types come out through d.status() at the end, so
  // callers see a single status for both.
  if (!doc.Parse(text)) return base::Status::Error("invalid JSON");
  TypedDecoder d;
  const JsonValue root = doc.Root();
  if (d.Record(root, "session file")) {
    out->id = d.String(root, "id");
    out->directory = d.String(root, "directory");
    out->parent_id = d.String(root, "parentID");
    out->title = d.String(root, "title");
    DecodeTime(d, root, &out->time);
  }
  return d.status();
}

base::Status DecodeRecordFile(std::string_view text, bool part, StorageRecordFile* out) {
  JsonDoc doc;
  if (!doc.Parse(text)) return base::Status::Error("invalid JSON");
  TypedDecoder d;
  const JsonValue root = doc.Root();
  if (d.Record(root, part ? "part file" : "message file")) {
    out->id = d.String(root, "id");
    // For a message file both ids stay empty even if the JSON has them; only parts refer to a
    // message and a session.
    if (part) {
      out->message_id = d.String(root, "messageID");
      out->session_id = d.String(root, "sessionID");
    }
    DecodeTime(d, root, &out->time);
  }
  return d.status();
}

// The ".json" files of a directory in name order; a missing directory has
// none. Other failures: "<what> %s: %w".
base::Result<std::vector<std::string>> StorageFiles(const std::string& dir, std::string_view what) {
  // Asks for no times but for sorted names, so files are read in a fixed order and, of several bad
  // ones, the same file is reported each time.
  base::Result<std::vector<openCodeDirEntry>> entries = listOpenCodeStorageDir(dir, false, true);
  if (!entries.ok()) {
    // A session without messages and a message without parts are normal, so absence gives an empty
    // list and not an error.
    if (base::IsNotExist(entries.status())) return std::vector<std::string>{};
    return base::Wrapf(entries.status(), "{} {}", what, dir);
  }
  std::vector<std::string> out;
  for (const openCodeDirEntry& e : *entries) {
    // A directory called "x.json" is skipped here. A link of such a name is kept, since the
    // listing does not follow links and so does not report it as a directory.
    if (!e.is_dir && EndsWithJSON(e.name)) out.push_back(base::JoinPath(dir, e.name));
  }
  return out;
}

}  // namespace

// Lists a directory without "." and "..". It is all or nothing: a read error part way drops the
// entries gathered so far, so a caller never mistakes a cut-off listing for a complete one. Unless
// sorted is set, the order is whatever the file system gives.
base::Result<std::vector<openCodeDirEntry>> listOpenCodeStorageDir(const std::string& dir, bool with_mtime,
                                                                   bool sorted) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::ErrnoStatus(errno);
  // Closes the directory on every way out of the function, the error return inside the loop
  // included.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<openCodeDirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart.
    // Without the reset, a value left by an earlier call, such as a failed fstatat, would turn a
    // normal end into an error.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) return base::ErrnoStatus(errno);
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    openCodeDirEntry e;
    e.name = std::string(name);
    e.is_dir = ent->d_type == DT_DIR;
    // Some file systems do not report an entry's type, so it has to be looked up even when no time
    // was asked for.
    if (with_mtime || ent->d_type == DT_UNKNOWN) {
      struct stat st;
      // A link is described as itself, with its own time, and never counts as a directory. If the
      // lookup fails, for example because the file was just deleted, the entry stays in the list
      // with the type readdir gave.
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        e.is_dir = S_ISDIR(st.st_mode);
        e.mtime_ns = MtimeNS(st);
      }
    }
    out.push_back(std::move(e));
  }
  if (sorted) {
    std::sort(out.begin(), out.end(),
              [](const openCodeDirEntry& a, const openCodeDirEntry& b) { return a.name < b.name; });
  }
  return out;
}

bool isOpenCodeStorageFileName(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it. A NUL matters because it would cut the path short when passed as a C string. A
  // name like "a..b" is accepted, since only a whole element of dots climbs.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// An undecodable file and a part without a sessionID both give "", so a caller cannot tell them
// apart.
std::string openCodePartFileSessionID(std::string_view text) {
  StorageRecordFile record;
  if (!DecodeRecordFile(text, true, &record).ok()) return "";
  return record.session_id;
}

std::string openCodeStorageRootForSessionPath(std::string_view path) {
  // Cleaning comes first so that ".." is resolved before the search:
  // "/home/u/x/../oc/storage/session/s.json" gives "/home/u/oc".
  const std::string cleaned = base::CleanPath(path);
  const size_t at = cleaned.find("/storage/session/");
  // substr(0, 0) would be "", which means "not in a storage tree", so a tree directly under "/"
  // needs its own answer.
  if (at == 0) return "/";
  if (at != std::string::npos) return cleaned.substr(0, at);
  if (cleaned.starts_with("storage/session/")) return ".";
  return "";
}

// The session_id becomes a path element unchecked, so the caller must have passed it through
// isOpenCodeStorageFileName. One unreadable or malformed file fails the whole load.
base::Result<std::vector<openCodeMessageRow>> loadOpenCodeStorageMessages(const std::string& root,
                                                                          const std::string& session_id) {
  TW_ASSIGN_OR_RETURN(
      std::vector<std::string> files,
      StorageFiles(base::JoinPath({root, "storage", "message", session_id}), "reading opencode message dir"));
  std::vector<openCodeMessageRow> out;
  out.reserve(files.size());
  for (const std::string& file : files) {
    base::Result<std::string> text = ReadDocument(file);
    if (!text.ok()) return base::Wrapf(text.status(), "reading opencode message file {}", file);
    StorageRecordFile record;
    base::Status st = DecodeRecordFile(*text, false, &record);
    if (!st.ok()) return base::Wrapf(st, "decoding opencode message file {}", file);
    if (record.id.empty()) return base::Errorf("opencode message file {} missing id", file);
    // Checked here because loadOpenCodeStorageParts uses this id as a directory name without
    // looking at it again.
    if (!isOpenCodeStorageFileName(record.id))
      return base::Errorf("opencode message file {} has an invalid id", file);
    // The row keeps the file's text unaltered; the fingerprint later hashes exactly these bytes.
    out.push_back({std::move(record.id), std::move(*text), record.time.MessageSortTime()});
  }
  // The id settles equal times, as std::sort does not keep the order of equal elements. The
  // fingerprint writes messages in this order and does not sort them again.
  std::sort(out.begin(), out.end(), [](const openCodeMessageRow& a, const openCodeMessageRow& b) {
    if (a.time_created != b.time_created) return a.time_created < b.time_created;
    return a.id < b.id;
  });
  return out;
}

// The map is keyed by the id of the message whose directory holds the part. A message without part
// files gets no entry at all, so readers must use find and expect a miss.
base::Result<openCodePartsMap> loadOpenCodeStorageParts(const std::string& root,
                                                        const std::vector<openCodeMessageRow>& messages) {
  openCodePartsMap out;
  for (const openCodeMessageRow& message : messages) {
    TW_ASSIGN_OR_RETURN(
        std::vector<std::string> files,
        StorageFiles(base::JoinPath({root, "storage", "part", message.id}), "reading opencode part dir"));
    for (const std::string& file : files) {
      base::Result<std::string> text = ReadDocument(file);
      if (!text.ok()) return base::Wrapf(text.status(), "reading opencode part file {}", file);
      StorageRecordFile record;
      base::Status st = DecodeRecordFile(*text, true, &record);
      if (!st.ok()) return base::Wrapf(st, "decoding opencode part file {}", file);
      // Part ids are not used as path elements here, so being nonempty is all that is asked of
      // them.
      if (record.id.empty()) return base::Errorf("opencode part file {} missing id", file);
      // The directory decides the message a part belongs to.
      std::string message_id = record.message_id.empty() ? message.id : std::move(record.message_id);
      // A part below msg_2 that names msg_9 is filed under msg_2, while its row still carries
      // msg_9.
      out[message.id].push_back(
          {std::move(record.id), std::move(message_id), std::move(*text), record.time.PartSortTime()});
    }
  }
  return out;
}

std::string openCodeStorageFingerprintHash(std::string_view text) { return base::Sha256Hex(text); }

// Depends only on message and part ids, sort times and file texts. The session file is no input,
// so a new title leaves the result unchanged.
std::string buildOpenCodeStorageFingerprint(const std::vector<openCodeMessageRow>& messages,
                                            const openCodePartsMap& parts) {
  base::JsonWriter w;
  w.BeginObject().Key("messages").BeginArray();
  // Holds pointers into the parts map, which lets the const rows be ordered without copying their
  // texts.
  std::vector<const openCodePartRow*> sorted;
  for (const openCodeMessageRow& message : messages) {
    w.BeginObject().KV("id", message.id).KV("time", message.time_created);
    const std::string hash = openCodeStorageFingerprintHash(message.data);
    if (!hash.empty()) w.KV("hash", hash);
    sorted.clear();
    if (auto found = parts.find(message.id); found != parts.end()) {
      for (const openCodePartRow& part : found->second) sorted.push_back(&part);
    }
    // Parts arrive in file name order. Sorting by time puts prt_c (1700001002100) before prt_b
    // (1700001002500).
    std::sort(sorted.begin(), sorted.end(), [](const openCodePartRow* a, const openCodePartRow* b) {
      if (a->time_created != b->time_created) return a->time_created < b->time_created;
      return a->id < b->id;
    });
    if (!sorted.empty()) {
      w.Key("parts").BeginArray();
      for (const openCodePartRow* part : sorted) {
        w.BeginObject().KV("id", part->id).KV("time", part->time_created);
        w.KV("hash", openCodeStorageFingerprintHash(part->data)).EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
  return std::string(kFingerprintPrefix) + w.Take();
}

// Gives the newest time among the session file, its messages and their parts, using only directory
// listings and stat. The directories count too, because deleting a file changes nothing but its
// directory's time. A missing session file gives 0 and no error.
base::Result<int64_t> openCodeStorageSessionMtime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return int64_t{0};
    return base::Wrapf(base::ErrnoStatus(err), "stat opencode session file {}", path);
  }
  const std::string root = openCodeStorageRootForSessionPath(path);
  if (root.empty()) return base::Errorf("opencode session file {} is not under storage/session", path);
  const std::string base_name = base::BaseName(path);
  // No file is opened here, so the id is taken from the file name: "ses_a.json" gives "ses_a".
  // parseOpenCodeStorageFile uses the "id" inside the file.
  const std::string session_id = base_name.substr(0, base_name.size() - base::Extension(base_name).size());
  const std::string message_root = base::JoinPath({root, "storage", "message"});
  const std::string part_root = base::JoinPath({root, "storage", "part"});
  const std::string message_dir = base::JoinPath(message_root, session_id);

  int64_t newest = std::max(MtimeNS(st), statMtime(message_dir));
  base::Result<std::vector<openCodeDirEntry>> messages = listOpenCodeStorageDir(message_dir, true, false);
  if (!messages.ok()) {
    // Removing the message directory moves its parent's time, so the parent stands in for it. The
    // parent is shared, so changes to other sessions' directories raise this value as well.
    if (base::IsNotExist(messages.status())) return std::max(newest, statMtime(message_root));
    return base::Wrapf(messages.status(), "reading opencode message dir {}", message_dir);
  }
  for (const openCodeDirEntry& message : *messages) {
    if (message.is_dir || !EndsWithJSON(message.name)) continue;
    const std::string part_dir = base::JoinPath(part_root, StripJSON(message.name));
    newest = std::max({newest, message.mtime_ns, statMtime(part_dir)});
    base::Result<std::vector<openCodeDirEntry>> parts = listOpenCodeStorageDir(part_dir, true, false);
    if (!parts.ok()) {
      if (!base::IsNotExist(parts.status())) {
        return base::Wrapf(parts.status(), "reading opencode part dir {}", part_dir);
      }
      newest = std::max(newest, statMtime(part_root));
      // The other messages may still have part directories, so the walk goes on.
      continue;
    }
    for (const openCodeDirEntry& part : *parts) {
      if (!part.is_dir && EndsWithJSON(part.name)) newest = std::max(newest, part.mtime_ns);
    }
  }
  return newest;
}

base::Result<int64_t> OpenCodeSourceMtime(const std::string& path) {
  if (path.empty()) return int64_t{0};
  VirtualSourcePath virtual_path;
  // "…/opencode.db#ses_db" names a session inside the database and is answered there; any other
  // path is taken for a storage session file.
  if (ParseVirtualSourcePathForBase(path, kOpenCodeDBName, &virtual_path)) {
    return openCodeSQLiteSessionMtime(virtual_path.db_path, virtual_path.session_id);
  }
  return openCodeStorageSessionMtime(path);
}

base::Result<std::optional<ParseResult>> parseOpenCodeStorageFile(const std::string& path,
                                                                  const std::string& machine) {
  base::Result<std::string> text = ReadDocument(path);
  if (!text.ok()) return base::Wrapf(text.status(), "reading opencode session file {}", path);
  StorageSessionFile file;
  base::Status st = DecodeSessionFile(*text, &file);
  if (!st.ok()) return base::Wrapf(st, "decoding opencode session file {}", path);
  // Both id checks must come before the loads below, which build paths from the id.
  if (file.id.empty()) return base::Errorf("opencode session file {} missing id", path);
  if (!isOpenCodeStorageFileName(file.id))
    return base::Errorf("opencode session file {} has an invalid id", path);
  const std::string root = openCodeStorageRootForSessionPath(path);
  if (root.empty()) return base::Errorf("opencode session file {} is not under storage/session", path);

  TW_ASSIGN_OR_RETURN(std::vector<openCodeMessageRow> messages, loadOpenCodeStorageMessages(root, file.id));
  TW_ASSIGN_OR_RETURN(openCodePartsMap parts, loadOpenCodeStorageParts(root, messages));
  TW_ASSIGN_OR_RETURN(int64_t mtime_ns, OpenCodeSourceMtime(path));

  openCodeSessionRow row;
  row.id = file.id;
  row.parent_id = std::move(file.parent_id);
  row.title = std::move(file.title);
  row.time_created = file.time.created;
  row.time_updated = file.time.updated;
  std::optional<ParseResult> parsed =
      buildOpenCodeParsedSession(file.directory, path, mtime_ns, machine, parts, row, messages);
  if (parsed) parsed->session.file.hash = buildOpenCodeStorageFingerprint(messages, parts);
  return parsed;
}

}  // namespace tarnwick::parser
