#pragma once
// Reads single entries of a zip archive into memory, decrypting them with a password when one
// is given (classic PKWARE encryption, which is what the page archive uses).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct zip;

namespace Quillbeacon {

class UnzipArchive {
 public:
  // Entries are pages, scripts and pictures; anything larger is refused rather than allocated.
  static constexpr std::uint64_t kDefaultMaxEntrySize = 16 * 1024 * 1024;

  // Opens the archive; raises Exception "Couldn't open archive" when it cannot.
  explicit UnzipArchive(const std::filesystem::path& path,
                        std::uint64_t max_entry_size = kDefaultMaxEntrySize);
  ~UnzipArchive();
  UnzipArchive(const UnzipArchive&) = delete;
  UnzipArchive& operator=(const UnzipArchive&) = delete;

  // The entry's bytes into `out` and true; false with `out` unchanged when the entry is missing
  // or a folder's, or cannot be read whole (wrong password, damaged data, a size over the limit, a
  // checksum that does not match). "\" in the name is taken as "/", and case does not matter. A
  // name that is absolute or climbs out with ".." is never looked up.
  bool Extract(const std::wstring& name, const std::wstring& password, std::vector<char>& out);

 private:
  struct zip* handle_;
  std::uint64_t max_entry_size_;
};

}  // namespace Quillbeacon
