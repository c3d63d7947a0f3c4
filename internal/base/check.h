// Debug checks of a program's own invariants.
//
// TW_DCHECK(cond) and TW_DCHECK_MSG(cond, msg) state what must hold at a
// point of the code: a check that fails prints "<file>:<line>: check failed:
// <cond>" (and ": <msg>") to standard error and aborts the process. They are
// for programmer errors only, never for bad input, files or peers: those are
// errors returned as values.
//
// The checks are on in debug builds (no NDEBUG) and in every sanitizer build
// (the test suite's trees), and compiled out of optimised builds: there the
// condition is not evaluated at all, so it must have no effect the program
// relies on. A check costs what its condition costs; keep them O(1) or close
// to it per operation.
//
// AssertHeld() on a lock type (db::ContextMutex, base::CheckedMutex) is
// built on these.
//
// Thread-safe: a failing check writes one line and aborts.
#ifndef TARNWICK_INTERNAL_BASE_CHECK_H_
#define TARNWICK_INTERNAL_BASE_CHECK_H_

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TW_DCHECK_IS_ON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TW_DCHECK_IS_ON 1
#endif
#endif
#ifndef TW_DCHECK_IS_ON
#define TW_DCHECK_IS_ON 0
#endif

namespace tarnwick::base {

// Writes the failure line and aborts. `msg` may be null.
[[noreturn]] void DcheckFailed(const char* file, int line, const char* cond, const char* msg);

}  // namespace tarnwick::base

#if TW_DCHECK_IS_ON
#define TW_DCHECK_MSG(cond, msg)                                        \
  do {                                                                  \
    if (!(cond)) [[unlikely]]                                           \
      ::tarnwick::base::DcheckFailed(__FILE__, __LINE__, #cond, (msg)); \
  } while (0)
#else
// Not evaluated, but still compiled: a check cannot rot in the builds that
// leave it out, and the variables it names count as used.
#define TW_DCHECK_MSG(cond, msg) \
  do {                           \
    if (false) {                 \
      static_cast<void>(cond);   \
      static_cast<void>(msg);    \
    }                            \
  } while (0)
#endif

#define TW_DCHECK(cond) TW_DCHECK_MSG(cond, nullptr)

#endif  // TARNWICK_INTERNAL_BASE_CHECK_H_
