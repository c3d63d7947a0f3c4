/*
 * Keeps reply bodies by key, all made at one index version, at_: Find answers only for that
 * version, and Store moves to another by dropping everything held.
 */
#include "internal/server/list_cache.h"

namespace tarnwick::server {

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
  // Made from an index that has changed since: of no use to anyone.
  if (!now || *now != version) return;
  if (version != at_) {
    entries_.clear();
    at_ = version;
  }
  // No order of use is kept, so a full map is emptied whole, which holds it within kMaxEntries.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[key] = std::make_shared<const std::string>(std::move(body));
}

}  // namespace tarnwick::server
