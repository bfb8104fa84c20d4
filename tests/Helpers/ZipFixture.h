#pragma once
// Zip archives made at test time: by the zip program (as the build makes the page archive) and
// by libzip's writer, with and without a password.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace Quillbeacon::Testing {

enum class ZipMethod { kStored, kDeflated };

// Runs the zip program in `folder` on `names` (relative to it) into `archive`; an empty
// password makes an archive without encryption.
void MakeZipWithProgram(const std::filesystem::path& folder, const std::filesystem::path& archive,
                        const std::vector<std::string>& names, ZipMethod method,
                        const std::string& password = {});

// Writes `entries` (name -> bytes) with libzip; with a password every entry is encrypted with
// classic PKWARE encryption.
void MakeZipWithLibzip(const std::filesystem::path& archive,
                       const std::map<std::string, std::string>& entries, ZipMethod method,
                       const std::string& password = {});

// Sets the uncompressed size that the local and central headers of every entry declare.
void SetDeclaredSize(const std::filesystem::path& archive, std::uint32_t size);

}  // namespace Quillbeacon::Testing
