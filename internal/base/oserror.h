// Operating-system errors as Status values.
//
// ErrnoStatus turns an errno value into an error whose message is the
// system's lower-case description ("no such file or directory"), carrying the
// number as an ErrnoDetail so callers can test for a particular cause through
// any amount of wrapping. Pure functions, safe from any thread.
#ifndef TARNWICK_INTERNAL_BASE_OSERROR_H_
#define TARNWICK_INTERNAL_BASE_OSERROR_H_

#include <string>

#include "internal/base/status.h"

namespace tarnwick::base {

struct ErrnoDetail : ErrorDetail {
  explicit ErrnoDetail(int e) : code(e) {}
  int code;
};

// The error for errno value `err` ("permission denied", ...): of kind
// kNotFound for ENOENT, kNoSpace for ENOSPC and EDQUOT, and kIOError
// otherwise, with `err` as its native code.
Status ErrnoStatus(int err);
// The same error with the C library's own text ("Permission denied"), for
// messages that have always carried that text.
Status CErrnoStatus(int err);
// The lower-case text of errno value `err`.
std::string ErrnoText(int err);
// The C library's own text of errno value `err` ("Permission denied").
std::string CErrnoText(int err);
// The errno carried anywhere in the chain of `s`, or 0.
int ErrnoOf(const Status& s);
// True when `s` was caused by a missing file or directory (ENOENT).
bool IsNotExist(const Status& s);

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_OSERROR_H_
