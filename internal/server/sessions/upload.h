// The pieces of the session upload route: the streaming multipart reader,
// the request check, the stored copy and the records built from a parsed
// session. Stateless functions; any thread.
//
// The uploaded file never sits whole in memory: the form is read from the
// request body as it arrives and the file part is spooled to a temporary
// file in the uploads folder, which the route renames into place once the
// request has passed its checks.
#ifndef TARNWICK_INTERNAL_SERVER_SESSIONS_UPLOAD_H_
#define TARNWICK_INTERNAL_SERVER_SESSIONS_UPLOAD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/records.h"
#include "internal/parser/model.h"
#include "internal/server/http/http.h"

namespace tarnwick::server {

class Server;

// The most an upload's body may hold (1 GiB); larger bodies answer 413.
inline constexpr int64_t kMaxUploadBytes = int64_t{1} << 30;

// The form has no file part of that name: not a multipart form, no such
// part, or a body that is malformed or ends early ("http: no such file").
extern const base::Status kErrMissingFile;
// A whole form without that file part; also kErrMissingFile. Any other
// kErrMissingFile is a body that is not a well-formed form.
extern const base::Status kErrNoFilePart;
// The body is larger than the limit.
extern const base::Status kErrUploadTooLarge;
// The spooled copy could not be written (a local failure, not the client's).
extern const base::Status kErrUploadStorage;

// Receives the content of the file part piece by piece.
using ContentSink = std::function<base::Status(std::string_view piece)>;

// Reads the multipart/form-data body from `body` to its closing delimiter
// and hands the content of the first part named `field` that carries a file
// name to `sink`; the other parts are read and dropped. At most `limit`
// bytes are read. Returns the part's file name reduced to its last path
// element ("/" and "\" both count). Errors: kErrMissingFile (wrapped, with
// the read failure when there was one), kErrUploadTooLarge, or the sink's
// error as it is.
base::Result<std::string> ReadMultipartFile(std::string_view content_type, BodyReader& body,
                                            std::string_view field, int64_t limit, const ContentSink& sink);

// The checked upload request. The file's content waits in `spool_path`
// (under <data dir>/uploads); the route moves it into place or removes it.
struct uploadRequest {
  std::string project;
  std::string machine;
  std::string filename;
  std::string spool_path;
};

// The request check, reading the body. A client fault's message is the
// answer text (400); kErrUploadTooLarge and kErrUploadStorage mark the 413
// and 500 cases (507 when the storage error's errno says the disk is full).
// The spool file is written through the server configuration's file
// operations (config::Config::env). No spool file is left behind on failure.
base::Result<uploadRequest> parseUploadRequest(Server& s, const Request& r);
// Moves the spooled copy to <data dir>/uploads/<project>/<filename>,
// replacing an earlier one; returns its path.
base::Result<std::string> saveUpload(Server& s, const std::string& project, const std::string& filename,
                                     const std::string& spool_path);
// The index records an uploaded session is stored as. The parsed messages
// are consumed (their texts move into the records).
db::Session UploadSessionRecord(const parser::ParsedSession& p);
std::vector<db::Message> UploadMessageRecords(const std::string& session_id,
                                              std::vector<parser::ParsedMessage>&& msgs);
base::Status saveSessionToDB(Server& s, const parser::ParsedSession& sess,
                             std::vector<parser::ParsedMessage>&& msgs);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_SESSIONS_UPLOAD_H_
