// The retries of writes that failed on the index itself (a full disk, an
// I/O error, a first sync's index that could not be completed): a loop the
// server runs for its whole life, so that such a write lands once the index
// takes writes again rather than at the file's next change.
#ifndef TARNWICK_INTERNAL_SYNC_WRITE_RETRY_H_
#define TARNWICK_INTERNAL_SYNC_WRITE_RETRY_H_

#include <chrono>
#include <functional>

#include "internal/base/context.h"
#include "internal/sync/engine.h"

namespace tarnwick::sync {

struct WriteRetryOptions {
  // The pause before the first retry; it doubles after each retry that
  // leaves writes waiting, up to `longest`.
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{30000};
  // Called on the loop's thread after each retry with its outcome.
  std::function<void(const SyncStats&)> after_retry = {};
};

// Until `ctx` is done: whenever some write of `engine` waits
// (Engine::HasFailedWrites), tries the waiting writes again
// (Engine::RetryFailedWrites) after the pause of the back-off. Once none
// waits, the next failure starts from the first pause again.
void RunWriteRetries(const base::Context& ctx, Engine& engine, const WriteRetryOptions& options = {});

}  // namespace tarnwick::sync

#endif  // TARNWICK_INTERNAL_SYNC_WRITE_RETRY_H_
