// The rows of usage that a sum counts: one per model response.
//
// A response recorded as several messages (streamed copies with growing
// output counts, one line per parallel tool call, a continued session that
// repeats its parent's lines) counts once, keyed as
// parser::ResponseUsageKey keys it (message id with request id, or message id
// alone; a row without a message id counts on its own), by its copy with the
// most output tokens, the earlier one in the caller's order on a tie
// (parser::PreferUsage). This is the rule of the session totals, so every
// usage figure agrees with them.
//
// Keys are held as 128-bit hashes of the pair, not as text.
#ifndef TARNWICK_INTERNAL_DB_ANALYTICS_USAGE_KEYS_H_
#define TARNWICK_INTERNAL_DB_ANALYTICS_USAGE_KEYS_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/analytics/sort_in_parts.h"
#include "internal/parser/response_usage.h"

namespace tarnwick::db {

struct ResponseKey {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool operator==(const ResponseKey&) const = default;
};

// Two independent 64-bit FNV-1a hashes over "message id \x1f request id"
// (different bases, the second over the bytes in reverse), so that two
// distinct pairs share a key with odds near 2^-128.
inline ResponseKey HashResponseKey(std::string_view message_id, std::string_view request_id) {
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t a = 0xcbf29ce484222325ULL;
  uint64_t b = 0x84222325cbf29ce4ULL;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) a = (a ^ c) * kPrime;
  };
  mix(message_id);
  a = (a ^ 0x1f) * kPrime;
  mix(request_id);
  for (size_t i = request_id.size(); i-- > 0;) b = (b ^ static_cast<unsigned char>(request_id[i])) * kPrime;
  b = (b ^ 0x1f) * kPrime;
  for (size_t i = message_id.size(); i-- > 0;) b = (b ^ static_cast<unsigned char>(message_id[i])) * kPrime;
  b ^= message_id.size() * 0x9e3779b97f4a7c15ULL;
  return {a, b};
}

// The key of the response a row came from; nullopt when the row has no
// message id (it counts alone). Mirrors parser::ResponseUsageKey.
inline std::optional<ResponseKey> ResponseKeyOf(std::string_view message_id, std::string_view request_id) {
  if (message_id.empty()) return std::nullopt;
  return HashResponseKey(message_id, request_id);
}

struct ResponseKeyHash {
  size_t operator()(const ResponseKey& k) const {
    return static_cast<size_t>(k.hi ^ (k.lo * 0x9e3779b97f4a7c15ULL));
  }
};

// Collects rows in the caller's order and keeps, of each response, the row
// to count. Row is any value the caller sums later. The rows are kept in
// offer order with their keys beside them; the copies of a response are
// found by sorting the keys once, when the rows are first read, which costs
// a fraction of a hash table's node per row and cache miss per lookup.
template <typename Row>
class CountedResponses {
 public:
  // Room for `rows` offers, so that the keys are not copied as they grow.
  void Reserve(size_t rows) {
    keys_.reserve(rows);
    blocks_.reserve((rows + kBlock - 1) / kBlock);
  }
  // Offers one row with its response ids and output tokens.
  void Add(std::string_view message_id, std::string_view request_id, int64_t output, Row row) {
    AddKeyed(ResponseKeyOf(message_id, request_id), output, std::move(row));
  }
  // The same with the key already made (ResponseKeyOf of the ids).
  void AddKeyed(const std::optional<ResponseKey>& key, int64_t output, Row row) {
    if (key) keys_.push_back({*key, size_});
    if (size_ % kBlock == 0) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    blocks_.back().push_back({std::move(row), output, true});
    ++size_;
    resolved_ = false;
  }

  // Finds each response's counted copy: of its copies, in the order they
  // were offered, the first counts until a later one is preferred over it.
  // The keys are sorted in up to `threads` parts side by side; ForEach
  // resolves on its own thread where no call did since the last offer.
  void Resolve(int threads) {
    if (resolved_) return;
    resolved_ = true;
    // (key, slot) pairs are distinct: a total order, one result however split.
    SortInParts(keys_, threads, kSplitSortKeys, [](const Keyed& a, const Keyed& b) {
      if (a.key.hi != b.key.hi) return a.key.hi < b.key.hi;
      if (a.key.lo != b.key.lo) return a.key.lo < b.key.lo;
      return a.slot < b.slot;
    });
    for (size_t group = 0; group < keys_.size();) {
      Slot* counted = &At(keys_[group].slot);
      size_t next = group + 1;
      for (; next < keys_.size() && keys_[next].key == keys_[group].key; ++next) {
        Slot& copy = At(keys_[next].slot);
        if (parser::PreferUsage(copy.output, counted->output)) {
          counted->live = false;
          counted = &copy;
        } else {
          copy.live = false;
        }
      }
      group = next;
    }
  }

  // Calls fn(row) for each counted row, in the order the counted copies
  // were offered.
  template <typename Fn>
  void ForEach(Fn&& fn) {
    Resolve(1);
    for (const std::vector<Slot>& block : blocks_) {
      for (const Slot& s : block) {
        if (s.live) fn(s.row);
      }
    }
  }

 private:
  struct Slot {
    Row row;
    int64_t output = 0;
    bool live = false;
  };
  struct Keyed {
    ResponseKey key;
    size_t slot = 0;
  };

  // Keys below which the sort is not split.
  static constexpr size_t kSplitSortKeys = size_t{1} << 16;

  Slot& At(size_t i) { return blocks_[i / kBlock][i % kBlock]; }

  // Rows are stored in blocks that never move, so that a million rows are
  // written once rather than copied at every doubling of one array.
  static constexpr size_t kBlock = 4096;
  std::vector<std::vector<Slot>> blocks_;
  size_t size_ = 0;
  std::vector<Keyed> keys_;
  bool resolved_ = true;
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_ANALYTICS_USAGE_KEYS_H_
