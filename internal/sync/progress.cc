// The JSON forms of SyncStats and Progress.
#include "internal/sync/engine.h"

namespace tarnwick::sync {

// Turns a sync's outcome and its running progress into JSON objects. The four main counts are
// written even at zero, while the other SyncStats keys appear only when set, so a reader must take
// a missing key as zero, false or empty.
void WriteJson(base::JsonWriter& w, const SyncStats& s) {
  w.BeginObject();
  w.KV("total_sessions", s.total_sessions);
  w.KV("synced", s.synced);
  w.KV("skipped", s.skipped);
  w.KV("failed", s.failed);
  if (s.orphaned_copied != 0) w.KV("orphaned_copied", s.orphaned_copied);
  if (!s.warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const std::string& warning : s.warnings) w.String(warning);
    w.EndArray();
  }
  if (s.aborted) w.KV("aborted", true);
  if (s.no_session != 0) {
    w.KV("no_session", s.no_session);
    w.Key("no_session_sources").BeginArray();
    for (const std::string& source : s.no_session_sources) w.String(source);
    w.EndArray();
  }
  w.EndObject();
}

void SyncStats::RecordNoSession(std::string source) {
  ++no_session;
  // Past kMaxNamedNoSession names a source is only counted, which bounds the list but lets
  // no_session exceed its length.
  if (no_session_sources.size() < kMaxNamedNoSession) no_session_sources.push_back(std::move(source));
}

double Progress::Percent() const {
  // With no sessions the division below would be 0/0, a NaN.
  if (sessions_total == 0) return 0;
  // The casts keep the fraction: 3 of 8 gives 37.5, where integer division would give 0.
  return static_cast<double>(sessions_done) / static_cast<double>(sessions_total) * 100;
}

void WriteJson(base::JsonWriter& w, const Progress& p) {
  w.BeginObject();
  w.KV("phase", p.phase);
  if (!p.current_project.empty()) w.KV("current_project", p.current_project);
  w.KV("projects_total", p.projects_total);
  w.KV("projects_done", p.projects_done);
  w.KV("sessions_total", p.sessions_total);
  w.KV("sessions_done", p.sessions_done);
  w.KV("messages_indexed", p.messages_indexed);
  w.EndObject();
}

}  // namespace tarnwick::sync
