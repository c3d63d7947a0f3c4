// The processor cores this process may run on.
//
// Thread-safe.
#ifndef TARNWICK_INTERNAL_BASE_CORES_H_
#define TARNWICK_INTERNAL_BASE_CORES_H_

namespace tarnwick::base {

// The cores the calling thread may be scheduled on (its affinity mask, as
// `taskset` or a container's cpuset leaves it), or the machine's core count
// where the mask cannot be read. At least 1. A pool sized by the machine's
// count instead would start threads that only take turns on the cores they
// are allowed, each with its own buffers.
int UsableCores();

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_CORES_H_
