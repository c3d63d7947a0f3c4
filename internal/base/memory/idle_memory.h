// IdleMemory: hands the memory a burst of work left behind back to the
// system once a long-running process has gone quiet.
//
// The allocator keeps what a sync or a run of reads freed mapped, and each
// database connection keeps its page cache full: after a busy spell a
// server idles at several times the memory it needs. Returning that memory
// locks the allocator's arenas while it works and empties caches the next
// request refills, so it is done only when nothing is going on: at a look
// (every few seconds, from a thread of the caller's) that finds no write
// since the previous look and no more requests than an open browser's
// polls, after the process grew since the last return.
//
// Thread safety: Look is called from one thread at a time; the probes may be
// called on it at any moment.
#ifndef TARNWICK_INTERNAL_BASE_MEMORY_IDLE_MEMORY_H_
#define TARNWICK_INTERNAL_BASE_MEMORY_IDLE_MEMORY_H_

#include <cstdint>
#include <functional>

namespace tarnwick::base {

class IdleMemory {
 public:
  struct Probes {
    // How many requests have begun so far (never decreases).
    std::function<uint64_t()> requests;
    // A number that moves whenever something was written (the index's
    // version); never decreases.
    std::function<uint64_t()> writes;
    // Bytes resident now.
    std::function<int64_t()> resident;
    // Gives the memory back (caches emptied, the allocator's free pages
    // returned).
    std::function<void()> release;
  };

  // More requests than this between two looks are work, not polls.
  static constexpr uint64_t kLightRequests = 10;
  // Growth since the last return below this is left alone: the return
  // would cost more than it gives.
  static constexpr int64_t kGrowthBytes = int64_t{32} << 20;

  explicit IdleMemory(Probes probes);

  // Reads the probes and releases when the spell since the previous look
  // was quiet and the process grew by kGrowthBytes since just after the
  // last release (the first quiet look releases whatever the size). The
  // first look only takes the probes' figures. True when it released.
  bool Look();

 private:
  Probes probes_;
  bool seen_ = false;
  uint64_t requests_ = 0;
  uint64_t writes_ = 0;
  int64_t after_release_ = -1;  // resident just after the last release; -1: none yet
};

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_MEMORY_IDLE_MEMORY_H_
