/*
 * Checks how SHGetFolderPathW maps CSIDL folders onto an XDG layout under a temporary home. It
 * covers defaults under the home folder, XDG_DATA_HOME and XDG_CONFIG_HOME, the pictures entry of
 * user-dirs.dirs, the modes of folders it creates, and its error results. The fixture's
 * TempEnvironment supplies home() and Set(), so every path and variable the calls read belongs to
 * the test. Folder() folds success and failure into one string, so a path and an HRESULT compare
 * in the same EXPECT_EQ.
 */
#include "Platform/Shell/KnownFolders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::TempEnvironment;
using Testing::WriteFile;

class KnownFoldersTest : public ::testing::Test {
 protected:
  // The folder's path, or the failure's HRESULT as text.
  std::string Folder(int folder) {
    // The path goes in as a std::wstring and comes back as UTF-8 so it can be compared with
    // Home().
    std::wstring path;
    const HRESULT result = SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path);
    // A failure reads as "failed " plus the decimal HRESULT, so a mismatch shows the code instead
    // of an empty path.
    if (result != S_OK)
      return "failed " + std::to_string(result);
    return ToUtf8(path);
  }

  // Joins a relative part onto the temporary home; an empty or trailing-slash part is never used
  // here.
  std::string Home(const std::string& rest) const { return (environment_.home() / rest).string(); }

  TempEnvironment environment_;
};

TEST_F(KnownFoldersTest, DefaultsFollowTheHomeFolder) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // With both variables unset, local app data falls back to ~/.local/share and startup to
  // ~/.config/autostart.
  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE), Home(".local/share"));
  EXPECT_EQ(Folder(CSIDL_MYPICTURES | CSIDL_FLAG_CREATE), Home("Pictures"));
  EXPECT_EQ(Folder(CSIDL_STARTUP | CSIDL_FLAG_CREATE), Home(".config/autostart"));
  // CSIDL_PROFILE, asked without the create flag, answers the home folder itself.
  EXPECT_EQ(Folder(CSIDL_PROFILE), environment_.home().string());
  // CSIDL_FLAG_CREATE on the earlier call must have made the pictures folder on disk, not just
  // named it.
  EXPECT_TRUE(fs::is_directory(Home("Pictures")));
}

TEST_F(KnownFoldersTest, XdgVariablesCountOnlyWhenAbsolute) {
  environment_.Set("XDG_DATA_HOME", Home("data"));
  environment_.Set("XDG_CONFIG_HOME", Home("config"));
  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE), Home("data"));
  EXPECT_EQ(Folder(CSIDL_STARTUP | CSIDL_FLAG_CREATE), Home("config/autostart"));

  // A relative value and an empty value are both ignored, so each folder returns to its default
  // under the home folder.
  environment_.Set("XDG_DATA_HOME", "relative/data");
  environment_.Set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE), Home(".local/share"));
  EXPECT_EQ(Folder(CSIDL_STARTUP | CSIDL_FLAG_CREATE), Home(".config/autostart"));
}

TEST_F(KnownFoldersTest, PicturesFolderComesFromUserDirs) {
  environment_.Set("XDG_CONFIG_HOME", Home("config"));
  fs::create_directories(Home("config"));
  struct Case {
    std::string line;
    std::string expected;
  };
  // $HOME is replaced only when "/" or the closing quote follows it, so "$HOMEWORK" falls back to
  // ~/Pictures. So do a relative path, a commented line, another variable and an unclosed quote.
  // Spaces around "=" are allowed, and \" inside the value becomes a plain quote.
  const Case cases[] = {
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"", Home("Bilder")},
      {"XDG_PICTURES_DIR=\"/srv/photos\"", "/srv/photos"},
      {"  XDG_PICTURES_DIR = \"$HOME/With \\\"Quotes\\\"\"", Home("With \"Quotes\"")},
      {"XDG_PICTURES_DIR=\"$HOME/\"", environment_.home().string()},
      {"XDG_PICTURES_DIR=\"Relative\"", Home("Pictures")},
      {"XDG_PICTURES_DIR=\"$HOMEWORK\"", Home("Pictures")},
      {"# XDG_PICTURES_DIR=\"$HOME/Commented\"", Home("Pictures")},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", Home("Pictures")},
      {"XDG_PICTURES_DIR=\"$HOME/Unclosed", Home("Pictures")},
  };
  for (const Case& c : cases) {
    WriteFile(Home("config/user-dirs.dirs"), "# written by a test\n" + c.line + "\n");
    // CSIDL_FLAG_DONT_VERIFY lets the answer name a folder that does not exist, such as
    // $HOME/Bilder, which no case creates.
    EXPECT_EQ(Folder(CSIDL_MYPICTURES | CSIDL_FLAG_DONT_VERIFY), c.expected) << c.line;
  }
  // A later line wins, as when the file is sourced.
  WriteFile(Home("config/user-dirs.dirs"),
            "XDG_PICTURES_DIR=\"$HOME/First\"\nXDG_PICTURES_DIR=\"$HOME/Second\"\n");
  EXPECT_EQ(Folder(CSIDL_MYPICTURES | CSIDL_FLAG_DONT_VERIFY), Home("Second"));
}

TEST_F(KnownFoldersTest, CreateMakesOnlyMissingFoldersPrivate) {
  environment_.Set("XDG_DATA_HOME", Home("shared/data/deep"));
  // Only "shared" exists beforehand, at 0755. The call must make "data" and "deep" itself.
  fs::create_directories(Home("shared"));
  fs::permissions(Home("shared"), fs::perms(0755));
  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE), Home("shared/data/deep"));
  EXPECT_EQ(fs::status(Home("shared")).permissions(), fs::perms(0755));
  // Masking with perms::all drops set-id and sticky bits. Only folders the call created must be
  // 0700, while "shared" keeps its 0755.
  EXPECT_EQ(fs::status(Home("shared/data")).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(Home("shared/data/deep")).permissions() & fs::perms::all, fs::perms(0700));
}

TEST_F(KnownFoldersTest, Failures) {
  // XDG_CONFIG_HOME names a regular file, so the autostart folder beneath it cannot be made.
  // XDG_DATA_HOME names a folder that is missing.
  WriteFile(Home("file"), "not a folder");
  environment_.Set("XDG_CONFIG_HOME", Home("file"));
  environment_.Set("XDG_DATA_HOME", Home("missing"));
  struct Case {
    int folder;
    HRESULT expected;
  };
  const Case cases[] = {
      {0x0005, E_INVALIDARG},                        // a folder this system lacks
      {CSIDL_LOCAL_APPDATA | 0x1000, E_INVALIDARG},  // an unknown flag
      {CSIDL_LOCAL_APPDATA, E_FAIL},                 // missing, not to be created
      {CSIDL_STARTUP | CSIDL_FLAG_CREATE,            // a file in the way
       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
  };
  for (const Case& c : cases) {
    // Every refused call must leave the output string untouched, which the "unchanged" value
    // shows.
    std::wstring path = L"unchanged";
    EXPECT_EQ(SHGetFolderPathW(nullptr, c.folder, nullptr, SHGFP_TYPE_CURRENT, path), c.expected)
        << c.folder;
    EXPECT_EQ(path, L"unchanged");
  }
  std::wstring path;
  int token = 0;
  // A non-null token pointer is refused with E_INVALIDARG whatever the folder.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, &token, SHGFP_TYPE_CURRENT, path),
            E_INVALIDARG);
  // With DONT_VERIFY, the missing data folder is still answered, neither checked nor created.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_DONT_VERIFY, nullptr,
                             SHGFP_TYPE_CURRENT, path),
            S_OK);
  EXPECT_EQ(ToUtf8(path), Home("missing"));
}

}  // namespace
}  // namespace Quillbeacon::Platform
