// The run runtime's shared records and interfaces: the runner registry key,
// a run's input (Params) and a runner's output (Result, with the archive
// payload), the Runner and Emitter operations, the ledger operations the
// Manager needs (Store) and the runtime's fixed errors.
//
// A run is one agent turn that the server executes in the background on
// behalf of a client: admitted idempotently into the ledger, executed on a
// task of its own, its events buffered for clients that resume by sequence
// number (active_run.h), its terminal state and archive payload stored in
// one transaction (manager.h).
#ifndef TARNWICK_INTERNAL_RUNS_RUNS_H_
#define TARNWICK_INTERNAL_RUNS_RUNS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/db/runs.h"

namespace tarnwick::db {
class DB;
}

namespace tarnwick::runs {

// Fixed errors, compared with Status::Is through any wrapping.
extern const base::Status kErrRunAborted;       // "run aborted"
extern const base::Status kErrAdmissionPaused;  // "run admission paused"
extern const base::Status kErrManagerStopped;   // "run manager stopped"

// The key of the runner registry.
struct RunnerKey {
  std::string kind = {};     // "chat", "insight", "dashboard", "context_analysis"
  std::string backend = {};  // "cloud", "local_cli"
  bool operator==(const RunnerKey&) const = default;
};

struct RunnerKeyHash {
  size_t operator()(const RunnerKey& k) const {
    return std::hash<std::string>()(k.kind) * 31 + std::hash<std::string>()(k.backend);
  }
};

// The input of one run. Empty texts mean "not given".
struct Params {
  std::string kind = {};
  std::string backend = {};
  std::string skill_slug = {};
  std::string title = {};
  std::string project = {};
  std::string agent_session_ref = {};  // the agent session (chat) the run belongs to
  std::string payload = {};            // raw JSON, kind-specific; may be empty
};

// The archive payload of a finished turn, stored in the outbox and handed to
// the transcript archiver later. Optional texts and lists are left out of
// the JSON form when empty; trajectory and generated_ui are raw JSON.
struct ArchiveRequest {
  std::string run_id = {};
  std::string session_id = {};
  std::string title = {};
  std::string user_text = {};
  std::string assistant_text = {};
  std::string user_message_id = {};
  std::string assistant_message_id = {};
  std::string model = {};
  std::vector<std::string> suggested_actions = {};
  std::string trajectory = {};
  std::string generated_ui = {};
};

// The JSON form, keys in the field order above; fails when a raw field is
// not valid JSON.
base::Result<std::string> EncodeArchiveRequest(const ArchiveRequest& archive);

// What a runner hands back.
struct Result {
  std::string json = {};  // the run's result document; empty means none
  std::optional<ArchiveRequest> archive = {};
};

// What Manager::Start returns.
struct StartResult {
  db::Run run = {};
  bool created = false;  // false for an idempotent replay of an existing run
};

// What a runner uses to talk to the run's listeners. Thread-safe.
class Emitter {
 public:
  virtual ~Emitter() = default;
  // Appends an event to the run's stream. `data` is one JSON value as text;
  // a text that is not valid JSON is logged and dropped (no sequence number
  // is used).
  virtual void Emit(std::string_view name, std::string data) = 0;
  // Records the agent session the run belongs to (the ledger's errors as
  // they are).
  virtual base::Status SetAgentSessionRef(std::string_view ref) = 0;
};

// Executes runs of one kind and backend. Called on the run's own task with
// the run's context; must return soon after that context ends. Returns the
// error (possibly wrapping kErrRunAborted when the remote side reports an
// aborted turn) and fills `result`, which is kept even with an error.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Status Run(const base::Context& ctx, const Params& params, Emitter& emitter,
                           Result* result) = 0;
};

// The ledger operations the Manager needs; db::DB serves them through
// NewDBStore. Thread-safe.
class Store {
 public:
  virtual ~Store() = default;
  struct Admission {
    db::Run run;
    bool created = false;
  };
  virtual base::Result<Admission> AdmitRun(const base::Context& ctx, const db::Run& candidate) = 0;
  virtual base::Status MarkRunStarted(std::string_view id) = 0;
  virtual base::Status CompleteRun(std::string_view id, const db::RunCompletion& completion) = 0;
  virtual base::Result<int64_t> ReconcileStaleRuns() = 0;
  virtual base::Status SetRunAgentSessionRef(std::string_view id, std::string_view ref) = 0;
};

// A Store over the index; `db` is borrowed and must outlive the store.
std::unique_ptr<Store> NewDBStore(db::DB* db);

// A log sink: one line per call.
using LogSink = std::function<void(std::string_view line)>;

}  // namespace tarnwick::runs

#endif  // TARNWICK_INTERNAL_RUNS_RUNS_H_
