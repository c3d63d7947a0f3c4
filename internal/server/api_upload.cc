// The upload of a Claude Code session file: the copy is kept under
// <data dir>/uploads/<project>/, parsed, and its sessions stored.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/db/db.h"
#include "internal/db/store.h"
#include "internal/parser/claude.h"
#include "internal/server/respond.h"
#include "internal/server/server.h"
#include "internal/server/session_routes.h"
#include "internal/server/upload.h"
#include "internal/timeutil/time.h"

namespace tarnwick::server {

namespace {

// The core hands handlers whole bodies, so an upload is held in memory once;
// this bound keeps one request from taking the machine's memory.
constexpr size_t kMaxUploadBytes = size_t{1} << 30;

// Goes through unsigned char because std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 127. Used for header names and parameter keys, which are compared
// without regard to case.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Names the characters that a backslash may escape inside a quoted parameter. The quote and the
// backslash are among them; letters are not, so the backslash in C:\tmp stays part of the value.
bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// The value of `param` in a header value such as
// `form-data; name="file"; filename="a.jsonl"`; nullopt when absent.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view param) {
  // The text before the first semicolon is the media type or disposition itself, so each turn
  // starts by jumping past the next semicolon. A value without parameters has none and gives
  // nullopt at once.
  size_t pos = 0;
  while (pos < value.size()) {
    size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    // The key is lower-cased before the comparison below, so callers must pass `param` in lower
    // case. The first parameter that matches wins.
    std::string key = ToLower(base::TrimSpace(value.substr(pos, eq - pos)));
    pos = eq + 1;
    std::string v;
    if (pos < value.size() && value[pos] == '"') {
      // A quoted value is read up to its closing quote, so a semicolon inside it does not end the
      // parameter: filename="a;b.jsonl" gives a;b.jsonl.
      ++pos;
      while (pos < value.size() && value[pos] != '"') {
        // A backslash escapes only a special character; browsers send
        // Windows paths with bare backslashes.
        if (value[pos] == '\\' && pos + 1 < value.size() && IsTSpecial(value[pos + 1])) ++pos;
        v += value[pos++];
      }
      // Steps over the closing quote. When the quote was left open, pos ends one past the end of
      // the value, which the loop condition takes as the end.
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

}  // namespace

// Walks the body from delimiter to delimiter and returns the first part whose name equals `field`
// and that carries a filename; a plain form field of the same name is passed over. Returns nullopt
// when the type is not multipart, the boundary is absent or empty, or the body is cut short. The
// content is a slice of `body`, not a fresh copy.
std::optional<MultipartFile> FindMultipartFile(std::string_view content_type, std::string_view body,
                                               std::string_view field) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  if (ToLower(base::TrimSpace(media)) != "multipart/form-data") return std::nullopt;
  std::optional<std::string> boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delim = "--" + *boundary;
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    // Here pos stands on the delimiter, both on the first turn and on later ones. Two more dashes
    // right behind it mark the end of the form; otherwise the rest of the line is skipped.
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return std::nullopt;  // the closing delimiter
    size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string_view::npos) return std::nullopt;
    size_t head_end = body.find("\r\n\r\n", line_end);
    if (head_end == std::string_view::npos) return std::nullopt;
    std::string_view head = body.substr(line_end + 2, head_end - line_end - 2);
    size_t content_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so searching for both together
    // keeps it out of the content. With boundary X, a part holding ab is followed by a line break
    // and --X, and the slice is exactly ab.
    size_t next = body.find("\r\n" + delim, content_start);
    if (next == std::string_view::npos) return std::nullopt;
    std::optional<std::string> disposition;
    size_t hp = 0;
    // The last header line has no line break inside `head`, so it ends at head.size(). For a
    // single line of 40 bytes, he is 40 and hp becomes 42, which ends the loop.
    while (hp <= head.size()) {
      size_t he = head.find("\r\n", hp);
      if (he == std::string_view::npos) he = head.size();
      std::string_view line = head.substr(hp, he - hp);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          ToLower(base::TrimSpace(line.substr(0, colon))) == "content-disposition") {
        disposition = std::string(line.substr(colon + 1));
      }
      hp = he + 2;
    }
    if (disposition) {
      std::optional<std::string> name = HeaderParam(*disposition, "name");
      std::optional<std::string> filename = HeaderParam(*disposition, "filename");
      if (name && *name == field && filename) {
        // Some clients send a whole path as the filename. Both kinds of slash are cut at, whatever
        // the server's own platform: C:\logs\a.jsonl becomes a.jsonl.
        std::string base = *filename;
        size_t cut = base.find_last_of("/\\");
        if (cut != std::string::npos) base = base.substr(cut + 1);
        return MultipartFile{base, body.substr(content_start, next - content_start)};
      }
    }
    // Moves past the line break so that pos stands on the delimiter's dashes, as the top of the
    // loop expects.
    pos = next + 2;
  }
  return std::nullopt;
}

// Checks the request before anything touches the disk: project and filename become path components
// in saveUpload, so both must pass isSafeName. The error texts go to the client unchanged, as the
// message of a 400 answer.
base::Result<uploadRequest> parseUploadRequest(const Request& r) {
  uploadRequest req;
  req.project = std::string(base::TrimSpace(r.Query("project")));
  if (req.project.empty()) return base::Errorf("project required");
  if (!isSafeName(req.project)) return base::Errorf("invalid project name");
  // The machine name is passed to the parser and echoed in the answer but takes no part in the
  // path, so it is not put through isSafeName.
  req.machine = r.Query("machine");
  if (req.machine.empty()) req.machine = "remote";
  std::optional<MultipartFile> file = FindMultipartFile(r.Header("Content-Type"), r.body(), "file");
  if (!file) return base::Errorf("file field required");
  const std::string& name = file->filename;
  if (name.size() <= 5 || !name.ends_with(".jsonl")) return base::Errorf("file must be .jsonl");
  // The extension is six characters long, so a name such as a.jsonl has its stem a checked by
  // isSafeName. The comparison with BaseName refuses a name that still has a directory part.
  if (name != base::BaseName(name) || !isSafeName(name.substr(0, name.size() - 6))) {
    return base::Errorf("invalid filename");
  }
  req.filename = name;
  req.content = file->content;
  return req;
}

// Writes the copy and returns its path, which the parser then opens. A second upload with the same
// project and filename replaces the first, because the file is opened with "wb".
base::Result<std::string> saveUpload(Server& s, const std::string& project, const std::string& filename,
                                     std::string_view content) {
  std::string root = base::JoinPath(s.data_dir(), "uploads");
  std::string dir = base::JoinPath(root, project);
  std::string path = base::JoinPath(dir, filename);
  // The names were checked to hold no separator and no leading dot; the
  // copy still must not leave the uploads folder.
  if (!base::IsWithin(root, dir) || !base::IsWithin(dir, path) || base::DirName(path) != dir) {
    return base::Errorf("creating upload directory: path leaves the uploads folder");
  }
  // The overload taking an error_code reports failure without throwing, and a directory that
  // already exists is not an error.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Errorf("creating upload directory: mkdir {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0755);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return base::Errorf("saving uploaded file: open {}: {}", path, std::strerror(errno));
  size_t wrote = content.empty() ? 0 : std::fwrite(content.data(), 1, content.size(), f);
  // errno is taken before fclose can change it. fclose is checked as well, because buffered bytes
  // may reach the disk only then and a full disk can show up that late; the first error is the one
  // reported.
  int err = wrote == content.size() ? 0 : errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  if (err != 0) return base::Errorf("writing uploaded file: write {}: {}", path, std::strerror(err));
  return path;
}

// Maps the parser's session to a store row. Empty strings and zero sizes or times are not copied,
// so those fields keep their defaults and do not pass for known values.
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

// Builds one row per parsed message, in the same order. The session id comes from the caller, so
// the rows belong to the session that saveSessionToDB has just stored.
std::vector<db::Message> UploadMessageRecords(const std::string& session_id,
                                              const std::vector<parser::ParsedMessage>& msgs) {
  std::vector<db::Message> out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) {
    db::Message rec;
    rec.session_id = session_id;
    rec.ordinal = m.ordinal;
    rec.role = m.role;
    rec.content = m.content;
    rec.timestamp = timeutil::Format(m.timestamp);
    rec.has_thinking = m.has_thinking;
    rec.has_tool_use = m.has_tool_use;
    rec.content_length = m.content_length;
    out.push_back(std::move(rec));
  }
  return out;
}

// Stores the session first and then replaces its messages, so uploading a session again does not
// pile up duplicates. A session the store excludes counts as success: its messages are skipped and
// the upload goes on with the next one.
base::Status saveSessionToDB(Server& s, const parser::ParsedSession& sess,
                             const std::vector<parser::ParsedMessage>& msgs) {
  base::Status st = s.store()->UpsertSession(UploadSessionRecord(sess));
  if (st.Is(db::kErrSessionExcluded)) return base::Status::OK();
  if (!st.ok()) return base::Wrapf(st, "storing session");
  st = s.store()->ReplaceSessionMessages(sess.id, UploadMessageRecords(sess.id, msgs));
  if (!st.ok()) return base::Wrapf(st, "storing messages");
  return base::Status::OK();
}

void handleUploadSession(Server& s, ResponseWriter& w, const Request& r) {
  // Refused before the body is looked at, so a read-only server writes no file either.
  if (s.store()->ReadOnly()) return WriteError(w, 501, "uploads are not available in read-only mode");
  if (r.body().size() > kMaxUploadBytes) {
    return WriteError(w, 413, "upload too large: the limit is 1 GiB");
  }
  auto req = parseUploadRequest(r);
  if (!req.ok()) return WriteError(w, 400, req.status().message());

  auto path = saveUpload(s, req->project, req->filename, req->content);
  if (!path.ok()) {
    base::Logf("Error saving upload: {}", path.status().message());
    return WriteError(w, 500, "failed to save upload");
  }
  // The parser reads the saved copy, not the request body, so saveUpload must have closed the file
  // by now. One file may yield several sessions.
  auto results = parser::ParseClaudeSession(*path, req->project, req->machine);
  if (!results.ok()) return WriteError(w, 400, "parsing session: " + results.status().message());
  if (results->empty()) return WriteError(w, 400, "no sessions parsed from upload");

  // Fills in the relationship where the parser gave a parent but no type: a child with id agent-7
  // becomes a subagent, other children a continuation. This runs over the results before the first
  // one is stored.
  for (auto& res : *results) {
    parser::ParsedSession& sess = res.session;
    if (!sess.parent_session_id.empty() && sess.relationship_type.empty()) {
      sess.relationship_type = sess.id.starts_with("agent-") ? "subagent" : "continuation";
    }
  }
  for (const auto& res : *results) {
    base::Status st = saveSessionToDB(s, res.session, res.messages);
    if (!st.ok()) {
      // Sessions stored in earlier turns of the loop stay in the index when a later one fails, so
      // the caches are cleared on this path too.
      ClearIndexCaches(s);
      if (HandleReadOnly(w, st)) return;
      base::Logf("Error saving session to DB: {}", st.message());
      return WriteError(w, 500, "failed to save session to database");
    }
  }
  ClearIndexCaches(s);
  // An empty result was refused above, so front() is valid. The id and message count in the answer
  // describe the first session; "sessions" gives how many the file held.
  const auto& first = results->front();
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject()
        .KV("session_id", first.session.id)
        .KV("project", req->project)
        .KV("machine", req->machine)
        .KV("messages", static_cast<int64_t>(first.messages.size()))
        .KV("sessions", static_cast<int64_t>(results->size()))
        .EndObject();
  });
}

}  // namespace tarnwick::server
