// Where the process log (internal/base/log.h) writes now. Kept apart from
// log.h, which nearly every file includes, for the few callers that decide
// on it: a fatal start-up line is written once on standard error, either as
// the log line itself or as a copy of a line that went to a file.
//
// Safe to call from any thread.
#ifndef TARNWICK_INTERNAL_BASE_LOG_TARGET_H_
#define TARNWICK_INTERNAL_BASE_LOG_TARGET_H_

namespace tarnwick::base {

// Whether log lines go to standard error now: before SetLogOutputFile, or
// after a log file could not be opened (or after SetLogOutputStderr).
bool LogWritesStandardError();

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_LOG_TARGET_H_
