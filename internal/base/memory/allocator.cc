#include "internal/base/memory/allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnwick::base {

namespace {

// At most this many malloc arenas. glibc otherwise gives each busy thread
// its own arena (up to eight per core) and keeps every arena's high-water
// mark resident: after a full sync the parse workers' arenas alone held
// hundreds of megabytes nobody used any more. With fewer than one per sync
// thread, though, the index writer queues on the arena locks the other
// threads hold and searches bins their frees fragmented (a sync with four
// took a fifth longer than with eight; a first sync, with up to eight parse
// workers, eight full-text lanes and the writer, a tenth longer with eight
// than with seventeen, at the same peak). Arenas are made one per thread
// up to the limit, so a machine with fewer cores, running fewer of those
// threads, makes fewer.
constexpr int kArenas = 17;
// Blocks from this size on are mapped on their own and returned to the
// system when freed. By default the threshold climbs to 32 MB as large
// blocks are freed, and a sync's multi-megabyte lines and messages then
// stay behind in the arenas as fragments.
constexpr int kMmapThreshold = 1 << 20;
// Setting the threshold above also fixes the trim threshold at 128 KB:
// every arena then gave its free top back to the system as soon as it
// passed that, and took it back moments later, one page fault per page.
// Page faults and the calls that map memory serialise the threads of a
// process, so the index writer waited on the parse workers' churn. An
// arena keeps up to this much free memory at its top instead, and grows by
// this much more than it asks for. (With a first sync's eight full-text
// lanes there are as many busy threads as arenas: larger figures kept more
// memory resident for no measured gain.)
constexpr int kTrimThreshold = 16 << 20;
constexpr int kTopPad = 4 << 20;

// While the memory is handed back: an arena keeps no more than this of
// free memory at its top (glibc's own default).
constexpr int kIdleTrimThreshold = 128 << 10;
// A block freed into an arena to make it trim its top: at least the size
// from which glibc's free looks at the arena's top (64 KiB), below the
// size from which blocks are mapped on their own (kMmapThreshold).
constexpr size_t kTrimBlock = 256 << 10;

// Has each arena give the free memory at its top back to the system.
// malloc_trim does that for the main arena only: in the others glibc trims
// the top when a free of a large block finds it above the trim threshold,
// and with the threshold above each keeps up to kTrimThreshold + kTopPad
// for good (a server idled at 120 MB of such tops in 16 arenas after ten
// minutes of writes and reads). So, with the threshold
// and the pad lowered for the moment, threads started side by side each
// free a large block into their own arena: a new thread takes an arena
// whose threads have all ended, or while there are fewer than kArenas a
// new one, or else, with all in use, each one the next in turn; twice as
// many threads as arenas, all holding theirs until every one has freed,
// reach every arena.
void TrimEveryArena() {
  constexpr int kThreads = 2 * kArenas;
  std::mutex mu;
  std::condition_variable cv;
  int freed = 0;
  int started = 0;
  auto trim = [&] {
    void* block = malloc(kTrimBlock);
    if (block != nullptr) {
      // Touched, so that the allocation is not optimised away with its free.
      static_cast<volatile char*>(block)[0] = 0;
      free(block);
    }
    std::unique_lock lock(mu);
    ++freed;
    cv.notify_all();
    cv.wait(lock, [&] { return freed == started; });
  };
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  {
    // Started under the lock, so that none leaves before all are counted.
    std::lock_guard lock(mu);
    for (int i = 0; i < kThreads; ++i) {
      try {
        threads.emplace_back(trim);
        ++started;
      } catch (const std::system_error&) {
        break;  // fewer threads reach fewer arenas
      }
    }
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
}

}  // namespace

bool TuneAllocator() {
  bool ok = mallopt(M_ARENA_MAX, kArenas) == 1;
  ok = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1 && ok;
  ok = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1 && ok;
  ok = mallopt(M_TOP_PAD, kTopPad) == 1 && ok;
  return ok;
}

void ReturnFreedMemory() {
  // One at a time, so that the tuning is always set back last.
  static std::mutex returning;
  std::lock_guard lock(returning);
  mallopt(M_TRIM_THRESHOLD, kIdleTrimThreshold);
  mallopt(M_TOP_PAD, 0);
  TrimEveryArena();
  malloc_trim(0);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_TOP_PAD, kTopPad);
}

int64_t ResidentBytes() {
  // The second figure of statm: resident pages.
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return -1;
  long long size = 0;
  long long resident = 0;
  const int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (got != 2 || page <= 0) return -1;
  return static_cast<int64_t>(resident) * page;
}

}  // namespace tarnwick::base
