// The chat-export import routes and the route that serves the images those
// imports copy into <data dir>/assets.
//
// An uploaded export is spooled to a private temporary file as its body
// arrives (exports run to gigabytes), unpacked into a temporary folder and
// handed to the importer; the file and the folder are removed on every way
// out of the handler.
#include <fcntl.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/oserror.h"
#include "internal/base/paths.h"
#include "internal/base/utf8.h"
#include "internal/db/sql/sqlite.h"
#include "internal/db/store.h"
#include "internal/importer/archive.h"
#include "internal/importer/importer.h"
#include "internal/parser/json/json_array_stream.h"
#include "internal/server/http/respond.h"
#include "internal/server/http/sse.h"
#include "internal/server/local/served_file.h"
#include "internal/server/server.h"
#include "internal/server/sessions/import_spool.h"
#include "internal/server/sessions/session_routes.h"
#include "internal/server/sessions/upload.h"
#include "internal/server/webapp.h"
#include "internal/unpack/unpack.h"

namespace tarnwick::server {

namespace {

// The served image types, by lower-case extension.
std::string_view AssetContentType(std::string_view ext) {
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  return {};
}

// The largest asset served. The route reads an asset whole to answer
// ranges and conditional requests, so the bound is what one request may
// hold in memory: well above the images an export carries (ChatGPT takes
// uploads of up to 20 MB and makes images of a few), far below what a
// stray file in the folder (a disk image, a sparse file) would ask for.
constexpr int64_t kMaxAssetBytes = int64_t{32} << 20;

// The upload's spool file, locked while the handler runs (import_spool.h).
using SpoolFile = unpack::TempFile;

bool WantsSSE(const Request& r) { return r.Header("Accept").find("text/event-stream") != std::string::npos; }

bool IsMultipartForm(const Request& r) {
  const std::string ctype = base::AsciiLower(r.Header("Content-Type"));
  const std::string media(base::TrimSpace(std::string_view(ctype).substr(0, ctype.find(';'))));
  return media == "multipart/form-data" && ctype.find("boundary=") != std::string::npos;
}

enum class ExportKind { kClaudeAI, kChatGPT };

// The temporary paths of one import, and what the client knows them as.
// Error texts name the files they failed on; the client sees none of this
// machine's paths, only names it gave or finds in its own export.
class ClientPaths {
 public:
  ClientPaths(std::string spool, std::string upload_name)
      : spool_(std::move(spool)), upload_name_(std::move(upload_name)) {}
  void SetFolder(std::string folder) { folder_ = std::move(folder); }

  // `message` with the spooled upload named as it was sent, a path inside
  // the unpacked export as its path there, the export's folder as "the
  // export", and any other folder an unpacking made left out.
  std::string Scrub(std::string message) const {
    if (!folder_.empty()) {
      ReplaceAll(&message, folder_ + "/", "");
      ReplaceAll(&message, folder_, "the export");
    }
    ReplaceAll(&message, spool_, upload_name_);
    const char* tmp = std::getenv("TMPDIR");
    const std::string root = base::CleanPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    RE2::GlobalReplace(&message, RE2::QuoteMeta(root) + "/tarnwick-import-[A-Za-z0-9]+/?", "");
    return message;
  }

 private:
  static void ReplaceAll(std::string* text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (size_t at = text->find(what); at != std::string::npos; at = text->find(what, at + with.size())) {
      text->replace(at, what.size(), with);
    }
  }

  std::string spool_;
  std::string upload_name_;
  std::string folder_;
};

// The status of a failed import: what the export's own bytes cause (no
// conversations in it, text that is no export, an element over the
// reader's bound) is the client's fault; reading the spooled copy or
// writing the index is the server's.
int ImportFailureStatus(const base::Status& st) {
  const parser::InputError* bad = st.As<parser::InputError>();
  if (bad == nullptr) return 500;
  return bad->too_large ? 413 : 400;
}

// Runs the import with the answer of the route: an event stream when the
// client asks for one, else one JSON reply. An import stopped by a full disk
// is answered as every other write refused for lack of space is (507, or the
// stream's error event with the same text).
void RunImport(Server& s, ResponseWriter& w, const Request& r, const ClientPaths& paths,
               const std::function<importer::ImportResult(const importer::ImportCallbacks*)>& run) {
  if (!WantsSSE(r)) {
    importer::ImportResult res = run(nullptr);
    ClearIndexCaches(s);
    if (!res.status.ok()) {
      if (HandleDiskFull(w, "import failed", res.status)) return;
      if (ImportFailureStatus(res.status) == 500) base::Logf("import failed: {}", res.status.message());
      return WriteError(w, ImportFailureStatus(res.status),
                        "import failed: " + paths.Scrub(res.status.message()));
    }
    return WriteJSONBytes(w, 200, importer::ImportStatsJSON(res.stats));
  }
  auto stream = SSEStream::New(w);
  if (!stream.ok()) return WriteError(w, 500, "streaming not supported");
  importer::ImportCallbacks cb;
  cb.on_progress = [&](importer::ImportStats stats) {
    stream->Send("progress", importer::ImportStatsJSON(stats));
  };
  cb.on_indexing = [&] { stream->Send("indexing", "{}"); };
  importer::ImportResult res = run(&cb);
  ClearIndexCaches(s);
  if (!res.status.ok()) {
    const bool disk_full = db::sql::IsDiskFull(res.status);
    if (disk_full || ImportFailureStatus(res.status) == 500)
      base::Logf("import failed: {}", res.status.message());
    stream->SendJSON("error", [&](base::JsonWriter& j) {
      j.BeginObject().KV("error", disk_full ? kDiskFullError : paths.Scrub(res.status.message())).EndObject();
    });
    return;
  }
  stream->Send("done", importer::ImportStatsJSON(res.stats));
}

void HandleImport(Server& s, ResponseWriter& w, const Request& r, ExportKind kind) {
  if (s.store()->ReadOnly()) return WriteError(w, 501, "import not available in read-only mode");
  if (!IsMultipartForm(r)) return WriteError(w, 400, "invalid multipart form");
  // The file part is spooled as it arrives; the form is never held whole.
  auto spool = SpoolFile::Make(kind == ExportKind::kClaudeAI ? kClaudeAISpoolPrefix : kChatGPTSpoolPrefix,
                               kSpoolSuffix);
  if (!spool.ok()) {
    base::Logf("import: {}", spool.status().message());
    return WriteError(w, 500, "failed to create temp file");
  }
  SpoolFile& file = **spool;
  std::shared_ptr<BodyReader> body = r.Body();
  auto name = ReadMultipartFile(r.Header("Content-Type"), *body, "file", std::numeric_limits<int64_t>::max(),
                                [&](std::string_view piece) -> base::Status {
                                  while (!piece.empty()) {
                                    ssize_t n = ::write(file.fd().get(), piece.data(), piece.size());
                                    if (n < 0 && errno == EINTR) continue;
                                    if (n < 0) {
                                      const int e = errno;
                                      return base::Status::WrapWithText(
                                          kErrUploadStorage,
                                          fmt::format("write {}: {}", file.path(), base::CErrnoText(e)),
                                          std::make_shared<base::ErrnoDetail>(e));
                                    }
                                    piece.remove_prefix(static_cast<size_t>(n));
                                  }
                                  return base::Status();
                                });
  int close_err = file.fd().Close();
  if (!name.ok()) {
    if (name.status().Is(kErrUploadStorage)) {
      base::Logf("import: saving upload: {}", name.status().message());
      return WriteError(w, 500, "failed to save upload");
    }
    if (name.status().Is(kErrNoFilePart)) return WriteError(w, 400, "missing 'file' field in form data");
    return WriteError(w, 400, "invalid multipart form");
  }
  if (close_err != 0) {
    base::Logf("import: saving upload: close {}: {}", file.path(), base::CErrnoText(close_err));
    return WriteError(w, 500, "failed to save upload");
  }
  const bool zip = base::AsciiLower(*name).ends_with(".zip");
  const std::string assets = base::JoinPath(s.data_dir(), "assets");
  ClientPaths paths(file.path(), *name);

  if (kind == ExportKind::kChatGPT) {
    if (!zip) return WriteError(w, 400, "ChatGPT import requires a .zip file");
    auto folder = importer::ExtractZip(file.path());
    if (!folder.ok()) {
      return WriteError(w, 400, "failed to extract zip: " + paths.Scrub(folder.status().message()));
    }
    paths.SetFolder((*folder)->path());
    return RunImport(s, w, r, paths, [&](const importer::ImportCallbacks* cb) {
      return importer::ImportChatGPT(r.context(), *s.store(), (*folder)->path(), assets, cb);
    });
  }

  // Claude.ai: the conversations file inside an unpacked zip, or the
  // spooled upload itself.
  std::unique_ptr<unpack::TempFolder> folder;
  std::string conversations = file.path();
  if (zip) {
    auto unpacked = importer::ExtractZip(file.path());
    if (!unpacked.ok()) {
      return WriteError(w, 400, "failed to extract zip: " + paths.Scrub(unpacked.status().message()));
    }
    folder = std::move(*unpacked);
    paths.SetFolder(folder->path());
    auto found = importer::FindConversationsJSON(folder->path());
    if (!found.ok()) return WriteError(w, 400, "no conversations.json found in zip");
    conversations = *found;
  }
  base::UniqueFd in(::open(conversations.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    if (zip) return WriteError(w, 400, "no conversations.json found in zip");
    base::Logf("import: open {}: {}", conversations, base::CErrnoText(errno));
    return WriteError(w, 500, "failed to save upload");
  }
  parser::FdByteReader reader(in.get(), conversations);
  RunImport(s, w, r, paths, [&](const importer::ImportCallbacks* cb) {
    return importer::ImportClaudeAI(r.context(), *s.store(), &reader, cb);
  });
}

}  // namespace

void handleImportClaudeAI(Server& s, ResponseWriter& w, const Request& r) {
  HandleImport(s, w, r, ExportKind::kClaudeAI);
}

void handleImportChatGPT(Server& s, ResponseWriter& w, const Request& r) {
  HandleImport(s, w, r, ExportKind::kChatGPT);
}

void handleGetAsset(Server& s, ResponseWriter& w, const Request& r) {
  const std::string name = r.PathValue("filename");
  if (name.empty()) return WriteError(w, 400, "missing filename");
  if (name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    return WriteError(w, 400, "invalid filename");
  }
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : base::AsciiLower(name.substr(dot));
  const std::string_view ctype = AssetContentType(ext);
  if (ctype.empty()) return WriteError(w, 403, "unsupported asset type");
  // A NUL byte would end the name early for the system and open another
  // file: such a name names no file here.
  if (name.find('\0') != std::string::npos) return WriteError(w, 404, "asset not found");
  // The folder is flat and holds the importer's copies only: the name must
  // be one of its own files, with every link followed, and a regular one
  // (served_file.h: a FIFO there must not hold the thread).
  const std::string folder = base::JoinPath(s.data_dir(), "assets");
  base::Result<std::string> real_folder = RealPathOf(folder);
  base::Result<std::string> real = RealPathOf(base::JoinPath(folder, name));
  if (!real_folder.ok() || !real.ok() || base::DirName(*real) != *real_folder) {
    return WriteError(w, 404, "asset not found");
  }
  base::Result<ServedFile> opened = OpenServedFile(*real);
  if (!opened.ok()) return WriteError(w, 404, "asset not found");
  if (opened->st.st_size > kMaxAssetBytes) return WriteError(w, 413, "asset too large");
  Headers& h = w.header();
  h.Set("Content-Type", std::string(ctype));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "public, max-age=31536000, immutable");
  // Read as it goes out: a client that reads slowly holds a piece of the
  // file in memory, not the whole of it.
  ServeContent(w, r, name, ServedFileContent(*opened), static_cast<int64_t>(opened->st.st_mtim.tv_sec));
}

}  // namespace tarnwick::server
