/*
 * Stores agent chat turns as JSON lines, one file per session id. AppendTurn drives the work: it
 * checks its arguments, turns the session id into a path, creates the directory and takes the
 * path's lock. Under that lock it looks at the file, reads held records through ScanRecords where
 * a check needs them, and decides what is still to be written. Header and records are encoded into
 * one buffer before the file is opened, so an encoding error leaves it untouched. The lock spans
 * both the look and the write, or two callers could each decide to write the same turn.
 */
#include "internal/agent/transcript.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/base/fd.h"
#include "internal/base/gotext.h"
#include "internal/base/json_writer.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/parser/json/json_fields.h"
#include "internal/parser/json/jsonl.h"

namespace tarnwick::agent {

// WrapWithText replaces the text of these sentinels but keeps them matchable with Is, so callers
// must compare with Is and not by message.
const base::Status kErrInvalidSessionID = base::NewSentinel("invalid session ID");
const base::Status kErrSessionIDRequired = base::NewSentinel("session ID required");
const base::Status kErrUnexpectedRole = base::NewSentinel("unexpected transcript role");
const base::Status kErrAssistantWithoutUser = base::NewSentinel("archive contains assistant without user");

// Every other failure, such as a failed mkdir, open or write, yields false and so counts as worth
// a retry.
bool IsPermanentAppendError(const base::Status& st) {
  return st.Is(kErrInvalidSessionID) || st.Is(kErrSessionIDRequired) || st.Is(kErrUnexpectedRole) ||
         st.Is(kErrAssistantWithoutUser);
}

namespace {

// Owner-only modes. They apply to what gets created here; a directory or file that already exists
// keeps its mode.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// The lock of one transcript path. Entries are never removed, so a lock
// handed out stays the path's lock for the life of the process.
std::mutex& LockFor(const std::string& path) {
  // Both statics are allocated once and not freed, so they stay usable by threads still running
  // while the process exits.
  static std::mutex* table_mu = new std::mutex;
  static auto* table = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard lock(*table_mu);
  // The map holds pointers because a rehash moves the slots; the mutex itself stays at its
  // address, which keeps the returned reference valid after table_mu is released.
  std::unique_ptr<std::mutex>& slot = (*table)[path];
  if (slot == nullptr) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Takes the error number as an argument so that callers can save errno before another call
// overwrites it.
base::Status PathError(std::string_view op, const std::string& path, int err) {
  return base::Status::WrapWithText(base::ErrnoStatus(err),
                                    fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

// mkdir -p with `mode` for every directory it creates.
base::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Status::OK();
    return PathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = base::DirName(dir);
  // The parent is created first. The root directory is its own parent, so the comparison with dir
  // is what ends the recursion there.
  if (!parent.empty() && parent != dir) TW_RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another thread or process may create the directory between the stat and the mkdir. That
    // counts as success, provided the thing now there is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Status::OK();
    return PathError("mkdir", dir, err);
  }
  return base::Status::OK();
}

// The id becomes a file name, so the check works as an allow list of bytes: without "/" and the
// two dot names an id cannot point outside the root. "..." passes, being an ordinary file name.
bool ValidSessionID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string HeaderLine(std::string_view session_id, std::string_view title, const Stamp& created) {
  base::JsonWriter w;
  w.BeginObject();
  w.KV("version", "1");
  w.KV("sessionId", session_id);
  if (!title.empty()) w.KV("title", title);
  w.KV("createdAt", FormatStamp(created));
  w.EndObject();
  return w.Take();
}

// Whether a line's object reads as a message record: the text fields are
// texts (or null), the timestamp a time.
bool DecodesAsRecord(parser::JsonValue obj) {
  // A missing field passes as well, so the header line also decodes as a record. It does no harm
  // to the scans, because a header has neither a role nor a run id to match.
  for (std::string_view key : {"role", "content", "runId", "messageId", "model"}) {
    const parser::JsonValue v = obj.LastMember(key);
    if (v.Exists() && !v.IsString() && !v.IsNull()) return false;
  }
  const parser::JsonValue ts = obj.LastMember("timestamp");
  if (ts.IsString() && !ParseStamp(ts.Str()).has_value()) return false;
  if (ts.Exists() && !ts.IsString() && !ts.IsNull()) return false;
  // Checks that the value is an array or null; the types of its elements are not looked at.
  const parser::JsonValue actions = obj.LastMember("suggestedActions");
  if (actions.Exists() && !actions.IsArray() && !actions.IsNull()) return false;
  return true;
}

Stamp NonZero(const Stamp& s) { return s.IsZero() ? Stamp::UTC(timeutil::Time::Now()) : s; }

}  // namespace

// Worked example: 05:06:09Z with an offset of 7200 is shifted to 07:06:09Z, loses its "Z" and
// gains "+02:00". An offset of -27000 gives "-07:30", from 27000 / 3600 = 7 and 450 % 60 = 30.
std::string FormatStamp(const Stamp& s) {
  if (s.IsZero()) return "";
  if (s.offset_seconds == 0) return timeutil::Format(s.time);
  // The wall clock of the offset, written as UTC, then the offset for "Z".
  std::string text = timeutil::Format(s.time.Add(int64_t{s.offset_seconds} * 1000000000LL));
  text.pop_back();
  const int abs = s.offset_seconds < 0 ? -s.offset_seconds : s.offset_seconds;
  text += fmt::format("{}{:02}:{:02}", s.offset_seconds < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  return text;
}

std::optional<Stamp> ParseStamp(std::string_view text) {
  const timeutil::Time t = timeutil::ParseRFC3339(text);
  // The zero instant marks a failed parse, so a text naming that very instant is refused too. Past
  // this point the text is not empty, which back() needs.
  if (t.IsZero()) return std::nullopt;
  Stamp s = Stamp::UTC(t);
  if (text.back() == 'Z' || text.back() == 'z') return s;
  if (text.size() < 6) return std::nullopt;
  // The last six characters are "+hh:mm" or "-hh:mm". For "-07:30" the sum is 7 * 3600 + 30 * 60 =
  // 27000, negated by the sign.
  const std::string_view zone = text.substr(text.size() - 6);
  const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  const int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
  s.offset_seconds = (hours * 3600 + minutes * 60) * (zone[0] == '-' ? -1 : 1);
  return s;
}

base::Result<std::string> EncodeRecord(const MessageRecord& r) {
  base::JsonWriter w;
  w.BeginObject();
  // Role, content and timestamp are written even when empty, unlike the fields below.
  w.KV("role", r.role);
  w.KV("content", r.content);
  w.KV("timestamp", FormatStamp(r.timestamp));
  if (!r.run_id.empty()) w.KV("runId", r.run_id);
  if (!r.message_id.empty()) w.KV("messageId", r.message_id);
  if (!r.model.empty()) w.KV("model", r.model);
  if (!r.suggested_actions.empty()) {
    w.Key("suggestedActions").BeginArray();
    for (const std::string& a : r.suggested_actions) w.String(a);
    w.EndArray();
  }
  if (!r.trajectory.empty()) w.Key("trajectory").Raw(r.trajectory);
  if (!r.generated_ui.empty()) w.Key("generatedUi").Raw(r.generated_ui);
  w.EndObject();
  // The writer collects errors while it builds the object, so one check at the end covers all the
  // calls above, the raw JSON fields included.
  if (!w.status().ok()) return base::Status::Wrap(w.status(), "marshal record");
  return w.Take();
}

base::Result<std::string> SessionRoot() {
  // The environment is read at each call, so a changed variable takes effect at once. An empty
  // value counts as unset.
  if (const char* home = std::getenv("TARNWICK_HOME"); home != nullptr && home[0] != '\0') {
    return base::JoinPath({home, "agent", "sessions"});
  }
  const std::string home = base::HomeDir();
  if (home.empty()) return base::Status::Error("resolve home dir: $HOME is not defined");
  return base::JoinPath({home, ".tarnwick", "agent", "sessions"});
}

base::Result<std::string> SessionPath(std::string_view session_id) {
  if (!ValidSessionID(session_id)) return kErrInvalidSessionID;
  TW_ASSIGN_OR_RETURN(std::string root, SessionRoot());
  return base::JoinPath(root, std::string(session_id) + ".jsonl");
}

namespace {

// Calls `fn` with every line of the transcript at `path` that decodes as a
// message record; lines that do not are skipped.
template <typename Fn>
base::Status ScanRecords(const std::string& path, Fn&& fn) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Status::Wrap(PathError("open", path, errno), "open transcript for dedupe");
  parser::LineReader reader(fd.get());
  std::string_view line;
  while (reader.Next(&line)) {
    parser::JsonDoc doc;
    // A line cut off in mid-write fails to parse here and must not stop the scan, or one damaged
    // line would block later appends.
    if (!doc.Parse(line) || !doc.Root().IsObject()) continue;
    if (!DecodesAsRecord(doc.Root())) continue;
    fn(doc.Root());
  }
  // Next also returns false on a read error. Without this check, a half-read file would look like
  // one that lacks the turn.
  if (!reader.error().ok()) return base::Status::Wrap(reader.error(), "scan transcript for dedupe");
  return base::Status::OK();
}

// Whether the transcript at `path` holds an assistant record whose
// "messageId" is `message_id`.
base::Result<bool> HoldsAssistantMessage(const std::string& path, std::string_view message_id) {
  bool found = false;
  TW_RETURN_IF_ERROR(ScanRecords(path, [&](parser::JsonValue record) {
    // The scan has no early stop, so this return keeps a later record from setting found back to
    // false.
    if (found) return;
    const parser::JsonValue id = record.LastMember("messageId");
    const parser::JsonValue role = record.LastMember("role");
    found = id.IsString() && id.Str() == message_id && role.IsString() && role.Str() == "assistant";
  }));
  return found;
}

}  // namespace

base::Result<TurnRoles> RunTurnRoles(const std::string& path, std::string_view run_id) {
  TurnRoles roles;
  TW_RETURN_IF_ERROR(ScanRecords(path, [&](parser::JsonValue record) {
    const parser::JsonValue id = record.LastMember("runId");
    if (!id.IsString() || id.Str() != run_id) return;
    const parser::JsonValue role = record.LastMember("role");
    if (role.Str() == "user") roles.user = true;
    if (role.Str() == "assistant") roles.assistant = true;
  }));
  return roles;
}

base::Status AppendTurn(std::string_view run_id, std::string_view session_id, std::string_view title,
                        MessageRecord user, MessageRecord assistant) {
  // Tested before the path is built, where an empty id would be reported as an invalid one
  // instead.
  if (session_id.empty()) return kErrSessionIDRequired;
  if (user.role != "user") {
    return base::Status::WrapWithText(kErrUnexpectedRole,
                                      fmt::format("expected user role, got {}", base::Quote(user.role)));
  }
  if (assistant.role != "assistant") {
    return base::Status::WrapWithText(
        kErrUnexpectedRole, fmt::format("expected assistant role, got {}", base::Quote(assistant.role)));
  }
  TW_ASSIGN_OR_RETURN(std::string path, SessionPath(session_id));
  if (base::Status st = MkdirAll(base::DirName(path), kDirMode); !st.ok()) {
    return base::Status::Wrap(st, "create session dir");
  }

  // Held until return, so that the checks below still hold when the bytes are written. It does not
  // reach other processes.
  std::lock_guard lock(LockFor(path));
  bool need_header = false;
  bool write_user = true;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int err = errno;
    if (err != ENOENT) return base::Status::Wrap(PathError("stat", path, err), "stat transcript");
    need_header = true;
  } else if (info.st_size == 0) {
    need_header = true;
  } else if (!run_id.empty()) {
    TW_ASSIGN_OR_RETURN(TurnRoles roles, RunTurnRoles(path, run_id));
    // A repeated delivery of a complete run is a success, so the caller can stop retrying.
    if (roles.user && roles.assistant) return base::Status::OK();
    if (!roles.user && roles.assistant) {
      return base::Status::WrapWithText(
          kErrAssistantWithoutUser, fmt::format("run {} archive contains assistant without user", run_id));
    }
    // With just the user record held, the turn is completed by adding the assistant record alone.
    write_user = !roles.user;
  } else if (!assistant.message_id.empty()) {
    // A turn without a run posted again (a retried request, a second tab):
    // its assistant message is already held, so the transcript keeps one
    // copy of it.
    TW_ASSIGN_OR_RETURN(bool held, HoldsAssistantMessage(path, assistant.message_id));
    if (held) return base::Status::OK();
  }

  // The run_id argument overrides whatever the records came with, as the next delivery's check
  // looks for exactly this id.
  user.run_id = std::string(run_id);
  assistant.run_id = std::string(run_id);
  std::string bytes;
  // The header's createdAt is the user record's time, or the current time in UTC when that is
  // zero.
  if (need_header) bytes += HeaderLine(session_id, title, NonZero(user.timestamp)) + "\n";
  for (const MessageRecord* r : {&user, &assistant}) {
    if (r == &user && !write_user) continue;
    TW_ASSIGN_OR_RETURN(std::string line, EncodeRecord(*r));
    bytes += line;
    bytes += '\n';
  }

  // O_APPEND makes the kernel place the write at the current end of the file, whatever its size
  // was at the stat above.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return base::Status::Wrap(PathError("open", path, errno), "open transcript");
  const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
  if (n < 0) return base::Status::Wrap(PathError("write", path, errno), "append turn");
  if (static_cast<size_t>(n) != bytes.size()) return base::Status::Error("append turn: short write");
  // Success is reported after the data is synced, so a caller may then drop its own copy of the
  // turn.
  if (::fsync(fd.get()) != 0) return base::Status::Wrap(PathError("sync", path, errno), "sync transcript");
  return base::Status::OK();
}

}  // namespace tarnwick::agent
