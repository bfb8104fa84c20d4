/*
 * Wraps SQLite's "unix" file layer in one named "powercut" and keeps, for each named file, a copy
 * of its bytes as of its last successful sync. Open places a File header at the start of the
 * buffer SQLite allocates and the unix file's own state right after it, and every method passes
 * through to that inner file. Successful syncs and deletes report to the PowerCut, which records
 * images until Cut is called. Restore then rewrites or removes each opened path from those images.
 * While a PowerCut lives, its layer is SQLite's default.
 */
#include "Helpers/PowerCut.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace Quillbeacon::Testing {
namespace {

// base must stay the first member so that the sqlite3_file* SQLite passes in can be cast to File*;
// the unix file's storage follows the struct, hence szOsFile below.
struct File {
  sqlite3_file base;
  PowerCut* owner;
  std::string* path;  // null for files without a name
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* file) {
  return reinterpret_cast<File*>(file)->real;
}

// Closes the inner file only when it has methods, then frees the name that Open copied.
int Close(sqlite3_file* file) {
  auto* own = reinterpret_cast<File*>(file);
  const int result =
      own->real->pMethods != nullptr ? own->real->pMethods->xClose(own->real) : SQLITE_OK;
  delete own->path;
  own->path = nullptr;
  return result;
}
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
}
int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  return Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  return Real(file)->pMethods->xTruncate(Real(file), size);
}
// Reports a sync only when it succeeded and only for named files, so unnamed temporary files never
// get an image.
int Sync(sqlite3_file* file, int flags) {
  auto* own = reinterpret_cast<File*>(file);
  const int result = own->real->pMethods->xSync(own->real, flags);
  if (result == SQLITE_OK && own->path != nullptr)
    own->owner->Synced(*own->path, own->real);
  return result;
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}
int Lock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xLock(Real(file), level);
}
int Unlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int FileControl(sqlite3_file* file, int op, void* argument) {
  return Real(file)->pMethods->xFileControl(Real(file), op, argument);
}
int SectorSize(sqlite3_file* file) {
  return Real(file)->pMethods->xSectorSize(Real(file));
}
int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int ShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return Real(file)->pMethods->xShmMap(Real(file), page, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) {
  Real(file)->pMethods->xShmBarrier(Real(file));
}
int ShmUnmap(sqlite3_file* file, int remove) {
  return Real(file)->pMethods->xShmUnmap(Real(file), remove);
}
int Fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;  // no memory mapping: every read goes through Read
  return SQLITE_OK;
}
int Unfetch(sqlite3_file*, sqlite3_int64, void*) {
  return SQLITE_OK;
}

// Version 3 tells SQLite the table includes the shared-memory entries and Fetch/Unfetch.
const sqlite3_io_methods kMethods = {3,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     Fetch,
                                     Unfetch};

// base.pMethods stays null until the inner open succeeds, so a failed open leaves SQLite nothing
// to close. The unix layer is looked up by name because this layer has replaced it as the default.
int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* owner = static_cast<PowerCut*>(vfs->pAppData);
  auto* own = reinterpret_cast<File*>(file);
  own->base.pMethods = nullptr;
  own->owner = owner;
  own->path = nullptr;
  own->real = reinterpret_cast<sqlite3_file*>(own + 1);
  sqlite3_vfs* real = sqlite3_vfs_find("unix");
  const int result = real->xOpen(real, name, own->real, flags, out_flags);
  if (result != SQLITE_OK)
    return result;
  // SQLite passes a null name for temporary files; these are neither tracked nor recorded.
  if (name != nullptr) {
    own->path = new std::string(name);
    owner->Opened(*own->path);
  }
  own->base.pMethods = &kMethods;
  return SQLITE_OK;
}

// A successful delete erases the recorded image at once, so a deletion counts as reaching the disk
// immediately.
int Delete(sqlite3_vfs* vfs, const char* name, int sync_folder) {
  sqlite3_vfs* real = sqlite3_vfs_find("unix");
  const int result = real->xDelete(real, name, sync_folder);
  if (result == SQLITE_OK)
    static_cast<PowerCut*>(vfs->pAppData)->Deleted(name);
  return result;
}

}  // namespace

PowerCut::PowerCut() {
  real_ = sqlite3_vfs_find("unix");
  if (real_ == nullptr)
    throw std::runtime_error("no unix file layer");
  // Copying the unix layer keeps all its other entries, so only Open and Delete are intercepted.
  vfs_ = *real_;
  vfs_.zName = "powercut";
  // Each file buffer holds the File header followed by the unix file's state.
  vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
  vfs_.pAppData = this;
  vfs_.xOpen = Open;
  vfs_.xDelete = Delete;
  sqlite3_vfs_register(&vfs_, 1);
}

// Puts the unix layer back as the default once this one is gone.
PowerCut::~PowerCut() {
  sqlite3_vfs_unregister(&vfs_);
  sqlite3_vfs_register(real_, 1);
}

int PowerCut::syncs() const {
  std::lock_guard hold(mutex_);
  return syncs_;
}

void PowerCut::Cut() {
  std::lock_guard hold(mutex_);
  cut_ = true;
}

void PowerCut::Opened(const std::string& path) {
  std::lock_guard hold(mutex_);
  opened_[path] = true;
}

// After Cut, syncs are neither counted nor recorded. Otherwise the whole file is read in one call,
// so a 8192-byte file becomes an 8192-byte image that replaces the previous one. Errors are thrown
// while the mutex is held.
void PowerCut::Synced(const std::string& path, sqlite3_file* file) {
  std::lock_guard hold(mutex_);
  if (cut_)
    return;
  ++syncs_;
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK)
    throw std::runtime_error("no size of " + path);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0 && file->pMethods->xRead(file, bytes.data(), static_cast<int>(size), 0) != SQLITE_OK)
    throw std::runtime_error("couldn't read " + path);
  synced_[path] = std::move(bytes);
}

// After Cut a deletion is ignored, so the file's last image survives and Restore brings the file
// back.
void PowerCut::Deleted(const std::string& path) {
  std::lock_guard hold(mutex_);
  if (!cut_)
    synced_.erase(path);
}

// Works over every opened path, including any log files, and removes its "-shm" file first. A path
// without an image is removed; one with an image is rewritten from it. Images and the opened list
// stay, and recording starts again.
void PowerCut::Restore() {
  std::lock_guard hold(mutex_);
  for (const auto& [path, opened] : opened_) {
    std::filesystem::remove(path + "-shm");
    const auto found = synced_.find(path);
    if (found == synced_.end()) {
      std::filesystem::remove(path);
      continue;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << found->second;
  }
  cut_ = false;
}

}  // namespace Quillbeacon::Testing
