/*
 * Compares two running counters with the figures stored at the previous look, and lets a quiet
 * spell trigger the release.
 */
#include "internal/base/memory/idle_memory.h"

#include <utility>

namespace tarnwick::base {

IdleMemory::IdleMemory(Probes probes) : probes_(std::move(probes)) {}

bool IdleMemory::Look() {
  const uint64_t requests = probes_.requests();
  const uint64_t writes = probes_.writes();
  const bool first = !seen_;
  const bool quiet = !first && writes == writes_ && requests - requests_ <= kLightRequests;
  // Stored before the early returns, so that a busy look still becomes the next look's baseline.
  seen_ = true;
  requests_ = requests;
  writes_ = writes;
  if (!quiet) return false;
  if (after_release_ >= 0 && probes_.resident() - after_release_ < kGrowthBytes) return false;
  probes_.release();
  after_release_ = probes_.resident();
  return true;
}

}  // namespace tarnwick::base
