// The runtime's fixed errors, the archive payload's JSON form and the Store
// over the index.
#include "internal/runs/runs.h"

#include "internal/base/json_writer.h"
#include "internal/db/db.h"
#include "internal/db/runs.h"

namespace tarnwick::runs {

// Turns an archive payload into JSON text and adapts the run ledger to the Store interface. The
// encoder puts the fields through one writer and checks that writer's status once, at the end. The
// store owns a ledger built over the caller's database and hands each call on to it, so results
// and errors come from there.
const base::Status kErrRunAborted = base::NewSentinel("run aborted");
// This error and the next share kBusy, so the code alone cannot tell a pause from a stop; compare
// with Status::Is.
const base::Status kErrAdmissionPaused = base::NewSentinel(base::Status::Code::kBusy, "run admission paused");
const base::Status kErrManagerStopped = base::NewSentinel(base::Status::Code::kBusy, "run manager stopped");

base::Result<std::string> EncodeArchiveRequest(const ArchiveRequest& a) {
  base::JsonWriter w;
  w.BeginObject();
  if (!a.run_id.empty()) w.KV("run_id", a.run_id);
  // Written even when empty, like the two texts below, so readers find these three keys in each
  // payload.
  w.KV("session_id", a.session_id);
  if (!a.title.empty()) w.KV("title", a.title);
  w.KV("user_text", a.user_text);
  w.KV("assistant_text", a.assistant_text);
  if (!a.user_message_id.empty()) w.KV("user_message_id", a.user_message_id);
  if (!a.assistant_message_id.empty()) w.KV("assistant_message_id", a.assistant_message_id);
  if (!a.model.empty()) w.KV("model", a.model);
  if (!a.suggested_actions.empty()) {
    w.Key("suggested_actions").BeginArray();
    for (const std::string& s : a.suggested_actions) w.String(s);
    w.EndArray();
  }
  if (!a.trajectory.empty()) w.Key("trajectory").Raw(a.trajectory);
  if (!a.generated_ui.empty()) w.Key("generated_ui").Raw(a.generated_ui);
  w.EndObject();
  // The writer calls above are not checked one by one; a raw field that is not valid JSON surfaces
  // here, before the text is taken.
  TW_RETURN_IF_ERROR(w.status());
  return w.Take();
}

namespace {

class DBStore final : public Store {
 public:
  explicit DBStore(db::DB* db) : ledger_(*db) {}
  base::Result<Admission> AdmitRun(const base::Context& ctx, const db::Run& candidate) override {
    TW_ASSIGN_OR_RETURN(db::RunLedger::AdmitResult r, ledger_.AdmitRun(ctx, candidate));
    return Admission{std::move(r.run), r.created};
  }
  base::Status MarkRunStarted(std::string_view id) override { return ledger_.MarkRunStarted(id); }
  base::Status CompleteRun(std::string_view id, const db::RunCompletion& c) override {
    return ledger_.CompleteRun(id, c);
  }
  base::Result<int64_t> ReconcileStaleRuns() override { return ledger_.ReconcileStaleRuns(); }
  base::Status SetRunAgentSessionRef(std::string_view id, std::string_view ref) override {
    return ledger_.SetRunAgentSessionRef(id, ref);
  }

 private:
  db::RunLedger ledger_;
};

}  // namespace

std::unique_ptr<Store> NewDBStore(db::DB* db) { return std::make_unique<DBStore>(db); }

}  // namespace tarnwick::runs
