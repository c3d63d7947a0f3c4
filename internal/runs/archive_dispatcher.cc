/*
 * Moves pending run archives from the store to the transcript archiver in batches. Run loops over
 * DispatchPending, which holds the permit while it lists rows and passes them one by one to
 * Deliver. Deliver decodes and checks the payload, calls the archiver and then stores one outcome:
 * completed, retry or failed. Telemetry is sent only once that outcome is stored, so a failed
 * store write shows up in the batch error instead. Quiesce takes the same permit, which is how it
 * keeps batches out.
 */
#include "internal/runs/archive_dispatcher.h"

#include <fmt/core.h>

#include <utility>

#include "internal/agent/transcript.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
#include "internal/db/db.h"
#include "internal/db/runs.h"
#include "internal/parser/json/json_decode.h"
#include "internal/parser/json/json_fields.h"
#include "internal/telemetry/telemetry.h"

namespace tarnwick::runs {

namespace {

// Forwards each call unchanged to a ledger built on `db`; the constructor dereferences the
// pointer, so it must not be null.
class DBArchiveStore final : public ArchiveStore {
 public:
  explicit DBArchiveStore(db::DB* db) : ledger_(*db) {}
  base::Result<std::vector<db::RunArchive>> ListPendingRunArchives(int64_t limit) override {
    return ledger_.ListPendingRunArchives(limit);
  }
  base::Status MarkRunArchiveCompleted(std::string_view run_id) override {
    return ledger_.MarkRunArchiveCompleted(run_id);
  }
  base::Status MarkRunArchiveFailed(std::string_view run_id, std::string_view message) override {
    return ledger_.MarkRunArchiveFailed(run_id, message);
  }
  base::Status RecordRunArchiveFailure(std::string_view run_id, std::string_view message,
                                       timeutil::Time next_attempt) override {
    return ledger_.RecordRunArchiveFailure(run_id, message, next_attempt);
  }

 private:
  db::RunLedger ledger_;
};

// The payload as stored; keys it does not know are ignored, a value of the
// wrong kind is an error.
base::Status DecodeArchivePayload(std::string_view json, ArchiveRequest* out) {
  parser::JsonDoc doc;
  if (!doc.Parse(json)) return base::Status::Error("invalid JSON");
  const parser::JsonValue root = doc.Root();
  // A payload of JSON null decodes to an untouched request; Deliver then fills in the run id, and
  // validation refuses it for its missing session_id.
  if (root.IsNull()) return base::Status::OK();
  if (!root.IsObject()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type runs.ArchiveRequest",
                        parser::JsonKindName(root));
  }
  // Only the first type mismatch is kept, and decoding goes on after it, so `out` may be partly
  // filled when an error is returned. Deliver does not use the request in that case.
  base::Status first;
  auto type_error = [&](parser::JsonValue v, std::string_view field, std::string_view type) {
    if (first.ok()) {
      first = base::Errorf("json: cannot unmarshal {} into Go struct field ArchiveRequest.{} of type {}",
                           parser::JsonKindName(v), field, type);
    }
  };
  struct TextField {
    std::string_view key;
    std::string* field;
  };
  const TextField texts[] = {
      {"run_id", &out->run_id},
      {"session_id", &out->session_id},
      {"title", &out->title},
      {"user_text", &out->user_text},
      {"assistant_text", &out->assistant_text},
      {"user_message_id", &out->user_message_id},
      {"assistant_message_id", &out->assistant_message_id},
      {"model", &out->model},
  };
  for (parser::JsonValue m : root.Children()) {
    const std::string_view k = m.Key();
    bool known = false;
    for (const TextField& t : texts) {
      if (!parser::KeyNamesField(k, t.key)) continue;
      known = true;
      // A null leaves the field as it was, and a repeated key overwrites it: "title":"a" followed
      // by "title":null keeps "a", followed by "title":"b" gives "b".
      if (m.IsString()) {
        *t.field = std::string(m.Str());
      } else if (!m.IsNull()) {
        type_error(m, t.key, "string");
      }
    }
    if (known) continue;
    if (parser::KeyNamesField(k, "suggested_actions")) {
      if (m.IsNull()) {
        out->suggested_actions.clear();
      } else if (!m.IsArray()) {
        type_error(m, "suggested_actions", "[]string");
      } else {
        // Cleared first so that a repeated key replaces the earlier list instead of adding to it.
        out->suggested_actions.clear();
        for (parser::JsonValue item : m.Children()) {
          if (!item.IsString() && !item.IsNull()) type_error(item, "suggested_actions", "string");
          // A null item becomes an empty string, which keeps the positions: ["a",null,"b"] gives
          // three entries.
          out->suggested_actions.emplace_back(item.IsString() ? item.Str() : std::string_view());
        }
      }
    } else if (parser::KeyNamesField(k, "trajectory")) {
      out->trajectory = std::string(m.Raw());
    } else if (parser::KeyNamesField(k, "generated_ui")) {
      out->generated_ui = std::string(m.Raw());
    }
  }
  return first;
}

// Runs after Deliver has copied the row's run id into the request, so the first check is about the
// row, not the payload. The first failure wins, and its text becomes the row's last error. An
// empty trajectory means the key was absent and passes.
base::Status ValidateArchiveRequest(const ArchiveRequest& r) {
  if (r.run_id.empty()) return base::Status::Error("archive payload: run_id required");
  if (r.session_id.empty()) return base::Status::Error("archive payload: session_id required");
  if (r.user_text.empty()) return base::Status::Error("archive payload: user_text required");
  if (!r.trajectory.empty() && !base::IsValidJson(r.trajectory)) {
    return base::Status::Error("archive payload: trajectory is not valid JSON");
  }
  return base::Status::OK();
}

}  // namespace

base::Status JoinErrors(const std::vector<base::Status>& errs) {
  if (errs.empty()) return base::Status::OK();
  if (errs.size() == 1) return errs[0];
  std::string text;
  for (const base::Status& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return base::Status::WrapWithText(errs[0], std::move(text));
}

std::unique_ptr<ArchiveStore> NewDBArchiveStore(db::DB* db) { return std::make_unique<DBArchiveStore>(db); }

// The loop stops doubling once the cap is reached, so a huge attempt number cannot overflow.
// Attempt 9 gives 256 s; attempt 10 reaches 512 s and is cut to 300 s.
std::chrono::milliseconds ArchiveRetryDelay(int64_t attempt) {
  constexpr std::chrono::milliseconds kFirst{1000};
  constexpr std::chrono::milliseconds kMax{300000};
  if (attempt < 1) attempt = 1;
  std::chrono::milliseconds d = kFirst;
  for (int64_t i = 1; i < attempt && d < kMax; ++i) d *= 2;
  return d < kMax ? d : kMax;
}

base::Status WaitForArchiveRetry(const base::Context& ctx, std::chrono::milliseconds d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return base::Status::OK();
}

bool ArchiveDispatcher::Permit::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // A free permit is taken without looking at `ctx`, so even an ended context gets it;
  // DispatchPending checks the context again before each row.
  if (free_) {
    free_ = false;
    return true;
  }
  // The callback locks mu_ before it notifies. Otherwise the context could end between the
  // waiter's check of the predicate and its going to sleep, and the wake-up would be lost.
  const uint64_t cb = ctx.AddCallback([this] {
    std::lock_guard wake(mu_);
    cv_.notify_all();
  });
  cv_.wait(lock, [&] { return free_ || ctx.Done(); });
  // If the permit came free and the context ended together, the permit wins and the caller must
  // release it.
  const bool got = free_;
  if (got) free_ = false;
  // The callback needs mu_, so the lock is dropped before the callback is removed; a callback
  // already under way can then finish.
  lock.unlock();
  ctx.RemoveCallback(cb);
  return got;
}

void ArchiveDispatcher::Permit::Release() {
  std::lock_guard lock(mu_);
  free_ = true;
  cv_.notify_all();
}

ArchiveDispatcher::ArchiveDispatcher(ArchiveStore* store, TurnArchiver archiver,
                                     ArchiveDispatcherOptions options)
    : store_(store), archive_(std::move(archiver)), opts_(std::move(options)) {}

void ArchiveDispatcher::SetRecorder(telemetry::Recorder* recorder) {
  if (recorder != nullptr) recorder_ = recorder;
}

// Checked at the start of Run, DispatchPending and Quiesce, since calling an empty std::function
// would throw. The log sink is not checked because null selects the default logger.
base::Status ArchiveDispatcher::Validate() const {
  if (store_ == nullptr) return base::Status::Error("run archive dispatcher: store required");
  if (permit_ == nullptr) return base::Status::Error("run archive dispatcher: dispatch permit required");
  if (!archive_) return base::Status::Error("run archive dispatcher: archiver required");
  if (opts_.batch_size <= 0)
    return base::Status::Error("run archive dispatcher: positive batch size required");
  if (!opts_.retry_delay || !opts_.now || !opts_.wait) {
    return base::Status::Error("run archive dispatcher: retry policy required");
  }
  return base::Status::OK();
}

void ArchiveDispatcher::Log(const std::string& line) const {
  if (opts_.log) {
    opts_.log(line);
  } else {
    base::LogLine(line);
  }
}

base::Status ArchiveDispatcher::Run(const base::Context& ctx) {
  TW_RETURN_IF_ERROR(Validate());
  for (;;) {
    BatchResult batch = DispatchPending(ctx);
    // Tested before the batch error is logged, so that an ordinary shutdown leaves no error line.
    if (ctx.Done()) return ctx.Err();
    if (!batch.error.ok()) Log("run archive dispatcher: " + batch.error.message());
    // A full batch suggests that more rows are due. An error waits even after a full batch;
    // otherwise rows whose outcome could not be stored would be tried again in a tight loop.
    if (!batch.error.ok() || batch.handled != opts_.batch_size) {
      TW_RETURN_IF_ERROR(opts_.wait(ctx, opts_.poll_interval));
    }
  }
}

ArchiveDispatcher::BatchResult ArchiveDispatcher::DispatchPending(const base::Context& ctx) {
  if (base::Status st = Validate(); !st.ok()) return {0, st};
  if (!permit_->Acquire(ctx)) return {0, ctx.Err()};
  // Gives the permit back on every way out of the function, after the last store write of the
  // batch.
  struct Release {
    Permit* p;
    ~Release() { p->Release(); }
  } release{permit_.get()};

  base::Result<std::vector<db::RunArchive>> rows = store_->ListPendingRunArchives(opts_.batch_size);
  if (!rows.ok()) return {0, base::Status::Wrap(rows.status(), "listing pending archives")};
  std::vector<base::Status> errs;
  int64_t handled = 0;
  for (const db::RunArchive& row : *rows) {
    // The context is checked between rows only: a delivery under way still gets its outcome
    // stored, and the rows after it stay untouched for a later batch.
    if (ctx.Done()) {
      errs.push_back(ctx.Err());
      return {handled, JoinErrors(errs)};
    }
    // One row's error does not stop the batch, and the row still counts as handled.
    if (base::Status st = Deliver(ctx, row); !st.ok()) errs.push_back(st);
    ++handled;
  }
  return {static_cast<int64_t>(rows->size()), JoinErrors(errs)};
}

// OK means that an outcome was stored, be it a retry or the dead letter; an error means that the
// store write failed.
base::Status ArchiveDispatcher::Deliver(const base::Context& ctx, const db::RunArchive& row) {
  ArchiveRequest req;
  base::Status bad = DecodeArchivePayload(row.payload_json, &req);
  if (!bad.ok()) {
    bad = base::Status::Wrap(bad, "decoding archive payload");
  } else {
    // The row's id replaces whatever run_id the payload carries, so the archiver and the store
    // speak of the same run.
    req.run_id = row.run_id;
    bad = ValidateArchiveRequest(req);
  }
  base::Status refusal;
  if (bad.ok()) {
    base::Status st = archive_(ctx, req, row.created_at);
    if (st.ok()) {
      // Marked only after the archiver has succeeded; the other order could lose a turn. If the
      // mark fails, the turn is delivered again.
      if (base::Status mark = store_->MarkRunArchiveCompleted(row.run_id); !mark.ok()) {
        return base::Wrapf(mark, "marking archive completed for run {}", row.run_id);
      }
      Finished(row, "completed", {});
      return base::Status::OK();
    }
    // A refusal that no retry can mend, or the last of the attempts a
    // payload gets, ends in the dead letter with the archiver's message.
    if (!agent::IsPermanentAppendError(st) && row.attempts + 1 < kMaxArchiveAttempts) {
      // row.attempts does not yet count this delivery. With 18 stored, this is attempt 19, below
      // 20, and is retried; with 19 stored it is the last.
      const std::chrono::milliseconds delay = opts_.retry_delay(row.attempts + 1);
      const timeutil::Time next =
          opts_.now().Add(std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count());
      if (base::Status rec = store_->RecordRunArchiveFailure(row.run_id, st.message(), next); !rec.ok()) {
        return base::Wrapf(rec, "recording archive failure for run {}", row.run_id);
      }
      Finished(row, "retry_scheduled", delay);
      return base::Status::OK();
    }
    refusal = st;
  } else {
    refusal = bad;
  }
  // An unusable payload arrives here on its first delivery, without the archiver having been
  // called.
  if (base::Status dead = store_->MarkRunArchiveFailed(row.run_id, refusal.message()); !dead.ok()) {
    return base::Wrapf(dead, "dead-lettering archive for run {}", row.run_id);
  }
  Finished(row, "dead_letter", {});
  return base::Status::OK();
}

base::Result<std::function<void()>> ArchiveDispatcher::Quiesce(const base::Context& ctx) {
  TW_RETURN_IF_ERROR(Validate());
  if (!permit_->Acquire(ctx)) return ctx.Err();
  // Copies of the returned function share this flag, and the captured pointer keeps the permit
  // alive beyond the dispatcher. Dropping the function without calling it leaves the permit taken.
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>(
      [permit = permit_, once] { std::call_once(*once, [&] { permit->Release(); }); });
}

void ArchiveDispatcher::Finished(const db::RunArchive& row, std::string_view outcome,
                                 std::chrono::milliseconds delay) {
  if (recorder_ == nullptr) return;
  telemetry::Event e;
  e.name = "app_archive_delivery_finished";
  e.properties.emplace("outcome", std::string(outcome));
  e.properties.emplace("attempts", row.attempts + 1);
  if (outcome == "retry_scheduled" && delay.count() > 0)
    e.properties.emplace("delay_ms", int64_t{delay.count()});
  // An age is sent only if created_at parses and lies at least a millisecond back. Sub gives
  // nanoseconds: one hour becomes 3600000 ms.
  if (const timeutil::Time created = timeutil::ParseRFC3339(row.created_at); !created.IsZero()) {
    const int64_t age_ms = opts_.now().Sub(created) / 1000000;
    if (age_ms > 0) e.properties.emplace("age_ms", age_ms);
  }
  static_cast<void>(recorder_->Capture(e));
}

}  // namespace tarnwick::runs
