#include "LibWin32/ShellExecute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Helpers/FolderWatch.h"
#include "Helpers/TempFolder.h"
#include "Helpers/WaitScale.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::Win32 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Testing::TempEnvironment;

class ShellExecuteTest : public ::testing::Test {
 protected:
  ShellExecuteTest() {
    environment_.Set("QUILLBEACON_OPENER", RECORDING_OPENER);
    environment_.Set("QUILLBEACON_OPENER_RECORD", record_.string());
  }

  // The opener's arguments once it has run; empty when it did not run within the limit.
  std::vector<std::string> OpenerArguments(std::chrono::milliseconds limit = Testing::Scaled(10s)) {
    if (!Testing::AppearsWithin(record_, limit))
      return {};
    std::vector<std::string> arguments;
    const std::string bytes = Testing::ReadFile(record_);
    for (std::size_t start = 0; start < bytes.size();) {
      const std::size_t end_of_argument = bytes.find('\0', start);
      arguments.push_back(bytes.substr(start, end_of_argument - start));
      start = end_of_argument + 1;
    }
    return arguments;
  }

  TempEnvironment environment_;
  fs::path record_ = environment_.home() / "opener-record";
};

TEST_F(ShellExecuteTest, UrlReachesTheOpenerAsOneArgument) {
  const std::wstring url = L"https://example.test/a b?x=1&y=\"q\";echo $HOME `id` | tee";
  EXPECT_GT(ShellExecuteW(nullptr, nullptr, url.c_str(), nullptr, nullptr, 1), 32);
  EXPECT_THAT(OpenerArguments(), ElementsAre(ToUtf8(url)));
}

TEST_F(ShellExecuteTest, RelativePathIsMadeAbsolute) {
  // Without the folder in front, this name would read as an option of the opener.
  fs::create_directories(environment_.home() / "-photos");
  EXPECT_GT(ShellExecuteW(nullptr, L"open", L"-photos", nullptr,
                          FromPath(environment_.home()).c_str(), 1),
            32);
  EXPECT_THAT(OpenerArguments(), ElementsAre((environment_.home() / "-photos").string()));
}

TEST_F(ShellExecuteTest, AbsoluteFolderIsOpened) {
  EXPECT_GT(
      ShellExecuteW(nullptr, L"", FromPath(environment_.home()).c_str(), L"--ignored", nullptr, 1),
      32);
  EXPECT_THAT(OpenerArguments(), ElementsAre(environment_.home().string()));
}

TEST_F(ShellExecuteTest, Failures) {
  const std::wstring missing = FromPath(environment_.home() / "missing");
  EXPECT_EQ(ShellExecuteW(nullptr, nullptr, missing.c_str(), nullptr, nullptr, 1), SE_ERR_FNF);
  EXPECT_EQ(ShellExecuteW(nullptr, nullptr, L"", nullptr, nullptr, 1), SE_ERR_FNF);
  EXPECT_EQ(ShellExecuteW(nullptr, L"print", L"https://example.test/", nullptr, nullptr, 1),
            SE_ERR_NOASSOC);

  environment_.Set("QUILLBEACON_OPENER", (environment_.home() / "no-such-opener").string());
  EXPECT_EQ(ShellExecuteW(nullptr, nullptr, L"https://example.test/", nullptr, nullptr, 1),
            SE_ERR_NOASSOC);
  // Never looked up on a search path.
  environment_.Set("QUILLBEACON_OPENER", "RecordingOpener");
  EXPECT_EQ(ShellExecuteW(nullptr, nullptr, L"https://example.test/", nullptr, nullptr, 1),
            SE_ERR_NOASSOC);
  EXPECT_TRUE(OpenerArguments(200ms).empty());
}

TEST(OpenerPathTest, DefaultsToXdgOpen) {
  TempEnvironment environment;
  environment.Set("QUILLBEACON_OPENER", "");
  EXPECT_EQ(GetOpenerPath(), L"/usr/bin/xdg-open");
  environment.Set("QUILLBEACON_OPENER", "/opt/opener");
  EXPECT_EQ(GetOpenerPath(), L"/opt/opener");
}

}  // namespace
}  // namespace Quillbeacon::Win32
