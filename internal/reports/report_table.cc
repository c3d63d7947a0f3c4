// The backend of a store, by its type: the table's two halves take the
// local index itself and the PostgreSQL store's pool.
#include "internal/reports/report_table.h"

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/postgres/store.h"

namespace tarnwick::reports {

ReportBackend BackendOf(db::Store& store) {
  if (auto* local = dynamic_cast<db::DB*>(&store)) return {.local = local};
  if (auto* remote = dynamic_cast<postgres::Store*>(&store)) return {.remote = &remote->DB()};
  return {};
}

base::Status NoReportBackend(std::string_view report) {
  return base::Status::Error(fmt::format("{}: the store serves no reports", report));
}

}  // namespace tarnwick::reports
