#ifndef TARNWICK_INTERNAL_BASE_MEMORY_ALLOCATOR_H_
#define TARNWICK_INTERNAL_BASE_MEMORY_ALLOCATOR_H_

#include <cstdint>

namespace tarnwick::base {

// Sets glibc's allocator up for this program's work: a sync's parse workers
// allocate and free hundreds of megabytes in multi-megabyte pieces while
// one thread writes the index. Call once at the start of main, before any
// thread starts. Returns false if a setting was refused.
bool TuneAllocator();

// Gives the memory that freed blocks left in the allocator's arenas back to
// the system (the tuning above keeps free memory at the top of each arena,
// and free pages below the top stay mapped): every arena's free top, and
// the free pages below. For the end of a large pass, in a process that
// stays up afterwards, and not often: it starts a few dozen short threads
// (one reaches each arena's top), and it walks every arena, holding each
// arena's lock while it releases that arena's free pages one block at a
// time, so every thread that allocates from the arena waits meanwhile (a
// few hundred megabytes of small free blocks hold an arena for tens to
// hundreds of milliseconds, more when the machine is loaded). Meanwhile
// the other threads' frees trim their arenas as glibc's defaults would.
void ReturnFreedMemory();

// The bytes of this process resident in memory now (its RSS); -1 when the
// system does not say.
int64_t ResidentBytes();

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_MEMORY_ALLOCATOR_H_
