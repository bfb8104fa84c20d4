/*
 * Builds zip archives for tests either with the external program named by ZIP_PROGRAM or through
 * libzip, and can rewrite the uncompressed size declared in an existing archive's headers. The
 * helpers report problems with gtest ASSERT macros, which return only from the helper itself, so
 * the calling test keeps running after a fatal failure unless it checks for one.
 */
#include "Helpers/ZipFixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <stdexcept>

#include "Helpers/BoundedWait.h"
#include "Helpers/TempFolder.h"
#include "Platform/Posix/Spawn.h"

namespace Quillbeacon::Testing {

// The program runs with `folder` as its working directory, so `names` are stored as given,
// relative to it; -0 stores entries and -9 deflates at the highest level.
void MakeZipWithProgram(const std::filesystem::path& folder, const std::filesystem::path& archive,
                        const std::vector<std::string>& names, ZipMethod method,
                        const std::string& password) {
  Platform::SpawnOptions options;
  options.program = ZIP_PROGRAM;
  options.folder = folder.string();
  // -X: no extra attributes, so the headers stay at their plain size.
  options.arguments = {"-q", "-X", method == ZipMethod::kStored ? "-0" : "-9"};
  if (!password.empty()) {
    options.arguments.push_back("-P");
    options.arguments.push_back(password);
  }
  options.arguments.push_back(archive.string());
  options.arguments.insert(options.arguments.end(), names.begin(), names.end());
  const pid_t pid = Platform::Spawn(options);
  ASSERT_GT(pid, 0) << "couldn't start " << ZIP_PROGRAM;
  int status = 0;
  // waitpid with WNOHANG returns at once on every check, so the child is reaped as soon as it
  // ends, and the wait lasts only as long as Eventually keeps checking.
  ASSERT_TRUE(Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "zip failed";
}

// Entries are added in map order, that is sorted by name. With a freep of 0, libzip does not take
// ownership of the bytes; it reads them when zip_close writes the archive, so `entries` must stay
// unchanged until then.
void MakeZipWithLibzip(const std::filesystem::path& archive,
                       const std::map<std::string, std::string>& entries, ZipMethod method,
                       const std::string& password) {
  int error = 0;
  zip_t* handle = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(handle, nullptr) << "zip_open: " << error;
  for (const auto& [name, bytes] : entries) {
    zip_source_t* source = zip_source_buffer(handle, bytes.data(), bytes.size(), 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(handle, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << zip_strerror(handle);
    const auto at = static_cast<zip_uint64_t>(index);
    ASSERT_EQ(zip_set_file_compression(
                  handle, at, method == ZipMethod::kStored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0),
              0);
    if (!password.empty()) {
      ASSERT_EQ(zip_file_set_encryption(handle, at, ZIP_EM_TRAD_PKWARE, password.c_str()), 0)
          << zip_strerror(handle);
    }
  }
  ASSERT_EQ(zip_close(handle), 0) << zip_strerror(handle);
}

// Every place where a signature's four bytes appear is patched, with the size written
// little-endian; for example 0x01020304 becomes the bytes 04 03 02 01 at the given offset.
void SetDeclaredSize(const std::filesystem::path& archive, std::uint32_t size) {
  std::string bytes = ReadFile(archive);
  const auto patch = [&](const char* signature, std::size_t offset) {
    // An explicit length of 4 keeps the search to the signature bytes, and each new search starts
    // after the previous match.
    for (std::size_t at = bytes.find(signature, 0, 4); at != std::string::npos;
         at = bytes.find(signature, at + 4, 4)) {
      ASSERT_LE(at + offset + 4, bytes.size());
      for (int i = 0; i < 4; ++i)
        bytes[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
  };
  patch("PK\x03\x04", 22);  // local header: uncompressed size
  patch("PK\x01\x02", 24);  // central header: uncompressed size
  WriteFile(archive, bytes);
}

}  // namespace Quillbeacon::Testing
