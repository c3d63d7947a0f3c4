// Unpacking of archives that come from outside: the one entry walk and safe
// file writer behind the self-update's release archives and the import of
// chat-export archives.
//
// Only regular files and directories are ever created. Symbolic links and
// hard links are refused or skipped (the caller chooses), devices and FIFOs
// are skipped, and an entry whose path passes through a skipped link's path
// is refused, so no entry can make a later entry write through a link. Every target path comes from the
// caller's name rule, which decides what stays inside the destination; files are opened with O_NOFOLLOW as a
// second guard. Optional bounds on the number of entries and on the bytes written stop an archive that
// expands without end (a zip bomb).
//
// An Archive belongs to one thread; the functions keep no other state.
#ifndef TARNWICK_INTERNAL_UNPACK_UNPACK_H_
#define TARNWICK_INTERNAL_UNPACK_UNPACK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/status.h"

struct archive;

namespace tarnwick::unpack {

struct LibArchive;

enum class Format {
  // A zip file, read from its central directory (as zip readers that seek do).
  kZip,
  // A gzip-compressed tar stream.
  kTarGz,
};

// An archive opened for reading. Move-only; closes the file when it goes.
class Archive {
 public:
  // Errors: the library's text ("Unrecognized archive format", the open
  // error of the file), without the path; "loading libarchive.so.13: ..."
  // when the archive library is not installed.
  static base::Result<Archive> Open(const std::string& path, Format format);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive();

  Format format() const { return format_; }
  struct archive* handle() const {
    return a_.get();
  }
  // The library's table the archive was opened through.
  const LibArchive& api() const { return *a_.get_deleter().api; }

 private:
  struct Closer {
    const LibArchive* api;
    void operator()(struct archive* a) const;
  };
  Archive(std::unique_ptr<struct archive, Closer> a, Format format) : a_(std::move(a)), format_(format) {}

  std::unique_ptr<struct archive, Closer> a_;
  Format format_;
};

struct ExtractOptions {
  // Where the entry named `name` is written, or why it is refused. Called
  // for every entry, links and devices included, before anything is made.
  // REQUIRES: set.
  std::function<base::Result<std::string>(std::string_view name)> target;
  // Turns the failure of one entry (refused by `target`, a write error, a
  // bound reached) into the error returned; unchanged when not set.
  std::function<base::Status(std::string_view name, const base::Status& cause)> entry_error;
  // At most this many entries (skipped ones count too); 0: no bound.
  // Error "archive too large: more than <n> entries".
  int64_t max_entries = 0;
  // At most this many bytes written over all files; 0: no bound. An entry
  // whose stated size would pass it fails before it is written.
  // Error "archive too large: more than <n> bytes unpacked".
  int64_t max_bytes = 0;
  // Fail at the first symbolic-link or hard-link entry with
  // "link entry not allowed" instead of skipping it.
  bool refuse_links = false;
  // Give each file the permission bits stored for it (tar); otherwise files
  // are made 0666 and directories 0755, before the process's umask.
  bool keep_permissions = false;
};

// Writes the archive's entries in archive order. Directories are made with
// their parents (0755); a file replaces a file already at its target. An
// entry at or below the target of a skipped link fails with "entry passes
// through skipped link <link name>" (an archive meant to write through its
// own link is refused rather than unpacked into a different shape). Stops
// at the first failure and returns it; what was written before stays (the
// caller removes its destination). A damaged archive gives the library's
// text.
base::Status Extract(Archive& archive, const ExtractOptions& options);

// A new folder in the system's temporary folder ($TMPDIR, else /tmp), made
// 0700 by mkdtemp, removed with everything in it by Remove() or when the
// object goes. The folder is locked (flock) from just after it is made
// until it is removed, so that RemoveUnheldTemps in another process (or
// this one) never takes a folder in use. Owned by one thread.
class TempFolder {
 public:
  // The folder's name is `prefix` followed by six random characters.
  // Errors "mkdtemp <template>: <cause>", "locking <path>: <cause>".
  static base::Result<std::unique_ptr<TempFolder>> Make(std::string_view prefix);
  ~TempFolder() { Remove(); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // Removes the folder and its contents now (later calls do nothing).
  void Remove();

 private:
  TempFolder(std::string path, base::UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  base::UniqueFd lock_;  // the folder, locked; closed after the removal
};

// A new file "<dir>/<prefix>XXXXXX<suffix>" made 0600 by mkstemps, where
// <dir> is $TMPDIR as it is (a folder that is missing is an error, not a
// reason to write elsewhere), else /tmp. Locked (flock) from just after it is
// made until it is removed when the object goes, as TempFolder is. Owned by
// one thread.
class TempFile {
 public:
  // Errors "mkstemp <template>: <cause>", "locking <path>: <cause>".
  static base::Result<std::unique_ptr<TempFile>> Make(std::string_view prefix, std::string_view suffix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  // The descriptor the file was made with, open for writing; the caller may
  // close it early (the lock is held on a descriptor of its own).
  base::UniqueFd& fd() { return fd_; }

 private:
  TempFile(std::string path, base::UniqueFd fd, base::UniqueFd lock)
      : path_(std::move(path)), fd_(std::move(fd)), lock_(std::move(lock)) {}
  std::string path_;
  base::UniqueFd fd_;
  base::UniqueFd lock_;
};

// What a TempFolder or TempFile looks for in the temporary folder.
enum class TempKind { kFile, kFolder };

// Removes from `dir` what a TempFile or TempFolder of a process that ended
// without removing it (a killed one) left: the entries named `prefix`, six
// characters of mkstemp's alphabet, then `suffix`, of `kind`, owned by this
// user with no access for others, that no descriptor of a live process has
// locked. A file must have one link; links are never followed. Returns the
// paths removed; failures leave the entry and are otherwise ignored.
std::vector<std::string> RemoveUnheldTemps(const std::string& dir, std::string_view prefix,
                                           std::string_view suffix, TempKind kind);

// The folder TempFile uses ($TMPDIR as it is, else /tmp), and the one
// TempFolder uses (the system's temporary folder, else /tmp).
std::string TempFileDir();
std::string TempFolderDir();

// Makes `path` and every missing parent with `mode` (before the umask).
// Error "mkdir <path>: <cause>".
base::Status MkdirAll(const std::string& path, unsigned mode = 0755);

// Writes all of `data` to `fd`, retrying short writes and interruptions.
// Error "write <path>: <cause>" (`path` names the file in the text only).
base::Status WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace tarnwick::unpack

#endif  // TARNWICK_INTERNAL_UNPACK_UNPACK_H_
