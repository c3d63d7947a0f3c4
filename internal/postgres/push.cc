// The push run: deletions, candidates, boundary window, batches and the
// push state that the next run starts from.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/gotext.h"
#include "internal/base/log.h"
#include "internal/base/utf8.h"
#include "internal/db/automated.h"
#include "internal/db/db.h"
#include "internal/db/sessions/pushfeed.h"
#include "internal/postgres/conn.h"
#include "internal/postgres/schema.h"
#include "internal/postgres/sync.h"

namespace tarnwick::postgres {

namespace {

constexpr size_t kSessionsPerTx = 50;
// A run's weight (Sync::SplitRuns): per row, plus the text it carries, at
// most kMaxBytesPerRow per row; runs are cut at kRunsPerWorker per
// connection of the whole push's weight, but not below kMinRunWeight.
constexpr int64_t kRowWeight = 1024;
constexpr int64_t kMaxBytesPerRow = 1 << 20;
constexpr int64_t kMinRunWeight = 4 << 20;
constexpr size_t kRunsPerWorker = 4;
// Runs pushed at once, each on a connection of its own (three of the
// pool's five). The server indexes the message text in one trigram index;
// its list of pending entries is appended to under one lock and merged into
// the index by one backend at a time, so more writers than three wait on
// each other (the small history: 6.1-7.5 s on three connections, 7.1-11.2 s
// on five; without that index three and five are alike).
constexpr size_t kPushWorkers = 3;
constexpr size_t kDeletesPerStatement = 50;

// The local index as the push-state store.
class DBStateStore final : public SyncStateStore {
 public:
  explicit DBStateStore(db::DB* db) : db_(db) {}
  base::Result<std::string> GetSyncState(std::string_view key) override {
    return db::GetSyncState(*db_, key);
  }
  base::Status SetSyncState(std::string_view key, std::string_view value) override {
    return db::SetSyncState(*db_, key, value);
  }

 private:
  db::DB* db_;
};

void AppendItem(std::string* out, std::string_view text) {
  *out += std::to_string(text.size());
  *out += ':';
  *out += text;
}

// A fingerprint as the boundary record holds it: JSON text carries only
// valid UTF-8, so invalid bytes of local texts read as U+FFFD on both sides
// of the comparison.
std::string RecordedFingerprint(const db::Session& s) {
  return base::ToValidUtf8(Sync::SessionPushFingerprint(s));
}

// The boundary record: {"cutoff": text, "fingerprints": {id: fingerprint}}.
struct Boundary {
  std::map<std::string, std::string> prior;     // whatever the record's cutoff
  std::map<std::string, std::string> boundary;  // only when the cutoff is the watermark
  bool boundary_known = false;
};

base::Result<Boundary> ReadBoundary(SyncStateStore& state, std::string_view watermark) {
  base::Result<std::string> raw = state.GetSyncState(kBoundaryStateKey);
  if (!raw.ok()) return base::Wrapf(raw.status(), "reading {}", kBoundaryStateKey);
  Boundary out;
  if (raw->empty()) return out;
  nlohmann::json doc = nlohmann::json::parse(*raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  std::string cutoff;
  if (auto it = doc.find("cutoff"); it != doc.end() && it->is_string()) cutoff = it->get<std::string>();
  if (auto it = doc.find("fingerprints"); it != doc.end() && it->is_object()) {
    for (auto& [id, fp] : it->items()) {
      if (fp.is_string()) out.prior[id] = fp.get<std::string>();
    }
  }
  if (!watermark.empty() && cutoff == watermark && !out.prior.empty()) {
    out.boundary = out.prior;
    out.boundary_known = true;
  }
  return out;
}

// An optional text: NULL when absent or empty after cleaning.
Param OptText(const std::optional<std::string>& s) {
  if (!s.has_value()) return Param::Null();
  std::string clean = SanitizePG(*s);
  if (clean.empty()) return Param::Null();
  return Param::Text(clean);
}
Param OptTextOf(const std::string& s) { return OptText(std::optional<std::string>(s)); }
Param OptFreeText(const std::optional<std::string>& s) {
  if (!s.has_value()) return Param::Null();
  std::string clean = SanitizeAndRedactPG(*s);
  if (clean.empty()) return Param::Null();
  return Param::Text(clean);
}

// An optional time: NULL when absent, empty or unreadable.
Param OptTime(const std::optional<std::string>& s) {
  if (!s.has_value() || s->empty()) return Param::Null();
  std::optional<timeutil::Time> t = ParseSQLiteTimestamp(*s);
  if (!t.has_value()) return Param::Null();
  return Param::Time(*t);
}

}  // namespace

std::string SanitizePG(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 1;
    const char32_t r = base::DecodeRune(s.substr(i), &n);
    const bool invalid = r == 0xFFFD && n == 1;
    if (!invalid && r != 0) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool IsUndefinedTable(const base::Status& st) { return SqlStateOf(st) == "42P01"; }

// ---- Engine ----

base::Result<std::unique_ptr<Sync>> Sync::New(const SyncOptions& o, db::DB* local) {
  if (o.url.empty()) return base::Status::Error("postgres URL is required");
  if (o.machine.empty()) return base::Status::Error("machine name must not be empty");
  if (o.machine == "local") {
    return base::Errorf("machine name {} is reserved; choose a different pg.machine_name",
                        base::Quote(o.machine));
  }
  if (local == nullptr) return base::Status::Error("local db is required");
  // Nothing is pushed unless pasted credentials can be taken out first.
  TW_RETURN_IF_ERROR(PushScannerStatus());
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Pool> pool, Open(o.url, o.schema, o.allow_insecure));
  std::unique_ptr<Sync> s(new Sync);
  s->pg_ = std::move(pool);
  s->local_ = local;
  s->state_ = std::make_unique<DBStateStore>(local);
  s->machine_ = o.machine;
  s->schema_ = o.schema;
  s->user_id_ = o.user_id;
  s->email_ = o.email;
  s->projects_ = o.projects;
  s->exclude_projects_ = o.exclude_projects;
  return s;
}

Sync::~Sync() { (void)Close(); }

base::Status Sync::Close() {
  std::call_once(close_once_, [this] { close_err_ = pg_ != nullptr ? pg_->Close() : base::Status::OK(); });
  return close_err_;
}

base::Status Sync::EnsureSchema(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(schema_mu_);
  if (schema_done_) return base::Status::OK();
  TW_RETURN_IF_ERROR(postgres::EnsureSchema(ctx, *pg_, schema_));
  schema_done_ = true;
  return base::Status::OK();
}

base::Status Sync::NormalizeSyncTimestamps(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(schema_mu_);
  if (!schema_done_) {
    TW_RETURN_IF_ERROR(postgres::EnsureSchema(ctx, *pg_, schema_));
    schema_done_ = true;
  }
  return NormalizeLocalSyncStateTimestamps(*state_);
}

base::Status Sync::ClearPushState() {
  if (base::Status st = state_->SetSyncState(kBoundaryStateKey, ""); !st.ok()) {
    return base::Status::Wrap(st, "clearing boundary state");
  }
  if (base::Status st = state_->SetSyncState(kLastPushAtKey, ""); !st.ok()) {
    return base::Status::Wrap(st, "clearing last_push_at");
  }
  return base::Status::OK();
}

base::Result<int64_t> Sync::PGSessionCount(const base::Context& ctx) {
  base::Result<Rows> rows =
      pg_->Query(ctx, "SELECT COUNT(*) FROM sessions WHERE machine = $1", {Param::Text(machine_)});
  if (!rows.ok()) {
    if (IsUndefinedTable(rows.status())) return int64_t{0};
    return base::Status::Wrap(rows.status(), "counting pg sessions");
  }
  return rows->Int(0, 0);
}

std::string Sync::SessionPushFingerprint(const db::Session& s) {
  auto opt = [](const std::optional<std::string>& v) -> std::string_view {
    return v ? std::string_view(*v) : "";
  };
  std::string out;
  AppendItem(&out, s.id);
  AppendItem(&out, s.project);
  AppendItem(&out, s.machine);
  AppendItem(&out, s.agent);
  AppendItem(&out, opt(s.first_message));
  AppendItem(&out, opt(s.display_name));
  AppendItem(&out, opt(s.started_at));
  AppendItem(&out, opt(s.ended_at));
  AppendItem(&out, opt(s.deleted_at));
  AppendItem(&out, std::to_string(s.message_count));
  AppendItem(&out, std::to_string(s.user_message_count));
  AppendItem(&out, std::to_string(s.total_output_tokens));
  AppendItem(&out, std::to_string(s.peak_context_tokens));
  AppendItem(&out, s.has_total_output_tokens ? "true" : "false");
  AppendItem(&out, s.has_peak_context_tokens ? "true" : "false");
  AppendItem(&out, opt(s.parent_session_id));
  AppendItem(&out, s.relationship_type);
  AppendItem(&out, opt(s.file_hash));
  AppendItem(&out, s.file_mtime ? std::to_string(*s.file_mtime) : "");
  AppendItem(&out, opt(s.local_modified_at));
  AppendItem(&out, s.created_at);
  return out;
}

std::string Sync::LocalSessionSyncMarker(const db::Session& s) {
  std::string marker;
  if (base::Result<std::string> created = NormalizeLocalSyncTimestamp(s.created_at); created.ok()) {
    marker = *created;
  } else {
    base::Logf("pgsync: normalizing CreatedAt {} for session {}: {} (skipping non-RFC3339 value)",
               base::Quote(s.created_at), s.id, created.status().message());
  }
  for (const std::optional<std::string>* t : {&s.local_modified_at, &s.ended_at, &s.started_at}) {
    if (!t->has_value()) continue;
    base::Result<std::string> n = NormalizeLocalSyncTimestamp(**t);
    if (n.ok() && *n > marker) marker = *n;
  }
  if (s.file_mtime.has_value()) {
    std::string m = WatermarkText(timeutil::Time::FromUnixNanos(*s.file_mtime));
    if (m > marker) marker = m;
  }
  if (marker.empty()) {
    base::Logf("pgsync: session {}: all timestamps failed normalization, falling back to raw CreatedAt {}",
               s.id, base::Quote(s.created_at));
    return s.created_at;
  }
  return marker;
}

base::Result<std::vector<std::string>> Sync::DeletePGSessions(const base::Context& ctx,
                                                              const std::vector<std::string>& ids,
                                                              base::Status* err) {
  std::vector<std::string> done;
  for (size_t start = 0; start < ids.size(); start += kDeletesPerStatement) {
    const size_t n = std::min(kDeletesPerStatement, ids.size() - start);
    const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                         ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    std::vector<Param> params;
    const std::string sql = "DELETE FROM sessions WHERE id IN (" + TextPlaceholders(chunk, &params) + ")";
    if (base::Status st = pg_->Exec(ctx, sql, params); !st.ok()) {
      *err = base::Status::Wrap(st, "deleting sessions from PG");
      return done;
    }
    done.insert(done.end(), chunk.begin(), chunk.end());
  }
  if (!done.empty()) base::Logf("pgsync: propagated {} deletions to PG", done.size());
  return done;
}

// The values of a session's row, in the column order of UpsertSessions.
std::vector<Param> Sync::SessionValues(const db::Session& s) const {
  const bool automated =
      s.user_message_count <= 1 && s.first_message.has_value() && db::IsAutomatedSession(*s.first_message);
  std::optional<timeutil::Time> created = ParseSQLiteTimestamp(s.created_at);
  return {
      Param::Text(s.id),
      Param::Text(machine_),
      Param::Text(SanitizePG(s.project)),
      Param::Text(s.agent),
      OptFreeText(s.first_message),
      OptFreeText(s.display_name),
      Param::Time(created.value_or(timeutil::Time())),  // zero instant when unreadable
      OptTime(s.started_at),
      OptTime(s.ended_at),
      OptTime(s.deleted_at),
      Param::Int(s.message_count),
      Param::Int(s.user_message_count),
      Param::Int(s.total_output_tokens),
      Param::Int(s.peak_context_tokens),
      Param::Bool(s.has_total_output_tokens),
      Param::Bool(s.has_peak_context_tokens),
      Param::Bool(automated),
      OptText(s.termination_status),
      OptText(s.parent_session_id),
      Param::Text(s.relationship_type),
      OptTextOf(user_id_),
      OptTextOf(email_),
  };
}

// The run's session rows in one insert-or-update: a row whose stored form
// is the same is left alone (updated_at included), and a NULL termination
// status never replaces a stored one. Inserting or updating a row locks it
// until the transaction ends, so nothing else changes the session's rows
// in between.
base::Status Sync::UpsertSessions(Tx& tx, const std::vector<const db::Session*>& run) {
  constexpr size_t kColumns = 22;
  std::string values;
  std::vector<Param> p;
  p.reserve(run.size() * kColumns);
  for (const db::Session* s : run) {
    values += values.empty() ? "(" : ", (";
    for (size_t c = 0; c < kColumns; ++c) values += (c == 0 ? "$" : ", $") + std::to_string(p.size() + c + 1);
    values += ", NOW())";
    for (Param& v : SessionValues(*s)) p.push_back(std::move(v));
  }
  static constexpr std::string_view kHead = R"sql(
INSERT INTO sessions (id, machine, project, agent, first_message, display_name, created_at, started_at,
  ended_at, deleted_at, message_count, user_message_count, total_output_tokens, peak_context_tokens,
  has_total_output_tokens, has_peak_context_tokens, is_automated, termination_status, parent_session_id,
  relationship_type, pushed_by_user_id, pushed_by_email, updated_at)
VALUES )sql";
  static constexpr std::string_view kConflict = R"sql(
ON CONFLICT (id) DO UPDATE SET
  machine = EXCLUDED.machine, project = EXCLUDED.project, agent = EXCLUDED.agent,
  first_message = EXCLUDED.first_message, display_name = EXCLUDED.display_name,
  created_at = EXCLUDED.created_at, started_at = EXCLUDED.started_at, ended_at = EXCLUDED.ended_at,
  deleted_at = EXCLUDED.deleted_at, message_count = EXCLUDED.message_count,
  user_message_count = EXCLUDED.user_message_count, total_output_tokens = EXCLUDED.total_output_tokens,
  peak_context_tokens = EXCLUDED.peak_context_tokens,
  has_total_output_tokens = EXCLUDED.has_total_output_tokens,
  has_peak_context_tokens = EXCLUDED.has_peak_context_tokens, is_automated = EXCLUDED.is_automated,
  termination_status = COALESCE(EXCLUDED.termination_status, sessions.termination_status),
  parent_session_id = EXCLUDED.parent_session_id, relationship_type = EXCLUDED.relationship_type,
  pushed_by_user_id = EXCLUDED.pushed_by_user_id, pushed_by_email = EXCLUDED.pushed_by_email,
  updated_at = NOW()
WHERE sessions.machine IS DISTINCT FROM EXCLUDED.machine
  OR sessions.project IS DISTINCT FROM EXCLUDED.project
  OR sessions.agent IS DISTINCT FROM EXCLUDED.agent
  OR sessions.first_message IS DISTINCT FROM EXCLUDED.first_message
  OR sessions.display_name IS DISTINCT FROM EXCLUDED.display_name
  OR sessions.created_at IS DISTINCT FROM EXCLUDED.created_at
  OR sessions.started_at IS DISTINCT FROM EXCLUDED.started_at
  OR sessions.ended_at IS DISTINCT FROM EXCLUDED.ended_at
  OR sessions.deleted_at IS DISTINCT FROM EXCLUDED.deleted_at
  OR sessions.message_count IS DISTINCT FROM EXCLUDED.message_count
  OR sessions.user_message_count IS DISTINCT FROM EXCLUDED.user_message_count
  OR sessions.total_output_tokens IS DISTINCT FROM EXCLUDED.total_output_tokens
  OR sessions.peak_context_tokens IS DISTINCT FROM EXCLUDED.peak_context_tokens
  OR sessions.has_total_output_tokens IS DISTINCT FROM EXCLUDED.has_total_output_tokens
  OR sessions.has_peak_context_tokens IS DISTINCT FROM EXCLUDED.has_peak_context_tokens
  OR sessions.is_automated IS DISTINCT FROM EXCLUDED.is_automated
  OR sessions.parent_session_id IS DISTINCT FROM EXCLUDED.parent_session_id
  OR sessions.relationship_type IS DISTINCT FROM EXCLUDED.relationship_type
  OR sessions.pushed_by_user_id IS DISTINCT FROM EXCLUDED.pushed_by_user_id
  OR sessions.pushed_by_email IS DISTINCT FROM EXCLUDED.pushed_by_email
  OR (EXCLUDED.termination_status IS NOT NULL
      AND EXCLUDED.termination_status IS DISTINCT FROM sessions.termination_status)
)sql";
  return tx.Exec(std::string(kHead) + values + std::string(kConflict), p);
}

base::Result<Sync::BatchOutcome> Sync::PushBatch(const base::Context& ctx,
                                                 const std::vector<const db::Session*>& run, bool full,
                                                 std::vector<const db::Session*>* pushed) {
  base::Result<Tx> begun = pg_->Begin(ctx);
  if (!begun.ok()) return base::Status::Wrap(begun.status(), "begin pg tx");
  Tx tx = std::move(begun).value();
  // Which sessions a failure belongs to: the session itself when the run
  // has one (as the retry one by one logs it), else the run's first and last.
  const std::string who =
      run.size() == 1 ? run[0]->id
                      : fmt::format("{} .. {} ({} sessions)", run.front()->id, run.back()->id, run.size());
  auto abandon = [&](std::string_view what, const base::Status& st) {
    base::Logf("pgsync: {} {}: {}", what, who, st.message());
    (void)tx.Rollback();
    return BatchOutcome{};
  };
  if (base::Status st = UpsertSessions(tx, run); !st.ok()) return abandon("session", st);
  std::vector<int64_t> written;
  if (base::Status st = PushRunMessages(ctx, tx, run, full, &written); !st.ok())
    return abandon("session", st);
  // Sessions whose messages were written count as changed now.
  BatchOutcome out;
  std::vector<std::string> bumped;
  for (size_t i = 0; i < run.size(); ++i) {
    out.messages += written[i];
    if (written[i] > 0) bumped.push_back(run[i]->id);
  }
  if (!bumped.empty()) {
    std::vector<Param> p;
    const std::string in = TextPlaceholders(bumped, &p);
    if (base::Status st = tx.Exec("UPDATE sessions SET updated_at = NOW() WHERE id IN (" + in + ")", p);
        !st.ok()) {
      return abandon("bumping updated_at", st);
    }
  }
  if (base::Status st = tx.Commit(); !st.ok()) {
    base::Logf("pgsync: batch commit failed: {}", st.message());
    return BatchOutcome{};
  }
  pushed->insert(pushed->end(), run.begin(), run.end());
  out.committed = true;
  out.sessions = static_cast<int64_t>(run.size());
  return out;
}

base::Status Sync::WriteBoundaryState(std::string_view cutoff, const std::vector<const db::Session*>& pushed,
                                      const std::map<std::string, std::string>* base) {
  nlohmann::json fps = nlohmann::json::object();
  if (base != nullptr) {
    for (const auto& [id, fp] : *base) fps[id] = fp;
  }
  for (const db::Session* s : pushed) fps[base::ToValidUtf8(s->id)] = RecordedFingerprint(*s);
  nlohmann::json doc = {{"cutoff", std::string(cutoff)}, {"fingerprints", fps}};
  std::string text;
  try {
    text = doc.dump();
  } catch (const std::exception& e) {
    return base::Errorf("encoding {}: {}", kBoundaryStateKey, e.what());
  }
  if (base::Status st = state_->SetSyncState(kBoundaryStateKey, text); !st.ok()) {
    return base::Wrapf(st, "writing {}", kBoundaryStateKey);
  }
  return base::Status::OK();
}

base::Status Sync::FinalizePushState(std::string_view watermark,
                                     const std::vector<const db::Session*>& pushed,
                                     const std::map<std::string, std::string>* base) {
  if (base::Status st = state_->SetSyncState(kLastPushAtKey, watermark); !st.ok()) {
    return base::Status::Wrap(st, "updating last_push_at");
  }
  return WriteBoundaryState(watermark, pushed, base);
}

std::vector<Sync::Run> Sync::SplitRuns(const std::vector<const db::Session*>& order, size_t workers) {
  // What a session costs the server, roughly: its rows, and the text they
  // carry, of which its source file's size is the measure at hand (capped,
  // as sources shared by many sessions are as large as all of them).
  auto weight = [](const db::Session& s) {
    const int64_t rows = std::max<int64_t>(s.message_count, 0) + 1;
    return rows * kRowWeight +
           std::min(std::max<int64_t>(s.file_size.value_or(0), 0), rows * kMaxBytesPerRow);
  };
  int64_t total = 0;
  for (const db::Session* s : order) total += weight(*s);
  // Enough runs that the connections finish together, but no run lighter
  // than kMinRunWeight unless it is the last.
  const int64_t limit = std::max<int64_t>(
      kMinRunWeight, total / static_cast<int64_t>(std::max<size_t>(workers, 1) * kRunsPerWorker));
  std::vector<Run> runs;
  for (const db::Session* s : order) {
    const int64_t w = weight(*s);
    if (runs.empty() || runs.back().sessions.size() >= kSessionsPerTx ||
        (!runs.back().sessions.empty() && runs.back().weight + w > limit)) {
      runs.emplace_back();
    }
    runs.back().sessions.push_back(s);
    runs.back().weight += w;
  }
  return runs;
}

base::Status Sync::PushRuns(const base::Context& ctx, const std::vector<const db::Session*>& order, bool full,
                            PushResult* result, std::vector<const db::Session*>* pushed) {
  // Runs of consecutive sessions (at most 50, and no heavier than a share
  // of the whole, so that a few long sessions do not keep one connection
  // busy after the others are done), each pushed in a transaction of its
  // own; a run that is not committed is pushed again one session at a
  // time. The runs go out on up to kPushWorkers connections at once, the
  // heaviest first: PostgreSQL spends most of a push indexing what it
  // receives, and the runs share no rows. Counts
  // and the pushed sessions are gathered in run order; the first error (a
  // transaction that cannot begin, the end of the context) stops the runs
  // not yet started and ends the push.
  struct RunOutcome {
    int64_t sessions = 0, messages = 0, errors = 0;
    std::vector<const db::Session*> pushed;
  };
  const std::vector<Run> split = SplitRuns(order, kPushWorkers);
  const size_t runs = split.size();
  std::vector<RunOutcome> outcomes(runs);
  std::vector<size_t> schedule(runs);
  for (size_t i = 0; i < runs; ++i) schedule[i] = i;
  std::stable_sort(schedule.begin(), schedule.end(),
                   [&](size_t a, size_t b) { return split[a].weight > split[b].weight; });
  std::atomic<size_t> next{0};
  std::mutex mu;
  base::Status failed;  // guarded by mu
  auto fail = [&](base::Status st) {
    std::lock_guard<std::mutex> lock(mu);
    if (failed.ok()) failed = std::move(st);
  };
  auto stopped = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return !failed.ok();
  };
  auto work = [&] {
    for (size_t taken; !stopped() && (taken = next.fetch_add(1)) < runs;) {
      const size_t i = schedule[taken];
      if (ctx.Done()) return fail(ctx.Err());
      const std::vector<const db::Session*>& run = split[i].sessions;
      RunOutcome& out = outcomes[i];
      base::Result<BatchOutcome> batch = PushBatch(ctx, run, full, &out.pushed);
      if (!batch.ok()) return fail(batch.status());
      if (batch->committed) {
        out.sessions += batch->sessions;
        out.messages += batch->messages;
        continue;
      }
      for (const db::Session* s : run) {
        base::Result<BatchOutcome> single = PushBatch(ctx, {s}, full, &out.pushed);
        if (!single.ok()) return fail(single.status());
        if (single->committed) {
          out.sessions += single->sessions;
          out.messages += single->messages;
        } else {
          ++out.errors;
        }
      }
    }
  };
  const size_t workers = std::min(kPushWorkers, runs);
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  if (!failed.ok()) return failed;
  for (RunOutcome& out : outcomes) {
    result->sessions_pushed += out.sessions;
    result->messages_pushed += out.messages;
    result->errors += out.errors;
    pushed->insert(pushed->end(), out.pushed.begin(), out.pushed.end());
  }
  return base::Status::OK();
}

base::Result<PushResult> Sync::Push(const base::Context& ctx, bool full) {
  const auto started = std::chrono::steady_clock::now();
  PushResult result;

  if (base::Status st = NormalizeSyncTimestamps(ctx); !st.ok()) {
    // A watermark that cannot be read would fail every push; a full push
    // starts over without it.
    if (!full || !IsUnreadableWatermark(st)) return st;
    base::Logf("pgsync: clearing unreadable push state for full push: {}", st.message());
    TW_RETURN_IF_ERROR(ClearPushState());
    TW_RETURN_IF_ERROR(NormalizeSyncTimestamps(ctx));
  }
  base::Result<std::string> stored = state_->GetSyncState(kLastPushAtKey);
  if (!stored.ok()) return base::Status::Wrap(stored.status(), "reading last_push_at");
  std::string watermark = *stored;

  auto go_full = [&]() -> base::Status {
    {
      std::lock_guard<std::mutex> lock(schema_mu_);
      schema_done_ = false;
    }
    TW_RETURN_IF_ERROR(NormalizeSyncTimestamps(ctx));
    if (Filtered()) TW_RETURN_IF_ERROR(ClearPushState());
    watermark.clear();
    full = true;
    return base::Status::OK();
  };
  if (full) TW_RETURN_IF_ERROR(go_full());
  if (!watermark.empty()) {
    TW_ASSIGN_OR_RETURN(int64_t count, PGSessionCount(ctx));
    if (count == 0) {
      base::Logf("pgsync: local watermark set but PG has 0 sessions for machine {}; forcing full push",
                 base::Quote(machine_));
      TW_RETURN_IF_ERROR(go_full());
    }
  }

  // Releases before the response ids travelled pushed messages without
  // them, and the shared server counted a reply written as several lines
  // once per line. Once per machine every session is looked at again: the
  // ones whose token fingerprint now differs (those with ids) are written
  // again, the others cost their comparison.
  bool rekey = false;
  if (!watermark.empty() && !Filtered()) {
    base::Result<std::string> keyed = state_->GetSyncState(kResponseKeysKey);
    if (!keyed.ok()) return base::Wrapf(keyed.status(), "reading {}", kResponseKeysKey);
    rekey = keyed->empty();
  }

  // Deletions first; their problems never stop the push.
  base::Result<std::vector<std::string>> queued = db::PendingPGDeletions(*local_);
  if (!queued.ok()) {
    base::Logf("pgsync: reading deletion queue: {}", queued.status().message());
  } else if (!queued->empty()) {
    base::Status del_err;
    base::Result<std::vector<std::string>> done = DeletePGSessions(ctx, *queued, &del_err);
    if (!del_err.ok()) base::Logf("pgsync: deletion propagation: {}", del_err.message());
    if (done.ok() && !done->empty()) {
      result.sessions_deleted = static_cast<int64_t>(done->size());
      if (base::Status st = db::ClearPGDeletions(*local_, *done); !st.ok()) {
        base::Logf("pgsync: clearing deletion queue: {}", st.message());
      }
    }
  }

  const std::string cutoff = WatermarkText(timeutil::Time::Now());
  base::Result<std::vector<db::Session>> listed = db::ListSessionsModifiedBetween(
      *local_, ctx, rekey ? "" : watermark, cutoff, projects_, exclude_projects_);
  if (!listed.ok()) return base::Status::Wrap(listed.status(), "listing modified sessions");
  std::map<std::string, db::Session> candidates;
  for (db::Session& s : *listed) candidates.emplace(s.id, std::move(s));

  Boundary boundary;
  if (!full) {
    TW_ASSIGN_OR_RETURN(boundary, ReadBoundary(*state_, watermark));
  }

  if (!watermark.empty()) {
    base::Result<std::string> window_start = PreviousLocalSyncTimestamp(watermark);
    if (!window_start.ok()) {
      return base::Wrapf(window_start.status(), "computing push boundary window before {}", watermark);
    }
    base::Result<std::vector<db::Session>> edge =
        db::ListSessionsModifiedBetween(*local_, ctx, *window_start, watermark, projects_, exclude_projects_);
    if (!edge.ok()) return base::Status::Wrap(edge.status(), "listing push boundary sessions");
    for (db::Session& s : *edge) {
      if (candidates.count(s.id) > 0 || LocalSessionSyncMarker(s) != watermark) continue;
      if (boundary.boundary_known) {
        auto it = boundary.boundary.find(s.id);
        if (it != boundary.boundary.end() && it->second == RecordedFingerprint(s)) continue;
      }
      std::string id = s.id;
      candidates.emplace(std::move(id), std::move(s));
    }
  }
  if (!boundary.prior.empty() && !rekey) {
    for (auto it = candidates.begin(); it != candidates.end();) {
      auto fp = boundary.prior.find(it->first);
      if (fp != boundary.prior.end() && fp->second == RecordedFingerprint(it->second)) {
        it = candidates.erase(it);
      } else {
        ++it;
      }
    }
  }

  // std::map keeps the ids in byte order.
  std::vector<const db::Session*> order;
  order.reserve(candidates.size());
  for (const auto& [id, s] : candidates) order.push_back(&s);

  std::vector<const db::Session*> pushed;
  const int64_t redacted_before = RedactedSoFar();
  TW_RETURN_IF_ERROR(PushRuns(ctx, order, full, &result, &pushed));

  if (const int64_t redacted = RedactedSoFar() - redacted_before; redacted > 0) {
    base::Logf("pgsync: replaced {} secret(s) in pushed text with <REDACTED>", redacted);
  }
  if (Filtered()) {
    TW_RETURN_IF_ERROR(WriteBoundaryState(watermark.empty() ? cutoff : watermark, pushed, &boundary.prior));
  } else if (result.errors == 0) {
    TW_RETURN_IF_ERROR(FinalizePushState(cutoff, pushed, nullptr));
    if (base::Status st = state_->SetSyncState(kResponseKeysKey, "1"); !st.ok()) {
      return base::Wrapf(st, "writing {}", kResponseKeysKey);
    }
  } else {
    TW_RETURN_IF_ERROR(FinalizePushState(watermark, pushed, &boundary.prior));
  }
  result.duration = std::chrono::steady_clock::now() - started;
  return result;
}

base::Result<SyncStatus> Sync::Status(const base::Context& ctx) {
  SyncStatus out;
  out.machine = machine_;
  base::Result<std::string> stored = state_->GetSyncState(kLastPushAtKey);
  if (stored.ok()) {
    out.last_push_at = *stored;
  } else {
    base::Logf("warning: reading last_push_at: {}", stored.status().message());
  }
  base::Result<Rows> sessions = pg_->Query(ctx, "SELECT COUNT(*) FROM sessions");
  if (!sessions.ok()) {
    if (IsUndefinedTable(sessions.status())) return out;
    return base::Status::Wrap(sessions.status(), "counting pg sessions");
  }
  out.pg_sessions = sessions->Int(0, 0);
  base::Result<Rows> messages = pg_->Query(ctx, "SELECT COUNT(*) FROM messages");
  if (!messages.ok()) {
    if (IsUndefinedTable(messages.status())) return out;
    return base::Status::Wrap(messages.status(), "counting pg messages");
  }
  out.pg_messages = messages->Int(0, 0);
  return out;
}

}  // namespace tarnwick::postgres
