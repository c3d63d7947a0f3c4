/*
 * Runs a callable on a POSIX thread, whose attributes let the stack size be chosen, and joins it
 * before returning.
 */
#include "internal/testutil/small_stack.h"

#include <pthread.h>

namespace tarnwick::testutil {

bool RunOnSmallStack(const std::function<void()>& fn, size_t bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // A size below the system's minimum is refused, and then no thread is created.
  bool ok = pthread_attr_setstacksize(&attr, bytes) == 0;
  pthread_t thread;
  ok = ok && pthread_create(
                 &thread, &attr,
                 [](void* arg) -> void* {
                   (*static_cast<const std::function<void()>*>(arg))();
                   return nullptr;
                 },
                 const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  // Joining keeps `fn`, passed by address, valid while the thread uses it.
  return ok && pthread_join(thread, nullptr) == 0;
}

}  // namespace tarnwick::testutil
