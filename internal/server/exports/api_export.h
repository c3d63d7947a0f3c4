// The export routes: a session as an HTML download, a session tree as a
// Markdown document, publishing the HTML page as a GitHub gist, and the
// GitHub token configuration.
//
// Each handler is a free function over the server that registers it; it
// reads the index through Server::store() and the token through
// Server::options().github. Handlers keep no state of their own and may run
// on any number of request threads at once.
#ifndef TARNWICK_INTERNAL_SERVER_EXPORTS_API_EXPORT_H_
#define TARNWICK_INTERNAL_SERVER_EXPORTS_API_EXPORT_H_

#include "internal/server/http/http.h"

namespace tarnwick::server {

class Server;

// GET /api/v1/sessions/{id}/export (streams; no time limit).
void handleExportSession(Server& s, ResponseWriter& w, const Request& r);
// GET /api/v1/sessions/{id}/md (streams; no time limit).
void handleMarkdownSession(Server& s, ResponseWriter& w, const Request& r);
// POST /api/v1/sessions/{id}/publish.
void handlePublishSession(Server& s, ResponseWriter& w, const Request& r);
// GET and POST /api/v1/config/github.
void handleGetGithubConfig(Server& s, ResponseWriter& w, const Request& r);
void handleSetGithubConfig(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_EXPORTS_API_EXPORT_H_
