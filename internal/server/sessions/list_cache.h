// The replies of the session list's first pages, kept until the index
// changes.
//
// The session browser asks for the first page of its list on every visit,
// after every sync event and with every filter it shows; each answer counts
// and sorts every listed session and counts the tool calls of a page. A
// first page (no cursor) depends on nothing but the filter and the index's
// content, so its reply bytes are kept per filter and served again while
// the index version the server was given (Options::index_version) stays the
// same; any committed change, from this process or another, makes a new
// version and empties the cache. Pages after a cursor and servers without a
// version (the read-only PostgreSQL server) are always answered afresh.
//
// Thread-safe.
#ifndef TARNWICK_INTERNAL_SERVER_SESSIONS_LIST_CACHE_H_
#define TARNWICK_INTERNAL_SERVER_SESSIONS_LIST_CACHE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/base/status.h"
#include "internal/db/store_types.h"

namespace tarnwick::server {

// The key of a first page's reply: every field of the filter but the cursor,
// each string prefixed by its length, so that no two filters share a key.
std::string ListCacheKey(const db::SessionFilter& f);

class ListCache {
 public:
  using VersionFunc = std::function<base::Result<uint64_t>()>;
  // `version` answers a number that never goes down and changes with every
  // change of the index. Without a version function nothing is ever kept.
  explicit ListCache(VersionFunc version) : version_(std::move(version)) {}

  // The index version now, or nullopt when it cannot be told (then nothing
  // is served from or stored in the cache).
  std::optional<uint64_t> Version();
  // The reply kept for `key` at `version`, or null.
  std::shared_ptr<const std::string> Find(const std::string& key, uint64_t version);
  // Keeps `body` for `key`, made from the index at `version` (read before
  // the index was queried); dropped when the index has moved on since.
  void Store(const std::string& key, uint64_t version, std::string body);
  // How many replies came from the cache.
  uint64_t hits() const { return hits_.load(); }

 private:
  // At most this many filters are kept; beyond them the cache starts over.
  static constexpr size_t kMaxEntries = 64;

  VersionFunc version_;
  std::atomic<uint64_t> hits_{0};
  std::mutex mu_;
  uint64_t at_ = 0;  // guarded by mu_: the version the entries belong to
  std::unordered_map<std::string, std::shared_ptr<const std::string>> entries_;  // guarded by mu_
};

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_SESSIONS_LIST_CACHE_H_
