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
  // `fts` false: the view also lacks full-text search.
  explicit ReadOnlyStore(db::Store* inner, bool fts = true) : ForwardingStore(inner), fts_(fts) {}

  bool ReadOnly() const override { return true; }
  bool HasFTS() override { return fts_ && inner_->HasFTS(); }

  base::Result<InvestigationRatioResponse> GetAnalyticsInvestigationRatio(const base::Context&,
                                                                          const AnalyticsFilter&) override {
    return InvestigationRatioResponse{};
  }
  base::Result<BashPatternsResponse> GetAnalyticsBashPatterns(const base::Context&,
                                                              const AnalyticsFilter&) override {
    return BashPatternsResponse{};
  }
  base::Result<TokenEconomicsResponse> GetAnalyticsTokenEconomics(const base::Context&,
                                                                  const AnalyticsFilter&) override {
    return TokenEconomicsResponse{};
  }
  base::Result<FileHotspotsResponse> GetAnalyticsFileHotspots(const base::Context&,
                                                              const AnalyticsFilter&) override {
    return FileHotspotsResponse{};
  }
  base::Result<GovernanceResponse> GetAnalyticsGovernance(const base::Context&,
                                                          const GovernanceFilter&) override {
    return GovernanceResponse{};
  }
  base::Result<SecurityGovernanceResponse> GetAnalyticsSecurityGovernance(const base::Context&,
                                                                          const AnalyticsFilter&) override {
    return SecurityGovernanceResponse{};
  }
  base::Result<TrustGovernanceResponse> GetAnalyticsTrustGovernance(const base::Context&,
                                                                    const AnalyticsFilter&) override {
    return TrustGovernanceResponse{};
  }
  base::Result<DailyUsageResult> GetDailyUsage(const base::Context&, const UsageFilter&) override {
    return db::kErrReadOnly;
  }
  base::Result<std::vector<TopSessionEntry>> GetTopSessionsByCost(const base::Context&, const UsageFilter&,
                                                                  int64_t) override {
    return db::kErrReadOnly;
  }
  base::Result<UsageSessionCounts> GetUsageSessionCounts(const base::Context&, const UsageFilter&) override {
    return db::kErrReadOnly;
  }

 private:
  bool fts_;
};

}  // namespace read_only_detail

using read_only_detail::ReadOnlyStore;

}  // namespace tarnwick::server::testing

#endif  // TARNWICK_INTERNAL_SERVER_READ_ONLY_STORE_TEST_UTIL_H_
