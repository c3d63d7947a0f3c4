#include "internal/server/sessions/list_cache.h"

#include <fmt/format.h>

namespace tarnwick::server {

std::string ListCacheKey(const db::SessionFilter& f) {
  std::string key = fmt::format("{}:{}:{}:{}:{:d}{:d}{:d}{:d}", f.limit, f.min_messages, f.max_messages,
                                f.min_user_messages, f.exclude_one_shot, f.exclude_automated,
                                f.include_children, f.include_archived);
  for (const std::string* s : {&f.project, &f.exclude_project, &f.machine, &f.agent, &f.date, &f.date_from,
                               &f.date_to, &f.active_since}) {
    fmt::format_to(std::back_inserter(key), ":{}:", s->size());
    key += *s;
  }
  return key;
}

std::optional<uint64_t> ListCache::Version() {
  if (!version_) return std::nullopt;
  base::Result<uint64_t> v = version_();
  if (!v.ok()) return std::nullopt;
  return *v;
}

std::shared_ptr<const std::string> ListCache::Find(const std::string& key, uint64_t version) {
  std::lock_guard<std::mutex> lock(mu_);
  if (version != at_) return nullptr;
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  hits_.fetch_add(1);
  return it->second;
}

void ListCache::Store(const std::string& key, uint64_t version, std::string body) {
  std::optional<uint64_t> now = Version();
  std::lock_guard<std::mutex> lock(mu_);
  if (!now) return;
  // The index has moved past what is kept: none of it may be served again.
  if (*now > at_) {
    entries_.clear();
    at_ = *now;
  }
  // Made from an index that has changed since, or before the entries'
  // version (the index moved on between Version() and the lock): of no use.
  if (*now != version || version < at_) return;
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[key] = std::make_shared<const std::string>(std::move(body));
}

}  // namespace tarnwick::server
