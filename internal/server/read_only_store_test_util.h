// A read-only view of an index for tests of the server's read-only mode: it
// reads through the wrapped store and refuses every write with
// db::kErrReadOnly, as the shared team view's store does. Like that store it
// answers the reports it does not compute (investigation ratio, shell
// patterns, token economics, file hotspots, the three governance reports)
// with empty records, and the usage reports with db::kErrReadOnly. As
// thread-safe as the wrapped store.
#ifndef TARNWICK_INTERNAL_SERVER_READ_ONLY_STORE_TEST_UTIL_H_
#define TARNWICK_INTERNAL_SERVER_READ_ONLY_STORE_TEST_UTIL_H_

#include "internal/db/store.h"
#include "internal/testutil/forwarding_store.h"

namespace tarnwick::server::testing {
namespace read_only_detail {

using namespace ::tarnwick::db;  // the store's own record names

class ReadOnlyStore final : public testutil::ForwardingStore {
 public:
  // `fts` false: the view also lacks full-text search. The reports the
  // shared schema does not serve answer as the PostgreSQL store answers
  // them; the others are the wrapped store's.
  explicit ReadOnlyStore(db::Store* inner, bool fts = true) : ForwardingStore(inner), fts_(fts) {
    reports::ForEachReport([this](const auto& report) {
      if (report.remote != nullptr) return;
      SetReportHook(report, [&report](const base::Context&, const auto&...) { return report.not_served(); });
    });
  }

  bool ReadOnly() const override { return true; }
  bool HasFTS() override { return fts_ && inner_->HasFTS(); }
  base::Status UpsertSession(const Session&) override { return db::kErrReadOnly; }
  base::Status RenameSession(std::string_view, const std::optional<std::string>&) override {
    return db::kErrReadOnly;
  }
  base::Status ReplaceSessionMessages(std::string_view, const std::vector<Message>&) override {
    return db::kErrReadOnly;
  }
  base::Status WriteSessionWithMessages(const Session&, const std::vector<Message>&) override {
    return db::kErrReadOnly;
  }
  base::Status SoftDeleteSession(std::string_view) override { return db::kErrReadOnly; }
  base::Result<int64_t> RestoreSession(std::string_view) override { return db::kErrReadOnly; }
  base::Result<int64_t> DeleteSessionIfTrashed(std::string_view) override { return db::kErrReadOnly; }
  base::Result<int64_t> EmptyTrash() override { return db::kErrReadOnly; }
  base::Result<bool> StarSession(std::string_view) override { return db::kErrReadOnly; }
  base::Status UnstarSession(std::string_view) override { return db::kErrReadOnly; }
  base::Status BulkStarSessions(const std::vector<std::string>&) override { return db::kErrReadOnly; }
  base::Result<int64_t> PinMessage(std::string_view, int64_t, const std::optional<std::string>&) override {
    return db::kErrReadOnly;
  }
  base::Status UnpinMessage(std::string_view, int64_t) override { return db::kErrReadOnly; }
  base::Result<int64_t> InsertInsight(const Insight&) override { return db::kErrReadOnly; }
  base::Status DeleteInsight(int64_t) override { return db::kErrReadOnly; }
  // The shared view keeps no task history.
  base::Result<std::vector<TaskListItem>> ListTasks(const base::Context&, const TaskFilter&) override {
    return std::vector<TaskListItem>{};
  }
  base::Result<std::optional<Task>> GetTask(const base::Context&, int64_t) override {
    return std::optional<Task>();
  }
  base::Result<int64_t> InsertTask(const Task&) override { return db::kErrReadOnly; }
  base::Status PatchTask(int64_t, const TaskPatch&) override { return db::kErrReadOnly; }
  base::Result<int64_t> UpsertTaskByDedupeKey(const Task&, const TaskPatch&) override {
    return db::kErrReadOnly;
  }
  base::Status DeleteTask(int64_t) override { return db::kErrReadOnly; }
  base::Status CopyTasksFrom(const std::string&) override { return db::kErrReadOnly; }
  base::Status BackfillInsightTasks() override { return db::kErrReadOnly; }

 private:
  bool fts_;
};

}  // namespace read_only_detail

using read_only_detail::ReadOnlyStore;

}  // namespace tarnwick::server::testing

#endif  // TARNWICK_INTERNAL_SERVER_READ_ONLY_STORE_TEST_UTIL_H_
