/*
 * Registers a SQLite VFS in front of the default one and replaces the open call in that one's
 * system call table. The VFS functions here forward to the real layer, and those that open, write,
 * sync, delete or map shared memory consult the rules first. Armed looks without changing
 * anything, Take decides and counts, and Fired runs the test's hook before the error code goes
 * back to SQLite. Install fills the globals once, and the callbacks use them without a null check.
 */
#include "internal/testutil/faults/fault_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>

namespace tarnwick::testutil {

namespace {

sqlite3_vfs* real_vfs = nullptr;
FaultVfs* layer = nullptr;

// The real layer's open(2), which kNoInode stands in front of.
using OpenCall = int (*)(const char*, int, int);
OpenCall real_open = nullptr;

// A file of this layer: the real layer's file lives right after it.
struct File {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real;
  // A pointer, because SQLite supplies raw memory for the file and runs no constructor or
  // destructor of File. Open allocates the string and Close deletes it.
  std::string* path;
};

// Rounds the size of File up to a multiple of 16 so that the real file behind it is aligned. With
// three 8-byte members, 24 bytes become 32.
constexpr size_t RealOffset() { return (sizeof(File) + 15) / 16 * 16; }

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
const std::string& PathOf(sqlite3_file* f) { return *reinterpret_cast<File*>(f)->path; }

int Close(sqlite3_file* f) {
  File* file = reinterpret_cast<File*>(f);
  // The real file is closed first, and the path is freed whatever that returns.
  int rc = file->real->pMethods->xClose(file->real);
  delete file->path;
  file->path = nullptr;
  return rc;
}
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return Real(f)->pMethods->xRead(Real(f), buf, n, off);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  sqlite3_file* real = Real(f);
  const std::string& path = PathOf(f);
  // kWrite comes before kGrow, so a write failed here does not count down a kGrow rule.
  if (layer->Take(FaultVfs::Op::kWrite, path)) {
    layer->Fired(path);
    return SQLITE_IOERR_WRITE;
  }
  if (layer->Armed(FaultVfs::Op::kGrow, path)) {
    sqlite3_int64 size = 0;
    // Take stands last because it uses up a pass: only writes that really lengthen the file may
    // count.
    if (real->pMethods->xFileSize(real, &size) == SQLITE_OK && off + n > size &&
        layer->Take(FaultVfs::Op::kGrow, path)) {
      // Example: the file has 6000 bytes and 4096 are written at offset 4096. The end, 8192, lies
      // beyond 6000, so 1904 bytes are written and the rest is refused. A write that starts at or
      // past the end writes nothing. The hook runs afterwards and so sees the partial write.
      if (off < size) (void)real->pMethods->xWrite(real, buf, static_cast<int>(size - off), off);
      layer->Fired(path);
      return SQLITE_FULL;
    }
  }
  return real->pMethods->xWrite(real, buf, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) {
  // A failed sync does not reach the real layer; the data written earlier stays in the file.
  if (layer->Take(FaultVfs::Op::kSync, PathOf(f))) {
    layer->Fired(PathOf(f));
    return SQLITE_IOERR_FSYNC;
  }
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
// The present size of the file at `path`; -1 when it is not there.
sqlite3_int64 SizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  // The real layer makes the index file at its first mapping and grows it
  // to hold each region asked for with `extend`.
  const std::string shm = PathOf(f) + "-shm";
  // Armed spares the stat call when no rule concerns the index file.
  if (layer->Armed(FaultVfs::Op::kCreate, shm) || layer->Armed(FaultVfs::Op::kGrow, shm)) {
    const sqlite3_int64 now = SizeOf(shm);
    if (now < 0 && layer->Take(FaultVfs::Op::kCreate, shm)) {
      layer->Fired(shm);
      // Set after the hook, whose own file operations may change errno.
      errno = ENOSPC;
      return SQLITE_CANTOPEN;
    }
    // Regions count from 0, so region 1 of 32768 bytes needs a file of 65536 bytes; if the file
    // has 32768, this is growth. A missing file counts as size 0.
    if (extend != 0 && (static_cast<sqlite3_int64>(region) + 1) * size > std::max<sqlite3_int64>(now, 0) &&
        layer->Take(FaultVfs::Op::kGrow, shm)) {
      // As on a full disk: the real layer opens the file first, making it
      // (three bytes long, as its first opener leaves it) when it is not
      // there, and only the writes that grow it fail. Asked for the region
      // without growing the file, it maps nothing.
      void volatile* none = nullptr;
      // Passing 0 for `extend` keeps the real layer from growing the file. An error of its own,
      // other than SQLITE_READONLY, is returned in place of the injected one.
      if (int rc = Real(f)->pMethods->xShmMap(Real(f), region, size, 0, &none);
          rc != SQLITE_OK && rc != SQLITE_READONLY)
        return rc;
      layer->Fired(shm);
      errno = ENOSPC;
      return SQLITE_IOERR_SHMSIZE;
    }
  }
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int delete_flag) { return Real(f)->pMethods->xShmUnmap(Real(f), delete_flag); }
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), off, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), off, p); }

// One table per version of the real layer's methods, so that SQLite asks
// this layer for what the real one offers and nothing more.
sqlite3_io_methods methods[4];

// The table index is the version, so slot 0 stays unused. Methods that a version lacks remain
// null, as the array is zeroed at program start.
void FillMethods() {
  for (int version = 1; version <= 3; ++version) {
    sqlite3_io_methods& m = methods[version];
    m.iVersion = version;
    m.xClose = Close;
    m.xRead = Read;
    m.xWrite = Write;
    m.xTruncate = Truncate;
    m.xSync = Sync;
    m.xFileSize = FileSize;
    m.xLock = Lock;
    m.xUnlock = Unlock;
    m.xCheckReservedLock = CheckReservedLock;
    m.xFileControl = FileControl;
    m.xSectorSize = SectorSize;
    m.xDeviceCharacteristics = DeviceCharacteristics;
    if (version >= 2) {
      m.xShmMap = ShmMap;
      m.xShmLock = ShmLock;
      m.xShmBarrier = ShmBarrier;
      m.xShmUnmap = ShmUnmap;
    }
    if (version >= 3) {
      m.xFetch = Fetch;
      m.xUnfetch = Unfetch;
    }
  }
}

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = reinterpret_cast<File*>(f);
  // SQLite calls xClose only when pMethods is set, so it must stay null on the paths that return
  // before there is a real file to close.
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + RealOffset());
  file->path = nullptr;
  if (name != nullptr && (flags & SQLITE_OPEN_CREATE) != 0 && layer->Armed(FaultVfs::Op::kCreate, name) &&
      SizeOf(name) < 0 && layer->Take(FaultVfs::Op::kCreate, name)) {
    layer->Fired(name);
    errno = ENOSPC;
    return SQLITE_CANTOPEN;
  }
  int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
  // The test is on pMethods and not on rc: a real open may fail and still set its methods, and
  // then SQLite calls xClose, which needs our table and path.
  if (file->real->pMethods == nullptr) return rc;
  // SQLite passes a null name for temporary files; they get an empty path.
  file->path = new std::string(name != nullptr ? name : "");
  // A real version 2 file gets table 2; versions above 3 are held to table 3, the last one filled.
  file->base.pMethods = &methods[std::min(file->real->pMethods->iVersion, 3)];
  return rc;
}
// Beneath the real layer, in its table of system calls: a disk with no
// inode left refuses to make a file, and the real layer goes on from there.
int OpenOrNoInode(const char* path, int flags, int mode) {
  // An open without O_CREAT, such as the real layer's second try for reading only, goes straight
  // through and uses up no pass.
  if ((flags & O_CREAT) != 0 && layer->Armed(FaultVfs::Op::kNoInode, path) && SizeOf(path) < 0 &&
      layer->Take(FaultVfs::Op::kNoInode, path)) {
    layer->Fired(path);
    errno = ENOSPC;
    return -1;
  }
  return real_open(path, flags, mode);
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // On an injected failure the real delete is skipped, so the file is still there when the hook
  // runs.
  if (layer->Take(FaultVfs::Op::kDelete, name)) {
    layer->Fired(name);
    return SQLITE_IOERR_DELETE;
  }
  return real_vfs->xDelete(real_vfs, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void DlError(sqlite3_vfs*, int n, char* out) { real_vfs->xDlError(real_vfs, n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) { real_vfs->xDlClose(real_vfs, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int Sleep(sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return real_vfs->xGetLastError(real_vfs, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }
int SetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return real_vfs->xSetSystemCall(real_vfs, name, call);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs*, const char* name) {
  return real_vfs->xGetSystemCall(real_vfs, name);
}
const char* NextSystemCall(sqlite3_vfs*, const char* name) { return real_vfs->xNextSystemCall(real_vfs, name); }

sqlite3_vfs vfs;

}  // namespace

FaultVfs& FaultVfs::Install() {
  static FaultVfs* installed = [] {
    // Must come before the registration below; afterwards the default would be this layer, which
    // would then forward to itself.
    real_vfs = sqlite3_vfs_find(nullptr);
    // Not freed, since SQLite keeps calling into the layer through the registered table.
    layer = new FaultVfs();
    FillMethods();
    vfs.iVersion = 3;
    // SQLite allocates this many bytes per open file, so it has to cover our part and the real
    // layer's file behind it.
    vfs.szOsFile = static_cast<int>(RealOffset()) + real_vfs->szOsFile;
    vfs.mxPathname = real_vfs->mxPathname;
    vfs.zName = "tarnwick-fault";
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    vfs.xSetSystemCall = SetSystemCall;
    vfs.xGetSystemCall = GetSystemCall;
    vfs.xNextSystemCall = NextSystemCall;
    // Registered only once the table is complete, because connections may use it from here on.
    sqlite3_vfs_register(&vfs, /*makeDflt=*/1);
    // The original open is saved before the swap; OpenOrNoInode would otherwise have nothing to
    // forward to.
    real_open = reinterpret_cast<OpenCall>(real_vfs->xGetSystemCall(real_vfs, "open"));
    real_vfs->xSetSystemCall(real_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(OpenOrNoInode));
    return layer;
  }();
  return *installed;
}

void FaultVfs::FailOn(Op op, std::string path_suffix, int from_nth) {
  std::lock_guard lock(mu_);
  faults_.push_back(Fault{op, std::move(path_suffix), from_nth > 1 ? from_nth - 1 : 0});
}

void FaultVfs::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
  // The hook may hold pointers into the test, such as the list given to CopyOnFault, so it must
  // not outlive the rules.
  hook_ = nullptr;
}

int FaultVfs::injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

void FaultVfs::OnFault(std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FaultVfs::CopyOnFault(const std::string& index_path, std::vector<std::string>* copies) {
  OnFault([index_path, copies](const std::string&) {
    // The first copy is "-crash0" with its log at "-crash0-wal", the name under which SQLite looks
    // for it. A missing log is skipped, and copy errors are ignored.
    const std::string copy = index_path + "-crash" + std::to_string(copies->size());
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ec;
      if (std::filesystem::exists(index_path + suffix, ec))
        std::filesystem::copy_file(index_path + suffix, copy + suffix, std::filesystem::copy_options::overwrite_existing, ec);
    }
    copies->push_back(copy);
  });
}

bool FaultVfs::Armed(Op op, std::string_view path) const {
  std::lock_guard lock(mu_);
  for (const Fault& f : faults_) {
    // Passes still left are ignored, so true means only that a rule exists; the caller must still
    // ask Take.
    if (f.op == op && path.ends_with(f.path_suffix)) return true;
  }
  return false;
}

bool FaultVfs::Take(Op op, std::string_view path) {
  std::lock_guard lock(mu_);
  for (Fault& f : faults_) {
    if (f.op != op || !path.ends_with(f.path_suffix)) continue;
    if (f.to_pass > 0) {
      --f.to_pass;
      // A rule that lets this operation pass does not hide later rules, which may still fail it.
      continue;
    }
    ++injected_;
    return true;
  }
  return false;
}

void FaultVfs::Fired(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock but called without it, so a hook can call FailOn, Clear or injected,
    // which lock the same mutex.
    hook = hook_;
  }
  if (hook) hook(path);
}

}  // namespace tarnwick::testutil
