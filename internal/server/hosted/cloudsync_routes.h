// The cloud sync routes: the status, the switch, the recent manifest rows,
// sending failed rows back to the queue, and the one-time explanation of
// what is uploaded where. They work on the engine attached with
// Server::AttachCloudSync; without one every route answers 501.
#ifndef TARNWICK_INTERNAL_SERVER_HOSTED_CLOUDSYNC_ROUTES_H_
#define TARNWICK_INTERNAL_SERVER_HOSTED_CLOUDSYNC_ROUTES_H_

namespace tarnwick::server {

class Server;
class ResponseWriter;
class Request;

void handleCloudSyncStatus(Server& s, ResponseWriter& w, const Request& r);
void handleCloudSyncEnable(Server& s, ResponseWriter& w, const Request& r);
void handleCloudSyncDisable(Server& s, ResponseWriter& w, const Request& r);
void handleCloudSyncLog(Server& s, ResponseWriter& w, const Request& r);
void handleCloudSyncRetryFailed(Server& s, ResponseWriter& w, const Request& r);
void handleCloudSyncExplain(Server& s, ResponseWriter& w, const Request& r);
void handleCloudSyncExplainDismiss(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_HOSTED_CLOUDSYNC_ROUTES_H_
