#include "LibWin32/Folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Library.h"

namespace Quillbeacon::Win32 {
namespace {

namespace fs = std::filesystem;
using namespace Platform;

// Runs the call and answers the text and code of the WindowsError it raised.
template <typename Call>
std::pair<std::string, std::int32_t> Raised(Call call) {
  try {
    call();
  } catch (const WindowsError& error) {
    return {error.what(), error.code()};
  }
  return {"nothing raised", 0};
}

// Moves into a folder for the test's lifetime.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~CurrentFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(GetModuleFileNameTest, NamesTheProgramAndLoadedLibraries) {
  EXPECT_EQ(GetModuleFileNameW(), FromPath(fs::read_symlink("/proc/self/exe")));
  Library library(FromUtf8(TEST_PLUGIN_PATH));
  EXPECT_EQ(GetModuleFileNameW(library.handle), FromUtf8(TEST_PLUGIN_PATH));
}

TEST(GetCurrentDirectoryTest, DeepFolderComesBackWhole) {
  Testing::TempFolder temp;
  fs::path deep = temp.path();
  while (deep.native().size() < 600)
    deep /= std::string(40, 'd');
  fs::create_directories(deep);
  CurrentFolder inside(deep);
  EXPECT_EQ(GetCurrentDirectoryW(), FromPath(deep));
}

TEST(GetCurrentDirectoryTest, RemovedFolderRaises) {
  Testing::LogCapture log;
  Testing::TempFolder temp;
  fs::create_directories(temp / "gone");
  CurrentFolder inside(temp / "gone");
  fs::remove(temp / "gone");
  const auto [text, code] = Raised([] { GetCurrentDirectoryW(); });
  EXPECT_EQ(text, "GetCurrentDirectory");
  EXPECT_EQ(code, static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(log.Contains("Exception raised - WindowsError"));
}

TEST(GetCurrentThemeFileNameTest, AnswersTheVisualStyleWhole) {
  Testing::TempEnvironment environment;
  environment.Set("QUILLBEACON_THEME", "");
  ::unsetenv("QUILLBEACON_THEME");
  EXPECT_EQ(GetCurrentThemeFileName(), L"C:\\Windows\\resources\\Themes\\Aero\\Aero.msstyles");

  // Names around the first buffer's 260 characters, and one that needs it doubled twice.
  for (const std::size_t length : {1u, 259u, 260u, 600u}) {
    std::string name = "/usr/share/themes/";
    name += std::string(length - std::min(length, name.size()), 'n');
    name.resize(length);
    environment.Set("QUILLBEACON_THEME", name);
    EXPECT_EQ(GetCurrentThemeFileName(), FromUtf8(name)) << length;
  }
  environment.Set("QUILLBEACON_THEME", "/usr/share/themes/Th\xc3\xa8me");
  EXPECT_EQ(GetCurrentThemeFileName(), L"/usr/share/themes/Th\u00e8me");
}

TEST(GetCurrentThemeFileNameTest, TheClassicLookHasNoVisualStyle) {
  Testing::TempEnvironment environment;
  Testing::LogCapture log;
  environment.Set("QUILLBEACON_THEME", "");
  const auto [text, code] = Raised([] { GetCurrentThemeFileName(); });
  EXPECT_EQ(text, "GetCurrentThemeName");
  EXPECT_EQ(code, static_cast<std::int32_t>(0x80070490));
}

TEST(SHGetFolderPathTest, AnswersAndCreatesTheFolder) {
  Testing::TempEnvironment environment;
  environment.Set("XDG_DATA_HOME", (environment.home() / "data").string());
  EXPECT_EQ(SHGetFolderPathW(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE),
            FromPath(environment.home() / "data"));
  EXPECT_TRUE(fs::is_directory(environment.home() / "data"));
}

TEST(SHGetFolderPathTest, FailuresRaiseWithTheResult) {
  Testing::TempEnvironment environment;
  environment.Set("XDG_DATA_HOME", (environment.home() / "missing").string());
  struct Case {
    int folder;
    const void* token;
    HRESULT expected;
  };
  int token = 0;
  const Case cases[] = {
      {CSIDL_LOCAL_APPDATA, nullptr, E_FAIL},  // missing and not to be created
      {0x0005, nullptr, E_INVALIDARG},         // unknown here
      {CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, &token, E_INVALIDARG},  // another user's
  };
  for (const Case& c : cases) {
    const auto [text, code] = Raised([&] { SHGetFolderPathW(c.folder, c.token); });
    EXPECT_EQ(text, "Couldn't get SHGetFolderPath") << c.folder;
    EXPECT_EQ(code, c.expected) << c.folder;
  }
}

}  // namespace
}  // namespace Quillbeacon::Win32
