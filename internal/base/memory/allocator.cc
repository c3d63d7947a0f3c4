#include "internal/base/memory/allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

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

}  // namespace

bool TuneAllocator() {
  bool ok = mallopt(M_ARENA_MAX, kArenas) == 1;
  ok = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1 && ok;
  ok = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1 && ok;
  ok = mallopt(M_TOP_PAD, kTopPad) == 1 && ok;
  return ok;
}

void ReturnFreedMemory() { malloc_trim(0); }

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
