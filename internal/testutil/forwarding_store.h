// A store for tests: every operation goes through to the wrapped store (its
// local index too), and a test (or a test store such as a read-only view)
// overrides the few it needs to watch, slow down or refuse; reports it
// answers with report hooks (reports/report_table.h). As thread-safe as the
// wrapped store.
#ifndef TARNWICK_INTERNAL_TESTUTIL_FORWARDING_STORE_H_
#define TARNWICK_INTERNAL_TESTUTIL_FORWARDING_STORE_H_

#include <utility>

#include "internal/db/store.h"
#include "internal/reports/report_table.h"

namespace tarnwick::testutil {
namespace forwarding_detail {

using namespace ::tarnwick::db;  // the store's own record names

// The store methods hand their arguments unchanged to inner_ and return what comes back, errors
// included, so overriding one of them leaves the others as they were. An override is seen only by
// callers that go through this object: virtual calls the wrapped store makes on itself dispatch on
// its own type and pass the override by.
class ForwardingStore : public db::Store, public reports::ReportHooks {
 public:
  // Keeps the bare pointer without owning it: `inner` must not be null and must outlive this
  // object.
  explicit ForwardingStore(db::Store* inner) : inner_(inner) {}

  bool ReadOnly() const override { return inner_->ReadOnly(); }
  // inner_ points to a non-const store even inside a const method, so std::as_const is what picks
  // the const overload; a plain inner_->Local() would run the wrapped store's non-const one.
  const db::DB* Local() const override { return std::as_const(*inner_).Local(); }
  // A subclass that hides the local index has to override both overloads, as each forwards by
  // itself.
  db::DB* Local() override { return inner_->Local(); }
  bool HasFTS() override { return inner_->HasFTS(); }
  // The key is not kept here. EncodeCursor and DecodeCursor go to the same wrapped store, so
  // cursors made through the wrapper and directly on that store are interchangeable.
  void SetCursorSecret(std::string_view key) override { inner_->SetCursorSecret(key); }
  std::string EncodeCursor(std::string_view activity, std::string_view id, int64_t total) override {
    return inner_->EncodeCursor(activity, id, total);
  }
  base::Result<SessionCursor> DecodeCursor(std::string_view cursor) override {
    return inner_->DecodeCursor(cursor);
  }
  base::Result<SessionPage> ListSessions(const base::Context& ctx, const SessionFilter& filter) override {
    return inner_->ListSessions(ctx, filter);
  }
  base::Result<std::optional<Session>> GetSession(const base::Context& ctx, std::string_view id) override {
    return inner_->GetSession(ctx, id);
  }
  base::Result<std::optional<Session>> GetSessionFull(const base::Context& ctx,
                                                      std::string_view id) override {
    return inner_->GetSessionFull(ctx, id);
  }
  base::Result<std::vector<Session>> GetChildSessions(const base::Context& ctx,
                                                      std::string_view parent_id) override {
    return inner_->GetChildSessions(ctx, parent_id);
  }
  // Returns a bare version and takes no context, so unlike the queries around it an override has
  // no Result in which to report an error.
  SessionVersion GetSessionVersion(std::string_view id) override { return inner_->GetSessionVersion(id); }
  // The two flags are neighbouring bools here and in the three methods below; swapping them would
  // still compile, so keep their order when overriding.
  base::Result<std::vector<ProjectInfo>> GetProjects(const base::Context& ctx, bool exclude_one_shot,
                                                     bool exclude_automated) override {
    return inner_->GetProjects(ctx, exclude_one_shot, exclude_automated);
  }
  base::Result<std::vector<AgentInfo>> GetAgents(const base::Context& ctx, bool exclude_one_shot,
                                                 bool exclude_automated) override {
    return inner_->GetAgents(ctx, exclude_one_shot, exclude_automated);
  }
  base::Result<std::vector<std::string>> GetMachines(const base::Context& ctx, bool exclude_one_shot,
                                                     bool exclude_automated) override {
    return inner_->GetMachines(ctx, exclude_one_shot, exclude_automated);
  }
  base::Result<Stats> GetStats(const base::Context& ctx, bool exclude_one_shot,
                               bool exclude_automated) override {
    return inner_->GetStats(ctx, exclude_one_shot, exclude_automated);
  }
  base::Result<std::vector<Message>> GetMessages(const base::Context& ctx, std::string_view session_id,
                                                 int64_t from, int64_t limit, bool ascending) override {
    return inner_->GetMessages(ctx, session_id, from, limit, ascending);
  }
  base::Result<std::vector<Message>> GetAllMessages(const base::Context& ctx,
                                                    std::string_view session_id) override {
    return inner_->GetAllMessages(ctx, session_id);
  }
  base::Result<std::vector<SessionToolCall>> GetSessionToolCalls(const base::Context& ctx,
                                                                 std::string_view session_id) override {
    return inner_->GetSessionToolCalls(ctx, session_id);
  }
  base::Result<SearchPage> Search(const base::Context& ctx, const SearchFilter& filter) override {
    return inner_->Search(ctx, filter);
  }
  base::Result<std::vector<int64_t>> SearchSession(const base::Context& ctx, std::string_view session_id,
                                                   std::string_view query) override {
    return inner_->SearchSession(ctx, session_id, query);
  }
  base::Result<ContentSearchPage> SearchContent(const base::Context& ctx,
                                                const ContentSearchFilter& filter) override {
    return inner_->SearchContent(ctx, filter);
  }
  // Reports go through the report table to the wrapped store, but for those
  // a test answers itself with SetReportHook.
  db::Store* ReportTarget() override { return inner_; }

 protected:
  // Protected so that an override can do its own work and then call the wrapped store. The pointer
  // is fixed for the object's life, so the methods read it without a lock.
  db::Store* const inner_;
};

// A store whose full-text search fails with the given error.
class FailingSearchStore final : public ForwardingStore {
 public:
  // `error` should be a failed status, since Search has no page to give along with it.
  FailingSearchStore(db::Store* inner, base::Status error)
      : ForwardingStore(inner), error_(std::move(error)) {}
  // The member is copied into a new Result on every call, so repeated searches fail alike.
  // SearchSession, SearchContent and HasFTS are not overridden and still answer from the wrapped
  // store.
  base::Result<SearchPage> Search(const base::Context&, const SearchFilter&) override { return error_; }

 private:
  base::Status error_;
};

}  // namespace forwarding_detail

using forwarding_detail::FailingSearchStore;
using forwarding_detail::ForwardingStore;

}  // namespace tarnwick::testutil

#endif  // TARNWICK_INTERNAL_TESTUTIL_FORWARDING_STORE_H_
