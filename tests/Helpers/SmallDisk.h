#pragma once
// A small disk of a test's own: a tmpfs of a given size mounted on a fresh folder, which the test
// fills to the last byte and empties again, so that writes meet a real "No space left on device".
// Mounting needs root; Mountable() says whether this process may.

#include <cstdint>
#include <filesystem>

#include "Helpers/TempFolder.h"

namespace Quillbeacon::Testing {

class SmallDisk {
 public:
  static bool Mountable();

  // Raises std::runtime_error when the disk cannot be mounted.
  explicit SmallDisk(std::uint64_t bytes);
  // Unmounts the disk (lazily, should a file on it still be open) and removes its folder.
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }

  // Writes filler until no more than `leave` bytes are free (0: until the disk refuses a byte).
  void Fill(std::uint64_t leave = 0);
  // Removes every filler written so far.
  void Free();
  std::uint64_t FreeBytes() const;

 private:
  TempFolder folder_;
  int fillers_ = 0;
};

}  // namespace Quillbeacon::Testing
