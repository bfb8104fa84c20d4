#include "LibWin32/ShellLink.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"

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

TEST_F(ShellLinkTest, ARelativeTargetStartsFromTheFolderTheLinkReallyLiesIn) {
  // The pictures folder is a link to another disk; a photo there links to "../Über Ziel.jpg".
  // The system opens the one beside the disk's folder; the one beside the link to that folder
  // is another photo, and must not be shared instead. Where that other photo is missing, the
  // link is still good.
  const fs::path disk = folder_ / "Диск 2";
  fs::create_directories(disk / "写真");
  Testing::WriteFile(disk / "Über Ziel.jpg", "the photo the link names");
  fs::create_directory_symlink(disk / "写真", folder_ / "Pictures");
  const fs::path link = folder_ / "Pictures" / "link to it.jpg";
  fs::create_symlink("../Über Ziel.jpg", link);
  for (const bool decoy : {true, false}) {
    if (decoy)
      Testing::WriteFile(folder_ / "Über Ziel.jpg", "another photo");
    else
      fs::remove(folder_ / "Über Ziel.jpg");
    const std::wstring target = ShellLink(FromPath(link)).path();
    EXPECT_EQ(target, FromPath(disk / "Über Ziel.jpg")) << decoy;
    EXPECT_EQ(Testing::ReadFile(ToPath(target)), "the photo the link names") << decoy;
  }
  // Inside the target too, ".." follows the folder actually reached.
  fs::create_directory_symlink(disk / "写真", folder_ / "Bilder");
  const fs::path deeper = folder_ / "deeper.jpg";
  fs::create_symlink("Bilder/../Über Ziel.jpg", deeper);
  EXPECT_EQ(ShellLink(FromPath(deeper)).path(), FromPath(disk / "Über Ziel.jpg"));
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
