// Reading files that must be regular files, against what can stand at a path: fifos without a
// writer, folders, links, unreadable and oversized files, names in several scripts.
#include "Platform/Posix/RegularFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "Helpers/NoReadOverride.h"
#include "Helpers/TempFolder.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;

TEST(RegularFileTest, ReadsOnlyRegularFilesWithinTheLimit) {
  Testing::TempFolder folder;
  const fs::path photo = folder / "Fête 写真 .txt";
  Testing::WriteFile(photo, "0123456789");
  ASSERT_EQ(::mkfifo((folder / "Röhre").c_str(), 0600), 0);
  fs::create_directory(folder / "Ordner.txt");
  fs::create_symlink(photo, folder / "link to it");
  fs::create_symlink(folder / "Röhre", folder / "link to the fifo");
  Testing::WriteFile(folder / "empty", "");
  struct Case {
    const char* name;
    std::size_t limit;
    FileReadResult result;
    std::string bytes;
  };
  const Case cases[] = {
      {"Fête 写真 .txt", 10, FileReadResult::kRead, "0123456789"},
      {"Fête 写真 .txt", 9, FileReadResult::kTooLarge, ""},
      {"link to it", 10, FileReadResult::kRead, "0123456789"},
      {"empty", 0, FileReadResult::kRead, ""},
      // Without a writer, opening a fifo would wait for one for ever.
      {"Röhre", 10, FileReadResult::kNotRegular, ""},
      {"link to the fifo", 10, FileReadResult::kNotRegular, ""},
      {"Ordner.txt", 10, FileReadResult::kNotRegular, ""},
      {"missing", 10, FileReadResult::kMissing, ""},
      {"Fête 写真 .txt/below", 10, FileReadResult::kMissing, ""},
  };
  for (const Case& c : cases) {
    std::string bytes = "left over";
    EXPECT_EQ(ReadRegularFile(folder / c.name, c.limit, bytes), c.result) << c.name;
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
  // What is opened reads as a blocking descriptor.
  const FileDescriptor opened = OpenRegularFile(photo);
  ASSERT_TRUE(opened);
  char first = 0;
  EXPECT_EQ(::read(opened.get(), &first, 1), 1);
  errno = 0;
  EXPECT_FALSE(OpenRegularFile(folder / "Röhre"));
  EXPECT_EQ(errno, EINVAL);
}

TEST(RegularFileTest, AFileWithoutReadRightsFails) {
  Testing::TempFolder folder;
  const fs::path secret = folder / "geheim é.txt";
  Testing::WriteFile(secret, "secret");
  fs::permissions(secret, fs::perms::none);
  Testing::WithoutReadOverride([&] {
    std::string bytes;
    EXPECT_EQ(ReadRegularFile(secret, 100, bytes), FileReadResult::kFailed);
    EXPECT_EQ(bytes, "");
  });
}

}  // namespace
}  // namespace Quillbeacon::Platform
