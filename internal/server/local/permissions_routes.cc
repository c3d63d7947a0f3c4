/*
 * Serves the scan, latest and remediate requests from one immutable scan result that the handlers
 * share through a pointer in the server's state. A scan discovers context files, keeps the
 * settings files, hands them to the permissions library and swaps that pointer; the scan route
 * then stores a task and answers from the result it still holds. Remediation accepts only the id
 * of the scan the pointer currently names, so a client scans first and sends back finding ids from
 * that scan. A remediation that changes files without a conflict ends in a new scan, which gives
 * the client a new scan id to work with.
 */
#include "internal/server/local/permissions_routes.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/db/store.h"
#include "internal/permissions/remediate.h"
#include "internal/secretscan/scanner.h"
#include "internal/server/http/respond.h"
#include "internal/server/server.h"
#include "internal/server/task_record.h"
#include "internal/timeutil/time.h"

namespace tarnwick::server {

namespace {

using permissions::ScanResult;

// Narrows a hit of the secretscan library to the matched text, which is what the permissions
// interface returns; the rest of the hit is dropped. The adapter owns the scanner it wraps.
class SecretScannerAdapter : public permissions::SecretScanner {
 public:
  explicit SecretScannerAdapter(std::unique_ptr<secretscan::Scanner> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> ScanString(std::string_view text) const override {
    std::optional<secretscan::ScanHit> hit = inner_->ScanString(text);
    if (!hit) return std::nullopt;
    return std::move(hit->match);
  }

 private:
  std::unique_ptr<secretscan::Scanner> inner_;
};

// Returns null when the scanner could not be built, and callers must pass that on rather than
// dereference it. Concurrent first callers wait in call_once until the one build ends. The pointer
// stays owned by the server's state.
const permissions::SecretScanner* GetSecretScanner(Server& s) {
  PermissionsState& st = s.permissions();
  std::call_once(st.scanner_once, [&st] {
    base::Result<std::unique_ptr<secretscan::Scanner>> built = secretscan::NewScanner();
    if (!built.ok()) {
      base::Logf("permissions: secret scanner unavailable, falling back to built-in regexes: {}",
                 built.status().message());
      // A normal return marks the flag as done, so a failed build is logged once and not tried
      // again for this server.
      return;
    }
    st.scanner = std::make_unique<SecretScannerAdapter>(std::move(built).value());
  });
  return st.scanner.get();
}

// Neither publishes nor records the result; the callers decide that. A failed discovery is not
// reported as an error but gives a scan over an empty file list.
ScanResult RunPermissionsScan(Server& s, const Request& r) {
  std::vector<permissions::SourceFile> files;
  // Discovery fails only when the request ended; then the client is gone.
  base::Result<std::vector<ContextFile>> found = DiscoverContextFiles(s, r.context(), "", "claude", "config");
  if (found.ok()) {
    for (const ContextFile& f : *found) {
      if (!IsClaudeSettingsFile(f)) continue;
      // The values are positional and must stay in the order of SourceFile's fields.
      files.push_back({f.name, f.path, f.size, f.mod_time, f.agent, f.type, f.project, f.scope});
    }
  }
  return permissions::ScanSources(std::move(files), GetSecretScanner(s), timeutil::Time::Now());
}

// Readers that already hold the previous result keep it alive through their own reference, so
// swapping the pointer never pulls a scan out from under a response being written.
void Publish(Server& s, std::shared_ptr<const ScanResult> scan) {
  std::unique_lock<std::shared_mutex> lock(s.mu());
  s.permissions().latest = std::move(scan);
}

// Copies the pointer, not the scan, while the lock is held. The result is null until a first scan
// has been published.
std::shared_ptr<const ScanResult> Latest(Server& s) {
  std::shared_lock<std::shared_mutex> lock(s.mu());
  return s.permissions().latest;
}

// Writes just the object value, so the caller must have written its key first, as TaskResultJSON
// does with "summary".
void WriteSummary(base::JsonWriter& w, const permissions::ScanSummary& sum) {
  w.BeginObject()
      .KV("total", sum.total)
      .KV("remove", sum.remove)
      .KV("review", sum.review)
      .KV("keep", sum.keep)
      .KV("files_scanned", sum.files_scanned)
      .KV("files_errored", sum.files_errored)
      .EndObject();
}

// The task's result payload: the scan without its findings.
std::string TaskResultJSON(const ScanResult& scan) {
  base::JsonWriter w;
  w.BeginObject().KV("scan_id", scan.scan_id).KV("scanned_at", scan.scanned_at).Key("summary");
  WriteSummary(w, scan.summary);
  w.KV("files_scanned", scan.files_scanned).KV("permissions_reviewed", scan.permissions_reviewed);
  w.Key("categories");
  // An empty category list is stored as null, not as [], whereas sources below is an array even
  // when empty.
  if (scan.categories.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const permissions::Category& c : scan.categories) {
      w.BeginObject()
          .KV("id", c.id)
          .KV("label", c.label)
          .KV("verdict", c.verdict)
          .KV("count", c.count)
          .EndObject();
    }
    w.EndArray();
  }
  w.Key("sources").BeginArray();
  for (const permissions::Source& src : scan.sources) {
    w.BeginObject().KV("name", src.name).KV("agent", src.agent).KV("type", src.type);
    // Empty project and scope are left out instead of written as "", so a global file's entry has
    // no project key.
    if (!src.project.empty()) w.KV("project", src.project);
    if (!src.scope.empty()) w.KV("scope", src.scope);
    w.KV("total", src.total)
        .KV("remove", src.remove)
        .KV("review", src.review)
        .KV("keep", src.keep)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

// Does nothing without a store. The outcome of RecordTask is dropped on purpose of the route's
// contract: the scan reply does not depend on whether the task could be stored.
void RecordPermissionsScanTask(Server& s, const ScanResult& scan) {
  db::Store* store = s.store();
  if (store == nullptr) return;
  base::JsonWriter params;
  params.BeginObject().KV("files_scanned", scan.files_scanned).KV("source", "claude_settings").EndObject();
  base::JsonWriter summary;
  // The keys are in alphabetical order, unlike those of WriteSummary, and the stored text is
  // compared literally in the tests.
  summary.BeginObject()
      .KV("files_errored", scan.summary.files_errored)
      .KV("files_scanned", scan.summary.files_scanned)
      .KV("keep", scan.summary.keep)
      .KV("remove", scan.summary.remove)
      .KV("review", scan.summary.review)
      .KV("total", scan.summary.total)
      .EndObject();
  db::Task t;
  t.kind = std::string(db::kTaskKindPermissionsScan);
  t.status = std::string(db::kTaskStatusSucceeded);
  // The total includes findings with a keep verdict: 7 to remove and 2 to keep read "Permissions
  // scan: 9 findings".
  t.title = scan.summary.total == 0 ? "Permissions scan"
                                    : "Permissions scan: " + std::to_string(scan.summary.total) + " findings";
  t.params_json = params.Take();
  t.summary_json = summary.Take();
  t.result_json = TaskResultJSON(scan);
  t.ref_id = scan.scan_id;
  // The key contains the scan id, so two scans with equal findings still count as two tasks.
  t.dedupe_key = "permissions_scan:" + scan.scan_id;
  t.created_at = scan.scanned_at;
  t.started_at = scan.scanned_at;
  t.completed_at = scan.scanned_at;
  (void)RecordTask(*store, t);
}

void WriteScan(ResponseWriter& w, int status, const ScanResult& scan) {
  WriteJSON(w, status, [&](base::JsonWriter& j) { permissions::WriteScanResult(j, scan); });
}

}  // namespace

bool IsClaudeSettingsFile(const ContextFile& f) {
  std::string name = f.name, path = f.path;
  std::replace(name.begin(), name.end(), '\\', '/');
  std::replace(path.begin(), path.end(), '\\', '/');
  for (std::string_view want : {".claude/settings.json", ".claude/settings.local.json", ".mcp.json"}) {
    // The leading slash makes the path match whole components: "/p/.mcp.json" matches,
    // "/p/x.mcp.json" does not. The name has no such prefix and must be equal to the wanted
    // string.
    std::string suffix = "/";
    suffix += want;
    if (name == want || std::string_view(path).ends_with(suffix)) return true;
  }
  return false;
}

// Publishes before it answers, so the scan id in the reply can be used for remediation at once.
// The local pointer keeps this scan for the task and the reply even if another request replaces
// the latest one meanwhile.
void handleScanPermissions(Server& s, ResponseWriter& w, const Request& r) {
  auto scan = std::make_shared<const ScanResult>(RunPermissionsScan(s, r));
  Publish(s, scan);
  RecordPermissionsScanTask(s, *scan);
  WriteScan(w, 200, *scan);
}

void handleLatestPermissionsScan(Server& s, ResponseWriter& w, const Request& /*r*/) {
  std::shared_ptr<const ScanResult> latest = Latest(s);
  WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject().Key("result");
    // Having no scan yet is a normal answer, status 200 with a null result, not a 404.
    if (latest) {
      permissions::WriteScanResult(j, *latest);
    } else {
      j.Null();
    }
    j.EndObject();
  });
}

// The checks run from cheapest to most specific, and the first that fails answers: read-only
// store, body shape, scan_id, finding_ids, a scan existing, the ids matching. No settings file is
// touched before Remediate is called.
void handleRemediatePermissions(Server& s, ResponseWriter& w, const Request& r) {
  if (s.store() != nullptr && s.store()->ReadOnly()) {
    return WriteError(w, 501, "permission remediation is not available in read-only mode");
  }
  nlohmann::json body = nlohmann::json::parse(r.body(), nullptr, /*allow_exceptions=*/false);
  std::string scan_id;
  std::vector<std::string> ids;
  // A body of null passes as if it were an empty object and then fails with "scan_id is required";
  // malformed text is discarded by the parser and fails as invalid JSON.
  bool valid = !body.is_discarded() && (body.is_object() || body.is_null());
  if (valid && body.is_object()) {
    if (auto it = body.find("scan_id"); it != body.end() && !it->is_null()) {
      valid = it->is_string();
      if (valid) scan_id = it->get<std::string>();
    }
    if (auto it = body.find("finding_ids"); valid && it != body.end() && !it->is_null()) {
      valid = it->is_array();
      // With a value that is not an array the loop runs over an empty one, so valid stays false
      // and no ids are collected.
      for (const nlohmann::json& e : valid ? *it : nlohmann::json::array()) {
        if (e.is_null()) {
          // A null element becomes an empty id, so [null] passes the emptiness check below and is
          // left to Remediate to judge.
          ids.emplace_back();
        } else if (e.is_string()) {
          ids.push_back(e.get<std::string>());
        } else {
          valid = false;
          break;
        }
      }
    }
  }
  if (!valid) return WriteError(w, 400, "invalid JSON body");
  if (scan_id.empty()) return WriteError(w, 400, "scan_id is required");
  if (ids.empty()) return WriteError(w, 400, "finding_ids is required");
  std::shared_ptr<const ScanResult> latest = Latest(s);
  if (!latest) return WriteError(w, 404, "no permissions scan available");
  if (scan_id != latest->scan_id)
    return WriteError(w, 409, "scan_id does not match the latest permissions scan");
  base::Result<permissions::RemediationResponse> resp =
      permissions::Remediate(ids, timeutil::Time::Now(), *latest);
  if (!resp.ok()) {
    return WriteError(w, resp.status().IsInvalidArgument() ? 400 : 500,
                      resp.status().message());
  }
  // A conflict is a successful Result with per-file outcomes, so it is answered with 409 and the
  // full response body, not through WriteError.
  bool conflict = resp->HasConflict();
  // After a conflict the old scan stays the latest, even if some files were changed. The new scan
  // made here is published but not recorded as a task.
  if (resp->changed_files > 0 && !conflict) {
    Publish(s, std::make_shared<const ScanResult>(RunPermissionsScan(s, r)));
  }
  WriteJSON(w, conflict ? 409 : 200,
            [&](base::JsonWriter& j) { permissions::WriteRemediationResponse(j, *resp); });
}

}  // namespace tarnwick::server
