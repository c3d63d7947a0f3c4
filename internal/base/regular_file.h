// Opening files that other programs write (the agents' session records and
// the files beside them) for reading, without ever waiting on what they turn
// out to be.
//
// A name in an agent's folder may stand for a FIFO (whose plain open waits
// for a writer), a device such as /dev/zero (endless bytes), a socket, or a
// link to any of them. OpenRegularFile opens without blocking, reads the
// status of what it opened and refuses anything but a regular file; the
// readers then take at most what the file held when it was opened plus
// kReadSlack, so a file that grows without pause while it is read (or a
// file whose size says nothing, as in /proc) still ends the read.
//
// Pure apart from the file system; safe from any thread.
#ifndef TARNWICK_INTERNAL_BASE_REGULAR_FILE_H_
#define TARNWICK_INTERNAL_BASE_REGULAR_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/fd.h"
#include "internal/base/status.h"

namespace tarnwick::base {

// How far past its size at open a regular file is read. What the file grows
// by beyond that is read the next time.
inline constexpr int64_t kReadSlack = int64_t{1} << 20;

// The error behind every refusal of a file that is not a regular one; the
// message of a refusal is "open <path>: not a regular file".
const Status& ErrNotRegularFile();

// Reads exactly `n` bytes of `fd` at `offset` into `out`, past short reads
// and interrupted calls. A failed read is an error with its errno; a file
// that ends first is the error "the file ends early".
Status ReadExactlyAt(int fd, uint64_t offset, void* out, size_t n);

struct RegularFile {
  UniqueFd fd;  // open for reading, blocking reads, close-on-exec
  // From the status of the opened file.
  int64_t size = 0;
  int64_t mtime = 0;  // Unix nanoseconds
  uint64_t dev = 0;
  uint64_t ino = 0;
};

struct RegularFileOptions {
  // Refuse a final symbolic link (the open fails with ELOOP).
  bool no_follow = false;
};

// Opens `path` for reading. The open itself never blocks (O_NONBLOCK, taken
// off again once the file is known to be regular). Errors: "open <path>:
// <cause>" (the errno status, so IsNotExist tells a missing file), "stat
// <path>: <cause>", and "open <path>: not a regular file" for a directory,
// FIFO, socket or device (Is(ErrNotRegularFile()) holds).
Result<RegularFile> OpenRegularFile(const std::string& path, RegularFileOptions options = {});

// The descriptor OpenRegularFile opens, or an invalid one when it fails
// (errno then tells why: the open's error, or EINVAL for a file that is not
// a regular one), for readers that take an unreadable file for an empty one.
UniqueFd OpenRegularFd(const std::string& path, RegularFileOptions options = {});

// The most bytes a reader may still take from `fd` from its current offset:
// for a regular file what it holds beyond that offset now, plus kReadSlack;
// -1 (no bound) for any other descriptor or when its status cannot be read.
int64_t ReadBudget(int fd);

// The modification time (Unix ns) to store with the first `size` bytes read
// from the open file `fd`, whose status before the read showed
// `before_size` bytes modified at `before_mtime`: that time when the file
// held `size` bytes then; else the file's time now when it holds `size`
// bytes now (it grew while it was read, and the read took in what it grew
// by); else `before_mtime` (the file's size differs from `size` at the next
// look anyway).
int64_t MtimeOfRead(int fd, int64_t before_size, int64_t before_mtime, int64_t size);

// For tests: from now on `hook` (none: no hook) is called with the path of
// every regular file OpenRegularFile opens, after it has read the file's
// status and before it returns, on the opening thread. A test that appends
// to the file there lands a write between an open and the reads after it,
// as an agent writing on while the file is read does. Install and remove it
// while no other thread may be calling the hook.
void SetOpenHookForTesting(std::function<void(const std::string& path)> hook);

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_REGULAR_FILE_H_
