// The upload of a Claude Code session file: the copy is kept under
// <data dir>/uploads/<project>/, parsed, and its sessions stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/terminal_text.h"
#include "internal/base/utf8.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/db/store.h"
#include "internal/parser/claude/claude.h"
#include "internal/server/http/respond.h"
#include "internal/server/server.h"
#include "internal/server/sessions/session_routes.h"
#include "internal/server/sessions/upload.h"
#include "internal/timeutil/time.h"

namespace tarnwick::server {

const base::Status kErrMissingFile = base::NewSentinel("http: no such file");
const base::Status kErrNoFilePart = base::Status::WrapWithText(kErrMissingFile, "http: no such file");
const base::Status kErrUploadTooLarge = base::NewSentinel("upload too large: the limit is 1 GiB");
const base::Status kErrUploadStorage = base::NewSentinel("upload storage failed");

namespace {
bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// The value of `param` in a header value such as
// `form-data; name="file"; filename="a.jsonl"`; nullopt when absent.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view param) {
  size_t pos = 0;
  while (pos < value.size()) {
    size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = base::AsciiLower(base::TrimSpace(value.substr(pos, eq - pos)));
    pos = eq + 1;
    std::string v;
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      while (pos < value.size() && value[pos] != '"') {
        // A backslash escapes only a special character; browsers send
        // Windows paths with bare backslashes.
        if (value[pos] == '\\' && pos + 1 < value.size() && IsTSpecial(value[pos + 1])) ++pos;
        v += value[pos++];
      }
      ++pos;
    } else {
      size_t end = value.find(';', pos);
      if (end == std::string_view::npos) end = value.size();
      v = std::string(base::TrimSpace(value.substr(pos, end - pos)));
      pos = end;
    }
    if (key == param) return v;
  }
  return std::nullopt;
}

// A window over the body as it arrives: bytes are read in blocks and
// consumed from the front, so memory stays at a few blocks whatever the
// body's size.
class BodyWindow {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  BodyWindow(BodyReader& body, int64_t limit) : body_(body), limit_(limit) {}

  std::string_view data() const { return std::string_view(buf_).substr(pos_); }
  void Consume(size_t n) { pos_ += n; }
  bool eof() const { return eof_; }

  // Reads one more block; false at the end of the body (or on failure,
  // kept in status()).
  bool Fill() {
    if (eof_ || !err_.ok()) return false;
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kBlock);
    auto got = body_.Read(buf_.data() + old, kBlock);
    if (!got.ok()) {
      buf_.resize(old);
      err_ = got.status();
      return false;
    }
    buf_.resize(old + *got);
    if (*got == 0) {
      eof_ = true;
      return false;
    }
    total_ += static_cast<int64_t>(*got);
    if (total_ > limit_) {
      err_ = kErrUploadTooLarge;
      return false;
    }
    return true;
  }

  // Makes `pattern` visible in data(), reading at most `max` more bytes
  // before it; its offset in data(), or npos.
  size_t Find(std::string_view pattern, size_t max) {
    size_t from = 0;
    while (true) {
      size_t at = data().find(pattern, from);
      if (at != std::string_view::npos) return at;
      if (data().size() > max + pattern.size()) return std::string_view::npos;
      from = data().size() >= pattern.size() ? data().size() - pattern.size() + 1 : 0;
      if (!Fill()) return std::string_view::npos;
    }
  }

  const base::Status& status() const { return err_; }

 private:
  BodyReader& body_;
  const int64_t limit_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  int64_t total_ = 0;
  base::Status err_;
};

// Whether a delimiter ends where `after` begins: the boundary must be
// followed by white space, a line break or "--" (any other byte makes it
// content). 1 yes, -1 no, 0 not known until more arrives.
int DelimiterEnds(std::string_view after, bool eof) {
  if (after.empty()) return eof ? 1 : 0;
  char c = after[0];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c != '-') return -1;
  if (after.size() < 2) return eof ? 1 : 0;
  return after[1] == '-' ? 1 : -1;
}

// The limit of one part's header block.
constexpr size_t kMaxPartHeader = 64 * 1024;

}  // namespace

base::Result<std::string> ReadMultipartFile(std::string_view content_type, BodyReader& body,
                                            std::string_view field, int64_t limit, const ContentSink& sink) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  if (base::AsciiLower(base::TrimSpace(media)) != "multipart/form-data") return kErrMissingFile;
  std::optional<std::string> boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return kErrMissingFile;
  BodyWindow in(body, limit);
  // A failure of the body itself (too large, read error) comes first; a
  // form that is only malformed is a missing file.
  auto fail = [&in]() -> base::Status {
    if (in.status().Is(kErrUploadTooLarge)) return kErrUploadTooLarge;
    if (!in.status().ok()) {
      return base::Status::WrapWithText(kErrMissingFile, "http: no such file: " + in.status().message());
    }
    return kErrMissingFile;
  };
  const std::string delim = "--" + *boundary;
  const std::string marker = "\r\n" + delim;

  // The first delimiter opens the body or ends a preamble line.
  while (true) {
    size_t at = in.data().find(delim);
    bool starts_line = at == 0 || (at != std::string_view::npos && in.data()[at - 1] == '\n');
    int match = starts_line ? DelimiterEnds(in.data().substr(at + delim.size()), in.eof()) : -1;
    if (at != std::string_view::npos && match == 0) {
      in.Consume(at);
      if (!in.Fill()) return fail();
      continue;
    }
    if (at != std::string_view::npos && match > 0) {
      in.Consume(at);
      break;
    }
    if (at != std::string_view::npos) {
      in.Consume(at + 1);
      continue;
    }
    if (in.data().size() > delim.size() + 2) in.Consume(in.data().size() - delim.size() - 2);
    if (!in.Fill()) return fail();
  }

  std::optional<std::string> found;
  while (true) {
    // At a delimiter: the closing one ends the form.
    size_t line_end = in.Find("\r\n", delim.size() + 2 + 1024);
    if (line_end == std::string_view::npos) {
      // The closing delimiter may be the last bytes of the body.
      if (in.data().substr(delim.size(), 2) == "--" && in.status().ok()) break;
      return fail();
    }
    std::string_view rest = in.data().substr(delim.size(), line_end - delim.size());
    if (rest.starts_with("--")) break;
    if (!base::TrimSpace(rest).empty()) return fail();
    in.Consume(line_end + 2);

    // The part's headers, up to an empty line.
    std::optional<std::string> disposition;
    while (true) {
      size_t he = in.Find("\r\n", kMaxPartHeader);
      if (he == std::string_view::npos) return fail();
      std::string_view line = in.data().substr(0, he);
      if (line.empty()) {
        in.Consume(2);
        break;
      }
      size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          base::AsciiLower(base::TrimSpace(line.substr(0, colon))) == "content-disposition") {
        disposition = std::string(line.substr(colon + 1));
      }
      in.Consume(he + 2);
    }
    bool wanted = false;
    if (disposition && !found) {
      std::optional<std::string> name = HeaderParam(*disposition, "name");
      std::optional<std::string> filename = HeaderParam(*disposition, "filename");
      if (name && *name == field && filename && !filename->empty()) {
        std::string base = *filename;
        size_t cut = base.find_last_of("/\\");
        if (cut != std::string::npos) base = base.substr(cut + 1);
        found = std::move(base);
        wanted = true;
      }
    }

    // The content, up to the next delimiter; the window keeps back as many
    // bytes as the marker has, in case it starts in them.
    while (true) {
      std::string_view d = in.data();
      size_t at = d.find(marker);
      int match = at == std::string_view::npos ? 0 : DelimiterEnds(d.substr(at + marker.size()), in.eof());
      if (match == 0 && at != std::string_view::npos) {
        // Not yet known whether the delimiter ends here: keep it.
        if (wanted && at > 0) TW_RETURN_IF_ERROR(sink(d.substr(0, at)));
        in.Consume(at);
        if (!in.Fill()) return fail();
        continue;
      }
      size_t take = at == std::string_view::npos
                        ? (d.size() >= marker.size() ? d.size() - marker.size() + 1 : 0)
                    : match < 0 ? at + 1  // content that looks like a delimiter
                                : at;
      if (wanted && take > 0) TW_RETURN_IF_ERROR(sink(d.substr(0, take)));
      in.Consume(take);
      if (match > 0) {
        in.Consume(2);  // the CRLF before the delimiter
        break;
      }
      if (at == std::string_view::npos && !in.Fill()) return fail();
    }
  }
  // A body whose closing delimiter has not arrived is refused too; nothing
  // more is needed after it.
  if (!found) return kErrNoFilePart;
  return *found;
}

namespace {

// The process's file creation mask (read without changing it).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

// A spooled copy that is removed unless it was moved into place.
class SpoolGuard {
 public:
  explicit SpoolGuard(std::string path) : path_(std::move(path)) {}
  ~SpoolGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  SpoolGuard(const SpoolGuard&) = delete;
  SpoolGuard& operator=(const SpoolGuard&) = delete;
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

std::string UploadsRoot(Server& s) { return base::JoinPath(s.data_dir(), "uploads"); }

// The file operations of the server's saves (a test's testutil::FaultEnv).
base::Env& UploadEnv(Server& s) {
  std::shared_lock<std::shared_mutex> lock(s.mu());
  return *s.config_locked().env;
}

// The project and the file name each become one name in the uploads
// folder: longer than a file system takes (NAME_MAX), the copy could not be
// made, and the request is refused as the client's fault before it is.
constexpr size_t kMaxNameBytes = 255;

base::Status MakeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec && (ec.category() == std::generic_category() || ec.category() == std::system_category())) {
    return base::Wrapf(base::CErrnoStatus(ec.value()), "mkdir {}", dir);
  }
  if (ec) return base::Errorf("mkdir {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0755);
  return base::Status::OK();
}

}  // namespace

base::Result<uploadRequest> parseUploadRequest(Server& s, const Request& r) {
  uploadRequest req;
  req.project = std::string(base::TrimSpace(r.Query("project")));
  if (req.project.empty()) return base::Errorf("project required");
  if (!isSafeName(req.project)) return base::Errorf("invalid project name");
  // The name is printed by the command line and shown in lists: it must
  // read as it prints.
  if (base::HasControlCharacter(req.project)) return base::Errorf("project name holds a control character");
  if (req.project.size() > kMaxNameBytes) {
    return base::Errorf("project name too long (at most {} bytes)", kMaxNameBytes);
  }
  req.machine = r.Query("machine");
  if (req.machine.empty()) req.machine = "remote";

  // The file part goes to a hidden spool file beside the project folders
  // (no checked project name begins with a dot), so the final move is a
  // rename on the same file system.
  // A failure of the disk: the route's storage error, carrying the cause's
  // errno (a full disk is said as such).
  auto storage_error = [](std::string_view what, const base::Status& cause) {
    const int e = base::ErrnoOf(cause);
    return base::Status::WrapWithText(kErrUploadStorage, std::string(what) + ": " + cause.message(),
                                      e != 0 ? std::make_shared<base::ErrnoDetail>(e) : nullptr);
  };
  base::Env& env = UploadEnv(s);
  std::string root = UploadsRoot(s);
  if (base::Status st = MakeDir(root); !st.ok()) return storage_error("creating upload directory", st);
  std::string spool = base::JoinPath(root, ".upload-XXXXXX");
  base::Result<base::UniqueFd> opened = env.OpenTemp(spool, O_WRONLY);
  if (!opened.ok()) return storage_error("saving uploaded file", opened.status());
  SpoolGuard guard(spool);
  base::UniqueFd fd = std::move(opened).value();
  ::fchmod(fd.get(), 0666 & ~CurrentUmask());
  std::shared_ptr<BodyReader> body = r.Body();
  auto name = ReadMultipartFile(r.Header("Content-Type"), *body, "file", kMaxUploadBytes,
                                [&](std::string_view piece) -> base::Status {
                                  base::Status st = env.Write(fd.get(), spool, piece);
                                  if (st.ok()) return st;
                                  return storage_error("writing uploaded file", st);
                                });
  base::Status closed = env.Close(std::move(fd), spool);
  if (!name.ok()) {
    if (name.status().Is(kErrUploadTooLarge) || name.status().Is(kErrUploadStorage)) return name.status();
    return base::Errorf("file field required");
  }
  if (!closed.ok()) return storage_error("writing uploaded file", closed);
  if (name->size() <= 5 || !name->ends_with(".jsonl")) return base::Errorf("file must be .jsonl");
  if (*name != base::BaseName(*name) || !isSafeName(name->substr(0, name->size() - 6))) {
    return base::Errorf("invalid filename");
  }
  // The file's name becomes the session's id.
  if (base::HasControlCharacter(*name)) return base::Errorf("file name holds a control character");
  if (name->size() > kMaxNameBytes)
    return base::Errorf("file name too long (at most {} bytes)", kMaxNameBytes);
  req.filename = std::move(*name);
  req.spool_path = spool;
  guard.Release();
  return req;
}

base::Result<std::string> saveUpload(Server& s, const std::string& project, const std::string& filename,
                                     const std::string& spool_path) {
  std::string root = UploadsRoot(s);
  std::string dir = base::JoinPath(root, project);
  std::string path = base::JoinPath(dir, filename);
  // The names were checked to hold no separator and no leading dot; the
  // copy still must not leave the uploads folder.
  if (!base::IsWithin(root, dir) || !base::IsWithin(dir, path) || base::DirName(path) != dir || dir == root) {
    return base::Errorf("creating upload directory: path leaves the uploads folder");
  }
  // The system calls would cut a name at a NUL byte and act on another path.
  if (project.find('\0') != std::string::npos || filename.find('\0') != std::string::npos) {
    return base::Errorf("creating upload directory: mkdir {}: invalid argument", dir);
  }
  base::Status st = MakeDir(dir);
  if (!st.ok()) return base::Wrapf(st, "creating upload directory");
  // The rename replaces an earlier copy whole (never a link's target), and
  // of two uploads of one name at once the later rename wins.
  if (base::Status renamed = UploadEnv(s).Rename(spool_path, path); !renamed.ok()) {
    return base::Status::Wrap(renamed, "saving uploaded file");
  }
  return path;
}

db::Session UploadSessionRecord(const parser::ParsedSession& p) {
  db::Session s;
  s.id = p.id;
  s.project = p.project;
  s.machine = p.machine;
  s.agent = p.agent;
  if (!p.first_message.empty()) s.first_message = p.first_message;
  s.started_at = timeutil::Ptr(p.started_at);
  s.ended_at = timeutil::Ptr(p.ended_at);
  s.message_count = p.message_count;
  s.user_message_count = p.user_message_count;
  if (!p.parent_session_id.empty()) s.parent_session_id = p.parent_session_id;
  s.relationship_type = p.relationship_type;
  if (!p.file.path.empty()) s.file_path = p.file.path;
  if (p.file.size != 0) s.file_size = p.file.size;
  if (p.file.mtime != 0) s.file_mtime = p.file.mtime;
  if (!p.file.hash.empty()) s.file_hash = p.file.hash;
  return s;
}

std::vector<db::Message> UploadMessageRecords(const std::string& session_id,
                                              std::vector<parser::ParsedMessage>&& msgs) {
  std::vector<db::Message> out;
  out.reserve(msgs.size());
  for (auto& m : msgs) {
    db::Message rec;
    rec.session_id = session_id;
    rec.ordinal = m.ordinal;
    rec.role = m.role;
    rec.content = std::move(m.content);
    rec.timestamp = timeutil::Format(m.timestamp);
    rec.has_thinking = m.has_thinking;
    rec.has_tool_use = m.has_tool_use;
    rec.content_length = m.content_length;
    out.push_back(std::move(rec));
  }
  // A large upload is held once, not twice: the parsed form goes now.
  std::vector<parser::ParsedMessage>().swap(msgs);
  return out;
}

base::Status saveSessionToDB(Server& s, const parser::ParsedSession& sess,
                             std::vector<parser::ParsedMessage>&& msgs) {
  db::DB* local = s.store()->WritableLocal();
  base::Status st = local != nullptr ? local->UpsertSession(UploadSessionRecord(sess)) : db::kErrReadOnly;
  if (st.Is(db::kErrSessionExcluded)) return base::Status::OK();
  if (!st.ok()) return base::Wrapf(st, "storing session");
  st = local->ReplaceSessionMessages(sess.id, UploadMessageRecords(sess.id, std::move(msgs)));
  if (!st.ok()) return base::Wrapf(st, "storing messages");
  return base::Status::OK();
}

void handleUploadSession(Server& s, ResponseWriter& w, const Request& r) {
  // Nothing of the body is read before these two answers.
  if (s.store()->ReadOnly()) return WriteError(w, 501, "uploads are not available in read-only mode");
  if (r.Body()->ContentLength() > kMaxUploadBytes) return WriteError(w, 413, kErrUploadTooLarge.message());
  auto req = parseUploadRequest(s, r);
  if (!req.ok()) {
    if (req.status().Is(kErrUploadTooLarge)) return WriteError(w, 413, kErrUploadTooLarge.message());
    if (req.status().Is(kErrUploadStorage)) {
      if (HandleDiskFull(w, "Error saving upload", req.status())) return;
      base::Logf("Error saving upload: {}", req.status().message());
      return WriteError(w, 500, "failed to save upload");
    }
    return WriteError(w, 400, req.status().message());
  }
  SpoolGuard spool(req->spool_path);
  auto path = saveUpload(s, req->project, req->filename, req->spool_path);
  if (!path.ok()) {
    if (HandleDiskFull(w, "Error saving upload", path.status())) return;
    base::Logf("Error saving upload: {}", path.status().message());
    return WriteError(w, 500, "failed to save upload");
  }
  spool.Release();
  auto results = parser::ParseClaudeSession(*path, req->project, req->machine);
  if (!results.ok()) return WriteError(w, 400, "parsing session: " + results.status().message());
  if (results->empty()) return WriteError(w, 400, "no sessions parsed from upload");

  for (auto& res : *results) {
    parser::ParsedSession& sess = res.session;
    if (!sess.parent_session_id.empty() && sess.relationship_type.empty()) {
      sess.relationship_type = sess.id.starts_with("agent-") ? "subagent" : "continuation";
    }
  }
  const int64_t first_messages = static_cast<int64_t>(results->front().messages.size());
  for (auto& res : *results) {
    base::Status st = saveSessionToDB(s, res.session, std::move(res.messages));
    if (!st.ok()) {
      ClearIndexCaches(s);
      if (HandleReadOnly(w, st)) return;
      if (HandleDiskFull(w, "Error saving session to DB", st)) return;
      base::Logf("Error saving session to DB: {}", st.message());
      return WriteError(w, 500, "failed to save session to database");
    }
  }
  ClearIndexCaches(s);
  const auto& first = results->front();
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject()
        .KV("session_id", first.session.id)
        .KV("project", req->project)
        .KV("machine", req->machine)
        .KV("messages", first_messages)
        .KV("sessions", static_cast<int64_t>(results->size()))
        .EndObject();
  });
}

}  // namespace tarnwick::server
