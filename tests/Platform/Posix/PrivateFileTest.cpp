// Files for the owner alone: what the umask, an older file's mode, a planted link or a fifo at
// the path would otherwise make of them.
#include "Platform/Posix/PrivateFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Helpers/TempFolder.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not its target's. Masking with 07777 drops the
// file-type bits and keeps the permission, setuid, setgid and sticky bits, so a private file
// compares equal to exactly 0600. A failed lstat counts as a test failure and answers 0 from the
// zeroed struct.
mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets the process's umask for the scope.
class Umask {
 public:
  // umask installs the new mask and returns the one it replaces, which the destructor puts back.
  // With a mask of 0 nothing narrows a mode on creation, so a 0600 result can only come from the
  // code under test.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PrivateFileTest, NewAndOlderFilesEndForTheOwnerAlone) {
  Testing::TempFolder folder;
  const Umask lax(0);
  struct Case {
    const char* name;
    int existing_mode;  // -1: no file yet
  };
  // The first case has no file, so the open creates one. The others start at 0644, 0660 and 0600,
  // and each must end at 0600 without losing its content.
  const Case cases[] = {
      {"Journal 日志 é.log", -1},
      {"readable by all", 0644},
      {"writable by the group", 0660},
      {"already private", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder / c.name;
    if (c.existing_mode >= 0) {
      Testing::WriteFile(path, "kept");
      // chmod after writing sets the starting mode exactly, whatever mode the write helper gave
      // the file.
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    // The open uses O_APPEND and no O_TRUNC, so the byte written below lands after any older
    // content; this is how the test sees that opening kept it.
    FileDescriptor file = OpenPrivateFile(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_TRUE(file) << std::strerror(errno);
    EXPECT_EQ(ModeOf(path), 0600u);
    // Blocking again after the open that must not wait.
    EXPECT_EQ(::fcntl(file.get(), F_GETFL) & O_NONBLOCK, 0);
    // An older file holding kept becomes kept+ after this byte, while a new file holds only +.
    ASSERT_EQ(::write(file.get(), "+", 1), 1);
    file.Reset();
    EXPECT_EQ(Read(path), c.existing_mode >= 0 ? "kept+" : "+");
  }
}

// OpenPrivateFile must give no descriptor, and the listed errno, for a symbolic link whose target
// exists, for one whose target does not, for a fifo, and for a folder.
TEST(PrivateFileTest, RefusesALinkAndWhatIsNoRegularFile) {
  Testing::TempFolder folder;
  const fs::path target = folder / "someone's file";
  Testing::WriteFile(target, "theirs");
  // Mode 0644 on the link's target lets the end of the test see that nothing narrowed it to 0600
  // through the link.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink(target, folder / "link");
  // The link's target does not exist. If an open followed the link and created the file, nowhere
  // would appear, which the last check rules out.
  fs::create_symlink(folder / "nowhere", folder / "dangling link");
  ASSERT_EQ(::mkfifo((folder / "Röhre").c_str(), 0600), 0);
  fs::create_directory(folder / "folder");
  struct Case {
    const char* name;
    int flags;
    int error;
  };
  // ENXIO is what a non-blocking open of a fifo for writing answers when no reader has the fifo
  // open, so this expected error shows that the open does not block.
  const Case cases[] = {
      {"link", O_WRONLY | O_TRUNC, ELOOP},
      {"dangling link", O_RDWR, ELOOP},
      // Without a reader, a plain open of a fifo for writing would wait for one for ever.
      {"Röhre", O_WRONLY | O_TRUNC, ENXIO},
      {"Röhre", O_RDWR, EINVAL},
      {"folder", O_WRONLY, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared first, so an errno left over from an earlier call cannot match the expected one.
    errno = 0;
    const FileDescriptor file = OpenPrivateFile((folder / c.name).c_str(), c.flags);
    EXPECT_FALSE(file);
    EXPECT_EQ(errno, c.error);
  }
  // Nothing went through the links.
  EXPECT_EQ(Read(target), "theirs");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_FALSE(fs::exists(folder / "nowhere"));
}

// MakePrivateFolder answers true when the folder it is given, and each folder on the way to it
// below the temp folder, ends at 0700. It answers false with errno set otherwise, and a link or a
// file on the path gives ENOTDIR.
TEST(PrivateFileTest, FoldersAreMadeForTheOwnerAloneAndNeverThroughALink) {
  Testing::TempFolder folder;
  const Umask lax(0);
  fs::create_directory(folder / "open to all");
  ASSERT_EQ(::chmod((folder / "open to all").c_str(), 0755), 0);
  fs::create_directory(folder / "elsewhere");
  ASSERT_EQ(::chmod((folder / "elsewhere").c_str(), 0755), 0);
  // The link points at a 0755 folder, and the last check finds that folder unchanged, so nothing
  // followed the link or narrowed its target.
  fs::create_directory_symlink(folder / "elsewhere", folder / "link");
  Testing::WriteFile(folder / "a file", "");
  struct Case {
    fs::path path;
    int error;  // 0: made private
  };
  // The first case makes three nested folders that do not exist yet, and the second narrows an
  // existing 0755 folder to 0700. The file cases fail whether the file is the last name or a name
  // on the way.
  const Case cases[] = {
      {folder / "Profil é" / "配置" / "Default", 0},
      {folder / "open to all", 0},
      {folder / "link", ENOTDIR},
      {folder / "a file", ENOTDIR},
      {folder / "a file" / "below", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    errno = 0;
    EXPECT_EQ(MakePrivateFolder(c.path), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
      continue;
    }
    // Walks from the checked path up to the temp folder, leaving the temp folder itself out. For
    // the first case that checks Default, its parent and their parent, each expected at 0700.
    for (fs::path made = c.path; made != folder.path(); made = made.parent_path())
      EXPECT_EQ(ModeOf(made), 0700u) << made;
  }
  EXPECT_EQ(ModeOf(folder / "elsewhere"), 0755u);
}

}  // namespace
}  // namespace Quillbeacon::Platform
