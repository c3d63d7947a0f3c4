// The permission audit's routes: scan the Claude Code settings files, fetch
// the latest scan, remediate picked findings of the latest scan.
//
// The server keeps only the latest scan, in memory, replaced whole under the
// server's write lock and read under its read lock; a published scan is never
// changed, so handlers use it after releasing the lock. Each scan of the scan
// route is recorded as a finished task. The secret scanner is built once per
// server; when that fails the audit uses its built-in patterns.
#ifndef TARNWICK_INTERNAL_SERVER_LOCAL_PERMISSIONS_ROUTES_H_
#define TARNWICK_INTERNAL_SERVER_LOCAL_PERMISSIONS_ROUTES_H_

#include <memory>
#include <mutex>

#include "internal/permissions/scan.h"
#include "internal/server/http/http.h"
#include "internal/server/local/context_files.h"

namespace tarnwick::server {

class Server;

struct PermissionsState {
  // Guarded by Server::mu().
  std::shared_ptr<const permissions::ScanResult> latest;
  std::once_flag scanner_once;
  std::unique_ptr<const permissions::SecretScanner> scanner;  // written once under scanner_once
};

// Whether a discovered context file is one of Claude Code's settings files
// (separators of either kind).
bool IsClaudeSettingsFile(const ContextFile& f);

void handleScanPermissions(Server& s, ResponseWriter& w, const Request& r);
void handleLatestPermissionsScan(Server& s, ResponseWriter& w, const Request& r);
void handleRemediatePermissions(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_LOCAL_PERMISSIONS_ROUTES_H_
