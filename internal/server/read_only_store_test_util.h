// A read-only view of an index for tests of the server's read-only mode: it
// reads through the wrapped store (its local index too) and, like the shared
// team view's store, is read-only, so that every write is refused with
// db::kErrReadOnly and no task history is kept. Like that store it answers
// the reports it does not compute (investigation ratio, shell patterns,
// token economics, file hotspots, the three governance reports) with empty
// records, and the usage reports with db::kErrReadOnly. As thread-safe as
// the wrapped store.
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

 private:
  bool fts_;
};

}  // namespace read_only_detail

using read_only_detail::ReadOnlyStore;

}  // namespace tarnwick::server::testing

#endif  // TARNWICK_INTERNAL_SERVER_READ_ONLY_STORE_TEST_UTIL_H_
