// Opening and reading a file that a route serves from a folder it trusts
// (the context files, the imported assets), without waiting on what the
// name turns out to be and without reading more than the route answers.
//
// A name in such a folder may stand for a FIFO (whose plain open waits for
// a writer, holding the request's thread), a device (whose open acts on
// it: a tape rewinds, a serial line raises its signals), a directory, or a
// link to anything on the disk. The caller resolves every link of the path
// first (RealPathOf) and checks where the file really lies; OpenServedFile
// then refuses anything but a regular file before it opens it, opens
// without following a link and without blocking, and checks that what it
// opened is still the file at that path; ReadServedFile takes at most the
// route's limit, however large the file says it is or grows to be, and
// ServedFileContent answers it a piece at a time.
//
// Pure apart from the file system; safe from any thread.
#ifndef TARNWICK_INTERNAL_SERVER_LOCAL_SERVED_FILE_H_
#define TARNWICK_INTERNAL_SERVER_LOCAL_SERVED_FILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/fd.h"
#include "internal/base/status.h"
#include "internal/server/webapp.h"

namespace tarnwick::server {

// The path with every link resolved, "." and ".." taken away (realpath).
// Errors: the errno status (IsNotExist for a missing file or folder).
base::Result<std::string> RealPathOf(const std::string& path);

// Whether `path` lies below the folder `root` (a byte prefix followed by
// "/"); neither is resolved here.
bool PathUnder(const std::string& path, const std::string& root);

// The error of a file whose descriptor, once opened, names another file
// than the path checked: it was swapped for another since.
const base::Status& ErrServedFileMoved();
// The error of a file larger than the route serves.
const base::Status& ErrServedFileTooLarge();

struct ServedFile {
  base::UniqueFd fd;  // open for reading, blocking reads, close-on-exec
  struct stat st {};  // the status of the opened file
};

// Opens the regular file `real`, a path RealPathOf gave. Errors: IsNotExist
// for a missing file; base::ErrNotRegularFile() for a directory, FIFO,
// socket or device (found before it is opened); ErrServedFileMoved() for a
// link (one took the file's place since it was resolved) and when the
// opened file is no longer the one at `real`; the errno status otherwise.
base::Result<ServedFile> OpenServedFile(const std::string& real);

// For tests: from now on `hook` (none: no hook) is called with `real` by
// every OpenServedFile between its check of the name and its open, the
// moment at which another process may put a link or a FIFO in the file's
// place. Install and remove it while no other thread may be calling it.
void SetServedFileSwapHookForTesting(std::function<void(const std::string& real)> hook);

// The bytes of `file` from its start, at most `max_bytes` of them. Errors:
// ErrServedFileTooLarge() when it holds more, by its size at open (nothing
// is read then) or by what the read found (it grew since); the errno status
// of a failed read.
// REQUIRES: 0 <= max_bytes < SIZE_MAX (a bound a request may hold in memory).
base::Result<std::string> ReadServedFile(const ServedFile& file, int64_t max_bytes);

// An opened file as ServeContent's source: the size it had when it was
// opened, read a piece at a time as the reply goes out, so that a client
// slow to read it holds a piece of it in memory, never the whole file.
// WriteRange fails when the file holds fewer bytes than that size by now
// (the reply is then cut short). `file` must outlive it.
class ServedFileContent final : public ContentSource {
 public:
  explicit ServedFileContent(const ServedFile& file) : file_(file) {}
  std::size_t size() const override;
  bool WriteRange(ResponseWriter& w, std::size_t offset, std::size_t n) const override;
  std::string Head(std::size_t n) const override;

 private:
  // Reads [offset, offset + n) into *out; false when the file ends sooner
  // or the read fails.
  bool ReadAt(std::size_t offset, std::size_t n, std::string* out) const;

  const ServedFile& file_;
};

}  // namespace tarnwick::server

#endif  // TARNWICK_INTERNAL_SERVER_LOCAL_SERVED_FILE_H_
