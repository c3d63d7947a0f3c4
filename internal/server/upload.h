// The pieces of the session upload route: the multipart reader, the request
// check, the stored copy and the records built from a parsed session.
// Stateless functions; any thread.
#ifndef TARNWICK_INTERNAL_SERVER_UPLOAD_H_
#define TARNWICK_INTERNAL_SERVER_UPLOAD_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/db/records.h"
#include "internal/parser/model.h"
#include "internal/server/http.h"

namespace tarnwick::server {

class Server;

// One file part of a multipart/form-data body; `content` points into it.
struct MultipartFile {
  std::string filename;  // reduced to its last path element ("/" or "\")
  std::string_view content;
};

// The first file part named `field`; nullopt when the body is not a
// multipart form or has no such part.
std::optional<MultipartFile> FindMultipartFile(std::string_view content_type, std::string_view body,
                                               std::string_view field);

// The checked upload request; `content` points into the request's body.
struct uploadRequest {
  std::string project;
  std::string machine;
  std::string filename;
  std::string_view content;
};

// The request check; the error's message is the client's answer text.
base::Result<uploadRequest> parseUploadRequest(const Request& r);
// Stores the copy under <data dir>/uploads/<project>/<filename>.
base::Result<std::string> saveUpload(Server& s, const std::string& project, const std::string& filename,
                                     std::string_view content);
// The index records an uploaded session is stored as.
db::Session UploadSessionRecord(const parser::ParsedSession& p);
std::vector<db::Message> UploadMessageRecords(const std::string& session_id,
                                              const std::vector<parser::ParsedMessage>& msgs);
base::Status saveSessionToDB(Server& s, const parser::ParsedSession& sess,
                             const std::vector<parser::ParsedMessage>& msgs);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_UPLOAD_H_
