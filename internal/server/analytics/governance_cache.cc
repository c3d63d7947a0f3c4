// The governance report cache key, and the context-end test the caches share.
#include "internal/server/analytics/governance_cache.h"

#include <condition_variable>
#include <optional>
#include <utility>

namespace tarnwick::server {

bool IsContextEnd(const base::Status& st) {
  return st.IsCancelled() || st.IsDeadlineExceeded();
}

std::string GovernanceCacheKey(const db::GovernanceFilter& f) {
  auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
  auto optional = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string(); };
  const std::string fields[] = {
      "v1",
      f.from,
      f.to,
      f.machine,
      f.project,
      f.agent,
      f.timezone,
      optional(f.day_of_week),
      optional(f.hour),
      std::to_string(f.min_user_messages),
      boolean(f.exclude_one_shot),
      boolean(f.exclude_automated),
      f.active_since,
      boolean(f.only_automated),
      f.termination,
      boolean(f.reveal),
  };
  std::string key;
  for (const std::string& field : fields) {
    if (!key.empty()) key.push_back('\0');
    key += field;
  }
  return key;
}

}  // namespace tarnwick::server
