// A sort of a large vector split across a few threads. The element order
// must be a strict total order (no two elements equal), so that the result
// is the one std::sort gives, however the work was split. Not thread-safe
// for one vector; the vector is borrowed for the call.
#ifndef TARNWICK_INTERNAL_DB_ANALYTICS_SORT_IN_PARTS_H_
#define TARNWICK_INTERNAL_DB_ANALYTICS_SORT_IN_PARTS_H_

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnwick::db {

// Sorts `v` by `less` in up to `threads` parts of at least `min_part`
// elements, sorted side by side and then merged on the calling thread; one
// part (a short vector, one thread) is a plain std::sort. A thread that
// cannot be started sorts its part on the caller's.
template <typename T, typename Less>
void SortInParts(std::vector<T>& v, int threads, size_t min_part, Less less) {
  const size_t most = min_part == 0 ? v.size() : v.size() / min_part;
  const size_t parts = std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), most);
  if (parts <= 1) {
    std::sort(v.begin(), v.end(), less);
    return;
  }
  std::vector<size_t> bounds(parts + 1);
  for (size_t p = 0; p <= parts; ++p) bounds[p] = v.size() * p / parts;
  auto at = [&](size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
  auto sort_part = [&](size_t p) { std::sort(at(bounds[p]), at(bounds[p + 1]), less); };
  std::vector<std::thread> workers;
  for (size_t p = 1; p < parts; ++p) {
    try {
      workers.emplace_back(sort_part, p);
    } catch (const std::system_error&) {
      sort_part(p);
    }
  }
  sort_part(0);
  for (std::thread& w : workers) w.join();
  for (size_t p = 1; p < parts; ++p) std::inplace_merge(v.begin(), at(bounds[p]), at(bounds[p + 1]), less);
}

}  // namespace tarnwick::db

#endif  // TARNWICK_INTERNAL_DB_ANALYTICS_SORT_IN_PARTS_H_
