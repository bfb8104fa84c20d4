#pragma once
// A file layer under SQLite that keeps, for every file a database writes, what the file held
// when it was last synced: what a disk would still hold after a loss of power. For its
// lifetime it is SQLite's default file layer, so a Server opened meanwhile goes through it.
//
//   Testing::PowerCut power;
//   server->Open(path);  ... commits ...
//   power.Cut();         // from now on nothing more reaches the "disk"
//   server.reset();      // whatever closing writes is lost
//   power.Restore();     // each file as at its last sync before the cut
//
// A file never synced before the cut, or deleted since its last sync, is removed by Restore, as
// are the shared-memory files (SQLite rebuilds them from the log). Deleting a file counts as
// done on the disk at once.

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <string>

namespace Quillbeacon::Testing {

class PowerCut {
 public:
  PowerCut();
  ~PowerCut();
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // Syncs seen so far (not counting those after a cut).
  int syncs() const;
  void Cut();
  // With every database of the files closed.
  void Restore();

  // For the file layer's functions.
  void Opened(const std::string& path);
  void Synced(const std::string& path, sqlite3_file* file);
  void Deleted(const std::string& path);

 private:
  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
  mutable std::mutex mutex_;
  bool cut_ = false;
  int syncs_ = 0;
  // Every path opened; the bytes of those synced at least once.
  std::map<std::string, std::string> synced_;
  std::map<std::string, bool> opened_;
};

}  // namespace Quillbeacon::Testing
