#include "LibWin32/ShellLink.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "LibCommon/Unicode.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace Quillbeacon {
namespace {

using namespace Platform;
namespace fs = std::filesystem;

class ShellLinkTest : public ::testing::Test {
 protected:
  std::wstring Shortcut(const fs::path& target, const char* name = "photo.lnk") {
    const fs::path link = folder_ / name;
    fs::create_symlink(target, link);
    return FromPath(link);
  }

  Testing::LogCapture log_;
  Testing::TempFolder folder_;
  Win32::CoInit com_{COINIT_APARTMENTTHREADED};
};

TEST_F(ShellLinkTest, ResolvesAShortcutToItsTarget) {
  Testing::WriteFile(folder_ / "photo.jpg", "jpeg");
  EXPECT_EQ(ShellLink(Shortcut(folder_ / "photo.jpg")).path(), FromPath(folder_ / "photo.jpg"));
}

TEST_F(ShellLinkTest, MakesARelativeTargetAbsolute) {
  fs::create_directory(folder_ / "album");
  Testing::WriteFile(folder_ / "album" / "beach.jpg", "jpeg");
  EXPECT_EQ(ShellLink(Shortcut("album/../album/beach.jpg")).path(),
            FromPath(folder_ / "album" / "beach.jpg"));
}

TEST_F(ShellLinkTest, ABrokenShortcutStillNamesItsTarget) {
  const fs::path gone = folder_ / "deleted.jpg";
  EXPECT_EQ(ShellLink(Shortcut(gone)).path(), FromPath(gone));
}

TEST_F(ShellLinkTest, ALongTargetComesBackWhole) {
  fs::path target = folder_.path();
  for (int i = 0; i < 12; ++i)
    target /= std::string(50, static_cast<char>('a' + i));
  target /= "photo.jpg";
  ASSERT_GT(target.string().size(), 600u);
  EXPECT_EQ(ShellLink(Shortcut(target)).path(), FromPath(target));
}

TEST_F(ShellLinkTest, AFileThatIsNoShortcutIsRefused) {
  Testing::WriteFile(folder_ / "photo.lnk", "not a link");
  struct Case {
    std::wstring path;
    HRESULT code;
  };
  for (const Case& c :
       {Case{FromPath(folder_ / "photo.lnk"), E_FAIL},
        Case{FromPath(folder_ / "missing.lnk"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)}}) {
    try {
      ShellLink link(c.path);
      ADD_FAILURE() << "loaded " << ToUtf8(c.path);
    } catch (const WindowsError& error) {
      EXPECT_STREQ(error.what(), "Couldn't load IShellLink from file.");
      EXPECT_EQ(error.code(), c.code);
    }
  }
}

TEST(ShellLinkWithoutComTest, NeedsCom) {
  Testing::LogCapture log;
  try {
    ShellLink link(L"/nowhere.lnk");
    ADD_FAILURE() << "made a shortcut object without COM";
  } catch (const WindowsError& error) {
    EXPECT_STREQ(error.what(), "Couldn't CoCreateInstance");
    EXPECT_EQ(error.code(), CO_E_NOTINITIALIZED);
  }
}

}  // namespace
}  // namespace Quillbeacon
