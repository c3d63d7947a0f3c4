// The identifiers of one model response (message id, request id) as a
// 128-bit hash, and the set of responses already counted in one call.
// A response recorded as several messages, in one session or in several,
// counts once: at its first row in the caller's order. A row missing either
// identifier is never merged with another.
#ifndef TARNWICK_INTERNAL_DB_USAGE_KEYS_H_
#define TARNWICK_INTERNAL_DB_USAGE_KEYS_H_

#include <cstdint>
#include <string_view>
#include <unordered_set>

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

struct ResponseKeyHash {
  size_t operator()(const ResponseKey& k) const {
    return static_cast<size_t>(k.hi ^ (k.lo * 0x9e3779b97f4a7c15ULL));
  }
};

class ResponseKeySet {
 public:
  // True when the row is to be counted: it lacks an identifier, or its pair
  // was not seen before (and is remembered now).
  bool FirstSight(std::string_view message_id, std::string_view request_id) {
    if (message_id.empty() || request_id.empty()) return true;
    return seen_.insert(HashResponseKey(message_id, request_id)).second;
  }

 private:
  std::unordered_set<ResponseKey, ResponseKeyHash> seen_;
};

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_USAGE_KEYS_H_
